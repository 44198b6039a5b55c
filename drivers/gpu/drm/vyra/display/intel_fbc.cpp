// Frame-buffer compression: the choice of the CRTC, the compressed buffer
// in stolen memory, activation per hardware generation, and the reactions
// to plane updates, frontbuffer writes and FIFO underruns.
#include "drivers/gpu/drm/vyra/display/intel_fbc.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_fbc_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/display/intel_plane_regs.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_stolen.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_atomic.h>
#include <drm/drm_blend.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_modes.h>
#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/pci.h>
#include <vantu/printk.h>

namespace vmod {

// Runs one compressor for the whole device, guarded by fbc->lock. Plane state is copied into
// plane_snapshot, copied on into hw_params, and written to registers from there, so a later commit
// can be compared with what was last programmed. intel_fbc_enable reserves the buffer and takes
// the CRTC, intel_fbc_pre_update takes a new snapshot and stops compression unless the flip can go
// through with it running, and intel_fbc_post_update starts it again. A non-null fbc->crtc means a
// buffer is reserved; fbc->active means compression was switched on. Teardown runs in the order
// deactivate, then disable.
#define fbc_dbg(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_KMS, __VA_ARGS__)

namespace {

constexpr u64 SZ_8M = 8ull << 20;
constexpr u64 SZ_256M = 256ull << 20;
constexpr u64 SZ_4G = 4ull << 30;

// The four programming models of the compressor.
enum class fbc_gen { i8xx, g4x, ilk, ivb };

fbc_gen gen_of(const vyra_device* dev)
{
    // The order of the tests matters: a GM45 reaches its own model because the version tests above
    // it do not match, and what is left falls through to the oldest model, i8xx.
    if (DISPLAY_VER(dev) >= 7)
        return fbc_gen::ivb;
    if (DISPLAY_VER(dev) >= 5)
        return fbc_gen::ilk;
    if (IS_PLATFORM(dev, INTEL_GM45))
        return fbc_gen::g4x;
    return fbc_gen::i8xx;
}

// Nothing is compressed before the initialisation set up the lock and
// the underrun work, nor on a device without a compressor.
bool has_fbc(const vyra_device* dev) { return dev->fbc.ready && INTEL_INFO(dev)->display.has_fbc; }

intel_fbc_state* fbc_of(vyra_device* dev) { return &dev->fbc; }

// The control register that carries the enable bit.
fbc_reg control_reg(const vyra_device* dev) { return DISPLAY_VER(dev) >= 5 ? ILK_DPFC_CONTROL : FBC_CONTROL; }

// Maximum surface the compressor tracks.
void max_size(const vyra_device* dev, int* w, int* h)
{
    // Haswell is display version 7, so it has to be named here, ahead of the wider version 5 test,
    // to get 4096 lines instead of 2048.
    if (DISPLAY_VER(dev) >= 10) {
        *w = 5120;
        *h = 4096;
    } else if (DISPLAY_VER(dev) >= 8 || IS_PLATFORM(dev, INTEL_HASWELL)) {
        *w = 4096;
        *h = 4096;
    } else if (IS_G4X(dev) || DISPLAY_VER(dev) >= 5) {
        *w = 4096;
        *h = 2048;
    } else {
        *w = 2048;
        *h = 1536;
    }
}

// Bytes per pixel of the first colour plane. A null format gives 0, so callers can pass a snapshot
// that was taken without a framebuffer.
u32 cpp_of(const drm_kms_format_info* format) { return format ? format->block_bytes[0] : 0; }

u32 cfb_size_of(const vyra_device* dev, const intel_fbc_plane_snapshot* s)
{
    // The number of lines that need buffer space is capped on newer hardware. On version 9 a plane
    // of 1080 lines with a 7680 byte stride needs 1080 * 7680 = 8294400 bytes, while one of 2880
    // lines is counted as 2560. Before version 7 the full height counts.
    u32 lines = static_cast<u32>(s->src_h);
    if (DISPLAY_VER(dev) == 7)
        lines = lines < 2048 ? lines : 2048;
    else if (DISPLAY_VER(dev) >= 8)
        lines = lines < 2560 ? lines : 2560;
    return lines * s->stride;
}

u16 stride_override_of(const vyra_device* dev, const intel_fbc_state* fbc)
{
    // The result depends on compression_limit, so it means something only after alloc_cfb has set
    // it; a limit of 0 gives no override. Zero stands for "no override" throughout.
    if (DISPLAY_VER(dev) != 9 || fbc->plane_snapshot.modifier == MOD_X_TILED || !fbc->compression_limit)
        return 0;
    // Rounds the width up to whole units of 32 pixels times the limit, with 8 per unit. A width of
    // 1920 gives 60 * 8 = 480 at limit 1 and 30 * 8 = 240 at limit 2; 1366 at limit 1 rounds up to
    // 43 units, or 344.
    u32 per = 32u * fbc->compression_limit;
    return static_cast<u16>((static_cast<u32>(fbc->plane_snapshot.src_w) + per - 1) / per * 8);
}

u32 fbc_dpfc_limit_bits(const intel_fbc_state* fbc)
{
    // For 2-byte pixels the register limit is twice the buffer limit: a buffer limit of 1 programs
    // 2X and 2 programs 4X. max_limit stops at 2 for such formats, since 4 would double to 8 and
    // have no register value here.
    u32 limit = fbc->compression_limit;
    if (cpp_of(fbc->hw_params.format) == 2)
        limit <<= 1;
    switch (limit) {
    case 1:
        return DPFC_CTL_LIMIT_1X;
    case 2:
        return DPFC_CTL_LIMIT_2X;
    case 4:
        return DPFC_CTL_LIMIT_4X;
    default:
        VYRA_MISSING_CASE("limit", limit);
        return DPFC_CTL_LIMIT_1X;
    }
}

// ---------------------------------------------------------------------------
// Hardware programming per generation.

void intel_fbc_recompress(vyra_device* dev)
{
    const intel_fbc_state* fbc = fbc_of(dev);
    // From version 6 a message register asks for the restart, and the read after it pushes the
    // write out to the device.
    if (DISPLAY_VER(dev) >= 6) {
        intel_de_write(dev, MSG_FBC_REND_STATE, FBC_REND_NUKE);
        intel_de_posting_read(dev, MSG_FBC_REND_STATE);
        return;
    }
    // A write of the plane's own surface address restarts compression.
    i9xx_plane_reg reg = DISPLAY_VER(dev) >= 4 ? DSPSURF(*INTEL_INFO(dev), fbc->hw_params.i9xx_plane)
                                               : DSPADDR(*INTEL_INFO(dev), fbc->hw_params.i9xx_plane);
    // The register is read and written back under the uncore lock, so no other holder of that lock
    // can change the address between the two steps. The _fw accessors are used because they do not
    // take the lock themselves.
    irq_lock_guard guard(&dev->uncore.lock);
    intel_uncore_write_fw(&dev->uncore, reg, intel_uncore_read_fw(&dev->uncore, reg));
}

void activate_i8xx(vyra_device* dev)
{
    const intel_fbc_state* fbc = fbc_of(dev);
    const intel_fbc_hw_params* p = &fbc->hw_params;
    // The pitch is the smaller of the plane stride and an equal share of the buffer per line. It
    // is coded in units of 32 bytes on version 2 and 64 bytes otherwise, less one: a pitch of 4096
    // becomes 127 on version 2 and 63 on version 3.
    u32 pitch = p->cfb_size / FBC_LL_SIZE;
    if (p->stride < pitch)
        pitch = p->stride;
    pitch = (DISPLAY_VER(dev) == 2 ? pitch / 32 : pitch / 64) - 1;
    // The tags are zeroed ahead of the control write at the end, which is the one that carries the
    // enable bit.
    for (u32 i = 0; i < FBC_TAG_COUNT; i++)
        intel_de_write(dev, FBC_TAG(i), 0);
    if (DISPLAY_VER(dev) == 4) {
        // Version 4 takes the plane and the fence's line offset in two extra registers, which must
        // be in place before the control register is written. A negative fence_id means the plane
        // has no fence.
        intel_de_write(dev, FBC_CONTROL2, p->i9xx_plane | (p->fence_id >= 0 ? FBC_CTL_CPU_FENCE : 0));
        intel_de_write(dev, FBC_FENCE_OFF, p->fence_y_offset);
    }
    u32 ctl = FBC_CTL_EN | FBC_CTL_PERIODIC | field_prep(FBC_CTL_INTERVAL, p->interval) |
              field_prep(FBC_CTL_STRIDE, pitch & 0xff);
    if (IS_PLATFORM(dev, INTEL_I945GM))
        ctl |= FBC_CTL_C3_IDLE;
    if (p->fence_id >= 0)
        ctl |= field_prep(FBC_CTL_FENCENO, static_cast<u32>(p->fence_id));
    intel_de_write(dev, FBC_CONTROL, ctl);
}

void activate_g4x(vyra_device* dev)
{
    const intel_fbc_state* fbc = fbc_of(dev);
    const intel_fbc_hw_params* p = &fbc->hw_params;
    u32 ctl = field_prep(DPFC_CTL_PLANE_G4X, p->i9xx_plane) | DPFC_CTL_SR_EN | fbc_dpfc_limit_bits(fbc);
    // The fence offset is written in both cases, so a value from an earlier fenced plane does not
    // stay behind. The enable bit goes in with the last write, after the offset.
    if (p->fence_id >= 0) {
        ctl |= DPFC_CTL_FENCE_EN_G4X | field_prep(DPFC_CTL_FENCENO, static_cast<u32>(p->fence_id));
        intel_de_write(dev, DPFC_FENCE_YOFF, p->fence_y_offset);
    } else {
        intel_de_write(dev, DPFC_FENCE_YOFF, 0);
    }
    intel_de_write(dev, DPFC_CONTROL, ctl | DPFC_CTL_EN);
}

void write_cpu_fence(vyra_device* dev, const intel_fbc_hw_params* p)
{
    // Without a fence both registers are cleared, so the hardware stops following the fence of the
    // previous framebuffer.
    if (p->fence_id >= 0) {
        intel_de_write(dev, SNB_DPFC_CTL_SA, SNB_DPFC_FENCE_EN | static_cast<u32>(p->fence_id));
        intel_de_write(dev, DPFC_CPU_FENCE_OFFSET, p->fence_y_offset);
    } else {
        intel_de_write(dev, SNB_DPFC_CTL_SA, 0);
        intel_de_write(dev, DPFC_CPU_FENCE_OFFSET, 0);
    }
}

void activate_ilk(vyra_device* dev)
{
    const intel_fbc_state* fbc = fbc_of(dev);
    const intel_fbc_hw_params* p = &fbc->hw_params;
    u32 ctl = field_prep(DPFC_CTL_PLANE_G4X, p->i9xx_plane) | fbc_dpfc_limit_bits(fbc);
    if (p->fence_id >= 0) {
        ctl |= DPFC_CTL_FENCE_EN_G4X;
        // Ironlake takes the fence number in the control register itself. Sandybridge gets it
        // through write_cpu_fence instead, so here it sets just the enable flag for the fence.
        if (IS_PLATFORM(dev, INTEL_IRONLAKE))
            ctl |= field_prep(DPFC_CTL_FENCENO, static_cast<u32>(p->fence_id));
    }
    if (IS_PLATFORM(dev, INTEL_SANDYBRIDGE))
        write_cpu_fence(dev, p);
    intel_de_write(dev, ILK_DPFC_FENCE_YOFF, p->fence_y_offset);
    intel_de_write(dev, ILK_DPFC_CONTROL, ctl | DPFC_CTL_EN);
    // Asks for a fresh compression pass after enabling, so that buffer contents from before this
    // activation are not relied on.
    intel_fbc_recompress(dev);
}

void activate_ivb(vyra_device* dev)
{
    const intel_fbc_state* fbc = fbc_of(dev);
    const intel_fbc_hw_params* p = &fbc->hw_params;
    if (DISPLAY_VER(dev) == 9) {
        // Both the override flag and its stride field are cleared before the new value is merged
        // in, otherwise bits of an earlier stride would mix with it. The other bits of this shared
        // register are kept.
        u32 v = intel_de_read(dev, CHICKEN_MISC_4) & ~(FBC_STRIDE_OVERRIDE | FBC_STRIDE_MASK.mask);
        if (p->cfb_stride_override)
            v |= FBC_STRIDE_OVERRIDE | field_prep(FBC_STRIDE_MASK, p->cfb_stride_override);
        intel_de_write(dev, CHICKEN_MISC_4, v);
    }
    u32 ctl = fbc_dpfc_limit_bits(fbc);
    if (IS_PLATFORM(dev, INTEL_IVYBRIDGE))
        ctl |= field_prep(DPFC_CTL_PLANE_IVB, p->i9xx_plane);
    // A plane without a fence still gets the fence registers cleared, provided the device has
    // fences at all. With num_fences at 0 those registers are left untouched.
    if (p->fence_id >= 0) {
        ctl |= DPFC_CTL_FENCE_EN_IVB;
        write_cpu_fence(dev, p);
    } else if (dev->ggtt.num_fences) {
        write_cpu_fence(dev, p);
    }
    intel_de_write(dev, ILK_DPFC_CONTROL, ctl | DPFC_CTL_EN);
    intel_fbc_recompress(dev);
}

void hw_activate(vyra_device* dev)
{
    intel_fbc_state* fbc = fbc_of(dev);
    // Called with fbc->lock held. was_activated outlives a deactivation: it stays set until
    // intel_fbc_pre_update consumes it, so that function still knows that compression ran since
    // the last update.
    fbc->active = true;
    fbc->was_activated = true;
    switch (gen_of(dev)) {
    case fbc_gen::ivb:
        activate_ivb(dev);
        break;
    case fbc_gen::ilk:
        activate_ilk(dev);
        break;
    case fbc_gen::g4x:
        activate_g4x(dev);
        break;
    case fbc_gen::i8xx:
        activate_i8xx(dev);
        break;
    }
}

void hw_deactivate(vyra_device* dev)
{
    // Does nothing when the hardware is already off, so it can be called on whatever state the
    // register is in. It tests DPFC_CTL_EN on FBC_CONTROL too, which relies on that bit matching
    // the FBC_CTL_EN that activate_i8xx sets.
    fbc_reg ctl = control_reg(dev);
    u32 v = intel_de_read(dev, ctl);
    if (!(v & DPFC_CTL_EN))
        return;
    intel_de_write(dev, ctl, v & ~DPFC_CTL_EN);
    // The i8xx model needs a wait until a running compression pass has ended, since clearing the
    // enable bit does not stop it at once. A timeout is logged and the caller goes on.
    if (gen_of(dev) != fbc_gen::i8xx)
        return;
    if (intel_de_wait_for_clear(dev, FBC_STATUS, FBC_STAT_COMPRESSING, 10))
        fbc_dbg(dev, "FBC idle timed out\n");
}

void intel_fbc_deactivate(vyra_device* dev, const char* reason)
{
    intel_fbc_state* fbc = fbc_of(dev);
    vyra_warn_on(dev, !mutex_is_locked(&fbc->lock), "drm_WARN_ON(!mutex_is_locked(&fbc->lock))");
    // The registers are touched only on the change from active to inactive, but the reason is
    // replaced on every call. The pointer itself is stored, so the string must outlive the call;
    // the callers here pass literals.
    if (fbc->active) {
        fbc->active = false;
        hw_deactivate(dev);
    }
    fbc->inactive_reason = reason;
}

void program_cfb(vyra_device* dev)
{
    const intel_fbc_state* fbc = fbc_of(dev);
    switch (gen_of(dev)) {
    case fbc_gen::ivb:
    case fbc_gen::ilk:
        // Newer models take the buffer's offset inside stolen memory, while i8xx takes full
        // addresses, hence the added start of the stolen area. i8xx also needs the base of its
        // separate line-length buffer.
        intel_de_write(dev, ILK_DPFC_CB_BASE, static_cast<u32>(fbc->compressed_fb.start));
        break;
    case fbc_gen::g4x:
        intel_de_write(dev, DPFC_CB_BASE, static_cast<u32>(fbc->compressed_fb.start));
        break;
    case fbc_gen::i8xx:
        intel_de_write(dev, FBC_CFB_BASE, static_cast<u32>(dev->mm.dsm.start + fbc->compressed_fb.start));
        intel_de_write(dev, FBC_LL_BASE, static_cast<u32>(dev->mm.dsm.start + fbc->compressed_llb.start));
        break;
    }
}

// ---------------------------------------------------------------------------
// The compressed buffer.

int max_limit(const vyra_device* dev, const intel_fbc_state* fbc)
{
    // The largest factor by which the buffer may be smaller than the uncompressed size. Two-byte
    // formats stop at 2 because fbc_dpfc_limit_bits doubles the value for them.
    if (gen_of(dev) == fbc_gen::i8xx || IS_G4X(dev))
        return 1;
    return cpp_of(fbc->plane_snapshot.format) == 2 ? 2 : 4;
}

u64 stolen_end(const vyra_device* dev)
{
    // The end of the range in which the buffer may lie. On Broadwell and on version 9 other than
    // Broxton the last 8 MiB are kept out: 64 MiB usable leaves 56, and 8 MiB or less leaves an
    // empty range. The result is then capped at 256 MiB or 4 GiB by generation.
    u64 end = dev->mm.stolen_usable_size;
    if (IS_PLATFORM(dev, INTEL_BROADWELL) || (DISPLAY_VER(dev) == 9 && !IS_PLATFORM(dev, INTEL_BROXTON)))
        end = end > SZ_8M ? end - SZ_8M : 0;
    u64 cap = DISPLAY_VER(dev) >= 5 || IS_G4X(dev) ? SZ_256M : SZ_4G;
    return end < cap ? end : cap;
}

// The limit the CFB of `size` bytes fits with, or 0.
int find_cfb(vyra_device* dev, u32 size)
{
    intel_fbc_state* fbc = fbc_of(dev);
    u64 end = stolen_end(dev);
    // Tries twice the size first, which leaves room for a larger plane later without a new
    // allocation. If that fails the request shrinks: for 8294400 bytes the tries are 16588800,
    // 8294400, 4147200 and 2073600, the last two with limits 2 and 4 where max_limit allows them.
    // The insert call returns 0 on success.
    if (!vyra_gem_stolen_insert_node_in_range(dev, &fbc->compressed_fb, 2ull * size, 4096, 0, end))
        return 1;
    for (int limit = 1; limit <= max_limit(dev, fbc); limit <<= 1)
        if (!vyra_gem_stolen_insert_node_in_range(dev, &fbc->compressed_fb, size / static_cast<u32>(limit), 4096,
                                                  0, end))
            return limit;
    return 0;
}

int alloc_cfb(vyra_device* dev, u32 size)
{
    intel_fbc_state* fbc = fbc_of(dev);
    vyra_warn_on(dev, drm_mm_block_allocated(&fbc->compressed_fb),
                 "drm_WARN_ON(drm_mm_node_allocated(&fbc->compressed_fb))");
    vyra_warn_on(dev, drm_mm_block_allocated(&fbc->compressed_llb),
                 "drm_WARN_ON(drm_mm_node_allocated(&fbc->compressed_llb))");
    // The line-length buffer exists just for the i8xx model and is reserved first. If it fails
    // there is nothing to give back, so the jump skips the release step.
    if (gen_of(dev) == fbc_gen::i8xx && vyra_gem_stolen_insert_node(dev, &fbc->compressed_llb, 4096, 4096))
        goto err_no_space;
    {
        // This inner block keeps limit out of scope at the labels below, since C++ does not let a
        // goto jump past an initialisation.
        int limit = find_cfb(dev, size);
        if (!limit)
            goto err_llb;
        if (limit > 1 && !fbc->reduced_noted) {
            fbc->reduced_noted = true;
            dev_print_info(&dev->pdev->dev,
                           "[drm] Reducing the compressed framebuffer size. This may lead to less power savings "
                           "than a non-reduced-size. Try to increase stolen memory size if available in BIOS.\n");
        }
        fbc->compression_limit = static_cast<u8>(limit);
        fbc_dbg(dev, "reserved %llu bytes of contiguous stolen space for FBC, limit: %d\n",
                static_cast<unsigned long long>(fbc->compressed_fb.size), limit);
        return 0;
    }

err_llb:
    // Gives back the line-length buffer when the main buffer did not fit, then goes on to the
    // common failure path. The check covers the models that did not reserve one.
    if (drm_mm_block_allocated(&fbc->compressed_llb))
        vyra_stolen_release_node(dev, &fbc->compressed_llb);
err_no_space:
    // The hint is printed once per device and only when stolen memory is in use, so repeated
    // failed commits do not flood the log.
    if (dev->mm.stolen_ready && !fbc->no_stolen_noted) {
        fbc->no_stolen_noted = true;
        dev_print_info(&dev->pdev->dev,
                       "[drm] not enough stolen space for compressed buffer (need %d more bytes), disabling. Hint: "
                       "you may be able to increase stolen memory size in the BIOS to avoid this.\n",
                       static_cast<int>(size));
    }
    return -ENOSPC;
}

void intel_fbc_free_cfb(vyra_device* dev)
{
    intel_fbc_state* fbc = fbc_of(dev);
    // Asks the register and not the active flag: while the compressor is enabled it may still
    // write to this memory, so the nodes are kept and a warning is raised. Each node is checked on
    // its own, so a call with nothing allocated does no harm.
    if (WARN_ON(intel_fbc_hw_is_active(dev)))
        return;
    if (drm_mm_block_allocated(&fbc->compressed_llb))
        vyra_stolen_release_node(dev, &fbc->compressed_llb);
    if (drm_mm_block_allocated(&fbc->compressed_fb))
        vyra_stolen_release_node(dev, &fbc->compressed_fb);
}

// ---------------------------------------------------------------------------
// Decisions.

bool intel_fbc_can_enable(vyra_device* dev)
{
    intel_fbc_state* fbc = fbc_of(dev);
    // These checks do not depend on a plane, so they serve both the choice of a CRTC and
    // intel_fbc_can_activate. Each refusal records its reason; on success the old reason stays.
    if (dev->vgpu_active) {
        fbc->inactive_reason = "VGPU is active";
        return false;
    }
    if (!dev->params.enable_fbc) {
        fbc->inactive_reason = "disabled per module param or by default";
        return false;
    }
    if (fbc->underrun_latched) {
        fbc->inactive_reason = "underrun detected";
        return false;
    }
    return true;
}

bool format_ok(const vyra_device* dev, u32 fourcc)
{
    switch (fourcc) {
    case DRM_FORMAT_XRGB8888:
    case DRM_FORMAT_XBGR8888:
        return true;
    case DRM_FORMAT_XRGB1555:
    case DRM_FORMAT_RGB565:
        return DISPLAY_VER(dev) != 2 && !IS_G4X(dev);
    default:
        return false;
    }
}

bool rotation_ok(const vyra_device* dev, const intel_fbc_plane_snapshot* s)
{
    u32 rot = s->rotation & DRM_MODE_ROTATE_MASK;
    // From version 9 just RGB565 turned by 90 or 270 degrees is refused. Versions up to 4, G4X
    // aside, need an unrotated plane, and those between accept any rotation.
    if (DISPLAY_VER(dev) >= 9)
        return !(s->format && s->format->fourcc == DRM_FORMAT_RGB565 &&
                 (rot == DRM_MODE_ROTATE_90 || rot == DRM_MODE_ROTATE_270));
    if (DISPLAY_VER(dev) <= 4 && !IS_G4X(dev))
        return rot == DRM_MODE_ROTATE_0;
    return true;
}

bool tiling_ok(const vyra_device* dev, u64 modifier)
{
    if (modifier == MOD_X_TILED || modifier == MOD_Y_TILED)
        return true;
    return modifier == MOD_LINEAR && DISPLAY_VER(dev) >= 9;
}

bool stride_ok(vyra_device* dev, const intel_fbc_plane_snapshot* s)
{
    u32 stride = s->stride;
    if (vyra_warn_on_once(dev, (stride & (64 - 1)) != 0, "drm_WARN_ON_ONCE((stride & (64 - 1)) != 0)"))
        return false;
    if (stride < 512)
        return false;
    // Versions 2 and 3 take two exact strides, version 4 without G4X needs at least 2048, and
    // linear surfaces on version 9 and Geminilake need a multiple of 512. There a linear stride of
    // 7680 passes as 15 * 512, but 5504 is refused though it is a multiple of 64.
    if (DISPLAY_VER(dev) == 2 || DISPLAY_VER(dev) == 3)
        return stride == 4096 || stride == 8192;
    if (DISPLAY_VER(dev) == 4 && !IS_G4X(dev) && stride < 2048)
        return false;
    if ((DISPLAY_VER(dev) == 9 || IS_PLATFORM(dev, INTEL_GEMINILAKE)) && s->modifier == MOD_LINEAR &&
        stride & 511)
        return false;
    return stride <= 16384;
}

bool intel_fbc_can_activate(vyra_device* dev)
{
    intel_fbc_state* fbc = fbc_of(dev);
    const intel_fbc_plane_snapshot* s = &fbc->plane_snapshot;
    const char* why = nullptr;
    int max_w, max_h;
    max_size(dev, &max_w, &max_h);
    // The general checks run first and leave their own reason, so the plane checks below do not
    // overwrite it.
    if (!intel_fbc_can_enable(dev))
        return false;
    // The first check that matches gives the reason, so the order decides what is reported. It
    // also protects later steps: the format is known to be non-null before its alpha flag is read.
    // For the pixel rate, a cdclk of 540000 sets the bound at 513000, and a rate equal to it is
    // already refused. The size check multiplies the buffer by its limit, so a half-size buffer
    // with limit 2 covers the full need.
    if (!s->plane_visible)
        why = "primary plane not visible";
    else if (fbc->underrun_latched)
        why = "underrun detected";
    else if (s->mode_flags & DRM_MODE_FLAG_INTERLACE)
        why = "incompatible mode";
    else if (s->src_w + s->adjusted_x > max_w || s->src_h + s->adjusted_y > max_h)
        why = "mode too large for compression";
    else if (DISPLAY_VER(dev) < 9 && s->fence_id < 0)
        why = "framebuffer not tiled or fenced";
    else if (!s->format || !format_ok(dev, s->format->fourcc))
        why = "pixel format is invalid";
    else if (!rotation_ok(dev, s))
        why = "rotation unsupported";
    else if (!tiling_ok(dev, s->modifier))
        why = "tiling unsupported";
    else if (!stride_ok(dev, s))
        why = "framebuffer stride not supported";
    else if (s->pixel_blend_mode != DRM_MODE_BLEND_PIXEL_NONE && s->format->alpha)
        why = "per-pixel alpha blending is incompatible with FBC";
    else if ((IS_PLATFORM(dev, INTEL_HASWELL) || IS_PLATFORM(dev, INTEL_BROADWELL)) &&
             static_cast<s64>(s->pixel_rate) >= static_cast<s64>(dev->cdclk.hw.cdclk) * 95 / 100)
        why = "pixel rate is too big";
    else if (static_cast<u64>(cfb_size_of(dev, s)) > fbc->compressed_fb.size * fbc->compression_limit)
        why = "CFB requirements changed";
    else if (DISPLAY_VER(dev) >= 9 && s->adjusted_y & 3)
        why = "plane Y offset is misaligned";
    else if (DISPLAY_VER(dev) >= 11 && (s->src_h + s->adjusted_y) & 3)
        why = "plane height + offset is non-modulo of 4";
    else if (DISPLAY_VER(dev) >= 12 && s->psr2_active)
        why = "not supported with PSR2";
    if (why) {
        fbc->inactive_reason = why;
        return false;
    }
    return true;
}

void intel_fbc_snapshot_plane(vyra_device* dev, const crtc_state* cs, const plane_state* ps)
{
    intel_fbc_plane_snapshot* s = &fbc_of(dev)->plane_snapshot;
    const drm_kms_framebuffer* fb = ps->hw.fb;
    *s = {};
    // The cleared struct would say fence 0, which is a real fence number, so "no fence" has to be
    // set by hand, before the early return for an invisible plane.
    s->fence_id = -1;
    s->plane_visible = ps->uapi.visible;
    if (!s->plane_visible)
        return;
    s->mode_flags = cs->hw.adjusted_mode.flags;
    if (IS_PLATFORM(dev, INTEL_HASWELL) || IS_PLATFORM(dev, INTEL_BROADWELL))
        s->pixel_rate = cs->pixel_rate;
    s->rotation = ps->hw.rotation;
    // Source coordinates are 16.16 fixed point, and the shift drops the fraction.
    s->src_w = drm_rect_width(&ps->uapi.src) >> 16;
    s->src_h = drm_rect_height(&ps->uapi.src) >> 16;
    s->adjusted_x = ps->view.color_plane[0].x;
    s->adjusted_y = ps->view.color_plane[0].y;
    s->pixel_blend_mode = ps->hw.pixel_blend_mode;
    s->format = fb ? fb->format : nullptr;
    s->modifier = fb ? fb->modifier : 0;
    s->stride = ps->view.color_plane[0].stride;
    u32 rot = s->rotation & DRM_MODE_ROTATE_MASK;
    // For a view turned by a quarter the stride is multiplied by the bytes per pixel, because the
    // stride and size checks work in bytes.
    if (rot == DRM_MODE_ROTATE_90 || rot == DRM_MODE_ROTATE_270)
        s->stride *= cpp_of(s->format);
    s->interval = static_cast<u16>(drm_mode_refresh_hz(&cs->hw.adjusted_mode));
    s->fence_y_offset = static_cast<u32>(intel_plane_fence_relative_y(ps));
    if ((ps->flags & PLANE_HAS_FENCE) && ps->ggtt_vma && ps->ggtt_vma->fence)
        s->fence_id = static_cast<s8>(ps->ggtt_vma->fence->id);
    s->psr2_active = cs->has_psr2;
}

void fill_params(vyra_device* dev, const intel_crtc* crtc)
{
    intel_fbc_state* fbc = fbc_of(dev);
    const intel_plane* primary = to_intel_plane(crtc->base.primary);
    intel_fbc_hw_params* p = &fbc->hw_params;
    *p = {};
    // Freezes the snapshot into the values that the activation functions read. can_flip_nuke later
    // compares a newer snapshot with this copy, so it must be refilled just when the hardware is
    // about to be programmed.
    p->fence_id = fbc->plane_snapshot.fence_id;
    p->fence_y_offset = fbc->plane_snapshot.fence_y_offset;
    p->interval = fbc->plane_snapshot.interval;
    p->pipe = static_cast<u32>(crtc->pipe);
    p->i9xx_plane = static_cast<u32>(primary->legacy_plane);
    p->format = fbc->plane_snapshot.format;
    p->modifier = fbc->plane_snapshot.modifier;
    p->stride = fbc->plane_snapshot.stride;
    p->cfb_size = cfb_size_of(dev, &fbc->plane_snapshot);
    p->cfb_stride_override = fbc->cfb_stride_override;
    p->plane_visible = fbc->plane_snapshot.plane_visible;
}

// The primary plane of the CRTC when it may compress and is in the commit.
const plane_state* fbc_plane_state(display_atomic_state* state, intel_crtc* crtc)
{
    intel_plane* primary = to_intel_plane(crtc->base.primary);
    if (!has_fbc(crtc_device(crtc)) || !primary->fbc_capable)
        return nullptr;
    return intel_atomic_new_plane_state(state, primary);
}

bool can_flip_nuke(vyra_device* dev, const crtc_state* cs)
{
    intel_fbc_state* fbc = fbc_of(dev);
    const intel_fbc_hw_params* p = &fbc->hw_params;
    // Decides whether compression may keep running across the flip. By now the snapshot describes
    // the new plane and hw_params still the old one; a change of format, tiling, stride, buffer
    // size or stride override means the registers no longer fit, and so does a modeset.
    if (intel_crtc_needs_modeset(cs) || !p->plane_visible || !intel_fbc_can_activate(dev))
        return false;
    return p->format == fbc->plane_snapshot.format && p->modifier == fbc->plane_snapshot.modifier && p->stride == fbc->plane_snapshot.stride &&
           p->cfb_size == cfb_size_of(dev, &fbc->plane_snapshot) && p->cfb_stride_override == stride_override_of(dev, fbc);
}

void intel_fbc_disable_locked(vyra_device* dev)
{
    intel_fbc_state* fbc = fbc_of(dev);
    vyra_warn_on(dev, !mutex_is_locked(&fbc->lock), "drm_WARN_ON(!mutex_is_locked(&fbc->lock))");
    // The caller must have deactivated first, because intel_fbc_free_cfb keeps the memory while
    // the hardware is enabled. Clearing crtc releases the compressor for another CRTC.
    if (vyra_warn_on(dev, !fbc->crtc, "drm_WARN_ON(!fbc->crtc)"))
        return;
    vyra_warn_on(dev, fbc->active, "drm_WARN_ON(fbc->active)");
    fbc_dbg(dev, "Disabling FBC on pipe %c\n", pipe_name(fbc->crtc->pipe));
    intel_fbc_free_cfb(dev);
    fbc->crtc = nullptr;
}

void intel_fbc_update_locked(vyra_device* dev, intel_crtc* crtc)
{
    intel_fbc_state* fbc = fbc_of(dev);
    vyra_warn_on(dev, !mutex_is_locked(&fbc->lock), "drm_WARN_ON(!mutex_is_locked(&fbc->lock))");
    fbc->update_pending = false;
    // A parameter cleared at runtime takes effect here, at the next update: both the compressor
    // and its buffer are given up.
    if (!dev->params.enable_fbc) {
        intel_fbc_deactivate(dev, "disabled at runtime per module param");
        intel_fbc_disable_locked(dev);
        return;
    }
    // hw_params is filled before the checks, so it matches the current snapshot even when
    // activation is refused.
    fill_params(dev, crtc);
    if (!intel_fbc_can_activate(dev))
        return;
    // While a frontbuffer write is outstanding compression stays off; the flush that clears the
    // last busy bit calls this function again.
    if (fbc->write_busy_bits)
        intel_fbc_deactivate(dev, "frontbuffer write");
    else
        hw_activate(dev);
}

void intel_fbc_underrun_work(work_item* work)
{
    // The work item is embedded in the state and the state in the device, so two steps lead back
    // from one to the other.
    vyra_device* dev = container_of(container_of(work, &intel_fbc_state::underrun_work), &vyra_device::fbc);
    intel_fbc_state* fbc = fbc_of(dev);
    mutex_guard guard(&fbc->lock);
    // Checked again under the lock, since an earlier run may have latched the underrun or the CRTC
    // may have been released after the work was queued.
    if (fbc->underrun_latched || !fbc->crtc)
        return;
    fbc_dbg(dev, "Disabling FBC due to FIFO underrun.\n");
    // The latch makes intel_fbc_can_enable refuse until intel_fbc_reset_underrun clears it. The
    // CRTC and the buffer are kept, and only the compressor stops.
    fbc->underrun_latched = true;
    intel_fbc_deactivate(dev, "FIFO underrun");
}

}  // namespace

// ---------------------------------------------------------------------------
// The modeset code's steps.

void intel_fbc_choose_crtc(vyra_device* dev, display_atomic_state* state)
{
    intel_fbc_state* fbc = fbc_of(dev);
    if (!has_fbc(dev))
        return;
    mutex_guard guard(&fbc->lock);
    // If the CRTC that holds the compressor is not part of this commit, it keeps it and no other
    // is chosen.
    if (fbc->crtc && !intel_atomic_new_crtc_state(state, fbc->crtc))
        return;
    if (!intel_fbc_can_enable(dev))
        return;
    const drm_kms_atomic_state* base = &state->base;
    for (int i = 0; i < dev->drm.mode_config.num_total_plane; i++) {
        if (!base->planes[i].ptr || !base->planes[i].new_state)
            continue;
        const intel_plane* plane = to_intel_plane(base->planes[i].ptr);
        const plane_state* ps = to_plane_state(base->planes[i].new_state);
        if (!plane->fbc_capable || !ps->uapi.visible)
            continue;
        crtc_state* cs = intel_atomic_new_crtc_state(state, to_intel_crtc(ps->hw.crtc));
        if (!cs)
            continue;
        // The first visible, capable plane in the commit wins, and the search ends. This just
        // marks the CRTC state; the buffer is reserved in intel_fbc_enable.
        cs->fbc_wanted = true;
        return;
    }
    fbc->inactive_reason = "no suitable CRTC for FBC";
}

void intel_fbc_enable(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    intel_fbc_state* fbc = fbc_of(dev);
    const plane_state* ps = fbc_plane_state(state, crtc);
    if (!ps)
        return;
    mutex_guard guard(&fbc->lock);
    // Another CRTC's claim is left alone. For the same CRTC the buffer is kept if it is large
    // enough and the stride override is unchanged; otherwise it is given up and reserved again
    // below with the new needs.
    if (fbc->crtc) {
        if (fbc->crtc != crtc)
            return;
        bool size_ok = static_cast<u64>(cfb_size_of(dev, &fbc->plane_snapshot)) <=
                       fbc->compressed_fb.size * fbc->compression_limit;
        if (size_ok && fbc->hw_params.cfb_stride_override == stride_override_of(dev, fbc))
            return;
        intel_fbc_deactivate(dev, "CFB requirements changed");
        intel_fbc_disable_locked(dev);
    }
    vyra_warn_on(dev, fbc->active, "drm_WARN_ON(fbc->active)");
    intel_fbc_snapshot_plane(dev, intel_atomic_new_crtc_state(state, crtc), ps);
    if (!fbc->plane_snapshot.plane_visible)
        return;
    if (alloc_cfb(dev, cfb_size_of(dev, &fbc->plane_snapshot))) {
        fbc->plane_snapshot.plane_visible = false;
        fbc->inactive_reason = "not enough stolen memory";
        return;
    }
    // This has to follow alloc_cfb, which sets the compression limit that the override is worked
    // out from.
    fbc->cfb_stride_override = stride_override_of(dev, fbc);
    fbc_dbg(dev, "Enabling FBC on pipe %c\n", pipe_name(crtc->pipe));
    fbc->inactive_reason = "FBC enabled but not active yet\n";
    fbc->crtc = crtc;
    program_cfb(dev);
}

bool intel_fbc_pre_update(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    intel_fbc_state* fbc = fbc_of(dev);
    const plane_state* ps = fbc_plane_state(state, crtc);
    if (!ps)
        return false;
    mutex_guard guard(&fbc->lock);
    if (fbc->crtc != crtc)
        return false;
    const crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    // The snapshot is replaced before can_flip_nuke compares it with the old hw_params.
    // update_pending then keeps a frontbuffer flush from switching compression on between this
    // call and intel_fbc_post_update.
    intel_fbc_snapshot_plane(dev, cs, ps);
    fbc->update_pending = true;
    if (can_flip_nuke(dev, cs))
        return false;
    intel_fbc_deactivate(dev, "update pending");
    // Tells the caller to wait, on version 10 and later, if compression was switched on since the
    // last time this point was reached. Clearing the flag means a second update without an
    // activation in between does not ask again.
    bool wait = fbc->was_activated && DISPLAY_VER(dev) >= 10;
    fbc->was_activated = false;
    return wait;
}

void intel_fbc_post_update(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    intel_fbc_state* fbc = fbc_of(dev);
    if (!fbc_plane_state(state, crtc))
        return;
    mutex_guard guard(&fbc->lock);
    if (fbc->crtc == crtc)
        intel_fbc_update_locked(dev, crtc);
}

void intel_fbc_disable(intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    intel_fbc_state* fbc = fbc_of(dev);
    if (!has_fbc(dev) || !to_intel_plane(crtc->base.primary)->fbc_capable)
        return;
    mutex_guard guard(&fbc->lock);
    if (fbc->crtc != crtc)
        return;
    intel_fbc_deactivate(dev, "CRTC disabled");
    intel_fbc_disable_locked(dev);
}

void intel_fbc_global_disable(vyra_device* dev)
{
    intel_fbc_state* fbc = fbc_of(dev);
    if (!has_fbc(dev))
        return;
    mutex_guard guard(&fbc->lock);
    if (!fbc->crtc)
        return;
    vyra_warn_on(dev, fbc->crtc->active, "drm_WARN_ON(fbc->crtc->active)");
    intel_fbc_deactivate(dev, "global disable");
    intel_fbc_disable_locked(dev);
}

// ---------------------------------------------------------------------------
// Frontbuffer writes.

void intel_fbc_frontbuffer_invalidate(vyra_device* dev, u32 frontbuffer_bits, u32 origin)
{
    intel_fbc_state* fbc = fbc_of(dev);
    if (!has_fbc(dev) || origin == FB_ORIGIN_GTT_WRITE || origin == FB_ORIGIN_FLIP)
        return;
    mutex_guard guard(&fbc->lock);
    if (fbc->crtc) {
        // Bits outside the primary plane of the owning CRTC are dropped. With no owner, the bits
        // of any plane that might compress are collected instead, so a write begun before
        // intel_fbc_enable still holds off activation.
        fbc->write_busy_bits |= frontbuffer_bits & to_intel_plane(fbc->crtc->base.primary)->frontbuffer_mask;
        if (fbc->write_busy_bits)
            intel_fbc_deactivate(dev, "frontbuffer write");
    } else {
        fbc->write_busy_bits |= frontbuffer_bits & fbc->possible_frontbuffer_bits;
    }
}

void intel_fbc_frontbuffer_flush(vyra_device* dev, u32 frontbuffer_bits, u32 origin)
{
    intel_fbc_state* fbc = fbc_of(dev);
    if (!has_fbc(dev) || origin == FB_ORIGIN_GTT_WRITE)
        return;
    mutex_guard guard(&fbc->lock);
    // The bits are cleared even for a flip, but the restart is then left to the plane update
    // steps. For other origins an active compressor just compresses again, and an inactive one is
    // switched on unless an update is pending.
    fbc->write_busy_bits &= ~frontbuffer_bits;
    if (origin == FB_ORIGIN_FLIP)
        return;
    if (fbc->write_busy_bits || !fbc->crtc ||
        !(frontbuffer_bits & to_intel_plane(fbc->crtc->base.primary)->frontbuffer_mask))
        return;
    if (fbc->active)
        intel_fbc_recompress(dev);
    else if (!fbc->update_pending)
        intel_fbc_update_locked(dev, fbc->crtc);
}

// ---------------------------------------------------------------------------
// Underruns.

void intel_fbc_handle_underrun(vyra_device* dev)
{
    // A cheap unlocked look that avoids queueing work when the underrun is already latched; the
    // work repeats the test under the lock. The work is queued because taking the mutex may sleep.
    if (!has_fbc(dev) || __atomic_load_n(&dev->fbc.underrun_latched, __ATOMIC_RELAXED))
        return;
    queue_work_item(WORK_CPU_ANY, system_wq, &dev->fbc.underrun_work);
}

void intel_fbc_reset_underrun(vyra_device* dev)
{
    intel_fbc_state* fbc = fbc_of(dev);
    // The work must be stopped before the lock is taken: it takes the same lock, so waiting for it
    // with the lock held would deadlock. On a device that was not initialised there is no work to
    // cancel.
    if (!fbc->ready)
        return;
    (void)cancel_work_sync(&fbc->underrun_work);
    mutex_guard guard(&fbc->lock);
    if (fbc->underrun_latched) {
        fbc_dbg(dev, "Re-allowing FBC after fifo underrun\n");
        fbc->inactive_reason = "FIFO underrun cleared";
    }
    fbc->underrun_latched = false;
}

// ---------------------------------------------------------------------------
// State and set-up.

bool intel_fbc_is_active(const vyra_device* dev) { return dev->fbc.active; }

// Reads the enable bit from the device, where intel_fbc_is_active returns the driver's own flag.
// The two can differ, for example when compression was on before the driver started.
bool intel_fbc_hw_is_active(vyra_device* dev) { return intel_de_read(dev, control_reg(dev)) & DPFC_CTL_EN; }

const char* intel_fbc_inactive_reason(const vyra_device* dev) { return dev->fbc.inactive_reason; }

void intel_fbc_init(vyra_device* dev)
{
    intel_fbc_state* fbc = fbc_of(dev);
    // The work and the lock are set up before ready is set, since has_fbc lets the other entry
    // points use them from then on.
    work_item_setup(&fbc->underrun_work, intel_fbc_underrun_work);
    mutex_setup(&fbc->lock, "&fbc->lock", nullptr);
    fbc->active = false;
    fbc->ready = true;
    // Without stolen memory there is nowhere to put the buffer, so the capability is cleared
    // before the default below looks at it.
    if (!dev->mm.stolen_ready)
        dev->__info.display.has_fbc = 0;
    // Turns the parameter into 0 or 1: any positive value becomes 1, and a negative one asks for
    // the default. With a compressor present, -1 becomes 1 on Broadwell and from version 9, and 0
    // on Haswell.
    if (dev->params.enable_fbc >= 0)
        dev->params.enable_fbc = dev->params.enable_fbc ? 1 : 0;
    else
        dev->params.enable_fbc =
            has_fbc(dev) && (IS_PLATFORM(dev, INTEL_BROADWELL) || DISPLAY_VER(dev) >= 9) ? 1 : 0;
    fbc_dbg(dev, "Sanitized enable_fbc value: %d\n", dev->params.enable_fbc);
    if (!has_fbc(dev)) {
        fbc->inactive_reason = "unsupported by this chipset";
        return;
    }
    // The firmware may have left compression on.
    if (intel_fbc_hw_is_active(dev))
        hw_deactivate(dev);
}

void intel_fbc_cleanup(vyra_device* dev)
{
    intel_fbc_state* fbc = fbc_of(dev);
    if (!has_fbc(dev))
        return;
    // Releases the memory but does not stop the hardware, so compression must be off by now or
    // intel_fbc_free_cfb warns and keeps the buffer.
    mutex_guard guard(&fbc->lock);
    intel_fbc_free_cfb(dev);
}

}  // namespace vmod
