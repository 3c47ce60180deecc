// orn-vantle, the replication service of the node.
#include "orn-sdk/launcher.h"
#include "vantle/service.h"

int main() { return orn::service_entry(orn::kInitialRulesVantle, vantle::run_service); }
