// orn-vantle with the replicator mode let through (see run_service_with_replicator).
#include "orn-sdk/launcher.h"
#include "vantle/service.h"

int main() {
  return orn::service_entry(orn::kInitialRulesVantle, vantle::run_service_with_replicator);
}
