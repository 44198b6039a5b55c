// The hardware cursor: the host's cursor hooks, the cursor images in dumb
// buffers of the desktop client, and the work that programs the cursor.
#include <vyra515/zuv_cursor.h>

#include <drm/drm_cache.h>
#include <drm/drm_dumb_buffers.h>
#include <drm/drm_gem.h>
#include <drm/drm_plane.h>
#include <vantu/errno.h>
#include <vantu/kthread.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/ratelimit.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vyra515/zuv_desktop.h>
#include <vyra515/zuv_driver.h>
#include <vyra515/zuv_glue.h>

namespace vmod {

// Gives each host cursor a scaled copy of its image in a dumb buffer and moves the host's cursor
// from software drawing to cursor requests. kc_cursor_setup runs after each mode set: the first
// successful run converts the cursors and replaces the host's function words, later ones rebuild
// images for a new stretch. The hooks leave the wanted buffer and position in kc, and
// zuv_cursor_work turns them into a request. The hooks and the work exchange these fields with
// interrupts off; kc.lock covers only code that may sleep.
zuv_cursor_state kc;

namespace {

constexpr u32 curs_image_side = 32;  // the host's cursor images
constexpr u32 curs_max_scaled = 128;
constexpr u32 curs_small_buffer = 64;
constexpr u32 curs_large_buffer = 128;
constexpr u32 curs_bpp = 32;
constexpr u32 curs_alpha_shift = 24;
constexpr u32 curs_opaque = 0xff000000u;

ratelimit_window curs_update_window = ratelimit_default_window;

// The destroy hook's code word doubles as the mark of a converted cursor: kc_cursor_create writes
// it into the record and curs_buffer_of compares against it.
u32 curs_destroy_word()
{
    host_cursor_destroy_fn destroy = kc_cursor_destroy_hook;
    return host_code_word(destroy);
}

// The buffer of a cursor the driver converted, else none: a cursor the
// host keeps drawing itself leaves the word to the host.
zuv_cursor_buffer* curs_buffer_of(const host_cursor_record* cursor)
{
    if (!cursor || cursor->destroy != curs_destroy_word())
        return nullptr;
    return host_ptr_as<zuv_cursor_buffer>(cursor->driver_word);
}

void curs_queue() { queue_work_item(WORK_CPU_ANY, kc.wq, &kc.work); }

// The host's cursors in list order: fn(cursor) for each.
template <typename F>
void curs_for_each_host_cursor(host_display_record* display, F&& fn)
{
    host_addr_t head = host_addr(&display->cursor_list_next);
    // The list is circular through the display record, so the walk ends when it is back at the
    // head; a null link ends it too.
    for (host_addr_t link = display->cursor_list_next; link && link != head;) {
        auto* cursor = host_ptr_as<host_cursor_record>(link - offsetof(host_cursor_record, next));
        link = cursor->next;  // the cursor may be rebuilt, not unlinked, by fn
        fn(cursor);
    }
}

// Rounds up, so that no last column or row is lost: at mode 1920 and framebuffer 1097, 32 * 1920 /
// 1097 is just over 56 and gives 57. Larger results are cut to 128.
u32 curs_scaled_side(s32 mode, s32 fb)
{
    u64 side = (u64{curs_image_side} * static_cast<u32>(mode) + static_cast<u32>(fb) - 1) / static_cast<u32>(fb);
    return side < curs_max_scaled ? static_cast<u32>(side) : curs_max_scaled;
}

// The desktop's stretch: mode and framebuffer sizes (1, 1, 1, 1 unstretched).
struct curs_geometry {
    s32 mw, mh, fw, fh;
};

// Row r, column c of the buffer: the image scaled by the stretch, its
// alpha made all or nothing.
void curs_fill(u8* dst, u32 pitch, u32 size, const u32* image, const curs_geometry& g)
{
    u32 mw = static_cast<u32>(g.mw), mh = static_cast<u32>(g.mh);
    u32 fw = static_cast<u32>(g.fw), fh = static_cast<u32>(g.fh);
    u32 w = curs_scaled_side(g.mw, g.fw), h = curs_scaled_side(g.mh, g.fh);
    for (u32 r = 0; r < size; r++) {
        auto* row = reinterpret_cast<u32*>(dst + usize{r} * pitch);
        for (u32 c = 0; c < size; c++) {
            u32 pixel = 0;
            if (r < h && c < w) {
                // Maps each buffer pixel back to the nearest lower image pixel. As r is below h,
                // the rounded-up side, the index stays within the image: column 56 at 1920 to 1097
                // reads 56 * 1097 / 1920 = 31, the last one.
                u32 sy = static_cast<u32>(u64{r} * fh / mh);
                u32 sx = static_cast<u32>(u64{c} * fw / mw);
                u32 src = image[sy * curs_image_side + sx];
                // A pixel with nonzero alpha becomes fully opaque, one with zero alpha becomes 0
                // in its colour bits too.
                pixel = src >> curs_alpha_shift ? src | curs_opaque : 0;
            }
            row[c] = pixel;
        }
    }
}

void HOSTCALL curs_nothing2(s32, s32) {}
void HOSTCALL curs_nothing() {}

s32 curs_create_call(void* cursor) { return kc_cursor_create(static_cast<host_cursor_record*>(cursor)); }

void curs_store_geometry()
{
    kd_mode_geometry(&kc.mode_width, &kc.mode_height, &kc.fb_width, &kc.fb_height);
}

// Every converted cursor gets an image for the new stretch; a cursor whose
// image cannot be built keeps its old one.
void curs_rebuild(drm_file_priv* file)
{
    curs_for_each_host_cursor(kc.display, [file](host_cursor_record* cursor) {
        zuv_cursor_buffer* old = curs_buffer_of(cursor);
        if (!old)
            return;
        // Built before interrupts go off, because it allocates and takes a mutex.
        zuv_cursor_buffer* fresh = kc_cursor_image_build(host_ptr_as<const u32>(cursor->image), file);
        if (IS_ERR(fresh))
            return;
        // The record, the pending buffer and the free list change in one step, so a hook cannot
        // pick up the old buffer after it was retired. If the old one is still shown, the work
        // leaves it on the list until the new one is programmed.
        irq_lock_guard off;
        cursor->driver_word = host_addr(fresh);
        if (kc.pending == old)
            kc.pending = fresh;
        list_add_tail(&old->free_link, &kc.free_list);
    });
}

// The first set-up: the queue, the state, every host cursor converted, and
// the host's hooks taken over.
void curs_take_over(drm_dev* dev)
{
    curs_store_geometry();
    kc.wq = workqueue_create("kcursor", WQ_ORDERED, 1);
    if (!kc.wq)
        return;  // the host keeps its software cursor
    host_display_record* display = GetDisplay();
    if (!display)
        return;
    // The device and the lock must be in place before the loop below, since kc_cursor_image_build
    // uses both.
    kc.dev = dev;
    mutex_setup(&kc.lock, "kc.lock", nullptr);
    work_item_setup(&kc.work, zuv_cursor_work);
    list_init(&kc.free_list);
    // A failed conversion is ignored: the cursor keeps its own destroy word, and curs_buffer_of
    // finds no buffer for it.
    curs_for_each_host_cursor(display, [](host_cursor_record* cursor) {
        if (!curs_buffer_of(cursor))
            (void)kc_cursor_create(cursor);
    });
    // The position comes packed, x in the upper half and y in the lower: 0x02800168 is 640, 360.
    u32 mouse = host_mouse_position();
    s32 mouse_x = static_cast<s32>(mouse >> 16), mouse_y = static_cast<s32>(mouse & 0xffff);

    {
        // The host's own restore function must run before its word is overwritten below, and
        // interrupts stay off so that nothing on this processor uses a half-replaced set of hooks.
        irq_lock_guard off;
        if (auto restore = host_code_fn<host_restore_cursor_fn>(display->restore_cursor))
            restore(0, 0);
        // Typed as the host calls them, so that a convention that differs
        // does not compile.
        host_cursor_create_fn create = kc_cursor_create_hook;
        host_cursor_select_fn select = kc_cursor_set_hook;
        host_cursor_move_fn move = kc_cursor_move_hook;
        host_restore_cursor_fn restore_none = curs_nothing2;
        host_void_fn mouse_none = curs_nothing;
        display->create_cursor = host_code_word(create);
        display->select_cursor = host_code_word(select);
        display->move_cursor = host_code_word(move);
        display->show_cursor = 0;
        display->restore_cursor = host_code_word(restore_none);
        display->disable_mouse = host_code_word(mouse_none);
        // Set together with the hooks, because kc_cursor_set_hook follows this pointer without a
        // check. It also tells kc_cursor_setup that the takeover is done; while it is null, the
        // next mode set tries again.
        kc.display = display;
    }
    // Queueing may start the queue's worker: not with interrupts off.
    if (display->cursor)
        kc_cursor_move_hook(host_ptr_as<host_cursor_record>(display->cursor), mouse_x, mouse_y);
    zuv_printk(KERN_INFO "vyra515: hardware cursor\n");
}

}  // namespace

void kc_cursor_setup(drm_dev* dev)
{
    if (!kc.display) {
        curs_take_over(dev);
        return;
    }
    s32 mw, mh, fw, fh;
    kd_mode_geometry(&mw, &mh, &fw, &fh);
    // Compares the ratios by cross products, without division: going from 1920 over 1280 to 2880
    // over 1920 gives 2880 * 1280 = 1920 * 1920, so the images still fit and are kept.
    bool same_stretch = s64{mw} * kc.fb_width == s64{kc.mode_width} * fw &&
                        s64{mh} * kc.fb_height == s64{kc.mode_height} * fh;
    if (!same_stretch) {
        curs_store_geometry();
        if (drm_file_priv* file = kd_client_file())
            curs_rebuild(file);
    }
    // Without this the work would send only a move when the pending buffer is the one already
    // shown, and the new mode would not be given the cursor image.
    kc.force = true;
    curs_queue();
}

void kc_install_modeset_hook()
{
    zuv_modeset_done_hook = kc_cursor_setup;
}

s32 HOSTCALL kc_cursor_create_hook(host_cursor_record* cursor)
{
    return zuv_run_on_big_stack(curs_create_call, cursor);
}

host_cursor_record* HOSTCALL kc_cursor_set_hook(host_cursor_record* cursor)
{
    host_display_record* display = kc.display;
    host_addr_t previous;
    {
        // The host's current cursor and the pending buffer change together. A null cursor makes
        // pending none, which the work sends as handle 0.
        irq_lock_guard off;
        previous = display->cursor;
        display->cursor = cursor ? host_addr(cursor) : 0;
        kc.pending = curs_buffer_of(cursor);
    }
    curs_queue();
    return host_ptr_as<host_cursor_record>(previous);
}

void HOSTCALL kc_cursor_move_hook(host_cursor_record* cursor, s32 x, s32 y)
{
    {
        irq_lock_guard off;
        kc.pending = curs_buffer_of(cursor);
        // The request places the image's top left corner, so the hot spot is taken off: the mouse
        // at 100 with a hot spot of 4 puts the image at 96.
        kc.x = cursor ? x - cursor->hot_x : x;
        kc.y = cursor ? y - cursor->hot_y : y;
    }
    curs_queue();
}

void HOSTCALL kc_cursor_destroy_hook(host_cursor_record* cursor)
{
    {
        // The buffer is only listed here, since destroying it can sleep and it may still be on
        // screen. It stays listed until a later set, move or mode set queues the work.
        irq_lock_guard off;
        if (zuv_cursor_buffer* buffer = curs_buffer_of(cursor))
            list_add_tail(&buffer->free_link, &kc.free_list);
        // With the word cleared, a second call finds no buffer and cannot list the same one twice.
        cursor->driver_word = 0;
    }
    if (auto destroy = host_code_fn<host_cursor_destroy_fn>(kc.host_destroy))
        destroy(cursor);
}

// Returns 0 without converting when there is no client file yet. On an error the destroy word is
// untouched, so the cursor does not count as converted.
int kc_cursor_create(host_cursor_record* cursor)
{
    cursor->driver_word = 0;
    drm_file_priv* file = kd_client_file();
    if (!file)
        return 0;  // the host draws it
    zuv_cursor_buffer* buffer = kc_cursor_image_build(host_ptr_as<const u32>(cursor->image), file);
    if (IS_ERR(buffer))
        return static_cast<int>(PTR_ERR(buffer));
    u32 own_destroy = curs_destroy_word();
    // Remembers the host's function from the first converted cursor. The driver's own word must
    // not be stored here, or kc_cursor_destroy_hook would call itself without end.
    if (!kc.host_destroy && cursor->destroy != own_destroy)
        kc.host_destroy = cursor->destroy;
    // The destroy word is written last, when the driver word already holds the buffer it vouches
    // for.
    cursor->driver_word = host_addr(buffer);
    cursor->destroy = own_destroy;
    return 0;
}

zuv_cursor_buffer* kc_cursor_image_build(const u32* image, drm_file_priv* file)
{
    curs_geometry g;
    kd_mode_geometry(&g.mw, &g.mh, &g.fw, &g.fh);
    u32 w = curs_scaled_side(g.mw, g.fw), h = curs_scaled_side(g.mh, g.fh);
    // The longer side decides: 57 fits the 64 pixel buffer, 72 needs the 128 pixel one. The unused
    // rest is filled with transparent pixels.
    u32 size = (w > h ? w : h) > curs_small_buffer ? curs_large_buffer : curs_small_buffer;

    auto* buffer = static_cast<zuv_cursor_buffer*>(kzalloc(sizeof(zuv_cursor_buffer), ALLOC_KERNEL));
    if (!buffer)
        return ERR_PTR<zuv_cursor_buffer>(-ENOMEM);
    drm_dev* dev = kc.dev;
    mutex_guard lock(&kc.lock);
    drm_dumb_create_args args = {size, size, curs_bpp, 0, 0, 0, 0};
    int ret = drm_dumb_buffer_create(dev, &args, file);
    if (ret) {
        kfree(buffer);
        return ERR_PTR<zuv_cursor_buffer>(ret);
    }
    drm_gem_obj* obj = drm_gem_handle_to_object(file, args.handle);
    drm_kernel_map map = {};
    ret = obj ? zuv_gem_kernel_map(obj, &map) : -ENOENT;
    if (ret) {
        // Undoes in reverse: the reference from the lookup goes first, then the handle, which
        // releases the dumb buffer itself.
        drm_gem_object_unref(obj);
        (void)drm_dumb_buffer_destroy(dev, args.handle, file);
        kfree(buffer);
        return ERR_PTR<zuv_cursor_buffer>(ret);
    }
    curs_fill(static_cast<u8*>(map.vaddr), args.pitch, size, image, g);
    // The pixels were written through the processor's cache, and the display reads memory, so they
    // are flushed before the buffer can be shown.
    zuv_clflush_range(map.vaddr, usize{args.pitch} * size);
    zuv_gem_kernel_unmap(obj, &map);
    // The handle in the client's file keeps the object alive from here on, so only the handle is
    // stored.
    drm_gem_object_unref(obj);
    buffer->handle = args.handle;
    buffer->size = size;
    list_init(&buffer->free_link);
    return buffer;
}

void zuv_cursor_work(work_item*)
{
    drm_file_priv* file = kd_client_file();
    if (!file)
        return;
    mutex_guard lock(&kc.lock);
    // Without a CRTC nothing is programmed or freed; the pending state stays in kc for the next
    // run.
    u32 crtc_id = kd_output_crtc_id();
    if (!crtc_id)
        return;

    s32 mw, mh, fw, fh;
    kd_mode_geometry(&mw, &mh, &fw, &fh);
    zuv_cursor_buffer* pending;
    drm_mode_cursor2_arg req = {};
    {
        irq_lock_guard off;
        pending = kc.pending;
        // Turns framebuffer pixels into mode pixels: x 640 at mode 1920 over framebuffer 1280
        // becomes 960. Copied with interrupts off so that x, y and the buffer are not read halfway
        // through a hook.
        req.x = static_cast<s32>(s64{kc.x} * mw / fw);
        req.y = static_cast<s32>(s64{kc.y} * mh / fh);
    }
    req.crtc_id = crtc_id;
    bool change = pending != kc.shown || kc.force;
    if (change) {
        req.flags = DRM_MODE_CURSOR_BO | DRM_MODE_CURSOR_MOVE;
        req.handle = pending ? pending->handle : 0;
        req.width = req.height = pending ? pending->size : 0;
    } else {
        req.flags = DRM_MODE_CURSOR_MOVE;
    }
    int ret = drm_crtc_cursor_request(kc.dev, &req, file);
    if (ret) {
        if (ratelimit_allow(&curs_update_window, "zuv_cursor_work"))
            zuv_printk(KERN_INFO "vyra515: cursor update: %d\n", ret);
    } else if (change) {
        // Recorded only on success. After a failure the buffer still differs from shown, or force
        // is still set, so the next run sends it again.
        kc.shown = pending;
        kc.force = false;
    }

    // Buffers are moved to a private list with interrupts off and destroyed afterwards with them
    // on, as the destruction may sleep.
    list_head gone;
    list_init(&gone);
    {
        irq_lock_guard off;
        for (list_head *l = kc.free_list.next, *n = l->next; l != &kc.free_list; l = n, n = l->next) {
            zuv_cursor_buffer* buffer = container_of(l, &zuv_cursor_buffer::free_link);
            // A skipped buffer stays on the free list and is looked at again on the next run.
            if (buffer == kc.shown || buffer == kc.pending)
                continue;
            list_del(&buffer->free_link);
            list_add_tail(&buffer->free_link, &gone);
        }
    }
    while (!list_empty(&gone)) {
        zuv_cursor_buffer* buffer = container_of(gone.next, &zuv_cursor_buffer::free_link);
        list_del(&buffer->free_link);
        (void)drm_dumb_buffer_destroy(kc.dev, buffer->handle, file);
        kfree(buffer);
    }
}

}  // namespace vmod
