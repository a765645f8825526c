// The virtual clock of one boot: Stall and timers advance it, nothing ever sleeps.
#pragma once

#include <cstdint>

#include "common/uefi/base.h"

namespace sim {

class VirtualClock {
 public:
  // 2026-12-22 00:00:00, time zone unspecified.
  static EFI_TIME DefaultStartDate();

  uint64_t NowUs() const { return nowUs_; }
  void Advance(uint64_t us) { nowUs_ += us; }
  void AdvanceTo(uint64_t us) {
    if (us > nowUs_) nowUs_ = us;
  }

  // Calendar time: the start date plus the virtual time elapsed. SetDate (SetTime) moves the
  // calendar without touching the virtual time.
  void SetStartDate(const EFI_TIME &date);
  EFI_TIME Date() const;
  void SetDate(const EFI_TIME &date);
  // UEFI rules for an EFI_TIME a caller hands in (month, day in month, leap years, ...).
  static bool IsValidTime(const EFI_TIME &time);

 private:
  uint64_t nowUs_ = 0;
  int64_t startSeconds_ = SecondsOf(DefaultStartDate());  // seconds since 1970 of the start date
  uint32_t startNanosecond_ = 0;
  EFI_TIME startDate_ = DefaultStartDate();  // zone and daylight are kept as given

  static int64_t SecondsOf(const EFI_TIME &date);
};

}  // namespace sim
