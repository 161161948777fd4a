/*
 * Checks the date readers with tables of inputs and expected results: accepted spellings, the
 * exact failure text of each rejection, layouts with times and offsets, and the strict RFC 3339
 * form. It then covers calendar arithmetic at the ends of the range, sampled round trips of
 * to_string through parse_ymd across the full range, and a loose bound on today's date.
 */
#include "base/dates.h"

#include <gtest/gtest.h>

namespace tallowmere::base {
namespace {

// value() throws on an impossible triple, so this helper is only used for dates known to be valid.
Date ymd(int y, int m, int d) { return Date::from_ymd(y, m, d).value(); }

TEST(ParseYmd, AcceptedForms) {
  struct Case {
    std::string_view text;
    Date date;
  };
  // "2024- 3- 5" and " 2024-01-02" miss the direct ten-digit path and are read by the layout
  // reader, which skips white space before numbers. Signed years use the signed year path, which
  // has no digit limit.
  const Case cases[] = {
      {"2024-03-15", ymd(2024, 3, 15)},   {"2024-1-5", ymd(2024, 1, 5)},  // fewer digits than the usual width
      {"2024-02-29", ymd(2024, 2, 29)},   {"0001-01-01", ymd(1, 1, 1)},
      {"+2024-03-15", ymd(2024, 3, 15)},  {"-0001-12-31", ymd(-1, 12, 31)},
      {"+12345-06-07", ymd(12345, 6, 7)}, {"2024- 3- 5", ymd(2024, 3, 5)},  // white space before a number
      {" 2024-01-02", ymd(2024, 1, 2)},
  };
  for (const auto& c : cases) {
    std::string_view reason;
    auto got = parse_ymd(c.text, &reason);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << reason;
    EXPECT_EQ(*got, c.date) << c.text;
  }
}

TEST(ParseYmd, FailureTexts) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  // The expected texts follow the order in which the checks run. "2024-13-xx" fails on the month's
  // range before the day is read. "2024" hits end of input where the literal "-" should be. The
  // three huge years fail in three places: the overflow guard, the int32 year bound, and from_ymd.
  const Case cases[] = {
      {"2024/01/02", kDateInvalid},
      {"abc", kDateInvalid},
      {"20240102", kDateInvalid},  // the year takes four digits, then "-" is missing
      {"2024-01-02 00:00:00", kDateTooLong},
      {"2024-01-02x", kDateTooLong},
      {"2024-01-123", kDateTooLong},
      {"", kDateTooShort},
      {"2024", kDateTooShort},
      {"2024-", kDateTooShort},
      {"2024-01-", kDateTooShort},
      {"2024-02-30", kDateOutOfRange},  // a day the month does not have
      {"2023-02-29", kDateOutOfRange},
      {"2024-13-01", kDateOutOfRange},
      {"2024-00-10", kDateOutOfRange},
      {"2024-01-32", kDateOutOfRange},
      {"2024-13-xx", kDateOutOfRange},     // the month fails before the day is read
      {"+300000-01-01", kDateOutOfRange},  // beyond the calendar's range
      {"+99999999999-01-01", kDateOutOfRange},
      {"+99999999999999999999-01-01", kDateOutOfRange},
  };
  for (const auto& c : cases) {
    std::string_view reason;
    auto got = parse_ymd(c.text, &reason);
    EXPECT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(reason, c.reason) << "'" << c.text << "'";
  }
}

TEST(ParseDateWithLayout, DateTimesGiveTheDateAsWritten) {
  struct Case {
    std::string_view text;
    std::string_view layout;
    std::optional<Date> date;
  };
  const Date d = ymd(2024, 3, 15);
  // "+24:00" passes the reader and fails in resolve, because a full day is out of range. "+05:60"
  // fails in the offset reader. A "T" fails against the layout's space. ".123" without %.f is left
  // over as trailing input.
  const Case cases[] = {
      {"2024-03-15 08:00:00", "%Y-%m-%d %H:%M:%S", d},
      {"2024-03-15 23:59:60", "%Y-%m-%d %H:%M:%S", d},  // leap second
      {"2024-03-15 24:00:00", "%Y-%m-%d %H:%M:%S", std::nullopt},
      {"2024-03-15 08:60:00", "%Y-%m-%d %H:%M:%S", std::nullopt},
      {"2024-03-15 08:00:00.123", "%Y-%m-%d %H:%M:%S", std::nullopt},
      {"2024-03-15 08:00:00.123", "%Y-%m-%d %H:%M:%S%.f", d},
      {"2024-03-15 08:00:00.1234567891234", "%Y-%m-%d %H:%M:%S%.f", d},
      {"2024-03-15 08:00:00", "%Y-%m-%d %H:%M:%S%.f", d},  // the fraction is optional
      {"2024-03-15 08:00:00.", "%Y-%m-%d %H:%M:%S%.f", std::nullopt},
      {"2024-3-15 23:30:00-05:00", "%Y-%m-%d %H:%M:%S%:z", d},  // not converted to UTC
      {"2024-03-15 23:30:00+0530", "%Y-%m-%d %H:%M:%S%z", d},
      {"2024-03-15 23:30:00+05:30", "%Y-%m-%d %H:%M:%S%z", d},
      {"2024-03-15 23:30:00.5-05:00", "%Y-%m-%d %H:%M:%S%.f%:z", d},
      {"2024-03-15 23:30:00", "%Y-%m-%d %H:%M:%S%:z", std::nullopt},  // offset required
      {"2024-03-15 23:30:00+05:60", "%Y-%m-%d %H:%M:%S%:z", std::nullopt},
      {"2024-03-15 23:30:00+24:00", "%Y-%m-%d %H:%M:%S%:z", std::nullopt},
      {"2024-03-15T23:30:00", "%Y-%m-%d %H:%M:%S", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_date_with_layout(c.text, c.layout), c.date) << c.text << " with " << c.layout;
  }
}

TEST(ParseRfc3339, DateAsWritten) {
  const Date d = ymd(2024, 3, 15);
  struct Case {
    std::string_view text;
    std::optional<Date> date;
  };
  // "+23:59" is accepted even though the instant in UTC falls on the previous day, because that
  // matters only at the ends of the range. "+0100" fails because this reader requires the colon,
  // and the trailing space is reported as trailing input.
  const Case cases[] = {
      {"2024-03-15T23:30:00-05:00", d},
      {"2024-03-15t23:30:00z", d},
      {"2024-03-15 23:30:00Z", d},
      {"2024-03-15T23:30:00.123456789012+01:00", d},
      {"2024-03-15T00:30:00+23:59", d},
      {"2024-03-15T23:30:00+0100", std::nullopt},  // the colon is required
      {"2024-3-15T23:30:00Z", std::nullopt},       // two-digit month required
      {"2024-03-15T23:30:00", std::nullopt},
      {"2024-03-15T23:30:00Z ", std::nullopt},
      {"2024-02-30T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_rfc3339_date(c.text), c.date) << c.text;
  }
}

TEST(DateValue, CalendarArithmetic) {
  EXPECT_EQ(Date().to_string(), "1970-01-01");
  EXPECT_EQ(ymd(2024, 1, 5).weekday(), Weekday::Friday);
  EXPECT_EQ(ymd(2024, 1, 6).weekday(), Weekday::Saturday);
  EXPECT_EQ(ymd(2024, 1, 7).weekday(), Weekday::Sunday);
  EXPECT_EQ(ymd(2024, 1, 8).weekday(), Weekday::Monday);
  EXPECT_TRUE(ymd(2024, 1, 7).is_weekend());
  EXPECT_FALSE(ymd(2024, 1, 5).is_weekend());
  // Day -3 checks that the weekday is corrected for a negative remainder.
  EXPECT_EQ(ymd(1969, 12, 29).weekday(), Weekday::Monday);  // before the epoch
  EXPECT_EQ(ymd(2024, 3, 15).days_since_monday(), 4u);

  EXPECT_EQ(ymd(2024, 2, 28).add_days(1), ymd(2024, 2, 29));
  EXPECT_EQ(ymd(2024, 3, 1).add_days(-1), ymd(2024, 2, 29));
  EXPECT_EQ(ymd(2023, 12, 31).add_days(1), ymd(2024, 1, 1));
  EXPECT_EQ(ymd(2024, 3, 15).first_of_month(), ymd(2024, 3, 1));
  EXPECT_EQ(ymd(2024, 2, 10).last_of_month(), ymd(2024, 2, 29));
  EXPECT_EQ(ymd(1900, 2, 10).last_of_month(), ymd(1900, 2, 28));
  EXPECT_EQ(ymd(2000, 2, 10).last_of_month(), ymd(2000, 2, 29));
  EXPECT_EQ(ymd(2024, 7, 4).first_of_year(), ymd(2024, 1, 1));
  EXPECT_EQ(ymd(2024, 7, 4).last_of_year(), ymd(2024, 12, 31));
  EXPECT_LT(ymd(2024, 1, 1), ymd(2024, 1, 2));
  EXPECT_EQ(ymd(2024, 3, 15).year(), 2024);
  EXPECT_EQ(ymd(2024, 3, 15).month(), 3u);
  EXPECT_EQ(ymd(2024, 3, 15).day(), 15u);

  EXPECT_EQ(Date::max().to_string(), "+262143-12-31");
  EXPECT_EQ(Date::min().to_string(), "-262144-01-01");
  EXPECT_FALSE(Date::max().checked_add_days(1).has_value());
  EXPECT_FALSE(Date::min().checked_add_days(-1).has_value());
  // The extreme shifts are rejected by the bound check before any addition is done.
  EXPECT_FALSE(Date().checked_add_days(INT64_MAX).has_value());
  EXPECT_FALSE(Date().checked_add_days(INT64_MIN).has_value());
  // A shift exactly as wide as the range is allowed and reaches the last day.
  EXPECT_EQ(Date::min().checked_add_days(Date::max().days_since_epoch() - Date::min().days_since_epoch()),
            Date::max());
  EXPECT_FALSE(Date::from_ymd(2024, 2, 30).has_value());
  EXPECT_FALSE(Date::from_ymd(262144, 1, 1).has_value());
}

TEST(DateValue, TextRoundTripsAcrossTheRange) {
  // Steps of 997 days sample about 192,000 dates. Years outside 0 to 9999 are written with a sign,
  // so they exercise the layout reader rather than the direct path.
  for (int64_t days = Date::min().days_since_epoch(); days <= Date::max().days_since_epoch(); days += 997) {
    Date d = Date::from_days_since_epoch(days).value();
    auto back = parse_ymd(d.to_string());
    ASSERT_TRUE(back.has_value()) << d.to_string();
    ASSERT_EQ(*back, d) << d.to_string();
    ASSERT_EQ(Date::from_ymd(d.year(), d.month(), d.day()), d);
  }
  // These two check the padding on each side of the four-digit boundary.
  EXPECT_EQ(ymd(5, 6, 7).to_string(), "0005-06-07");
  EXPECT_EQ(ymd(10000, 1, 1).to_string(), "+10000-01-01");
}

TEST(DateValue, TodayIsPlausible) {
  Date today = today_utc();
  // The bounds are loose because the result depends on the clock when the test runs.
  EXPECT_GE(today, ymd(2024, 1, 1));
  EXPECT_LE(today, ymd(2200, 1, 1));
}

}  // namespace
}  // namespace tallowmere::base
