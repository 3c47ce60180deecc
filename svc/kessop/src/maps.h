// Stand-in until the configuration's maps land: the transform step as the configuration reader
// declares it (same names, same layout).
#pragma once

#include <cstdint>
#include <vector>

namespace kessop {

enum class TransformFunc : uint8_t { Multiply, Divide, Round, CalcSpeed, Invert };

struct Task {
  TransformFunc func = TransformFunc::Multiply;
  std::vector<double> params;

  bool operator==(const Task&) const = default;
};

}  // namespace kessop
