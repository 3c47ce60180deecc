// Message bodies and RPC round trips of RPC over pub/sub, side by side with their limits:
// - pack + unpack of a 4 MiB mailbox block (state records) as the RPC layer runs them (on the
//   blocking pool), and the same work inline, with AES-256-GCM alone and with bzip2 first; the
//   limits are OpenSSL's EVP AES-256-GCM over the same bytes into ready buffers, and
//   BZ2_bzBuffToBuffCompress / BZ2_bzBuffToBuffDecompress (block size 6, work factor 30) followed
//   by that EVP limit;
// - one small keyed call as the server's message loop serves it (admitted under a held key, parsed,
//   answered with a sealed reply), and the same without a key, beside the limit of AES-256-GCM
//   opening its body and sealing the reply with contexts that have their key;
// - RPC round trips over the in-memory pub/sub server: PubSubRpc::call of an "echo" method,
//   against a raw ping-pong of the same frames over the same server (the transport's limit),
//   one at a time and with 64 in flight.
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true on a busy
// machine, so that load changes hit every row alike.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <string>
#include <vector>

#include "kst-mailbox/block.h"
#include "orn-common/msgpack.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/timer.h"
#include "testing/memory_pubsub.h"
#include "wendle/frame.h"
#include "wendle/intake.h"
#include "wendle/pack.h"
#include "wendle/pubsub_rpc.h"

namespace {

using namespace wendle;
using Bytes = std::vector<uint8_t>;

constexpr size_t kBlockSize = 4 << 20;

// A mailbox block of item state records, as the replicator ships them.
const Bytes& block() {
  static const Bytes b = [] {
    Bytes out, rec;
    out.reserve(kBlockSize + 256);
    for (uint64_t i = 0; out.size() < kBlockSize; ++i) {
      rec.clear();
      namespace mp = orn::msgpack;
      mp::write_map_header(rec, 5);
      mp::write_str(rec, "oid");
      mp::write_str(
          rec, "sensor:plant1/line" + std::to_string(i % 40) + "/temp" + std::to_string(i % 997));
      mp::write_str(rec, "status");
      mp::write_int(rec, 1);
      mp::write_str(rec, "value");
      mp::write_f64(rec, 20.0 + static_cast<double>(i % 1000) / 10.0);
      mp::write_str(rec, "ieid");
      mp::write_array_header(rec, 2);
      mp::write_uint(rec, 1700000000000ull + i);
      mp::write_uint(rec, i);
      mp::write_str(rec, "t");
      mp::write_f64(rec, 1.7e9 + static_cast<double>(i) * 0.01);
      (void)kst_mailbox::append_frame(out, kst_mailbox::FRAME_KIND_STATE, rec);
    }
    out.resize(kBlockSize);
    return out;
  }();
  return b;
}

Options options(uint8_t compression, uint8_t encryption) {
  Options o;
  o.compression = compression;
  return std::move(o).with_encryption(encryption, "k1", "key text");
}

class Message final : public PubSubMessage {
 public:
  explicit Message(Bytes data) : data_(std::move(data)) {}
  std::string_view topic() const override { return "t"; }
  std::span<const uint8_t> data() const override { return data_; }

 private:
  Bytes data_;
};

orn::rt::Runtime& runtime() {
  static orn::rt::Runtime rt(2, 2);
  return rt;
}

asio::awaitable<size_t> pack_unpack(Options o, Bytes body) {
  auto frame = co_await pack(o, std::move(body));
  const size_t packed = frame->size();
  auto msg = std::make_shared<Message>(std::move(*frame));
  auto back = co_await unpack(o, msg, 0);
  if (!back || back->size() != kBlockSize) throw std::runtime_error("round trip failed");
  co_return packed;
}

void BM_PackUnpack(benchmark::State& state) {
  const Options o = options(static_cast<uint8_t>(state.range(0)), 2);
  size_t packed = 0;
  for (auto _ : state) {
    // The body a handler hands over is its own: the copy made here is not timed.
    state.PauseTiming();
    Bytes body = block();
    state.ResumeTiming();
    packed = runtime().block_on(pack_unpack(o, std::move(body)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockSize));
  state.counters["packed_bytes"] = static_cast<double>(packed);
}

// The same work on the calling thread (pack_into / unpack_body), without the blocking pool.
void BM_PackUnpackInline(benchmark::State& state) {
  const Options o = options(static_cast<uint8_t>(state.range(0)), 2);
  Bytes packed;
  for (auto _ : state) {
    packed.clear();
    packed.shrink_to_fit();  // a new frame each time, as pack makes one
    if (!pack_into(o, block(), packed)) throw std::runtime_error("pack failed");
    auto back = unpack_body(o, packed, 0);
    if (!back || back->size() != kBlockSize) throw std::runtime_error("round trip failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockSize));
}

// ---- The limits

struct Evp {
  Bytes key = Bytes(32, 7);
  Bytes iv = Bytes(12, 9);
  Bytes out, back;
  uint8_t tag[16];

  void seal_open(const Bytes& in) {
    out.resize(in.size());
    back.resize(in.size());
    int len = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(c, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(c, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(c);
    c = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
    EVP_DecryptUpdate(c, back.data(), &len, out.data(), static_cast<int>(out.size()));
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(c, back.data() + len, &len) != 1) throw std::runtime_error("tag");
    EVP_CIPHER_CTX_free(c);
  }
};

void BM_EvpAesGcmLimit(benchmark::State& state) {
  Evp evp;
  for (auto _ : state) {
    evp.seal_open(block());
    benchmark::DoNotOptimize(evp.back.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockSize));
}

void BM_Bzip2BuffToBuffLimit(benchmark::State& state) {
  const Bytes& in = block();
  Bytes packed(in.size() + in.size() / 100 + 600), back(in.size());
  Evp evp;
  unsigned len = 0;
  for (auto _ : state) {
    len = static_cast<unsigned>(packed.size());
    BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(packed.data()), &len,
                             const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                             static_cast<unsigned>(in.size()), 6, 0, 30);
    Bytes compressed(packed.begin(), packed.begin() + len);
    evp.seal_open(compressed);
    unsigned out_len = static_cast<unsigned>(back.size());
    BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(back.data()), &out_len,
                               reinterpret_cast<char*>(evp.back.data()), len, 0, 0);
    if (out_len != in.size()) throw std::runtime_error("bzip2 round trip");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockSize));
  state.counters["packed_bytes"] = static_cast<double>(len + 28);
}

// ---- One small keyed call, as the server's message loop serves it

// A 100-byte keyed "ping" request (AES-256-GCM, its 70-byte body carrying a bin of padding) and
// what the loop does with it: admitted under the held key (opened there), its body parsed and its
// parameters read, and the nil reply sealed under the same key into a frame. Beside it the limit:
// OpenSSL's AES-256-GCM opening the same body and sealing the reply with contexts whose key is
// set up already and random bytes drawn ahead, which is what is left of the keyed path once
// nothing else costs; and the same with a context and a draw of random bytes per call.
class HeldKey final : public KeyAnswers {
 public:
  std::shared_ptr<const KeyOptions> held_key(std::string_view) override { return key; }
  std::shared_ptr<const KeyOptions> key = std::make_shared<const KeyOptions>("k1", "key text");
};

Bytes small_request(const Options& o) {
  Bytes params;
  orn::msgpack::write_bin(params, Bytes(40, 0x55));
  Bytes body;
  append_request_body(body, CallId::generate(), "ping", std::span<const uint8_t>(params));
  Bytes frame;
  append_request_header(frame, o, "bench");
  if (!pack_into(o, body, frame)) throw std::runtime_error("pack failed");
  return frame;
}

void BM_SmallKeyedCall(benchmark::State& state) {
  const bool keyed = state.range(0) != 0;
  PubSubRpcConfig config;
  config.prefix = "SVC/BENCH/";
  config.name = "a";
  detail::Intake intake(config);
  HeldKey keys;
  const Bytes frame = small_request(keyed ? keys.key->of(2) : Options{});
  const Bytes nil = {0xc0};
  for (auto _ : state) {
    auto admitted = detail::admit_request(intake, keys, frame);
    if (!admitted) throw std::runtime_error("not admitted");
    auto& req = admitted->request;
    const std::span<const uint8_t> body =
        keyed ? std::span<const uint8_t>(req.opened)
              : std::span<const uint8_t>(frame).subspan(req.body_offset);
    auto request = parse_request_body(body);
    if (!request || !request->params || !read_value(*request->params)) {
      throw std::runtime_error("request body");
    }
    const auto head = reply_header(FrameType::Reply, request->id);
    Bytes reply(head.begin(), head.end());
    if (!pack_into(req.options ? *req.options : Options{}, nil, reply)) {
      throw std::runtime_error("reply");
    }
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["request_bytes"] = static_cast<double>(frame.size());
}

// What opening and sealing cost with a context made and keyed for each call and 8 random bytes
// asked of OpenSSL for each nonce, as the RPC layer did it before.
void BM_SmallAesGcmContextPerCall(benchmark::State& state) {
  Bytes key(32, 7), iv(12, 9), body(70, 0x55), sealed(70), opened(70), reply(1);
  uint8_t tag[16];
  int len = 0;
  {
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(enc, sealed.data(), &len, body.data(), 70);
    EVP_EncryptFinal_ex(enc, sealed.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(enc);
  }
  for (auto _ : state) {
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
    EVP_DecryptUpdate(dec, opened.data(), &len, sealed.data(), 70);
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(dec, opened.data() + len, &len) != 1) throw std::runtime_error("tag");
    EVP_CIPHER_CTX_free(dec);
    Bytes reply_iv(12, 3);
    RAND_bytes(reply_iv.data() + 4, 8);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key.data(), reply_iv.data());
    EVP_EncryptUpdate(enc, reply.data(), &len, body.data(), 1);
    EVP_EncryptFinal_ex(enc, reply.data() + len, &len);
    uint8_t reply_tag[16];
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, reply_tag);
    EVP_CIPHER_CTX_free(enc);
    benchmark::DoNotOptimize(reply.data());
    benchmark::DoNotOptimize(reply_tag);
  }
}

void BM_SmallAesGcmLimit(benchmark::State& state) {
  Bytes key(32, 7), iv(12, 9), reply_iv(12, 3), body(70, 0x55), sealed(70), opened(70), reply(1);
  uint8_t tag[16];
  int len = 0;
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
  EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(enc, sealed.data(), &len, body.data(), 70);
  EVP_EncryptFinal_ex(enc, sealed.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
  Bytes random(512);
  size_t used = random.size();
  for (auto _ : state) {
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv.data());
    EVP_DecryptUpdate(dec, opened.data(), &len, sealed.data(), 70);
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(dec, opened.data() + len, &len) != 1) throw std::runtime_error("tag");
    // The reply's nonce, its random part from bytes drawn 512 at a time.
    if (used == random.size()) {
      RAND_bytes(random.data(), static_cast<int>(random.size()));
      used = 0;
    }
    std::copy_n(random.begin() + static_cast<long>(used), 8, reply_iv.begin() + 4);
    used += 8;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, reply_iv.data());
    EVP_EncryptUpdate(enc, reply.data(), &len, body.data(), 1);
    EVP_EncryptFinal_ex(enc, reply.data() + len, &len);
    uint8_t reply_tag[16];
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, reply_tag);
    benchmark::DoNotOptimize(reply.data());
    benchmark::DoNotOptimize(reply_tag);
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
}

// ---- RPC round trips

class Echo final : public RpcHandlers {
 public:
  asio::awaitable<void> handle_message(PubSubMessagePtr) override { co_return; }
  asio::awaitable<orn::Result<std::string>> get_key(std::string) override {
    co_return std::string("key text");
  }
  asio::awaitable<orn::Result<Bytes>> handle_call(std::optional<std::string>, std::string,
                                                  std::optional<orn::Value> params) override {
    co_return encode_result(params ? *params : orn::Value());
  }
};

constexpr int kCalls = 2000;
constexpr int kInFlight = 64;

struct Nodes {
  std::shared_ptr<MemoryHub> hub = MemoryHub::create();
  std::shared_ptr<PubSubRpc> a, b;

  Nodes() {
    auto make = [&](std::string name) {
      PubSubRpcConfig c;
      c.prefix = "SVC/BENCH/";
      c.name = std::move(name);
      c.test_interval = std::chrono::hours(1);
      return runtime()
          .block_on(PubSubRpc::create(hub->connect(), c, std::make_shared<Echo>(), nullptr))
          .value();
    };
    a = make("a");
    b = make("b");
  }
};

asio::awaitable<void> rpc_caller(PubSubRpc& a, int calls) {
  const orn::Value params = orn::Value::string(std::string(64, 'p'));
  for (int i = 0; i < calls; ++i) {
    auto r = co_await a.call("b", "echo", params, Options{});
    if (!r) throw std::runtime_error(r.error().display());
  }
}

asio::awaitable<void> rpc_rounds(PubSubRpc& a, int callers) {
  std::vector<orn::rt::TaskHandle<void>> tasks;
  const auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < callers; ++i)
    tasks.push_back(orn::rt::spawn(ex, rpc_caller(a, kCalls / callers)));
  for (auto& t : tasks) (void)co_await t.join();
}

void BM_RpcCall(benchmark::State& state) {
  Nodes nodes;
  const int callers = static_cast<int>(state.range(0));
  for (auto _ : state) runtime().block_on(rpc_rounds(*nodes.a, callers));
  state.SetItemsProcessed(state.iterations() * kCalls);
}

// The transport's limit: frames of the same size bounced between two endpoints without the RPC
// layer (no call ids, no pending map, no request tasks).
asio::awaitable<void> bounce(std::shared_ptr<MemoryPubSub> self, PubSubReceiver rx,
                             std::string to) {
  while (auto m = co_await rx.recv()) {
    auto d = (*m)->data();
    (void)co_await self->publish(to, Bytes(d.begin(), d.end()), 1);
  }
}

asio::awaitable<void> raw_caller(std::shared_ptr<MemoryPubSub> a, PubSubReceiver& rx, int calls,
                                 int window) {
  const Bytes frame(95, 'p');  // an echo request of 64 bytes of parameters, as above
  for (int done = 0; done < calls; done += window) {
    for (int i = 0; i < window; ++i) (void)co_await a->publish("B", frame, 1);
    for (int i = 0; i < window; ++i) (void)co_await rx.recv();
  }
}

void BM_RawPingPongLimit(benchmark::State& state) {
  auto hub = MemoryHub::create();
  auto a = hub->connect();
  auto b = hub->connect();
  auto arx = *a->take_data_channel(1024);
  auto brx = *b->take_data_channel(1024);
  if (!runtime().block_on(a->subscribe("A", 1)) || !runtime().block_on(b->subscribe("B", 1))) {
    state.SkipWithError("subscribe failed");
    return;
  }
  auto echo = runtime().spawn(bounce(b, std::move(brx), "A"));
  const int window = static_cast<int>(state.range(0));
  for (auto _ : state) runtime().block_on(raw_caller(a, arx, kCalls, window));
  state.SetItemsProcessed(state.iterations() * kCalls);
  echo.abort();
}

}  // namespace

BENCHMARK(BM_PackUnpack)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("bzip2")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PackUnpackInline)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("bzip2")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EvpAesGcmLimit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bzip2BuffToBuffLimit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallKeyedCall)->Arg(0)->Arg(1)->ArgName("keyed");
BENCHMARK(BM_SmallAesGcmContextPerCall);
BENCHMARK(BM_SmallAesGcmLimit);
BENCHMARK(BM_RpcCall)
    ->Arg(1)
    ->Arg(kInFlight)
    ->ArgName("in_flight")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RawPingPongLimit)
    ->Arg(1)
    ->Arg(kInFlight)
    ->ArgName("in_flight")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
