/*
 * Computes keyed SipHash values for OIDs and UUIDs. A hasher is seeded from the key, write gathers
 * bytes into 8-byte words and compresses each full one, and finish closes a copy of the state. The
 * two hash functions feed their key's bytes through this in a fixed order.
 */
#include "svc/kessop/src/hashing.h"

#include <bit>
#include <random>

namespace kessop {

namespace {

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

MapKey MapKey::random() {
  std::random_device rd;
  // Each call of rd gives 32 bits, so two make a word. The widening comes before the shift, as
  // shifting a 32-bit value by 32 is undefined.
  auto word = [&] { return uint64_t{rd()} << 32 | rd(); };
  return {word(), word()};
}

template <int C, int D>
SipHasher<C, D>::SipHasher(MapKey key)
    : v0_(key.k0 ^ 0x736f6d6570736575ull),
      v1_(key.k1 ^ 0x646f72616e646f6dull),
      v2_(key.k0 ^ 0x6c7967656e657261ull),
      v3_(key.k1 ^ 0x7465646279746573ull) {}

template <int C, int D>
void SipHasher<C, D>::compress(uint64_t m) {
  v3_ ^= m;
  for (int r = 0; r < C; ++r) sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

template <int C, int D>
void SipHasher<C, D>::write(std::span<const uint8_t> bytes) {
  length_ += bytes.size();
  for (uint8_t b : bytes) {
    // ntail_ stays between 0 and 7 here, so the shift is at most 56. The bytes 01 02 give a tail
    // of 0x0201.
    tail_ |= uint64_t{b} << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
}

template <int C, int D>
uint64_t SipHasher<C, D>::finish() const {
  // Working on a copy leaves the hasher as it was, so more bytes can be written afterwards.
  SipHasher s = *this;
  // At most seven tail bytes fill the low 56 bits, leaving the top byte for the length modulo 256.
  // After 15 bytes one word is already compressed, seven bytes are in the tail and the top byte is
  // 0x0f.
  s.compress(s.tail_ | (s.length_ & 0xff) << 56);
  s.v2_ ^= 0xff;
  for (int r = 0; r < D; ++r) sip_round(s.v0_, s.v1_, s.v2_, s.v3_);
  return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
}

// The member templates are defined in this source file, so other files can link only against the
// variants instantiated here.
template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

uint64_t hash_oid(MapKey key, const orn::OID& oid) {
  SipHasher13 h(key);
  const uint16_t code = orn::item_kind_code(oid.kind());
  const uint8_t kind[2] = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8)};
  h.write(kind);
  const std::string_view path = oid.path();
  h.write({reinterpret_cast<const uint8_t*>(path.data()), path.size()});
  const uint8_t end[1] = {0xff};
  h.write(end);
  return h.finish();
}

uint64_t hash_uuid(MapKey key, const Uuid& uuid) {
  SipHasher13 h(key);
  const uint8_t len[8] = {16, 0, 0, 0, 0, 0, 0, 0};
  h.write(len);
  h.write(uuid.bytes);
  return h.finish();
}

}  // namespace kessop
