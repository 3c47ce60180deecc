/*
 * Checks the topic rules with two tables, each walked by a loop in its own test. The first hands a
 * topic and its use to mqtt_topic_fault and compares the whole message, so a change of wording
 * fails here too. The second compares the exact text quoted_topic returns. Many rows sit on both
 * sides of a range's edge: U+FDCF is accepted, U+FDD0 refused.
 */
#include "wendle/topic.h"

#include <gtest/gtest.h>

namespace wendle {
namespace {

// What mosquitto 2.0 does with a publication's topic: the rows it delivers are accepted, those
// it drops the publisher's connection for are refused.
TEST(Topic, MqttTopicsAreThoseTheBrokerTakes) {
  struct Case {
    // A std::string, not a C string, so that a row can hold U+0000: "t/\0" is built with its
    // length, 3, and would otherwise end after "t/".
    std::string topic;
    TopicUse use;
    std::string fault;  // empty: accepted
  };
  const auto P = TopicUse::Publish;
  const auto S = TopicUse::Subscribe;
  // The UTF-8 faults name index 2 because "t/" fills bytes 0 and 1.
  const Case cases[] = {
      {"SVC/VANTLE/NODE/RPC/node1", P, ""},
      {"a b~\xc2\xa0\xed\x9f\xbf\xee\x80\x80", P, ""},      // ' ', '~', U+00A0, U+D7FF, U+E000
      {"\xef\xb7\x8f\xef\xb7\xb0\xef\xbf\xbd", P, ""},      // U+FDCF, U+FDF0, U+FFFD
      {"\xe2\x80\xa8\xef\xbb\xbf\xf4\x8f\xbf\xbd", P, ""},  // U+2028, U+FEFF, U+10FFFD
      {"$SYS/x", P, ""},
      {std::string(MAX_MQTT_TOPIC_SIZE, 's'), P, ""},
      {"t/+/x/#", S, ""},
      {"", P, "it is empty"},
      {"", S, "it is empty"},
      {std::string(MAX_MQTT_TOPIC_SIZE + 1, 's'), P,
       "it is 65536 bytes long, over the 65535 an MQTT topic can have"},
      {std::string(MAX_MQTT_TOPIC_SIZE + 1, 's'), S,
       "it is 65536 bytes long, over the 65535 an MQTT topic can have"},
      {"t/a+b", P, "it holds the wildcard '+'"},
      {"t/#", P, "it holds the wildcard '#'"},
      {std::string("t/\0", 3), P, "it holds U+0000, a control character"},
      {"t/\x01", P, "it holds U+0001, a control character"},
      {"t/\x1f", S, "it holds U+001F, a control character"},
      {"t/\x7f", P, "it holds U+007F, a control character"},
      {"t/\xc2\x85", P, "it holds U+0085, a control character"},
      {"t/\xc2\x9f", P, "it holds U+009F, a control character"},
      {"t/\xef\xb7\x90", P, "it holds U+FDD0, a noncharacter"},
      {"t/\xef\xb7\xaf", P, "it holds U+FDEF, a noncharacter"},
      {"t/\xef\xbf\xbe", P, "it holds U+FFFE, a noncharacter"},
      {"t/\xef\xbf\xbf", S, "it holds U+FFFF, a noncharacter"},
      {"t/\xf0\x9f\xbf\xbe", P, "it holds U+1FFFE, a noncharacter"},
      {"t/\xf4\x8f\xbf\xbf", P, "it holds U+10FFFF, a noncharacter"},
      {"t/\xed\xa0\x80", P, "invalid utf-8 sequence of 1 bytes from index 2"},  // a surrogate
      {"t/\xc0\xaf", P, "invalid utf-8 sequence of 1 bytes from index 2"},      // overlong '/'
  };
  for (const auto& c : cases) {
    const auto fault = mqtt_topic_fault(c.topic, c.use);
    // No fault turns into "", which is what accepted rows expect. The topic is printed through
    // quoted_topic, so a failing 65536-byte row logs 64 bytes and the length.
    EXPECT_EQ(fault.value_or(""), c.fault) << quoted_topic(c.topic);
  }
}

TEST(Topic, QuotedTopicsAreShortAndPrintable) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The limit counts bytes, not characters: 63 'n' and a two-byte character make 65, and byte 64
  // falls inside that character, so 63 are kept.
  const Case cases[] = {
      {"SVC/x", "\"SVC/x\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\0\x01\xc2\x85\xef\xbf\xbe\xc3\x84", 9),
       "\"\\u{0}\\u{1}\\u{85}\\u{fffe}\xc3\x84\""},
      {"a\xff", "\"a\xef\xbf\xbd\""},
      {std::string(65, 'n'), "\"" + std::string(64, 'n') + "\"... (65 bytes)"},
      // Cut at the start of the character the limit falls in.
      {std::string(63, 'n') + "\xc3\x84", "\"" + std::string(63, 'n') + "\"... (65 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_topic(c.text), c.quoted);
  EXPECT_EQ(quoted_topic("abcdef", 3), "\"abc\"... (6 bytes)");
}

}  // namespace
}  // namespace wendle
