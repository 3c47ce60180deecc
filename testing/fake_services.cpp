/*
 * Answers bus calls in place of real services. A call enters handle_call, which logs it, looks up
 * a scripted fault, waits if the fault says so, and then sends the fault's error or bytes or asks
 * the subclass's answer(). The subclasses pick entries from tables that tests fill and write them
 * out as MessagePack. One mutex, mu_, guards the log, the script and the tables; handle_call holds
 * it around answer(), so an answer() must not lock it again.
 */
#include "testing/fake_services.h"

#include <algorithm>
#include <utility>

#include "orn-common/msgpack.h"
#include "orn-common/oid_mask.h"
#include "orn-common/record.h"
#include "orn-common/runtime/timer.h"

namespace orn::testing {

namespace {

namespace mp = orn::msgpack;

corvel::RpcReply result(std::vector<uint8_t> bytes) {
  return std::optional<std::vector<uint8_t>>(std::move(bytes));
}
corvel::RpcReply empty_result() { return std::optional<std::vector<uint8_t>>(); }
corvel::RpcReply refuse(Error e) { return tl::unexpected(std::move(e).into_rpc_error()); }
corvel::RpcReply not_found() {
  return tl::unexpected(RpcError{error_code(ErrorKind::MethodNotFound), std::nullopt});
}

// The parameters of item.state and item.list.
struct ItemQuery {
  std::vector<std::string> i;
  std::optional<std::vector<std::string>> exclude;
  std::optional<std::string> node;
  bool include_binary_values = false;

  static constexpr auto describe() {
    using R = ItemQuery;
    return rec::record<R>(
        "ItemQuery", rec::field<&R::i>("i"), rec::field<&R::exclude>("exclude"),
        rec::field<&R::node>("node"),
        rec::field<&R::include_binary_values>("include_binary_values").or_default());
  }
};

// The parameters of state_log and state_history (xopts and compact are not looked at).
struct HistoryQuery {
  std::string i;
  std::optional<double> t_start;
  std::optional<double> t_end;

  static constexpr auto describe() {
    using R = HistoryQuery;
    return rec::record<R>("HistoryQuery", rec::field<&R::i>("i"),
                          rec::field<&R::t_start>("t_start"), rec::field<&R::t_end>("t_end"));
  }
};

template <class Q>
Result<Q> decode_query(std::span<const uint8_t> params) {
  auto q = decode_msgpack<Q>(params);
  if (!q) return fail(q.error().into_error());
  return std::move(*q);
}

// Stops at the first text that does not parse and returns its error, so one bad mask refuses the
// whole call and no partial list gets used.
Result<OIDMaskList> masks_of(const std::vector<std::string>& texts) {
  OIDMaskList::MaskSet set;
  for (const auto& t : texts) {
    auto m = OIDMask::parse(t);
    if (!m) return fail(std::move(m.error()));
    set.insert(std::move(*m));
  }
  return OIDMaskList::from_masks(std::move(set));
}

// Widens a float or integer to double, so an integer 5 compares as 5.0. A null pointer and a
// non-numeric value both give nullopt, which select() lets through.
std::optional<double> number(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (auto f = v->as_float()) return f;
  if (auto u = v->as_unsigned()) return static_cast<double>(*u);
  if (auto s = v->as_signed()) return static_cast<double>(*s);
  return std::nullopt;
}

}  // namespace

// --- ScriptedService

void ScriptedService::script(std::string method, Fault fault, std::optional<size_t> nth) {
  std::lock_guard g(mu_);
  script_.push_back(Scripted{std::move(method), nth, std::move(fault)});
}

std::vector<ScriptedService::Call> ScriptedService::calls() const {
  std::lock_guard g(mu_);
  return calls_;
}

std::vector<ScriptedService::Call> ScriptedService::calls(std::string_view method) const {
  std::lock_guard g(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

size_t ScriptedService::count(std::string_view method) const {
  std::lock_guard g(mu_);
  return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(),
                                           [&](const Call& c) { return c.method == method; }));
}

// Faults are applied in a fixed order: hold, delay, error, reply. A fault with only a hold or a
// delay therefore ends in the service's own answer, computed after the wait from the tables as
// they are then.
asio::awaitable<corvel::RpcReply> ScriptedService::handle_call(corvel::RpcEvent request) {
  const auto method = request.method_text();
  // A method name that cannot be read is refused before the log, so it shows in neither calls()
  // nor count().
  if (!method) co_return tl::unexpected(RpcError{error_code(ErrorKind::BusData), std::nullopt});
  const auto params = request.payload();
  std::optional<Fault> fault;
  // Read before the call is logged: a test that sees the call in calls() and then calls release()
  // is certain to free it. Read later, the counter could already include that release, and the
  // call would wait for another one.
  const uint64_t releases = releases_;
  {
    // The lock ends with this block because the waits below suspend the coroutine. The fault is
    // copied out since script_ may change meanwhile.
    std::lock_guard g(mu_);
    size_t n = 0;
    if (recording_) {
      Call call;
      call.method = std::string(*method);
      call.params.assign(params.begin(), params.end());
      calls_.push_back(std::move(call));
      // The call was just appended, so the count includes it: with two earlier calls of the method
      // n is 3 and matches nth = 3. With recording off n stays 0.
      for (const auto& c : calls_) n += c.method == *method;
    }
    for (const auto& s : script_) {
      if (s.method == *method && (!s.nth || *s.nth == n)) fault = s.fault;
    }
  }
  while (fault && fault->held && releases_ == releases) {
    co_await rt::sleep(std::chrono::milliseconds(1));
  }
  if (fault && fault->delay > rt::Duration::zero()) co_await rt::sleep(fault->delay);
  if (fault && fault->error) co_return tl::unexpected(*fault->error);
  if (fault && fault->reply) co_return result(*fault->reply);
  std::lock_guard g(mu_);
  co_return answer(*method, params);
}

// --- FakeCore

void FakeCore::set_item(Item item) {
  std::lock_guard g(mu_);
  auto same = std::find_if(items_.begin(), items_.end(),
                           [&](const Item& i) { return i.state.oid == item.state.oid; });
  // Replacing in place keeps the item's position, so replies list items in the order their OIDs
  // were first set.
  if (same != items_.end()) {
    *same = std::move(item);
  } else {
    items_.push_back(std::move(item));
  }
}

corvel::RpcReply FakeCore::answer(std::string_view method, std::span<const uint8_t> params) {
  // A core that has loaded its items says so: {"active": true}.
  if (method == "test") return std::vector<uint8_t>{0x81, 0xa6, 'a', 'c', 't', 'i', 'v', 'e', 0xc3};
  if (method != "item.state" && method != "item.list") return not_found();
  auto q = decode_query<ItemQuery>(params);
  if (!q) return refuse(std::move(q.error()));
  auto include = masks_of(q->i);
  if (!include) return refuse(std::move(include.error()));
  auto exclude = masks_of(q->exclude.value_or(std::vector<std::string>{}));
  if (!exclude) return refuse(std::move(exclude.error()));
  const bool local_only = method == "item.list" && q->node == ".local";

  // Pointers into items_ stay valid because handle_call holds mu_. The selection is gathered first
  // since the array header needs its size.
  std::vector<const Item*> selected;
  for (const auto& item : items_) {
    if (!include->matches(item.state.oid) || exclude->matches(item.state.oid)) continue;
    if (local_only && !item.local) continue;
    selected.push_back(&item);
  }
  std::vector<uint8_t> out;
  mp::write_array_header(out, selected.size());
  for (const Item* item : selected) {
    if (method == "item.state") {
      write_msgpack(out, item->state);
    } else {
      mp::write_map_header(out, 1);
      mp::write_str(out, "oid");
      mp::write_str(out, item->state.oid.as_str());
    }
  }
  return result(std::move(out));
}

// --- FakeHistory

void FakeHistory::add(std::string oid, Value record) {
  std::lock_guard g(mu_);
  auto it = records_.find(oid);
  if (it == records_.end()) it = records_.emplace(std::move(oid), std::vector<Value>{}).first;
  it->second.push_back(std::move(record));
}

Value FakeHistory::record(std::string_view oid, int16_t status, std::optional<Value> value,
                          double t) {
  std::vector<MapEntry> fields;
  fields.push_back({Value::string("oid"), Value::string(oid)});
  fields.push_back({Value::string("status"), Value::i16(status)});
  if (value) fields.push_back({Value::string("value"), std::move(*value)});
  fields.push_back({Value::string("t"), Value::f64(t)});
  return Value::map(std::move(fields));
}

// The caller must hold mu_ and be done with the pointers before releasing it, as add() may
// reallocate the vector they point into.
std::vector<const Value*> FakeHistory::select(std::string_view oid, std::optional<double> t_start,
                                              std::optional<double> t_end) const {
  std::vector<const Value*> out;
  auto it = records_.find(oid);
  if (it == records_.end()) return out;
  for (const Value& r : it->second) {
    const auto t = number(r.get("t"));
    // With a range of 10 to 20, records at 10 and 20 stay and one at 20.5 is dropped; a missing
    // bound leaves that side open.
    if (t && ((t_start && *t < *t_start) || (t_end && *t > *t_end))) continue;
    out.push_back(&r);
  }
  return out;
}

corvel::RpcReply FakeHistory::answer(std::string_view method, std::span<const uint8_t> params) {
  if (method == "test") return empty_result();
  if (method != "state_log" && method != "state_history") return not_found();
  auto q = decode_query<HistoryQuery>(params);
  if (!q) return refuse(std::move(q.error()));
  const auto records = select(q->i, q->t_start, q->t_end);
  std::vector<uint8_t> out;
  if (method == "state_log") {
    mp::write_array_header(out, records.size());
    for (const Value* r : records) r->write_msgpack(out);
    return result(std::move(out));
  }
  // Records without a numeric "t" pass select() but have no time to give, so this array can be
  // shorter than the one of state_log. The times are gathered first because the header states
  // their count.
  std::vector<double> times;
  for (const Value* r : records) {
    if (auto t = number(r->get("t"))) times.push_back(*t);
  }
  mp::write_map_header(out, 1);
  mp::write_str(out, "t");
  mp::write_array_header(out, times.size());
  for (double t : times) mp::write_f64(out, t);
  return result(std::move(out));
}

}  // namespace orn::testing
