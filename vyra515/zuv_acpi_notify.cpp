// The host's ACPI notifier chain: nothing is ever delivered on this host.
#include <vyra515/zuv_acpi_notify.h>

namespace vmod {

int acpi_notifier_register_stub(acpi_notifier*) { return 0; }
int acpi_notifier_unregister_stub(acpi_notifier*) { return 0; }

}  // namespace vmod
