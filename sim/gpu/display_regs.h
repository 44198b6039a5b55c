// The display engine's registers as the hardware decodes them: offsets of
// the pipes, transcoders, planes and cursors (relative to the block of pipe
// or transcoder A), clocks and PLLs, power, ports, the panel power
// sequencer, the backlight and hot-plug, with the bits the model acts on.
#pragma once

#include "platform.h"

namespace sim::gpu::dreg {

// A register with its name in the trace.
struct named_reg {
    u32 offset;
    const char* name;
};

// Transcoder block (0x60000 + transcoder offset).
constexpr u32 trans_htotal = 0x00;
constexpr u32 trans_hblank = 0x04;
constexpr u32 trans_hsync = 0x08;
constexpr u32 trans_vtotal = 0x0c;
constexpr u32 trans_vblank = 0x10;
constexpr u32 trans_vsync = 0x14;
constexpr u32 pipesrc = 0x1c;
constexpr u32 bclrpat = 0x20;
constexpr u32 vsyncshift = 0x28;
constexpr u32 data_m1 = 0x30;
constexpr u32 data_n1 = 0x34;
constexpr u32 data_m2 = 0x38;
constexpr u32 data_n2 = 0x3c;
constexpr u32 link_m1 = 0x40;
constexpr u32 link_n1 = 0x44;
constexpr u32 link_m2 = 0x48;
constexpr u32 link_n2 = 0x4c;
constexpr u32 ddi_func_ctl = 0x400;
constexpr u32 ddi_func_ctl2 = 0x404;
// Variable refresh (display version 12 and later): control, the vertical
// totals (minus one) and the push whose send bit (30) clears itself.
constexpr u32 trans_vrr_ctl = 0x420;
constexpr u32 trans_vrr_vmax = 0x424;
constexpr u32 trans_vrr_vmin = 0x434;
constexpr u32 trans_vrr_flipline = 0x438;
constexpr u32 trans_push = 0xa70;
constexpr u32 trans_push_send = 1u << 30;
constexpr u32 msa_misc = 0x410;
// Data island packets of DDI transcoders: the control, the GCP value and
// one buffer per packet kind (dwords, header bytes in the first).
constexpr u32 dip_ctl = 0x200;
constexpr u32 dip_gcp = 0x210;
struct dip_buffer {
    u32 offset;
    u32 enable;      // its bit in dip_ctl
    u32 dwords;
    const char* name;
};
constexpr dip_buffer dip_buffers[] = {
    {0x220, 1u << 12, 8, "VIDEO_DIP_AVI_DATA"},  {0x260, 1u << 8, 8, "VIDEO_DIP_VS_DATA"},
    {0x2a0, 1u << 0, 8, "VIDEO_DIP_SPD_DATA"},   {0x2e0, 1u << 4, 9, "VIDEO_DIP_GMP_DATA"},
    {0x320, 1u << 20, 9, "VIDEO_DIP_VSC_DATA"},  {0x350, 1u << 24, 33, "VIDEO_DIP_PPS_DATA"},
    {0x440, 1u << 28, 8, "VIDEO_DIP_DRM_DATA"},
};
constexpr u32 trans_dp_tp_ctl = 0x540;    // display version 12 on
constexpr u32 trans_dp_tp_status = 0x544;
constexpr u32 trans_base = 0x60000;

constexpr u32 timing_field_mask = 0x1fff;          // 13-bit timing fields, stored minus one
constexpr u32 link_m_mask = 0xffffff;
constexpr u32 tu_mask = 0x7e000000;

// TRANS_DDI_FUNC_CTL.
constexpr u32 func_enable = 1u << 31;
constexpr u32 func_port_shift_old = 28;   // bits 30:28 port (before display version 12)
constexpr u32 func_port_shift_12 = 27;    // bits 30:27 port + 1
constexpr u32 func_mode_shift = 24;
constexpr u32 func_mode_mask = 0x7;
constexpr u32 func_mode_hdmi = 0, func_mode_dvi = 1, func_mode_dp_sst = 2, func_mode_dp_mst = 3, func_mode_fdi = 4;
constexpr u32 func_bpc_shift = 20;
constexpr u32 func_edp_input_shift = 12;
constexpr u32 func_mst_transport_shift = 10;  // bits 11:10, display version 12 on: the MST master
constexpr u32 func_vc_payload_alloc = 1u << 8;

// Pipe block (0x70000 + pipe offset).
constexpr u32 pipedsl = 0x00;
constexpr u32 pipeconf = 0x08;
constexpr u32 pipestat = 0x24;
constexpr u32 pipe_arb_ctl = 0x28;
constexpr u32 pipe_misc2 = 0x2c;
constexpr u32 pipe_misc = 0x30;
constexpr u32 pipe_chicken = 0x38;
constexpr u32 pipe_frmcount = 0x40;         // G4X and later: the frame counter; before: frame high
constexpr u32 pipe_frmpixel = 0x44;         // before G4X: frame low byte and pixel count; G4X on: flip count
constexpr u32 pipe_frmtmstmp = 0x48;         // time stamp of the last vertical blank start
constexpr u32 gmch_data_m = 0x50;         // display version 4: M/N per pipe
constexpr u32 gmch_data_n = 0x54;
constexpr u32 gmch_link_m = 0x60;
constexpr u32 gmch_link_n = 0x64;
constexpr u32 pipe_status = 0x58;           // display version 11 on: underrun status bits (write 1 to clear)
constexpr u32 pipe_base = 0x70000;
constexpr u32 pipedsl_mask = 0x1fff;

constexpr u32 pipeconf_enable = 1u << 31;
constexpr u32 pipeconf_state = 1u << 30;
constexpr u32 pipe_status_underrun = 1u << 31;
constexpr u32 pipe_status_w1c = 0x9c000000;  // transcoder, soft, hard and port underrun

constexpr u32 timestamp_ctr = 0x44070;    // microseconds

// The legacy VGA plane's control (bit 31 set: the plane is off): GMCH
// (plus the VALLEYVIEW display base), and from the PCH family on.
constexpr u32 vgacntrl_gmch = 0x71400;
constexpr u32 vgacntrl_pch = 0x41000;

// Planes before display version 9 (0x70180 + pipe offset of the plane).
constexpr u32 dsp_base = 0x70180;
constexpr u32 dspcntr = 0x00;
constexpr u32 dsplinoff = 0x04;
constexpr u32 dspstride = 0x08;
constexpr u32 dspsurf = 0x1c;
constexpr u32 dsptileoff = 0x24;          // HASWELL/BROADWELL: DSPOFFSET, the only offset
constexpr u32 dspsurflive = 0x2c;
constexpr u32 dsp_regs = 0x30;            // bytes of the block the model latches

constexpr u32 dspcntr_enable = 1u << 31;
constexpr u32 dspcntr_format_shift = 26;
constexpr u32 dspcntr_format_mask = 0xf;
constexpr u32 dspcntr_pipe_shift = 24;    // below display version 5
constexpr u32 dspcntr_rotate_180 = 1u << 15;
constexpr u32 dspcntr_tiled = 1u << 10;
constexpr u32 dspcntr_async = 1u << 9;
// Pixel format codes of bits 29:26.
constexpr u32 dsp_rgb565 = 0x5, dsp_xrgb8888 = 0x6, dsp_argb8888 = 0x7, dsp_xbgr2101010 = 0x8,
              dsp_abgr2101010 = 0x9, dsp_xrgb2101010 = 0xa, dsp_argb2101010 = 0xb, dsp_xbgr8888 = 0xe,
              dsp_abgr8888 = 0xf;

// Universal planes (0x70180 + 0x1000 x pipe + 0x100 x plane id).
constexpr u32 plane_base = 0x70180;
constexpr u32 plane_stride_pipe = 0x1000;
constexpr u32 plane_stride_id = 0x100;
constexpr u32 plane_ctl = 0x00;
constexpr u32 plane_stride = 0x08;
constexpr u32 plane_pos = 0x0c;
constexpr u32 plane_size = 0x10;
constexpr u32 plane_keyval = 0x14;
constexpr u32 plane_keymsk = 0x18;
constexpr u32 plane_surf = 0x1c;
constexpr u32 plane_keymax = 0x20;
constexpr u32 plane_offset = 0x24;
constexpr u32 plane_surflive = 0x2c;
constexpr u32 plane_color_ctl = 0x4c;
constexpr u32 plane_regs = 0x90;          // bytes of the block the model latches
constexpr u32 plane_buf_cfg = 0xfc;       // its DDB share; the cursor's likewise from the cursor block
constexpr u32 ddb_block_mask = 0xfff;     // start (bits 11:0) and end - 1 (27:16); 0: no share

constexpr u32 plane_ctl_enable = 1u << 31;
constexpr u32 plane_ctl_format_9 = 0x0f000000;   // display versions 9 and 10
constexpr u32 plane_ctl_format_11 = 0x0f800000;  // display version 11 on
constexpr u32 plane_ctl_rgbx = 1u << 20;
constexpr u32 plane_ctl_tiling_shift = 10;
constexpr u32 plane_ctl_tiling_mask = 0x7;
constexpr u32 plane_ctl_async = 1u << 9;
constexpr u32 plane_ctl_flip_x = 1u << 8;        // display version 11 on
constexpr u32 plane_ctl_alpha_shift = 4;
constexpr u32 plane_ctl_rotate_mask = 0x3;
constexpr u32 plane_fmt_xrgb2101010 = 0x02000000;
constexpr u32 plane_fmt_xrgb8888 = 0x04000000;
constexpr u32 plane_fmt_rgb565 = 0x0e000000;
constexpr u32 tiling_linear = 0, tiling_x = 1, tiling_y = 4;
constexpr u32 keymsk_alpha_enable = 1u << 31;
constexpr u32 alpha_none = 0, alpha_premultiplied = 2, alpha_hw = 3;

// Cursor (0x70080 + cursor offset of the pipe).
constexpr u32 curcntr = 0x00;
constexpr u32 curbase = 0x04;
constexpr u32 curpos = 0x08;
constexpr u32 cur_fbc_ctl = 0x20;         // display version 7 on, not GMCH: non-square height
constexpr u32 cursurflive = 0x2c;
constexpr u32 cur_regs = 0x30;
constexpr u32 curcntr_mode_mask = 0x3f;
constexpr u32 curcntr_on_bits = 0x27;
constexpr u32 cursor_64 = 0x27, cursor_128 = 0x22, cursor_256 = 0x23;
constexpr u32 curcntr_rotate_180 = 1u << 15;
constexpr u32 curcntr_pipe_shift = 28;    // below display version 5 (not G4X)
constexpr u32 cur_fbc_enable = 1u << 31;
constexpr u32 curpos_sign = 0x8000;
constexpr u32 curpos_mag = 0x7fff;

// Clocks and PLLs.
constexpr u32 gmch_dpll_a = 0x6014;       // pipe B 0x6018
constexpr u32 gmch_dpll_md_a = 0x601c;    // pipe B 0x6020
constexpr u32 gmch_fp0_a = 0x6040;        // FP1 +4, pipe B +8
constexpr u32 dpll_vco_enable = 1u << 31;
constexpr u32 dpll_vga_disable = 1u << 28;
constexpr u32 dpll_p1_shift = 16;
constexpr u32 dpll_p1_mask = 0xff;
constexpr u32 dpll_mode_shift = 26;       // 1 DAC/serial, 2 LVDS
constexpr u32 dpll_p2_fast = 1u << 24;
constexpr u32 dpll_ref_shift = 13;
constexpr u32 dpll_ref_ssc = 3;
constexpr u32 dpll_fp1_select = 1u << 8;
constexpr u32 dpll_md_mult_shift = 8;
constexpr u32 dpll_md_mult_mask = 0x3f;
constexpr u32 pch_dpll_a = 0xc6014;       // B 0xc6018
constexpr u32 pch_fp0_a = 0xc6040;        // FP1 +4, PLL B +8
constexpr u32 pch_dref_control = 0xc6200;
constexpr u32 pch_dref_outputs = 0x1f80;  // bits 12:7
constexpr u32 pch_dref_nonspread_on = 2u << 9;
constexpr u32 pch_dpll_sel = 0xc7000;     // CPT: bit 4t PLL B, bit 4t+3 enable
constexpr u32 cpu_edp_port = 0x64000;     // DP_A before DDI
constexpr u32 edp_pll_enable = 1u << 14;
constexpr u32 edp_pll_162 = 1u << 16;

constexpr u32 lcpll_ctl = 0x130040;       // HASWELL/BROADWELL
constexpr u32 lcpll_disable = 1u << 31;
constexpr u32 lcpll_lock = 1u << 30;
constexpr u32 lcpll_freq_shift = 26;
constexpr u32 lcpll_cd_fclk = 1u << 21;
constexpr u32 lcpll_fclk_done = 1u << 19;
constexpr u32 hsw_fuse_strap = 0x42014;
constexpr u32 hsw_cd_450 = 0x42014;       // bit 24: CD clock 450 MHz
constexpr u32 hsw_strap_nssc = 0x42020;   // bit 1: the non-spread reference is 24 MHz
constexpr u32 bdw_cdclk_freq = 0x46200;
constexpr u32 wrpll_ctl1 = 0x46040;       // HASWELL WRPLL 1, SKYLAKE DPLL 2
constexpr u32 wrpll_ctl2 = 0x46060;       // HASWELL WRPLL 2, SKYLAKE DPLL 3
constexpr u32 spll_ctl = 0x46020;         // HASWELL SPLL; ICELAKE+ Thunderbolt PLL
constexpr u32 port_clk_sel = 0x46100;     // + 4 x port
constexpr u32 port_clk_none = 0xe0000000;
constexpr u32 trans_clk_sel = 0x46140;    // + 4 x transcoder
constexpr u32 pll_enable = 1u << 31;
constexpr u32 pll_lock = 1u << 30;
constexpr u32 pll_power_enable = 1u << 27;
constexpr u32 pll_power_state = 1u << 26;

constexpr u32 skl_dpll0 = 0x46010;        // LCPLL1; ICELAKE+ combo DPLL 0
constexpr u32 skl_dpll1 = 0x46014;        // LCPLL2; ICELAKE+ combo DPLL 1
constexpr u32 skl_dpll_cfgcr1 = 0x6c040;  // + 8 x (id - 1); CFGCR2 + 4
constexpr u32 dpll_ctrl1 = 0x6c058;
constexpr u32 dpll_ctrl2 = 0x6c05c;
constexpr u32 dpll_status = 0x6c060;
constexpr u32 cdclk_ctl = 0x46000;
constexpr u32 cdclk_pll_enable = 0x46070; // the DE PLL (BROXTON on)
constexpr u32 cdclk_pll_crawl = 1u << 23;
constexpr u32 cdclk_pll_crawl_done = 1u << 22;
constexpr u32 bxt_de_pll_ctl = 0x6d000;
constexpr u32 dssm = 0x51004;             // display version 11 on: bits 31:29 reference
constexpr u32 icl_dpclka_cfgcr0 = 0x164280;
constexpr u32 adls_dpclka_cfgcr1 = 0x1642bc;
constexpr u32 tc_pll_enable_icl = 0x46030;  // + 4 x Type-C port (ICELAKE, TIGERLAKE)
constexpr u32 tc_pll_enable_adlp = 0x46038; // + 8 x Type-C port
constexpr u32 tc_phy_base = 0x168000;       // + 0x1000 x Type-C port
constexpr u32 tc_phy_stride = 0x1000;
constexpr u32 dkl_window_sel_lo = 0x1010a0; // Type-C ports 0-3
constexpr u32 dkl_window_sel_hi = 0x1010a4; // 4-7
constexpr u32 dkl_uc_window = 2;            // the Dekel PHY's microcontroller status
constexpr u32 dkl_uc_status = 0x36c;        // in that window
constexpr u32 dkl_uc_healthy = 1u << 15;

// Power.
constexpr u32 fuse_status = 0x42000;
constexpr u32 fuse_pg0 = 1u << 27;        // power gate n: bit 27 - n
constexpr u32 dc_state_en = 0x45504;
constexpr u32 dbuf_ctl_s0 = 0x45008;
constexpr u32 dbuf_ctl_s1 = 0x44fe8;
constexpr u32 dbuf_ctl_s2 = 0x44300;
constexpr u32 dbuf_ctl_s3 = 0x44304;
constexpr u32 dbuf_request = 1u << 31;
constexpr u32 dbuf_state = 1u << 30;
constexpr u32 dbuf_slice_blocks = 1024;   // display version 11 on
constexpr u32 mbus_ctl = 0x4438c;         // ALDERLAKE_P
constexpr u32 mbus_join = 1u << 31;
constexpr u32 dmc_program = 0x80000;
constexpr u32 dmc_end = 0x8ffff;
constexpr u32 pipe_dmc_first_13 = 0x5f000;  // display version 13 on
constexpr u32 pipe_dmc_last_13 = 0x5ffff;
constexpr u32 pipe_dmc_a_first_12 = 0x92000; // display version 12
constexpr u32 pipe_dmc_a_last_12 = 0x93fff;
constexpr u32 pipe_dmc_b_first_12 = 0x96000;
constexpr u32 pipe_dmc_b_last_12 = 0x97fff;

// Combo PHYs A..E (ICELAKE on): block bases and the process selector
// (the rest in combo_phy.cpp).
constexpr u32 combo_phy_bases[] = {0x162000, 0x6c000, 0x160000, 0x161000, 0x16b000};
constexpr u32 combo_comp_dw3 = 0x10c;     // bits 28:24 process selector, read only

// Ports.
constexpr u32 ddi_buf_ctl = 0x64000;      // + 0x100 x port
constexpr u32 ddi_stride = 0x100;
constexpr u32 ddi_buf_enable = 1u << 31;
constexpr u32 ddi_buf_idle = 1u << 7;
constexpr u32 ddi_tc_owned = 1u << 6;     // ALDERLAKE_P Type-C ports
constexpr u32 ddi_a_4_lanes = 1u << 4;
constexpr u32 ddi_lane_reversal = 1u << 16;
constexpr u32 ddi_width_shift = 1;        // bits 3:1: lanes - 1
constexpr u32 ddi_trans_select_shift = 24;  // bits 27:24: the DP drive level's translation entry
// Buffer translations (HASWELL to COMETLAKE): ten entries of two dwords per
// port; HDMI takes entry 9.
constexpr u32 ddi_buf_trans = 0x64e00;    // + 0x60 x port + 8 x entry
constexpr u32 ddi_buf_trans_port = 0x60;
constexpr u32 ddi_buf_trans_entries = 10;
constexpr u32 ddi_buf_trans_hdmi = 9;
constexpr u32 ddi_a_detected = 1u << 0;
constexpr u32 dp_tp_ctl = 0x64040;        // + 0x100 x port, before display version 12
constexpr u32 dp_tp_status = 0x64044;
constexpr u32 dp_tp_enable = 1u << 31;
constexpr u32 dp_tp_pattern_shift = 8;
constexpr u32 dp_tp_pattern_idle = 2;
constexpr u32 dp_tp_idle_done = 1u << 25;
constexpr u32 dp_tp_mode_mst = 1u << 27;
constexpr u32 dp_tp_act_sent = 1u << 24;  // write 1 to clear
constexpr u32 sfuse_strap = 0xc2014;
constexpr u32 pch_rawclk_freq = 0xc6204;
constexpr u32 clkcfg = 0x10c00;                 // MCHBAR mirror: bits 2:0 the FSB frequency code
constexpr u32 clkcfg_fsb_1067_mobile = 6;       // 266.667 MHz
constexpr u32 clkcfg_fsb_1333_desktop = 4;      // 333.333 MHz
// Ports before DDI: enable, and the pipe (GMCH, IBX: bit 30; CPT: bits 30:29).
constexpr u32 port_enable = 1u << 31;
constexpr u32 port_pipe_shift = 30;
constexpr u32 cpt_port_pipe_shift = 29;
constexpr u32 gmch_sdvo_b = 0x61140;      // C + 0x20
constexpr u32 gmch_dp_b = 0x64100;        // + 0x100 per port
constexpr u32 pch_hdmi_b = 0xe1140;       // + 0x10 per port
constexpr u32 pch_dp_b = 0xe4100;         // + 0x100 per port
constexpr u32 cpt_trans_dp_ctl = 0xe0300; // + 0x1000 per transcoder: enable, port (B = 0) in bits 30:29
constexpr u32 adpa_hsync_off = 1u << 11;
constexpr u32 adpa_vsync_off = 1u << 10;
constexpr u32 port_detected = 1u << 2;    // ADPA-era port registers: the port is fitted
constexpr u32 lvds_detected = 1u << 1;

// Panel power sequencer (base + 0x100 x index).
constexpr u32 pp_status = 0x00;
constexpr u32 pp_control = 0x04;
constexpr u32 pp_on = 0x08;
constexpr u32 pp_off = 0x0c;
constexpr u32 pp_div = 0x10;
constexpr u32 pp_base_pch = 0xc7200;
constexpr u32 pp_base_gmch = 0x61200;
constexpr u32 pp_status_on = 1u << 31;
constexpr u32 pp_seq_up = 1u << 28;
constexpr u32 pp_seq_down = 2u << 28;
constexpr u32 pp_cycle_active = 1u << 27;
constexpr u32 pp_state_on = 0x8;
constexpr u32 pp_state_up = 0x1;
constexpr u32 pp_state_down = 0x6;
constexpr u32 pp_power_on = 1u << 0;
constexpr u32 pp_reset = 1u << 1;
constexpr u32 pp_backlight = 1u << 2;
constexpr u32 pp_force_vdd = 1u << 3;
constexpr u32 pp_unlock_key = 0xabcd0000;
constexpr u32 pp_key_mask = 0xffff0000;

// Backlight PWM.
constexpr u32 blc_pwm_ctl2 = 0x61250;     // GMCH display version 4
constexpr u32 blc_pwm_ctl = 0x61254;
constexpr u32 blc_pwm_cpu_ctl2 = 0x48250;
constexpr u32 blc_pwm_cpu_ctl = 0x48254;
constexpr u32 blc_pwm_pch_ctl1 = 0xc8250;
constexpr u32 blc_pwm_pch_ctl2 = 0xc8254;
constexpr u32 bxt_blc_duty = 0xc8258;     // + 0x100 x controller
constexpr u32 util_pin_ctl = 0x48400;
constexpr u32 blc_enable = 1u << 31;

// Hot-plug.
constexpr u32 port_hotplug_en = reg::port_hotplug_en;
constexpr u32 port_hotplug_stat = reg::port_hotplug_stat;
constexpr u32 crt_force_detect = 1u << 3;
constexpr u32 crt_monitor_shift = 8;      // bits 9:8 of the status: 3 colour monitor
constexpr u32 crt_int_status = 0x800;
constexpr u32 crt_int_enable = 0x200;
constexpr u32 adpa_gmch = 0x61100;
constexpr u32 adpa_pch = 0xe1100;
constexpr u32 adpa_force_trigger = 1u << 16;
constexpr u32 adpa_monitor_shift = 24;    // bits 25:24
constexpr u32 digital_port_hotplug = 0x44030;  // CPU port A before gen11; gen11: Thunderbolt
constexpr u32 tc_hotplug_ctl = reg::de_hpd_tc_status;
constexpr u32 pch_port_hotplug = reg::pch_port_hotplug;
constexpr u32 pch_port_hotplug_tc = 0xc4034;   // ICP on: Type-C pins
constexpr u32 pch_port_hotplug2 = 0xc403c;     // SPT: port E
constexpr u32 pch_hotplug_filter = 0xc4038;
constexpr u32 tcss_ddi_status = 0x161500;      // ALDERLAKE_P, + 4 x Type-C port
constexpr u32 fia_bases[] = {0x163000, 0x16e000, 0x16f000};  // FIA 0, 1, 2
constexpr u32 fia_base = fia_bases[0];
constexpr u32 fia_pin_assignment = 0x880;
constexpr u32 fia_status_complete = 0x890;
constexpr u32 fia_ownership = 0x894;
constexpr u32 fia_lanes_live = 0x8a0;
constexpr u32 fia_lane_enables = 0x8c0;

// FDI (before DDI).
constexpr u32 fdi_tx_ctl = 0x60100;       // + 0x1000 x pipe
constexpr u32 fdi_rx_ctl = 0xf000c;
constexpr u32 pch_transconf = 0xf0008;    // + 0x1000 per PCH transcoder
constexpr u32 pch_trans_enable = 1u << 31;
constexpr u32 pch_trans_state = 1u << 30;
constexpr u32 fdi_rx_iir = 0xf0014;
constexpr u32 fdi_rx_imr = 0xf0018;
constexpr u32 fdi_enable = 1u << 31;
constexpr u32 fdi_rx_bit_lock = 1u << 8;
constexpr u32 fdi_rx_symbol_lock = 1u << 9;

}  // namespace sim::gpu::dreg
