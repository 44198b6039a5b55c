// Registers of the GT's power unit: frequency requests and status, the
// busyness evaluation and PM interrupt mask, RC6 control, thresholds and
// residency counters, and IRONLAKE's memory-controller frequency interface
// with its energy monitor.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// ---------------------------------------------------------------------------
// Frequency control (graphics version 6 on).

struct gt_rps_block;
using gt_rps_reg = hw_reg<gt_rps_block>;
inline constexpr gt_rps_reg GEN6_RPNSWREQ{0xa008};
inline constexpr gt_rps_reg GEN6_RC_VIDEO_FREQ{0xa00c};
inline constexpr gt_rps_reg GEN6_RP_DOWN_TIMEOUT{0xa010};
inline constexpr gt_rps_reg GEN6_RP_INTERRUPT_LIMITS{0xa014};
inline constexpr gt_rps_reg GEN6_RPSTAT1{0xa01c};
inline constexpr gt_rps_reg GEN6_RP_CONTROL{0xa024};
inline constexpr gt_rps_reg GEN6_RP_UP_THRESHOLD{0xa02c};
inline constexpr gt_rps_reg GEN6_RP_DOWN_THRESHOLD{0xa030};
inline constexpr gt_rps_reg GEN6_RP_UP_EI{0xa068};
inline constexpr gt_rps_reg GEN6_RP_DOWN_EI{0xa06c};
inline constexpr gt_rps_reg GEN6_RP_IDLE_HYSTERSIS{0xa070};
inline constexpr gt_rps_reg GEN6_PMINTRMSK{0xa168};
// Capabilities sit at one of two offsets. The RP_STATE_CAP_BYTE fields are named by position, so
// the reader of the register decides which byte is which frequency.
inline constexpr gt_rps_reg GEN6_RP_STATE_CAP{0x145998};
inline constexpr gt_rps_reg BXT_RP_STATE_CAP{0x138170};
inline constexpr gt_rps_reg VLV_RENDER_C0_COUNT{0x138118};
inline constexpr gt_rps_reg VLV_MEDIA_C0_COUNT{0x13811c};

// RP control values: hardware turbo with busy/idle averaging, and the
// media turbo bit of the versions before 10.
inline constexpr u32 GEN6_RP_CONTROL_HW_NORMAL = 0x592;
// Bit 11 is not part of GEN6_RP_CONTROL_HW_NORMAL and has to be added: 0x592 | 0x800 = 0xd92.
// VLV_RP_CONTROL already contains it.
inline constexpr u32 GEN6_RP_MEDIA_TURBO = 0x800;
inline constexpr u32 VLV_RP_CONTROL = 0xd91;

// Frequency fields of the request register, per version.
inline constexpr u32 GEN9_FREQ_SHIFT = 23;
// The same opcode lands differently per version: 22 becomes 0x0b000000 with shift 23, 0x16000000
// with 24 and 0x2c000000 with 25. Shift 25 leaves seven bits, so an opcode above 127 would lose
// its top bit.
inline constexpr u32 HSW_FREQ_SHIFT = 24;
inline constexpr u32 GEN6_FREQ_SHIFT = 25;
inline constexpr u32 GEN9_VIDEO_FREQ_SHIFT = 23;
inline constexpr u32 GEN8_VIDEO_FREQ_SHIFT = 24;
// Interrupt limits: the soft max at bits 31:23 (9 on) or 31:24, the soft
// min at bits 22:14 (9 on) or 23:16.
inline constexpr u32 GEN9_LIMIT_MAX_SHIFT = 23;
// Max and min shifts must come from the same version. A maximum of 22 with a minimum of 6 is
// 0x0b018000 in the layout of 9 on, and 0x16060000 in the older one.
inline constexpr u32 GEN6_LIMIT_MAX_SHIFT = 24;
inline constexpr u32 GEN9_LIMIT_MIN_SHIFT = 14;
inline constexpr u32 GEN6_LIMIT_MIN_SHIFT = 16;
// RPSTAT1's current frequency.
inline constexpr hw_field<gt_rps_block> GEN9_CAGF{0xff800000};
// Seven bits, one place lower than GEN6_CAGF: a status of 0x0b00 holds 22 here, but would read as
// 11 through the other field.
inline constexpr hw_field<gt_rps_block> HSW_CAGF{0x00003f80};
inline constexpr hw_field<gt_rps_block> GEN6_CAGF{0x00007f00};
// RP state capabilities: RP0, RP1, RPn.
inline constexpr hw_field<gt_rps_block> RP_STATE_CAP_BYTE0{0x000000ff};
// A capability word of 0x00061016 splits into 22 in byte 0, 16 in byte 1 and 6 in byte 2.
inline constexpr hw_field<gt_rps_block> RP_STATE_CAP_BYTE1{0x0000ff00};
inline constexpr hw_field<gt_rps_block> RP_STATE_CAP_BYTE2{0x00ff0000};
// The PM interrupt bits that the GuC's and the never-masked events use.
inline constexpr u32 GEN8_PMINTR_DISABLE_REDIRECT_TO_GUC = 1u << 31;
inline constexpr u32 ARAT_EXPIRED_INTRMSK = 1u << 9;
// Graphics version 7 and older: the VECS engine's bits in the PM register.
inline constexpr u32 PM_VEBOX_USER_SHIFT = 10;
// Bit 2 of the engine's own bits once PM_VEBOX_USER_SHIFT is taken off.
inline constexpr u32 PM_VEBOX_CS_ERROR = 1u << 12;
// Covers bits 25:10, clear of GEN6_PM_RPS_EVENTS at bits 2 and 4 to 6, so one PM value can be
// split between frequency control and the engine.
inline constexpr u32 PM_VEBOX_BITS = 0xffffu << PM_VEBOX_USER_SHIFT;
// The event thresholds, per mode: evaluation intervals in us.
inline constexpr u32 RPS_DOWN_TIMEOUT_GEN6 = 50000;

// Pcode mailboxes of frequency control and RC6.
inline constexpr u32 HSW_PCODE_DYNAMIC_DUTY_CYCLE_CONTROL = 0x1a;
inline constexpr u32 GEN6_READ_OC_PARAMS = 0xc;
inline constexpr u32 GEN6_PCODE_READ_RC6VIDS = 0x5;
inline constexpr u32 GEN6_PCODE_WRITE_RC6VIDS = 0x4;
// A flag to test in a data word, unlike the mailbox numbers before it.
inline constexpr u32 GEN6_OC_SUPPORTED = 1u << 31;

// Power unit registers of VALLEYVIEW and CHERRYVIEW (sideband).
inline constexpr u32 PUNIT_REG_GPU_LFM = 0xd3;
// Plain numbers and not gt_rps_reg, because these are sideband addresses and not offsets for the
// MMIO accessors.
inline constexpr u32 PUNIT_REG_GPU_FREQ_REQ = 0xd4;
inline constexpr u32 PUNIT_REG_GPU_FREQ_STS = 0xd8;
inline constexpr u32 GPLLENABLE = 1u << 4;
inline constexpr u32 PUNIT_GPU_STATUS_MAX_FREQ_SHIFT = 8;
// A shift alone is not enough: the frequency starts at bit 8, so the memory speed has to be masked
// to the two bits below it.
inline constexpr u32 PUNIT_GPU_STATUS_MEM_SPEED_SHIFT = 6;
inline constexpr u32 PUNIT_REG_MEDIA_TURBO_FREQ_REQ = 0x4;
inline constexpr u32 VLV_TURBO_SOC_OVERRIDE_VLV = 27;
inline constexpr u32 VLV_TURBO_SOC_OVERRIDE_CHV = 15;
inline constexpr u32 FB_GFX_FMAX_AT_VMAX_FUSE = 0x136;
inline constexpr u32 FB_GFX_FMIN_AT_VMIN_FUSE = 0x137;
inline constexpr u32 PUNIT_GPU_DUTYCYCLE_REG = 0xdf;
inline constexpr u32 IOSF_NC_FB_GFX_FREQ_FUSE = 0x1c;
inline constexpr u32 IOSF_NC_FB_GFX_FMAX_FUSE_LO = 0x30;
inline constexpr u32 IOSF_NC_FB_GFX_FMAX_FUSE_HI = 0x34;
inline constexpr u32 CCK_FUSE_REG = 0x8;
inline constexpr u32 CCK_GPLL_CLOCK_CONTROL = 0x67;

// ---------------------------------------------------------------------------
// RC6.

struct gt_rc6_block;
using gt_rc6_reg = hw_reg<gt_rc6_block>;
inline constexpr gt_rc6_reg GEN6_RC_CONTROL{0xa090};
inline constexpr gt_rc6_reg GEN6_RC_STATE{0xa094};
inline constexpr gt_rc6_reg GEN6_RC1_WAKE_RATE_LIMIT{0xa098};
inline constexpr gt_rc6_reg GEN6_RC6_WAKE_RATE_LIMIT{0xa09c};
inline constexpr gt_rc6_reg GEN6_RC6pp_WAKE_RATE_LIMIT{0xa0a0};
// The same offset as GEN6_RC6pp_WAKE_RATE_LIMIT: one register under two names, so a write through
// either replaces the other's value. The graphics version decides which applies.
inline constexpr gt_rc6_reg GEN10_MEDIA_WAKE_RATE_LIMIT{0xa0a0};
inline constexpr gt_rc6_reg GEN6_RC_EVALUATION_INTERVAL{0xa0a8};
inline constexpr gt_rc6_reg GEN6_RC_IDLE_HYSTERSIS{0xa0ac};
inline constexpr gt_rc6_reg GEN6_RC_SLEEP{0xa0b0};
inline constexpr gt_rc6_reg GEN6_RC1e_THRESHOLD{0xa0b4};
inline constexpr gt_rc6_reg GEN6_RC6_THRESHOLD{0xa0b8};
inline constexpr gt_rc6_reg GEN6_RC6p_THRESHOLD{0xa0bc};
inline constexpr gt_rc6_reg GEN6_RC6pp_THRESHOLD{0xa0c0};
inline constexpr gt_rc6_reg GEN9_RENDER_PG_IDLE_HYSTERESIS{0xa0c4};
inline constexpr gt_rc6_reg GEN9_MEDIA_PG_IDLE_HYSTERESIS{0xa0c8};
inline constexpr gt_rc6_reg GEN9_PG_ENABLE{0xa210};
inline constexpr gt_rc6_reg GUC_MAX_IDLE_COUNT{0xc3e4};
inline constexpr gt_rc6_reg GEN8_RC6_CTX_INFO{0x8504};
// Shares its offset with GEN6_GT_GFX_RC6_LOCKED: on VALLEYVIEW a control register, not a residency
// counter.
inline constexpr gt_rc6_reg VLV_COUNTER_CONTROL{0x138104};
inline constexpr gt_rc6_reg VLV_PCBR{0x182120};
// The four residency counters.
inline constexpr gt_rc6_reg GEN6_GT_GFX_RC6_LOCKED{0x138104};
// The counters are consecutive 32-bit registers from 0x138104, so each is 4 bytes past the one
// before.
inline constexpr gt_rc6_reg GEN6_GT_GFX_RC6{0x138108};
inline constexpr gt_rc6_reg GEN6_GT_GFX_RC6p{0x13810c};
inline constexpr gt_rc6_reg GEN6_GT_GFX_RC6pp{0x138110};
// The offset of GEN6_GT_GFX_RC6 again, as a plain number and not a typed register.
inline constexpr u32 VLV_GT_RENDER_RC6 = 0x138108;
// Graphics version 11 on: GT power management is source 16 of bank 0.
inline constexpr u32 GEN11_GTPM_BIT = 16;

// An engine's maximum idle count, at its MMIO base.
inline constexpr u32 RING_MAX_IDLE_OFFSET = 0x54;
// A base of 0x2000 gives 0x2054, the offset that PWRCTX_MAXCNT_RCSUNIT names below.
constexpr gt_rc6_reg RING_MAX_IDLE(u32 base) { return gt_rc6_reg(base + RING_MAX_IDLE_OFFSET); }

// RC control bits.
inline constexpr u32 GEN6_RC_CTL_HW_ENABLE = 1u << 31;
// The control bits are combined with OR: hardware enable, this mode and RC6 together make
// 0x88040000.
inline constexpr u32 GEN6_RC_CTL_EI_MODE_1 = 1u << 27;
inline constexpr u32 GEN6_RC_CTL_RC6_ENABLE = 1u << 18;
inline constexpr u32 GEN6_RC_CTL_RC6p_ENABLE = 1u << 17;
inline constexpr u32 GEN6_RC_CTL_TO_MODE = 1u << 28;
inline constexpr hw_field<gt_rc6_block> RC_SW_TARGET_STATE{0x00070000};
// A value for the three-bit RC_SW_TARGET_STATE field, not a bit mask: placed at bit 16 it reads
// 0x00040000, and RC6p 0x00050000.
inline constexpr u32 GEN6_RC_STATE_RC6 = 4;
inline constexpr u32 GEN6_RC_STATE_RC6p = 5;
// VALLEYVIEW counter control (masked).
inline constexpr u32 VLV_COUNT_RANGE_HIGH = 1u << 15;
// In a masked register the upper half selects which lower bits a write changes. This one sets bit
// 15 and VLV_COUNTER_CONTROL_LOW clears it; both leave the other bits as they were.
inline constexpr u32 VLV_COUNTER_CONTROL_HIGH = 0x80008000;
inline constexpr u32 VLV_COUNTER_CONTROL_LOW = 0x80000000;
// Bits 31:12, so the address is 4 KiB aligned and the low twelve bits must be masked off before it
// is used.
inline constexpr u32 VLV_PCBR_ADDR = 0xfffff000;
// Power gating enables.
inline constexpr u32 GEN9_RENDER_PG_ENABLE = 1u << 0;
inline constexpr u32 GEN9_MEDIA_PG_ENABLE = 1u << 1;
inline constexpr u32 GEN11_MEDIA_SAMPLER_PG_ENABLE = 1u << 2;
// Each instance takes a pair of bits above the three fixed enables: instance 0 has bits 3 and 4,
// instance 1 bits 5 and 6. Both shifts stay within 32 bits up to instance 13.
constexpr u32 VDN_HCP_POWERGATE_ENABLE(u32 n) { return 1u << (3 + 2 * n); }
constexpr u32 VDN_MFX_POWERGATE_ENABLE(u32 n) { return 1u << (4 + 2 * n); }

// What the firmware of graphics version 9 LP parts sets up for RC6.
struct gt_rc6_bios_block;
using gt_rc6_bios_reg = hw_reg<gt_rc6_bios_block>;
inline constexpr gt_rc6_bios_reg RC6_LOCATION{0xd40};
inline constexpr u32 RC6_CTX_IN_DRAM = 1u << 0;
inline constexpr gt_rc6_bios_reg RC6_CTX_BASE{0xd48};
// Drops the low four bits, leaving a base aligned to 16 bytes.
inline constexpr u32 RC6_CTX_BASE_MASK = 0xfffffff0;
inline constexpr gt_rc6_bios_reg PWRCTX_MAXCNT_RCSUNIT{0x2054};
inline constexpr gt_rc6_bios_reg PWRCTX_MAXCNT_VCSUNIT0{0x12054};
inline constexpr gt_rc6_bios_reg PWRCTX_MAXCNT_BCSUNIT{0x22054};
inline constexpr gt_rc6_bios_reg PWRCTX_MAXCNT_VECSUNIT{0x1a054};
// The idle count takes the low 20 bits; mask the register before comparing it.
inline constexpr u32 IDLE_TIME_MASK = 0xfffff;
inline constexpr gt_rc6_bios_reg GEN8_PUSHBUS_CONTROL{0xa248};
inline constexpr gt_rc6_bios_reg GEN8_PUSHBUS_ENABLE{0xa250};
inline constexpr gt_rc6_bios_reg GEN8_PUSHBUS_SHIFT{0xa25c};
inline constexpr gt_rc6_bios_reg GEN6_GFXPAUSE{0xa000};
inline constexpr gt_rc6_bios_reg GEN6_GPM_CONTROL{0xa180};

// ---------------------------------------------------------------------------
// IRONLAKE's memory-controller frequency interface and energy monitor.

struct ilk_mch_block;
using ilk_mch_reg = hw_reg<ilk_mch_block>;
inline constexpr ilk_mch_reg MEMSWCTL{0x11170};  // 16 bits
// The value 2 in a field at bit 13, that is 0x4000. For a written frequency of 2, ilk_rps_request
// first writes 0x4280 and then, with the status bit, 0x5280.
inline constexpr u16 MEMCTL_CMD_CHFREQ = 2u << 13;
inline constexpr u16 MEMCTL_CMD_STS = 1u << 12;
inline constexpr u16 MEMCTL_SFCAVM = 1u << 7;
// MEMCTL_CMD_STS is at bit 12, so a frequency above 15 would run into it.
inline constexpr u32 MEMCTL_FREQ_SHIFT = 8;
inline constexpr ilk_mch_reg MEMIHYST{0x1117c};
inline constexpr ilk_mch_reg MEMINTREN{0x11180};
inline constexpr u32 MEMINT_EVAL_CHG_EN = 1u << 4;
inline constexpr u32 MEMINT_CX_SUPR_EN = 1u << 7;
inline constexpr ilk_mch_reg MEMINTRSTS{0x11184};  // 16 bits
// The same bit position as MEMINT_EVAL_CHG_EN, but in the status register: one enables the event,
// the other reports and acknowledges it.
inline constexpr u32 MEMINT_EVAL_CHG = 1u << 4;
inline constexpr ilk_mch_reg MEMMODECTL{0x11190};
// A mode word of 0x052a holds fmin 10, fmax 2 and fstart 5; ilk_rps_setup then stores 2 as hw_min
// and 10 as hw_max.
inline constexpr hw_field<ilk_mch_block> MEMMODE_FMIN{0x0000000f};
inline constexpr hw_field<ilk_mch_block> MEMMODE_FMAX{0x000000f0};
inline constexpr hw_field<ilk_mch_block> MEMMODE_FSTART{0x00000f00};
// Lies outside the three frequency fields, so ilk_rps_start can OR it into the mode it read
// without changing the limits.
inline constexpr u32 MEMMODE_SWMODE_EN = 1u << 14;
inline constexpr ilk_mch_reg RCBMAXAVG{0x1119c};
inline constexpr ilk_mch_reg RCBMINAVG{0x111a0};
inline constexpr ilk_mch_reg RCUPEI{0x111b0};
inline constexpr ilk_mch_reg RCDNEI{0x111b4};
inline constexpr ilk_mch_reg VIDSTART{0x111cc};
inline constexpr ilk_mch_reg MEMSTAT_ILK{0x111f8};  // 16 bits
// Mask first, then shift: 0x28 gives P-state 5.
inline constexpr u32 MEMSTAT_PSTATE_MASK = 0xf8;
inline constexpr u32 MEMSTAT_PSTATE_SHIFT = 3;
// Valid for n below ILK_PSTATES, which ends the table at 0x1114c.
constexpr ilk_mch_reg PXVFREQ(u32 n) { return ilk_mch_reg(0x11110 + 4 * n); }
// Seven bits, hence the 127 * 127 in pstate_weight. A word of 0x28181002 reads as id 40, DIV 24,
// POST 1 and PRE 2, and weighs 22.
inline constexpr hw_field<ilk_mch_block> PXVFREQ_PX{0x7f000000};
inline constexpr hw_field<ilk_mch_block> PXVFREQ_DIV{0x003f0000};
// Used as a shift count, so the clock is divided further by 1, 2, 4 or 8.
inline constexpr hw_field<ilk_mch_block> PXVFREQ_POST{0x00003000};
inline constexpr hw_field<ilk_mch_block> PXVFREQ_PRE{0x00000007};
inline constexpr u32 ILK_PSTATES = 16;
inline constexpr ilk_mch_reg PMMISC{0x11214};  // 16 bits
inline constexpr u16 MCPPCE_EN = 1u << 0;
inline constexpr ilk_mch_reg TSC1{0x11001};  // 16 bits
inline constexpr u16 TSE = 1u << 0;
inline constexpr ilk_mch_reg RCPREVBSYTUPAVG{0x113b8};
inline constexpr ilk_mch_reg RCPREVBSYTDNAVG{0x113bc};
// The energy registers are running counters: a single reading means nothing, and power comes from
// the difference between two.
inline constexpr ilk_mch_reg DMIEC{0x112e4};
inline constexpr ilk_mch_reg DDREC{0x112e8};
inline constexpr ilk_mch_reg CSIEC{0x112e0};
inline constexpr ilk_mch_reg GFXEC{0x112f4};
inline constexpr ilk_mch_reg ECR{0x11600};
inline constexpr u32 ECR_GPFE = 1u << 31;
inline constexpr u32 ECR_IMONE = 1u << 30;
inline constexpr u32 ECR_CAP_MASK = 0x0000001f;
inline constexpr ilk_mch_reg SDEW{0x1124c};
inline constexpr ilk_mch_reg CSIEW0{0x11250};
inline constexpr ilk_mch_reg CSIEW1{0x11254};
inline constexpr ilk_mch_reg CSIEW2{0x11258};
// Five registers, n from 0 to 4; n = 5 would already be DEW(0) at 0x11270.
constexpr ilk_mch_reg PEW(u32 n) { return ilk_mch_reg(0x1125c + 4 * n); }
constexpr ilk_mch_reg DEW(u32 n) { return ilk_mch_reg(0x11270 + 4 * n); }
// Four registers of four weights each, one byte per P-state.
constexpr ilk_mch_reg PXW(u32 n) { return ilk_mch_reg(0x11664 + 4 * n); }
inline constexpr ilk_mch_reg OGW0{0x11608};
inline constexpr ilk_mch_reg OGW1{0x1160c};
constexpr ilk_mch_reg EG(u32 n) { return ilk_mch_reg(0x11610 + 4 * n); }
// The stride is 8 here, not 4. Only n from 0 to 7 is valid: n = 8 would land on LCFUSE02 at
// 0x116c0.
constexpr ilk_mch_reg PXWL(u32 n) { return ilk_mch_reg(0x11680 + 8 * n); }
inline constexpr ilk_mch_reg LCFUSE02{0x116c0};
// Eight bits, so the correction fits the u8 that emon_setup returns.
inline constexpr u32 LCFUSE_HIV_MASK = 0xff;
inline constexpr ilk_mch_reg TSFS{0x11020};
inline constexpr hw_field<ilk_mch_block> TSFS_SLOPE{0x0000ff00};
inline constexpr hw_field<ilk_mch_block> TSFS_INTR{0x000000ff};
inline constexpr ilk_mch_reg TR1{0x11006};  // 8 bits

// EMON set-up values.
inline constexpr u32 ILK_SDEW = 0x15040d00;
inline constexpr u32 ILK_CSIEW0 = 0x007f0000;
inline constexpr u32 ILK_CSIEW1 = 0x1e220004;
inline constexpr u32 ILK_CSIEW2 = 0x04000004;
// One value for each of EG(0) to EG(7); the last two are written as zero.
inline constexpr u32 ILK_EG[8] = {0x00007f00, 0x0000000e, 0x000e0000, 0x68000300,
                                  0x42000000, 0x00140031, 0, 0};
// ECR_GPFE together with 0x19 in the ECR_CAP_MASK bits, and ECR_IMONE left clear. Written after
// all the weights.
inline constexpr u32 ILK_ECR_ENABLE = 0x80000019;

}  // namespace vmod
