// Boot option records and device path bytes.
#include "sim/devices/disk/boot_options.h"

#include <cstdio>
#include <cstring>

#include "common/uefi/system_table.h"

namespace sim {
namespace {
constexpr EFI_GUID kGlobalVariable = EFI_GLOBAL_VARIABLE;
constexpr UINT32 kBootAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Appends the value's in-memory bytes, so on a little-endian machine uint16_t 0x0102 becomes 02
// 01. T should be trivially copyable and free of padding, because padding bytes would land in the
// record.
template <typename T>
void Put(std::vector<uint8_t> &out, const T &value) {
  const auto *p = reinterpret_cast<const uint8_t *>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

// Header and body go out as one node. The length field counts its own 4-byte header, so a 2-byte
// PCI body gives length 6, stored as 06 00. The field has 16 bits, which limits the body to 65531
// bytes. A null body is fine when bodySize is 0, as for the end node.
void PutNode(std::vector<uint8_t> &out, uint8_t type, uint8_t subType, const void *body, size_t bodySize) {
  uint16_t length = static_cast<uint16_t>(4 + bodySize);
  out.push_back(type);
  out.push_back(subType);
  out.push_back(static_cast<uint8_t>(length));
  out.push_back(static_cast<uint8_t>(length >> 8));
  const auto *p = static_cast<const uint8_t *>(body);
  out.insert(out.end(), p, p + bodySize);
}

void PutString(std::vector<uint8_t> &out, std::u16string_view s, bool terminate) {
  for (char16_t c : s) Put(out, c);
  if (terminate) Put(out, char16_t{0});
}
}  // namespace

DevicePathBuilder &DevicePathBuilder::PciRoot(uint32_t uid) {
  uint32_t body[2] = {0x0A0341D0u, uid};  // EISA PNP0A03
  PutNode(bytes_, ACPI_DEVICE_PATH, ACPI_DP, body, sizeof body);
  return *this;
}

DevicePathBuilder &DevicePathBuilder::Pci(uint8_t device, uint8_t function) {
  // The node stores the function before the device, the reverse of the parameter order: Pci(0x17,
  // 0) writes 00 17.
  uint8_t body[2] = {function, device};
  PutNode(bytes_, HARDWARE_DEVICE_PATH, HW_PCI_DP, body, sizeof body);
  return *this;
}

DevicePathBuilder &DevicePathBuilder::Sata(uint16_t port, uint16_t multiplier, uint16_t lun) {
  uint16_t body[3] = {port, multiplier, lun};
  PutNode(bytes_, MESSAGING_DEVICE_PATH, MSG_SATA_DP, body, sizeof body);
  return *this;
}

DevicePathBuilder &DevicePathBuilder::Nvme(uint32_t namespaceId, uint64_t eui) {
  // Packed by hand, since a struct of a uint32_t and a uint64_t would normally get 4 bytes of
  // padding between them. The 12 bytes make a node of length 16.
  uint8_t body[12];
  std::memcpy(body, &namespaceId, 4);
  std::memcpy(body + 4, &eui, 8);
  PutNode(bytes_, MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, body, sizeof body);
  return *this;
}

DevicePathBuilder &DevicePathBuilder::VendorHardware(const EFI_GUID &guid) {
  PutNode(bytes_, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, &guid, sizeof guid);
  return *this;
}

DevicePathBuilder &DevicePathBuilder::HardDrive(const HARDDRIVE_DEVICE_PATH &node) {
  // The node brings its own header, so PutNode is not used. The caller must have set type, subtype
  // and length, as Disk::PartitionNode does.
  Put(bytes_, node);
  return *this;
}

DevicePathBuilder &DevicePathBuilder::FilePath(std::u16string_view path) {
  std::vector<uint8_t> body;
  // The NUL is part of the body and counts in the node length: a path of one character gives a
  // 4-byte body and length 8.
  PutString(body, path, true);
  PutNode(bytes_, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, body.data(), body.size());
  return *this;
}

DevicePathBuilder &DevicePathBuilder::RawNode(uint8_t type, uint8_t subType, uint16_t length,
                                              std::span<const uint8_t> body) {
  bytes_.push_back(type);
  bytes_.push_back(subType);
  bytes_.push_back(static_cast<uint8_t>(length));
  bytes_.push_back(static_cast<uint8_t>(length >> 8));
  bytes_.insert(bytes_.end(), body.begin(), body.end());
  return *this;
}

// Copies the bytes unparsed. An end node inside them would end the path early for a reader, so
// strip it before adding further nodes.
DevicePathBuilder &DevicePathBuilder::Append(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

std::vector<uint8_t> DevicePathBuilder::Build(bool withEnd) const {
  // Works on a copy, so the builder stays without an end node and can be extended or built again.
  std::vector<uint8_t> out = bytes_;
  if (withEnd) PutNode(out, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0);
  return out;
}

std::vector<uint8_t> MakeLoadOption(std::u16string_view description, std::span<const uint8_t> filePathList,
                                    uint32_t attributes, std::span<const uint8_t> optionalData) {
  std::vector<uint8_t> out;
  Put(out, attributes);
  // Counts the path bytes alone, which is how a reader finds where the optional data starts. With
  // the description "Boot disk" the path begins at offset 6 + 2 * 10 = 26.
  Put(out, static_cast<uint16_t>(filePathList.size()));
  PutString(out, description, true);
  out.insert(out.end(), filePathList.begin(), filePathList.end());
  out.insert(out.end(), optionalData.begin(), optionalData.end());
  return out;
}

std::vector<uint8_t> MakeLoadOptionUnterminated(std::u16string_view description) {
  std::vector<uint8_t> out;
  Put(out, uint32_t{LOAD_OPTION_ACTIVE});
  Put(out, uint16_t{0});
  PutString(out, description, false);
  return out;
}

std::vector<uint8_t> MakeLoadOptionTruncatedPath(std::u16string_view description, std::span<const uint8_t> filePathList,
                                                 size_t actualBytes) {
  std::vector<uint8_t> out = MakeLoadOption(description, filePathList);
  // Trimming from the tail removes path bytes because no optional data was added. With a 50-byte
  // path and actualBytes 10, cut is 40; an actualBytes of 50 or more leaves the record whole.
  size_t cut = filePathList.size() - std::min(actualBytes, filePathList.size());
  out.resize(out.size() - cut);
  return out;
}

std::vector<uint8_t> MakeLoadOptionHeaderOnly(size_t bytes) {
  std::vector<uint8_t> out;
  Put(out, uint32_t{LOAD_OPTION_ACTIVE});
  Put(out, uint16_t{0});
  // The minimum keeps resize from growing the record with zeros: 3 leaves half of the attributes
  // field and a byte more is cut off, while 10 still gives 6 bytes.
  out.resize(std::min<size_t>(bytes, out.size()));
  return out;
}

std::u16string BootOptionName(uint16_t number) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "Boot%04X", number);
  // A 16-bit number always prints as four hex digits, so the name is exactly 8 characters: 0x1A
  // gives Boot001A. The ASCII characters are widened one by one.
  return std::u16string(buf, buf + 8);
}

void PutBootOption(VariableStore &variables, uint16_t number, std::span<const uint8_t> loadOption) {
  variables.Put(BootOptionName(number), kGlobalVariable, kBootAttributes, loadOption);
}

void PutBootOrder(VariableStore &variables, const std::vector<uint16_t> &order) {
  std::vector<uint8_t> data;
  // The position in the array is the boot priority, so the numbers are stored in the order given.
  for (uint16_t n : order) Put(data, n);
  variables.Put(u"BootOrder", kGlobalVariable, kBootAttributes, data);
}

void PutBootNext(VariableStore &variables, uint16_t number) {
  std::vector<uint8_t> data;
  Put(data, number);
  variables.Put(u"BootNext", kGlobalVariable, kBootAttributes, data);
}

}  // namespace sim
