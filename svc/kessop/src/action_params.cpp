#include "svc/kessop/src/action_params.h"

namespace kessop {

namespace {

// A buffered item is read again by each attempt with the rules of such a second reading: uint 16
// and uint 32 keys name no field but fail the attempt.
constexpr orn::MsgpackRules kAttemptRules = [] {
  orn::MsgpackRules r = kRules;
  r.u16_u32_keys_invalid_type = true;
  return r;
}();

template <class T>
bool attempt(std::span<const uint8_t> body, msgpack::Marker m, const msgpack::Decoder& at,
             ActionParams& out) {
  msgpack::Decoder again(body, at.depth_budget(), at.body_eof());
  T shape{};
  if (!orn::rec::Codec<T>::from_msgpack(again, m, shape, orn::rec::MCtx{&kAttemptRules, false})) {
    return false;
  }
  out = std::move(shape);
  return true;
}

}  // namespace

msgpack::DecodeError untagged_params_error() {
  return msgpack::DecodeError::custom("data did not match any variant of untagged enum Params");
}

orn::rec::MStatus ActionParamsCodec::from_msgpack(msgpack::Decoder& d, msgpack::Marker m,
                                                  ActionParams& out, orn::rec::MCtx) {
  // The whole item first: a truncated or too deeply nested item fails as such, not as a shape
  // that does not fit. Its body (what follows the marker) is then read again per attempt.
  const auto from = d.remaining();
  if (auto r = d.skip(m); !r) return r;
  const auto body = from.first(from.size() - d.remaining_size());
  if (attempt<UnitParams>(body, m, d, out) || attempt<LmacroParams>(body, m, d, out)) return {};
  return msgpack::decode_fail(untagged_params_error());
}

DecodeResult<std::optional<ActionParams>> deserialize_action_params(msgpack::Decoder& d) {
  auto m = d.next_marker();
  if (!m) return msgpack::detail::fail_marker_eof();
  std::optional<ActionParams> out;
  if (auto r = orn::rec::Opt<ActionParamsCodec>::from_msgpack(d, *m, out, orn::rec::MCtx{&kRules});
      !r) {
    return msgpack::decode_fail(std::move(r.error()));
  }
  return out;
}

}  // namespace kessop
