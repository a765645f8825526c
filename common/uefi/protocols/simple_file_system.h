// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL (UEFI specification, "File Protocols").
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/uefi/base.h"

// Declares the binary interface through which firmware code reaches files on a volume: GUIDs, flag
// values, records and tables of function pointers. A caller starts from
// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, whose OpenVolume yields the root EFI_FILE_PROTOCOL, and Open on
// that handle yields further handles of the same type. GetInfo and SetInfo exchange records
// selected by the information GUIDs, while the Ex calls pass their request and result in an
// EFI_FILE_IO_TOKEN. Caller and provider may be built separately, so the static_asserts stop the
// build when a layout drifts.
#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID         \
  {                                                  \
    0x964e5b22, 0x6459, 0x11d2, {                    \
      0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b \
    }                                                \
  }
#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION 0x00010000ULL

#define EFI_FILE_PROTOCOL_REVISION 0x00010000ULL
#define EFI_FILE_PROTOCOL_REVISION2 0x00020000ULL
#define EFI_FILE_PROTOCOL_LATEST_REVISION EFI_FILE_PROTOCOL_REVISION2

// Open modes
#define EFI_FILE_MODE_READ 0x0000000000000001ULL
// Mode bits are combined: write goes with read, and create goes with both, so creating a file
// takes 0x8000000000000003.
#define EFI_FILE_MODE_WRITE 0x0000000000000002ULL
#define EFI_FILE_MODE_CREATE 0x8000000000000000ULL

// File attributes
#define EFI_FILE_READ_ONLY 0x0000000000000001ULL
#define EFI_FILE_HIDDEN 0x0000000000000002ULL
#define EFI_FILE_SYSTEM 0x0000000000000004ULL
#define EFI_FILE_RESERVED 0x0000000000000008ULL
#define EFI_FILE_DIRECTORY 0x0000000000000010ULL
#define EFI_FILE_ARCHIVE 0x0000000000000020ULL
// Union of the attribute bits without EFI_FILE_RESERVED: 0x01 + 0x02 + 0x04 + 0x10 + 0x20 = 0x37,
// which leaves 0x08 outside the mask.
#define EFI_FILE_VALID_ATTR 0x0000000000000037ULL

// SetPosition to this value moves to the end of the file.
#define EFI_FILE_POSITION_END 0xFFFFFFFFFFFFFFFFULL

// Passed as InformationType to select EFI_FILE_INFO; the GUID after it selects
// EFI_FILE_SYSTEM_INFO in the same way.
#define EFI_FILE_INFO_ID                             \
  {                                                  \
    0x09576e92, 0x6d3f, 0x11d2, {                    \
      0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b \
    }                                                \
  }
#define EFI_FILE_SYSTEM_INFO_ID                      \
  {                                                  \
    0x09576e93, 0x6d3f, 0x11d2, {                    \
      0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b \
    }                                                \
  }
#define EFI_FILE_SYSTEM_VOLUME_LABEL_ID              \
  {                                                  \
    0xdb47d7d3, 0xfe81, 0x11d3, {                    \
      0x9a, 0x35, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d \
    }                                                \
  }

#pragma pack(push, 1)
// Size counts the whole record including the NUL-terminated FileName.
struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  // Start of a variable-length string, not a one-character name. A name of n characters needs
  // SIZE_OF_EFI_FILE_INFO + 2 * (n + 1) bytes, so "a.txt" takes 80 + 2 * 6 = 92.
  CHAR16 FileName[1];
};
#pragma pack(pop)
// Bytes in front of FileName, the base for buffer sizes. sizeof gives 82 because it includes the
// first CHAR16, so adding a whole string to sizeof would count two bytes twice.
#define SIZE_OF_EFI_FILE_INFO 80
static_assert(offsetof(EFI_FILE_INFO, Size) == 0);
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, PhysicalSize) == 16);
// The steps from 24 to 40, 56 and 72 also fix EFI_TIME at 16 bytes.
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(offsetof(EFI_FILE_INFO, LastAccessTime) == 40);
static_assert(offsetof(EFI_FILE_INFO, ModificationTime) == 56);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(offsetof(EFI_FILE_INFO, FileName) == SIZE_OF_EFI_FILE_INFO);
static_assert(sizeof(EFI_FILE_INFO) == 82);

#pragma pack(push, 1)
// The UEFI layout is naturally aligned; the padding is spelled out so the record can be packed.
struct EFI_FILE_SYSTEM_INFO {
  UINT64 Size;
  BOOLEAN ReadOnly;
  // Fills bytes 9 to 15 so that VolumeSize lands on 16; under pack(1) it would otherwise start at
  // 9.
  UINT8 Pad1[7];
  UINT64 VolumeSize;
  UINT64 FreeSpace;
  UINT32 BlockSize;
  CHAR16 VolumeLabel[1];
};
#pragma pack(pop)
#define SIZE_OF_EFI_FILE_SYSTEM_INFO 36
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, Size) == 0);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, ReadOnly) == 8);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, Pad1) == 9);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, VolumeSize) == 16);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, FreeSpace) == 24);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, BlockSize) == 32);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel) == SIZE_OF_EFI_FILE_SYSTEM_INFO);
// Natural alignment would round the 38 bytes up to 40; packing keeps the tail out of the size.
static_assert(sizeof(EFI_FILE_SYSTEM_INFO) == 38);

// One request of the Ex calls together with its result. With a non-null Event the call may return
// before the transfer ends, so the token and Buffer must stay alive until Event is signalled, and
// Status is read after that. With a null Event the call blocks.
struct EFI_FILE_IO_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  UINTN BufferSize;
  VOID *Buffer;
};
// Holds where EFI_EVENT is 8 bytes wide, so this header compiles for 64-bit targets.
static_assert(offsetof(EFI_FILE_IO_TOKEN, Status) == 8);
static_assert(offsetof(EFI_FILE_IO_TOKEN, BufferSize) == 16);
static_assert(offsetof(EFI_FILE_IO_TOKEN, Buffer) == 24);
static_assert(sizeof(EFI_FILE_IO_TOKEN) == 32);

// Declared early because the function types take this struct as a parameter while the struct holds
// pointers of those types.
struct EFI_FILE_PROTOCOL;

// FileName is resolved relative to This, or from the volume root when it starts with a backslash.
// Attributes count just when the file is being created.
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(IN EFI_FILE_PROTOCOL *This, OUT EFI_FILE_PROTOCOL **NewHandle,
                                          IN CHAR16 *FileName, IN UINT64 OpenMode, IN UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(IN EFI_FILE_PROTOCOL *This);
// Closes the handle even when the deletion fails, so no Close may follow.
typedef EFI_STATUS(EFIAPI *EFI_FILE_DELETE)(IN EFI_FILE_PROTOCOL *This);
// BufferSize goes in as capacity and comes back as the bytes read; zero with success marks the
// end. On a directory, each read returns one EFI_FILE_INFO entry.
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(IN EFI_FILE_PROTOCOL *This, IN OUT UINTN *BufferSize, OUT VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE)(IN EFI_FILE_PROTOCOL *This, IN OUT UINTN *BufferSize, IN VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_POSITION)(IN EFI_FILE_PROTOCOL *This, OUT UINT64 *Position);
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_POSITION)(IN EFI_FILE_PROTOCOL *This, IN UINT64 Position);
// A buffer that is too small gives EFI_BUFFER_TOO_SMALL and the needed size in BufferSize, so
// callers often ask first with size zero, allocate and call again.
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_INFO)(IN EFI_FILE_PROTOCOL *This, IN CONST EFI_GUID *InformationType,
                                              IN OUT UINTN *BufferSize, OUT VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_INFO)(IN EFI_FILE_PROTOCOL *This, IN CONST EFI_GUID *InformationType,
                                              IN UINTN BufferSize, IN VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH)(IN EFI_FILE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN_EX)(IN EFI_FILE_PROTOCOL *This, OUT EFI_FILE_PROTOCOL **NewHandle,
                                             IN CHAR16 *FileName, IN UINT64 OpenMode, IN UINT64 Attributes,
                                             IN OUT EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ_EX)(IN EFI_FILE_PROTOCOL *This, IN OUT EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE_EX)(IN EFI_FILE_PROTOCOL *This, IN OUT EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH_EX)(IN EFI_FILE_PROTOCOL *This, IN OUT EFI_FILE_IO_TOKEN *Token);

// Revision 1 ends at Flush; the Ex members are valid only when Revision >= EFI_FILE_PROTOCOL_REVISION2.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_FILE_DELETE Delete;
  EFI_FILE_READ Read;
  EFI_FILE_WRITE Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  EFI_FILE_GET_INFO GetInfo;
  EFI_FILE_SET_INFO SetInfo;
  EFI_FILE_FLUSH Flush;
  // A revision 1 table ends at byte 88, where this member starts, so reading it there runs past
  // the object.
  EFI_FILE_OPEN_EX OpenEx;
  EFI_FILE_READ_EX ReadEx;
  EFI_FILE_WRITE_EX WriteEx;
  EFI_FILE_FLUSH_EX FlushEx;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Revision) == 0);
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 16);
static_assert(offsetof(EFI_FILE_PROTOCOL, Delete) == 24);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 32);
static_assert(offsetof(EFI_FILE_PROTOCOL, Write) == 40);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetPosition) == 48);
static_assert(offsetof(EFI_FILE_PROTOCOL, SetPosition) == 56);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 64);
static_assert(offsetof(EFI_FILE_PROTOCOL, SetInfo) == 72);
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 80);
static_assert(offsetof(EFI_FILE_PROTOCOL, OpenEx) == 88);
static_assert(offsetof(EFI_FILE_PROTOCOL, ReadEx) == 96);
static_assert(offsetof(EFI_FILE_PROTOCOL, WriteEx) == 104);
static_assert(offsetof(EFI_FILE_PROTOCOL, FlushEx) == 112);
static_assert(sizeof(EFI_FILE_PROTOCOL) == 120);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
// The returned Root is an open handle that the caller must Close.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(IN EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                                                        OUT EFI_FILE_PROTOCOL **Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, Revision) == 0);
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);
