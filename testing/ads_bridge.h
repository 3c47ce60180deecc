// A stand-in for the ADS bridge service, the peer outside this system through which the ADS
// controller reaches its PLC, written from the requests the controller sends and the replies it
// reads. It keeps a simulated PLC: a state, and a table of symbols (name, type id, size, flags,
// type name, value bytes) with the handles it gives out for them.
//
// Methods (every payload a MessagePack map with exactly these text keys, in any order; bytes
// travel as arrays of unsigned integers, one per byte, in both directions; a bin value is
// refused):
//   ping          {n, p}                          {"state": <PLC state>}
//   read          {n, p, g, o, s}                 [bytes read]
//   write         {n, p, g, o, d}                 empty result
//   write_read    {n, p, g, o, d, s}              [bytes read back]
//   su_read       {n, p, r: [{index_group, index_offset, size}]}          [{"c", "d"?}]
//   su_write      {n, p, r: [{index_group, index_offset, data}]}          [{"c"}]
//   su_write_read {n, p, r: [{index_group, index_offset, data, size}]}    [{"c", "d"?}]
//   stop          no parameters                   empty result; counted
// "n" is the AMS NetId (six unsigned integers), "p" the AMS port; a request for another address
// than the bridge's is refused. An ADS failure of a single request is an error reply with kind
// FunctionFailed and "ADS error <code>"; inside a sum-up reply it is the item's "c" (no "d").
//
// The index groups served:
//   0xF003 GET_SYMHANDLE_BYNAME   write_read: data = the name; 4 bytes back, a new handle
//   0xF005 RW_SYMVAL_BYHANDLE     read: offset = handle, the value (zero-filled to the size
//                                 asked for, cut when less); write: the data over the value's
//                                 first bytes (longer than the symbol: error 1797)
//   0xF006 RELEASE_SYMHANDLE      write: data = the handle, 4 bytes little-endian
//   0xF009 GET_SYMINFO_BYNAME_EX  write_read: data = the name; the symbol's entry, cut to size
// ADS codes: 1794 unknown index group, 1797 bad size, 1808 unknown symbol or handle, 1809 a
// handle the PLC dropped (drop_handles).
//
// An online change of the PLC's program (drop_handles) drops every handle given out and not yet
// released, as a PLC does when its symbol table changes: reads and writes through them are
// refused with 1809 (or, as some PLCs do, 1808) until the client makes new ones; their release is
// still accepted (and counted), so that a client giving them back is not charged with a bad
// release. A PLC may also take the dropped numbers back at once and give them to the next
// handles asked for: a request through an old number then reaches another symbol. A change may
// also drop the handles of some symbols only (those removed or changed), the others staying live.
//
// A restart of the bridge (restart) is a new process with a new connection to the PLC: the
// handles of the old one are gone with it, and the new one numbers its handles from the start
// again, so a number the old process gave for one symbol may now stand for another. Some PLCs
// also give a released number out again (reuse_numbers): the one released last first.
//
// What reached the PLC is kept for the harness to judge: per symbol, every write that landed on
// it (its data, and how long after its handle was given), the reads that landed on it, and its
// live handles now and at most at once (traffic); every release by what it met (releases); the
// requests that carried a number after a release freed its live handle, before it was given out
// again.
//
// A bridge may also stall (stall): a frozen process, alive and keeping its handles, serves what
// came meanwhile once it thaws, in the order it came. Killed (kill) while calls wait in a stall,
// it comes back at once as a new process (restart); the calls the old one had taken are never
// answered (their answer is held back past any caller's timeout, then dropped).
//
// Faults for tests besides the scripted answers of ScriptedService (error replies, other bytes,
// late answers): per-symbol item faults (another code, data cut short, writes that are accepted
// but change nothing), sum-up replies cut to fewer results, and answers held back after their call
// was served. Every call is recorded with its bytes; every handle's creation and releases are
// counted.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/value.h"
#include "testing/fake_services.h"

namespace orn::testing {

class FakeAdsBridge : public ScriptedService {
 public:
  static constexpr uint32_t kGetSymHandleByName = 0xF003;
  static constexpr uint32_t kRwSymValByHandle = 0xF005;
  static constexpr uint32_t kReleaseSymHandle = 0xF006;
  static constexpr uint32_t kGetSymInfoByNameEx = 0xF009;
  static constexpr uint32_t kErrInvalidGroup = 1794;
  static constexpr uint32_t kErrInvalidSize = 1797;
  static constexpr uint32_t kErrSymbolNotFound = 1808;
  static constexpr uint32_t kErrSymbolVersionInvalid = 1809;
  // The most a read may ask for (1797 beyond), and the most value bytes a symbol keeps.
  static constexpr uint64_t kMaxReadSize = uint64_t{1} << 24;
  // The ADS flag of a symbol whose type is a plain (non-array) reference.
  static constexpr uint32_t kFlagReference = 0x1000;

  struct Symbol {
    std::string name;
    int32_t type_id = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
    std::string type_name;
    std::vector<uint8_t> value;  // zero-filled to `size` (at most kMaxReadSize) when shorter
  };

  // What an item naming a symbol meets instead of its normal outcome, in the index groups
  // listed (empty: all of them); `times` items (0: every one).
  struct ItemFault {
    uint32_t code = 0;               // non-zero: this ADS code
    std::optional<size_t> data_len;  // with code 0: the data cut to this many bytes
    bool ignore_writes = false;      // with code 0: writes succeed and change nothing
    std::set<uint32_t> groups;
    size_t times = 0;

    static ItemFault failing(uint32_t code, uint32_t group, size_t times = 0) {
      return {code, std::nullopt, false, {group}, times};
    }
    static ItemFault cut(size_t data_len, uint32_t group, size_t times = 0) {
      return {0, data_len, false, {group}, times};
    }
    static ItemFault stuck() { return {0, std::nullopt, true, {kRwSymValByHandle}, 0}; }
  };

  struct HandleRecord {
    std::string name;
    uint32_t releases = 0;
    uint32_t dropped = 0;  // by drop_handles: the code requests through it meet; 0 while it stands
    // The client had sent this number in this life while the PLC did not know it (a number held
    // from before), and then the PLC gave it out for this handle.
    bool carried = false;
    rt::Clock::time_point given{};
    bool live() const { return releases == 0 && dropped == 0; }
  };

  // An online change (drop_handles): the code requests through a dropped handle meet, whether
  // the PLC gives the dropped numbers out again (the one dropped last first), and which symbols'
  // handles it drops (none given: all; a partial change drops some only, the others stay live).
  struct OnlineChange {
    using Drops = std::function<bool(const std::string& symbol)>;
    OnlineChange(uint32_t code = kErrSymbolVersionInvalid, bool give_out_again = false,
                 Drops drops = {})
        : code(code), give_out_again(give_out_again), drops(std::move(drops)) {}
    uint32_t code;
    bool give_out_again;
    Drops drops;
  };

  // A write that landed on a symbol: its data, and how long after the handle it went through was
  // given out.
  struct Landed {
    std::vector<uint8_t> data;
    rt::Duration since_given{};
  };
  // What reached one symbol.
  struct Traffic {
    uint64_t reads = 0;
    std::vector<Landed> writes;
    uint32_t live = 0;       // its handles live now
    uint32_t most_live = 0;  // the most it had live at once since reset_peaks
  };
  // The releases by what they met.
  struct Releases {
    uint64_t live = 0;          // a live handle, given back
    uint64_t live_carried = 0;  // of those, numbers the client held from before (HandleRecord)
    uint64_t dropped = 0;       // a handle the PLC had dropped
    uint64_t unknown = 0;       // a number not given in this life, or released already
  };

  explicit FakeAdsBridge(std::array<uint8_t, 6> netid = {1, 2, 3, 4, 5, 6}, uint16_t port = 851)
      : netid_(netid), port_(port) {}

  // The AMS address requests must carry.
  void set_address(std::array<uint8_t, 6> netid, uint16_t port);
  // Adds a symbol, or replaces the one with the same name.
  void add_symbol(Symbol symbol);
  void add_symbol(std::string name, int32_t type_id, uint32_t size, std::string type_name,
                  std::vector<uint8_t> value = {}, uint32_t flags = 0) {
    add_symbol(
        Symbol{std::move(name), type_id, size, flags, std::move(type_name), std::move(value)});
  }
  void set_state(uint16_t state);
  // An online change: every live handle is dropped (see above); with 1809 and the numbers kept
  // unless `change` says otherwise.
  void drop_handles();
  void drop_handles(OnlineChange change);
  // The bridge as a new process: no handle given out, numbering from the start (see above), or
  // from `first`: a test in a world shared with others picks a number that only its own handles
  // had, so that the new process gives exactly those numbers out again. No scripted fault is kept,
  // in the same step: a call that arrives after it meets the new process only (one that was
  // answered before it still gets its fault).
  void restart(std::optional<uint32_t> first = std::nullopt);
  // Frozen for `d` from now: every call that arrives is served once the time is over (or at a
  // kill, by the new process), in the order the calls came.
  void stall(rt::Duration d);
  // A restart (see restart) while calls wait in a stall: those calls are never answered; each
  // waits `silence` and then gets an error, which no caller whose timeout is shorter sees.
  void kill(rt::Duration silence, std::optional<uint32_t> first = std::nullopt);
  // The `nth` call of `method` from now on is served at once (what it does is done) and its answer
  // held back, as if still on its way, until send_held_answers, or for `delay` when given (an
  // answer that comes late); answers_held counts those served.
  void hold_answer(std::string method, size_t nth = 1,
                   std::optional<rt::Duration> delay = std::nullopt);
  uint64_t answers_held() const;
  void send_held_answers();
  // How many calls have come during stalls so far.
  uint64_t stalled_calls() const {
    std::lock_guard g(mu_);
    return stalled_calls_;
  }
  // Whether a new handle takes the number released last while this is on (off: always a new
  // number, and no number waits to be given out again).
  void reuse_numbers(bool on);
  // The current value bytes of a symbol (none: no such symbol).
  std::optional<std::vector<uint8_t>> value(std::string_view name) const;
  void set_value(std::string_view name, std::vector<uint8_t> bytes);

  void fault_symbol(std::string name, ItemFault fault);
  void clear_faults();
  // Sum-up replies carry at most `n` results (none: all), for `times` replies (0: every one).
  void limit_results(std::optional<size_t> n, size_t times = 0);
  // The next `n` calls of `method` meet `fault` (ScriptedService::script counted from now).
  void fail_next(const std::string& method, size_t n, const Fault& fault);

  // Handle accounting: every handle given out, with its symbol and how often it was released.
  std::map<uint32_t, HandleRecord> handles() const;
  // Handles given out and neither released nor dropped.
  std::vector<uint32_t> live_handles() const;
  // Releases of handles that were never given out, or were released already.
  size_t bad_releases() const;
  size_t stops() const;
  // What reached each symbol, by name (symbols nothing reached are left out).
  std::map<std::string, Traffic> traffic() const;
  // The most live at once counted again from the live handles now.
  void reset_peaks();
  Releases releases() const;
  // Reads and writes that carried a number whose release freed a live handle in this life, not
  // given out since: a release that came while the handle was still in use.
  uint64_t used_after_release() const;

  // The bridge's own answer to one request, without the scripted faults and unrecorded: for tests
  // and benchmarks that feed it payloads directly.
  corvel::RpcReply respond(std::string_view method, std::span<const uint8_t> params) {
    std::lock_guard g(mu_);
    return answer(method, params);
  }

  // Waits out a stall, then serves as ScriptedService does.
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent request) override;

 protected:
  corvel::RpcReply answer(std::string_view method, std::span<const uint8_t> params) override;

 private:
  struct Outcome {
    uint32_t code = 0;
    std::optional<std::vector<uint8_t>> data;
  };
  // A symbol and what reached it.
  struct Known {
    Symbol symbol;
    Traffic traffic;
  };
  Known* by_name(std::span<const uint8_t> name);
  // The symbol of a live handle, and when it was given; null with the ADS code of the refusal
  // otherwise (the number noted as one the client used while it was not known).
  Known* by_handle(uint32_t handle, uint32_t& code, rt::Clock::time_point* given = nullptr);
  // A handle that stops being live: its symbol's count.
  void ended(const HandleRecord& record);
  // The fault that meets a read or write item on `name` in `group`, counted as used.
  std::optional<ItemFault> take_fault(const std::string& name, uint32_t group, bool writing);
  Outcome apply_fault(const std::string& name, uint32_t group, Outcome normal);

  Outcome ads_read(uint32_t group, uint32_t offset, uint64_t size);
  Outcome ads_write(uint32_t group, uint32_t offset, std::span<const uint8_t> data);
  Outcome ads_write_read(uint32_t group, uint32_t offset, std::span<const uint8_t> data,
                         uint64_t size);

  std::array<uint8_t, 6> netid_;
  uint16_t port_;
  uint16_t state_ = 5;
  std::map<std::string, Known, std::less<>> symbols_;
  std::map<uint32_t, HandleRecord> handles_;
  static constexpr uint32_t kFirstHandle = 0x84000001;
  uint32_t next_handle_ = kFirstHandle;
  bool reuse_numbers_ = false;
  // Numbers free to be given out again (released while reusing, dropped by a change that gives
  // them out again), the last one first.
  std::vector<uint32_t> free_;
  // Numbers the client used in this life while the PLC did not know them.
  std::set<uint32_t> used_unknown_;
  // Numbers whose release freed a live handle, not given out since.
  std::set<uint32_t> freed_live_;
  Releases release_counts_;
  uint64_t used_after_release_ = 0;
  size_t bad_releases_ = 0;
  size_t stops_ = 0;
  std::vector<std::pair<std::string, ItemFault>> faults_;
  // The stall: until when, and which process (a kill starts another); the calls that came
  // during it by arrival, and how many of them have been served.
  rt::Clock::time_point stalled_until_{};
  uint64_t life_ = 0;
  rt::Duration silence_{};
  uint64_t stalled_calls_ = 0;
  uint64_t stalled_served_ = 0;
  struct HeldAnswer {
    std::string method;
    size_t calls_left = 0;
    std::optional<rt::Duration> delay;
  };
  std::vector<HeldAnswer> held_answers_;
  uint64_t answers_held_ = 0;
  uint64_t answers_sent_ = 0;
  std::optional<size_t> result_limit_;
  size_t result_limit_times_ = 0;
};

// "a.b.c.d.e.f", six decimal bytes; InvalidData otherwise.
Result<std::array<uint8_t, 6>> parse_netid(std::string_view text);

// Fills a bridge from a JSON document (read with json_to_value):
//   {"netid": "1.2.3.4.5.6", "port": 851, "state": 5,
//    "symbols": [{"name": "MAIN.temp", "type": 4, "size": 4, "type_name": "REAL",
//                 "flags": 0, "value": [0, 0, 128, 63]}, ...]}
// Every key but a symbol's "name", "type" and "size" may be left out (the address the bridge
// was made with, port 851, state 5, flags 0, no type name, zeros). InvalidData
// naming the entry and the field when one does not read.
Result<void> load_bridge(FakeAdsBridge& bridge, const Value& doc);

}  // namespace orn::testing
