// The PCI ids the driver binds to, each pointing at its device_info_record.
#pragma once

#include <vantu/pci_ids.h>

namespace vmod {

inline constexpr usize vyra_pci_id_count = 300;

// vyra_pci_id_count rows, oldest platform first, then the all-zero end
// row. The first matching row wins, so the one id listed twice (0x016a)
// has its subsystem-specific row first.
extern const pci_id_row vyra_pci_id_table[vyra_pci_id_count + 1];

}  // namespace vmod
