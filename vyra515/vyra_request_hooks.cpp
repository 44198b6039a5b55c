// The driver's request hooks: client codes served by driver ioctls, and
// maps of objects into the calling process by their pages or through the
// mappable aperture.
#include <vyra515/vyra_request_hooks.h>

#include <drivers/gpu/drm/vyra/gem/vyra_gem_domain.h>
#include <drivers/gpu/drm/vyra/gem/vyra_gem_object.h>
#include <drivers/gpu/drm/vyra/gem/vyra_gem_pages.h>
#include <drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h>
#include <drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h>
#include <drivers/gpu/drm/vyra/intel_memory_region.h>
#include <drivers/gpu/drm/vyra/intel_runtime_pm.h>
#include <drivers/gpu/drm/vyra/vyra_drv.h>
#include <drivers/gpu/drm/vyra/vyra_gem.h>
#include <drivers/gpu/drm/vyra/vyra_gem_ww.h>
#include <drivers/gpu/drm/vyra/vyra_vma.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_gem.h>
#include <drm/drm_ioctl.h>
#include <quarnevel/host.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>
#include <vantu/uaccess.h>
#include <vyra515/zuv_client.h>
#include <vyra515/zuv_glue.h>

namespace vmod {

// Serves client request codes: the filter tells the host which codes belong here, and the handler
// sends each to a driver ioctl, a CPU map or an aperture map. Table requests go through a zeroed
// stack buffer that is copied in and out. CPU maps point user pages at an object's pinned pages;
// aperture maps point them at its pinned range in the mappable aperture. This lock guards the
// mapping list, the fence LRU with its count, and the pins and address in each mapping. Callers of
// vyra_aperture_map and vyra_aperture_lru_drop must hold it; vyra_aperture_unmap takes it itself.
constinit mutex vyra_aperture_lock = {nullptr, {&vyra_aperture_lock.waiters, &vyra_aperture_lock.waiters}};

namespace {

// A head that points at itself is an empty list, and constinit makes both usable before any
// start-up code runs. This list holds the finished mappings and is searched by file and object.
constinit list_head aperture_list = {&aperture_list, &aperture_list};
// Holds just the mappings that own a fence, newest at the front, so the eviction victim is at
// prev.
constinit list_head aperture_lru = {&aperture_lru, &aperture_lru};
// Length of aperture_lru, kept by hand: change it with every add to or removal from that list.
u32 aperture_lru_count;
u32 request_failures_logged;

constexpr u32 request_page_bytes = 4096;
constexpr u32 request_arg_max = 128;
// Limits the failure lines for all clients together, so a program that keeps failing can't flood
// the log.
constexpr u32 request_log_max = 64;

// Page bits of user pages.
constexpr u32 request_bits_wb = host_pg_user_rw;
constexpr u32 request_bits_wc = host_pg_user_rw | host_pg_write_through;

// Codes the functions below test by name. 32, 41 and 42 also have table rows; 94 and 100 share the
// handlers of 33 and 37, and 95 is turned into 32 before the lookup.
enum : u32 {
    code_set_domain = 32,
    code_cpu_map = 33,
    code_aperture_map = 37,
    code_context_create = 41,
    code_context_destroy = 42,
    code_cpu_map_wide = 94,
    code_set_domain_alias = 95,
    code_aperture_map_wide = 100,
};

struct request_row {
    u8 code;
    // Index into the driver's ioctl array, not an encoded ioctl number.
    u8 ioctl;
    // Size of the client's record, copied in before the call and out after it; 0 means the request
    // has no record and input isn't touched.
    u8 bytes;
};

// For example, {32, 31, 12} serves code 32 with driver->ioctls[31] and a 12-byte record.
constexpr request_row request_table[] = {
    {21, 6, 8},   {22, 27, 16}, {26, 21, 24}, {27, 22, 8},  {28, 48, 8},  {29, 47, 8},  {30, 29, 32},
    {31, 23, 8},  {32, 31, 12}, {34, 33, 16}, {35, 34, 16}, {36, 35, 16}, {38, 24, 0},  {39, 41, 64},
    {40, 44, 16}, {41, 45, 16}, {42, 46, 8},  {43, 49, 16}, {47, 28, 32}, {48, 20, 40},
};
static_assert(sizeof(request_table) / sizeof(request_table[0]) == 20);

// The filter and the handler both look codes up here, so a new row is enough for both to accept
// its code.
const request_row* request_row_of(u32 code)
{
    for (const request_row& row : request_table)
        if (row.code == code)
            return &row;
    return nullptr;
}

void request_log_failure(u32 code, s32 result)
{
    // Busy and timed-out are ordinary answers to a client that polls or waits, so they don't use
    // up the log limit.
    if (result == 0 || result == -EBUSY || result == -ETIME)
        return;
    if (request_failures_logged >= request_log_max)
        return;
    request_failures_logged++;
    zuv_printk(KERN_INFO "vyra515: request %u failed: %d\n", code, result);
}

// ---------------------------------------------------------------------------
// Driver ioctls by table.

s32 request_table_call(drm_dev* dev, drm_file_priv* file, const request_row& row, void* input)
{
    const drm_driver_desc* driver = dev->driver;
    if (row.ioctl >= static_cast<u32>(driver->num_ioctls))
        return -EINVAL;
    const drm_ioctl_row& entry = driver->ioctls[row.ioctl];
    // The buffer must satisfy both sides: the ioctl may use the size encoded in its command, and
    // the client's record must fit. If the ioctl's structure is the longer one, its tail stays
    // zero.
    u32 size = drm_ioctl_size(entry.cmd);
    if (size < row.bytes)
        size = row.bytes;
    // Since size is at least row.bytes, this one limit keeps the memset and both copies inside
    // buf.
    if (!entry.func || size > request_arg_max)
        return -EINVAL;
    if (row.bytes && !input)
        return -EFAULT;
    // The same access rule as the driver ioctl window.
    int ret = drm_ioctl_permit(entry.flags, file);
    if (ret)
        return ret;

    alignas(8) u8 buf[request_arg_max];
    memset(buf, 0, size);
    if (row.bytes) {
        ret = copy_from_user_checked(buf, input, row.bytes);
        if (ret)
            return ret;
    }
    // Clears the second word of the context records, so whatever the client left there never
    // reaches the ioctl.
    if (row.code == code_context_create || row.code == code_context_destroy)
        memset(buf + 4, 0, 4);
    ret = entry.func(dev, buf, file);
    if (row.bytes) {
        // The record goes back even when the ioctl failed, and the ioctl's error then takes
        // precedence over a copy error.
        int out = copy_to_user_checked(input, buf, row.bytes);
        if (!ret)
            ret = out;
    }
    if (ret || row.code != code_set_domain)
        return ret;

    // A program that asks for the GTT domain writes through its aperture
    // mapping next: give it the object's current aperture pages.
    u32 handle, read_domains;
    memcpy(&handle, buf, 4);
    memcpy(&read_domains, buf + 4, 4);
    if (!(read_domains & VYRA_DOMAIN_GTT))
        return 0;
    // Takes a reference, dropped below. The domain change has already succeeded, so a handle that
    // no longer resolves isn't an error.
    drm_gem_obj* gem = drm_gem_handle_to_object(file, handle);
    if (!gem)
        return 0;
    {
        mutex_guard lock(&vyra_aperture_lock);
        for (list_head* l = aperture_list.next; l != &aperture_list; l = l->next) {
            auto* map = container_of(l, &vyra_aperture_mapping::link);
            // Another client may map the same object, so the file must match too. The result of
            // the refresh is ignored and the request still reports success.
            if (map->file == file && &map->obj->base == gem) {
                (void)vyra_aperture_map(map);
                break;
            }
        }
    }
    drm_gem_object_unref(gem);
    return 0;
}

// ---------------------------------------------------------------------------
// CPU maps: the object's own pages.

s32 request_cpu_map(drm_file_priv* file, void* input)
{
    // Pins the object's pages, points a new user range at them and registers the range with its
    // release callback. Each failure undoes the steps before it in reverse order.
    if (!input)
        return -EFAULT;
    vyra_cpu_map_record rec;
    int ret = copy_from_user_checked(&rec, input, sizeof(rec));
    if (ret)
        return ret;
    if ((rec.offset & (request_page_bytes - 1)) || !rec.size)
        return -EINVAL;
    u32 bits = rec.flags == 1 ? request_bits_wc : request_bits_wb;

    drm_gem_obj* gem = drm_gem_handle_to_object(file, rec.handle);
    if (!gem)
        return -ENOENT;
    drm_vyra_gem_object* obj = to_vyra_gem_object(gem);
    if (!vyra_gem_object_backed_by_pages(obj)) {
        drm_gem_object_unref(gem);
        return -ENODEV;
    }
    // Inside the object, without wrapping.
    if (rec.offset >= gem->size || rec.size > gem->size - rec.offset) {
        drm_gem_object_unref(gem);
        return -EINVAL;
    }
    // The user page entries will hold physical addresses, so the pages must stay in place for as
    // long as the range exists.
    ret = vyra_gem_object_lock_and_pin_pages(obj);
    if (ret) {
        drm_gem_object_unref(gem);
        return ret;
    }
    // A partial last page counts as a whole one: size 0x1800 at offset 0x2000 gives 2 pages,
    // starting at object page 2.
    u32 pages = static_cast<u32>((rec.size + request_page_bytes - 1) / request_page_bytes);
    u32 first = static_cast<u32>(rec.offset / request_page_bytes);
    void* range = UserAlloc(pages * request_page_bytes);
    if (!range) {
        vyra_gem_object_unpin_pages(obj);
        drm_gem_object_unref(gem);
        return -ENOMEM;
    }
    for (u32 i = 0; i < pages; i++)
        MapPage(static_cast<u8*>(range) + i * request_page_bytes,
                static_cast<u32>(zuv_page_to_phys(vyra_gem_object_page_at(obj, first + i))), bits);

    u32 addr = static_cast<u32>(host_addr(range));
    ret = zuv_user_map_add(file, gem, addr, pages * request_page_bytes, vyra_cpu_map_release, nullptr);
    if (ret) {
        (void)UserFree(range);
        vyra_gem_object_unpin_pages(obj);
        drm_gem_object_unref(gem);
        return ret;
    }
    // The mapping holds the reference and the pin from here on.
    rec.user_addr = addr;
    return copy_to_user_checked(static_cast<u8*>(input) + offsetof(vyra_cpu_map_record, user_addr), &rec.user_addr,
                                sizeof(rec.user_addr));
}

// ---------------------------------------------------------------------------
// Aperture maps.

bool aperture_obj_is_local(const drm_vyra_gem_object* obj)
{
    // An object without a region counts as system memory.
    return obj->mm.region && obj->mm.region->type == INTEL_MEMORY_LOCAL;
}

// Keeps the binding pinned and lets only the fence go: the user pages stay
// on the object's own aperture range until it is mapped again.
void aperture_lru_evict(vyra_aperture_mapping* map)
{
    // Unlike vyra_aperture_lru_drop, this moves the binding and its pin from fenced to plain. The
    // old plain pin goes first, so the mapping ends with a single pin.
    list_del_init(&map->lru_link);
    aperture_lru_count--;
    vyra_vma* vma = map->fenced;
    map->fenced = nullptr;
    vyra_vma_unpin_fence(vma);
    if (map->plain)
        vyra_vma_unpin(map->plain);
    map->plain = vma;
}

s32 request_aperture_map(drm_dev* drm, drm_file_priv* file, void* input)
{
    // A client has one mapping per object: a repeated request refreshes it and returns the same
    // address.
    if (!input)
        return -EFAULT;
    vyra_aperture_map_record rec;
    int ret = copy_from_user_checked(&rec, input, sizeof(rec));
    if (ret)
        return ret;
    vyra_device* dev = to_vyra_device(drm);
    if (!dev->ggtt.mappable_end)
        return -ENODEV;
    drm_gem_obj* gem = drm_gem_handle_to_object(file, rec.handle);
    if (!gem)
        return -ENOENT;
    drm_vyra_gem_object* obj = to_vyra_gem_object(gem);
    // Refuses local memory, objects no longer marked as needed, and cached objects on devices
    // where CPU and GPU share no last-level cache.
    if (aperture_obj_is_local(obj) || obj->mm.madvise != VYRA_MADV_WILLNEED ||
        (obj->cache_level != VYRA_CACHE_NONE && !INTEL_INFO(dev)->has_llc)) {
        drm_gem_object_unref(gem);
        return -EFAULT;
    }

    vyra_aperture_mapping* map = nullptr;
    void* range = nullptr;
    {
        // Held from the search to the insertion, so two requests for the same object can't both
        // create a mapping.
        mutex_guard lock(&vyra_aperture_lock);
        for (list_head* l = aperture_list.next; l != &aperture_list; l = l->next) {
            auto* m = container_of(l, &vyra_aperture_mapping::link);
            if (m->file == file && m->obj == obj) {
                map = m;
                break;
            }
        }
        if (map) {
            ret = vyra_aperture_map(map);
            u64 addr = map->user_addr;
            // The existing mapping was registered with its own reference, so the one from this
            // lookup goes back.
            drm_gem_object_unref(gem);
            if (ret)
                return ret;
            return copy_to_user_checked(static_cast<u8*>(input) + offsetof(vyra_aperture_map_record, user_addr),
                                        &addr, sizeof(addr));
        }

        // The zeroing matters: fenced and plain start with no pin, and a null link.next tells
        // vyra_aperture_unmap that the mapping was never listed.
        map = static_cast<vyra_aperture_mapping*>(kzalloc(sizeof(*map), ALLOC_KERNEL));
        if (!map) {
            drm_gem_object_unref(gem);
            return -ENOMEM;
        }
        list_init(&map->lru_link);
        map->file = file;
        map->obj = obj;
        map->page_count = gem->size / request_page_bytes;
        range = UserAlloc(gem->size);
        if (!range) {
            kfree(map);
            drm_gem_object_unref(gem);
            return -ENOMEM;
        }
        map->user_addr = static_cast<u32>(host_addr(range));
        ret = vyra_aperture_map(map);
        if (ret) {
            if (map->fenced)
                vyra_aperture_lru_drop(map);
            if (map->plain)
                vyra_vma_unpin(map->plain);
            (void)UserFree(range);
            kfree(map);
            drm_gem_object_unref(gem);
            return ret;
        }
        // Listed only once its pages are in place, so a search can't find a half-built mapping.
        list_add(&map->link, &aperture_list);
    }

    ret = zuv_user_map_add(file, gem, map->user_addr, gem->size, vyra_aperture_unmap, map);
    if (ret) {
        (void)UserFree(range);
        // Takes the aperture lock itself, so it must run after the guarded block has ended. It
        // also frees map.
        vyra_aperture_unmap(gem, map);
        drm_gem_object_unref(gem);
        return ret;
    }
    // Widened to 64 bits because eight bytes are written to the record.
    u64 addr = map->user_addr;
    return copy_to_user_checked(static_cast<u8*>(input) + offsetof(vyra_aperture_map_record, user_addr), &addr,
                                sizeof(addr));
}

}  // namespace

// Points the user pages at the object's current aperture range, binding it first if needed. It
// serves both new mappings and refreshes; on an error the mapping keeps its earlier pins and
// pages.
int vyra_aperture_map(vyra_aperture_mapping* map)
{
    drm_vyra_gem_object* obj = map->obj;
    vyra_device* dev = to_vyra_device(obj->base.dev);
    // Keeps the device awake while the binding and fence are set up; both outcomes release it at
    // out.
    intel_rpm_get_ref(&dev->runtime_pm);

    vyra_gem_ww_ctx ww;
    vyra_gem_ww_begin(&ww, true);
    vyra_vma* vma = nullptr;
    int err;
retry:
    err = vyra_gem_object_lock(obj, &ww);
    if (!err) {
        vma = vyra_gem_object_pin_in_ggtt(obj, &ww, nullptr, 0, 0, PIN_MAPPABLE);
        if (IS_ERR(vma)) {
            err = PTR_ERR(vma);
            vma = nullptr;
        } else {
            err = vyra_gem_object_move_to_gtt_domain(obj, true);
            if (err) {
                // Gives the pin back before a possible retry, which would otherwise pin the object
                // twice.
                vyra_vma_unpin(vma);
                vma = nullptr;
            }
        }
    }
    // Another holder won the lock order: wait for the contended lock, then repeat the whole
    // sequence from the start.
    if (err == -EDEADLK) {
        err = vyra_gem_ww_relock_contended(&ww);
        if (!err)
            goto retry;
    }
    if (!err) {
        vyra_vma_set_flags(vma, VYRA_VMA_GGTT_WRITE);
        // Writes through the user pages happen without any further call, so the object is marked
        // dirty in advance.
        obj->mm.dirty = 1;
    }
    vyra_gem_ww_end(&ww);
    if (err)
        goto out;

    // The CPU needs a fence to see a tiled surface as linear through the aperture. The pin taken
    // above keeps vma in place now that the object lock is gone.
    if (vyra_gem_object_get_tiling(obj) != VYRA_TILING_NONE) {
        err = vyra_vma_acquire_fence(vma);
        if (err) {
            vyra_vma_unpin(vma);
            goto out;
        }
        // Dropped only after the new pin and fence are held, so a binding that hasn't moved is
        // never left unpinned in between. Adding it again then makes it the newest entry.
        if (map->fenced)
            vyra_aperture_lru_drop(map);
        map->fenced = vma;
        list_add(&map->lru_link, &aperture_lru);
        aperture_lru_count++;
        // One entry was added, so evicting one from the tail restores the limit.
        if (aperture_lru_count > vyra_aperture_lru_max)
            aperture_lru_evict(container_of(aperture_lru.prev, &vyra_aperture_mapping::lru_link));
        // A plain pin remains from an earlier eviction or from when the object was untiled; the
        // fenced binding replaces it.
        if (map->plain) {
            vyra_vma_unpin(map->plain);
            map->plain = nullptr;
        }
    } else {
        if (map->plain)
            vyra_vma_unpin(map->plain);
        map->plain = vma;
    }

    {
        u32 aperture = dev->ggtt.gmadr.start + static_cast<u32>(vma->node.start);
        // Page entries are rewritten only when the binding has moved, which keeps repeated domain
        // requests cheap. With gmadr at 0xc0000000 and a node start of 0x200000, user page 3 maps
        // to 0xc0203000.
        if (aperture != map->mapped_at) {
            for (u32 i = 0; i < map->page_count; i++)
                MapPage(static_cast<u8*>(host_ptr(map->user_addr)) + i * request_page_bytes,
                        aperture + i * request_page_bytes, request_bits_wc);
            map->mapped_at = aperture;
        }
    }
out:
    intel_rpm_put_ref(&dev->runtime_pm);
    return err;
}

// Requires map->fenced to be set. The fence pin goes before the pin of the binding it belongs to.
void vyra_aperture_lru_drop(vyra_aperture_mapping* map)
{
    list_del_init(&map->lru_link);
    aperture_lru_count--;
    vyra_vma_unpin_fence(map->fenced);
    vyra_vma_unpin(map->fenced);
    map->fenced = nullptr;
}

// Release callback of an aperture map, also called when registration fails. It leaves the object
// reference and the user range alone.
void vyra_aperture_unmap(drm_gem_obj*, void* data)
{
    auto* map = static_cast<vyra_aperture_mapping*>(data);
    mutex_guard lock(&vyra_aperture_lock);
    if (map->link.next)
        list_del(&map->link);
    if (map->fenced)
        vyra_aperture_lru_drop(map);
    if (map->plain)
        vyra_vma_unpin(map->plain);
    kfree(map);
}

// Returns the pin taken by request_cpu_map and nothing else.
void vyra_cpu_map_release(drm_gem_obj* obj, void*) { vyra_gem_object_unpin_pages(to_vyra_gem_object(obj)); }

u32 vyra_aperture_lru_count() { return aperture_lru_count; }
u32 vyra_request_failures_logged() { return request_failures_logged; }

// Must accept the same codes as vyra_request_handler: a new case in its switch needs an entry here
// as well.
bool vyra_request_filter(u32 code)
{
    return code == code_cpu_map || code == code_aperture_map || code == code_cpu_map_wide ||
           code == code_set_domain_alias || code == code_aperture_map_wide || request_row_of(code);
}

s32 vyra_request_handler(drm_dev* dev, drm_file_priv* file, u32 code, void* input)
{
    // The table has no row for the alias, so it is replaced before the lookup; failures of code 95
    // are therefore logged as 32.
    if (code == code_set_domain_alias)
        code = code_set_domain;
    s32 ret;
    switch (code) {
    case code_cpu_map:
    case code_cpu_map_wide:
        ret = request_cpu_map(file, input);
        break;
    case code_aperture_map:
    case code_aperture_map_wide:
        ret = request_aperture_map(dev, file, input);
        break;
    default: {
        const request_row* row = request_row_of(code);
        if (!row)
            return zuv_request_not_handled;
        ret = request_table_call(dev, file, *row, input);
        break;
    }
    }
    request_log_failure(code, ret);
    return ret;
}

// Called from the driver's post-probe hook, so requests arrive here only after the device has been
// probed.
void vyra_install_request_hooks()
{
    zuv_request_filter_hook = vyra_request_filter;
    zuv_request_handler_hook = vyra_request_handler;
}

}  // namespace vmod
