/*
 * Runs the key and ACL caches against a fake key service on a test bus and tells a cache hit from
 * a fetch by the fake's counters, key_gets and auth_keys. A key's value costs one get; its ACL
 * needs that value and then an auth call, while encryption options need the value alone. The tests
 * forget entries by topic or by key id, ask again, and read from the counters which entries were
 * dropped. The caches outlive a test but the counters do not, as each test makes a new fake.
 */
#include "vantle/aaa.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <thread>

#include "testing/bus_fixture.h"
#include "testing/fake_key_service.h"
#include "vantle/cells.h"

namespace vantle {
namespace {

using orn::testing::acl_msgpack;
using orn::testing::FakeKeyService;

// The caches are process-wide: every test uses key ids of its own.
class KeyCacheTest : public ::testing::Test {
 protected:
  // The cells take one value per process, so they are filled once for the suite; a refusal is
  // ignored and leaves the earlier value in place.
  static void SetUpTestSuite() {
    (void)set_timeout(orn::Duration{2, 500'000'000});
    (void)set_key_svc("test.keys");
  }
  void SetUp() override {
    keys = std::make_shared<FakeKeyService>();
    // The fake has to answer under the id stored in KEY_SVC, or the fetches would not reach it.
    bus.client("test.keys", keys);
    rpc = bus.client("test.vantle");
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return bus.rt().block_on(std::move(a));
  }

  // Declared first, so destroyed last: the client and the fake are let go while the bus still
  // exists.
  orn::testing::BusFixture bus;
  std::shared_ptr<FakeKeyService> keys;
  RpcPtr rpc;
};

// `from` lists the ids whose ACL publications must drop the ACL, beside which its own `id` may
// differ.
std::vector<uint8_t> plain_acl(std::string_view id, std::vector<std::string> from) {
  return acl_msgpack(id, false, {"#"}, {}, {}, std::move(from));
}

TEST_F(KeyCacheTest, AclIsFetchedOnceThenServedFromTheCache) {
  keys->add_key("k1", "secret1", plain_acl("a1", {"a1"}));
  corvel::test::LogCapture logs;
  auto acl = run(get_key_acl(rpc, "k1"));
  ASSERT_TRUE(acl.has_value()) << acl.error().display();
  EXPECT_EQ((*acl)->id, "a1");
  EXPECT_EQ(keys->key_gets(), 1);
  EXPECT_EQ(keys->auth_keys(), 1);
  // The key value and TIMEOUT (2.5 s) as float seconds.
  ASSERT_TRUE(keys->last_auth());
  EXPECT_EQ(keys->last_auth()->key, "secret1");
  EXPECT_EQ(keys->last_auth()->timeout, 2.5);

  auto again = run(get_key_acl(rpc, "k1"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), acl->get());  // a new share, not a copy
  EXPECT_EQ(keys->key_gets(), 1);
  EXPECT_EQ(keys->auth_keys(), 1);
  EXPECT_EQ(logs.with("using cached ACL for k1").size(), 1u);
  EXPECT_EQ(logs.with("fetching ACL from test.keys for key k1").size(), 1u);
}

TEST_F(KeyCacheTest, CachedKeyValueSavesTheKeyCall) {
  keys->add_key("k2", "secret2", plain_acl("a2", {}));
  ASSERT_TRUE(run(get_key_data(rpc, "k2")).has_value());
  ASSERT_TRUE(run(get_key_acl(rpc, "k2")).has_value());
  EXPECT_EQ(keys->key_gets(), 1);
  // The ACL call finds the value already cached, so it adds an auth call but no second get.
  EXPECT_EQ(keys->auth_keys(), 1);
}

TEST_F(KeyCacheTest, EncryptionOptionsDeriveTheKeyFromTheKeyValue) {
  keys->add_key("k3", "secret3", plain_acl("a3", {}));
  auto o = run(get_key_enc_options(rpc, "k3"));
  ASSERT_TRUE(o.has_value()) << o.error().display();
  EXPECT_EQ(keys->key_gets(), 1);
  EXPECT_EQ(keys->auth_keys(), 0);
  EXPECT_EQ(o->compression, 0);
  EXPECT_EQ(o->encryption, 2);
  EXPECT_EQ(o->key_id, "k3");
  std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH);
  // 7 is the length of "secret3" without its terminating null.
  SHA256(reinterpret_cast<const unsigned char*>("secret3"), 7, digest.data());
  ASSERT_TRUE(o->key);
  EXPECT_EQ(*o->key, digest);
  auto again = run(get_key_enc_options(rpc, "k3"));
  // The same pointer, not just equal bytes: the second call shares the key derived by the first.
  EXPECT_EQ(again->key.get(), o->key.get());
  EXPECT_EQ(keys->key_gets(), 1);
}

TEST_F(KeyCacheTest, RefusedOrBrokenKeyIsNotCached) {
  auto unknown = run(get_key_acl(rpc, "nobody"));
  EXPECT_EQ(unknown.error(), orn::Error::not_found("key not found"));
  EXPECT_EQ(keys->auth_keys(), 0);
  (void)run(get_key_data(rpc, "nobody"));
  // One get for the ACL call and one for the data call: the first refusal was not remembered.
  EXPECT_EQ(keys->key_gets(), 2);

  keys->break_key("broken");
  EXPECT_EQ(run(get_key_data(rpc, "broken")).error().display(),
            "Invalid data: invalid type: unit value, expected struct Payload");
}

TEST_F(KeyCacheTest, KeyPublicationDropsValueOptionsAndAcl) {
  keys->add_key("k4", "secret4", plain_acl("a4", {}));
  ASSERT_TRUE(run(get_key_acl(rpc, "k4")).has_value());
  ASSERT_TRUE(run(get_key_enc_options(rpc, "k4")).has_value());
  EXPECT_EQ(keys->key_gets(), 1);

  EXPECT_TRUE(forget_by_topic("AAA/KEY/k4"));
  ASSERT_TRUE(run(get_key_enc_options(rpc, "k4")).has_value());
  EXPECT_EQ(keys->key_gets(), 2);
  ASSERT_TRUE(run(get_key_acl(rpc, "k4")).has_value());
  // The options call has already fetched the value again, so the ACL adds only its second auth
  // call.
  EXPECT_EQ(keys->auth_keys(), 2);
}

TEST_F(KeyCacheTest, AclPublicationDropsTheAclsBuiltFromIt) {
  keys->add_key("k5", "secret5", plain_acl("x5", {"a1", "b5"}));
  keys->add_key("k6", "secret6", plain_acl("x6", {"c6"}));
  ASSERT_TRUE(run(get_key_acl(rpc, "k5")).has_value());
  ASSERT_TRUE(run(get_key_acl(rpc, "k6")).has_value());

  // b5 is not the id of k5's ACL, which is x5, but stands in its `from` list.
  EXPECT_TRUE(forget_by_topic("AAA/ACL/b5"));
  ASSERT_TRUE(run(get_key_acl(rpc, "k5")).has_value());
  ASSERT_TRUE(run(get_key_acl(rpc, "k6")).has_value());
  EXPECT_EQ(keys->auth_keys(), 3);  // k5 again, k6 still cached
  EXPECT_EQ(keys->key_gets(), 2);   // the key values stay
}

// A thread finds a key it found before without the cache's lock, but never once the key service
// has changed it: no thread holds the dropped value, and the new one is held once fetched.
TEST_F(KeyCacheTest, AKeyDroppedIsHeldByNoThreadAndItsNewValueIsOnceFetched) {
  auto key_of = [](std::string_view text) {
    return *wendle::Options{}.with_encryption(2, "k9", text).key;
  };
  auto held_here = [] { return held_key_options("k9"); };
  // Each call starts a new thread, which has found nothing itself yet, so it shows what the
  // threads share.
  auto held_elsewhere = [] {
    std::shared_ptr<const wendle::KeyOptions> held;
    std::thread([&] { held = held_key_options("k9"); }).join();
    return held;
  };
  keys->add_key("k9", "secret9", plain_acl("a9", {}));
  EXPECT_FALSE(held_here());
  ASSERT_TRUE(run(get_key_data(rpc, "k9")).has_value());
  for (int i = 0; i < 2; ++i) {  // found, then found again
    ASSERT_TRUE(held_here());
    EXPECT_EQ(*held_here()->of(2).key, key_of("secret9"));
    ASSERT_TRUE(held_elsewhere());
  }
  keys->add_key("k9", "changed9", plain_acl("a9", {}));
  EXPECT_TRUE(forget_by_topic("AAA/KEY/k9"));
  EXPECT_FALSE(held_here());
  EXPECT_FALSE(held_elsewhere());
  ASSERT_TRUE(run(get_key_data(rpc, "k9")).has_value());
  ASSERT_TRUE(held_here());
  EXPECT_EQ(*held_here()->of(2).key, key_of("changed9"));
  EXPECT_EQ(*held_elsewhere()->of(1).key,
            *wendle::Options{}.with_encryption(1, "k9", "changed9").key);
  // One get for each get_key_data: looking at the held options never fetches.
  EXPECT_EQ(keys->key_gets(), 2);
}

TEST_F(KeyCacheTest, OnlyTheTwoPrefixesForgetAndTheIdMayBeEmpty) {
  keys->add_key("", "empty", plain_acl("e", {}));
  ASSERT_TRUE(run(get_key_data(rpc, "")).has_value());
  // The last topic has a valid prefix but concerns ACLs, so the value under the empty id must
  // stay.
  for (std::string_view topic : {"AAA/KEY", "AAA/KEX/", "aaa/key/", "AAA/ACL/"}) {
    forget_by_topic(topic);
    ASSERT_TRUE(run(get_key_data(rpc, "")).has_value());
    EXPECT_EQ(keys->key_gets(), 1) << topic;
  }
  EXPECT_TRUE(forget_by_topic("AAA/KEY/"));
  ASSERT_TRUE(run(get_key_data(rpc, "")).has_value());
  EXPECT_EQ(keys->key_gets(), 2);
}

// A forget that arrives while the key service is answering must not be undone by the answer.
TEST_F(KeyCacheTest, FetchUnderWayWhenForgottenIsNotStored) {
  keys->add_key("k7", "secret7", plain_acl("a7", {"a7"}));
  keys->hold();
  auto fetch = bus.rt().spawn(get_key_acl(rpc, "k7"));
  // Waits until the get has reached the fake, so that the forget falls between the request and its
  // answer.
  ASSERT_TRUE(bus.eventually([&] { return keys->key_gets() == 1; }));
  forget_key("k7");
  keys->release();
  auto acl = bus.rt().block_on(fetch.join());
  ASSERT_TRUE(acl.has_value());
  // The outer result is the task's, the inner one the call's: the caller still gets its ACL
  // although the key was forgotten meanwhile.
  ASSERT_TRUE(acl->has_value());

  ASSERT_TRUE(run(get_key_acl(rpc, "k7")).has_value());
  // Both counters reach 2, so the interrupted fetch left neither the value nor the ACL behind.
  EXPECT_EQ(keys->key_gets(), 2);
  EXPECT_EQ(keys->auth_keys(), 2);
}

}  // namespace
}  // namespace vantle
