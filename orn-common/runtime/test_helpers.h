// Helpers for the tests of asynchronous code (included by *_test.cpp files only).
#pragma once

#include <optional>

#include "orn-common/error.h"

namespace orn::rt {

// The error of a result, or nothing when it holds a value; comparable in test expectations
// (Result<void> itself is not).
template <class T>
std::optional<Error> error_of(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace orn::rt
