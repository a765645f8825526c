/*
 * Sends three status code reports through the protocol and compares what the service stored, and
 * what its observer was told, with what was sent. Reports are taken only while a service is
 * active; after Deactivate the protocol answers EFI_NOT_READY, and the earlier reports stay
 * readable.
 */
#include "sim/services/status_code.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace sim {
namespace {

constexpr EFI_GUID kCaller = {0xF80697E9, 0x7FD6, 0x4665, {0x86, 0x46, 0x88, 0xE3, 0xEF, 0x71, 0xDC, 0xFC}};

TEST(StatusCodeService, RecordsReportsThroughTheProtocol) {
  StatusCodeService service;
  std::vector<std::string> lines;
  service.SetObserver([&](const std::string &line) { lines.push_back(line); });
  service.Activate();
  EFI_STATUS_CODE_PROTOCOL *protocol = StatusCodeService::Protocol();

  EXPECT_EQ(
      protocol->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED,
                                 EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE, 0, &kCaller, nullptr),
      EFI_SUCCESS);
  // Header and payload lie back to back, 20 + 4 bytes, so the sizes in the header add up to sizeof
  // record and the byte comparison below covers no padding.
  struct {
    EFI_STATUS_CODE_DATA header;
    uint8_t payload[4];
  } record = {{sizeof(EFI_STATUS_CODE_DATA), 4, kCaller}, {1, 2, 3, 4}};
  EXPECT_EQ(protocol->ReportStatusCode(EFI_PROGRESS_CODE, 0x01020304, 7, nullptr, &record.header), EFI_SUCCESS);
  // A record whose header claims less than a header is kept out, not read past.
  EFI_STATUS_CODE_DATA broken = {2, 0xFFFF, kCaller};
  EXPECT_EQ(protocol->ReportStatusCode(EFI_DEBUG_CODE, 0, 0, nullptr, &broken), EFI_SUCCESS);

  const auto &reports = service.Reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].type, 0x90000002u);
  EXPECT_EQ(reports[0].value, 0x03050007u);
  EXPECT_EQ(reports[0].instance, 0u);
  ASSERT_TRUE(reports[0].callerId);
  EXPECT_EQ(*reports[0].callerId, kCaller);
  EXPECT_FALSE(reports[0].hadData);
  EXPECT_EQ(reports[1].instance, 7u);
  ASSERT_EQ(reports[1].data.size(), sizeof record);
  EXPECT_EQ(std::memcmp(reports[1].data.data(), &record, sizeof record), 0);
  // hadData tells a rejected record from no record at all: here a pointer was given but its bytes
  // were not kept, while reports[0] came without one.
  EXPECT_TRUE(reports[2].hadData);
  EXPECT_TRUE(reports[2].data.empty());

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "ReportStatusCode type=0x90000002 value=0x03050007 instance=0 caller=f80697e9-7fd6-4665-8646-88e3ef71dcfc");

  service.Deactivate();
  EXPECT_EQ(protocol->ReportStatusCode(EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr), EFI_NOT_READY);
  EXPECT_EQ(service.Reports().size(), 3u);
}

}  // namespace
}  // namespace sim
