// PLC symbols by handle: the entries the controller keeps for the symbols it uses (an ADS handle
// and the symbol's type information), their process-wide cache, and reads of symbol values, one
// at a time or many in one sum-up read.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/value.h"
#include "svc/kessop/src/ads_value.h"
#include "svc/kessop/src/symbol_entry.h"

namespace kessop {

// One PLC symbol known to the controller. Shared by reference between the cache and its users and
// never changed once built, except for its handle: 0 means the entry holds no valid handle (the
// PLC gave none, or it has been released), and a release clears it for every user at once.
class SymbolHandle {
 public:
  SymbolHandle(std::string name, uint32_t handle, SymbolInfo info)
      : name(std::move(name)), info(info), handle_(handle) {}
  SymbolHandle(const SymbolHandle&) = delete;
  SymbolHandle& operator=(const SymbolHandle&) = delete;

  const std::string name;  // exactly as requested
  const SymbolInfo info;

  uint32_t handle() const { return handle_.load(std::memory_order_acquire); }
  void clear_handle() const { handle_.store(0, std::memory_order_release); }

 private:
  mutable std::atomic<uint32_t> handle_;
};

using SharedSymbol = std::shared_ptr<const SymbolHandle>;

// The cache of entries by symbol name, behind one lock held only for work in memory. Entries are
// never removed; every entry in it passed check_symbol_handle when it went in.
class SymbolHandleMap {
 public:
  // The entry of `name`, or null.
  SharedSymbol find(std::string_view name) const;
  // Puts `entry` under its name unless an entry that still holds a handle is there; returns the
  // entry the map holds afterwards (`entry`, or the one that was there first).
  SharedSymbol insert_if_absent(SharedSymbol entry);
  // Every entry, in no defined order.
  std::vector<SharedSymbol> entries() const;
  size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, SharedSymbol, Hash, std::equal_to<>> map_;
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
    std::span<const std::string> names);

// IOError "<name> handle not created", "<name> type not supported", "<name> not found" or
// "<name> type unsupported implementation", tested in this order; nothing when usable.
orn::Result<void> check_symbol_handle(const SymbolHandle& entry);

// The cached entry of `name`, or a new one that passed check_symbol_handle and is cached now. A
// cached entry without a handle (released) counts as missing and is made again. When another task
// cached the name meanwhile, its entry wins and the handle made here is given back to the PLC.
// Errors: those of create_handles and check_symbol_handle (the handle of a refused entry is
// given back), FunctionFailed "unable to create ADS handle" when the bridge answered no entry.
asio::awaitable<orn::Result<SharedSymbol>> get_handles(std::string_view name);

// One `read` of the symbol's read size, decoded by its type. A failed call or a reply that does
// not decode: IOError "read_exact RW_SYMVAL_BYHANDLE: <error>".
asio::awaitable<orn::Result<orn::Value>> read_symbol(const SymbolHandle& entry);

// One su_read for all entries, whatever BULK_ALLOW says. A failed call: IOError
// "read_multi RW_SYMVAL_BYHANDLE: <error>". Otherwise one result per entry, up to the shorter of
// entries and reply: IOError "read error: <code>", "no data received", "truncated data
// received" (a length other than the read size), or the decoded value. No entries: no call.
asio::awaitable<orn::Result<std::vector<orn::Result<orn::Value>>>> read_symbols(
    std::span<const SharedSymbol> entries);

// Gives the entries' handles back to the PLC (RELEASE_SYMHANDLE items, one ads_sum_write),
// skipping handles of 0. When the call succeeds every released entry's handle becomes 0, whatever
// the item codes; a failed call is dropped and leaves the handles as they were. No handles: no
// call.
asio::awaitable<void> release_entries(std::span<const SharedSymbol> entries);

}  // namespace kessop
