/*
 * Converts between counts of seconds since 1970 and calendar fields by plain integer arithmetic,
 * and builds the text forms on that. The writers turn seconds into fields with CivilFromSeconds
 * and print them, adding an offset first when the text is in a zone. The parsers walk the text
 * with a Scanner, turn the fields into seconds as if they were UTC, then subtract the offset they
 * read. Differences and sums go through 128-bit nanosecond counts so that they cannot overflow on
 * the way.
 */
#include "common/moment.h"

#include <cstdio>
#include <ctime>
#include <iterator>
#include <limits>

#include "platform/time.h"

namespace vkt::common {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day comes last. 1970-01-01 becomes year 1969, day 306, and the result is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to round down; this keeps
  // `yoe` in 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0, 31,
  // 61 and so on.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// The inverse of DaysFromCivil, with the time of day split off first.
Civil CivilFromSeconds(int64_t s) {
  // Rounds down for times before 1970 so that `rem` stays in 0 to 86399: -1 gives day -1 and
  // 86399, which is 1969-12-31 23:59:59.
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t rem = s - days * 86400;
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing by 365. The last day of an era, 146096, becomes 145999
  // and so year 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year that DaysFromCivil took them from.
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  return {y,
          m,
          d,
          static_cast<unsigned>(rem / 3600),
          static_cast<unsigned>(rem % 3600 / 60),
          static_cast<unsigned>(rem % 60)};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table.
unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Writes nine digits and strips trailing zeros, so 500000000 gives ".5". Zero leaves early; the
// loop would otherwise reduce it to a lone point.
std::string Fraction(int32_t nanos) {
  if (nanos == 0) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09d", nanos);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  return s;
}

// Prints the seconds as they stand: a caller that wants zone time adds the offset first.
std::string DateTime(int64_t seconds, char sep) {
  Civil c = CivilFromSeconds(seconds);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u%c%02u:%02u:%02u", static_cast<long long>(c.year),
                c.month, c.day, sep, c.hour, c.minute, c.second);
  return buf;
}

// Reads fixed-width digits.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}
  // On failure neither the position nor `out` changes. The subtraction cannot wrap, as `pos_`
  // never passes the end of the text.
  bool Digits(size_t n, unsigned* out) {
    if (s_.size() - pos_ < n) return false;
    unsigned v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    *out = v;
    return true;
  }
  bool Char(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) return ++pos_, true;
    return false;
  }
  bool AnyOf(std::string_view set, char* out) {
    if (pos_ < s_.size() && set.find(s_[pos_]) != std::string_view::npos)
      return *out = s_[pos_++], true;
    return false;
  }
  // "." or "," then digits: the first nine count.
  bool Fraction(int32_t* nanos) {
    // A point without a digit after it is not consumed, so the caller's next expected character
    // fails on it.
    if (pos_ + 1 >= s_.size() || (s_[pos_] != '.' && s_[pos_] != ',') || s_[pos_ + 1] < '0' ||
        s_[pos_ + 1] > '9')
      return false;
    ++pos_;
    int64_t v = 0;
    int n = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      // Digits past the ninth are consumed but dropped, without rounding.
      if (n < 9) v = v * 10 + (s_[pos_] - '0'), ++n;
      ++pos_;
    }
    // Scales short fractions to nanoseconds: ".5" reads as 5 with one digit and becomes 500000000.
    for (; n < 9; ++n) v *= 10;
    *nanos = static_cast<int32_t>(v);
    return true;
  }
  std::string_view Rest() const { return s_.substr(pos_); }
  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  // A view, so the text must outlive the scanner.
  std::string_view s_;
  size_t pos_ = 0;
};

Error BadTime(std::string_view text, std::string_view layout) {
  return MakeError("parsing time \"" + std::string(text) + "\" as \"" + std::string(layout) +
                   "\": cannot parse");
}

// Date and time fields "2006-01-02<sep>15:04:05" with range checks; seconds since 1970 as if UTC.
bool ParseDateTime(Scanner& sc, char sep, int64_t* seconds) {
  unsigned y, mo, d, h, mi, s;
  if (!sc.Digits(4, &y) || !sc.Char('-') || !sc.Digits(2, &mo) || !sc.Char('-') ||
      !sc.Digits(2, &d) || !sc.Char(sep) || !sc.Digits(2, &h) || !sc.Char(':') ||
      !sc.Digits(2, &mi) || !sc.Char(':') || !sc.Digits(2, &s))
    return false;
  // The month is tested before DaysIn uses it as an index. 2023-02-29 and a leap second written as
  // :60 are refused.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 || s > 59) return false;
  *seconds = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  return true;
}

// Reads "+01:00" with `colon`, "+0100" without; "-0730" gives -27000.
bool ParseOffset(Scanner& sc, bool colon, int32_t* offset) {
  char sign;
  unsigned oh, om;
  if (!sc.AnyOf("+-", &sign) || !sc.Digits(2, &oh) || (colon && !sc.Char(':')) ||
      !sc.Digits(2, &om) || oh > 23 || om > 59)
    return false;
  *offset = static_cast<int32_t>((oh * 3600 + om * 60) * (sign == '-' ? -1 : 1));
  return true;
}

// A zone abbreviation: three upper-case letters, or four or five ending in T.
// "+01:00", "-07:30".
std::string OffsetText(long offset) {
  // The sign comes off before the division, so -27000 splits into 7 and 30. Seconds beyond whole
  // minutes are dropped.
  const long off = offset < 0 ? -offset : offset;
  char buf[24];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', off / 3600,
                off % 3600 / 60);
  return buf;
}

// Checks the shape alone: "UTC" and "CEST" pass, "+03" does not.
bool ZoneWord(std::string_view w) {
  if (w.size() < 3 || w.size() > 5) return false;
  for (char c : w)
    if (c < 'A' || c > 'Z') return false;
  return w.size() == 3 || w.back() == 'T';
}

}  // namespace

Moment Moment::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

// The offset of `m` is ignored, so the same instant gives the same text whatever zone it was
// written in.
std::string CertTimeText(const Moment& m) {
  return DateTime(m.seconds, ' ') + Fraction(m.nanos) + " +0000 UTC";
}

Result<Moment> ParseCertTime(std::string_view text) {
  constexpr std::string_view kLayout = "2006-01-02 15:04:05.999999999 -0700 MST";
  Scanner sc(text);
  Moment m;
  int64_t local;
  if (!ParseDateTime(sc, ' ', &local)) return BadTime(text, kLayout);
  // The result is ignored because the fraction is optional; without one, `nanos` keeps its default
  // of 0.
  sc.Fraction(&m.nanos);
  // ZoneWord gets the whole remainder, so text after the zone word makes the parse fail.
  if (!sc.Char(' ') || !ParseOffset(sc, false, &m.offset) || !sc.Char(' ') || !ZoneWord(sc.Rest()))
    return BadTime(text, kLayout);
  // "01:00:00 +0100" is midnight UTC: the offset east is subtracted.
  m.seconds = local - m.offset;
  return m;
}

std::string RFC3339Text(const Moment& m) {
  std::string out = DateTime(m.seconds + m.offset, 'T') + Fraction(m.nanos);
  if (m.offset == 0) return out + "Z";
  return out + OffsetText(m.offset);
}

// std::tm counts years from 1900 and months from 0. The process's time zone plays no part, unlike
// with mktime.
Moment Moment::FromUtcFields(const std::tm& utc) {
  const int64_t days =
      DaysFromCivil(int64_t{utc.tm_year} + 1900, static_cast<unsigned>(utc.tm_mon + 1),
                    static_cast<unsigned>(utc.tm_mday));
  return FromUnix(days * 86400 + utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec);
}

Result<Moment> ParseRFC3339(std::string_view text) {
  constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  Scanner sc(text);
  Moment m;
  int64_t local;
  if (!ParseDateTime(sc, 'T', &local)) return BadTime(text, kLayout);
  sc.Fraction(&m.nanos);
  // "Z" leaves the offset at 0, so "Z" and "+00:00" read as equal moments and RFC3339Text writes
  // both as "Z".
  if (!sc.Char('Z') && !ParseOffset(sc, true, &m.offset)) return BadTime(text, kLayout);
  if (!sc.AtEnd()) return BadTime(text, kLayout);
  m.seconds = local - m.offset;
  return m;
}

std::string LocalTimeText(const Moment& m) {
  const auto local = platform::ToLocalTime(static_cast<std::time_t>(m.seconds));
  // Without a local time the text falls back to UTC, which still has the same layout.
  if (!local) return CertTimeText(m);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local->fields);
  const long off = local->offset;
  char zone[32];
  std::snprintf(zone, sizeof zone, " %c%02ld%02ld ", off < 0 ? '-' : '+',
                (off < 0 ? -off : off) / 3600, (off < 0 ? -off : off) % 3600 / 60);
  return date + Fraction(m.nanos) + zone + local->zone;
}

std::string LocalClockText(const Moment& m) {
  const auto local = platform::ToLocalTime(static_cast<std::time_t>(m.seconds));
  // Without a local time the offset is 0, so the clock shows UTC marked "+00:00".
  const long offset = local ? local->offset : 0;
  return DateTime(m.seconds + offset, ' ') + ' ' + OffsetText(offset);
}

std::string SpanText(int64_t seconds) {
  // Negating in unsigned arithmetic also gives the right size for the lowest int64, which has no
  // positive counterpart.
  const uint64_t s = seconds < 0 ? 0 - static_cast<uint64_t>(seconds) : seconds;
  struct Unit {
    uint64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
  // Stops before the last unit, which has no smaller one to pair with. 7500 skips days, then gives
  // 2 hours and 300 / 60 = 5 minutes: "2h 5m"; smaller remainders are dropped.
  for (size_t i = 0; i + 1 < std::size(kUnits); ++i) {
    const Unit& big = kUnits[i];
    if (s < big.size) continue;
    const Unit& small = kUnits[i + 1];
    return std::to_string(s / big.size) + big.name + ' ' +
           std::to_string(s % big.size / small.size) + small.name;
  }
  return std::to_string(s) + "s";
}

std::string DurationText(int64_t nanos) {
  std::string out = nanos < 0 ? "-" : "";
  // Widened before negation, as the lowest int64 cannot be negated in 64 bits. -5400500000000
  // gives 5400 seconds and a fraction of 500000000, so "-1h30m0.5s".
  unsigned __int128 n = nanos < 0 ? -static_cast<__int128>(nanos) : nanos;
  unsigned long long secs = static_cast<unsigned long long>(n / kNanosPerSecond);
  int32_t frac = static_cast<int32_t>(n % kNanosPerSecond);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lluh%llum%llu", secs / 3600, secs % 3600 / 60, secs % 60);
  return out + buf + Fraction(frac) + "s";
}

// An int64 of nanoseconds spans about 292 years, so a difference from the unset moment in year 1
// to today saturates.
int64_t SaturatingSub(const Moment& b, const Moment& a) {
  __int128 d = b.Nanos() - a.Nanos();
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

Moment AddNanos(const Moment& m, int64_t nanos) {
  __int128 total = m.Nanos() + nanos;
  int64_t s = static_cast<int64_t>(total / kNanosPerSecond);
  int64_t ns = static_cast<int64_t>(total % kNanosPerSecond);
  // Keeps `nanos` in 0 to 999999999 for sums before 1970: a total of -1 divides into 0 and -1, and
  // becomes second -1 with 999999999.
  if (ns < 0) ns += kNanosPerSecond, --s;
  return {s, static_cast<int32_t>(ns), m.offset};
}

}  // namespace vkt::common
