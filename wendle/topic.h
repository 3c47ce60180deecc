// What a pub/sub topic may be, as the servers on the other side of a transport take it. An MQTT
// topic is UTF-8 text of 1 to 65 535 bytes (its length travels as an unsigned 16-bit number)
// without U+0000; a receiver may close the connection on a control character or a noncharacter,
// and mosquitto does, for every client on it that sends one. A publication's topic holds no
// wildcard ('+', '#'). A topic any of these refuse is never written: the connection it would end
// carries every other node's traffic too.
//
// Pure code: the MQTT transport, the request admission of the RPC layer and the fuzz targets
// call it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wendle {

// The longest MQTT topic, in bytes.
inline constexpr std::size_t MAX_MQTT_TOPIC_SIZE = 65535;

// Whether a topic may hold `c`: neither a control character (U+0000 to U+001F, U+007F to U+009F)
// nor a noncharacter (U+FDD0 to U+FDEF and the last two code points of every plane).
bool is_topic_character(char32_t c);

// Why `text` cannot be (part of) a topic: the UTF-8 fault when it is not UTF-8, else the first
// character is_topic_character refuses ("it holds U+0085, a control character", "it holds
// U+FFFE, a noncharacter"). None when it can.
std::optional<std::string> topic_text_fault(std::string_view text);

enum class TopicUse {
  Publish,    // a topic name: no wildcards
  Subscribe,  // a topic filter: wildcards allowed
};

// Why `topic` cannot be sent to an MQTT broker for `use`: "it is empty", "it is <n> bytes long,
// over the 65535 an MQTT topic can have", a topic_text_fault, "it holds the wildcard '+'" (or
// '#') in a topic name. None when it can.
std::optional<std::string> mqtt_topic_fault(std::string_view topic, TopicUse use);

// `text` in double quotes for a log line or an error message: at most `max` bytes of it (cut at
// a character's start), backslash escapes for quotes, backslashes and the characters
// is_topic_character refuses, U+FFFD for bytes that are not UTF-8, and after a cut "..." and the
// whole length ("\"abc\"... (65516 bytes)").
std::string quoted_topic(std::string_view text, std::size_t max = 64);

}  // namespace wendle
