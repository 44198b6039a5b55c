// The desktop: the host's framebuffer window, parking and restoring the
// host's screen, the takeover, desktop mode sets, scale changes and the
// desktop's answers to the service and the cursor.
#include <vyra515/zuv_desktop.h>

#include <drm/drm_atomic.h>
#include <drm/drm_auth.h>
#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_encoder.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_gem.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/fpu.h>
#include <vantu/idr.h>
#include <vantu/kthread.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vyra515/zuv_client.h>
#include <vyra515/zuv_driver.h>

namespace vmod {

// Moves the host's screen onto a DRM framebuffer and keeps it there through later mode and scale
// changes. The host draws through a fixed window of page tables, which point first at parked
// memory and later at the pages of the current framebuffer. A mode set runs through a desk_plan:
// choose output, mode and size, build the buffer and collect its pages, commit, and only then
// switch the window and the host's records. The results live in kd, which the cursor code and the
// service read. kd_takeover comes before any other mode set, and later ones hold kd.lock.
zuv_desktop kd;

namespace {

constexpr u32 desk_page_size = host_page_size;
constexpr u32 desk_page_frame = ~(desk_page_size - 1);
constexpr u32 desk_large_frame = 0xffc00000u;
// Every window entry: present, writable, user.
constexpr u32 desk_entry_bits = host_pg_present | host_pg_write | host_pg_user;
// What an I/O-memory framebuffer's entries add: write-combined.
constexpr u32 desk_iomem_attributes = host_pg_write_through;
// Scales are percentages; 100 and anything below count as no scaling and are kept as 0.
constexpr u32 desk_unscaled = 100;

// ---------------------------------------------------------------------------
// The window.

u32* desk_entry(u32 page) { return &kd.tables[page / kd_table_entries][page % kd_table_entries]; }

// Idempotent: the record, the dummy page and eight page tables that map
// nothing but the dummy page.
int kd_window_setup()
{
    // The record is stored in kd last, so its presence means the whole window exists. Both parking
    // and the takeover call this.
    if (kd.host_fb)
        return 0;
    auto* rec = static_cast<host_framebuffer_record*>(kzalloc(sizeof(host_framebuffer_record), ALLOC_KERNEL));
    u32 dummy = rec ? AllocPage() : 0;
    u32* tables[kd_window_tables] = {};
    u32 made = 0;
    if (dummy) {
        for (; made < kd_window_tables; made++) {
            tables[made] = static_cast<u32*>(get_zeroed_page_addr(ALLOC_KERNEL));
            if (!tables[made])
                break;
        }
    }
    // A single path undoes every failure: without the record or the dummy page the table loop
    // never ran and made is still 0.
    if (made < kd_window_tables) {
        for (u32 t = 0; t < made; t++)
            pages_free_by_addr(tables[t], 0);
        if (dummy)
            FreePage(dummy);
        kfree(rec);
        return -ENOMEM;
    }
    for (u32 t = 0; t < kd_window_tables; t++) {
        // Each entry is present from the start, so an access past the framebuffer's end lands in
        // the dummy page instead of faulting.
        for (u32 i = 0; i < kd_table_entries; i++)
            tables[t][i] = dummy | desk_entry_bits;
        kd.tables[t] = tables[t];
        rec->pde[t] = static_cast<u32>(zuv_virt_to_phys(tables[t])) | desk_entry_bits;
    }
    kd.dummy_page = dummy;
    kd.host_fb = rec;
    return 0;
}

// Points the window's first count entries at the pages (an address of 0
// takes the dummy page) and the rest at the dummy page.
void desk_window_fill(const u32* pages, u32 count, u32 attributes)
{
    // Runs over the whole window, not just count entries, so that no page of an earlier, larger
    // buffer stays mapped.
    for (u32 page = 0; page < kd_window_pages; page++) {
        u32 addr = page < count ? pages[page] & desk_page_frame : 0;
        *desk_entry(page) = addr ? addr | attributes | desk_entry_bits : kd.dummy_page | desk_entry_bits;
    }
}

// The window must already point elsewhere, as both callers see to by refilling it first. With
// nothing parked it does nothing.
void kd_free_parked_pages()
{
    for (u32 i = 0; i < kd.parked_count; i++)
        FreePage(kd.parked_pages[i]);
    kfree(kd.parked_pages);
    kd.parked_pages = nullptr;
    kd.parked_count = 0;
}

// ---------------------------------------------------------------------------
// Modes and outputs.

bool desk_mode_fits(const drm_kms_mode* mode)
{
    return mode->hdisplay <= kd_max_width && mode->vdisplay <= kd_max_height;
}

bool desk_is_panel(const drm_kms_connector* connector)
{
    return connector->connector_type == DRM_MODE_CONNECTOR_eDP || connector->connector_type == DRM_MODE_CONNECTOR_LVDS;
}

// The first mode set with a mode and a connector whose first connector is
// a built-in panel, else the first with a mode and a connector.
drm_kms_client_modeset* desk_choose_output(drm_kms_client* client)
{
    drm_kms_client_modeset* first = nullptr;
    // The client's array of mode sets ends at the entry without a CRTC; the other loops over it
    // rely on the same end mark.
    for (drm_kms_client_modeset* set = client->modesets; set->crtc; set++) {
        if (!set->mode || !set->num_connectors)
            continue;
        if (desk_is_panel(set->connectors[0]))
            return set;
        if (!first)
            first = set;
    }
    return first;
}

void desk_set_connector(drm_kms_connector* connector)
{
    if (kd.connector == connector)
        return;
    // The new reference is taken before the old one is dropped, so kd.connector stays valid when
    // the client's mode sets let go of their connectors.
    drm_mode_object_ref(&connector->base);
    drm_kms_connector* old = kd.connector;
    kd.connector = connector;
    if (old)
        drm_mode_object_unref(&old->base);
}

// Puts a copy of the mode into the mode set in place of its own.
int desk_replace_mode(drm_kms_client_modeset* set, const drm_kms_mode* mode)
{
    // A copy, because the mode belongs to the connector's list while the mode set frees its own.
    // It is made before the old one is freed, so that running out of memory leaves the set as it
    // was.
    drm_kms_mode* copy = drm_mode_duplicate(kd.dev, mode);
    if (!copy)
        return -ENOMEM;
    drm_mode_free(kd.dev, set->mode);
    set->mode = copy;
    return 0;
}

// A requested size must be offered exactly, with a refresh of 0 matching any rate: 1920, 1080, 0
// takes the first 1920x1080 in the list. With no size the probed mode stays, unless it is too
// large for the desktop's limits.
int desk_choose_mode(drm_kms_client_modeset* set, drm_kms_connector* connector, s32 width, s32 height, s32 refresh)
{
    // Keeps the connector's mode list from changing while it is walked.
    mutex_guard config(&kd.dev->mode_config.mutex);
    if (width && height) {
        for (drm_kms_mode* mode : drm_list_entries(&connector->modes, &drm_kms_mode::head))
            if (mode->hdisplay == width && mode->vdisplay == height &&
                (!refresh || drm_mode_refresh_hz(mode) == refresh) && desk_mode_fits(mode))
                return desk_replace_mode(set, mode);
        drm_error_print("zuv: %dx%d@%d not offered by %s\n", width, height, refresh, connector->name);
        return -EINVAL;
    }
    if (desk_mode_fits(set->mode))
        return 0;
    for (drm_kms_mode* mode : drm_list_entries(&connector->modes, &drm_kms_mode::head))
        if (desk_mode_fits(mode))
            return desk_replace_mode(set, mode);
    return 0;  // nothing smaller: the probed mode as it is
}

s64 desk_abs(s64 v) { return v < 0 ? -v : v; }

// Puts the smaller mode for the scale into the mode set; false when there
// is none or it cannot be copied.
bool kd_apply_scaled_mode(drm_kms_client_modeset* set, s32 width, s32 height, s32 refresh, s32* out_width,
                          s32* out_height)
{
    // Held over both the choice and the copy, because the chosen mode is still an entry of the
    // connector's list. The output sizes are written only on success, so callers can preset them
    // to the native size.
    mutex_guard config(&kd.dev->mode_config.mutex);
    const drm_kms_mode* mode = kd_pick_scaled_mode(width, height, refresh);
    if (!mode || desk_replace_mode(set, mode))
        return false;
    *out_width = set->mode->hdisplay;
    *out_height = set->mode->vdisplay;
    return true;
}

// The CRTC of the desktop connector's current state, else with
// with_encoder that of its encoder; null when none. The connection mutex
// keeps the state from being swapped and freed meanwhile.
drm_kms_crtc* desk_connector_crtc(bool with_encoder)
{
    drm_kms_connector* connector = kd.connector;
    if (!connector)
        return nullptr;
    drm_kms_lock* lock = &kd.dev->mode_config.connection_mutex;
    (void)drm_modeset_take_lock(lock, nullptr);
    drm_kms_crtc* crtc = connector->state ? connector->state->crtc : nullptr;
    // Falls back to the encoder's link when the connector has no state or its state names no CRTC.
    if (!crtc && with_encoder && connector->encoder)
        crtc = connector->encoder->crtc;
    drm_modeset_release_lock(lock);
    return crtc;
}

// ---------------------------------------------------------------------------
// One mode set.

struct desk_plan {
    // Points into the client's array, which stays the owner.
    drm_kms_client_modeset* set;
    drm_kms_connector* connector;
    s32 mode_width;  // native, before scaling
    s32 mode_height;
    // Equal to the mode size unless stretched or scaled made it smaller.
    s32 fb_width;
    s32 fb_height;
    s32 refresh;
    // Stretched keeps the native mode and lets the plane enlarge a smaller framebuffer; scaled
    // sets a smaller mode of the same size as the framebuffer. At most one of the two holds at the
    // commit.
    bool stretched;
    bool scaled;
    // Belongs to the plan until desk_switch_host makes it kd.fb; each failure before that must
    // drop it.
    drm_kms_client_buffer* buffer;
    u32* pages;  // the buffer's physical pages, collected before the commit
    u32 page_count;
    // Extra page table bits for the window entries, such as write-combining for I/O memory.
    u32 attributes;
};

void desk_plan_drop_buffer(desk_plan* plan)
{
    // The mode set must not keep pointing at a framebuffer that is about to go. The plan's buffer
    // fields are cleared as well, so desk_make_framebuffer can fill the same plan again. The
    // modeset mutex must be held.
    if (plan->set && plan->buffer && plan->set->fb == plan->buffer->fb)
        plan->set->fb = nullptr;
    drm_client_fb_destroy(plan->buffer);
    plan->buffer = nullptr;
    kfree(plan->pages);
    plan->pages = nullptr;
    plan->page_count = 0;
}

// Steps 2 to 4 of a mode set, with the client's modeset mutex held: the
// output, the mode and the framebuffer size.
int desk_plan_mode(desk_plan* plan, s32 width, s32 height, s32 refresh)
{
    drm_kms_client_modeset* set = desk_choose_output(&kd.client);
    if (!set) {
        drm_error_print("zuv: no connected output\n");
        return -ENODEV;
    }
    drm_kms_connector* connector = set->connectors[0];
    // Must come before the scaling below, because kd_pick_scaled_mode searches the modes of
    // kd.connector.
    desk_set_connector(connector);
    plan->set = set;
    plan->connector = connector;

    int ret = desk_choose_mode(set, connector, width, height, refresh);
    if (ret)
        return ret;
    plan->mode_width = set->mode->hdisplay;
    plan->mode_height = set->mode->vdisplay;
    plan->fb_width = plan->mode_width;
    plan->fb_height = plan->mode_height;

    u32 scale = kd.scale;
    if (scale <= desk_unscaled)
        return 0;
    // The framebuffer size that gives the scale when enlarged to the mode: 1920x1080 at 150
    // becomes 1280x720.
    s32 stretch_w = static_cast<s32>(s64{plan->mode_width} * desk_unscaled / scale);
    s32 stretch_h = static_cast<s32>(s64{plan->mode_height} * desk_unscaled / scale);
    // A stretch needs an atomic driver, because the plane's source size is set apart from the
    // mode. Panels mounted turned are left out, as the stretched update shows the plane without
    // rotation. If the stretch is ruled out, a smaller mode is tried; if that fails too, the plan
    // stays native and still succeeds.
    if (!kd.stretch_refused && drm_drv_uses_atomic_modeset(kd.dev) &&
        connector->display_info.panel_orientation <= DRM_MODE_PANEL_ORIENTATION_NORMAL &&
        stretch_w >= kd_min_scaled_width && stretch_h >= kd_min_scaled_height) {
        plan->fb_width = stretch_w;
        plan->fb_height = stretch_h;
        plan->stretched = true;
    } else if (kd_apply_scaled_mode(set, plan->mode_width, plan->mode_height, drm_mode_refresh_hz(set->mode),
                                    &plan->fb_width, &plan->fb_height)) {
        plan->scaled = true;
    }
    return 0;
}

// The physical pages of the buffer for the window: from the driver's hook,
// else from a kernel mapping of the buffer.
int desk_collect_pages(desk_plan* plan)
{
    drm_kms_client_buffer* buffer = plan->buffer;
    u64 count = (u64{buffer->gem->size} + desk_page_size - 1) / desk_page_size;
    // Checked before the list is allocated: a page past the window's end would have no entry.
    if (count > kd_window_pages) {
        drm_error_print("zuv: framebuffer %u KB exceeds the 32 MB window\n", static_cast<u32>(count * 4));
        return -E2BIG;
    }
    auto* pages = static_cast<u32*>(kmalloc(count * sizeof(u32), ALLOC_KERNEL));
    if (!pages)
        return -ENOMEM;
    int ret;
    u32 attributes = 0;
    // The hook supplies both the addresses and the attributes. Without it each page is found by
    // translating its address in the kernel mapping.
    if (zuv_fb_pages_hook) {
        ret = zuv_fb_pages_hook(buffer->gem, pages, static_cast<u32>(count), &attributes);
    } else {
        drm_kernel_map map;
        ret = drm_client_buffer_map(buffer, &map);
        if (!ret) {
            attributes = map.is_iomem ? desk_iomem_attributes : 0;
            const u8* base = static_cast<const u8*>(map.vaddr);
            for (u32 i = 0; i < count; i++)
                pages[i] = static_cast<u32>(zuv_virt_to_phys(base + u64{i} * desk_page_size));
        }
    }
    // The plan has not been given the list yet, so it is freed here and the caller drops only the
    // buffer.
    if (ret) {
        kfree(pages);
        return ret;
    }
    plan->pages = pages;
    plan->page_count = static_cast<u32>(count);
    plan->attributes = attributes;
    return 0;
}

// Steps 5 and 6, with the client's modeset mutex held: the framebuffer
// with its pages, given to the chosen mode set; every other output off.
int desk_make_framebuffer(desk_plan* plan)
{
    // Read from the mode set, not from the request, since the mode may have been replaced by a
    // smaller one.
    plan->refresh = drm_mode_refresh_hz(plan->set->mode);
    drm_kms_client_buffer* buffer = drm_client_fb_create(&kd.client, static_cast<u32>(plan->fb_width),
                                                        static_cast<u32>(plan->fb_height), DRM_FORMAT_XRGB8888);
    if (IS_ERR(buffer)) {
        drm_error_print("zuv: framebuffer %dx%d: %ld\n", plan->fb_width, plan->fb_height, PTR_ERR(buffer));
        return static_cast<int>(PTR_ERR(buffer));
    }
    plan->buffer = buffer;
    // Before anything is committed, so that a buffer the window cannot
    // show never reaches the outputs.
    int ret = desk_collect_pages(plan);
    if (ret) {
        drm_error_print("zuv: framebuffer mapping: %d\n", ret);
        desk_plan_drop_buffer(plan);
        return ret;
    }

    // The probe may have filled in every connected output; only the chosen one shows the desktop.
    // Each listed connector holds a reference, which is dropped before its slot is emptied.
    for (drm_kms_client_modeset* set = kd.client.modesets; set->crtc; set++) {
        if (set == plan->set)
            continue;
        drm_mode_free(kd.dev, set->mode);
        set->mode = nullptr;
        set->fb = nullptr;
        for (usize i = 0; i < set->num_connectors; i++) {
            drm_mode_object_unref(&set->connectors[i]->base);
            set->connectors[i] = nullptr;
        }
        set->num_connectors = 0;
    }
    plan->set->fb = buffer->fb;
    plan->set->x = 0;
    plan->set->y = 0;
    return 0;
}

// One atomic update of the client's mode sets in which each primary plane
// shows its whole framebuffer over the mode.
int desk_update_stretched(drm_kms_atomic_state* state)
{
    // Can be run more than once for one commit, as the caller backs off and starts over when locks
    // collide. Errors are therefore passed back unchanged.
    drm_dev* dev = kd.dev;
    for (drm_kms_plane* plane : drm_list_entries(&dev->mode_config.plane_list, &drm_kms_plane::head)) {
        drm_kms_plane_state* plane_state = drm_atomic_fetch_plane_state(state, plane);
        if (IS_ERR(plane_state))
            return static_cast<int>(PTR_ERR(plane_state));
        plane_state->rotation = DRM_MODE_ROTATE_0;
        // Overlay and cursor planes are turned off, so that nothing left from before lies over the
        // desktop.
        if (plane->type != DRM_PLANE_TYPE_PRIMARY) {
            int ret = drm_atomic_plane_state_disable(plane_state);
            if (ret)
                return ret;
        }
    }
    for (drm_kms_client_modeset* set = kd.client.modesets; set->crtc; set++) {
        int ret = drm_atomic_state_apply_set_config(set, state);
        if (ret)
            return ret;
        if (!set->fb)
            continue;
        drm_kms_plane_state* primary = drm_atomic_fetch_plane_state(state, set->crtc->primary);
        if (IS_ERR(primary))
            return static_cast<int>(PTR_ERR(primary));
        // Source sizes are 16.16 fixed point, so a width of 1280 is stored as 1280 << 16. This has
        // to follow the set-config step above, which fills in the plane's state.
        primary->src_w = set->fb->width << 16;
        primary->src_h = set->fb->height << 16;
    }
    return drm_atomic_commit_blocking(state);
}

int desk_commit_stretched()
{
    drm_dev* dev = kd.dev;
    // While another client is DRM master the commit is refused with -EBUSY, which desk_commit does
    // not take as the display refusing the stretch.
    if (!drm_master_take_internal(dev))
        return -EBUSY;
    int ret;
    {
        // Taken here, so callers must not hold it; desk_commit runs after kd_set_mode has let it
        // go.
        mutex_guard lock(&kd.client.modeset_mutex);
        ret = drm_atomic_run_with_backoff(dev, 0, desk_update_stretched);
    }
    drm_master_release_internal(dev);
    return ret;
}

// Step 7: the commit, stretched or not; a refused stretch falls back to
// an unstretched commit, for good when the display refused the scaling.
int desk_commit(desk_plan* plan)
{
    if (plan->stretched) {
        zuv_printk(KERN_INFO "zuv: commit %dx%d, %dx%d stretched\n", plan->mode_width, plan->mode_height,
                   plan->fb_width, plan->fb_height);
        int ret = desk_commit_stretched();
        zuv_printk(KERN_INFO "zuv: commit returned %d\n", ret);
        if (!ret)
            return 0;
        // These two codes mean the configuration itself was rejected, so later mode sets skip the
        // attempt. Other errors may pass and leave the stretch open for next time.
        if (ret == -EINVAL || ret == -ERANGE)
            kd.stretch_refused = true;
        // Starts over from the native size with a new buffer, as the smaller one matches no mode
        // yet. The guard ends with this block, before the plain commit below.
        mutex_guard lock(&kd.client.modeset_mutex);
        desk_plan_drop_buffer(plan);
        plan->stretched = false;
        plan->fb_width = plan->mode_width;
        plan->fb_height = plan->mode_height;
        if (kd_apply_scaled_mode(plan->set, plan->mode_width, plan->mode_height, drm_mode_refresh_hz(plan->set->mode),
                                 &plan->fb_width, &plan->fb_height))
            plan->scaled = true;
        ret = desk_make_framebuffer(plan);
        if (ret)
            return ret;
    }
    if (plan->scaled)
        zuv_printk(KERN_INFO "zuv: %dx%d for %dx%d at %d%%\n", plan->fb_width, plan->fb_height, plan->mode_width,
                   plan->mode_height, static_cast<s32>(kd.scale));
    zuv_printk(KERN_INFO "zuv: commit %dx%d\n", plan->fb_width, plan->fb_height);
    int ret = drm_client_modesets_commit(&kd.client);
    zuv_printk(KERN_INFO "zuv: commit returned %d\n", ret);
    // kd.fb was not touched yet, so only the plan's own buffer has to go.
    if (ret) {
        drm_error_print("zuv: modeset %dx%d failed: %d\n", plan->fb_width, plan->fb_height, ret);
        mutex_guard lock(&kd.client.modeset_mutex);
        desk_plan_drop_buffer(plan);
    }
    return ret;
}

// Steps 8 to 10: the window, the host's switch to it, the old buffer.
void desk_switch_host(desk_plan* plan)
{
    // The window gets the new pages before the host is told the new size. The entries hold copies
    // of the addresses, so the list can be freed at once.
    desk_window_fill(plan->pages, plan->page_count, plan->attributes);
    kfree(plan->pages);
    plan->pages = nullptr;

    drm_kms_client_buffer* buffer = plan->buffer;
    host_framebuffer_record* rec = kd.host_fb;
    rec->width = static_cast<u32>(plan->fb_width);
    rec->height = static_cast<u32>(plan->fb_height);
    rec->pitch = buffer->pitch;
    rec->format = DRM_FORMAT_XRGB8888;

    drm_kms_client_buffer* previous = kd.fb;
    kd.stretched = plan->stretched;
    kd.scaled = plan->scaled;
    kd.fb = buffer;
    kd.fb_width = plan->fb_width;
    kd.fb_height = plan->fb_height;
    kd.fb_pitch = static_cast<s32>(buffer->pitch);
    kd.refresh = plan->refresh;
    kd.mode_width = plan->mode_width;
    kd.mode_height = plan->mode_height;
    // The mode set worked but no way to scale was found; a scale of 0 records that for the host's
    // record and for kd_scale_change.
    if (!kd.stretched && !kd.scaled)
        kd.scale = 0;

    zuv_printk(KERN_INFO "zuv: switching the kernel to the new buffer\n");
    host_display_record* display = GetDisplay();
    if (display && kd.scale_supported) {
        // The host is given the native mode here, while width and height below are those of the
        // smaller framebuffer.
        display->scale = kd.scale;
        display->native_width = static_cast<u32>(kd.mode_width);
        display->native_height = static_cast<u32>(kd.mode_height);
    }
    SetFramebuffer(rec);
    if (display) {
        // Keeps host code on this processor from seeing the new width with the old height.
        irq_lock_guard off;
        display->width = rec->width;
        display->height = rec->height;
        if (kd.refresh)
            display->vrefresh = static_cast<u32>(kd.refresh);
    }
    // Takes the largest coordinates, not the sizes: 1280x720 is passed as 1279, 719.
    SetScreen(rec->width - 1, rec->height - 1, rec->pitch);
    // Possible only now that the window no longer maps the parked pages.
    if (kd.parked_pages)
        kd_free_parked_pages();

    zuv_printk(KERN_INFO "[drm] zuv: desktop %dx%d@%d on %s, pitch %d\n", kd.fb_width, kd.fb_height, kd.refresh,
               plan->connector->name, kd.fb_pitch);
    if (kd.stretched)
        zuv_printk(KERN_INFO "[drm] zuv: stretched to %dx%d (%d%%)\n", kd.mode_width, kd.mode_height,
                   static_cast<s32>(kd.scale));
    // Last of all, when neither the outputs nor the window use the old buffer any more.
    drm_client_fb_destroy(previous);
}

// The scale travels inside the pointer argument, the only one zuv_run_on_big_stack passes on.
s32 desk_scale_change_call(void* arg) { return kd_scale_change(static_cast<u32>(reinterpret_cast<uptr>(arg))); }

}  // namespace

// ---------------------------------------------------------------------------
// Parking and restoring the host's screen.

int kd_park_desktop()
{
    host_display_record* display = GetDisplay();
    u32 size = host_screen_size();
    // The size comes packed, width in the upper half: 0x03200258 is 800x600. The values stay in
    // kd, because kd_restore_desktop needs them to put the old screen back.
    kd.parked_width = size >> 16;
    kd.parked_height = size & 0xffff;
    kd.parked_pitch = host_screen_pitch();
    // Rounded up to whole pages: 600 lines of 3200 bytes are 1920000 bytes, which need 469 pages
    // of 4096. A size of zero, or one beyond the window, is refused before anything changes.
    u64 pages = (u64{kd.parked_height} * kd.parked_pitch + desk_page_size - 1) / desk_page_size;
    if (!display || pages == 0 || pages > kd_window_pages)
        return -EINVAL;
    int ret = kd_window_setup();
    if (ret)
        return ret;

    auto* parked = static_cast<u32*>(kmalloc(pages * sizeof(u32), ALLOC_KERNEL));
    if (!parked)
        return -ENOMEM;
    for (u32 i = 0; i < pages; i++) {
        parked[i] = AllocPage();
        // Frees the pages taken so far; kd does not know of them yet, so its state stays as it
        // was.
        if (!parked[i]) {
            for (u32 k = 0; k < i; k++)
                FreePage(parked[k]);
            kfree(parked);
            return -ENOMEM;
        }
    }
    kd.parked_pages = parked;
    kd.parked_count = static_cast<u32>(pages);
    desk_window_fill(parked, kd.parked_count, 0);
    kd.host_fb->width = kd.parked_width;
    kd.host_fb->height = kd.parked_height;
    kd.host_fb->pitch = kd.parked_pitch;
    // Saved before the switch: the restore goes back to this record, and kd_boot_framebuffer_phys
    // reads the original mapping from it.
    kd.saved_host_fb = display->current_fb;
    SetFramebuffer(kd.host_fb);
    return 0;
}

void kd_restore_desktop()
{
    // Does nothing if the screen was never parked, or once the desktop is ready and the host draws
    // into it.
    if (!kd.saved_host_fb || kd.ready)
        return;
    SetFramebuffer(host_ptr_as<host_framebuffer_record>(kd.saved_host_fb));
    if (host_display_record* display = GetDisplay()) {
        irq_lock_guard off;
        display->width = kd.parked_width;
        display->height = kd.parked_height;
    }
    SetScreen(kd.parked_width - 1, kd.parked_height - 1, kd.parked_pitch);
    // Cleared so that a second call does nothing.
    kd.saved_host_fb = 0;
    // Nothing draws through the window now; it keeps no freed page.
    desk_window_fill(nullptr, 0, 0);
    kd_free_parked_pages();
}

// Returns the physical start of the host's original framebuffer, or 0 when it cannot be found.
// Once parked, the saved record is used, since the display's current one is then the window.
u32 kd_boot_framebuffer_phys()
{
    host_addr_t addr = kd.saved_host_fb;
    if (!addr) {
        host_display_record* display = GetDisplay();
        addr = display ? display->current_fb : 0;
    }
    const auto* fb = host_ptr_as<const host_framebuffer_record>(addr);
    if (!fb)
        return 0;
    u32 pde = fb->pde[0];
    if (!(pde & host_pg_present))
        return 0;
    // A large page has no table behind it; the entry holds the address itself, so a large entry of
    // 0xfd0000e3 gives 0xfd000000.
    if (pde & host_pg_large)
        return pde & desk_large_frame;
    // The page table is the host's; it is reached only for this one read.
    void* table = ioremap_uncached(pde & desk_page_frame, desk_page_size);
    if (!table)
        return 0;
    // Only the first entry is needed, as it maps the framebuffer's first page.
    u32 pte = cpu_mmio_read32(table);
    iounmap_area(table);
    return pte & host_pg_present ? pte & desk_page_frame : 0;
}

// ---------------------------------------------------------------------------
// The takeover and mode sets.

int kd_takeover(drm_dev* dev)
{
    kd.dev = dev;
    mutex_setup(&kd.lock, "kd.lock", nullptr);
    int ret = kd_window_setup();
    if (ret)
        return ret;
    ret = drm_client_init(dev, &kd.client, "zuv", nullptr);
    if (ret) {
        drm_error_print("zuv: drm_client_init: %d\n", ret);
        return ret;
    }

    // A negative answer means the host knows no desktop scale; the scale hook is then not
    // installed either.
    if (host_desktop_scale(host_scale_supported) >= 0) {
        kd.scale_supported = true;
        s32 scale = host_desktop_scale(host_scale_percent);
        kd.scale = scale > static_cast<s32>(desk_unscaled) ? static_cast<u32>(scale) : 0;
    }

    {
        // kd_set_mode does not take this guard itself, so each outside entry to it does. kd.lock
        // is not needed here, because the other entries refuse to work until kd.ready is set.
        kernel_fpu_guard fpu;
        ret = kd_set_mode(zuv_options.mode_width, zuv_options.mode_height, zuv_options.mode_refresh);
        // A configured mode that fails does not cost the desktop: the output's own mode is tried
        // next.
        if (ret && zuv_options.mode_width)
            ret = kd_set_mode(0, 0, 0);
    }
    if (ret)
        return ret;

    // Opens the calls that test this flag and makes kd_restore_desktop do nothing. It comes before
    // the scale hook is installed, which would otherwise answer -1.
    kd.ready = true;
    if (kd.scale_supported) {
        if (host_display_record* display = GetDisplay())
            display->scale_hook = host_code_word(host_scale_hook_fn{kd_scale_hook});
    }
    return 0;
}

int kd_set_mode(s32 width, s32 height, s32 refresh)
{
    drm_kms_client* client = &kd.client;
    // Fills the client's mode sets anew each time, including outputs that the last mode set
    // emptied.
    int ret = drm_client_modeset_probe(client, 0, 0);
    if (ret) {
        drm_error_print("zuv: drm_client_modeset_probe: %d\n", ret);
        return ret;
    }

    desk_plan plan = {};
    {
        // Covers only the planning; desk_commit takes the mutex again where it needs it. If
        // planning fails, the current desktop stays as it is.
        mutex_guard lock(&client->modeset_mutex);
        ret = desk_plan_mode(&plan, width, height, refresh);
        if (!ret)
            ret = desk_make_framebuffer(&plan);
    }
    if (ret)
        return ret;
    ret = desk_commit(&plan);
    if (ret)
        return ret;
    desk_switch_host(&plan);
    // Called when kd already describes the new desktop, since the cursor code asks for its
    // geometry and client file from here.
    if (zuv_modeset_done_hook)
        zuv_modeset_done_hook(kd.dev);
    return 0;
}

int kd_mode_test(s32 width, s32 height, s32 refresh)
{
    if (!kd.ready)
        return -ENODEV;
    kernel_fpu_guard fpu;
    mutex_guard lock(&kd.lock);
    return kd_set_mode(width, height, refresh);
}

// Returns an entry of the connector's own list, so the caller must hold the mode_config mutex for
// the call and for as long as it uses the result.
const drm_kms_mode* kd_pick_scaled_mode(s32 width, s32 height, s32 refresh)
{
    u32 scale = kd.scale;
    if (scale <= desk_unscaled || !kd.connector)
        return nullptr;
    // The width wanted: 1920 at 150 gives 1280.
    s64 target = s64{width} * desk_unscaled / scale;
    const drm_kms_mode* best = nullptr;
    s64 best_distance = 0;
    s64 best_refresh_gap = 0;
    for (const drm_kms_mode* mode : drm_list_entries(&kd.connector->modes, &drm_kms_mode::head)) {
        // The aspect test uses cross products. For 1920x1080, 1366x768 differs by 720, and 50
        // times that is below 1920 * 1080, so it passes; 1280x800 differs by 153600 and is
        // dropped.
        s64 w = mode->hdisplay, h = mode->vdisplay;
        if (!desk_mode_fits(mode) || w < kd_min_scaled_width || w >= width || h < kd_min_scaled_height ||
            (mode->flags & (DRM_MODE_FLAG_INTERLACE | DRM_MODE_FLAG_DBLSCAN)))
            continue;
        // Within 2 % of the native aspect.
        if (50 * desk_abs(s64{height} * w - s64{width} * h) > s64{width} * height)
            continue;
        s64 distance = desk_abs(w - target);
        s64 refresh_gap = desk_abs(s64{drm_mode_refresh_hz(mode)} - refresh);
        // The nearest width wins, then the wider one, then the nearer refresh: for a target of
        // 1280, 1360 beats 1200 although both are 80 away.
        bool better = !best || distance < best_distance ||
                      (distance == best_distance &&
                       (w > best->hdisplay || (w == best->hdisplay && refresh_gap < best_refresh_gap)));
        if (better) {
            best = mode;
            best_distance = distance;
            best_refresh_gap = refresh_gap;
        }
    }
    // A mode more than 15 % off the target is no use for the scale: at 1280 a distance of 86
    // passes, 320 does not.
    if (!best || best_distance * 100 > 15 * target)
        return nullptr;
    return best;
}

s32 HOSTCALL kd_scale_hook(u32 scale)
{
    if (!kd.ready)
        return -1;
    // Mode setting is run through the big stack helper, and any error is reduced to -1 for the
    // host.
    s32 ret = zuv_run_on_big_stack(desk_scale_change_call, reinterpret_cast<void*>(static_cast<uptr>(scale)));
    return ret ? -1 : 0;
}

s32 kd_scale_change(u32 scale)
{
    if (scale <= desk_unscaled) {
        kernel_fpu_guard fpu;
        mutex_guard lock(&kd.lock);
        u32 old = kd.scale;
        // Set before the mode set because desk_plan_mode reads it, and put back if that fails. The
        // native size is passed, not the framebuffer's, so a 1920x1080 desktop at 150 returns to
        // 1920x1080.
        kd.scale = 0;
        if (kd_set_mode(kd.mode_width, kd.mode_height, kd.refresh)) {
            kd.scale = old;
            return -1;
        }
        return 0;
    }
    // A framebuffer below the minimum is refused before the screen is disturbed.
    if (s64{kd.mode_width} * desk_unscaled / scale < kd_min_scaled_width ||
        s64{kd.mode_height} * desk_unscaled / scale < kd_min_scaled_height)
        return -1;
    kernel_fpu_guard fpu;
    mutex_guard lock(&kd.lock);
    u32 old = kd.scale;
    kd.scale = scale;
    // With the stretch ruled out only a smaller mode can give the scale, so its absence is found
    // without a mode set. The inner guard ends before kd_set_mode, which takes the same mutex.
    if (kd.stretch_refused) {
        mutex_guard config(&kd.dev->mode_config.mutex);
        if (!kd_pick_scaled_mode(kd.mode_width, kd.mode_height, kd.refresh)) {
            kd.scale = old;
            return -1;
        }
    }
    if (kd_set_mode(kd.mode_width, kd.mode_height, kd.refresh)) {
        kd.scale = old;
        return -1;
    }
    // kd_set_mode also succeeds at the native size when no scaling was possible; the host is then
    // told that the change failed.
    return kd.stretched || kd.scaled ? 0 : -1;
}

// ---------------------------------------------------------------------------
// What others read of the desktop.

int kd_desktop_info(zuv_desktop_info_record* rec)
{
    if (!kd.ready)
        return -ENODEV;
    // Keeps a mode set from replacing and destroying kd.fb while it is read.
    mutex_guard lock(&kd.lock);
    if (!kd.fb)
        return -ENODEV;
    drm_gem_obj* obj = kd.fb->gem;
    int ret = 0;
    {
        mutex_guard names(&kd.dev->object_name_lock);
        // An object is named once and keeps its name. The numbers start at 1, because 0 stands for
        // no name; if none can be given, the rest of the record is still filled and the error
        // returned.
        if (!obj->name) {
            int id = idr_alloc_in_range(&kd.dev->object_name_idr, obj, 1, 0, ALLOC_KERNEL);
            if (id > 0)
                obj->name = static_cast<u32>(id);
            else
                ret = id;
        }
    }
    rec->name = obj->name;
    rec->width = static_cast<u32>(kd.fb_width);
    rec->height = static_cast<u32>(kd.fb_height);
    rec->pitch = static_cast<u32>(kd.fb_pitch);
    drm_kms_crtc* crtc = desk_connector_crtc(true);
    rec->crtc_id = crtc ? crtc->base.id : 0;
    return ret;
}

// kd.fb is tested too, because the first mode set calls the cursor's hook before kd.ready is set.
drm_file_priv* kd_client_file() { return kd.ready || kd.fb ? kd.client.file : nullptr; }

u32 kd_output_crtc_id()
{
    // Without the encoder fallback, so the cursor goes only to a CRTC that the connector's state
    // names; 0 tells the cursor work to do nothing.
    drm_kms_crtc* crtc = desk_connector_crtc(false);
    return crtc ? crtc->base.id : 0;
}

void kd_mode_geometry(s32* mode_width, s32* mode_height, s32* fb_width, s32* fb_height)
{
    // All ones make the cursor's scaling a plain 1 to 1. This holds for a smaller mode too, where
    // framebuffer and mode have the same size.
    if (!kd.stretched) {
        *mode_width = *mode_height = *fb_width = *fb_height = 1;
        return;
    }
    *mode_width = kd.mode_width;
    *mode_height = kd.mode_height;
    *fb_width = kd.fb_width;
    *fb_height = kd.fb_height;
}

}  // namespace vmod
