/*
 * Derives calendar time on each read from a start instant, in seconds since 1970 plus nanoseconds,
 * and the virtual microseconds elapsed. SetStartDate fixes the instant that belongs to virtual
 * time zero, SetDate moves it back by the time already elapsed, and Date adds the elapsed time
 * again. Time zone and daylight take no part in the arithmetic; they are carried over from the
 * last date set.
 */
#include "sim/core/clock.h"

namespace sim {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so a leap day is the last day of its year. For 1970-01-01, y
  // becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 gives day
  // 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t &y, unsigned &m, unsigned &d) {
  z += 719468;
  // The adjustment makes the division round down for negative z, which keeps doe within 0 to
  // 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool IsLeap(unsigned y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

}  // namespace

EFI_TIME VirtualClock::DefaultStartDate() {
  EFI_TIME t{};
  t.Year = 2026;
  t.Month = 12;
  t.Day = 22;
  t.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return t;
}

int64_t VirtualClock::SecondsOf(const EFI_TIME &t) {
  return DaysFromCivil(t.Year, t.Month, t.Day) * 86400 + t.Hour * 3600 + t.Minute * 60 + t.Second;
}

bool VirtualClock::IsValidTime(const EFI_TIME &t) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it is used to index kDays.
  if (t.Year < 1900 || t.Year > 9999 || t.Month < 1 || t.Month > 12) return false;
  const unsigned days = kDays[t.Month - 1] + (t.Month == 2 && IsLeap(t.Year) ? 1 : 0);
  if (t.Day < 1 || t.Day > days || t.Hour > 23 || t.Minute > 59 || t.Second > 59) return false;
  if (t.Nanosecond > 999999999) return false;
  if (t.TimeZone != EFI_UNSPECIFIED_TIMEZONE && (t.TimeZone < -1440 || t.TimeZone > 1440)) return false;
  return (t.Daylight & ~0x03) == 0;
}

void VirtualClock::SetStartDate(const EFI_TIME &date) {
  startDate_ = date;
  startSeconds_ = SecondsOf(date);
  startNanosecond_ = date.Nanosecond;
}

void VirtualClock::SetDate(const EFI_TIME &date) {
  // Choose the start so that the calendar reads `date` now.
  SetStartDate(date);
  const uint64_t elapsedNs = nowUs_ * 1000;
  const uint64_t wanted = static_cast<uint64_t>(date.Nanosecond);
  int64_t seconds = SecondsOf(date) - static_cast<int64_t>(elapsedNs / 1000000000);
  uint64_t rest = elapsedNs % 1000000000;
  // A larger elapsed fraction borrows a second. With 1.5 s elapsed and a wanted nanosecond of 0,
  // the start becomes two seconds before the date plus 500000000 ns, and Date adds 1.5 s to land
  // on it exactly.
  if (rest > wanted) {
    seconds -= 1;
    startNanosecond_ = static_cast<uint32_t>(wanted + 1000000000 - rest);
  } else {
    startNanosecond_ = static_cast<uint32_t>(wanted - rest);
  }
  startSeconds_ = seconds;
}

EFI_TIME VirtualClock::Date() const {
  const uint64_t totalNs = static_cast<uint64_t>(startNanosecond_) + nowUs_ * 1000;
  const int64_t seconds = startSeconds_ + static_cast<int64_t>(totalNs / 1000000000);
  int64_t days = seconds / 86400;
  int64_t secOfDay = seconds % 86400;
  // Division truncates towards zero, so times before 1970 leave a negative remainder: second -1
  // becomes second 86399 of day -1.
  if (secOfDay < 0) {
    secOfDay += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  EFI_TIME t = startDate_;
  t.Year = static_cast<UINT16>(y);
  t.Month = static_cast<UINT8>(m);
  t.Day = static_cast<UINT8>(d);
  t.Hour = static_cast<UINT8>(secOfDay / 3600);
  t.Minute = static_cast<UINT8>(secOfDay / 60 % 60);
  t.Second = static_cast<UINT8>(secOfDay % 60);
  t.Nanosecond = static_cast<UINT32>(totalNs % 1000000000);
  return t;
}

}  // namespace sim
