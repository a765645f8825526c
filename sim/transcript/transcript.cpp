/*
 * Appends entries stamped with boot number and time, and answers each query by walking the whole
 * list in the order of the calls.
 */
#include "sim/transcript/transcript.h"

#include <cstdio>

namespace sim {

void Transcript::Add(std::string_view source, std::string_view text) {
  // Without a clock the time is 0.
  entries_.push_back({boot_, clock_ ? clock_() : 0, std::string(source), std::string(text)});
  // The echo gets a reference into the vector, which a later Add may invalidate.
  if (echo_) echo_(entries_.back());
}

std::vector<std::string> Transcript::Lines(std::string_view source) const {
  std::vector<std::string> lines;
  for (const auto &e : entries_)
    if (source.empty() || e.source == source) lines.push_back(e.text);
  return lines;
}

size_t Transcript::Count(std::string_view source, std::string_view substring) const {
  size_t n = 0;
  // An empty substring is found in every text.
  for (const auto &e : entries_)
    if ((source.empty() || e.source == source) && e.text.find(substring) != std::string::npos) ++n;
  return n;
}

bool Transcript::Contains(std::string_view source, std::string_view substring) const {
  return Count(source, substring) != 0;
}

std::string Transcript::Dump() const {
  std::string out;
  for (const auto &e : entries_) {
    char head[64];
    // The fraction is padded to six digits: 2000045 microseconds print as 2.000045.
    std::snprintf(head, sizeof head, "[boot %u +%llu.%06llus] ", e.boot,
                  static_cast<unsigned long long>(e.timeUs / 1000000),
                  static_cast<unsigned long long>(e.timeUs % 1000000));
    out += head;
    out += e.source;
    out += ": ";
    out += e.text;
    out += '\n';
  }
  return out;
}

}  // namespace sim
