// The GT's frequency-control (RPS) and RC6 records, embedded in the GT.
// Frequencies are hardware opcodes (8-bit bins); intel_rps.h converts them.
#pragma once

#include <vantu/mutex.h>
#include <vantu/timer.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct drm_vyra_gem_object;

// Bits of intel_rps_state::flags, changed atomically.
inline constexpr u32 RPS_FLAG_ENABLED = 0;
inline constexpr u32 RPS_FLAG_ACTIVE = 1;        // the GT is unparked
inline constexpr u32 RPS_FLAG_IRQ_DRIVEN = 2;    // PM up/down interrupts drive it
inline constexpr u32 RPS_FLAG_TIMER_DRIVEN = 3;  // its own evaluation timer drives it

// PM interrupt events (the PM interrupt register layout).
inline constexpr u32 GEN6_PM_RP_UP_EI_EXPIRED = 1u << 2;
inline constexpr u32 GEN6_PM_RP_DOWN_THRESHOLD = 1u << 4;
inline constexpr u32 GEN6_PM_RP_UP_THRESHOLD = 1u << 5;
inline constexpr u32 GEN6_PM_RP_DOWN_TIMEOUT = 1u << 6;
inline constexpr u32 GEN6_PM_RPS_EVENTS = GEN6_PM_RP_UP_EI_EXPIRED | GEN6_PM_RP_DOWN_THRESHOLD |
                                          GEN6_PM_RP_UP_THRESHOLD | GEN6_PM_RP_DOWN_TIMEOUT;

// Power modes of the evaluation thresholds.
inline constexpr s32 RPS_LOW_POWER = 0;
inline constexpr s32 RPS_BETWEEN = 1;
inline constexpr s32 RPS_HIGH_POWER = 2;
inline constexpr s32 RPS_MODE_UNKNOWN = -1;

// IRONLAKE power sharing: the energy counters' last samples and the
// estimates made from them.
struct ilk_power_state {
    u64 chipset_energy_last;  // sum of the chipset energy counters
    u32 chipset_time_ms;
    u32 chipset_mw;
    u32 gfx_energy_last;
    u64 gfx_time_ns;
    u32 gfx_mw;
    u8 fuse_corr;
    u32 coef_c;
    u32 coef_m;
};

struct intel_rps_state {
    vmod::mutex lock;  // serialises frequency changes
    timer_list eval_timer;
    work_item eval_work;
    unsigned long flags;
    s64 busy_sample_time;  // ns; while parked, how long ago it parked
    u32 eval_interval_ms;
    u32 pending_events;  // GT interrupt lock
    u32 never_masked_events;
    u32 enabled_events;

    u8 freq_current;
    u8 freq_written;  // 0xff: unknown
    u8 soft_min;
    u8 soft_max;
    u8 hw_max;  // RP0 or the overclocking limit
    u8 hw_min;  // RPn
    u8 freq_boost;
    u8 freq_idle;
    u8 freq_efficient;  // RPe
    u8 freq_rp1;
    u8 freq_rp0;
    u16 gpll_ref_khz;  // VALLEYVIEW, CHERRYVIEW

    s32 last_step;

    struct {
        vmod::mutex mutex;
        s32 mode;
        u32 interactive_users;
        u8 up_pct;
        u8 down_pct;
    } power_state;

    s32 waiter_count;  // requests boosted for a waiter, until they retire
    u32 boost_count;

    // VALLEYVIEW's C0 residency evaluation.
    struct {
        u64 time_ns;
        u32 render_c0;
        u32 media_c0;
    } c0_snapshot;

    ilk_power_state ilk_power;
};

// RC6 residency counters, extended past their hardware width.
inline constexpr u32 RC6_RESIDENCY_COUNTERS = 4;

// Bits of intel_rc6_state::flags.
inline constexpr u8 RC6_SUPPORTED = 1u << 0;
inline constexpr u8 RC6_ENABLED = 1u << 1;
inline constexpr u8 RC6_MANUAL_PARK = 1u << 2;    // entered by software at park
inline constexpr u8 RC6_HOLDS_WAKEREF = 1u << 3;  // keeps runtime PM from suspending

struct intel_rc6_state {
    u64 prev_raw[RC6_RESIDENCY_COUNTERS];
    u64 cur_residency[RC6_RESIDENCY_COUNTERS];
    u32 ctl_value;  // RC control written at unpark; 0 leaves RC6 off
    drm_vyra_gem_object* power_ctx;
    u8 flags;
};

}  // namespace vmod
