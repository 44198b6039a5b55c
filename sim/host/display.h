// The host's screen: its display record, its own boot framebuffer, the
// framebuffer it draws the desktop into, windows with the window map, the
// mouse, the cursor list, desktop scale, and the screen reader that captures
// the current framebuffer as an image.
#pragma once

#include "records.h"

#include <filesystem>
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

bool write_png(const image& img, const std::filesystem::path& path);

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

    // Exports.
    void set_framebuffer(u32 fb_record);
    void set_screen(u32 width_minus_1, u32 height_minus_1, u32 pitch);
    rect window_rect(const thread* t) const;

    // System calls.
    u32 screen_size_word() const;  // 61/1: width << 16 | height
    u32 screen_pitch() const;      // 61/3
    u32 mouse_word() const;        // 37/0: x << 16 | y
    s32 scale_query(u32 arg) const;  // 18/26

    // The host side, as host programs and the window manager would act.
    void draw_desktop();           // into the current framebuffer
    image capture() const;         // follows the current record's page-directory entries
    image capture(u32 fb_record) const;
    u32 create_window(const thread& owner, rect r);  // updates the window map
    void move_mouse(s32 x, s32 y);                   // calls the move hook
    u32 create_cursor(const u32* argb32x32, s32 hot_x, s32 hot_y);  // calls the create hook
    u32 select_cursor(u32 cursor);                  // calls the select hook; returns the previous
    void destroy_cursor(u32 cursor);                // calls the cursor's destroy function
    s32 change_scale(u32 scale);                    // calls the scale hook

private:
    struct window {
        u32 slot;
        rect r;
    };
    void rebuild_map();

    machine& m_;
    const display_config& cfg_;
    u32 record_ = 0;
    u32 boot_fb_ = 0;
    u32 screen_w_ = 0, screen_h_ = 0, screen_pitch_ = 0;
    s32 mouse_x_ = 0, mouse_y_ = 0;
    u32 scale_ = 100;
    std::vector<window> windows_;
};

}  // namespace sim
