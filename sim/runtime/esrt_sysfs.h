// The EFI System Resource Table (UEFI 2.x, "EFI System Resource Table") as the platform
// publishes it, and its Linux sysfs form (/sys/firmware/efi/esrt): the files an operating
// system's update tool reads to learn each firmware's version and the last update's
// outcome.
//
//   DIR/fw_resource_count, fw_resource_count_max, fw_resource_version
//   DIR/entries/entryN/fw_class (registry GUID text), fw_type, fw_version,
//     lowest_supported_fw_version, capsule_flags (0x hexadecimal), last_attempt_version,
//     last_attempt_status
//
// Each file holds one value and a newline, numbers in decimal unless noted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/uefi/base.h"

#define EFI_SYSTEM_RESOURCE_TABLE_GUID               \
  {                                                  \
    0xb122a263, 0x3661, 0x4f68, {                    \
      0x99, 0x29, 0x78, 0xf8, 0xb0, 0xd6, 0x21, 0x80 \
    }                                                \
  }
#define EFI_SYSTEM_RESOURCE_TABLE_FIRMWARE_RESOURCE_VERSION 1

// FwType values.
#define ESRT_FW_TYPE_UNKNOWN 0
#define ESRT_FW_TYPE_SYSTEMFIRMWARE 1
#define ESRT_FW_TYPE_DEVICEFIRMWARE 2
#define ESRT_FW_TYPE_UEFIDRIVER 3

#pragma pack(push, 1)
struct EFI_SYSTEM_RESOURCE_ENTRY {
  EFI_GUID FwClass;
  UINT32 FwType;
  UINT32 FwVersion;
  UINT32 LowestSupportedFwVersion;
  UINT32 CapsuleFlags;
  UINT32 LastAttemptVersion;
  UINT32 LastAttemptStatus;
};
struct EFI_SYSTEM_RESOURCE_TABLE {
  UINT32 FwResourceCount;
  UINT32 FwResourceCountMax;
  UINT64 FwResourceVersion;
  // EFI_SYSTEM_RESOURCE_ENTRY Entries[FwResourceCount] follow
};
#pragma pack(pop)
static_assert(sizeof(EFI_SYSTEM_RESOURCE_ENTRY) == 40);
static_assert(offsetof(EFI_SYSTEM_RESOURCE_ENTRY, FwType) == 16);
static_assert(offsetof(EFI_SYSTEM_RESOURCE_ENTRY, LastAttemptStatus) == 36);
static_assert(sizeof(EFI_SYSTEM_RESOURCE_TABLE) == 16);
static_assert(offsetof(EFI_SYSTEM_RESOURCE_TABLE, FwResourceVersion) == 8);

namespace sim {

struct Esrt {
  uint32_t countMax = 0;
  uint64_t version = EFI_SYSTEM_RESOURCE_TABLE_FIRMWARE_RESOURCE_VERSION;
  std::vector<EFI_SYSTEM_RESOURCE_ENTRY> entries;
};

struct EsrtSysfsResult {
  bool ok = true;
  std::vector<std::string> errors;  // one readable line per file that failed
};

// The table in its UEFI memory layout, and back; nothing from bytes that do not hold a
// whole table.
std::vector<uint8_t> EncodeEsrt(const Esrt &esrt);
std::optional<Esrt> DecodeEsrt(const void *bytes, size_t size);

// Writes `esrt` under `directory` (created if missing; entries of an earlier write that the
// table no longer has are removed).
EsrtSysfsResult WriteEsrtSysfs(const Esrt &esrt, const std::string &directory);
// Reads a directory in that layout; every file must parse, or nothing is returned and
// `result` says why.
std::optional<Esrt> ReadEsrtSysfs(const std::string &directory, EsrtSysfsResult *result);

}  // namespace sim
