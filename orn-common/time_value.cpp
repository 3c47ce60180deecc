/*
 * Converts between texts, float seconds, std::chrono values and pairs of seconds and nanoseconds.
 * A time text is tried as a decimal float first and then goes to parse_date_time, which reads
 * fixed-width fields with a cursor. The fields become epoch seconds by calendar arithmetic when
 * the text names a zone, and through the C library's mktime when it does not. Duration arithmetic
 * keeps the nanoseconds below one second and saturates or returns nothing instead of wrapping.
 * Deadlines build on it by subtracting the elapsed steady-clock time from their budget.
 */
#include "orn-common/time_value.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include "orn-common/float_text.h"

namespace orn {
namespace {

constexpr uint64_t NANOS_PER_SEC = 1'000'000'000;
// A double holds 2^64 exactly but not 2^64 - 1, which would round up to it, so range checks
// compare with >= against this value.
constexpr double TWO_POW_64 = 18446744073709551616.0;

// The saturating float-to-integer conversion of the time rules: NaN and anything not above zero
// give 0, anything at or above 2^64 gives 2^64 - 1, the rest is truncated toward zero.
uint64_t saturating_u64(double v) {
  // Negated on purpose: comparisons with NaN are false, so `v <= 0` would let NaN through to the
  // cast.
  if (!(v > 0)) return 0;
  // Has to precede the cast, since converting a double that does not fit the integer type is
  // undefined.
  if (v >= TWO_POW_64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// When the whole text is a decimal float, its time by the float rule; otherwise nothing.
std::optional<Time> numeric_time(std::string_view s) {
  auto x = parse_decimal_f64(s);
  if (!x) return std::nullopt;
  return Time::from_float(*x);
}

// Days from 1970-01-01 to the given civil date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of a year.
  y -= m <= 2;
  // Rounds toward negative infinity, which plain division does not: January of year 0 gives y =
  // -1, era -1 and year 399 of that era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // `m` must be 1 to 12, as it indexes the table; callers check the month first.
  return m == 2 && leap ? 29 : DAYS[m - 1];
}

// A cursor over the text for the fixed-width fields.
struct Reader {
  std::string_view s;
  // Never passes s.size(), because each advance follows a check; otherwise the subtraction in
  // number() would wrap.
  size_t pos = 0;

  bool at_end() const { return pos == s.size(); }
  bool peek(char c) const { return pos < s.size() && s[pos] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos;
    return true;
  }
  // Exactly `width` digits.
  std::optional<unsigned> number(size_t width) {
    if (s.size() - pos < width) return std::nullopt;
    unsigned v = 0;
    for (size_t i = 0; i < width; ++i) {
      char c = s[pos + i];
      if (!is_digit(c)) return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // Reached only when all digits were good, so a failed call leaves the cursor where it was.
    pos += width;
    return v;
  }
};

constexpr const char* NO_NOTATION = "no known date and time notation matches the text";
constexpr const char* OUT_OF_RANGE = "date or time field out of range";

tl::expected<int64_t, std::string> local_to_epoch(int64_t year, unsigned month, unsigned day,
                                                  unsigned hour, unsigned minute, unsigned second) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month) - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  tm.tm_sec = static_cast<int>(second);
  tm.tm_isdst = -1;  // let the zone rules decide whether daylight-saving time applies
  // mktime returns -1 on failure but also for the second just before the epoch. Only errno tells
  // the two apart, so a stale value has to be cleared first.
  errno = 0;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) {
    return tl::unexpected(std::string("the local time cannot be represented"));
  }
  return static_cast<int64_t>(t);
}

}  // namespace

Duration Duration::from_chrono(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return {};
  return from_nanos(static_cast<uint64_t>(d.count()));
}

std::chrono::nanoseconds Duration::to_chrono() const {
  constexpr auto MAX = std::numeric_limits<int64_t>::max();
  constexpr uint64_t MAX_SECS = MAX / NANOS_PER_SEC;
  // Compares in two parts because secs * NANOS_PER_SEC could itself overflow. The largest value
  // that passes is 9223372036 s and 854775807 ns, exactly the int64_t maximum.
  if (secs > MAX_SECS || (secs == MAX_SECS && nanos > MAX % NANOS_PER_SEC)) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(secs * NANOS_PER_SEC + nanos));
}

double Duration::as_secs_f64() const {
  return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
}

std::optional<Duration> Duration::checked_sub(Duration o) const {
  // The defaulted comparison looks at secs and then nanos, so it depends on their declaration
  // order and on nanos staying below one second.
  if (*this < o) return std::nullopt;
  Duration r{secs - o.secs, 0};
  if (nanos >= o.nanos) {
    r.nanos = nanos - o.nanos;
  } else {
    // Borrows a second: 2 s 100 ns minus 1 s 200 ns gives 0 s 999999900 ns. This cannot wrap,
    // since with fewer nanos and a total that is not smaller, secs must exceed o.secs.
    --r.secs;
    r.nanos = static_cast<uint32_t>(nanos + NANOS_PER_SEC - o.nanos);
  }
  return r;
}

Duration Duration::saturating_add(Duration o) const {
  constexpr Duration MAX{std::numeric_limits<uint64_t>::max(), NANOS_PER_SEC - 1};
  uint64_t s = 0;
  if (__builtin_add_overflow(secs, o.secs, &s)) return MAX;
  // Both parts are below 1e9, so the sum fits 32 bits and a single carry is enough.
  uint32_t ns = nanos + o.nanos;
  if (ns >= NANOS_PER_SEC) {
    ns -= NANOS_PER_SEC;
    // The carry can overflow even when the sum of the seconds did not.
    if (__builtin_add_overflow(s, uint64_t{1}, &s)) return MAX;
  }
  return {s, ns};
}

Time Time::from_float(double x) {
  double whole = std::trunc(x);
  // For infinity the difference is infinity minus infinity, a NaN, which becomes 0 nanoseconds.
  // For negative x both parts are zero or below and saturate to 0.
  return {saturating_u64(whole), saturating_u64((x - whole) * 1e9)};
}

Result<Time> Time::from_string(std::string_view s) {
  auto t = parse_time_string(s);
  if (!t) return fail(Error::invalid_data("invalid time string"));
  return *t;
}

double Time::as_secs_f64() const {
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

tl::expected<DateTimeInstant, std::string> parse_date_time(
    std::string_view s, std::chrono::nanoseconds default_time_of_day) {
  Reader r{s};
  auto year = r.number(4);
  if (!year || !r.take('-')) return tl::unexpected(std::string(NO_NOTATION));
  auto month = r.number(2);
  if (!month || !r.take('-')) return tl::unexpected(std::string(NO_NOTATION));
  auto day = r.number(2);
  if (!day) return tl::unexpected(std::string(NO_NOTATION));
  // The month test must stay ahead of days_in_month, which would otherwise index outside its
  // table.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) {
    return tl::unexpected(std::string(OUT_OF_RANGE));
  }

  if (r.at_end()) {
    // A date alone: the default time of day, read in the local time zone.
    int64_t tod = default_time_of_day.count();
    if (tod < 0 || tod >= int64_t{86400} * 1'000'000'000) {
      return tl::unexpected(std::string("default time of day out of range"));
    }
    // Splits the default into clock fields: 45296 s becomes 12:34:56. The part below a second
    // bypasses mktime and is put back in the result.
    int64_t tod_secs = tod / 1'000'000'000;
    auto t = local_to_epoch(*year, *month, *day, static_cast<unsigned>(tod_secs / 3600),
                            static_cast<unsigned>(tod_secs / 60 % 60),
                            static_cast<unsigned>(tod_secs % 60));
    if (!t) return tl::unexpected(t.error());
    return DateTimeInstant{*t, static_cast<uint32_t>(tod % 1'000'000'000)};
  }

  if (!(r.take('T') || r.take('t') || r.take(' '))) return tl::unexpected(std::string(NO_NOTATION));
  auto hour = r.number(2);
  if (!hour || !r.take(':')) return tl::unexpected(std::string(NO_NOTATION));
  auto minute = r.number(2);
  if (!minute) return tl::unexpected(std::string(NO_NOTATION));
  unsigned second = 0;
  uint32_t nanos = 0;
  if (r.take(':')) {
    auto sec = r.number(2);
    if (!sec) return tl::unexpected(std::string(NO_NOTATION));
    second = *sec;
    if (r.take('.')) {
      size_t digits = 0;
      while (!r.at_end() && is_digit(r.s[r.pos])) {
        // Digits after the ninth are consumed but not added, which also keeps nanos within 32
        // bits.
        if (digits < 9) nanos = nanos * 10 + static_cast<uint32_t>(r.s[r.pos] - '0');
        ++digits, ++r.pos;
      }
      if (digits == 0) return tl::unexpected(std::string(NO_NOTATION));
      // Scales a short fraction to nanoseconds: ".25" reads as 25 and is multiplied by ten seven
      // times, giving 250000000.
      for (size_t i = digits; i < 9; ++i) nanos *= 10;
    }
  }
  // Checked after the fields have been read, so a malformed minute is reported as an unknown
  // notation even when the hour is out of range too.
  if (*hour > 23 || *minute > 59 || second > 59) return tl::unexpected(std::string(OUT_OF_RANGE));

  if (r.at_end()) {
    auto t = local_to_epoch(*year, *month, *day, *hour, *minute, second);
    if (!t) return tl::unexpected(t.error());
    return DateTimeInstant{*t, nanos};
  }

  int64_t offset = 0;
  if (r.take('Z') || r.take('z')) {
    offset = 0;
  } else if (r.peek('+') || r.peek('-')) {
    bool negative = r.s[r.pos] == '-';
    ++r.pos;
    auto oh = r.number(2);
    if (!oh) return tl::unexpected(std::string(NO_NOTATION));
    // The result is ignored because the colon is optional: "+05:30" and "+0530" both give 19800 s.
    r.take(':');
    auto om = r.number(2);
    if (!om) return tl::unexpected(std::string(NO_NOTATION));
    if (*oh > 23 || *om > 59) return tl::unexpected(std::string("time zone offset out of range"));
    offset = static_cast<int64_t>(*oh * 3600 + *om * 60);
    if (negative) offset = -offset;
  } else {
    return tl::unexpected(std::string(NO_NOTATION));
  }
  if (!r.at_end()) return tl::unexpected(std::string(NO_NOTATION));

  // The offset is subtracted because zones east of Greenwich are ahead of UTC: 12:00+02:00 is
  // 10:00 UTC.
  int64_t secs =
      days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + second - offset;
  return DateTimeInstant{secs, nanos};
}

Result<Time> parse_time_string(std::string_view s) {
  if (auto t = numeric_time(s)) return *t;
  // The default time of day for a date alone is the current UTC time of day.
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  auto day = std::chrono::nanoseconds(int64_t{86400} * 1'000'000'000);
  auto tod = since_epoch % day;
  // The remainder takes the sign of the dividend, so a clock set before the epoch gives a negative
  // value, which parse_date_time would refuse.
  if (tod.count() < 0) tod += day;
  auto instant = parse_date_time(s, tod);
  if (!instant) return fail(Error::invalid_data(std::move(instant.error())));
  return Time{instant->sec > 0 ? static_cast<uint64_t>(instant->sec) : 0, instant->nsec};
}

namespace {

// Whole units, then the fraction without trailing zeros.
std::string with_fraction(uint64_t whole, uint64_t frac, int digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Restores the leading zeros that to_string drops: 5000000 of 9 digits becomes "005000000"
    // and, once trimmed, ".005". `frac` must not have more than `digits` digits, or the
    // subtraction wraps. Being nonzero, it also ensures that the trimming stops.
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += unit;
  return out;
}

}  // namespace

std::string format_duration(Duration d) {
  if (d.secs > 0) return with_fraction(d.secs, d.nanos, 9, "s");
  const uint64_t ns = d.nanos;
  // Each unit is reached only when the larger ones did not fit, so the whole part is at least 1
  // except for zero, which falls through to "0ns".
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return with_fraction(ns, 0, 0, "ns");
}

std::string format_duration(std::chrono::nanoseconds d) {
  return format_duration(Duration::from_chrono(d));
}

std::optional<std::string> check_duration_seconds(double x) {
  if (x < 0) return "negative duration not allowed: " + shortest_float_text(x);
  if (std::isnan(x)) return "nan duration not allowed: " + shortest_float_text(x);
  if (std::isinf(x)) return "infinite duration not allowed: " + shortest_float_text(x);
  return std::nullopt;
}

tl::expected<Duration, std::string> duration_from_secs(double x) {
  if (auto err = check_duration_seconds(x)) return tl::unexpected(std::move(*err));
  if (x >= TWO_POW_64) {
    return tl::unexpected(
        std::string("cannot convert float seconds to Duration: value is either too big or NaN"));
  }
  // x = mantissa * 2^exp exactly, with an integer mantissa below 2^53.
  int exp = 0;
  double frac = std::frexp(x, &exp);
  // Exact, because frexp yields zero or a fraction in [0.5, 1) with at most 53 significant bits.
  // For 1.5 the fraction is 0.75 with exponent 1, so the mantissa is 0.75 * 2^53 and the exponent
  // ends up as -52.
  auto mantissa = static_cast<uint64_t>(std::ldexp(frac, 53));
  exp -= 53;
  if (exp >= 0) return Duration{mantissa << exp, 0};  // a whole number of seconds below 2^64

  // Nanoseconds = mantissa * 1e9 / 2^-exp, rounded to nearest, ties to even, in exact integer
  // arithmetic: the product is below 2^83, so 128 bits hold it without loss.
  using u128 = unsigned __int128;
  const int shift = -exp;
  u128 product = static_cast<u128>(mantissa) * NANOS_PER_SEC;
  u128 total = 0;
  // The bound also keeps the shift below 128, beyond which shifting a 128-bit value is undefined;
  // very small x would exceed that.
  if (shift < 100) {  // from 2^100 on the quotient is far below half a nanosecond
    total = product >> shift;
    u128 rest = product - (total << shift);
    // `shift` is at least 1 here, since exponents from 0 up returned above.
    u128 half = u128{1} << (shift - 1);
    // A tie goes to the even neighbour: 2^-10 s is 976562.5 ns and stays at 976562, while 3 *
    // 2^-10 s is 2929687.5 ns and becomes 2929688.
    if (rest > half || (rest == half && (total & 1) != 0)) ++total;
  }
  // Splitting after the rounding lets it carry into the seconds: 0.9999999999 s rounds to
  // 1000000000 ns and becomes 1 s 0 ns.
  return Duration{static_cast<uint64_t>(total / NANOS_PER_SEC),
                  static_cast<uint32_t>(total % NANOS_PER_SEC)};
}

Result<Duration> Deadline::remaining() const { return time_left(*this); }

Result<Duration> Deadline::remaining(std::chrono::steady_clock::time_point now) const {
  return time_left(*this, now);
}

Result<Duration> time_left(const Deadline& d) {
  return time_left(d, std::chrono::steady_clock::now());
}

Result<Duration> time_left(const Deadline& d, std::chrono::steady_clock::time_point now) {
  Duration elapsed;
  if (now > d.start) {
    elapsed =
        Duration::from_chrono(std::chrono::duration_cast<std::chrono::nanoseconds>(now - d.start));
  }
  // checked_sub gives nothing only when strictly more time has passed: with a budget of 2 s,
  // exactly 2 s leaves zero, and one nanosecond more is a timeout.
  auto left = d.budget.checked_sub(elapsed);
  if (!left) return fail(Error(ErrorKind::Timeout));
  return *left;
}

}  // namespace orn
