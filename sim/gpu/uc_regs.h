// The registers of the GT's microcontrollers as the hardware decodes them:
// WOPCM partition, the firmware DMA engine, the GuC's status, scratch and
// doorbell registers, the HuC's verdict, and the message headers the GuC
// speaks on its MMIO and CT channels.
#pragma once

#include "host/records.h"

namespace sim::gpu::ucreg {

// WOPCM partition: write-once, locked by the first write.
constexpr u32 guc_wopcm_size = 0xc050;        // size bits 31:12, lock bit 0
constexpr u32 dma_guc_wopcm_offset = 0xc340;  // offset bits 31:14, valid bit 0, HuC agent bit 1
constexpr u32 wopcm_size_mask = 0xfffff000;
constexpr u32 wopcm_offset_mask = 0xffffc000;
constexpr u32 wopcm_locked = 1u << 0;
constexpr u32 wopcm_huc_agent = 1u << 1;
constexpr u32 wopcm_bytes_gen9 = 1u << 20;
constexpr u32 wopcm_bytes_gen11 = 2u << 20;

// Firmware DMA.
constexpr u32 dma_src_lo = 0xc300;
constexpr u32 dma_src_hi = 0xc304;
constexpr u32 dma_dst_lo = 0xc308;
constexpr u32 dma_dst_hi = 0xc30c;
constexpr u32 dma_size = 0xc310;
constexpr u32 dma_ctrl = 0xc314;              // masked
constexpr u32 dma_dst_space_wopcm = 0x70000;  // destination high: the WOPCM address space
constexpr u32 dma_start = 1u << 0;
constexpr u32 dma_guc_image = 1u << 4;        // the GuC's image, relative to its region
constexpr u32 dma_huc_image = 1u << 9;        // the HuC's image, at a WOPCM offset

// GuC status: MIA reset bit 0, boot ROM 7:1, uKernel 15:8, MIA core 18:16,
// authentication 31:30.
constexpr u32 guc_status = 0xc000;
constexpr u32 status_mia_reset = 1u << 0;
constexpr u32 status_bootrom_shift = 1;
constexpr u32 status_ukernel_shift = 8;
constexpr u32 status_mia_shift = 16;
constexpr u32 status_auth_shift = 30;
constexpr u32 bootrom_verifying = 0x08;
constexpr u32 bootrom_jumped = 0x76;
constexpr u32 bootrom_bad_signature = 0x50;
constexpr u32 ukernel_starting = 0x10;
constexpr u32 ukernel_init = 0x20;
constexpr u32 ukernel_low_power_ready = 0x30;  // ready while the MIA core idles
constexpr u32 ukernel_exception = 0x70;
constexpr u32 ukernel_ready = 0xf0;
constexpr u32 mia_running = 1;
constexpr u32 auth_passed = 1;
constexpr u32 auth_failed = 2;

// Soft scratch 0-15: boot parameters in 1-14, the exception's instruction
// pointer in 13, GuC-to-host message bits in 15; 0-3 are the MMIO send
// registers before graphics version 11.
constexpr u32 soft_scratch = 0xc180;
constexpr u32 soft_scratch_count = 16;
constexpr u32 scratch_eip = soft_scratch + 4 * 13;
constexpr u32 scratch_host_message = soft_scratch + 4 * 15;
constexpr u32 rsa_scratch = 0xc200;           // 64 dwords of the image's signature
constexpr u32 rsa_dwords = 64;
constexpr u32 send_gen11 = 0x190240;          // MMIO send registers 0-3 from version 11
constexpr u32 send_count = 4;
constexpr u32 doorbell_gen9 = 0xc4c8;
constexpr u32 doorbell_gen11 = 0x1901f0;

// Written by the loader before an upload.
constexpr u32 shim_control = 0xc064;
constexpr u32 gt_pm_config = 0x13816c;
constexpr u32 gt_pm_config_lp = 0x138140;
constexpr u32 dop_clock_gate = 0x9424;
constexpr u32 guc_args_a178 = 0xa178;

// The HuC's verdict.
constexpr u32 huc_status_gen11 = 0xc1dc;     // bit 0
constexpr u32 huc_status_gen9 = 0xd3b0;      // bit 7
constexpr u32 huc_verified_gen11 = 1u << 0;
constexpr u32 huc_verified_gen9 = 1u << 7;

// GT reset domain of the GuC.
constexpr u32 gdrst_guc_gen9 = 1u << 5;
constexpr u32 gdrst_guc_gen11 = 1u << 3;

// Message headers (MMIO and CT): origin bit 31, type 30:28; requests carry
// the action in 15:0, replies their data in 27:0, failures the code in 15:0
// and a hint in 27:16.
constexpr u32 origin_guc = 1u << 31;
constexpr u32 type_shift = 28;
constexpr u32 type_request = 0, type_event = 1, type_busy = 3, type_retry = 5, type_failure = 6, type_success = 7;
constexpr u32 action_mask = 0xffff;
constexpr u32 data_mask = 0x0fffffff;

// CT: the header before each message, the descriptor's dwords and status.
constexpr u32 ct_fence_shift = 16;
constexpr u32 ct_format_shift = 12;
constexpr u32 ct_len_mask = 0xff;
constexpr u32 desc_head = 0, desc_tail = 1, desc_status = 2;
constexpr u32 ct_status_overflow = 1u << 0;   // an index outside the ring
constexpr u32 ct_status_underflow = 1u << 1;  // a message runs past the tail
constexpr u32 ct_type_h2g = 0, ct_type_g2h = 1;

// Actions.
namespace action {
constexpr u32 host_message = 0x0000;
constexpr u32 log_flush_done = 0x0030;
constexpr u32 log_control = 0x0040;
constexpr u32 log_flush = 0x0302;
constexpr u32 update_policies = 0x0506;
constexpr u32 schedule_context = 0x1000;
constexpr u32 set_sched_mode = 0x1001;
constexpr u32 sched_mode_done = 0x1002;
constexpr u32 set_priority = 0x1005;
constexpr u32 set_preempt_timeout = 0x1007;
constexpr u32 context_reset = 0x1008;
constexpr u32 engine_failure = 0x1009;
constexpr u32 slpc_request = 0x3003;
constexpr u32 rc_control = 0x3004;
constexpr u32 huc_auth = 0x4000;
constexpr u32 register_context = 0x4502;
constexpr u32 deregister_context = 0x4503;
constexpr u32 register_ctb = 0x4505;
constexpr u32 deregister_ctb = 0x4506;
constexpr u32 deregister_done = 0x4600;
constexpr u32 reset_client = 0x5507;
}  // namespace action

// Failure codes the GuC answers with.
constexpr u32 error_unknown_action = 0x30;
constexpr u32 error_invalid_params = 0x31;
constexpr u32 error_not_registered = 0x32;
constexpr u32 error_busy_state = 0x33;

// SLPC events (event id << 8 | argument count) and the shared data.
constexpr u32 slpc_reset = 0x002;
constexpr u32 slpc_query = 0x502;
constexpr u32 slpc_set_param = 0x602;
constexpr u32 slpc_state = 0x04;
constexpr u32 slpc_state_running = 3;
constexpr u32 slpc_task_flags = 0x80;
constexpr u32 slpc_max_freq = 0x84;
constexpr u32 slpc_min_freq = 0x85;
constexpr u32 slpc_size = 0x00;
constexpr u32 slpc_shared_bytes = 0x2000;
constexpr u32 slpc_override_bits = 0xc0;
constexpr u32 slpc_override_values = 0xe0;
constexpr u32 slpc_params = 256;
constexpr u32 slpc_state_resetting = 2;
constexpr u32 slpc_state_error = 5;
constexpr u32 slpc_gtperf_active = 1u << 0;
constexpr u32 slpc_param_min_mhz = 6;
constexpr u32 slpc_param_max_mhz = 7;
constexpr u32 boot_feature_param = 2;         // boot parameter with the feature flags
constexpr u32 boot_feature_slpc = 1u << 2;

// The log-control word: logging on, verbosity 7:4, default logging.
constexpr u32 log_control_known = 0x1f1;

// The frequency limits the GT offers (50 MHz units: RP0 7:0, RP1 15:8,
// RPn 23:16), and the doorbells per SQIDI less one (23:16, version 12 on).
constexpr u32 rp_limits = 0x145998;
constexpr u32 doorbells_per_sqidi = 0xd08;

// The ADS: register-set table (16 classes x 32 instances of {address,
// count}), the pointers behind it, the policies, the engine information,
// then the register lists (12 bytes an entry).
namespace ads {
constexpr u32 classes = 16;
constexpr u32 instances = 32;
constexpr u32 regset_table = 0x0000;
constexpr u32 policies_ptr = 0x1004;
constexpr u32 system_info_ptr = 0x1008;
constexpr u32 golden_addr = 0x1014;
constexpr u32 golden_size = 0x1054;
constexpr u32 private_ptr = 0x1094;
constexpr u32 policies = 0x10d4;
constexpr u32 dpc_promote_time = 0x40;  // within the policies
constexpr u32 policies_valid = 0x44;
constexpr u32 max_work_items = 0x48;
constexpr u32 global_flags = 0x4c;
constexpr u32 system_info = 0x1134;
constexpr u32 engine_masks = 0x200;      // within the engine information
constexpr u32 generic_info = 0x240;
constexpr u32 header_bytes = 0x13b4;
constexpr u32 reg_bytes = 12;
constexpr u32 no_instance = 0x20;
}  // namespace ads

// Context descriptor fields the GuC reads at registration.
constexpr u32 ctx_desc_bytes = 128;
constexpr u32 ctx_desc_lrc = 0;
constexpr u32 ctx_desc_engines = 12;
constexpr u32 ctx_desc_class = 16;
constexpr u32 ctx_desc_band = 20;
constexpr u32 ctx_desc_preempt_timeout = 44;  // microseconds, 0: none
constexpr u32 guc_ids = 65535;

}  // namespace sim::gpu::ucreg
