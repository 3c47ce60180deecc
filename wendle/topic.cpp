/*
 * Decides whether text can serve as an MQTT topic and renders arbitrary bytes as a quoted string
 * for messages. The checks return a phrase naming the first fault, or nothing when the text
 * passes. Decoding validates nothing itself, so UTF-8 is checked or repaired before characters are
 * read.
 */
#include "wendle/topic.h"

#include <fmt/format.h>

#include <cstdint>
#include <span>

#include "orn-common/utf8.h"

namespace wendle {

namespace {

// The character at `at` of well-formed UTF-8 text and the length of its encoding.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[at + i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // For E2 82 AC the length is 3, the mask 0x0F leaves 2, and two rounds of six bits give U+20AC.
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = c << 6 | (byte(i) & 0x3F);
  return c;
}

// Expects a character that is_topic_character refused: whatever is not a control is called a
// noncharacter.
std::string character_fault(char32_t c) {
  const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  return fmt::format("it holds U+{:04X}, a {}", static_cast<uint32_t>(c),
                     control ? "control character" : "noncharacter");
}

}  // namespace

bool is_topic_character(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  // The mask drops bit 0 and the plane number, so this refuses the last two code points of every
  // plane, such as U+FFFF and U+1FFFE.
  return (c & 0xFFFE) != 0xFFFE;
}

std::optional<std::string> topic_text_fault(std::string_view text) {
  if (auto bad = orn::check_utf8(text)) return bad->display();
  for (std::size_t at = 0, length = 0; at < text.size(); at += length) {
    const char32_t c = decode_at(text, at, length);
    if (!is_topic_character(c)) return character_fault(c);
  }
  return std::nullopt;
}

std::optional<std::string> mqtt_topic_fault(std::string_view topic, TopicUse use) {
  if (topic.empty()) return "it is empty";
  if (topic.size() > MAX_MQTT_TOPIC_SIZE) {
    return fmt::format("it is {} bytes long, over the {} an MQTT topic can have", topic.size(),
                       MAX_MQTT_TOPIC_SIZE);
  }
  if (auto fault = topic_text_fault(topic)) return fault;
  // Wildcards are legal in subscription filters, so only publishing refuses them.
  if (use == TopicUse::Publish) {
    if (const auto at = topic.find_first_of("+#"); at != std::string_view::npos) {
      return fmt::format("it holds the wildcard '{}'", topic[at]);
    }
  }
  return std::nullopt;
}

std::string quoted_topic(std::string_view text, std::size_t max) {
  std::size_t cut = std::min(max, text.size());
  // Back to the start of the character the cut falls in.
  while (cut > 0 && cut < text.size() && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  const std::string shown =
      orn::lossy_utf8(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), cut));
  std::string out = "\"";
  for (std::size_t at = 0, length = 0; at < shown.size(); at += length) {
    const char32_t c = decode_at(shown, at, length);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (!is_topic_character(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      out.append(shown, at, length);
    }
  }
  out += '"';
  // The count is the size of the whole text, not of the part left out.
  if (cut < text.size()) out += fmt::format("... ({} bytes)", text.size());
  return out;
}

}  // namespace wendle
