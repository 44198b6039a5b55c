// The host's screen: its display record, its own boot framebuffer, the
// framebuffer it draws the desktop into, windows with the window map, the
// mouse, the cursor list, desktop scale, and the screen reader that captures
// the current framebuffer as an image.
//
// The host reaches a framebuffer only through the eight page-directory
// entries of its framebuffer record (a 32 MB window): an entry is either a
// page table (its physical address | 7; each of its 1024 entries a page
// address | 7) or one 4 MB page (its address | 0x87). Pages are resolved by
// physical address, so a device window that aliases RAM works as well as
// RAM itself; a page that resolves to nothing is skipped.
//
// The cursor list is an intrusive circular list: a link is two words
// {next, prev} holding the host address of the neighbouring link, which is
// either a cursor's link (byte 32 of the cursor record) or the list head
// (byte 72 of the display record).
#pragma once

#include "records.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace sim {

class machine;
struct display_config;
struct thread;

struct image {
    u32 width = 0;
    u32 height = 0;
    std::vector<u32> pixels;  // 0x00RRGGBB, row after row
    u32 at(u32 x, u32 y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// An 8-bit RGB PNG of the image; false for an empty or inconsistent image
// or when the file cannot be written.
bool write_png(const image& img, const std::filesystem::path& path);

// Framebuffer window and pixel format known to the host.
constexpr u32 fb_window_pdes = 8;
constexpr u32 fb_large_page_size = 4u << 20;
constexpr u32 fb_window_size = fb_window_pdes * fb_large_page_size;  // 32 MB
constexpr u32 fb_pde_table = pg_present | pg_write | pg_user;          // 7
constexpr u32 fb_pde_large = fb_pde_table | pg_large;                  // 0x87
constexpr u32 fourcc(char a, char b, char c, char d)
{
    return static_cast<u32>(static_cast<u8>(a)) | static_cast<u32>(static_cast<u8>(b)) << 8 |
           static_cast<u32>(static_cast<u8>(c)) << 16 | static_cast<u32>(static_cast<u8>(d)) << 24;
}
constexpr u32 fourcc_xrgb8888 = fourcc('X', 'R', '2', '4');
constexpr u32 fourcc_argb8888 = fourcc('A', 'R', '2', '4');

// The slot that owns the desktop in the window map: the host's idle thread.
constexpr u32 desktop_slot = 1;

// The desktop picture, so that a capture can be checked for orientation,
// size and pitch: a square marker of a distinct colour in each corner.
constexpr u32 desktop_marker_size = 8;  // smaller on screens under 64 pixels
constexpr u32 desktop_top_left = 0xff0000;
constexpr u32 desktop_top_right = 0x00ff00;
constexpr u32 desktop_bottom_left = 0x0000ff;
constexpr u32 desktop_bottom_right = 0xffff00;

// The desktop the host draws into a framebuffer of this size.
image render_desktop(u32 width, u32 height);

// The host's default cursor: a 32 by 32 ARGB arrow with its hot spot at 0, 0.
constexpr u32 cursor_side = 32;
constexpr u32 cursor_image_bytes = cursor_side * cursor_side * 4;

class display {
public:
    display(machine& m, const display_config& cfg);
    ~display();

    // Creates the display record, the boot framebuffer and the window map,
    // and draws the desktop (after memory exists).
    void boot();

    // Host records.
    u32 record() const { return record_; }         // GetDisplay
    display_record* rec() const;
    u32 boot_framebuffer() const { return boot_fb_; }  // the host's own framebuffer record

    // A framebuffer over fresh RAM, built the way the host builds its own:
    // page tables over contiguous pages, or 4 MB pages taken out of the page
    // pool for good. Zero when the size does not fit the window or no memory
    // is left. Not made current.
    enum class fb_pages { tables, large };
    u32 build_framebuffer(u32 width, u32 height, u32 pitch, fb_pages form);

    // Exports. A framebuffer record that the host cannot draw into (no
    // pixels, a pitch below four bytes a pixel, beyond the 32 MB window, a
    // format other than 32-bit XRGB or ARGB, 0 counting as XRGB) is refused
    // with a host error and the previous one stays.
    void set_framebuffer(u32 fb_record);
    void set_screen(u32 width_minus_1, u32 height_minus_1, u32 pitch);
    // The thread's window as placed (right and bottom inclusive), parts off
    // the screen included, as the host keeps it: callers clip. A thread
    // without a window gets the whole screen: the host lets it draw
    // anywhere, and the window map shows it owns no pixel.
    rect window_rect(const thread* t);

    // System calls.
    u32 screen_size_word() const;  // 61/1: width << 16 | height
    u32 screen_pitch() const;      // 61/3
    u32 mouse_word() const;        // 37/0: x << 16 | y
    s32 scale_query(u32 arg) const;  // 18/26: 4 asks for support (-1: none), 0 the scale

    // The host side, as host programs and the window manager would act.
    void draw_desktop();           // into the current framebuffer
    image capture() const;         // follows the current record's page-directory entries
    image capture(u32 fb_record) const;  // empty when the record cannot be read
    // One window per thread, on top of the others; returns the window map's
    // change counter after the change.
    u32 create_window(const thread& owner, rect r);
    u32 destroy_window(const thread& owner);
    void move_mouse(s32 x, s32 y);                   // clamped to the screen; calls the move hook
    u32 create_cursor(const u32* argb32x32, s32 hot_x, s32 hot_y);  // calls the create hook
    u32 select_cursor(u32 cursor);                  // calls the select hook; returns the previous
    void destroy_cursor(u32 cursor);                // calls the cursor's destroy function
    s32 change_scale(u32 scale);                    // calls the scale hook
    u32 default_cursor() const { return default_cursor_; }
    u32 scale() const { return scale_; }

    // The host's own cursor functions behind its code words: unlinking and
    // freeing a cursor (the destroy word of every cursor it creates), and the
    // software select (swaps the current cursor, returns the previous).
    void free_cursor(u32 cursor);
    u32 swap_cursor(u32 cursor);

private:
    struct window {
        u32 slot;
        u32 tid;
        rect r;
    };
    void rebuild_map();
    bool window_alive(const window& w) const;
    bool forget_dead_windows();
    bool resize_map(u32 width, u32 height);
    u32 new_cursor(const u32* argb);
    bool hook_callable(u32 word, const char* what);

    machine& m_;
    const display_config& cfg_;
    u32 record_ = 0;
    u32 boot_fb_ = 0;
    u32 screen_w_ = 0, screen_h_ = 0, screen_pitch_ = 0;
    s32 mouse_x_ = 0, mouse_y_ = 0;
    u32 scale_ = 100;
    u32 map_capacity_ = 0;
    std::vector<window> windows_;
    u32 default_cursor_ = 0;
    std::map<u32, u32> cursors_;  // cursor record -> its heap block
    std::vector<u32> host_hooks_;  // code words of the host's own hooks
};

}  // namespace sim
