// Temporary: minimal PCI so the machine boots; replaced by the PCI model.
#include "pci.h"

#include "machine.h"

namespace sim {

pci_function::pci_function(u8 bus, u8 device, u8 function) : bus_(bus), devfn_(static_cast<u8>(device << 3 | function)) {}
pci_function::~pci_function() = default;
u16 pci_function::vendor_id() const { return static_cast<u16>(cfg_[0] | cfg_[1] << 8); }
u16 pci_function::device_id() const { return static_cast<u16>(cfg_[2] | cfg_[3] << 8); }
u32 pci_function::class_code() const { return cfg_[9] | cfg_[10] << 8 | cfg_[11] << 16; }
u32 pci_function::config_read(u32 reg, unsigned size)
{
    u32 v = 0;
    for (unsigned i = 0; i < size; i++)
        v |= static_cast<u32>(cfg_[(reg + i) & 0xfff]) << (8 * i);
    return v;
}
void pci_function::config_write(u32, unsigned, u32) {}
void pci_function::set_ids(u16 vendor, u16 device, u16, u16)
{
    cfg_[0] = vendor & 0xff, cfg_[1] = vendor >> 8, cfg_[2] = device & 0xff, cfg_[3] = device >> 8;
}
void pci_function::set_class(u32 class24, u8 revision)
{
    cfg_[8] = revision, cfg_[9] = class24 & 0xff, cfg_[10] = (class24 >> 8) & 0xff, cfg_[11] = class24 >> 16;
}
void pci_function::set_header_type(u8) {}
void pci_function::set_interrupt(u8, u8) {}
void pci_function::set_config(u32, unsigned, u32, u32) {}
void pci_function::set_bar(int, const bar_desc&) {}
void pci_function::set_rom(std::vector<u8>, u32) {}
u8 pci_function::add_capability(u8, const std::vector<u8>&) { return 0; }
bool pci_function::memory_decode() const { return false; }
bool pci_function::io_decode() const { return false; }
std::optional<u64> pci_function::bar_address(int) const { return std::nullopt; }
u64 pci_function::bar_size(int) const { return 0; }
bool pci_function::rom_decode() const { return false; }
u32 pci_function::rom_address() const { return 0; }
u64 pci_function::mmio_read(int, u64, unsigned) { return ~0ull; }
void pci_function::mmio_write(int, u64, unsigned, u64) {}
std::optional<u64> pci_function::bar_alias(int, u64) { return std::nullopt; }
u32 pci_function::io_read(int, u32, unsigned) { return ~0u; }
void pci_function::io_write(int, u32, unsigned, u32) {}
void pci_function::attached(machine& m) { machine_ = &m; }

pci_bus::pci_bus(machine& m, std::vector<std::shared_ptr<pci_function>> functions) : m_(m), functions_(std::move(functions)) {}
pci_bus::~pci_bus() = default;
void pci_bus::boot() {}
pci_function* pci_bus::find(u32 bus, u32 devfn) const
{
    for (auto& f : functions_)
        if (f->bus() == bus && f->devfn() == devfn)
            return f.get();
    return nullptr;
}
u32 pci_bus::config_read(u32 bus, u32 devfn, u32 reg, unsigned size)
{
    pci_function* f = find(bus, devfn);
    return f ? f->config_read(reg, size) : (size == 4 ? ~0u : (1u << (8 * size)) - 1);
}
void pci_bus::config_write(u32 bus, u32 devfn, u32 reg, unsigned size, u32 value)
{
    if (pci_function* f = find(bus, devfn))
        f->config_write(reg, size, value);
}
std::optional<pci_route> pci_bus::route_memory(u64) const { return std::nullopt; }
std::optional<pci_route> pci_bus::route_port(u16) const { return std::nullopt; }

}  // namespace sim
