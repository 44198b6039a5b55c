/*
 * Draws the simulated desktop into framebuffers reached through page tables, and keeps the screen
 * size, window map, mouse and cursors of a display record in host memory. boot() builds that
 * record, its hooks, the default cursor and a first framebuffer, and has to run before the methods
 * that go through rec(). A drawing call checks the framebuffer record, lays the desktop out as
 * boxes, renders it row by row and copies each row page by page; capture() walks the same pages
 * the other way. Windows are painted as thread slots into a byte map, which has to be rebuilt
 * after the window list or the screen size changes. Cursor calls go through hook words in the
 * records, which a driver may replace, and the host's own hooks lead back into swap_cursor() and
 * free_cursor().
 */
#include "display.h"

#include "font.h"
#include "machine.h"
#include "memory.h"
#include "sched.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

constexpr u32 page_mask = page_size - 1;
constexpr u32 pde_shift = 22;
constexpr u32 pte_shift = 12;
constexpr u32 pt_entries = 1024;
constexpr u32 large_frame_mask = ~(fb_large_page_size - 1);
constexpr u32 bytes_per_pixel = 4;
constexpr u32 host_bpp = 32;
constexpr u32 max_screen_side = 0xffff;  // 61/1 packs each side into 16 bits
constexpr u32 pixel_mask = 0x00ffffff;
constexpr u32 pool_run_pages = 8;  // AllocPages hands out runs of this many pages

// ---------------------------------------------------------------------------
// Framebuffer records.

// A snapshot of what the host needs from a framebuffer record.
struct fb_view {
    u32 width;
    u32 height;
    u32 pitch;
    u32 pde[fb_window_pdes];
};

// Returns the reason a framebuffer is refused, or nullptr when it fits. Later code relies on a
// passed check: every byte offset of the picture then lies inside the 32 MB window, so y * pitch
// can be computed in 32 bits.
const char* fb_problem(u32 width, u32 height, u32 pitch, u32 format)
{
    if (width == 0 || height == 0)
        return "no pixels";
    // This comes before the size check on purpose: once width * 4 is known to be at most a 32-bit
    // pitch, the 64-bit sum below cannot overflow, whatever the height.
    if (static_cast<u64>(width) * bytes_per_pixel > pitch)
        return "a pitch below four bytes a pixel";
    // The last row counts without its padding. 1000x768 with pitch 4096 needs 767 * 4096 + 4000
    // bytes, not 768 * 4096.
    if (static_cast<u64>(height - 1) * pitch + static_cast<u64>(width) * bytes_per_pixel > fb_window_size)
        return "larger than the 32 MB window";
    if (format != 0 && format != fourcc_xrgb8888 && format != fourcc_argb8888)
        return "a pixel format other than 32-bit XRGB";
    return nullptr;
}

// Checks the record and copies it out, so a drawing loop works on one fixed set of sizes and
// directory entries even if the record changes meanwhile. `why` may be null when the caller wants
// no reason.
std::optional<fb_view> read_fb(memory& mem, u32 addr, std::string* why)
{
    if (!mem.ram_backed(addr, sizeof(framebuffer_record))) {
        if (why)
            *why = "not a readable host record";
        return std::nullopt;
    }
    const auto* f = host::as<const framebuffer_record>(addr);
    if (const char* p = fb_problem(f->width, f->height, f->pitch, f->format)) {
        if (why)
            *why = std::to_string(f->width) + "x" + std::to_string(f->height) + ", pitch " + std::to_string(f->pitch) +
                   ": " + p;
        return std::nullopt;
    }
    fb_view v{f->width, f->height, f->pitch, {}};
    std::copy(std::begin(f->pde), std::end(f->pde), v.pde);
    return v;
}

// The native address of the 4 KB page at `offset` in the window, or nullptr
// when an entry on the way is not present or the page is not memory.
u8* window_page(memory& mem, const fb_view& fb, u32 offset)
{
    u32 pde = fb.pde[offset >> pde_shift];
    if (!(pde & pg_present))
        return nullptr;
    // A large entry maps 4 MB directly, so the page comes from the offset itself. Offset 0x412345
    // uses entry 1 and adds 0x12000 to its frame; the low 12 bits are left to the caller.
    if (pde & pg_large)
        return mem.phys_ptr((pde & large_frame_mask) | (offset & ~large_frame_mask & ~page_mask));
    const u8* table = mem.phys_ptr(pde & ~page_mask);
    if (!table)
        return nullptr;
    // With a page table, offset 0x412345 gives page number 0x412, whose low ten bits select entry
    // 0x12 of the table. The entry is copied out with memcpy because the table is only a byte
    // pointer here.
    u32 pte;
    std::memcpy(&pte, table + ((offset >> pte_shift) & (pt_entries - 1)) * sizeof(u32), sizeof pte);
    if (!(pte & pg_present))
        return nullptr;
    return mem.phys_ptr(pte & ~page_mask);
}

// Calls fn(native pointer or nullptr, position in the range, byte count) for
// each page-sized piece of [offset, offset + len) of the window.
template <typename F>
void for_each_piece(memory& mem, const fb_view& fb, u32 offset, u32 len, F&& fn)
{
    // A piece ends at a page border because neighbouring window pages may lie anywhere in physical
    // memory. For offset 0x1ff0 and length 0x20, fn gets 0x10 bytes at position 0, then 0x10 bytes
    // at position 0x10 from the next page. An absent page still produces a call, with nullptr.
    for (u32 done = 0; done < len;) {
        u32 at = offset + done;
        u32 in_page = at & page_mask;
        u32 n = std::min(len - done, page_size - in_page);
        u8* page = window_page(mem, fb, at);
        fn(page ? page + in_page : nullptr, done, n);
        done += n;
    }
}

// ---------------------------------------------------------------------------
// The desktop: a gradient with boxes painted over it in order.

constexpr u32 gradient_top = 0x2a5a8c;
constexpr u32 gradient_bottom = 0x0c1c30;
constexpr u32 title_bar_color = 0x20242c;
constexpr u32 title_text_color = 0xe8e8e8;
constexpr u32 title_bar_height = 20;
constexpr u32 title_text_x = 14;
constexpr u32 title_text_y = 3;
constexpr u32 title_text_scale = 2;
constexpr u32 window_frame_color = 0x9098a8;
constexpr u32 window_body_color = 0xf4f2ea;
constexpr u32 window_caption_color = 0x3a6ea5;
constexpr u32 window_text_color = 0x303030;
constexpr u32 window_frame = 2;
constexpr u32 window_caption_height = 12;
constexpr u32 window_text_margin = 6;
constexpr char desktop_label[] = "Quarnevel";

struct box {
    u32 x0, y0, x1, y1;  // x1 and y1 exclusive
    u32 color;
};

// Holds the picture as a list of boxes instead of pixels, so that any row can be rendered alone
// into a one-row buffer. Later boxes cover earlier ones, which makes the order of the push_back
// calls part of the picture.
class desktop_layout {
public:
    desktop_layout(u32 width, u32 height) : w_(width), h_(height)
    {
        boxes_.push_back({0, 0, w_, title_bar_height, title_bar_color});
        text(title_text_x, title_text_y, title_text_scale, desktop_label, title_text_color);

        // A window of half the screen with a caption and the screen size.
        u32 x0 = w_ / 8, y0 = h_ / 5, x1 = x0 + w_ / 2, y1 = y0 + h_ / 2;
        boxes_.push_back({x0, y0, x1, y1, window_frame_color});
        // A tiny screen leaves no room inside the frame, and the unsigned subtractions below would
        // then turn the box inside out. At 800x600 the frame is 100,120 to 500,420, the body
        // 102,122 to 498,418, and the size text starts at 108,140.
        if (x1 - x0 > 2 * window_frame && y1 - y0 > 2 * window_frame) {
            u32 ix0 = x0 + window_frame, iy0 = y0 + window_frame;
            u32 ix1 = x1 - window_frame, iy1 = y1 - window_frame;
            boxes_.push_back({ix0, iy0, ix1, iy1, window_body_color});
            boxes_.push_back({ix0, iy0, ix1, std::min(iy1, iy0 + window_caption_height), window_caption_color});
            std::string size = std::to_string(w_) + "x" + std::to_string(h_);
            text(ix0 + window_text_margin, iy0 + window_caption_height + window_text_margin, 1, size.c_str(),
                 window_text_color);
        }

        // The marker shrinks to an eighth of the shorter side on small screens but stays at least
        // one pixel, so w_ - m and h_ - m cannot wrap. The corners are pushed last and so stay
        // visible over the title bar.
        u32 m = std::max(1u, std::min(desktop_marker_size, std::min(w_, h_) / 8));
        boxes_.push_back({0, 0, m, m, desktop_top_left});
        boxes_.push_back({w_ - m, 0, w_, m, desktop_top_right});
        boxes_.push_back({0, h_ - m, m, h_, desktop_bottom_left});
        boxes_.push_back({w_ - m, h_ - m, w_, h_, desktop_bottom_right});
    }

    // Writes exactly w_ pixels to `out`. Boxes may reach past the right or bottom edge, as long
    // text does; the clipping happens here, and a box starting beyond the row must be skipped or
    // the fill range would run backwards.
    void render_row(u32 y, u32* out) const
    {
        std::fill(out, out + w_, gradient(y));
        for (const box& b : boxes_) {
            if (y < b.y0 || y >= b.y1 || b.x0 >= w_)
                continue;
            std::fill(out + b.x0, out + std::min(b.x1, w_), b.color);
        }
    }

private:
    u32 gradient(u32 y) const
    {
        // A one-row screen would otherwise divide by zero.
        u32 span = h_ > 1 ? h_ - 1 : 1;
        u32 c = 0;
        for (u32 shift = 0; shift < 24; shift += 8) {
            // Signed 64-bit values are needed because the bottom colour is darker in each channel
            // and the difference is negative. On a screen 101 rows high, red at row 50 is 42 + (12
            // - 42) * 50 / 100 = 27.
            s64 top = (gradient_top >> shift) & 0xff, bottom = (gradient_bottom >> shift) & 0xff;
            c |= static_cast<u32>(top + (bottom - top) * y / span) << shift;
        }
        return c;
    }

    // Adds one box for each set pixel of each glyph, enlarged by `scale`. A character without a
    // glyph draws nothing but still takes its advance, so it shows as a gap.
    void text(u32 x, u32 y, u32 scale, const char* s, u32 color)
    {
        for (; *s; s++, x += glyph_advance * scale) {
            const glyph* g = find_glyph(*s);
            if (!g)
                continue;
            for (u32 r = 0; r < glyph_height; r++)
                for (u32 c = 0; c < glyph_width; c++)
                    if (g->rows[r] & (1u << (glyph_width - 1 - c)))
                        boxes_.push_back({x + c * scale, y + r * scale, x + (c + 1) * scale, y + (r + 1) * scale, color});
        }
    }

    u32 w_, h_;
    std::vector<box> boxes_;
};

// Renders each row into an ordinary buffer first, because a row in the window may cross pages that
// are not contiguous. Pieces whose page is absent are skipped and the rest of the row is still
// drawn.
void draw_into(memory& mem, const fb_view& fb)
{
    desktop_layout layout(fb.width, fb.height);
    std::vector<u32> row(fb.width);
    const u8* src = reinterpret_cast<const u8*>(row.data());
    for (u32 y = 0; y < fb.height; y++) {
        layout.render_row(y, row.data());
        for_each_piece(mem, fb, y * fb.pitch, fb.width * bytes_per_pixel, [&](u8* dst, u32 at, u32 n) {
            if (dst)
                std::memcpy(dst, src + at, n);
        });
    }
}

// ---------------------------------------------------------------------------
// Cursors.

// The host's arrow: a white triangle with a black outline and a short stem.
std::array<u32, cursor_side * cursor_side> arrow_image()
{
    constexpr u32 outline = 0xff000000, fill = 0xffffffff;
    constexpr u32 head_rows = 16, stem_top = 12, stem_bottom = 22, stem_left = 4, stem_right = 8;
    std::array<u32, cursor_side * cursor_side> img{};
    for (u32 y = 0; y < head_rows; y++) {
        // The head widens by two pixels every three rows: row 0 is 1 pixel wide, row 3 is 3 and
        // row 15 is 11. Pixels never written stay 0, alpha included.
        u32 span = y * 2 / 3 + 1;
        for (u32 x = 0; x < span; x++)
            img[y * cursor_side + x] = (x == 0 || x == span - 1 || y == head_rows - 1) ? outline : fill;
    }
    // The stem covers rows 12 to 21 and columns 4 to 7, and is painted over the lower part of the
    // head. Its left, right and bottom edges become outline.
    for (u32 y = stem_top; y < stem_bottom; y++)
        for (u32 x = stem_left; x < stem_right; x++)
            img[y * cursor_side + x] =
                (x == stem_left || x == stem_right - 1 || y == stem_bottom - 1) ? outline : fill;
    return img;
}

// An intrusive list link: the host addresses of the neighbouring links.
struct list_link {
    u32 next;
    u32 prev;
};

constexpr u32 cursor_link_offset = offsetof(cursor_record, next);
constexpr u32 head_link_offset = offsetof(display_record, cursor_list_next);
// list_link is laid over these fields in both records, so prev has to follow next directly. The
// list stores addresses of links, not of records; subtracting cursor_link_offset from a cursor's
// link gives its record.
static_assert(offsetof(cursor_record, prev) == cursor_link_offset + 4);
static_assert(offsetof(display_record, cursor_list_prev) == head_link_offset + 4);

// The host's own software cursor: it draws nothing, so its hooks only keep
// the record's current cursor.
s32 sw_create_cursor(cursor_record*) { return 0; }
void sw_show_cursor() {}
void sw_move_cursor(cursor_record*, s32, s32) {}
void sw_restore_cursor(s32, s32) {}
void sw_disable_mouse() {}

// Turns a cursor pointer coming from a hook into a host address. Both a null pointer and one
// outside the window give 0, but only the second is reported, so a caller cannot tell them apart
// by the result.
u32 cursor_addr(machine& m, const cursor_record* c, const char* what)
{
    if (!c)
        return 0;
    if (!memory::in_window(c)) {
        m.host_error("%s: cursor %p is outside the host's address space", what, static_cast<const void*>(c));
        return 0;
    }
    return memory::addr(c);
}

// The hook receives no machine, so it finds the one it runs in through machine::current(). This is
// where the record's current cursor really changes when no driver has replaced the hook.
cursor_record* sw_select_cursor(cursor_record* c)
{
    machine& m = machine::current();
    u32 prev = m.screen().swap_cursor(cursor_addr(m, c, "select"));
    return prev ? host::as<cursor_record>(prev) : nullptr;
}

// Stored in each new cursor's destroy field and so reached from destroy_cursor(). The record is
// part of the block that free_cursor() releases, so `c` is dangling once this returns.
void host_destroy_cursor(cursor_record* c)
{
    machine& m = machine::current();
    if (u32 a = cursor_addr(m, c, "destroy"))
        m.screen().free_cursor(a);
    else
        m.host_error("the host's cursor destroy function called without a cursor");
}

// Records hold functions as 32-bit words, not native pointers; code_function() turns such a word
// back into something callable.
template <typename F>
u32 word_of(machine& m, F fn)
{
    return m.code_word(reinterpret_cast<void*>(fn));
}

}  // namespace

// Builds the same picture as draw_desktop() through the same layout class, without needing a
// framebuffer. Rows are packed without padding, and a zero side gives an empty image.
image render_desktop(u32 width, u32 height)
{
    image img;
    if (width == 0 || height == 0)
        return img;
    img.width = width;
    img.height = height;
    img.pixels.resize(static_cast<size_t>(width) * height);
    desktop_layout layout(width, height);
    for (u32 y = 0; y < height; y++)
        layout.render_row(y, img.pixels.data() + static_cast<size_t>(y) * width);
    return img;
}

display::display(machine& m, const display_config& cfg) : m_(m), cfg_(cfg) {}

display::~display() = default;

// The address is stored by boot(), so nothing that goes through here may run earlier.
display_record* display::rec() const { return host::as<display_record>(record_); }

void display::boot()
{
    memory& mem = m_.mem();
    u32 w = cfg_.width, h = cfg_.height;
    // The side limits are tested first so that w * bytes_per_pixel, at most 65535 * 4, cannot wrap
    // before fb_problem() sees it.
    if (w == 0 || h == 0 || w > max_screen_side || h > max_screen_side ||
        fb_problem(w, h, w * bytes_per_pixel, fourcc_xrgb8888))
        throw std::invalid_argument("the configured screen does not fit the host's 32 MB framebuffer window");

    record_ = mem.host_alloc(sizeof(display_record));
    if (!record_)
        throw std::runtime_error("no memory for the display record");
    // These have to be set before rebuild_map(), which takes the area to clear from them rather
    // than from the record.
    screen_w_ = w;
    screen_h_ = h;
    screen_pitch_ = w * bytes_per_pixel;
    scale_ = cfg_.scale;
    mouse_x_ = static_cast<s32>(w / 2);
    mouse_y_ = static_cast<s32>(h / 2);

    display_record* r = rec();
    r->width = w;
    r->height = h;
    r->bpp = host_bpp;
    r->vrefresh = cfg_.refresh;
    r->pitch = screen_pitch_;
    r->scale = scale_;
    r->native_width = w;
    r->native_height = h;

    if (!resize_map(w, h))
        throw std::runtime_error("no memory for the window map");
    rebuild_map();

    // An empty list is a head whose two links point at itself. This must be in place before
    // new_cursor() below, which appends by following the head's prev link.
    u32 head = record_ + head_link_offset;
    r->cursor_list_next = head;
    r->cursor_list_prev = head;
    r->create_cursor = word_of(m_, &sw_create_cursor);
    r->select_cursor = word_of(m_, &sw_select_cursor);
    r->show_cursor = word_of(m_, &sw_show_cursor);
    r->move_cursor = word_of(m_, &sw_move_cursor);
    r->restore_cursor = word_of(m_, &sw_restore_cursor);
    r->disable_mouse = word_of(m_, &sw_disable_mouse);
    r->scale_hook = 0;  // the host cannot scale its desktop by itself
    // Remembers the host's own words so that hook_callable() can tell them from driver hooks
    // installed later in the same fields.
    host_hooks_ = {r->create_cursor, r->select_cursor, r->show_cursor,     r->move_cursor,
                   r->restore_cursor, r->disable_mouse, word_of(m_, &host_destroy_cursor)};

    auto arrow = arrow_image();
    default_cursor_ = new_cursor(arrow.data());
    if (!default_cursor_)
        throw std::runtime_error("no memory for the default cursor");
    r->cursor = default_cursor_;

    boot_fb_ = build_framebuffer(w, h, screen_pitch_, fb_pages::tables);
    if (!boot_fb_)
        throw std::runtime_error("no memory for the boot framebuffer");
    r->current_fb = boot_fb_;
    draw_desktop();
}

// Makes a framebuffer record with zeroed pixels and returns its host address, or 0 when the sizes
// are refused or memory runs out. `form` selects 4 KB pages behind page tables or 4 MB pages
// entered directly in the record.
u32 display::build_framebuffer(u32 width, u32 height, u32 pitch, fb_pages form)
{
    if (fb_problem(width, height, pitch, fourcc_xrgb8888))
        return 0;
    memory& mem = m_.mem();
    u32 bytes = (height - 1) * pitch + width * bytes_per_pixel;
    u32 pages = (bytes + page_mask) / page_size;
    u32 addr = mem.host_alloc(sizeof(framebuffer_record));
    if (!addr)
        return 0;
    auto* f = host::as<framebuffer_record>(addr);

    if (form == fb_pages::tables) {
        // Contiguous pixels, as firmware leaves a framebuffer.
        u32 first = mem.alloc_pages(pages);
        if (!first)
            return 0;
        // The pool hands out whole runs, so the unused tail goes back page by page. 1920x1080 with
        // pitch 7680 needs 2025 pages and takes 2032, so 7 are returned.
        u32 taken = (pages + pool_run_pages - 1) / pool_run_pages * pool_run_pages;
        for (u32 i = pages; i < taken; i++)
            mem.free_page(first + i * page_size);
        // One table covers 1024 pages, or 4 MB. The 2025 pages of the 1920x1080 example need two
        // tables, the second with 1001 entries in use and 23 set to 0, which window_page() reads
        // as not present.
        u32 tables = (pages + pt_entries - 1) / pt_entries;
        for (u32 t = 0; t < tables; t++) {
            u32 table = mem.alloc_page();
            if (!table) {
                for (u32 k = 0; k < t; k++)
                    mem.free_page(f->pde[k] & ~page_mask);
                for (u32 i = 0; i < pages; i++)
                    mem.free_page(first + i * page_size);
                return 0;
            }
            auto* e = reinterpret_cast<u32*>(mem.ram(table));
            for (u32 i = 0; i < pt_entries; i++) {
                u32 page = t * pt_entries + i;
                e[i] = page < pages ? (first + page * page_size) | fb_pde_table : 0;
            }
            f->pde[t] = table | fb_pde_table;
        }
        mem.zero_ram(first, static_cast<u64>(pages) * page_size);
    } else {
        // 4 MB pages from the top of RAM down, taken out of the pool for good.
        u32 chunks = (bytes + fb_large_page_size - 1) / fb_large_page_size;
        std::vector<u64> found;
        // Starts at the highest full 4 MB boundary inside RAM and walks down. Testing base before
        // the subtraction keeps it from wrapping below 0.
        for (u64 base = mem.ram_bytes() & ~u64(fb_large_page_size - 1);
             base >= fb_large_page_size && found.size() < chunks;) {
            base -= fb_large_page_size;
            bool free = true;
            for (u64 p = base; free && p < base + fb_large_page_size; p += page_size)
                free = !mem.page_in_use(static_cast<u32>(p));
            if (free)
                found.push_back(base);
        }
        // Chunks are reserved only after enough have been found, so a failed search takes no large
        // page out of the pool.
        if (found.size() < chunks)
            return 0;
        for (u32 i = 0; i < chunks; i++) {
            mem.reserve_phys(found[i], fb_large_page_size);
            mem.zero_ram(found[i], fb_large_page_size);
            // The chunks were found from the top down, so the window's first 4 MB sit at the
            // highest physical address. Only the window is contiguous in this form, not the memory
            // behind it.
            f->pde[i] = static_cast<u32>(found[i]) | fb_pde_large;
        }
    }
    f->width = width;
    f->height = height;
    f->pitch = pitch;
    f->format = fourcc_xrgb8888;
    return addr;
}

// ---------------------------------------------------------------------------
// Exports.

void display::set_framebuffer(u32 fb_record)
{
    std::string why;
    // A record that fails the check changes nothing: the previous framebuffer stays current and is
    // not redrawn.
    if (!read_fb(m_.mem(), fb_record, &why)) {
        m_.host_error("SetFramebuffer(%#x): %s", fb_record, why.c_str());
        return;
    }
    rec()->current_fb = fb_record;
    draw_desktop();
}

void display::set_screen(u32 width_minus_1, u32 height_minus_1, u32 pitch)
{
    // Widened before adding 1, since 0xffffffff would otherwise become a size of 0 instead of
    // being refused as too large.
    u64 w = static_cast<u64>(width_minus_1) + 1, h = static_cast<u64>(height_minus_1) + 1;
    const char* why = nullptr;
    if (w > max_screen_side || h > max_screen_side)
        why = "a side beyond 65535 pixels";
    else
        why = fb_problem(static_cast<u32>(w), static_cast<u32>(h), pitch, fourcc_xrgb8888);
    if (why) {
        m_.host_error("SetScreen(%u, %u, %u): %s", width_minus_1, height_minus_1, pitch, why);
        return;
    }
    // Done before any size is stored, because it is the last step that can fail; until then the
    // old size and map stay in force together.
    if (!resize_map(static_cast<u32>(w), static_cast<u32>(h))) {
        m_.host_error("SetScreen(%u, %u, %u): no memory for the window map", width_minus_1, height_minus_1, pitch);
        return;
    }
    screen_w_ = static_cast<u32>(w);
    screen_h_ = static_cast<u32>(h);
    screen_pitch_ = pitch;
    display_record* r = rec();
    r->width = screen_w_;
    r->height = screen_h_;
    r->pitch = pitch;
    // Only the upper bound is needed, as the position is never negative. The desktop drawn below
    // takes its size from the current framebuffer record, not from the screen size set here.
    mouse_x_ = std::min(mouse_x_, static_cast<s32>(screen_w_ - 1));
    mouse_y_ = std::min(mouse_y_, static_cast<s32>(screen_h_ - 1));
    rebuild_map();
    draw_desktop();
}

// The rectangle of the thread's window, or the whole screen for no thread or a thread without a
// window. Edges are inclusive: an 800x600 screen is {0, 0, 799, 599}.
rect display::window_rect(const thread* t)
{
    if (forget_dead_windows())
        rebuild_map();
    rect screen{0, 0, static_cast<s32>(screen_w_) - 1, static_cast<s32>(screen_h_) - 1};
    if (!t)
        return screen;
    auto it = std::find_if(windows_.begin(), windows_.end(), [t](const window& w) { return w.tid == t->tid; });
    return it == windows_.end() ? screen : it->r;
}

// ---------------------------------------------------------------------------
// System calls.

u32 display::screen_size_word() const { return screen_w_ << 16 | screen_h_; }

u32 display::screen_pitch() const { return screen_pitch_; }

u32 display::mouse_word() const { return static_cast<u32>(mouse_x_) << 16 | static_cast<u32>(mouse_y_); }

// Without scale support every query gives -1, the support query included; with it, an unknown
// argument does.
s32 display::scale_query(u32 arg) const
{
    constexpr u32 query_scale = 0, query_support = 4;
    if (!cfg_.scale_supported)
        return -1;
    switch (arg) {
    case query_support:
        return 0;
    case query_scale:
        return static_cast<s32>(scale_);
    default:
        return -1;
    }
}

// ---------------------------------------------------------------------------
// Drawing and reading the screen.

void display::draw_desktop()
{
    std::string why;
    // The record is checked again on each draw, because it lies in host memory and may have
    // changed since it was made current.
    u32 fb = rec()->current_fb;
    auto view = read_fb(m_.mem(), fb, &why);
    if (!view) {
        m_.host_error("the current framebuffer record %#x cannot be drawn into: %s", fb, why.c_str());
        return;
    }
    draw_into(m_.mem(), *view);
}

image display::capture() const { return capture(rec()->current_fb); }

// An unreadable record gives an empty image without an error report. Pixels on absent pages stay
// black, and the top byte of each pixel is cleared so that pictures compare by colour alone.
image display::capture(u32 fb_record) const
{
    image img;
    memory& mem = m_.mem();
    auto fb = read_fb(mem, fb_record, nullptr);
    if (!fb)
        return img;
    img.width = fb->width;
    img.height = fb->height;
    img.pixels.assign(static_cast<size_t>(fb->width) * fb->height, 0);
    for (u32 y = 0; y < fb->height; y++) {
        u8* row = reinterpret_cast<u8*>(img.pixels.data() + static_cast<size_t>(y) * fb->width);
        for_each_piece(mem, *fb, y * fb->pitch, fb->width * bytes_per_pixel, [&](u8* src, u32 at, u32 n) {
            if (src)
                std::memcpy(row + at, src, n);
        });
    }
    for (u32& p : img.pixels)
        p &= pixel_mask;
    return img;
}

// ---------------------------------------------------------------------------
// Windows.

bool display::resize_map(u32 width, u32 height)
{
    u32 need = width * height;  // at most 8M: the screen fits the framebuffer window
    display_record* r = rec();
    if (need > map_capacity_) {
        u32 map = m_.mem().kernel_alloc(need);
        if (!map)
            return false;
        if (r->win_map)
            m_.mem().kernel_free(r->win_map);
        r->win_map = map;
        map_capacity_ = need;
    }
    r->win_map_pitch = width;
    r->win_map_size = need;
    return true;
}

// The slot alone is not enough: another thread may have taken it over since, which the tid
// comparison detects.
bool display::window_alive(const window& w) const
{
    thread* t = m_.sched().by_slot(w.slot);
    return t && t->tid == w.tid && t->state != thread_state::dead;
}

// Returns whether anything was removed. The map still shows the removed windows until the caller
// rebuilds it.
bool display::forget_dead_windows()
{
    return std::erase_if(windows_, [this](const window& w) { return !window_alive(w); }) != 0;
}

// The desktop first, then each window in stacking order, clipped to the screen.
void display::rebuild_map()
{
    display_record* r = rec();
    u8* map = memory::ptr(r->win_map);
    std::memset(map, desktop_slot, static_cast<size_t>(screen_w_) * screen_h_);
    for (const window& w : windows_) {
        // Window edges are inclusive, hence the + 1, done in 64 bits so that the largest s32
        // cannot overflow. Left -10 and right 99 become columns 0 to 100 exclusive.
        s64 x0 = std::max<s64>(w.r.left, 0), x1 = std::min<s64>(static_cast<s64>(w.r.right) + 1, screen_w_);
        s64 y0 = std::max<s64>(w.r.top, 0), y1 = std::min<s64>(static_cast<s64>(w.r.bottom) + 1, screen_h_);
        if (x0 >= x1 || y0 >= y1)
            continue;
        for (s64 y = y0; y < y1; y++)
            std::memset(map + y * screen_w_ + x0, static_cast<int>(w.slot), static_cast<size_t>(x1 - x0));
    }
    // Moves on with each rebuild, even one that leaves the same bytes; create_window() and
    // destroy_window() return it.
    r->mask_seqno++;
}

u32 display::create_window(const thread& owner, rect r)
{
    forget_dead_windows();
    // A thread has at most one window. A new one replaces the old and goes to the end of the list,
    // which is painted last and so lies on top.
    std::erase_if(windows_, [&owner](const window& w) { return w.tid == owner.tid; });
    windows_.push_back({owner.slot, owner.tid, r});
    rebuild_map();
    return rec()->mask_seqno;
}

u32 display::destroy_window(const thread& owner)
{
    bool gone = forget_dead_windows();
    gone |= std::erase_if(windows_, [&owner](const window& w) { return w.tid == owner.tid; }) != 0;
    // Without a removal the map and its sequence number stay as they are, so the caller gets the
    // old number back.
    if (gone)
        rebuild_map();
    return rec()->mask_seqno;
}

// ---------------------------------------------------------------------------
// Mouse and cursors.

// Hooks run the driver's code on the calling simulated thread; a driver may
// block there, so it needs one.
bool display::hook_callable(u32 word, const char* what)
{
    if (!word)
        return false;
    if (!m_.code_function(word)) {
        m_.host_error("%s: the display record's hook holds %#x, which is not a function", what, word);
        return false;
    }
    // The host's own hooks need no thread, so cursor calls still work from outside the simulation
    // as long as no driver has replaced them. An empty hook word is refused silently, since it is
    // a normal state.
    bool host_own = std::find(host_hooks_.begin(), host_hooks_.end(), word) != host_hooks_.end();
    if (!host_own && !m_.current_thread()) {
        m_.host_error("%s: a driver hook needs a simulated thread to run on", what);
        return false;
    }
    return true;
}

void display::move_mouse(s32 x, s32 y)
{
    // The position is kept even when no move hook can be called, so mouse_word() reports it either
    // way.
    mouse_x_ = std::clamp(x, 0, static_cast<s32>(screen_w_) - 1);
    mouse_y_ = std::clamp(y, 0, static_cast<s32>(screen_h_) - 1);
    display_record* r = rec();
    u32 c = r->cursor;
    if (c && !cursors_.count(c)) {
        m_.host_error("move_mouse: the current cursor %#x is not a cursor of the host", c);
        // The hook still runs, but with a null cursor, so a driver is not handed a record the host
        // does not know.
        c = 0;
    }
    if (!hook_callable(r->move_cursor, "move_mouse"))
        return;
    auto fn = reinterpret_cast<cursor_move_fn>(m_.code_function(r->move_cursor));
    fn(c ? host::as<cursor_record>(c) : nullptr, mouse_x_, mouse_y_);
}

u32 display::new_cursor(const u32* argb)
{
    constexpr u32 block_bytes = cursor_image_bytes + sizeof(cursor_record);
    u32 block = m_.mem().kernel_alloc(block_bytes);
    if (!block)
        return 0;
    // The image first, the record after it: one heap block to free.
    u32 c = block + cursor_image_bytes;
    std::memcpy(memory::ptr(block), argb, cursor_image_bytes);
    auto* cr = host::as<cursor_record>(c);
    std::memset(cr, 0, sizeof *cr);
    cr->destroy = word_of(m_, &host_destroy_cursor);
    cr->image = block;

    // Appends at the tail. In an empty list `last` is the head itself, so the write through
    // last->next also fills in the head's next link.
    u32 head = record_ + head_link_offset, link = c + cursor_link_offset;
    auto* h = host::as<list_link>(head);
    u32 last = h->prev;
    *host::as<list_link>(link) = {head, last};
    host::as<list_link>(last)->next = link;
    h->prev = link;
    // This map decides which addresses count as host cursors, and its value is the start of the
    // heap block, which kernel_free() needs instead of the record address.
    cursors_[c] = block;
    return c;
}

u32 display::create_cursor(const u32* argb32x32, s32 hot_x, s32 hot_y)
{
    if (!argb32x32) {
        m_.host_error("create_cursor without an image");
        return 0;
    }
    u32 c = new_cursor(argb32x32);
    if (!c)
        return 0;
    auto* cr = host::as<cursor_record>(c);
    // The hot spot is filled in before the hook runs, so a driver is passed a finished record.
    cr->hot_x = hot_x;
    cr->hot_y = hot_y;
    // A cursor the driver cannot take stays a software cursor: the result
    // does not decide whether the cursor exists.
    u32 word = rec()->create_cursor;
    if (hook_callable(word, "create_cursor"))
        reinterpret_cast<cursor_create_fn>(m_.code_function(word))(cr);
    return c;
}

// Stores the cursor without checking it and returns the one before; it is the end point of both
// select paths, with and without the host's hook.
u32 display::swap_cursor(u32 cursor)
{
    display_record* r = rec();
    u32 prev = r->cursor;
    r->cursor = cursor;
    return prev;
}

// Makes a cursor current and returns the previous one; 0 selects none. A result of 0 can mean a
// refusal as well as no previous cursor.
u32 display::select_cursor(u32 cursor)
{
    if (cursor && !cursors_.count(cursor)) {
        m_.host_error("select_cursor(%#x): not a cursor of the host", cursor);
        return 0;
    }
    u32 word = rec()->select_cursor;
    if (!word)
        return swap_cursor(cursor);
    if (!hook_callable(word, "select_cursor"))
        return 0;
    // With a hook installed, the record's cursor field is left to the hook; the host's own one
    // updates it through swap_cursor().
    auto fn = reinterpret_cast<cursor_select_fn>(m_.code_function(word));
    cursor_record* prev = fn(cursor ? host::as<cursor_record>(cursor) : nullptr);
    return cursor_addr(m_, prev, "select_cursor");
}

void display::destroy_cursor(u32 cursor)
{
    if (!cursors_.count(cursor)) {
        m_.host_error("destroy_cursor(%#x): not a cursor of the host", cursor);
        return;
    }
    if (cursor == default_cursor_) {
        m_.host_error("destroy_cursor: the default cursor stays with the host");
        return;
    }
    // A callable destroy function takes over completely: the host's bookkeeping goes away only
    // when it leads to free_cursor(), as host_destroy_cursor() does. `cr` must not be used after
    // the call.
    auto* cr = host::as<cursor_record>(cursor);
    if (hook_callable(cr->destroy, "destroy_cursor"))
        reinterpret_cast<cursor_destroy_fn>(m_.code_function(cr->destroy))(cr);
    else
        free_cursor(cursor);
}

void display::free_cursor(u32 cursor)
{
    // Checked again here because a destroy function can be called directly, without passing
    // through destroy_cursor(). A second free of the same cursor ends here, as its map entry is
    // gone.
    auto it = cursors_.find(cursor);
    if (it == cursors_.end() || cursor == default_cursor_) {
        m_.host_error("cursor destroy function called with %#x, which the host cannot free", cursor);
        return;
    }
    // Unlink only between links the host knows, so a damaged list cannot
    // make the host write elsewhere.
    u32 head = record_ + head_link_offset;
    auto known = [&](u32 link) { return link == head || cursors_.count(link - cursor_link_offset) != 0; };
    auto* l = host::as<list_link>(cursor + cursor_link_offset);
    if (known(l->next) && known(l->prev)) {
        host::as<list_link>(l->prev)->next = l->next;
        host::as<list_link>(l->next)->prev = l->prev;
    } else {
        m_.host_error("the cursor list is damaged at cursor %#x", cursor);
    }
    l->next = l->prev = 0;
    // Read before the erase, which invalidates the iterator.
    u32 block = it->second;
    cursors_.erase(it);
    // The screen must not keep a freed cursor: fall back to the arrow.
    if (rec()->cursor == cursor)
        select_cursor(default_cursor_);
    // Freed last, because selecting the default cursor may run a driver hook that still handles
    // the old cursor's record.
    m_.mem().kernel_free(block);
}

s32 display::change_scale(u32 scale)
{
    if (!cfg_.scale_supported)
        return -1;
    display_record* r = rec();
    // Both values are saved, since the record's field lies in host memory and may differ from
    // scale_; a rollback restores each to what it was.
    u32 prev = scale_, prev_field = r->scale;
    // The new scale is visible before the hook runs, so a hook that reads it finds the value it is
    // asked to apply.
    scale_ = scale;
    r->scale = scale;
    u32 word = r->scale_hook;
    if (!word)
        return 0;
    // Starts as a failure, so a hook word that cannot be called also rolls the scale back. With no
    // hook at all the change has already been accepted above.
    s32 result = -1;
    if (hook_callable(word, "change_scale"))
        result = reinterpret_cast<scale_hook_fn>(m_.code_function(word))(scale);
    if (result < 0) {
        scale_ = prev;
        r->scale = prev_field;
    }
    return result;
}

}  // namespace sim
