// DRM clients of host programs and the client request codes.
#include <vyra515/zuv_client.h>
#include <vyra515/zuv_desktop.h>

#include <drm/drm_auth.h>
#include <drm/drm_cache.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_dumb_buffers.h>
#include <drm/drm_file.h>
#include <drm/drm_gem.h>
#include <drm/drm_print.h>
#include <vantu/cpu.h>
#include <vantu/dma-resv.h>
#include <vantu/errno.h>
#include <vantu/idr.h>
#include <vantu/pci.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/string.h>
#include <vantu/uaccess.h>

namespace vmod {

// Takes numbered requests from host programs and answers them on behalf of the DRM device. The
// dispatcher first serves the codes that need no client, then finds or makes the calling process's
// client, offers the code to the driver's handler if the driver's filter claimed it, and otherwise
// falls back to the table of built-in codes. Clients sit on one list that owns a reference to
// each, while a request in progress holds another, so a client given up by one thread survives
// until requests on others finish. The list and the mapping lists hanging off it change under one
// mutex; entries are moved off a list under that lock and torn down after it is dropped.
constinit mutex zuv_client_list_lock = {nullptr, {&zuv_client_list_lock.waiters, &zuv_client_list_lock.waiters}};
bool (*zuv_request_filter_hook)(u32 code);
s32 (*zuv_request_handler_hook)(drm_dev* dev, drm_file_priv* file, u32 code, void* input);
void (*zuv_code59_hook)(drm_dev* dev);

namespace {

// Linked to itself, which is the empty list. Being on it counts as one reference, so whoever
// unlinks a client must also put it.
constinit list_head client_list = {&client_list, &client_list};

// The window-map change counter each host thread slot last used.
constexpr u32 slot_count = 256;
// Indexed by a value masked to 8 bits, so 256 entries cover it. Written when a visible mask is
// produced, and compared to skip a request when the window map has not changed since.
u32 window_map_seen[slot_count];

// Client codes.
enum : u32 {
    code_pci_info = 20,
    // Accepted, but without a case in the switches below: unless the driver's handler serves it,
    // it ends in -EINVAL.
    code_driver_claimed = 21,
    code_bo_create = 22,
    code_gem_close = 23,
    code_gem_flink = 24,
    code_gem_open = 25,
    code_bo_map_handle = 33,
    code_desktop_info = 44,
    code_window_mask = 46,
    code_hook59 = 59,
    code_client_release = 60,
    code_bo_map = 61,
    code_bo_unmap = 62,
    code_driver_version = 63,
    // The code minus this one is the index into the driver's ioctl table: 64 is entry 0 and 159 is
    // entry 95.
    code_driver_ioctl_first = 64,
    code_driver_ioctl_last = 159,
    code_dumb_create = 178,
    code_dumb_map = 179,
    code_dumb_destroy = 180,
};

constexpr u32 page_size = 4096;
constexpr u32 bo_create_width = 1024;  // 32 bits per pixel: a row is a page
constexpr u32 bo_create_bpp = 32;
// Ioctl arguments up to this size live on the stack; larger ones are allocated for the call.
constexpr u32 client_ioctl_stack_bytes = 128;

// ---------------------------------------------------------------------------
// Records of the request. The code's whole record must have been handed in.

// No input record is a null pointer in both builds (natively, host address
// 0 would be the base of the host's window).
void* input_of(const zuv_service_request* req) { return req->input ? host_ptr(req->input) : nullptr; }

int record_in(const zuv_service_request* req, void* rec, u32 size)
{
    // A longer buffer is accepted, and just the first size bytes are used. The length is checked
    // before anything is copied, so a short record fails as a whole.
    if (!req->input || req->inp_size < size)
        return -EINVAL;
    return copy_from_user_checked(rec, input_of(req), size);
}

// A record the code only writes.
int record_out(const zuv_service_request* req, const void* rec, u32 size)
{
    if (!req->input || req->inp_size < size)
        return -EINVAL;
    return copy_to_user_checked(input_of(req), rec, size);
}

// ---------------------------------------------------------------------------
// Clients.

void client_get(zuv_drm_client* client)
{
    irq_lock_guard section;
    refcount_acquire(&client->ref);
}

void client_put(zuv_drm_client* client)
{
    // The guard covers the count alone. The outcome is carried out of its scope so that the
    // teardown, which destroys a DRM file and frees memory, runs outside the section.
    bool last;
    {
        irq_lock_guard section;
        last = refcount_release_test(&client->ref);
    }
    if (last)
        zuv_drm_client_release(client);
}

// Drops the list's reference of clients already moved off the client list. Called without the list
// lock. A client still in use by another request is not freed here but by that request's own put.
void release_gone(list_head* gone)
{
    while (!list_empty(gone)) {
        zuv_drm_client* client = container_of(gone->next, &zuv_drm_client::link);
        list_del(&client->link);
        // Printed before the put, since the client may be freed by it.
        drm_debug_print(DRM_DBG_CAT_CORE, "zuv: drm client of thread %u released\n", client->pid);
        client_put(client);
    }
}

bool client_process_alive(const zuv_drm_client* client)
{
    // One recorded thread that still has a host slot is enough. Threads that never made a request
    // are not known here and do not count.
    for (u32 tid : client->threads) {
        if (tid && host_slot_of_pid(tid))
            return true;
    }
    return false;
}

// Under the list lock: the calling thread keeps its process's client alive.
void client_note_thread(zuv_drm_client* client, u32 tid)
{
    // Remembers the first reusable entry while still looking through the rest for tid, so a thread
    // is not recorded twice.
    u32* free_entry = nullptr;
    for (u32& entry : client->threads) {
        if (entry == tid)
            return;
        if (!free_entry && (!entry || !host_slot_of_pid(entry)))
            free_entry = &entry;
    }
    // With eight live threads recorded, entries are overwritten in rotation: the ninth thread
    // takes entry 0 and next_thread becomes 1, the tenth takes entry 1, and after entry 7 it wraps
    // to 0.
    if (!free_entry) {
        free_entry = &client->threads[client->next_thread];
        client->next_thread = (client->next_thread + 1) % zuv_client_thread_count;
    }
    *free_entry = tid;
}

// The caller's client with a reference, made when missing; clients whose
// process is gone move to *gone. A client none of whose threads lives is
// gone even when its address-space key comes back: that is a new process.
zuv_drm_client* client_for_caller(drm_dev* dev, list_head* gone)
{
    u32 key = cpu_read_cr3();
    u32 tid = GetPid();
    zuv_drm_client* found = nullptr;
    mutex_guard lock(&zuv_client_list_lock);
    // The next pointer is saved first because the body may move the current entry to another list.
    // The walk goes on after a match so that all dead clients are collected in one pass.
    for (list_head *l = client_list.next, *n = l->next; l != &client_list; l = n, n = l->next) {
        zuv_drm_client* c = container_of(l, &zuv_drm_client::link);
        // Liveness is tested before the key, so a dead client can't be matched by a new process
        // that was given the same key.
        if (!client_process_alive(c)) {
            list_del(&c->link);
            list_add_tail(&c->link, gone);
        } else if (!found && c->cr3 == key) {
            found = c;
        }
    }
    if (found) {
        client_note_thread(found, tid);
        client_get(found);
        return found;
    }

    // Still under the list lock: two threads of one process making their first requests together
    // can't each add a client.
    auto* client = static_cast<zuv_drm_client*>(kzalloc(sizeof(zuv_drm_client), ALLOC_KERNEL));
    // A failed allocation is turned into an error pointer, so both failures share the path below;
    // kfree accepts the null client.
    drm_file_priv* file = client ? drm_file_alloc(dev->primary) : static_cast<drm_file_priv*>(ERR_PTR(-ENOMEM));
    if (IS_ERR(file)) {
        drm_error_print("zuv: drm_file_alloc: %ld\n", PTR_ERR(file));
        kfree(client);
        return nullptr;
    }
    // Host programs are trusted like authenticated clients; none is master.
    file->authenticated = 1;
    client->file = file;
    // One reference for the list and one for the caller, which must put it when the request is
    // done.
    refcount_set_to(&client->ref, 2);
    client->cr3 = key;
    client->pid = tid;
    client->threads[0] = tid;
    list_init(&client->maps);
    list_add(&client->link, &client_list);
    return client;
}

// Moves the client's mappings that match to *out, under the list lock.
template <typename Match>
void take_maps(zuv_drm_client* client, list_head* out, Match match)
{
    // Holding the lock while unlinking makes the taker the sole owner of those mappings; the
    // caller then releases them with release_maps after the lock is gone. Order is kept, newest
    // first.
    mutex_guard lock(&zuv_client_list_lock);
    for (list_head *l = client->maps.next, *n = l->next; l != &client->maps; l = n, n = l->next) {
        zuv_user_map* map = container_of(l, &zuv_user_map::link);
        if (match(map)) {
            list_del(&map->link);
            list_add_tail(&map->link, out);
        }
    }
}

// unmap is true when the mappings belong to the process now running, and false in the final
// teardown, where the current process may be a different one and the address ranges are not its
// own.
void release_maps(list_head* maps, bool unmap)
{
    while (!list_empty(maps)) {
        zuv_user_map* map = container_of(maps->next, &zuv_user_map::link);
        list_del(&map->link);
        zuv_user_map_release(map, unmap);
    }
}

// ---------------------------------------------------------------------------
// Codes without a client.

s32 serve_pci_info(drm_dev* dev, const zuv_service_request* req)
{
    const zuv_pci_dev* pdev = to_pci_dev(dev->dev);
    zuv_pci_info_record rec = {};
    rec.bus = pdev->bus->number;
    // devfn packs the device number above three function bits: 0x1a gives device 3 and function 2.
    rec.device = static_cast<u8>(pdev->devfn >> 3);
    rec.function = static_cast<u8>(pdev->devfn & 7);
    rec.vendor = pdev->vendor;
    rec.device_id = pdev->device;
    rec.subsystem_vendor = pdev->subsystem_vendor;
    rec.subsystem_id = pdev->subsystem_device;
    rec.class_code = pdev->class_code;
    rec.revision = pdev->revision;
    return record_out(req, &rec, sizeof(rec));
}

s32 serve_desktop_info(const zuv_service_request* req)
{
    zuv_desktop_info_record rec = {};
    // Checked up front so that a request with no room for the answer fails before the desktop is
    // queried.
    if (!req->input || req->inp_size < sizeof(rec))
        return -EINVAL;
    int ret = kd_desktop_info(&rec);
    // The record goes out even if the query failed, zeroed where it was not filled in. A copy
    // error takes precedence over the query's result.
    int err = record_out(req, &rec, sizeof(rec));
    return err ? err : ret;
}

s32 serve_driver_version(drm_dev* dev, const zuv_service_request* req)
{
    zuv_driver_version_record rec = {};
    rec.major = dev->driver->major;
    rec.minor = dev->driver->minor;
    rec.patchlevel = dev->driver->patchlevel;
    // At most 15 characters; the record was zeroed, so the name ends.
    for (u32 i = 0; i + 1 < sizeof(rec.name) && dev->driver->name[i]; i++)
        rec.name[i] = dev->driver->name[i];
    return record_out(req, &rec, sizeof(rec));
}

s32 serve_client_release()
{
    // Takes the caller's client off the list together with its mappings in one locked step, then
    // unmaps them while still running in their process. No reference is taken, as the one dropped
    // at the end is the list's. A later request by the same process makes a new client.
    u32 key = cpu_read_cr3();
    zuv_drm_client* client = nullptr;
    list_head maps;
    list_init(&maps);
    {
        mutex_guard lock(&zuv_client_list_lock);
        for (list_head* l = client_list.next; l != &client_list; l = l->next) {
            zuv_drm_client* c = container_of(l, &zuv_drm_client::link);
            // A gone process's client on a key that came back is not the
            // caller's: its ranges must not be given back in this process.
            // The next request releases it without unmapping.
            if (c->cr3 == key && client_process_alive(c)) {
                client = c;
                break;
            }
        }
        if (!client)
            return -ENOENT;
        list_del(&client->link);
        // Emptying the client's own list matters: the final release would otherwise drop these
        // mappings without unmapping them.
        list_splice_init(&client->maps, &maps);
    }
    release_maps(&maps, true);
    client_put(client);
    return 0;
}

// ---------------------------------------------------------------------------
// Codes on a client.

s32 serve_bo_create(drm_dev* dev, zuv_drm_client* client, const zuv_service_request* req)
{
    zuv_bo_create_record rec;
    int ret = record_in(req, &rec, sizeof(rec));
    if (ret)
        return ret;
    // Pages counted without the sum that could wrap; a count beyond 32 bits
    // is refused rather than cut down.
    u64 pages = rec.size / page_size + (rec.size % page_size != 0);
    if (pages > 0xffffffffu)
        return -EINVAL;
    drm_dumb_create_args args = {};
    // Each row is one page, so the height is the page count. A size of 5000 gives 1 + 1 = 2 pages,
    // hence a buffer 1024 wide and 2 high.
    args.height = static_cast<u32>(pages);
    args.width = bo_create_width;
    args.bpp = bo_create_bpp;
    ret = drm_dumb_buffer_create(dev, &args, client->file);
    if (ret)
        return ret;
    // The program gets back the size really allocated, which may exceed what it asked for.
    rec.size = args.size;
    rec.handle = args.handle;
    return copy_to_user_checked(input_of(req), &rec, sizeof(rec));
}

struct handle_search {
    const drm_gem_obj* obj;
};

// A nonzero result ends the walk and becomes the result of idr_iterate, so the search stops at the
// first handle naming the object.
int names_object(int, void* ptr, void* data) { return ptr == static_cast<handle_search*>(data)->obj; }

s32 serve_gem_close(drm_dev* dev, zuv_drm_client* client, const zuv_service_request* req)
{
    drm_gem_close_args args;
    int ret = record_in(req, &args, sizeof(args));
    if (ret)
        return ret;
    // The reference taken here keeps the object alive past the close, so its address can still be
    // compared with handles and mappings and can't have been reused for another object.
    drm_gem_obj* obj = drm_gem_handle_to_object(client->file, args.handle);
    ret = drm_gem_close_ioctl(dev, &args, client->file);
    if (!ret && obj) {
        handle_search search = {obj};
        int still_named;
        {
            // The handle table must not change during the walk. A file can hold several handles to
            // one object, and the mappings stay as long as one of them remains.
            irq_lock_guard table;
            still_named = idr_iterate(&client->file->object_idr, names_object, &search);
        }
        if (!still_named) {
            list_head maps;
            list_init(&maps);
            // Limited to mappings with a release callback. Those without one, the pinned TTM
            // buffers, outlive the handle and go by code 62 or with the client.
            take_maps(client, &maps, [obj](const zuv_user_map* m) { return m->obj == obj && m->release; });
            release_maps(&maps, true);
        }
    }
    drm_gem_object_unref(obj);
    return ret;
}

s32 serve_bo_map_handle(drm_dev* dev, zuv_drm_client* client, const zuv_service_request* req)
{
    zuv_bo_map_handle_record rec;
    int ret = record_in(req, &rec, sizeof(rec));
    if (ret)
        return ret;
    if (rec.offset)
        return -EINVAL;
    drm_gem_obj* obj = drm_gem_handle_to_object(client->file, rec.handle);
    if (!obj)
        return -ENOENT;
    // The offset must exist before its address is read on the next line. The error is looked at
    // after the reference is dropped, so both outcomes share one unref; on failure the prepared
    // record is discarded.
    ret = drm_gem_offset_make(obj);
    zuv_bo_map_record map = {drm_vma_node_offset_addr(&obj->vma_node), rec.size, 0};
    drm_gem_object_unref(obj);
    if (ret)
        return ret;
    // From here the request is the same as mapping by offset, code 61, with the offset worked out
    // from the handle.
    ret = zuv_user_map_bo(dev->vma_offset_manager, client, &map);
    if (ret)
        return ret;
    rec.user_addr = map.user_addr;
    return copy_to_user_checked(input_of(req), &rec, sizeof(rec));
}

s32 serve_bo_map(drm_dev* dev, zuv_drm_client* client, const zuv_service_request* req)
{
    zuv_bo_map_record rec;
    int ret = record_in(req, &rec, sizeof(rec));
    if (ret)
        return ret;
    ret = zuv_user_map_bo(dev->vma_offset_manager, client, &rec);
    if (ret)
        return ret;
    return copy_to_user_checked(input_of(req), &rec, sizeof(rec));
}

s32 serve_bo_unmap(zuv_drm_client* client, const zuv_service_request* req)
{
    // The record is a bare 64-bit address. It must equal the start of a mapping; an address inside
    // one is not found, nor is one with bits above the low 32 set.
    u64 addr;
    int ret = record_in(req, &addr, sizeof(addr));
    if (ret)
        return ret;
    zuv_user_map* found = nullptr;
    {
        mutex_guard lock(&zuv_client_list_lock);
        for (list_head* l = client->maps.next; l != &client->maps; l = l->next) {
            zuv_user_map* map = container_of(l, &zuv_user_map::link);
            if (map->user_addr == addr) {
                found = map;
                // Unlinked under the lock, so of two threads unmapping the same address one gets
                // the mapping and the other -EINVAL.
                list_del(&map->link);
                break;
            }
        }
    }
    if (!found)
        return -EINVAL;
    zuv_user_map_release(found, true);
    return 0;
}

s32 serve_driver_ioctl(drm_dev* dev, zuv_drm_client* client, const zuv_service_request* req)
{
    u32 index = req->io_code - code_driver_ioctl_first;
    const drm_driver_desc* driver = dev->driver;
    // The range of codes may be wider than the driver's table, and the table may have gaps, so
    // both the index and the function pointer are checked before the row is used.
    if (index >= static_cast<u32>(driver->num_ioctls) || !driver->ioctls[index].func)
        return -EINVAL;
    const drm_ioctl_row& row = driver->ioctls[index];
    // The argument size comes from the row's command word, not from the program, whose buffer may
    // be longer but not shorter. An ioctl of size 0 needs no input at all.
    u32 size = drm_ioctl_size(row.cmd);
    if (size && (!req->input || req->inp_size < size))
        return -EINVAL;
    // Host clients are authenticated and never hold a master.
    int ret = drm_ioctl_permit(row.flags, client->file);
    if (ret)
        return ret;

    // Aligned to 8 because handlers read the buffer as records with 64-bit fields.
    alignas(8) u8 stack_buf[client_ioctl_stack_bytes];
    u8* buf = stack_buf;
    if (size > sizeof(stack_buf)) {
        buf = static_cast<u8*>(kmalloc(size, ALLOC_KERNEL));
        if (!buf)
            return -ENOMEM;
    }
    if (row.cmd & drm_ioctl_dir_in) {
        ret = copy_from_user_checked(buf, input_of(req), size);
        if (ret)
            goto out;
    } else {
        // An ioctl that takes no input starts from zeros, so bytes the handler leaves alone don't
        // carry old stack or heap contents to the program.
        memset(buf, 0, size);
    }
    ret = row.func(dev, buf, client->file);
    // Results are copied back even when the handler failed, as it may have updated the record. The
    // handler's error wins over a copy error.
    if (row.cmd & drm_ioctl_dir_out) {
        int err = copy_to_user_checked(input_of(req), buf, size);
        if (!ret)
            ret = err;
    }
out:
    if (buf != stack_buf)
        kfree(buf);
    return ret;
}

// For core ioctls whose record both goes in and comes back. Size is a template argument so the
// buffer can live on the stack at exactly the record's length.
template <u32 Size>
s32 serve_core_ioctl(drm_dev* dev, zuv_drm_client* client, const zuv_service_request* req, drm_ioctl_fn fn)
{
    alignas(8) u8 rec[Size];
    int ret = record_in(req, rec, Size);
    if (ret)
        return ret;
    ret = fn(dev, rec, client->file);
    int err = copy_to_user_checked(input_of(req), rec, Size);
    return ret ? ret : err;
}

// ---------------------------------------------------------------------------
// The window visibility mask.

struct mask_geometry {
    u32 rows;      // mask rows written
    u32 visible_w; // 0 when nothing is visible
    u32 visible_h;
};

// Whether [mask, mask + extent) of rows of pitch bytes, the last one
// last_len long, is caller memory.
bool mask_buffer_ok(u32 mask, u32 pitch, u32 rows, u32 last_len)
{
    // Without rows, rows - 1 below would wrap.
    if (!rows)
        return true;
    // Three rows of pitch 100 with a last length of 40 reach 2 * 100 + 40 = 240 bytes. The product
    // of two 32-bit values fits in 64 bits, and the limit below keeps the extent within 32 bits
    // for later arithmetic.
    u64 extent = u64{rows - 1} * pitch + last_len;
    return extent <= 0xffffffffu && zuv_user_range_ok(host_ptr(mask), static_cast<usize>(extent));
}

// Writes len bytes of the mask row, one per pixel from screen (sx, sy):
// 0xff where the window map gives the pixel to slot. Pixels off the screen
// or the map are not the caller's.
int write_mask_row(u8* user_row, u32 len, s64 sx, s64 sy, u32 slot, const host_display_record* disp)
{
    // The row is built in pieces so that user memory is written by the checked copy: 300 pixels go
    // out as 256 and then 44.
    u8 chunk[256];
    // A map pitch of 0 means the rows are as wide as the display.
    u32 map_pitch = disp->win_map_pitch ? disp->win_map_pitch : disp->width;
    const u8* map = static_cast<const u8*>(host_ptr(disp->win_map));
    for (u32 done = 0; done < len;) {
        u32 n = len - done < sizeof(chunk) ? len - done : sizeof(chunk);
        for (u32 i = 0; i < n; i++) {
            // Signed, because a window may hang off the left or top edge and give negative
            // coordinates.
            s64 x = sx + done + i;
            bool on_screen = x >= 0 && sy >= 0 && x < disp->width && sy < disp->height;
            u64 at = on_screen ? static_cast<u64>(sy) * map_pitch + static_cast<u64>(x) : 0;
            // The tests run left to right, and the map is read last, after the position is known
            // to be on screen and inside the map.
            chunk[i] = on_screen && disp->win_map && at < disp->win_map_size && map[at] == slot ? 0xff : 0;
        }
        int ret = copy_to_user_checked(user_row + done, chunk, n);
        if (ret)
            return ret;
        done += n;
    }
    return 0;
}

int zero_user(u8* user, u32 len)
{
    static constexpr u8 zeros[256] = {};
    for (u32 done = 0; done < len;) {
        u32 n = len - done < sizeof(zeros) ? len - done : sizeof(zeros);
        int ret = copy_to_user_checked(user + done, zeros, n);
        if (ret)
            return ret;
        done += n;
    }
    return 0;
}

s32 serve_window_mask(zuv_drm_client* client, const zuv_service_request* req)
{
    zuv_window_mask_record rec;
    int ret = record_in(req, &rec, sizeof(rec));
    if (ret)
        return ret;
    host_display_record* disp = GetDisplay();
    // The mask keeps this within window_map_seen. The same value is what the window map holds for
    // pixels owned by the caller.
    u32 slot = (GetCurrSlot() >> 8) & 0xff;
    // Pitch being at least the width is relied on below: the visible width never exceeds the
    // width, so pitch minus visible width can't wrap.
    if (!disp || !rec.mask || rec.pitch < rec.width)
        return -EINVAL;
    // Nothing changed since this slot's last visible mask, so the program's buffer is still
    // current and is left alone. A full request skips this shortcut.
    if (!rec.full && disp->mask_seqno == window_map_seen[slot])
        return 0;

    // The wait comes before the window's position is read, so the mask reflects the window as it
    // is once the object's pending work is done.
    if (drm_gem_obj* obj = drm_gem_handle_to_object(client->file, rec.handle)) {
        (void)dma_resv_wait_jiffies(obj->resv, true, false, ZUV_MAX_SCHEDULE_TIMEOUT);
        drm_gem_object_unref(obj);
    }

    host_rect r;
    GetWindowRect(&r);
    // 64-bit sums of 32-bit values cannot overflow.
    s64 win_right = s64{r.right} + 1, win_bottom = s64{r.bottom} + 1;
    s64 abs_left = s64{r.left} + rec.x, abs_top = s64{r.top} + rec.y;
    // Saved because the record's height is overwritten with the visible height below, while a full
    // mask still covers the rows asked for.
    u32 wanted_h = rec.height;
    u32 vis_w = 0, vis_h = 0;
    if (rec.x < win_right - r.left && rec.y < win_bottom - r.top) {
        // Clips to the window. With left 100, right 499, x 350 and width 100, the area starts at
        // 450 and would end at 550; it is cut at 500, so 50 pixels are visible.
        s64 right = abs_left + rec.width < win_right ? abs_left + rec.width : win_right;
        s64 bottom = abs_top + rec.height < win_bottom ? abs_top + rec.height : win_bottom;
        vis_w = static_cast<u32>(right - abs_left);
        vis_h = static_cast<u32>(bottom - abs_top);
        rec.width = vis_w;
        rec.height = vis_h;
        ret = copy_to_user_checked(input_of(req), &rec, sizeof(rec));
        if (ret)
            return ret;
    }
    bool visible = vis_w && vis_h;

    // The whole extent written must be the caller's before any of it is.
    u8* mask = static_cast<u8*>(host_ptr(rec.mask));
    // Rows without a byte (no pitch, so no width either) write nothing,
    // however many the record names.
    u32 rows = !rec.pitch ? 0 : rec.full ? wanted_h : visible ? vis_h : 0;
    // A full mask fills each row to the pitch; otherwise bytes past the visible width are left
    // untouched, including after the last row.
    u32 last_len = rec.full ? rec.pitch : vis_w;
    if (!mask_buffer_ok(rec.mask, rec.pitch, rows, last_len))
        return -EFAULT;
    // Can't wrap in 32 bits: mask_buffer_ok has already refused a larger extent. The same bound
    // holds for the row offsets in the loop.
    u32 extent = rows ? (rows - 1) * rec.pitch + last_len : 0;

    // Noted before the map is read, so a change during the copy leaves the counter different and
    // the next request builds the mask again.
    if (visible)
        window_map_seen[slot] = disp->mask_seqno;
    for (u32 row = 0; row < rows; row++) {
        u8* user_row = mask + row * rec.pitch;
        if (visible && row < vis_h) {
            ret = write_mask_row(user_row, vis_w, abs_left, abs_top + row, slot, disp);
            if (!ret && rec.full)
                ret = zero_user(user_row + vis_w, rec.pitch - vis_w);
        } else {
            // Reached in full mode alone, for rows below the visible part or for all rows when
            // nothing is visible.
            ret = zero_user(user_row, rec.pitch);
        }
        if (ret)
            return ret;
    }
    if (extent)
        drm_cache_flush_range(mask, extent);
    // 1 tells the program that no part of the area lies in its window; 0 covers both a written
    // mask and an unchanged one.
    return visible ? 0 : 1;
}

s32 serve_on_client(drm_dev* dev, zuv_drm_client* client, const zuv_service_request* req)
{
    u32 code = req->io_code;
    // Tested ahead of the switch, since the driver codes are a range looked up in a table.
    if (code >= code_driver_ioctl_first && code <= code_driver_ioctl_last)
        return serve_driver_ioctl(dev, client, req);
    switch (code) {
    case code_bo_create:
        return serve_bo_create(dev, client, req);
    case code_gem_close:
        return serve_gem_close(dev, client, req);
    case code_gem_flink:
        return serve_core_ioctl<sizeof(drm_gem_flink_args)>(dev, client, req, drm_gem_flink_ioctl);
    case code_gem_open:
        return serve_core_ioctl<sizeof(drm_gem_open_args)>(dev, client, req, drm_gem_open_ioctl);
    case code_bo_map_handle:
        return serve_bo_map_handle(dev, client, req);
    case code_window_mask:
        return serve_window_mask(client, req);
    case code_bo_map:
        return serve_bo_map(dev, client, req);
    case code_bo_unmap:
        return serve_bo_unmap(client, req);
    case code_dumb_create:
        return serve_core_ioctl<sizeof(drm_dumb_create_args)>(dev, client, req, drm_mode_create_dumb_ioctl);
    case code_dumb_map:
        return serve_core_ioctl<sizeof(drm_dumb_map_args)>(dev, client, req, drm_mode_map_dumb_ioctl);
    case code_dumb_destroy:
        return serve_core_ioctl<sizeof(drm_dumb_destroy_args)>(dev, client, req, drm_mode_destroy_dumb_ioctl);
    default:
        return -EINVAL;
    }
}

}  // namespace

bool zuv_client_code_accepted(u32 code)
{
    // The filter can add codes outside the built-in ranges as well as claim codes within them.
    if (zuv_request_filter_hook && zuv_request_filter_hook(code))
        return true;
    return (code >= code_pci_info && code <= code_gem_open) || code == code_bo_map_handle ||
           code == code_desktop_info || code == code_window_mask ||
           (code >= code_hook59 && code <= code_driver_ioctl_last) ||
           (code >= code_dumb_create && code <= code_dumb_destroy);
}

s32 zuv_drm_client_request(drm_dev* dev, const zuv_service_request* req)
{
    u32 code = req->io_code;
    // A claimed code may come without input; the handler then receives a null pointer. Codes from
    // 64 up are checked later against their own record size.
    bool claimed = zuv_request_filter_hook && zuv_request_filter_hook(code);
    if (!claimed && !req->input && code <= code_driver_version && code != code_hook59 &&
        code != code_client_release)
        return -EINVAL;

    // These codes are answered before the client lookup, so they create no client, and the
    // driver's handler does not see them even if its filter claims them.
    switch (code) {
    case code_pci_info:
        return serve_pci_info(dev, req);
    case code_desktop_info:
        return serve_desktop_info(req);
    case code_hook59:
        if (zuv_code59_hook)
            zuv_code59_hook(dev);
        return 0;
    case code_client_release:
        return serve_client_release();
    case code_driver_version:
        return serve_driver_version(dev, req);
    default:
        break;
    }

    list_head gone;
    list_init(&gone);
    zuv_drm_client* client = client_for_caller(dev, &gone);
    // Done before the check for a missing client, so dead clients are released even when a new one
    // can't be made.
    release_gone(&gone);
    if (!client)
        return -ENOMEM;

    s32 ret = zuv_request_not_handled;
    // Called without a null check: a filter that claims codes must be installed together with a
    // handler.
    if (claimed)
        ret = zuv_request_handler_hook(dev, client->file, code, input_of(req));
    // Unclaimed codes arrive with the initial value and claimed ones the handler declined with its
    // answer, so both fall through to the built-in codes.
    if (ret == zuv_request_not_handled)
        ret = serve_on_client(dev, client, req);
    client_put(client);
    return ret;
}

zuv_drm_client* zuv_client_of_file_locked(const drm_file_priv* file)
{
    // Takes no reference, so the result is good only while the caller keeps holding the lock.
    for (list_head* l = client_list.next; l != &client_list; l = l->next) {
        zuv_drm_client* c = container_of(l, &zuv_drm_client::link);
        if (c->file == file)
            return c;
    }
    return nullptr;
}

void zuv_drm_client_release(zuv_drm_client* client)
{
    // No lock is needed: with the last reference gone the client is off the list and no request
    // uses it. The list is already empty if code 60 took the mappings.
    release_maps(&client->maps, false);
    drm_file_destroy(client->file);
    kfree(client);
}

}  // namespace vmod
