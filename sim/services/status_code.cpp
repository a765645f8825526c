/*
 * Turns calls made through the protocol's plain function pointer into records kept by one service
 * object. The thunk looks that object up in the current boot's context, where Activate puts it,
 * and passes the arguments on unchanged. Report copies what the caller's pointers refer to, stores
 * the record, then hands a one-line text to the observer if one is set.
 */
#include "sim/services/status_code.h"

#include <cstdio>
#include <cstring>

#include "sim/core/current_boot.h"
#include "sim/runtime/guid_text.h"

namespace sim {

namespace {

EFI_STATUS EFIAPI ThunkReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                        CONST EFI_GUID *callerId, CONST EFI_STATUS_CODE_DATA *data) {
  StatusCodeService *service = CurrentBootContext().statusCodes;
  return service ? service->Report(type, value, instance, callerId, data) : EFI_NOT_READY;
}

EFI_STATUS_CODE_PROTOCOL gProtocol = {.ReportStatusCode = ThunkReportStatusCode};

// Extended data larger than this is not a status code record but a runaway size field.
constexpr size_t kMaxExtendedData = 64 * 1024;

}  // namespace

StatusCodeService::~StatusCodeService() {
  // Otherwise the boot context could go on pointing at a destroyed service.
  Deactivate();
}

EFI_STATUS_CODE_PROTOCOL *StatusCodeService::Protocol() {
  return &gProtocol;
}
void StatusCodeService::Activate() {
  CurrentBootContext().statusCodes = this;
}
void StatusCodeService::Deactivate() {
  ClearCurrent(CurrentBootContext().statusCodes, this);
}
StatusCodeService *StatusCodeService::Active() {
  return CurrentBootContext().statusCodes;
}

EFI_STATUS StatusCodeService::Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                     const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *data) {
  StatusCodeReport report{type, value, instance, std::nullopt, {}, data != nullptr};
  if (callerId) report.callerId = *callerId;
  // The record's own header says how long it is; copy it only when that is believable.
  if (data && data->HeaderSize >= sizeof(EFI_STATUS_CODE_DATA) &&
      size_t{data->HeaderSize} + data->Size <= kMaxExtendedData) {
    // HeaderSize plus Size is the whole length: a 20-byte header with Size 12 gives 32 bytes.
    const auto *bytes = reinterpret_cast<const uint8_t *>(data);
    report.data.assign(bytes, bytes + data->HeaderSize + data->Size);
  }
  char line[96];
  std::snprintf(line, sizeof line, "ReportStatusCode type=0x%08X value=0x%08X instance=%u", type, value, instance);
  std::string text = line;
  if (report.callerId) text += " caller=" + FormatGuid(*report.callerId);
  // A record refused above shows as data=0; a call without one gets no data field.
  if (report.hadData) text += " data=" + std::to_string(report.data.size());
  // The report is moved from here, so the text had to be finished first.
  mReports.push_back(std::move(report));
  if (mObserver) mObserver(text);
  return EFI_SUCCESS;
}

}  // namespace sim
