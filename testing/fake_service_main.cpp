// orn-fake-service: the node's core, a history database service or the key service on the bus,
// for the demo (the platform's own are not part of this system); see fake_services.h and
// fake_key_service.h for what each answers.
//
//   orn-fake-service core --socket PATH [--name NAME] [--data FILE]
//   orn-fake-service history --socket PATH [--name NAME] [--data FILE]
//   orn-fake-service keys --socket PATH [--name NAME] [--data FILE]
//
// The core registers as "orn.core", a history as "orn.db.default" and the key service as
// "orn.keys" unless --name says otherwise. FILE is JSON:
//   core:    {"items": [{"oid": "sensor:boiler/temp", "status": 1, "value": 21.5,
//                        "ieid": [1, 7], "t": 1700000000.5, "connected": true,
//                        "local": true}, ...]}     ("act" may be given; "local" defaults to true)
//   history: {"states": [{"oid": "sensor:boiler/temp", "status": 1, "value": 20.0,
//                         "t": 1699999000.0}, ...]}  (each record is kept for its "oid")
//   keys:    {"keys": [{"id": "k1", "key": "the key's value",
//                       "acl": {"id": "acl1", "admin": false, "write": ["sensor:#"],
//                               "deny_read": [], "deny_write": [], "from": ["acl1"]}}, ...]}
//            (every "acl" field may be left out: the key id, false, no masks, no ids)
// Once registered it prints "ready" on standard output. SIGTERM or SIGINT stops it, and so does
// the loss of the bus connection (exit code 1). Logs go to standard error.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "orn-common/record.h"
#include "orn-common/runtime/runtime.h"
#include "testing/double_main.h"
#include "testing/fake_key_service.h"
#include "testing/fake_services.h"

namespace {

using orn::Value;

constexpr std::string_view kUsage =
    "usage: orn-fake-service core|history|keys --socket PATH [--name NAME] [--data FILE]\n";

int usage_error(std::string_view what) {
  fmt::print(stderr, "orn-fake-service: {}\n{}", what, kUsage);
  return 2;
}

orn::Result<void> load_core(orn::testing::FakeCore& core, const Value& data) {
  for (const Value& item :
       data.get("items") ? data.get("items")->items() : std::span<const Value>{}) {
    auto state = orn::from_value_ref<orn::FullItemStateConnected>(item);
    if (!state) return orn::fail(orn::Error::invalid_data("items: " + state.error().display()));
    const Value* local = item.get("local");
    core.set_item(std::move(*state), !local || local->as_bool().value_or(true));
  }
  return {};
}

orn::Result<void> load_history(orn::testing::FakeHistory& history, const Value& data) {
  for (const Value& record :
       data.get("states") ? data.get("states")->items() : std::span<const Value>{}) {
    const Value* oid = record.get("oid");
    if (oid == nullptr || !oid->as_str()) {
      return orn::fail(orn::Error::invalid_data("states: a record without a text \"oid\""));
    }
    history.add(std::string(*oid->as_str()), record);
  }
  return {};
}

orn::Result<std::vector<std::string>> texts(const Value* list, std::string_view what) {
  std::vector<std::string> out;
  for (const Value& v : list ? list->items() : std::span<const Value>{}) {
    if (!v.as_str())
      return orn::fail(orn::Error::invalid_data(fmt::format("{}: not a text", what)));
    out.emplace_back(*v.as_str());
  }
  return out;
}

orn::Result<void> load_keys(orn::testing::FakeKeyService& keys, const Value& data) {
  for (const Value& entry :
       data.get("keys") ? data.get("keys")->items() : std::span<const Value>{}) {
    const Value* id = entry.get("id");
    const Value* key = entry.get("key");
    if (id == nullptr || !id->as_str() || key == nullptr || !key->as_str()) {
      return orn::fail(
          orn::Error::invalid_data("keys: an entry without a text \"id\" and \"key\""));
    }
    static const Value kNoAcl = Value::map({});
    const Value& acl = entry.get("acl") ? *entry.get("acl") : kNoAcl;
    const Value* acl_id = acl.get("id");
    const Value* admin = acl.get("admin");
    auto write = texts(acl.get("write"), "acl.write");
    auto deny_read = texts(acl.get("deny_read"), "acl.deny_read");
    auto deny_write = texts(acl.get("deny_write"), "acl.deny_write");
    auto from = texts(acl.get("from"), "acl.from");
    for (auto* r : {&write, &deny_read, &deny_write, &from}) {
      if (!*r) return orn::fail(std::move(r->error()));
    }
    keys.add_key(
        std::string(*id->as_str()), std::string(*key->as_str()),
        orn::testing::acl_msgpack(acl_id && acl_id->as_str() ? *acl_id->as_str() : *id->as_str(),
                                  admin && admin->as_bool().value_or(false), *write, *deny_read,
                                  *deny_write, *from));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  orn::rt::process_hygiene();
  if (argc < 2) return usage_error("a role is required");
  const std::string_view role = argv[1];
  if (role == "--help" || role == "-h") {
    fmt::print("{}", kUsage);
    return 0;
  }
  if (role != "core" && role != "history" && role != "keys") {
    return usage_error(fmt::format("unknown role {}", role));
  }
  auto options = orn::testing::parse_double_options(argc, argv, 2,
                                                    role == "core"   ? "orn.core"
                                                    : role == "keys" ? "orn.keys"
                                                                     : "orn.db.default");
  if (!options) return usage_error(options.error());
  const std::string& data = options->data;

  Value contents = Value::map({});
  if (!data.empty()) {
    auto v = orn::testing::read_json_file(data);
    if (!v) {
      fmt::print(stderr, "orn-fake-service: {}\n", v.error().display());
      return 1;
    }
    contents = std::move(*v);
  }
  std::shared_ptr<corvel::RpcHandlers> handlers;
  orn::Result<void> loaded;
  if (role == "core") {
    auto core = std::make_shared<orn::testing::FakeCore>();
    loaded = load_core(*core, contents);
    handlers = core;
  } else if (role == "keys") {
    auto keys = std::make_shared<orn::testing::FakeKeyService>();
    loaded = load_keys(*keys, contents);
    handlers = keys;
  } else {
    auto history = std::make_shared<orn::testing::FakeHistory>();
    loaded = load_history(*history, contents);
    handlers = history;
  }
  if (!loaded) {
    fmt::print(stderr, "orn-fake-service: {}: {}\n", data, loaded.error().display());
    return 1;
  }
  orn::rt::Runtime rt(2);
  return rt.block_on(orn::testing::serve_double("orn-fake-service", options->socket, options->name,
                                                std::move(handlers)));
}
