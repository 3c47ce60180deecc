/*
 * Encodes the mailbox replies, and turns stored block records and history replies into state
 * objects that the caller keeps and reuses. A record goes in through read_stored_state and comes
 * out through replicated_topic and write_replicated_state, which give the topic and the message to
 * publish. Between those calls the value may be just a view into the record, so the record's bytes
 * must stay alive and unchanged until the state is written. A failed read returns the decoder's
 * error and leaves a half-filled object.
 */
#include "vantle/payload.h"

#include "orn-common/utf8.h"

namespace vantle {

namespace {

namespace mp = orn::msgpack;

orn::Result<void> check_path(std::string_view path) {
  if (!orn::is_utf8(path)) {
    return orn::fail(orn::Error::invalid_data("path contains invalid UTF-8 characters"));
  }
  return {};
}

// A list of records whose `path` members are checked before anything is written.
template <class T>
orn::Result<void> write_list(Buffer& out, std::span<const T> items) {
  for (const T& x : items) {
    if (auto r = check_path(x.path); !r) return r;
  }
  // Reached only when every path has passed, so one bad path in the last item still leaves `out`
  // untouched.
  mp::write_array_header(out, items.size());
  for (const T& x : items) orn::write_msgpack(out, x);
  return {};
}

}  // namespace

orn::Result<void> write_block(Buffer& out, const Block& block) {
  if (auto r = check_path(block.path); !r) return r;
  orn::write_msgpack(out, block);
  return {};
}

orn::Result<void> write_block_infos(Buffer& out, std::span<const BlockInfo> blocks) {
  return write_list(out, blocks);
}

orn::Result<void> write_mailbox_infos(Buffer& out, std::span<const MailboxInfo> mailboxes) {
  return write_list(out, mailboxes);
}

std::string history_db_svc_id(std::optional<std::string_view> name, std::string_view default_svc) {
  constexpr std::string_view kPrefix = "orn.db.";
  const std::string_view n = name ? *name : default_svc;
  // The final dot is part of the test: "orn.db.main" is returned as it is, while "orn.db" becomes
  // "orn.db.orn.db".
  if (n.starts_with(kPrefix)) return std::string(n);
  std::string id(kPrefix);
  id += n;
  return id;
}

orn::rec::MStatus StoredValueCodec::from_msgpack(mp::Decoder& d, mp::Marker m, StoredValue& out,
                                                 orn::rec::MCtx) {
  // The marker was just read: the item starts one byte before the decoder's position.
  const uint8_t* start = d.remaining().data() - 1;
  // Taken before the skip, so that a second reading starts with the allowance the first one had.
  const uint32_t budget = d.depth_budget();
  if (auto r = d.skip(m); !r) return r;
  // The view includes the marker: for a U16 5, stored as cd 00 05, it is three bytes long.
  out.bytes = {start, static_cast<size_t>(d.remaining().data() - start)};
  out.written_form = orn::is_written_form(out.bytes);
  // `value` may still hold what an earlier record left there; StoredValueCodec::write tests
  // `written_form` first and then ignores it.
  if (out.written_form) return {};
  // The long way, with the nesting budget the item had in the record: it was skipped within it.
  mp::Decoder again(out.bytes, budget, d.body_eof());
  auto v = orn::Value::read_msgpack(again);
  if (!v) return mp::decode_fail(std::move(v.error()));
  out.value = std::move(*v);
  return {};
}

orn::rec::MStatus ReusedOIDCodec::from_msgpack(mp::Decoder& d, mp::Marker m, orn::OID& out,
                                               orn::rec::MCtx ctx) {
  auto s = orn::rec::detail::mp_text(d, m, ctx, "a string");
  if (!s) return mp::decode_fail(std::move(s.error()));
  // A text that was read but is no OID fails with the OID parser's own wording, unlike an item
  // that is no text at all.
  if (auto r = out.assign(*s); !r) return orn::rec::detail::mp_parse_failure(r.error().display());
  return {};
}

orn::Result<void> read_stored_state(std::span<const uint8_t> payload, StoredState& out) {
  mp::Decoder d(payload, mp::kDefaultDepthBudget, mp::BodyEof::UnexpectedEof);
  auto m = d.next_marker();
  if (!m) return orn::fail(mp::DecodeError::marker_eof().into_error());
  // Without the reset, a reused object would publish the previous record's act.
  out.act.reset();  // the one field a map may leave out
  if (auto r = orn::rec::Codec<StoredState>::from_msgpack(d, *m, out, orn::rec::MCtx{}); !r) {
    return orn::fail(r.error().into_error());
  }
  return {};
}

orn::Result<size_t> read_state_log(std::span<const uint8_t> reply,
                                   std::vector<HistoryState>& pool) {
  mp::Decoder d(reply, mp::kDefaultDepthBudget, mp::BodyEof::UnexpectedEof);
  const orn::rec::MCtx ctx{};
  auto fail = [](const mp::DecodeError& e) { return orn::fail(e.into_error()); };
  auto m = d.next_marker();
  if (!m) return fail(mp::DecodeError::marker_eof());
  // Tested before the length is read, so that a nil or a map is reported as a wrong type where a
  // sequence was expected.
  if (m->family() != mp::Family::Array) {
    return fail(orn::rec::detail::mp_type_error(d, *m, "a sequence", ctx, false).value());
  }
  auto n = d.read_array_len(*m);
  if (!n) return fail(n.error());
  if (auto e = d.enter(); !e) return fail(e.error());
  for (uint32_t i = 0; i < *n; ++i) {
    auto em = d.next_marker();
    if (!em) return fail(mp::DecodeError::marker_eof());
    // Grows only as elements arrive: a declared length allocates nothing ahead.
    if (i == pool.size()) pool.emplace_back();
    HistoryState& s = pool[i];
    s.value.reset();  // the one field a map may leave out
    if (auto r = orn::rec::Codec<HistoryState>::from_msgpack(d, *em, s, ctx); !r) {
      return fail(r.error());
    }
  }
  // `pool` is not shrunk: after a reply of two and then one of one, pool[1] still holds the older
  // state, so callers must stop at the returned count.
  return size_t{*n};
}

void replicated_topic(std::string& out, const orn::OID& oid) {
  out.assign(kReplicatedTopicPrefix);
  out += oid.as_path();
}

void replicated_topic(Buffer& out, const orn::OID& oid) {
  const std::string_view path = oid.as_path();
  out.insert(out.end(), kReplicatedTopicPrefix.begin(), kReplicatedTopicPrefix.end());
  out.insert(out.end(), path.begin(), path.end());
}

void write_replicated_state(Buffer& buffer, const StoredState& s, std::string_view node) {
  mp::Appender out(buffer);
  // The count must equal the pairs written below: six fixed ones, and a seventh when `act` is set.
  mp::write_map_header(out, s.act ? 7 : 6);
  mp::write_str(out, "status");
  orn::write_msgpack(out, s.status);
  mp::write_str(out, "value");
  StoredValueCodec::write(out, s.value);
  if (s.act) {
    mp::write_str(out, "act");
    orn::write_msgpack(out, *s.act);
  }
  mp::write_str(out, "ieid");
  orn::write_msgpack(out, s.ieid);
  mp::write_str(out, "t");
  orn::write_msgpack(out, s.t);
  mp::write_str(out, "node");
  mp::write_str(out, node);
  mp::write_str(out, "connected");
  mp::write_bool(out, true);
}

}  // namespace vantle
