// The firmware's lit display taken over: its framebuffer in stolen memory
// becomes a driver framebuffer bound at the same GGTT address, so the first
// commit can keep the picture; and the watermarks it left are replaced by
// computed ones.
#include "drivers/gpu/drm/vyra/display/intel_fw_takeover.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_stolen.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_atomic.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Keeps the picture the firmware left on screen and replaces its watermarks. For an active CRTC
// the boot plane configuration is read, its stolen pages are wrapped in an object, pinned at the
// same GGTT address and turned into a framebuffer, which is then written into the primary plane's
// state. If that fails, another pipe's framebuffer at the same base is shared, and failing that
// the plane is switched off. The configuration holds its own references, dropped after the plane
// state has taken others. The watermark pass instead runs an atomic check over a temporary state
// and programs the results directly.
constexpr u32 fwfb_page = 4096;

auto fwfb_crtcs(vyra_device* dev) { return drm_list_entries(&dev->drm.mode_config.crtc_list, &drm_kms_crtc::head); }
auto fwfb_planes(vyra_device* dev) { return drm_list_entries(&dev->drm.mode_config.plane_list, &drm_kms_plane::head); }

plane_state* fwfb_primary_state(intel_crtc* crtc) { return to_plane_state(crtc->base.primary->state); }

// A framebuffer with another modifier is not wrapped; fwfb_crtc_takeover then goes on to look for
// a pipe to share with.
bool fwfb_modifier_supported(u64 modifier)
{
    return modifier == MOD_LINEAR || modifier == MOD_X_TILED || modifier == MOD_Y_TILED;
}

// The stolen pages under [base, base + size): the object starts on the page
// of base and ends on the page boundary after the last byte.
drm_vyra_gem_object* fwfb_wrap_stolen(vyra_device* dev, const initial_plane_config* config)
{
    // With base 0x12345 and size 0x2000, start is 0x12000 and end is 0x14345 rounded up to
    // 0x15000, so three pages are wrapped although the size is two.
    u32 start = config->base & ~(fwfb_page - 1);
    // The sum is formed in 64 bits, so a range near the top of the 32-bit space cannot wrap to a
    // small end and pass the check below.
    u64 end = (static_cast<u64>(config->base) + config->size + fwfb_page - 1) & ~u64{fwfb_page - 1};
    // An end of exactly 4 GiB is refused as well. What passes fits the cast to u32 without loss.
    if (end > 0xffffffffull)
        return ERR_PTR<drm_vyra_gem_object>(-E2BIG);
    drm_vyra_gem_object* obj = vyra_gem_object_wrap_stolen_range(dev, start, static_cast<u32>(end - start));
    if (IS_ERR(obj))
        return obj;
    vyra_gem_object_apply_cache_coherency(obj, dev->edram_mb ? VYRA_CACHE_WT : VYRA_CACHE_NONE);
    return obj;
}

// The object of the firmware's framebuffer bound at its GGTT address, with
// the driver framebuffer built over it in the configuration's record.
// False leaves nothing taken.
bool fwfb_object_setup(vyra_device* dev, initial_plane_config* config)
{
    drm_kms_framebuffer* fb = config->fb;
    // A zero size leaves before any reference is taken, so nothing has to be undone.
    if (!config->size)
        return false;
    // From here on the object reference is ours, and each failure exit below has to put it.
    drm_vyra_gem_object* obj = fwfb_wrap_stolen(dev, config);
    if (IS_ERR(obj)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "failed to wrap the initial FB in stolen memory: %ld\n",
                         PTR_ERR(obj));
        return false;
    }

    // Pitch and tiling mode share one word, so the OR keeps both readable only while the pitch has
    // the bits of the mode clear.
    switch (config->tiling) {
    case VYRA_TILING_NONE:
        break;
    case VYRA_TILING_X:
    case VYRA_TILING_Y:
        obj->tiling_stride = fb->pitches[0] | config->tiling;
        break;
    default:
        VYRA_MISSING_CASE("plane_config->tiling", config->tiling);
        vyra_gem_object_put(obj);
        return false;
    }

    vyra_vma* vma = vyra_vma_lookup_or_create(obj, &dev->ggtt.vm, nullptr);
    if (IS_ERR(vma)) {
        vyra_gem_object_put(obj);
        return false;
    }
    // The pin flags are ORed into the address, which works because rounding to a page clears its
    // low twelve bits. The fixed offset makes the binding land where the plane already reads, so
    // the picture survives.
    u64 at = config->base & ~(fwfb_page - 1);
    if (vyra_vma_bind_and_pin(vma, nullptr, 0, 0, at | PIN_GLOBAL | PIN_OFFSET_FIXED)) {
        vyra_gem_object_put(obj);
        return false;
    }
    // A tiled buffer is accepted only where a fence could cover its mapping. The pin is undone
    // before the object reference that backs it.
    if (config->tiling != VYRA_TILING_NONE && !(vyra_vma_flags(vma) & VYRA_VMA_CAN_FENCE)) {
        vyra_vma_unpin(vma);
        vyra_gem_object_put(obj);
        return false;
    }

    // The request is filled from the firmware's own values, so the normal framebuffer
    // initialisation checks them like any other. An unknown format stops at the test below before
    // the initialisation is called.
    drm_kms_fb_cmd cmd{};
    cmd.pixel_format = fb->format ? fb->format->fourcc : 0;
    cmd.width = fb->width;
    cmd.height = fb->height;
    cmd.pitches[0] = fb->pitches[0];
    cmd.modifier[0] = fb->modifier;
    cmd.flags = DRM_MODE_FB_MODIFIERS;
    if (!fb->format || intel_display_fb_init(to_intel_display_fb(fb), obj, &cmd)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "intel fb init failed\n");
        vyra_vma_unpin(vma);
        vyra_gem_object_put(obj);
        return false;
    }
    // Set on full success only. The pin and the object reference now belong to the configuration,
    // and fwfb_config_release takes a non-null vma as the sign that both must be dropped.
    config->vma = vma;
    return true;
}

// The primary plane of crtc scans fb out through vma, as if a commit had
// put it there.
void fwfb_attach(intel_crtc* crtc, drm_kms_framebuffer* fb, vyra_vma* vma, u32 rotation)
{
    vyra_device* dev = crtc_device(crtc);
    intel_plane* plane = to_intel_plane(crtc->base.primary);
    plane_state* ps = fwfb_primary_state(crtc);

    // The view comes first because the fence decision below reads its type.
    intel_fb_view_pick(to_intel_display_fb(fb), rotation, &ps->view);
    // This pin and the two references after it belong to the plane state. They must be separate
    // from the configuration's, which are dropped as soon as the takeover of this CRTC ends.
    vyra_vma_pin(vma);
    ps->ggtt_vma = vyra_vma_get(vma);
    vyra_gem_object_get(vma->obj);
    bool uses_fence = DISPLAY_VER(dev) < 4 || (plane->fbc_capable && ps->view.gtt.type == VYRA_GGTT_VIEW_NORMAL);
    // Failing to get a fence is no error here: the plane just goes without PLANE_HAS_FENCE. When
    // the call succeeds but no fence is assigned, the fence pin is given back at once.
    if (uses_fence && (vyra_vma_flags(vma) & VYRA_VMA_CAN_FENCE) && vyra_vma_acquire_fence(vma) == 0) {
        if (vma->fence)
            ps->flags |= PLANE_HAS_FENCE;
        else
            vyra_vma_unpin_fence(vma);
    }

    ps->uapi.src_x = 0;
    ps->uapi.src_y = 0;
    // Source sizes are 16.16 fixed point, so a width of 1920 is stored as 0x7800000, while the
    // CRTC rectangle below uses whole pixels.
    ps->uapi.src_w = fb->width << 16;
    ps->uapi.src_h = fb->height << 16;
    ps->uapi.crtc_x = 0;
    ps->uapi.crtc_y = 0;
    ps->uapi.crtc_w = fb->width;
    ps->uapi.crtc_h = fb->height;
    ps->uapi.rotation = rotation;
    if (fb->modifier != MOD_LINEAR)
        dev->preserve_bios_swizzle = true;

    drm_framebuffer_ref(fb);
    ps->uapi.fb = fb;
    ps->uapi.crtc = &crtc->base;
    // Runs once the uapi fields are complete, since the hardware state is derived from them.
    // fwfb_sharing_crtc later looks at hw.fb, so a pipe without this step could not be shared.
    plane_state_hw_from_uapi(ps, ps, crtc);
    // ORed in rather than stored, because with a shared framebuffer the tracker already carries
    // the other pipe's plane bit.
    atomic_or(static_cast<s32>(plane->frontbuffer_mask), &to_intel_display_fb(fb)->frontbuffer_ref->bits);
}

// Another lit pipe that already scans out the framebuffer at base.
intel_crtc* fwfb_sharing_crtc(vyra_device* dev, intel_crtc* crtc, u32 base)
{
    for (drm_kms_crtc* c : fwfb_crtcs(dev)) {
        intel_crtc* other = to_intel_crtc(c);
        if (other == crtc || !other->current_state->uapi.active)
            continue;
        const plane_state* ps = fwfb_primary_state(other);
        // A lit pipe that has not been attached yet has no vma and is passed over. The base is
        // rounded as it was for the binding: 0x12345 is compared as 0x12000.
        if (ps->ggtt_vma && ps->hw.fb && intel_plane_ggtt_offset(ps) == (base & ~(fwfb_page - 1)))
            return other;
    }
    return nullptr;
}

void fwfb_crtc_takeover(vyra_device* dev, intel_crtc* crtc, initial_plane_config* config)
{
    drm_kms_framebuffer* fb = config->fb;
    if (!fwfb_modifier_supported(fb->modifier))
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Unsupported modifier for initial FB: 0x%llx\n",
                         static_cast<unsigned long long>(fb->modifier));
    else if (fwfb_object_setup(dev, config)) {
        fwfb_attach(crtc, fb, config->vma, config->rotation);
        return;
    }

    // The other pipe's framebuffer and vma are attached here. The configuration's own framebuffer
    // stays unused and goes in fwfb_config_release.
    if (intel_crtc* other = fwfb_sharing_crtc(dev, crtc, config->base)) {
        const plane_state* shared = fwfb_primary_state(other);
        fwfb_attach(crtc, shared->hw.fb, shared->ggtt_vma, config->rotation);
        return;
    }

    // Nothing to show: the plane goes dark rather than scan out memory the
    // driver does not own.
    intel_plane_force_off(crtc, to_intel_plane(crtc->base.primary));
    const crtc_state* cs = crtc->current_state;
    // The linked CRTC of a joined pair shows part of the same picture, so its primary plane has to
    // go dark too.
    if (cs->bigjoiner && cs->bigjoiner_linked_crtc) {
        intel_crtc* slave = cs->bigjoiner_linked_crtc;
        intel_plane_force_off(slave, to_intel_plane(slave->base.primary));
    }
}

void fwfb_config_release(initial_plane_config* config)
{
    if (drm_kms_framebuffer* fb = config->fb) {
        // An id means the framebuffer was initialised and is reference-counted; without one it is
        // still a bare allocation and is freed directly.
        if (fb->base.id)
            drm_framebuffer_unref(fb);
        else
            kfree(to_intel_display_fb(fb));
    }
    if (vyra_vma* vma = config->vma) {
        // The object is read out first, so the vma is not touched again after its pin is dropped.
        drm_vyra_gem_object* obj = vma->obj;
        vyra_vma_unpin(vma);
        vyra_gem_object_put(obj);
    }
}

// One pass over the inherited state: every CRTC and plane, checked; the
// final watermarks programmed where the check passes.
int wm_sanitise_pass(vyra_device* dev, display_atomic_state* state)
{
    state->skip_intermediate_wm = true;
    // Fetching a state also takes its lock, so any of these calls may return -EDEADLK, which the
    // caller answers by starting the pass again.
    for (drm_kms_crtc* c : fwfb_crtcs(dev)) {
        drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(&state->base, c);
        if (IS_ERR(cs))
            return static_cast<int>(PTR_ERR(cs));
        if (cs->active)
            to_crtc_state(cs)->from_firmware = true;
    }
    for (drm_kms_plane* p : fwfb_planes(dev)) {
        drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(&state->base, p);
        if (IS_ERR(ps))
            return static_cast<int>(PTR_ERR(ps));
    }
    int err = intel_modeset_atomic_check(&dev->drm, &state->base);
    if (err)
        return err;
    // Reached only after the whole check has passed, so an error leaves the hardware watermarks as
    // they were.
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        intel_crtc* crtc = to_intel_crtc(e->ptr);
        crtc_state* cs = to_crtc_state(e->new_state);
        cs->wm.post_vblank_update = true;
        dev->display.program_final_wm(state, crtc);
        // This atomic state is never swapped in, so the computed watermarks are copied to the
        // current CRTC state to keep it in step with the hardware.
        to_crtc_state(crtc->base.state)->wm = cs->wm;
    }
    return 0;
}

}  // namespace

void intel_firmware_fb_takeover(vyra_device* dev)
{
    if (!dev->display.read_boot_plane_config)
        return;
    for (drm_kms_crtc* c : fwfb_crtcs(dev)) {
        intel_crtc* crtc = to_intel_crtc(c);
        if (!crtc->current_state->uapi.active)
            continue;
        // Zeroed anew for each CRTC, so a vma left set by one pipe cannot be released again for
        // the next.
        initial_plane_config config{};
        dev->display.read_boot_plane_config(crtc, &config);
        // Without a framebuffer the plane is left alone; it is not even switched off.
        if (!config.fb)
            continue;
        fwfb_crtc_takeover(dev, crtc, &config);
        fwfb_config_release(&config);
    }
}

void intel_watermarks_sanitise(vyra_device* dev)
{
    if (INTEL_INFO(dev)->display.has_gmch || !dev->display.program_final_wm)
        return;

    drm_kms_atomic_state* state = drm_atomic_state_create(&dev->drm);
    if (vyra_warn_on(dev, !state, "drm_WARN_ON(!state)"))
        return;
    drm_kms_acquire_ctx ctx;
    drm_modeset_acquire_ctx_init(&ctx, 0);
    state->acquire_ctx = &ctx;

    int err;
    // On a deadlock the collected states are emptied before backing off, as they were read under
    // locks that are about to be dropped. If the backoff fails, err is still -EDEADLK and the
    // warning below is given.
    for (;;) {
        err = wm_sanitise_pass(dev, to_display_atomic_state(state));
        if (err != -EDEADLK)
            break;
        drm_atomic_state_empty(state);
        if (drm_modeset_acquire_backoff(&ctx))
            break;
    }
    if (err)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Could not determine valid watermarks for inherited state\n");

    // The state is put while its locks are still held and while the context on this stack, which
    // it points to, still exists.
    drm_atomic_state_put(state);
    drm_modeset_unlock_ctx_locks(&ctx);
    drm_modeset_acquire_ctx_fini(&ctx);
}

}  // namespace vmod
