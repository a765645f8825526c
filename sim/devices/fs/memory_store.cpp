// The in-memory back end: a tree of nodes in creation order, with a folded-name index per
// directory so that large directories stay fast.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "sim/devices/fs/fs_internal.h"

namespace sim::fs_internal {
namespace {

// One file or directory. children owns the nodes and keeps their order; index holds plain pointers
// to the same nodes, so both must change together. Because the nodes are held through unique_ptr,
// growth of children does not move them and the pointers stay valid.
struct MemNode {
  std::u16string name;
  bool directory = false;
  uint64_t attributes = 0;
  std::vector<uint8_t> data;
  std::vector<std::unique_ptr<MemNode>> children;
  std::unordered_map<std::u16string, MemNode *> index;
  EFI_TIME modified{};
};

class MemoryStore final : public FileStore {
 public:
  // The root is never created through Create, so its directory flag and attribute are set here.
  // Its name stays empty.
  MemoryStore() {
    root_.directory = true;
    root_.attributes = EFI_FILE_DIRECTORY;
  }

  Node Stat(const Path &path) override {
    Node n;
    MemNode *m = Find(path);
    if (!m) return n;
    n.exists = true;
    n.directory = m->directory;
    n.attributes = m->attributes;
    n.size = m->directory ? 0 : m->data.size();
    n.name = m->name;
    n.modified = m->modified;
    return n;
  }

  // Needs an existing parent directory; missing levels are not created. A name that is already
  // taken under the current case rule gives EFI_ACCESS_DENIED.
  EFI_STATUS Create(const Path &path, bool directory, uint64_t attributes) override {
    if (path.empty()) return EFI_ACCESS_DENIED;
    MemNode *parent = Find(Path(path.begin(), path.end() - 1));
    if (!parent || !parent->directory) return EFI_NOT_FOUND;
    if (Child(parent, path.back())) return EFI_ACCESS_DENIED;
    auto node = std::make_unique<MemNode>();
    node->name = path.back();
    node->directory = directory;
    node->attributes = attributes | (directory ? EFI_FILE_DIRECTORY : 0);
    // The index entry is made before the move, since node is null afterwards.
    parent->index[Key(node->name)] = node.get();
    parent->children.push_back(std::move(node));
    return EFI_SUCCESS;
  }

  EFI_STATUS ReadAt(const Path &path, uint64_t offset, size_t *size, void *buffer) override {
    MemNode *m = Find(path);
    if (!m || m->directory) return EFI_NOT_FOUND;
    // Reading at or past the end succeeds with zero bytes. Leaving early also keeps the
    // subtraction below from wrapping around.
    if (offset >= m->data.size()) {
      *size = 0;
      return EFI_SUCCESS;
    }
    *size = static_cast<size_t>(std::min<uint64_t>(*size, m->data.size() - offset));
    if (*size) std::memcpy(buffer, m->data.data() + offset, *size);
    return EFI_SUCCESS;
  }

  EFI_STATUS WriteAt(const Path &path, uint64_t offset, size_t size, const void *buffer) override {
    MemNode *m = Find(path);
    if (!m || m->directory) return EFI_NOT_FOUND;
    // A write of no bytes changes nothing, even with an offset past the end.
    if (size == 0) return EFI_SUCCESS;
    uint64_t end = offset + size;
    if (end > m->data.size()) {
      // Only growth counts towards used_. Example: 4 bytes at offset 16 of a 10-byte file give end
      // = 20, so used_ rises by 10 and bytes 10 to 15 read as zero.
      used_ += end - m->data.size();
      m->data.resize(end, 0);
    }
    std::memcpy(m->data.data() + offset, buffer, size);
    return EFI_SUCCESS;
  }

  EFI_STATUS Resize(const Path &path, uint64_t size) override {
    MemNode *m = Find(path);
    if (!m || m->directory) return EFI_NOT_FOUND;
    // The old size is already part of used_, so taking it off first cannot go below zero.
    used_ = used_ - m->data.size() + size;
    m->data.resize(size, 0);
    return EFI_SUCCESS;
  }

  EFI_STATUS Remove(const Path &path) override {
    if (path.empty()) return EFI_ACCESS_DENIED;
    MemNode *parent = Find(Path(path.begin(), path.end() - 1));
    MemNode *m = parent ? Child(parent, path.back()) : nullptr;
    if (!m) return EFI_NOT_FOUND;
    if (m->directory && !m->children.empty()) return EFI_ACCESS_DENIED;
    // The size and the name are read from m before the erase from children, which destroys the
    // node.
    used_ -= m->data.size();
    parent->index.erase(Key(m->name));
    parent->children.erase(
        std::find_if(parent->children.begin(), parent->children.end(), [&](const auto &c) { return c.get() == m; }));
    return EFI_SUCCESS;
  }

  // Entries come out in creation order with the spelling they were given; a rename keeps an
  // entry's place.
  EFI_STATUS List(const Path &directory, std::vector<Node> *entries) override {
    MemNode *d = Find(directory);
    if (!d || !d->directory) return EFI_NOT_FOUND;
    entries->clear();
    entries->reserve(d->children.size());
    for (const auto &c : d->children) {
      Node n;
      n.exists = true;
      n.directory = c->directory;
      n.attributes = c->attributes;
      n.size = c->directory ? 0 : c->data.size();
      n.name = c->name;
      n.modified = c->modified;
      entries->push_back(std::move(n));
    }
    return EFI_SUCCESS;
  }

  EFI_STATUS SetAttributes(const Path &path, uint64_t attributes) override {
    MemNode *m = Find(path);
    if (!m) return EFI_NOT_FOUND;
    // The directory bit follows the node, not the caller: 0x12 set on a file is stored as 0x02,
    // and a directory keeps 0x10 even when the caller leaves it out.
    m->attributes = (attributes & ~EFI_FILE_DIRECTORY) | (m->directory ? EFI_FILE_DIRECTORY : 0);
    return EFI_SUCCESS;
  }

  EFI_STATUS Rename(const Path &path, const std::u16string &newName) override {
    if (path.empty()) return EFI_ACCESS_DENIED;
    MemNode *parent = Find(Path(path.begin(), path.end() - 1));
    MemNode *m = parent ? Child(parent, path.back()) : nullptr;
    if (!m) return EFI_NOT_FOUND;
    MemNode *other = Child(parent, newName);
    // Finding m itself is allowed, so a change of case such as "readme" to "README" works while
    // names are case-insensitive.
    if (other && other != m) return EFI_ACCESS_DENIED;
    // The old key must go while m still has its old name, and before the new key is added: for a
    // change of case both keys are equal, and erasing last would remove the new entry.
    parent->index.erase(Key(m->name));
    m->name = newName;
    parent->index[Key(newName)] = m;
    return EFI_SUCCESS;
  }

  uint64_t UsedBytes() override { return used_; }
  void SetCaseSensitive(bool caseSensitive) override {
    // The flag is set first because Reindex builds its keys through Key, which reads it.
    caseSensitive_ = caseSensitive;
    Reindex(&root_);
  }

 private:
  // Every index insertion, lookup and erase goes through this key, so "File" and "FILE" meet in
  // one entry unless names are case-sensitive.
  std::u16string Key(const std::u16string &name) const { return caseSensitive_ ? name : Fold(name); }
  MemNode *Child(MemNode *dir, const std::u16string &name) {
    auto it = dir->index.find(Key(name));
    return it == dir->index.end() ? nullptr : it->second;
  }
  // Walks from the root one component at a time. An empty path gives the root; a missing
  // component, or a file in the middle of the path, gives null.
  MemNode *Find(const Path &path) {
    MemNode *m = &root_;
    for (const auto &c : path) {
      if (!m->directory) return nullptr;
      m = Child(m, c);
      if (!m) return nullptr;
    }
    return m;
  }
  // Rebuilds the indexes of a whole subtree after the case rule changed. The names, the nodes and
  // their order are untouched.
  void Reindex(MemNode *dir) {
    dir->index.clear();
    for (auto &c : dir->children) {
      dir->index[Key(c->name)] = c.get();
      if (c->directory) Reindex(c.get());
    }
  }

  MemNode root_;
  // The sum of the data sizes of the files in the tree. WriteAt, Resize and Remove keep it
  // current, so UsedBytes needs no walk.
  uint64_t used_ = 0;
  bool caseSensitive_ = false;
};

}  // namespace

std::unique_ptr<FileStore> MakeMemoryStore() {
  return std::make_unique<MemoryStore>();
}

}  // namespace sim::fs_internal
