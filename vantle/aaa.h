// The cache of API keys in front of the node's key service (KEY_SVC): per key id the key value
// (`key.get`), the key's ACL (`auth.key` of the key value) and the message options that encrypt
// pub/sub calls made under the key. Entries live until the key service says they changed: a
// publication on AAA/KEY/<key id> drops the key's value, options and ACL, one on AAA/ACL/<acl id>
// drops every cached ACL built from that ACL.
//
// A miss calls the key service with QoS Processed under TIMEOUT. The caches have a lock each,
// held for one lookup, insertion or removal only, never across a call; a thread that found a key
// value before finds it again without the lock until a key is dropped. A fetch that was under way
// when a forget for its cache arrived returns its result but does not store it, so a revoked key
// or ACL is never put back by a late answer.
#pragma once

#include <asio.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvel/rpc_client.h"
#include "orn-common/acl.h"
#include "orn-common/error.h"
#include "wendle/options.h"

namespace vantle {

using RpcPtr = std::shared_ptr<corvel::RpcClient>;

// The key value of `key_id`.
asio::awaitable<orn::Result<std::string>> get_key_data(RpcPtr rpc, std::string_view key_id);
// Whether the key value of `key_id` is cached: get_key_data answers it without a call.
bool has_key_data(std::string_view key_id);
// The message options of the key of `key_id`, derived from its value, when the cache holds it;
// null otherwise (no lookup). A key the calling thread found before is found again without a
// lock while no key has been dropped since.
std::shared_ptr<const wendle::KeyOptions> held_key_options(std::string_view key_id);
// The key's ACL, shared: a share handed out stays valid after its entry is dropped.
asio::awaitable<orn::Result<std::shared_ptr<const orn::Acl>>> get_key_acl(RpcPtr rpc,
                                                                          std::string_view key_id);
// No compression, AES-256-GCM under the SHA-256 of the key value, the key id.
asio::awaitable<orn::Result<wendle::Options>> get_key_enc_options(RpcPtr rpc,
                                                                  std::string_view key_id);

// Drops the key's value, options and ACL.
void forget_key(std::string_view key_id);
// Drops every ACL whose `from` lists `acl_id`.
void forget_acl(std::string_view acl_id);

// A publication of the key service: AAA/KEY/<key id> runs forget_key, AAA/ACL/<acl id>
// forget_acl (the id is the rest of the topic, maybe empty); true when the topic was one of them.
bool forget_by_topic(std::string_view topic);

}  // namespace vantle
