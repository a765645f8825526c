// Helpers shared by the file system back ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sim/devices/fs/file_system.h"

namespace sim::fs_internal {

// The case folding of FAT long names as the simulator models it: ASCII and Latin-1 letters.
inline char16_t FoldChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c >= 0x00E0 && c <= 0x00FE && c != 0x00F7) return static_cast<char16_t>(c - 0x20);
  if (c == 0x00FF) return 0x0178;
  return c;
}

inline std::u16string Fold(std::u16string_view s) {
  std::u16string out(s);
  for (auto &c : out) c = FoldChar(c);
  return out;
}

inline bool NamesEqual(std::u16string_view a, std::u16string_view b, bool caseSensitive) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (caseSensitive ? a[i] != b[i] : FoldChar(a[i]) != FoldChar(b[i])) return false;
  }
  return true;
}

// "\A\B" from components; "\" for the root.
inline std::u16string JoinPath(const FileStore::Path &path) {
  if (path.empty()) return u"\\";
  std::u16string out;
  for (const auto &c : path) out += u"\\" + c;
  return out;
}

std::string ToUtf8(std::u16string_view s);
std::u16string FromUtf8(std::string_view s);
// Whether a FAT long name can hold the component.
bool ValidComponent(std::u16string_view name);

std::unique_ptr<FileStore> MakeMemoryStore();
std::unique_ptr<FileStore> MakeHostStore(const std::string &root);

}  // namespace sim::fs_internal
