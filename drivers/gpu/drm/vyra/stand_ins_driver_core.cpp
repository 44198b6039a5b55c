// Temporary stand-ins for services of the driver core that are not built
// yet: module init and probe, the driver's description record with its
// hooks until the load code exists, the display-side interrupt
// operations, and what GPU memory needs of the driver utilities (the
// extension-chain walker and scatter-table compaction). Each is replaced by
// its real implementation.
#include <drivers/gpu/drm/vyra/display/intel_de.h>
#include <drivers/gpu/drm/vyra/display/intel_display_power_well.h>
#include <drivers/gpu/drm/vyra/display/intel_display_types.h>
#include <drivers/gpu/drm/vyra/display/intel_pipe_regs.h>
#include <drivers/gpu/drm/vyra/vyra_display_irq.h>
#include <drivers/gpu/drm/vyra/gem/vyra_gem_object.h>
#include <drivers/gpu/drm/vyra/vyra_drm_desc.h>
#include <drivers/gpu/drm/vyra/vyra_drv.h>
#include <drivers/gpu/drm/vyra/vyra_drm_requests.h>
#include <drivers/gpu/drm/vyra/vyra_module.h>
#include <drivers/gpu/drm/vyra/vyra_scatterlist.h>
#include <drivers/gpu/drm/vyra/vyra_user_extensions.h>
#include <vyra515/zuv_glue.h>

#include <drm/drm_file.h>
#include <drm/drm_prime.h>
#include <drm/drm_vblank.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/uaccess.h>
#include <vantu/spinlock.h>

namespace vmod {

// The caches of the init table that exist; no PCI driver is registered
// yet, so no device is probed.
int vyra_module_init() { return vyra_gem_object_module_init(); }

vyra_probe_summary vyra_device_probe_summary(drm_dev*) { return {}; }

// Nothing detects a hypervisor yet: the flag stays as probe left it.
bool vyra_running_as_vgpu(const vyra_device* dev) { return dev->vgpu_active; }

// No per-client state yet: no contexts to open or close.
int vyra_client_open(drm_dev*, drm_file_priv*) { return 0; }
void vyra_client_close(drm_dev*, drm_file_priv*) {}
void vyra_last_client_closed(drm_dev*) {}
// Display interrupts are not installed yet: nothing to re-arm or quiesce
// when a well switches.
void gen8_pipe_irqs_restore(vyra_device*, u8) {}
void gen8_pipe_irqs_reset(vyra_device*, u8) {}

// Nothing of the driver's device is set up yet, so nothing is torn down.
void vyra_driver_final_release(drm_dev*) {}

const drm_driver_desc vyra_drm_driver_desc = {
    .load = nullptr,
    .open = vyra_client_open,
    .postclose = vyra_client_close,
    .lastclose = vyra_last_client_closed,
    .unload = nullptr,
    .release = vyra_driver_final_release,
    .master_set = nullptr,
    .master_drop = nullptr,
    .reserved_hook_9 = nullptr,
    .reserved_hook_10 = nullptr,
    .prime_handle_to_fd = drm_gem_prime_handle_to_descriptor,
    .prime_fd_to_handle = drm_gem_prime_descriptor_to_handle,
    .gem_prime_import = vyra_gem_prime_import,
    .gem_prime_import_sg_table = nullptr,
    .gem_prime_mmap = nullptr,
    .dumb_create = vyra_gem_dumb_create,
    .dumb_map_offset = vyra_gem_dumb_mmap_offset,
    .dumb_destroy = nullptr,
    .major = 1,
    .minor = 6,
    .patchlevel = 0,
    .name = "vyra",
    .desc = "Intel Graphics",
    .date = "20201103",
    .driver_features = DRIVER_GEM | DRIVER_MODESET | DRIVER_RENDER | DRIVER_ATOMIC | DRIVER_SYNCOBJ |
                       DRIVER_SYNCOBJ_TIMELINE,
    .ioctls = vyra_ioctls,
    .num_ioctls = vyra_ioctl_count,
    .fops = &drm_core_file_ops,
};

// Interrupts are not installed yet: the vblank interrupt is never switched
// on and there is no accurate vblank time stamp. The frame counters and the
// scan line are read from the pipe's registers.
u32 gen3_hw_vblank_count(drm_kms_crtc* crtc)
{
    drm_kms_vblank* vblank = drm_crtc_vblank_record(crtc);
    if (!vblank->max_vblank_count)
        return 0;
    vyra_device* dev = to_vyra_device(crtc->dev);
    pipe p = to_intel_crtc(crtc)->pipe;
    const drm_kms_mode* mode = &vblank->hwmode;
    u32 htotal = mode->crtc_htotal;
    u32 vbl_start = mode->crtc_vblank_start;
    if (mode->flags & DRM_MODE_FLAG_INTERLACE)
        vbl_start = (vbl_start + 1) / 2;
    // The frame count steps at the start of the frame, the vblank at
    // vblank start: count in pixels from there.
    u32 vbl_start_pixels = vbl_start * htotal - (htotal - mode->crtc_hsync_start);
    u32 high1, high2, low;
    {
        irq_lock_guard reading;
        do {
            high1 = intel_de_read_field(dev, PIPEFRAME(dev->__info, p), PIPEFRAME_HIGH);
            low = intel_de_read(dev, PIPEFRAMEPIXEL(dev->__info, p));
            high2 = intel_de_read_field(dev, PIPEFRAME(dev->__info, p), PIPEFRAME_HIGH);
        } while (high1 != high2);
    }
    u32 pixel = field_get(PIPEFRAMEPIXEL_PIXEL, low);
    u32 count = (high1 << 8 | field_get(PIPEFRAMEPIXEL_FRAME_LOW, low)) + (pixel >= vbl_start_pixels ? 1 : 0);
    return count & 0xffffff;
}

u32 g4x_hw_vblank_count(drm_kms_crtc* crtc)
{
    if (!drm_crtc_vblank_record(crtc)->max_vblank_count)
        return 0;
    vyra_device* dev = to_vyra_device(crtc->dev);
    return intel_de_read(dev, PIPE_FRMCOUNT_G4X(dev->__info, to_intel_crtc(crtc)->pipe));
}

int gen2_vblank_on(drm_kms_crtc*) { return 0; }
void gen2_vblank_off(drm_kms_crtc*) {}
int mobile_gen3_vblank_on(drm_kms_crtc*) { return 0; }
void mobile_gen3_vblank_off(drm_kms_crtc*) {}
int gen4_vblank_on(drm_kms_crtc*) { return 0; }
void gen4_vblank_off(drm_kms_crtc*) {}
int ilk_vblank_on(drm_kms_crtc*) { return 0; }
void ilk_vblank_off(drm_kms_crtc*) {}
int bdw_vblank_on(drm_kms_crtc*) { return 0; }
void bdw_vblank_off(drm_kms_crtc*) {}

bool intel_crtc_vblank_time(drm_kms_crtc*, int*, ktime_t*, bool) { return false; }

// The scan-line counter only; the time-stamp variant waits for the code
// that programs variable refresh.
int intel_crtc_current_scanline(intel_crtc* crtc)
{
    constexpr int ddi_zero_retries = 100;
    if (!crtc->active)
        return 0;
    vyra_device* dev = to_vyra_device(crtc->base.dev);
    const drm_kms_mode* mode = &drm_crtc_vblank_record(&crtc->base)->hwmode;
    int vtotal = mode->crtc_vtotal;
    if (mode->flags & DRM_MODE_FLAG_INTERLACE)
        vtotal /= 2;
    const pipe_reg dsl = PIPEDSL(dev->__info, crtc->pipe);
    const auto line = DISPLAY_VER(dev) == 2 ? PIPEDSL_LINE_GEN2 : PIPEDSL_LINE;
    irq_lock_guard reading;
    int position = static_cast<int>(intel_de_read_field(dev, dsl, line));
    // A DDI pipe reads 0 for a moment around the start of vblank.
    for (int i = 0; INTEL_INFO(dev)->display.has_ddi && position == 0 && i < ddi_zero_retries; i++) {
        udelay_us(1);
        position = static_cast<int>(intel_de_read_field(dev, dsl, line));
    }
    if (vtotal <= 0)
        return position + crtc->scanline_offset;
    return (position + crtc->scanline_offset) % vtotal;
}

// ---------------------------------------------------------------------------
// Extension chains and scatter tables.

namespace {

constexpr u32 user_ext_max_records = 512;

}  // namespace

int vyra_user_ext_chain_walk(u64 first, const vyra_user_extension_fn* table, u32 count, void* data)
{
    u64 next = first;
    for (u32 records = 0; next; records++) {
        if (records == user_ext_max_records)
            return -E2BIG;
        // Only the low half is an address here; anything else is refused
        // rather than cut down to some other address.
        void* ext = vyra_user_ptr(next);
        vyra_user_extension head;
        if (!ext || copy_from_user_checked(&head, ext, sizeof(head)))
            return -EFAULT;
        if (head.flags || head.reserved[0] || head.reserved[1] || head.reserved[2] || head.reserved[3])
            return -EINVAL;
        if (head.name >= count || !table[head.name])
            return -EINVAL;
        if (int err = table[head.name](ext, data))
            return err;
        next = head.next_extension;
    }
    return 0;
}

bool vyra_sg_table_compact(sg_list_table* table)
{
    u32 used = table->mapped_count;
    if (used == table->entry_count)
        return false;
    sg_list_table tight;
    if (sg_table_alloc(&tight, used, ALLOC_KERNEL | ALLOC_NOWARN))
        return false;
    sg_entry* to = tight.first;
    sg_entry* from = table->first;
    for (u32 i = 0; i < used; i++, from = sg_next_entry(from), to = sg_next_entry(to)) {
        sg_assign_page(to, sg_entry_page(from));
        to->offset = from->offset;
        to->length = from->length;
        to->dma_address = from->dma_address;
    }
    sg_table_free(table);
    *table = tight;
    return true;
}

}  // namespace vmod
