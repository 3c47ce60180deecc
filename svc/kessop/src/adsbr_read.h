// PLC symbols by handle: the entries the controller keeps for the symbols it uses (an ADS handle
// and the symbol's type information), their process-wide cache, and reads of symbol values, one
// at a time or many in one sum-up read.
//
// A handle number means a symbol only in the life in which it was given: that of the bridge
// process that asked for it, and of the PLC program that gave it. A new process numbers its
// handles from the start again; an online change drops every handle and may give the numbers
// out again. So:
// - every request that carries handles holds the map's gate shared, from reading the numbers out
//   of their entries until the bridge has answered and the answer has been judged; a creation of
//   handles, with the test of the numbers it gets back, holds the gate alone and so waits for the
//   requests under way and keeps new ones back. No number is sent while the bridge may be giving
//   it out again, and a number given out again is seen before anything is sent with it;
// - a new life starts on evidence that the bridge is another process or that the PLC's program
//   changed, and only then: a call the bus could not deliver; the bridge's "ready" on the node bus
//   (unless it announces the process whose answers began the life); numbers the bridge no longer
//   knows (1808, 1809) or gives out again while an entry still holds them, when it knows none of
//   the others either. Every handle of the ended life is forgotten at once and never sent again,
//   not even in a release, with one exception: after 1809 alone the bridge is the same process and
//   knows every number it gave, so they are given back under the gate, before any creation can
//   give them out again. A bridge that answers late, or with an error (a ping finding the PLC
//   stopped), is the same process in the same life and keeps its handles;
// - numbers the bridge no longer knows while it still knows others (the same request's, or those
//   of every other entry, asked at once with the gate alone) are a change of the PLC's program
//   that dropped some handles only (a partial online change): the entries that lost theirs are
//   emptied, the numbers answered 1809 given back, and every other handle is kept;
// - a creation's request for handles whose answer does not come within TIMEOUT may still have been
//   carried out: the creation waits for the answer with the gate alone, so that no request carries
//   a number the bridge may have handed out meanwhile, and judges it as one in time. It gives up on
//   a sign of a new life, or once the bridge has answered requests sent after it while it waited
//   twice TIMEOUT: then which numbers the bridge gave is not known, every handle held is
//   forgotten, and an answer that still comes has its numbers given back;
// - a release waits for the requests under way, takes its numbers out of their entries, and
//   sends them under the gate shared, in the life they were taken in, each number once;
// - an operation that finds its entry without a handle, or whose request met 1808 or 1809, makes
//   the entry again and sends its request once more, within the same operation.
//
// The gate is taken by each task once at a time: a task that holds it never takes it again (a
// build with assertions refuses that take instead of letting it wait for itself).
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

// An entry whose handle the PLC said it does not know (the caller keeps it alive), the handle the
// request used, and the code; or, with code 0, an entry holding a number the bridge has just given
// to a new handle.
struct LostHandle {
  const SymbolHandle* entry = nullptr;
  uint32_t handle = 0;
  uint32_t code = 0;
};

// The cache of entries by symbol name, behind one lock held only for work in memory. Entries are
// never removed; every entry in it passed check_symbol_handle when it went in.
//
// The map also keeps the life of the bridge as the controller knows it: a number that moves on at
// every sign of a new bridge process or PLC program, when every entry holding a handle is emptied.
// Every handle an entry holds is therefore of the current life.
class SymbolHandleMap {
 public:
  using Guard = orn::rt::SharedMutex::Guard;
  // Held shared by a request from reading handles out of entries until its answer is judged.
  asio::awaitable<Guard> in_use() { return gate_.lock_shared(); }
  // Held alone by a creation of handles (until its entries are in, its answer awaited however
  // late), by a release while it takes its numbers out, by the judgement of numbers the bridge no
  // longer knows, and by the look at a bridge's "ready".
  asio::awaitable<Guard> alone() { return gate_.lock(); }
  // As alone(), given up at `deadline` (Timeout): for the stop, whose time is bounded.
  asio::awaitable<orn::Result<Guard>> alone_until(orn::rt::Clock::time_point deadline) {
    return gate_.lock_until(deadline);
  }
  // How many wait to hold the gate alone.
  size_t waiting_alone() const { return gate_.exclusive_waiters(); }

  // How the controller came to know the bridge process of the current life.
  enum class Found : uint8_t {
    announced,   // by its "ready", or it was there before the controller started
    by_answers,  // by its answers, or the absence of the one before: its "ready" may come later
  };
  // Starts a new life, its process found as `found` (none: the same process as before, under a
  // new PLC program): every entry that holds a handle is emptied without giving it back, its
  // number put into `taken` when given. How many entries held one.
  size_t forget_all(std::optional<Found> found, std::vector<uint32_t>* taken = nullptr);
  // The numbers of `lost` (unknown to the bridge, or given to a new handle) when the bridge knows
  // none of the others: when one of them is still held by its entry, nothing explains it but a new
  // life, which is started as by forget_all (found by answers, unless the PLC's program changed:
  // 1809 alone); the numbers emptied go into `taken`. Entries that no longer hold theirs were
  // emptied by a release or a new life already. What it found: how many entries it emptied (0:
  // nothing was left to explain), the first loss, whether the bridge is another process, and the
  // life begun.
  struct Loss {
    size_t forgotten = 0;
    const LostHandle* first = nullptr;
    bool another_process = false;
    uint64_t life = 0;
  };
  Loss forget_lost(std::span<const LostHandle> lost, std::vector<uint32_t>& taken);
  // The entries of `lost` emptied in the same life (the bridge knows other numbers of it): the
  // numbers answered 1809 go into `give_back`, those answered 1808 (unknown to the PLC) and those
  // given to a new handle are forgotten. How many entries still held theirs.
  size_t drop_lost(std::span<const LostHandle> lost, std::vector<uint32_t>& give_back);
  // The entries that hold a number of `made` (new handles), each with that number and code 0: a
  // number one bridge process gives only once while it is held, so each of them was dropped by
  // the PLC or is of another process.
  std::vector<LostHandle> holders_of(std::span<const SharedSymbol> made) const;
  // Whether an entry of the map holds `number`.
  bool holds(uint32_t number) const;
  // The bridge reported its start ("ready"): noted at once, before the look at it waits for the
  // gate, so that a creation awaiting a late answer with the gate alone sees it. How many so far.
  void note_report() { reports_.fetch_add(1, std::memory_order_acq_rel); }
  uint64_t reports() const { return reports_.load(std::memory_order_acquire); }
  // The bridge answered a call sent at `sent` (its result or an error reply of its own). The
  // latest such instant: a request sent after one that is still unanswered shows that one is
  // not merely queued behind others.
  void note_answered(orn::rt::Clock::time_point sent);
  orn::rt::Clock::time_point latest_answered() const {
    return orn::rt::Clock::time_point(
        orn::rt::Clock::duration(latest_answered_.load(std::memory_order_acquire)));
  }
  // The bridge reported its start ("ready"). When the current life was found by answers, this is
  // the announcement of its process, and every handle is kept (true). Otherwise a newer process
  // has started: a new life begins, announced, and every handle is forgotten (false; `forgotten`
  // tells how many).
  bool bridge_announced(size_t& forgotten);
  // The life of the bridge now: read before a handle is asked for or taken out of its entry.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Held shared by a creation of handles from before it takes the gate until its entries are in,
  // so that the final release (close) finds them without waiting for the requests under way.
  asio::awaitable<Guard> making() { return making_.lock_shared(); }
  // Makes the map refuse every creation from now on (closed), then returns once the creation under
  // way (if any) has put its entries in: the start of the final release of the service's life,
  // after which no handle is made. False when `deadline` came first (the creation still awaits
  // its answer).
  asio::awaitable<bool> close(std::optional<orn::rt::Clock::time_point> deadline = std::nullopt);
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
  size_t forget_all_locked(std::optional<Found> found, std::vector<uint32_t>* taken);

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
  Found found_ = Found::announced;  // under mu_
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> reports_{0};
  std::atomic<orn::rt::Clock::rep> latest_answered_{0};
  orn::rt::SharedMutex gate_;
  orn::rt::SharedMutex making_;
};

// Never destroyed: tasks still running while the process ends may use it.
inline SymbolHandleMap& SYMBOL_HANDLES = *new SymbolHandleMap;

// Handles and type information for many names in two bridge calls (GET_SYMINFO_BYNAME_EX, then
// GET_SYMHANDLE_BYNAME, each as ads_sum_write_read does), one entry per position up to the
// shortest of names, information results and handle results. No validity test here: a symbol the
// PLC does not know has handle 0 and type ADST_MARK_NOT_FOUND. A failed call is IOError
// "write_read_multi GET_SYMINFO_BYNAME_EX: <error>" (resp. GET_SYMHANDLE_BYNAME). No names: no
// call. The request for the handles is awaited past TIMEOUT as call_bridge_making says: a handle
// whose request was given up is 0, and with BULK_ALLOW off the names after it are not asked for.
// The caller holds the gate alone (or is a test that has the map to itself).
asio::awaitable<orn::Result<std::vector<SharedSymbol>>> create_handles(
    std::span<const std::string_view> names);
asio::awaitable<orn::Result<std::vector<SharedSymbol>>> create_handles(
    std::span<const std::string> names);

// IOError "<name> handle not created", "<name> type not supported", "<name> not found" or
// "<name> type unsupported implementation", tested in this order; nothing when usable.
orn::Result<void> check_symbol_handle(const SymbolHandle& entry);

// The entry of each name, in order: the cached one while it holds a handle, else one made now
// (one create_handles for all the names without one) that passes check_symbol_handle and is cached.
// A cached entry without a handle (released, or of an ended life) counts as missing and is made
// again. The making holds the map's gate alone, from the look at the cache (a name another task
// made meanwhile is taken as it is) until its entries are in, and tests the numbers it gets
// (judge_made). Per name: the entry, or check_symbol_handle's error (the refused entry's
// handle given back), or FunctionFailed "unable to create ADS handle" when the bridge answered no
// entry for it. The whole fails with create_handles' error. The names are expected distinct. A
// handle made while the bridge was found gone (forget_all) is forgotten, never cached nor given
// back: "<name> handle not created", and logged. Once the map is closed nothing is made: every
// name without a handle fails with "<name> handle not created". Called without the gate.
asio::awaitable<orn::Result<std::vector<orn::Result<SharedSymbol>>>> resolve_handles(
    std::span<const std::string> names);

// The end of a creation of handles that has held the gate alone (`alone`) since before its
// requests: how many handles were forgotten because the bridge was found gone meanwhile is logged,
// and the handles made and not kept (`unkept`, outside the map), with the numbers `dropped` that
// judge_made took out of entries to give back, go back to the bridge in the life they were made
// in (`made_in`), under the gate turned shared.
asio::awaitable<void> end_creation(SymbolHandleMap::Guard& alone,
                                   std::span<const SharedSymbol> unkept, uint64_t made_in,
                                   size_t forgotten, std::span<const uint32_t> dropped = {});

// resolve_handles of one name, its error as the whole's.
asio::awaitable<orn::Result<SharedSymbol>> get_handles(std::string_view name);

// What a request that carried handles makes of the ones the bridge answered 1808 or 1809 for, once
// it has let the gate go: judged with the gate alone. An entry that no longer holds its number
// was emptied already (given back, or a new life). For those still holding theirs the bridge is
// asked whether it knows the others: `others_known` says the request itself showed it (another
// number it carried was answered otherwise), in the life `read_in` it read its numbers in; else
// one su_read of every other entry holding a handle asks. Known: a partial change of the PLC's
// program, the lost entries (and those the su_read found unknown) emptied, the numbers answered
// 1809 given back, the others kept, logged at warn level under "orn_kessop::adsbr". Not known
// (none known, nothing to ask, or no answer): a new life (SymbolHandleMap::forget_lost), logged
// at warn level with the first entry's name and the number of handles forgotten: with any 1808
// the bridge no longer knows a number it gave, so it is another process, and nothing of the ended
// life is sent again; with 1809 alone the PLC's program has changed under the same bridge, and
// every number emptied is given back at once. The numbers go back under the gate turned shared,
// before any creation can give them out again (a release whose failure is dropped). Either way
// each lost entry is left without a handle, which is what makes its next user make it again.
asio::awaitable<void> handles_unknown(std::span<const LostHandle> lost, bool others_known,
                                      uint64_t read_in);

// When the bridge is gone (`why`): a new life, found by answers (forget_all), logged at warn
// level under "orn_kessop::adsbr" when handles were forgotten.
void forget_all_handles(std::string_view why);

// The bridge reports its start: noted at once (SymbolHandleMap::note_report); then, once no request
// carries a handle and no creation is under way, SymbolHandleMap::bridge_announced, logged under
// "orn_kessop::adsbr": "<why>: ..." at info level when it announces the process of the current
// life, at warn level with the number of handles forgotten when a new life begins.
asio::awaitable<void> bridge_started(std::string why);

// The test of new handles `made` in the life `made_in`, by a creation holding the gate alone: when
// entries of the map hold numbers of them (SymbolHandleMap::holders_of), the bridge is asked as
// handles_unknown does whether it knows the other entries' numbers. Known: the PLC's program has
// changed and given dropped numbers out again; the holders are emptied (their numbers are the new
// handles'), the other entries found unknown too, and the numbers of those answered 1809 go into
// `dropped` (to give back). Not known: a new life, found by answers, every handle held forgotten.
// Logged at warn level under "orn_kessop::adsbr". Returns the life to insert the new handles with:
// the new one, else `made_in` (a loss since then still shows).
asio::awaitable<uint64_t> judge_made(std::span<const SharedSymbol> made, uint64_t made_in,
                                     std::vector<uint32_t>& dropped);

// The numbers a late answer to a request for handles gave, once the creation that asked has given
// up on it: given back, with the gate alone while they are looked at and shared while they go out,
// unless an entry holds one (then the bridge that gave it is not the one of the entry's, and the
// answer's are forgotten). Logged at warn level under "orn_kessop::adsbr".
asio::awaitable<void> give_back_late(std::vector<uint32_t> numbers);

// One request through the handle of `entry`: `send` is given the handle and awaited under the
// map's gate, so that no creation can give the number out again meanwhile. Its error is the
// bridge's own, whose "ADS error <code>" tells whether the PLC knows the handle (handles_unknown,
// once the gate is let go). When the entry holds no handle, or the PLC no longer knew it, the entry
// is made again (get_handles, into `entry`) and the request sent once more: at most twice in all (a
// change of the bridge before the request, and one during it), after a refusal once only, and not
// once the service stops (a handle made then would outlive its final release). A failed request
// comes back as IOError "<what>" and its error's text; the entry's making as its own error, and no
// handle at all as "<name> handle not created".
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
  // Puts the results `again` into their places (rising, each in range), in one pass over the
  // errors: the results of many positions read again cost no more than a read of all.
  void put_back(std::span<std::pair<uint32_t, orn::Result<orn::Value>>> again);
};

// read_symbols for a caller that reads the same entries on every turn (the puller): the request is
// encoded once and sent again for as long as the entries' handles stay the same, and the reply's
// data are decoded into buffers kept from read to read.
class SymbolReader {
 public:
  // The results into `out` (cleared first), or the error of the whole. Entries that held no
  // handle, or whose handle the PLC no longer knew (handles_unknown), are made again
  // (resolve_handles; not once the service stops) and read again in a second su_read of only
  // them, whose results take their places: a failed making or second read leaves them failed.
  // The entries in the caller's list stay as they are; the new ones are in SYMBOL_HANDLES.
  asio::awaitable<orn::Result<void>> read(std::span<const SharedSymbol> entries, ReadResults& out);

 private:
  // One su_read of `entries` into `out` under the map's gate; the positions that held no handle or
  // whose handle the PLC no longer knew into lost_, judged by handles_unknown once it is let go.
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

// Gives the entries' handles back to the PLC (RELEASE_SYMHANDLE items, one ads_sum_write),
// skipping handles of 0: once the requests under way have been answered (the gate alone), each
// handle is taken out of its entry, so that no request takes it up again and no other release
// sends it too; then the release goes out under the gate shared, in the life the handles were
// taken in. The handles stay 0 whatever the outcome: a failed release is dropped, and what it held
// is forgotten, never sent again (by then it may be another symbol's). No handles: no call.
// Nothing is sent either when a new life begins (forget_all) before the release goes out; without
// BULK_ALLOW, the handles after such a change are not sent. The bridge's answer is awaited for
// TIMEOUT, or for `within` in all (from the start, the wait for the requests under way included:
// when they outlast it, nothing is taken out or sent). How many handles were not confirmed given
// back (a failed or late release, a new life, or requests under way past the bound).
asio::awaitable<size_t> release_entries(std::span<const SharedSymbol> entries,
                                        std::optional<orn::Duration> within = std::nullopt);

}  // namespace kessop
