// Internal building block of the runtime's time limits: deadlines kept by one timer per execution
// context instead of a timer of their own.
//
// Setting or taking back an alarm is a short lock and a heap operation; the context's one timer
// is armed anew only when an alarm is due before the earliest one it is armed for. A time limit
// that is met (the usual case) therefore costs no timer operation, no handler and no exception:
// its alarm is taken back before it is due. A due alarm fires on a worker thread, outside the
// service's lock.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace orn::rt {
// As in runtime.h, which includes this header through wait_queue.h.
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
}  // namespace orn::rt

namespace orn::rt::detail {

class AlarmService;

// One deadline. Owned by shared references; the service keeps one while the alarm is set.
class Alarm {
 public:
  Alarm() = default;
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  virtual ~Alarm() = default;

 protected:
  // Runs at most once, when the deadline passes before the alarm is taken back: on a worker
  // thread of the context, with no lock of the service held.
  virtual void fire() = 0;

 private:
  friend class AlarmService;
  static constexpr std::size_t kNotSet = static_cast<std::size_t>(-1);
  Clock::time_point when_{};
  std::size_t index_ = kNotSet;  // its place in the service's heap; guarded by the service's lock
  std::shared_ptr<Alarm> self_;  // the service's reference while set
};

class AlarmService : public asio::execution_context::service {
 public:
  using key_type = AlarmService;
  static asio::execution_context::id id;

  // The context must be an io_context (every runtime is one).
  explicit AlarmService(asio::execution_context& ctx);
  ~AlarmService() override;
  void shutdown() override;

  // Sets `alarm` to fire at `when` (an alarm already set is moved there); a deadline already
  // passed fires at the next turn of the timer.
  void set(const std::shared_ptr<Alarm>& alarm, Clock::time_point when);
  // Takes the alarm back; false when it has fired (or is firing) or was never set.
  bool cancel(Alarm& alarm);
  // How many alarms are set.
  std::size_t size() const;

 private:
  void arm_locked(Clock::time_point when);
  void on_timer(std::error_code ec);
  void push_locked(Alarm* a);
  void remove_locked(Alarm* a);
  void sift_up(std::size_t i);
  void sift_down(std::size_t i);
  void place(std::size_t i, Alarm* a);

  mutable std::mutex mu_;
  std::vector<Alarm*> heap_;  // earliest first
  std::optional<asio::steady_timer> timer_;
  Clock::time_point armed_ = Clock::time_point::max();  // what the timer waits for
  bool shut_ = false;
};

AlarmService& alarms(const asio::any_io_executor& ex);

// Called by a runtime's worker thread before it runs `ctx`, which outlives the thread: the thread
// then looks the services of its own context up once (asio's lookup takes the context's lock
// every time), the alarm service here and the wait registry (wait_queue.h).
void enter_worker(asio::execution_context& ctx);
// Whether the calling thread is a worker of `ctx`.
bool is_own_context(const asio::execution_context& ctx);

}  // namespace orn::rt::detail
