// The hashing of the controller's OID-keyed and UUID-keyed maps: SipHash-1-3 under a 128-bit key
// that each map draws at random when it is made, so that no peer can choose keys that collide.
// What is hashed:
//   hash_oid   the kind code as 2 bytes little-endian, the path's bytes, then one byte 0xFF
//              (equal OIDs - also one written with the short kind form - hash equally)
//   hash_uuid  the number 16 as 8 bytes little-endian, then the UUID's 16 bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "orn-common/oid.h"
#include "svc/kessop/src/fields.h"

namespace kessop {

// A map's hash key, two 64-bit words.
struct MapKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;

  // A key from the system's random source.
  static MapKey random();
};

// SipHash-c-d over bytes written in any pieces; the controller's maps use SipHash-1-3.
template <int C, int D>
class SipHasher {
 public:
  explicit SipHasher(MapKey key);
  void write(std::span<const uint8_t> bytes);
  uint64_t finish() const;

 private:
  void compress(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;  // bytes not yet compressed, little-endian
  size_t ntail_ = 0;
  uint64_t length_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

uint64_t hash_oid(MapKey key, const orn::OID& oid);
uint64_t hash_uuid(MapKey key, const Uuid& uuid);

// Hash functions of std::unordered_map, each with its own random key.
struct OidHash {
  MapKey key = MapKey::random();
  size_t operator()(const orn::OID& oid) const { return hash_oid(key, oid); }
};
struct UuidHash {
  MapKey key = MapKey::random();
  size_t operator()(const Uuid& uuid) const { return hash_uuid(key, uuid); }
};

}  // namespace kessop
