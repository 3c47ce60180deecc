// PLC symbols by handle: the entries the controller keeps for the symbols it uses (an ADS handle
// and the symbol's type information), their process-wide cache, and reads of symbol values, one
// at a time or many in one sum-up read.
//
// A handle number means a symbol only for as long as the PLC (and the bridge process that asked
// for it) keeps it: once given back, or once the bridge has been out of reach, the PLC may give
// the same number to another symbol. So:
// - every request that carries handles holds the map's use (shared) from taking the numbers out
//   of their entries until the bridge has answered; a release takes the numbers out of their
//   entries first, then waits until nothing uses the map (exclusive) before it sends them, so that
//   no request carries a number after it was given back, and each number goes back at most once;
// - only evidence that the bridge is another process now makes the controller forget: a call the
//   bus could not deliver, the bridge's "ready" on the node bus, or a new handle whose number an
//   entry still holds. Every handle held is then forgotten without being given back: what the
//   PLC gave out before may mean something else after it. A bridge that answers late, or with
//   an error (a ping finding the PLC stopped), is the same process and keeps its handles. A
//   handle taken out for a release, or being made, when such a change comes is forgotten too: a
//   release goes out only if no loss came since its handles were taken, a new handle is cached
//   only if none came since it was asked for (SymbolHandleMap::generation);
// - a request sends each handle it reads from its entry at once; a series of single writes reads
//   each item's handle just before its own write;
// - an operation that finds its entry without a handle, or whose request the PLC refuses because
//   it no longer knows the handle (1808, 1809: forgotten and given back), makes the entry again
//   and sends its request once more, within the same operation.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/runtime/sync.h"
#include "orn-common/value.h"
#include "svc/kessop/src/ads_value.h"
#include "svc/kessop/src/replies.h"
#include "svc/kessop/src/symbol_entry.h"
#include "svc/kessop/src/symbol_handle.h"

namespace kessop {

// The ADS codes by which the PLC says that it does not know a handle (any more): 1808, symbol not
// found (a handle it never gave or has released; a symbol gone from its program), and 1809, symbol
// version invalid (a handle made before an online change of its program).
inline constexpr uint32_t ADSERR_SYMBOL_NOT_FOUND = 1808;
inline constexpr uint32_t ADSERR_SYMBOL_VERSION_INVALID = 1809;
inline bool handle_unknown(uint32_t code) {
  return code == ADSERR_SYMBOL_NOT_FOUND || code == ADSERR_SYMBOL_VERSION_INVALID;
}
// The ADS code of a single request the bridge refused: it says "ADS error <code>" at the start of
// its error's message. None for any other failure (a timeout, a transport error).
std::optional<uint32_t> ads_error_code(const orn::Error& e);

// The cache of entries by symbol name, behind one lock held only for work in memory. Entries are
// never removed; every entry in it passed check_symbol_handle when it went in.
//
// The map also keeps the bridge's life as the controller knows it: a number that forget_all moves
// on. A handle made or taken out of its entry in one life is never sent in another: the bridge
// that comes back is a new process, and its PLC may give the same numbers to other symbols.
class SymbolHandleMap {
 public:
  using Use = orn::rt::SharedMutex::Guard;
  // Held by a request from taking handles out of entries until the bridge has answered it.
  asio::awaitable<Use> in_use() { return use_.lock_shared(); }
  // Returns once every request that held the use when it was called has been answered.
  asio::awaitable<void> until_unused();
  // How many releases wait in until_unused.
  size_t waiting_releases() const { return use_.exclusive_waiters(); }
  // Empties every entry that holds a handle, without giving the handles back, and starts a new
  // life of the bridge; how many entries held one.
  size_t forget_all();
  // The test of new handles asked for in the life `made_in`: when one of their numbers is still
  // held by an entry of the map, the bridge that gave it is not the process that gave the
  // entry's (one process never gives a number twice while it is held), so every entry is emptied
  // as by forget_all and the new handles belong to the new life. Returns the life to insert them
  // with: the new one then, else `made_in` (a loss since then still shows). `held` tells the
  // number found and its entry's name, for the log.
  struct Clash {
    uint32_t handle = 0;
    std::string name;
    size_t forgotten = 0;
  };
  uint64_t forget_all_if_held(std::span<const SharedSymbol> made, uint64_t made_in,
                              std::optional<Clash>& held);
  // The life of the bridge now: read before a handle is asked for or taken out of its entry.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Held by a creation of handles from before its request until its entries are in the map, so
  // that the final release (close) finds them.
  asio::awaitable<Use> making() { return making_.lock_shared(); }
  // Makes the map refuse every creation from now on (closed), then returns once the creations
  // under way have put their entries in: the start of the final release of the service's life,
  // after which no handle is made.
  asio::awaitable<void> close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Open again after close: only for tests, which go on in the same process.
  void reopen() { closed_.store(false, std::memory_order_release); }

  // The entry of `name`, or null.
  SharedSymbol find(std::string_view name) const;
  // Puts `entry`, whose handle was asked for in the life `made_in`, under its name unless an
  // entry that still holds a handle is there; returns the entry the map holds afterwards (`entry`,
  // or the one that was there first). When the bridge has been lost since `made_in`, the entry's
  // handle is forgotten instead (taken out, never given back: which process gave it is not known)
  // and the result is null.
  SharedSymbol insert_if_absent(SharedSymbol entry, uint64_t made_in);
  // Every entry, in no defined order.
  std::vector<SharedSymbol> entries() const;
  size_t size() const;

 private:
  // The slot of `name`: where its entry is, or the free slot where it would go. With mu_ held.
  size_t slot_of(std::string_view name) const;
  // The entry holding `handle`, or null. With mu_ held.
  const SymbolHandle* holder(uint32_t handle) const;
  // Indexes `entry` by its handle. With mu_ held.
  void index(const SharedSymbol& entry);
  size_t forget_all_locked();

  mutable std::mutex mu_;
  // Open addressing over a power-of-two table, probed in order from the name's hash; a free slot
  // holds no entry. Nothing is ever taken out, so a search ends at the first free slot. An entry
  // costs its slot, not a node and a bucket of its own.
  std::vector<SharedSymbol> slots_;
  size_t size_ = 0;
  // The entries by handle number, open addressing as above from the number's hash. An entry whose
  // handle has been taken out keeps its slot until another takes it over or the table is made
  // anew, so that no search stops short of an entry further on.
  std::vector<SharedSymbol> by_handle_;
  size_t by_handle_used_ = 0;
  // Moved on by forget_all with mu_ held, so that an insert sees it move or not at all.
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> closed_{false};
  orn::rt::SharedMutex use_;
  orn::rt::SharedMutex making_;
};

// Never destroyed: tasks still running while the process ends may use it.
inline SymbolHandleMap& SYMBOL_HANDLES = *new SymbolHandleMap;

// Handles and type information for many names in two bridge calls (GET_SYMINFO_BYNAME_EX, then
// GET_SYMHANDLE_BYNAME, each through ads_sum_write_read), one entry per position up to the
// shortest of names, information results and handle results. No validity test here: a symbol the
// PLC does not know has handle 0 and type ADST_MARK_NOT_FOUND. A failed call is IOError
// "write_read_multi GET_SYMINFO_BYNAME_EX: <error>" (resp. GET_SYMHANDLE_BYNAME). No names: no
// call.
asio::awaitable<orn::Result<std::vector<SharedSymbol>>> create_handles(
    std::span<const std::string_view> names);
asio::awaitable<orn::Result<std::vector<SharedSymbol>>> create_handles(
    std::span<const std::string> names);

// IOError "<name> handle not created", "<name> type not supported", "<name> not found" or
// "<name> type unsupported implementation", tested in this order; nothing when usable.
orn::Result<void> check_symbol_handle(const SymbolHandle& entry);

// The entry of each name, in order: the cached one while it holds a handle, else one made now
// (one create_handles for all the names without one) that passes check_symbol_handle and is cached.
// A cached entry without a handle (released, or forgotten by the PLC) counts as missing and is
// made again. When another task cached a live entry of the name meanwhile, that entry wins and the
// handle made here is given back to the PLC. Per name: the entry, or check_symbol_handle's error
// (the refused entry's handle given back), or FunctionFailed "unable to create ADS handle" when
// the bridge answered no entry for it. The whole fails with create_handles' error. The names are
// expected distinct. A handle made while the bridge was gone or restarted (forget_all) is
// forgotten, never cached nor given back: "<name> handle not created". Once the map is closed
// nothing is made: every name without a handle fails with "<name> handle not created". Called
// without the use.
asio::awaitable<orn::Result<std::vector<orn::Result<SharedSymbol>>>> resolve_handles(
    std::span<const std::string> names);

// resolve_handles of one name, its error as the whole's.
asio::awaitable<orn::Result<SharedSymbol>> get_handles(std::string_view name);

// An entry whose handle the PLC said it does not know (the caller keeps it alive), the handle the
// request used, and the code.
struct LostHandle {
  const SymbolHandle* entry = nullptr;
  uint32_t handle = 0;
  uint32_t code = 0;
};

// Empties each entry that still holds the handle its request used, logs it (one warn line under
// "orn_kessop::adsbr" for all: "<name>: the PLC does not know its handle any more (ADS error
// <code>); a new one is made on next use", or "<name> and <n> other symbols: the PLC does not
// know their handles any more ..."), and gives the handles taken back in one release once no
// request uses them, a release whose failure is dropped: the PLC has forgotten them already. The
// entries stay where they are without a handle, which is what makes their next user create them
// again.
asio::awaitable<void> forget_handles(std::span<const LostHandle> lost);

// When the bridge is gone or has restarted (`why`): forgets every handle held (forget_all), logged
// at warn level under "orn_kessop::adsbr" when there were any.
void forget_all_handles(std::string_view why);

// SymbolHandleMap::forget_all_if_held, logged at warn level under "orn_kessop::adsbr" when a
// number was still held.
uint64_t forget_all_if_held(std::span<const SharedSymbol> made, uint64_t made_in);

// One request through the handle of `entry`: `send` is given the handle and awaited under the
// map's use, so that the handle cannot be given back meanwhile. Its error is the bridge's own,
// whose "ADS error <code>" tells whether the PLC knows the handle. When the entry holds no handle,
// or the PLC no longer knows it (forget_handles), the entry is made again (get_handles, into
// `entry`) and the request sent once more; once only, and not once the service stops (a handle
// made then would outlive its final release). A failed request comes back as IOError "<what>"
// and its error's text; the entry's making as its own error, and no handle at all as
// "<name> handle not created".
using HandleRequest = std::function<asio::awaitable<orn::Result<void>>(uint32_t handle)>;
asio::awaitable<orn::Result<void>> through_handle(SharedSymbol& entry, std::string_view what,
                                                  const HandleRequest& send);

// One `read` of the symbol's read size (through_handle), decoded by its type. A failed call or a
// reply that does not decode: IOError "read_exact RW_SYMVAL_BYHANDLE: <error>"; a reply of another
// length than the read size: IOError "truncated data received", as in read_symbols.
asio::awaitable<orn::Result<orn::Value>> read_symbol(SharedSymbol& entry);

// One su_read for all entries, whatever BULK_ALLOW says (SymbolReader). A failed call: IOError
// "read_multi RW_SYMVAL_BYHANDLE: <error>". Otherwise one result per entry, up to the shorter of
// entries and reply: IOError "read error: <code>", "no data received", "truncated data
// received" (a length other than the read size), or the decoded value. No entries: no call.
asio::awaitable<orn::Result<std::vector<orn::Result<orn::Value>>>> read_symbols(
    std::span<const SharedSymbol> entries);

// The results of one read_symbols by position, up to the shorter of entries and reply, kept
// compact for a caller that reads many symbols again and again: a value per position (Unit where
// the entry failed) and the errors of the positions that failed, in position order.
struct ReadResults {
  std::vector<orn::Value> values;
  std::vector<std::pair<uint32_t, orn::Error>> errors;

  size_t size() const { return values.size(); }
  void clear() {
    values.clear();
    errors.clear();
  }
  void add(orn::Result<orn::Value> r) {
    if (r) {
      values.push_back(std::move(*r));
    } else {
      errors.emplace_back(static_cast<uint32_t>(values.size()), std::move(r.error()));
      values.push_back(orn::Value::unit());
    }
  }
  // Takes the result at `i` out, leaving its place to be filled again.
  orn::Result<orn::Value> take(size_t i);
  // Puts `r` in the place of the result at `i`.
  void replace(size_t i, orn::Result<orn::Value> r);
};

// read_symbols for a caller that reads the same entries on every turn (the puller): the request is
// encoded once and sent again for as long as the entries' handles stay the same, and the reply's
// data are decoded into buffers kept from read to read.
class SymbolReader {
 public:
  // The results into `out` (cleared first), or the error of the whole. Entries that held no
  // handle, or whose handle the PLC no longer knew (forget_handles), are made again
  // (resolve_handles; not once the service stops) and read again in a second su_read of only
  // them, whose results take their places: a failed making or second read leaves them failed.
  // The entries in the caller's list stay as they are; the new ones are in SYMBOL_HANDLES.
  asio::awaitable<orn::Result<void>> read(std::span<const SharedSymbol> entries, ReadResults& out);

 private:
  // One su_read of `entries` into `out` under the map's use; the positions that held no handle or
  // whose handle the PLC no longer knew into lost_, those handles forgotten.
  asio::awaitable<orn::Result<void>> read_once(std::span<const SharedSymbol> entries,
                                               ReadResults& out);
  // The entries at lost_ made again and read again into their places of `out`.
  asio::awaitable<void> read_again(std::span<const SharedSymbol> entries, ReadResults& out);
  // The request for `entries`, encoded again when a handle or a read size changed.
  orn::Result<void> prepare(std::span<const SharedSymbol> entries);

  // Handle and read size by position (a read size fits 32 bits: a larger one refuses the entry).
  std::vector<std::pair<uint32_t, uint32_t>> sent_;
  std::shared_ptr<const Bytes> request_;
  Bytes data_;                  // one item's data
  std::vector<uint32_t> lost_;  // positions
};

// Gives the entries' handles back to the PLC (RELEASE_SYMHANDLE items, one ads_sum_write, sent
// once no request uses them), skipping handles of 0; each handle is taken out of its entry first,
// so that no request takes it up again and no other release sends it too. The handles stay 0
// whatever the outcome: a failed release is dropped, and what it held is forgotten, never sent
// again (by then it may be another symbol's). No handles: no call. Nothing is sent either when
// the bridge is lost (forget_all) before the release goes out; without BULK_ALLOW, the handles
// after such a loss are not sent. The bridge's answer is awaited for TIMEOUT, or for `within`
// in all (from the start, the wait for the requests under way included). How many handles taken
// out were not confirmed given back (a failed or late release, or a loss).
asio::awaitable<size_t> release_entries(std::span<const SharedSymbol> entries,
                                        std::optional<orn::Duration> within = std::nullopt);
// The same for entries outside the map whose handles were asked for in the life `made_in`
// (SymbolHandleMap::generation): forget_all cannot reach them, so a loss since their making
// counts.
asio::awaitable<size_t> release_entries(std::span<const SharedSymbol> entries, uint64_t made_in,
                                        std::optional<orn::Duration> within = std::nullopt);

}  // namespace kessop
