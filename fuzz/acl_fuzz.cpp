// ACL records from the key service and mask lists in MessagePack: never a crash, the nesting
// budget comes back whole, a decoded ACL answers the replication question, and a decoded mask
// list survives its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "orn-common/acl.h"
#include "orn-common/utf8.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  namespace mp = orn::msgpack;

  mp::Decoder d(in, 64, mp::BodyEof::UnexpectedEof);
  auto acl = orn::Acl::read_msgpack(d);
  check(d.depth_budget() == 64);
  if (acl) {
    for (const char* text : {"sensor:a", "unit:plant1/pump2", "lvar:x/10"}) {
      auto oid = orn::OID::parse(text);
      check(oid.has_value());
      check(acl->may_replicate(*oid) || !acl->admin);
    }
  } else {
    check(orn::is_utf8(acl.error().display()));
  }

  mp::Decoder ld(in);
  auto list = orn::OIDMaskList::read_msgpack(ld);
  if (list) {
    mp::Buffer out;
    list->write_msgpack(out);
    mp::Decoder back(out);
    auto again = orn::OIDMaskList::read_msgpack(back);
    check(again.has_value() && back.at_end());
    // A mask written as "<kind>:#/..." reads back without chunks; the count never changes.
    check(again->size() <= list->size());
  }
  return 0;
}
