#include "orn-common/cron.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <limits>
#include <span>

namespace orn {

namespace {

using Bits = std::array<std::uint64_t, 3>;

bool has(const Bits& b, int i) { return (b[i >> 6] >> (i & 63)) & 1; }
void add(Bits& b, int i) { b[i >> 6] |= std::uint64_t(1) << (i & 63); }

constexpr std::string_view MONTH_NAMES[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                            "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::string_view DAY_NAMES[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

struct FieldSpec {
  std::string_view name;
  int min;
  int max;
  std::span<const std::string_view> names;  // names[i] stands for min + i
  bool question;                            // '?' allowed
};

constexpr int FIRST_YEAR = 1970;
constexpr int LAST_YEAR = 2099;

const FieldSpec FIELDS[] = {
    {"seconds", 0, 59, {}, false},
    {"minutes", 0, 59, {}, false},
    {"hours", 0, 23, {}, false},
    {"days of month", 1, 31, {}, true},
    {"months", 1, 12, MONTH_NAMES, false},
    {"days of week", 1, 7, DAY_NAMES, true},
    {"years", FIRST_YEAR, LAST_YEAR, {}, false},
};

struct Shorthand {
  std::string_view name;
  std::string_view fields;
};

constexpr Shorthand SHORTHANDS[] = {
    {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
    {"@weekly", "0 0 0 * * 1"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
    {"@hourly", "0 0 * * * *"},
};

Error invalid(std::string_view reason) {
  return Error::invalid_data(fmt::format("Invalid expression: {}", reason));
}
Error not_a_cron_expression() { return invalid("Invalid cron expression."); }
Error invalid_element(const FieldSpec& f, std::string_view item) {
  return invalid(fmt::format("{}: invalid element '{}'", f.name, item));
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto up = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
           return up(x) == up(y);
         });
}

// Up to 9 digits always fit an int; longer numbers are out of range of every field anyway.
int digits_value(std::string_view s) {
  if (s.size() > 9) return -1;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

Result<int> parse_value(const FieldSpec& f, std::string_view item, std::string_view token) {
  if (is_digits(token)) {
    const int v = digits_value(token);
    if (v < f.min || v > f.max) {
      return fail(
          invalid(fmt::format("{}: {} is out of range {}-{}", f.name, token, f.min, f.max)));
    }
    return v;
  }
  for (std::size_t i = 0; i < f.names.size(); ++i) {
    if (equal_ignoring_case(token, f.names[i])) return f.min + static_cast<int>(i);
  }
  return fail(invalid_element(f, item));
}

// One element of a field's list: `*`, `?`, a value or a range, with an optional step.
Result<void> parse_item(const FieldSpec& f, std::string_view item, Bits& bits) {
  const auto slash = item.find('/');
  const std::string_view base = item.substr(0, slash);
  int lo = f.min, hi = f.max, step = 1;
  if (base == "*" || base == "?") {
    if (base == "?" && !f.question) {
      return fail(invalid(
          fmt::format("{}: '?' is only allowed for days of month and days of week", f.name)));
    }
  } else if (const auto dash = base.find('-'); dash == std::string_view::npos) {
    auto v = parse_value(f, item, base);
    if (!v) return fail(std::move(v.error()));
    lo = *v;
    hi = slash == std::string_view::npos ? lo : f.max;  // "5/15": from 5 to the end
  } else {
    auto a = parse_value(f, item, base.substr(0, dash));
    if (!a) return fail(std::move(a.error()));
    auto b = parse_value(f, item, base.substr(dash + 1));
    if (!b) return fail(std::move(b.error()));
    lo = *a;
    hi = *b;
    if (lo > hi) return fail(invalid(fmt::format("{}: range '{}' runs backwards", f.name, item)));
  }
  if (slash != std::string_view::npos) {
    const std::string_view step_text = item.substr(slash + 1);
    if (!is_digits(step_text)) return fail(invalid_element(f, item));
    step = step_text.size() > 9 ? f.max - f.min + 1 : digits_value(step_text);
    if (step == 0) {
      return fail(invalid(fmt::format("{}: step must be at least 1 in '{}'", f.name, item)));
    }
  }
  for (int v = lo; v <= hi; v += step) add(bits, v - f.min);
  return {};
}

Result<Bits> parse_field(const FieldSpec& f, std::string_view text) {
  Bits bits{};
  for (;;) {
    const auto comma = text.find(',');
    if (auto r = parse_item(f, text.substr(0, comma), bits); !r) return fail(std::move(r.error()));
    if (comma == std::string_view::npos) return bits;
    text.remove_prefix(comma + 1);
  }
}

// Civil calendar arithmetic on the proleptic Gregorian calendar, days counted from 1970-01-01.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m;
  unsigned d;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  return m == 2 && leap ? 29 : DAYS[m - 1];
}

// 0 for Sunday; 1970-01-01 was a Thursday.
int weekday(std::int64_t days) { return static_cast<int>(((days % 7) + 11) % 7); }

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

constexpr std::int64_t DAY = 86400;

// The local time zone's offset from UTC in seconds at instant `u` (UNIX seconds).
std::int64_t offset_at(std::int64_t u) {
  const auto tt = static_cast<time_t>(u);
  struct tm tm {};
  // Fails only for years beyond an int, far outside the clock's range.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// The first instant in (a, b] whose offset is not `o`, given the offset at `a` is `o`. Changes
// of the clock are months apart, so sampling every 6 hours sees each one.
std::optional<std::int64_t> first_change(std::int64_t a, std::int64_t b, std::int64_t o) {
  constexpr std::int64_t STEP = 6 * 3600;
  for (std::int64_t lo = a; lo < b;) {
    std::int64_t hi = std::min(lo + STEP, b);
    if (offset_at(hi) != o) {
      while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        (offset_at(mid) == o ? lo : hi) = mid;
      }
      return hi;
    }
    lo = hi;
  }
  return std::nullopt;
}

}  // namespace

Result<Schedule> Schedule::parse(std::string_view expression) {
  std::string_view fields[8];
  std::size_t count = 0;
  for (std::size_t i = 0; i < expression.size();) {
    if (is_space(expression[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < expression.size() && !is_space(expression[end])) ++end;
    if (count == std::size(fields)) return fail(not_a_cron_expression());
    fields[count++] = expression.substr(i, end - i);
    i = end;
  }

  if (count == 1 && fields[0].starts_with('@')) {
    for (const auto& s : SHORTHANDS) {
      if (equal_ignoring_case(fields[0], s.name)) {
        auto r = parse(s.fields);
        if (r) r->expression_ = std::string(expression);
        return r;
      }
    }
    return fail(not_a_cron_expression());
  }
  if (count != 6 && count != 7) return fail(not_a_cron_expression());

  Schedule s;
  Bits* targets[] = {&s.seconds_, &s.minutes_,  &s.hours_, &s.days_,
                     &s.months_,  &s.weekdays_, &s.years_};
  for (std::size_t i = 0; i < count; ++i) {
    auto bits = parse_field(FIELDS[i], fields[i]);
    if (!bits) return fail(std::move(bits.error()));
    *targets[i] = *bits;
  }
  s.any_year_ = count == 6;
  s.every_hour_ = true;
  for (int h = 0; h < 24; ++h) s.every_hour_ = s.every_hour_ && has(s.hours_, h);
  s.expression_ = std::string(expression);
  return s;
}

// The first matching wall time at or after `from`, both in seconds of local civil time since
// 1970-01-01 00:00. The calendar repeats every 400 years, so a search that long without a
// match means there is none.
std::optional<std::int64_t> Schedule::next_civil(std::int64_t from) const {
  const std::int64_t from_day = floor_div(from, DAY);
  const std::int64_t sod = from - from_day * DAY;
  auto [y, m, d] = civil_from_days(from_day);
  int h = static_cast<int>(sod / 3600), mi = static_cast<int>(sod / 60 % 60),
      s = static_cast<int>(sod % 60);
  const std::int64_t last_year = any_year_ ? y + 400 : LAST_YEAR;
  for (; y <= last_year; ++y, m = 1, d = 1, h = mi = s = 0) {
    if (!any_year_ && (y < FIRST_YEAR || !has(years_, static_cast<int>(y - FIRST_YEAR)))) continue;
    for (; m <= 12; ++m, d = 1, h = mi = s = 0) {
      if (!has(months_, static_cast<int>(m) - 1)) continue;
      const unsigned month_days = days_in_month(y, m);
      for (; d <= month_days; ++d, h = mi = s = 0) {
        if (!has(days_, static_cast<int>(d) - 1)) continue;
        const std::int64_t day = days_from_civil(y, m, d);
        if (!has(weekdays_, weekday(day))) continue;
        for (; h < 24; ++h, mi = s = 0) {
          if (!has(hours_, h)) continue;
          for (; mi < 60; ++mi, s = 0) {
            if (!has(minutes_, mi)) continue;
            for (; s < 60; ++s) {
              if (has(seconds_, s)) return day * DAY + h * 3600 + mi * 60 + s;
            }
          }
        }
      }
    }
  }
  return std::nullopt;
}

// The first fire instant at or after `u` (UNIX seconds). The timeline is walked in stretches of
// one UTC offset: within a stretch wall time and instant move together, so the next matching
// wall time gives the instant directly unless the clock changes before it.
std::optional<std::int64_t> Schedule::next_instant(std::int64_t u) const {
  std::int64_t o = 0;
  // Wall times below `repeat_end` were already passed before a fall-back and are not fired
  // again (unless every hour fires, see the header); the lowest value stands for none.
  constexpr std::int64_t NO_REPEAT = std::numeric_limits<std::int64_t>::min();
  std::int64_t repeat_end = NO_REPEAT;
  auto start_at = [&](std::int64_t at) {
    u = at;
    o = offset_at(u);
    repeat_end = NO_REPEAT;
    if (every_hour_) return;
    const std::int64_t before = offset_at(u - DAY);
    if (before > o) {
      if (auto change = first_change(u - DAY, u, before)) repeat_end = *change + before;
    }
  };
  auto cross = [&](std::int64_t change) {
    const std::int64_t after = offset_at(change);
    if (!every_hour_ && after < o) {
      repeat_end = change + o;
    } else {
      repeat_end = NO_REPEAT;
    }
    u = change;
    o = after;
  };

  start_at(u);
  // Each pass crosses one change of the clock or jumps close to the next match; real zones
  // change a few times a year, so this bound is never reached.
  for (int pass = 0; pass < 1000; ++pass) {
    const std::int64_t from = std::max(u + o, repeat_end);
    const auto wall = next_civil(from);
    if (!wall) return std::nullopt;
    const std::int64_t w = *wall - o;
    if (w - u > 3 * DAY) {
      // Far ahead: handle a change right here, else jump to two days before the match. No
      // offset differs from another by two days, so nothing in between can match.
      if (auto change = first_change(u, u + 2 * DAY, o)) {
        cross(*change);
      } else {
        start_at(w - 2 * DAY);
      }
      continue;
    }
    const auto change = first_change(u, w, o);
    if (!change) return w;
    cross(*change);
  }
  return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> Schedule::next_after(
    std::chrono::system_clock::time_point t) const {
  using namespace std::chrono;
  // Follow changes of TZ; localtime_r alone does not look at it again.
  tzset();
  const std::int64_t after = floor<seconds>(t.time_since_epoch()).count();
  const auto at = next_instant(after + 1);
  constexpr std::int64_t LAST = duration_cast<seconds>(system_clock::duration::max()).count();
  if (!at || *at > LAST) return std::nullopt;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(*at)));
}

}  // namespace orn
