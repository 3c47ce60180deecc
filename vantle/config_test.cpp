/*
 * Pins how configuration values decode, which error texts they give, and which decoded values the
 * load refuses. Record tests hand a table of rows to run_table, which compares them through
 * outcome: a success becomes the debug text of the record written back to a Value, a failure its
 * error text. Section tests go through deserialize_cfg and so cover the value checks too, while
 * the record tables bypass those checks and accept, for example, an interval of 0. The last test
 * feeds the README's examples through the same load and looks up the records' keys in its text.
 */
#include "vantle/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "orn-common/record_test_util.h"
#include "orn-common/yaml_value.h"
#include "testing/readme_examples.h"

namespace vantle {
namespace {

using orn::Value;
using V = orn::Value;

using orn::rectest::bytes;
using orn::rectest::J;
using orn::rectest::str;
// Takes any Value as a key, which JSON text cannot express: the tables use it for integer, null
// and byte-string keys, and for one field given both by name and by position.
V map(std::vector<orn::MapEntry> entries) { return V::map(std::move(entries)); }

// A decode's outcome as one text: "=" and the record as a Value's debug form, or the error text.
template <class T>
std::string outcome(const Value& v) {
  auto r = orn::from_value_ref<T>(v);
  if (!r) return r.error().display();
  // Writing the record back makes each success cover the encoding side too, in a normal form: keep
  // given as the integer 3600 comes back as F64(3600.0), and a field that was absent from the
  // input shows up with its default.
  return "=" + orn::to_value(*r)->debug();
}

// A row: the input and the outcome. An outcome starting with "=" is a part of the decoded record
// (`String("keep"): F64(0.5)`), anything else the whole error text.
struct Row {
  const char* what;
  Value in;
  std::string out;
};

template <class T>
void run_table(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    const std::string got = outcome<T>(row.in);
    // The expectation picks the branch, not the result, so a decode that goes the other way than
    // the row says fails in either branch.
    if (row.out.starts_with("=")) {
      // Both conditions are needed: without the first, an error text that happens to contain the
      // expected part would count as a success. Only a part is searched for, so a row pins the
      // fields it spells out and says nothing of the rest.
      EXPECT_TRUE(got.starts_with("=") && got.find(row.out.substr(1)) != std::string::npos)
          << row.what << "\n  got: " << got << "\n  expected a part: " << row.out.substr(1);
    } else {
      // Compared whole: one changed word in a decoder message breaks the row. A decode that
      // succeeds against expectation fails here as well, since its text starts with "=".
      EXPECT_EQ(got, row.out) << row.what;
    }
  }
}

// The outcome of the whole section: the mode's index, or the InvalidData error's message.
std::string cfg_outcome(const std::optional<Value>& section) {
  auto r = deserialize_cfg(section);
  // Only the index is reported; a test that cares about the fields calls deserialize_cfg itself.
  if (r) return fmt::format("mode {}", r->index());
  // EXPECT and not ASSERT, because gtest's ASSERT macros can be used only in functions returning
  // void.
  EXPECT_EQ(r.error().kind, orn::ErrorKind::InvalidData);
  return r.error().message.value_or("<none>");
}

std::vector<std::string> texts(const orn::ValueOrList<orn::OID>& oids) {
  std::vector<std::string> out;
  // into_vec is called on a temporary copy because the argument is const and the call is made on a
  // value that may be used up; the pub/sub test moves its host for the same call.
  for (const auto& oid : orn::ValueOrList<orn::OID>(oids).into_vec()) {
    out.emplace_back(oid.as_str());
  }
  return out;
}

// One text for whatever goes wrong inside a ValueOrList: a number among the hosts, an OID with a
// wildcard and a text that is no OID all end in it, so these rows cannot tell the causes apart.
const std::string kNoMatch = "data did not match any variant of untagged enum ValueOrList";

// --- Mode section

TEST(Cfg, ModeKeyFlattenedIntoTheSection) {
  // The rows pin which fault wins as well as the texts. With {"collector": {}, "zzz": 1} the
  // record is decoded first and its missing path is reported; with a valid record the same stray
  // key gives "unknown field `zzz`". A stray key ahead of the mode key is passed over by the
  // search and refused afterwards. In the row with two modes the replicator's empty record is not
  // decoded at all: its key is refused by name.
  const struct {
    const char* what;
    // Optional, to keep a section that is absent apart from one that is present and holds null;
    // the two fail with different texts.
    std::optional<Value> in;
    std::string out;
  } cases[] = {
      {"absent", std::nullopt, "config not specified"},
      {"empty", J("{}"), "no variant of enum Cfg found in flattened data"},
      {"array", J("[]"), "Invalid type sequence. Expected struct Config"},
      {"null", V::unit(), "Invalid type unit value. Expected struct Config"},
      {"mode keys are case-sensitive", J(R"({"Collector": {"path": "p"}})"),
       "no variant of enum Cfg found in flattened data"},
      {"collector", J(R"({"collector": {"path": "p"}})"), "mode 0"},
      {"replicator",
       J(R"({"replicator": {"pubsub": {"proto": "skarn", "host": "h"}, "key_svc": "k"}})"),
       "mode 1"},
      {"standalone", J(R"({"standalone": {}})"), "mode 2"},
      {"standalone as an empty array", J(R"({"standalone": []})"), "mode 2"},
      {"mode key as bytes", map({{bytes("standalone"), J("{}")}}), "mode 2"},
      {"standalone with a key", J(R"({"standalone": {"x": 1}})"),
       "Unknown field x. Expected one of "},
      {"standalone with an element", J(R"({"standalone": [1]})"),
       "Invalid length 1. Expected 0 elements in sequence"},
      {"standalone null", J(R"({"standalone": null})"),
       "Invalid type unit value. Expected struct Config"},
      {"two modes: the first decodes, the second is refused",
       J(R"({"collector": {"path": "p"}, "replicator": {}})"), "unknown field `replicator`"},
      {"a further text key", J(R"({"collector": {"path": "p"}, "zzz": 1})"), "unknown field `zzz`"},
      {"a key before the mode key", J(R"({"aaa": 1, "collector": {"path": "p"}})"),
       "unknown field `aaa`"},
      {"an integer key", map({{V::u8(1), V::unit()}, {str("standalone"), J("{}")}}),
       "unexpected map key"},
      {"the mode's record fails first", J(R"({"collector": {}, "zzz": 1})"), "Missing field path"},
  };
  // Texts are compared in full. "Unknown field x. Expected one of " ends after the blank because
  // the standalone record has no fields to list.
  for (const auto& c : cases) EXPECT_EQ(cfg_outcome(c.in), c.out) << c.what;
}

// --- Collector

TEST(CollectorConfig, DefaultsAndFields) {
  // Goes through the whole load, so it also shows that an empty mailbox record passes the
  // collector's checks: queue_size 512 and keep 86400 s are above 0, and an absent interval is not
  // tested.
  auto cfg = deserialize_cfg(J(R"({"collector": {"path": "mb", "mailboxes": {"m": {}}}})"));
  ASSERT_TRUE(cfg) << cfg.error().display();
  const auto& c = std::get<CollectorConfig>(*cfg);
  EXPECT_EQ(c.path, "mb");
  EXPECT_EQ(c.default_history_db_svc, "orn.db.default");
  // ASSERT, since the lines below reach for the mailbox by name with at(), which throws when it is
  // not there.
  ASSERT_EQ(c.mailboxes.size(), 1u);
  const MailboxConfig& m = c.mailboxes.at("m");
  EXPECT_TRUE(m.auto_enabled);
  EXPECT_EQ(m.max_block_size, 2000000u);
  EXPECT_FALSE(m.max_size_fill_allowed);
  EXPECT_EQ(m.block_ttl_sec, Duration::from_secs(600));
  EXPECT_EQ(m.keep, Duration::from_secs(86400));
  EXPECT_EQ(m.queue_size, 512u);
  EXPECT_FALSE(m.interval);
  EXPECT_FALSE(m.skip_disconnected);
  EXPECT_FALSE(m.ignore_events);
  EXPECT_FALSE(m.auto_flush);
  EXPECT_TRUE(m.oids.empty());
  EXPECT_TRUE(m.oids_exclude.empty());
  EXPECT_FALSE(m.replicate_remote);

  // Every field given, in the array form.
  auto full =
      orn::from_value_ref<MailboxConfig>(J(R"([false, 10, 20, 1.5, 3600, 8, 2.5, true, true, true,
            ["sensor:a/#", "sensor:a/#"], ["sensor:a/b"], true])"));
  // The 13 elements are matched by position, so this block depends on the order of the fields in
  // MailboxConfig::describe(): 10 at index 1 is max_block_size, 20 at index 2 is
  // max_size_fill_allowed. A field inserted in the middle shifts the ones after it and breaks
  // arrays already in use.
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_FALSE(full->auto_enabled);
  EXPECT_EQ(full->max_block_size, 10u);
  // Compares an optional with a plain number, which holds only when the optional has a value.
  EXPECT_EQ(full->max_size_fill_allowed, 20u);
  // 1.5 s splits into 1 whole second and 500,000,000 ns; both parts have to match.
  EXPECT_EQ(full->block_ttl_sec, (Duration{1, 500'000'000}));
  EXPECT_EQ(full->keep, Duration::from_secs(3600));
  EXPECT_EQ(full->queue_size, 8u);
  EXPECT_EQ(full->interval, (Duration{2, 500'000'000}));
  EXPECT_TRUE(full->skip_disconnected && full->ignore_events && full->auto_flush);
  EXPECT_EQ(full->oids.size(), 1u);  // a mask given twice counts once
  EXPECT_TRUE(full->oids.matches(*orn::OID::parse("sensor:a/x")));
  EXPECT_TRUE(full->oids_exclude.matches(*orn::OID::parse("sensor:a/b")));
  EXPECT_TRUE(full->replicate_remote);
}

// In the array form a field may be left off the end only if it has a default. ["p"] gives path and
// takes defaults for the other two, while [] lacks path, at index 0, and fails with "Invalid
// length 0".
TEST(CollectorConfig, EdgeCases) {
  // The debug text of a map lists its keys sorted and not as declared: path is declared first but
  // stands last in the row that spells out the full record. A new field therefore has to be put
  // into that text by its spelling.
  run_table<CollectorConfig>({
      {"only path", J(R"({"path": "p"})"),
       R"(=Map({String("default_history_db_svc"): String("orn.db.default"), String("mailboxes"): Map({}), String("path"): String("p")}))"},
      {"no path", J(R"({"mailboxes": {}})"), "Missing field path"},
      {"mailboxes null", J(R"({"path": "p", "mailboxes": null})"),
       "Invalid type unit value. Expected a map"},
      {"mailboxes as an array", J(R"({"path": "p", "mailboxes": []})"),
       "Invalid type sequence. Expected a map"},
      {"array form", J(R"(["p"])"), R"(=String("path"): String("p"))"},
      {"empty array", J("[]"), "Invalid length 0. Expected struct Config with 3 elements"},
      {"unknown key", J(R"({"path": "p", "mailbox": {}})"),
       "Unknown field mailbox. Expected one of path, default_history_db_svc, mailboxes"},
      {"path as UTF-8 bytes", map({{str("path"), bytes("p")}}), R"(=String("path"): String("p"))"},
      {"path as other bytes", map({{str("path"), bytes("\xff")}}),
       "Invalid value byte array. Expected a string"},
      {"path as a character", map({{str("path"), V::character(U'p')}}),
       "Invalid type character `p`. Expected a string"},
  });
}

// Null, absence and defaults are separate matters here. Null is taken only by an optional field,
// so interval null is none while keep null is refused although keep has a default. Absence is fine
// in a map for max_size_fill_allowed, which is optional but declared without or_default(); in an
// array that same field has to be given.
TEST(MailboxConfig, EdgeCases) {
  // In declaration order, as the error text lists them. Position keys count through the same list
  // from 0, so 4 is keep and 12, replicate_remote, is the last valid one.
  const std::string fields =
      "auto_enabled, max_block_size, max_size_fill_allowed, block_ttl_sec, keep, queue_size, "
      "interval, skip_disconnected, ignore_events, auto_flush, oids, oids_exclude, "
      "replicate_remote";
  // The length in the message is the index of the first field that is neither given nor defaulted,
  // not the size of the input. For [] the fields 0 and 1 take their defaults and index 2,
  // max_size_fill_allowed, has none: "Invalid length 2". [true, 5] stops at the same index, and
  // [false, 5, null] passes it.
  const std::string too_short = "Expected struct MailboxConfig with 13 elements";
  // Position keys are taken as U8 or U64 only; U16 and signed ones are refused even where the
  // number would fit. Naming a field both by name and by position is a duplicate. For durations
  // the limit is 2^64 s: 18446744073709549568 is 2^64 - 2048, the largest double below it, and
  // still decodes. Whole floats do not pass for integers, so max_block_size 2000000.0 is refused.
  // An interval of 0 decodes because this table does not go through the load's checks.
  run_table<MailboxConfig>({
      // Forms.
      {"thirteen elements",
       J(R"([true, 1, null, 1, 1, 1, null, false, false, false, [], [], false])"),
       R"(=String("max_block_size"): U64(1))"},
      {"empty array", J("[]"), "Invalid length 2. " + too_short},
      {"two elements", J("[true, 5]"), "Invalid length 2. " + too_short},
      {"three elements take the defaults", J("[false, 5, null]"),
       R"(=String("queue_size"): U64(512))"},
      {"fourteen elements",
       J(R"([true, 1, null, 1, 1, 1, null, false, false, false, [], [], false, 1])"),
       "Invalid length 14. Expected 13 elements in sequence"},
      {"not a record", J("5"), "Invalid type integer `5`. Expected struct MailboxConfig"},
      // Keys.
      {"misspelt key", J(R"({"kep": 1})"), "Unknown field kep. Expected one of " + fields},
      {"position 4 is keep", map({{V::u8(4), V::u64(7)}}), R"(=String("keep"): F64(7.0))"},
      {"position as U64", map({{V::u64(4), V::u64(7)}}), R"(=String("keep"): F64(7.0))"},
      {"keep by name and by position", map({{str("keep"), V::u64(1)}, {V::u8(4), V::u64(2)}}),
       "Duplicate field keep"},
      {"position 13", map({{V::u8(13), V::u64(1)}}),
       "Invalid value integer `13`. Expected field index 0 <= i < 13"},
      {"position as U16", map({{V::u16(4), V::u64(1)}}),
       "Invalid type integer `4`. Expected field identifier"},
      {"signed key", map({{V::i8(4), V::u64(1)}}),
       "Invalid type integer `4`. Expected field identifier"},
      {"null key", map({{V::unit(), V::u64(1)}}),
       "Invalid type unit value. Expected field identifier"},
      {"key as bytes", map({{bytes("keep"), V::u64(9)}}), R"(=String("keep"): F64(9.0))"},
      {"unknown key as bytes", map({{bytes("k\xff"), V::u64(9)}}),
       "Unknown field k\xef\xbf\xbd. Expected one of " + fields},
      // Durations.
      {"keep 3600", J(R"({"keep": 3600})"), R"(=String("keep"): F64(3600.0))"},
      {"keep 3600.0", J(R"({"keep": 3600.0})"), R"(=String("keep"): F64(3600.0))"},
      {"keep 0.5", J(R"({"keep": 0.5})"), R"(=String("keep"): F64(0.5))"},
      {"keep as text", J(R"({"keep": "1"})"), "Invalid type string \"1\". Expected f64"},
      {"keep -1", J(R"({"keep": -1})"), "negative duration not allowed: -1"},
      {"keep null", J(R"({"keep": null})"), "Invalid type unit value. Expected f64"},
      {"keep 2^64", map({{str("keep"), V::f64(18446744073709551616.0)}}),
       "cannot convert float seconds to Duration: value is either too big or NaN"},
      {"keep 1e30", map({{str("keep"), V::f64(1e30)}}),
       "cannot convert float seconds to Duration: value is either too big or NaN"},
      {"keep just below 2^64", map({{str("keep"), V::f64(18446744073709549568.0)}}),
       R"(=String("keep"): F64(18446744073709549568.0))"},
      {"interval null", J(R"({"interval": null})"), R"(=String("interval"): Option(None))"},
      {"interval 0 decodes (the load refuses it)", J(R"({"interval": 0})"),
       R"(=String("interval"): Option(Some(F64(0.0))))"},
      // Integers, flags and lists.
      {"max_block_size -1", J(R"({"max_block_size": -1})"),
       "Invalid value integer `-1`. Expected u64"},
      {"max_block_size 1.5", J(R"({"max_block_size": 1.5})"),
       "Invalid type floating point `1.5`. Expected u64"},
      {"max_block_size 2000000.0", J(R"({"max_block_size": 2000000.0})"),
       "Invalid type floating point `2000000.0`. Expected u64"},
      {"queue_size -1", J(R"({"queue_size": -1})"), "Invalid value integer `-1`. Expected usize"},
      {"auto_enabled 1", J(R"({"auto_enabled": 1})"),
       "Invalid type integer `1`. Expected a boolean"},
      {"auto_enabled null", J(R"({"auto_enabled": null})"),
       "Invalid type unit value. Expected a boolean"},
      {"max_size_fill_allowed null", J(R"({"max_size_fill_allowed": null})"),
       R"(=String("max_size_fill_allowed"): Option(None))"},
      {"max_size_fill_allowed as Some", map({{str("max_size_fill_allowed"), V::some(V::u8(3))}}),
       R"(=String("max_size_fill_allowed"): Option(Some(U64(3))))"},
      {"oids as one text", J(R"({"oids": "sensor:#"})"),
       "Invalid type string \"sensor:#\". Expected a sequence"},
      {"oids empty", J(R"({"oids": []})"), R"(=String("oids"): Seq([]))"},
      {"oids holding a number", J(R"({"oids": [1]})"),
       "Invalid type integer `1`. Expected a string"},
      {"oids holding a bad mask", J(R"({"oids": ["nokind"]})"),
       "Invalid data: Invalid item type: nokind"},
  });
}

// --- Replicator: pub/sub and server

TEST(PubSubConfig, Defaults) {
  // proto and host are the smallest input that decodes; the other eight fields show their
  // defaults.
  auto p = orn::from_value_ref<PubSubConfig>(J(R"({"proto": "skarn", "host": "node.sock"})"));
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->proto, PubSubProto::Skarn);
  EXPECT_FALSE(p->ca_certs);
  // The move uses up the host, so no later line may read p->host.
  EXPECT_EQ(std::move(p->host).into_vec(), std::vector<std::string>{"node.sock"});
  EXPECT_FALSE(p->cluster_hosts_randomize);
  EXPECT_FALSE(p->username);
  EXPECT_FALSE(p->password);
  EXPECT_EQ(p->ping_interval, Duration::from_secs(10));
  EXPECT_EQ(p->queue_size, 1024u);
  EXPECT_EQ(p->qos, 1);
  // 64 << 20 is 67,108,864 bytes.
  EXPECT_EQ(p->unpack_budget, uint64_t{64} << 20);
}

TEST(PubSubConfig, EdgeCases) {
  // Declaration order again, which also fixes the positions: host is 2 and unpack_budget, 9, is
  // the last. Position 10 is the first refused.
  const std::string fields =
      "proto, ca_certs, host, cluster_hosts_randomize, username, password, ping_interval, "
      "queue_size, qos, unpack_budget";
  // rest is pasted in behind the host and so has to begin with a comma: with(R"(, "qos": -1)")
  // gives {"proto": "skarn", "host": "h", "qos": -1}. The doubled braces are fmt's escape for
  // literal ones.
  auto with = [](std::string_view rest) {
    return J(fmt::format(R"({{"proto": "skarn", "host": "h"{}}})", rest));
  };
  // Built from Values and not from text, since the protocol rows need integer and byte-string
  // keys.
  auto proto = [](Value p) { return map({{str("proto"), std::move(p)}, {str("host"), str("h")}}); };
  // A protocol is a name, or a map of one entry whose key is the name, its bytes or its index and
  // whose value is null or an empty map. Index 1 is mqtt by the order in describe_enum; 2 is past
  // the end. A bare integer is refused although an index is fine as a key. In array form ["mqtt"]
  // and ["mqtt", null] both fail at index 2: ca_certs has a default, host has none. Nine elements
  // still decode because unpack_budget stands last and has a default.
  run_table<PubSubConfig>({
      // Protocol.
      {"mqtt", J(R"({"proto": "mqtt", "host": "h"})"), R"(=String("proto"): String("mqtt"))"},
      {"upper case", J(R"({"proto": "MQTT", "host": "h"})"),
       "Unknown variant MQTT. Expected one of skarn, mqtt"},
      {"one-entry map to null", J(R"({"proto": {"mqtt": null}, "host": "h"})"),
       R"(=String("proto"): String("mqtt"))"},
      {"one-entry map to an empty map", J(R"({"proto": {"mqtt": {}}, "host": "h"})"),
       R"(=String("proto"): String("mqtt"))"},
      {"one-entry map to a value", J(R"({"proto": {"mqtt": 1}, "host": "h"})"),
       "Invalid type integer `1`. Expected unit"},
      {"index 1", proto(map({{V::u8(1), V::unit()}})), R"(=String("proto"): String("mqtt"))"},
      {"index 2", proto(map({{V::u8(2), V::unit()}})),
       "Invalid value integer `2`. Expected variant index 0 <= i < 2"},
      {"bytes key", proto(map({{bytes("mqtt"), V::unit()}})),
       R"(=String("proto"): String("mqtt"))"},
      {"signed key", proto(map({{V::i8(1), V::unit()}})),
       "Invalid type integer `1`. Expected variant identifier"},
      {"two entries", J(R"({"proto": {"mqtt": null, "skarn": null}, "host": "h"})"),
       "Invalid value map. Expected map with a single key"},
      {"integer", J(R"({"proto": 1, "host": "h"})"),
       "Invalid type integer `1`. Expected string or map"},
      {"bytes", proto(bytes("mqtt")), "Invalid type byte array. Expected string or map"},
      // Hosts.
      {"host list", J(R"({"proto": "skarn", "host": ["a", "b"]})"),
       R"(=String("host"): Seq([String("a"), String("b")]))"},
      {"empty host list", J(R"({"proto": "skarn", "host": []})"), R"(=String("host"): Seq([]))"},
      {"host list with a number", J(R"({"proto": "skarn", "host": ["a", 1]})"), kNoMatch},
      {"host number", J(R"({"proto": "skarn", "host": 1})"), kNoMatch},
      // Other fields.
      {"username null", with(R"(, "username": null)"), R"(=String("username"): Option(None))"},
      {"randomize null", with(R"(, "cluster_hosts_randomize": null)"),
       "Invalid type unit value. Expected a boolean"},
      {"qos 2^31", with(R"(, "qos": 2147483648)"),
       "Invalid value integer `2147483648`. Expected i32"},
      {"qos -1", with(R"(, "qos": -1)"), R"(=String("qos"): I32(-1))"},
      {"ping_interval 0.4", with(R"(, "ping_interval": 0.4)"),
       R"(=String("ping_interval"): F64(0.4))"},
      {"missing proto and host", J("{}"), "Missing field proto"},
      {"missing host", J(R"({"proto": "skarn"})"), "Missing field host"},
      {"unknown key", with(R"(, "port": 1)"), "Unknown field port. Expected one of " + fields},
      {"position 10", map({{V::u8(10), V::unit()}}),
       "Invalid value integer `10`. Expected field index 0 <= i < 10"},
      // Array form: up to `host`.
      {"array up to host", J(R"(["mqtt", null, "h"])"), R"(=String("proto"): String("mqtt"))"},
      {"array without host", J(R"(["mqtt", null])"),
       "Invalid length 2. Expected struct Config with 10 elements"},
      {"array without ca_certs", J(R"(["mqtt"])"),
       "Invalid length 2. Expected struct Config with 10 elements"},
      {"empty array", J("[]"), "Invalid length 0. Expected struct Config with 10 elements"},
      {"nine elements, as before unpack_budget",
       J(R"(["mqtt", null, "h", false, null, null, 10, 1, 1])"),
       R"(=String("proto"): String("mqtt"))"},
      {"eleven elements", J(R"(["mqtt", null, "h", false, null, null, 10, 1, 1, 65536, 1])"),
       "Invalid length 11. Expected 10 elements in sequence"},
  });
}

TEST(ServerConfig, EdgeCases) {
  // max_reply_bytes is the last field and has a default, which lets the two-element array ["c",
  // {}] go on decoding; a field added elsewhere or without a default would break that row. Served
  // mailboxes take the array form as well: ["k"] is a key_id with allow_fill false. A fault inside
  // one is reported in terms of ServerMailboxConfig and its two fields, with no word of which
  // mailbox it was in.
  run_table<ServerConfig>({
      {"no collector_svc", J(R"({"mailboxes": {}})"), "Missing field collector_svc"},
      {"only collector_svc", J(R"({"collector_svc": "c"})"), R"(=String("mailboxes"): Map({}))"},
      {"served mailbox with only key_id",
       J(R"({"collector_svc": "c", "mailboxes": {"m": {"key_id": "k"}}})"),
       R"(=Map({String("allow_fill"): Bool(false), String("key_id"): String("k")}))"},
      {"served mailbox as a list of one text",
       J(R"({"collector_svc": "c", "mailboxes": {"m": ["k"]}})"),
       R"(=Map({String("allow_fill"): Bool(false), String("key_id"): String("k")}))"},
      {"served mailbox as an empty list", J(R"({"collector_svc": "c", "mailboxes": {"m": []}})"),
       "Invalid length 0. Expected struct ServerMailboxConfig with 2 elements"},
      {"served mailbox with three elements",
       J(R"({"collector_svc": "c", "mailboxes": {"m": ["k", true, 1]}})"),
       "Invalid length 3. Expected 2 elements in sequence"},
      {"mailboxes as an array", J(R"({"collector_svc": "c", "mailboxes": []})"),
       "Invalid type sequence. Expected a map"},
      {"array form", J(R"(["c"])"), R"(=String("collector_svc"): String("c"))"},
      {"two elements, as before max_reply_bytes", J(R"(["c", {}])"),
       R"(=String("collector_svc"): String("c"))"},
      {"max_reply_bytes", J(R"({"collector_svc": "c", "max_reply_bytes": 8388608})"),
       R"(=String("max_reply_bytes"): U64(8388608))"},
      {"empty array", J("[]"), "Invalid length 0. Expected struct ServerConfig with 3 elements"},
      {"position 3", map({{V::u8(3), V::unit()}}),
       "Invalid value integer `3`. Expected field index 0 <= i < 3"},
      {"unknown key", J(R"({"collector_svc": "c", "x": 1})"),
       "Unknown field x. Expected one of collector_svc, mailboxes, max_reply_bytes"},
      {"unknown key in a served mailbox",
       J(R"({"collector_svc": "c", "mailboxes": {"m": {"key_id": "k", "fill": true}}})"),
       "Unknown field fill. Expected one of key_id, allow_fill"},
  });
}

TEST(ReplicatorConfig, EdgeCases) {
  // Kept as text so that the same pub/sub record can be pasted into both the map rows and the
  // array rows.
  const char* pubsub = R"({"proto": "skarn", "host": "h"})";
  auto with = [&](std::string_view rest) {
    return J(fmt::format(R"({{"pubsub": {}, "key_svc": "keys"{}}})", pubsub, rest));
  };
  // client and server are optional but declared without or_default(). In a map they may be absent
  // or null, with the same result; in an array all four elements have to be there, so [pubsub,
  // "keys"] fails at index 2. The expected parts run client, key_svc, pubsub because the debug
  // text is sorted by key, which leaves server for the end.
  run_table<ReplicatorConfig>({
      {"no key_svc", J(fmt::format(R"({{"pubsub": {}}})", pubsub)), "Missing field key_svc"},
      {"no pubsub", J(R"({"key_svc": "k"})"), "Missing field pubsub"},
      {"neither client nor server", with(""),
       R"(=String("client"): Option(None), String("key_svc"): String("keys"), String("pubsub"))"},
      {"client and server null", with(R"(, "client": null, "server": null)"),
       R"(=String("client"): Option(None), String("key_svc"): String("keys"), String("pubsub"))"},
      {"empty client", with(R"(, "client": {})"),
       R"(=String("client"): Option(Some(Map({String("mailboxes"): Map({}), String("watch_svcs"): Seq([])}))))"},
      {"array of four", J(fmt::format(R"([{}, "keys", null, null])", pubsub)),
       R"(=String("key_svc"): String("keys"))"},
      {"array of two", J(fmt::format(R"([{}, "keys"])", pubsub)),
       "Invalid length 2. Expected struct Config with 4 elements"},
      {"unknown key", with(R"(, "clients": {})"),
       "Unknown field clients. Expected one of pubsub, key_svc, client, server"},
      {"position 4", map({{V::u8(4), V::unit()}}),
       "Invalid value integer `4`. Expected field index 0 <= i < 4"},
      {"an error inside server keeps its own text", with(R"(, "server": {"collector_svc": 1})"),
       "Invalid type integer `1`. Expected a string"},
  });
}

// --- Replicator: client

TEST(ClientConfig, Defaults) {
  // Decodes the record directly, so none of the replicator's checks on intervals and durations
  // take part.
  auto c = orn::from_value_ref<ClientConfig>(J(R"({"mailboxes": {"plant2": {
      "key_id": "k", "schedule": "@hourly", "interval": 5, "duration": 60,
      "self_repair": {"oid": "sensor:a/b"}}}})"));
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_TRUE(c->watch_svcs.empty());
  const ClientMailboxConfig& m = c->mailboxes.at("plant2");
  EXPECT_FALSE(m.node);
  EXPECT_EQ(m.key_id, "k");
  // The schedule keeps the text it was parsed from, here the shorthand itself and not an expanded
  // form.
  EXPECT_EQ(m.schedule.expression(), "@hourly");
  EXPECT_EQ(m.interval, Duration::from_secs(5));
  EXPECT_EQ(m.duration, Duration::from_secs(60));
  EXPECT_FALSE(m.timeout);
  EXPECT_TRUE(m.trusted);
  // Has to stop the test on failure: the next line dereferences the optional.
  ASSERT_TRUE(m.self_repair);
  const SelfRepairConfig& r = *m.self_repair;
  EXPECT_FALSE(r.repair_interval);
  // One OID given as a plain text comes out as a list of one.
  EXPECT_EQ(texts(r.oid), std::vector<std::string>{"sensor:a/b"});
  EXPECT_EQ(r.history_db_svc, "orn.db.default");
  EXPECT_EQ(r.range, 86400);
  EXPECT_EQ(r.gap, 5);
}

TEST(ClientConfig, EdgeCases) {
  // Both fields have defaults, so [] decodes here, unlike in the records with a required field.
  // The mailboxes are a map by client name, and an empty array does not stand in for an empty map.
  run_table<ClientConfig>({
      {"empty", J("{}"), R"(=Map({String("mailboxes"): Map({}), String("watch_svcs"): Seq([])}))"},
      {"watch_svcs kept in order, repeats kept", J(R"({"watch_svcs": ["b", "a", "b"]})"),
       R"(=String("watch_svcs"): Seq([String("b"), String("a"), String("b")]))"},
      {"watch_svcs as one text", J(R"({"watch_svcs": "a"})"),
       "Invalid type string \"a\". Expected a sequence"},
      {"watch_svcs holding a number", J(R"({"watch_svcs": [1]})"),
       "Invalid type integer `1`. Expected a string"},
      {"mailboxes as an array", J(R"({"mailboxes": []})"), "Invalid type sequence. Expected a map"},
      {"unknown key", J(R"({"watch": []})"),
       "Unknown field watch. Expected one of watch_svcs, mailboxes"},
      {"short array", J("[]"), R"(=String("watch_svcs"): Seq([]))"},
      {"position 2", map({{V::u8(2), V::unit()}}),
       "Invalid value integer `2`. Expected field index 0 <= i < 2"},
  });
}

TEST(ClientMailboxConfig, EdgeCases) {
  const std::string fields =
      "node, key_id, schedule, interval, duration, timeout, trusted, self_repair";
  // Some rows repeat a key that is already in the fixed part: with(R"(, "schedule": null)") gives
  // a text holding schedule twice, and the expected outcome is that of the later one. A row that
  // overrides a key this way relies on the last entry winning when the text is parsed.
  auto with = [](std::string_view rest) {
    return J(fmt::format(
        R"({{"key_id": "k", "schedule": "0 30 2 * * *", "interval": 5, "duration": 60{}}})", rest));
  };
  // The index in the message again depends on the defaults. With five elements timeout (5) and
  // trusted (6) are filled in and self_repair (7), which has no or_default(), is the one missed:
  // "Invalid length 7", the same as with seven elements. With four elements duration (4) is
  // required and missing, hence "Invalid length 4".
  const std::string too_short = "Expected struct ClientMailboxConfig with 8 elements";
  // The schedule is checked while decoding, and its parser's message is the whole error text,
  // without the field's name. A negative duration fails here too, whereas 0 would decode and be
  // left to the load's checks.
  run_table<ClientMailboxConfig>({
      {"required keys only", with(""),
       R"(=Map({String("duration"): F64(60.0), String("interval"): F64(5.0), String("key_id"): String("k"), String("node"): Option(None), String("schedule"): String("0 30 2 * * *"), String("self_repair"): Option(None), String("timeout"): Option(None), String("trusted"): Bool(true)}))"},
      {"node null", with(R"(, "node": null)"), R"(=String("node"): Option(None))"},
      {"node", with(R"(, "node": "plant2")"), R"(=String("node"): Option(Some(String("plant2"))))"},
      {"node as a number", with(R"(, "node": 1)"), "Invalid type integer `1`. Expected a string"},
      {"no key_id", J(R"({"schedule": "@daily", "interval": 5, "duration": 6})"),
       "Missing field key_id"},
      {"no schedule", J(R"({"key_id": "k", "interval": 5, "duration": 6})"),
       "Missing field schedule"},
      {"no interval", J(R"({"key_id": "k", "schedule": "@daily", "duration": 6})"),
       "Missing field interval"},
      {"no duration", J(R"({"key_id": "k", "schedule": "@daily", "interval": 5})"),
       "Missing field duration"},
      {"schedule null", with(R"(, "schedule": null)"),
       "Invalid type unit value. Expected a string"},
      {"schedule no cron expression", with(R"(, "schedule": "every day")"),
       "Invalid expression: Invalid cron expression."},
      {"schedule out of range", with(R"(, "schedule": "0 61 * * * *")"),
       "Invalid expression: minutes: 61 is out of range 0-59"},
      {"schedule with years and names", with(R"(, "schedule": "0 0 9 ? JAN-MAR MON-FRI 2030")"),
       R"(=String("schedule"): String("0 0 9 ? JAN-MAR MON-FRI 2030"))"},
      {"interval null", with(R"(, "interval": null)"), "Invalid type unit value. Expected f64"},
      {"duration negative", with(R"(, "duration": -0.5)"), "negative duration not allowed: -0.5"},
      {"timeout null", with(R"(, "timeout": null)"), R"(=String("timeout"): Option(None))"},
      {"timeout", with(R"(, "timeout": 2.5)"), R"(=String("timeout"): Option(Some(F64(2.5))))"},
      {"trusted false", with(R"(, "trusted": false)"), R"(=String("trusted"): Bool(false))"},
      {"trusted as a number", with(R"(, "trusted": 1)"),
       "Invalid type integer `1`. Expected a boolean"},
      {"trusted as a text", with(R"(, "trusted": "yes")"),
       "Invalid type string \"yes\". Expected a boolean"},
      {"trusted null", with(R"(, "trusted": null)"), "Invalid type unit value. Expected a boolean"},
      {"self_repair null", with(R"(, "self_repair": null)"),
       R"(=String("self_repair"): Option(None))"},
      {"unknown key", with(R"(, "nodes": "x")"), "Unknown field nodes. Expected one of " + fields},
      {"position 8", map({{V::u8(8), V::unit()}}),
       "Invalid value integer `8`. Expected field index 0 <= i < 8"},
      // Array form: all eight elements.
      {"array of eight", J(R"([null, "k", "@daily", 5, 60, null, false, null])"),
       R"(=String("trusted"): Bool(false))"},
      {"array of seven", J(R"([null, "k", "@daily", 5, 60, null, false])"),
       "Invalid length 7. " + too_short},
      {"array of five", J(R"([null, "k", "@daily", 5, 60])"), "Invalid length 7. " + too_short},
      {"array of four", J(R"([null, "k", "@daily", 5])"), "Invalid length 4. " + too_short},
      {"array of nine", J(R"([null, "k", "@daily", 5, 60, null, false, null, 1])"),
       "Invalid length 9. Expected 8 elements in sequence"},
  });
}

TEST(SelfRepairConfig, EdgeCases) {
  // repair_interval, at index 0, has a default and oid, at index 1, has none. So [null] fails with
  // "Invalid length 1", and [null, "sensor:a/b"] is the shortest array that decodes.
  const std::string too_short = "Expected struct SelfRepairConfig with 5 elements";
  // A single OID and a list keep their own shapes when written back: a text stays a text, a list
  // stays a Seq. Wildcards belong to masks and are refused in an OID, and one bad entry fails the
  // list as a whole. A range of -10 decodes, because range is a plain number in the record; the
  // replicator's check turns it down at load.
  run_table<SelfRepairConfig>({
      {"only oid", J(R"({"oid": "sensor:a/b"})"),
       R"(=Map({String("gap"): F64(5.0), String("history_db_svc"): String("orn.db.default"), String("oid"): String("sensor:a/b"), String("range"): F64(86400.0), String("repair_interval"): Option(None)}))"},
      {"no oid", J(R"({"range": 10})"), "Missing field oid"},
      {"oid list", J(R"({"oid": ["sensor:a/b", "unit:c"]})"),
       R"(=String("oid"): Seq([String("sensor:a/b"), String("unit:c")]))"},
      {"oid empty list", J(R"({"oid": []})"), R"(=String("oid"): Seq([]))"},
      {"oid with a wildcard", J(R"({"oid": "sensor:a/#"})"), kNoMatch},
      {"oid list with a wildcard", J(R"({"oid": ["sensor:a/b", "sensor:+/b"]})"), kNoMatch},
      {"oid not an OID", J(R"({"oid": "a/b"})"), kNoMatch},
      {"oid number", J(R"({"oid": 1})"), kNoMatch},
      {"negative range", J(R"({"oid": [], "range": -10})"), R"(=String("range"): F64(-10.0))"},
      {"range as text", J(R"({"oid": [], "range": "1"})"),
       "Invalid type string \"1\". Expected f64"},
      {"gap as an integer", J(R"({"oid": [], "gap": 2})"), R"(=String("gap"): F64(2.0))"},
      {"repair_interval", J(R"({"oid": [], "repair_interval": 600})"),
       R"(=String("repair_interval"): Option(Some(F64(600.0))))"},
      {"unknown key", J(R"({"oid": [], "oids": []})"),
       "Unknown field oids. Expected one of repair_interval, oid, history_db_svc, range, gap"},
      {"position 5", map({{V::u8(5), V::unit()}}),
       "Invalid value integer `5`. Expected field index 0 <= i < 5"},
      {"array up to oid", J(R"([null, "sensor:a/b"])"), R"(=String("oid"): String("sensor:a/b"))"},
      {"array of one", J("[null]"), "Invalid length 1. " + too_short},
  });
}

// --- Durations

TEST(Durations, FromFloatSeconds) {
  // The sign is judged before the size: -INFINITY is reported as negative and not as infinite,
  // while -0.0 counts as zero. The fractions 0.5 and 0.25 are exact in binary, so their
  // nanoseconds come out without rounding. The last row shows that the plain form does not look
  // into an Option, even one holding a valid number.
  const struct {
    Value in;
    std::string out;
  } cases[] = {
      {V::u8(3), "3 s 0 ns"},
      {V::i64(-1), "negative duration not allowed: -1"},
      {V::f64(-0.5), "negative duration not allowed: -0.5"},
      {V::f64(-0.0), "0 s 0 ns"},
      {V::f64(0.5), "0 s 500000000 ns"},
      {V::f32(0.25f), "0 s 250000000 ns"},
      {V::f64(std::nan("")), "nan duration not allowed: NaN"},
      {V::f64(INFINITY), "infinite duration not allowed: inf"},
      {V::f64(-INFINITY), "negative duration not allowed: -inf"},
      {V::f64(18446744073709551616.0),
       "cannot convert float seconds to Duration: value is either too big or NaN"},
      {V::f64(18446744073709549568.0), "18446744073709549568 s 0 ns"},
      {V::string("1"), "Invalid type string \"1\". Expected f64"},
      {V::unit(), "Invalid type unit value. Expected f64"},
      {V::some(V::u8(1)), "Invalid type Option value. Expected f64"},
  };
  for (const auto& c : cases) {
    auto d = duration_from_float_secs(c.in);
    EXPECT_EQ(d ? fmt::format("{} s {} ns", d->secs, d->nanos) : d.error().display(), c.out)
        << c.in.debug();
  }

  // The optional form differs from the plain one in three inputs: null and an empty Option are
  // none, and a filled Option is opened, so Some(1.5) is 1 s and 500,000,000 ns. What is inside
  // still has to be a valid duration, and a bare number needs no wrapping.
  const struct {
    Value in;
    std::string out;
  } optional_cases[] = {
      {V::unit(), "none"},
      {V::none(), "none"},
      {V::some(V::f64(1.5)), "1 s 500000000 ns"},
      {V::u8(2), "2 s 0 ns"},
      {V::some(V::f64(-1)), "negative duration not allowed: -1"},
      {V::string("1"), "Invalid type string \"1\". Expected f64"},
  };
  for (const auto& c : optional_cases) {
    auto d = opt_duration_from_float_secs(c.in);
    // Two levels to open: d is the decode result, *d the optional inside it. A failed decode has
    // to be told apart first, since *d may be read only on success.
    EXPECT_EQ(!d   ? d.error().display()
              : *d ? fmt::format("{} s {} ns", (*d)->secs, (*d)->nanos)
                   : "none",
              c.out)
        << c.in.debug();
  }
}

// --- Values refused at load

TEST(Cfg, RefusesValuesThatCannotWork) {
  // The name goes in as a Value and not through JSON text, so that a name with a NUL or a slash
  // arrives exactly as written; only the mailbox record is parsed.
  auto collector = [](std::string_view name, std::string_view mailbox) {
    return map({{str("collector"), map({{str("path"), str("mb")},
                                        {str("mailboxes"), map({{str(name), J(mailbox)}})}})}});
  };
  // Two places take extra text, each starting with a comma. interval and duration are already in
  // the client's record, so a row such as , "interval": 0 repeats the key and counts on the later
  // entry being used.
  auto replicator = [](std::string_view pubsub_rest, std::string_view client_rest) {
    return J(fmt::format(
        R"({{"replicator": {{"pubsub": {{"proto": "mqtt", "host": "h"{}}}, "key_svc": "k",
            "client": {{"mailboxes": {{"c1": {{"key_id": "k", "schedule": "@hourly",
            "interval": 5, "duration": 60{}}}}}}}}}}})",
        pubsub_rest, client_rest));
  };
  // Has no client: the check tests the server and then returns before the client's loop.
  auto server = [](std::string_view rest) {
    return J(fmt::format(
        R"({{"replicator": {{"pubsub": {{"proto": "mqtt", "host": "h"}}, "key_svc": "k",
            "server": {{"collector_svc": "c"{}}}}}}})",
        rest));
  };
  // The part after the quoted name. The name is printed with fmt's debug format, which escapes it:
  // a NUL shows as \x00 in the message.
  const std::string bad_name =
      " is not allowed: a mailbox name is a directory name, not empty, \".\" or \"..\", without "
      "'/' or NUL, or an absolute directory starting with '/', without NUL";
  const std::string kPingFloor =
      "pubsub: ping_interval must be at least 0.1 (seconds between the tests of the link; less "
      "would keep the link busy testing itself)";
  // Ends where the refused number is printed; the rows append it in fmt's shortest form, so 1e30
  // becomes 1e+30.
  const std::string kRangeRefused =
      "client mailbox \"c1\": self_repair range must be a number of seconds above 0 (how far "
      "back a run checks the history), not ";
  // Limits are tested on both sides where they are inclusive: 65535 and 65536, 1048575 and
  // 1048576, 0.099 and 0.1. Periods have to be above 0 only, so an interval of 1e-9, a single
  // nanosecond, loads. A range of 1e30 is positive but too large for a duration and is refused.
  // The name "a.b.." passes because only the complete names "." and ".." are turned down.
  const struct {
    const char* what;
    // The rows with a NUL pass an explicit length to string_view; built from the literal alone,
    // the name would end at the NUL and the row would test "a".
    Value in;
    std::string out;
  } cases[] = {
      {"plain mailbox", collector("m1", "{}"), "mode 0"},
      {"dots inside a name", collector("a.b..", "{}"), "mode 0"},
      {"empty name", collector("", "{}"), "mailbox name \"\"" + bad_name},
      {"dot", collector(".", "{}"), "mailbox name \".\"" + bad_name},
      {"dot dot", collector("..", "{}"), "mailbox name \"..\"" + bad_name},
      {"slash", collector("a/b", "{}"), "mailbox name \"a/b\"" + bad_name},
      {"absolute", collector("/var/mb", "{}"), "mode 0"},
      {"absolute with a trailing slash", collector("/var/mb/", "{}"), "mode 0"},
      {"NUL", collector(std::string_view("a\0b", 3), "{}"), "mailbox name \"a\\x00b\"" + bad_name},
      {"absolute with NUL", collector(std::string_view("/a\0b", 4), "{}"),
       "mailbox name \"/a\\x00b\"" + bad_name},
      {"mailbox queue_size 0", collector("m1", R"({"queue_size": 0})"),
       "mailbox \"m1\": queue_size must be at least 1 (the writer's queue needs a slot)"},
      {"mailbox interval 0", collector("m1", R"({"interval": 0})"),
       "mailbox \"m1\": interval must be above 0 (the snapshot period)"},
      {"mailbox interval 1 ns", collector("m1", R"({"interval": 1e-9})"), "mode 0"},
      {"mailbox keep 0", collector("m1", R"({"keep": 0})"),
       "mailbox \"m1\": keep must be above 0 (blocks older than this are removed, fetched or "
       "not: 0 would remove every block within a minute)"},
      {"mailbox keep 0.5", collector("m1", R"({"keep": 0.5})"), "mode 0"},
      // A block per second of states, as the README says.
      {"mailbox max_block_size 0", collector("m1", R"({"max_block_size": 0})"), "mode 0"},
      {"mailbox block_ttl_sec 0", collector("m1", R"({"block_ttl_sec": 0})"), "mode 0"},
      {"replicator", replicator("", ""), "mode 1"},
      {"pubsub queue_size 0", replicator(R"(, "queue_size": 0)", ""),
       "pubsub: queue_size must be at least 1 (the pub/sub queues need a slot)"},
      {"pubsub unpack_budget 65535", replicator(R"(, "unpack_budget": 65535)", ""),
       "pubsub: unpack_budget must be at least 65536 (the bytes of the request bodies unpacked at "
       "once, all requests together; less would drop ordinary requests)"},
      {"pubsub unpack_budget 65536", replicator(R"(, "unpack_budget": 65536)", ""), "mode 1"},
      {"pubsub ping_interval 0", replicator(R"(, "ping_interval": 0)", ""), kPingFloor},
      {"pubsub ping_interval 0.099", replicator(R"(, "ping_interval": 0.099)", ""), kPingFloor},
      {"pubsub ping_interval 0.1", replicator(R"(, "ping_interval": 0.1)", ""), "mode 1"},
      {"client interval 0", replicator("", R"(, "interval": 0)"),
       "client mailbox \"c1\": interval must be above 0 (the period of the session rounds)"},
      {"client duration 0", replicator("", R"(, "duration": 0)"),
       "client mailbox \"c1\": duration must be above 0 (the length of a session)"},
      {"repair_interval 0", replicator("", R"(, "self_repair": {"oid": [], "repair_interval": 0})"),
       "client mailbox \"c1\": self_repair repair_interval must be above 0 (the period of "
       "self-repair runs)"},
      {"repair_interval absent", replicator("", R"(, "self_repair": {"oid": []})"), "mode 1"},
      {"client timeout 0", replicator("", R"(, "timeout": 0)"),
       "client mailbox \"c1\": timeout must be above 0 (the wait for each remote call)"},
      {"self_repair range 0", replicator("", R"(, "self_repair": {"oid": [], "range": 0})"),
       kRangeRefused + "0"},
      {"self_repair range -10", replicator("", R"(, "self_repair": {"oid": [], "range": -10})"),
       kRangeRefused + "-10"},
      {"self_repair range 1e30", replicator("", R"(, "self_repair": {"oid": [], "range": 1e30})"),
       kRangeRefused + "1e+30"},
      {"self_repair gap 0", replicator("", R"(, "self_repair": {"oid": [], "gap": 0})"),
       "client mailbox \"c1\": self_repair gap must be above 0 (the seconds without a stored "
       "state that make a hole; at 0 every stretch between two stored states would be asked for "
       "again), not 0"},
      {"self_repair range and gap small", replicator("", R"(, "self_repair": {"oid": [],
            "range": 0.5, "gap": 0.001})"),
       "mode 1"},
      {"server max_reply_bytes 1048575", server(R"(, "max_reply_bytes": 1048575)"),
       "server: max_reply_bytes must be at least 1048576 (the bytes of the block replies in flight "
       "at once; less could not hold one reply)"},
      {"server max_reply_bytes 1048576", server(R"(, "max_reply_bytes": 1048576)"), "mode 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(cfg_outcome(c.in), c.out) << c.what;
}

// The README's examples of every mode start as written and with every commented-out key taken in,
// and it names every key each record takes.
TEST(Readme, EveryExampleDecodesAndEveryKeyIsNamed) {
  // Counts the examples that belong to this service, for the check after the loop.
  size_t modes = 0;
  for (const auto& example : orn::testing::readme_yaml_examples()) {
    auto written = orn::value_from_yaml(example);
    ASSERT_TRUE(written) << written.error().display() << "\n" << example;
    if (!written->get("collector") && !written->get("replicator") && !written->get("standalone")) {
      continue;  // another service's
    }
    ++modes;
    // Each example is loaded twice: as it stands, and with the commented-out keys made active, so
    // a renamed or removed key is noticed even where the README only mentions it in a comment.
    for (const auto& text : {example, orn::testing::uncommented(example)}) {
      auto v = orn::value_from_yaml(text);
      ASSERT_TRUE(v) << v.error().display() << "\n" << text;
      // The full load and not just the decoder, so the example values also have to pass the
      // checks.
      auto cfg = deserialize_cfg(*v);
      EXPECT_TRUE(cfg) << cfg.error().display() << "\n" << text;
    }
  }
  // Without this the loop could skip each example and the test would pass having loaded nothing.
  EXPECT_GE(modes, 4u);  // collector, replicator server and client, standalone

  const std::string readme = orn::testing::readme_text();
  std::vector<std::string> keys;
  // The records are listed by hand: a new record type has to be added here for its keys to be
  // looked up. StandaloneConfig is left out because it has no keys.
  for (auto&& list :
       {orn::testing::record_keys<CollectorConfig>(), orn::testing::record_keys<MailboxConfig>(),
        orn::testing::record_keys<ReplicatorConfig>(), orn::testing::record_keys<PubSubConfig>(),
        orn::testing::record_keys<ServerConfig>(), orn::testing::record_keys<ServerMailboxConfig>(),
        orn::testing::record_keys<ClientConfig>(), orn::testing::record_keys<ClientMailboxConfig>(),
        orn::testing::record_keys<SelfRepairConfig>()}) {
    keys.insert(keys.end(), list.begin(), list.end());
  }
  // The nine records declare 50 keys between them, names shared by several records counted each
  // time. The bound guards against lists that come back empty, which would leave the loop below
  // with nothing to look up.
  EXPECT_GT(keys.size(), 40u);
  // EXPECT, so that one run names each key the README lacks and not just the first.
  for (const auto& key : keys) EXPECT_TRUE(orn::testing::readme_names(readme, key)) << key;
}

}  // namespace
}  // namespace vantle
