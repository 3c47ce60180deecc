// Points in time and durations as the services receive them: times as date texts, float or whole
// seconds, or (seconds, nanoseconds) pairs; durations as float seconds from configuration and the
// initial payload; and the time left of a deadline.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "orn-common/error.h"
#include "orn-common/msgpack.h"

namespace orn {

class Value;
struct ValueDeError;

// A non-negative span with nanosecond resolution over the whole range of float seconds that
// configuration accepts (up to 2^64 s, beyond std::chrono::nanoseconds).
struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // always below 1'000'000'000

  static constexpr Duration from_secs(uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(uint64_t ms) {
    return {ms / 1000, static_cast<uint32_t>(ms % 1000 * 1'000'000)};
  }
  static constexpr Duration from_nanos(uint64_t ns) {
    return {ns / 1'000'000'000, static_cast<uint32_t>(ns % 1'000'000'000)};
  }
  // A negative span becomes zero.
  static Duration from_chrono(std::chrono::nanoseconds d);
  // Saturates at nanoseconds::max() (about 292 years); callers adding it to a time point must
  // mind overflow themselves.
  std::chrono::nanoseconds to_chrono() const;
  // Seconds plus nanoseconds / 1e9, the form in which durations are written back as F64.
  double as_secs_f64() const;
  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }

  // This minus `o`, or nothing when `o` is longer.
  std::optional<Duration> checked_sub(Duration o) const;
  // This plus `o`, at most the longest duration.
  Duration saturating_add(Duration o) const;

  auto operator<=>(const Duration&) const = default;
};

// A duration as people read it in a log line: a decimal number directly followed by the largest
// of the units s, ms, µs and ns in which it is at least 1 (ns for zero), with as many fraction
// digits as it needs: "2s", "2.5s", "100ms", "1.5µs", "20ns". A negative span is written as zero.
std::string format_duration(Duration d);
std::string format_duration(std::chrono::nanoseconds d);

// A point in time: seconds and nanoseconds since the Unix epoch. Read from a pair, the
// nanoseconds are kept as given, also when they reach a second or more.
struct Time {
  uint64_t sec = 0;
  uint64_t nsec = 0;

  // Seconds = x truncated toward zero, nanoseconds = the fraction times 1e9 truncated, each
  // converted with saturation (negative or NaN gives 0, above 2^64 - 1 gives 2^64 - 1):
  // 1.5 -> (1, 500000000), -1.5 -> (0, 0), 1e30 -> (18446744073709551615, 0).
  static Time from_float(double x);
  static constexpr Time from_u64(uint64_t s) { return {s, 0}; }
  static constexpr Time from_pair(uint64_t s, uint64_t ns) { return {s, ns}; }
  // parse_time_string, with any failure reported as InvalidData "invalid time string" (the
  // parser's own text is not passed on). What a String or Char value decodes through.
  static Result<Time> from_string(std::string_view s);
  // A time from a Value (record.h has the rules):
  //   String, Char      parse_time_string; a failure is "invalid time string"
  //   F32, F64          from_float
  //   U8 to U64         whole seconds
  //   Seq of 2 or more  (seconds, nanoseconds), each by the u64 rule; later elements ignored
  //   anything else     InvalidType or InvalidLength, expecting
  //                     "a string, float, an unsigned integer, or a 2-element array"
  static tl::expected<Time, ValueDeError> from_value(Value v);
  // The same from the MessagePack item at the decoder's position (a non-UTF-8 str is a byte
  // string; an array of more than two items fails with "array had incorrect length, expected 2").
  static msgpack::DecodeResult<Time> from_msgpack(msgpack::Decoder& d);

  // Seconds plus nanoseconds / 1e9: the F64 a Time is encoded as.
  double as_secs_f64() const;

  bool operator==(const Time&) const = default;
};

// Parses a time text:
// 1. A whole text that is a decimal float (optional sign, digits, optional fraction, optional
//    exponent; inf, infinity and nan in any letter case with optional sign) is seconds, by the
//    float rule of Time::from_float: "12.25" -> (12, 250000000), "2021" -> 2021 s, "inf" ->
//    (2^64 - 1, 0), "nan" -> (0, 0).
// 2. Anything else goes to parse_date_time with the current UTC time of day as default; instants
//    before the epoch give 0 seconds (the nanoseconds are kept).
// Failure: InvalidData with the date parser's text.
Result<Time> parse_time_string(std::string_view s);

// An instant found by the date parser; sec may be negative, nsec is below one second.
struct DateTimeInstant {
  int64_t sec = 0;
  uint32_t nsec = 0;
  bool operator==(const DateTimeInstant&) const = default;
};

// The date parser. Accepted notations (ASCII digits, fixed widths):
//   YYYY-MM-DD<sep>hh:mm[:ss[.f]][<zone>]
//   YYYY-MM-DD
// where <sep> is 'T', 't' or a blank; f is one or more digits (read to the nanosecond, further
// digits dropped); <zone> is 'Z', 'z', +hh:mm, -hh:mm, +hhmm or -hhmm. A text with a zone is
// read in it; one without is read in the local time zone of the C library (TZ), letting it
// resolve daylight-saving time; a date alone takes `default_time_of_day` (from midnight, below
// 24 h) in the local time zone. Fields are range-checked (no leap second).
tl::expected<DateTimeInstant, std::string> parse_date_time(
    std::string_view s, std::chrono::nanoseconds default_time_of_day);

// The check every duration given in float seconds passes first. Nothing when x is usable (zero,
// including -0.0, or above, and finite); otherwise, tested in this order:
//   x < 0 (also -inf)  "negative duration not allowed: <x>"
//   NaN                "nan duration not allowed: NaN"
//   +inf               "infinite duration not allowed: inf"
// with x in its shortest decimal form without exponent (shortest_float_text).
std::optional<std::string> check_duration_seconds(double x);

// check_duration_seconds, then x seconds rounded to the nearest nanosecond, ties to the even
// nanosecond, computed exactly on the float's binary value. 2^64 seconds or more fail with
// "cannot convert float seconds to Duration: value is either too big or NaN".
tl::expected<Duration, std::string> duration_from_secs(double x);

// A deadline: a start instant of the monotonic clock and a budget.
struct Deadline {
  std::chrono::steady_clock::time_point start;
  Duration budget;

  static Deadline starting_now(Duration budget) {
    return {std::chrono::steady_clock::now(), budget};
  }
  // time_left of this deadline.
  Result<Duration> remaining() const;
  Result<Duration> remaining(std::chrono::steady_clock::time_point now) const;
};

// The budget minus the time passed since the start (a clock reading before the start counts as
// no time passed); zero when exactly the budget has passed; Error(Timeout) without a message when
// more has passed. The second form takes the clock reading, for tests and for callers that
// already hold one.
Result<Duration> time_left(const Deadline& d);
Result<Duration> time_left(const Deadline& d, std::chrono::steady_clock::time_point now);

}  // namespace orn
