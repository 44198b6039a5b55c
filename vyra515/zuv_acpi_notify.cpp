// The host's ACPI notifier chain: nothing is ever delivered on this host.
#include "drivers/gpu/drm/vyra/vyra_host_integration.h"

namespace vmod {

int acpi_notifier_register_stub(acpi_notifier*) { return 0; }
int acpi_notifier_unregister_stub(acpi_notifier*) { return 0; }

}  // namespace vmod
