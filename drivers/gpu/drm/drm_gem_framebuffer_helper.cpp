// Framebuffers backed by GEM objects.
#include <drm/drm_gem_framebuffer_helper.h>

#include <drm/drm_damage_helper.h>
#include <drm/drm_device.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_gem.h>
#include <drm/drm_modeset_helper.h>
#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/dma-buf.h>
#include <vantu/errno.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Builds framebuffers whose planes are GEM objects and gives the CPU access to their memory.
// Creation allocates a zeroed framebuffer, turns the request's handles into object references kept
// in fb->obj, checks that the objects are large enough and then sets the framebuffer up; the
// release hook gives the references back. Mapping and CPU access walk the same slots, skip empty
// ones, and undo the planes already done when a later one fails. The AFBC check is a separate step
// that needs obj[0] to be filled already.
constexpr u32 gemfb_max_planes = 4;

// A divisor of 0 or 1 returns v unchanged, so there is no division by zero. Halving 5 gives (5 +
// 1) / 2 = 3: an odd size keeps its last partial column or row.
u32 gemfb_div_round_up(u32 v, u32 d) { return d > 1 ? (v + d - 1) / d : v; }
// The alignment need not be a power of two but must not be zero: 1080 aligned to 16 is 1095 / 16 *
// 16 = 1088.
u32 gemfb_align(u32 v, u32 a) { return (v + a - 1) / a * a; }

void gemfb_drop_objects(drm_kms_framebuffer* fb)
{
    for (drm_gem_obj*& obj : fb->obj) {
        if (obj)
            drm_gem_object_unref(obj);
        // Nulling the slot through the reference makes a second call harmless.
        obj = nullptr;
    }
}

}  // namespace

void drm_gem_fb_release(drm_kms_framebuffer* fb)
{
    // kfree comes last because both calls before it still use fb.
    gemfb_drop_objects(fb);
    drm_framebuffer_unlink(fb);
    kfree(fb);
}

int drm_gem_fb_handle_create(drm_kms_framebuffer* fb, drm_file_priv* file, u32* handle)
{
    // Only plane 0's object gets a handle, even when other planes have objects of their own.
    return drm_gem_handle_new(file, fb->obj[0], handle);
}

const drm_kms_framebuffer_funcs drm_gem_fb_funcs = {drm_gem_fb_release, drm_gem_fb_handle_create, nullptr};
const drm_kms_framebuffer_funcs drm_gem_fb_funcs_dirty = {drm_gem_fb_release, drm_gem_fb_handle_create,
                                                          drm_atomic_helper_fb_dirty};

// fb must arrive with null object slots, because the failure path drops whatever they hold. After
// a failure the slots are empty again, but fb itself still belongs to the caller.
int drm_gem_fb_setup_with_funcs(drm_dev* dev, drm_kms_framebuffer* fb, drm_file_priv* file,
                                const drm_kms_fb_cmd* cmd, const drm_kms_framebuffer_funcs* funcs)
{
    const drm_kms_format_info* info = drm_fb_cmd_format_info(dev, cmd);
    if (!info) {
        drm_debug_print(DRM_DBG_CAT_KMS, "Failed to get FB format info\n");
        return -EINVAL;
    }
    int ret = 0;
    for (int i = 0; i < info->plane_count && i < static_cast<int>(gemfb_max_planes); i++) {
        // Plane 0 keeps the full size; later planes are divided by the subsampling factors, so
        // 1920x1080 with factors 2 and 2 becomes 960x540.
        const u32 width = i ? gemfb_div_round_up(cmd->width, info->h_subsample) : cmd->width;
        const u32 height = i ? gemfb_div_round_up(cmd->height, info->v_subsample) : cmd->height;
        drm_gem_obj* obj = drm_gem_handle_to_object(file, cmd->handles[i]);
        if (!obj) {
            drm_debug_print(DRM_DBG_CAT_KMS, "Failed to lookup GEM object\n");
            ret = -ENOENT;
            break;
        }
        // Stored before the size check, so that the cleanup at the end also drops this reference
        // when the check fails.
        fb->obj[i] = obj;
        // In 64 bits: no request can wrap the sum.
        const u64 min_size = (height ? static_cast<u64>(height - 1) * cmd->pitches[i] : 0) +
                             drm_format_min_pitch(info, i, width) + cmd->offsets[i];
        // The last row needs only its minimum pitch, not a full one: height 1080, pitch 8192,
        // minimum pitch 7680 and offset 0 need 1079 * 8192 + 7680 = 8846848 bytes.
        if (obj->size < min_size) {
            drm_debug_print(DRM_DBG_CAT_KMS, "GEM object size (%zu) smaller than minimum size (%u) for plane %d\n",
                            static_cast<usize>(obj->size), static_cast<u32>(min_size), i);
            ret = -EINVAL;
            break;
        }
    }
    if (!ret) {
        drm_framebuffer_fill_from_request(dev, fb, cmd);
        ret = drm_framebuffer_setup(dev, fb, funcs);
        if (ret)
            dev_print_err(dev->dev, "[drm] *ERROR* Failed to init framebuffer: %d\n", ret);
    }
    if (ret)
        gemfb_drop_objects(fb);
    return ret;
}

drm_kms_framebuffer* drm_gem_fb_new_with_ops(drm_dev* dev, drm_file_priv* file, const drm_kms_fb_cmd* cmd,
                                             const drm_kms_framebuffer_funcs* funcs)
{
    // The zeroed memory is what gives the setup its null object slots.
    auto* fb = static_cast<drm_kms_framebuffer*>(kzalloc(sizeof(drm_kms_framebuffer), ALLOC_KERNEL));
    if (!fb)
        return ERR_PTR<drm_kms_framebuffer>(-ENOMEM);
    int ret = drm_gem_fb_setup_with_funcs(dev, fb, file, cmd, funcs);
    // The failed setup has already dropped its object references, so just the structure is left to
    // free.
    if (ret) {
        kfree(fb);
        return ERR_PTR<drm_kms_framebuffer>(ret);
    }
    return fb;
}

drm_kms_framebuffer* drm_gem_fb_new(drm_dev* dev, drm_file_priv* file, const drm_kms_fb_cmd* cmd)
{
    return drm_gem_fb_new_with_ops(dev, file, cmd, &drm_gem_fb_funcs);
}

drm_kms_framebuffer* drm_gem_fb_new_with_dirty(drm_dev* dev, drm_file_priv* file, const drm_kms_fb_cmd* cmd)
{
    return drm_gem_fb_new_with_ops(dev, file, cmd, &drm_gem_fb_funcs_dirty);
}

drm_gem_obj* drm_gem_fb_object(drm_kms_framebuffer* fb, u32 plane)
{
    // The pointer is borrowed: no reference is taken, so it is good only as long as fb keeps its
    // own.
    return plane < gemfb_max_planes ? fb->obj[plane] : nullptr;
}

int drm_gem_fb_map_all(drm_kms_framebuffer* fb, drm_kernel_map maps[4], drm_kernel_map data[4])
{
    for (u32 i = 0; i < gemfb_max_planes; i++) {
        drm_gem_obj* obj = fb->obj[i];
        if (!obj) {
            maps[i] = {};
            continue;
        }
        int ret = drm_gem_map_kernel(obj, &maps[i]);
        if (ret) {
            // i is the plane that failed, so the countdown starts below it: a failure at plane 2
            // unmaps 1, then 0.
            while (i-- > 0)
                if (fb->obj[i] && maps[i].vaddr)
                    drm_gem_unmap_kernel(fb->obj[i], &maps[i]);
            return ret;
        }
    }
    // data is optional and receives the start of each plane, while maps keeps the object's base
    // address: base 0x10000 with offset 0x200 gives 0x10200 in data. Unmapping needs the unshifted
    // maps.
    if (data) {
        for (u32 i = 0; i < gemfb_max_planes; i++) {
            data[i] = maps[i];
            if (maps[i].vaddr)
                data[i].vaddr = static_cast<u8*>(maps[i].vaddr) + fb->offsets[i];
        }
    }
    return 0;
}

void drm_gem_fb_unmap_all(drm_kms_framebuffer* fb, drm_kernel_map maps[4])
{
    // The test reads i before the decrement, so the body sees 3, 2, 1, 0 and the unsigned counter
    // never indexes after wrapping.
    for (u32 i = gemfb_max_planes; i-- > 0;)
        if (fb->obj[i] && maps[i].vaddr)
            drm_gem_unmap_kernel(fb->obj[i], &maps[i]);
}

// Only imported objects need the bracket. A successful call must be paired with
// drm_gem_fb_cpu_access_end using the same dir.
int drm_gem_fb_cpu_access_begin(drm_kms_framebuffer* fb, u32 dir)
{
    for (u32 i = 0; i < gemfb_max_planes; i++) {
        drm_gem_obj* obj = fb->obj[i];
        if (!obj || !obj->import_attach)
            continue;
        int ret = dma_buf_start_cpu_access(obj->import_attach->dmabuf, dir);
        if (!ret)
            continue;
        // Ends access on the planes before the failed one. Errors met here are just logged, and
        // the caller gets the error that started the unwinding.
        while (i-- > 0) {
            drm_gem_obj* done = fb->obj[i];
            if (!done || !done->import_attach)
                continue;
            if (int err = dma_buf_end_cpu_access(done->import_attach->dmabuf, dir))
                dev_print_err(fb->dev->dev,
                              "[drm] *ERROR* dma_buf_end_cpu_access() failed during error handling: %d\n", err);
        }
        return ret;
    }
    return 0;
}

void drm_gem_fb_cpu_access_end(drm_kms_framebuffer* fb, u32 dir)
{
    for (u32 i = gemfb_max_planes; i-- > 0;) {
        drm_gem_obj* obj = fb->obj[i];
        if (!obj || !obj->import_attach)
            continue;
        if (int err = dma_buf_end_cpu_access(obj->import_attach->dmabuf, dir))
            dev_print_err(fb->dev->dev, "[drm] *ERROR* dma_buf_end_cpu_access() failed: %d\n", err);
    }
}

int drm_gem_fb_afbc_setup(drm_dev* dev, const drm_kms_fb_cmd* cmd, drm_afbc_framebuffer* afbc_fb)
{
    const drm_kms_format_info* info = drm_fb_cmd_format_info(dev, cmd);
    if (!info)
        return -EINVAL;

    const u64 modifier = cmd->modifier[0];
    switch (modifier & AFBC_FORMAT_MOD_BLOCK_SIZE_MASK) {
    case AFBC_FORMAT_MOD_BLOCK_SIZE_16x16:
        afbc_fb->block_width = 16;
        afbc_fb->block_height = 16;
        break;
    case AFBC_FORMAT_MOD_BLOCK_SIZE_32x8:
        afbc_fb->block_width = 32;
        afbc_fb->block_height = 8;
        break;
    default:
        drm_debug_print(DRM_DBG_CAT_KMS, "Invalid AFBC_FORMAT_MOD_BLOCK_SIZE: %lld.\n",
                        static_cast<long long>(modifier & AFBC_FORMAT_MOD_BLOCK_SIZE_MASK));
        return -EINVAL;
    }
    u32 w_align = afbc_fb->block_width, h_align = afbc_fb->block_height, hdr_align = 64;
    // Tiled layouts align to eight blocks each way: 16x16 blocks turn 1920x1080 into 1920x1152
    // instead of 1920x1088.
    if (modifier & AFBC_FORMAT_MOD_TILED) {
        w_align *= 8;
        h_align *= 8;
        hdr_align = 4096;
    }
    afbc_fb->aligned_width = gemfb_align(cmd->width, w_align);
    afbc_fb->aligned_height = gemfb_align(cmd->height, h_align);
    afbc_fb->offset = cmd->offsets[0];

    u32 superblock_bytes;
    // Both accepted block shapes cover 256 pixels, hence the factor. Formats without a byte count
    // per pixel need a fixed size from the list below.
    if (info->block_bytes[0]) {
        superblock_bytes = 256u * info->block_bytes[0];
    } else if (info->fourcc == drm_fourcc_code('V', 'U', '3', '0')) {
        superblock_bytes = 1024;
    } else if (info->fourcc == drm_fourcc_code('Y', 'U', '0', '8')) {
        superblock_bytes = 384;
    } else if (info->fourcc == drm_fourcc_code('Y', 'U', '1', '0')) {
        superblock_bytes = 512;
    } else {
        drm_debug_print(DRM_DBG_CAT_KMS, "Invalid AFBC bpp value: %d\n", 0);
        return -EINVAL;
    }

    // For 1920x1088 at 4 bytes per pixel there are 8160 blocks; the header takes 8160 * 16 =
    // 130560 bytes, already a multiple of 64, and the body 8160 * 1024, in total 8486400.
    const u64 blocks = static_cast<u64>(afbc_fb->aligned_width) * afbc_fb->aligned_height / 256;
    const u64 header = (blocks * 16 + hdr_align - 1) / hdr_align * hdr_align;
    const u64 size = header + blocks * superblock_bytes;
    drm_gem_obj* obj = afbc_fb->base.obj[0];
    if (!obj || obj->size < size)
        return -EINVAL;
    afbc_fb->afbc_size = static_cast<u32>(size);
    return 0;
}

}  // namespace vmod
