// The host-directory back end. Every component is looked up inside the root (exact spelling
// first, then case-insensitively), and every existing path is checked, symbolic links
// resolved, to lie inside the root before it is touched.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "sim/devices/fs/fs_internal.h"

namespace sim::fs_internal {

// Turns UTF-16 into UTF-8 for host file names. A well-formed surrogate pair becomes one code
// point; a lone half becomes U+FFFD, so the output stays valid UTF-8 but does not convert back to
// the same input.
std::string ToUtf8(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The ++i consumes the
      // low half, so the loop does not meet it again as a lone surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Decodes host names and does not fail: malformed input yields U+FFFD, so a host file with a
// broken name still gets a string that can be compared. The lead byte gives the length n and the
// first payload bits; the continuation bytes add six bits each.
std::u16string FromUtf8(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    uint32_t c;
    size_t n;
    if (b < 0x80) {
      c = b;
      n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      n = 4;
    } else {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    // A sequence cut off by the end of the string gives one U+FFFD for the whole tail. The check
    // also keeps the loop below from reading past the end.
    if (i + n > s.size()) {
      out += u'\uFFFD';
      break;
    }
    bool ok = true;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      // Example: E2 82 AC starts with c = 0x02, becomes 0x82 after the second byte and 0x20AC
      // after the third.
      c = (c << 6) | (cb & 0x3F);
    }
    // After a bad continuation byte only the lead byte is skipped, so a valid character that
    // starts right behind it is still decoded.
    i += ok ? n : 1;
    if (!ok) {
      out += u'\uFFFD';
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

bool ValidComponent(std::u16string_view name) {
  // The limit counts UTF-16 units, not UTF-8 bytes, so a character outside the BMP would count as
  // two.
  if (name.empty() || name.size() > 255) return false;
  for (char16_t c : name) {
    if (c < 0x20 || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' || c == u'>' ||
        c == u'|' || c == u'\\')
      return false;
    if (c >= 0xD800 && c <= 0xDFFF) return false;  // unpaired halves cannot name a host file
  }
  return true;
}

namespace {
namespace stdfs = std::filesystem;

class HostStore final : public FileStore {
 public:
  explicit HostStore(const std::string &root) {
    std::error_code ec;
    // The root is stored with links resolved because Inside compares it with paths that Locate has
    // passed through canonical. A root reached through a link would otherwise match none of them.
    // When canonical fails, for instance because the directory does not exist, the plain absolute
    // path is kept.
    root_ = stdfs::canonical(root, ec);
    if (ec) root_ = stdfs::absolute(root);
  }

  // A missing entry and a refused one both come back with exists unset; refused tells them apart,
  // and Locate fills it in directly.
  Node Stat(const Path &path) override {
    Node n;
    stdfs::path p;
    if (!Locate(path, &p, &n.refused)) return n;
    std::error_code ec;
    auto st = stdfs::status(p, ec);
    if (ec || !stdfs::exists(st)) return n;
    n.exists = true;
    n.directory = stdfs::is_directory(st);
    // The name comes from the host entry that was found, not from the request, so asking for
    // "readme" can report "README". The root has no name.
    n.name = path.empty() ? u"" : FromUtf8(p.filename().string());
    n.size = n.directory ? 0 : stdfs::file_size(p, ec);
    n.attributes = Attributes(p, st, n.directory);
    return n;
  }

  EFI_STATUS Create(const Path &path, bool directory, uint64_t attributes) override {
    if (path.empty()) return EFI_ACCESS_DENIED;
    stdfs::path parent;
    bool refused = false;
    // Only the parent can be located, since the last component is not there yet. The new name is
    // then appended to the parent's host path.
    if (!Locate(Path(path.begin(), path.end() - 1), &parent, &refused))
      return refused ? EFI_ACCESS_DENIED : EFI_NOT_FOUND;
    stdfs::path p = parent / ToUtf8(path.back());
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link also counts as taken. With a
    // followed status the ofstream below would create the link's target instead.
    if (stdfs::exists(stdfs::symlink_status(p, ec))) return EFI_ACCESS_DENIED;
    if (directory) {
      if (!stdfs::create_directory(p, ec)) return EFI_DEVICE_ERROR;
    } else {
      std::ofstream out(p, std::ios::binary);
      if (!out) return EFI_DEVICE_ERROR;
    }
    // SetAttributes locates the new entry again, so it must run after the entry exists on the
    // host.
    return SetAttributes(path, attributes);
  }

  // On entry *size is the room in the buffer, on return the bytes read. An offset at or past the
  // end of a file gives success with *size 0, because gcount is then 0.
  EFI_STATUS ReadAt(const Path &path, uint64_t offset, size_t *size, void *buffer) override {
    stdfs::path p;
    bool refused = false;
    if (!Locate(path, &p, &refused)) return refused ? EFI_ACCESS_DENIED : EFI_NOT_FOUND;
    std::ifstream in(p, std::ios::binary);
    if (!in) return EFI_DEVICE_ERROR;
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(static_cast<char *>(buffer), static_cast<std::streamsize>(*size));
    *size = static_cast<size_t>(in.gcount());
    return EFI_SUCCESS;
  }

  EFI_STATUS WriteAt(const Path &path, uint64_t offset, size_t size, const void *buffer) override {
    stdfs::path p;
    bool refused = false;
    if (!Locate(path, &p, &refused)) return refused ? EFI_ACCESS_DENIED : EFI_NOT_FOUND;
    std::error_code ec;
    uint64_t current = stdfs::file_size(p, ec);
    if (ec) return EFI_DEVICE_ERROR;
    // Grows the file to the offset first, which fills the gap with zeros. Example: writing 4 bytes
    // at 16 into a 10-byte file resizes it to 16, and the write then takes it to 20.
    if (offset > current) {
      stdfs::resize_file(p, offset, ec);
      if (ec) return EFI_DEVICE_ERROR;
    }
    // Opening with in and out together keeps the existing contents; out alone would truncate the
    // file.
    std::fstream out(p, std::ios::binary | std::ios::in | std::ios::out);
    if (!out) return EFI_DEVICE_ERROR;
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(static_cast<const char *>(buffer), static_cast<std::streamsize>(size));
    return out ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }

  EFI_STATUS Resize(const Path &path, uint64_t size) override {
    stdfs::path p;
    bool refused = false;
    if (!Locate(path, &p, &refused)) return refused ? EFI_ACCESS_DENIED : EFI_NOT_FOUND;
    std::error_code ec;
    stdfs::resize_file(p, size, ec);
    return ec ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  }

  EFI_STATUS Remove(const Path &path) override {
    if (path.empty()) return EFI_ACCESS_DENIED;
    stdfs::path p;
    bool refused = false;
    if (!Locate(path, &p, &refused)) return refused ? EFI_ACCESS_DENIED : EFI_NOT_FOUND;
    std::error_code ec;
    if (stdfs::is_directory(p, ec) && !stdfs::is_empty(p, ec)) return EFI_ACCESS_DENIED;
    if (!stdfs::remove(p, ec)) return EFI_DEVICE_ERROR;
    // Without this a later file at the same path would inherit the hidden, system and archive bits
    // of the removed one.
    overlay_.erase(p.string());
    return EFI_SUCCESS;
  }

  EFI_STATUS List(const Path &directory, std::vector<Node> *entries) override {
    stdfs::path p;
    bool refused = false;
    if (!Locate(directory, &p, &refused)) return refused ? EFI_ACCESS_DENIED : EFI_NOT_FOUND;
    std::error_code ec;
    // The names are collected before the caller's vector is cleared, so a failed enumeration
    // leaves the entries as they were.
    std::vector<stdfs::path> names;
    for (stdfs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path());
    if (ec) return EFI_DEVICE_ERROR;
    // The host returns entries in no fixed order; sorting makes listings repeatable.
    std::sort(names.begin(), names.end());
    entries->clear();
    for (const auto &child : names) {
      Path cp = directory;
      cp.push_back(FromUtf8(child.filename().string()));
      // Going through Stat applies the same name and link checks as a direct lookup, so entries
      // whose names ValidComponent rejects drop out as well.
      Node n = Stat(cp);
      if (n.exists) entries->push_back(std::move(n));  // links leading out are not listed
    }
    return EFI_SUCCESS;
  }

  EFI_STATUS SetAttributes(const Path &path, uint64_t attributes) override {
    stdfs::path p;
    bool refused = false;
    if (!Locate(path, &p, &refused)) return refused ? EFI_ACCESS_DENIED : EFI_NOT_FOUND;
    std::error_code ec;
    // Read-only is kept on the host as a missing owner-write bit; the other permission bits stay
    // as they are. The remaining attributes go to overlay_. Example: read-only plus hidden (0x3)
    // removes owner write and stores 0x2.
    stdfs::permissions(p, stdfs::perms::owner_write,
                       (attributes & EFI_FILE_READ_ONLY) ? stdfs::perm_options::remove : stdfs::perm_options::add, ec);
    if (ec) return EFI_DEVICE_ERROR;
    overlay_[p.string()] = attributes & (EFI_FILE_HIDDEN | EFI_FILE_SYSTEM | EFI_FILE_ARCHIVE | EFI_FILE_RESERVED);
    return EFI_SUCCESS;
  }

  EFI_STATUS Rename(const Path &path, const std::u16string &newName) override {
    if (path.empty()) return EFI_ACCESS_DENIED;
    stdfs::path p;
    bool refused = false;
    if (!Locate(path, &p, &refused)) return refused ? EFI_ACCESS_DENIED : EFI_NOT_FOUND;
    stdfs::path target = p.parent_path() / ToUtf8(newName);
    std::error_code ec;
    // The host rename may silently replace an existing file, so a taken target is rejected first.
    // A target equal to the source passes.
    if (target != p && stdfs::exists(stdfs::symlink_status(target, ec))) return EFI_ACCESS_DENIED;
    stdfs::rename(p, target, ec);
    if (ec) return EFI_DEVICE_ERROR;
    if (auto it = overlay_.find(p.string()); it != overlay_.end()) {
      overlay_[target.string()] = it->second;
      overlay_.erase(p.string());
    }
    return EFI_SUCCESS;
  }

  // Walks the tree on each call, so changes made directly on the host are counted too. Linked
  // directories are not entered, and an iteration error ends the walk with the sum so far.
  uint64_t UsedBytes() override {
    uint64_t total = 0;
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec)) total += it->file_size(ec);
    return total;
  }

  void SetCaseSensitive(bool caseSensitive) override { caseSensitive_ = caseSensitive; }

 private:
  // Compares whole components, not characters: with the root /a/b, the path /a/bc is outside
  // although its text starts the same. Both sides must be canonical for the answer to mean
  // anything.
  bool Inside(const stdfs::path &p) const {
    auto r = root_.begin(), q = p.begin();
    for (; r != root_.end(); ++r, ++q)
      if (q == p.end() || *r != *q) return false;
    return true;
  }

  // Maps the components to an existing host path inside the root. False when a component
  // is missing (or, with *refused set, when the path would lead outside the root).
  bool Locate(const Path &path, stdfs::path *out, bool *refused) {
    // An empty path skips the loop and yields the root itself.
    stdfs::path p = root_;
    std::error_code ec;
    for (const auto &c : path) {
      if (!ValidComponent(c)) return false;
      stdfs::path next = p / ToUtf8(c);
      if (!stdfs::exists(stdfs::symlink_status(next, ec))) {
        if (caseSensitive_) return false;
        bool found = false;
        // If several host names differ only in case, the first one the iterator returns is taken.
        // When p is not a directory, opening the iterator sets ec and the component counts as
        // missing.
        for (stdfs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
          if (NamesEqual(FromUtf8(it->path().filename().string()), c, false)) {
            next = it->path();
            found = true;
            break;
          }
        }
        if (!found) return false;
      }
      stdfs::path real = stdfs::canonical(next, ec);
      if (ec) return false;  // a dangling link
      if (!Inside(real)) {
        *refused = true;
        return false;
      }
      // The walk goes on with the unresolved path; the canonical one serves only the check. Stat
      // thus reports the link's own name, and Remove and Rename act on the link, not on its
      // target.
      p = next;
    }
    *out = p;
    return true;
  }

  uint64_t Attributes(const stdfs::path &p, const stdfs::file_status &st, bool directory) const {
    uint64_t a = directory ? EFI_FILE_DIRECTORY : 0;
    if ((st.permissions() & stdfs::perms::owner_write) == stdfs::perms::none) a |= EFI_FILE_READ_ONLY;
    // An entry in overlay_, even a zero one, replaces the archive default. That is how a cleared
    // archive bit stays cleared; files without an entry report archive.
    auto it = overlay_.find(p.string());
    if (it != overlay_.end())
      a |= it->second;
    else if (!directory)
      a |= EFI_FILE_ARCHIVE;
    return a;
  }

  stdfs::path root_;
  // Attributes that have no host permission bit, keyed by the path string Locate produces. They
  // live in this object only and are gone with it.
  std::map<std::string, uint64_t> overlay_;
  bool caseSensitive_ = false;
};

}  // namespace

std::unique_ptr<FileStore> MakeHostStore(const std::string &root) {
  return std::make_unique<HostStore>(root);
}

}  // namespace sim::fs_internal
