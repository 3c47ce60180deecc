/*
 * Plays an ADS bridge in memory for tests: RPC calls read and write named symbols through handles,
 * as a client would do with a PLC. A call enters handle_call, which can delay it or hold back its
 * reply, and goes through ScriptedService; answer decodes the parameters, checks keys and target,
 * runs the ads_ operations and encodes their outcomes. Tests steer it from outside with symbols,
 * faults, dropped handles, stalls and restarts, and read counters back. The public controls work
 * under mu_, while answer and the private helpers take no lock themselves. load_bridge fills a
 * bridge from a document through the same public methods.
 */
#include "testing/ads_bridge.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "orn-common/msgpack.h"

namespace orn::testing {

namespace {

namespace mp = orn::msgpack;
using Bytes = std::vector<uint8_t>;

// A reply with a payload, as opposed to empty_result, which succeeds without any bytes; write and
// stop answer that way.
corvel::RpcReply result(Bytes bytes) { return std::optional<Bytes>(std::move(bytes)); }
corvel::RpcReply empty_result() { return std::optional<Bytes>(); }
corvel::RpcReply refuse(std::string text) {
  return tl::unexpected(Error::invalid_data(std::move(text)).into_rpc_error());
}
// Fails the whole call. Only the single-item methods use it; the sum-up methods report a code
// inside the item's result, so one bad item does not fail the others.
corvel::RpcReply ads_error(uint32_t code) {
  return tl::unexpected(Error::failed(fmt::format("ADS error {}", code)).into_rpc_error());
}

// One sum-up item as sent.
struct Item {
  // Optional fields tell an absent key from a zero value. read_item uses that to notice a repeated
  // key, and answer uses it to check that an item has just the keys its method needs.
  std::optional<uint32_t> index_group, index_offset;
  std::optional<uint64_t> size;
  std::optional<Bytes> data;
};

// The keys a request may carry; which ones it must carry is the method's.
struct Request {
  // parse does not ask for any of these to be present. answer compares the key list with the
  // method's before it dereferences a field.
  std::optional<std::array<uint8_t, 6>> n;
  std::optional<uint16_t> p;
  std::optional<uint32_t> g, o;
  std::optional<uint64_t> s;
  std::optional<Bytes> d;
  std::optional<std::vector<Item>> r;
  std::vector<std::string> keys;  // in the order sent
};

using Fail = std::string;
template <class T>
using Parsed = tl::expected<T, Fail>;
tl::unexpected<Fail> bad(std::string text) { return tl::unexpected<Fail>(std::move(text)); }

std::string text_of(const mp::DecodeError& e) { return e.display(); }

// The bound is inclusive. Callers pass the largest value of the type they store into, so the
// narrowing cast after the call loses nothing.
Parsed<uint64_t> read_uint(mp::Decoder& d, std::string_view key, uint64_t max) {
  auto i = d.read_integer();
  if (!i) return bad(fmt::format("{}: {}", key, text_of(i.error())));
  auto u = i->as_u64();
  if (!u || *u > max) return bad(fmt::format("{}: not an unsigned number up to {}", key, max));
  return *u;
}

// An array of unsigned integers below 256; every element takes at least one byte of the input,
// so a count larger than what is left is refused before anything is reserved.
Parsed<Bytes> read_bytes(mp::Decoder& d, std::string_view key) {
  // Reading the marker first lets a value of another type get its own message instead of a
  // decoding error; the length is then read from that same marker.
  auto m = d.read_marker();
  if (!m) return bad(fmt::format("{}: {}", key, text_of(m.error())));
  if (m->family() != mp::Family::Array) return bad(fmt::format("{}: not an array of bytes", key));
  auto n = d.read_array_len(*m);
  if (!n) return bad(fmt::format("{}: {}", key, text_of(n.error())));
  if (*n > d.remaining_size()) return bad(fmt::format("{}: truncated", key));
  Bytes out;
  out.reserve(*n);
  for (uint32_t i = 0; i < *n; ++i) {
    auto b = read_uint(d, key, 255);
    if (!b) return bad(b.error());
    out.push_back(static_cast<uint8_t>(*b));
  }
  return out;
}

Parsed<std::string_view> read_key(mp::Decoder& d) {
  auto k = d.read_str();
  if (!k) return bad(fmt::format("key: {}", text_of(k.error())));
  return *k;
}

// A repeated key fails its "not yet set" condition, falls through to the last branch and is
// refused there together with unknown keys. Missing keys are not an error here, since only answer
// knows which ones the method needs.
Parsed<Item> read_item(mp::Decoder& d) {
  auto n = d.read_map_len();
  if (!n) return bad(fmt::format("r: item: {}", text_of(n.error())));
  Item item;
  for (uint32_t i = 0; i < *n; ++i) {
    auto key = read_key(d);
    if (!key) return bad(key.error());
    if (*key == "index_group" && !item.index_group) {
      auto v = read_uint(d, *key, UINT32_MAX);
      if (!v) return bad(v.error());
      item.index_group = static_cast<uint32_t>(*v);
    } else if (*key == "index_offset" && !item.index_offset) {
      auto v = read_uint(d, *key, UINT32_MAX);
      if (!v) return bad(v.error());
      item.index_offset = static_cast<uint32_t>(*v);
    } else if (*key == "size" && !item.size) {
      auto v = read_uint(d, *key, UINT64_MAX);
      if (!v) return bad(v.error());
      item.size = *v;
    } else if (*key == "data" && !item.data) {
      auto v = read_bytes(d, *key);
      if (!v) return bad(v.error());
      item.data = std::move(*v);
    } else {
      return bad(fmt::format("r: unexpected or repeated item key {}", *key));
    }
  }
  return item;
}

// Decodes the parameters without knowing the method: unknown and repeated keys and values out of
// range are refused, in the order they are met. The error is plain text, which answer prefixes
// with the method name.
Parsed<Request> parse(std::span<const uint8_t> params) {
  mp::Decoder d(params);
  auto n = d.read_map_len();
  if (!n) return bad(fmt::format("parameters: {}", text_of(n.error())));
  Request req;
  for (uint32_t i = 0; i < *n; ++i) {
    auto key = read_key(d);
    if (!key) return bad(key.error());
    const std::string k(*key);
    if (std::find(req.keys.begin(), req.keys.end(), k) != req.keys.end()) {
      return bad(fmt::format("repeated key {}", k));
    }
    req.keys.push_back(k);
    if (k == "n") {
      auto len = d.read_array_len();
      if (!len || *len != 6) return bad("n: not an array of six numbers");
      std::array<uint8_t, 6> id{};
      for (auto& b : id) {
        auto v = read_uint(d, "n", 255);
        if (!v) return bad(v.error());
        b = static_cast<uint8_t>(*v);
      }
      req.n = id;
    } else if (k == "p") {
      auto v = read_uint(d, k, UINT16_MAX);
      if (!v) return bad(v.error());
      req.p = static_cast<uint16_t>(*v);
    } else if (k == "g" || k == "o") {
      auto v = read_uint(d, k, UINT32_MAX);
      if (!v) return bad(v.error());
      (k == "g" ? req.g : req.o) = static_cast<uint32_t>(*v);
    } else if (k == "s") {
      auto v = read_uint(d, k, UINT64_MAX);
      if (!v) return bad(v.error());
      req.s = *v;
    } else if (k == "d") {
      auto v = read_bytes(d, k);
      if (!v) return bad(v.error());
      req.d = std::move(*v);
    } else if (k == "r") {
      auto len = d.read_array_len();
      if (!len) return bad(fmt::format("r: {}", text_of(len.error())));
      // An item takes at least one byte of input, so a count above the bytes left cannot be
      // honest. The check has to come before reserve, which would otherwise allocate whatever the
      // request claims.
      if (*len > d.remaining_size()) return bad("r: truncated");
      std::vector<Item> items;
      items.reserve(*len);
      for (uint32_t j = 0; j < *len; ++j) {
        auto item = read_item(d);
        if (!item) return bad(item.error());
        items.push_back(std::move(*item));
      }
      req.r = std::move(items);
    } else {
      return bad(fmt::format("unknown key {}", k));
    }
  }
  return req;
}

// The keys a method takes.
std::optional<std::vector<std::string_view>> keys_of(std::string_view method) {
  // The order here only shows in the error message of answer, which compares the lists as sets.
  // The method stop is not listed because answer deals with it before it asks for keys.
  if (method == "ping") return std::vector<std::string_view>{"n", "p"};
  if (method == "read") return std::vector<std::string_view>{"n", "p", "g", "o", "s"};
  if (method == "write") return std::vector<std::string_view>{"n", "p", "g", "o", "d"};
  if (method == "write_read") return std::vector<std::string_view>{"n", "p", "g", "o", "d", "s"};
  if (method == "su_read" || method == "su_write" || method == "su_write_read") {
    return std::vector<std::string_view>{"n", "p", "r"};
  }
  return std::nullopt;
}

// Lowest byte first: 0x4040 goes out as 40 40 00 00.
void put_u32_le(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u16_le(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// The symbol's entry as GET_SYMINFO_BYNAME_EX gives it.
Bytes entry_of(const FakeAdsBridge::Symbol& s) {
  Bytes out;
  // The 30 is the fixed head, six 32-bit fields and three 16-bit ones. Name and type name follow
  // with a zero byte each, then the zero of the empty comment. A name of 6 and a type name of 3
  // characters give 30 + 7 + 4 + 1 = 42. A change to the fields below has to change this sum too.
  const uint32_t length =
      static_cast<uint32_t>(30 + s.name.size() + 1 + s.type_name.size() + 1 + 1);
  put_u32_le(out, length);
  put_u32_le(out, 0x4040);  // the symbol's own index group and offset, not used by the client
  put_u32_le(out, 0);
  put_u32_le(out, s.size);
  put_u32_le(out, static_cast<uint32_t>(s.type_id));
  put_u32_le(out, s.flags);
  // The lengths leave out the terminating zero bytes, which are written after the texts all the
  // same.
  put_u16_le(out, static_cast<uint16_t>(s.name.size()));
  put_u16_le(out, static_cast<uint16_t>(s.type_name.size()));
  put_u16_le(out, 0);  // no comment
  out.insert(out.end(), s.name.begin(), s.name.end());
  out.push_back(0);
  out.insert(out.end(), s.type_name.begin(), s.type_name.end());
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Bytes travel as an array of integers, the same form read_bytes accepts in requests, and not as a
// msgpack binary.
void write_bytes(Bytes& out, std::span<const uint8_t> bytes) {
  mp::write_array_header(out, bytes.size());
  for (uint8_t b : bytes) mp::write_uint(out, b);
}

}  // namespace

void FakeAdsBridge::add_symbol(Symbol symbol) {
  std::lock_guard g(mu_);
  // An entry may claim a size no PLC has (a test of the client's limits): the bytes kept stop at
  // the most any read may ask for.
  const size_t kept = std::min<size_t>(symbol.size, kMaxReadSize);
  // Pads a short or missing value with zeros. The client still sees the claimed size in the
  // symbol's entry, because symbol.size is left as it is.
  if (symbol.value.size() < kept) symbol.value.resize(kept);
  // Copied out first, since the symbol is moved into the map together with its own name.
  std::string name = symbol.name;
  auto it = symbols_.find(name);
  if (it == symbols_.end()) {
    symbols_.emplace(std::move(name), Known{std::move(symbol), {}});
  } else {
    // Adding a known name replaces the symbol but keeps its traffic. Handles refer to symbols by
    // name, so live ones go on working and see the new value.
    it->second.symbol = std::move(symbol);
  }
}

void FakeAdsBridge::set_address(std::array<uint8_t, 6> netid, uint16_t port) {
  std::lock_guard g(mu_);
  netid_ = netid;
  port_ = port;
}

void FakeAdsBridge::set_state(uint16_t state) {
  std::lock_guard g(mu_);
  state_ = state;
}

void FakeAdsBridge::drop_handles() { drop_handles(OnlineChange{}); }

void FakeAdsBridge::drop_handles(OnlineChange change) {
  std::lock_guard g(mu_);
  // A dropped record stays in the table with its code, so by_handle can answer later uses with
  // that code and a later release is still recognised. Without a drops condition all live handles
  // go.
  for (auto& [h, rec] : handles_) {
    if (!rec.live() || (change.drops && !change.drops(rec.name))) continue;
    ended(rec);
    rec.dropped = change.code;
    // Such a number may go to another symbol next, whether or not reuse_numbers is on.
    if (change.give_out_again) free_.push_back(h);
  }
}

// Forgets handles and scripted replies, as a new process would, but keeps symbols, their values
// and the counters of releases. Numbering starts again at `first`, so a new handle can have the
// number of an old one.
void FakeAdsBridge::restart(std::optional<uint32_t> first) {
  std::lock_guard g(mu_);
  clear_script_locked();
  for (const auto& [h, rec] : handles_) {
    // The live counts belong to the symbols and survive the restart, so they have to be lowered
    // before the records are cleared.
    if (rec.live()) ended(rec);
  }
  handles_.clear();
  free_.clear();
  used_unknown_.clear();
  freed_live_.clear();
  next_handle_ = first.value_or(kFirstHandle);
}

// Callers pass only records that are still live, so a handle is taken off its symbol's count once,
// be it dropped, released or lost in a restart.
void FakeAdsBridge::ended(const HandleRecord& record) {
  auto it = symbols_.find(record.name);
  if (it != symbols_.end() && it->second.traffic.live > 0) --it->second.traffic.live;
}

// Affects calls that arrive before the end of the stall. A second stall replaces the end of the
// first, also for calls already waiting, because they read the time again on each pass.
void FakeAdsBridge::stall(rt::Duration d) {
  std::lock_guard g(mu_);
  stalled_until_ = rt::Clock::now() + d;
}

void FakeAdsBridge::kill(rt::Duration silence, std::optional<uint32_t> first) {
  // restart takes mu_ itself, so it has to finish before the lock below is taken.
  restart(first);
  std::lock_guard g(mu_);
  // Waiting calls compare this number with the one they arrived under. The change makes them leave
  // the queue at once, even though the stall they waited for is cancelled here.
  ++life_;
  silence_ = silence;
  stalled_until_ = {};
  // The calls of the old process are never served: the new one waits for none of them.
  stalled_served_ = stalled_calls_;
}

// A call goes through up to three stages: a wait in line if it arrives during a stall, the serving
// itself, and a wait with the finished reply if a hold matches. A call that was waiting when the
// bridge was killed ends in a timeout after the silence; if the silence is zero it is served by
// the new process instead.
asio::awaitable<corvel::RpcReply> FakeAdsBridge::handle_call(corvel::RpcEvent request) {
  uint64_t life = 0;
  std::optional<uint64_t> turn;
  {
    std::lock_guard g(mu_);
    life = life_;
    // Turn numbers are given only during a stall. A call that arrives after its end takes none and
    // may overtake those still queued.
    if (rt::Clock::now() < stalled_until_) turn = stalled_calls_++;
  }
  if (turn) {
    // Served after the stall in the order they came; the process they came to may be gone.
    for (;;) {
      {
        std::lock_guard g(mu_);
        if (life_ != life) break;
        // With turns 4 and 5 waiting, 5 goes on only when the served count reaches 5, which
        // happens after the reply to 4 has been made.
        if (rt::Clock::now() >= stalled_until_ && stalled_served_ == *turn) break;
      }
      // The lock is released by the inner block before this suspension. Holding it across the wait
      // would block the methods that are meant to end the wait.
      co_await rt::sleep(std::chrono::milliseconds(1));
    }
    rt::Duration silence{};
    {
      std::lock_guard g(mu_);
      if (life_ != life) silence = silence_;
    }
    if (silence > rt::Duration::zero()) {
      co_await rt::sleep(silence);
      co_return tl::unexpected(Error::timeout().into_rpc_error());
    }
  }
  // Copied now because the request is moved away in the next statement, while the name is needed
  // afterwards to match the holds.
  const std::string method(request.method_text().value_or(""));
  auto reply = co_await ScriptedService::handle_call(std::move(request));
  std::optional<uint64_t> sent_at;
  std::optional<rt::Clock::time_point> until;
  {
    std::lock_guard g(mu_);
    if (turn) ++stalled_served_;
    // Only the first hold for a method counts a call. With two holds for read, 2 and then 1, the
    // second read is held, and the second hold begins counting with the read after it.
    auto held = std::find_if(held_answers_.begin(), held_answers_.end(),
                             [&](const HeldAnswer& h) { return h.method == method; });
    if (held != held_answers_.end() && --held->calls_left == 0) {
      if (held->delay) until = rt::Clock::now() + *held->delay;
      held_answers_.erase(held);
      // Remembers the count of sends at this moment. The wait ends when the count differs or the
      // delay runs out; without a delay only send_held_answers ends it.
      sent_at = answers_sent_;
      ++answers_held_;
    }
  }
  // Done, its answer still on its way.
  while (sent_at && (!until || rt::Clock::now() < *until)) {
    {
      std::lock_guard g(mu_);
      if (answers_sent_ != *sent_at) break;
    }
    co_await rt::sleep(std::chrono::milliseconds(1));
  }
  co_return reply;
}

void FakeAdsBridge::hold_answer(std::string method, size_t nth, std::optional<rt::Duration> delay) {
  std::lock_guard g(mu_);
  held_answers_.push_back({std::move(method), nth, delay});
}

uint64_t FakeAdsBridge::answers_held() const {
  std::lock_guard g(mu_);
  return answers_held_;
}

// Releases all the replies held at this moment. Calls held later remember the new count and wait
// for another send.
void FakeAdsBridge::send_held_answers() {
  std::lock_guard g(mu_);
  ++answers_sent_;
}

void FakeAdsBridge::reuse_numbers(bool on) {
  std::lock_guard g(mu_);
  reuse_numbers_ = on;
  // Also forgets numbers that drop_handles had put up for reuse.
  if (!on) free_.clear();
}

std::optional<std::vector<uint8_t>> FakeAdsBridge::value(std::string_view name) const {
  std::lock_guard g(mu_);
  auto it = symbols_.find(name);
  if (it == symbols_.end()) return std::nullopt;
  return it->second.symbol.value;
}

// Changes the value behind the client's back: no write is recorded and an unknown name is ignored.
// The new length becomes the limit for later writes, as ads_write compares with the bytes kept.
void FakeAdsBridge::set_value(std::string_view name, std::vector<uint8_t> bytes) {
  std::lock_guard g(mu_);
  auto it = symbols_.find(name);
  if (it != symbols_.end()) it->second.symbol.value = std::move(bytes);
}

// Faults queue up in the order they are added, and take_fault uses the first that fits.
void FakeAdsBridge::fault_symbol(std::string name, ItemFault fault) {
  std::lock_guard g(mu_);
  faults_.emplace_back(std::move(name), std::move(fault));
}

void FakeAdsBridge::clear_faults() {
  std::lock_guard g(mu_);
  faults_.clear();
  // The limit on sum-up results counts as a fault as well and is lifted with the others.
  result_limit_.reset();
}

// With times at 1 the limit goes away after one shortened reply, and a larger number counts down
// to that. With 0 it stays until clear_faults or another call here.
void FakeAdsBridge::limit_results(std::optional<size_t> n, size_t times) {
  std::lock_guard g(mu_);
  result_limit_ = n;
  result_limit_times_ = times;
}

// Scripts the fault for absolute call numbers. With 3 calls of the method seen and n = 2 it is set
// for calls 4 and 5.
void FakeAdsBridge::fail_next(const std::string& method, size_t n, const Fault& fault) {
  const size_t seen = count(method);
  for (size_t i = 1; i <= n; ++i) script(method, fault, seen + i);
}

// A copy, with released and dropped handles included: a record leaves the table only in a restart
// or when its number is given out again.
std::map<uint32_t, FakeAdsBridge::HandleRecord> FakeAdsBridge::handles() const {
  std::lock_guard g(mu_);
  return handles_;
}

std::vector<uint32_t> FakeAdsBridge::live_handles() const {
  std::lock_guard g(mu_);
  std::vector<uint32_t> out;
  for (const auto& [h, rec] : handles_) {
    if (rec.live()) out.push_back(h);
  }
  return out;
}

size_t FakeAdsBridge::bad_releases() const {
  std::lock_guard g(mu_);
  return bad_releases_;
}

size_t FakeAdsBridge::stops() const {
  std::lock_guard g(mu_);
  return stops_;
}

std::map<std::string, FakeAdsBridge::Traffic> FakeAdsBridge::traffic() const {
  std::lock_guard g(mu_);
  std::map<std::string, Traffic> out;
  for (const auto& [name, known] : symbols_) {
    const Traffic& t = known.traffic;
    // Symbols nobody touched are left out. After reset_peaks a symbol with no reads, no writes and
    // no live handle drops out as well.
    if (t.reads != 0 || !t.writes.empty() || t.most_live != 0) out.emplace(name, t);
  }
  return out;
}

void FakeAdsBridge::reset_peaks() {
  std::lock_guard g(mu_);
  // The new peak starts from the handles live now and not from zero: with a peak of 5 and 2 still
  // live it becomes 2.
  for (auto& [name, known] : symbols_) known.traffic.most_live = known.traffic.live;
}

FakeAdsBridge::Releases FakeAdsBridge::releases() const {
  std::lock_guard g(mu_);
  return release_counts_;
}

uint64_t FakeAdsBridge::used_after_release() const {
  std::lock_guard g(mu_);
  return used_after_release_;
}

FakeAdsBridge::Known* FakeAdsBridge::by_name(std::span<const uint8_t> name) {
  auto it =
      symbols_.find(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
  return it == symbols_.end() ? nullptr : &it->second;
}

// On failure `code` holds the reason: the code of the drop for a dropped handle, otherwise symbol
// not found. The pointer leads into symbols_, and `given` is written only for a live handle.
FakeAdsBridge::Known* FakeAdsBridge::by_handle(uint32_t handle, uint32_t& code,
                                               rt::Clock::time_point* given) {
  auto h = handles_.find(handle);
  code = kErrSymbolNotFound;
  if (h == handles_.end() || !h->second.live()) {
    // Remembers that the client used this number while it was not live. If the number is given out
    // later, ads_write_read marks the new record as carried.
    used_unknown_.insert(handle);
    // Counts only numbers that a client released while live and that have not been given out again
    // since.
    if (freed_live_.contains(handle)) ++used_after_release_;
    if (h != handles_.end() && h->second.dropped != 0) code = h->second.dropped;
    return nullptr;
  }
  if (given != nullptr) *given = h->second.given;
  auto it = symbols_.find(h->second.name);
  return it == symbols_.end() ? nullptr : &it->second;
}

// Finds the first fault that fits the name, the group and the direction, and uses up one of its
// times. An empty group set fits any group, and a fault with an error code fits reads and writes
// alike.
std::optional<FakeAdsBridge::ItemFault> FakeAdsBridge::take_fault(const std::string& name,
                                                                  uint32_t group, bool writing) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    auto& [n, f] = *it;
    if (n != name || (!f.groups.empty() && !f.groups.contains(group))) continue;
    // A cut only meets what returns data, a stuck value only a write.
    if (f.code == 0 && (writing ? f.data_len.has_value() : f.ignore_writes)) continue;
    // Copied before the entry may be erased, which would leave `f` dangling. A fault with times 0
    // is neither erased nor counted down and lasts until clear_faults.
    ItemFault out = f;
    if (f.times == 1) {
      faults_.erase(it);
    } else if (f.times > 1) {
      --f.times;
    }
    return out;
  }
  return std::nullopt;
}

// An error code wins over a cut and removes the data. A cut only shortens: data already within
// data_len passes unchanged.
FakeAdsBridge::Outcome FakeAdsBridge::apply_fault(const std::string& name, uint32_t group,
                                                  Outcome normal) {
  auto f = take_fault(name, group, false);
  if (!f) return normal;
  if (f->code != 0) return {f->code, std::nullopt};
  if (f->data_len && normal.data && normal.data->size() > *f->data_len) {
    normal.data->resize(*f->data_len);
  }
  return normal;
}

// The offset carries the handle. The read is counted as soon as the handle is found, so one
// refused for its size or by a fault shows up in the traffic too.
FakeAdsBridge::Outcome FakeAdsBridge::ads_read(uint32_t group, uint32_t offset, uint64_t size) {
  if (group != kRwSymValByHandle) return {kErrInvalidGroup, std::nullopt};
  uint32_t code = 0;
  Known* known = by_handle(offset, code);
  if (known == nullptr) return {code, std::nullopt};
  ++known->traffic.reads;
  Symbol* s = &known->symbol;
  // Reading past the symbol gives the zero-filled rest, as the controller reads strings with a
  // fixed size larger than the symbol's; a size beyond what any test asks for is refused.
  if (size > kMaxReadSize) return {kErrInvalidSize, std::nullopt};
  // A size of 10 on a 4-byte value copies 4 bytes, and the resize adds 6 zeros. The size check has
  // to come first because it bounds this allocation.
  Bytes data(s->value.begin(), s->value.begin() + std::min<uint64_t>(size, s->value.size()));
  data.resize(size);
  return apply_fault(s->name, group, {0, std::move(data)});
}

FakeAdsBridge::Outcome FakeAdsBridge::ads_write(uint32_t group, uint32_t offset,
                                                std::span<const uint8_t> data) {
  if (group == kRwSymValByHandle) {
    uint32_t code = 0;
    rt::Clock::time_point given{};
    Known* known = by_handle(offset, code, &given);
    if (known == nullptr) return {code, std::nullopt};
    Symbol* s = &known->symbol;
    // A write may be shorter than the value, in which case the rest keeps its old bytes. This
    // check comes before take_fault, so a write that is too long uses up no fault.
    if (data.size() > s->value.size()) return {kErrInvalidSize, std::nullopt};
    auto f = take_fault(s->name, group, true);
    if (f && f->code != 0) return {f->code, std::nullopt};
    // With ignore_writes the client still gets success, but the value stays and the write is not
    // recorded.
    if (!f || !f->ignore_writes) {
      std::copy(data.begin(), data.end(), s->value.begin());
      known->traffic.writes.push_back({{data.begin(), data.end()}, rt::Clock::now() - given});
    }
    return {0, std::nullopt};
  }
  if (group == kReleaseSymHandle) {
    if (data.size() != 4) return {kErrInvalidSize, std::nullopt};
    const uint32_t h = uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
                       uint32_t{data[3]} << 24;
    auto it = handles_.find(h);
    // A second release of one number is a bad release, and so is one of an unknown number.
    // Releasing a dropped handle for the first time is accepted and counted apart below.
    if (it == handles_.end() || it->second.releases > 0) {
      ++bad_releases_;
      ++release_counts_.unknown;
      used_unknown_.insert(h);
      if (it != handles_.end()) ++it->second.releases;
      return {kErrSymbolNotFound, std::nullopt};
    }
    auto f = take_fault(it->second.name, group, true);
    // A refused release changes nothing: the handle keeps its state and can be released again.
    if (f && f->code != 0) return {f->code, std::nullopt};
    if (it->second.live()) {
      ++release_counts_.live;
      if (it->second.carried) ++release_counts_.live_carried;
      ended(it->second);
      freed_live_.insert(h);
      if (reuse_numbers_) free_.push_back(h);
    } else {
      ++release_counts_.dropped;
    }
    // Raised only after live() was asked above, since a release is what ends a live handle.
    ++it->second.releases;
    return {0, std::nullopt};
  }
  return {kErrInvalidGroup, std::nullopt};
}

// Both groups take the symbol's name as data and ignore the offset: one creates a handle, the
// other returns the symbol's entry.
FakeAdsBridge::Outcome FakeAdsBridge::ads_write_read(uint32_t group, uint32_t,
                                                     std::span<const uint8_t> data, uint64_t size) {
  if (group != kGetSymHandleByName && group != kGetSymInfoByNameEx) {
    return {kErrInvalidGroup, std::nullopt};
  }
  Known* known = by_name(data);
  if (known == nullptr) return {kErrSymbolNotFound, std::nullopt};
  const Symbol* s = &known->symbol;
  if (group == kGetSymHandleByName) {
    if (size < 4) return {kErrInvalidSize, std::nullopt};
    // A fault decides before a handle is made: a refused item creates nothing.
    auto f = take_fault(s->name, group, false);
    if (f && f->code != 0) return {f->code, std::nullopt};
    uint32_t h = 0;
    // Zero stands for "nothing found yet". The number freed last is tried first. Looking up its
    // record with at() works because records stay after a release or a drop, and restart clears
    // both containers together.
    while (h == 0 && !free_.empty()) {
      // Given out again meanwhile: not free any more.
      if (!handles_.at(free_.back()).live()) h = free_.back();
      free_.pop_back();
    }
    if (h == 0) h = next_handle_++;
    // From here on the number is valid again, so using it no longer counts as use after release.
    freed_live_.erase(h);
    // Replaces any earlier record of the number, and with it the release count and drop code, so
    // the handle starts out live.
    handles_[h] = HandleRecord{s->name, 0, 0, used_unknown_.contains(h), rt::Clock::now()};
    Traffic& t = known->traffic;
    t.most_live = std::max(t.most_live, ++t.live);
    Bytes out;
    put_u32_le(out, h);
    // The handle exists by now even if the client receives fewer than its four bytes.
    if (f && f->data_len && out.size() > *f->data_len) out.resize(*f->data_len);
    return {0, std::move(out)};
  }
  Bytes entry = entry_of(*s);
  // The length field inside still gives the full size, so a client that asked for 16 bytes of a
  // 42-byte entry can tell how much it needs.
  if (entry.size() > size) entry.resize(size);
  return apply_fault(s->name, group, {0, std::move(entry)});
}

// The checks run in a fixed order: method, parameters, key set, target, and only then the
// operation. The key check is what allows the dereferences after it.
corvel::RpcReply FakeAdsBridge::answer(std::string_view method, std::span<const uint8_t> params) {
  if (method == "stop") {
    ++stops_;
    return empty_result();
  }
  const auto keys = keys_of(method);
  if (!keys) return tl::unexpected(RpcError{error_code(ErrorKind::MethodNotFound), std::nullopt});
  auto req = parse(params);
  if (!req) return refuse(fmt::format("{}: {}", method, req.error()));
  // The key set is the method's, in any order (the keys cannot repeat).
  if (req->keys.size() != keys->size() ||
      !std::all_of(keys->begin(), keys->end(), [&](std::string_view k) {
        return std::find(req->keys.begin(), req->keys.end(), k) != req->keys.end();
      })) {
    return refuse(fmt::format("{}: expected the keys {}", method, fmt::join(*keys, ", ")));
  }
  // A wrong target fails the call before a symbol or handle is touched, so it leaves no trace in
  // the traffic.
  if (*req->n != netid_ || *req->p != port_) {
    return tl::unexpected(Error::failed(fmt::format("ADS error 7: target {}:{} not found",
                                                    fmt::join(*req->n, "."), *req->p))
                              .into_rpc_error());
  }

  if (method == "ping") {
    Bytes out;
    mp::write_map_header(out, 1);
    mp::write_str(out, "state");
    mp::write_uint(out, state_);
    return result(std::move(out));
  }
  if (method == "read" || method == "write_read") {
    const Outcome o = method == "read" ? ads_read(*req->g, *req->o, *req->s)
                                       : ads_write_read(*req->g, *req->o, *req->d, *req->s);
    if (o.code != 0) return ads_error(o.code);
    Bytes out;
    write_bytes(out, o.data.value_or(Bytes{}));
    return result(std::move(out));
  }
  if (method == "write") {
    const Outcome o = ads_write(*req->g, *req->o, *req->d);
    if (o.code != 0) return ads_error(o.code);
    return empty_result();
  }

  // The sum-up methods: every item carries the method's keys, nothing else.
  const bool wants_size = method != "su_write";
  const bool wants_data = method != "su_read";
  std::vector<Outcome> outcomes;
  outcomes.reserve(req->r->size());
  for (const Item& item : *req->r) {
    // Comparing has_value with what is wanted refuses a surplus key as well as a missing one.
    // Items run as soon as they are checked, so those before a refused one have already taken
    // effect.
    if (!item.index_group || !item.index_offset || item.size.has_value() != wants_size ||
        item.data.has_value() != wants_data) {
      return refuse(fmt::format("{}: an item without its keys", method));
    }
    if (method == "su_read") {
      outcomes.push_back(ads_read(*item.index_group, *item.index_offset, *item.size));
    } else if (method == "su_write") {
      outcomes.push_back(ads_write(*item.index_group, *item.index_offset, *item.data));
    } else {
      outcomes.push_back(
          ads_write_read(*item.index_group, *item.index_offset, *item.data, *item.size));
    }
  }
  // Only the reply is shortened; the items beyond the limit have been carried out. A reply already
  // within the limit does not use up one of the times.
  if (result_limit_ && outcomes.size() > *result_limit_) {
    outcomes.resize(*result_limit_);
    if (result_limit_times_ == 1) result_limit_.reset();
    if (result_limit_times_ > 1) --result_limit_times_;
  }
  Bytes out;
  mp::write_array_header(out, outcomes.size());
  for (const Outcome& o : outcomes) {
    // A successful read gives a map of two entries, code and data. A write or a failed item has no
    // data and gives only its code.
    mp::write_map_header(out, o.data ? 2 : 1);
    mp::write_str(out, "c");
    mp::write_uint(out, o.code);
    if (o.data) {
      mp::write_str(out, "d");
      write_bytes(out, *o.data);
    }
  }
  return result(std::move(out));
}

// --- Loading

namespace {

// The fallback stands in for a missing or unit value only. A value of the wrong type or above
// `max` is an error even where a fallback exists.
Result<uint64_t> number_field(const Value& entry, std::string_view key, uint64_t max,
                              std::string_view where, std::optional<uint64_t> fallback) {
  const Value* v = entry.get(key);
  if (v == nullptr || v->is_unit()) {
    if (fallback) return *fallback;
    return fail(Error::invalid_data(fmt::format("{}: \"{}\" is required", where, key)));
  }
  auto u = v->as_unsigned();
  if (!u || *u > max) {
    return fail(Error::invalid_data(
        fmt::format("{}: \"{}\" must be a number from 0 to {}", where, key, max)));
  }
  return *u;
}

}  // namespace

Result<std::array<uint8_t, 6>> parse_netid(std::string_view text) {
  std::array<uint8_t, 6> out{};
  size_t i = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  // Stops at the first part that does not fit. Five numbers leave i at 5 and a seventh leaves p
  // short of the end, so the check after the loop refuses both; a part above 255 is refused the
  // same way.
  while (i < 6) {
    unsigned v = 0;
    auto r = std::from_chars(p, end, v);
    if (r.ec != std::errc() || v > 255) break;
    out[i++] = static_cast<uint8_t>(v);
    p = r.ptr;
    if (i < 6) {
      if (p == end || *p != '.') break;
      ++p;
    }
  }
  if (i != 6 || p != end) {
    return fail(Error::invalid_data(fmt::format("netid: \"{}\" is not six dotted bytes", text)));
  }
  return out;
}

// Applies the document as it goes and stops at the first error, so the address, the state and the
// symbols before the faulty entry are already set by then.
Result<void> load_bridge(FakeAdsBridge& bridge, const Value& doc) {
  if (const Value* netid = doc.get("netid")) {
    if (!netid->as_str()) return fail(Error::invalid_data("netid: not a text"));
    auto id = parse_netid(*netid->as_str());
    if (!id) return fail(std::move(id.error()));
    // The port is read only along with a netid; without one the bridge keeps the address it had.
    auto port = number_field(doc, "port", UINT16_MAX, "port", 851);
    if (!port) return fail(std::move(port.error()));
    bridge.set_address(*id, static_cast<uint16_t>(*port));
  }
  auto state = number_field(doc, "state", UINT16_MAX, "state", 5);
  if (!state) return fail(std::move(state.error()));
  bridge.set_state(static_cast<uint16_t>(*state));
  const Value* symbols = doc.get("symbols");
  size_t index = 0;
  // The symbols are optional, and a document without them still sets the state.
  for (const Value& entry : symbols ? symbols->items() : std::span<const Value>{}) {
    const std::string where = fmt::format("symbols[{}]", index++);
    FakeAdsBridge::Symbol s;
    const Value* name = entry.get("name");
    if (name == nullptr || !name->as_str()) {
      return fail(Error::invalid_data(where + ": \"name\" must be a text"));
    }
    s.name = std::string(*name->as_str());
    auto type = number_field(entry, "type", INT32_MAX, where, std::nullopt);
    auto size = number_field(entry, "size", 1u << 24, where, std::nullopt);
    auto flags = number_field(entry, "flags", UINT32_MAX, where, 0);
    // All three fields have been read by now; the first failure in the order type, size, flags is
    // the one reported.
    for (auto* r : {&type, &size, &flags}) {
      if (!*r) return fail(std::move(r->error()));
    }
    s.type_id = static_cast<int32_t>(*type);
    s.size = static_cast<uint32_t>(*size);
    s.flags = static_cast<uint32_t>(*flags);
    if (const Value* tn = entry.get("type_name")) {
      if (!tn->as_str()) return fail(Error::invalid_data(where + ": \"type_name\" must be a text"));
      s.type_name = std::string(*tn->as_str());
    }
    if (const Value* value = entry.get("value")) {
      for (const Value& b : value->items()) {
        auto u = b.as_unsigned();
        if (!u || *u > 255) {
          return fail(Error::invalid_data(where + ": \"value\" must be a list of bytes"));
        }
        s.value.push_back(static_cast<uint8_t>(*u));
      }
      // A shorter value is allowed, as add_symbol fills it up with zeros. When a name occurs
      // twice, the later entry replaces the earlier one.
      if (s.value.size() > s.size) {
        return fail(Error::invalid_data(where + ": \"value\" is longer than \"size\""));
      }
    }
    bridge.add_symbol(std::move(s));
  }
  return {};
}

}  // namespace orn::testing
