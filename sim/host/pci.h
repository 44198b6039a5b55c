// PCI from the hardware's side: functions with configuration space and
// BARs, the bus that routes configuration cycles, memory and port accesses
// to them, and the host's list of devices (GetPCIList).
#pragma once

#include "records.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class machine;

// One PCI function. Configuration registers are declared with a reset value
// and a mask of writable bits; BARs answer the sizing sequence as hardware
// does (writing all ones reads back the size mask). Device models derive
// from it and override the window and port hooks.
class pci_function {
public:
    pci_function(u8 bus, u8 device, u8 function);
    virtual ~pci_function();

    u8 bus() const { return bus_; }
    u8 devfn() const { return devfn_; }
    u16 vendor_id() const;
    u16 device_id() const;
    u32 class_code() const;  // 24 bits

    // Configuration cycles (size 1, 2 or 4; a register outside the space
    // reads all ones).
    virtual u32 config_read(u32 reg, unsigned size);
    virtual void config_write(u32 reg, unsigned size, u32 value);

    // Set-up.
    void set_ids(u16 vendor, u16 device, u16 subvendor = 0, u16 subdevice = 0);
    void set_class(u32 class24, u8 revision);
    void set_header_type(u8 type);  // bit 7: multifunction
    void set_interrupt(u8 line, u8 pin);
    // A register with its reset value and writable bits (bytes outside the
    // configured ones read 0 and ignore writes).
    void set_config(u32 reg, unsigned size, u32 value, u32 writable = 0);

    enum class bar_kind { mem32, mem64, io };
    struct bar_desc {
        bar_kind kind = bar_kind::mem32;
        u64 size = 0;  // a power of two
        bool prefetchable = false;
        u64 address = 0;  // assigned by the firmware
    };
    void set_bar(int index, const bar_desc& d);  // a 64-bit BAR takes index + 1 too
    // The option ROM behind register 0x30 (size: the image rounded up to a
    // power of two, at least 2 KB), at the given address when enabled.
    void set_rom(std::vector<u8> image, u32 address);
    // Appends a capability to the list (status bit 4 set); returns its offset.
    u8 add_capability(u8 id, const std::vector<u8>& body);

    // Decoding state.
    bool memory_decode() const;
    bool io_decode() const;
    std::optional<u64> bar_address(int index) const;  // decoded address, if decoding
    u64 bar_size(int index) const;
    bool rom_decode() const;
    u32 rom_address() const;
    const std::vector<u8>& rom() const { return rom_; }

    // Device model hooks. Offsets are within the BAR (bar 6 is the ROM).
    virtual u64 mmio_read(int bar, u64 offset, unsigned size);
    virtual void mmio_write(int bar, u64 offset, unsigned size, u64 value);
    // The RAM page (physical address) behind a page of a RAM-like window,
    // such as the GPU aperture; none for registers.
    virtual std::optional<u64> bar_alias(int bar, u64 offset);
    virtual u32 io_read(int bar, u32 offset, unsigned size);
    virtual void io_write(int bar, u32 offset, unsigned size, u32 value);
    // Plugged into a machine (a device model may schedule events here).
    virtual void attached(machine& m);

protected:
    machine* machine_ = nullptr;

private:
    friend class pci_bus;
    u8 bus_;
    u8 devfn_;
    std::array<u8, 4096> cfg_{};
    std::array<u8, 4096> wmask_{};
    std::array<bar_desc, 6> bars_{};
    std::array<u32, 6> bar_reg_{};  // current register values
    std::vector<u8> rom_;
    u32 rom_size_ = 0;
    u32 rom_reg_ = 0;
    u8 last_cap_ = 0;
};

// A decoded memory or port access.
struct pci_route {
    pci_function* fn;
    int bar;  // 0-5, 6 for the ROM
    u64 offset;
};

class pci_bus {
public:
    pci_bus(machine& m, std::vector<std::shared_ptr<pci_function>> functions);
    ~pci_bus();

    // Builds the host's device list and the ACPI tables (after memory exists).
    void boot();

    pci_function* find(u32 bus, u32 devfn) const;
    u32 config_read(u32 bus, u32 devfn, u32 reg, unsigned size);
    void config_write(u32 bus, u32 devfn, u32 reg, unsigned size, u32 value);

    std::optional<pci_route> route_memory(u64 phys) const;
    std::optional<pci_route> route_port(u16 port) const;

    u32 host_list() const { return list_head_; }  // GetPCIList
    u32 acpi_root() const { return acpi_root_; }  // AcpiGetRootPtr (kernel address)
    const std::vector<std::shared_ptr<pci_function>>& functions() const { return functions_; }

private:
    machine& m_;
    std::vector<std::shared_ptr<pci_function>> functions_;
    u32 list_head_ = 0;
    u32 acpi_root_ = 0;
};

// Standard functions of a PC.
std::shared_ptr<pci_function> make_host_bridge(u16 device_id);
std::shared_ptr<pci_function> make_isa_bridge(u16 device_id);
// An Intel display function at 0:2.0 (configuration space only; the GPU
// model plugs in later): BAR0 registers and GTT, BAR2 aperture, BAR4 ports,
// an option ROM.
std::shared_ptr<pci_function> make_intel_display(u16 device_id);

}  // namespace sim
