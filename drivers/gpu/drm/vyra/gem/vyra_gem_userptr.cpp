// The user-pointer request: its checks, the probe of the client's range,
// and the refusal.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_userptr.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/errno.h>
#include <vantu/fs.h>
#include <vantu/mm.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

constexpr u32 userptr_known_flags = VYRA_USERPTR_READ_ONLY | VYRA_USERPTR_PROBE | VYRA_USERPTR_UNSYNCHRONIZED;
// Areas of raw frames or mixed mappings have no pages to follow.
constexpr u32 userptr_area_no_pages = 0x10000400;

// 0 when [addr, addr + len) is covered by the caller's memory areas, none
// of them without pages; -EFAULT otherwise. The host keeps no areas for
// its processes, so the walk meets a hole at once.
int userptr_probe_range(u32 addr, u32 len)
{
    zuv_mm* mm = current_mm_take_stub();
    u64 end = u64{addr} + len;
    u64 at = addr;
    for (zuv_vm_area* area = user_vma_find_stub(mm, addr); area;
         area = user_vma_find_stub(mm, static_cast<u32>(at))) {
        if (area->start > at || (area->flags & userptr_area_no_pages))
            break;
        if (area->end >= end)
            return 0;
        at = area->end;
    }
    return -EFAULT;
}

}  // namespace

int vyra_gem_userptr_ioctl(drm_dev* drm, void* data, drm_file_priv*)
{
    vyra_device* dev = to_vyra_device(drm);
    auto* args = static_cast<vyra_gem_userptr_args*>(data);

    if (!INTEL_INFO(dev)->has_llc && !INTEL_INFO(dev)->has_snoop)
        return -ENODEV;
    if (args->flags & ~userptr_known_flags)
        return -EINVAL;
    if (args->user_size >> 32)
        return -E2BIG;
    if (!args->user_size)
        return -EINVAL;
    if ((static_cast<u32>(args->user_ptr) | static_cast<u32>(args->user_size)) & (PAGE_SIZE - 1))
        return -EINVAL;
    // The range must be the caller's: never a kernel address, never one
    // that wraps or has an upper half.
    if (!zuv_user_range_ok(user_ptr_from_u64(args->user_ptr), static_cast<usize>(args->user_size)))
        return -EFAULT;
    if (args->flags & VYRA_USERPTR_UNSYNCHRONIZED)
        return -ENODEV;
    if (args->flags & VYRA_USERPTR_READ_ONLY) {
        const gpu_address_space* vm = intel_gt_vm(to_gt(dev));
        if (!vm || !vm->has_read_only)
            return -ENODEV;
    }
    if (args->flags & VYRA_USERPTR_PROBE) {
        if (int err = userptr_probe_range(static_cast<u32>(args->user_ptr), static_cast<u32>(args->user_size)))
            return err;
    }
    return -ENODEV;
}

int vyra_gem_userptr_init(vyra_device*) { return 0; }

void vyra_gem_userptr_cleanup(vyra_device*) {}

}  // namespace vmod
