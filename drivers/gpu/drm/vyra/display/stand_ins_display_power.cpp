// Temporary stand-ins for display power and clocks, which are not built
// yet. Each is replaced by its real implementation.
//
// The hook selectors fill the same slots per platform as the real ones
// will, with placeholder routines that do nothing; the watermark selector
// takes the memory latencies for valid, which the real one reads.
#include "drivers/gpu/drm/vyra/display/intel_dmc.h"
#include "drivers/gpu/drm/vyra/display/intel_bw.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_snps_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_fdi.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/errno.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

void stand_in_read_cdclk(vyra_device*, cdclk_config*) {}
void stand_in_set_cdclk(vyra_device*, const cdclk_config*, pipe) {}
int stand_in_bw_min_cdclk(display_atomic_state*) { return 0; }
int stand_in_compute_cdclk(intel_cdclk_global_state*) { return 0; }
u8 stand_in_cdclk_voltage_level(int) { return 0; }
int stand_in_plane_fifo_size(vyra_device*, int) { return 0; }
int stand_in_compute_wm(display_atomic_state*, intel_crtc*) { return 0; }
void stand_in_program_wm(display_atomic_state*, intel_crtc*) {}
int stand_in_compute_device_wm(display_atomic_state*) { return 0; }
void stand_in_update_wm_legacy(intel_crtc*) {}
void stand_in_fdi_train_link(intel_crtc*, const crtc_state*) {}
void stand_in_setup_clock_gating(vyra_device*) {}

bool power_is(const vyra_device* dev, intel_platform p) { return IS_PLATFORM(dev, p); }

// The newest CD clock family.
bool cdclk_family_a(const vyra_device* dev)
{
    return power_is(dev, INTEL_DG2) || power_is(dev, INTEL_ALDERLAKE_P) || power_is(dev, INTEL_ROCKETLAKE) ||
           DISPLAY_VER(dev) >= 11 || power_is(dev, INTEL_ELKHARTLAKE) || power_is(dev, INTEL_JASPERLAKE) ||
           power_is(dev, INTEL_GEMINILAKE) || power_is(dev, INTEL_BROXTON);
}

}  // namespace

// The raw clock is read from the PCH or the display's clock straps; until
// that code exists nothing is known about it.
u32 intel_read_rawclk(vyra_device*) { return 0; }

// DC states: none is allowed until the DMC code exists, so the DC-off
// well has nothing to switch; its state is what the hardware shows.
void intel_dc_states_init(vyra_device*) {}

namespace {

void stand_in_well_nop(vyra_device*, power_well*) {}
bool stand_in_well_on(vyra_device*, power_well*) { return true; }

bool stand_in_dc_off_enabled(vyra_device* dev, power_well*)
{
    return !(intel_de_read(dev, DC_STATE_EN) & (DC_STATE_EN_DC3CO | DC_STATE_EN_UPTO_DC5 | DC_STATE_EN_UPTO_DC6));
}

}  // namespace

const power_well_ops_table dc_off_well_ops = {
    .sync_hw = stand_in_well_nop,
    .enable = stand_in_well_nop,
    .disable = stand_in_well_nop,
    .is_enabled = stand_in_dc_off_enabled,
};

// The display core's initialisation per platform (PCH handshake, combo
// PHYs, power well 1, CD clock, DBUF): the firmware's set-up stays.
void icl_display_core_init(vyra_device*, bool) {}
void bxt_display_core_init(vyra_device*, bool) {}
void skl_display_core_init(vyra_device*, bool) {}
void intel_pch_reset_handshake(vyra_device*, bool) {}
void hsw_assert_cdclk(vyra_device*) {}

// VALLEYVIEW and CHERRYVIEW: the Punit's wells stay as the firmware left
// them and count as on.
void chv_power_domains_init_hw(vyra_device*) {}
void vlv_power_domains_init_hw(vyra_device*) {}

const power_well_ops_table vlv_display_well_ops = {stand_in_well_nop, stand_in_well_nop, stand_in_well_nop,
                                                   stand_in_well_on};
const power_well_ops_table vlv_dpio_tx_well_ops = {stand_in_well_nop, stand_in_well_nop, stand_in_well_nop,
                                                   stand_in_well_on};
const power_well_ops_table vlv_dpio_common_well_ops = {stand_in_well_nop, stand_in_well_nop, stand_in_well_nop,
                                                       stand_in_well_on};
const power_well_ops_table chv_pipe_well_ops = {stand_in_well_nop, stand_in_well_nop, stand_in_well_nop,
                                                stand_in_well_on};
const power_well_ops_table chv_dpio_common_well_ops = {stand_in_well_nop, stand_in_well_nop, stand_in_well_nop,
                                                       stand_in_well_on};

// BROXTON/GEMINILAKE DDI PHYs: not powered by the driver yet.
void bxt_phy_power_on(vyra_device*, int) {}
void bxt_phy_power_off(vyra_device*, int) {}
bool bxt_phy_is_on(vyra_device*, int) { return false; }

// The AUX channel's digital port comes from the encoder list, which does
// not exist yet.
digital_port* intel_aux_ch_to_digital_port(vyra_device*, int) { return nullptr; }

// Type-C ports: whether TC cold needs the AUX well; no port exists yet.
bool tc_cold_requires_aux_power(digital_port*) { return false; }
void intel_cdclk_select_hooks(vyra_device* dev)
{
    intel_display_hook_table* hooks = &dev->display;
    hooks->read_cdclk = stand_in_read_cdclk;
    hooks->bw_min_cdclk = stand_in_bw_min_cdclk;
    hooks->compute_cdclk = stand_in_compute_cdclk;
    if (cdclk_family_a(dev) || DISPLAY_VER(dev) == 9 || power_is(dev, INTEL_BROADWELL) ||
        power_is(dev, INTEL_CHERRYVIEW) || power_is(dev, INTEL_VALLEYVIEW))
        hooks->set_cdclk = stand_in_set_cdclk;
    if (DISPLAY_VER(dev) >= 11 || power_is(dev, INTEL_GEMINILAKE) || power_is(dev, INTEL_BROXTON))
        hooks->cdclk_voltage_level = stand_in_cdclk_voltage_level;
}

void intel_init_pm(vyra_device* dev)
{
    intel_display_hook_table* hooks = &dev->display;
    if (DISPLAY_VER(dev) >= 9) {
        hooks->compute_device_wm = stand_in_compute_device_wm;
    } else if (dev->pch_type != PCH_NONE || IS_VLV_OR_CHV(dev) || IS_G4X(dev)) {
        hooks->compute_pipe_wm = stand_in_compute_wm;
        hooks->compute_transition_wm = stand_in_compute_wm;
        hooks->program_initial_wm = stand_in_program_wm;
        hooks->program_final_wm = stand_in_program_wm;
        // VALLEYVIEW and CHERRYVIEW re-split the FIFO inside the update.
        if (dev->pch_type == PCH_NONE && IS_VLV_OR_CHV(dev))
            hooks->update_wm_in_commit = stand_in_program_wm;
    } else if (power_is(dev, INTEL_PINEVIEW) || DISPLAY_VER(dev) == 4) {
        hooks->update_wm_legacy = stand_in_update_wm_legacy;
    } else {
        hooks->update_wm_legacy = stand_in_update_wm_legacy;
        hooks->plane_fifo_size = stand_in_plane_fifo_size;
    }
}

void intel_pick_clock_gating_hook(vyra_device* dev) { dev->display.setup_clock_gating = stand_in_setup_clock_gating; }

void intel_fdi_init_hook(vyra_device* dev)
{
    if (power_is(dev, INTEL_IRONLAKE) || power_is(dev, INTEL_SANDYBRIDGE) || power_is(dev, INTEL_IVYBRIDGE))
        dev->display.fdi_train_link = stand_in_fdi_train_link;
}

// The CD clock's global state: copied and freed whole. Nothing computes a
// new clock yet, so a commit keeps the one the hardware runs.
namespace {

intel_global_state_head* stand_in_cdclk_state_dup(intel_global_object* obj)
{
    auto* copy = static_cast<intel_cdclk_global_state*>(
        kmalloc_memdup(container_of(obj->state, &intel_cdclk_global_state::base), sizeof(intel_cdclk_global_state),
                       ALLOC_KERNEL));
    if (!copy)
        return nullptr;
    copy->update_pipe = INVALID_PIPE;
    copy->full_modeset = 0;
    return &copy->base;
}

void stand_in_cdclk_state_free(intel_global_object*, intel_global_state_head* state)
{
    kfree(container_of(state, &intel_cdclk_global_state::base));
}

const intel_global_object_funcs stand_in_cdclk_state_funcs = {stand_in_cdclk_state_dup, stand_in_cdclk_state_free};

}  // namespace

int intel_cdclk_state_init(vyra_device* dev)
{
    auto* state = static_cast<intel_cdclk_global_state*>(kzalloc(sizeof(intel_cdclk_global_state), ALLOC_KERNEL));
    if (!state)
        return -ENOMEM;
    intel_global_obj_register(dev, &dev->cdclk.obj, &state->base, &stand_in_cdclk_state_funcs);
    return 0;
}

// Without a registered object there is no state to hand out.
intel_cdclk_global_state* intel_atomic_cdclk_state_get(display_atomic_state* state)
{
    vyra_device* dev = to_vyra_device(state->base.dev);
    if (!dev->cdclk.obj.funcs)
        return ERR_PTR<intel_cdclk_global_state>(-ENODEV);
    intel_global_state_head* head = intel_global_state_get_for_commit(state, &dev->cdclk.obj);
    if (IS_ERR(head))
        return ERR_PTR<intel_cdclk_global_state>(PTR_ERR(head));
    return container_of(head, &intel_cdclk_global_state::base);
}

int intel_cdclk_atomic_calc(display_atomic_state*) { return 0; }

// No bandwidth state exists yet: every configuration fits.
intel_bw_global_state* intel_bw_new_state(const display_atomic_state*) { return nullptr; }
// No QGV points are read: the bandwidth check has no limits to apply.
void intel_bw_hw_setup(vyra_device*) {}
// No display firmware is loaded, so none has pending work to flush.
void intel_dmc_suspend_flush(vyra_device*) {}
int intel_bw_atomic_check(display_atomic_state*) { return 0; }

// No FDI link is computed yet: its lanes and M/N stay as the outputs left
// them.
int intel_fdi_config_compute(intel_crtc*, crtc_state*) { return 0; }

bool skl_ddb_allocation_overlaps(const intel_ddb_range* ddb, const intel_ddb_range* entries, int count, int ignore)
{
    for (int i = 0; i < count; i++)
        if (i != ignore && ddb->start < entries[i].end && entries[i].start < ddb->end)
            return true;
    return false;
}

// The PLLs of BROXTON/GEMINILAKE, ICELAKE and later, the PCH platforms and
// DG2: none can be reserved yet, and each reads back as off, so the
// load-time sanitising leaves them alone.
namespace {

void stand_in_pll_nop(vyra_device*, intel_shared_dpll*) {}
bool stand_in_pll_off(vyra_device*, intel_shared_dpll*, intel_dpll_hw_state*) { return false; }
int stand_in_pll_freq(vyra_device*, const intel_shared_dpll*, const intel_dpll_hw_state*) { return 0; }
bool stand_in_dpll_get(display_atomic_state*, intel_crtc*, intel_encoder*) { return false; }

}  // namespace

const shared_dpll_ops bxt_port_pll_ops = {nullptr, stand_in_pll_nop, stand_in_pll_nop, stand_in_pll_off,
                                          stand_in_pll_freq};
const shared_dpll_ops icl_combo_pll_ops = {nullptr, stand_in_pll_nop, stand_in_pll_nop, stand_in_pll_off,
                                           stand_in_pll_freq};
const shared_dpll_ops icl_tbt_pll_ops = {nullptr, stand_in_pll_nop, stand_in_pll_nop, stand_in_pll_off,
                                         stand_in_pll_freq};
const shared_dpll_ops icl_mg_pll_ops = {nullptr, stand_in_pll_nop, stand_in_pll_nop, stand_in_pll_off,
                                        stand_in_pll_freq};
const shared_dpll_ops tgl_dkl_pll_ops = {nullptr, stand_in_pll_nop, stand_in_pll_nop, stand_in_pll_off,
                                         stand_in_pll_freq};
const shared_dpll_ops pch_dpll_ops = {stand_in_pll_nop, stand_in_pll_nop, stand_in_pll_nop, stand_in_pll_off,
                                      nullptr};

bool bxt_dpll_get(display_atomic_state* state, intel_crtc* crtc, intel_encoder* encoder)
{
    return stand_in_dpll_get(state, crtc, encoder);
}
bool icl_dpll_get(display_atomic_state* state, intel_crtc* crtc, intel_encoder* encoder)
{
    return stand_in_dpll_get(state, crtc, encoder);
}
bool pch_dpll_get(display_atomic_state* state, intel_crtc* crtc, intel_encoder* encoder)
{
    return stand_in_dpll_get(state, crtc, encoder);
}

// Nothing was reserved: the pipe keeps no PLL.
void icl_dpll_put(display_atomic_state* state, intel_crtc* crtc)
{
    crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    cs->shared_dpll = nullptr;
    cs->icl_port_dplls[0].pll = nullptr;
    cs->icl_port_dplls[1].pll = nullptr;
}

void icl_dpll_update_active(display_atomic_state*, intel_crtc*, intel_encoder*) {}
void adlp_dpll0_cmtg_fixup(vyra_device*, intel_shared_dpll*) {}

// DG2's PHY PLL table does not exist yet.
int intel_snps_mpllb_pick(crtc_state*, intel_encoder*) { return -EINVAL; }

}  // namespace vmod
