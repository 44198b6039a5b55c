// What the hardware of each Intel GPU generation looks like from the
// outside: where its registers and page tables sit in BAR 0, its forcewake
// domains, interrupt register layout, power-well request registers, counters
// and steering. One row per product family, chosen by PCI device id.
#pragma once

#include "host/records.h"

#include <span>
#include <vector>

namespace sim::gpu {

// The product families, parsed once from the device id: the model asks
// which family it runs as through this, never through the name.
enum class platform_kind : u8 {
    i830, i845g, i85x, i865g, vyrag, vyragm, i945g, i945gm, g33, pineview, g45, gm45, i965g, i965gm,
    ironlake, sandybridge, ivybridge, valleyview, cherryview, haswell, broadwell,
    skylake, broxton, geminilake, kabylake, coffeelake, cometlake,
    icelake, elkhartlake, jasperlake, tigerlake, rocketlake, alderlake_s, alderlake_p,
};

enum class irq_layout : u8 {
    none,   // no interrupts modelled
    gmch,   // one main bank with PIPESTAT and port hot-plug status behind it (gen 3, 4)
    ilk,    // DE, GT, PM and south banks; DE IER bit 31 is the master (gen 5-7)
    gen8,   // a master control over DE pipe, port, misc, PCU, GT and south banks
    gen11,  // a graphics master over a display master, GU misc and the above
    vlv,    // VALLEYVIEW/CHERRYVIEW: a master enable over the display bank with PIPESTAT behind it
};

enum class pte_format : u8 {
    legacy,  // 32-bit, address bits 35:32 in bits 7:4 (gen 4 and 5)
    gen6,    // 32-bit, address bits 39:32 in bits 11:4 (gen 6, 7)
    gen8,    // 64-bit (gen 8 and later)
};

enum class fw_layout : u8 {
    none,
    snb,   // render 0xa18c / 0x130090
    ivb,   // render 0xa188 / 0x130040, or the legacy pair when MT is absent
    hsw,   // render 0xa188 / 0x130044
    gen9,  // render, blitter, media
    gen11, // render, blitter, one pair per video engine
    vlv,   // render 0x1300b0 / 0x1300b4, media 0x1300b8 / 0x1300bc
};

enum class well_layout : u8 {
    none,
    hsw,   // request bit 31, state bit 30 in 0x45400-0x4540c
    gen9,  // request bit 2n+1, state bit 2n in 0x45400-0x4540c
    gen11, // as gen9, plus AUX (0x45440) and DDI (0x45450) sets
};

// Gen 2 keeps its registers in BAR 1 (BAR 0 is the aperture); gen 3 in
// BAR 0 with the aperture in BAR 2 and the page table in BAR 3; later
// parts share BAR 0 between registers and page table.
struct platform {
    const char* name;     // as messages and generated tables show it
    platform_kind kind;
    u16 id;
    u16 id_mask;
    u8 gen;               // graphics version
    u8 display_ver;
    u8 pipes;
    irq_layout irq;
    pte_format pte;
    fw_layout fw;
    well_layout wells;
    u32 bar0_size;        // of the register BAR
    u32 gtt_offset;       // of the page table inside it (its size: none there)
    u32 mmio_end;         // offsets from here to the page table decode nothing
    u64 timestamp_hz;     // render engine timestamp (0x2358)
    u8 vd_mask;           // video decode engines present (gen 11 and later)
    u8 ve_mask;           // video enhancement engines present
    bool fpga_dbg;        // unclaimed accesses flag FPGA_DBG
    bool gt_fifo;         // gen 6/7 GT write FIFO
    bool pch_event_ivb;   // south event is DE bit 28 (IVB, HSW) instead of bit 21
    bool lp;              // a low-power part (no CD-clock pcode handshake)
};

// The row for a device id, or nullptr for a device that is not an Intel GPU
// this model knows.
const platform* find_platform(u16 device_id);
// Every row, in table order.
std::span<const platform> all_platforms();

// Registers the model answers, by name.
namespace reg {
constexpr u32 fpga_dbg = 0x42300;
constexpr u32 fpga_dbg_unclaimed = 1u << 31;
constexpr u32 vlv_claim = 0x182028;      // VALLEYVIEW/CHERRYVIEW unclaimed-access flags
constexpr u32 vlv_claim_flags = 0x1ffff;
constexpr u32 vlv_claim_clear = 1u << 31;
constexpr u32 fuse_strap = 0x42014;
constexpr u32 gtfifodbg = 0x120000;
constexpr u32 gtfifoctl = 0x120008;
constexpr u32 gtfifo_free_mask = 0x7f;
constexpr u32 ecobus = 0xa180;
constexpr u32 ecobus_mt_forcewake = 1u << 5;
constexpr u32 mcr_selector = 0xfdc;
constexpr u32 timestamp_lo = 0x2358;
constexpr u32 timestamp_hi = 0x235c;
constexpr u32 pcode_mailbox = 0x138124;
constexpr u32 pcode_data0 = 0x138128;
constexpr u32 pcode_data1 = 0x13812c;
constexpr u32 pcode_ready = 1u << 31;
constexpr u32 pgtbl_ctl = 0x2020;
// The render command streamer's ring buffer registers: tail, head, start
// and control.
constexpr u32 rcs_ring_first = 0x2030;
constexpr u32 rcs_ring_last = 0x203f;
constexpr u32 gen6_stolen_reserved = 0x1082c0;  // 64 bits on versions 11 and 12
// The memory interface's own registers (graphics version 8 on): L3
// arbitration, the arbiter's 64 KiB page field, the GTT cache, the private
// page attribute tables.
constexpr u32 gam_first = 0x4000;
constexpr u32 gam_last = 0x4fff;
// Fence registers: 32-bit ones of versions 2 and 3 (the second bank of
// version 3 from fence 8), 64-bit ones of versions 4 and 5 and from 6 on.
constexpr u32 fence_830_first = 0x2000;
constexpr u32 fence_945_8_first = 0x3000;
constexpr u32 fence_965_first = 0x3000;
constexpr u32 fence_gen6_first = 0x100000;
constexpr u32 tile_ctl = 0x101000;
constexpr u32 pwr_well_ctl_first = 0x45400;   // BIOS, driver, KVMr, debug
constexpr u32 pwr_well_aux_first = 0x45440;
constexpr u32 pwr_well_ddi_first = 0x45450;
constexpr u32 pipestat_a = 0x70024;
constexpr u32 pipe_stride = 0x1000;
constexpr u32 gen7_err_int = 0x44040;      // display version 7 FIFO underruns (write 1 to clear)
constexpr u32 port_hotplug_en = 0x61110;
constexpr u32 port_hotplug_stat = 0x61114;
constexpr u32 pch_port_hotplug = 0xc4030;
constexpr u32 de_hpd_tc_status = 0x44038;
constexpr u32 masked_write_select = 0xffff0000;
}  // namespace reg

// Forcewake request and acknowledge registers of one domain.
struct fw_domain {
    const char* name;
    u32 request;
    u32 ack;
};
std::vector<fw_domain> forcewake_domains(const platform& p);

// Address ranges that multicast registers live in (their reads answer from
// the instance the steering selector names).
struct mcr_range {
    u32 first, last;
};
std::vector<mcr_range> steered_ranges(const platform& p);

}  // namespace sim::gpu
