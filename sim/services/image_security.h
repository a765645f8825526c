// The platform services a security architecture driver meets: the image load policy, the
// verification start and SMM ready-to-lock protocols, a measurement service that records
// what it is asked to measure, and EFI_TCG_PROTOCOL (present or not).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/uefi/base.h"
#include "common/uefi/device_path.h"
#include "image_verification/image_load_policy_protocol.h"
#include "image_verification/measurement_service_protocol.h"
#include "sim/core/platform.h"

namespace sim {

std::vector<uint8_t> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *path);  // end node included; empty if invalid

// IMAGE_LOAD_POLICY_PROTOCOL answering from a table of device paths.
class ImageLoadPolicy {
 public:
  struct Answer {
    EFI_STATUS status = EFI_SUCCESS;
    UINT32 verdict = 0;
  };
  ImageLoadPolicy();
  void SetDefault(Answer answer) { default_ = answer; }
  void Set(const std::vector<uint8_t> &path, Answer answer) { answers_[path] = answer; }
  EFI_STATUS Install(Platform &platform);
  // Every path asked about, in order.
  const std::vector<std::vector<uint8_t>> &Queries() const { return queries_; }

 private:
  static EFI_STATUS EFIAPI GetImagePolicy(IMAGE_LOAD_POLICY_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *path,
                                          UINT32 *verdict);
  struct Instance {
    IMAGE_LOAD_POLICY_PROTOCOL protocol;
    ImageLoadPolicy *self;
  } instance_;
  Answer default_;
  std::map<std::vector<uint8_t>, Answer> answers_;
  std::vector<std::vector<uint8_t>> queries_;
};

// MEASUREMENT_SERVICE_PROTOCOL that records its calls. Its members have no This: the
// installed service is the active one.
class MeasurementRecorder {
 public:
  struct Call {
    enum class Kind { PeImage, GptTable } kind;
    std::vector<uint8_t> path;  // as passed (end node included); empty for null
    size_t imageSize = 0;
    uint64_t linkTimeBase = 0;
    uint16_t imageType = 0;
  };
  MeasurementRecorder();
  ~MeasurementRecorder();
  EFI_STATUS Install(Platform &platform);
  // What MeasureGptTable answers for a disk path; default EFI_SUCCESS.
  void SetGptAnswer(std::function<EFI_STATUS(const std::vector<uint8_t> &)> answer) { gptAnswer_ = std::move(answer); }
  const std::vector<Call> &Calls() const { return calls_; }

 private:
  static EFI_STATUS EFIAPI MeasurePeImage(VOID *context, VOID *buffer, UINTN size, UINTN linkTimeBase, UINT16 type,
                                          UINTN reserved, const EFI_DEVICE_PATH_PROTOCOL *path);
  static EFI_STATUS EFIAPI MeasureEvent(UINT32 type, const VOID *data, UINTN size);
  static EFI_STATUS EFIAPI MeasureGptTable(const EFI_DEVICE_PATH_PROTOCOL *path);
  static inline MeasurementRecorder *active_ = nullptr;
  MEASUREMENT_SERVICE_PROTOCOL protocol_;
  std::function<EFI_STATUS(const std::vector<uint8_t> &)> gptAnswer_;
  std::vector<Call> calls_;
};

// Protocols whose presence is all that counts; each installs on a new handle.
EFI_STATUS InstallTcgProtocol(Platform &platform);
EFI_STATUS InstallVerificationStart(Platform &platform);
EFI_STATUS InstallSmmReadyToLock(Platform &platform);

}  // namespace sim
