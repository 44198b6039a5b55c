// Temporary: a minimal screen so the machine boots; replaced by the display model.
#include "display.h"

#include "machine.h"
#include "memory.h"

namespace sim {

display::display(machine& m, const display_config& cfg) : m_(m), cfg_(cfg) {}
display::~display() = default;
void display::boot() { record_ = m_.mem().host_alloc(sizeof(display_record)); }
display_record* display::rec() const { return reinterpret_cast<display_record*>(memory::ptr(record_)); }
void display::set_framebuffer(u32) {}
void display::set_screen(u32, u32, u32) {}
rect display::window_rect(const thread*) const { return {}; }
u32 display::screen_size_word() const { return cfg_.width << 16 | cfg_.height; }
u32 display::screen_pitch() const { return cfg_.width * 4; }
u32 display::mouse_word() const { return 0; }
s32 display::scale_query(u32) const { return -1; }
void display::draw_desktop() {}
image display::capture() const { return {}; }
image display::capture(u32) const { return {}; }
u32 display::create_window(const thread&, rect) { return 0; }
void display::move_mouse(s32, s32) {}
u32 display::create_cursor(const u32*, s32, s32) { return 0; }
u32 display::select_cursor(u32) { return 0; }
void display::destroy_cursor(u32) {}
s32 display::change_scale(u32) { return -1; }
void display::rebuild_map() {}
bool write_png(const image&, const std::filesystem::path&) { return false; }

}  // namespace sim
