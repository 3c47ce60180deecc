// YAML documents as values: what configuration files and command outputs that hold YAML become.
#pragma once

#include <cstddef>
#include <string_view>

#include "orn-common/error.h"
#include "orn-common/value.h"

namespace orn {

// Deepest nesting of sequences and mappings that a document may have, aliases included. (The YAML
// reader itself stops at about 500 levels of nesting written out in the text.)
inline constexpr size_t kYamlMaxDepth = 1024;
// Most values that aliases may add to a document by repeating what their anchors name.
inline constexpr size_t kYamlMaxAliasValues = size_t{1} << 20;

// Reads `text` as one YAML document. Plain (unquoted, untagged) scalars are resolved by the YAML
// 1.2 core schema:
//   ~, null, Null, NULL, empty                       Unit
//   true, True, TRUE, false, False, FALSE            Bool
//   [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+            U64 when not negative, I64 when negative
//                                                    (F64 when out of their range)
//   decimal fractions and exponents, [-+]?.inf, .nan (any of three letter cases)   F64
//   anything else                                     String
// Quoted and block scalars, and scalars tagged !!str, are Strings; other tags are ignored.
// Sequences become Seq, mappings Map (a repeated key: the later value). An empty text is Unit.
// Fails with InvalidData and the reader's text (with line and column) on malformed YAML, more
// than one document, nesting deeper than kYamlMaxDepth, aliases that would add more than
// kYamlMaxAliasValues values, or a scalar that is not valid UTF-8.
Result<Value> value_from_yaml(std::string_view text);

}  // namespace orn
