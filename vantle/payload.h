// The payloads orn-vantle exchanges beside the item state records of orn-common/item_state.h:
// the parameters and replies of its bus and pub/sub RPC methods, the parameters it sends to the
// node's core, history and key services, and the replicated state it publishes for every record
// of a block.
//
// Reading (orn::decode_msgpack<T>, and orn::from_value<T> where a record also arrives as a
// decoded Value): a map keyed by the field names or by field positions (unsigned integers), or an
// array of the fields in order. ParamsDelete, ParamsFill and ParamsProcessDir refuse unknown keys;
// the others skip them. Writing (orn::write_msgpack): maps of the full field names in field order.
// Pure code, also built for the fuzzers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/item_state.h"
#include "orn-common/msgpack.h"
#include "orn-common/oid.h"
#include "orn-common/record.h"
#include "orn-common/time_value.h"
#include "orn-common/value.h"

namespace vantle {

namespace rec = orn::rec;
using orn::msgpack::Buffer;

// The extra options a history query passes on: text keys, any values; written as a map, also
// when empty.
using XOpts = std::map<std::string, orn::Value>;

// --- Collector replies

// The reply of `mailbox.get_block`.
struct Block {
  std::string block_id;
  std::string path;  // absolute on the collector's node: its mailbox directory and the name
  bool last = false;

  static constexpr auto describe() {
    using R = Block;
    return rec::record<R>("Block", rec::field<&R::block_id>("block_id"),
                          rec::field<&R::path>("path"), rec::field<&R::last>("last"));
  }
  bool operator==(const Block&) const = default;
};

// An element of the `mailbox.list_blocks` reply.
struct BlockInfo {
  std::string block_id;
  std::string path;
  uint64_t size = 0;

  static constexpr auto describe() {
    using R = BlockInfo;
    return rec::record<R>("BlockInfo", rec::field<&R::block_id>("block_id"),
                          rec::field<&R::path>("path"), rec::field<&R::size>("size"));
  }
  bool operator==(const BlockInfo&) const = default;
};

// An element of the `mailbox.list` reply.
struct MailboxInfo {
  std::string name;
  std::string path;
  bool enabled = false;

  static constexpr auto describe() {
    using R = MailboxInfo;
    return rec::record<R>("MailboxInfo", rec::field<&R::name>("name"), rec::field<&R::path>("path"),
                          rec::field<&R::enabled>("enabled"));
  }
  bool operator==(const MailboxInfo&) const = default;
};

// Paths come from the file system and need not be UTF-8: these writers refuse such a path with
// InvalidData "path contains invalid UTF-8 characters" and leave `out` as it was.
orn::Result<void> write_block(Buffer& out, const Block& block);
orn::Result<void> write_block_infos(Buffer& out, std::span<const BlockInfo> blocks);
orn::Result<void> write_mailbox_infos(Buffer& out, std::span<const MailboxInfo> mailboxes);

// --- Parameters of the mailbox methods

// `mailbox.delete_block`.
struct ParamsDelete {
  std::string i;  // mailbox name
  std::string block_id;

  static constexpr auto describe() {
    using R = ParamsDelete;
    return rec::record<R>("ParamsDelete", rec::field<&R::i>("i"),
                          rec::field<&R::block_id>("block_id"))
        .refusing_unknown();
  }
  bool operator==(const ParamsDelete&) const = default;
};

// `mailbox.fill`: absent `db_svc`, `t_start` and `t_end` are written as nil.
struct ParamsFill {
  std::string i;                      // mailbox name
  std::optional<std::string> db_svc;  // none: the collector's default history database
  std::optional<orn::Time> t_start;
  std::optional<orn::Time> t_end;
  XOpts xopts;

  static constexpr auto describe() {
    using R = ParamsFill;
    return rec::record<R>("ParamsFill", rec::field<&R::i>("i"), rec::field<&R::db_svc>("db_svc"),
                          rec::field<&R::t_start>("t_start"), rec::field<&R::t_end>("t_end"),
                          rec::field<&R::xopts>("xopts").or_default())
        .refusing_unknown();
  }
  bool operator==(const ParamsFill&) const = default;
};

// `process_dir` of the standalone and replicator modes.
struct ParamsProcessDir {
  std::string path;      // directory holding the block files
  std::string node;      // the node the states are published as coming from
  bool delete_ = false;  // remove each block file once it was replayed

  static constexpr auto describe() {
    using R = ParamsProcessDir;
    return rec::record<R>("ParamsProcessDir", rec::field<&R::path>("path"),
                          rec::field<&R::node>("node"),
                          rec::field<&R::delete_>("delete").or_default())
        .refusing_unknown();
  }
  bool operator==(const ParamsProcessDir&) const = default;
};

// `client.self_repair` of the replicator.
struct ParamsSelfRepair {
  std::string i;                // client name
  std::optional<double> range;  // seconds; replaces the configured range
  bool force = false;

  static constexpr auto describe() {
    using R = ParamsSelfRepair;
    return rec::record<R>("Params", rec::field<&R::i>("i"), rec::field<&R::range>("range"),
                          rec::field<&R::force>("force").or_default());
  }
  bool operator==(const ParamsSelfRepair&) const = default;
};

// --- Replies of other services

// The key service's `key.get` reply: the value of an API key.
struct Payload {
  std::string key;

  static constexpr auto describe() {
    return rec::record<Payload>("Payload", rec::field<&Payload::key>("key"));
  }
  bool operator==(const Payload&) const = default;
};

// An element of the core's `item.list` reply.
struct PayloadListRes {
  orn::OID oid;

  static constexpr auto describe() {
    return rec::record<PayloadListRes>("PayloadListRes", rec::field<&PayloadListRes::oid>("oid"));
  }
  bool operator==(const PayloadListRes&) const = default;
};

// A history database's `state_history` reply: the times of the states it holds.
struct HistoryResult {
  std::vector<double> t;

  static constexpr auto describe() {
    return rec::record<HistoryResult>("HistoryResult", rec::field<&HistoryResult::t>("t"));
  }
  bool operator==(const HistoryResult&) const = default;
};

// --- Parameters sent to other services

// The core's `item.state`: the states of the items the masks select.
struct ItemStateParams {
  std::vector<std::string> i;  // mask texts
  std::vector<std::string> exclude;
  bool include_binary_values = false;

  static constexpr auto describe() {
    using R = ItemStateParams;
    return rec::record<R>("ItemStateParams", rec::field<&R::i>("i"),
                          rec::field<&R::exclude>("exclude"),
                          rec::field<&R::include_binary_values>("include_binary_values"));
  }
};

// A history database's `state_log`.
struct StateLogParams {
  std::string i;  // OID or mask text
  std::optional<orn::Time> t_start;
  std::optional<orn::Time> t_end;
  XOpts xopts;

  static constexpr auto describe() {
    using R = StateLogParams;
    return rec::record<R>("StateLogParams", rec::field<&R::i>("i"),
                          rec::field<&R::t_start>("t_start"), rec::field<&R::t_end>("t_end"),
                          rec::field<&R::xopts>("xopts"));
  }
};

// The key service's `auth.key`: the ACL of a key value, `timeout` in float seconds.
struct AuthKeyParams {
  std::string_view key;
  double timeout = 0;

  static constexpr auto describe() {
    using R = AuthKeyParams;
    return rec::record<R>("AuthKeyParams", rec::field<&R::key>("key"),
                          rec::field<&R::timeout>("timeout"));
  }
};

// The bus id of a history database: a name that does not begin with "orn.db." gets that prefix;
// no name takes `default_svc` (the collector's default) by the same rule.
std::string history_db_svc_id(std::optional<std::string_view> name, std::string_view default_svc);

// --- Block records and the replicated state

// The value of a stored state. Published as the Value writer writes the value it holds: when the
// stored bytes are already in that form (as the collector writes them) they are copied as they
// are; otherwise (a wider integer form, keys out of order, an extension, a str that is no UTF-8)
// the value is read from them and written anew.
struct StoredValue {
  std::span<const uint8_t> bytes;  // as found, a view into the record
  bool written_form = false;
  orn::Value value;  // read from `bytes` when they are not in the written form
};

struct StoredValueCodec {
  using Type = StoredValue;
  static orn::rec::MStatus from_msgpack(orn::msgpack::Decoder& d, orn::msgpack::Marker m,
                                        StoredValue& out, orn::rec::MCtx ctx);
  template <class Out>
  static void write(Out& b, const StoredValue& v) {
    if (v.written_form) {
      orn::msgpack::detail::append(b, v.bytes.data(), v.bytes.size());
    } else {
      v.value.write_msgpack(b);
    }
  }
  static bool is_absent(const StoredValue&) { return false; }
};

// An OID parsed into the record's own OID object, reusing its buffer.
struct ReusedOIDCodec {
  using Type = orn::OID;
  static orn::rec::MStatus from_msgpack(orn::msgpack::Decoder& d, orn::msgpack::Marker m,
                                        orn::OID& out, orn::rec::MCtx ctx);
  static void write(Buffer& b, const orn::OID& v) { orn::msgpack::write_str(b, v.as_str()); }
  static bool is_absent(const orn::OID&) { return false; }
};

// The state a kind-1 block frame holds, read by the rules of FullItemState (the same keys,
// aliases, positions and texts; unknown keys skipped) without copying a value that is in the
// written form: `value` then views the frame. One object is reused for every frame of a block,
// so reading such records allocates nothing once its OID buffer has grown.
struct StoredState {
  orn::OID oid;
  int16_t status = 0;
  StoredValue value;
  std::optional<uint64_t> act;
  orn::IEID ieid;
  double t = 0;

  static constexpr auto describe() {
    using R = StoredState;
    return rec::record<R>("FullItemState", rec::field<&R::oid, ReusedOIDCodec>("oid").alias("i"),
                          rec::field<&R::status>("status").alias("s"),
                          rec::field<&R::value, StoredValueCodec>("value").alias("v"),
                          rec::field<&R::act>("act").omit_if_absent(), rec::field<&R::ieid>("ieid"),
                          rec::field<&R::t>("t"));
  }
};

// Reads one frame's payload into `out` (only its first item; the rest is not looked at). On
// failure `out` holds a mix of old and new fields and must not be published. The error is
// InvalidData with the decoder's text.
orn::Result<void> read_stored_state(std::span<const uint8_t> payload, StoredState& out);

// A state of a history service's state_log reply, read by the rules of ItemState (the same keys,
// aliases, positions and texts) into a record that is reused from one reply to the next, so that
// its OID keeps its buffer.
struct HistoryState {
  orn::OID oid;
  int16_t status = 0;
  std::optional<orn::Value> value;  // absent when missing or nil
  double t = 0;

  static constexpr auto describe() {
    using R = HistoryState;
    return rec::record<R>("ItemState", rec::field<&R::oid, ReusedOIDCodec>("oid").alias("i"),
                          rec::field<&R::status>("status").alias("s"),
                          rec::field<&R::value>("value").alias("v"), rec::field<&R::t>("t"));
  }
};

// Reads a state_log reply whole, as a list of ItemState (only its first item; the rest is not
// looked at), into the first records of `pool`, which grows when the reply holds more: how many it
// holds. Fails where a list's decoder fails, with its text (InvalidData); the records are then
// partly overwritten.
orn::Result<size_t> read_state_log(std::span<const uint8_t> reply, std::vector<HistoryState>& pool);

inline constexpr std::string_view kReplicatedTopicPrefix = "ST/RAR/";

// "ST/RAR/" and the OID's path form, into a reused text.
void replicated_topic(std::string& out, const orn::OID& oid);
// The same, appended to a buffer.
void replicated_topic(Buffer& out, const orn::OID& oid);

// The replicated state of a stored one: a map laid out as RemoteStateEvent, "status", "value"
// (in the Value writer's form), "act" when present, "ieid", "t", "node", "connected" (true).
// Appends.
void write_replicated_state(Buffer& out, const StoredState& state, std::string_view node);

}  // namespace vantle
