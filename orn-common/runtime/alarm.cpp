/*
 * Keeps the deadlines of one execution context in a binary heap and fires them from a single
 * timer. Setting and cancelling change the heap under the lock; the timer's handler takes out what
 * is due, arms for the next deadline and fires once the lock is released. Each alarm records its
 * heap index, so it can be taken out of the middle without a search.
 */
#include "orn-common/runtime/alarm.h"

#include <utility>

#include "orn-common/runtime/wait_queue.h"

namespace orn::rt::detail {

asio::execution_context::id AlarmService::id;

AlarmService::AlarmService(asio::execution_context& ctx) : service(ctx) {
  timer_.emplace(static_cast<asio::io_context&>(ctx));
}

AlarmService::~AlarmService() = default;

void AlarmService::shutdown() {
  std::vector<std::shared_ptr<Alarm>> dropped;
  {
    std::lock_guard lock(mu_);
    shut_ = true;
    for (Alarm* a : heap_) {
      a->index_ = Alarm::kNotSet;
      dropped.push_back(std::move(a->self_));
    }
    heap_.clear();
    timer_.reset();
  }
  // Outside the lock: an alarm may own what takes it back in its destructor.
}

namespace {
thread_local asio::execution_context* own_context = nullptr;
thread_local AlarmService* own_alarms = nullptr;
}  // namespace

void enter_worker(asio::execution_context& ctx) {
  own_context = &ctx;
  // Cleared so that a thread which entered another context before does not keep that one's
  // service; alarms() fills it on first use.
  own_alarms = nullptr;
}

bool is_own_context(const asio::execution_context& ctx) { return &ctx == own_context; }

AlarmService& alarms(const asio::any_io_executor& ex) {
  auto& ctx = context_of(ex);
  if (!is_own_context(ctx)) return asio::use_service<AlarmService>(ctx);
  if (own_alarms == nullptr) own_alarms = &asio::use_service<AlarmService>(ctx);
  return *own_alarms;
}

void AlarmService::set(const std::shared_ptr<Alarm>& alarm, Clock::time_point when) {
  std::lock_guard lock(mu_);
  if (shut_) return;
  if (alarm->index_ != Alarm::kNotSet) remove_locked(alarm.get());  // set again: moved
  alarm->when_ = when;
  alarm->self_ = alarm;
  push_locked(alarm.get());
  // A later deadline can wait, since on_timer arms for the front of the heap after each expiry.
  if (when < armed_) arm_locked(when);
}

bool AlarmService::cancel(Alarm& alarm) {
  std::shared_ptr<Alarm> gone;
  std::lock_guard lock(mu_);
  if (alarm.index_ == Alarm::kNotSet) return false;
  // The timer stays armed even if this was the earliest alarm: it then finds nothing due and arms
  // for the new front.
  remove_locked(&alarm);
  gone = std::move(alarm.self_);
  // Released after the lock (declared first): the last reference may be the caller's own.
  return true;
}

std::size_t AlarmService::size() const {
  std::lock_guard lock(mu_);
  return heap_.size();
}

void AlarmService::arm_locked(Clock::time_point when) {
  armed_ = when;
  // A wait that this replaces completes with operation_aborted and is ignored.
  timer_->expires_at(when);
  timer_->async_wait([this](std::error_code ec) { on_timer(ec); });
}

void AlarmService::on_timer(std::error_code ec) {
  if (ec) return;  // replaced by an earlier deadline, or the context is going
  std::vector<std::shared_ptr<Alarm>> due;
  {
    std::lock_guard lock(mu_);
    if (shut_) return;
    // The awaited time has passed; if it stayed here with the heap empty, set would see no later
    // deadline as earlier and would not arm the timer.
    armed_ = Clock::time_point::max();
    const auto now = Clock::now();
    while (!heap_.empty() && heap_.front()->when_ <= now) {
      Alarm* a = heap_.front();
      remove_locked(a);
      due.push_back(std::move(a->self_));
    }
    if (!heap_.empty()) arm_locked(heap_.front()->when_);
  }
  for (auto& a : due) a->fire();
}

// ---- the heap: earliest deadline at the front, each alarm knowing its place -----------------

void AlarmService::place(std::size_t i, Alarm* a) {
  heap_[i] = a;
  a->index_ = i;
}

void AlarmService::push_locked(Alarm* a) {
  heap_.push_back(a);
  a->index_ = heap_.size() - 1;
  sift_up(a->index_);
}

void AlarmService::remove_locked(Alarm* a) {
  const std::size_t i = a->index_;
  Alarm* last = heap_.back();
  heap_.pop_back();
  a->index_ = Alarm::kNotSet;
  // The slot at i went with pop_back, so there is nothing to refill.
  if (last == a) return;
  place(i, last);
  // The last alarm may come from another branch and belong above or below i. With deadlines 1, 10,
  // 2, 11, 12, 3, removing 11 puts 3 under 10, and it must move up.
  sift_up(i);
  sift_down(last->index_);
}

void AlarmService::sift_up(std::size_t i) {
  Alarm* a = heap_[i];
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!(a->when_ < heap_[parent]->when_)) break;
    place(i, heap_[parent]);
    i = parent;
  }
  place(i, a);
}

void AlarmService::sift_down(std::size_t i) {
  Alarm* a = heap_[i];
  const std::size_t n = heap_.size();
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && heap_[child + 1]->when_ < heap_[child]->when_) ++child;
    if (!(heap_[child]->when_ < a->when_)) break;
    place(i, heap_[child]);
    i = child;
  }
  place(i, a);
}

}  // namespace orn::rt::detail
