/*
 * Describes a service and answers the built-in RPC methods. Methods are registered in a
 * ServiceInfo, which "info" encodes as MessagePack on each request; "stop" acts through the shared
 * life-cycle flags instead. A name it does not know yields an error reply.
 */
#include "orn-sdk/service_info.h"

#include "orn-sdk/lifecycle.h"

namespace orn {

void ServiceInfo::add_method(ServiceMethod method) {
  // Registering a name again replaces the earlier description and parameters.
  methods.insert_or_assign(std::move(method.name),
                           MethodEntry{std::move(method.description), std::move(method.params)});
}

void write_msgpack(msgpack::Buffer& out, const ServiceInfo& info) {
  // MessagePack states a map's size before its entries, so this count must match the writes below:
  // three fixed keys, plus "methods" only when there are some.
  msgpack::write_map_header(out, info.methods.empty() ? 3 : 4);
  msgpack::write_str(out, "author");
  msgpack::write_str(out, info.author);
  msgpack::write_str(out, "version");
  msgpack::write_str(out, info.version);
  msgpack::write_str(out, "description");
  msgpack::write_str(out, info.description);
  if (info.methods.empty()) return;
  msgpack::write_str(out, "methods");
  msgpack::write_map_header(out, info.methods.size());
  for (const auto& [name, method] : info.methods) {
    msgpack::write_str(out, name);
    msgpack::write_map_header(out, 2);
    msgpack::write_str(out, "description");
    msgpack::write_str(out, method.description);
    msgpack::write_str(out, "params");
    msgpack::write_map_header(out, method.params.size());
    for (const auto& [param, flags] : method.params) {
      msgpack::write_str(out, param);
      msgpack::write_map_header(out, 1);
      msgpack::write_str(out, "required");
      msgpack::write_bool(out, flags.required);
    }
  }
}

corvel::RpcError not_ready_error() {
  return Error(ErrorKind::NotReady, "service is not ready").into_rpc_error();
}

corvel::RpcReply handle_default_rpc(std::string_view method, const ServiceInfo& info) {
  if (method == "test") return std::nullopt;
  if (method == "info") {
    msgpack::Buffer out;
    write_msgpack(out, info);
    return std::optional<std::vector<uint8_t>>(std::move(out));
  }
  if (method == "stop") {
    // Only sets flags, so the reply does not wait for the shutdown; block_until_stopped notices at
    // its next check.
    request_stop();
    return std::nullopt;
  }
  return tl::unexpected(corvel::RpcError{error_code(ErrorKind::MethodNotFound), std::nullopt});
}

corvel::RpcReply handle_default_rpc(std::span<const uint8_t> method, const ServiceInfo& info) {
  // The view borrows the request's bytes without copying, so they must stay valid during the call.
  return handle_default_rpc(
      std::string_view(reinterpret_cast<const char*>(method.data()), method.size()), info);
}

}  // namespace orn
