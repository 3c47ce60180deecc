// Decimal text of floats as the system's messages print them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orn {

// The shortest decimal text that reads back as the same double, never with an exponent:
// -1 -> "-1", 0.25 -> "0.25", 1e30 -> "1000000000000000019884624838656", NaN -> "NaN",
// infinities -> "inf" / "-inf".
std::string shortest_float_text(double x);

// As above, with ".0" appended to a finite number that has no decimal point ("1.0", "-0.0").
std::string float_text_with_point(double x);

// The shortest decimal text that reads back as the same float, in the same form.
std::string shortest_f32_text(float x);

// The whole text read as a decimal float, or nothing when it is not one. Grammar:
//   [+-] (inf | infinity | nan | digits [. digits*] [exp] | . digits [exp]),
//   exp = (e|E) [+-] digits
// with the words in any letter case and nothing else (no blanks, no hex). Independent of the
// process locale; correctly rounded to the target type; a magnitude beyond the type's range gives
// an infinity and one below its smallest subnormal gives zero, both with the text's sign.
std::optional<double> parse_decimal_f64(std::string_view s);
std::optional<float> parse_decimal_f32(std::string_view s);

}  // namespace orn
