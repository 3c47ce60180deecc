// A stack that keeps its first N elements inline and spills to the heap only beyond them: the
// explicit stacks of the iterative MessagePack walkers, which rarely go deeper than a few levels.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

namespace orn::detail {

template <class T, size_t N>
class InlineStack {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& back() { return data()[size_ - 1]; }
  void push_back(const T& v) {
    if (!spilled_ && size_ < N) {
      inline_[size_++] = v;
      return;
    }
    spill_push(v);
  }
  // A new top element to be filled in field by field (a whole-element copy of fields just stored
  // one by one would wait on those stores).
  T& emplace_back() {
    if (!spilled_ && size_ < N) return inline_[size_++];
    spill_push(T{});
    return back();
  }
  void pop_back() { --size_; }

 private:
  T* data() { return spilled_ ? heap_.data() : inline_; }
  [[gnu::noinline]] void spill_push(const T& v) {
    if (!spilled_) {
      heap_.assign(inline_, inline_ + size_);
      spilled_ = true;
    }
    heap_.resize(size_);
    heap_.push_back(v);
    ++size_;
  }

  T inline_[N];
  std::vector<T> heap_;
  size_t size_ = 0;
  bool spilled_ = false;
};

}  // namespace orn::detail
