// The shared display PLL manager: the platforms' PLL tables, the
// reservation helpers of the atomic check, enabling and disabling with
// their bookkeeping, readout and sanitising at load, and the dumps.
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"

#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

#include <drm/drm_modeset_lock.h>
#include <drm/drm_print.h>
#include <vantu/printk.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// ---------------------------------------------------------------------------
// The platforms' PLLs, in id order.

constexpr dpll_info hsw_plls[] = {
    {"WRPLL 1", &hsw_wrpll_ops, DPLL_ID_WRPLL1, 0},
    {"WRPLL 2", &hsw_wrpll_ops, DPLL_ID_WRPLL2, 0},
    {"SPLL", &hsw_spll_ops, DPLL_ID_SPLL, 0},
    {"LCPLL 810", &hsw_lcpll_ops, DPLL_ID_LCPLL_810, INTEL_DPLL_ALWAYS_ON},
    {"LCPLL 1350", &hsw_lcpll_ops, DPLL_ID_LCPLL_1350, INTEL_DPLL_ALWAYS_ON},
    {"LCPLL 2700", &hsw_lcpll_ops, DPLL_ID_LCPLL_2700, INTEL_DPLL_ALWAYS_ON},
    {},
};

// A row's position must equal its id, because intel_dpll_mgr_init stores row i in shared_dplls[i]
// and other code indexes by id. The empty last row has a null name, which ends that loop.
constexpr dpll_info skl_plls[] = {
    {"DPLL 0", &skl_dpll0_ops, DPLL_ID_SKL_DPLL0, INTEL_DPLL_ALWAYS_ON},
    {"DPLL 1", &skl_dpll_ops, DPLL_ID_SKL_DPLL1, 0},
    {"DPLL 2", &skl_dpll_ops, DPLL_ID_SKL_DPLL2, 0},
    {"DPLL 3", &skl_dpll_ops, DPLL_ID_SKL_DPLL3, 0},
    {},
};

constexpr dpll_info bxt_plls[] = {
    {"PORT PLL A", &bxt_port_pll_ops, 0, 0},
    {"PORT PLL B", &bxt_port_pll_ops, 1, 0},
    {"PORT PLL C", &bxt_port_pll_ops, 2, 0},
    {},
};

constexpr dpll_info pch_plls[] = {
    {"PCH DPLL A", &pch_dpll_ops, 0, 0},
    {"PCH DPLL B", &pch_dpll_ops, 1, 0},
    {},
};

// intel_tc_pll_id_of_tc_port adds 3 to the Type-C port number, so the MG PLLs have to start at id
// 3, right after the Thunderbolt PLL at id 2.
constexpr dpll_info icl_plls[] = {
    {"DPLL 0", &icl_combo_pll_ops, 0, 0},   {"DPLL 1", &icl_combo_pll_ops, 1, 0},
    {"TBT PLL", &icl_tbt_pll_ops, 2, 0},    {"MG PLL 1", &icl_mg_pll_ops, 3, 0},
    {"MG PLL 2", &icl_mg_pll_ops, 4, 0},    {"MG PLL 3", &icl_mg_pll_ops, 5, 0},
    {"MG PLL 4", &icl_mg_pll_ops, 6, 0},    {},
};

// ELKHARTLAKE, JASPERLAKE and ROCKETLAKE: "DPLL 4" has id 2.
constexpr dpll_info ehl_plls[] = {
    {"DPLL 0", &icl_combo_pll_ops, 0, 0},
    {"DPLL 1", &icl_combo_pll_ops, 1, 0},
    {"DPLL 4", &icl_combo_pll_ops, 2, 0},
    {},
};

// The longest table: nine PLLs with ids 0 to 8. VYRA_MAX_SHARED_DPLLS must be at least 9, or the
// BUG_ON in intel_dpll_mgr_init stops the load at the last row.
constexpr dpll_info tgl_plls[] = {
    {"DPLL 0", &icl_combo_pll_ops, 0, 0},  {"DPLL 1", &icl_combo_pll_ops, 1, 0},
    {"TBT PLL", &icl_tbt_pll_ops, 2, 0},   {"TC PLL 1", &tgl_dkl_pll_ops, 3, 0},
    {"TC PLL 2", &tgl_dkl_pll_ops, 4, 0},  {"TC PLL 3", &tgl_dkl_pll_ops, 5, 0},
    {"TC PLL 4", &tgl_dkl_pll_ops, 6, 0},  {"TC PLL 5", &tgl_dkl_pll_ops, 7, 0},
    {"TC PLL 6", &tgl_dkl_pll_ops, 8, 0},  {},
};

// Also serves ALDERLAKE_S through adls_dpll_mgr, so a change here reaches both platforms.
constexpr dpll_info dg1_plls[] = {
    {"DPLL 0", &icl_combo_pll_ops, 0, 0},
    {"DPLL 1", &icl_combo_pll_ops, 1, 0},
    {"DPLL 2", &icl_combo_pll_ops, 2, 0},
    {"DPLL 3", &icl_combo_pll_ops, 3, 0},
    {},
};

constexpr dpll_info adlp_plls[] = {
    {"DPLL 0", &icl_combo_pll_ops, 0, 0},  {"DPLL 1", &icl_combo_pll_ops, 1, 0},
    {"TBT PLL", &icl_tbt_pll_ops, 2, 0},   {"TC PLL 1", &tgl_dkl_pll_ops, 3, 0},
    {"TC PLL 2", &tgl_dkl_pll_ops, 4, 0},  {"TC PLL 3", &tgl_dkl_pll_ops, 5, 0},
    {"TC PLL 4", &tgl_dkl_pll_ops, 6, 0},  {},
};

// The initialisers are positional: PLL table, get, put, update_active, update_ref_clks, dump. The
// null fourth slot means the platform never switches a pipe between port PLLs after the
// reservation.
constexpr dpll_mgr hsw_dpll_mgr = {hsw_plls, hsw_dpll_get, intel_dpll_put_single, nullptr, hsw_dpll_ref_clocks,
                                   hsw_dpll_dump};
constexpr dpll_mgr skl_dpll_mgr = {skl_plls, skl_dpll_get, intel_dpll_put_single, nullptr, skl_dpll_ref_clocks,
                                   skl_dpll_dump};
constexpr dpll_mgr bxt_dpll_mgr = {bxt_plls, bxt_dpll_get, intel_dpll_put_single, nullptr, bxt_dpll_ref_clocks,
                                   bxt_dpll_dump};
// Has no reference clock hook, so intel_dpll_update_ref_clocks leaves ref_clks untouched on these
// platforms.
constexpr dpll_mgr pch_dpll_mgr = {pch_plls, pch_dpll_get, intel_dpll_put_single, nullptr, nullptr, pch_dpll_dump};
// The ICELAKE+ managers; those without Type-C PLLs have no update_active.
constexpr dpll_mgr icl_mgr_of(const dpll_info* plls, bool type_c)
{
    // Only the update_active slot depends on type_c; get, put, reference clock and dump are the
    // same functions for every table passed in.
    return {plls, icl_dpll_get, icl_dpll_put_port_plls, type_c ? icl_dpll_update_active : nullptr, icl_dpll_ref_clocks,
            icl_dpll_dump};
}
constexpr dpll_mgr icl_dpll_mgr = icl_mgr_of(icl_plls, true);
constexpr dpll_mgr ehl_dpll_mgr = icl_mgr_of(ehl_plls, false);
constexpr dpll_mgr tgl_dpll_mgr = icl_mgr_of(tgl_plls, true);
// ROCKETLAKE takes the ELKHARTLAKE table but is matched by a row of its own, since mgr_ehl does
// not test for it.
constexpr dpll_mgr rkl_dpll_mgr = icl_mgr_of(ehl_plls, false);
constexpr dpll_mgr dg1_dpll_mgr = icl_mgr_of(dg1_plls, false);
constexpr dpll_mgr adls_dpll_mgr = icl_mgr_of(dg1_plls, false);
constexpr dpll_mgr adlp_dpll_mgr = icl_mgr_of(adlp_plls, true);

bool mgr_dg2(const vyra_device* dev) { return IS_PLATFORM(dev, INTEL_DG2); }
bool mgr_adlp(const vyra_device* dev) { return IS_PLATFORM(dev, INTEL_ALDERLAKE_P); }
bool mgr_adls(const vyra_device* dev) { return IS_PLATFORM(dev, INTEL_ALDERLAKE_S); }
bool mgr_dg1(const vyra_device* dev) { return IS_PLATFORM(dev, INTEL_DG1); }
bool mgr_rkl(const vyra_device* dev) { return IS_PLATFORM(dev, INTEL_ROCKETLAKE); }
// A version range, so it also holds for DG2, DG1, ROCKETLAKE and both ALDERLAKE platforms. Their
// rows must stay ahead of this one in dpll_mgr_rows.
bool mgr_tgl(const vyra_device* dev) { return DISPLAY_VER(dev) > 11; }
bool mgr_ehl(const vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_JASPERLAKE) || IS_PLATFORM(dev, INTEL_ELKHARTLAKE);
}
// JASPERLAKE and ELKHARTLAKE are version 11 too, so mgr_ehl has to be tried first or they would
// get the table with MG PLLs.
bool mgr_icl(const vyra_device* dev) { return DISPLAY_VER(dev) == 11; }
bool mgr_bxt(const vyra_device* dev) { return IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE); }
// BROXTON also has display version 9 and is kept away from the SKYLAKE table only by the earlier
// mgr_bxt row.
bool mgr_skl(const vyra_device* dev) { return DISPLAY_VER(dev) == 9; }
// Newer platforms have DDI as well, which makes this a catch-all for what the rows above left
// over. Moved up, it would take SKYLAKE and later.
bool mgr_hsw(const vyra_device* dev) { return INTEL_INFO(dev)->display.has_ddi; }
// Tests the PCH and not the platform, because these PLLs sit in the south display.
bool mgr_pch(const vyra_device* dev) { return dev->pch_type == PCH_IBEXPEAK || dev->pch_type == PCH_COUGARPOINT; }

struct dpll_mgr_row {
    bool (*matches)(const vyra_device* dev);
    const dpll_mgr* mgr;  // null: the platform has no shared PLLs
};

// First matching row wins: the platform tests before the display version
// ranges they fall in.
constexpr dpll_mgr_row dpll_mgr_rows[] = {
    {mgr_dg2, nullptr},         {mgr_adlp, &adlp_dpll_mgr}, {mgr_adls, &adls_dpll_mgr},
    {mgr_dg1, &dg1_dpll_mgr},   {mgr_rkl, &rkl_dpll_mgr},   {mgr_tgl, &tgl_dpll_mgr},
    {mgr_ehl, &ehl_dpll_mgr},   {mgr_icl, &icl_dpll_mgr},   {mgr_bxt, &bxt_dpll_mgr},
    {mgr_skl, &skl_dpll_mgr},   {mgr_hsw, &hsw_dpll_mgr},   {mgr_pch, &pch_dpll_mgr},
};

// A matching row ends the walk even when its manager is null. DG2 therefore returns null here and
// does not go on to mgr_tgl, whose version test it would pass.
const dpll_mgr* dpll_mgr_of(const vyra_device* dev)
{
    for (const dpll_mgr_row& row : dpll_mgr_rows)
        if (row.matches(dev))
            return row.mgr;
    return nullptr;
}

vyra_device* pll_device_of(display_atomic_state* state) { return to_vyra_device(state->base.dev); }

const char* dpll_on_off(bool on) { return on ? "on" : "off"; }

}  // namespace

// ---------------------------------------------------------------------------
// Load and readout.

void intel_dpll_mgr_init(vyra_device* dev)
{
    intel_dpll_pool* pool = &dev->dpll;
    const dpll_mgr* mgr = dpll_mgr_of(dev);
    // Only the count is written on this path; pool->mgr and the lock are left as they were. With a
    // count of 0 the readout, sanitise and commit loops do nothing.
    if (!mgr) {
        pool->num_shared_dpll = 0;
        return;
    }
    const dpll_info* rows = mgr->dpll_info;
    int i = 0;
    for (; rows[i].name; i++) {
        // The tables above never hold more rows than there are objects.
        BUG_ON(i >= VYRA_MAX_SHARED_DPLLS);
        // The id is used directly as an index into shared_dplls and planned_dplls, so a row out of
        // place would make a reservation land on another PLL.
        vyra_warn_on(dev, i != rows[i].id, "drm_WARN_ON(i != dpll_info[i].id)");
        // The pointer goes into a constant table with static lifetime, so info needs no release.
        pool->shared_dplls[i].info = &rows[i];
    }
    pool->num_shared_dpll = i;
    pool->mgr = mgr;
    mutex_setup(&pool->lock, "&dev_priv->dpll.lock", nullptr);
}

bool intel_dpll_has_mgr(const vyra_device* dev) { return dpll_mgr_of(dev) != nullptr; }

void intel_dpll_update_ref_clocks(vyra_device* dev)
{
    // Both tests are needed: a platform may have no manager, and the PCH manager has no such hook.
    const dpll_mgr* mgr = dev->dpll.mgr;
    if (mgr && mgr->update_ref_clks)
        mgr->update_ref_clks(dev);
}

namespace {

// Pipes whose current state is active on this PLL.
u8 pll_pipes_in_use(vyra_device* dev, const intel_shared_dpll* pll)
{
    u8 mask = 0;
    for (intel_crtc* crtc : dev->display_core.pipe_to_crtc) {
        if (!crtc || !crtc->current_state)
            continue;
        const crtc_state* cs = crtc->current_state;
        // Both conditions count: a crtc state can still name a PLL while its pipe is inactive, and
        // such a pipe must not keep the PLL marked as running.
        if (cs->hw.active && cs->shared_dpll == pll)
            mask |= static_cast<u8>(1u << crtc->pipe);
    }
    return mask;
}

void dpll_readout_one(vyra_device* dev, intel_shared_dpll* pll)
{
    // One call gives both facts: the return value says whether the PLL runs, and the register
    // words go into the committed state, where later searches compare against them.
    pll->on = pll->info->funcs->get_hw_state(dev, pll, &pll->state.hw_state);
    // ELKHARTLAKE's "DPLL 4" keeps the DC states off while it runs.
    if (mgr_ehl(dev) && pll->on && pll->info->id == 2)
        pll->wakeref = intel_display_power_acquire(dev, power_domain::DPLL_DC_OFF);
    // pipe_mask records which pipes have reserved the PLL, active_mask which ones run on it. At
    // load they are the same set: with pipes 0 and 2 active on it both become 0x5. The crtc states
    // must be read out before this.
    pll->state.pipe_mask = pll_pipes_in_use(dev, pll);
    pll->active_mask = pll->state.pipe_mask;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%s hw state readout: pipe_mask 0x%x, on %i\n", pll->info->name,
                     pll->state.pipe_mask, pll->on);
}

}  // namespace

void intel_dpll_readout_all(vyra_device* dev)
{
    for (int i = 0; i < dev->dpll.num_shared_dpll; i++)
        dpll_readout_one(dev, &dev->dpll.shared_dplls[i]);
}

// Needs intel_dpll_readout_all first, since it decides from the on flag and active_mask that the
// readout filled in. PLLs that run without an active pipe are stopped here.
void intel_dpll_sanitize_all(vyra_device* dev)
{
    for (int i = 0; i < dev->dpll.num_shared_dpll; i++) {
        intel_shared_dpll* pll = &dev->dpll.shared_dplls[i];
        if (!pll->on)
            continue;
        // Comes before the test of active_mask so that PLLs in use get the fixup too.
        adlp_dpll0_cmtg_fixup(dev, pll);
        if (pll->active_mask)
            continue;
        // Kinds whose disable does nothing (SKYLAKE's DPLL 0, the LC PLL
        // outputs) keep running.
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%s enabled but not in use, disabling\n", pll->info->name);
        pll->info->funcs->disable(dev, pll);
        pll->on = false;
    }
}

// ---------------------------------------------------------------------------
// Atomic check.

bool intel_dpll_reserve_for_crtc(display_atomic_state* state, intel_crtc* crtc, intel_encoder* encoder)
{
    vyra_device* dev = pll_device_of(state);
    const dpll_mgr* mgr = dev->dpll.mgr;
    if (vyra_warn_on(dev, !mgr, "drm_WARN_ON(!dpll_mgr)"))
        return false;
    return mgr->get(state, crtc, encoder);
}

// Unlike the reservation, this is silent without a manager, so callers can release on any
// platform.
void intel_dpll_release_for_crtc(display_atomic_state* state, intel_crtc* crtc)
{
    const dpll_mgr* mgr = pll_device_of(state)->dpll.mgr;
    // Without a manager nothing was reserved.
    if (mgr)
        mgr->put(state, crtc);
}

void intel_dpll_update_active_for_crtc(display_atomic_state* state, intel_crtc* crtc, intel_encoder* encoder)
{
    vyra_device* dev = pll_device_of(state);
    const dpll_mgr* mgr = dev->dpll.mgr;
    if (vyra_warn_on(dev, !mgr, "drm_WARN_ON(!dpll_mgr)"))
        return;
    mgr->update_active(state, crtc, encoder);
}

// Gives the atomic state its own copy of the PLL states, taken on the first call and reused
// afterwards. The check changes only this copy, so a check that fails or is dropped leaves the
// committed states alone. The connection mutex must be held, which keeps the source of the copy
// stable.
shared_dpll_state* intel_atomic_dpll_states(display_atomic_state* state)
{
    vyra_device* dev = pll_device_of(state);
    vyra_warn_on(dev, !drm_modeset_is_locked(&dev->drm.mode_config.connection_mutex),
                 "drm_WARN_ON(!drm_modeset_is_locked(&s->dev->mode_config.connection_mutex))");
    // Also tells intel_shared_dpll_commit_states that there is something to swap. Copying again on
    // a later call would wipe out reservations already made in this check.
    if (!state->dpll_set) {
        state->dpll_set = true;
        for (int i = 0; i < dev->dpll.num_shared_dpll; i++)
            state->planned_dplls[i] = dev->dpll.shared_dplls[i].state;
    }
    return state->planned_dplls;
}

// Picks a PLL from the mask but reserves nothing; the caller has to follow with
// intel_dpll_state_ref. For mask 0x3 with PLL 0 free and PLL 1 planned with equal words it returns
// PLL 1, which leaves PLL 0 for another pipe.
intel_shared_dpll* intel_dpll_find_candidate(display_atomic_state* state, intel_crtc* crtc,
                                             const intel_dpll_hw_state* pll_state, u32 mask)
{
    vyra_device* dev = pll_device_of(state);
    shared_dpll_state* planned = intel_atomic_dpll_states(state);
    constexpr u32 valid_ids = (1u << VYRA_MAX_SHARED_DPLLS) - 1;
    vyra_warn_on(dev, mask & ~valid_ids, "drm_WARN_ON(dpll_mask & ~(((((1UL))) << (9)) - 1))");
    mask &= valid_ids;

    intel_shared_dpll* unused = nullptr;
    for (int id = 0; id < VYRA_MAX_SHARED_DPLLS; id++) {
        if (!(mask & (1u << id)))
            continue;
        intel_shared_dpll* pll = &dev->dpll.shared_dplls[id];
        // Free means free in the plan, not stopped in hardware: a PLL whose last pipe was released
        // earlier in this check can be handed out again while it still runs.
        if (!planned[id].pipe_mask) {
            if (!unused)
                unused = pll;
            // Remembers only the first free PLL and keeps looking, as a later id may already carry
            // the wanted state.
            continue;
        }
        // Equal states share: the planned user wins over a free PLL.
        if (memcmp(pll_state, &planned[id].hw_state, sizeof(*pll_state)) == 0) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                             "[CRTC:%d:%s] sharing existing %s (pipe mask 0x%x, active 0x%x)\n", crtc->base.base.id,
                             crtc->base.name, pll->info->name, planned[id].pipe_mask, pll->active_mask);
            return pll;
        }
    }
    if (unused)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[CRTC:%d:%s] allocated %s\n", crtc->base.base.id,
                         crtc->base.name, unused->info->name);
    // Null when every PLL in the mask is taken with a different state, so callers must handle that
    // as a failed reservation.
    return unused;
}

void intel_dpll_state_ref(display_atomic_state* state, intel_crtc* crtc, const intel_shared_dpll* pll,
                          const intel_dpll_hw_state* pll_state)
{
    vyra_device* dev = pll_device_of(state);
    shared_dpll_state* planned = intel_atomic_dpll_states(state);
    int id = pll->info->id;
    // The first pipe sets the register words and later pipes only join. They must ask for the same
    // words, as intel_dpll_find_candidate ensures. The test has to come before the pipe bit is set
    // below, otherwise the words would never be stored.
    if (!planned[id].pipe_mask)
        planned[id].hw_state = *pll_state;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "using %s for pipe %c\n", pll->info->name,
                     pipe_name(crtc->pipe));
    planned[id].pipe_mask |= static_cast<u8>(1u << crtc->pipe);
}

// Drops only the pipe's bit: a mask of 0x5 becomes 0x1 when pipe 2 leaves. The old words stay in
// hw_state, which is harmless because a zero pipe_mask marks the entry as free and the next first
// user overwrites them.
void intel_dpll_state_unref(display_atomic_state* state, intel_crtc* crtc, const intel_shared_dpll* pll)
{
    shared_dpll_state* planned = intel_atomic_dpll_states(state);
    planned[pll->info->id].pipe_mask &= static_cast<u8>(~(1u << crtc->pipe));
}

void intel_dpll_put_single(display_atomic_state* state, intel_crtc* crtc)
{
    // The reservation to give back belongs to the old state. The new state's pointer is cleared in
    // any case, so that a stale PLL is not carried over when nothing new gets reserved.
    const crtc_state* old_state = intel_atomic_old_crtc_state(state, crtc);
    crtc_state* new_state = intel_atomic_new_crtc_state(state, crtc);
    new_state->shared_dpll = nullptr;
    if (old_state && old_state->shared_dpll)
        intel_dpll_state_unref(state, crtc, old_state->shared_dpll);
}

// ---------------------------------------------------------------------------
// Commit.

void intel_shared_dpll_commit_states(display_atomic_state* state)
{
    // No check touched the PLL plan, so planned_dplls was never filled and swapping it in would
    // overwrite the committed states with unset data.
    if (!state->dpll_set)
        return;
    vyra_device* dev = pll_device_of(state);
    for (int i = 0; i < dev->dpll.num_shared_dpll; i++) {
        // A swap, not a copy: afterwards the device holds the plan and the atomic state holds the
        // previous states. active_mask and on are not part of it, as they follow the hardware in
        // enable and disable.
        shared_dpll_state planned = state->planned_dplls[i];
        state->planned_dplls[i] = dev->dpll.shared_dplls[i].state;
        dev->dpll.shared_dplls[i].state = planned;
    }
}

void intel_assert_shared_dpll_state(vyra_device* dev, intel_shared_dpll* pll, bool expected)
{
    if (!pll) {
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "asserting DPLL %s with no DPLL\n", dpll_on_off(expected));
        return;
    }
    // The hardware is read into a scratch copy so that the check leaves the PLL's committed words
    // as they are. A mismatch only warns.
    intel_dpll_hw_state scratch = {};
    bool running = pll->info->funcs->get_hw_state(dev, pll, &scratch);
    INTEL_STATE_WARN(dev, running != expected, "%s assertion failure (expected %s, current %s)\n", pll->info->name,
                     dpll_on_off(expected), dpll_on_off(running));
}

// Runs before intel_shared_dpll_enable and after the planned states are committed, since it
// expects the pipe's reservation in pipe_mask. It leaves active_mask alone; only enable marks a
// pipe as running.
void intel_shared_dpll_prepare(const crtc_state* cstate)
{
    intel_crtc* crtc = crtc_of_state(cstate);
    vyra_device* dev = crtc_device(crtc);
    intel_shared_dpll* pll = cstate->shared_dpll;
    if (vyra_warn_on(dev, !pll, "drm_WARN_ON(pll == ((void *)0))"))
        return;

    // The lock covers active_mask, on and the hardware access together, because pipes sharing a
    // PLL may be committed at the same time.
    mutex_guard held(&dev->dpll.lock);
    vyra_warn_on(dev, !pll->state.pipe_mask, "drm_WARN_ON(!pll->state.pipe_mask)");
    // Another pipe already runs on the PLL, and setting it up again would disturb a live clock.
    if (pll->active_mask)
        return;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "setting up %s\n", pll->info->name);
    vyra_warn_on(dev, pll->on, "drm_WARN_ON(pll->on)");
    intel_assert_shared_dpll_state(dev, pll, false);
    pll->info->funcs->prepare(dev, pll);
}

// Counts users by pipe bit and touches the hardware only for the first. With active_mask 0x1,
// enabling pipe 2 gives 0x5 and just verifies that the PLL runs; from 0 it calls the platform's
// enable.
void intel_shared_dpll_enable(const crtc_state* cstate)
{
    intel_crtc* crtc = crtc_of_state(cstate);
    vyra_device* dev = crtc_device(crtc);
    intel_shared_dpll* pll = cstate->shared_dpll;
    if (vyra_warn_on(dev, !pll, "drm_WARN_ON(pll == ((void *)0))"))
        return;
    const u8 pipe_bit = static_cast<u8>(1u << crtc->pipe);

    mutex_guard held(&dev->dpll.lock);
    // Taken before the pipe's bit is added, since it decides below whether this is the first user.
    const u8 old_mask = pll->active_mask;
    // The pipe must hold a reservation and must not be enabled yet. In either failing case the
    // masks stay unchanged.
    if (vyra_warn_on(dev, !(pll->state.pipe_mask & pipe_bit), "drm_WARN_ON(!(pll->state.pipe_mask & pipe_mask))") ||
        vyra_warn_on(dev, pll->active_mask & pipe_bit, "drm_WARN_ON(pll->active_mask & pipe_mask)"))
        return;

    pll->active_mask |= pipe_bit;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "enable %s (active 0x%x, on? %d) for [CRTC:%d:%s]\n",
                     pll->info->name, pll->active_mask, pll->on, crtc->base.base.id, crtc->base.name);
    if (old_mask) {
        // Another pipe runs it already.
        vyra_warn_on(dev, !pll->on, "drm_WARN_ON(!pll->on)");
        intel_assert_shared_dpll_state(dev, pll, true);
        return;
    }
    vyra_warn_on(dev, pll->on, "drm_WARN_ON(pll->on)");
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "enabling %s\n", pll->info->name);
    pll->info->funcs->enable(dev, pll);
    pll->on = true;
}

void intel_shared_dpll_disable(const crtc_state* cstate)
{
    intel_crtc* crtc = crtc_of_state(cstate);
    vyra_device* dev = crtc_device(crtc);
    intel_shared_dpll* pll = cstate->shared_dpll;
    // A missing PLL is normal here and passes without a warning, unlike in prepare and enable.
    // Display versions below 5 have no shared PLLs to stop.
    if (DISPLAY_VER(dev) < 5 || !pll)
        return;
    const u8 pipe_bit = static_cast<u8>(1u << crtc->pipe);

    mutex_guard held(&dev->dpll.lock);
    // An unbalanced disable stops here, before it could switch off a PLL that other pipes still
    // use.
    if (!(pll->active_mask & pipe_bit)) {
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "%s not used by [CRTC:%d:%s]\n", pll->info->name,
                      crtc->base.base.id, crtc->base.name);
        return;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "disable %s (active 0x%x, on? %d) for [CRTC:%d:%s]\n",
                     pll->info->name, pll->active_mask, pll->on, crtc->base.base.id, crtc->base.name);
    intel_assert_shared_dpll_state(dev, pll, true);
    vyra_warn_on(dev, !pll->on, "drm_WARN_ON(!pll->on)");

    pll->active_mask &= static_cast<u8>(~pipe_bit);
    // Only the last user stops the PLL: 0x5 without pipe 2 leaves 0x1 and the clock keeps running,
    // while 0x1 without pipe 0 leaves 0 and goes on to the platform's disable.
    if (pll->active_mask)
        return;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "disabling %s\n", pll->info->name);
    pll->info->funcs->disable(dev, pll);
    pll->on = false;
}

// ---------------------------------------------------------------------------
// Queries.

intel_shared_dpll* intel_shared_dpll_from_id(vyra_device* dev, int id) { return &dev->dpll.shared_dplls[id]; }

// The inverse of intel_shared_dpll_from_id. A null pointer lies below the array, so it warns and
// gives -1 like any other foreign pointer.
int intel_shared_dpll_id_of(vyra_device* dev, const intel_shared_dpll* pll)
{
    // Compared as addresses: a pointer outside the array has no index.
    const uptr first = reinterpret_cast<uptr>(&dev->dpll.shared_dplls[0]);
    const uptr at = reinterpret_cast<uptr>(pll);
    // The bound is the number of PLLs the platform has, not the size of the array, so unused
    // objects at the end are rejected as well.
    const uptr end = reinterpret_cast<uptr>(&dev->dpll.shared_dplls[dev->dpll.num_shared_dpll]);
    // The order matters: the unsigned subtraction is evaluated only once the address is known not
    // to lie below the array. The remainder rejects pointers into the middle of an object.
    if (vyra_warn_on(dev, at < first || at >= end || (at - first) % sizeof(intel_shared_dpll),
                     "drm_WARN_ON(pll_idx < 0 || pll_idx >= dev_priv->dpll.num_shared_dpll)"))
        return -1;
    return static_cast<int>((at - first) / sizeof(intel_shared_dpll));
}

// Fills the caller's buffer and leaves the PLL's own state alone; the result says whether the PLL
// is running.
bool intel_shared_dpll_read_hw_state(vyra_device* dev, intel_shared_dpll* pll, intel_dpll_hw_state* hw_state)
{
    return pll->info->funcs->get_hw_state(dev, pll, hw_state);
}

// Computes the frequency from the words passed in, which may be a planned state and need not match
// what the PLL runs now. A kind without the hook warns and gives 0.
int intel_shared_dpll_get_freq(vyra_device* dev, const intel_shared_dpll* pll, const intel_dpll_hw_state* hw_state)
{
    if (vyra_warn_on(dev, !pll->info->funcs->get_freq, "drm_WARN_ON(!pll->info->funcs->get_freq)"))
        return 0;
    return pll->info->funcs->get_freq(dev, pll, hw_state);
}

// Type-C port 0 gives id 3, the first MG or TC PLL, and port 5 gives id 8, which only the
// TIGERLAKE table has.
int intel_tc_pll_id_of_tc_port(int tc_port) { return tc_port + 3; }

// Copies the PLL and its register words together, since code that uses shared_dpll expects
// dpll_hw_state to belong to it. The entries in icl_port_dplls stay, so a later call can switch to
// another one.
void intel_port_dpll_make_active(crtc_state* cstate, int index)
{
    cstate->shared_dpll = cstate->icl_port_dplls[index].pll;
    cstate->dpll_hw_state = cstate->icl_port_dplls[index].hw_state;
}

// ---------------------------------------------------------------------------
// Dumps and reference clocks of the managers.

namespace {

void dpll_dump_four_words(const vyra_device* dev, const intel_dpll_hw_state* hw)
{
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "dpll_hw_state: dpll: 0x%x, dpll_md: 0x%x, fp0: 0x%x, fp1: 0x%x\n",
                     hw->dpll, hw->dpll_md, hw->fp0, hw->fp1);
}

}  // namespace

void intel_dpll_dump_state(const vyra_device* dev, const intel_dpll_hw_state* hw_state)
{
    // Platforms without a manager use the same four words as the PCH PLLs, so the fallback prints
    // those.
    if (dev->dpll.mgr)
        dev->dpll.mgr->dump(dev, hw_state);
    else
        dpll_dump_four_words(dev, hw_state);
}

void pch_dpll_dump(const vyra_device* dev, const intel_dpll_hw_state* hw_state) { dpll_dump_four_words(dev, hw_state); }

void bxt_dpll_dump(const vyra_device* dev, const intel_dpll_hw_state* hw)
{
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                     "dpll_hw_state: ebb0: 0x%x, ebb4: 0x%x,pll0: 0x%x, pll1: 0x%x, pll2: 0x%x, pll3: 0x%x, "
                     "pll6: 0x%x, pll8: 0x%x, pll9: 0x%x, pll10: 0x%x, pcsdw12: 0x%x\n",
                     hw->ebb0, hw->ebb4, hw->pll0, hw->pll1, hw->pll2, hw->pll3, hw->pll6, hw->pll8, hw->pll9,
                     hw->pll10, hw->pcsdw12);
}

void icl_dpll_dump(const vyra_device* dev, const intel_dpll_hw_state* hw)
{
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                     "dpll_hw_state: cfgcr0: 0x%x, cfgcr1: 0x%x, mg_refclkin_ctl: 0x%x, "
                     "hg_clktop2_coreclkctl1: 0x%x, mg_clktop2_hsclkctl: 0x%x, mg_pll_div0: 0x%x, "
                     "mg_pll_div2: 0x%x, mg_pll_lf: 0x%x, mg_pll_frac_lock: 0x%x, mg_pll_ssc: 0x%x, "
                     "mg_pll_bias: 0x%x, mg_pll_tdc_coldst_bias: 0x%x\n",
                     hw->cfgcr0, hw->cfgcr1, hw->mg_refclkin_ctl, hw->mg_clktop2_coreclkctl1,
                     hw->mg_clktop2_hsclkctl, hw->mg_pll_div0, hw->mg_pll_div1, hw->mg_pll_lf, hw->mg_pll_frac_lock,
                     hw->mg_pll_ssc, hw->mg_pll_bias, hw->mg_pll_tdc_coldst_bias);
}

// Both references are fixed at 100 MHz, so nothing is read from the hardware.
void bxt_dpll_ref_clocks(vyra_device* dev)
{
    constexpr int bxt_ref_khz = 100000;
    dev->dpll.ref_clks.ssc = bxt_ref_khz;
    dev->dpll.ref_clks.nssc = bxt_ref_khz;
}

// The spread reference is left as it is.
void icl_dpll_ref_clocks(vyra_device* dev) { dev->dpll.ref_clks.nssc = static_cast<int>(dev->cdclk.hw.ref); }

}  // namespace vmod
