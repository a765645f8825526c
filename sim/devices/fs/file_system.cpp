// The protocol layer over a FileStore: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL
// instances per boot, UEFI open/read/write/delete rules, fault injection and power cuts.
#include "sim/devices/fs/file_system.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "sim/core/platform.h"
#include "sim/devices/fs/fs_internal.h"
#include "sim/machine/machine.h"
#include "sim/transcript/hex.h"

namespace sim {

using fs_internal::Fold;
using fs_internal::JoinPath;
using fs_internal::NamesEqual;

namespace {
// Presents a file store as a UEFI volume and lets tests disturb it. Install creates one Instance
// per boot; OpenVolume hands out a root handle, Open derives further handles from it, and the
// static callbacks in FsAccess check each handle against a shared set of live addresses before
// using it. Calls are counted and matched against pending faults, usually before the store is
// touched, while writes have their own order of hook, power cut, fault and capacity. The host-side
// methods at the end go straight to the store, past faults, handles and the read-only switch.
constexpr EFI_GUID kFileInfoId = EFI_FILE_INFO_ID;
constexpr EFI_GUID kFileSystemInfoId = EFI_FILE_SYSTEM_INFO_ID;
constexpr EFI_GUID kVolumeLabelId = EFI_FILE_SYSTEM_VOLUME_LABEL_ID;
constexpr size_t kMaxNameChars = 32768;  // longer than any path a FAT volume can hold
// One gibibyte: the capacity a memory volume starts with, and the size GetInfo reports when no
// capacity is set.
constexpr uint64_t kDefaultVolumeSize = 1ull << 30;

const char *OpName(FsOp op) {
  // Indexed by the numeric value of FsOp, so the order here must follow the enumeration.
  static const char *names[] = {"OpenVolume",  "Open",        "Close",   "Delete",  "Read", "Write",
                                "GetPosition", "SetPosition", "GetInfo", "SetInfo", "Flush"};
  return names[static_cast<int>(op)];
}

// Statuses without a text of their own appear in the log as hex numbers.
std::string StatusText(EFI_STATUS s) {
  switch (s) {
    case EFI_SUCCESS:
      return "Success";
    case EFI_NOT_FOUND:
      return "Not Found";
    case EFI_ACCESS_DENIED:
      return "Access Denied";
    case EFI_VOLUME_FULL:
      return "Volume Full";
    case EFI_DEVICE_ERROR:
      return "Device Error";
    case EFI_WRITE_PROTECTED:
      return "Write Protected";
    case EFI_INVALID_PARAMETER:
      return "Invalid Parameter";
    case EFI_UNSUPPORTED:
      return "Unsupported";
    case EFI_BUFFER_TOO_SMALL:
      return "Buffer Too Small";
    case EFI_WARN_DELETE_FAILURE:
      return "Warning Delete Failure";
    default:
      return Hex(s);
  }
}
}  // namespace

// The protocol must come first, since the callbacks cast its address back to this struct.
struct FileHandle {
  EFI_FILE_PROTOCOL proto;
  FileSystem::OpenFile *file;
};

// Follows the same layout rule as FileHandle, but its address is not in the live set: it is valid
// as long as the instance is.
struct SfsHandle {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL proto;
  FileSystem::Instance *instance;
};

// State behind one open handle. It stores a path, not a store object, so each operation looks the
// node up again and sees changes made through other handles.
struct FileSystem::OpenFile {
  FileHandle handle;
  Instance *instance;
  FileStore::Path path;
  bool directory = false;
  bool writable = false;
  bool createdHere = false;  // a file created read-only stays writable through this handle
  // Set on all handles to a path once one of them deletes it. Reads, writes and queries then fail
  // with EFI_DEVICE_ERROR, while Close still works.
  bool deleted = false;
  uint64_t position = 0;
  // Directory reads: the entries as of the first Read since open or rewind.
  std::optional<std::vector<FileStore::Node>> listing;
  // The next entry of `listing` to return; it has no meaning while there is no listing.
  size_t listIndex = 0;
};

struct FileSystem::Instance {
  SfsHandle sfs;
  FileSystem *fs;
  Platform *platform;
  // Owns the open handles, so dropping the instance frees those the caller never closed.
  std::vector<std::unique_ptr<OpenFile>> open;
};

// Live handles of every instance, so that a call on a closed handle is refused instead of
// touching freed memory.
static std::set<const void *> gLiveHandles;

struct FsAccess {
  using OpenFile = FileSystem::OpenFile;
  using Instance = FileSystem::Instance;
  static OpenFile *File(EFI_FILE_PROTOCOL *This) {
    // The address is looked up before it is dereferenced, because a closed handle points at freed
    // memory.
    if (!This || !gLiveHandles.count(This)) return nullptr;
    return reinterpret_cast<FileHandle *>(This)->file;
  }
  static FileSystem &Fs(OpenFile *f) { return *f->instance->fs; }
  static std::u16string PathText(const OpenFile *f) { return JoinPath(f->path); }

  static void Trace(FileSystem &fs, const std::string &text) {
    if (!fs.traced_) return;
    // Goes to the log of the active platform, and nothing is logged when none is active.
    if (Platform *p = Platform::Active()) p->Log().Add("fs", text);
  }

  static OpenFile *NewHandle(Instance *inst, FileStore::Path path, bool directory, bool writable) {
    // Allocated on its own so that the protocol address given to the caller stays put when the
    // `open` vector grows.
    auto f = std::make_unique<OpenFile>();
    f->instance = inst;
    f->path = std::move(path);
    f->directory = directory;
    f->writable = writable;
    f->handle.file = f.get();
    EFI_FILE_PROTOCOL &p = f->handle.proto;
    p.Revision = EFI_FILE_PROTOCOL_REVISION;
    p.Open = Open;
    p.Close = Close;
    p.Delete = Delete;
    p.Read = Read;
    p.Write = Write;
    p.GetPosition = GetPosition;
    p.SetPosition = SetPosition;
    p.GetInfo = GetInfo;
    p.SetInfo = SetInfo;
    p.Flush = Flush;
    p.OpenEx = OpenEx;
    // The three token calls have the same signature, so one function that refuses them serves all.
    p.ReadEx = TokenCall;
    p.WriteEx = TokenCall;
    p.FlushEx = TokenCall;
    gLiveHandles.insert(&f->handle.proto);
    inst->open.push_back(std::move(f));
    return inst->open.back().get();
  }

  // Frees `f`, so callers must not touch it afterwards. The address leaves the live set first,
  // while the object still exists.
  static void Drop(OpenFile *f) {
    gLiveHandles.erase(&f->handle.proto);
    auto &v = f->instance->open;
    v.erase(std::find_if(v.begin(), v.end(), [&](const auto &p) { return p.get() == f; }));
  }

  // Counts the call and returns the fault that fires on it, if any.
  static std::optional<FsFault> Enter(FileSystem &fs, FsOp op, const std::u16string &path) {
    // The call is counted even when a fault then makes it fail.
    fs.calls_[static_cast<int>(op)]++;
    return fs.TakeFault(op, path);
  }

  static bool ReadName(const CHAR16 *name, std::u16string *out) {
    // Bounds the search for the terminator, so an unterminated name is refused instead of being
    // scanned without end.
    for (size_t i = 0; i < kMaxNameChars; ++i) {
      if (name[i] == 0) {
        out->assign(name, i);
        return true;
      }
    }
    return false;
  }

  // Resolves `name` against `base`: "\" separated, leading "\" from the root, "." and "..".
  static EFI_STATUS Resolve(const FileStore::Path &base, std::u16string_view name, FileStore::Path *out) {
    // Works on a copy, so `out` stays untouched on failure. From EFI\BOOT, the name
    // "..\Tools\.\a.efi" drops BOOT, adds Tools, skips the dot and gives EFI\Tools\a.efi.
    FileStore::Path path = base;
    size_t i = 0;
    if (!name.empty() && name[0] == u'\\') {
      path.clear();
      i = 1;
    }
    // The last component sets `i` to one past the size, which ends the loop. An empty name yields
    // one empty component, which is skipped, so it resolves to the base itself.
    while (i <= name.size()) {
      size_t j = name.find(u'\\', i);
      if (j == std::u16string_view::npos) j = name.size();
      std::u16string_view c = name.substr(i, j - i);
      i = j + 1;
      // Doubled and trailing separators produce empty components and are ignored too.
      if (c.empty() || c == u".") continue;
      if (c == u"..") {
        // Going above the root is an error, not a stay at the root.
        if (path.empty()) return EFI_NOT_FOUND;
        path.pop_back();
        continue;
      }
      if (!fs_internal::ValidComponent(c)) return EFI_INVALID_PARAMETER;
      path.emplace_back(c);
    }
    *out = std::move(path);
    return EFI_SUCCESS;
  }

  static void MarkDeleted(Instance *inst, const FileStore::Path &path, bool caseSensitive) {
    for (auto &o : inst->open) {
      // Paths of different depth cannot match, and this check also keeps the component loop within
      // both vectors.
      if (o->path.size() != path.size()) continue;
      bool same = true;
      for (size_t k = 0; k < path.size() && same; ++k) same = NamesEqual(o->path[k], path[k], caseSensitive);
      if (same) o->deleted = true;
    }
  }

  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
    if (!This || !Root) return EFI_INVALID_PARAMETER;
    Instance *inst = reinterpret_cast<SfsHandle *>(This)->instance;
    FileSystem &fs = *inst->fs;
    // The fault is checked before a handle exists, so a failed call leaves nothing to close.
    if (auto fault = Enter(fs, FsOp::OpenVolume, u"\\")) return fault->status;
    // An empty path stands for the root. Each call makes a separate handle with its own listing
    // position.
    OpenFile *f = NewHandle(inst, {}, true, !fs.readOnly_);
    *Root = &f->handle.proto;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandleOut, CHAR16 *FileName,
                                UINT64 OpenMode, UINT64 Attributes) {
    OpenFile *self = File(This);
    if (!self || !NewHandleOut || !FileName) return EFI_INVALID_PARAMETER;
    FileSystem &fs = Fs(self);
    std::u16string name;
    if (!ReadName(FileName, &name)) return EFI_INVALID_PARAMETER;
    // The work is done in DoOpen so that each of its many exits is traced once, with its status.
    EFI_STATUS status = DoOpen(self, name, OpenMode, Attributes, NewHandleOut);
    Trace(fs, "Open " + fs_internal::ToUtf8(PathText(self)) + " \"" + fs_internal::ToUtf8(name) + "\" mode=" +
                  ((OpenMode & EFI_FILE_MODE_CREATE)  ? "RWC"
                   : (OpenMode & EFI_FILE_MODE_WRITE) ? "RW"
                                                      : "R") +
                  " -> " + StatusText(status));
    return status;
  }

  static EFI_STATUS DoOpen(OpenFile *self, const std::u16string &name, UINT64 mode, UINT64 attributes,
                           EFI_FILE_PROTOCOL **out) {
    FileSystem &fs = Fs(self);
    // UEFI allows just these three combinations; write without read, or create without write, is
    // refused.
    if (mode != EFI_FILE_MODE_READ && mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
        mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE))
      return EFI_INVALID_PARAMETER;
    bool create = (mode & EFI_FILE_MODE_CREATE) != 0;
    bool write = (mode & EFI_FILE_MODE_WRITE) != 0;
    // Attributes matter only when creating; for other modes they are not even checked.
    if (create && (attributes & ~EFI_FILE_VALID_ATTR)) return EFI_INVALID_PARAMETER;
    bool absolute = !name.empty() && name[0] == u'\\';
    // A relative name needs a directory to start from, but an absolute one can be opened through a
    // file handle as well.
    if (!absolute && !self->directory) return EFI_NOT_FOUND;
    FileStore::Path path;
    if (EFI_STATUS s = Resolve(self->path, name, &path); EFI_ERROR(s)) return s;
    // Faults are matched after resolving, so a fault path is compared with the full path whatever
    // base was used. Names that do not resolve are neither counted nor consume a fault.
    if (auto fault = Enter(fs, FsOp::Open, JoinPath(path))) return fault->status;

    FileStore::Node node = fs.store_->Stat(path);
    if (node.refused) return EFI_ACCESS_DENIED;
    bool createdHere = false;
    if (!node.exists) {
      if (!create) return EFI_NOT_FOUND;
      if (fs.readOnly_) return EFI_WRITE_PROTECTED;
      // Only the last component is created: opening \A\B\c.txt for creation fails with
      // EFI_NOT_FOUND when \A\B does not exist.
      FileStore::Node parent = fs.store_->Stat(FileStore::Path(path.begin(), path.end() - 1));
      if (parent.refused) return EFI_ACCESS_DENIED;
      if (!parent.exists || !parent.directory) return EFI_NOT_FOUND;
      bool dir = (attributes & EFI_FILE_DIRECTORY) != 0;
      // The directory flag travels as its own argument, not as a stored attribute. A file created
      // with attributes 0 gets EFI_FILE_ARCHIVE.
      uint64_t attrs = (attributes & ~EFI_FILE_DIRECTORY) | (dir ? 0 : EFI_FILE_ARCHIVE);
      if (EFI_STATUS s = fs.store_->Create(path, dir, attrs); EFI_ERROR(s)) return s;
      // Looked up again because the handle takes its directory flag from the node, which was empty
      // until now.
      node = fs.store_->Stat(path);
      createdHere = true;
    } else if (write) {
      if (fs.readOnly_) return EFI_WRITE_PROTECTED;
      // Applies to existing files only, so creating a read-only file still gives a writable
      // handle. Reading such a file needs no write mode and is allowed.
      if (node.attributes & EFI_FILE_READ_ONLY) return EFI_ACCESS_DENIED;
    }
    // Keep the stored spelling of each component, as a FAT volume reports it.
    OpenFile *f = NewHandle(self->instance, std::move(path), node.directory, write);
    f->createdHere = createdHere;
    *out = &f->handle.proto;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
    OpenFile *f = File(This);
    if (!f) return EFI_INVALID_PARAMETER;
    // Counted directly instead of through Enter, so an injected fault cannot keep a handle from
    // closing.
    Fs(f).calls_[static_cast<int>(FsOp::Close)]++;
    Drop(f);
    return EFI_SUCCESS;
  }

  // Closes the handle whatever happens. A file that could not be removed is reported by the
  // warning status, as UEFI prescribes, unless an injected fault supplies another one.
  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL *This) {
    OpenFile *f = File(This);
    if (!f) return EFI_INVALID_PARAMETER;
    FileSystem &fs = Fs(f);
    std::u16string text = PathText(f);
    EFI_STATUS status = EFI_WARN_DELETE_FAILURE;
    if (auto fault = Enter(fs, FsOp::Delete, text)) {
      status = fault->status;
    } else if (!f->deleted && f->writable && !f->path.empty() && !fs.readOnly_) {
      FileStore::Node node = fs.store_->Stat(f->path);
      // A read-only file is kept, and so is one the store refuses to remove; both leave the
      // warning in place.
      if (node.exists && !(node.attributes & EFI_FILE_READ_ONLY) && !EFI_ERROR(fs.store_->Remove(f->path))) {
        status = EFI_SUCCESS;
        // Other handles of this instance to the same path must learn that the file is gone, or a
        // file created later under that name would be reached through them.
        MarkDeleted(f->instance, f->path, false);
      }
    }
    Trace(fs, "Delete " + fs_internal::ToUtf8(text) + " -> " + StatusText(status));
    Drop(f);
    return status;
  }

  // `name` is "" for the root, as FAT reports it.
  static EFI_STATUS FillFileInfo(Instance *inst, const std::u16string &name, const FileStore::Node &node, UINTN *size,
                                 VOID *buffer) {
    // The name follows the fixed part with its terminator: "a.txt" adds (5 + 1) * 2 = 12 bytes.
    size_t need = SIZE_OF_EFI_FILE_INFO + (name.size() + 1) * sizeof(CHAR16);
    if (*size < need) {
      *size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    // Checked after the size, so a caller may ask for the needed size with a null buffer.
    if (!buffer) return EFI_INVALID_PARAMETER;
    EFI_FILE_INFO info{};
    info.Size = need;
    info.FileSize = node.size;
    // Rounded up to 4096-byte units: 5000 bytes give 8192, and an empty file gives 0.
    info.PhysicalSize = (node.size + 4095) / 4096 * 4096;
    EFI_TIME t = node.modified;
    // A node without a modification time, seen by its zero year, gets the platform's current time.
    if (!t.Year && inst->platform) (void)inst->platform->GetTime(&t, nullptr);
    info.CreateTime = info.LastAccessTime = info.ModificationTime = t;
    info.Attribute = node.attributes | (node.directory ? EFI_FILE_DIRECTORY : 0);
    std::memcpy(buffer, &info, SIZE_OF_EFI_FILE_INFO);
    std::memcpy(static_cast<uint8_t *>(buffer) + SIZE_OF_EFI_FILE_INFO, name.c_str(),
                (name.size() + 1) * sizeof(CHAR16));
    *size = need;
    return EFI_SUCCESS;
  }

  static EFI_STATUS ReadDirectory(OpenFile *f, UINTN *size, VOID *buffer) {
    FileSystem &fs = Fs(f);
    // The entries are read once and then served from memory, so files created or removed during an
    // enumeration neither shift nor repeat entries.
    if (!f->listing) {
      std::vector<FileStore::Node> entries;
      if (EFI_STATUS s = fs.store_->List(f->path, &entries); EFI_ERROR(s)) return EFI_DEVICE_ERROR;
      // The root has no "." and ".." entries, so they are added only below it.
      if (fs.dotEntries_ && !f->path.empty()) {
        FileStore::Node dot;
        dot.exists = dot.directory = true;
        dot.attributes = EFI_FILE_DIRECTORY;
        dot.name = u".";
        FileStore::Node dotdot = dot;
        dotdot.name = u"..";
        entries.insert(entries.begin(), {dot, dotdot});
      }
      f->listing = std::move(entries);
      f->listIndex = 0;
    }
    // Success with size 0 tells the caller the directory has ended; further reads repeat that
    // answer.
    if (f->listIndex >= f->listing->size()) {
      *size = 0;
      return EFI_SUCCESS;
    }
    const FileStore::Node &node = (*f->listing)[f->listIndex];
    EFI_STATUS s = FillFileInfo(f->instance, node.name, node, size, buffer);
    // The index moves only once the entry was delivered, so a caller told its buffer is too small
    // gets the same entry on the retry.
    if (s == EFI_SUCCESS) f->listIndex++;
    return s;
  }

  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
    OpenFile *f = File(This);
    if (!f || !BufferSize) return EFI_INVALID_PARAMETER;
    FileSystem &fs = Fs(f);
    std::optional<FsFault> fault = Enter(fs, FsOp::Read, PathText(f));
    // A short read is the one fault that lets the call go on; its byte limit is applied below. For
    // a directory it has no effect.
    if (fault && fault->kind != FsFault::Kind::ReadShort) return fault->status;
    if (f->deleted) return EFI_DEVICE_ERROR;
    if (f->directory) return ReadDirectory(f, BufferSize, Buffer);
    FileStore::Node node = fs.store_->Stat(f->path);
    if (!node.exists) return EFI_DEVICE_ERROR;
    // A position exactly at the end is fine and reads 0 bytes; only one beyond the end is an
    // error.
    if (f->position > node.size) return EFI_DEVICE_ERROR;
    // With 100 bytes in the file, position 90 and a buffer of 64, this gives 10. The comparison is
    // done in 64 bits before narrowing.
    size_t n = static_cast<size_t>(std::min<uint64_t>(*BufferSize, node.size - f->position));
    if (fault) n = std::min(n, fault->bytes);
    if (n && !Buffer) return EFI_INVALID_PARAMETER;
    if (EFI_STATUS s = fs.store_->ReadAt(f->path, f->position, &n, Buffer); EFI_ERROR(s)) return EFI_DEVICE_ERROR;
    // Moves by `n` as ReadAt leaves it, which is also what the caller is told.
    f->position += n;
    *BufferSize = n;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
    OpenFile *f = File(This);
    if (!f || !BufferSize) return EFI_INVALID_PARAMETER;
    FileSystem &fs = Fs(f);
    std::u16string text = PathText(f);
    // Saved because DoWrite overwrites the size with the count written, and the trace shows both.
    UINTN asked = *BufferSize;
    EFI_STATUS status = DoWrite(f, BufferSize, Buffer);
    Trace(fs, "Write " + fs_internal::ToUtf8(text) + " " + std::to_string(asked) + " -> " +
                  std::to_string(*BufferSize) + " " + StatusText(status));
    return status;
  }

  static EFI_STATUS DoWrite(OpenFile *f, UINTN *size, VOID *buffer) {
    FileSystem &fs = Fs(f);
    size_t asked = *size;
    // Counted here without Enter, because the write fault must be taken later: calls refused by
    // the checks below count as calls but use up neither a fault nor the power-cut countdown.
    fs.calls_[static_cast<int>(FsOp::Write)]++;
    // A null buffer is refused while the caller's size is still intact; later failures leave it at
    // 0.
    if (asked && !buffer) return EFI_INVALID_PARAMETER;
    *size = 0;
    if (f->deleted) return EFI_DEVICE_ERROR;
    if (f->directory) return EFI_UNSUPPORTED;
    if (fs.readOnly_) return EFI_WRITE_PROTECTED;
    if (!f->writable) return EFI_ACCESS_DENIED;
    FileStore::Node node = fs.store_->Stat(f->path);
    if (!node.exists) return EFI_DEVICE_ERROR;
    // The handle that created a read-only file may go on filling it; other handles may not.
    if ((node.attributes & EFI_FILE_READ_ONLY) && !f->createdHere) return EFI_ACCESS_DENIED;

    std::u16string text = PathText(f);
    uint64_t index = ++fs.writeIndex_;
    // The hook runs before a byte reaches the store, with the position the write starts at and an
    // index counting accepted writes from 1.
    if (fs.writeHook_) fs.writeHook_(FsWriteCall{text, f->position, asked, index});
    // Counts down over accepted writes: after CutPowerAtWrite(3, 10) two writes pass and the third
    // stores at most 10 bytes before the power goes.
    if (fs.cutAtWrite_ && --*fs.cutAtWrite_ == 0) {
      // Cleared before the cut so that it does not fire again in the next boot.
      fs.cutAtWrite_.reset();
      // A write shorter than the bytes to keep is stored whole, but the call still fails and the
      // position does not move.
      size_t keep = std::min(fs.cutKeepBytes_, asked);
      if (keep) (void)fs.store_->WriteAt(f->path, f->position, keep, buffer);
      Trace(fs, "power cut inside Write " + fs_internal::ToUtf8(text) + " after " + std::to_string(keep) + " of " +
                    std::to_string(asked) + " bytes");
      if (Boot *boot = Boot::Active()) boot->CutPower();
      return EFI_DEVICE_ERROR;
    }
    size_t n = asked;
    if (auto fault = fs.TakeFault(FsOp::Write, text)) {
      switch (fault->kind) {
        // Reports success with a size of 0, so only a caller that compares the size notices.
        case FsFault::Kind::WriteZero:
          return EFI_SUCCESS;
        // Claims the full size although nothing is stored; the position stays where it was.
        case FsFault::Kind::WriteDropped:
          *size = asked;
          return EFI_SUCCESS;
        case FsFault::Kind::WriteShort:
          // Goes on with fewer bytes, so a successful write ends in success with a smaller size.
          n = std::min(n, fault->bytes);
          break;
        default:
          return fault->status;
      }
    }
    EFI_STATUS status = EFI_SUCCESS;
    // A capacity of 0 means no limit here.
    if (fs.capacity_) {
      uint64_t used = fs.store_->UsedBytes();
      uint64_t room = used < fs.capacity_ ? fs.capacity_ - used : 0;
      // With capacity 1000, 900 used, a 200-byte file and position 150, the file may grow by 100
      // to 300. A write of 300 bytes then fits 150: those are written and EFI_VOLUME_FULL is
      // returned with size 150.
      uint64_t end = node.size + room;  // the furthest byte the file may reach
      // Overwriting existing bytes needs no room, so it works on a full volume. A gap left by a
      // position past the end counts against the room.
      uint64_t fit = end > f->position ? std::min<uint64_t>(n, end - f->position) : 0;
      if (fit < n) {
        n = static_cast<size_t>(fit);
        status = EFI_VOLUME_FULL;
      }
    }
    if (n) {
      if (EFI_ERROR(fs.store_->WriteAt(f->path, f->position, n, buffer))) return EFI_DEVICE_ERROR;
      f->position += n;
    }
    *size = n;
    return status;
  }

  static EFI_STATUS EFIAPI GetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
    OpenFile *f = File(This);
    if (!f || !Position) return EFI_INVALID_PARAMETER;
    // The remaining checks come after the fault, so an injected status wins over them.
    if (auto fault = Enter(Fs(f), FsOp::GetPosition, PathText(f))) return fault->status;
    if (f->deleted) return EFI_DEVICE_ERROR;
    if (f->directory) return EFI_UNSUPPORTED;
    *Position = f->position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
    OpenFile *f = File(This);
    if (!f) return EFI_INVALID_PARAMETER;
    FileSystem &fs = Fs(f);
    if (auto fault = Enter(fs, FsOp::SetPosition, PathText(f))) return fault->status;
    if (f->deleted) return EFI_DEVICE_ERROR;
    if (f->directory) {
      // A directory has no byte position; 0 is accepted as a rewind.
      if (Position != 0) return EFI_UNSUPPORTED;
      // Dropping the listing makes the next Read take a new one, and that also resets the index.
      f->listing.reset();
      return EFI_SUCCESS;
    }
    // The special end value is replaced by the current size. Other values are taken unchecked, so
    // a position past the end is noticed only by a later Read.
    f->position = Position == EFI_FILE_POSITION_END ? fs.store_->Stat(f->path).size : Position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer) {
    OpenFile *f = File(This);
    if (!f || !Type || !BufferSize) return EFI_INVALID_PARAMETER;
    FileSystem &fs = Fs(f);
    if (auto fault = Enter(fs, FsOp::GetInfo, PathText(f))) return fault->status;
    if (f->deleted) return EFI_DEVICE_ERROR;
    if (*Type == kFileInfoId) {
      FileStore::Node node = fs.store_->Stat(f->path);
      if (!node.exists) return EFI_DEVICE_ERROR;
      // For the root the stored name is replaced by an empty one.
      return FillFileInfo(f->instance, f->path.empty() ? u"" : node.name, node, BufferSize, Buffer);
    }
    if (*Type == kFileSystemInfoId) {
      size_t need = SIZE_OF_EFI_FILE_SYSTEM_INFO + (fs.label_.size() + 1) * sizeof(CHAR16);
      if (*BufferSize < need) {
        *BufferSize = need;
        return EFI_BUFFER_TOO_SMALL;
      }
      if (!Buffer) return EFI_INVALID_PARAMETER;
      EFI_FILE_SYSTEM_INFO info{};
      info.Size = need;
      info.ReadOnly = fs.readOnly_;
      // Without a capacity the default size is reported, though writes are not held to it.
      info.VolumeSize = fs.capacity_ ? fs.capacity_ : kDefaultVolumeSize;
      uint64_t used = fs.store_->UsedBytes();
      // Stops at 0 when the store holds more than the reported size, where the unsigned difference
      // would wrap.
      info.FreeSpace = used < info.VolumeSize ? info.VolumeSize - used : 0;
      info.BlockSize = 512;
      std::memcpy(Buffer, &info, SIZE_OF_EFI_FILE_SYSTEM_INFO);
      std::memcpy(static_cast<uint8_t *>(Buffer) + SIZE_OF_EFI_FILE_SYSTEM_INFO, fs.label_.c_str(),
                  (fs.label_.size() + 1) * sizeof(CHAR16));
      *BufferSize = need;
      return EFI_SUCCESS;
    }
    if (*Type == kVolumeLabelId) {
      // This type is just the label and its terminator, with no fixed part before it.
      size_t need = (fs.label_.size() + 1) * sizeof(CHAR16);
      if (*BufferSize < need) {
        *BufferSize = need;
        return EFI_BUFFER_TOO_SMALL;
      }
      if (!Buffer) return EFI_INVALID_PARAMETER;
      std::memcpy(Buffer, fs.label_.c_str(), need);
      *BufferSize = need;
      return EFI_SUCCESS;
    }
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI SetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN BufferSize, VOID *Buffer) {
    OpenFile *f = File(This);
    if (!f || !Type || !Buffer) return EFI_INVALID_PARAMETER;
    FileSystem &fs = Fs(f);
    // Taken before the call, so the trace of a rename shows the old name.
    std::u16string text = PathText(f);
    EFI_STATUS status = DoSetInfo(f, *Type, BufferSize, Buffer);
    Trace(fs, "SetInfo " + fs_internal::ToUtf8(text) + " -> " + StatusText(status));
    return status;
  }

  static EFI_STATUS DoSetInfo(OpenFile *f, const EFI_GUID &type, UINTN size, const VOID *buffer) {
    FileSystem &fs = Fs(f);
    if (auto fault = Enter(fs, FsOp::SetInfo, PathText(f))) return fault->status;
    if (f->deleted) return EFI_DEVICE_ERROR;
    // Both types end in a label and differ only in the fixed part before it, which is skipped:
    // from a file system info only the label is applied.
    if (type == kFileSystemInfoId || type == kVolumeLabelId) {
      size_t offset = type == kFileSystemInfoId ? SIZE_OF_EFI_FILE_SYSTEM_INFO : 0;
      if (size < offset + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
      const uint8_t *p = static_cast<const uint8_t *>(buffer) + offset;
      size_t chars = (size - offset) / sizeof(CHAR16);
      std::u16string label;
      for (size_t i = 0;; ++i) {
        // The terminator must lie inside the buffer. With room for 4 characters and none of them
        // zero, the loop stops at index 4 with an error.
        if (i == chars) return EFI_BAD_BUFFER_SIZE;
        CHAR16 c;
        // Copied bytewise because the buffer need not be aligned for 16-bit access.
        std::memcpy(&c, p + i * 2, 2);
        if (!c) break;
        label.push_back(c);
      }
      if (fs.readOnly_) return EFI_WRITE_PROTECTED;
      fs.label_ = label;
      return EFI_SUCCESS;
    }
    if (type != kFileInfoId) return EFI_UNSUPPORTED;
    if (size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
    EFI_FILE_INFO info;
    std::memcpy(&info, buffer, SIZE_OF_EFI_FILE_INFO);
    // The structure's own size limits the name scan below, so it must cover at least an empty name
    // and not exceed the buffer.
    if (info.Size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16) || info.Size > size) return EFI_BAD_BUFFER_SIZE;
    const uint8_t *namePtr = static_cast<const uint8_t *>(buffer) + SIZE_OF_EFI_FILE_INFO;
    size_t chars = (info.Size - SIZE_OF_EFI_FILE_INFO) / sizeof(CHAR16);
    std::u16string name;
    for (size_t i = 0;; ++i) {
      if (i == chars) return EFI_BAD_BUFFER_SIZE;
      CHAR16 c;
      std::memcpy(&c, namePtr + i * 2, 2);
      if (!c) break;
      name.push_back(c);
    }
    // From here to the first store call everything is only checked, so a request refused by these
    // checks changes nothing.
    if (info.Attribute & ~EFI_FILE_VALID_ATTR) return EFI_INVALID_PARAMETER;
    if (fs.readOnly_) return EFI_WRITE_PROTECTED;
    if (!f->writable) return EFI_ACCESS_DENIED;
    FileStore::Node node = fs.store_->Stat(f->path);
    if (!node.exists) return EFI_DEVICE_ERROR;
    if (f->path.empty()) return EFI_ACCESS_DENIED;  // the root has no name, size or attributes to set
    // A file cannot be turned into a directory or back, so the flag must match what the node is.
    if (((info.Attribute & EFI_FILE_DIRECTORY) != 0) != node.directory) return EFI_ACCESS_DENIED;
    bool sizeChange = !node.directory && info.FileSize != node.size;
    // A directory accepts its reported size or 0; another value would be a resize.
    if (node.directory && info.FileSize != node.size && info.FileSize != 0) return EFI_ACCESS_DENIED;
    // The comparison is exact, so a change of letter case alone counts as a rename.
    bool rename = name != node.name;
    if (rename && (!fs_internal::ValidComponent(name) || name == u"." || name == u"..")) return EFI_ACCESS_DENIED;
    // Attributes may still change on a read-only file, which is how the flag gets cleared.
    // Clearing it and resizing in one call is refused, as the test uses the attributes stored
    // before the call.
    if ((node.attributes & EFI_FILE_READ_ONLY) && !f->createdHere && (sizeChange || rename)) return EFI_ACCESS_DENIED;
    // Only growth needs room: going from 100 to 300 bytes needs 200 free, while shrinking works
    // even on a full volume.
    if (sizeChange && fs.capacity_ && info.FileSize > node.size &&
        fs.store_->UsedBytes() + (info.FileSize - node.size) > fs.capacity_)
      return EFI_VOLUME_FULL;
    if (rename) {
      if (EFI_STATUS s = fs.store_->Rename(f->path, name); EFI_ERROR(s)) return s;
      // The path must follow the rename at once, since the resize and attribute calls below and
      // later operations on this handle use it.
      f->path.back() = name;
    }
    if (sizeChange) {
      if (EFI_ERROR(fs.store_->Resize(f->path, info.FileSize))) return EFI_DEVICE_ERROR;
    }
    // The directory flag is stripped because it is a property of the node, not a stored attribute.
    // The times in the caller's structure are not applied.
    if (EFI_ERROR(fs.store_->SetAttributes(f->path, info.Attribute & ~EFI_FILE_DIRECTORY))) return EFI_DEVICE_ERROR;
    return EFI_SUCCESS;
  }

  // Write passes its bytes to the store at once, so there is nothing to push out; only the handle
  // is checked.
  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *This) {
    OpenFile *f = File(This);
    if (!f) return EFI_INVALID_PARAMETER;
    if (auto fault = Enter(Fs(f), FsOp::Flush, PathText(f))) return fault->status;
    if (f->deleted) return EFI_DEVICE_ERROR;
    if (!f->writable) return EFI_ACCESS_DENIED;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI OpenEx(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, CHAR16 *, UINT64, UINT64,
                                  EFI_FILE_IO_TOKEN *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI TokenCall(EFI_FILE_PROTOCOL *, EFI_FILE_IO_TOKEN *) { return EFI_UNSUPPORTED; }
};

FileSystem::FileSystem(std::unique_ptr<FileStore> store) : store_(std::move(store)) {}

// The live set outlives this object, so the addresses of its handles must be taken out of it.
FileSystem::~FileSystem() {
  Uninstall();
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem::Install(Platform &platform) {
  // There is one instance at a time: handles from an earlier boot become invalid here, while the
  // store and its files carry over.
  Uninstall();
  instance_ = std::make_unique<Instance>();
  instance_->fs = this;
  instance_->platform = &platform;
  instance_->sfs.instance = instance_.get();
  instance_->sfs.proto.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  instance_->sfs.proto.OpenVolume = FsAccess::OpenVolume;
  return &instance_->sfs.proto;
}

void FileSystem::Uninstall() {
  if (!instance_) return;
  // The addresses go before the memory does; a stale entry would make a closed handle pass as live
  // and lead to freed memory.
  for (auto &f : instance_->open) gLiveHandles.erase(&f->handle.proto);
  instance_.reset();
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem::Protocol() {
  return instance_ ? &instance_->sfs.proto : nullptr;
}

size_t FileSystem::OpenHandles() const {
  // Counts root handles too, so a nonzero value at the end of a boot shows handles left open.
  return instance_ ? instance_->open.size() : 0;
}

void FileSystem::SetCaseSensitive(bool caseSensitive) {
  store_->SetCaseSensitive(caseSensitive);
}

void FileSystem::InjectFault(FsFault fault) {
  // Faults are tried in the order they were added, each with its own count of matching calls.
  faults_.push_back(PendingFault{std::move(fault)});
}

void FileSystem::ClearFaults() {
  faults_.clear();
  // A pending power cut is cancelled along with the faults.
  cutAtWrite_.reset();
}

void FileSystem::CutPowerAtWrite(uint64_t nth, size_t keepBytes) {
  // Counts from this call on, not from the first write of the volume, and replaces a cut still
  // pending.
  cutAtWrite_ = nth;
  cutKeepBytes_ = keepBytes;
}

uint64_t FileSystem::Calls(FsOp op) const {
  return calls_[static_cast<int>(op)];
}

// Returns the first fault that is due. With nth = 2, the first matching call only raises `seen` to
// 1 and the second fires; a one-shot fault is then removed, while one marked `every` fires on each
// later match as well.
std::optional<FsFault> FileSystem::TakeFault(FsOp op, const std::u16string &path) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->fault.op != op) continue;
    // Both sides are folded, so a fault path matches regardless of case even on a case-sensitive
    // store. A fault without a path matches any file.
    if (it->fault.path && !NamesEqual(Fold(*it->fault.path), Fold(path), true)) continue;
    if (++it->seen < it->fault.nth) continue;
    // Copied first, because erasing the entry would destroy the fault being returned.
    FsFault f = it->fault;
    if (!f.every) faults_.erase(it);
    if (Platform *p = Platform::Active(); p && traced_)
      p->Log().Add("fs", std::string("fault on ") + OpName(op) + " " + fs_internal::ToUtf8(path));
    return f;
  }
  return std::nullopt;
}

std::optional<FileStore::Path> FileSystem::ParseHostPath(std::u16string_view path) {
  FileStore::Path out;
  // Resolved against the root, so the leading backslash is optional and "." and ".." follow the
  // same rules as in Open.
  if (EFI_ERROR(FsAccess::Resolve({}, path, &out))) return std::nullopt;
  return out;
}

void FileSystem::AddFile(std::u16string_view path, const std::vector<uint8_t> &content, uint64_t attributes) {
  auto p = ParseHostPath(path);
  // The root cannot be a file, so an empty path is ignored like an invalid one.
  if (!p || p->empty()) return;
  // Creates the missing parents from the top down: for \EFI\BOOT\x.efi first EFI, then EFI\BOOT.
  // The file itself is left to the step below.
  for (size_t i = 1; i < p->size(); ++i) {
    FileStore::Path dir(p->begin(), p->begin() + i);
    if (!store_->Stat(dir).exists) (void)store_->Create(dir, true, 0);
  }
  // An existing file is reused and cut to length 0 next, so no tail of longer old content remains.
  if (!store_->Stat(*p).exists) (void)store_->Create(*p, false, 0);
  (void)store_->Resize(*p, 0);
  if (!content.empty()) (void)store_->WriteAt(*p, 0, content.size(), content.data());
  (void)store_->SetAttributes(*p, attributes & ~EFI_FILE_DIRECTORY);
}

void FileSystem::AddDirectory(std::u16string_view path, uint64_t attributes) {
  auto p = ParseHostPath(path);
  if (!p) return;
  // Runs up to and including the full length, so the last component is created as a directory too.
  for (size_t i = 1; i <= p->size(); ++i) {
    FileStore::Path dir(p->begin(), p->begin() + i);
    if (!store_->Stat(dir).exists) (void)store_->Create(dir, true, 0);
  }
  // Only the named directory gets the attributes; parents created on the way keep 0. The root is
  // left alone.
  if (!p->empty()) (void)store_->SetAttributes(*p, attributes & ~EFI_FILE_DIRECTORY);
}

std::optional<std::vector<uint8_t>> FileSystem::ReadFile(std::u16string_view path) {
  auto p = ParseHostPath(path);
  if (!p) return std::nullopt;
  FileStore::Node n = store_->Stat(*p);
  // A missing file and a directory both give no value, whereas an empty file gives an empty
  // vector.
  if (!n.exists || n.directory) return std::nullopt;
  std::vector<uint8_t> data(n.size);
  size_t size = data.size();
  if (EFI_ERROR(store_->ReadAt(*p, 0, &size, data.data()))) return std::nullopt;
  // Trims the result to what the store says it read.
  data.resize(size);
  return data;
}

std::optional<FsEntry> FileSystem::Stat(std::u16string_view path) {
  auto p = ParseHostPath(path);
  if (!p) return std::nullopt;
  FileStore::Node n = store_->Stat(*p);
  if (!n.exists) return std::nullopt;
  // The directory flag is added back here, since stores keep it apart from the attributes.
  return FsEntry{n.name, n.attributes | (n.directory ? EFI_FILE_DIRECTORY : 0), n.size};
}

bool FileSystem::Remove(std::u16string_view path) {
  auto p = ParseHostPath(path);
  // Unlike the protocol's Delete, this does not look at the read-only attribute or mark open
  // handles; they find the node missing on their next access.
  return p && !EFI_ERROR(store_->Remove(*p));
}

bool FileSystem::SetAttributes(std::u16string_view path, uint64_t attributes) {
  auto p = ParseHostPath(path);
  // The directory flag is dropped, so this cannot change what kind of node it is.
  return p && !EFI_ERROR(store_->SetAttributes(*p, attributes & ~EFI_FILE_DIRECTORY));
}

std::vector<FsEntry> FileSystem::List(std::u16string_view directory) {
  std::vector<FsEntry> out;
  auto p = ParseHostPath(directory);
  std::vector<FileStore::Node> nodes;
  // A bad path or a failed listing gives an empty result, the same as an empty directory.
  if (!p || EFI_ERROR(store_->List(*p, &nodes))) return out;
  for (const auto &n : nodes) out.push_back({n.name, n.attributes | (n.directory ? EFI_FILE_DIRECTORY : 0), n.size});
  return out;
}

// A memory volume holds what it reports as its size, so a write or SetInfo far past the
// end fails with EFI_VOLUME_FULL instead of exhausting the host.
MemoryFileSystem::MemoryFileSystem() : FileSystem(fs_internal::MakeMemoryStore()) {
  // Tests that need a smaller volume can set another capacity afterwards.
  SetCapacity(kDefaultVolumeSize);
}

HostDirectoryFileSystem::HostDirectoryFileSystem(const std::string &root)
    : FileSystem(fs_internal::MakeHostStore(root)) {}

}  // namespace sim
