/*
 * Turns GUIDs into their registry text and back, orders them, and gives known ones a short name.
 * Formatting writes lower-case digits and the name lookup depends on that, because it compares
 * text; parsing takes either case. The functions share no changing state.
 */
#include "sim/runtime/guid_text.h"

#include <cstdio>
#include <cstring>

namespace sim {

std::string FormatGuid(const EFI_GUID &guid) {
  // 36 characters and the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 2*bytes hex digits at text[pos].
std::optional<uint64_t> HexField(std::string_view text, size_t pos, size_t digits) {
  uint64_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    // There is no bounds check here: the caller must keep pos + digits within text, as ParseGuid
    // does by testing the length first.
    int v = HexValue(text[pos + i]);
    if (v < 0) return std::nullopt;
    // Each digit shifts in four bits, so "1f" gives 1 and then 31. More than 16 digits would push
    // the first ones out.
    value = (value << 4) | static_cast<uint64_t>(v);
  }
  return value;
}

}  // namespace

std::optional<EFI_GUID> ParseGuid(std::string_view text) {
  // Fixing the length first keeps the indexes below in range. It also refuses braces and
  // surrounding blanks.
  if (text.size() != 36) return std::nullopt;
  for (size_t dash : {8u, 13u, 18u, 23u})
    if (text[dash] != '-') return std::nullopt;
  auto d1 = HexField(text, 0, 8);
  auto d2 = HexField(text, 9, 4);
  auto d3 = HexField(text, 14, 4);
  if (!d1 || !d2 || !d3) return std::nullopt;
  EFI_GUID guid{static_cast<UINT32>(*d1), static_cast<UINT16>(*d2), static_cast<UINT16>(*d3), {}};
  // Where each byte of Data4 starts: two bytes before the dash at 23 and six after it.
  static constexpr size_t kBytePos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 8; ++i) {
    auto b = HexField(text, kBytePos[i], 2);
    if (!b) return std::nullopt;
    guid.Data4[i] = static_cast<UINT8>(*b);
  }
  return guid;
}

// Compares the bytes as they lie in memory, which is a consistent order for sorting but not that
// of the text. On a little-endian machine a Data1 of 0x100 is stored as 00 01 00 00 and sorts
// before 1, stored as 01 00 00 00.
bool GuidLess(const EFI_GUID &a, const EFI_GUID &b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) < 0;
}

}  // namespace sim

namespace sim {

// Returns the short name of a listed GUID, or its registry text when it is not listed, so the
// result is not empty. The list is searched from the top, and the first match wins.
std::string DescribeGuid(const EFI_GUID &guid) {
  static const std::pair<const char *, const char *> kNames[] = {
      {"5b1b31a1-9562-11d2-8e3f-00a0c969723b", "LoadedImage"},
      {"8b843e20-8132-4852-90cc-551a4e4a7f1c", "DevicePathToText"},
      {"bc62157e-3e33-4fec-9920-2d3b36d750df", "LoadedImageDevicePath"},
      {"09576e91-6d3f-11d2-8e39-00a0c969723b", "DevicePath"},
      {"964e5b21-6459-11d2-8e39-00a0c969723b", "BlockIo"},
      {"964e5b22-6459-11d2-8e39-00a0c969723b", "SimpleFileSystem"},
      {"86c77a67-0b97-4633-a187-49104d0685c7", "FirmwareManagement"},
      {"c88b0b6d-0dfc-49a7-9cb4-49074b4c3a78", "StorageSecurityCommand"},
      {"11b34006-d85b-4d0a-a290-d5a571310ef7", "Pcd"},
      {"fd0f4478-0efd-461d-ba2d-e58c45fd5f5e", "GetPcdInfo"},
      {"d2b2b828-0826-48a7-b3df-983c006024f0", "StatusCodeRuntime"},
      {"30cfe3e7-3de1-4586-be20-deaba1b3b793", "PciEnumerationComplete"},
      {"78dbcabf-c544-4e6f-af3a-7117d9424ed1", "BoardNotify"},
      {"efe61723-f2ee-4b99-8ee7-572e34a3e429", "CapsuleProcessing"},
      {"7739f24c-93d7-11d4-9a3a-0090273fc14d", "HobList"},
      {"7ce88fb3-4bd7-4679-87a8-a8d8dee50d2b", "ReadyToBoot"},
      {"27abf055-b1b8-4c26-8048-748f37baa2df", "ExitBootServices"},
      {"02ce967a-dd7e-4ffc-9ee7-810cf0470880", "EndOfDxe"},
      {"13fa7698-c831-49c7-87ea-8f43fcc25196", "VirtualAddressChange"},
      {"8be4df61-93ca-11d2-aa0d-00e098032b8c", "EfiGlobalVariable"},
      {"39b68c46-f7fb-441b-b6ec-16b0f69821f3", "CapsuleReport"},
      {"6dcbd5ed-e82d-4c44-bda1-7194199ad92a", "FmpCapsule"},
      {"b122a263-3661-4f68-9929-78f8b0d62180", "SystemResourceTable"},
      {"ec87d643-eba4-4bb5-a1e5-3f3e36b20da9", "SetupVariable"},
      {"a46423e3-4617-49f1-b9ff-d1bfa9115839", "Security"},
      {"94ab2f58-1438-4ef1-9152-18941a3a0e68", "Security2"},
  };
  // Formatted once for the whole search. The table must stay in lower case, since an entry with an
  // upper-case digit would not match.
  const std::string text = FormatGuid(guid);
  for (const auto &[registry, name] : kNames)
    if (text == registry) return name;
  return text;
}

}  // namespace sim
