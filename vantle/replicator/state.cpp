/*
 * Builds the session and self-repair records from one client's mailbox settings, both taking the
 * node from the same fallback.
 */
#include "vantle/replicator/state.h"

namespace vantle {

std::string client_node(const std::string& client, const ClientMailboxConfig& config) {
  return config.node.value_or(client);
}

ClientSession client_session(const std::string& client, const ClientMailboxConfig& config,
                             orn::Duration default_timeout) {
  // Filled by position: the order must match the fields of ClientSession.
  return ClientSession{client,          client_node(client, config),
                       config.key_id,   config.interval,
                       config.duration, default_timeout,
                       config.timeout,  config.trusted};
}

SelfRepairJob self_repair_job(const std::string& client, const ClientMailboxConfig& config) {
  // Requires a present `self_repair`; nothing here tests it.
  const SelfRepairConfig& c = *config.self_repair;
  // Each call makes a new permit, so two jobs built for one client would not exclude each other.
  SelfRepairJob job;
  job.history_db_svc = c.history_db_svc;
  job.oid = orn::ValueOrList<orn::OID>(c.oid).into_vec();
  job.repair_interval = c.repair_interval;
  job.range = c.range;
  job.gap = c.gap;
  job.key_id = config.key_id;
  job.node = client_node(client, config);
  return job;
}

}  // namespace vantle
