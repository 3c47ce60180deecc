/*
 * Checks the tracker in two ways. A table of scripts runs single steps in order and compares each
 * outcome, written as text, with the expected one, covering cancellation, duplicates, shared UUIDs
 * and unknown units. A second test lets several threads register, cancel and remove their own
 * actions on one tracker and checks that each gets the answer its own calls imply.
 */
#include "svc/kessop/src/actt.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kessop {
namespace {

// Dereferences the parse result unchecked, so the text must be a valid OID.
orn::OID oid(std::string_view s) { return *orn::OID::parse(s); }

// Distinct numbers give distinct UUIDs. The expected messages rely on the bytes between being
// zero: 1 prints as ab000000-0000-0000-0000-000000000001.
Uuid uuid(uint8_t last) {
  Uuid u;
  u.bytes[0] = 0xab;
  u.bytes[15] = last;
  return u;
}

// One step on a tracker of the units a and b, and its outcome: "ok", "true"/"false" for remove,
// or the error as "<kind code> <message>".
struct Step {
  char op;  // r register, x remove, t terminate, k kill
  // Left empty for t, whose branch never parses it.
  const char* oid;
  // The last byte of the UUID; ignored by k, whose steps pass 0.
  uint8_t uuid;
  std::string out;
};

std::string run_step(Actt& t, const Step& s) {
  // The kind is printed as its enum number, so the expected texts pin those values too: CoreError
  // is -32007 and ResourceNotFound is -32001. A missing message reads as empty.
  auto text = [](const orn::Error& e) {
    return std::to_string(static_cast<int>(e.kind)) + " " + e.message.value_or("");
  };
  switch (s.op) {
    case 'r': {
      auto r = t.register_action(oid(s.oid), uuid(s.uuid));
      return r ? "ok" : text(r.error());
    }
    case 'x': {
      auto r = t.remove(oid(s.oid), uuid(s.uuid));
      return r ? (*r ? "true" : "false") : text(r.error());
    }
    case 't': {
      auto r = t.terminate(uuid(s.uuid));
      return r ? "ok" : text(r.error());
    }
    // Every op other than r, x and t lands here and kills.
    default: {
      auto r = t.kill(oid(s.oid));
      return r ? "ok" : text(r.error());
    }
  }
}

TEST(ActtTest, StepsGiveTheirOutcomes) {
  const std::string kAbsent = "-32007 unit:c is not in PENDING_ACTIONS map";
  const std::string kNotWaiting = "-32001 action not found in PENDING_ACTIONS map";
  struct Script {
    const char* what;
    std::vector<Step> steps;
  };
  const Script scripts[] = {
      {"register then remove",
       {{'r', "unit:a", 1, "ok"}, {'x', "unit:a", 1, "true"}, {'x', "unit:a", 1, kNotWaiting}}},
      {"terminated while waiting",
       {{'r', "unit:a", 1, "ok"}, {'t', "", 1, "ok"}, {'x', "unit:a", 1, "false"}}},
      {"killed while waiting",
       {{'r', "unit:a", 1, "ok"},
        {'r', "unit:a", 2, "ok"},
        {'r', "unit:b", 3, "ok"},
        {'k', "unit:a", 0, "ok"},
        {'x', "unit:a", 2, "false"},
        {'x', "unit:a", 1, "false"},
        {'x', "unit:b", 3, "true"}}},
      {"registered twice",
       {{'r', "unit:a", 1, "ok"}, {'r', "unit:a", 1, "-32007 duplicate action UUID"}}},
      {"one uuid for two units",
       {{'r', "unit:a", 1, "ok"},
        {'r', "unit:b", 1, "ok"},
        {'k', "unit:b", 0, "ok"},
        {'x', "unit:a", 1, "true"},
        {'t', "", 1, "-32001 action ab000000-0000-0000-0000-000000000001 not found"},
        {'x', "unit:b", 1, "false"}}},
      {"a new registration lifts terminate",
       {{'r', "unit:a", 1, "ok"},
        {'t', "", 1, "ok"},
        {'r', "unit:b", 1, "ok"},
        {'x', "unit:a", 1, "true"}}},
      {"a refused registration changes nothing",
       {{'r', "unit:a", 1, "ok"},
        {'t', "", 1, "ok"},
        {'r', "unit:a", 1, "-32007 duplicate action UUID"},
        {'x', "unit:a", 1, "false"}}},
      {"removed is forgotten",
       {{'r', "unit:a", 1, "ok"},
        {'x', "unit:a", 1, "true"},
        {'t', "", 1, "-32001 action ab000000-0000-0000-0000-000000000001 not found"},
        {'k', "unit:a", 0, "ok"}}},
      {"remove for another unit", {{'r', "unit:a", 1, "ok"}, {'x', "unit:b", 1, kNotWaiting}}},
      {"kill without waiting actions", {{'k', "unit:b", 0, "ok"}}},
      {"unit outside the map",
       {{'k', "unit:c", 0, kAbsent}, {'r', "unit:c", 1, kAbsent}, {'x', "unit:c", 1, kAbsent}}},
      {"never registered",
       {{'t', "", 0x7f, "-32001 action ab000000-0000-0000-0000-00000000007f not found"}}},
      {"short kind form is the same unit", {{'r', "U:a", 1, "ok"}, {'x', "unit:a", 1, "true"}}},
  };
  // unit:a is given twice on purpose: the constructor must fold it into one entry.
  const std::vector<orn::OID> units = {oid("unit:a"), oid("unit:b"), oid("unit:a")};
  for (const Script& s : scripts) {
    // A fresh tracker for each script, so no script sees actions left waiting by an earlier one.
    Actt t(units);
    for (size_t k = 0; k < s.steps.size(); ++k) {
      EXPECT_EQ(run_step(t, s.steps[k]), s.steps[k].out) << s.what << ", step " << k;
    }
  }
}

TEST(ActtTest, ConcurrentCallersKeepEveryAction) {
  const std::vector<orn::OID> units = {oid("unit:a"), oid("unit:b")};
  Actt t(units);
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  // Workers 0 and 2 share unit:a, 1 and 3 share unit:b, so both a unit's lock and the shared lock
  // are contended.
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      const orn::OID& unit = units[w % 2];
      for (int k = 0; k < kPerThread; ++k) {
        Uuid u;
        // Worker number and both bytes of the round make each UUID unique: round 499 gives 0xf3
        // and 0x01. No worker can therefore cancel or remove another's action.
        u.bytes[0] = static_cast<uint8_t>(w);
        u.bytes[1] = static_cast<uint8_t>(k);
        u.bytes[2] = static_cast<uint8_t>(k >> 8);
        // A failed ASSERT returns from this lambda only, ending one worker while the others go on.
        ASSERT_TRUE(t.register_action(unit, u));
        // Rounds 0, 3, 6 and so on are cancelled, so their remove must yield false, and true in
        // the rounds between.
        if (k % 3 == 0) {
          ASSERT_TRUE(t.terminate(u));
        }
        auto r = t.remove(unit, u);
        ASSERT_TRUE(r);
        // No thread kills, so only terminate cancels.
        ASSERT_EQ(*r, k % 3 != 0);
      }
    });
  }
  // The workers hold the tracker and the units by reference, so they must finish before those go
  // out of scope.
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace kessop
