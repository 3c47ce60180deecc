// Shared by the fuzz targets that feed a stream in arbitrary pieces: piece sizes from a small
// generator seeded by one input byte, 1 to (1 + seed % 64) bytes each.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orn::fuzz {

struct Pieces {
  uint32_t state;
  size_t max;
  explicit Pieces(uint8_t seed) : state(seed * 2654435761u + 1), max(1 + seed % 64) {}
  size_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return 1 + state % max;
  }
};

}  // namespace orn::fuzz
