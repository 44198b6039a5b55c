// The query request. Every item and every buffer lies in the caller's
// memory and is read and written through the checked copies; an item's
// result (the size, or a negative error) goes back into its length.
#include "drivers/gpu/drm/vyra/vyra_query.h"

#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_user.h"
#include "drivers/gpu/drm/vyra/gt/intel_sseu.h"
#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_perf.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/slab.h>
#include <vantu/string.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

using query_fn = int (*)(vyra_device* dev, const vyra_query_item* item);

// The size negotiation of every item: 0 asks for the size (the answer is
// `total`), a smaller buffer is refused, otherwise the header is read in.
// 0 to go on and write; otherwise the item's result.
int query_prepare(const vyra_query_item* item, u32 total, void* header, usize header_size)
{
    // Answered before data_ptr is touched, so a size request needs no valid buffer. The total
    // includes a header and is never 0, which keeps it distinct from the go-on result.
    if (item->length == 0)
        return static_cast<int>(total);
    // The sign is tested before the cast, or -1 would turn into 4294967295 and pass. With a total
    // of 100, a length of 99 is refused and 100 or more goes on.
    if (item->length < 0 || static_cast<u32>(item->length) < total)
        return -EINVAL;
    if (copy_from_user_checked(header, user_ptr_from_u64(item->data_ptr), header_size))
        return -EFAULT;
    return 0;
}

// Returns one block: the header, one byte of slice mask, the subslice masks per slice, then the EU
// masks per subslice of each slice.
int query_topology(vyra_device* dev, const vyra_query_item* item)
{
    const sseu_topology* sseu = &dev->gt.gt_info.sseu;
    if (item->flags)
        return -EINVAL;
    if (!sseu->slice_limit)
        return -ENODEV;
    // With 1 slice, 8 subslices, 1 subslice-mask byte and 2 EU-mask bytes, ss_bytes is 1 and
    // eu_bytes 16, so 18 bytes follow the header.
    u32 ss_bytes = sseu->slice_limit * sseu->subslice_mask_bytes;
    u32 eu_bytes = sseu->slice_limit * sseu->subslice_limit * sseu->eu_mask_bytes;
    u32 total = sizeof(vyra_query_topology_info) + 1 + ss_bytes + eu_bytes;

    vyra_query_topology_info topo;
    if (int ret = query_prepare(item, total, &topo, sizeof(topo)))
        return ret;
    if (topo.flags)
        return -EINVAL;
    // Wipes what was read from the caller, so fields not set below go out as zero.
    topo = {};
    topo.max_slices = sseu->slice_limit;
    topo.max_subslices = sseu->subslice_limit;
    topo.max_eus_per_subslice = sseu->eu_limit;
    // Offsets count from the end of the header, where byte 0 is the slice mask. In the example
    // above the subslice masks start at 1 and the EU masks at 2.
    topo.subslice_offset = 1;
    topo.subslice_stride = sseu->subslice_mask_bytes;
    topo.eu_offset = static_cast<u16>(1 + ss_bytes);
    topo.eu_stride = sseu->eu_mask_bytes;

    u8* out = static_cast<u8*>(user_ptr_from_u64(item->data_ptr));
    if (copy_to_user_checked(out, &topo, sizeof(topo)) ||
        copy_to_user_checked(out + sizeof(topo), &sseu->slice_mask, 1) ||
        copy_to_user_checked(out + sizeof(topo) + 1, sseu->subslice_masks, ss_bytes) ||
        copy_to_user_checked(out + sizeof(topo) + 1 + ss_bytes, sseu->eu_masks, eu_bytes))
        return -EFAULT;
    return static_cast<int>(total);
}

// Walks the engine list twice: once for the size, which the negotiation needs, and once to write
// the entries.
int query_engines(vyra_device* dev, const vyra_query_item* item)
{
    if (item->flags)
        return -EINVAL;
    u32 count = 0;
    for (gt_engine* e = intel_engine_uabi_first(dev); e; e = intel_engine_uabi_next(e))
        count++;
    u32 total = sizeof(vyra_query_engine_info) + count * sizeof(vyra_engine_info);

    vyra_query_engine_info head;
    if (int ret = query_prepare(item, total, &head, sizeof(head)))
        return ret;
    // The caller must hand in a zeroed header; these fields are output or reserved.
    if (head.num_engines || head.rsvd[0] || head.rsvd[1] || head.rsvd[2])
        return -EINVAL;

    void* out = user_ptr_from_u64(item->data_ptr);
    // Element 1 of header size is the address just past the header, where the entry array begins.
    void* entries = user_element_ptr(out, 1, sizeof(head));
    u32 n = 0;
    for (gt_engine* e = intel_engine_uabi_first(dev); e; e = intel_engine_uabi_next(e), n++) {
        // Zeroed so that fields left unset do not carry stack contents to the caller.
        vyra_engine_info info = {};
        info.engine_class = e->user_class;
        info.engine_instance = e->user_instance;
        info.capabilities = e->capabilities;
        if (copy_to_user_element(entries, n, &info, sizeof(info)))
            return -EFAULT;
    }
    // The header is written last, with the number of entries actually copied.
    head.num_engines = n;
    if (copy_to_user_checked(out, &head, sizeof(head)))
        return -EFAULT;
    return static_cast<int>(total);
}

// ---------------------------------------------------------------------------
// OA metrics configurations.

constexpr u32 perf_data_size = sizeof(vyra_query_perf_config) + sizeof(vyra_perf_oa_config_desc);

int perf_config_list(vyra_device* dev, const vyra_query_item* item)
{
    // The test configuration's id comes first, then the table's.
    u32 n = 1 + vyra_perf_config_ids(dev, nullptr, 0);
    // With 3 configurations in the table n is 4, so the size is the header plus 32 bytes.
    u32 total = sizeof(vyra_query_perf_config) + sizeof(u64) * n;

    vyra_query_perf_config head;
    if (int ret = query_prepare(item, total, &head, sizeof(head)))
        return ret;
    if (head.flags)
        return -EINVAL;

    u64* ids = nullptr;
    // The table can change between the count and the fetch, so this repeats until the array holds
    // everything. If room for 3 meets 5 found, n becomes 6 and the next pass offers room for 5; a
    // shrunken table just lowers n.
    for (;;) {
        u64* grown = static_cast<u64*>(krealloc(ids, n * sizeof(u64), ALLOC_KERNEL));
        if (!grown) {
            // A failed krealloc leaves the old block allocated, so it is freed here.
            kfree(ids);
            return -ENOMEM;
        }
        ids = grown;
        ids[0] = VYRA_PERF_TEST_CONFIG_ID;
        u32 found = vyra_perf_config_ids(dev, ids + 1, n - 1);
        if (found <= n - 1) {
            n = 1 + found;
            break;
        }
        n = 1 + found;
    }

    int ret;
    usize need = sizeof(vyra_query_perf_config) + sizeof(u64) * static_cast<usize>(n);
    // Checked again because n may have grown since query_prepare accepted the length.
    if (static_cast<u32>(item->length) < need) {
        drm_debug_print(DRM_DBG_CAT_CORE, "Invalid query config list item size=%u expected=%zu\n",
                        static_cast<u32>(item->length), need);
        ret = -EINVAL;
    } else {
        u8* out = static_cast<u8*>(user_ptr_from_u64(item->data_ptr));
        // The count replaces the first eight bytes of the header; the remaining header bytes are
        // not written.
        u64 count = n;
        if (copy_to_user_checked(out, &count, sizeof(count)) ||
            copy_to_user_checked(out + sizeof(vyra_query_perf_config), ids, sizeof(u64) * n))
            ret = -EFAULT;
        else
            ret = static_cast<int>(need);
    }
    kfree(ids);
    return ret;
}

// A list the caller asked for: a count of 0 only learns the count; a
// non-zero count receives the registers.
int copy_regs(const vyra_oa_config* config, oa_reg_list list, u32* user_count, u64 user_ptr)
{
    u32 count;
    const oa_reg* regs = vyra_oa_config_regs(config, list, &count);
    // The request is read before the next line overwrites it with the real count.
    bool write = *user_count != 0;
    *user_count = count;
    if (!write || !count)
        return 0;
    void* dst = user_ptr_from_u64(user_ptr);
    // Resolving the element at index `count`, the end of the range, refuses an address range that
    // cannot be formed before anything is copied.
    if (!user_element_ptr(dst, count, sizeof(oa_reg)) || copy_to_user_checked(dst, regs, count * sizeof(oa_reg)))
        return -EFAULT;
    return 0;
}

// Does its own size check because the fixed part is header plus descriptor. The registers go to
// separate buffers named in the descriptor and are not part of the returned size.
int perf_config_data(vyra_device* dev, const vyra_query_item* item, bool by_uuid)
{
    if (item->length == 0)
        return static_cast<int>(perf_data_size);
    if (item->length < 0 || static_cast<u32>(item->length) < perf_data_size) {
        drm_debug_print(DRM_DBG_CAT_CORE, "Invalid query config data item size=%u expected=%u\n",
                        static_cast<u32>(item->length), perf_data_size);
        return -EINVAL;
    }
    u8* out = static_cast<u8*>(user_ptr_from_u64(item->data_ptr));
    vyra_query_perf_config head;
    if (copy_from_user_checked(&head, out, sizeof(head)))
        return -EFAULT;
    if (head.flags)
        return -EINVAL;

    vyra_oa_config* config;
    if (by_uuid) {
        // Zeroed beforehand, so the copied text ends in a null even if the caller's does not.
        char uuid[37] = {};
        memcpy(uuid, head.uuid, sizeof(head.uuid));
        config = vyra_perf_config_get_by_uuid(dev, uuid);
    } else {
        config = vyra_perf_config_get(dev, head.config);
    }
    if (!config)
        return -ENOENT;

    // The lookup gave a reference, so every exit from here on goes through `out` to release it.
    int ret;
    vyra_perf_oa_config_desc desc;
    u8* desc_ptr = out + sizeof(head);
    if (copy_from_user_checked(&desc, desc_ptr, sizeof(desc))) {
        ret = -EFAULT;
        goto out;
    }
    {
        u32 n_bool, n_flex, n_mux;
        (void)vyra_oa_config_regs(config, oa_reg_list::boolean, &n_bool);
        (void)vyra_oa_config_regs(config, oa_reg_list::flex, &n_flex);
        (void)vyra_oa_config_regs(config, oa_reg_list::mux, &n_mux);
        // All three lists are checked before any is copied. For 10 mux registers a count of 0 only
        // learns the number, 8 is refused, and 20 receives 10 with the count set to 10.
        if ((desc.n_boolean_regs && desc.n_boolean_regs < n_bool) || (desc.n_flex_regs && desc.n_flex_regs < n_flex) ||
            (desc.n_mux_regs && desc.n_mux_regs < n_mux)) {
            ret = -EINVAL;
            goto out;
        }
    }
    ret = copy_regs(config, oa_reg_list::boolean, &desc.n_boolean_regs, desc.boolean_regs_ptr);
    if (!ret)
        ret = copy_regs(config, oa_reg_list::flex, &desc.n_flex_regs, desc.flex_regs_ptr);
    if (!ret)
        ret = copy_regs(config, oa_reg_list::mux, &desc.n_mux_regs, desc.mux_regs_ptr);
    if (ret)
        goto out;
    // Filled in for both kinds of lookup, so a caller that asked by id learns the uuid.
    memcpy(desc.uuid, vyra_oa_config_uuid(config), sizeof(desc.uuid));
    // The descriptor with the true counts goes out only after all the lists were copied.
    ret = copy_to_user_checked(desc_ptr, &desc, sizeof(desc)) ? -EFAULT : static_cast<int>(perf_data_size);
out:
    vyra_oa_config_unref(config);
    return ret;
}

int query_perf_config(vyra_device* dev, const vyra_query_item* item)
{
    // Tested ahead of the flags, so without an OA unit even an unknown sub-query gets -ENODEV.
    if (!vyra_perf_unit_available(dev))
        return -ENODEV;
    switch (item->flags) {
    case VYRA_QUERY_PERF_CONFIG_LIST:
        return perf_config_list(dev, item);
    case VYRA_QUERY_PERF_CONFIG_DATA_FOR_UUID:
        return perf_config_data(dev, item, true);
    case VYRA_QUERY_PERF_CONFIG_DATA_FOR_ID:
        return perf_config_data(dev, item, false);
    default:
        return -EINVAL;
    }
}

// No memory regions are described on this host.
int query_memregions(vyra_device*, const vyra_query_item*) { return -ENODEV; }

// Indexed by query_id minus 1, so topology is 1 and memory regions 4; the order is part of the
// interface.
constexpr query_fn query_handlers[] = {query_topology, query_engines, query_perf_config, query_memregions};
constexpr u32 query_handler_count = sizeof(query_handlers) / sizeof(query_handlers[0]);

}  // namespace

// A handler's error lands in its item's length and the loop goes on. Bad request flags, an
// unusable id or a failed copy of an item end the whole call, and items already handled keep their
// results.
int vyra_query_ioctl(drm_dev* drm, void* data, drm_file_priv*)
{
    vyra_device* dev = to_vyra_device(drm);
    auto* args = static_cast<vyra_query_args*>(data);
    if (args->flags)
        return -EINVAL;
    void* items = user_ptr_from_u64(args->items_ptr);
    for (u32 i = 0; i < args->num_items; i++) {
        vyra_query_item item;
        if (copy_from_user_element(&item, items, i, sizeof(item)))
            return -EFAULT;
        // Id 0 would wrap in the subtraction. Ids beyond the 32-bit range fail the whole request,
        // while an unknown small id such as 5 only gets -EINVAL in its own length.
        if (item.query_id == 0 || item.query_id - 1 > 0xffffffffull)
            return -EINVAL;
        int ret = -EINVAL;
        if (item.query_id - 1 < query_handler_count)
            ret = query_handlers[item.query_id - 1](dev, &item);
        // Nothing is written when the length is already right. An item sent with 0 for a 100-byte
        // answer gets 100 back; sent again with 100, it is left alone.
        if (ret != item.length) {
            s32 length = ret;
            void* slot = user_element_ptr(items, i, sizeof(item));
            if (!slot || copy_to_user_checked(static_cast<u8*>(slot) + offsetof(vyra_query_item, length), &length,
                                              sizeof(length)))
                return -EFAULT;
        }
    }
    return 0;
}

}  // namespace vmod
