// Display PLLs that pipes share (PCH platforms with an IBX or CPT PCH, and
// every DDI platform from HASWELL to ALDERLAKE_P).
//
// Contract:
// - During the atomic check a platform's reservation (`get`) computes the
//   register state a pipe needs and records its choice in the atomic state
//   only: it shares a PLL already planned with byte-identical state, or
//   takes a free one (intel_dpll_find_candidate).
// - The commit swaps the planned states into the PLL objects
//   (intel_shared_dpll_commit_states); enabling and disabling pipes then
//   switch each PLL on with its first user and off with its last, under
//   dpll.lock.
// - At load the hardware is read back (intel_dpll_readout_all) and running
//   PLLs that no pipe uses are switched off (intel_dpll_sanitize_all).
// - Consistency problems are warnings; the operation stops where it is and
//   the state stays as it was.
#pragma once

#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"

#include <vantu/mutex.h>
#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct display_atomic_state;
struct intel_crtc;
struct intel_encoder;
struct intel_shared_dpll;
struct vyra_device;

// The registers of one PLL as the hardware holds them; each PLL kind uses
// its own words and leaves the others 0, since states are compared whole.
// The MPLLB family keeps its clock in word 0, its reference control in word
// 1 and its seven MPLLB words in words 2 to 8.
struct intel_dpll_hw_state {
    // Pipe PLLs of the GMCH and PCH families.
    u32 dpll;
    u32 dpll_md;
    u32 fp0;
    u32 fp1;
    // HASWELL and BROADWELL.
    u32 wrpll;
    u32 spll;
    // The SKYLAKE family (cfgcr1 also the ICELAKE combo PLLs).
    u32 ctrl1;
    u32 cfgcr1;
    u32 cfgcr2;
    u32 cfgcr0;
    // BROXTON and GEMINILAKE port PLLs.
    u32 ebb0;
    u32 ebb4;
    u32 pll0;
    u32 pll1;
    u32 pll2;
    u32 pll3;
    u32 pll6;
    u32 pll8;
    u32 pll9;
    u32 pll10;
    u32 pcsdw12;
    // Type-C PLLs.
    u32 mg_refclkin_ctl;
    u32 mg_clktop2_coreclkctl1;
    u32 mg_clktop2_hsclkctl;
    u32 mg_pll_div0;
    u32 mg_pll_div1;
    u32 mg_pll_lf;
    u32 mg_pll_frac_lock;
    u32 mg_pll_ssc;
    u32 mg_pll_bias;
    u32 mg_pll_tdc_coldst_bias;
    u32 mg_pll_bias_mask;
    u32 mg_pll_tdc_coldst_bias_mask;
};
static_assert(sizeof(intel_dpll_hw_state) == 33 * 4);

inline constexpr int VYRA_MAX_SHARED_DPLLS = 9;

// The pipes planned on a PLL and the state they need.
struct shared_dpll_state {
    u8 pipe_mask;
    intel_dpll_hw_state hw_state;
};

// How one kind of PLL is driven. Any slot may be null where the kind has
// no such step.
struct shared_dpll_ops {
    // Divider registers before enabling (PCH PLLs).
    void (*prepare)(vyra_device* dev, intel_shared_dpll* pll);
    // On with pll->state.hw_state.
    void (*enable)(vyra_device* dev, intel_shared_dpll* pll);
    void (*disable)(vyra_device* dev, intel_shared_dpll* pll);
    // True when the PLL runs; fills the words the kind uses.
    bool (*get_hw_state)(vyra_device* dev, intel_shared_dpll* pll, intel_dpll_hw_state* hw_state);
    // The port clock (kHz) the state gives.
    int (*get_freq)(vyra_device* dev, const intel_shared_dpll* pll, const intel_dpll_hw_state* hw_state);
};

// dpll_info::flags: the PLL keeps running whatever the pipes do.
inline constexpr u32 INTEL_DPLL_ALWAYS_ON = 1u << 0;

// One PLL of a platform; a platform's rows end with a row without a name.
struct dpll_info {
    const char* name;
    const shared_dpll_ops* funcs;
    int id;  // the row's index
    u32 flags;
};

struct intel_shared_dpll {
    shared_dpll_state state;  // as committed
    u8 active_mask;           // pipes that have enabled it
    bool on;
    const dpll_info* info;
    intel_wakeref_t wakeref;  // DPLL_DC_OFF, held while ELKHARTLAKE's "DPLL 4" runs
};

// A platform's manager.
struct dpll_mgr {
    const vmod::dpll_info* dpll_info;
    // Computes and reserves the PLL(s) of a pipe.
    bool (*get)(display_atomic_state* state, intel_crtc* crtc, intel_encoder* encoder);
    void (*put)(display_atomic_state* state, intel_crtc* crtc);
    // Type-C ports: which of the reserved port PLLs the pipe uses.
    void (*update_active)(display_atomic_state* state, intel_crtc* crtc, intel_encoder* encoder);
    void (*update_ref_clks)(vyra_device* dev);
    void (*dump)(const vyra_device* dev, const intel_dpll_hw_state* hw_state);
};

// The device's shared PLLs (vyra_device::dpll).
struct intel_dpll_pool {
    // Serialises prepare, enable and disable with active_mask and on (and
    // the port clock routing registers).
    mutex lock;
    int num_shared_dpll;
    intel_shared_dpll shared_dplls[VYRA_MAX_SHARED_DPLLS];
    const dpll_mgr* mgr;
    struct {
        int nssc;  // reference without spread spectrum, kHz
        int ssc;   // spread-spectrum reference, kHz
    } ref_clks;
};

// PLL ids of the HASWELL/BROADWELL and SKYLAKE-family managers.
enum intel_dpll_id : int {
    DPLL_ID_WRPLL1 = 0,
    DPLL_ID_WRPLL2 = 1,
    DPLL_ID_SPLL = 2,
    DPLL_ID_LCPLL_810 = 3,
    DPLL_ID_LCPLL_1350 = 4,
    DPLL_ID_LCPLL_2700 = 5,
    DPLL_ID_SKL_DPLL0 = 0,
    DPLL_ID_SKL_DPLL1 = 1,
    DPLL_ID_SKL_DPLL2 = 2,
    DPLL_ID_SKL_DPLL3 = 3,
};

// ---------------------------------------------------------------------------
// Load and readout.

// Picks the platform's manager and sets up one object per PLL row.
void intel_dpll_mgr_init(vyra_device* dev);
// Whether the platform's pipes take their clocks from the shared pool.
bool intel_dpll_has_mgr(const vyra_device* dev);
// Once the CD clock hardware state is known.
void intel_dpll_update_ref_clocks(vyra_device* dev);
// After the pipes' readout: which PLLs run and which pipes use them.
void intel_dpll_readout_all(vyra_device* dev);
// Switches off running PLLs no pipe uses.
void intel_dpll_sanitize_all(vyra_device* dev);

// ---------------------------------------------------------------------------
// Atomic check.

// False without a manager (with a warning) or when no PLL fits.
bool intel_dpll_reserve_for_crtc(display_atomic_state* state, intel_crtc* crtc, intel_encoder* encoder);
void intel_dpll_release_for_crtc(display_atomic_state* state, intel_crtc* crtc);
void intel_dpll_update_active_for_crtc(display_atomic_state* state, intel_crtc* crtc, intel_encoder* encoder);
// The update's copies of every PLL's state (made on first use); the
// connection mutex must be held.
shared_dpll_state* intel_atomic_dpll_states(display_atomic_state* state);
// A PLL planned with exactly this state, else the lowest free one among
// the ids in mask, else null.
intel_shared_dpll* intel_dpll_find_candidate(display_atomic_state* state, intel_crtc* crtc,
                                             const intel_dpll_hw_state* pll_state, u32 mask);
void intel_dpll_state_ref(display_atomic_state* state, intel_crtc* crtc, const intel_shared_dpll* pll,
                          const intel_dpll_hw_state* pll_state);
void intel_dpll_state_unref(display_atomic_state* state, intel_crtc* crtc, const intel_shared_dpll* pll);
// The put of the managers with one PLL per pipe.
void intel_dpll_put_single(display_atomic_state* state, intel_crtc* crtc);

// ---------------------------------------------------------------------------
// Commit.

// The planned states become the objects' (the update keeps the old ones).
void intel_shared_dpll_commit_states(display_atomic_state* state);
void intel_shared_dpll_prepare(const crtc_state* cstate);
void intel_shared_dpll_enable(const crtc_state* cstate);
void intel_shared_dpll_disable(const crtc_state* cstate);
// Reports when the hardware's on/off state differs from expected.
void intel_assert_shared_dpll_state(vyra_device* dev, intel_shared_dpll* pll, bool expected);

// ---------------------------------------------------------------------------
// Queries.

intel_shared_dpll* intel_shared_dpll_from_id(vyra_device* dev, int id);
// -1 (with a warning) for a pointer outside the device's PLLs.
int intel_shared_dpll_id_of(vyra_device* dev, const intel_shared_dpll* pll);
bool intel_shared_dpll_read_hw_state(vyra_device* dev, intel_shared_dpll* pll, intel_dpll_hw_state* hw_state);
// kHz; 0 for a kind that cannot tell.
int intel_shared_dpll_get_freq(vyra_device* dev, const intel_shared_dpll* pll, const intel_dpll_hw_state* hw_state);
int intel_tc_pll_id_of_tc_port(int tc_port);
// The pipe uses entry `index` of its Type-C port PLLs.
void intel_port_dpll_make_active(crtc_state* cstate, int index);
// The platform's debug line of a PLL register image.
void intel_dpll_dump_state(const vyra_device* dev, const intel_dpll_hw_state* hw_state);

// ---------------------------------------------------------------------------
// Per-platform entries of the managers and the operations of each PLL
// kind.

// HASWELL and BROADWELL.
bool hsw_dpll_get(display_atomic_state* state, intel_crtc* crtc, intel_encoder* encoder);
void hsw_dpll_ref_clocks(vyra_device* dev);
void hsw_dpll_dump(const vyra_device* dev, const intel_dpll_hw_state* hw_state);
extern const shared_dpll_ops hsw_wrpll_ops;
extern const shared_dpll_ops hsw_spll_ops;
extern const shared_dpll_ops hsw_lcpll_ops;
// The WRPLL control word for a pixel clock in Hz.
u32 hsw_wrpll_compute(u32 clock_hz);

// The SKYLAKE family.
bool skl_dpll_get(display_atomic_state* state, intel_crtc* crtc, intel_encoder* encoder);
void skl_dpll_ref_clocks(vyra_device* dev);
void skl_dpll_dump(const vyra_device* dev, const intel_dpll_hw_state* hw_state);
extern const shared_dpll_ops skl_dpll0_ops;
extern const shared_dpll_ops skl_dpll_ops;
// The HDMI DCO state (ctrl1, cfgcr1, cfgcr2) for a pixel clock in Hz;
// false when no divider fits.
bool skl_hdmi_dpll_compute(vyra_device* dev, u32 clock_hz, intel_dpll_hw_state* hw_state);

// BROXTON and GEMINILAKE.
bool bxt_dpll_get(display_atomic_state* state, intel_crtc* crtc, intel_encoder* encoder);
void bxt_dpll_ref_clocks(vyra_device* dev);
void bxt_dpll_dump(const vyra_device* dev, const intel_dpll_hw_state* hw_state);
extern const shared_dpll_ops bxt_port_pll_ops;

// ICELAKE to ALDERLAKE_P (intel_dpll_mgr_icl.h has the parts the PLL
// kinds share).
bool icl_dpll_get(display_atomic_state* state, intel_crtc* crtc, intel_encoder* encoder);
void icl_dpll_put_port_plls(display_atomic_state* state, intel_crtc* crtc);
void icl_dpll_update_active(display_atomic_state* state, intel_crtc* crtc, intel_encoder* encoder);
void icl_dpll_ref_clocks(vyra_device* dev);
void icl_dpll_dump(const vyra_device* dev, const intel_dpll_hw_state* hw_state);
extern const shared_dpll_ops icl_combo_pll_ops;
extern const shared_dpll_ops icl_tbt_pll_ops;
extern const shared_dpll_ops icl_mg_pll_ops;
extern const shared_dpll_ops tgl_dkl_pll_ops;
// ALDERLAKE_P's early steppings: the clock-gating fix after DPLL 0 runs.
void adlp_dpll0_cmtg_fixup(vyra_device* dev, intel_shared_dpll* pll);

// The PCH PLLs (IRONLAKE to IVYBRIDGE).
bool pch_dpll_get(display_atomic_state* state, intel_crtc* crtc, intel_encoder* encoder);
void pch_dpll_dump(const vyra_device* dev, const intel_dpll_hw_state* hw_state);
extern const shared_dpll_ops pch_dpll_ops;

}  // namespace vmod
