// Exports for the PCI bus and the ACPI root pointer.
#include "exports.h"

#include "machine.h"
#include "memory.h"
#include "pci.h"
#include "sched.h"

using namespace sim;

extern "C" {

pci_entry* GetPCIList()
{
    machine& m = host::call();
    u32 head = m.pci().host_list();
    return head ? reinterpret_cast<pci_entry*>(memory::ptr(head)) : nullptr;
}

// The host passes bus, device-function and register through unmasked: a
// register beyond the function's space, or a bus or function that does not
// exist, reads all ones.
u8 PciRead8(u32 bus, u32 devfn, u32 reg)
{
    machine& m = host::call();
    return static_cast<u8>(m.pci().config_read(bus, devfn, reg, 1));
}

u16 PciRead16(u32 bus, u32 devfn, u32 reg)
{
    machine& m = host::call();
    return static_cast<u16>(m.pci().config_read(bus, devfn, reg, 2));
}

u32 PciRead32(u32 bus, u32 devfn, u32 reg)
{
    machine& m = host::call();
    return m.pci().config_read(bus, devfn, reg, 4);
}

void PciWrite8(u32 bus, u32 devfn, u32 reg, u8 value)
{
    machine& m = host::call();
    m.pci().config_write(bus, devfn, reg, 1, value);
}

void PciWrite16(u32 bus, u32 devfn, u32 reg, u16 value)
{
    machine& m = host::call();
    m.pci().config_write(bus, devfn, reg, 2, value);
}

void PciWrite32(u32 bus, u32 devfn, u32 reg, u32 value)
{
    machine& m = host::call();
    m.pci().config_write(bus, devfn, reg, 4, value);
}

void* AcpiGetRootPtr()
{
    machine& m = host::call();
    u32 root = m.pci().acpi_root();
    return root ? memory::ptr(root) : nullptr;
}

}  // extern "C"
