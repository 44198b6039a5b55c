// The CD clock, the clock of the display engine core: its configuration,
// what the hardware runs (always read back after a change), the choice of a
// configuration from what the pipes need, the display-wide atomic state
// that carries it through a commit, its programming per platform, and the
// raw clock.
//
// At load: intel_cdclk_select_hooks with the display hooks,
// intel_cdclk_state_init with the global objects, intel_cdclk_init_hw with
// the display core, then intel_cdclk_read_hw and intel_cdclk_update_max. In
// a commit: intel_cdclk_atomic_calc in the check, intel_cdclk_pre_plane_update
// and intel_cdclk_post_plane_update around the plane updates of the tail.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_global_state.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct display_atomic_state;
struct vyra_device;

// A CD clock configuration; every frequency in kHz.
struct cdclk_config {
    u32 cdclk;
    u32 vco;     // the PLL that feeds it; 0: the bypass clock does
    u32 ref;     // that PLL's reference
    u32 bypass;  // the clock while the PLL is off
    u8 voltage_level;
};

// One frequency of a table: cdclk = refclk * ratio / divider, the CD2X
// divider counted in half steps (2 divides by 1, 3 by 1.5, 4 by 2, 8 by 4).
// A row with refclk 0 ends a table; within a reference the rows ascend.
struct cdclk_freq_row {
    u32 cdclk;
    u16 refclk;
    u8 divider;
    u8 ratio;
};

// The device's CD clock (vyra_device::cdclk).
struct intel_cdclk_device_state {
    cdclk_config hw;              // what the hardware runs; only the readout and the programming write it
    const cdclk_freq_row* table;  // of the platforms that program a PLL and a divider, else null
    intel_global_object obj;      // its current state is what the hardware runs
    u32 preferred_dpll0_vco;  // display version 9: 8100000 or 8640000, 0 until known
    u32 hpll_vco_khz;         // VALLEYVIEW, CHERRYVIEW: 0 until read
    u32 czclk_khz;            // VALLEYVIEW, CHERRYVIEW
};

// The display-wide CD clock state of a commit.
struct intel_cdclk_global_state {
    intel_global_state_head base;
    cdclk_config logical;  // what the enabled pipes need
    cdclk_config actual;   // what is programmed: logical while a pipe is active
    int min_cdclk[VYRA_MAX_PIPES];         // kHz, recorded per pipe
    u8 pipe_min_voltage[VYRA_MAX_PIPES];  // BROXTON on
    pipe update_pipe;                     // paces a divider-only change; INVALID_PIPE for none
    int force_min_cdclk;                  // the audio code's floor, kHz
    u8 active_pipes;
    bool full_modeset;  // the change needs every pipe off
};

inline intel_cdclk_global_state* to_intel_cdclk_state(intel_global_state_head* head)
{
    return container_of(head, &intel_cdclk_global_state::base);
}

// ---------------------------------------------------------------------------
// Choice.

// Fills the CD clock slots of the display hook table (readout, programming,
// bandwidth minimum, choice, voltage level) and the frequency table.
void intel_cdclk_select_hooks(vyra_device* dev);

// What a pipe's new state needs, kHz: 0 for a disabled pipe, -EINVAL above
// the device's maximum.
[[nodiscard]] int intel_crtc_min_cdclk(const crtc_state* state);
// Records the minimum of every pipe of the commit in the state (write-locking
// it when one changes) and returns what the device needs, or an error.
[[nodiscard]] int intel_cdclk_min_all_pipes(intel_cdclk_global_state* cdclk_state);

// The first row of the table at the current reference that reaches min_cdclk;
// 0 with a warning when none does.
u32 intel_cdclk_table_pick(vyra_device* dev, int min_cdclk);
// The VCO of cdclk at the current reference: 0 for the bypass clock, and 0
// with a warning when no row has it.
u32 intel_cdclk_table_vco(vyra_device* dev, u32 cdclk);
// Display version 9: the lowest step at the VCO that reaches min_cdclk.
u32 skl_cdclk_step(int min_cdclk, u32 vco);

// The maximum CD clock and dot clock of the device (max_cdclk_khz,
// max_dotclock_khz), from the fuses and the current reference or VCO.
void intel_cdclk_update_max(vyra_device* dev);

// ---------------------------------------------------------------------------
// Global state and the commit.

// The first state, registered as the device's CD clock object: 0 or -ENOMEM.
[[nodiscard]] int intel_cdclk_state_init(vyra_device* dev);
// The commit's CD clock state, duplicated on first use; an error pointer
// (-ENOMEM, -EDEADLK) on failure.
intel_cdclk_global_state* intel_atomic_cdclk_state_get(display_atomic_state* state);
// Null when the CD clock is not part of the commit.
intel_cdclk_global_state* intel_atomic_cdclk_old_state(const display_atomic_state* state);
intel_cdclk_global_state* intel_atomic_cdclk_new_state(const display_atomic_state* state);

// The check: the new configuration, its locking or serialisation, and how
// it reaches the hardware (a divider change paced by one pipe, a crawl, or a
// modeset of every pipe).
[[nodiscard]] int intel_cdclk_atomic_calc(display_atomic_state* state);
// The tail: a rising clock (or any change with every pipe off) before the
// planes are updated, a falling one after.
void intel_cdclk_pre_plane_update(display_atomic_state* state);
void intel_cdclk_post_plane_update(display_atomic_state* state);

// ---------------------------------------------------------------------------
// Programming.

// The only way a commit changes the clock: quiesces PSR, GMBUS and AUX, runs
// the platform's programming and checks what the hardware reads back.
// pipe is INVALID_PIPE when no pipe paces the change.
void intel_cdclk_program(vyra_device* dev, const cdclk_config* config, pipe pipe);
// Display core initialisation and resume: keeps a firmware setting that
// matches the platform's rules, else programs the lowest frequency.
void intel_cdclk_init_hw(vyra_device* dev);
// Display core shut-down and suspend: the bypass clock.
void intel_cdclk_uninit_hw(vyra_device* dev);
// BROXTON on: the CD2X divider field for cdclk at vco.
u32 bxt_cd2x_divider_bits(vyra_device* dev, u32 cdclk, u32 vco);
// VALLEYVIEW, CHERRYVIEW: the CZ clock ratio after a change.
void vlv_czclk_ratio_program(vyra_device* dev);

// ---------------------------------------------------------------------------
// Readout.

// The hardware into cdclk.hw (VALLEYVIEW and CHERRYVIEW also tell GMBUS the
// clock in MHz).
void intel_cdclk_read_hw(vyra_device* dev);
// Debug line (driver category) of a configuration under a label.
void intel_cdclk_dump(vyra_device* dev, const cdclk_config* config, const char* label);
// The clock, its VCO or its reference differ (the voltage level is not compared).
bool intel_cdclk_needs_modeset(const cdclk_config* a, const cdclk_config* b);
// The HPLL VCO of G33 to GM45, kHz; 0 on other platforms or for a bad code.
u32 intel_hpll_vco(vyra_device* dev);
// The raw clock in kHz, read once at load; a reading of 0 on hardware that
// has one warns once.
u32 intel_read_rawclk(vyra_device* dev);

}  // namespace vmod
