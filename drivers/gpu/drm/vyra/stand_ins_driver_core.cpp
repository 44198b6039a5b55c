// Temporary stand-ins for services of the driver core that are not built
// yet: module init and probe, the driver's description record with its
// hooks until the load code exists, and what GPU memory needs of the
// driver utilities (the extension-chain walker and scatter-table
// compaction). Each is replaced by its real implementation.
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
#include <vantu/errno.h>
#include <vantu/uaccess.h>

namespace vmod {

// The caches of the init table that exist; no PCI driver is registered
// yet, so no device is probed.
int vyra_module_init() { return vyra_gem_object_module_init(); }

vyra_probe_summary vyra_device_probe_summary(drm_dev*) { return {}; }

// No per-client state yet: no contexts to open or close.
int vyra_client_open(drm_dev*, drm_file_priv*) { return 0; }
void vyra_client_close(drm_dev*, drm_file_priv*) {}
void vyra_last_client_closed(drm_dev*) {}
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
