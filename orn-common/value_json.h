// JSON documents as values, and the start-up self-test of the value encoder and decoder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orn-common/record.h"
#include "orn-common/value.h"

namespace orn {

// A JSON text as a Value: null Unit, true/false Bool, an integer of 0 or more U64, a negative
// integer I64, any other number F64, a string String, an array Seq, an object a Map of String
// keys. A text that is not JSON fails with InvalidData and the parser's message.
Result<Value> json_to_value(std::string_view json);

// The record of the self-test: one field `number`, any value; other keys are skipped.
struct Test {
  Value number;

  static constexpr auto describe() {
    return rec::record<Test>("Test", rec::field<&Test::number>("number"));
  }
};

// Encodes the documents {"number": 1234567890} and {"number": 1234567890.123} into values,
// decodes `Test` from each and checks that the number did not become a map (which the JSON
// library's arbitrary-precision number mode would produce). Nothing when all passes; otherwise
// the text of a fatal message, with the failed step's error in its debug form.
std::optional<std::string> run_value_self_test();

}  // namespace orn
