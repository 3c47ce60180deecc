// The replicator's pub/sub connection: the configured hosts tried in order until one accepts,
// over skarn or MQTT as `proto` says, and the wendle RPC object on the connected transport (its
// own topic "SVC/VANTLE/NODE/RPC/<system name>", the message loop, the periodic server test).
#pragma once

#include <asio.hpp>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/time_value.h"
#include "orn-sdk/initial.h"
#include "skarn/config.h"
#include "vantle/config.h"
#include "wendle/mqtt_pubsub.h"
#include "wendle/pubsub.h"
#include "wendle/pubsub_rpc.h"

namespace vantle {

// The hosts in the configured order (one text is a list of one); with
// `cluster_hosts_randomize` and a list, shuffled once (Fisher-Yates).
std::vector<std::string> pubsub_hosts(const PubSubConfig& config, std::mt19937_64& random);

// The path a skarn host is connected by: a host ending with ".sock" or ".socket" is a UNIX
// socket, resolved against the node directory unless it starts with "." or "/"; any other host
// (host:port) as it is.
std::string skarn_host_path(std::string_view host, std::string_view node_dir);

// The skarn settings of every host but `path`: the login (a password only with a user name), the
// default timeout, a 5-second wait for a socket file, the queue size, the data stream, and TLS
// with `tls_ca` when a CA text is given.
skarn::Config skarn_settings(const PubSubConfig& config, orn::Duration timeout,
                             std::optional<std::string> tls_ca);

// The MQTT connect options: keep-alive twice `ping_interval` and connect timeout `timeout`, in
// whole seconds, at least 1; credentials only with a user name; TLS against `ca_certs`.
wendle::MqttConnectOptions mqtt_settings(const PubSubConfig& config, orn::Duration timeout);

// Connects to the first host of `hosts` that accepts, logging "Unable to connect to <host>:
// <error>" (warn) for each that does not and "connected to SKARN server <host>" or "connected
// to MQTT server <host>" (info) for the one that does. Errors: IOError when the CA file cannot be
// read (skarn and MQTT) or holds no PEM certificate (MQTT; no host tried); FunctionFailed with the
// library's text when the MQTT client cannot be created (the remaining hosts are not tried);
// FunctionFailed "Unable to find working skarn host" when no host connected (also for MQTT and for
// an empty list), after the line of each host that did not is written to standard error as well,
// unless the log goes there already (ORN_SVC_DEBUG).
asio::awaitable<orn::Result<wendle::PubSubPtr>> connect_pubsub(const PubSubConfig& config,
                                                               std::vector<std::string> hosts,
                                                               orn::Duration timeout,
                                                               const orn::Initial& initial);

// The settings of the RPC object: prefix "SVC/VANTLE/NODE/RPC/", the system name, the default
// timeout, the server test every `ping_interval`, the data channel of `queue_size`, `qos`, the
// budget of unpacked request bodies `unpack_budget`.
wendle::PubSubRpcConfig pubsub_rpc_config(const PubSubConfig& config, orn::Duration timeout,
                                          const orn::Initial& initial);

}  // namespace vantle
