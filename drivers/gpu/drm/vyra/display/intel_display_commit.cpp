// The driver's atomic commit and its tail: the only place where a commit
// touches the display hardware. The tail switches off what changes, takes
// power domains, moves the CD clock, enables and updates the pipes, waits
// for the flips, verifies what it programmed and hands the state to the
// cleanup work.
#include "drivers/gpu/drm/vyra/display/intel_display_commit.h"

#include "drivers/gpu/drm/vyra/display/hsw_ips.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_color.h"
#include "drivers/gpu/drm/vyra/display/intel_color_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc_state.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_driver.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_dsb.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_fbc.h"
#include "drivers/gpu/drm/vyra/display/intel_fifo_underrun.h"
#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/display/intel_global_state.h"
#include "drivers/gpu/drm/vyra/display/intel_link_m_n.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_asserts.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_enable.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/display/skl_watermark.h"
#include "drivers/gpu/drm/vyra/display/intel_transcoder.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_print.h>
#include <drm/drm_vblank.h>
#include <vantu/completion.h>
#include <vantu/pci.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/sched.h>
#include <vantu/wait.h>
#include <vantu/workqueue.h>

namespace vmod {

namespace {

// Takes an atomic commit that has passed its check through to the hardware, either on a workqueue
// or in the caller. intel_modeset_atomic_commit does what can still fail, installs the new state
// and then runs or queues intel_commit_tail, which does the programming, and a last work item
// releases what the old state held. The commit object carries the old and new state of each CRTC
// and plane, and steps mostly compare the two. Order matters throughout: pipes go off before
// others come on, new power domains are taken before stale ones are dropped, and the check at the
// end overwrites the old CRTC state. References on the state and on runtime power are handed from
// one stage to the next.
crtc_state* commit_old_cs(display_atomic_state* state, intel_crtc* crtc)
{
    drm_kms_crtc_state* s = drm_atomic_get_old_crtc_state(&state->base, &crtc->base);
    return s ? to_crtc_state(s) : nullptr;
}

// Null when the CRTC is not part of the commit, as with commit_old_cs. Callers that dereference
// the result without a test rely on the CRTC having been added to the commit.
crtc_state* commit_new_cs(display_atomic_state* state, intel_crtc* crtc)
{
    drm_kms_crtc_state* s = drm_atomic_get_new_crtc_state(&state->base, &crtc->base);
    return s ? to_crtc_state(s) : nullptr;
}

bool cs_needs_modeset(const crtc_state* cs) { return drm_crtc_state_needs_modeset(&cs->uapi); }
bool cs_colour_changed(const crtc_state* cs) { return cs->uapi.changed & DRM_CRTC_COLOR_MGMT_CHANGED; }

// The commit-ready fence: its release hands the reference it holds to the
// deferred free list. The fence may signal from interrupt context, where
// the state's last reference must not be dropped.
VYRA_SW_FENCE_NOTIFY int intel_atomic_commit_fence_notify(sw_fence_rec* fence, int what)
{
    // Other notifications need no action. The reference given up here is the one
    // intel_modeset_atomic_commit takes just before it sets up the fence.
    if (what == SW_FENCE_FREE) {
        display_atomic_state* state = container_of(fence, &display_atomic_state::commit_ready);
        intel_atomic_state_defer_free(to_vyra_device(state->base.dev), &state->base);
    }
    return 0;
}

// Modesets run one at a time in queue order; flips beside each other.
workqueue* commit_queue(vyra_device* dev, bool modeset)
{
    return modeset ? dev->display_core.modeset_wq : dev->display_core.flip_wq;
}

// The cleanup after the tail: old display state buffers and framebuffers,
// cleanup done, the commit's reference, then the states the free list
// holds.
void intel_atomic_commit_cleanup_work(work_item* work)
{
    // The same work item ran the tail of a nonblocking commit; the tail sets it up again with this
    // function as its last act.
    drm_kms_atomic_state* base = container_of(work, &drm_kms_atomic_state::commit_work);
    vyra_device* dev = to_vyra_device(base->dev);
    // The buffers are found in the old states because the tail moves each one there from the new
    // state once the hardware is done with it.
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(base))
        dsb_buffer_release(to_crtc_state(e->old_state));
    drm_atomic_helper_release_plane_fbs(base->dev, base);
    drm_atomic_helper_signal_cleanup_done(base);
    // This may drop the last reference, so base must not be used afterwards. That is why dev was
    // fetched at the top.
    drm_atomic_state_put(base);
    intel_atomic_free_deferred_states(dev);
}

// ---------------------------------------------------------------------------
// Verification.

// The state checks report under the display core's source.
constexpr const char* verify_label = "drivers/gpu/drm/vyra/display/intel_display";
#define VERIFY_STATE_WARN(dev, cond, ...) INTEL_STATE_WARN_AT(dev, verify_label, cond, __VA_ARGS__)

// Compares each encoder's CRTC pointer with the routing in the commit's connector states. The tail
// brings the legacy pointers up to date before it calls this, as stale ones would give false
// warnings.
void verify_encoders(display_atomic_state* state)
{
    vyra_device* dev = to_vyra_device(state->base.dev);
    for (drm_kms_encoder* enc : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head)) {
        intel_encoder* encoder = to_intel_encoder(enc);
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[ENCODER:%d:%s]\n", enc->base.id, enc->name);
        bool found = false, enabled = false;
        for (drm_kms_connector_entry* e : drm_atomic_connector_entries(&state->base)) {
            const drm_kms_connector_state* o = e->old_state;
            const drm_kms_connector_state* n = e->new_state;
            // A connector's old encoder counts as touched by the commit but not as enabled. If
            // connector 1 moves from encoder A to encoder B, A ends with found true and enabled
            // false, B with both true.
            if (o && o->routed_encoder == enc)
                found = true;
            if (n && n->routed_encoder == enc) {
                found = enabled = true;
                VERIFY_STATE_WARN(dev, n->crtc != enc->crtc, "connector's crtc doesn't match encoder crtc\n");
            }
        }
        // No connector in the commit used this encoder before or after, so there is no expectation
        // to check it against.
        if (!found)
            continue;
        VERIFY_STATE_WARN(dev, !!enc->crtc != enabled, "encoder's enabled state mismatch (expected %i, found %i)\n",
                         !!enc->crtc, enabled);
        // The software side says the encoder is detached, so the hardware is asked too. p is
        // preset because it is printed and the hook might leave it alone.
        if (!enc->crtc && encoder->read_hw_state) {
            pipe p = PIPE_A;
            bool on = encoder->read_hw_state(encoder, &p);
            VERIFY_STATE_WARN(dev, on, "encoder detached but still enabled on pipe %c.\n", pipe_name(p));
        }
    }
}

// Runs between the disables and the enables, when whatever was switched off should really be off.
// The null CRTC asks for the checks that belong to no particular pipe.
void verify_disabled_state(display_atomic_state* state)
{
    vyra_device* dev = to_vyra_device(state->base.dev);
    verify_encoders(state);
    intel_check_connector_state(state, nullptr);
    for (int i = 0; i < dev->dpll.num_shared_dpll; i++)
        intel_verify_shared_dpll(dev, &dev->dpll.shared_dplls[i], nullptr, nullptr);
}

// Reads the pipe back from the hardware and compares it with the new state. The old state serves
// as the buffer, so after this call it describes what the hardware reports and no longer what ran
// before the commit.
void verify_crtc(display_atomic_state* state, intel_crtc* crtc, crtc_state* old, crtc_state* cs)
{
    vyra_device* dev = crtc_device(crtc);
    // The old state is the read-out's buffer.
    drm_kms_atomic_state* owner = old->uapi.owner_state;
    // References held by the old state are dropped before it is reset, since the reset would lose
    // the pointers to them. The owner is saved above and put back because it must outlive the
    // reset.
    drm_atomic_helper_crtc_state_teardown(&old->uapi);
    intel_crtc_state_put_hw_blobs(old);
    crtc_state_clear_to_defaults(old, crtc);
    old->uapi.owner_state = owner;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[CRTC:%d:%s]\n", crtc->base.base.id, crtc->base.name);

    // The enable flag is a software notion, so it is copied over and cannot show up as a
    // difference.
    old->hw.enable = cs->hw.enable;
    old->hw.active = intel_crtc_read_pipe_config(crtc, old);
    // On I830 a pipe found running is taken to match whatever was expected, so one that stays on
    // after a disable raises no warning. A pipe found off when it should run still does.
    if (IS_PLATFORM(dev, INTEL_I830) && old->hw.active)
        old->hw.active = cs->hw.active;
    VERIFY_STATE_WARN(dev, cs->hw.active != old->hw.active,
                     "crtc active state doesn't match with hw state (expected %i, found %i)\n", cs->hw.active,
                     old->hw.active);
    // crtc->active is the driver's own running record, kept apart from the state objects; it has
    // to agree with the new state as well.
    VERIFY_STATE_WARN(dev, cs->hw.active != crtc->active,
                     "transitional active state does not match atomic hw state (expected %i, found %i)\n",
                     cs->hw.active, crtc->active);

    // With two joined pipes the encoder is attached to the master's CRTC. A slave therefore looks
    // up its encoders through the master, and the pipe the encoder reports is compared with the
    // master's pipe below.
    intel_crtc* master = cs->bigjoiner_slave && cs->bigjoiner_linked_crtc ? cs->bigjoiner_linked_crtc : crtc;
    for (drm_kms_encoder* enc : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head)) {
        if (enc->crtc != &master->base)
            continue;
        intel_encoder* encoder = to_intel_encoder(enc);
        if (!encoder->read_hw_state)
            continue;
        pipe p = PIPE_A;
        bool on = encoder->read_hw_state(encoder, &p);
        VERIFY_STATE_WARN(dev, on != cs->hw.active, "[ENCODER:%i] active %i with crtc active %i\n", enc->base.id, on,
                         cs->hw.active);
        if (!on)
            continue;
        VERIFY_STATE_WARN(dev, p != master->pipe, "Encoder connected to wrong pipe %c\n", pipe_name(p));
        // The pipe readout covers only part of the configuration. The encoder adds what it knows,
        // and the derived values are then recomputed from the combined result, before the
        // comparison further down.
        if (encoder->read_config) {
            encoder->read_config(encoder, old);
            crtc_state_derive_from_readout(old);
        }
    }
    // For a pipe that is off, the activity checks above are enough, as there is no configuration
    // to compare.
    if (!cs->hw.active)
        return;
    // Clearing the PLL also means that verify_crtc_pll, which runs next on the same buffer, finds
    // no old PLL to look at for a slave.
    if (cs->bigjoiner_slave)
        old->shared_dpll = nullptr;
    if (old->has_pch_encoder)
        intel_fdi_dotclock_check(dev, old);
    // The last argument asks for a full comparison, not the looser one for in-place updates. On a
    // mismatch both sides are dumped so that the log shows what differs.
    if (!intel_pipe_config_match(cs, old, false)) {
        VERIFY_STATE_WARN(dev, true, "pipe state doesn't match!\n");
        intel_pipe_config_dump(old, state, "[hw state]");
        intel_pipe_config_dump(cs, state, "[sw state]");
    }
}

// Checks the PLL the pipe should use, then makes sure that a different PLL found in old no longer
// counts this pipe. Both masks have one bit per pipe: pipe index 2 is tested as 1 << 2 = 0x4. old
// has already been through verify_crtc here.
void verify_crtc_pll(vyra_device* dev, intel_crtc* crtc, const crtc_state* old, const crtc_state* cs)
{
    if (cs->shared_dpll)
        intel_verify_shared_dpll(dev, cs->shared_dpll, crtc, cs);
    intel_shared_dpll* pll = old->shared_dpll;
    if (pll && pll != cs->shared_dpll) {
        u32 bit = 1u << crtc->pipe;
        VERIFY_STATE_WARN(dev, pll->active_mask & bit,
                         "pll active mismatch (didn't expect pipe %c in active mask (0x%x))\n", pipe_name(crtc->pipe),
                         pll->active_mask);
        VERIFY_STATE_WARN(dev, pll->state.pipe_mask & bit, "pll enabled crtcs mismatch (found %x in enabled mask (0x%x))\n",
                         bit, pll->state.pipe_mask);
    }
}

// The hardware's watermarks and DDB shares of one pipe, for the check.
struct wm_verify_record {
    // Allocated on the heap by verify_wm for the length of one check, since it holds the
    // watermarks and ranges of a whole pipe.
    skl_pipe_wm wm;
    intel_ddb_range ddb_y[VYRA_MAX_PLANE_IDS];
    intel_ddb_range ddb_uv[VYRA_MAX_PLANE_IDS];
};

// Reports a difference and carries on, so one check can list several bad levels. Nothing is
// corrected.
void wm_level_mismatch(vyra_device* dev, const intel_plane* plane, const char* what, const skl_plane_wm_level* sw,
                       const skl_plane_wm_level* hw)
{
    if (skl_wm_level_same(hw, sw))
        return;
    dev_print_err(&dev->pdev->dev,
                  "[drm] *ERROR* [PLANE:%d:%s] mismatch in %s (expected e=%d b=%u l=%u, got e=%d b=%u l=%u)\n",
                  plane->base.base.id, plane->base.name, what, sw->enable, sw->blocks, sw->lines, hw->enable,
                  hw->blocks, hw->lines);
}

// Expected values come from the optimal watermarks, the ones meant to be in force after the flip.
// The check must therefore run after the tail has programmed the final watermarks.
void verify_plane_wm(vyra_device* dev, const intel_plane* plane, const crtc_state* cs, const wm_verify_record* hw)
{
    const skl_pipe_wm* sw = &cs->wm.skl.optimal;
    const skl_plane_wm_set* hw_wm = &hw->wm.planes[plane->id];
    // The maximum level is itself valid, hence the inclusive bound: a maximum of 7 checks WM0 to
    // WM7, eight levels.
    for (int level = 0; level <= intel_wm_max_level(dev); level++) {
        char what[8];
        str_printf(what, sizeof(what), "WM%d", level);
        wm_level_mismatch(dev, plane, what, skl_wm_level_select(sw, plane->id, level), &hw_wm->wm[level]);
    }
    wm_level_mismatch(dev, plane, "trans WM", skl_trans_wm_select(sw, plane->id), &hw_wm->trans_wm);
    // The separate SAGV watermarks are compared only on integrated graphics from display version
    // 13 on.
    if (DISPLAY_VER(dev) >= 13 && !INTEL_INFO(dev)->is_dgfx) {
        wm_level_mismatch(dev, plane, "SAGV WM", &sw->planes[plane->id].sagv_wm0, &hw_wm->sagv_wm0);
        wm_level_mismatch(dev, plane, "SAGV trans WM", &sw->planes[plane->id].sagv_trans_wm, &hw_wm->sagv_trans_wm);
    }
    // A plane's range must agree at both ends. An expected (0,512) against a found (0,256) is
    // reported even though the start is the same.
    const intel_ddb_range* want = &cs->wm.skl.plane_ddb_y[plane->id];
    const intel_ddb_range* got = &hw->ddb_y[plane->id];
    if (want->start != got->start || want->end != got->end)
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* [PLANE:%d:%s] mismatch in DDB (expected (%u,%u), found (%u,%u))\n",
                      plane->base.base.id, plane->base.name, want->start, want->end, got->start, got->end);
}

// What the pipe's planes were programmed with against what the commit
// computed, and the DBUF slices powered against the device's record.
void verify_wm(intel_crtc* crtc, const crtc_state* cs)
{
    // An inactive pipe has no watermarks worth comparing, and before display version 9 this layout
    // of watermarks and buffer ranges is not checked.
    vyra_device* dev = crtc_device(crtc);
    if (DISPLAY_VER(dev) < 9 || !cs->hw.active)
        return;
    // If memory is short the check is skipped without a message. It is only a diagnosis and must
    // not make the commit fail.
    auto* hw = static_cast<wm_verify_record*>(kzalloc(sizeof(wm_verify_record), ALLOC_KERNEL));
    if (!hw)
        return;
    skl_pipe_wm_readout(crtc, &hw->wm);
    skl_pipe_ddb_readout(crtc, hw->ddb_y, hw->ddb_uv);
    u8 slices = intel_dbuf_enabled_slices_read(dev);
    // The slice record is compared from display version 11 on. It belongs to the device and not to
    // the pipe, so one mismatch can be logged once per verified pipe.
    if (DISPLAY_VER(dev) >= 11 && slices != dev->powered_dbuf_slices)
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* mismatch in DBUF Slices (expected 0x%x, got 0x%x)\n",
                      dev->powered_dbuf_slices, slices);
    for (drm_kms_plane* base : drm_list_entries(&dev->drm.mode_config.plane_list, &drm_kms_plane::head)) {
        const intel_plane* plane = to_intel_plane(base);
        if (plane->pipe == crtc->pipe)
            verify_plane_wm(dev, plane, cs, hw);
    }
    kfree(hw);
}

// verify_crtc turns old into the hardware readout, so a check that needs the previous state has to
// be placed before it. verify_crtc_pll works on that readout.
void verify_pipe(display_atomic_state* state, intel_crtc* crtc, crtc_state* old, crtc_state* cs)
{
    vyra_device* dev = crtc_device(crtc);
    verify_wm(crtc, cs);
    intel_check_connector_state(state, crtc);
    verify_crtc(state, crtc, old, cs);
    verify_crtc_pll(dev, crtc, old, cs);
    intel_verify_mpllb(state, crtc, cs);
}

// ---------------------------------------------------------------------------
// Tail steps.

// The connector's primary encoder: an MST connector's streams ride on the
// link's digital port, whose hooks keep the port steady while pipes
// change; any other connector has the encoder it is bound to.
intel_encoder* primary_encoder_of(const drm_kms_connector_entry* e)
{
    const driver_connector* connector = to_driver_connector(e->ptr);
    if (connector->mst_primary)
        return &dp_to_dig_port(connector->mst_primary)->encoder;
    return intel_connector_own_encoder(connector);
}

// Calls the encoder hooks around the pipe enables, with prepare true before them and false after.
// Only connectors that need a modeset take part, and the CRTC passed is null for a connector that
// is being switched off, so hooks have to cope with that.
void encoders_update_hook(display_atomic_state* state, bool prepare)
{
    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(&state->base)) {
        if (!intel_connector_requires_modeset(state, e->ptr))
            continue;
        intel_encoder* encoder = primary_encoder_of(e);
        if (!encoder)
            continue;
        drm_kms_crtc* c = e->new_state ? e->new_state->crtc : nullptr;
        intel_crtc* crtc = c ? to_intel_crtc(c) : nullptr;
        auto hook = prepare ? encoder->prepare_update : encoder->finish_update;
        if (hook)
            hook(state, encoder, crtc);
    }
}

// Switches off the pipes that need a modeset in two passes: first those that depend on another
// transcoder, then the rest. A master that stopped first would leave its slaves running without
// it.
void commit_disables(display_atomic_state* state)
{
    u8 handled = 0;
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        crtc_state* old = to_crtc_state(e->old_state);
        crtc_state* cs = to_crtc_state(e->new_state);
        intel_crtc* crtc = to_intel_crtc(e->ptr);
        // Joined pipes are left to the second pass, where master and slave are dealt with
        // together.
        if (!cs_needs_modeset(cs) || !old->hw.active || old->bigjoiner)
            continue;
        // A pipe is a slave if it names a port sync master, or if its MST master is another
        // transcoder. With two MST streams on transcoders A and B and A as master, B differs from
        // its master and goes first; A equals its own and waits for the second pass.
        bool slave = old->master_transcoder != INVALID_TRANSCODER ||
                     (old->mst_master_transcoder != INVALID_TRANSCODER &&
                      old->mst_master_transcoder != old->cpu_transcoder);
        if (!slave)
            continue;
        intel_crtc_pre_plane_update(state, crtc);
        intel_crtc_disable_old_state(state, old, cs, crtc);
        // Remembers the pipe so that the second pass does not prepare and disable it again.
        handled |= 1u << crtc->pipe;
    }
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        crtc_state* old = to_crtc_state(e->old_state);
        crtc_state* cs = to_crtc_state(e->new_state);
        intel_crtc* crtc = to_intel_crtc(e->ptr);
        // A joined slave is skipped because it is handled through its master's entry a few lines
        // below.
        if (!cs_needs_modeset(cs) || (handled & (1u << crtc->pipe)) || old->bigjoiner_slave)
            continue;
        intel_crtc_pre_plane_update(state, crtc);
        // Both halves of a joined pair are prepared before the disable, which is issued once, on
        // the master. The linked CRTC must be in the commit too, since its states are looked up
        // there.
        if (old->bigjoiner && old->bigjoiner_linked_crtc)
            intel_crtc_pre_plane_update(state, old->bigjoiner_linked_crtc);
        // The preparation above also runs for a pipe that was off and is about to be enabled; only
        // the disable depends on it having been active.
        if (old->hw.active)
            intel_crtc_disable_old_state(state, old, cs, crtc);
    }
}

// Decides whether IPS has to be switched on after the update. The cases mirror those in which
// intel_crtc_pre_plane_update switched it off, so a change to one condition has to be made in the
// other.
bool ips_enable_wanted(vyra_device* dev, const crtc_state* old, const crtc_state* cs)
{
    if (!cs->ips_active)
        return false;
    // A modeset has turned IPS off whatever its previous state, so comparing with the old flag
    // would miss it.
    if (cs_needs_modeset(cs))
        return true;
    // On HASWELL with split gamma, IPS was turned off around the colour or in-place update
    // although the old and new flags are both set.
    if (IS_PLATFORM(dev, INTEL_HASWELL) && (cs_colour_changed(cs) || cs->fastset_update) &&
        cs->gamma_mode == GAMMA_MODE_MODE_SPLIT)
        return true;
    // For a state inherited from the firmware the old flag is not relied on, and the first
    // in-place update enables IPS explicitly.
    if (cs->fastset_update && old->from_firmware)
        return true;
    // In the remaining cases IPS is touched only when it goes from off to on.
    return !old->ips_active;
}

}  // namespace

// ---------------------------------------------------------------------------

void intel_crtc_pre_plane_update(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    // The CRTC must be in the commit, because both states are used without a null test. Everything
    // here happens before the planes change, while the old configuration is still being scanned
    // out.
    crtc_state* old = commit_old_cs(state, crtc);
    crtc_state* cs = commit_new_cs(state, crtc);
    bool modeset = cs_needs_modeset(cs);

    // IPS goes off if the pipe is reconfigured, if the new state does not want it, or on HASWELL
    // when split gamma is about to be touched. ips_enable_wanted brings it back in the matching
    // cases.
    if (old->ips_active &&
        (modeset || !cs->ips_active ||
         (IS_PLATFORM(dev, INTEL_HASWELL) && (cs_colour_changed(cs) || cs->fastset_update) &&
          cs->gamma_mode == GAMMA_MODE_MODE_SPLIT)))
        hsw_ips_disable(old);
    // A true result asks for one vblank to pass before the planes are changed.
    if (intel_fbc_pre_update(state, crtc))
        intel_pipe_wait_for_vblank(dev, crtc->pipe);
    // The workaround goes on with the first planar YUV plane, before that plane is enabled, and
    // comes off in the tail after the last one is gone. A commit that goes from one such plane to
    // two changes nothing.
    if (DISPLAY_VER(dev) == 9 && !old->yuv_planar_planes && cs->yuv_planar_planes)
        icl_scaler_clkgate_wa(dev, crtc->pipe, true);
    // Handled the same way, keyed on whether any scaler is in use.
    if (DISPLAY_VER(dev) == 11 && !old->scaler_state.scaler_users && cs->scaler_state.scaler_users)
        clkgate_bit8_wa(dev, crtc->pipe, true);
    // The call at the end of the condition does the work and says whether anything changed. It is
    // reached only when the earlier tests hold, and the vblank is waited for only if self-refresh
    // was really on.
    if (dev->__info.display.has_gmch && old->hw.active && cs->cxsr_off && intel_wm_set_self_refresh(dev, false))
        intel_pipe_wait_for_vblank(dev, crtc->pipe);
    // Again the last operand acts: the low-power watermarks are switched off, and the wait is
    // skipped if they were off already.
    if (old->hw.active && cs->lp_wm_off && ilk_disable_lp_wm(dev))
        intel_pipe_wait_for_vblank(dev, crtc->pipe);
    // Without a modeset the pipe keeps running, so it needs watermarks that hold for the update
    // before the planes change. Where the platform has no hook for this, the legacy update is used
    // if the state asks for it.
    if (!modeset) {
        if (dev->display.program_initial_wm)
            dev->display.program_initial_wm(state, crtc);
        else if (cs->wm_update_before)
            intel_wm_legacy_update(crtc);
    }
    // On display version 2 underrun reports are silenced before the last plane goes off or the
    // pipe is reconfigured. The tail turns them on again once the pipe has planes.
    if (DISPLAY_VER(dev) == 2 && old->active_planes && (!cs->active_planes || modeset))
        intel_cpu_fifo_underrun_report_set(dev, crtc->pipe, false);
    // When a pipe leaves asynchronous flips, the affected planes are written once more with the
    // async flag off, using their old plane state. That has to take effect before the new
    // synchronous update, hence the vblank wait.
    if (old->uapi.flip_async && !cs->uapi.flip_async) {
        bool waited = false;
        for (drm_kms_plane_entry* e : drm_atomic_plane_entries(&state->base)) {
            intel_plane* plane = to_intel_plane(e->ptr);
            const plane_state* ps = to_plane_state(e->old_state);
            if (!plane->async_flip_disable_wa || plane->pipe != crtc->pipe || !(cs->commit_planes & (1u << plane->id)))
                continue;
            if (plane->hook_async_flip) {
                plane->hook_async_flip(plane, old, ps, false);
                waited = true;
            }
        }
        // One vblank serves all the planes written above, so the wait is outside the loop and is
        // skipped if no plane needed the step.
        if (waited)
            intel_pipe_wait_for_vblank(dev, crtc->pipe);
    }
}

namespace {

// A plane without a framebuffer yields null, so a plane being switched on or off passes null for
// one side of the move.
frontbuffer_tracker* commit_fb_front(const drm_kms_framebuffer* fb)
{
    return fb ? to_intel_display_fb(fb)->frontbuffer_ref : nullptr;
}

// Each plane's frontbuffer bit follows it to the framebuffer it scans out
// now.
void commit_move_frontbuffer_bits(drm_kms_atomic_state* base)
{
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(base))
        intel_frontbuffer_move_bits(commit_fb_front(to_plane_state(e->old_state)->hw.fb),
                                    commit_fb_front(to_plane_state(e->new_state)->hw.fb),
                                    to_intel_plane(e->ptr)->frontbuffer_mask);
}

}  // namespace

int intel_modeset_atomic_commit(drm_dev* drm, drm_kms_atomic_state* base, bool nonblock)
{
    vyra_device* dev = to_vyra_device(drm);
    display_atomic_state* state = to_display_atomic_state(base);
    // Held until the tail has finished with the hardware, which may be long after this function
    // returns for a nonblocking commit. Each error return below has to give it back.
    state->wakeref = intel_rpm_get_ref(&dev->runtime_pm);
    // This reference belongs to the fence and comes back through the fence's notify function,
    // which is why the error paths finalise the fence and do not put the state themselves.
    drm_atomic_state_get(base);
    vyra_sw_fence_setup(&state->commit_ready, intel_atomic_commit_fence_notify);

    // A cursor update that needs watermarks written after the vblank cannot take the legacy cursor
    // shortcut. One such CRTC is enough to clear the flag for the whole commit.
    if (DISPLAY_VER(dev) < 9 && (base->flags & DRM_ATOMIC_LEGACY_CURSOR)) {
        for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(base)) {
            const crtc_state* cs = to_crtc_state(e->new_state);
            if (cs->wm.post_vblank_update || cs->wm_update_after) {
                base->flags &= ~DRM_ATOMIC_LEGACY_CURSOR;
                break;
            }
        }
    }

    int err = drm_atomic_helper_prepare_plane_fbs(drm, base);
    if (err) {
        drm_device_debug(drm, DRM_DBG_CAT_ATOMIC, "Preparing state failed with %i\n", err);
        vyra_sw_fence_finalize(&state->commit_ready);
        intel_rpm_put_ref(&dev->runtime_pm);
        return err;
    }
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(base)) {
        crtc_state* cs = to_crtc_state(e->new_state);
        // The buffer is attached only where a modeset, an in-place update or a colour change gives
        // it something to do.
        if (cs_needs_modeset(cs) || cs->fastset_update || cs_colour_changed(cs))
            dsb_buffer_attach(cs);
    }
    // Last steps that can fail. Once the state is installed the commit has to be carried through,
    // so new work that may return an error belongs before this point.
    err = drm_atomic_helper_track_commits(base, nonblock);
    if (!err)
        err = drm_atomic_helper_install_state(base, true);
    if (err) {
        vyra_sw_fence_finalize(&state->commit_ready);
        // The swap has not taken place, so the buffers are still in the new states, unlike in the
        // cleanup work, which finds them in the old ones.
        for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(base))
            dsb_buffer_release(to_crtc_state(e->new_state));
        drm_atomic_helper_release_plane_fbs(drm, base);
        intel_rpm_put_ref(&dev->runtime_pm);
        return err;
    }
    // The driver's global and PLL states follow the swap of the CRTC and plane states, so that the
    // next check starts from a consistent set.
    intel_global_states_swap(state);
    intel_shared_dpll_commit_states(state);
    commit_move_frontbuffer_bits(base);

    // A second reference, for the tail. The cleanup work drops it, so the state outlives this
    // function even if the caller lets go of it at once.
    drm_atomic_state_get(base);
    work_item_setup(&base->commit_work, intel_commit_work_fn);
    // From here on the fence may signal once whatever it depends on is done. The work item is set
    // up first so that it is ready by then.
    vyra_sw_fence_finalize(&state->commit_ready);

    if (nonblock) {
        queue_work_item(-1, commit_queue(dev, state->has_modeset), &base->commit_work);
    } else {
        // A blocking modeset runs in the caller and not on the queue, so it first waits for the
        // queued modesets to finish and thereby keeps its place in the order.
        if (state->has_modeset)
            workqueue_wait_idle(commit_queue(dev, true));
        intel_commit_tail(state);
    }
    return 0;
}

void intel_commit_work_fn(work_item* work)
{
    drm_kms_atomic_state* base = container_of(work, &drm_kms_atomic_state::commit_work);
    intel_commit_tail(to_display_atomic_state(base));
}

namespace {

// Until the commit may start, or a display reset begins: the reset takes
// every modeset lock and switches the pipes off itself, so a tail that kept
// waiting for its fences would hold it up.
void commit_ready_wait(vyra_device* dev, display_atomic_state* state)
{
    // Waits on two queues at once: the fence's own, and that of the reset flag's bit.
    unsigned long* flags = intel_gt_reset_flags(to_gt(dev));
    waitq_head* reset_queue = bit_wait_queue(flags, VYRA_RESET_MODESET);
    waitq_entry fence_entry;
    waitq_entry reset_entry;
    wait_entry_setup(&fence_entry, 0);
    wait_entry_setup(&reset_entry, 0);
    for (;;) {
        // Both entries are queued before the conditions are tested. A wake-up that arrives between
        // the test and the sleep then makes the sleep return at once and is not lost.
        wait_prepare(&state->commit_ready.wait, &fence_entry, TASK_UNINTERRUPTIBLE);
        wait_prepare(reset_queue, &reset_entry, TASK_UNINTERRUPTIBLE);
        if (vyra_sw_fence_done(&state->commit_ready) || bit_wait_test(flags, VYRA_RESET_MODESET))
            break;
        zuv_task_sleep();
    }
    wait_finish(&state->commit_ready.wait, &fence_entry);
    wait_finish(reset_queue, &reset_entry);
}

// The clear colour of a render-compressed framebuffer with clear colour
// sits 16 bytes into its third colour plane.
void commit_clear_colours_read(vyra_device* dev, display_atomic_state* state)
{
    // The offset counts from the start of the third plane: with offsets[2] at 0x10000 the value is
    // read from 0x10010.
    constexpr u64 clear_colour_offset = 16;
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(&state->base)) {
        plane_state* ps = to_plane_state(e->new_state);
        const drm_kms_framebuffer* fb = ps->hw.fb;
        if (!fb || fb->modifier != MOD_Y_TILED_GEN12_RC_CCS_CC || !fb->obj[0])
            continue;
        // A failed read is reported and the commit goes on, since it can no longer be refused at
        // this stage.
        int ret = vyra_gem_object_read_from_page(to_vyra_gem_object(fb->obj[0]), fb->offsets[2] + clear_colour_offset,
                                                 &ps->clear_color, sizeof(ps->clear_color));
        vyra_warn_on(dev, ret, "drm_WARN_ON(ret)");
    }
}

}  // namespace

// Runs once per commit, in process context, and cannot fail. Steps that compare old and new state
// are split around the call that enables the pipes and the wait for the flips.
void intel_commit_tail(display_atomic_state* state)
{
    drm_kms_atomic_state* base = &state->base;
    vyra_device* dev = to_vyra_device(base->dev);
    // Indexed by pipe, not by position in the commit. Pipes that are not filled in below keep 0
    // and so release nothing later.
    u64 put_domains[VYRA_MAX_PIPES] = {};
    intel_wakeref_t modeset_ref = 0;

    // First the commit's own dependencies, then the earlier commits on the same objects; the
    // hardware is not touched before both are through.
    commit_ready_wait(dev, state);
    drm_atomic_helper_await_prior_commits(base);
    if (state->has_modeset)
        modeset_ref = intel_display_power_acquire(dev, intel_display_power_domain::MODESET);
    commit_clear_colours_read(dev, state);

    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(base)) {
        crtc_state* cs = to_crtc_state(e->new_state);
        // The domains the new configuration needs are taken now, while those it no longer needs
        // are only noted. They are released after the flips, because the old configuration is
        // still running on them.
        if (cs_needs_modeset(cs) || cs->fastset_update)
            put_domains[to_intel_crtc(e->ptr)->pipe] = intel_crtc_power_domains_update(cs);
    }

    commit_disables(state);
    // Set after the disables, which work from the old state, and before the enables, so that code
    // looking at the current state sees the one being programmed.
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(base))
        to_intel_crtc(e->ptr)->current_state = to_crtc_state(e->new_state);

    if (state->has_modeset) {
        // The encoder check a few lines down compares the legacy pointers with the new routing, so
        // they are updated first.
        drm_atomic_helper_sync_legacy_state(base->dev, base);
        intel_cdclk_pre_plane_update(state);
        verify_disabled_state(state);
    }
    intel_sagv_before_plane_update(state);

    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(base)) {
        crtc_state* cs = to_crtc_state(e->new_state);
        // A pipe that ends up off produces no vblank to complete its event, so the event is sent
        // here. Clearing the pointer under the same lock keeps it from being sent twice.
        if (!cs_needs_modeset(cs) || cs->hw.active || !cs->uapi.pending_vblank_event)
            continue;
        irq_lock_guard section;
        drm_crtc_deliver_vblank_event(e->ptr, cs->uapi.pending_vblank_event);
        cs->uapi.pending_vblank_event = nullptr;
    }

    if (state->has_modeset)
        encoders_update_hook(state, true);
    intel_dbuf_before_plane_update(state);

    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(base)) {
        crtc_state* cs = to_crtc_state(e->new_state);
        // The flip-done interrupt has to be on before the flip is issued, or a fast flip could
        // complete unseen. It goes off again after the wait for the flips.
        if (!cs->uapi.flip_async)
            continue;
        for (drm_kms_plane_entry* pe : drm_atomic_plane_entries(base)) {
            intel_plane* plane = to_intel_plane(pe->ptr);
            if (plane->pipe == to_intel_crtc(e->ptr)->pipe && (cs->commit_planes & (1u << plane->id)) &&
                plane->hook_flip_done_on)
                plane->hook_flip_done_on(plane);
        }
    }

    dev->display.commit_pipe_enables(state);

    if (state->has_modeset) {
        // The encoder hooks and the second half of the CD clock change wait until the pipes run in
        // their new configuration.
        encoders_update_hook(state, false);
        intel_cdclk_post_plane_update(state);
    }

    // What follows takes away things the old planes may still need, such as their watermarks,
    // buffer share and power domains, so it must not move above this wait.
    drm_atomic_helper_await_flips(base->dev, base);

    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(base)) {
        crtc_state* cs = to_crtc_state(e->new_state);
        intel_crtc* crtc = to_intel_crtc(e->ptr);
        if (cs->uapi.flip_async) {
            for (drm_kms_plane_entry* pe : drm_atomic_plane_entries(base)) {
                intel_plane* plane = to_intel_plane(pe->ptr);
                if (plane->pipe == crtc->pipe && (cs->commit_planes & (1u << plane->id)) && plane->hook_flip_done_off)
                    plane->hook_flip_done_off(plane);
            }
        }
        // Tables of a running pipe that were not marked for early loading are written here, after
        // the flip. A pipe that went through a modeset is left out.
        if (cs->hw.active && !cs_needs_modeset(cs) && !cs->luts_early &&
            (cs_colour_changed(cs) || cs->fastset_update) && dev->display.colour_load_luts)
            dev->display.colour_load_luts(cs);
    }

    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(base)) {
        crtc_state* old = to_crtc_state(e->old_state);
        crtc_state* cs = to_crtc_state(e->new_state);
        intel_crtc* crtc = to_intel_crtc(e->ptr);
        // Counterpart of the silencing in intel_crtc_pre_plane_update: reports return if planes
        // are on now and were off before, or if the pipe was reconfigured.
        if (DISPLAY_VER(dev) == 2 && (!old->active_planes || cs_needs_modeset(cs)) && cs->active_planes)
            intel_cpu_fifo_underrun_report_set(dev, crtc->pipe, true);
        if (dev->display.program_final_wm)
            dev->display.program_final_wm(state, crtc);
    }
    intel_dbuf_after_plane_update(state);

    // Within this loop everything that reads the old state has to come before verify_pipe, which
    // overwrites it with the hardware readout.
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(base)) {
        crtc_state* old = to_crtc_state(e->old_state);
        crtc_state* cs = to_crtc_state(e->new_state);
        intel_crtc* crtc = to_intel_crtc(e->ptr);
        intel_frontbuffer_flipped(dev, cs->flip_frontbuffer_bits);
        if (cs->wm_update_after && cs->hw.active)
            intel_wm_legacy_update(crtc);
        if (ips_enable_wanted(dev, old, cs))
            hsw_ips_enable(cs);
        intel_fbc_post_update(state, crtc);
        if (DISPLAY_VER(dev) == 9 && old->yuv_planar_planes && !cs->yuv_planar_planes)
            icl_scaler_clkgate_wa(dev, crtc->pipe, false);
        if (DISPLAY_VER(dev) == 11 && old->scaler_state.scaler_users && !cs->scaler_state.scaler_users)
            clkgate_bit8_wa(dev, crtc->pipe, false);
        // Drops the domains noted before the disables, now that neither the old planes nor the old
        // pipe configuration uses them.
        intel_power_domain_set_release_mask(dev, &crtc->enabled_power_domains, put_domains[crtc->pipe]);
        if (cs_needs_modeset(cs) || cs->fastset_update)
            verify_pipe(state, crtc, old, cs);
        // The cleanup releases the buffer with the old state.
        old->dsb = cs->dsb;
        // The new state stays on as the current one. With the pointer cleared the buffer has a
        // single owner, the old state, and is released once.
        cs->dsb = nullptr;
    }

    intel_cpu_fifo_underrun_poll(dev);
    intel_pch_fifo_underrun_poll(dev);

    if (state->has_modeset) {
        for (drm_kms_plane_entry* e : drm_atomic_plane_entries(base)) {
            const plane_state* ps = to_plane_state(e->new_state);
            // A planar slave is expected to be on even when its own state is not marked visible,
            // as it scans out on behalf of another plane.
            intel_assert_plane_state(to_intel_plane(e->ptr), ps->uapi.visible || ps->planar_slave);
        }
    }
    intel_sagv_after_plane_update(state);
    // Lets later commits that wait for this one proceed, so the programming of planes and pipes
    // has to be finished by now.
    drm_atomic_helper_signal_hw_done(base);

    if (state->has_modeset) {
        (void)intel_uncore_oneshot_unclaimed_check(&dev->uncore);
        // Released after the register check above, which still needs the display powered.
        intel_display_power_release(dev, intel_display_power_domain::MODESET, modeset_ref);
    }
    intel_rpm_put_ref(&dev->runtime_pm);

    // The work item can be used again because it is either the one now running or, for a blocking
    // commit, was never queued. Once it is queued the state may be freed at any time, so nothing
    // may touch it after that.
    work_item_setup(&base->commit_work, intel_atomic_commit_cleanup_work);
    queue_work_item(-1, system_highpri_wq, &base->commit_work);
}

// Waits at most one vblank per call, for the first CRTC whose commit at the head of the list is
// not cleaned up yet. True means that it waited and the caller may try again; false means that no
// cleanup was pending.
bool intel_pending_fb_unpin_wait(vyra_device* dev)
{
    for (drm_kms_crtc* crtc : drm_list_entries(&dev->drm.mode_config.crtc_list, &drm_kms_crtc::head)) {
        drm_kms_crtc_commit* commit = nullptr;
        {
            irq_lock_guard section;
            // The commit is looked at only under the lock. Outside it the pointer is merely tested
            // for null, as no reference is taken and the commit may be gone by then.
            commit = list_first_entry_or_null(&crtc->commit_list, &drm_kms_crtc_commit::commit_entry);
            if (commit && completion_is_done(&commit->cleanup_done))
                commit = nullptr;
        }
        if (commit) {
            drm_crtc_wait_next_vblank(crtc);
            return true;
        }
    }
    return false;
}

}  // namespace vmod
