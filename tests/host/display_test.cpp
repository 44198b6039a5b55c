// The host's screen as a driver meets it: the display record, framebuffer
// records reached through page-directory entries, the screen size, windows,
// cursors with their hooks, desktop scale, and captures written as PNG.
#include "support/sim_test.h"

#include "host/display.h"
#include "host/memory.h"
#include "host/pci.h"
#include "host/sched.h"

#include <quarnevel/host.h>

#include <png.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace vmod;

namespace {

// 320 x 240 at four bytes a pixel is 307,200 bytes, or 75 pages, which a single page table covers.
constexpr u32 small_w = 320, small_h = 240;

class Display : public SimTest {
protected:
    // The boot record test expects these values back, so a field filled from anywhere but the
    // configuration would show.
    sim::machine_config config() override
    {
        sim::machine_config c;
        c.screen.width = small_w;
        c.screen.height = small_h;
        c.screen.refresh = 75;
        c.screen.scale = 125;
        return c;
    }

    sim::display& screen() { return machine().screen(); }
    // The display record read from outside a host thread.
    host_display_record* display_rec() { return host_ptr_as<host_display_record>(screen().record()); }

    // A fresh machine with another configuration, for tables of machines.
    void rebuild(const sim::machine_config& c)
    {
        // The old machine is destroyed before the new one is built; assigning alone would build
        // the second while the first still exists. References and record addresses taken earlier
        // are stale afterwards.
        machine_.reset();
        machine_ = std::make_unique<sim::machine>(c);
    }
};

// Each corner has its own colour, so a picture that is flipped, cut or read with the wrong pitch
// is caught without comparing it all.
void expect_corners(const sim::image& img, const std::string& what)
{
    // A size of 0 would make width - 1 wrap to a huge coordinate.
    ASSERT_GT(img.width, 0u) << what;
    ASSERT_GT(img.height, 0u) << what;
    EXPECT_EQ(img.at(0, 0), sim::desktop_top_left) << what;
    EXPECT_EQ(img.at(img.width - 1, 0), sim::desktop_top_right) << what;
    EXPECT_EQ(img.at(0, img.height - 1), sim::desktop_bottom_left) << what;
    EXPECT_EQ(img.at(img.width - 1, img.height - 1), sim::desktop_bottom_right) << what;
}

// Compares whole pictures, reporting the first differing pixel only.
void expect_same_picture(const sim::image& got, const sim::image& want, const std::string& what)
{
    // The sizes must agree first, because the loops use want's size to index both pictures.
    ASSERT_EQ(got.width, want.width) << what;
    ASSERT_EQ(got.height, want.height) << what;
    for (u32 y = 0; y < want.height; y++)
        for (u32 x = 0; x < want.width; x++)
            if (got.at(x, y) != want.at(x, y)) {
                // The coordinates are printed before std::hex switches the stream, so they stay
                // decimal while the colours are hexadecimal.
                ADD_FAILURE() << what << ": pixel " << x << "," << y << " is " << std::hex << got.at(x, y)
                              << ", expected " << want.at(x, y);
                return;
            }
}

host_framebuffer_record* fb_of(u32 addr) { return host_ptr_as<host_framebuffer_record>(addr); }

// ---------------------------------------------------------------------------

TEST_F(Display, BootRecordDescribesTheScreenWindowMapAndCursor)
{
    run([&] {
        host_display_record* d = GetDisplay();
        ASSERT_NE(d, nullptr);
        // A driver's pointer and the host's own address have to name one record, since each side
        // reads what the other writes.
        EXPECT_EQ(host_addr(d), screen().record());
        EXPECT_EQ(d->width, small_w);
        EXPECT_EQ(d->height, small_h);
        EXPECT_EQ(d->bpp, 32u);
        EXPECT_EQ(d->vrefresh, 75u);
        EXPECT_EQ(d->pitch, small_w * 4);
        EXPECT_EQ(d->scale, 125u);
        EXPECT_EQ(d->native_width, small_w);
        EXPECT_EQ(d->native_height, small_h);
        EXPECT_EQ(d->current_fb, screen().boot_framebuffer());

        // The whole desktop belongs to the idle thread's slot.
        EXPECT_EQ(d->win_map_pitch, small_w);
        // The map holds one byte per pixel, so its pitch equals the width and its size is 320 x
        // 240 = 76,800.
        EXPECT_EQ(d->win_map_size, small_w * small_h);
        const u8* map = host_ptr_as<u8>(d->win_map);
        ASSERT_NE(map, nullptr);
        // Entries that differ from slot 1 are counted, so a broken map gives one failure and not
        // thousands.
        u32 foreign = 0;
        for (u32 i = 0; i < small_w * small_h; i++)
            foreign += map[i] != 1;
        EXPECT_EQ(foreign, 0u);

        // One arrow, current, alone in the circular list.
        u32 head = host_addr(&d->cursor_list_next);
        ASSERT_NE(d->cursor, 0u);
        auto* arrow = host_ptr_as<host_cursor_record>(d->cursor);
        // The list links point at the next field inside a record and not at the record's start.
        // With a single cursor, both ends of the list point at that field and both of its links
        // point back at the head.
        u32 link = host_addr(&arrow->next);
        EXPECT_EQ(d->cursor_list_next, link);
        EXPECT_EQ(d->cursor_list_prev, link);
        EXPECT_EQ(arrow->next, head);
        EXPECT_EQ(arrow->prev, head);
        EXPECT_EQ(arrow->hot_x, 0);
        EXPECT_EQ(arrow->hot_y, 0);
        const u32* img = host_ptr_as<u32>(arrow->image);
        ASSERT_NE(img, nullptr);
        // The top byte of a pixel is its opacity.
        EXPECT_EQ(img[0] >> 24, 0xffu) << "the arrow's tip is opaque";
        // Rows are 32 pixels long, so index 31 is the last pixel of the first row.
        EXPECT_EQ(img[31] >> 24, 0u) << "the top-right corner is transparent";

        // The host's own hooks are functions; it has no scale hook.
        for (u32 word : {arrow->destroy, d->create_cursor, d->select_cursor, d->show_cursor, d->move_cursor,
                         d->restore_cursor, d->disable_mouse})
            EXPECT_NE(HostCodeFunction(word), nullptr);
        EXPECT_EQ(d->scale_hook, 0u);
        // x is in the high half and y in the low half; the pointer starts at the centre, 160 << 16
        // | 120.
        EXPECT_EQ(host_mouse_position(), (small_w / 2) << 16 | (small_h / 2));
    });
}

TEST_F(Display, BootFramebufferShowsTheDesktopThroughPageTables)
{
    const host_framebuffer_record* fb = fb_of(screen().boot_framebuffer());
    EXPECT_EQ(fb->width, small_w);
    EXPECT_EQ(fb->height, small_h);
    EXPECT_EQ(fb->pitch, small_w * 4);
    // The format is a four-character code, so it is compared as bytes.
    EXPECT_EQ(std::memcmp(&fb->format, "XR24", 4), 0);
    // The mask keeps the present, writable and user bits and bit 7, which marks a 4 MB page. The
    // value 7 therefore means a mapped page table.
    EXPECT_EQ(fb->pde[0] & 0x87u, 7u) << "a page table, not a 4 MB page";
    // Each of the eight entries covers 4 MB, and this screen stays within the first.
    for (u32 i = 1; i < 8; i++)
        EXPECT_EQ(fb->pde[i], 0u) << "a 300 KB screen needs one page table";

    sim::image shot = screen().capture();
    expect_corners(shot, "boot framebuffer");
    expect_same_picture(shot, sim::render_desktop(small_w, small_h), "boot framebuffer");
}

TEST_F(Display, HostBuiltFramebuffersOfBothFormsShowTheDesktop)
{
    using form = sim::display::fb_pages;
    // The sizes are chosen around the 4 MB limit of one entry, 4,194,304 bytes: 1000 rows of 4400
    // need 4,400,000 and so a second table, while 768 rows of 4096 fit into one large page. The
    // padded rows show whether pitch, and not width times four, is used to step down.
    struct {
        const char* name;
        form pages;
        u32 width, height, pitch;
    } cases[] = {
        {"page tables", form::tables, 200, 100, 800},
        {"page tables, odd width, padded pitch", form::tables, 333, 77, 1400},
        {"page tables across two tables", form::tables, 1100, 1000, 4400},
        {"one 4 MB page", form::large, 1024, 768, 4096},
        {"two 4 MB pages, padded pitch", form::large, 1500, 1000, 6016},
    };
    for (auto& c : cases) {
        u32 rec = screen().build_framebuffer(c.width, c.height, c.pitch, c.pages);
        ASSERT_NE(rec, 0u) << c.name;
        const host_framebuffer_record* fb = fb_of(rec);
        EXPECT_EQ(fb->pde[0] & 0x87u, c.pages == form::large ? 0x87u : 7u) << c.name;
        // Setting the framebuffer is a host call and runs on a host thread; the record itself was
        // built outside one.
        run([&] { SetFramebuffer(fb_of(rec)); });
        EXPECT_EQ(display_rec()->current_fb, rec) << c.name;

        sim::image shot = screen().capture();
        expect_corners(shot, c.name);
        expect_same_picture(shot, sim::render_desktop(c.width, c.height), c.name);

        // The bottom-right pixel, found by walking the entries here.
        u32 off = (c.height - 1) * c.pitch + (c.width - 1) * 4;
        // For the 1100 x 1000 case the last pixel is at byte 4,399,996. The shift by 22 picks
        // entry 1, the next ten bits pick page 50 of that table, and 892 is left as the offset in
        // the page.
        u32 pde = fb->pde[off >> 22];
        u64 phys;
        if (pde & 0x80) {
            // A large page holds its base in the top ten bits, and the lower 22 bits of the offset
            // are used directly.
            phys = (pde & 0xffc00000u) + (off & 0x3fffffu);
        } else {
            u32 pte;
            // Table entries are four bytes, and the low 12 bits of the directory entry are flags
            // that must be cleared to get the table's address.
            std::memcpy(&pte, machine().mem().ram((pde & ~0xfffu) + ((off >> 12) & 1023) * 4), 4);
            phys = (pte & ~0xfffu) + (off & 0xfffu);
        }
        u32 px;
        std::memcpy(&px, machine().mem().ram(phys), 4);
        // The top byte of an XRGB pixel carries no colour and is left out.
        EXPECT_EQ(px & 0xffffff, sim::desktop_bottom_right) << c.name;
    }
}

// A record built the way a driver builds one: eight page tables whose unused
// entries point at a dummy page, pixel pages in no particular order with the
// write-combining bit, and one entry that leads nowhere.
TEST_F(Display, DriverBuiltRecordReceivesTheDesktop)
{
    // Rows are 448 bytes long, of which the last 48 are padding.
    constexpr u32 w = 100, h = 60, pitch = w * 4 + 48;
    // The last row counts without its padding: 59 * 448 + 400 = 26,832 bytes, which takes 7 pages.
    constexpr u32 bytes = (h - 1) * pitch + w * 4;
    constexpr u32 npages = (bytes + 4095) / 4096;
    // The page covers bytes 12,288 to 16,383, so the missing area begins and ends in the middle of
    // a row.
    constexpr u32 lost_page = 3;              // its entry points past RAM
    constexpr u32 nowhere = 0xf0000000u;
    // Two different fills, so a stray write to the dummy page or to the row padding changes a
    // known value.
    constexpr u8 dummy_fill = 0xa5, pixel_fill = 0x5a;
    // Kept outside the lambda because the pages are examined after the run ends.
    std::vector<u32> pages;
    u32 dummy = 0, record = 0;

    run([&] {
        dummy = AllocPage();
        ASSERT_NE(dummy, 0u);
        std::memset(machine().mem().ram(dummy), dummy_fill, 4096);
        for (u32 i = 0; i < npages; i++) {
            pages.push_back(AllocPage());
            std::memset(machine().mem().ram(pages.back()), pixel_fill, 4096);
        }
        auto* fb = static_cast<host_framebuffer_record*>(KernelAlloc(sizeof(host_framebuffer_record)));
        ASSERT_NE(fb, nullptr);
        std::memset(fb, 0, sizeof *fb);
        for (u32 t = 0; t < 8; t++) {
            u32 table = AllocPage();
            auto* e = reinterpret_cast<u32*>(machine().mem().ram(table));
            // Entries past the picture lead to the dummy page, so a host that writes beyond the
            // last row would mark that page.
            for (u32 i = 0; i < 1024; i++)
                e[i] = dummy | 7;
            // Seven pixel pages need only the start of the first table. They are entered in
            // reverse, entry 0 holding the page allocated last, so the picture is right only if
            // each entry is followed.
            if (t == 0)
                for (u32 i = 0; i < npages; i++)
                    e[i] = (i == lost_page ? nowhere : pages[npages - 1 - i]) | 7 | 8;
            // Present, writable and user, with bit 7 clear, so the entry names a page table.
            fb->pde[t] = table | 7;
        }
        fb->width = w;
        fb->height = h;
        fb->pitch = pitch;
        std::memcpy(&fb->format, "XR24", 4);
        record = host_addr(fb);
        SetFramebuffer(fb);
        EXPECT_EQ(GetDisplay()->current_fb, record);
    });

    sim::image want = sim::render_desktop(w, h);
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++)
            if ((y * pitch + x * 4) / 4096 == lost_page)
                want.pixels[y * w + x] = 0;
    expect_same_picture(screen().capture(), want, "capture");

    // The pages themselves: pixels in place, row padding and the dummy page untouched.
    auto byte_at = [&](u32 off) { return machine().mem().ram(pages[npages - 1 - off / 4096])[off % 4096]; };
    u32 wrong_pixels = 0, touched_padding = 0;
    for (u32 y = 0; y < h; y++) {
        for (u32 x = 0; x < w; x++) {
            u32 off = y * pitch + x * 4;
            if (off / 4096 == lost_page)
                continue;
            // Put together from little-endian bytes; the fourth byte of the pixel is not part of
            // the colour.
            u32 px = byte_at(off) | byte_at(off + 1) << 8 | byte_at(off + 2) << 16;
            wrong_pixels += px != want.at(x, y);
        }
        // Walks from the end of a row's pixels to the start of the next row. The second bound
        // keeps the index inside the allocated pages.
        for (u32 off = y * pitch + w * 4; off < (y + 1) * pitch && off < npages * 4096; off++)
            touched_padding += off / 4096 != lost_page && byte_at(off) != pixel_fill;
    }
    EXPECT_EQ(wrong_pixels, 0u);
    EXPECT_EQ(touched_padding, 0u);
    const u8* d = machine().mem().ram(dummy);
    // All 4096 bytes must still hold the fill, so nothing was drawn through the unused entries.
    EXPECT_EQ(std::count(d, d + 4096, dummy_fill), 4096);
}

// A GPU-like aperture: each page of the window is an alias of some RAM page,
// as a translation table would make it.
class aliased_aperture : public sim::pci_function {
public:
    static constexpr u32 base = 0xc0000000u;
    // 16 MB is room for four large page-directory entries, of which the test uses two.
    static constexpr sim::u64 size = 16u << 20;

    aliased_aperture() : pci_function(0, 2, 0)
    {
        set_ids(0x1234, 0x5678);
        set_class(sim::pci_class_vga, 0);
        set_bar(2, {bar_kind::mem32, size, true, base});
        set_command(sim::pci_cmd_memory);
    }

    std::optional<sim::u64> bar_alias(int bar, sim::u64 offset) override
    {
        // Translation works by whole pages: the answer is the start of the RAM page, or nothing
        // for another BAR, a page past the table, or an entry of 0.
        sim::u64 i = offset / 4096;
        if (bar != 2 || i >= pages.size() || !pages[i])
            return std::nullopt;
        return pages[i];
    }

    std::vector<sim::u64> pages;  // 0: a page the table leaves unmapped
};

TEST_F(Display, LargePagesIntoAnApertureReachTheRamBehindIt)
{
    // 1000 rows of 4800 bytes are 4,800,000 bytes, which is past 4 MB and fills 1172 pages, the
    // last one partly.
    constexpr u32 w = 1200, h = 1000, pitch = w * 4;  // 4.6 MB: two 4 MB entries
    constexpr u32 npages = (pitch * h + 4095) / 4096;
    constexpr u32 unmapped = 5;
    // The test keeps its own pointer to the device, because the table of pages is filled in after
    // the machine has been built.
    auto aperture = std::make_shared<aliased_aperture>();
    sim::machine_config cfg = config();
    cfg.pci = {aperture};
    // The device is part of the machine's configuration, so the machine from SetUp has to be
    // replaced.
    rebuild(cfg);

    // RAM pages in reverse order behind the aperture.
    std::vector<sim::u64> ram(npages);
    for (auto& p : ram)
        p = machine().mem().alloc_page();
    // Reversed, so neighbouring aperture pages lead to RAM in another order and a copy straight
    // through RAM would give a wrong picture.
    aperture->pages.assign(ram.rbegin(), ram.rend());
    // Entry 0 takes the page out of the table, leaving a hole in the middle of the picture's
    // memory.
    aperture->pages[unmapped] = 0;

    u32 rec = machine().mem().kernel_alloc(sizeof(host_framebuffer_record));
    host_framebuffer_record* fb = fb_of(rec);
    std::memset(fb, 0, sizeof *fb);
    fb->width = w;
    fb->height = h;
    fb->pitch = pitch;
    std::memcpy(&fb->format, "XR24", 4);
    // 0x87 is present, writable and user plus the large-page bit: the entry maps 4 MB of the
    // aperture itself, with no page table between.
    fb->pde[0] = aliased_aperture::base | 0x87;
    // The second entry continues 4 MB further on, at 0xc0400000.
    fb->pde[1] = (aliased_aperture::base + (4u << 20)) | 0x87;
    run([&] { SetFramebuffer(fb); });
    ASSERT_EQ(display_rec()->current_fb, rec);

    sim::image want = sim::render_desktop(w, h);
    // i / w is the row and i % w the column, which gives the byte offset and so the aperture page.
    // The hole covers bytes 20,480 to 24,575, from column 320 of row 4 to column 143 of row 5.
    for (u32 i = 0; i < w * h; i++)
        if ((i / w * pitch + i % w * 4) / 4096 == unmapped)
            want.pixels[i] = 0;
    sim::image shot = screen().capture();
    expect_corners(shot, "aperture");
    expect_same_picture(shot, want, "aperture");

    // The last pixel lives in the RAM page behind the last aperture page.
    u32 off = (h - 1) * pitch + (w - 1) * 4;
    u32 px;
    // Byte 4,799,996 is in aperture page 1171 at offset 3,580. The page is looked up in the table
    // and read as RAM, without going through the aperture.
    std::memcpy(&px, machine().mem().ram(aperture->pages[off / 4096]) + off % 4096, 4);
    EXPECT_EQ(px & 0xffffff, sim::desktop_bottom_right);
}

TEST_F(Display, UndrawableRecordsAreRefusedAndTheCurrentOneStays)
{
    // Each row breaks one rule. 100 pixels need 400 bytes a row, so 396 is too few, and 2048 rows
    // of 16,384 bytes fill 32 MB exactly, so row 2049 no longer fits the eight entries.
    struct {
        const char* name;
        u32 width, height, pitch;
        const char* format;
    } cases[] = {
        {"no width", 0, 10, 400, "XR24"},
        {"no height", 10, 0, 400, "XR24"},
        {"pitch below four bytes a pixel", 100, 10, 396, "XR24"},
        {"beyond the 32 MB window", 4096, 2049, 16384, "XR24"},
        {"a 16-bit format", 10, 10, 40, "RG16"},
    };
    u32 boot = screen().boot_framebuffer();
    for (auto& c : cases) {
        run([&] {
            auto* fb = static_cast<host_framebuffer_record*>(KernelAlloc(sizeof(host_framebuffer_record)));
            std::memset(fb, 0, sizeof *fb);
            fb->width = c.width;
            fb->height = c.height;
            fb->pitch = c.pitch;
            std::memcpy(&fb->format, c.format, 4);
            SetFramebuffer(fb);
        });
        // One refused record gives exactly one entry, which is why the list is emptied before the
        // next case.
        EXPECT_EQ(machine().host_errors().size(), 1u) << c.name;
        EXPECT_EQ(display_rec()->current_fb, boot) << c.name;
        machine().clear_host_errors();
    }

    // A parked record carries no format yet: the host takes it as XRGB.
    u32 parked = screen().build_framebuffer(64, 48, 256, sim::display::fb_pages::tables);
    // Only the format is cleared; size, pitch and entries stay valid, so the record can still be
    // drawn.
    fb_of(parked)->format = 0;
    run([&] { SetFramebuffer(fb_of(parked)); });
    EXPECT_EQ(display_rec()->current_fb, parked);
    expect_corners(screen().capture(), "parked record");
}

TEST_F(Display, SetScreenChangesSizePitchAndWindowMap)
{
    // The first pitch is exactly four bytes a pixel; the other two have padding: 448 for a minimum
    // of 400, and 3328 for 3200.
    struct {
        u32 width, height, pitch;
    } cases[] = {{640, 480, 2560}, {100, 50, 448}, {800, 600, 3328}};
    for (auto& c : cases) {
        std::string what = std::to_string(c.width) + "x" + std::to_string(c.height);
        // Spoil the picture so the redraw shows.
        sim::image before = screen().capture();
        const host_framebuffer_record* fb = fb_of(display_rec()->current_fb);
        u32 pte;
        // The first entry of the first page table leads to the page that holds the top-left of the
        // picture.
        std::memcpy(&pte, machine().mem().ram(fb->pde[0] & ~0xfffu), 4);
        // Clears 1024 pixels, a little over three rows at 320 wide, which only a redraw can bring
        // back.
        std::memset(machine().mem().ram(pte & ~0xfffu), 0, 4096);

        u32 seq = display_rec()->mask_seqno;
        u32 size = 0, pitch = 0;
        run([&] {
            // The call takes the largest coordinates and not the sizes, so 640 x 480 is passed as
            // 639 and 479.
            SetScreen(c.width - 1, c.height - 1, c.pitch);
            size = host_screen_size();
            pitch = host_screen_pitch();
        });
        // The width is packed in the high half and the height in the low half.
        EXPECT_EQ(size, c.width << 16 | c.height) << what;
        EXPECT_EQ(pitch, c.pitch) << what;
        host_display_record* d = display_rec();
        EXPECT_EQ(d->width, c.width) << what;
        EXPECT_EQ(d->height, c.height) << what;
        EXPECT_EQ(d->pitch, c.pitch) << what;
        EXPECT_EQ(d->win_map_pitch, c.width) << what;
        EXPECT_EQ(d->win_map_size, c.width * c.height) << what;
        // Readers of the window map rely on the number changing when the map does; by how much
        // does not matter.
        EXPECT_NE(d->mask_seqno, seq) << what;
        const u8* map = host_ptr_as<u8>(d->win_map);
        EXPECT_EQ(std::count(map, map + c.width * c.height, 1), static_cast<long>(c.width * c.height)) << what;
        // SetScreen leaves the framebuffer record alone, so the picture keeps its 320 x 240 even
        // when the screen size is larger.
        expect_same_picture(screen().capture(), before, what + ": redrawn at the framebuffer's own size");
    }

    // Sizes the host cannot show are refused.
    u32 size = 0;
    run([&] {
        // A width of 100 needs 400 bytes a row, four more than given.
        SetScreen(99, 49, 396);
        // The largest coordinate plus one wraps to a width of 0 in 32 bits.
        SetScreen(0xffffffffu, 10, 0xffffffffu);
        size = host_screen_size();
    });
    EXPECT_EQ(machine().host_errors().size(), 2u);
    machine().clear_host_errors();
    // Still the size set by the last table row, so a refused call changes nothing.
    EXPECT_EQ(size, 800u << 16 | 600u);
}

// ---------------------------------------------------------------------------
// PNG: decoded here with libpng's reader, as a viewer would.

// Returns an empty string and the picture, or what is wrong with the file.
std::string decode_png(const std::vector<u8>& f, sim::image& out)
{
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, f.data(), f.size()))
        return img.message;
    // The output format has to be set before PNG_IMAGE_SIZE is used, because the size is worked
    // out from it: three bytes for each pixel.
    img.format = PNG_FORMAT_RGB;
    std::vector<u8> rgb(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr))
        return img.message;
    out.width = img.width;
    out.height = img.height;
    out.pixels.clear();
    // Packs red, green and blue into 0xRRGGBB, the layout the desktop pictures use, so the result
    // can be compared directly.
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        out.pixels.push_back(static_cast<u32>(rgb[i]) << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
    return "";
}

// Gives a repeatable noise-like picture, row by row, with the top byte masked off. Neighbouring
// pixels differ widely, so a swapped row, column or colour channel shows.
sim::image pattern(u32 w, u32 h)
{
    sim::image img{w, h, {}};
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++)
            img.pixels.push_back((x * 2654435761u ^ y * 40503u) & 0xffffff);
    return img;
}

TEST(DisplayPng, RoundTripKeepsEveryPixel)
{
    struct {
        const char* name;
        sim::image img;
    } cases[] = {
        {"one pixel", pattern(1, 1)},
        {"a small noisy picture", pattern(70, 40)},
        {"a larger noisy picture", pattern(700, 500)},
        {"the desktop", sim::render_desktop(small_w, small_h)},
    };
    // The process id keeps test programs running at the same time from writing to the same file.
    auto path = std::filesystem::path(::testing::TempDir()) / ("display_round_trip_" + std::to_string(getpid()) + ".png");
    for (auto& c : cases) {
        ASSERT_TRUE(sim::write_png(c.img, path)) << c.name;
        std::ifstream in(path, std::ios::binary);
        std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        sim::image back;
        EXPECT_EQ(decode_png(bytes, back), "") << c.name;
        expect_same_picture(back, c.img, c.name);
    }
    std::filesystem::remove(path);

    // Claims 4 x 4 but holds 15 pixels, one short of the 16 that a writer would read.
    sim::image inconsistent{4, 4, std::vector<sim::u32>(15)};
    // Refused as well are a picture without any pixels, and a path in a folder that does not
    // exist.
    EXPECT_FALSE(sim::write_png(sim::image{}, path));
    EXPECT_FALSE(sim::write_png(inconsistent, path));
    EXPECT_FALSE(sim::write_png(pattern(2, 2), std::filesystem::path(::testing::TempDir()) / "no-such-dir" / "x.png"));
}

// A 1920x1080 desktop is 6 MB of raw pixels; flat areas compress to a
// small fraction of that.
TEST(DisplayPng, ADesktopCaptureIsCompressed)
{
    auto path = std::filesystem::path(::testing::TempDir()) / ("display_desktop_" + std::to_string(getpid()) + ".png");
    sim::image desktop = sim::render_desktop(1920, 1080);
    ASSERT_TRUE(sim::write_png(desktop, path));
    // 1920 x 1080 x 3 is 6,220,800 bytes, so the limit of 204,800 asks for about a thirtieth of
    // that.
    EXPECT_LT(std::filesystem::file_size(path), 200u * 1024);
    std::ifstream in(path, std::ios::binary);
    std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sim::image back;
    // The small size counts only if the file still decodes to the same picture.
    EXPECT_EQ(decode_png(bytes, back), "");
    expect_same_picture(back, desktop, "desktop");
    std::filesystem::remove(path);
}

// A record handed to the host must be memory the host can read and write
// natively; a page of device registers is refused as misuse, not touched.
TEST_F(Display, RecordsInDeviceRegistersAreRefused)
{
    constexpr u32 no_device_phys = 0xd0000000u;  // in the PCI hole, nothing decodes it
    u32 boot = screen().boot_framebuffer();
    run([&] {
        // The mapping itself succeeds even with no device behind it, so the refusal has to come
        // from the calls that receive the pointer.
        void* regs = MapIoMem(no_device_phys, host_page_size, host_pg_kernel_rw);
        ASSERT_NE(regs, nullptr);
        GetWindowRect(static_cast<host_rect*>(regs));
        SetFramebuffer(static_cast<host_framebuffer_record*>(regs));
    });
    // One entry for each of the two calls.
    EXPECT_EQ(machine().host_errors().size(), 2u);
    EXPECT_EQ(display_rec()->current_fb, boot);
    machine().clear_host_errors();
}

// ---------------------------------------------------------------------------

TEST_F(Display, WindowMapAndWindowRectFollowTheWindows)
{
    run([&] {
        host_display_record* d = GetDisplay();
        const u8* map = host_ptr_as<u8>(d->win_map);
        // The map is read through its own pitch. The pointer taken above stays usable because the
        // screen size is not changed here.
        auto owner = [&](s32 x, s32 y) { return map[y * d->win_map_pitch + x]; };
        auto window = [&] {
            host_rect r{};
            GetWindowRect(&r);
            return r;
        };
        sim::thread* me = machine().current_thread();

        host_rect r = window();
        EXPECT_EQ(r.left, 0);
        EXPECT_EQ(r.top, 0);
        // Edges are inclusive, so a 320-pixel screen ends at 319.
        EXPECT_EQ(r.right, static_cast<s32>(small_w - 1)) << "without a window: the whole screen";
        EXPECT_EQ(r.bottom, static_cast<s32>(small_h - 1));

        u32 seq = d->mask_seqno;
        // The call returns the sequence number that the record holds after the window is placed.
        EXPECT_EQ(screen().create_window(*me, {10, 20, 109, 69}), d->mask_seqno);
        EXPECT_NE(d->mask_seqno, seq);
        r = window();
        EXPECT_EQ(r.left, 10);
        EXPECT_EQ(r.top, 20);
        EXPECT_EQ(r.right, 109);
        EXPECT_EQ(r.bottom, 69);
        EXPECT_EQ(owner(10, 20), me->slot);
        // The right and bottom edges belong to the window; one pixel further in either direction
        // is the desktop again, slot 1.
        EXPECT_EQ(owner(109, 69), me->slot);
        EXPECT_EQ(owner(9, 20), 1u);
        EXPECT_EQ(owner(110, 69), 1u);
        EXPECT_EQ(owner(109, 70), 1u);

        // Another program's window on top covers part of ours.
        sim::thread& other = machine().create_thread(machine().create_process("other"), "other", [] { Delay(2); });
        // The newer window lies on top: the overlap at (60, 40) changes owner, while (20, 40)
        // stays with the first.
        screen().create_window(other, {50, 30, 200, 100});
        EXPECT_EQ(owner(60, 40), other.slot);
        EXPECT_EQ(owner(20, 40), me->slot);
        EXPECT_EQ(window().right, 109) << "covering does not change the rectangle";

        // Partly and wholly off the screen: the rectangle as placed, the
        // map only on the screen.
        screen().create_window(*me, {300, 200, 400, 300});
        r = window();
        EXPECT_EQ(r.left, 300);
        EXPECT_EQ(r.top, 200);
        EXPECT_EQ(r.right, 400);
        EXPECT_EQ(r.bottom, 300);
        // Only columns 300 to 319 and rows 200 to 239 of this window are on the screen, and its
        // owner is written to the map just there.
        EXPECT_EQ(owner(small_w - 1, small_h - 1), me->slot);
        // A second create_window for the same thread moves its window, so the place it left has to
        // go back to the desktop.
        EXPECT_EQ(owner(20, 40), 1u) << "the old place of the moved window";
        screen().create_window(*me, {-50, 400, -10, 500});
        r = window();
        EXPECT_EQ(r.left, -50);
        EXPECT_EQ(r.bottom, 500);

        // When the other program ends its window goes from the map.
        seq = d->mask_seqno;
        // The other thread ends after a delay of 2, so waiting 5 outlasts it.
        Delay(5);
        window();
        EXPECT_NE(d->mask_seqno, seq);
        EXPECT_EQ(owner(60, 40), 1u);
    });
}

// ---------------------------------------------------------------------------
// Cursors: the hooks a driver installs, called by the host.

struct cursor_hooks {
    // Names of the hooks in the order they ran. The record is global because the hook functions
    // get no context pointer, and each test that uses it resets it first.
    std::vector<std::string> calls;
    u32 created = 0;
    u32 selected = 0;
    u32 moved = 0;
    s32 x = 0, y = 0;
    // The destroy function that the host had put in the cursor; it must be saved here before
    // test_destroy can be called.
    u32 host_destroy = 0;
    // What test_scale returns, so that a test can make the hook accept or refuse.
    s32 scale_result = 0;
    u32 scale = 0;
} hooks;

s32 HOSTCALL test_create(host_cursor_record* c)
{
    hooks.calls.push_back("create");
    hooks.created = host_addr(c);
    return -12;  // the cursor stays a software one
}

// A select hook has to do the whole job: store the new cursor in the display record and return the
// previous one, read before it is overwritten.
host_cursor_record* HOSTCALL test_select(host_cursor_record* c)
{
    hooks.calls.push_back("select");
    hooks.selected = host_addr(c);
    host_display_record* d = GetDisplay();
    u32 prev = d->cursor;
    d->cursor = host_addr(c);
    return host_ptr_as<host_cursor_record>(prev);
}

void HOSTCALL test_move(host_cursor_record* c, s32 x, s32 y)
{
    hooks.calls.push_back("move");
    hooks.moved = host_addr(c);
    hooks.x = x;
    hooks.y = y;
}

void HOSTCALL test_destroy(host_cursor_record* c)
{
    hooks.calls.push_back("destroy");
    // Passes the cursor on to the host's own function, reached through its code word, because the
    // hook itself removes nothing.
    host_code_fn<host_cursor_destroy_fn>(hooks.host_destroy)(c);
}

s32 HOSTCALL test_scale(u32 scale)
{
    hooks.calls.push_back("scale");
    hooks.scale = scale;
    return hooks.scale_result;
}

// The cursors on the list, walked forwards; checks the backward links too.
std::vector<u32> cursor_list(host_display_record* d)
{
    std::vector<u32> out;
    // Both walks start at the head, so an empty list leaves prev at the head and the last check
    // still holds.
    u32 head = host_addr(&d->cursor_list_next), prev = head;
    // A link is the address of a next field, with the prev field in the word after it. The limit
    // of 16 ends the walk if the ring is broken and never returns to the head.
    for (u32 link = d->cursor_list_next; link != head && out.size() < 16; link = *host_ptr_as<u32>(link)) {
        EXPECT_EQ(host_ptr_as<u32>(link)[1], prev);
        // The next field lies 32 bytes into the cursor record, so this gives the record's own
        // address.
        out.push_back(link - 32);
        prev = link;
    }
    EXPECT_EQ(d->cursor_list_prev, prev);
    return out;
}

TEST_F(Display, CursorHooksSeeCreateSelectMoveAndDestroy)
{
    hooks = {};
    run([&] {
        host_display_record* d = GetDisplay();
        u32 arrow = d->cursor;
        // Hooks are stored in the record as 32-bit code words and not as native pointers.
        d->create_cursor = host_code_word(&test_create);
        d->select_cursor = host_code_word(&test_select);
        d->move_cursor = host_code_word(&test_move);

        std::vector<u32> image(32 * 32);
        // Each pixel carries its own index, so a shifted or shortened copy of the image is
        // noticed.
        for (u32 i = 0; i < image.size(); i++)
            image[i] = 0x80000000u | i;
        u32 c = screen().create_cursor(image.data(), 3, 4);
        ASSERT_NE(c, 0u);
        EXPECT_EQ(hooks.created, c);
        // The new cursor joins at the tail, and test_create's -12 does not keep it off the list.
        EXPECT_EQ(cursor_list(d), (std::vector<u32>{arrow, c}));
        auto* cr = host_ptr_as<host_cursor_record>(c);
        EXPECT_EQ(cr->hot_x, 3);
        EXPECT_EQ(cr->hot_y, 4);
        EXPECT_EQ(std::memcmp(host_ptr_as<u32>(cr->image), image.data(), 4096), 0);

        // The host returns the previous cursor, as the hook reported it.
        EXPECT_EQ(screen().select_cursor(c), arrow);
        EXPECT_EQ(hooks.selected, c);
        EXPECT_EQ(d->cursor, c);

        screen().move_mouse(50, 60);
        EXPECT_EQ(hooks.moved, c);
        EXPECT_EQ(hooks.x, 50);
        EXPECT_EQ(hooks.y, 60);
        EXPECT_EQ(host_mouse_position(), 50u << 16 | 60u);
        // Out-of-range positions are clamped before the hook sees them: -5 becomes 0 and 9999
        // becomes 239.
        screen().move_mouse(-5, 9999);
        EXPECT_EQ(hooks.x, 0);
        EXPECT_EQ(hooks.y, static_cast<s32>(small_h - 1));

        // A driver's destroy hook hands the cursor back to the host's own
        // function; the screen falls back to the arrow.
        hooks.host_destroy = cr->destroy;
        cr->destroy = host_code_word(&test_destroy);
        // Forgets the earlier create, select and move, so that the list below holds only what the
        // destruction caused.
        hooks.calls.clear();
        screen().destroy_cursor(c);
        // The current cursor is being destroyed, so the host selects the arrow through the
        // driver's hook and does not just overwrite the field.
        EXPECT_EQ(hooks.calls, (std::vector<std::string>{"destroy", "select"}));
        EXPECT_EQ(d->cursor, arrow);
        EXPECT_EQ(cursor_list(d), std::vector<u32>{arrow});

        // Without a select hook the host sets the cursor itself.
        d->select_cursor = 0;
        // The create hook is still installed here; only selecting falls to the host.
        u32 c2 = screen().create_cursor(image.data(), 0, 0);
        EXPECT_EQ(screen().select_cursor(c2), arrow);
        EXPECT_EQ(d->cursor, c2);
        screen().destroy_cursor(c2);
        EXPECT_EQ(d->cursor, arrow);
        EXPECT_EQ(cursor_list(d), std::vector<u32>{arrow});
    });
}

TEST_F(Display, HostCursorFunctionsKeepTheCurrentCursor)
{
    // No hooks are replaced here, so the functions the host put into the record at boot do all the
    // work.
    run([&] {
        host_display_record* d = GetDisplay();
        u32 arrow = d->cursor;
        std::vector<u32> image(32 * 32, 0xff00ff00u);
        u32 c = screen().create_cursor(image.data(), 1, 1);
        EXPECT_EQ(screen().select_cursor(c), arrow);
        EXPECT_EQ(d->cursor, c);
        screen().move_mouse(10, 10);
        screen().destroy_cursor(c);
        EXPECT_EQ(d->cursor, arrow);
        EXPECT_EQ(cursor_list(d), std::vector<u32>{arrow});
    });
}

// ---------------------------------------------------------------------------

TEST_F(Display, ScaleQueriesAnswerSupportAndTheCurrentScale)
{
    struct {
        bool supported;
        u32 scale;
    } cases[] = {{true, 100}, {true, 150}, {false, 150}};
    for (auto& c : cases) {
        // Starts from the fixture's settings and changes only the scale fields, one machine for
        // each case.
        sim::machine_config cfg = config();
        cfg.screen.scale_supported = c.supported;
        cfg.screen.scale = c.scale;
        rebuild(cfg);
        s32 support = 0, scale = 0;
        run([&] {
            support = host_desktop_scale(host_scale_supported);
            scale = host_desktop_scale(host_scale_percent);
        });
        std::string what = std::to_string(c.scale) + (c.supported ? "%" : "% unsupported");
        // A negative answer means that scaling is not supported. In that case the percentage is
        // not checked.
        EXPECT_EQ(support < 0, !c.supported) << what;
        if (c.supported) {
            EXPECT_EQ(scale, static_cast<s32>(c.scale)) << what;
        }
    }
}

TEST_F(Display, ScaleChangeCallsTheHookAndKeepsTheOldScaleOnFailure)
{
    // Clears what the cursor test may have left in the shared record.
    hooks = {};
    run([&] {
        host_display_record* d = GetDisplay();
        EXPECT_EQ(screen().change_scale(150), 0) << "without a driver the host only notes it";
        EXPECT_EQ(host_desktop_scale(host_scale_percent), 150);
        EXPECT_EQ(d->scale, 150u);

        d->scale_hook = host_code_word(&test_scale);
        hooks.scale_result = 0;
        EXPECT_EQ(screen().change_scale(200), 0);
        EXPECT_EQ(hooks.scale, 200u);
        EXPECT_EQ(host_desktop_scale(host_scale_percent), 200);

        // The hook still sees the new value, 300, but its failure is passed back to the caller and
        // both the query and the record stay at 200.
        hooks.scale_result = -1;
        EXPECT_EQ(screen().change_scale(300), -1);
        EXPECT_EQ(hooks.scale, 300u);
        EXPECT_EQ(host_desktop_scale(host_scale_percent), 200);
        EXPECT_EQ(d->scale, 200u);
    });

    sim::machine_config cfg = config();
    cfg.screen.scale_supported = false;
    rebuild(cfg);
    // Without support the same request that succeeded at the start is refused. This is a fresh
    // machine, so no hook from above is involved.
    EXPECT_EQ(screen().change_scale(150), -1);
}

}  // namespace
