// What a service says of itself (the reply of its `info` method) and the three methods every
// service answers the same way: `test`, `info` and `stop`.
//
//   ServiceInfo info("TwinCAT ADS controller");
//   info.add_method(ServiceMethod("var.get").required("i"));
//   ...
//   // in the service's RpcHandlers::handle_call, once SERVICE_ACTIVE is checked and the service's
//   // own methods did not match:
//   co_return handle_default_rpc(request.method(), info);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corvel/rpc_client.h"
#include "orn-common/msgpack.h"

namespace orn {

struct ServiceMethodParam {
  bool required = false;
};

// One RPC method a service declares: its bus name, a description (empty: no service sets one) and
// its parameters.
struct ServiceMethod {
  std::string name;
  std::string description;
  std::unordered_map<std::string, ServiceMethodParam> params;

  explicit ServiceMethod(std::string method_name) : name(std::move(method_name)) {}

  // Adds a parameter (or replaces the flag of one already there); chainable:
  // ServiceMethod("mailbox.fill").required("i").optional("db_svc").
  ServiceMethod&& required(std::string param) && {
    params[std::move(param)].required = true;
    return std::move(*this);
  }
  ServiceMethod&& optional(std::string param) && {
    params[std::move(param)].required = false;
    return std::move(*this);
  }
  ServiceMethod& required(std::string param) & {
    params[std::move(param)].required = true;
    return *this;
  }
  ServiceMethod& optional(std::string param) & {
    params[std::move(param)].required = false;
    return *this;
  }
};

struct ServiceInfo {
  struct MethodEntry {
    std::string description;
    std::unordered_map<std::string, ServiceMethodParam> params;
  };

  std::string author = "Kestrane";
  std::string version = "4.1.0";
  std::string description;
  std::unordered_map<std::string, MethodEntry> methods;

  explicit ServiceInfo(std::string desc) : description(std::move(desc)) {}

  // Stores the method under its name, replacing one of the same name.
  void add_method(ServiceMethod method);
};

// The `info` reply: a map of "author", "version", "description" and, only when a method was
// added, "methods" (name -> {"description", "params": name -> {"required"}}). Entries of the
// method and parameter maps come in no fixed order.
void write_msgpack(msgpack::Buffer& out, const ServiceInfo& info);

// The answer of every handler while SERVICE_ACTIVE is false: NotReady "service is not ready".
corvel::RpcError not_ready_error();

// The three standard methods, by the request's method name compared byte for byte: "test" and
// "stop" answer an empty result ("stop" stops the service first: SERVICE_ACTIVE false, then
// SERVICE_TERMINATING true), "info" the packed ServiceInfo; any other name the error -32601
// (method not found) without data. Parameters are not looked at. The caller answers "service is
// not ready" itself while SERVICE_ACTIVE is false.
corvel::RpcReply handle_default_rpc(std::span<const uint8_t> method, const ServiceInfo& info);
corvel::RpcReply handle_default_rpc(std::string_view method, const ServiceInfo& info);

}  // namespace orn
