// Firmware Management Protocol instances for the capsule driver to update.
//
// An FmpDevice is the persistent side of one FMP instance: its configuration and the record
// of every SetImage call it got, across boots. As a machine Device it installs, at each boot,
// a handle with its device path and EFI_FIRMWARE_MANAGEMENT_PROTOCOL; a capsule-carried
// driver (sim/devices/capsule) installs one through Install() when it starts.
//
// GetImageInfo reports the configured descriptors laid out for the configured descriptor
// version (88, 96 or 112 bytes each), answers a too-small buffer with EFI_BUFFER_TOO_SMALL
// and the size needed (touching nothing else), and hands out PackageVersionName as a fresh
// pool string the caller frees. SetImage records what it got, calls the progress callback
// for each configured step, and returns the configured status, with an AbortReason string
// from pool when one is configured and the status is an error.
//
// Like a real device, SetImage leaves its result in the descriptor of the image it was
// given (the one whose ImageIndex it names): LastAttemptVersion is the version the image
// carries, LastAttemptStatus the UEFI LAST_ATTEMPT_STATUS code of the outcome, and on
// success the image's Version becomes the new one. The version an image carries is not
// in the UEFI capsule formats; it comes from the machine description
// (FmpDescriptorConfig::nextVersion), else it is the current version plus one. A device
// told to refuse (FmpConfig::refuseWith) fails every SetImage with that code and the
// matching EFI_STATUS and changes no version.
//
// The vendor code's size is not passed to SetImage; the device reads a fixed number of
// bytes (FmpConfig::vendorCodeSize, from the machine description), but never past the end
// of the pool buffer the driver handed it: a shorter vendor code is recorded as such.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/uefi/base.h"
#include "common/uefi/protocols/firmware_management.h"
#include "sim/machine/machine.h"

namespace sim {

struct FmpDescriptorConfig {
  uint8_t imageIndex = 1;
  EFI_GUID imageTypeId{};
  uint64_t imageId = 1;
  std::u16string imageIdName = u"SimImage";
  uint32_t version = 1;
  std::u16string versionName = u"1.0";
  uint64_t size = 0x100000;
  uint64_t attributesSupported = IMAGE_ATTRIBUTE_IMAGE_UPDATABLE | IMAGE_ATTRIBUTE_RESET_REQUIRED;
  uint64_t attributesSetting = IMAGE_ATTRIBUTE_IMAGE_UPDATABLE | IMAGE_ATTRIBUTE_RESET_REQUIRED;
  uint64_t compatibilities = 0;
  uint32_t lowestSupportedImageVersion = 0;
  uint32_t lastAttemptVersion = 0;
  uint32_t lastAttemptStatus = LAST_ATTEMPT_STATUS_SUCCESS;
  uint64_t hardwareInstance = 0;
  // Version an image applied to this descriptor carries; unset: the current one plus one.
  std::optional<uint32_t> nextVersion;
  // ESRT fields the descriptor does not carry.
  uint32_t esrtFwType = 2;  // ESRT_FW_TYPE_DEVICEFIRMWARE
  uint32_t esrtCapsuleFlags = 0;
};

struct FmpConfig {
  std::string name = "fmp0";       // in records and the transcript
  uint32_t descriptorVersion = 3;  // 1, 2 or 3 (others: laid out as 3, reported as given)
  std::vector<FmpDescriptorConfig> descriptors{FmpDescriptorConfig{}};
  uint32_t packageVersion = 1;
  std::optional<std::u16string> packageVersionName = u"SimPackage";  // nullopt: returns NULL
  // Device path of the handle (end node included); empty: VenHw(TestGuid(n))/End with n
  // taken from the name's hash, so each instance has its own.
  std::vector<uint8_t> devicePath;
  bool installDevicePath = true;

  // SetImage behaviour.
  std::vector<UINTN> progressSteps{25, 50, 75, 100};
  EFI_STATUS setImageStatus = EFI_SUCCESS;
  std::optional<std::u16string> abortReason;  // handed out when setImageStatus is an error
  bool abortReasonOnSuccess = false;          // handed out on success too (a sloppy device)
  // A LAST_ATTEMPT_STATUS error code: SetImage refuses every image with it.
  std::optional<uint32_t> refuseWith;
  // Bytes of vendor code the device reads (SetImage is not told its size), at most up to
  // the end of the pool buffer that holds it.
  size_t vendorCodeSize = 0;

  // GetImageInfo misbehaviour: when set, the first call (size 0) returns this instead of
  // EFI_BUFFER_TOO_SMALL, or the second call returns it.
  std::optional<EFI_STATUS> getImageInfoFirstStatus;
  std::optional<EFI_STATUS> getImageInfoSecondStatus;
};

// Images up to this size are kept whole in the SetImage record; a larger one (a real
// firmware volume handed to dxesim) is recorded by its size only, so the record does not
// hold a second copy of it in host memory.
inline constexpr size_t kRecordedImageMax = size_t{16} << 20;

struct SetImageRecord {
  std::string device;
  unsigned boot = 0;
  uint8_t imageIndex = 0;
  std::vector<uint8_t> image;  // empty for images over kRecordedImageMax bytes
  size_t imageSize = 0;
  bool vendorCodePresent = false;
  std::vector<uint8_t> vendorCode;  // config.vendorCodeSize bytes when present
  bool vendorCodeShort = false;     // the buffer ended before vendorCodeSize bytes
  bool progressPresent = false;
  std::vector<UINTN> progressCalls;  // completions passed, in order
  std::vector<EFI_STATUS> progressResults;
  EFI_STATUS status = EFI_SUCCESS;
  bool abortReasonGiven = false;
  uint32_t attemptVersion = 0;  // the version the image carries
  uint32_t lastAttemptStatus = LAST_ATTEMPT_STATUS_SUCCESS;
};

// The LAST_ATTEMPT_STATUS code a device reports for what its SetImage returned.
uint32_t LastAttemptStatusFor(EFI_STATUS status);
// The EFI_STATUS a refusing device's SetImage returns for a LAST_ATTEMPT_STATUS code.
EFI_STATUS SetImageStatusFor(uint32_t lastAttemptStatus);

class FmpDevice : public Device {
 public:
  explicit FmpDevice(FmpConfig config);
  ~FmpDevice() override;
  std::string Name() const override { return config_.name; }
  void Attach(Boot &boot) override;
  void Detach(Boot &boot) override;

  // Installs a fresh instance on a new handle of `platform` (what Attach does).
  EFI_STATUS Install(Platform &platform, EFI_HANDLE *handle = nullptr);
  EFI_HANDLE Handle() const { return handle_; }
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL *Protocol();  // current instance or null

  FmpConfig &Config() { return config_; }
  const std::vector<SetImageRecord> &Records() const { return records_; }
  void ClearRecords() { records_.clear(); }
  uint64_t GetImageInfoCalls() const { return getImageInfoCalls_; }

  // Called when SetImage is entered (after it is recorded) and after each progress call with
  // the completion passed; a test may cut the power in either.
  void SetEnterHook(std::function<void(const SetImageRecord &)> hook) { enterHook_ = std::move(hook); }
  void SetProgressHook(std::function<void(UINTN completion)> hook) { progressHook_ = std::move(hook); }

  // The descriptor size of a descriptor version.
  static size_t DescriptorSize(uint32_t descriptorVersion);

  struct Instance;  // one installed protocol instance (defined in the implementation)

 private:
  friend struct FmpAccess;
  // Leaves the outcome of `record` in the descriptor of image `imageIndex`.
  void Attempted(uint8_t imageIndex, SetImageRecord &record);

  FmpConfig config_;
  std::vector<std::unique_ptr<Instance>> instances_;
  EFI_HANDLE handle_ = nullptr;
  std::vector<SetImageRecord> records_;
  uint64_t getImageInfoCalls_ = 0;
  std::function<void(const SetImageRecord &)> enterHook_;
  std::function<void(UINTN)> progressHook_;
};

}  // namespace sim
