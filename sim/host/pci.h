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

// Configuration-space registers of a type 0 header.
namespace pci_reg {
constexpr u32 vendor_id = 0x00;
constexpr u32 device_id = 0x02;
constexpr u32 command = 0x04;
constexpr u32 status = 0x06;
constexpr u32 revision = 0x08;
constexpr u32 class_code = 0x09;  // 3 bytes: programming interface, sub-class, base class
constexpr u32 header_type = 0x0e;
constexpr u32 bar0 = 0x10;
constexpr u32 subsystem_vendor = 0x2c;
constexpr u32 subsystem_id = 0x2e;
constexpr u32 rom = 0x30;
constexpr u32 cap_ptr = 0x34;
constexpr u32 interrupt_line = 0x3c;
constexpr u32 interrupt_pin = 0x3d;
constexpr u32 first_cap = 0x40;  // capabilities live above the header
}  // namespace pci_reg

constexpr u16 pci_cmd_io = 0x0001;
constexpr u16 pci_cmd_memory = 0x0002;
constexpr u16 pci_cmd_bus_master = 0x0004;
constexpr u16 pci_cmd_intx_disable = 0x0400;
constexpr u16 pci_cmd_writable = pci_cmd_io | pci_cmd_memory | pci_cmd_bus_master | pci_cmd_intx_disable;
constexpr u16 pci_status_cap_list = 0x0010;

constexpr u32 pci_bar_io = 0x1;
constexpr u32 pci_bar_mem64 = 0x4;          // type field (bits 1-2) = 2
constexpr u32 pci_bar_prefetchable = 0x8;
constexpr u32 pci_rom_enable = 0x1;
constexpr u32 pci_rom_min_size = 2048;

constexpr u32 pci_config_size = 256;
constexpr u32 pcie_config_size = 4096;       // with a PCI Express capability

constexpr u8 pci_cap_pm = 0x01;
constexpr u8 pci_cap_msi = 0x05;
constexpr u8 pci_cap_express = 0x10;

constexpr u32 pci_class_host_bridge = 0x060000;
constexpr u32 pci_class_isa_bridge = 0x060100;
constexpr u32 pci_class_vga = 0x030000;
constexpr u8 pci_header_multifunction = 0x80;

constexpr u8 pci_devfn(u8 device, u8 function) { return static_cast<u8>(device << 3 | function); }

// Index of the option ROM in BAR arguments and routes.
constexpr int pci_rom_bar = 6;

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
    u16 subsystem_vendor() const;
    u16 subsystem_id() const;
    u8 revision() const;
    u32 class_code() const;  // 24 bits

    // Configuration cycles (size 1, 2 or 4, any alignment; bytes outside
    // the space read all ones and ignore writes).
    virtual u32 config_read(u32 reg, unsigned size);
    virtual void config_write(u32 reg, unsigned size, u32 value);
    u32 config_space_size() const { return has_express_ ? pcie_config_size : pci_config_size; }

    // Set-up.
    void set_ids(u16 vendor, u16 device, u16 subvendor = 0, u16 subdevice = 0);
    void set_subsystem(u16 subvendor, u16 subdevice);
    void set_class(u32 class24, u8 revision);
    void set_header_type(u8 type);  // bit 7: multifunction
    void set_interrupt(u8 line, u8 pin);
    void set_command(u16 value);    // as the firmware left it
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
    void clear_bar(int index);                    // the register reads 0 and decodes nothing
    // The option ROM behind register 0x30 (size: the image rounded up to a
    // power of two, at least 2 KB), at the given address when enabled.
    void set_rom(std::vector<u8> image, u32 address);
    // Whether the firmware copies this function's ROM to the legacy video
    // shadow at 0xC0000 when it is a display function.
    void set_rom_shadow(bool on) { rom_shadow_ = on; }
    bool rom_shadow() const { return rom_shadow_; }
    // Appends a capability to the list (status bit 4 set); returns its
    // offset. `writable` masks the body bytes (empty: read-only); `at` places
    // it (0: after the previous one). A PCI Express capability makes the
    // space 4 KB.
    u8 add_capability(u8 id, const std::vector<u8>& body, const std::vector<u8>& writable = {}, u8 at = 0);
    // RAM that the firmware withholds from the host for this function
    // (graphics stolen memory); reserved from the page pool at boot.
    void reserve_ram(u64 base, u64 size) { reserved_.push_back({base, size}); }
    const std::vector<std::pair<u64, u64>>& reserved_ram() const { return reserved_; }

    // Decoding state.
    bool memory_decode() const;
    bool io_decode() const;
    std::optional<u64> bar_address(int index) const;  // decoded address, if decoding
    u64 bar_size(int index) const;
    bool rom_decode() const;
    u32 rom_address() const;
    const std::vector<u8>& rom() const { return rom_; }

    // Device model hooks. Offsets are within the BAR (bar 6 is the ROM;
    // the default read answers the ROM image there).
    virtual u64 mmio_read(int bar, u64 offset, unsigned size);
    virtual void mmio_write(int bar, u64 offset, unsigned size, u64 value);
    // The RAM page (physical address) behind a page of a RAM-like window,
    // such as the GPU aperture; none for registers.
    virtual std::optional<u64> bar_alias(int bar, u64 offset);
    virtual u32 io_read(int bar, u32 offset, unsigned size);
    virtual void io_write(int bar, u32 offset, unsigned size, u32 value);
    // Plugged into a machine (a device model may schedule events here; an
    // override calls this one first).
    virtual void attached(machine& m);
    // The machine is going away (its scheduler is already gone): events it
    // held for the function are forgotten, not cancelled.
    virtual void detached();

protected:
    machine* machine_ = nullptr;

private:
    friend class pci_bus;

    // A range the function decodes now.
    struct window {
        u64 base;
        u64 size;
        int bar;
        bool operator==(const window&) const = default;
    };

    void write_bytes(u32 reg, unsigned size, u32 value);
    void put(u32 reg, unsigned size, u32 value, u32 writable = 0);
    void update_windows();

    u8 bus_;
    u8 devfn_;
    std::array<u8, pcie_config_size> cfg_{};
    std::array<u8, pcie_config_size> wmask_{};
    std::array<bar_desc, 6> bars_{};
    std::array<bool, 6> upper_half_{};  // the register is the top of a 64-bit BAR
    std::vector<u8> rom_;
    u32 rom_size_ = 0;
    bool rom_shadow_ = false;
    bool has_express_ = false;
    u8 last_cap_ = 0;
    std::vector<std::pair<u32, u32>> caps_;  // [offset, end) of each capability
    std::vector<std::pair<u64, u64>> reserved_;
    std::vector<window> mem_windows_;
    std::vector<window> io_windows_;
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

    // Plays the firmware: withholds the functions' reserved RAM, shadows the
    // video ROM, builds the host's device list and the ACPI tables (after
    // memory and the kernel process exist).
    void boot();

    pci_function* find(u32 bus, u32 devfn) const;
    u32 config_read(u32 bus, u32 devfn, u32 reg, unsigned size);
    void config_write(u32 bus, u32 devfn, u32 reg, unsigned size, u32 value);

    std::optional<pci_route> route_memory(u64 phys) const;
    std::optional<pci_route> route_port(u16 port) const;

    u32 host_list() const { return list_head_; }  // GetPCIList
    u32 acpi_root() const { return acpi_root_; }  // AcpiGetRootPtr (kernel address)
    void set_acpi_root(u32 kernel_addr) { acpi_root_ = kernel_addr; }
    const std::vector<std::shared_ptr<pci_function>>& functions() const { return functions_; }

private:
    void build_host_list();
    void shadow_video_rom();

    machine& m_;
    std::vector<std::shared_ptr<pci_function>> functions_;
    u32 list_head_ = 0;
    u32 acpi_root_ = 0;
};

// The legacy video BIOS shadow that a PC firmware fills.
constexpr u64 video_rom_shadow_phys = 0xc0000;
constexpr u32 video_rom_shadow_size = 128 * 1024;

// An option ROM image: signature 0x55 0xAA, its size in 512-byte units at
// byte 2, the offset of its "PCIR" data structure at 0x18 and that
// structure with the function's ids; `payload` is placed after it. `size` is
// rounded up to 512 bytes; the last byte makes the image sum to 0.
std::vector<u8> make_option_rom(u16 vendor, u16 device, u32 class24, u32 size, const std::vector<u8>& payload = {});

// Standard functions of a PC, with their decoding on as the firmware left
// it (built with the machine descriptions, machines.cpp).
std::shared_ptr<pci_function> make_host_bridge(u16 device_id);
std::shared_ptr<pci_function> make_isa_bridge(u16 device_id);
// An Intel display function at 0:2.0 (configuration space only; the GPU
// model plugs in later): BAR0 registers and GTT, BAR2 aperture, BAR4 ports,
// an option ROM.
std::shared_ptr<pci_function> make_intel_display(u16 device_id);
// The same set-up on a function a GPU model derives from pci_function.
void configure_intel_display(pci_function& f, u16 device_id);

constexpr u16 vendor_intel = 0x8086;

// Where the firmware put the Intel display function's windows.
constexpr u64 intel_gttmmadr = 0xf0000000;  // BAR0: registers and GTT
constexpr u64 intel_gttmmadr_size = 16u << 20;
constexpr u64 intel_gmadr = 0xe0000000;     // BAR2: aperture
constexpr u64 intel_gmadr_size = 256u << 20;
constexpr u16 intel_iobar = 0xf000;         // BAR4
constexpr u32 intel_iobar_size = 64;
constexpr u32 intel_rom_address = 0xf1000000;
constexpr u8 intel_display_irq_line = 11;

// Stolen-memory registers that the firmware sets and locks.
namespace intel_stolen_reg {
constexpr u32 gmch_ctrl = 0x50;      // display word: graphics memory sizes
constexpr u32 bdsm = 0x5c;           // display dword: base of stolen memory
constexpr u32 dsm_base_lo = 0xc0;    // display dword: base of stolen memory (newer parts)
constexpr u32 dsm_base_hi = 0xc4;
constexpr u32 host_ggc = 0x52;       // host bridge word: older graphics control
constexpr u32 host_toud = 0xc4;      // host bridge word: top of used DRAM, 64 KB units
constexpr u32 host_esmramc = 0x9e;   // host bridge byte: TSEG control
constexpr u32 host_tseg_91 = 0x91;   // host bridge byte: TSEG control of older parts
constexpr u32 host_drb_61 = 0x61;    // host bridge byte
constexpr u32 host_drb_63 = 0x63;    // host bridge byte: DRAM row boundary, 32 MB units
constexpr u32 dram_drb_43 = 0x43;    // byte of 0:0.1: DRAM row boundary, 32 MB units
}  // namespace intel_stolen_reg

constexpr u16 gmch_ggms_shift = 6;   // GTT stolen size field, bits 6-7
constexpr u16 gmch_ggms_mask = 0x00c0;

// Values of the stolen-memory registers.
struct intel_stolen_registers {
    u16 gmch_ctrl = 0;
    u32 bdsm = 0;
    u64 dsm_base = 0;    // 0xC0 and 0xC4
    u16 host_ggc = 0;
    u16 host_ggc_writable = 0;  // bits the driver may change (the I830's graphics enable)
    u16 host_toud = 0;
    u8 host_esmramc = 0;
    u8 host_tseg_91 = 0;
    u8 host_drb_61 = 0;
    u8 host_drb_63 = 0;
    u8 dram_drb_43 = 0;  // only with a function at 0:0.1
};
// Writes the values as the firmware left them; `dram` is 0:0.1 if any.
void set_intel_stolen_registers(pci_function& host_bridge, pci_function& display, const intel_stolen_registers& r,
                                pci_function* dram = nullptr);
// The register values that describe stolen memory at [base, base + size)
// on the display's generation (by its device id), keeping the display's
// other GMCH control bits. Throws std::invalid_argument for a device whose
// generation is not known here or a range the generation cannot express.
intel_stolen_registers intel_stolen_for(pci_function& display, u32 base, u32 size);
// Both of the above, and the range withheld from the page pool.
void set_intel_stolen(pci_function& host_bridge, pci_function& display, u32 base, u32 size);

}  // namespace sim
