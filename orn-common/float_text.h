// Decimal text of floats as the system's messages print them.
#pragma once

#include <string>

namespace orn {

// The shortest decimal text that reads back as the same double, never with an exponent:
// -1 -> "-1", 0.25 -> "0.25", 1e30 -> "1000000000000000019884624838656", NaN -> "NaN",
// infinities -> "inf" / "-inf".
std::string shortest_float_text(double x);

// As above, with ".0" appended to a finite number that has no decimal point ("1.0", "-0.0").
std::string float_text_with_point(double x);

}  // namespace orn
