// Extension chains in the caller's memory.
#include "drivers/gpu/drm/vyra/vyra_user_extensions.h"

#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"

#include <vantu/errno.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

constexpr u32 user_ext_max_records = 512;

}  // namespace

int vyra_user_ext_chain_walk(u64 first, const vyra_user_extension_fn* table, u32 count, void* data)
{
    u64 next = first;
    for (u32 records = 0; next; records++) {
        // Only the low half is an address here; anything else is refused
        // rather than cut down to some other address, even past the limit.
        void* ext = user_ptr_from_u64(next);
        if (!ext)
            return -EFAULT;
        if (records == user_ext_max_records)
            return -E2BIG;
        vyra_user_extension head;
        if (copy_from_user_checked(&head, ext, sizeof(head)))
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

}  // namespace vmod
