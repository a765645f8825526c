// The platform's status code protocol: records every report for tests and passes a
// readable line to an observer (the machine's transcript).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/uefi/base.h"
#include "common/uefi/protocols/status_code.h"

namespace sim {

struct StatusCodeReport {
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS_CODE_VALUE value;
  UINT32 instance;
  std::optional<EFI_GUID> callerId;
  // The extended data record as given (header and data), when there was one and its
  // sizes were sane; empty otherwise.
  std::vector<uint8_t> data;
  bool hadData = false;
};

// ReportStatusCode has no This argument, so the protocol reaches the active service, as
// with the PCD database: the machine activates the boot's service.
class StatusCodeService {
 public:
  StatusCodeService() = default;
  StatusCodeService(const StatusCodeService &) = delete;
  StatusCodeService &operator=(const StatusCodeService &) = delete;
  ~StatusCodeService();

  // The protocol instance to install. With no service active, reports are dropped and
  // the call returns EFI_NOT_READY.
  static EFI_STATUS_CODE_PROTOCOL *Protocol();
  void Activate();
  void Deactivate();
  static StatusCodeService *Active();

  const std::vector<StatusCodeReport> &Reports() const { return mReports; }
  void Clear() { mReports.clear(); }
  void SetObserver(std::function<void(const std::string &)> observer) { mObserver = std::move(observer); }

  // The call behind the protocol.
  EFI_STATUS Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *callerId,
                    const EFI_STATUS_CODE_DATA *data);

 private:
  std::vector<StatusCodeReport> mReports;
  std::function<void(const std::string &)> mObserver;
};

}  // namespace sim
