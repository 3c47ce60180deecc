#include "wendle/options.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <random>

#include "orn-common/runtime/runtime.h"
#include "wendle/pack.h"

namespace wendle {
namespace {

using orn::Error;
using orn::ErrorKind;
using Bytes = std::vector<uint8_t>;

std::string hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// State-like records: compressible, but not trivially.
Bytes sample(size_t n) {
  Bytes out;
  out.reserve(n);
  std::mt19937 rng(7);
  while (out.size() < n) {
    const std::string rec = "sensor:plant/line" + std::to_string(rng() % 50) + "/temp" +
                            std::to_string(rng() % 1000) + " v=" + std::to_string(rng() % 100000);
    out.insert(out.end(), rec.begin(), rec.end());
  }
  out.resize(n);
  return out;
}

Options opts(uint8_t compression, uint8_t encryption, std::string_view key_text = "secret") {
  Options o;
  o.compression = compression;
  return std::move(o).with_encryption(encryption, "k1", key_text);
}

Bytes packed(const Options& o, const Bytes& body, Bytes head = {}) {
  auto r = pack_into(o, body, head);
  EXPECT_TRUE(r) << r.error().display();
  return head;
}

Bytes bz2_reference(const Bytes& body) {
  Bytes out(body.size() + body.size() / 100 + 600);
  unsigned len = static_cast<unsigned>(out.size());
  char none = 0;  // the library refuses a null source, even an empty one
  char* src = body.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(body.data()));
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len, src,
                                     static_cast<unsigned>(body.size()), 6, 0, 30),
            BZ_OK);
  out.resize(len);
  return out;
}

TEST(Options, EncryptionDerivesTheKeyFromTheKeyText) {
  // SHA-256 of "secret".
  const std::string digest = "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b";
  Options o256 = Options{}.with_encryption(2, "k1", "secret");
  ASSERT_TRUE(o256.key);
  EXPECT_EQ(hex(*o256.key), digest);
  EXPECT_EQ(o256.key_id, "k1");
  EXPECT_EQ(o256.encryption, 2);
  EXPECT_EQ(o256.compression, 0);

  Options o128 = Options{}.with_encryption(1, "k1", "secret");
  EXPECT_EQ(hex(*o128.key), digest.substr(0, 32));

  Options copy = o256;
  EXPECT_EQ(copy.key.get(), o256.key.get());  // copies share the derived key

  Options none = std::move(o256).with_encryption(0, "k1", "secret");
  EXPECT_FALSE(none.key);
  EXPECT_FALSE(none.key_id);
  EXPECT_EQ(none.encryption, 0);
}

TEST(Options, EveryCombinationRoundTripsAfterAHeaderWithTheExpectedSize) {
  const Bytes head = bytes("HDR");
  const Bytes big = sample(1 << 20);
  for (uint8_t c : {0, 1}) {
    for (uint8_t e : {0, 1, 2}) {
      for (const Bytes& body : {Bytes{}, bytes("hello"), big}) {
        SCOPED_TRACE(testing::Message() << "compression " << int{c} << " encryption " << int{e}
                                        << " body " << body.size());
        const Options o = opts(c, e);
        const Bytes frame = packed(o, body, head);
        ASSERT_EQ(Bytes(frame.begin(), frame.begin() + 3), head);
        const size_t inner = c ? bz2_reference(body).size() : body.size();
        EXPECT_EQ(frame.size(), head.size() + inner + (e ? SEAL_OVERHEAD : 0));
        auto back = unpack_body(o, frame, head.size());
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(*back, body);
      }
    }
  }
}

// A body with room behind it is sealed where it lies, behind the header: the frame pack_into
// would give, in the body's own storage. Options it cannot serve leave the body as it was.
TEST(Options, InPlacePackingGivesTheFrameOfPackIntoInTheBodysStorage) {
  const Bytes head = bytes("0123456789abcdefghij");
  for (const Bytes& body : {Bytes{}, bytes("hello"), sample(300000)}) {
    for (uint8_t e : {1, 2}) {
      const Options o = opts(0, e);
      Bytes frame = body;
      frame.reserve(body.size() + head.size() + SEAL_OVERHEAD);
      const uint8_t* storage = frame.data();
      auto r = pack_in_place(o, head, frame);
      ASSERT_TRUE(r && *r) << body.size();
      EXPECT_EQ(frame.data(), storage);
      ASSERT_EQ(frame.size(), head.size() + body.size() + SEAL_OVERHEAD);
      EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 20), head);
      EXPECT_EQ(unpack_body(o, frame, head.size()).value(), body);
    }
  }
  const struct {
    const char* what;
    Options options;
    size_t room;
  } refused[] = {
      {"no room for the seal", opts(0, 2), 20 + SEAL_OVERHEAD - 1},
      {"compression", opts(1, 2), 1000},
      {"no encryption", opts(0, 0), 1000},
  };
  for (const auto& c : refused) {
    Bytes body = bytes("hello");
    body.reserve(body.size() + c.room);
    auto r = pack_in_place(c.options, head, body);
    ASSERT_TRUE(r) << c.what;
    EXPECT_FALSE(*r) << c.what;
    EXPECT_EQ(body, bytes("hello")) << c.what;
  }
}

// A reused buffer holds the new body alone, whatever it held before.
TEST(Options, UnpackingIntoAReusedBufferReplacesItsBytes) {
  for (uint8_t c : {0, 1}) {
    for (uint8_t e : {0, 2}) {
      const Options o = opts(c, e);
      Bytes out = sample(5000);
      for (const Bytes& body : {sample(3000), bytes("hi"), Bytes{}}) {
        ASSERT_TRUE(unpack_body_into(o, packed(o, body), 0, DEFAULT_MAX_BODY, out));
        EXPECT_EQ(out, body) << int{c} << int{e};
      }
    }
  }
  Bytes out;
  EXPECT_EQ(unpack_body_into(opts(0, 2), bytes("short"), 0, DEFAULT_MAX_BODY, out).error(),
            Error(ErrorKind::InvalidData, "invalid payload"));
}

TEST(Options, CompressionGivesTheLibrarysOwnStreamForBlockSize6AndWorkFactor30) {
  for (size_t n : {size_t{0}, size_t{1000}, size_t{1500000}}) {  // 1.5 MB spans three blocks
    const Bytes body = sample(n);
    EXPECT_EQ(packed(opts(1, 0), body), bz2_reference(body)) << n;
  }
}

TEST(Options, EncryptedFormIsCiphertextThenTagThenNonce) {
  const Options o = opts(0, 2);
  const Bytes a = packed(o, bytes("hello"));
  ASSERT_EQ(a.size(), 33u);
  const uint32_t clock =
      uint32_t{a[21]} | uint32_t{a[22]} << 8 | uint32_t{a[23]} << 16 | uint32_t{a[24]} << 24;
  EXPECT_LT(clock, 1'000'000'000u);
  // A new nonce every time: the same body never packs twice the same.
  const Bytes b = packed(o, bytes("hello"));
  EXPECT_NE(a, b);
  EXPECT_EQ(unpack_body(o, a, 0).value(), bytes("hello"));
  EXPECT_EQ(unpack_body(o, b, 0).value(), bytes("hello"));
  // An empty body seals to exactly 28 bytes and opens again.
  const Bytes empty = packed(o, {});
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_EQ(unpack_body(o, empty, 0).value(), Bytes{});
}

// A key's options derived once are those with_encryption makes for each code.
TEST(Options, KeyOptionsAreWithEncryptionsForEachCode) {
  const KeyOptions k("k1", "secret");
  for (uint8_t code : {1, 2}) {
    const Options want = Options{}.with_encryption(code, "k1", "secret");
    const Options got = k.of(code);
    EXPECT_EQ(got.key_id, want.key_id);
    EXPECT_EQ(got.encryption, code);
    EXPECT_EQ(got.compression, 0);
    ASSERT_TRUE(got.key);
    EXPECT_EQ(*got.key, *want.key);
  }
  EXPECT_EQ(k.of(2).key.get(), k.aes256.key.get());  // shared, not derived again
}

// Each thread keeps its cipher contexts for the last few keys it used: a body sealed under one key
// opens under that key only, whichever keys were used before and however many (more than it
// keeps), the 16-byte key of a text included, which is the first half of its 32-byte one.
TEST(Options, EveryBodyOpensUnderItsOwnKeyWhicheverKeysCameBefore) {
  std::vector<Options> keys;
  for (int i = 0; i < 10; ++i) {
    for (uint8_t code : {1, 2}) keys.push_back(opts(0, code, "text " + std::to_string(i)));
  }
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < keys.size(); ++i) {
      const Bytes body = bytes("body " + std::to_string(i));
      const Bytes sealed = packed(keys[i], body);
      const Options& other = keys[(i + 1) % keys.size()];
      EXPECT_EQ(unpack_body(other, sealed, 0).error(), Error(ErrorKind::IOError, "OpenSSL error"))
          << i;
      EXPECT_EQ(unpack_body(keys[i], sealed, 0).value(), body) << i;
      // A context that failed to open a body opens the next under its key.
      Bytes altered = sealed;
      altered[0] ^= 1;
      EXPECT_FALSE(unpack_body(keys[i], altered, 0)) << i;
      EXPECT_EQ(unpack_body(keys[i], sealed, 0).value(), body) << i;
    }
  }
}

TEST(Options, UnpackRefusals) {
  const Options plain = opts(0, 0);
  const Options aes = opts(0, 2);
  const Options bz = opts(1, 0);
  const Bytes sealed = packed(aes, bytes("hello"));
  Bytes altered = sealed;
  altered[0] ^= 1;
  const Bytes stream = packed(bz, sample(100000));
  Bytes cut(stream.begin(), stream.end() - 10);
  Bytes garbage = bytes("this is not bzip2");

  struct Case {
    const char* name;
    Options options;
    Bytes data;
    size_t offset;
    Error want;
  };
  const Case cases[] = {
      {"shorter than the offset", plain, bytes("abc"), 4,
       Error(ErrorKind::InvalidData, "message too short")},
      {"encrypted, 27 bytes", aes, Bytes(27), 0, Error(ErrorKind::InvalidData, "invalid payload")},
      {"encrypted, as long as the offset", aes, bytes("abc"), 3,
       Error(ErrorKind::InvalidData, "invalid payload")},
      {"truncated tag", aes, Bytes(sealed.begin() + 1, sealed.end()), 0,
       Error(ErrorKind::IOError, "OpenSSL error")},
      {"wrong key", opts(0, 2, "other"), sealed, 0, Error(ErrorKind::IOError, "OpenSSL error")},
      {"AES-128 key for an AES-256 body", opts(0, 1), sealed, 0,
       Error(ErrorKind::IOError, "OpenSSL error")},
      {"altered ciphertext", aes, altered, 0, Error(ErrorKind::IOError, "OpenSSL error")},
      {"bzip2 stream cut short", bz, cut, 0,
       Error(ErrorKind::IOError, "decompression not finished but EOF reached")},
      {"empty bzip2 payload", bz, Bytes{}, 0,
       Error(ErrorKind::IOError, "decompression not finished but EOF reached")},
      {"not bzip2", bz, garbage, 0, Error(ErrorKind::IOError, "bzip2 header missing")},
  };
  for (const auto& c : cases) {
    auto r = unpack_body(c.options, c.data, c.offset);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().display();
  }
  // Without encryption a message exactly as long as the offset is an empty body.
  EXPECT_EQ(unpack_body(plain, bytes("abc"), 3).value(), Bytes{});
}

TEST(Options, BytesAfterACompleteBzip2StreamAreNotRead) {
  const Options bz = opts(1, 0);
  Bytes stream = packed(bz, bytes("payload"));
  stream.insert(stream.end(), {'t', 'r', 'a', 'i', 'l'});
  EXPECT_EQ(unpack_body(bz, stream, 0).value(), bytes("payload"));
}

TEST(Options, DecompressionStopsAtTheCap) {
  const Options bz = opts(1, 2);
  const Bytes zeros(8 << 20, 0);
  const Bytes bomb = packed(bz, zeros);
  ASSERT_LT(bomb.size(), 1000u);
  auto capped = unpack_body(bz, bomb, 0, 1 << 20);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), Error(ErrorKind::InvalidData, "unpacked body exceeds 1048576 bytes"));
  // A body of exactly the cap passes, one byte more does not.
  const Bytes exact(1 << 20, 'x');
  EXPECT_EQ(unpack_body(bz, packed(bz, exact), 0, 1 << 20).value(), exact);
  Bytes over = exact;
  over.push_back('x');
  EXPECT_FALSE(unpack_body(bz, packed(bz, over), 0, 1 << 20));
  EXPECT_EQ(unpack_body(bz, bomb, 0).value().size(), zeros.size());  // under the default cap
}

TEST(Options, AKeyThatDoesNotFitTheCodeIsRefused) {
  Options o = opts(0, 2);
  o.encryption = 1;  // a 32-byte key under the AES-128 code
  Bytes out = bytes("HDR");
  auto r = pack_into(o, bytes("x"), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::FunctionFailed);
  EXPECT_EQ(out, bytes("HDR"));
}

// A received message over a byte string, for the asynchronous unpack.
class Message final : public PubSubMessage {
 public:
  explicit Message(Bytes data) : data_(std::move(data)) {}
  std::string_view topic() const override { return "t"; }
  std::span<const uint8_t> data() const override { return data_; }

 private:
  Bytes data_;
};

TEST(Options, PackAndUnpackOnTheBlockingPool) {
  orn::rt::Runtime rt(2, 2);
  const Bytes body = sample(300000);
  for (uint8_t c : {0, 1}) {
    for (uint8_t e : {0, 2}) {
      const Options o = opts(c, e);
      auto frame = rt.block_on(pack(o, body, bytes("0123456789abcdefghij")));
      ASSERT_TRUE(frame) << frame.error().display();
      auto msg = std::make_shared<Message>(std::move(*frame));
      auto back = rt.block_on(unpack(o, msg, 20));
      ASSERT_TRUE(back) << back.error().display();
      EXPECT_EQ(*back, body);
      auto short_msg = std::make_shared<Message>(bytes("abc"));
      EXPECT_EQ(rt.block_on(unpack(o, short_msg, 20)).error(),
                Error(ErrorKind::InvalidData, "message too short"));
    }
  }
}

}  // namespace
}  // namespace wendle
