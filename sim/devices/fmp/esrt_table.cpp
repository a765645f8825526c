// ESRT built from the FMP instances at ready-to-boot.
#include "sim/devices/fmp/esrt_table.h"

#include <cstring>

#include "sim/core/platform.h"
#include "sim/runtime/guid_text.h"

namespace sim {
namespace {

constexpr EFI_GUID kFmpGuid = EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID;
constexpr EFI_GUID kEsrtGuid = EFI_SYSTEM_RESOURCE_TABLE_GUID;
constexpr EFI_GUID kReadyToBoot = EFI_EVENT_GROUP_READY_TO_BOOT;

struct Descriptor {
  EFI_GUID imageTypeId;
  uint32_t version;
  uint32_t lowestSupported;
  uint32_t lastAttemptVersion;
  uint32_t lastAttemptStatus;
};

// The first descriptor of an instance, as its GetImageInfo reports it; fields the
// reported descriptor version lacks read as 0.
std::optional<Descriptor> FirstDescriptor(Platform &platform, EFI_FIRMWARE_MANAGEMENT_PROTOCOL *fmp) {
  if (fmp == nullptr || fmp->GetImageInfo == nullptr) return std::nullopt;
  UINTN size = 0;
  UINT32 descriptorVersion = 0, packageVersion = 0;
  UINT8 count = 0;
  UINTN descriptorSize = 0;
  CHAR16 *packageName = nullptr;
  // The first call passes no buffer and must fail with EFI_BUFFER_TOO_SMALL to report the size
  // needed. Another status, a size of 0 or one above 1 MiB means the instance gets no entry.
  if (fmp->GetImageInfo(fmp, &size, nullptr, &descriptorVersion, &count, &descriptorSize, &packageVersion,
                        &packageName) != EFI_BUFFER_TOO_SMALL ||
      size == 0 || size > (1u << 20)) {
    if (packageName) (void)platform.Memory().FreePool(packageName);
    return std::nullopt;
  }
  if (packageName) (void)platform.Memory().FreePool(packageName);
  // The caller owns the package name and frees it after each call. Resetting the pointer avoids a
  // second free if the next call leaves it untouched.
  packageName = nullptr;
  // At least one full descriptor long, so the memcpy below stays in bounds even when the instance
  // reports a shorter, older layout.
  std::vector<uint8_t> buffer(std::max<size_t>(size, sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR)));
  UINTN returned = size;
  EFI_STATUS status =
      fmp->GetImageInfo(fmp, &returned, reinterpret_cast<EFI_FIRMWARE_IMAGE_DESCRIPTOR *>(buffer.data()),
                        &descriptorVersion, &count, &descriptorSize, &packageVersion, &packageName);
  if (packageName) (void)platform.Memory().FreePool(packageName);
  if (EFI_ERROR(status) || count == 0) return std::nullopt;
  // Only what the instance wrote counts; the rest of the buffer reads as zero.
  std::memset(buffer.data() + std::min<size_t>(size, descriptorSize), 0,
              buffer.size() - std::min<size_t>({size, descriptorSize, buffer.size()}));
  // When several descriptors are returned, the clearing above starts at the second one, so its
  // bytes can't be read as fields the first one lacks.
  EFI_FIRMWARE_IMAGE_DESCRIPTOR d;
  std::memcpy(&d, buffer.data(), sizeof d);
  return Descriptor{d.ImageTypeId, d.Version, d.LowestSupportedImageVersion, d.LastAttemptVersion, d.LastAttemptStatus};
}

}  // namespace

EsrtTable::EsrtTable(std::vector<std::shared_ptr<FmpDevice>> devices) : devices_(std::move(devices)) {}

// Nothing is built yet; the event delays that until ready-to-boot, when FMP instances installed
// during the boot can be found. The event keeps this object as its context, so it must outlive the
// boot.
void EsrtTable::Attach(Boot &boot) {
  platform_ = &boot.Platform();
  EFI_EVENT event = nullptr;
  (void)platform_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &EsrtTable::OnReadyToBoot, this, &kReadyToBoot,
                                 &event);
}

void EFIAPI EsrtTable::OnReadyToBoot(EFI_EVENT, VOID *context) {
  auto *table = static_cast<EsrtTable *>(context);
  // Detach nulls platform_, which turns a later signal into a no-op.
  if (table->platform_ != nullptr) table->Publish(*table->platform_);
}

void EsrtTable::Detach(Boot &) {
  platform_ = nullptr;
}

// Builds one entry per distinct image type, taken from the first instance that reports it in
// handle order. If no instance is found, a table without entries is still published.
void EsrtTable::Publish(Platform &platform) {
  Esrt esrt;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (platform.LocateHandleBuffer(ByProtocol, &kFmpGuid, nullptr, &count, &handles) == EFI_SUCCESS) {
    for (UINTN i = 0; i < count; ++i) {
      auto *fmp = static_cast<EFI_FIRMWARE_MANAGEMENT_PROTOCOL *>(platform.ProtocolOn(handles[i], kFmpGuid));
      std::optional<Descriptor> d = FirstDescriptor(platform, fmp);
      if (!d) continue;
      bool known = false;
      for (const EFI_SYSTEM_RESOURCE_ENTRY &e : esrt.entries) {
        EFI_GUID fwClass;
        std::memcpy(&fwClass, &e.FwClass, sizeof fwClass);
        known = known || fwClass == d->imageTypeId;
      }
      // Instances sharing an image type are merged into the entry already made; their versions are
      // not compared.
      if (known) continue;
      EFI_SYSTEM_RESOURCE_ENTRY e{};
      std::memcpy(&e.FwClass, &d->imageTypeId, sizeof e.FwClass);
      // The default for an image type that no configured device lists. The loops below don't stop
      // at a match, so the last matching descriptor sets type and flags.
      e.FwType = ESRT_FW_TYPE_DEVICEFIRMWARE;
      for (const auto &device : devices_) {
        for (const FmpDescriptorConfig &c : device->Config().descriptors) {
          if (c.imageTypeId == d->imageTypeId) {
            e.FwType = c.esrtFwType;
            e.CapsuleFlags = c.esrtCapsuleFlags;
          }
        }
      }
      e.FwVersion = d->version;
      e.LowestSupportedFwVersion = d->lowestSupported;
      e.LastAttemptVersion = d->lastAttemptVersion;
      e.LastAttemptStatus = d->lastAttemptStatus;
      esrt.entries.push_back(e);
    }
    (void)platform.Memory().FreePool(handles);
  }
  esrt.countMax = static_cast<uint32_t>(esrt.entries.size());
  // Kept in a member because the configuration table refers to these bytes after this function
  // returns. They must stay unchanged until the next publish.
  installed_ = EncodeEsrt(esrt);
  (void)platform.InstallConfigurationTable(&kEsrtGuid, installed_.data());
  platform.Log().Add(
      "esrt", "published " + std::to_string(esrt.entries.size()) + " entr" + (esrt.entries.size() == 1 ? "y" : "ies"));
  // Moved from last, since the encoding and the log line above still read the entries.
  last_ = std::move(esrt);
}

// The reverse of Publish: copies versions, last attempt and ESRT fields back into the device's
// configuration. The result counts descriptors, not entries, so two descriptors with the same
// image type both take the one entry and count as 2. Descriptors without a match keep their
// values.
size_t SeedFromEsrt(FmpDevice &device, const Esrt &esrt) {
  size_t seeded = 0;
  for (FmpDescriptorConfig &c : device.Config().descriptors) {
    for (const EFI_SYSTEM_RESOURCE_ENTRY &e : esrt.entries) {
      EFI_GUID fwClass;
      std::memcpy(&fwClass, &e.FwClass, sizeof fwClass);
      if (!(fwClass == c.imageTypeId)) continue;
      c.version = e.FwVersion;
      c.lowestSupportedImageVersion = e.LowestSupportedFwVersion;
      c.lastAttemptVersion = e.LastAttemptVersion;
      c.lastAttemptStatus = e.LastAttemptStatus;
      c.esrtFwType = e.FwType;
      c.esrtCapsuleFlags = e.CapsuleFlags;
      ++seeded;
      // The first matching entry wins, which also keeps a descriptor from being counted twice.
      break;
    }
  }
  return seeded;
}

}  // namespace sim
