// The replies of the ADS bridge's methods and of the core's "test" as the controller reads them.
// Each reply payload is one MessagePack item; a record arrives as a map keyed by field name or
// position (other str, bin and unsigned keys skipped) or as an array of exactly its fields.
//
//   ping                          AdsState     {state: u16}
//   read, write_read              byte sequence: an array of integers 0-255 (a bin is refused)
//   su_read, su_write, su_write_read  list of SumUpResult {c: u32, d: optional byte sequence}
//   core "test"                   TR           {active: bool}
//
// The decoders over a reader return the kit's decode error; the payload forms open a reader with
// a nesting budget of 1024 (bytes after the item are not looked at) and return InvalidData with
// the decoder's text. A byte sequence reserves at most 1 MiB and a list of results at most 1 MiB
// of records ahead, and never more elements than the input has bytes left.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/record.h"
#include "orn-sdk/core_reply.h"
#include "svc/kessop/src/fields.h"

namespace kessop {

namespace rec = orn::rec;

// The bridge's `ping`: the device's ADS state (5 = run).
struct AdsState {
  uint16_t state = 0;

  static constexpr auto describe() {
    return rec::record<AdsState>("AdsState", rec::field<&AdsState::state>("state"));
  }
  // The field a key names: 0 for `state`, -1 (skip) for any other name.
  static DecodeResult<int> field_id(std::span<const uint8_t> name) {
    return field_id_of_bytes<AdsState>(name);
  }
  bool operator==(const AdsState&) const = default;
};

// One item of a sum-up reply: its ADS result code (0 = success) and its data, if any.
struct SumUpResult {
  uint32_t c = 0;
  std::optional<Bytes> d;

  static constexpr auto describe() {
    return rec::record<SumUpResult>("SumUpResult", rec::field<&SumUpResult::c>("c"),
                                    rec::field<&SumUpResult::d, rec::Opt<ByteSeqCodec>>("d"));
  }
  // 0 for `c`, 1 for `d`, -1 (skip) for any other name.
  static DecodeResult<int> field_id(std::span<const uint8_t> name) {
    return field_id_of_bytes<SumUpResult>(name);
  }
  bool operator==(const SumUpResult&) const = default;
};

using orn::TR;
using orn::unpack_tr;

DecodeResult<AdsState> unpack_ads_state(msgpack::Decoder& d);
DecodeResult<Bytes> unpack_bytes_reply(msgpack::Decoder& d);
DecodeResult<SumUpResult> unpack_sum_up_result(msgpack::Decoder& d);
DecodeResult<std::vector<SumUpResult>> unpack_sum_up_results(msgpack::Decoder& d);
DecodeResult<TR> unpack_tr(msgpack::Decoder& d);

orn::Result<AdsState> unpack_ads_state(std::span<const uint8_t> payload);
orn::Result<Bytes> unpack_bytes_reply(std::span<const uint8_t> payload);
orn::Result<std::vector<SumUpResult>> unpack_sum_up_results(std::span<const uint8_t> payload);

namespace detail {

// A list of SumUpResult in the form the bridge writes it - an array of maps {"c": code} or
// {"c": code, "d": [byte, ...]}, "c" first, numbers unsigned in their smallest forms, "d" nil or
// an array - walked in place: `visit(i, code, data)` for every item, its data gathered into
// `scratch`. False, possibly after some visits, once the reply takes any other form.
template <class Visit>
bool walk_plain_sum_up(std::span<const uint8_t> reply, Bytes& scratch, Visit&& visit) {
  const uint8_t* p = reply.data();
  const uint8_t* const end = p + reply.size();
  const auto has = [&](size_t n) { return static_cast<size_t>(end - p) >= n; };
  const auto be = [&](int n) {
    uint64_t v = 0;
    for (int k = 0; k < n; ++k) v = v << 8 | *p++;
    return v;
  };
  // An array header: its length, or none.
  const auto array_len = [&]() -> std::optional<uint64_t> {
    if (!has(1)) return std::nullopt;
    const uint8_t m = *p++;
    if ((m & 0xf0) == 0x90) return m & 0x0f;
    if (m == 0xdc && has(2)) return be(2);
    if (m == 0xdd && has(4)) return be(4);
    return std::nullopt;
  };
  const auto n = array_len();
  if (!n) return false;
  for (uint64_t i = 0; i < *n; ++i) {
    if (!has(4)) return false;
    const uint8_t head = p[0];
    if ((head != 0x81 && head != 0x82) || p[1] != 0xa1 || p[2] != 'c') return false;
    p += 3;
    uint32_t code = 0;
    const uint8_t m = *p++;
    if (m <= 0x7f) {
      code = m;
    } else if (m == 0xcc && has(1)) {
      code = static_cast<uint32_t>(be(1));
    } else if (m == 0xcd && has(2)) {
      code = static_cast<uint32_t>(be(2));
    } else if (m == 0xce && has(4)) {
      code = static_cast<uint32_t>(be(4));
    } else {
      return false;
    }
    bool with_data = false;
    if (head == 0x82) {
      if (!has(3) || p[0] != 0xa1 || p[1] != 'd') return false;
      p += 2;
      if (*p == 0xc0) {
        ++p;
      } else {
        const auto len = array_len();
        // Every element takes at least one byte.
        if (!len || *len > static_cast<size_t>(end - p)) return false;
        scratch.clear();
        for (uint64_t k = 0; k < *len; ++k) {
          if (!has(1)) return false;
          const uint8_t b = *p++;
          if (b <= 0x7f) {
            scratch.push_back(b);
          } else if (b == 0xcc && has(1)) {
            scratch.push_back(*p++);
          } else {
            return false;
          }
        }
        with_data = true;
      }
    }
    visit(static_cast<size_t>(i), code,
          with_data ? std::optional<std::span<const uint8_t>>(scratch) : std::nullopt);
  }
  return true;
}

}  // namespace detail

// The items of a list of SumUpResult one by one, `visit(i, code, data)` with the item's data (a
// view valid during the call), kept nowhere: the same items, or the same error, as
// unpack_sum_up_results, without an allocation per item. A reply in the bridge's own form is read
// in place (checked whole before the first visit); any other goes through unpack_sum_up_results.
// `scratch` holds one item's data.
template <class Visit>
orn::Result<void> for_each_sum_up_result(std::span<const uint8_t> payload, Bytes& scratch,
                                         Visit&& visit) {
  if (detail::walk_plain_sum_up(payload, scratch,
                                [](size_t, uint32_t, std::optional<std::span<const uint8_t>>) {})) {
    detail::walk_plain_sum_up(payload, scratch, visit);
    return {};
  }
  auto results = unpack_sum_up_results(payload);
  if (!results) return orn::fail(std::move(results.error()));
  for (size_t i = 0; i < results->size(); ++i) {
    const SumUpResult& r = (*results)[i];
    visit(i, r.c, r.d ? std::optional<std::span<const uint8_t>>(*r.d) : std::nullopt);
  }
  return {};
}

}  // namespace kessop
