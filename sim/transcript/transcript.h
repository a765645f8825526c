// A machine-wide, ordered record of notable calls (drive commands, variable writes, resets,
// protocol installs, ...) that tests and the dxesim command read back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct TranscriptEntry {
  unsigned boot;       // 1 for the first boot of the machine
  uint64_t timeUs;     // virtual time of the boot when the entry was added
  std::string source;  // "var", "pcd", "tcg", "reset", "event", "protocol", "capsule", ...
  std::string text;
};

class Transcript {
 public:
  void Add(std::string_view source, std::string_view text);

  // The machine sets these at the start of each boot.
  void SetBoot(unsigned boot) { boot_ = boot; }
  unsigned CurrentBoot() const { return boot_; }
  void SetClock(std::function<uint64_t()> nowUs) { clock_ = std::move(nowUs); }

  // Called with every new entry (dxesim prints them as they come).
  void SetEcho(std::function<void(const TranscriptEntry &)> echo) { echo_ = std::move(echo); }

  const std::vector<TranscriptEntry> &Entries() const { return entries_; }
  // Texts of the entries from `source`, or of all entries when `source` is empty.
  std::vector<std::string> Lines(std::string_view source = {}) const;
  // True if an entry from `source` (any source when empty) contains `substring`.
  bool Contains(std::string_view source, std::string_view substring) const;
  size_t Count(std::string_view source, std::string_view substring) const;
  // One line per entry: "[boot 1 +0.001500s] var: SetVariable Setup ..."
  std::string Dump() const;
  void Clear() { entries_.clear(); }

 private:
  std::vector<TranscriptEntry> entries_;
  unsigned boot_ = 0;
  std::function<uint64_t()> clock_;
  std::function<void(const TranscriptEntry &)> echo_;
};

}  // namespace sim
