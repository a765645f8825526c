// FMP device: GetImageInfo over configured descriptors and a recording SetImage.
#include "sim/devices/fmp/fmp_device.h"

#include <cstring>

#include "common/uefi/device_path.h"
#include "sim/core/platform.h"
#include "sim/devices/disk/boot_options.h"
#include "sim/devices/disk/disk.h"
#include "sim/transcript/hex.h"

namespace sim {
namespace {
// Backs the firmware management protocol with a configuration and a call log that outlive each
// boot. Install builds a heap instance whose protocol table points into FmpAccess, and those
// static callbacks find their way back to the device through the handle struct around the
// protocol. GetImageInfo turns the configured descriptors into the UEFI layout, while SetImage
// records the call, runs hooks and progress steps, then hands the outcome to Attempted. Since
// Attempted edits the same descriptors, the next GetImageInfo reports the new state, also after a
// reboot.
constexpr EFI_GUID kFmpGuid = EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID;
constexpr EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

}  // namespace

// The protocol must stay the first member: callers hold only its address, and FmpAccess casts that
// address back to this struct to reach the device and the instance.
struct FmpHandle {
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL proto;
  FmpDevice *device;
  FmpDevice::Instance *instance;
};

struct FmpDevice::Instance {
  FmpHandle handle;
  Platform *platform = nullptr;
  // The platform is given a pointer to these bytes, so the vector must not be resized once the
  // instance is installed.
  std::vector<uint8_t> devicePath;
  // Strings the descriptors point at; they live as long as the instance.
  std::vector<std::u16string> names;
};

struct FmpAccess {
  static FmpDevice *Device(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This) {
    return This ? reinterpret_cast<FmpHandle *>(This)->device : nullptr;
  }

  static EFI_STATUS EFIAPI GetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINTN *ImageInfoSize,
                                        EFI_FIRMWARE_IMAGE_DESCRIPTOR *ImageInfo, UINT32 *DescriptorVersion,
                                        UINT8 *DescriptorCount, UINTN *DescriptorSize, UINT32 *PackageVersion,
                                        CHAR16 **PackageVersionName) {
    FmpDevice *d = Device(This);
    if (!d || !ImageInfoSize) return EFI_INVALID_PARAMETER;
    FmpDevice::Instance &inst = *reinterpret_cast<FmpHandle *>(This)->instance;
    const FmpConfig &s = d->config_;
    d->getImageInfoCalls_++;
    // A size of zero marks the probing call of the usual two-call pattern, so the two forced
    // statuses are chosen by the size passed, not by a call counter.
    bool first = *ImageInfoSize == 0;
    if (first && s.getImageInfoFirstStatus) return *s.getImageInfoFirstStatus;
    if (!first && s.getImageInfoSecondStatus) return *s.getImageInfoSecondStatus;
    size_t each = FmpDevice::DescriptorSize(s.descriptorVersion);
    // Two descriptors at version 3 need 2 * 112 = 224 bytes. With no descriptors the need is 0, so
    // even a probing call passes the size check and goes on to the pointer checks.
    size_t need = each * s.descriptors.size();
    if (*ImageInfoSize < need) {
      *ImageInfoSize = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    // Checked after the size, so that a probing call may pass null for the buffer and the other
    // outputs.
    if (!ImageInfo || !DescriptorVersion || !DescriptorCount || !DescriptorSize) return EFI_INVALID_PARAMETER;
    auto *out = reinterpret_cast<uint8_t *>(ImageInfo);
    std::memset(out, 0, need);
    for (size_t i = 0; i < s.descriptors.size(); ++i) {
      const FmpDescriptorConfig &ds = s.descriptors[i];
      EFI_FIRMWARE_IMAGE_DESCRIPTOR full{};
      full.ImageIndex = ds.imageIndex;
      full.ImageTypeId = ds.imageTypeId;
      full.ImageId = ds.imageId;
      // Install stores two names per descriptor, image name first and version name second, so
      // descriptor 1 uses entries 2 and 3. A change to that order or count must be made in both
      // places.
      full.ImageIdName = inst.names[2 * i].data();
      full.Version = ds.version;
      full.VersionName = inst.names[2 * i + 1].data();
      full.Size = ds.size;
      full.AttributesSupported = ds.attributesSupported;
      full.AttributesSetting = ds.attributesSetting;
      full.Compatibilities = ds.compatibilities;
      full.LowestSupportedImageVersion = ds.lowestSupportedImageVersion;
      full.LastAttemptVersion = ds.lastAttemptVersion;
      full.LastAttemptStatus = ds.lastAttemptStatus;
      full.HardwareInstance = ds.hardwareInstance;
      // Only the fields the reported version has are written.
      std::memcpy(out + i * each, &full, std::min(each, sizeof full));
    }
    *ImageInfoSize = need;
    *DescriptorVersion = s.descriptorVersion;
    *DescriptorCount = static_cast<UINT8>(s.descriptors.size());
    *DescriptorSize = each;
    if (PackageVersion) *PackageVersion = s.packageVersion;
    if (PackageVersionName) {
      *PackageVersionName = nullptr;
      if (s.packageVersionName) {
        size_t bytes = (s.packageVersionName->size() + 1) * sizeof(CHAR16);
        VOID *p = nullptr;
        // By this point the descriptors and their counts are already written, so a failed
        // allocation reports an error over filled outputs.
        if (EFI_ERROR(inst.platform->Memory().AllocatePool(EfiBootServicesData, bytes, &p)))
          return EFI_OUT_OF_RESOURCES;
        std::memcpy(p, s.packageVersionName->c_str(), bytes);
        *PackageVersionName = static_cast<CHAR16 *>(p);
      }
    }
    return EFI_SUCCESS;
  }

  // Reading an image back is not offered; a null `This` is still told apart as a bad parameter.
  static EFI_STATUS EFIAPI GetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8, VOID *, UINTN *) {
    return This ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
  }

  static EFI_STATUS EFIAPI SetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8 ImageIndex, const VOID *Image,
                                    UINTN ImageSize, const VOID *VendorCode,
                                    EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress, CHAR16 **AbortReason) {
    FmpDevice *d = Device(This);
    if (!d) return EFI_INVALID_PARAMETER;
    const FmpConfig &s = d->config_;
    Platform &platform = *reinterpret_cast<FmpHandle *>(This)->instance->platform;
    SetImageRecord r;
    r.device = s.name;
    // The boot number is taken from the log, which lets records kept across boots be told apart.
    r.boot = platform.Log().CurrentBoot();
    r.imageIndex = ImageIndex;
    if (Image && ImageSize) {
      const auto *p = static_cast<const uint8_t *>(Image);
      r.imageSize = ImageSize;
      // An image over the limit leaves `image` empty while `imageSize` still holds its full
      // length.
      if (ImageSize <= kRecordedImageMax) r.image.assign(p, p + ImageSize);
    }
    r.vendorCodePresent = VendorCode != nullptr;
    if (VendorCode && s.vendorCodeSize) {
      const auto *p = static_cast<const uint8_t *>(VendorCode);
      size_t readable = s.vendorCodeSize;
      // Vendor code in pool memory is read only as far as its buffer goes; memory the
      // caller owns elsewhere (a test's array) is its caller's to size.
      if (auto block = platform.Memory().BlockOf(p)) {
        // With 64 bytes configured and `p` lying 16 bytes into a 40-byte block, 24 bytes are left:
        // those 24 are recorded and the record is marked short.
        size_t left = static_cast<const uint8_t *>(block->address) + block->size - p;
        if (left < readable) {
          readable = left;
          r.vendorCodeShort = true;
        }
      }
      r.vendorCode.assign(p, p + readable);
    }
    r.progressPresent = Progress != nullptr;
    // A configured refusal takes precedence over `setImageStatus`, and a null image overrides both
    // on the next line.
    EFI_STATUS status = s.refuseWith ? SetImageStatusFor(*s.refuseWith) : s.setImageStatus;
    if (!Image) status = EFI_INVALID_PARAMETER;
    r.status = status;
    // The refusal code is kept as given instead of being derived from `status`, because the
    // mapping loses detail: a power event code becomes EFI_ABORTED, which would map back to plain
    // unsuccessful.
    r.lastAttemptStatus = s.refuseWith ? *s.refuseWith : LastAttemptStatusFor(status);
    if (!Image) r.lastAttemptStatus = LAST_ATTEMPT_STATUS_ERROR_INVALID_FORMAT;
    d->records_.push_back(r);
    // The record is addressed by index from here on, since a hook or progress callback that enters
    // SetImage again can grow the vector and invalidate a reference.
    size_t index = d->records_.size() - 1;
    platform.Log().Add("fmp", "SetImage " + s.name + " index=" + std::to_string(ImageIndex) +
                                  " size=" + std::to_string(ImageSize) + " vendor=" + (VendorCode ? "yes" : "no"));
    if (d->enterHook_) d->enterHook_(d->records_[index]);
    // Progress runs only for an image that will be accepted. What the callback returns is recorded
    // but does not stop the remaining steps.
    if (Progress && !EFI_ERROR(status)) {
      for (UINTN step : s.progressSteps) {
        EFI_STATUS ps = Progress(step);
        d->records_[index].progressCalls.push_back(step);
        d->records_[index].progressResults.push_back(ps);
        if (d->progressHook_) d->progressHook_(step);
      }
    }
    // The string comes from pool so the caller can free it. If the allocation fails, the status
    // stays as it was and `abortReasonGiven` stays false.
    if ((EFI_ERROR(status) || s.abortReasonOnSuccess) && s.abortReason && AbortReason) {
      size_t bytes = (s.abortReason->size() + 1) * sizeof(CHAR16);
      VOID *p = nullptr;
      if (!EFI_ERROR(platform.Memory().AllocatePool(EfiBootServicesData, bytes, &p))) {
        std::memcpy(p, s.abortReason->c_str(), bytes);
        *AbortReason = static_cast<CHAR16 *>(p);
        d->records_[index].abortReasonGiven = true;
      }
    }
    // The outcome lands once the write is over; a power cut during it changes nothing.
    d->Attempted(ImageIndex, d->records_[index]);
    platform.Log().Add("fmp", "SetImage " + s.name + " -> " + Hex(status));
    return status;
  }

  static EFI_STATUS EFIAPI CheckImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT8, const VOID *Image, UINTN,
                                      UINT32 *ImageUpdatable) {
    // Any non-null image is reported as updatable without a look at its bytes, so a device
    // configured to refuse shows that only in SetImage.
    if (!This || !Image || !ImageUpdatable) return EFI_INVALID_PARAMETER;
    *ImageUpdatable = IMAGE_UPDATABLE_VALID;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetPackageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINT32 *, CHAR16 **, UINT32 *,
                                          UINT64 *, UINT64 *) {
    return This ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
  }

  static EFI_STATUS EFIAPI SetPackageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, const VOID *, UINTN, const VOID *,
                                          UINT32, const CHAR16 *) {
    return This ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
  }
};

// Several statuses share a code, so this is not reversible: EFI_VOLUME_FULL becomes insufficient
// resources, which SetImageStatusFor turns into EFI_OUT_OF_RESOURCES.
uint32_t LastAttemptStatusFor(EFI_STATUS status) {
  switch (status) {
    case EFI_SUCCESS:
      return LAST_ATTEMPT_STATUS_SUCCESS;
    case EFI_OUT_OF_RESOURCES:
    case EFI_VOLUME_FULL:
      return LAST_ATTEMPT_STATUS_ERROR_INSUFFICIENT_RESOURCES;
    case EFI_INCOMPATIBLE_VERSION:
      return LAST_ATTEMPT_STATUS_ERROR_INCORRECT_VERSION;
    case EFI_INVALID_PARAMETER:
    case EFI_UNSUPPORTED:
      return LAST_ATTEMPT_STATUS_ERROR_INVALID_FORMAT;
    case EFI_SECURITY_VIOLATION:
      return LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR;
    // Errors with no closer code, such as EFI_DEVICE_ERROR or EFI_ABORTED, end up here.
    default:
      return LAST_ATTEMPT_STATUS_ERROR_UNSUCCESSFUL;
  }
}

EFI_STATUS SetImageStatusFor(uint32_t lastAttemptStatus) {
  switch (lastAttemptStatus) {
    case LAST_ATTEMPT_STATUS_SUCCESS:
      return EFI_SUCCESS;
    case LAST_ATTEMPT_STATUS_ERROR_INSUFFICIENT_RESOURCES:
      return EFI_OUT_OF_RESOURCES;
    case LAST_ATTEMPT_STATUS_ERROR_INCORRECT_VERSION:
      return EFI_INCOMPATIBLE_VERSION;
    case LAST_ATTEMPT_STATUS_ERROR_INVALID_FORMAT:
      return EFI_INVALID_PARAMETER;
    case LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR:
      return EFI_SECURITY_VIOLATION;
    default:  // unsuccessful, power events, unsatisfied dependencies
      return EFI_ABORTED;
  }
}

// Only the first descriptor with the index is updated. If none matches, no descriptor changes and
// the record keeps an `attemptVersion` of 0.
void FmpDevice::Attempted(uint8_t imageIndex, SetImageRecord &record) {
  for (FmpDescriptorConfig &descriptor : config_.descriptors) {
    if (descriptor.imageIndex != imageIndex) continue;
    // At version 7 with no `nextVersion` the image carries 8; success makes 8 current, so the next
    // image carries 9. A set `nextVersion` is not used up, so repeated updates carry that same
    // number.
    uint32_t carried = descriptor.nextVersion.value_or(descriptor.version + 1);
    record.attemptVersion = carried;
    descriptor.lastAttemptVersion = carried;
    descriptor.lastAttemptStatus = record.lastAttemptStatus;
    // A failed attempt still leaves its version and status in the last-attempt fields, but the
    // current version stays.
    if (record.lastAttemptStatus == LAST_ATTEMPT_STATUS_SUCCESS) descriptor.version = carried;
    return;
  }
}

// Unknown versions get the version 3 size, which keeps the layout in GetImageInfo defined for
// them.
size_t FmpDevice::DescriptorSize(uint32_t descriptorVersion) {
  switch (descriptorVersion) {
    case 1:
      return EFI_FIRMWARE_IMAGE_DESCRIPTOR_SIZE_V1;
    case 2:
      return EFI_FIRMWARE_IMAGE_DESCRIPTOR_SIZE_V2;
    default:
      return EFI_FIRMWARE_IMAGE_DESCRIPTOR_SIZE_V3;
  }
}

FmpDevice::FmpDevice(FmpConfig config) : config_(std::move(config)) {
  if (config_.devicePath.empty()) {
    uint32_t n = 0x100;
    // The hash starts at 256 and wraps at 32 bits: the name "a" gives 256 * 31 + 97 = 8033.
    // Devices with equal names therefore get equal paths, and a name keeps its path in every run.
    for (char c : config_.name) n = n * 31 + static_cast<unsigned char>(c);
    config_.devicePath = DevicePathBuilder().VendorHardware(TestGuid(n)).Build();
  }
}

// Defined here because destroying the instance list needs the complete Instance type, which the
// header only declares.
FmpDevice::~FmpDevice() = default;

EFI_FIRMWARE_MANAGEMENT_PROTOCOL *FmpDevice::Protocol() {
  // The newest instance is at the back, as Install appends.
  return instances_.empty() ? nullptr : &instances_.back()->handle.proto;
}

EFI_STATUS FmpDevice::Install(Platform &platform, EFI_HANDLE *handle) {
  // The instance lives on the heap so that the protocol and path addresses handed to the platform
  // survive the later move into `instances_`.
  auto inst = std::make_unique<Instance>();
  inst->platform = &platform;
  inst->devicePath = config_.devicePath;
  // The names are copied so that the pointers handed out by GetImageInfo do not depend on the
  // strings in the configuration.
  for (const auto &d : config_.descriptors) {
    inst->names.push_back(d.imageIdName);
    inst->names.push_back(d.versionName);
  }
  inst->handle.device = this;
  inst->handle.instance = inst.get();
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL &p = inst->handle.proto;
  p.GetImageInfo = FmpAccess::GetImageInfo;
  p.GetImage = FmpAccess::GetImage;
  p.SetImage = FmpAccess::SetImage;
  p.CheckImage = FmpAccess::CheckImage;
  p.GetPackageInfo = FmpAccess::GetPackageInfo;
  p.SetPackageInfo = FmpAccess::SetPackageInfo;
  std::vector<std::pair<const EFI_GUID *, VOID *>> pairs = {{&kFmpGuid, &inst->handle.proto}};
  if (config_.installDevicePath) pairs.push_back({&kDevicePathGuid, inst->devicePath.data()});
  EFI_HANDLE h = nullptr;
  // `h` starts as null, which asks for a new handle. On failure the new instance is freed on
  // return, and `handle_` and the earlier instances stay untouched.
  EFI_STATUS s = platform.InstallMultiple(&h, pairs);
  if (EFI_ERROR(s)) return s;
  // Instances of earlier boots are gone with their platform; this boot's stay valid as long
  // as their handles may be used, even when a driver installs the device twice.
  std::erase_if(instances_, [&](const auto &i) { return i->platform != &platform; });
  instances_.push_back(std::move(inst));
  handle_ = h;
  if (handle) *handle = h;
  return EFI_SUCCESS;
}

void FmpDevice::Attach(Boot &boot) {
  (void)Install(boot.Platform());
}

// Only what belongs to the boot is dropped; the configuration, with versions changed by updates,
// and the records stay for the next boot.
void FmpDevice::Detach(Boot &) {
  instances_.clear();
  handle_ = nullptr;
}

}  // namespace sim
