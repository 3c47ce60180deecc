/*
 * Turns the controller's records into MessagePack, appended to a caller's buffer or returned as a
 * buffer of their own. The public serialize forms pass a writer function to encode, which runs it
 * over an Appender on the buffer and undoes a partial write when a length limit is hit.
 * MessagePack puts a map's entry count ahead of its entries, so the writers work out which
 * optional fields are set before they emit the first key. The same conditions then decide what is
 * written, and count and entries must agree or a reader loses its place in the bytes.
 */
#include "svc/kessop/src/events.h"

#include <stdexcept>

namespace kessop {

namespace mp = orn::msgpack;

namespace {

void write_key(mp::Appender& out, std::string_view key) { mp::write_str(out, key); }

void write_value(mp::Appender& out, std::string_view key, const orn::Value& v) {
  write_key(out, key);
  v.write_msgpack(out);
}

void write_mask_list(mp::Appender& out, const orn::OIDMaskList& masks) {
  // The masks' text forms: "#", "+:<path>" or "<kind>:<path>".
  masks.write_msgpack(out);
}

// Body writes straight into the buffer, so a failure can come after some bytes are already there.
// Only std::length_error becomes an error result; other exceptions pass through to the caller.
template <class Record, class Body>
orn::Result<void> encode(const Record& record, mp::Buffer& buffer, Body body) {
  // The rollback goes back to this size rather than to zero, because the buffer may already hold
  // earlier records.
  const size_t before = buffer.size();
  try {
    mp::Appender out(buffer);
    body(record, out);
  } catch (const std::length_error& e) {
    // Nothing the controller builds comes near the format's length limits; a record that does
    // is refused rather than written half.
    buffer.resize(before);
    return orn::fail(orn::Error::invalid_data(e.what()));
  }
  return {};
}

// "status" and, when present, "value": where a raw state begins.
void write_status_value(int16_t status, const orn::Value* value, size_t keys, mp::Appender& out) {
  // `keys` counts all entries except "value", which is added here: 1 with a value gives a map of
  // 2.
  mp::write_map_header(out, keys + (value != nullptr));
  write_key(out, "status");
  mp::write_int(out, status);
  if (value) write_value(out, "value", *value);
}

void write_raw_state(const RawStateEventOwned& s, mp::Appender& out) {
  // Starts at 1 for "status"; "value" is left out because write_status_value adds it. With value,
  // force and t set, keys is 3 and the header says 4. A new optional field needs both a line here
  // and a matching write below.
  size_t keys = 1;
  keys += s.force != ForceMode::None;
  keys += s.t.has_value();
  keys += s.status_compare.has_value();
  keys += s.value_compare.has_value();
  keys += s.status_else.has_value();
  keys += s.value_else.has_value();
  keys += s.on_modified.has_value();
  write_status_value(s.status, s.value ? &*s.value : nullptr, keys, out);
  // Writes nothing for None, in step with the count above.
  serialize_force(out, s.force);
  if (s.t) {
    write_key(out, "t");
    mp::write_f64(out, *s.t);
  }
  if (s.status_compare) {
    write_key(out, "status_compare");
    mp::write_int(out, *s.status_compare);
  }
  if (s.value_compare) write_value(out, "value_compare", *s.value_compare);
  if (s.status_else) {
    write_key(out, "status_else");
    mp::write_int(out, *s.status_else);
  }
  if (s.value_else) write_value(out, "value_else", *s.value_else);
  if (s.on_modified) serialize_on_modified(out, *s.on_modified);
}

void write_action_event(const ActionEvent& e, mp::Appender& out) {
  // The 2 covers "uuid" and "status", which are written in every case; an event with out and
  // exitcode set gets a header of 4.
  mp::write_map_header(out, 2 + e.out.has_value() + e.err.has_value() + e.exitcode.has_value());
  write_key(out, "uuid");
  mp::write_bin(out, std::span<const uint8_t>(e.uuid));
  write_key(out, "status");
  mp::write_uint(out, e.status);
  if (e.out) write_value(out, "out", *e.out);
  if (e.err) write_value(out, "err", *e.err);
  if (e.exitcode) {
    write_key(out, "exitcode");
    mp::write_int(out, *e.exitcode);
  }
}

// The two-argument call picks the appending overload for the record's type, so the one-argument
// serialize that calls this is not entered again.
template <class Record>
orn::Result<mp::Buffer> payload_of(const Record& record) {
  mp::Buffer out;
  if (auto r = serialize(record, out); !r) return orn::fail(std::move(r.error()));
  return out;
}

}  // namespace

// None leaves out the key as well as the value, so a caller that writes the map header must not
// count it.
void serialize_force(mp::Appender& out, ForceMode force) {
  switch (force) {
    case ForceMode::None:
      return;
    case ForceMode::Update:
      write_key(out, "force");
      mp::write_str(out, "update");
      return;
    case ForceMode::Full:
      write_key(out, "force");
      mp::write_bool(out, true);
      return;
  }
}

void serialize_on_error(mp::Appender& out, DeltaOnError on_error) {
  write_key(out, "on_error");
  switch (on_error) {
    case DeltaOnError::Skip:
      mp::write_str(out, "skip");
      return;
    case DeltaOnError::Reset:
      mp::write_str(out, "reset");
      return;
    case DeltaOnError::Process:
      mp::write_str(out, "process");
      return;
  }
}

// The first three kinds are plain strings, while Overflow is a map nested in a one-key map; floor
// and ceil are read only in that case.
void serialize_on_negative(mp::Appender& out, const DeltaOnNegative& on_negative) {
  write_key(out, "on_negative");
  switch (on_negative.kind) {
    case DeltaOnNegative::Kind::Skip:
      mp::write_str(out, "skip");
      return;
    case DeltaOnNegative::Kind::Reset:
      mp::write_str(out, "reset");
      return;
    case DeltaOnNegative::Kind::Process:
      mp::write_str(out, "process");
      return;
    case DeltaOnNegative::Kind::Overflow:
      mp::write_map_header(out, 1);
      write_key(out, "overflow");
      mp::write_map_header(out, 2);
      write_key(out, "floor");
      mp::write_f64(out, on_negative.floor);
      write_key(out, "ceil");
      mp::write_f64(out, on_negative.ceil);
      return;
  }
}

void serialize_on_modified(mp::Appender& out, const OnModifiedOwned& on_modified) {
  write_key(out, "on_modified");
  mp::write_map_header(out, 1);
  // With two alternatives, a null get_if means the delta form, so the std::get below succeeds. A
  // third alternative would need its own branch, as std::get would throw std::bad_variant_access,
  // which encode does not catch.
  if (const auto* set = std::get_if<OnModifiedSetOwned>(&on_modified)) {
    write_key(out, "set_other");
    mp::write_map_header(out, 2 + set->value.has_value());
    write_key(out, "oid");
    write_mask_list(out, set->oid);
    write_key(out, "status");
    mp::write_int(out, set->status);
    if (set->value) write_value(out, "value", *set->value);
    return;
  }
  const auto& delta = std::get<OnModifiedValueDeltaOwned>(on_modified);
  write_key(out, "set_other_value_delta");
  // The count is fixed at 4 because an unset period is still written, as nil, unlike the optional
  // fields elsewhere that drop their key.
  mp::write_map_header(out, 4);
  write_key(out, "oid");
  mp::write_str(out, delta.oid.as_str());
  write_key(out, "period");
  if (delta.period) {
    mp::write_f64(out, *delta.period);
  } else {
    mp::write_nil(out);
  }
  // These two calls write their own keys and supply the last two of the four entries.
  serialize_on_error(out, delta.on_error);
  serialize_on_negative(out, delta.on_negative);
}

orn::Result<void> serialize(const RawStateEventOwned& state, mp::Buffer& out) {
  return encode(state, out, write_raw_state);
}

orn::Result<void> serialize(const ActionEvent& event, mp::Buffer& out) {
  return encode(event, out, write_action_event);
}

orn::Result<void> serialize_raw_state(int16_t status, const orn::Value* value, mp::Buffer& out) {
  // The pointer itself serves as encode's record, and null means no value. The 1 counts "status"
  // alone; sharing write_status_value with the full encoder keeps the bytes of both the same.
  return encode(value, out, [status](const orn::Value* v, mp::Appender& a) {
    write_status_value(status, v, 1, a);
  });
}

orn::Result<mp::Buffer> serialize(const RawStateEventOwned& state) { return payload_of(state); }
orn::Result<mp::Buffer> serialize(const ActionEvent& event) { return payload_of(event); }

std::string format_item_topic(std::string_view oid_path) {
  std::string topic;
  // 4 is the length of "ACT/", so the string is sized once for both appends: the path "unit/a"
  // gives the 10 characters "ACT/unit/a".
  topic.reserve(4 + oid_path.size());
  topic += "ACT/";
  topic += oid_path;
  return topic;
}

}  // namespace kessop
