/*
 * Compares the written form of a few moments, built from calendar dates, with the exact text and
 * its fixed width.
 */
#include "base/time_stamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kst {
namespace {

using namespace std::chrono;

TEST(TimeStampTest, UtcWithTruncatedMilliseconds) {
  const sys_days day = year(2026) / March / 1;
  struct Row {
    system_clock::time_point at;
    std::string want;
  };
  // In the second row 40.999 ms still prints as .040, where rounding would give .041; the third
  // steps back over a month's end.
  const Row rows[] = {
      {day + 9h + 5min + 7s + 40ms, "2026-03-01T09:05:07.040Z"},
      {day + 9h + 5min + 7s + 40ms + 999us, "2026-03-01T09:05:07.040Z"},
      {day - 1ms, "2026-02-28T23:59:59.999Z"},
      {system_clock::time_point(), "1970-01-01T00:00:00.000Z"},
      {sys_days(year(2024) / February / 29) + 23h + 7ms,
       "2024-02-29T23:00:00.007Z"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(TimeStamp(row.at), row.want);
    EXPECT_EQ(TimeStamp(row.at).size(), 24u);
  }
}

}  // namespace
}  // namespace kst
