// Display power domains. Code that touches a piece of the display asks for
// a power domain (pipe B, AUX channel D, ...) and holds a reference on it
// while it works; the power wells behind the domain are switched on with
// the first reference and off with the last, in the platform table's order
// (on) and its reverse (off).
//
// Contract:
// - Every reference is paired: what intel_display_power_acquire returns
//   goes back to intel_display_power_release or _release_deferred.
// - Code that only reads state uses intel_display_power_acquire_if_on and
//   skips the read when it gets 0.
// - power_domains::lock guards every count, every well operation made
//   here and the deferred-release state. Callers never hold it, except
//   for the *_locked calls; runtime-PM references are taken before it and
//   dropped after it.
// - A deferred release keeps the last reference for 100 ms, so bursts of
//   short accesses (AUX transfers, hot-plug checks) do not cycle the wells.
#pragma once

#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"

#include <vantu/mutex.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct vyra_device;
struct intel_encoder;
struct power_well_description;

// The 64 power domains; a set of domains is a 64-bit mask, bit n for
// domain n. Scoped, as pipes and transcoders share the names.
enum class intel_display_power_domain : int {
    DISPLAY_CORE,
    PIPE_A,
    PIPE_B,
    PIPE_C,
    PIPE_D,
    PIPE_A_PANEL_FITTER,
    PIPE_B_PANEL_FITTER,
    PIPE_C_PANEL_FITTER,
    PIPE_D_PANEL_FITTER,
    TRANSCODER_A,
    TRANSCODER_B,
    TRANSCODER_C,
    TRANSCODER_D,
    TRANSCODER_EDP,
    TRANSCODER_VDSC_PW2,
    TRANSCODER_DSI_A,
    TRANSCODER_DSI_C,
    PORT_DDI_A_LANES,
    PORT_DDI_B_LANES,
    PORT_DDI_C_LANES,
    PORT_DDI_D_LANES,
    PORT_DDI_E_LANES,
    PORT_DDI_F_LANES,
    PORT_DDI_G_LANES,
    PORT_DDI_H_LANES,
    PORT_DDI_I_LANES,
    PORT_DDI_A_IO,
    PORT_DDI_B_IO,
    PORT_DDI_C_IO,
    PORT_DDI_D_IO,
    PORT_DDI_E_IO,
    PORT_DDI_F_IO,
    PORT_DDI_G_IO,
    PORT_DDI_H_IO,
    PORT_DDI_I_IO,
    PORT_DSI,
    PORT_CRT,
    PORT_OTHER,
    VGA,
    AUDIO_MMIO,
    AUDIO_PLAYBACK,
    AUX_A,
    AUX_B,
    AUX_C,
    AUX_D,
    AUX_E,
    AUX_F,
    AUX_G,
    AUX_H,
    AUX_I,
    AUX_IO_A,
    AUX_C_TBT,
    AUX_D_TBT,
    AUX_E_TBT,
    AUX_F_TBT,
    AUX_G_TBT,
    AUX_H_TBT,
    AUX_I_TBT,
    GMBUS,
    MODESET,
    GT_IRQ,
    DPLL_DC_OFF,
    TC_COLD_OFF,
    INIT,
};
using power_domain = intel_display_power_domain;

inline constexpr int POWER_DOMAIN_NUM = 64;
static_assert(static_cast<int>(power_domain::INIT) == POWER_DOMAIN_NUM - 1);

constexpr int power_domain_index(power_domain d) { return static_cast<int>(d); }
constexpr u64 power_domain_bit(power_domain d) { return 1ull << power_domain_index(d); }
// The domain `n` places after `first` (AUX_A + channel, PIPE_A + pipe, ...).
constexpr power_domain power_domain_after(power_domain first, int n)
{
    return static_cast<power_domain>(power_domain_index(first) + n);
}

// Well ids: 0 for a well that is never looked up.
enum intel_power_well_id : int {
    POWER_WELL_NO_ID = 0,
    VLV_DISP_PW_DISPLAY = 1,
    BXT_DISP_PW_DPIO_CMN_A = 2,
    VLV_DISP_PW_DPIO_CMN_BC = 3,  // also the BROXTON/GEMINILAKE PHY-B common well
    GLK_DISP_PW_DPIO_CMN_C = 4,
    CHV_DISP_PW_DPIO_CMN_D = 5,
    HSW_DISP_PW_DISPLAY = 6,
    SKL_DISP_PW_MISC_IO = 7,
    DISP_PW_1 = 8,
    DISP_PW_2 = 9,
    DISP_PW_3 = 10,
    DISP_PW_DC_OFF = 11,
    DISP_PW_TC_COLD_OFF = 12,
};

// One power well of the device, in the platform table's order.
struct power_well {
    const power_well_description* desc;
    int ref_count;  // domain references that hold the well
    bool hw_on;     // known to be on: set after enable, cleared before disable
};

struct power_domains {
    bool initializing;    // intel_power_domains_init_hw runs
    bool core_suspended;  // the display core was uninitialised for suspend
    int well_count;
    intel_wakeref_t init_wakeref;     // the INIT reference held through load
    intel_wakeref_t disable_wakeref;  // the INIT reference kept with disable_power_well=0
    mutex lock;
    int domain_use_count[POWER_DOMAIN_NUM];
    delayed_work_item async_put_work;
    intel_wakeref_t async_put_wakeref;  // the raw wakeref of a pending deferred release
    u64 async_put_pending[2];           // slot 0: the pending run's; slot 1: the run after it
    power_well* wells;
};

// What one caller holds: one reference on each domain of the mask.
struct power_domain_set {
    u64 mask;
};

// "DISPLAY_CORE", "PIPE_A", ...; "?" with a warning outside 0..63.
const char* intel_display_power_domain_name(power_domain domain);

// References. Acquiring never fails.
intel_wakeref_t intel_display_power_acquire(vyra_device* dev, power_domain domain);
// 0, with nothing taken, when a well the domain needs is off.
intel_wakeref_t intel_display_power_acquire_if_on(vyra_device* dev, power_domain domain);
void intel_display_power_release(vyra_device* dev, power_domain domain, intel_wakeref_t wakeref);
// Gives the last reference back 100 ms later, on "events_unbound".
void intel_display_power_release_deferred(vyra_device* dev, power_domain domain, intel_wakeref_t wakeref);
// Drops every pending deferred reference now.
void intel_display_power_flush_deferred(vyra_device* dev);
// Lock, drop one reference, unlock (the caller keeps its runtime-PM wakeref).
void intel_display_power_drop_ref(vyra_device* dev, power_domain domain);

bool intel_display_power_domain_is_on(vyra_device* dev, power_domain domain);
// With power_domains::lock held.
bool intel_display_power_domain_is_on_locked(vyra_device* dev, power_domain domain);
void intel_display_power_acquire_locked(vyra_device* dev, power_domain domain);
void intel_display_power_release_locked(vyra_device* dev, power_domain domain);

// Domain sets: one reference per domain, taken and dropped as a group.
void intel_power_domain_set_acquire(vyra_device* dev, power_domain_set* set, power_domain domain);
bool intel_power_domain_set_acquire_if_on(vyra_device* dev, power_domain_set* set, power_domain domain);
// Drops the mask's domains in ascending order.
void intel_power_domain_set_release_mask(vyra_device* dev, power_domain_set* set, u64 mask);

// Wells by id: an id the platform lacks warns and gives the first well
// (the always-on well; null on a device without display).
power_well* intel_power_well_lookup(vyra_device* dev, int id);
bool intel_power_well_id_is_on(vyra_device* dev, int id);
// With the lock held, or before any concurrent use.
void intel_power_well_enable(vyra_device* dev, power_well* well);
void intel_power_well_disable(vyra_device* dev, power_well* well);

// Life cycle. init at probe (0 or -12); init_hw at load (resume false) and
// resume; enable once the hardware has been read out; hold_init before
// suspend, removal and shutdown; unload after it; cleanup frees the wells.
[[nodiscard]] int intel_power_domains_init(vyra_device* dev);
void intel_power_domains_cleanup(vyra_device* dev);
void intel_power_domains_init_hw(vyra_device* dev, bool resume);
void intel_power_domains_enable(vyra_device* dev);
void intel_power_domains_hold_init(vyra_device* dev);
void intel_power_domains_unload(vyra_device* dev);

// ---------------------------------------------------------------------------
// DC states and DBUF slices (display version 9 on). The DC state bits of
// the control register (DC_STATE_EN_*) go in the masks and targets.

// Writes the DC state (bits outside the allowed mask are dropped with a
// warning) and reads it back until it holds.
void gen9_set_dc_state(vyra_device* dev, u32 state);
// The DC-off well's disable: enters the target state once the DMC has a
// program.
void gen9_enable_target_dc_state(vyra_device* dev);
// Changes the target (clamped to the allowed states), re-entering it when
// DC states are in use.
void intel_display_power_set_target_dc_state(vyra_device* dev, u32 state);
void gen9_enable_dc5(vyra_device* dev);
void skl_enable_dc6(vyra_device* dev);
void bxt_enable_dc9(vyra_device* dev);
void bxt_disable_dc9(vyra_device* dev);
void assert_dmc_loaded(vyra_device* dev);

// The slices whose power state is on (only the device's slices are read).
u8 intel_dbuf_enabled_slices_read(vyra_device* dev);
// Powers the slices of the mask and off the others; takes the
// power-domain lock itself.
void gen9_dbuf_slices_update(vyra_device* dev, u8 req_slices);
void gen9_dbuf_enable(vyra_device* dev);
void gen9_dbuf_disable(vyra_device* dev);

// The display core's shutdown for system suspend.
void icl_display_core_uninit(vyra_device* dev);
void bxt_display_core_uninit(vyra_device* dev);
void skl_display_core_uninit(vyra_device* dev);

// Suspend and resume: system suspend runs intel_power_domains_suspend, then
// intel_display_power_suspend_late; resume intel_display_power_resume_early,
// then intel_power_domains_resume. suspend_mode 0 is suspend-to-idle.
void intel_power_domains_suspend(vyra_device* dev, int suspend_mode);
void intel_power_domains_resume(vyra_device* dev);
void intel_display_power_suspend_late(vyra_device* dev);
void intel_display_power_resume_early(vyra_device* dev);
// Runtime suspend and resume.
void intel_display_power_suspend(vyra_device* dev);
void intel_display_power_resume(vyra_device* dev);
// CHERRYVIEW: holds a DPIO PHY channel out of power gating (override on)
// or lets the PHY gate it again; whether the override was on before.
// Takes the power-domain lock itself.
bool chv_phy_powergate_channel(vyra_device* dev, u32 phy, u32 channel, bool override);
// CHERRYVIEW: the lanes of an encoder's port (B, C or D) that are held
// powered by the override (the lane mask) with the override on or off.
// Takes the power-domain lock itself.
void chv_phy_powergate_port_lanes(intel_encoder* encoder, bool override, u32 mask);
// CHERRYVIEW: waits until the PHY status shows what the PHY control value
// and the wells make of it; an error message otherwise.
void assert_chv_phy_status(vyra_device* dev);
// VALLEYVIEW/CHERRYVIEW: whether the Punit reports the subsystem behind
// one of its power status registers as power gated.
bool vlv_punit_is_power_gated(vyra_device* dev, u32 reg);

// HASWELL/BROADWELL package C8: the LC PLL off, and back on.
void hsw_enable_pc8(vyra_device* dev);
void hsw_disable_pc8(vyra_device* dev);

}  // namespace vmod
