/*
 * Tests how a configuration is decoded and which decoded ones are refused before a start, without
 * running the service. Inputs are mostly JSON texts built around a valid ads record, turned into a
 * Value and given to deserialize_config. For the table of field rules, the outcome becomes one
 * string, so that successes and errors are compared in the same way. Zero sizes and intervals have
 * to decode there, because a later test expects check_config to refuse them. The last test takes
 * the README's examples through both steps and looks for the record keys in its text.
 */
#include "svc/kessop/src/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "orn-common/record_test_util.h"
#include "orn-common/yaml_value.h"
#include "testing/readme_examples.h"

namespace kessop {
namespace {

using orn::Value;
using V = orn::Value;

using orn::rectest::bytes;
using orn::rectest::J;
using orn::rectest::str;

// Holds just the two fields without a default, so the other three of the ads record come from the
// defaults in AdsConfig.
const std::string kAds = R"({"bridge_svc": "orn.ads.bridge", "ams_netid": "5.1.204.160.1.1"})";

// The configuration holding `ads` and the given further members of a JSON object.
V with(const std::string& members) {
  // The comma goes in only when members follow; without them the result is still a valid object
  // holding ads alone.
  return J(R"({"ads": )" + kAds + (members.empty() ? "" : ", " + members) + "}");
}
// Here the comma is fixed, so at least one member must be given. The one-letter texts are enough,
// since decoding takes ams_netid as plain text: a NetId of n is accepted.
V ads_with(const std::string& members) {
  return J(R"({"ads": {"bridge_svc": "b", "ams_netid": "n", )" + members + "}}");
}

// The decoded record as a Value's debug form ("=" first), or the error's text.
std::string outcome(Value v) {
  auto r = deserialize_config(std::move(v));
  if (!r) return r.error().display();
  // Encoding the record again shows each field under its name and with its held width: retries 0
  // reads Option(Some(U8(0))), queue_size 0 reads U64(0). The leading mark keeps a success apart
  // from an error text.
  return "=" + orn::to_value(*r)->debug();
}

struct Row {
  const char* what;
  Value in;
  std::string out;  // "=" and a part of the decoded record's debug form, or the whole error
};

// Takes the rows as non-const because each input is moved out, so a table can be run only once. A
// failed row does not end the loop; the rest are still tried.
void run(std::vector<Row>& rows) {
  for (auto& row : rows) {
    const std::string got = outcome(std::move(row.in));
    // A success is matched by a part, so that a row names just the field it is about and does not
    // change when another field is added. The mark is cut off before the search, as the part may
    // stand anywhere in the record.
    if (row.out.starts_with("=")) {
      EXPECT_TRUE(got.starts_with("=") && got.find(row.out.substr(1)) != std::string::npos)
          << row.what << "\n  got: " << got << "\n  expected a part: " << row.out.substr(1);
    } else {
      // An error must match in full, including the list of expected keys.
      EXPECT_EQ(got, row.out) << row.what;
    }
  }
}

TEST(Config, AdsAloneTakesEveryDefault) {
  auto cfg = deserialize_config(with(""));
  ASSERT_TRUE(cfg) << cfg.error().display();
  EXPECT_EQ(cfg->ads.bridge_svc, "orn.ads.bridge");
  EXPECT_EQ(cfg->ads.ams_netid, "5.1.204.160.1.1");
  EXPECT_EQ(cfg->ads.ams_port, 851);
  EXPECT_TRUE(cfg->ads.bulk_allow);
  EXPECT_TRUE(cfg->ads.check_ready);
  EXPECT_TRUE(cfg->pull.empty());
  EXPECT_FALSE(cfg->pull_interval);
  EXPECT_FALSE(cfg->ping_interval);
  EXPECT_FALSE(cfg->verify_delay);
  EXPECT_TRUE(cfg->action_map.empty());
  EXPECT_FALSE(cfg->actions_verify);
  EXPECT_FALSE(cfg->retries);
  EXPECT_FALSE(cfg->panic_in);
  EXPECT_FALSE(cfg->pull_cache_sec);
  EXPECT_EQ(cfg->queue_size, 32768u);
  EXPECT_EQ(cfg->action_queue_size, 32u);
  EXPECT_FALSE(cfg->restart_bridge_on_panic);

  // A sequence of that one element, and `ads` under its index key, read the same.
  const std::string whole = outcome(with(""));
  // The same input decoded without error above, so whole is a success and not an error text that
  // happens to match. Equal debug forms compare all the fields at once, not only ads.
  EXPECT_EQ(outcome(V::seq({J(kAds)})), whole);
  EXPECT_EQ(outcome(V::map({{V::u8(0), J(kAds)}})), whole);
  EXPECT_EQ(outcome(V::map({{bytes("ads"), J(kAds)}})), whole);
}

TEST(Config, EveryFieldInTheSequenceForm) {
  // Elements are matched by position, so a field inserted in the middle of describe() shifts those
  // after it and this text must follow. The inner ads is a sequence too. There are 13 fields, and
  // the fourteenth element is passed over, whereas an unknown key in a map is refused.
  auto cfg = deserialize_config(J(R"([["b", "n", 48898, false, false],
      [{"symbol": "MAIN.t", "map": [{"oid": "sensor:t", "idx": 1}]}], 0.5, 2, 0.01,
      {"unit:u": {"symbol": "MAIN.u"}}, true, 3, 10, 60, 100, 4, true, "ignored"])"));
  ASSERT_TRUE(cfg) << cfg.error().display();
  EXPECT_EQ(cfg->ads.ams_port, 48898);
  EXPECT_FALSE(cfg->ads.bulk_allow);
  EXPECT_FALSE(cfg->ads.check_ready);
  ASSERT_EQ(cfg->pull.size(), 1u);
  EXPECT_EQ(cfg->pull[0].map.at(0).idx, 1u);
  // Durations are given in seconds, as whole or fractional numbers: 0.5 is 500 ms, and the 0.01 of
  // verify_delay is 10 ms.
  EXPECT_EQ(cfg->pull_interval, orn::Duration::from_millis(500));
  EXPECT_EQ(cfg->ping_interval, orn::Duration::from_secs(2));
  EXPECT_EQ(cfg->verify_delay, orn::Duration::from_millis(10));
  EXPECT_EQ(cfg->action_map.at(*orn::OID::parse("unit:u")).symbol, "MAIN.u");
  EXPECT_TRUE(cfg->actions_verify);
  EXPECT_EQ(cfg->retries, 3);
  EXPECT_EQ(cfg->panic_in, orn::Duration::from_secs(10));
  EXPECT_EQ(cfg->pull_cache_sec, orn::Duration::from_secs(60));
  EXPECT_EQ(cfg->queue_size, 100u);
  EXPECT_EQ(cfg->action_queue_size, 4u);
  EXPECT_TRUE(cfg->restart_bridge_on_panic);
}

TEST(Config, FieldRules) {
  // The names stand in the order of describe(), as the error for an unknown field lists them. A
  // field added, removed or moved there must be changed here too.
  const std::string keys13 =
      "ads, pull, pull_interval, ping_interval, verify_delay, action_map, actions_verify, "
      "retries, panic_in, pull_cache_sec, queue_size, action_queue_size, restart_bridge_on_panic";
  const std::string keys5 = "bridge_svc, ams_netid, ams_port, bulk_allow, check_ready";
  // An integer outside the range is an invalid value (retries 256), while another kind of number
  // is an invalid type (retries 1.0). Null empties an optional field, but an option that holds
  // null is already open, and its content must then be a number. Index keys end at 12, the last of
  // the 13 fields, and may be wider than needed but not signed. In the error for a byte key that
  // is not UTF-8, the bad byte 0xff appears as the replacement character U+FFFD.
  std::vector<Row> rows = {
      {"empty map", J("{}"), "Missing field ads"},
      {"empty sequence", J("[]"), "Invalid length 0. Expected struct Config with 13 elements"},
      {"null", V::unit(), "Invalid type unit value. Expected struct Config"},
      {"map in an option", V::some(with("")), "Invalid type Option value. Expected struct Config"},
      {"ads without ams_netid", J(R"({"ads": {"bridge_svc": "b"}})"), "Missing field ams_netid"},
      {"ads without both texts", J(R"({"ads": {"ams_port": 1}})"), "Missing field bridge_svc"},
      {"ads empty sequence", J(R"({"ads": []})"),
       "Invalid length 0. Expected struct AdsConfig with 5 elements"},
      {"ads sequence of bridge_svc only", J(R"({"ads": ["b"]})"),
       "Invalid length 1. Expected struct AdsConfig with 5 elements"},
      {"ads null", J(R"({"ads": null})"), "Invalid type unit value. Expected struct AdsConfig"},
      {"ams_port 0", ads_with(R"("ams_port": 0)"), R"(=String("ams_port"): U16(0))"},
      {"ams_port 65535", ads_with(R"("ams_port": 65535)"), R"(=String("ams_port"): U16(65535))"},
      {"ams_port 65536", ads_with(R"("ams_port": 65536)"),
       "Invalid value integer `65536`. Expected u16"},
      {"ams_port as a float", ads_with(R"("ams_port": 851.0)"),
       "Invalid type floating point `851.0`. Expected u16"},
      {"bulk_allow null", ads_with(R"("bulk_allow": null)"),
       "Invalid type unit value. Expected a boolean"},
      {"check_ready as a number", ads_with(R"("check_ready": 1)"),
       "Invalid type integer `1`. Expected a boolean"},
      {"unknown key in ads", ads_with(R"("ams_prot": 1)"),
       "Unknown field ams_prot. Expected one of " + keys5},
      {"retries 0", with(R"("retries": 0)"), R"(=String("retries"): Option(Some(U8(0))))"},
      {"retries 255", with(R"("retries": 255)"), R"(=String("retries"): Option(Some(U8(255))))"},
      {"retries null", with(R"("retries": null)"), R"(=String("retries"): Option(None))"},
      {"retries 256", with(R"("retries": 256)"), "Invalid value integer `256`. Expected u8"},
      {"retries -1", with(R"("retries": -1)"), "Invalid value integer `-1`. Expected u8"},
      {"retries as a float", with(R"("retries": 1.0)"),
       "Invalid type floating point `1.0`. Expected u8"},
      {"retries as text", with(R"("retries": "1")"), "Invalid type string \"1\". Expected u8"},
      {"queue_size 0", with(R"("queue_size": 0)"), R"(=String("queue_size"): U64(0))"},
      {"queue_size -1", with(R"("queue_size": -1)"), "Invalid value integer `-1`. Expected usize"},
      {"queue_size 1.5", with(R"("queue_size": 1.5)"),
       "Invalid type floating point `1.5`. Expected usize"},
      {"action_queue_size 0", with(R"("action_queue_size": 0)"),
       R"(=String("action_queue_size"): U64(0))"},
      {"action_queue_size -1", with(R"("action_queue_size": -1)"),
       "Invalid value integer `-1`. Expected usize"},
      {"pull_interval 0", with(R"("pull_interval": 0)"),
       R"(=String("pull_interval"): Option(Some(F64(0.0))))"},
      {"pull_interval 0.25", with(R"("pull_interval": 0.25)"),
       R"(=String("pull_interval"): Option(Some(F64(0.25))))"},
      {"pull_interval 2", with(R"("pull_interval": 2)"),
       R"(=String("pull_interval"): Option(Some(F64(2.0))))"},
      {"pull_interval -1", with(R"("pull_interval": -1)"), "negative duration not allowed: -1"},
      {"pull_interval as text", with(R"("pull_interval": "2")"),
       "Invalid type string \"2\". Expected f64"},
      {"pull_interval of 2^64 s", with(R"("pull_interval": 18446744073709551616.0)"),
       "cannot convert float seconds to Duration: value is either too big or NaN"},
      {"ping_interval in an option holding null",
       V::map({{str("ads"), J(kAds)}, {str("ping_interval"), V::some(V::unit())}}),
       "Invalid type unit value. Expected f64"},
      {"actions_verify null", with(R"("actions_verify": null)"),
       "Invalid type unit value. Expected a boolean"},
      {"misspelt key", with(R"("pull_intervall": 1)"),
       "Unknown field pull_intervall. Expected one of " + keys13},
      {"key in other capitals", with(R"("Pull": [])"),
       "Unknown field Pull. Expected one of " + keys13},
      {"ads by name and by index", V::map({{str("ads"), J(kAds)}, {V::u8(0), J(kAds)}}),
       "Duplicate field ads"},
      {"index key 13", V::map({{str("ads"), J(kAds)}, {V::u8(13), V::unit()}}),
       "Invalid value integer `13`. Expected field index 0 <= i < 13"},
      {"index key 12 of width 16", V::map({{str("ads"), J(kAds)}, {V::u16(12), V::boolean(true)}}),
       R"(=String("restart_bridge_on_panic"): Bool(true))"},
      {"signed key", V::map({{str("ads"), J(kAds)}, {V::i8(1), J("[]")}}),
       "Invalid type integer `1`. Expected field identifier"},
      {"byte key not UTF-8", V::map({{str("ads"), J(kAds)}, {bytes("p\xff"), J("[]")}}),
       "Unknown field p\xEF\xBF\xBD. Expected one of " + keys13},
      {"pull as a map", with(R"("pull": {})"), "Invalid type map. Expected a sequence"},
      {"action_map as a sequence", with(R"("action_map": [])"),
       "Invalid type sequence. Expected a map"},
      {"action_map key not an OID", with(R"("action_map": {"u1": {"symbol": "x"}})"),
       "Invalid data: Invalid OID format: u1"},
      {"a sensor in the action map", with(R"("action_map": {"sensor:s": {"symbol": "x"}})"),
       R"(=String("sensor:s"))"},
      {"a newtype is not unwrapped",
       V::map({{str("ads"), J(kAds)}, {str("actions_verify"), V::newtype(V::boolean(true))}}),
       "Invalid type newtype struct. Expected a boolean"},
  };
  run(rows);
}

TEST(Config, DeserializeAdsConfigAlone) {
  // Two elements are enough, as the remaining three fields have defaults; one alone is refused in
  // the table above.
  auto ads = deserialize_ads_config(J(R"(["b", "n"])"));
  ASSERT_TRUE(ads) << ads.error().display();
  EXPECT_EQ(ads->ams_port, 851);
  // Both required fields are absent, and the error names the first in field order.
  EXPECT_EQ(deserialize_ads_config(J("{}")).error().display(), "Missing field bridge_svc");
}

TEST(Config, StartCheckRefusesWhatCannotRun) {
  // The second case holds the smallest sizes allowed and an interval of 1e-9 s, one nanosecond,
  // which must not be rounded down to zero. The last shows that the other three durations may be
  // zero.
  const struct {
    const char* members;
    std::string out;
  } cases[] = {
      {"", "ok"},
      {R"("queue_size": 1, "action_queue_size": 1, "pull_interval": 1e-9, "ping_interval": 0.5)",
       "ok"},
      {R"("queue_size": 0)", "queue_size must be at least 1 (the state queue needs a slot)"},
      {R"("action_queue_size": 0)",
       "action_queue_size must be at least 1 (each action queue needs a slot)"},
      {R"("pull_interval": 0)", "pull_interval must be above 0 (the period of the puller)"},
      {R"("ping_interval": 0.0)", "ping_interval must be above 0 (the period of the pinger)"},
      {R"("verify_delay": 0, "panic_in": 0, "pull_cache_sec": 0)", "ok"},
  };
  for (const auto& c : cases) {
    auto cfg = deserialize_config(with(c.members));
    // Each case has to decode, so that a refusal can only come from check_config.
    ASSERT_TRUE(cfg) << c.members;
    auto r = check_config(*cfg);
    if (!r) {
      EXPECT_EQ(r.error().kind, orn::ErrorKind::InvalidData);
    }
    // Success is written as ok, so one comparison covers both directions: a case that should be
    // refused but passes gives ok in place of its message and fails here, although the kind above
    // was not looked at.
    EXPECT_EQ(r ? "ok" : r.error().message.value_or(""), c.out) << c.members;
  }
}

// The README's example starts as written and with every commented-out key taken in, and the README
// names every key of the configuration and its records.
TEST(Readme, TheExampleDecodesAndEveryKeyIsNamed) {
  size_t examples = 0;
  for (const auto& example : orn::testing::readme_yaml_examples()) {
    auto written = orn::value_from_yaml(example);
    ASSERT_TRUE(written) << written.error().display() << "\n" << example;
    if (!written->get("ads")) continue;  // another service's
    ++examples;
    // The second text turns the commented-out keys on, so a misspelt or outdated key in a comment
    // is found as an unknown field.
    for (const auto& text : {example, orn::testing::uncommented(example)}) {
      auto v = orn::value_from_yaml(text);
      ASSERT_TRUE(v) << v.error().display() << "\n" << text;
      auto cfg = deserialize_config(*v);
      ASSERT_TRUE(cfg) << cfg.error().display() << "\n" << text;
      // Decoding alone would let an example with a zero queue size through.
      auto checked = check_config(*cfg);
      EXPECT_TRUE(checked) << checked.error().display() << "\n" << text;
    }
  }
  // Examples without ads are skipped, so without this count the loop could pass having tested
  // nothing.
  EXPECT_GE(examples, 1u);

  const std::string readme = orn::testing::readme_text();
  std::vector<std::string> keys;
  // The keys come from the record types, so a field added to one of them without a word in the
  // README fails the test.
  for (auto&& list :
       {orn::testing::record_keys<Config>(), orn::testing::record_keys<AdsConfig>(),
        orn::testing::record_keys<PullSymbol>(), orn::testing::record_keys<PullTask>(),
        orn::testing::record_keys<ActionMap>(), orn::testing::record_keys<Task>()}) {
    keys.insert(keys.end(), list.begin(), list.end());
  }
  // Config and AdsConfig have 13 and 5 keys, 18 together, so passing 20 takes keys from the nested
  // records as well.
  EXPECT_GT(keys.size(), 20u);
  for (const auto& key : keys) EXPECT_TRUE(orn::testing::readme_names(readme, key)) << key;
}

}  // namespace
}  // namespace kessop
