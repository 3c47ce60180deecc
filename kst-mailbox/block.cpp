#include "kst-mailbox/block.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kst_mailbox {

namespace {

std::uint32_t read_u32le(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

std::uint16_t read_u16le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

orn::Error frame_too_large() { return orn::Error::invalid_data("frame too large"); }

// CRC-32/ISO-HDLC (reflected, polynomial 0xedb88320), sixteen bytes a step: table k holds the
// CRC of a byte followed by k zero bytes. zlib's crc32 pays a fixed cost per call that is most of
// the time spent on a frame of a hundred bytes; from about 640 bytes on it is the faster one.
constexpr std::size_t SHORT_CRC_LIMIT = 640;
constexpr auto kCrcTables = [] {
  std::array<std::array<std::uint32_t, 256>, 16> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    t[0][i] = c;
  }
  for (std::uint32_t i = 0; i < 256; ++i) {
    for (std::size_t k = 1; k < t.size(); ++k)
      t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  }
  return t;
}();

// Continues `crc` (a finished CRC, as zlib's crc32 takes and gives it) over n bytes.
std::uint32_t crc32_short(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  const auto& t = kCrcTables;
  std::uint32_t c = ~crc;
  for (; n >= 16; p += 16, n -= 16) {
    std::uint64_t lo, hi;  // little-endian: the first byte is the lowest
    std::memcpy(&lo, p, 8);
    std::memcpy(&hi, p + 8, 8);
    lo ^= c;
    c = t[15][lo & 0xff] ^ t[14][(lo >> 8) & 0xff] ^ t[13][(lo >> 16) & 0xff] ^
        t[12][(lo >> 24) & 0xff] ^ t[11][(lo >> 32) & 0xff] ^ t[10][(lo >> 40) & 0xff] ^
        t[9][(lo >> 48) & 0xff] ^ t[8][lo >> 56] ^ t[7][hi & 0xff] ^ t[6][(hi >> 8) & 0xff] ^
        t[5][(hi >> 16) & 0xff] ^ t[4][(hi >> 24) & 0xff] ^ t[3][(hi >> 32) & 0xff] ^
        t[2][(hi >> 40) & 0xff] ^ t[1][(hi >> 48) & 0xff] ^ t[0][hi >> 56];
  }
  if (n >= 8) {  // the tail after the folded part of a frame is up to fifteen bytes
    std::uint64_t lo;
    std::memcpy(&lo, p, 8);
    lo ^= c;
    c = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^
        t[4][(lo >> 24) & 0xff] ^ t[3][(lo >> 32) & 0xff] ^ t[2][(lo >> 40) & 0xff] ^
        t[1][(lo >> 48) & 0xff] ^ t[0][lo >> 56];
    p += 8;
    n -= 8;
  }
  for (; n > 0; --n) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xff];
  return ~c;
}

// The CRC of each kind byte alone. The kind sits apart from the payload in a frame (the length
// comes between), so the payload's CRC continues from this: one pass over the payload.
constexpr auto kKindCrc = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t k = 0; k < 256; ++k) t[k] = ~(0x00ffffffu ^ kCrcTables[0][0xff ^ k]);
  return t;
}();
static_assert(kKindCrc[1] == 0xa505df1bu);  // a frame of kind 1 with an empty payload

#if defined(__x86_64__)
// The same CRC by carry-less multiplication, sixty-four bytes a step: the register is folded
// forward over the data with x^n mod P constants and reduced to 32 bits at the end (Barrett).
// Takes and gives the register as it stands between bytes (not inverted); n is at least 64 and
// a multiple of 16. Every x86-64 processor of the last decade has the instruction; the others
// take the table.
constexpr std::size_t kFoldMin = 64;

#define ORN_CLMUL __attribute__((target("pclmul,sse4.1")))

ORN_CLMUL inline __m128i load(const std::uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x moved forward by the distance k stands for, plus the next 16 bytes.
ORN_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

ORN_CLMUL std::uint32_t crc32_fold(std::uint32_t reg, const std::uint8_t* p, std::size_t n) {
  // x^(4*128+32), x^(4*128-32) mod P; x^(128+32), x^(128-32); x^64; P and its Barrett quotient.
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x2 = load(p + 16);
  __m128i x3 = load(p + 32);
  __m128i x4 = load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x1 = fold(x1, k1k2, load(p));
    x2 = fold(x2, k1k2, load(p + 16));
    x3 = fold(x3, k1k2, load(p + 32));
    x4 = fold(x4, k1k2, load(p + 48));
  }
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  for (; n >= 16; p += 16, n -= 16) x1 = fold(x1, k3k4, load(p));
  // 128 bits to 64, then to 32.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i x2b = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
  x2b = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), x2b);
  x2b = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  x2b = _mm_clmulepi64_si128(_mm_and_si128(x2b, low32), poly, 0x00);
  x1 = _mm_xor_si128(x1, x2b);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

#undef ORN_CLMUL

// Read once at start-up (before that, still false, the table serves: the same CRC).
const bool kHasClmul = [] {
  __builtin_cpu_init();  // the feature bits may not be read yet while static objects are made
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}();
#endif

// Continues `crc` over n bytes by table or by zlib, whichever is faster for n.
std::uint32_t crc32_tables(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  if (n < SHORT_CRC_LIMIT) return crc32_short(crc, p, n);
  return static_cast<std::uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
}

}  // namespace

std::uint32_t frame_crc(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  std::uint32_t crc = kKindCrc[kind];
  const std::uint8_t* p = payload.data();
  std::size_t n = payload.size();
#if defined(__x86_64__)
  if (kHasClmul && n >= kFoldMin) {
    const std::size_t folded = n & ~std::size_t{15};
    crc = ~crc32_fold(~crc, p, folded);
    p += folded;
    n -= folded;
  }
#endif
  return crc32_tables(crc, p, n);
}

namespace detail {

std::uint32_t frame_crc_by_tables(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  return crc32_tables(kKindCrc[kind], payload.data(), payload.size());
}

}  // namespace detail

orn::Result<std::array<std::uint8_t, FRAME_HEADER_SIZE>> frame_header(
    std::uint8_t kind, std::span<const std::uint8_t> payload) {
  if (payload.size() > MAX_FRAME_PAYLOAD) return orn::fail(frame_too_large());
  const std::uint32_t crc = frame_crc(kind, payload);
  const auto len = static_cast<std::uint16_t>(payload.size());
  return std::array<std::uint8_t, FRAME_HEADER_SIZE>{static_cast<std::uint8_t>(crc),
                                                     static_cast<std::uint8_t>(crc >> 8),
                                                     static_cast<std::uint8_t>(crc >> 16),
                                                     static_cast<std::uint8_t>(crc >> 24),
                                                     kind,
                                                     static_cast<std::uint8_t>(len),
                                                     static_cast<std::uint8_t>(len >> 8)};
}

orn::Result<void> append_frame(std::vector<std::uint8_t>& out, std::uint8_t kind,
                               std::span<const std::uint8_t> payload) {
  auto header = frame_header(kind, payload);
  if (!header) return orn::fail(std::move(header.error()));
  out.insert(out.end(), header->begin(), header->end());
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

orn::Result<void> seal_frame(std::vector<std::uint8_t>& out, std::size_t start, std::uint8_t kind) {
  const std::span<const std::uint8_t> payload(out.data() + start + FRAME_HEADER_SIZE,
                                              out.size() - start - FRAME_HEADER_SIZE);
  auto header = frame_header(kind, payload);
  if (!header) return orn::fail(std::move(header.error()));
  std::memcpy(out.data() + start, header->data(), FRAME_HEADER_SIZE);
  return {};
}

std::size_t front_frame_size(std::span<const std::uint8_t> frames) {
  return FRAME_HEADER_SIZE + read_u16le(frames.data() + 5);
}

std::size_t frames_within(std::span<const std::uint8_t> frames, std::size_t room) {
  std::size_t pos = 0;
  while (pos < frames.size()) {
    const std::size_t next = pos + front_frame_size(frames.subspan(pos));
    if (next > room) break;
    pos = next;
  }
  return pos;
}

std::size_t frames_past(std::span<const std::uint8_t> frames, std::size_t room) {
  std::size_t pos = 0;
  while (pos < frames.size() && pos <= room) pos += front_frame_size(frames.subspan(pos));
  return pos;
}

std::uint64_t count_frames(std::span<const std::uint8_t> frames) {
  std::uint64_t n = 0;
  for (std::size_t at = 0; at < frames.size(); at += front_frame_size(frames.subspan(at))) ++n;
  return n;
}

orn::Result<std::optional<BlockFrame>> BlockReader::next() {
  const std::size_t left = block_.size() - pos_;
  if (left == 0) return std::nullopt;
  if (left < FRAME_HEADER_SIZE) return orn::fail(orn::Error::invalid_data("broken data block"));
  const std::uint8_t* frame = block_.data() + pos_;
  const std::size_t len = read_u16le(frame + 5);
  if (len > left - FRAME_HEADER_SIZE) {
    return orn::fail(orn::Error::invalid_data("broken data frame"));
  }
  const std::uint8_t kind = frame[4];
  const auto payload = block_.subspan(pos_ + FRAME_HEADER_SIZE, len);
  if (frame_crc(kind, payload) != read_u32le(frame)) {
    return orn::fail(orn::Error::invalid_data("data frame checksum error"));
  }
  pos_ += FRAME_HEADER_SIZE + len;
  return BlockFrame{kind, payload};
}

BlockStreamReader::BlockStreamReader(std::size_t capacity)
    : capacity_(std::max(capacity, MAX_FRAME_SIZE)) {
  buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
}

void BlockStreamReader::reset() {
  begin_ = end_ = 0;
  consumed_ = 0;
  ended_ = false;
}

bool BlockStreamReader::needs_input() const {
  if (ended_) return false;
  const std::size_t have = end_ - begin_;
  if (have < FRAME_HEADER_SIZE) return true;
  return have - FRAME_HEADER_SIZE < read_u16le(buf_.get() + begin_ + 5);
}

std::span<std::uint8_t> BlockStreamReader::space() {
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return std::span<std::uint8_t>(buf_.get() + end_, capacity_ - end_);
}

void BlockStreamReader::filled(std::size_t n) {
  if (n == 0) {
    ended_ = true;
    return;
  }
  end_ += std::min(n, capacity_ - end_);
}

orn::Result<std::optional<BlockFrame>> BlockStreamReader::next() {
  // What is buffered is a whole frame, or the whole rest of the block: the block reader over it
  // sees what it would see over the whole block.
  BlockReader reader(std::span<const std::uint8_t>(buf_.get() + begin_, end_ - begin_));
  auto frame = reader.next();
  begin_ += reader.position();
  consumed_ += reader.position();
  return frame;
}

orn::Result<BlockId> BlockId::parse(std::string_view name) {
  auto invalid = [] { return orn::fail(orn::Error::invalid_data("invalid block name")); };
  if (!name.starts_with(PREFIX)) return invalid();
  const std::string_view digits = name.substr(PREFIX.size());
  if (digits.empty() || (digits[0] == '0' && digits.size() > 1)) return invalid();
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid();
  }
  BlockId id;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id.secs);
  if (ec != std::errc() || end != digits.data() + digits.size()) return invalid();
  return id;
}

bool is_block_name(std::string_view name) {
  if (!name.starts_with(BlockId::PREFIX) || name.size() == BlockId::PREFIX.size()) return false;
  for (char c : name.substr(BlockId::PREFIX.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string BlockId::name() const {
  char buf[PREFIX.size() + 20];
  std::memcpy(buf, PREFIX.data(), PREFIX.size());
  const auto res = std::to_chars(buf + PREFIX.size(), buf + sizeof buf, secs);
  return std::string(buf, res.ptr);
}

}  // namespace kst_mailbox
