// The GT's registers as the hardware decodes them: the command streamers'
// own (relative to each engine's MMIO base), the GT-wide reset, fault and
// TLB registers, and the interrupt registers of graphics version 11 on.
#pragma once

#include "host/records.h"

namespace sim::gpu::gtreg {

// ---------------------------------------------------------------------------
// Relative to an engine's MMIO base.

constexpr u32 ring_tail = 0x30;
constexpr u32 ring_head = 0x34;
constexpr u32 ring_start = 0x38;
constexpr u32 ring_ctl = 0x3c;
constexpr u32 psmi_ctl = 0x50;          // sleep messages (masked)
constexpr u32 ipeir = 0x64;             // instruction error: address and header (gen 4 on)
constexpr u32 ipehr = 0x68;
constexpr u32 hws_pga = 0x80;           // status page address (render: physical on the oldest parts)
constexpr u32 hwstam = 0x98;            // status-page write mask of interrupt events
constexpr u32 mi_mode = 0x9c;           // masked
constexpr u32 ring_imr = 0xa8;          // engine interrupt mask (gen 6 to 10)
constexpr u32 eir = 0xb0;               // error identity (write 1 to clear)
constexpr u32 emr = 0xb4;               // error mask
constexpr u32 esr = 0xb8;               // error status
constexpr u32 instpm = 0xc0;            // masked
constexpr u32 reset_ctl = 0xd0;         // masked (gen 8 on)
constexpr u32 ccid = 0x180;             // the context MI_SET_CONTEXT loaded (gen 5 to 7)
constexpr u32 pp_dir_dclv = 0x220;      // gen 6/7 page directory: valid 64 MiB chunks
constexpr u32 pp_dir_base = 0x228;      //   and its place in the GTT (cachelines, bits 31:16)
constexpr u32 elsp = 0x230;             // execlist submit port (gen 8 to 10)
constexpr u32 el_stat_lo = 0x234;
constexpr u32 el_stat_hi = 0x238;       // the running context's ID
constexpr u32 ctx_ctrl = 0x244;         // masked
constexpr u32 pdp_first = 0x270;        // PDP n: low dword at +8n, high at +8n + 4
constexpr u32 pdp_last = 0x28c;
constexpr u32 ring_mode = 0x29c;        // masked
constexpr u32 csb_entry = 0x370;        // context status buffer entries 0-5, 64 bits each
constexpr u32 csb_ptr = 0x3a0;          // masked: write pointer bits 3:0, read pointer bits 11:8
constexpr u32 timestamp = 0x358;        // the CS timestamp, 64 bits
constexpr u32 ctx_timestamp = 0x3a8;
constexpr u32 csb_entry_high = 0x3c0;   // entries 6-11 (gen 11 on)
constexpr u32 predicate_result_1 = 0x41c;
constexpr u32 nonpriv_first = 0x4d0;    // registers a user batch may load: 12 slots
constexpr u32 nonpriv_slots = 12;
constexpr u32 elsq = 0x510;             // execlist submit queue: four dwords (gen 11 on)
constexpr u32 el_ctrl = 0x550;
constexpr u32 gpr_first = 0x600;        // 16 general purpose registers of 64 bits
constexpr u32 gpr_count = 16;
constexpr u32 engine_span = 0x800;      // an engine's register block
// Scaler/format converter locks of the video engines (gen 11 on).
constexpr u32 vcs_sfc_forced_lock = 0x88c;   // bit 0
constexpr u32 vcs_sfc_lock_status = 0x890;   // bit 1 acknowledge, bit 0 in use
constexpr u32 vecs_sfc_usage = 0x2014;       // bit 0
constexpr u32 vecs_sfc_lock_ack = 0x2018;    // bit 0
constexpr u32 vecs_sfc_forced_lock = 0x201c; // bit 0
constexpr u32 vcs_hcp_sfc_usage = 0x2914;    // gen 12: the HCP unit uses the SFC (bit 0)
constexpr u32 gen6_hws_pga = 0x2080;         // graphics version 6

// Bits.
constexpr u32 register_mask = 0x7ffffc;        // a register's offset in a command
constexpr u32 relative_mask = 0xffc;           // ... relative to the engine's block (gen 11 on)
constexpr u32 nonpriv_register = 0x3fffffc;    // the register a non-privileged slot names
constexpr u32 status_index_mask = 0xffc;       // a byte offset into a status page
constexpr u32 page_address = 0xfffff000;
constexpr u32 ring_ctl_valid = 1u << 0;
constexpr u32 ring_ctl_pages = 0x1ff000;     // length in pages - 1
constexpr u32 ring_addr = 0x1ffffc;          // HEAD's byte offset
constexpr u32 ring_tail_addr = 0x1ffff8;
constexpr u32 ring_wrap_shift = 21;          // HEAD's wrap count above the offset
constexpr u32 mi_mode_stop = 1u << 8;
constexpr u32 mi_mode_idle = 1u << 9;
constexpr u32 instpm_sync_flush = 1u << 5;
constexpr u32 instpm_tlb_invalidate = 1u << 9;
constexpr u32 reset_request = 1u << 0;
constexpr u32 reset_ready = 1u << 1;
constexpr u32 reset_catastrophic = 1u << 2;
constexpr u32 mode_gen7_ppgtt = 1u << 9;
constexpr u32 mode_gen8_run_list = 1u << 15;
constexpr u32 mode_gen11_no_legacy = 1u << 3;
constexpr u32 el_ctrl_load = 1u << 0;
constexpr u32 esr_instruction = 1u << 0;      // an unknown or truncated command
constexpr u32 ctx_ctrl_restore_inhibit = 1u << 0;

// Graphics version 7: each engine's status page register, by class.
constexpr u32 gen7_hws_render = 0x4080;
constexpr u32 gen7_hws_video = 0x4180;
constexpr u32 gen7_hws_copy = 0x4280;
constexpr u32 gen7_hws_enhance = 0x4380;

// ---------------------------------------------------------------------------
// GT-wide.

constexpr u32 gdrst = 0x941c;            // gen 6 on: domain reset bits, clear when done
constexpr u32 gdrst_full = 1u << 0;
constexpr u32 gdrst_sfc_first = 1u << 17;
constexpr u32 ilk_gdsr = 0x12ca4;        // gen 5: bit 0 go, bits 2:1 domain (1 render, 3 media)
constexpr u32 pci_gdrst = 0xc0;          // graphics versions 3 and 4, in configuration space

// Page faults the engines met.
constexpr u32 fault_gen8 = 0x4094;       // bit 0 valid, engine bits 14:12, source 10:3, type 2:1
constexpr u32 fault_data0_gen8 = 0x4b10; // address bits 43:12
constexpr u32 fault_data1_gen8 = 0x4b14; // bits 47:44 in 3:0, bit 4 GGTT
constexpr u32 fault_gen12 = 0xcec4;
constexpr u32 fault_data0_gen12 = 0xceb8;
constexpr u32 fault_data1_gen12 = 0xcebc;
// Graphics versions 6 and 7: one per engine class (address | bit 11 GGTT | valid).
constexpr u32 fault_gen6_render = 0x4094;
constexpr u32 fault_gen6_video = 0x4194;
constexpr u32 fault_gen6_copy = 0x4294;
constexpr u32 fault_gen6_enhance = 0x4394;
constexpr u32 fault_valid = 1u << 0;

// TLB invalidation requests, bits that clear when done.
constexpr u32 tlb_gen8_render = 0x4260;
constexpr u32 tlb_gen8_video = 0x4264;   // + 4 per instance
constexpr u32 tlb_gen8_copy = 0x426c;
constexpr u32 tlb_gen8_enhance = 0x4270;
constexpr u32 tlb_gen12_render = 0xced8;
constexpr u32 tlb_gen12_video = 0xcedc;  // masked
constexpr u32 tlb_gen12_enhance = 0xcee0; // masked
constexpr u32 tlb_gen12_copy = 0xcee4;

// Interrupts of graphics version 11 on: two banks of dwords, each bit an
// interrupt source, whose identity a selector write makes readable.
constexpr u32 gt_intr_dw = 0x190018;        // + 4 per bank
constexpr u32 gt_intr_identity = 0x190060; // + 4 per bank
constexpr u32 gt_intr_selector = 0x190070; // + 4 per bank
constexpr u32 gt_enable_render_copy = 0x190030;  // render bits 31:16, copy 15:0
constexpr u32 gt_enable_video = 0x190034;        // video decode 31:16, enhancement 15:0
constexpr u32 gt_enable_guc = 0x190038;
constexpr u32 gt_enable_pm = 0x19003c;
constexpr u32 gt_mask_render = 0x190090;         // render bits 31:16
constexpr u32 gt_mask_copy = 0x1900a0;           // copy bits 31:16
constexpr u32 gt_mask_video = 0x1900a8;          // + 4 per pair: even instance 31:16, odd 15:0
constexpr u32 gt_mask_enhance = 0x1900d0;        // likewise
constexpr u32 gt_mask_guc = 0x1900e8;
constexpr u32 gt_mask_pm = 0x1900ec;
constexpr u32 identity_valid = 1u << 31;

}  // namespace sim::gpu::gtreg
