// The hardware cursor: after the first desktop mode set the host's cursor
// hooks are taken over. Every host cursor gets a dumb buffer of the desktop
// client with its image scaled to the desktop's stretch, and the cursor
// work on the "kcursor" queue programs the desktop CRTC's cursor through
// the cursor request whenever the host sets or moves a cursor.
//
// The set, move and destroy hooks run in the host's threads and never
// sleep: they store words with interrupts off and queue the work. Buffers
// of destroyed or rebuilt cursors go to a free list that the work empties,
// never freeing the shown or the pending buffer.
#pragma once

#include <quarnevel/host.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;

// A cursor's buffer: the dumb buffer's handle in the desktop client's file
// and its side in pixels (64 or 128).
struct zuv_cursor_buffer {
    u32 handle;
    u32 size;
    list_head free_link;
};

struct zuv_cursor_state {
    drm_dev* dev;
    host_display_record* display;  // set once the hooks are taken over
    u32 host_destroy;              // the host's own cursor-destroy code word
    zuv_cursor_buffer* pending;    // to be shown; none hides the cursor
    zuv_cursor_buffer* shown;      // last programmed
    s32 x;  // mouse position less the hot spot, in framebuffer pixels
    s32 y;
    s32 mode_width;  // the desktop geometry the images were built for
    s32 mode_height;
    s32 fb_width;
    s32 fb_height;
    bool force;  // program the buffer even if it did not change
    list_head free_list;
    workqueue* wq;  // "kcursor"
    work_item work;
    mutex lock;  // buffer creation and the work
};

extern zuv_cursor_state kc;

// The modeset-done hook: takes the host's hooks over the first time, else
// rebuilds the images when the stretch changed; then programs the cursor.
void kc_cursor_setup(drm_dev* dev);
// Makes kc_cursor_setup the modeset-done hook.
void kc_install_modeset_hook();

// The host's hooks.
s32 HOSTCALL kc_cursor_create_hook(host_cursor_record* cursor);
host_cursor_record* HOSTCALL kc_cursor_set_hook(host_cursor_record* cursor);
void HOSTCALL kc_cursor_move_hook(host_cursor_record* cursor, s32 x, s32 y);
void HOSTCALL kc_cursor_destroy_hook(host_cursor_record* cursor);

[[nodiscard]] int kc_cursor_create(host_cursor_record* cursor);
// A buffer holding the 32 by 32 image scaled to the desktop, or an error
// pointer.
zuv_cursor_buffer* kc_cursor_image_build(const u32* image, drm_file_priv* file);
void zuv_cursor_work(work_item* work);

}  // namespace vmod
