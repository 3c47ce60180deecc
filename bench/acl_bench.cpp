// The replication decision for one record: Acl::may_replicate under a typical key ACL (a few
// read, write and deny masks, one with a formula and one with a regular expression) and one
// OIDMaskList::matches, against the raw limit: one hash lookup of the OID text in a set of
// allowed OIDs.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "orn-common/acl.h"

namespace {

orn::OIDMaskList list_of(const std::vector<std::string>& texts) {
  orn::OIDMaskList::MaskSet set;
  for (const auto& t : texts) set.insert(*orn::OIDMask::parse(t));
  return orn::OIDMaskList::from_masks(std::move(set));
}

struct Fixture {
  orn::Acl acl;
  std::vector<orn::OID> oids;
  std::unordered_set<std::string, orn::submap_detail::StringHash, std::equal_to<>> allowed;
  size_t expected_allowed = 0;

  // `patterns`: whether the deny lists use a formula and a regular expression chunk, or only
  // literal chunks and wildcards.
  explicit Fixture(bool patterns) {
    acl.id = "replication";
    acl.read.items = list_of({"#"});
    acl.write.items =
        list_of({"sensor:plant1/#", "unit:plant1/#", "lvar:plant1/+/setpoint", "sensor:plant2/#"});
    if (patterns) {
      acl.deny_write.items = list_of({"sensor:plant1/secret/#", "sensor:plant2/f~ge(900)"});
      acl.deny_read.items = list_of({"unit:plant1/r~^test"});
    } else {
      acl.deny_write.items = list_of({"sensor:plant1/secret/#", "sensor:plant2/999"});
      acl.deny_read.items = list_of({"unit:plant1/test1/#"});
    }
    const char* shapes[] = {"sensor:plant1/line{}/temp",   "unit:plant1/pump{}",
                            "lvar:plant1/line{}/setpoint", "sensor:plant2/{}",
                            "sensor:plant1/secret/{}",     "unit:plant1/test{}",
                            "sensor:plant3/line{}/temp",   "lmacro:plant1/run{}"};
    for (int i = 0; i < 1024; ++i) {
      std::string text = fmt::format(fmt::runtime(shapes[i % 8]), (i * 37) % 1000);
      orn::OID oid = *orn::OID::parse(text);
      if (acl.may_replicate(oid)) {
        allowed.insert(std::string(oid.as_str()));
        ++expected_allowed;
      }
      oids.push_back(std::move(oid));
    }
  }
};

const Fixture& fixture() {
  static const Fixture f(true);
  return f;
}

const Fixture& plain_fixture() {
  static const Fixture f(false);
  return f;
}

void BM_AclMayReplicate(benchmark::State& state) {
  const Fixture& f = fixture();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.acl.may_replicate(f.oids[i++ & 1023]));
  state.counters["allowed share"] = static_cast<double>(f.expected_allowed) / 1024.0;
}
BENCHMARK(BM_AclMayReplicate);

void BM_AclMayReplicateLiteralDenials(benchmark::State& state) {
  const Fixture& f = plain_fixture();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.acl.may_replicate(f.oids[i++ & 1023]));
}
BENCHMARK(BM_AclMayReplicateLiteralDenials);

void BM_OIDMaskListMatches(benchmark::State& state) {
  const Fixture& f = fixture();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.acl.write.items.matches(f.oids[i++ & 1023]));
}
BENCHMARK(BM_OIDMaskListMatches);

// The raw limit: the answer precomputed per OID, found by one hash lookup of the OID text.
void BM_BaselineHashLookup(benchmark::State& state) {
  const Fixture& f = fixture();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.allowed.contains(f.oids[i++ & 1023].as_str()));
  }
}
BENCHMARK(BM_BaselineHashLookup);

}  // namespace

BENCHMARK_MAIN();
