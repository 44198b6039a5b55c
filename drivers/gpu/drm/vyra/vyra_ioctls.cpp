// The driver as the DRM core and the host's client dispatcher see it: its
// description record, the ioctl table with each row's access rule, and the
// per-client open and close hooks.
#include "drivers/gpu/drm/vyra/vyra_drm_desc.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_overlay.h"
#include "drivers/gpu/drm/vyra/display/intel_sprite.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_create.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_execbuffer.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_userptr.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_domain.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_mman.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_wait.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"
#include "drivers/gpu/drm/vyra/vyra_client.h"
#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_getparam.h"
#include "drivers/gpu/drm/vyra/vyra_query.h"
#include "drivers/gpu/drm/vyra/vyra_perf.h"

#include <drm/drm_file.h>
#include <drm/drm_ioctl.h>
#include <drm/drm_prime.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/rcupdate.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// The pinning requests have no device to serve them.
int vyra_ioctl_no_device(drm_dev*, void*, drm_file_priv*) { return -ENODEV; }

}  // namespace

// The row index is the low byte of the request code minus 0x40: VYRA_GEM_CREATE, 0xc010645b, gives
// 0x5b - 0x40 = 27. The empty rows 16 and 18 hold their places, since dropping one would shift the
// later requests onto the wrong handlers. In the usual ioctl encoding bits 16 to 29 give the
// argument size, here 0x10 or 16 bytes, so growing an argument structure changes its code and this
// literal with it.
const drm_ioctl_row vyra_ioctls[vyra_ioctl_count] = {
    {0x40446440, DRM_AUTH | DRM_MASTER | DRM_ROOT_ONLY, drm_ioctl_noop, "VYRA_INIT"},  // 0
    {0x00006441, DRM_AUTH, drm_ioctl_noop, "VYRA_FLUSH"},  // 1
    {0x00006442, DRM_AUTH, drm_ioctl_noop, "VYRA_FLIP"},  // 2
    {0x40186443, DRM_AUTH, drm_ioctl_noop, "VYRA_BATCHBUFFER"},  // 3
    {0xc0046444, DRM_AUTH, drm_ioctl_noop, "VYRA_IRQ_EMIT"},  // 4
    {0x40046445, DRM_AUTH, drm_ioctl_noop, "VYRA_IRQ_WAIT"},  // 5
    {0xc0086446, DRM_RENDER_ALLOW, vyra_getparam_ioctl, "VYRA_GETPARAM"},  // 6
    {0x40086447, DRM_AUTH | DRM_MASTER | DRM_ROOT_ONLY, drm_ioctl_noop, "VYRA_SETPARAM"},  // 7
    {0xc0106448, DRM_AUTH, drm_ioctl_noop, "VYRA_ALLOC"},  // 8
    {0x40086449, DRM_AUTH, drm_ioctl_noop, "VYRA_FREE"},  // 9
    {0x400c644a, DRM_AUTH | DRM_MASTER | DRM_ROOT_ONLY, drm_ioctl_noop, "VYRA_INIT_HEAP"},  // 10
    {0x4018644b, DRM_AUTH, drm_ioctl_noop, "VYRA_CMDBUFFER"},  // 11
    {0x4004644c, DRM_AUTH | DRM_MASTER | DRM_ROOT_ONLY, drm_ioctl_noop, "VYRA_DESTROY_HEAP"},  // 12
    {0x4004644d, DRM_AUTH | DRM_MASTER | DRM_ROOT_ONLY, drm_ioctl_noop, "VYRA_SET_VBLANK_PIPE"},  // 13
    {0x8004644e, DRM_AUTH, drm_ioctl_noop, "VYRA_GET_VBLANK_PIPE"},  // 14
    {0xc00c644f, DRM_AUTH, drm_ioctl_noop, "VYRA_VBLANK_SWAP"},  // 15
    {},  // 16
    {0x40106451, DRM_AUTH | DRM_MASTER | DRM_ROOT_ONLY, drm_ioctl_noop, "VYRA_HWS_ADDR"},  // 17
    {},  // 18
    {0x40106453, DRM_AUTH | DRM_MASTER | DRM_ROOT_ONLY, drm_ioctl_noop, "VYRA_GEM_INIT"},  // 19
    {0x40286454, DRM_AUTH, drm_ioctl_refuse, "VYRA_GEM_EXECBUFFER"},  // 20
    {0xc0186455, DRM_AUTH | DRM_ROOT_ONLY, vyra_ioctl_no_device, "VYRA_GEM_PIN"},  // 21
    {0x40086456, DRM_AUTH | DRM_ROOT_ONLY, vyra_ioctl_no_device, "VYRA_GEM_UNPIN"},  // 22
    {0xc0086457, DRM_RENDER_ALLOW, vyra_gem_busy_ioctl, "VYRA_GEM_BUSY"},  // 23
    {0x00006458, DRM_RENDER_ALLOW, vyra_gem_throttle_ioctl, "VYRA_GEM_THROTTLE"},  // 24
    {0x00006459, DRM_AUTH | DRM_MASTER | DRM_ROOT_ONLY, drm_ioctl_noop, "VYRA_GEM_ENTERVT"},  // 25
    {0x0000645a, DRM_AUTH | DRM_MASTER | DRM_ROOT_ONLY, drm_ioctl_noop, "VYRA_GEM_LEAVEVT"},  // 26
    {0xc010645b, DRM_RENDER_ALLOW, vyra_gem_create_ioctl, "VYRA_GEM_CREATE"},  // 27
    {0x4020645c, DRM_RENDER_ALLOW, vyra_gem_pread_ioctl, "VYRA_GEM_PREAD"},  // 28
    {0x4020645d, DRM_RENDER_ALLOW, vyra_gem_pwrite_ioctl, "VYRA_GEM_PWRITE"},  // 29
    {0xc028645e, DRM_RENDER_ALLOW, vyra_gem_mmap_ioctl, "VYRA_GEM_MMAP"},  // 30
    {0x400c645f, DRM_RENDER_ALLOW, vyra_gem_set_domain_ioctl, "VYRA_GEM_SET_DOMAIN"},  // 31
    {0x40046460, DRM_RENDER_ALLOW, vyra_gem_sw_finish_ioctl, "VYRA_GEM_SW_FINISH"},  // 32
    {0xc0106461, DRM_RENDER_ALLOW, vyra_gem_set_tiling_ioctl, "VYRA_GEM_SET_TILING"},  // 33
    {0xc0106462, DRM_RENDER_ALLOW, vyra_gem_get_tiling_ioctl, "VYRA_GEM_GET_TILING"},  // 34
    {0x80106463, DRM_RENDER_ALLOW, vyra_gem_get_aperture_ioctl, "VYRA_GEM_GET_APERTURE"},  // 35
    {0xc0206464, DRM_RENDER_ALLOW, vyra_gem_mmap_offset_ioctl, "VYRA_GEM_MMAP_OFFSET"},  // 36
    {0xc0086465, 0, intel_get_pipe_from_crtc_id_ioctl, "VYRA_GET_PIPE_FROM_CRTC_ID"},  // 37
    {0xc00c6466, DRM_RENDER_ALLOW, vyra_gem_madvise_ioctl, "VYRA_GEM_MADVISE"},  // 38
    {0x402c6467, DRM_MASTER, intel_overlay_put_image_ioctl, "VYRA_OVERLAY_PUT_IMAGE"},  // 39
    {0xc02c6468, DRM_MASTER, intel_overlay_attrs_ioctl, "VYRA_OVERLAY_ATTRS"},  // 40
    {0xc0406469, DRM_RENDER_ALLOW, vyra_gem_execbuffer2_ioctl, "VYRA_GEM_EXECBUFFER2_WR"},  // 41
    {0xc014646a, DRM_MASTER, drm_ioctl_noop, "VYRA_GET_SPRITE_COLORKEY"},  // 42
    {0xc014646b, DRM_MASTER, intel_sprite_colorkey_ioctl, "VYRA_SET_SPRITE_COLORKEY"},  // 43
    {0xc010646c, DRM_RENDER_ALLOW, vyra_gem_wait_ioctl, "VYRA_GEM_WAIT"},  // 44
    {0xc010646d, DRM_RENDER_ALLOW, vyra_gem_context_create_ioctl, "VYRA_GEM_CONTEXT_CREATE_EXT"},  // 45
    {0x4008646e, DRM_RENDER_ALLOW, vyra_gem_context_destroy_ioctl, "VYRA_GEM_CONTEXT_DESTROY"},  // 46
    {0x4008646f, DRM_RENDER_ALLOW, vyra_gem_set_caching_ioctl, "VYRA_GEM_SET_CACHING"},  // 47
    {0xc0086470, DRM_RENDER_ALLOW, vyra_gem_get_caching_ioctl, "VYRA_GEM_GET_CACHING"},  // 48
    {0xc0106471, DRM_RENDER_ALLOW, vyra_reg_read_ioctl, "VYRA_REG_READ"},  // 49
    {0xc0186472, DRM_RENDER_ALLOW, vyra_gem_context_reset_stats_ioctl, "VYRA_GET_RESET_STATS"},  // 50
    {0xc0186473, DRM_RENDER_ALLOW, vyra_gem_userptr_ioctl, "VYRA_GEM_USERPTR"},  // 51
    {0xc0186474, DRM_RENDER_ALLOW, vyra_gem_context_getparam_ioctl, "VYRA_GEM_CONTEXT_GETPARAM"},  // 52
    {0xc0186475, DRM_RENDER_ALLOW, vyra_gem_context_setparam_ioctl, "VYRA_GEM_CONTEXT_SETPARAM"},  // 53
    {0x40106476, DRM_RENDER_ALLOW, vyra_perf_open_stream_ioctl, "VYRA_PERF_OPEN"},  // 54
    {0x40486477, DRM_RENDER_ALLOW, vyra_perf_config_add_ioctl, "VYRA_PERF_ADD_CONFIG"},  // 55
    {0x40086478, DRM_RENDER_ALLOW, vyra_perf_config_remove_ioctl, "VYRA_PERF_REMOVE_CONFIG"},  // 56
    {0xc0106479, DRM_RENDER_ALLOW, vyra_query_ioctl, "VYRA_QUERY"},  // 57
    {0xc010647a, DRM_RENDER_ALLOW, vyra_gem_vm_create_ioctl, "VYRA_GEM_VM_CREATE"},  // 58
    {0x4010647b, DRM_RENDER_ALLOW, vyra_gem_vm_destroy_ioctl, "VYRA_GEM_VM_DESTROY"},  // 59
    {0xc018647c, DRM_RENDER_ALLOW, vyra_gem_create_ext_ioctl, "VYRA_GEM_CREATE_EXT"},  // 60
};
// The table spells its codes as literals, separate from the VYRA_IOCTL constants. The build stops
// here if one of these three constants moves away from the code used in rows 27, 51 and 60. The
// remaining rows have no such check in this place, so their literals need care when edited.
static_assert(VYRA_IOCTL_GEM_CREATE == 0xc010645b && VYRA_IOCTL_GEM_USERPTR == 0xc0186473 &&
              VYRA_IOCTL_GEM_CREATE_EXT == 0xc018647c);

// The core's file operations with the driver's mmap.
const drm_file_ops vyra_driver_fops = {drm_event_read, drm_event_poll, drm_ioctl_dispatch, vyra_gem_mmap,
                                       drm_open_file,  drm_release_file};

// The record points at the table and the file operations above, which have static storage, so
// those pointers stay valid for as long as the driver is loaded. The count must change together
// with the table, because it is the bound for the row index. Per-client state goes through open
// and postclose, which pair up through the file's driver_priv. Designated initialisers must follow
// the declaration order of the members, so a new hook goes in its declared place and not at the
// end.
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
    .fops = &vyra_driver_fops,
};
// 0x7b is 0111 1011 in binary: six bits for the six features, with bit 2 clear. The expression
// repeats the feature list instead of reading it from the record, so a feature added or removed
// above needs the same edit here.
static_assert((DRIVER_GEM | DRIVER_MODESET | DRIVER_RENDER | DRIVER_ATOMIC | DRIVER_SYNCOBJ |
               DRIVER_SYNCOBJ_TIMELINE) == 0x7b);

// Builds the client's record and hangs it on the file, where vyra_client_close finds it again.
// Returns 0, -ENOMEM, or the error of the context set-up; after a failure no record from this call
// stays attached or allocated.
int vyra_client_open(drm_dev* drm, drm_file_priv* file)
{
    drm_debug_print(DRM_DBG_CAT_CORE, "\n");
    // The allocation is zeroed, so the fields not set below start as zero or null.
    auto* client = static_cast<vyra_client_record*>(kzalloc(sizeof(vyra_client_record), ALLOC_KERNEL));
    if (!client)
        return -ENOMEM;
    // The back pointers are filled in before vyra_gem_context_open, which is handed this record
    // and may rely on them.
    client->dev = to_vyra_device(drm);
    client->file = file;
    // Zero from the allocation could be read as a choice of engine 0, so "none chosen" needs its
    // own value.
    client->video_engine_choice = -1;
    client->created = zuv_jiffies;
    // Attached before the contexts are opened, so the failure path below has to detach it again.
    file->driver_priv = client;
    if (int err = vyra_gem_context_open(client->dev, client)) {
        // The pointer is cleared before the record is freed, so the file never holds the address
        // of freed memory.
        file->driver_priv = nullptr;
        kfree(client);
        return err;
    }
    return 0;
}

// Undoes vyra_client_open in reverse: contexts first, then the file's pointer, then the record. A
// file without a record skips those steps, but the final flush of freed objects runs either way.
void vyra_client_close(drm_dev* drm, drm_file_priv* file)
{
    auto* client = static_cast<vyra_client_record*>(file->driver_priv);
    if (client) {
        // The contexts are closed while the record is still attached and intact, since the call
        // works from it.
        vyra_gem_context_close_all(client);
        file->driver_priv = nullptr;
        // The free is put off until an RCU grace period has passed, so a reader that picked up the
        // record under RCU can finish with it. The record's own rcu member carries the deferred
        // free, so nothing has to be allocated here.
        kfree_after_grace(client, &vyra_client_record::rcu);
    }
    // What this client freed goes back now.
    vyra_gem_flush_free_objects(to_vyra_device(drm));
}

// Each client's state is released in vyra_client_close, so the departure of the last one needs no
// further work here.
void vyra_last_client_closed(drm_dev*) {}

}  // namespace vmod
