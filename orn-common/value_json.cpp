/*
 * Turns JSON text into a Value tree in two steps: the library parses the text into a document
 * under a depth limit, then a recursive walk copies the document into values. The parser's
 * exceptions end here as InvalidData errors. The self-test skips the parsing and sends two
 * ready-made documents through the same walk and on into the record decoder.
 */
#include "orn-common/value_json.h"

#include <nlohmann/json.hpp>

namespace orn {
namespace {

Value from_json(const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
      return Value::unit();
    case T::boolean:
      return Value::boolean(j.get<bool>());
    case T::number_unsigned:
      return Value::u64(j.get<uint64_t>());
    case T::number_integer: {
      const auto n = j.get<int64_t>();
      // A document built in code from a plain int has this type even when the number is positive,
      // as in the self-test. Mapping 1234567890 to U64 here gives the same variant as parsing it
      // from text.
      return n >= 0 ? Value::u64(static_cast<uint64_t>(n)) : Value::i64(n);
    }
    case T::number_float:
      return Value::f64(j.get<double>());
    case T::string:
      return Value::string(j.get_ref<const std::string&>());
    case T::binary:
      return Value::bytes(j.get_binary());
    case T::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(from_json(e));
      return Value::seq(std::move(items));
    }
    case T::object: {
      std::vector<MapEntry> entries;
      entries.reserve(j.size());
      for (const auto& [k, e] : j.items()) entries.push_back({Value::string(k), from_json(e)});
      return Value::map(std::move(entries));
    }
  }
  return Value::unit();
}

// One document through the encoder (which cannot fail for JSON) and the decoder.
std::optional<std::string> check_document(const nlohmann::json& doc) {
  auto test = from_value<Test>(from_json(doc));
  if (!test) return "value self-test failed: " + test.error().debug();
  // `number` accepts any value, so a successful decode alone would not reveal a number that had
  // turned into a map.
  if (test->number.is(Value::Kind::Map)) {
    return "value self-test failed: a JSON number decoded as a map; the JSON library's "
           "arbitrary-precision number mode must be off";
  }
  return std::nullopt;
}

}  // namespace

Result<Value> json_to_value(std::string_view json) {
  // from_json recurses once per level: deeper documents are refused while parsing, before they
  // could exhaust the stack. The bound is the MessagePack decoders' own depth budget.
  constexpr int kMaxDepth = 1024;
  // Once set it stays set, so the callback rejects whatever the parser reports afterwards.
  bool too_deep = false;
  const nlohmann::json::parser_callback_t limit = [&](int depth, nlohmann::json::parse_event_t,
                                                      nlohmann::json&) {
    if (depth >= kMaxDepth) too_deep = true;  // the outermost level has depth 0
    return !too_deep;
  };
  try {
    auto doc = nlohmann::json::parse(json, limit);
    // A false from the callback makes the parser drop that part, not fail, so parse can still
    // return a document. The flag must be checked before the walk, or a truncated document would
    // pass as the whole.
    if (too_deep) return fail(Error::invalid_data("JSON nested deeper than 1024 levels"));
    return from_json(doc);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::invalid_data(e.what()));
  }
}

std::optional<std::string> run_value_self_test() {
  for (const auto& doc :
       {nlohmann::json{{"number", 1234567890}}, nlohmann::json{{"number", 1234567890.123}}}) {
    if (auto err = check_document(doc)) return err;
  }
  return std::nullopt;
}

}  // namespace orn
