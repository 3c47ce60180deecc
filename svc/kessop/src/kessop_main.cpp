// orn-kessop, the ADS controller of the node.
#include "orn-sdk/launcher.h"
#include "svc/kessop/src/main.h"

int main() { return orn::service_entry(orn::kInitialRulesKessop, kessop::controller_main); }
