/*
 * Splits a moment into its calendar day and time of day and prints both zero-padded.
 */
#include "base/time_stamp.h"

#include <fmt/format.h>

namespace kst {

std::string TimeStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past, so half a millisecond before 1970 prints as 23:59:59.999 of the
  // day before.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd(day);
  const hh_mm_ss hms(ms - day);
  return fmt::format(
      "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z",
      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
      static_cast<unsigned>(ymd.day()), hms.hours().count(),
      hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

}  // namespace kst
