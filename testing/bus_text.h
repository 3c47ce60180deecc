// The texts of the bus command-line client (orn-bus): JSON given on the command line turned into
// MessagePack, and bus payloads turned into one printable line. Pure code, also built for the
// fuzzers: everything here reads outside input (the command line, the bus).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/value.h"

namespace orn::bus_cli {

using Bytes = std::vector<uint8_t>;

// The deepest nesting of arrays and objects accepted in a JSON text: below the 1024 levels the
// services' MessagePack readers accept, so whatever is sent can be read.
inline constexpr size_t kMaxJsonDepth = 1000;

// A JSON text as the MessagePack form of its value (orn/value_json.h gives the mapping). A text
// that is not JSON or nests deeper than kMaxJsonDepth fails with InvalidData.
Result<Bytes> msgpack_from_json(std::string_view json);

// A payload given on the command line: "0x" followed by its bytes in hex (pairs of digits, either
// case), the form payload_text prints, for what JSON cannot say (a MessagePack bin, such as an
// action's UUID); any other text is JSON, by msgpack_from_json. Odd or non-hex digits fail with
// InvalidData.
Result<Bytes> payload_from_argument(std::string_view text);

// The start frame a node writes on a service's standard input: 0x01, the payload length (u32
// little-endian) and the MessagePack form of `json`. The payload is first read back as the
// initial payload, so a description the service would refuse fails here, with the same text.
Result<Bytes> start_frame_from_json(std::string_view json);

// A value as compact JSON: numbers as numbers (NaN and infinities as null), Unit and an absent
// Option as null, a present Option and a Newtype as their content, Char and String as strings,
// Bytes as an array of numbers, a Map as an object whose keys are the string keys themselves and
// the JSON text of any other key.
std::string value_to_json(const Value& v);
// The same, or nothing when the texts of non-string keys would take more than `key_budget` bytes.
std::optional<std::string> value_to_json(const Value& v, size_t key_budget);

// A payload on one line: the JSON of its value when it is exactly one MessagePack item (and its
// key texts stay within 64 times the payload's size); else, when it is text (UTF-8 without control
// characters but tabs and line ends, as the services' log lines on LOG/IN/...), that text as a
// JSON string; else "0x" and its bytes in hex. Empty for an empty payload.
std::string payload_text(std::span<const uint8_t> payload);

// "RPC error <code> (<kind name>): <data>": the name only for a known code, the data as text
// when it is UTF-8, in hex otherwise, left out when absent or empty.
std::string rpc_error_text(const RpcError& e);

// What a service's description (the reply of its `info`) says `method` takes, for a parameter
// error that carries no text of its own: "<method> takes i (required), range (optional)", or
// "<method> takes no parameters"; nothing when the description does not list the method.
std::optional<std::string> method_params_text(std::span<const uint8_t> info,
                                              std::string_view method);

}  // namespace orn::bus_cli
