#include "vantle/aaa.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "orn-common/log.h"
#include "orn-sdk/calls.h"
#include "vantle/cells.h"
#include "vantle/payload.h"

namespace vantle {

namespace {

spdlog::logger& log() { return orn::log::get("orn_vantle::aaa"); }

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One cache: a map from key id under its lock, and a generation that every removal advances.
template <class V>
class KeyCache {
 public:
  std::optional<V> find(std::string_view id) {
    std::lock_guard g(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  bool contains(std::string_view id) {
    std::lock_guard g(mu_);
    return map_.find(id) != map_.end();
  }
  uint64_t generation() { return generation_.load(std::memory_order_acquire); }
  // Stores unless something was removed since `generation` was read.
  void insert(std::string_view id, V v, uint64_t generation) {
    std::lock_guard g(mu_);
    if (generation != generation_.load(std::memory_order_relaxed)) return;
    map_.insert_or_assign(std::string(id), std::move(v));
  }
  template <class Pred>
  void remove_if(Pred pred) {
    std::lock_guard g(mu_);
    generation_.fetch_add(1, std::memory_order_release);
    std::erase_if(map_, pred);
  }
  void remove(std::string_view id) {
    std::lock_guard g(mu_);
    generation_.fetch_add(1, std::memory_order_release);
    if (auto it = map_.find(id); it != map_.end()) map_.erase(it);
  }

 private:
  std::mutex mu_;
  std::atomic<uint64_t> generation_{0};
  std::unordered_map<std::string, V, TextHash, std::equal_to<>> map_;
};

// A key value and the message options derived from it once.
struct HeldKey {
  HeldKey(std::string_view key_id, std::string t) : text(std::move(t)), options(key_id, text) {}
  std::string text;
  wendle::KeyOptions options;
};
using HeldKeyPtr = std::shared_ptr<const HeldKey>;

KeyCache<HeldKeyPtr>& key_data_cache() {
  static KeyCache<HeldKeyPtr> c;
  return c;
}

// The key of `key_id` as the calling thread last found it in the key cache, while nothing has been
// removed from the cache since: every request under a key already held asks for it, and finds it
// without the cache's lock. Only found keys are kept, so a key stored since is found on the next
// ask; a removal (a key the key service changed) makes every thread look again.
HeldKeyPtr held_key(std::string_view key_id) {
  // A thread never keeps more than this many keys: it starts afresh past it.
  constexpr std::size_t kMaxKept = 256;
  struct Kept {
    uint64_t generation = 0;
    std::unordered_map<std::string, HeldKeyPtr, TextHash, std::equal_to<>> keys;
  };
  thread_local Kept kept;
  auto& cache = key_data_cache();
  const uint64_t generation = cache.generation();
  if (kept.generation != generation) {
    kept.keys.clear();
    kept.generation = generation;
  }
  if (auto it = kept.keys.find(key_id); it != kept.keys.end()) return it->second;
  auto found = cache.find(key_id);
  if (!found) return nullptr;
  if (kept.keys.size() >= kMaxKept) kept.keys.clear();
  kept.keys.emplace(std::string(key_id), *found);
  return std::move(*found);
}

KeyCache<wendle::Options>& enc_options_cache() {
  static KeyCache<wendle::Options> c;
  return c;
}
KeyCache<std::shared_ptr<const orn::Acl>>& acl_cache() {
  static KeyCache<std::shared_ptr<const orn::Acl>> c;
  return c;
}

constexpr uint8_t kAes256Gcm = 2;

orn::Result<void> check_cells() {
  if (!KEY_SVC.get()) return orn::fail(orn::ErrorKind::CoreError, "KEY_SVC is not set");
  if (!TIMEOUT.get()) return orn::fail(orn::ErrorKind::CoreError, "TIMEOUT is not set");
  return {};
}

// One call of the key service: QoS Processed, bounded by TIMEOUT (kind Timeout when it passes).
asio::awaitable<orn::Result<corvel::RpcEvent>> call_key_service(const RpcPtr& rpc,
                                                                std::string_view method,
                                                                const Buffer& params) {
  corvel::BusPayload payload(params);
  co_return co_await orn::rpc_call_with_timeout(*rpc, *KEY_SVC.get(), method, std::move(payload),
                                                corvel::QoS::Processed, TIMEOUT.get()->to_chrono());
}

}  // namespace

asio::awaitable<orn::Result<std::string>> get_key_data(RpcPtr rpc, std::string_view key_id) {
  auto& cache = key_data_cache();
  if (auto hit = held_key(key_id)) {
    log().trace("using cached key data for {}", key_id);
    co_return hit->text;
  }
  if (auto r = check_cells(); !r) co_return orn::fail(std::move(r.error()));
  const uint64_t generation = cache.generation();
  log().trace("fetching key data from {} for key {}", *KEY_SVC.get(), key_id);
  Buffer params;
  orn::write_msgpack(params, orn::ParamsId{key_id});
  auto reply = co_await call_key_service(rpc, "key.get", params);
  if (!reply) co_return orn::fail(std::move(reply.error()));
  auto payload = orn::decode_msgpack<Payload>(reply->payload());
  if (!payload) co_return orn::fail(payload.error().into_error());
  cache.insert(key_id, std::make_shared<const HeldKey>(key_id, payload->key), generation);
  co_return std::move(payload->key);
}

bool has_key_data(std::string_view key_id) { return held_key(key_id) != nullptr; }

std::shared_ptr<const wendle::KeyOptions> held_key_options(std::string_view key_id) {
  auto held = held_key(key_id);
  if (!held) return nullptr;
  return std::shared_ptr<const wendle::KeyOptions>(std::move(held), &held->options);
}

asio::awaitable<orn::Result<std::shared_ptr<const orn::Acl>>> get_key_acl(RpcPtr rpc,
                                                                          std::string_view key_id) {
  auto& cache = acl_cache();
  if (auto hit = cache.find(key_id)) {
    log().trace("using cached ACL for {}", key_id);
    co_return std::move(*hit);
  }
  const uint64_t generation = cache.generation();
  auto key = co_await get_key_data(rpc, key_id);
  if (!key) co_return orn::fail(std::move(key.error()));
  Buffer params;
  orn::write_msgpack(params, AuthKeyParams{*key, TIMEOUT.get()->as_secs_f64()});
  log().trace("fetching ACL from {} for key {}", *KEY_SVC.get(), key_id);
  auto reply = co_await call_key_service(rpc, "auth.key", params);
  if (!reply) co_return orn::fail(std::move(reply.error()));
  auto acl = orn::Acl::from_msgpack(reply->payload());
  if (!acl) co_return orn::fail(std::move(acl.error()));
  auto shared = std::make_shared<const orn::Acl>(std::move(*acl));
  cache.insert(key_id, shared, generation);
  co_return shared;
}

asio::awaitable<orn::Result<wendle::Options>> get_key_enc_options(RpcPtr rpc,
                                                                  std::string_view key_id) {
  auto& cache = enc_options_cache();
  if (auto hit = cache.find(key_id)) {
    log().trace("using cached encryption options for {}", key_id);
    co_return std::move(*hit);
  }
  const uint64_t generation = cache.generation();
  auto key = co_await get_key_data(rpc, key_id);
  if (!key) co_return orn::fail(std::move(key.error()));
  wendle::Options options = wendle::Options{}.with_encryption(kAes256Gcm, key_id, *key);
  cache.insert(key_id, options, generation);
  co_return options;
}

void forget_key(std::string_view key_id) {
  key_data_cache().remove(key_id);
  enc_options_cache().remove(key_id);
  // An ACL fetched with a key value that is no longer valid must not outlive it.
  acl_cache().remove(key_id);
}

void forget_acl(std::string_view acl_id) {
  acl_cache().remove_if([acl_id](const auto& entry) {
    const auto& from = entry.second->from;
    return std::find(from.begin(), from.end(), acl_id) != from.end();
  });
}

bool forget_by_topic(std::string_view topic) {
  constexpr std::string_view kKey = "AAA/KEY/";
  constexpr std::string_view kAcl = "AAA/ACL/";
  if (topic.starts_with(kKey)) {
    forget_key(topic.substr(kKey.size()));
    return true;
  }
  if (topic.starts_with(kAcl)) {
    forget_acl(topic.substr(kAcl.size()));
    return true;
  }
  return false;
}

}  // namespace vantle
