// The driver's load and teardown: one matched PCI device brought up to a
// registered driver and taken down again, and the module start that binds
// it through the PCI driver.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct pci_id_row;
struct vyra_device;
struct zuv_pci_dev;

// The load sequence: 0 or a negative error, after which everything the
// load set up is undone again ("Device initialization failed (%d)").
[[nodiscard]] int vyra_driver_load(zuv_pci_dev* pdev, const pci_id_row* match);
// Removal, shutdown; the common tail of a failed load and a final release.
void vyra_driver_unload(vyra_device* dev);
void vyra_driver_quiesce_at_shutdown(vyra_device* dev);
void vyra_driver_release_early_state(vyra_device* dev);
// Clears the MCHBAR enable this load set, and detaches its window.
void vyra_mchbar_release(vyra_device* dev);
// Every encoder's suspend hook, under all modeset locks.
void vyra_encoders_suspend_all(vyra_device* dev);

// The PCI driver's entries and its registration.
[[nodiscard]] int vyra_pci_probe_entry(zuv_pci_dev* pdev, const pci_id_row* match);
void vyra_pci_remove_entry(zuv_pci_dev* pdev);
void vyra_pci_shutdown_entry(zuv_pci_dev* pdev);
[[nodiscard]] int vyra_pci_driver_attach();
void vyra_pci_driver_detach();
// Whether the comma-separated hexadecimal ids of list ("*": all) name
// device_id.
bool vyra_force_probe_matches(u16 device_id, const char* list);

// Rows of the module start's table whose start ran to completion, or the
// row that stopped it early.
extern u32 init_funcs_reached;
// The stop functions of those rows, last first.
void vyra_module_exit();

// Tests: the load step that fails with -ENODEV instead of running (the
// device copy's `inject_probe_failure`, 0: none) is also reported here.
inline constexpr u32 vyra_load_step_count = 45;

}  // namespace vmod
