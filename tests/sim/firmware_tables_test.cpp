// The firmware's tables for the graphics driver: a VBT generated from a
// description (read back here by a small checker of our own), the OpRegion
// at the ASLS address with its SWSCI mailbox answered through configuration
// register 0xE8, and the option-ROM VBT of a desktop.
#include "gpu_support.h"

#include "gpu/edid.h"
#include "gpu/opregion.h"
#include "gpu/vbt.h"

#include <cstring>
#include <optional>
#include <string>

using namespace gpu_test;
using sim::gpu::vbt_child;
using sim::gpu::vbt_desc;
using sim::gpu::vbt_panel;
using sim::gpu::vbt_timing;

namespace {

u16 le16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 le32(const u8* p) { return static_cast<u32>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24); }

// Reads a VBT back: checks the VBT header, the BDB header and the block
// walk as a driver would, and returns the description it holds, or what is
// wrong.
struct parsed {
    std::string error;
    vbt_desc d;
};

parsed check_vbt(const std::vector<u8>& v)
{
    parsed out;
    auto fail = [&](const std::string& e) {
        out.error = e;
        return out;
    };
    if (v.size() < 48 || std::memcmp(v.data(), "$VBT", 4))
        return fail("VBT header");
    u8 sum = 0;
    for (u8 b : v)
        sum = static_cast<u8>(sum + b);
    if (sum)
        return fail("checksum");
    u32 vbt_size = le16(&v[24]), bdb = le32(&v[28]);
    if (vbt_size > v.size() || bdb >= vbt_size || vbt_size - bdb < 22)
        return fail("sizes");
    const u8* b = &v[bdb];
    if (std::memcmp(b, "BIOS_DATA_BLOCK ", 16))
        return fail("BDB signature");
    u32 header = le16(b + 18), bdb_size = le16(b + 20);
    if (bdb_size > vbt_size - bdb)
        return fail("BDB size");
    out.d.signature = std::string(reinterpret_cast<const char*>(v.data()), strnlen(reinterpret_cast<const char*>(v.data()), 20));
    out.d.bdb_version = le16(b + 16);

    std::optional<vbt_panel> panel;
    const u8* ptrs = nullptr;
    const u8* data = nullptr;
    const u8* backlight = nullptr;
    const u8* edp = nullptr;
    bool seen_general = false;
    for (u32 at = header; at + 3 <= bdb_size;) {
        u8 id = b[at];
        u32 size = le16(b + at + 1);
        const u8* p = b + at + 3;
        if (at + 3 + size > bdb_size)
            return fail("block past the BDB");
        switch (id) {
        case 1:
            out.d.int_crt = p[4] & 1;
            break;
        case 2: {
            seen_general = true;
            out.d.crt_ddc_pin = p[0];
            // Entry sizes of the firmware's child device table by BDB version.
            u16 ver = out.d.bdb_version;
            u32 want = ver < 106 ? 22 : ver < 111 ? 27 : ver < 195 ? 33 : ver == 195 ? 37 : ver <= 215 ? 38 : 39;
            u32 entry = p[4];
            if (entry != want)
                return fail("child entry size");
            for (u32 off = 5; off + entry <= size; off += entry) {
                const u8* ch = p + off;
                vbt_child c;
                c.device_type = le16(ch + 2);
                c.hdmi_level_shift = ch[7] & 0x1f;
                c.dvo_port = ch[16];
                c.ddc_pin = ch[19];
                c.aux_channel = entry > 25 ? ch[25] : 0;
                c.usb_typec = entry > 33 && (ch[33] & 1);
                if (c.device_type)
                    out.d.children.push_back(c);
            }
            break;
        }
        case 40:
            out.d.panel_type = p[0];
            break;
        case 41:
            ptrs = p;
            break;
        case 42:
            data = p;
            break;
        case 43:
            backlight = p;
            break;
        case 27:
            edp = p;
            break;
        default:
            break;
        }
        at += 3 + size;
    }
    if (!seen_general)
        return fail("no child devices");
    if (ptrs && data) {
        vbt_panel pn;
        u32 pt = out.d.panel_type;
        u32 dtd_at = le16(ptrs + 1 + 9 * pt + 3);  // from the BDB header
        const u8* t = b + dtd_at;
        vbt_timing& tm = pn.timing;
        tm.clock_khz = le16(t) * 10u;
        tm.hactive = static_cast<u16>(t[2] | (t[4] >> 4) << 8);
        tm.hblank = static_cast<u16>(t[3] | (t[4] & 0xf) << 8);
        tm.vactive = static_cast<u16>(t[5] | (t[7] >> 4) << 8);
        tm.vblank = static_cast<u16>(t[6] | (t[7] & 0xf) << 8);
        tm.hsync_offset = static_cast<u16>(t[8] | (t[11] >> 6) << 8);
        tm.hsync_width = static_cast<u16>(t[9] | ((t[11] >> 4) & 3) << 8);
        tm.vsync_offset = static_cast<u16>((t[10] >> 4) | ((t[11] >> 2) & 3) << 4);
        tm.vsync_width = static_cast<u16>((t[10] & 0xf) | (t[11] & 3) << 4);
        tm.width_mm = static_cast<u16>(t[12] | (t[14] >> 4) << 8);
        tm.height_mm = static_cast<u16>(t[13] | (t[14] & 0xf) << 8);
        tm.hsync_positive = t[17] & 0x40;
        tm.vsync_positive = t[17] & 0x20;
        if (backlight) {
            if (backlight[0] != 6)
                return fail("backlight entry size");
            const u8* e = backlight + 1 + 6 * pt;
            pn.pwm_hz = le16(e + 1);
            pn.min_brightness = e[3];
        }
        if (edp) {
            u32 depth = (le32(edp + 160) >> (2 * pt)) & 3;
            pn.bpp = depth == 0 ? 18 : depth == 2 ? 30 : 24;
            u8 link = edp[164 + 2 * pt];
            pn.edp_rate = link & 0xf;
            u8 lanes = link >> 4;
            pn.edp_lanes = lanes == 0 ? 1 : lanes == 1 ? 2 : 4;
        }
        out.d.panel = pn;
    }
    return out;
}

vbt_timing panel_1080p()
{
    vbt_timing t;
    t.clock_khz = 138650;
    t.hactive = 1920, t.hblank = 160, t.hsync_offset = 48, t.hsync_width = 32;
    t.vactive = 1080, t.vblank = 31, t.vsync_offset = 3, t.vsync_width = 5;
    t.width_mm = 344, t.height_mm = 194;
    t.hsync_positive = true;
    return t;
}

}  // namespace

TEST(Vbt, GeneratedImageReadsBackAsItsDescription)
{
    vbt_desc laptop;
    laptop.signature = "$VBT KABYLAKE";
    laptop.panel_type = 3;
    laptop.children = {{sim::gpu::vbt_type::edp, 10, 0, 0x40, 0, false},
                       {sim::gpu::vbt_type::dp, 7, 0, 0x10, 0, false},
                       {sim::gpu::vbt_type::hdmi, 2, 4, 0, 5, false}};
    vbt_panel p;
    p.timing = panel_1080p();
    p.pwm_hz = 1000;
    p.min_brightness = 12;
    p.edp_lanes = 2;
    p.edp_rate = 0;
    p.bpp = 30;
    laptop.panel = p;

    vbt_desc desktop;
    desktop.signature = "$VBT SKYLAKE";
    desktop.bdb_version = 204;
    desktop.children = {{sim::gpu::vbt_type::dp_dual_mode, 8, 4, 0x20, 0, false},
                        {sim::gpu::vbt_type::dp, 9, 0, 0x30, 0, true}};

    vbt_desc old;
    old.signature = "$VBT EAGLELAKE";
    old.bdb_version = 155;
    old.int_crt = true;
    old.crt_ddc_pin = 2;

    for (const vbt_desc* d : {&laptop, &desktop, &old}) {
        SCOPED_TRACE(d->signature);
        auto image = sim::gpu::build_vbt(*d);
        auto back = check_vbt(image);
        ASSERT_EQ(back.error, "");
        EXPECT_TRUE(back.d == *d);
        EXPECT_EQ(back.d.children, d->children);
        EXPECT_EQ(back.d.panel.has_value(), d->panel.has_value());
        if (d->panel && back.d.panel) {
            EXPECT_TRUE(back.d.panel->timing == d->panel->timing);
        }
        EXPECT_LE(image.size(), 7168u) << "fits mailbox 4";
    }
    vbt_desc unsigned_vbt;
    unsigned_vbt.signature = "VBT";
    EXPECT_THROW(sim::gpu::build_vbt(unsigned_vbt), std::invalid_argument);
}

// A generated EDID has the fixed header, sums to 0 and carries the timing
// as its preferred detailed timing.
TEST(Edid, GeneratedBaseBlockCarriesTheTiming)
{
    auto e = sim::gpu::build_edid({.name = "QSIM eDP", .timing = panel_1080p()});
    ASSERT_EQ(e.size(), 128u);
    const u8 header[] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    EXPECT_EQ(std::memcmp(e.data(), header, 8), 0);
    u8 sum = 0;
    for (u8 b : e)
        sum = static_cast<u8>(sum + b);
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(le16(&e[54]), 13865u) << "pixel clock in 10 kHz";
    EXPECT_EQ(e[56] | (e[58] >> 4) << 8, 1920);
    EXPECT_EQ(e[59] | (e[61] >> 4) << 8, 1080);
    EXPECT_EQ(e[72 + 3], 0xfc) << "the monitor name follows";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&e[72 + 5]), 8), "QSIM eDP");
    EXPECT_THROW(sim::gpu::build_edid({.vendor = "qsm", .timing = panel_1080p()}), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// The OpRegion.

namespace {

struct opregion_case {
    const char* machine;
    u8 major, minor;
    bool rvda;
};

}  // namespace

class OpRegion : public GpuTest, public testing::WithParamInterface<opregion_case> {
protected:
    sim::machine_config config() override { return *sim::named_machine(GetParam().machine); }
};

// ASLS leads to the region; its VBT is in mailbox 4, or behind it through
// the raw VBT address (an offset from ASLS from version 2.1 on).
TEST_P(OpRegion, AslsLeadsToTheHeaderMailboxesAndAValidVbt)
{
    const opregion_case& c = GetParam();
    run([&] {
        u32 asls = PciRead32(0, gpu_devfn, 0xfc);
        ASSERT_NE(asls, 0u);
        ASSERT_EQ(asls % host_page_size, 0u);
        auto* r = static_cast<const u8*>(MapIoMem(asls, 8192 + 8192, host_pg_kernel_rw));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::memcmp(r, "IntelGraphicsMem", 16), 0);
        EXPECT_EQ(r[0x17], c.major);
        EXPECT_EQ(r[0x16], c.minor);
        EXPECT_EQ(le32(r + 0x58) & 0x7, 0x7u) << "ACPI, SWSCI and ASLE mailboxes";
        std::vector<u8> vbt;
        u64 rvda = 0;
        std::memcpy(&rvda, r + 0x3ba, 8);
        u32 rvds = le32(r + 0x3c2);
        if (c.rvda) {
            ASSERT_EQ(rvda, 8192u);
            ASSERT_GT(rvds, 0u);
            vbt.assign(r + rvda, r + rvda + rvds);
        } else {
            EXPECT_EQ(rvda, 0u);
            vbt.assign(r + 0x400, r + 0x2000);
        }
        auto back = check_vbt(vbt);
        EXPECT_EQ(back.error, "");
        EXPECT_TRUE(back.d.panel.has_value()) << "the laptop's eDP panel";
        // The region is firmware memory: the host never hands its pages out.
        EXPECT_TRUE(machine().mem().page_in_use(asls));
    });
}

INSTANTIATE_TEST_SUITE_P(Machines, OpRegion,
                         testing::Values(opregion_case{"laptop", 2, 0, false}, opregion_case{"laptop-tgl", 2, 1, true}),
                         [](const auto& info) { return info.param.rvda ? "rvda" : "mailbox4"; });

// Mailbox 4 runs to the end of the region, or to the ASLE extension
// (mailbox 5 at 0x1c00), which the mailbox bits then announce.
TEST(OpRegionImage, TheAsleExtensionEndsMailbox4AtSixKilobytes)
{
    struct {
        bool asle_ext;
        size_t vbt_bytes;
        bool fits;
    } cases[] = {
        {false, 7168, true}, {false, 7169, false}, {true, 6144, true}, {true, 6145, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "extension " << c.asle_ext << ", " << c.vbt_bytes << " bytes");
        sim::gpu::opregion_config oc;
        oc.asle_ext = c.asle_ext;
        std::vector<u8> vbt(c.vbt_bytes, 0x5a);
        if (!c.fits) {
            EXPECT_THROW(sim::gpu::build_opregion(oc, vbt, 0x100000), std::invalid_argument);
            continue;
        }
        auto r = sim::gpu::build_opregion(oc, vbt, 0x100000);
        ASSERT_EQ(r.size(), 8192u);
        EXPECT_EQ(le32(&r[0x58]), c.asle_ext ? 0x17u : 0x7u);
        EXPECT_EQ(r[0x400 + c.vbt_bytes - 1], 0x5a);
    }
}

class Swsci : public GpuTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop"); }
};

// The driver writes the function to the SWSCI mailbox with the busy bit
// and raises the event through 0xE8; the firmware answers a little later,
// clears the busy bit and the event bit, and sets the exit status.
TEST_F(Swsci, RequestsAreAnsweredThroughTheMailbox)
{
    struct {
        u32 function, parm;
        u32 exit, answer;
    } cases[] = {
        {0x0008, 0, 1, 0x11},  // supported GBDA calls
        {0x000c, 0, 1, 0xc0},  // supported SBCB callbacks
        {0x070c, 4, 1, 4},     // adapter power state: taken as it is
        {0x1f0c, 0, 4, 0},     // an unknown sub-function
    };
    run([&] {
        u32 asls = PciRead32(0, gpu_devfn, 0xfc);
        auto* r = static_cast<volatile u8*>(MapIoMem(asls, 8192, host_pg_kernel_rw));
        ASSERT_NE(r, nullptr);
        auto scic = reinterpret_cast<volatile u32*>(r + 0x200);
        auto parm = reinterpret_cast<volatile u32*>(r + 0x204);
        for (auto& c : cases) {
            SCOPED_TRACE(c.function);
            *parm = c.parm;
            *scic = c.function | 1;
            PciWrite16(0, gpu_devfn, 0xe8, 0x8001);
            EXPECT_EQ(*scic & 1, 1u) << "answered at once";
            wait_ns(100'000);
            EXPECT_EQ(*scic & 1, 0u);
            EXPECT_EQ((*scic >> 5) & 7, c.exit);
            EXPECT_EQ(*parm, c.answer);
            EXPECT_EQ(PciRead16(0, gpu_devfn, 0xe8), 0x8000u) << "the event bit is cleared";
        }
    });
}

class DesktopRom : public GpuTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("desktop-skl"); }
};

// Without an OpRegion the VBT is in the video BIOS, at a 4-byte boundary,
// and the firmware's shadow at 0xC0000 holds the same image.
TEST_F(DesktopRom, VbtIsInTheOptionRom)
{
    EXPECT_EQ(machine().pci().config_read(0, gpu_devfn, 0xfc, 4), 0u) << "no OpRegion";
    const auto& rom = machine().pci().find(0, gpu_devfn)->rom();
    size_t at = 0;
    while (at + 4 <= rom.size() && std::memcmp(&rom[at], "$VBT", 4))
        at += 4;
    ASSERT_LT(at + 48, rom.size());
    std::vector<u8> vbt(rom.begin() + static_cast<long>(at), rom.begin() + static_cast<long>(at + le16(&rom[at + 24])));
    auto back = check_vbt(vbt);
    EXPECT_EQ(back.error, "");
    EXPECT_EQ(back.d.children.size(), 2u);
    EXPECT_FALSE(back.d.panel.has_value());
    EXPECT_EQ(std::memcmp(machine().mem().ram(0xc0000), rom.data(), rom.size()), 0);
}
