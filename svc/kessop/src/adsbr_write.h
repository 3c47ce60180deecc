// Writes of PLC symbols by handle (RW_SYMVAL_BYHANDLE), their verification by reading back, the
// retry rule of the writes, and the liveness probe of the PLC.
//
// Two time limits meet here: every bridge request runs under the bridge calls' own TIMEOUT, while
// the timeout given to a write bounds only its deadline tests and the verification wait. The
// deadline is tested at fixed points, never during a request, so a write can end later than its
// timeout.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/time_value.h"
#include "orn-common/value.h"
#include "svc/kessop/src/adsbr_read.h"

namespace kessop {

// The clock the write deadlines read; tests pass their own.
using NowFn = std::chrono::steady_clock::time_point (*)();
inline std::chrono::steady_clock::time_point steady_now() {
  return std::chrono::steady_clock::now();
}

// A symbol name and the value to write to it.
struct WritePair {
  std::string name;
  std::shared_ptr<const orn::Value> value;
};

// The wait between a verified write and its read-back: none without a delay; the whole delay
// when the time since `deadline` started plus the delay is below its budget; otherwise Timeout at
// once. Timeout too when the deadline has passed after the wait.
asio::awaitable<orn::Result<void>> verification_wait(const orn::Deadline& deadline,
                                                     const std::optional<orn::Duration>& delay);

// Writes `value` to the symbol with one `write`; with `verify`, waits (VERIFY_DELAY) and reads it
// back. The value the symbol must read back as is computed before anything is written, and so is
// the encoded value: their errors come back unchanged with nothing written. A failed write is
// IOError "write RW_SYMVAL_BYHANDLE <error>"; a read-back that fails comes back unchanged, one
// that differs is FunctionFailed "value mismatch". The write and the read-back each go through
// through_handle: an entry without a handle, or whose handle the PLC no longer knows, is made
// again into `entry` on the way.
asio::awaitable<orn::Result<void>> write_symbol(SharedSymbol& entry, const orn::Value& value,
                                                orn::Duration timeout, bool verify);

// Writes many values in one sum-up write (or one write each without BULK_ALLOW, each taking its
// handle from its entry just before it is sent) and returns the names that were not confirmed,
// without duplicates: symbols the PLC has no usable handle for, values that do not encode (or, with
// `verify`, have no value to read back as; these are not written), non-zero item codes, items the
// reply carries no code for, and with `verify` read-back results that fail, are missing or differ.
// Symbols whose handle went away on the way (given back meanwhile, or no longer known by the PLC:
// forget_handles) are made again and written once more, in a second sum-up write; the read-back
// makes them again as SymbolReader does. Errors of the whole: those of create_handles, Timeout when
// the deadline passed before writing, IOError "write_multi RW_SYMVAL_BYHANDLE <error>" when a write
// call failed, and the read-back call's own error.
asio::awaitable<orn::Result<std::vector<std::string>>> write_symbols(
    std::span<const WritePair> pairs, orn::Duration timeout, bool verify);

// The retry rule: up to retries + 1 attempts under one deadline of `timeout`, each given the time
// left, none started once the deadline has passed; the first success is returned; a failed
// attempt after which the deadline has passed gives Timeout (its own error dropped); after the
// last attempt its error. No pause between attempts.
template <class T, class Attempt>
asio::awaitable<orn::Result<T>> with_retries(orn::Duration timeout, uint8_t retries,
                                             Attempt attempt, NowFn now = steady_now) {
  const orn::Deadline deadline{now(), timeout};
  orn::Result<T> last = orn::fail(orn::Error::timeout());
  for (unsigned i = 0; i <= retries; ++i) {
    auto left = deadline.remaining(now());
    if (!left) co_return orn::fail(std::move(left.error()));
    last = co_await attempt(*left);
    if (last) co_return last;
    if (auto after = deadline.remaining(now()); !after) {
      co_return orn::fail(std::move(after.error()));
    }
  }
  co_return last;
}

// var.set: resolves the name (get_handles) and writes with the retry rule.
asio::awaitable<orn::Result<void>> set_symbol(std::string_view name, const orn::Value& value,
                                              orn::Duration timeout, bool verify, uint8_t retries,
                                              NowFn now = steady_now);

// var.set_bulk: InvalidData "names/values seq len mismatch" when the lists differ in length.
// Otherwise the names not written, in request order (a name given twice and not written is
// listed twice): attempts of write_symbols on the pairs still pending, under the retry rule's
// deadline and count, tested before each attempt only; a failed attempt changes nothing.
asio::awaitable<orn::Result<std::vector<std::string>>> set_symbols(
    std::span<const std::string> names, std::span<const orn::Value> values, orn::Duration timeout,
    bool verify, uint8_t retries, NowFn now = steady_now);

// Unit actions: write_symbol under the retry rule, with `entry` the unit's, which keeps an entry
// made again on the way. While the service stops no handle is made: an attempt that finds none
// fails with "<name> handle not created".
asio::awaitable<orn::Result<void>> write_symbol_with_retries(SharedSymbol& entry,
                                                             const orn::Value& value,
                                                             orn::Duration timeout, bool verify,
                                                             uint8_t retries,
                                                             NowFn now = steady_now);

// The PLC's ADS state through the bridge's `ping`. A state other than 5 (run) fails with
// FunctionFailed "ADS state: <state> (not ready)" when CHECK_READY is set. A ping that is slow or
// answered with an error keeps every symbol handle: only a call not delivered forgets them.
asio::awaitable<orn::Result<uint16_t>> ads_ping();

}  // namespace kessop
