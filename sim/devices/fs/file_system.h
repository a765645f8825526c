// Simulated file systems behind EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL.
//
// A FileSystem object is the volume's persistent state: what a completed Write put there
// survives resets and power cuts. Each boot gets fresh protocol instances from Install(),
// whose open file handles die with the boot. Two back ends: MemoryFileSystem (a tree in
// host memory, the default for tests) and HostDirectoryFileSystem (a real directory, so a
// user can point the simulator at an ESP tree; every path stays inside its root).
//
// Semantics, as the UEFI FAT driver behaves:
// - Names are case-insensitive and case-preserving (ASCII and Latin-1 letters fold) unless
//   SetCaseSensitive(true). "\" separates components; a leading "\" starts at the root;
//   "." and ".." are resolved, ".." above the root is EFI_NOT_FOUND. Characters a FAT long
//   name cannot hold (control characters and "/:*?\"<>|") are EFI_INVALID_PARAMETER.
// - Open modes READ, READ|WRITE and READ|WRITE|CREATE only; a read-only file opened for
//   writing is EFI_ACCESS_DENIED; CREATE with EFI_FILE_DIRECTORY makes a directory.
// - Read on a directory returns one EFI_FILE_INFO per call (EFI_BUFFER_TOO_SMALL with the
//   size needed, position unchanged), 0 bytes at the end. Subdirectories list "." and ".."
//   first (SetDotEntries(false) leaves them out); the root has neither. Entries come in
//   creation order (host directories: sorted by name).
// - Write on a directory is EFI_UNSUPPORTED; on a handle opened read-only or a file with
//   EFI_FILE_READ_ONLY, EFI_ACCESS_DENIED. Writing past the end fills the gap with zeros.
// - Delete closes the handle; for a read-only file, a handle opened without WRITE, a
//   non-empty directory or the root it deletes nothing and returns EFI_WARN_DELETE_FAILURE.
// - SetPosition(EFI_FILE_POSITION_END) moves to the end; directories only rewind (0).
//   Reading with the position beyond the end is EFI_DEVICE_ERROR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/uefi/base.h"
#include "common/uefi/protocols/simple_file_system.h"

namespace sim {

class Platform;
class Transcript;

// The calls a fault can be aimed at.
enum class FsOp { OpenVolume, Open, Close, Delete, Read, Write, GetPosition, SetPosition, GetInfo, SetInfo, Flush };

// One injected fault. It matches calls of `op` (optionally only on the file `path`, full
// path from the root such as u"\\CapUptBkTemp", compared as the file system compares names);
// it fires on the `nth` matching call from now (1 = the next), and on every later one if
// `every`.
struct FsFault {
  enum class Kind {
    Fail,          // the call returns `status` and changes nothing
    WriteZero,     // Write reports EFI_SUCCESS with 0 bytes written and writes nothing
    WriteDropped,  // Write reports EFI_SUCCESS and the full size, and writes nothing
    WriteShort,    // Write stores and reports at most `bytes` bytes
    ReadShort,     // Read returns at most `bytes` bytes (files only)
  };
  FsOp op = FsOp::Write;
  Kind kind = Kind::Fail;
  EFI_STATUS status = EFI_DEVICE_ERROR;
  size_t bytes = 0;
  uint64_t nth = 1;
  bool every = false;
  std::optional<std::u16string> path;
};

// What the hook before each Write sees.
struct FsWriteCall {
  std::u16string path;  // from the root, "\"-separated
  uint64_t offset;
  size_t size;
  uint64_t index;  // 1 for the first Write the file system ever got
};

// One directory entry or file, as the host helpers report it.
struct FsEntry {
  std::u16string name;
  uint64_t attributes;
  uint64_t size;
};

// The back end: a tree addressed by normalised component lists (no "." or "..").
class FileStore {
 public:
  using Path = std::vector<std::u16string>;
  struct Node {
    bool exists = false;
    bool refused = false;  // the path leads outside the volume (host directories)
    bool directory = false;
    uint64_t attributes = 0;  // EFI_FILE_* bits, EFI_FILE_DIRECTORY included for directories
    uint64_t size = 0;
    std::u16string name;  // the stored spelling
    EFI_TIME modified{};
  };
  virtual ~FileStore() = default;
  virtual Node Stat(const Path &path) = 0;
  virtual EFI_STATUS Create(const Path &path, bool directory, uint64_t attributes) = 0;
  virtual EFI_STATUS ReadAt(const Path &path, uint64_t offset, size_t *size, void *buffer) = 0;
  virtual EFI_STATUS WriteAt(const Path &path, uint64_t offset, size_t size, const void *buffer) = 0;
  virtual EFI_STATUS Resize(const Path &path, uint64_t size) = 0;
  virtual EFI_STATUS Remove(const Path &path) = 0;
  virtual EFI_STATUS List(const Path &directory, std::vector<Node> *entries) = 0;
  virtual EFI_STATUS SetAttributes(const Path &path, uint64_t attributes) = 0;
  virtual EFI_STATUS Rename(const Path &path, const std::u16string &newName) = 0;
  virtual uint64_t UsedBytes() = 0;
  virtual void SetCaseSensitive(bool caseSensitive) = 0;
};

class FileSystem {
 public:
  explicit FileSystem(std::unique_ptr<FileStore> store);
  virtual ~FileSystem();
  FileSystem(const FileSystem &) = delete;
  FileSystem &operator=(const FileSystem &) = delete;

  // ---- Per boot. Makes a fresh EFI_SIMPLE_FILE_SYSTEM_PROTOCOL for the boot that runs on
  // `platform` (the disk device installs it on its partition handle); the previous boot's
  // instance and its open handles are dropped.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Install(Platform &platform);
  void Uninstall();
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Protocol();  // current instance or null
  size_t OpenHandles() const;                   // file handles not yet closed (leak checks)

  // ---- Settings.
  void SetCaseSensitive(bool caseSensitive);
  void SetDotEntries(bool listDots) { dotEntries_ = listDots; }
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }  // EFI_WRITE_PROTECTED on changes
  // Writes beyond this many stored bytes fail with EFI_VOLUME_FULL (the part that fits is
  // stored and reported). 0: no limit.
  void SetCapacity(uint64_t bytes) { capacity_ = bytes; }
  void SetVolumeLabel(std::u16string label) { label_ = std::move(label); }
  // Open, Delete, Write and SetInfo calls go to the transcript (source "fs") when set.
  void SetTraced(bool traced) { traced_ = traced; }

  // ---- Fault injection and power cuts.
  void InjectFault(FsFault fault);
  void ClearFaults();
  // Called before each Write with what it is about to write (a test may cut the power).
  void SetWriteHook(std::function<void(const FsWriteCall &)> hook) { writeHook_ = std::move(hook); }
  // At the `nth` Write from now, store the first `keepBytes` bytes of it (capped at its size),
  // then cut the power of the active boot.
  void CutPowerAtWrite(uint64_t nth, size_t keepBytes = 0);
  // Calls made through the protocol so far, per kind (all boots).
  uint64_t Calls(FsOp op) const;

  // ---- Host access, bypassing protocol rules and faults. Paths as in Open ("\EFI\A.CAP").
  // AddFile makes missing parent directories.
  void AddFile(std::u16string_view path, const std::vector<uint8_t> &content, uint64_t attributes = EFI_FILE_ARCHIVE);
  void AddDirectory(std::u16string_view path, uint64_t attributes = 0);
  std::optional<std::vector<uint8_t>> ReadFile(std::u16string_view path);
  std::optional<FsEntry> Stat(std::u16string_view path);
  bool Exists(std::u16string_view path) { return Stat(path).has_value(); }
  bool Remove(std::u16string_view path);
  bool SetAttributes(std::u16string_view path, uint64_t attributes);
  std::vector<FsEntry> List(std::u16string_view directory);  // without "." and ".."

  FileStore &Store() { return *store_; }

  // Per-boot protocol state (defined in the implementation).
  struct Instance;
  struct OpenFile;

 private:
  friend struct FsAccess;
  struct PendingFault {
    FsFault fault;
    uint64_t seen = 0;
  };
  std::optional<FsFault> TakeFault(FsOp op, const std::u16string &path);
  static std::optional<FileStore::Path> ParseHostPath(std::u16string_view path);

  std::unique_ptr<FileStore> store_;
  std::unique_ptr<Instance> instance_;
  std::vector<PendingFault> faults_;
  std::function<void(const FsWriteCall &)> writeHook_;
  std::optional<uint64_t> cutAtWrite_;  // countdown
  size_t cutKeepBytes_ = 0;
  uint64_t calls_[11] = {};
  uint64_t writeIndex_ = 0;
  bool dotEntries_ = true;
  bool readOnly_ = false;
  bool traced_ = true;
  uint64_t capacity_ = 0;
  std::u16string label_ = u"SIMFS";
};

// A volume in host memory.
class MemoryFileSystem : public FileSystem {
 public:
  MemoryFileSystem();
};

// A volume over a host directory. Every path resolves inside `root`: ".." cannot leave it
// and symbolic links whose target lies outside are refused (EFI_ACCESS_DENIED). The host
// keeps no FAT attributes: EFI_FILE_READ_ONLY follows the owner's write permission; HIDDEN
// and SYSTEM set through SetInfo are kept in memory for the life of the object.
class HostDirectoryFileSystem : public FileSystem {
 public:
  explicit HostDirectoryFileSystem(const std::string &root);
};

}  // namespace sim
