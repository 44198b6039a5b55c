// The video overlay: its two client requests, the register page with the
// scaler's filter coefficients, and the flips submitted on the render
// engine's kernel context that switch it on, update it and switch it off.
#include "drivers/gpu/drm/vyra/display/intel_overlay.h"

#include "drivers/gpu/drm/vyra/display/intel_color_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_overlay_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_domain.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_stolen.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gpu_commands.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline_types.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_crtc.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_gem.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

#define overlay_dbg(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_KMS, __VA_ARGS__)

namespace {

// The largest image per platform family, and the smallest.
constexpr u32 max_w_i830 = 1024, max_h_i830 = 1088, max_w = 2048, max_h = 2046;
constexpr u32 min_w = 20, min_h = 12;

// The register page is written through its mapping.
void page_write(video_overlay* o, u32 offset, u32 value)
{
    *reinterpret_cast<volatile u32*>(&o->regs[offset]) = value;
}

void overlay_load_filter_coeffs(video_overlay* o)
{
    // The coefficients go to two places in the register page. Scale changes reach the hardware
    // only if the next flip carries OFC_UPDATE, which is why update_scaling reports a change to
    // continue_flip.
    memcpy(&o->regs[OVERLAY_Y_HCOEFS], OVERLAY_Y_STATIC_HCOEFFS, sizeof OVERLAY_Y_STATIC_HCOEFFS);
    memcpy(&o->regs[OVERLAY_UV_HCOEFS], OVERLAY_UV_STATIC_HCOEFFS, sizeof OVERLAY_UV_STATIC_HCOEFFS);
}

void write_colour_controls(video_overlay* o)
{
    // Brightness is signed, so it is masked to its low eight bits to keep the sign extension out
    // of the contrast field. With the defaults, -19 becomes 0xed and 75 << 18 is 0x12c0000, giving
    // 0x12c00ed.
    page_write(o, OVERLAY_OCLRC0, o->contrast << 18 | (static_cast<u32>(o->brightness) & 0xff));
    page_write(o, OVERLAY_OCLRC1, o->saturation);
}

// These two platforms share the tighter limits in check_source: smaller images and strides aligned
// to 256 bytes rather than 64.
bool is_i830_or_845(const vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_I830) || IS_PLATFORM(dev, INTEL_I845G);
}

// I830 needs the overlay's clock gating off while it runs.
void i830_clock_gating(vyra_device* dev, bool overlay_on)
{
    // Other platforms, and an I830 whose host bridge was not found, leave here, so callers need no
    // platform test of their own.
    if (!IS_PLATFORM(dev, INTEL_I830) || !dev->host_bridge)
        return;
    intel_de_write(dev, DSPCLK_GATE_D(INTEL_INFO(dev)->display_mmio_offset), overlay_on ? OVRUNIT_CLOCK_GATE_DISABLE : 0);
    u8 v = 0;
    // The configuration byte is changed by read, modify and write. If the read fails, its other
    // bits are unknown, so nothing is written back.
    if (pci_cfg_read_u8(dev->host_bridge, I830_CLOCK_GATE, &v))
        return;
    v = overlay_on ? v | I830_L2_CACHE_CLOCK_GATE_DISABLE : v & ~I830_L2_CACHE_CLOCK_GATE_DISABLE;
    (void)pci_cfg_write_u8(dev->host_bridge, I830_CLOCK_GATE, v);
}

// ---------------------------------------------------------------------------
// Requests on the kernel context.

int last_flip_wait(video_overlay* o) { return vyra_active_wait_idle(&o->last_flip, TASK_INTERRUPTIBLE); }

// Runs when the requests tracked by last_flip have retired, and passes control to whatever
// completion intel_overlay_new_request stored. This is how images are released and the off state
// is recorded, rather than in the functions that submit the requests.
void intel_overlay_last_flip_retired(vyra_active* ref)
{
    video_overlay* o = container_of(ref, &video_overlay::last_flip);
    void (*complete)(video_overlay*) = o->flip_complete;
    // The slot is emptied before the call so that one completion runs once and a later retirement
    // finds nothing left over.
    o->flip_complete = nullptr;
    if (complete)
        complete(o);
}

// A request whose retirement runs complete; an error value when none
// could be made or tracked (a made one is submitted anyway).
vyra_request* intel_overlay_new_request(video_overlay* o, void (*complete)(video_overlay*))
{
    vyra_request* rq = vyra_request_new_on_context(o->context);
    if (IS_ERR(rq))
        return rq;
    // There is one completion slot per overlay, and a new request overwrites it, even with null.
    // Callers that need their completion to have run must therefore wait on last_flip before the
    // next request is made. It is set before tracking starts so that a retirement finds it in
    // place.
    o->flip_complete = complete;
    if (int err = vyra_active_track_fence(&o->last_flip, rq->timeline->fence_context, &rq->fence)) {
        vyra_request_finish_and_queue(rq);
        return static_cast<vyra_request*>(ERR_PTR(err));
    }
    return rq;
}

// Emits the commands into a fresh request; 0 or the error (the request is
// submitted either way).
int emit(vyra_request* rq, const u32* cmds, u32 count)
{
    // The reservation must match the number of dwords written before intel_ring_advance. On
    // success the request is left open, so the caller can still update its own state before
    // submitting it.
    u32* cs = intel_ring_reserve_dwords(rq, count);
    if (IS_ERR(cs)) {
        vyra_request_finish_and_queue(rq);
        return static_cast<int>(PTR_ERR(cs));
    }
    for (u32 i = 0; i < count; i++)
        *cs++ = cmds[i];
    intel_ring_advance(rq, cs);
    return 0;
}

// ---------------------------------------------------------------------------
// Flips.

u32 overlay_bit(const video_overlay* o)
{
    return intel_frontbuffer_bit(PLANE_CURSOR, static_cast<u32>(o->crtc->pipe));
}

// Shifts the overlay to its next image, or to none when vma is null. It runs after the commands
// are emitted and before the request is queued, so a failure to emit leaves the current image's
// bookkeeping untouched. The CRTC must be attached, as overlay_bit reads its pipe.
void intel_overlay_flip_prepare(video_overlay* o, vyra_vma* vma)
{
    vyra_device* dev = o->device;
    // old_vma holds a single image. If it were still occupied, the assignment below would lose the
    // pin and reference of that image, hence the call to intel_overlay_release_old_vid before each
    // new flip.
    vyra_warn_on(dev, o->old_vma, "drm_WARN_ON(overlay->old_vma)");
    const u32 bit = overlay_bit(o);
    // The new tracker's reference is taken before the old one is released. If both images use the
    // same object, the tracker is then held throughout.
    frontbuffer_tracker* front = vma ? intel_frontbuffer_get_ref(vma->obj) : nullptr;
    intel_frontbuffer_move_bits(o->frontbuffer, front, bit);
    if (o->frontbuffer)
        intel_frontbuffer_release_ref(o->frontbuffer);
    o->frontbuffer = front;
    intel_frontbuffer_prepare_flip(dev, bit);
    // The outgoing image may still be scanned out until the flip has happened, so it is parked
    // here and keeps its pin. For the incoming one a reference is added to the pin that show_image
    // already holds; both are dropped together in intel_overlay_release_old_vma.
    o->old_vma = o->vma;
    o->vma = vma ? vyra_vma_get(vma) : nullptr;
}

// Drops the parked image once the hardware has finished with it. It is called directly when no
// flip is pending, as the completion of a waiting request, or from intel_overlay_off_done.
void intel_overlay_release_old_vma(video_overlay* o)
{
    vyra_vma* vma = o->old_vma;
    if (vyra_warn_on(o->device, !vma, "drm_WARN_ON(!vma)"))
        return;
    // This needs o->crtc to find the frontbuffer bit, so the image has to be released before the
    // overlay is detached from its CRTC.
    intel_frontbuffer_complete_flip(o->device, overlay_bit(o));
    vyra_vma_unpin(vma);
    vyra_vma_put(vma);
    o->old_vma = nullptr;
}

int intel_overlay_release_old_vid(video_overlay* o)
{
    if (!o->old_vma)
        return 0;
    // When the status register shows no pending overlay flip, the hardware has moved to the newer
    // image and the old one can go at once, with no request needed.
    if (!(intel_de_read(o->device, GEN2_ISR) & ISR_OVERLAY_FLIP_PENDING)) {
        intel_overlay_release_old_vma(o);
        return 0;
    }
    // Otherwise the engine itself waits for the flip, and the release happens when that request
    // retires. The CPU wait at the end is interruptible, so an error can come back while the
    // release is still to come.
    vyra_request* rq = intel_overlay_new_request(o, intel_overlay_release_old_vma);
    if (IS_ERR(rq))
        return static_cast<int>(PTR_ERR(rq));
    // The MI_NOOP pads the sequence to an even number of dwords.
    const u32 cmds[] = {MI_WAIT_FOR_OVERLAY_FLIP, MI_NOOP};
    if (int err = emit(rq, cmds, 2))
        return err;
    vyra_request_finish_and_queue(rq);
    return last_flip_wait(o);
}

// Turns the overlay on for the attached CRTC and waits for that flip, without showing an image
// yet; continue_flip does that afterwards.
int switch_on(video_overlay* o)
{
    vyra_device* dev = o->device;
    const crtc_state* cs = to_crtc_state(o->crtc->base.state);
    u32 oconfig = 0;
    if (cs->gamma_enable) {
        oconfig |= OCONF_GAMMA2_ENABLE;
        if (cs->gamma_mode == GAMMA_MODE_MODE_8BIT)
            oconfig |= OCONF_CC_OUT_8BIT;
    }
    if (DISPLAY_VER(dev) == 4)
        oconfig |= OCONF_CSC_MODE_BT709;
    if (o->crtc->pipe == PIPE_B)
        oconfig |= OCONF_PIPE_B;
    // The configuration has to be in the page before the request is queued, since MI_OVERLAY_ON
    // hands the page's address to the hardware. It depends on the pipe and its gamma state, and is
    // written here only, so it is fixed for as long as the overlay stays on.
    page_write(o, OVERLAY_OCONFIG, oconfig);

    vyra_request* rq = intel_overlay_new_request(o, nullptr);
    if (IS_ERR(rq))
        return static_cast<int>(PTR_ERR(rq));
    const u32 cmds[] = {MI_OVERLAY_ON, o->flip_addr | OFC_UPDATE, MI_WAIT_FOR_OVERLAY_FLIP, MI_NOOP};
    if (int err = emit(rq, cmds, 4))
        return err;
    // Set only once the commands are in the ring. An earlier failure leaves the overlay marked
    // off, and the next image tries to switch it on again.
    o->active = true;
    // The clock gating must be changed before the request is queued, because the overlay can start
    // running as soon as the engine reaches it.
    i830_clock_gating(dev, true);
    vyra_request_finish_and_queue(rq);
    return last_flip_wait(o);
}

// Queues the flip to a new image and returns without waiting. The next put or switch-off waits on
// last_flip, and the replaced image stays pinned until then.
int continue_flip(video_overlay* o, vyra_vma* vma, bool load_coeffs)
{
    vyra_device* dev = o->device;
    vyra_warn_on(dev, !o->active, "drm_WARN_ON(!overlay->active)");
    u32 status = intel_de_read(dev, DOVSTA);
    if (status & DOVSTA_UNDERRUN)
        overlay_dbg(dev, "overlay underrun, DOVSTA: %x\n", status);
    vyra_request* rq = intel_overlay_new_request(o, nullptr);
    if (IS_ERR(rq))
        return static_cast<int>(PTR_ERR(rq));
    const u32 cmds[] = {MI_OVERLAY_CONTINUE, o->flip_addr | (load_coeffs ? OFC_UPDATE : 0)};
    if (int err = emit(rq, cmds, 2))
        return err;
    // From here the overlay owns the caller's pin. All error returns come earlier, so on failure
    // show_image can still unpin the image itself.
    intel_overlay_flip_prepare(o, vma);
    vyra_request_finish_and_queue(rq);
    return 0;
}

void intel_overlay_off_done(video_overlay* o)
{
    // Switching off moved the last image into old_vma, and it is released here. This comes before
    // o->crtc is cleared, because the release reads the CRTC's pipe.
    if (o->old_vma)
        intel_overlay_release_old_vma(o);
    o->crtc->overlay = nullptr;
    o->crtc = nullptr;
    o->active = false;
    i830_clock_gating(o->device, false);
}

// ---------------------------------------------------------------------------
// The image.

struct subsampling {
    // The divisors from luma to chroma size, horizontal and vertical. For YUV420, {2, 2}, a
    // 720x480 image has chroma planes of 360x240.
    u32 h;
    u32 v;
};

// Zero where the depth is none of the four.
subsampling subsampling_of(u32 flags)
{
    switch (flags & VYRA_OVERLAY_DEPTH_MASK) {
    case VYRA_OVERLAY_YUV422:
        return {2, 1};
    case VYRA_OVERLAY_YUV411:
        return {4, 1};
    case VYRA_OVERLAY_YUV420:
        return {2, 2};
    case VYRA_OVERLAY_YUV410:
        return {4, 2};
    default:
        return {0, 0};
    }
}

bool packed(const drm_vyra_overlay_put_image* rec)
{
    return (rec->flags & VYRA_OVERLAY_TYPE_MASK) == VYRA_OVERLAY_YUV_PACKED;
}

// [offset, offset + stride * lines) inside an object of size bytes, in 64
// bits so that no product or sum wraps.
bool plane_fits(u64 offset, u64 stride, u64 lines, u64 size)
{
    u64 bytes = stride * lines;
    // The offset is compared first so that size - offset cannot wrap. With a stride of 1024 and
    // 480 lines the plane needs 491520 bytes: an object of exactly that size accepts offset 0 and
    // refuses offset 4.
    return offset <= size && bytes <= size - offset;
}

// Checks the window against the pipe's source size, then rewrites dst_y and dst_height in rec when
// the panel fitter scales vertically. The scaling check and the register writes use the adjusted
// values, so this must run before them.
int check_destination(const video_overlay* o, const crtc_state* cs, drm_vyra_overlay_put_image* rec)
{
    const u32 pw = static_cast<u32>(cs->pipe_src_w), ph = static_cast<u32>(cs->pipe_src_h);
    if (!rec->dst_width || !rec->dst_height)
        return -EINVAL;
    // The position is tested first, so pw - dst_x stays above zero and the width is compared with
    // the room that is left.
    if (rec->dst_x >= pw || rec->dst_width > pw - rec->dst_x)
        return -EINVAL;
    if (rec->dst_y >= ph || rec->dst_height > ph - rec->dst_y)
        return -EINVAL;
    // The ratio has 12 fraction bits, so 4096 means 1:1. At 8192, a dst_y of 100 becomes 50 and a
    // height of 200 becomes 101; without the added line a small height could round down to 0,
    // which check_scaling would divide by. A ratio of 0 is skipped because it cannot be a divisor.
    if (o->pfit_active && o->pfit_vscale_ratio) {
        rec->dst_y = static_cast<u16>((u32{rec->dst_y} << 12) / o->pfit_vscale_ratio);
        rec->dst_height = static_cast<u16>((u32{rec->dst_height} << 12) / o->pfit_vscale_ratio + 1);
    }
    return 0;
}

// Validates the source layout against the platform's limits and the object's size, so that
// write_image_registers can use the offsets and strides as they are. It also clears the chroma
// fields of packed images.
int check_source(const vyra_device* dev, drm_vyra_overlay_put_image* rec, u64 object_size)
{
    const bool small = is_i830_or_845(dev);
    if (rec->src_width > (small ? max_w_i830 : max_w) || rec->src_height > (small ? max_h_i830 : max_h))
        return -EINVAL;
    if (rec->src_width < min_w || rec->src_height < min_h)
        return -EINVAL;
    subsampling ss = subsampling_of(rec->flags);
    switch (rec->flags & VYRA_OVERLAY_TYPE_MASK) {
    case VYRA_OVERLAY_YUV_PACKED:
        // YUV422 is the only packed depth accepted, which fixes a pixel at two bytes for the
        // stride test below and for write_image_registers.
        if (ss.v != 1 || (rec->flags & VYRA_OVERLAY_DEPTH_MASK) != VYRA_OVERLAY_YUV422)
            return -EINVAL;
        if (rec->offset_y & 3)
            return -EINVAL;
        // Packed images have no chroma planes. Zeroing these fields lets the shared stride checks
        // below pass whatever the client left in them.
        rec->stride_uv = 0;
        rec->offset_u = rec->offset_v = 0;
        break;
    case VYRA_OVERLAY_YUV_PLANAR:
        if (!ss.h || !ss.v)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    // Both accepted types have ensured by now that ss.h is not zero, so the division is defined.
    // The width must split evenly into chroma samples: YUV411 accepts 720 but refuses 722.
    if (rec->src_width % ss.h)
        return -EINVAL;
    const u32 align = small ? 255 : 63;
    // The mask covers the low bits that must be clear, making strides multiples of 256 bytes on
    // the two small platforms and of 64 elsewhere.
    if ((rec->stride_y & align) || (rec->stride_uv & align))
        return -EINVAL;
    if (DISPLAY_VER(dev) == 4 && rec->stride_y < 512)
        return -EINVAL;
    if (rec->stride_y > (packed(rec) ? 8192 : 4096) || rec->stride_uv > 2048)
        return -EINVAL;
    if (packed(rec)) {
        if (2u * rec->src_width > rec->stride_y)
            return -EINVAL;
        if (!plane_fits(rec->offset_y, rec->stride_y, rec->src_height, object_size))
            return -EINVAL;
        return 0;
    }
    if (rec->src_width > rec->stride_y || rec->src_width / ss.h > rec->stride_uv)
        return -EINVAL;
    // Rounds down exactly as write_image_registers does for the chroma height, so the lines
    // checked are the lines programmed: 481 lines of YUV420 have 240 chroma lines.
    const u64 uv_lines = rec->src_height / ss.v;
    if (!plane_fits(rec->offset_y, rec->stride_y, rec->src_height, object_size) ||
        !plane_fits(rec->offset_u, rec->stride_uv, uv_lines, object_size) ||
        !plane_fits(rec->offset_v, rec->stride_uv, uv_lines, object_size))
        return -EINVAL;
    return 0;
}

// Refuses shrinking by a factor of 8 or more in either direction. From 1080 lines, a height of 136
// gives 7.94 and passes, while 135 gives exactly 8 and fails. Both destination sizes must be
// nonzero, which check_destination has ensured.
int check_scaling(const drm_vyra_overlay_put_image* rec)
{
    u32 ratio = (u32{rec->src_scan_height} << 16) / rec->dst_height;
    if ((ratio >> 16) > 7)
        return -EINVAL;
    ratio = (u32{rec->src_scan_width} << 16) / rec->dst_width;
    if ((ratio >> 16) > 7)
        return -EINVAL;
    return 0;
}

// The fetch size of one line as the register wants it. The bytes from the aligned start to the end
// of the line are rounded up to 32-byte units on version 2 and 64-byte units elsewhere, then
// encoded as (bytes - 32) / 8. On a newer version, offset 0 and width 1440 round to 1472 and give
// 180.
u32 fetch_width(const vyra_device* dev, u32 offset, u32 width)
{
    u32 sw = DISPLAY_VER(dev) == 2 ? ((offset & 31) + width + 31) & ~31u : ((offset & 63) + width + 63) & ~63u;
    return sw ? (sw - 32) >> 3 : 0;
}

// The scale factors; whether they changed since the last image.
bool update_scaling(video_overlay* o, const drm_vyra_overlay_put_image* rec)
{
    subsampling ss = packed(rec) ? subsampling{2, 1} : subsampling_of(rec->flags);
    // Scales are source steps per output pixel with 12 fraction bits, and 1 << 12 is 1:1. A
    // destination of a single pixel or line uses that instead of a quotient.
    u32 xscale = rec->dst_width > 1 ? ((u32{rec->src_scan_width} - 1) << 12) / rec->dst_width : 1u << 12;
    u32 yscale = rec->dst_height > 1 ? ((u32{rec->src_scan_height} - 1) << 12) / rec->dst_height : 1u << 12;
    // Luma is recomputed from the truncated chroma scale so that it is an exact multiple and the
    // planes stay in step. Showing 720 columns on 1440 with ss.h of 2 gives 2045, then 1022 for
    // chroma and 2044 for luma.
    u32 xscale_uv = xscale / ss.h, yscale_uv = yscale / ss.v;
    xscale = xscale_uv * ss.h;
    yscale = yscale_uv * ss.v;
    bool changed = xscale != o->old_xscale || yscale != o->old_yscale;
    o->old_xscale = xscale;
    o->old_yscale = yscale;
    // Each scale is split into a fraction, its low 12 bits, and an integer part above them. The
    // vertical integer parts do not fit here and go to OVERLAY_UVSCALEV, luma in the upper half
    // and chroma in the lower.
    page_write(o, OVERLAY_YRGBSCALE, (yscale & 0xfff) << 20 | (xscale >> 12) << 16 | (xscale & 0xfff) << 3);
    page_write(o, OVERLAY_UVSCALE, (yscale_uv & 0xfff) << 20 | (xscale_uv >> 12) << 16 | (xscale_uv & 0xfff) << 3);
    page_write(o, OVERLAY_UVSCALEV, (yscale >> 12) << 16 | (yscale_uv >> 12));
    if (changed)
        overlay_load_filter_coeffs(o);
    return changed;
}

void update_colorkey(video_overlay* o, const plane_state* primary)
{
    u32 key = o->color_key;
    u32 mask = o->color_key_enabled ? DST_KEY_ENABLE : 0;
    const drm_kms_framebuffer* fb = primary ? primary->hw.fb : nullptr;
    // The client's key is in the pixel format of the primary plane, while the register takes eight
    // bits per channel, so it is converted here. With no visible primary framebuffer the stored
    // key is written as it is.
    if (primary && primary->uapi.visible && fb) {
        switch (fb->format->fourcc) {
        case DRM_FORMAT_C8:
            key = (key & 0xff) * DST_KEY_C8_REPLICATE;
            break;
        case DRM_FORMAT_XRGB1555:
            // Each narrow channel is shifted to the top of its byte. The low bits this leaves
            // empty carry no key information, and the extra mask bits stand for them.
            key = (key & DST_KEY_555_R) << 9 | (key & DST_KEY_555_G) << 6 | (key & DST_KEY_5_B) << 3;
            mask |= DST_KEY_555_LOW_BITS;
            break;
        case DRM_FORMAT_RGB565:
            key = (key & DST_KEY_565_R) << 8 | (key & DST_KEY_565_G) << 5 | (key & DST_KEY_5_B) << 3;
            mask |= DST_KEY_565_LOW_BITS;
            break;
        case DRM_FORMAT_XRGB2101010:
        case DRM_FORMAT_XBGR2101010:
            // Ten-bit channels are cut to their upper eight bits, since the register has no room
            // for the lowest two.
            key = (key >> 22 & 0xff) << 16 | (key >> 12 & 0xff) << 8 | (key >> 2 & 0xff);
            break;
        default:
            break;
        }
    }
    page_write(o, OVERLAY_DCLRKV, key);
    page_write(o, OVERLAY_DCLRKM, mask);
}

u32 overlay_cmd(const drm_vyra_overlay_put_image* rec)
{
    u32 cmd = OCMD_ENABLE;
    if (!packed(rec)) {
        switch (rec->flags & VYRA_OVERLAY_DEPTH_MASK) {
        case VYRA_OVERLAY_YUV422:
            return cmd | OCMD_YUV_422_PLANAR;
        case VYRA_OVERLAY_YUV420:
            return cmd | OCMD_YUV_420_PLANAR;
        // YUV411 and YUV410 share this command. check_source has already refused depths outside
        // the four known ones.
        default:
            return cmd | OCMD_YUV_411_PLANAR;
        }
    }
    cmd |= (rec->flags & VYRA_OVERLAY_DEPTH_MASK) == VYRA_OVERLAY_YUV411 ? OCMD_YUV_411_PACKED : OCMD_YUV_422_PACKED;
    switch (rec->flags & VYRA_OVERLAY_SWAP_MASK) {
    case VYRA_OVERLAY_UV_SWAP:
        return cmd | OCMD_UV_SWAP;
    case VYRA_OVERLAY_Y_SWAP:
        return cmd | OCMD_Y_SWAP;
    case VYRA_OVERLAY_Y_AND_UV_SWAP:
        return cmd | OCMD_Y_AND_UV_SWAP;
    default:
        return cmd;
    }
}

void warn_unlocked(vyra_device* dev)
{
    vyra_warn_on(dev, !drm_modeset_is_locked(&dev->drm.mode_config.connection_mutex),
                 "drm_WARN_ON(!drm_modeset_is_locked(&dev_priv->drm.mode_config.connection_mutex))");
}

void write_image_registers(video_overlay* o, const drm_vyra_overlay_put_image* rec, u32 base)
{
    vyra_device* dev = o->device;
    page_write(o, OVERLAY_DWINPOS, u32{rec->dst_y} << 16 | rec->dst_x);
    page_write(o, OVERLAY_DWINSZ, u32{rec->dst_height} << 16 | rec->dst_width);
    page_write(o, OVERLAY_OBUF_0Y, base + rec->offset_y);
    // Packed pixels take two bytes, and the fetch width is counted in bytes, while OVERLAY_SWIDTH
    // keeps the width in pixels.
    const u32 width = packed(rec) ? 2u * rec->src_width : rec->src_width;
    u32 swidth = rec->src_width;
    u32 swidthsw = fetch_width(dev, rec->offset_y, width);
    u32 sheight = rec->src_height;
    u32 ostride = rec->stride_y;
    if (!packed(rec)) {
        subsampling ss = subsampling_of(rec->flags);
        const u32 uv_w = rec->src_width / ss.h, uv_h = rec->src_height / ss.v;
        // The size and stride registers hold luma in the low half and chroma in the high half. A
        // 720x480 YUV420 image gives 360 << 16 | 720 for the width and 240 << 16 | 480 for the
        // height.
        swidth |= uv_w << 16;
        sheight |= uv_h << 16;
        page_write(o, OVERLAY_OBUF_0U, base + rec->offset_u);
        page_write(o, OVERLAY_OBUF_0V, base + rec->offset_v);
        u32 u = fetch_width(dev, rec->offset_u, uv_w), v = fetch_width(dev, rec->offset_v, uv_w);
        // The U and V planes share one fetch field but can start at different alignments, so the
        // larger value is used to cover both.
        swidthsw |= (u > v ? u : v) << 16;
        ostride |= u32{rec->stride_uv} << 16;
    }
    page_write(o, OVERLAY_SWIDTH, swidth);
    page_write(o, OVERLAY_SWIDTHSW, swidthsw);
    page_write(o, OVERLAY_SHEIGHT, sheight);
    page_write(o, OVERLAY_OSTRIDE, ostride);
}

int show_image(video_overlay* o, drm_vyra_gem_object* obj, const drm_vyra_overlay_put_image* rec)
{
    vyra_device* dev = o->device;
    warn_unlocked(dev);
    // The slot for the previous image has to be empty before continue_flip parks the current one
    // in it.
    if (int err = intel_overlay_release_old_vid(o))
        return err;

    // The pin counts as pending for a display reset until it is done.
    atomic_inc(&dev->display_core.pending_fb_pins);
    vyra_vma* vma = nullptr;
    int err = vyra_gem_ww_retry([&](vyra_gem_ww_ctx* ww) {
        int e = vyra_gem_object_lock(obj, ww);
        if (e)
            return e;
        vyra_vma* v = vyra_gem_object_pin_for_scanout(obj, ww, 0, nullptr, PIN_MAPPABLE);
        if (IS_ERR(v))
            return static_cast<int>(PTR_ERR(v));
        vma = v;
        return 0;
    });
    // Balanced before the error is looked at, so a failed pin does not leave the count raised.
    atomic_dec(&dev->display_core.pending_fb_pins);
    if (err)
        return err;

    vyra_gem_object_frontbuffer_flush(obj, FB_ORIGIN_DIRTY);
    if (!o->active) {
        err = switch_on(o);
        if (err)
            goto err_unpin;
    }
    write_image_registers(o, rec, static_cast<u32>(vyra_vma_offset(vma)));
    {
        // The inner scope is needed because C++ forbids the earlier goto from jumping past an
        // initialised variable into its scope. All the page writes come before continue_flip,
        // which queues the command that points the hardware at the page.
        bool scale_changed = update_scaling(o, rec);
        const plane_state* primary =
            o->crtc->base.primary->state ? to_plane_state(o->crtc->base.primary->state) : nullptr;
        update_colorkey(o, primary);
        page_write(o, OVERLAY_OCMD, overlay_cmd(rec));
        err = continue_flip(o, vma, scale_changed);
    }
    if (err)
        goto err_unpin;
    return 0;

err_unpin:
    // Only the pin is dropped here: the extra reference is taken in intel_overlay_flip_prepare,
    // which has not run on any path that reaches this label.
    vyra_vma_unpin(vma);
    return err;
}

// The overlay attaches to the CRTC: panel fitter state and the pointer
// back.
int attach(video_overlay* o, intel_crtc* crtc)
{
    vyra_device* dev = o->device;
    const crtc_state* cs = to_crtc_state(crtc->base.state);
    // Tested before anything is changed, so a refused CRTC leaves the overlay's own fields as they
    // were.
    if (!crtc->active || cs->double_wide)
        return -EINVAL;
    // An overlay left attached but off (a later check refused its image)
    // is no longer the old CRTC's.
    if (o->crtc && o->crtc->overlay == o)
        o->crtc->overlay = nullptr;
    o->crtc = crtc;
    crtc->overlay = o;
    o->pfit_active = false;
    const device_info_record& info = *INTEL_INFO(dev);
    u32 pfit = intel_de_read(dev, PFIT_CONTROL(info));
    if (cs->pipe_src_w > 1024 && (pfit & PFIT_ENABLE)) {
        o->pfit_active = true;
        // The vertical ratio sits in the upper 16 bits of the register on version 4 and in the
        // upper 12 bits on the others, where automatic scaling also reports it in a different
        // register. It is sampled on attaching only and used by check_destination for later
        // images.
        if (DISPLAY_VER(dev) == 4)
            o->pfit_vscale_ratio = intel_de_read(dev, PFIT_PGM_RATIOS(info)) >> 16;
        else
            o->pfit_vscale_ratio =
                intel_de_read(dev, (pfit & PFIT_VERT_AUTO_SCALE) ? PFIT_AUTO_RATIOS(info) : PFIT_PGM_RATIOS(info)) >>
                20;
    }
    return 0;
}

// Under every modeset lock: the checks, then the image.
int put_image_locked(vyra_device* dev, video_overlay* o, intel_crtc* crtc, drm_vyra_gem_object* obj,
                     drm_vyra_overlay_put_image* rec)
{
    if (vyra_gem_object_get_tiling(obj) != VYRA_TILING_NONE) {
        overlay_dbg(dev, "buffer used for overlay image can not be tiled\n");
        return -EINVAL;
    }
    // Lets the previous flip retire first, so that its completion has run before the overlay's
    // state is read or a new request replaces the completion slot.
    if (int err = last_flip_wait(o))
        return err;
    if (o->crtc != crtc) {
        // Moving to another CRTC means a full switch-off first, as the pipe is part of the
        // configuration written by switch_on. An overlay that is already off passes straight
        // through.
        if (int err = intel_overlay_switch_off(o))
            return err;
        if (int err = attach(o, crtc))
            return err;
    }
    if (int err = check_destination(o, to_crtc_state(crtc->base.state), rec))
        return err;
    // An empty scan would wrap the scale factors far past the scaler's
    // limit of 8.
    if (!rec->src_scan_width || !rec->src_scan_height)
        return -EINVAL;
    if (rec->src_scan_height > rec->src_height || rec->src_scan_width > rec->src_width)
        return -EINVAL;
    if (int err = check_source(dev, rec, obj->base.size))
        return err;
    if (int err = check_scaling(rec))
        return err;
    return show_image(o, obj, rec);
}

// Every modeset lock of the device for one scope.
struct all_modeset_locks {
    // Tied to scope so that the early returns in the two ioctls release the locks as well.
    explicit all_modeset_locks(vyra_device* dev) : dev_(dev) { drm_modeset_lock_everything(&dev->drm); }
    ~all_modeset_locks() { drm_modeset_unlock_everything(&dev_->drm); }
    vyra_device* dev_;
};

// Each byte of the six gamma values rises strictly from 0 and stays below
// 0xff; no byte of the last may be 0x80.
bool gamma_ok(const drm_vyra_overlay_attrs* a)
{
    const u32 g[] = {a->gamma0, a->gamma1, a->gamma2, a->gamma3, a->gamma4, a->gamma5};
    for (u32 v : g)
        if (v & 0xff000000)
            return false;
    // The three colour bytes are checked separately across the six values. Starting from prev = 0
    // with a strict comparison, a zero byte in gamma0 already fails, as does any repeated value in
    // a channel.
    for (u32 shift = 0; shift < 24; shift += 8) {
        u32 prev = 0;
        for (u32 v : g) {
            u32 b = v >> shift & 0xff;
            if (b <= prev)
                return false;
            prev = b;
        }
        if (prev >= 0xff || prev == 0x80)
            return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Interfaces.

int intel_overlay_switch_off(video_overlay* o)
{
    vyra_device* dev = o->device;
    warn_unlocked(dev);
    // Waits before testing active, since a switch-off that was interrupted earlier may only now
    // complete and clear it.
    if (int err = last_flip_wait(o))
        return err;
    if (!o->active)
        return 0;
    if (int err = intel_overlay_release_old_vid(o))
        return err;
    // With the command register cleared, the first flip below loads a page that shows no image,
    // and only after that flip has happened does the second turn the overlay off. The state itself
    // is cleared by intel_overlay_off_done when the request retires, even if the wait at the end
    // is interrupted.
    page_write(o, OVERLAY_OCMD, 0);
    vyra_request* rq = intel_overlay_new_request(o, intel_overlay_off_done);
    if (IS_ERR(rq))
        return static_cast<int>(PTR_ERR(rq));
    const u32 flip = o->flip_addr | OFC_UPDATE;
    const u32 cmds[] = {MI_OVERLAY_CONTINUE, flip,     MI_WAIT_FOR_OVERLAY_FLIP,
                        MI_OVERLAY_OFF,      flip,     MI_WAIT_FOR_OVERLAY_FLIP};
    if (int err = emit(rq, cmds, 6))
        return err;
    // A null image moves the one on screen into old_vma, where intel_overlay_off_done finds and
    // releases it.
    intel_overlay_flip_prepare(o, nullptr);
    vyra_request_finish_and_queue(rq);
    return last_flip_wait(o);
}

int intel_overlay_put_image_ioctl(drm_dev* drm, void* data, drm_file_priv* file)
{
    vyra_device* dev = to_vyra_device(drm);
    video_overlay* o = dev->overlay;
    auto* rec = static_cast<drm_vyra_overlay_put_image*>(data);
    if (!o) {
        overlay_dbg(dev, "userspace bug: no overlay\n");
        return -ENODEV;
    }
    // Disabling needs neither the CRTC nor the buffer, so their ids are not looked up and may hold
    // anything.
    if (!(rec->flags & VYRA_OVERLAY_ENABLE)) {
        all_modeset_locks locks(dev);
        return intel_overlay_switch_off(o);
    }
    drm_kms_object* mo = drm_mode_object_lookup(drm, file, rec->crtc_id, DRM_MODE_OBJECT_CRTC);
    if (!mo)
        return -ENOENT;
    intel_crtc* crtc = to_intel_crtc(container_of(mo, &drm_kms_crtc::base));
    drm_gem_obj* gem = drm_gem_handle_to_object(file, rec->bo_handle);
    if (!gem)
        return -ENOENT;
    drm_vyra_gem_object* obj = to_vyra_gem_object(gem);
    int err;
    {
        all_modeset_locks locks(dev);
        err = put_image_locked(dev, o, crtc, obj, rec);
    }
    // The reference from the handle lookup is dropped on success and failure alike, after the
    // modeset locks have been released.
    vyra_gem_object_put(obj);
    return err;
}

int intel_overlay_attrs_ioctl(drm_dev* drm, void* data, drm_file_priv*)
{
    vyra_device* dev = to_vyra_device(drm);
    video_overlay* o = dev->overlay;
    auto* a = static_cast<drm_vyra_overlay_attrs*>(data);
    if (!o) {
        overlay_dbg(dev, "userspace bug: no overlay\n");
        return -ENODEV;
    }
    all_modeset_locks locks(dev);
    if (!(a->flags & VYRA_OVERLAY_UPDATE_ATTRS)) {
        a->color_key = o->color_key;
        a->brightness = o->brightness;
        a->contrast = o->contrast;
        a->saturation = o->saturation;
        // Version 2 has no gamma values to report, so those fields are left as the client passed
        // them.
        if (DISPLAY_VER(dev) != 2) {
            u32* g[] = {&a->gamma0, &a->gamma1, &a->gamma2, &a->gamma3, &a->gamma4, &a->gamma5};
            for (u32 i = 0; i < 6; i++)
                *g[i] = intel_de_read(dev, OGAMC(i));
        }
    } else {
        // Each limit matches its register field: eight signed bits for brightness, eight for
        // contrast and ten for saturation. The test comes before any of the stored values change.
        if (a->brightness < -128 || a->brightness > 127 || a->contrast > 255 || a->saturation > 1023)
            return -EINVAL;
        o->color_key = a->color_key & 0xffffff;
        o->brightness = a->brightness;
        o->contrast = a->contrast;
        o->saturation = a->saturation;
        write_colour_controls(o);
        if (a->flags & VYRA_OVERLAY_UPDATE_GAMMA) {
            if (DISPLAY_VER(dev) == 2)
                return -EINVAL;
            // The gamma registers are written directly rather than through the page, and only
            // while the overlay is off.
            if (o->active)
                return -EBUSY;
            if (!gamma_ok(a))
                return -EINVAL;
            const u32 g[] = {a->gamma0, a->gamma1, a->gamma2, a->gamma3, a->gamma4, a->gamma5};
            for (u32 i = 0; i < 6; i++)
                intel_de_write(dev, OGAMC(i), g[i]);
        }
    }
    // Reached by reading requests too, so the flag takes effect there as well. The new setting
    // goes into the page with the next image, through update_colorkey.
    o->color_key_enabled = !(a->flags & VYRA_OVERLAY_DISABLE_DEST_COLORKEY);
    return 0;
}

void intel_overlay_publish(vyra_device* dev, video_overlay* o, intel_context* context, u8* regs, u32 flip_addr)
{
    o->device = dev;
    o->context = context;
    o->regs = regs;
    o->flip_addr = flip_addr;
    o->color_key = OVERLAY_DEFAULT_COLOR_KEY;
    o->color_key_enabled = 1;
    o->brightness = -19;
    o->contrast = 75;
    o->saturation = 146;
    vyra_active_setup(&o->last_flip, nullptr, intel_overlay_last_flip_retired, 0);
    // Clearing comes before the coefficients and colour controls are written, so it cannot wipe
    // them.
    memset(regs, 0, OVERLAY_CLEARED_BYTES);
    overlay_load_filter_coeffs(o);
    write_colour_controls(o);
    // Set last: the ioctls take a non-null pointer to mean that the overlay is fully set up.
    dev->overlay = o;
    dev_print_info(&dev->pdev->dev, "[drm] Initialized overlay support.\n");
}

// Returns nothing on failure and leaves dev->overlay unset, so the driver carries on and the
// ioctls answer -ENODEV.
void intel_overlay_setup(vyra_device* dev)
{
    gt_engine* render = to_gt(dev)->engine[RCS0];
    if (!INTEL_INFO(dev)->display.has_overlay || !render || !render->kernel_context)
        return;
    // The zeroed memory is relied on: the overlay starts off, with no CRTC and no images.
    auto* o = static_cast<video_overlay*>(kzalloc(sizeof(video_overlay), ALLOC_KERNEL));
    if (!o)
        return;
    // Stolen memory is tried first for the one-page register block, with an internal object as the
    // fallback.
    drm_vyra_gem_object* obj = vyra_gem_object_new_stolen(dev, 4096);
    if (IS_ERR(obj))
        obj = vyra_gem_object_new_internal(dev, 4096);
    if (IS_ERR(obj))
        goto err_free;
    {
        vyra_vma* vma = vyra_gem_object_pin_in_ggtt(obj, nullptr, nullptr, 0, 0, PIN_MAPPABLE);
        if (IS_ERR(vma))
            goto err_put;
        u32 addr = static_cast<u32>(vyra_vma_offset(vma));
        // Some platforms take the page's physical address in the flip commands instead of its
        // graphics address. It is found differently for the two kinds of object; the CPU uses the
        // mapping in either case.
        if (INTEL_INFO(dev)->display.overlay_needs_physical)
            addr = vyra_gem_object_is_stolen(obj) ? dev->mm.dsm.start + static_cast<u32>(obj->stolen->start)
                                                  : vyra_gem_object_dma_address(obj, 0);
        void* regs = vyra_vma_map_io(vma);
        vyra_vma_unpin(vma);
        if (IS_ERR(regs))
            goto err_put;
        o->reg_object = obj;
        intel_overlay_publish(dev, o, render->kernel_context, static_cast<u8*>(regs), addr);
        return;
    }

err_put:
    vyra_gem_object_put(obj);
err_free:
    kfree(o);
}

void intel_overlay_cleanup(vyra_device* dev)
{
    video_overlay* o = dev->overlay;
    if (!o)
        return;
    // Unpublished before anything is freed, so later lookups find no overlay.
    dev->overlay = nullptr;
    vyra_warn_on(dev, o->active, "drm_WARN_ON(overlay->active)");
    if (o->reg_object)
        vyra_gem_object_put(o->reg_object);
    vyra_active_teardown(&o->last_flip);
    kfree(o);
}

void intel_overlay_reset(vyra_device* dev)
{
    video_overlay* o = dev->overlay;
    if (!o)
        return;
    // Zeroed scales make the next image with a nonzero scale count as changed, so the coefficients
    // are loaded again and its flip carries OFC_UPDATE.
    o->old_xscale = 0;
    o->old_yscale = 0;
    if (o->crtc && o->crtc->overlay == o)
        o->crtc->overlay = nullptr;
    // Only the driver's record is reset, with no request sent. With no CRTC and active false, the
    // next image attaches and switches the overlay on from the start.
    o->crtc = nullptr;
    o->active = false;
}

}  // namespace vmod
