// A stand-in for the node's key service, which is a platform peer outside this system: it serves
// `key.get` (key id -> {"key": key value}) and `auth.key` ({"key", "timeout"} -> the key's ACL)
// over the bus from tables the test fills, counts the calls and can hold its answers back.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvel/rpc_client.h"
#include "orn-common/error.h"
#include "orn-common/item_state.h"
#include "orn-common/msgpack.h"
#include "orn-common/record.h"
#include "orn-common/runtime/timer.h"

namespace orn::testing {

// The MessagePack map of an ACL with the parts replication looks at.
inline std::vector<uint8_t> acl_msgpack(std::string_view id, bool admin,
                                        const std::vector<std::string>& write,
                                        const std::vector<std::string>& deny_read,
                                        const std::vector<std::string>& deny_write,
                                        const std::vector<std::string>& from) {
  namespace mp = orn::msgpack;
  std::vector<uint8_t> b;
  auto texts = [&b](const std::vector<std::string>& v) {
    mp::write_array_header(b, v.size());
    for (const auto& s : v) mp::write_str(b, s);
  };
  auto group = [&](std::string_view key, const std::vector<std::string>& items) {
    mp::write_str(b, key);
    mp::write_map_header(b, 1);
    mp::write_str(b, "items");
    texts(items);
  };
  mp::write_map_header(b, 6);
  mp::write_str(b, "id");
  mp::write_str(b, id);
  mp::write_str(b, "admin");
  mp::write_bool(b, admin);
  group("write", write);
  group("deny_read", deny_read);
  group("deny_write", deny_write);
  mp::write_str(b, "from");
  texts(from);
  return b;
}

class FakeKeyService : public corvel::RpcHandlers {
 public:
  struct AuthQuery {
    std::string key;
    double timeout = 0;
    static constexpr auto describe() {
      return rec::record<AuthQuery>("AuthQuery", rec::field<&AuthQuery::key>("key"),
                                    rec::field<&AuthQuery::timeout>("timeout"));
    }
  };

  // A key id and its value; the ACL is served for the value.
  void add_key(const std::string& key_id, const std::string& value, std::vector<uint8_t> acl) {
    std::lock_guard g(mu_);
    keys_[key_id] = value;
    acls_[value] = std::move(acl);
  }
  // `key.get` of this id answers a nil payload, which is no key record.
  void break_key(const std::string& key_id) {
    std::lock_guard g(mu_);
    broken_.push_back(key_id);
  }
  // While held, calls are counted and then wait until release().
  void hold() { held_ = true; }
  void release() { held_ = false; }

  int key_gets() const { return key_gets_; }
  int auth_keys() const { return auth_keys_; }
  std::optional<AuthQuery> last_auth() {
    std::lock_guard g(mu_);
    return last_auth_;
  }

  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent request) override {
    const auto method = request.method_text();
    if (!method) co_return tl::unexpected(RpcError{-32114, std::nullopt});
    const std::string name(*method);
    if (name == "key.get") ++key_gets_;
    if (name == "auth.key") ++auth_keys_;
    while (held_) co_await rt::sleep(std::chrono::milliseconds(1));
    if (name == "key.get") co_return key_get(request.payload());
    if (name == "auth.key") co_return auth_key(request.payload());
    co_return tl::unexpected(RpcError{-32601, std::nullopt});
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }

 private:
  static corvel::RpcReply refuse(Error e) { return tl::unexpected(std::move(e).into_rpc_error()); }

  corvel::RpcReply key_get(std::span<const uint8_t> params) {
    auto p = decode_msgpack<ParamsId>(params);
    if (!p) return refuse(p.error().into_error());
    std::lock_guard g(mu_);
    if (std::find(broken_.begin(), broken_.end(), p->i) != broken_.end()) {
      return std::vector<uint8_t>{0xc0};
    }
    auto it = keys_.find(std::string(p->i));
    if (it == keys_.end()) return refuse(Error::not_found("key not found"));
    std::vector<uint8_t> b;
    msgpack::write_map_header(b, 1);
    msgpack::write_str(b, "key");
    msgpack::write_str(b, it->second);
    return b;
  }

  corvel::RpcReply auth_key(std::span<const uint8_t> params) {
    auto p = decode_msgpack<AuthQuery>(params);
    if (!p) return refuse(p.error().into_error());
    std::lock_guard g(mu_);
    last_auth_ = *p;
    auto it = acls_.find(p->key);
    if (it == acls_.end()) return refuse(Error::access("invalid key"));
    return it->second;
  }

  std::mutex mu_;
  std::map<std::string, std::string> keys_;
  std::map<std::string, std::vector<uint8_t>> acls_;
  std::vector<std::string> broken_;
  std::optional<AuthQuery> last_auth_;
  std::atomic<bool> held_{false};
  std::atomic<int> key_gets_{0};
  std::atomic<int> auth_keys_{0};
};

}  // namespace orn::testing
