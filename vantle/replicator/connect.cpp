#include "vantle/replicator/connect.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "kst-mailbox/mailbox.h"
#include "orn-common/log.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/utf8.h"
#include "orn-sdk/bus_log.h"
#include "skarn/client.h"
#include "vantle/replicator/server.h"
#include "wendle/mqtt_link.h"

namespace vantle {

namespace {

spdlog::logger& log() {
  static spdlog::logger& l = orn::log::get("orn_vantle::replicator");
  return l;
}

// A trust store is a few certificates; a larger file is no CA file.
constexpr uint64_t kMaxCaFileSize = uint64_t{16} << 20;

// The whole CA file as text, read on the blocking pool.
asio::awaitable<orn::Result<std::string>> read_ca_file(std::string path) {
  // Named first: a capturing lambda inside a co_await expression is miscompiled by GCC 12.
  auto read = [path = std::move(path)]() -> orn::Result<std::string> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return orn::fail(orn::Error::from_errno(errno));
    std::vector<uint8_t> data;
    const int err = kst_mailbox::read_to_end(fd, data, kMaxCaFileSize);
    ::close(fd);
    if (err == EFBIG) {
      return orn::fail(orn::ErrorKind::IOError,
                       fmt::format("CA file {} is larger than {} bytes", path, kMaxCaFileSize));
    }
    if (err != 0) return orn::fail(orn::Error::from_errno(err));
    if (auto bad = orn::check_utf8(data)) return orn::fail(orn::ErrorKind::IOError, bad->display());
    return std::string(data.begin(), data.end());
  };
  co_return co_await orn::rt::blocking(std::move(read));
}

// A host that did not connect: logged, and kept for the console should no host connect.
void unable_to_connect(std::vector<std::string>& failures, std::string_view host,
                       std::string_view why) {
  std::string line = fmt::format("Unable to connect to {}: {}", host, why);
  log().warn("{}", line);
  failures.push_back(std::move(line));
}

// The start fails on the link: why each host did not connect goes to standard error too, before
// the launcher's final "Error: " line, since without ORN_SVC_DEBUG the log reaches only the bus,
// and a console would see nothing but that line. (With it, the lines are on standard error
// already.)
orn::Result<wendle::PubSubPtr> no_working_host(const std::vector<std::string>& failures) {
  if (!orn::console_logging_requested()) {
    for (const auto& f : failures) {
      const std::string line = f + "\n";
      (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
  }
  return orn::fail(orn::ErrorKind::FunctionFailed, "Unable to find working skarn host");
}

asio::awaitable<orn::Result<wendle::PubSubPtr>> connect_skarn(const PubSubConfig& config,
                                                              const std::vector<std::string>& hosts,
                                                              orn::Duration timeout,
                                                              const orn::Initial& initial) {
  std::optional<std::string> ca;
  if (config.ca_certs) {
    auto text = co_await read_ca_file(*config.ca_certs);
    if (!text) co_return orn::fail(std::move(text.error()));
    ca = std::move(*text);
  }
  skarn::Config settings = skarn_settings(config, timeout, std::move(ca));
  std::vector<std::string> failures;
  for (const auto& host : hosts) {
    settings.path = skarn_host_path(host, initial.core.path);
    auto client = co_await skarn::Client::connect(settings);
    if (!client) {
      unable_to_connect(failures, host, client.error().display());
      continue;
    }
    log().info("connected to SKARN server {}", host);
    co_return wendle::PubSubPtr(std::move(*client));
  }
  co_return no_working_host(failures);
}

asio::awaitable<orn::Result<wendle::PubSubPtr>> connect_mqtt(const PubSubConfig& config,
                                                             const std::vector<std::string>& hosts,
                                                             orn::Duration timeout) {
  const wendle::MqttConnectOptions options = mqtt_settings(config, timeout);
  if (options.ca_file) {
    // As for skarn: a trust store that cannot work fails the start before any host is tried.
    auto job = [path = *options.ca_file] { return wendle::check_ca_file(path); };
    if (auto ca = co_await orn::rt::blocking(std::move(job)); !ca) {
      co_return orn::fail(std::move(ca.error()));
    }
  }
  std::vector<std::string> failures;
  for (const auto& host : hosts) {
    auto client = co_await wendle::MqttPubSub::connect(host, options);
    if (!client) {
      // The library refusing to create a client is no fault of this host: no other would do.
      if (client.error().kind == orn::ErrorKind::FunctionFailed) {
        co_return orn::fail(std::move(client.error()));
      }
      unable_to_connect(failures, host, client.error().message.value_or(""));
      continue;
    }
    log().info("connected to MQTT server {}", host);
    co_return wendle::PubSubPtr(std::move(*client));
  }
  co_return no_working_host(failures);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::vector<std::string> pubsub_hosts(const PubSubConfig& config, std::mt19937_64& random) {
  const bool list = std::holds_alternative<std::vector<std::string>>(config.host.v);
  std::vector<std::string> hosts = orn::ValueOrList<std::string>(config.host).into_vec();
  if (list && config.cluster_hosts_randomize) {
    for (size_t i = hosts.size(); i > 1; --i) {
      std::uniform_int_distribution<size_t> pick(0, i - 1);
      std::swap(hosts[i - 1], hosts[pick(random)]);
    }
  }
  return hosts;
}

std::string skarn_host_path(std::string_view host, std::string_view node_dir) {
  const bool socket = ends_with(host, ".sock") || ends_with(host, ".socket");
  if (!socket || host.starts_with('.') || host.starts_with('/')) return std::string(host);
  return std::string(node_dir) + "/" + std::string(host);
}

skarn::Config skarn_settings(const PubSubConfig& config, orn::Duration timeout,
                             std::optional<std::string> tls_ca) {
  skarn::Config c;
  if (config.username) {
    c.user = *config.username;
    c.password = config.password.value_or("");
  }
  c.timeout = timeout.to_chrono();
  c.socket_wait_timeout = std::chrono::seconds(5);
  c.queue_size = static_cast<size_t>(config.queue_size);
  c.tls = tls_ca.has_value();
  c.tls_ca = std::move(tls_ca);
  c.need_data_stream = true;
  return c;
}

wendle::MqttConnectOptions mqtt_settings(const PubSubConfig& config, orn::Duration timeout) {
  auto o = wendle::mqtt_connect_options(config.ping_interval.to_chrono(), timeout.to_chrono(),
                                        config.username, config.password, config.ca_certs);
  o.max_packet = LARGEST_INCOMING_PACKET;
  return o;
}

asio::awaitable<orn::Result<wendle::PubSubPtr>> connect_pubsub(const PubSubConfig& config,
                                                               std::vector<std::string> hosts,
                                                               orn::Duration timeout,
                                                               const orn::Initial& initial) {
  if (config.proto == PubSubProto::Mqtt) co_return co_await connect_mqtt(config, hosts, timeout);
  co_return co_await connect_skarn(config, hosts, timeout, initial);
}

wendle::PubSubRpcConfig pubsub_rpc_config(const PubSubConfig& config, orn::Duration timeout,
                                          const orn::Initial& initial) {
  wendle::PubSubRpcConfig c;
  c.prefix = std::string(kRpcTopicPrefix);
  c.name = initial.system_name;
  c.timeout = timeout.to_chrono();
  c.test_interval = config.ping_interval.to_chrono();
  c.queue_size = static_cast<size_t>(config.queue_size);
  c.qos = config.qos;
  c.unpack_budget = static_cast<size_t>(config.unpack_budget);
  return c;
}

}  // namespace vantle
