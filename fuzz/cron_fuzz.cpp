// Cron expressions come from configuration: any text must be refused with a reason or give a
// schedule whose next times are found quickly and always lie ahead, across changes of the clock.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orn-common/cron.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = orn::Schedule::parse(text);
  if (!s) {
    if (!s.error().message || !s.error().message->starts_with("Invalid expression: ")) {
      std::abort();
    }
    return 0;
  }
  using std::chrono::system_clock;
  // Just before a spring-forward, just before a fall-back, and the edges of the clock.
  const system_clock::time_point starts[] = {
      system_clock::from_time_t(1711846800 - 7200), system_clock::from_time_t(1729990800 - 7200),
      system_clock::time_point::min(), system_clock::time_point::max() - std::chrono::hours(1)};
  for (auto t : starts) {
    for (int i = 0; i < 4; ++i) {
      const auto next = s->next_after(t);
      if (!next) break;
      if (*next <= t) std::abort();
      t = *next;
    }
  }
  return 0;
}
