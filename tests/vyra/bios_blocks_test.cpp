// The VBT blocks of board features, child devices, the LFP panel with its
// backlight and power features and the SDVO panel, at the BDB versions
// where their layout changes.
#include "bios_support.h"

using namespace vmod;
using namespace vyra_test;

namespace {

// Block 43 of `size` bytes for panel `pt`: entry type 2 (PWM) active low at
// 300 Hz with minimum 20; control byte 0x23 (controller 2, DSI DCS), level
// byte 100, 16-bit level `level16` and minimum 2550, precision `precision`.
vb::bytes backlight_block(size_t size, uint8_t pt, uint16_t level16, uint8_t precision, uint8_t type = 2)
{
    // Fields for 16 panels lie in consecutive arrays: 6-byte entries from 1, level bytes from 97,
    // control bytes from 113, 16-bit levels from 129, 16-bit minimums from 193, precision bytes
    // from 257. For panel 3 that gives offsets 19, 100, 116, 141, 205 and 260.
    vb::bytes b(size);
    b[0] = 6;
    b[1 + 6 * pt] = static_cast<uint8_t>(type | 0x04);
    vb::put16(b, 1 + 6 * pt + 1, 300);
    b[1 + 6 * pt + 3] = 20;
    // Drops a field that lies past the end of the block, so a short block really lacks it. The
    // panel's 6-byte entry is written without this check and must fit in any size passed in.
    auto put = [&](size_t at, auto put_fn) {
        if (at < size)
            put_fn(at);
    };
    put(113 + pt, [&](size_t at) { b[at] = 0x23; });
    put(97 + pt, [&](size_t at) { b[at] = 100; });
    // The offset checked is that of the field's second byte, so a 16-bit value is written whole or
    // not at all; the write itself then starts one byte earlier.
    put(129 + 4 * pt + 1, [&](size_t at) { vb::put16(b, at - 1, level16); });
    put(193 + 4 * pt + 1, [&](size_t at) { vb::put16(b, at - 1, 2550); });
    put(257 + pt, [&](size_t at) { b[at] = precision; });
    b.resize(size);
    return b;
}

}  // namespace

using VbtBlocks = BiosTest;

TEST_F(VbtBlocks, ChildEntrySizeFollowsTheBdbVersion)
{
    struct entry_case {
        uint16_t version;
        size_t stored;       // the entry size block 2 gives
        // Counted from the start of the entry. Zero means that the size is rejected and no child
        // is listed, which is different from an entry cut short or padded.
        size_t kept_upto;    // bytes of the entry kept (0: none kept)
        const char* message;  // a line the parse prints
    } cases[] = {
        {105, 22, 0, "Child device config size 22 is too small."},
        {106, 27, 0, "Child device config size 27 is too small."},
        {111, 33, 33, nullptr},
        {194, 33, 33, nullptr},
        {195, 37, 37, nullptr},
        {196, 38, 38, nullptr},
        {215, 38, 38, nullptr},
        {216, 39, 39, nullptr},
        {237, 39, 39, nullptr},
        {238, 39, 39, "Expected child device config size for VBT version 238 not known; assuming 39"},
        // A size other than the version's is used as stored, after an error.
        {221, 40, 39, "*ERROR* Unexpected child device config size 40 (expected 39 for VBT version 221)"},
        {196, 33, 33, "*ERROR* Unexpected child device config size 33 (expected 38 for VBT version 196)"},
    };
    on_device([&] {
        for (const entry_case& c : cases) {
            vb::image img;
            img.version = c.version;
            // Every byte of the entry set, so that the kept ones show.
            vb::bytes defs = {0, 0, 0, 0, static_cast<uint8_t>(c.stored)};
            // The header is five bytes, the last of them the entry size, and the entries follow
            // directly. Each one is 0xa5 throughout except for the device type at bytes 2 and 3,
            // which tells the two children apart: 0x68c6 and 0x68c7.
            for (int child = 0; child < 2; child++) {
                vb::bytes e(c.stored, 0xa5);
                vb::put16(e, 2, static_cast<uint16_t>(0x68c6 + child));
                defs.insert(defs.end(), e.begin(), e.end());
            }
            vb::bytes empty(c.stored, 0);  // an empty slot is skipped
            defs.insert(defs.end(), empty.begin(), empty.end());
            img.add(2, defs);
            std::string said = parse(img);
            if (c.message)
                EXPECT_TRUE(contains(said, c.message)) << c.version << ": " << said;
            std::vector<u16> types = child_types(vbt());
            // A size that is too small ends the step before children are looked for, so the
            // message about finding none must be absent as well.
            if (!c.kept_upto) {
                EXPECT_TRUE(types.empty()) << c.version;
                EXPECT_FALSE(contains(said, "no child dev is parsed")) << "the step ended first";
                continue;
            }
            ASSERT_EQ(types, (std::vector<u16>{0x68c6, 0x68c7})) << c.version;
            const vbt_port_child* first = container_of(vbt().display_devices.next, &vbt_port_child::node);
            const u8* kept = reinterpret_cast<const u8*>(&first->child);
            // Starts after the device type, which is not 0xa5. Bytes the block did not supply must
            // read zero: with 33 stored, bytes 4 to 32 are 0xa5 and the rest of the structure is
            // 0. With 40 stored, only the first 39 are kept.
            for (size_t i = 4; i < sizeof(vbt_child_device); i++)
                EXPECT_EQ(kept[i], i < c.kept_upto ? 0xa5 : 0) << c.version << " byte " << i;
        }
        vb::image none;
        none.add(2, vb::general_definitions({}, 39));
        EXPECT_TRUE(contains(parse(none), "no child dev is parsed from VBT"));
        vb::image small;
        // Four bytes end before the entry size at byte 4, so there is no size to read.
        small.add(2, {1, 2, 3, 4});
        EXPECT_TRUE(contains(parse(small), "General definitions block too small (4)"));
    });
}

TEST_F(VbtBlocks, BacklightLayoutFollowsTheBdbVersion)
{
    constexpr uint8_t pt = 3;
    // Both version and size pick the layout: a version may define a field that the block is too
    // short to hold, and then the older source or the default stays in force.
    struct backlight_case {
        uint16_t version;
        size_t size;
        uint16_t level16;
        uint8_t precision;
        int type;
        int controller;
        // Before 234 this is the entry's own byte, 20. From 234 it is the 16-bit 2550, which is
        // scaled to 2550 / 255 = 10 when the levels are 16 bits wide, and otherwise limited to
        // 255. A level above 255 shows that width in 234 and 235; in 236 the precision byte does,
        // so level 1000 with precision 8 is still limited.
        int min;
        bool clamped;  // the "min level > 255" warning
    } cases[] = {
        {190, 129, 0, 0, BACKLIGHT_TYPE_PWM, 0, 20, false},
        {191, 128, 0, 0, BACKLIGHT_TYPE_PWM, 0, 20, false},  // too short for the control bytes
        {191, 129, 0, 0, BACKLIGHT_TYPE_DSI_DCS, 2, 20, false},
        {233, 129, 0, 0, BACKLIGHT_TYPE_DSI_DCS, 2, 20, false},
        {234, 256, 1000, 0, BACKLIGHT_TYPE_PWM, 0, 10, false},  // short of 257: type stays
        {234, 257, 1000, 0, BACKLIGHT_TYPE_DSI_DCS, 2, 10, false},  // a 16-bit level scales the minimum
        {235, 257, 200, 0, BACKLIGHT_TYPE_DSI_DCS, 2, 255, true},
        {236, 273, 200, 16, BACKLIGHT_TYPE_DSI_DCS, 2, 10, false},  // precision 16 scales it
        {236, 273, 1000, 8, BACKLIGHT_TYPE_DSI_DCS, 2, 255, true},
        {236, 259, 1000, 16, BACKLIGHT_TYPE_PWM, 0, 255, true},  // no precision byte, no control bytes
    };
    on_device([&] {
        for (const backlight_case& c : cases) {
            vb::image img;
            img.version = c.version;
            // Block 40 names the panel whose entry is read from block 43. With panel 3 the entry
            // is not the first, so a parse that ignored the panel type would read zeros.
            img.add(40, vb::lfp_options(pt)).add(43, backlight_block(c.size, pt, c.level16, c.precision));
            std::string said = parse(img);
            std::string at = std::to_string(c.version) + "/" + std::to_string(c.size);
            EXPECT_EQ(vbt().backlight.present, 1) << at;
            EXPECT_EQ(vbt().backlight.type, c.type) << at;
            EXPECT_EQ(vbt().backlight.controller, c.controller) << at;
            EXPECT_EQ(vbt().backlight.min_brightness, c.min) << at;
            EXPECT_EQ(vbt().backlight.pwm_freq_hz, 300) << at;
            EXPECT_EQ(vbt().backlight.active_low_pwm, 1) << at;
            EXPECT_EQ(contains(said, "[drm] Brightness min level > 255"), c.clamped) << at << said;
        }
        vb::image not_pwm;
        not_pwm.add(40, vb::lfp_options(pt)).add(43, backlight_block(129, pt, 0, 0, 1));
        EXPECT_TRUE(contains(parse(not_pwm), "PWM backlight not present in VBT (type 1)"));
        EXPECT_EQ(vbt().backlight.present, 0);
        // Only the entry size differs from a block that is accepted. The frequency of 0 shows that
        // the parse stopped before the entry, and that the 300 from earlier images was not carried
        // over.
        vb::bytes other_size = backlight_block(129, pt, 0, 0);
        other_size[0] = 7;
        vb::image sized;
        sized.add(43, other_size);
        EXPECT_TRUE(contains(parse(sized), "Unsupported backlight data entry size 7"));
        EXPECT_EQ(vbt().backlight.pwm_freq_hz, 0);
    });
}

// The two sources contradict each other on purpose. Block 12 has DRRS off and PSR on, while block
// 44 has DRRS on and PSR off for this panel, so the values that come out show which block was
// followed.
TEST_F(VbtBlocks, LfpPowerTakesOverDrrsAndPsrFrom228)
{
    constexpr uint8_t pt = 5;
    struct power_case {
        uint16_t version;
        int drrs;
        int psr;
        int hobl;
    } cases[] = {
        {227, DRRS_TYPE_NONE, 1, 0},      // driver features: DRRS off, PSR on
        {228, DRRS_TYPE_SEAMLESS, 0, 0},  // LFP power only
        {231, DRRS_TYPE_SEAMLESS, 0, 0},
        {232, DRRS_TYPE_SEAMLESS, 0, 1},
    };
    on_device([&] {
        for (const power_case& c : cases) {
            vb::image img;
            img.version = c.version;
            // Two bits per panel: for panel 5 the value 2, seamless, sits at bits 10 and 11. It is
            // the mode reported once block 44 allows DRRS; in version 227 the driver features turn
            // it off.
            img.add(40, vb::lfp_options(pt, 2u << (2 * pt)));
            vb::bytes features(20);
            features[17] = 0x00;  // DRRS disabled
            features[18] = 0x02;  // PSR enabled
            img.add(12, features);
            vb::bytes power(56);
            // The word is 0xffdf. All other panels have PSR on, so reading the wrong panel's bit
            // would give 1 where 0 is expected.
            vb::put16(power, 24, static_cast<uint16_t>(~(1u << pt)));  // PSR off for this panel only
            vb::put16(power, 26, 1u << pt);
            // Set for every version in the table, though only 232 reports it; 228 and 231 must
            // leave hobl at 0.
            vb::put16(power, 54, 1u << pt);
            img.add(44, power);
            parse(img);
            EXPECT_EQ(vbt().drrs_type, c.drrs) << c.version;
            EXPECT_EQ(vbt().psr.enable, c.psr) << c.version;
            EXPECT_EQ(vbt().edp.hobl, c.hobl) << c.version;
        }
    });
}

TEST_F(VbtBlocks, PanelTypeAndDrrsComeFromTheLfpOptions)
{
    struct options_case {
        uint8_t panel_type;
        // Two bits per panel, shifted by twice the panel number: panel 7 uses bits 14 and 15,
        // panel 15 the top two. The value 0 is static and 2 is seamless, while 1 and 3 both mean
        // no DRRS. Sixteen panels fill the 32 bits, so 16 is the first panel type out of range.
        uint32_t drrs_modes;
        unsigned expected_panel;
        // For panel type 16 this tells a skipped step from a fallback: reading the modes for panel
        // 0 would have given static, since its bits are 0.
        int drrs;
        const char* message;
    } cases[] = {
        {0, 0x0, 0, DRRS_TYPE_STATIC, "DRRS supported mode is static"},
        {15, 2u << 30, 15, DRRS_TYPE_SEAMLESS, "DRRS supported mode is seamless"},
        {7, 1u << 14, 7, DRRS_TYPE_NONE, "DRRS not supported (VBT input)"},
        {7, 3u << 14, 7, DRRS_TYPE_NONE, "DRRS not supported (VBT input)"},
        // Out of range: panel 0, and DRRS left at its default.
        {16, 0x0, 0, DRRS_TYPE_NONE, "Invalid VBT panel type 0x10"},
    };
    on_device([&] {
        for (const options_case& c : cases) {
            vb::image img;
            img.add(40, vb::lfp_options(c.panel_type, c.drrs_modes));
            std::string said = parse(img);
            EXPECT_EQ(vbt().panel_type, c.expected_panel) << int(c.panel_type);
            EXPECT_EQ(vbt().drrs_type, c.drrs) << int(c.panel_type);
            EXPECT_TRUE(contains(said, c.message)) << said;
        }
    });
}

TEST_F(VbtBlocks, GenericDtdEntriesSitAtTheStandardStride)
{
    constexpr uint8_t pt = 3;
    auto gdtd = [](uint16_t entry_size, size_t entries) {
        vb::bytes b(2 + entry_size * entries);
        vb::put16(b, 0, entry_size);
        // Panel 3 starts at 2 + 28 * 3 = 86. With a declared size of 32, a reader that strides by
        // that size would look at 98 instead and get a wrong mode.
        size_t e = 2 + 28 * pt;  // whatever the entry size says
        vb::put32(b, e, 148500);
        // Active, blank, front porch and sync width, first across and then down, followed by the
        // size in mm. Across: 1920 + 88 = 2008, + 44 = 2052, and the total is 1920 + 280 = 2200.
        // Down: 1080 + 4 = 1084, + 5 = 1089, and 1080 + 45 = 1125.
        const uint16_t timing[] = {1920, 280, 88, 44, 1080, 45, 4, 5, 527, 296};
        for (size_t i = 0; i < std::size(timing); i++)
            vb::put16(b, e + 4 + 2 * i, timing[i]);
        // The vsync bit stays clear, so the mode must come out with positive hsync and negative
        // vsync; swapped flags would show.
        b[e + 24] = 0x80;  // hsync positive
        return b;
    };
    on_device([&] {
        vb::image img;
        img.version = 229;
        img.add(40, vb::lfp_options(pt)).add(58, gdtd(32, 4));
        std::string said = parse(img);
        EXPECT_TRUE(contains(said, "*ERROR* Unexpected GDTD size 32")) << said;
        const drm_kms_mode* m = vbt().lfp_lvds_vbt_mode;
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->clock, 148500);
        EXPECT_EQ(std::vector<int>({m->hdisplay, m->hsync_start, m->hsync_end, m->htotal}),
                  std::vector<int>({1920, 2008, 2052, 2200}));
        EXPECT_EQ(std::vector<int>({m->vdisplay, m->vsync_start, m->vsync_end, m->vtotal}),
                  std::vector<int>({1080, 1084, 1089, 1125}));
        EXPECT_EQ(m->width_mm, 527);
        EXPECT_EQ(m->flags, DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_NVSYNC);
        EXPECT_EQ(m->type, DRM_MODE_TYPE_PREFERRED);
        EXPECT_STREQ(m->name, "1920x1080");
        EXPECT_TRUE(contains(said, "Found panel mode in BIOS VBT generic dtd table:"));

        // Index 1 is block 58, the second one added. The image is reused with only this data
        // replaced, and the null mode below shows that the mode from the previous parse is not
        // kept.
        img.blocks[1].data = gdtd(28, 3);  // three entries: panel 3 is not among them
        EXPECT_TRUE(contains(parse(img), "*ERROR* Panel type 3 not found in table of 3 DTD's"));
        EXPECT_EQ(vbt().lfp_lvds_vbt_mode, nullptr);
        // Eight entries leave ample room for panel 3, so the entry size, one byte short of 28, is
        // the only reason for the refusal.
        img.blocks[1].data = gdtd(27, 8);
        EXPECT_TRUE(contains(parse(img), "*ERROR* GDTD size 27 is too small."));
        EXPECT_EQ(vbt().lfp_lvds_vbt_mode, nullptr);
        img.version = 228;  // not read before 229
        // This table is well formed and covers panel 3, so the missing mode can only come from the
        // version.
        img.blocks[1].data = gdtd(28, 16);
        parse(img);
        EXPECT_EQ(vbt().lfp_lvds_vbt_mode, nullptr);
    });
}

TEST_F(VbtBlocks, LegacyLfpTableGivesThePanelModeAndTheInitialLvdsValue)
{
    on_device([&] {
        vb::image img = every_block_image(1);
        img.version = 228;  // the generic DTD is not read
        std::string said = parse(img);
        const drm_kms_mode* m = vbt().lfp_lvds_vbt_mode;
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->clock, 138650);
        // Front porch 48, sync 32 and blank 160 give 1968, 2000 and 2080. The height works the
        // same way with 3, 5 and 31: 1083, 1088 and 1111.
        EXPECT_EQ(std::vector<int>({m->hdisplay, m->hsync_start, m->hsync_end, m->htotal}),
                  std::vector<int>({1920, 1968, 2000, 2080}));
        EXPECT_EQ(std::vector<int>({m->vdisplay, m->vsync_start, m->vsync_end, m->vtotal}),
                  std::vector<int>({1080, 1083, 1088, 1111}));
        EXPECT_EQ(std::vector<int>({m->width_mm, m->height_mm}), std::vector<int>({344, 194}));
        EXPECT_EQ(m->flags, DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_PVSYNC);
        EXPECT_TRUE(contains(said, "Found panel mode in BIOS VBT legacy lfp table:"));
        EXPECT_EQ(vbt().bios_lvds_val, 0x80300300u) << "the FP timing record matches the mode";
        EXPECT_TRUE(contains(said, "VBT initial LVDS value 80300300"));
    });
}

TEST_F(VbtBlocks, DtdWhoseSyncEndsPastTheTotalGetsALongerTotal)
{
    on_device([&] {
        vb::bytes dtd = panel_dtd();
        dtd[3] = 60;   // hblank 60: hsync ends at 1920 + 48 + 32 = 2000 > 1980
        dtd[6] = 5;    // vblank 5: vsync ends at 1088 > 1085
        drm_kms_mode mode = {};
        intel_bios_mode_from_dtd(&mode, dtd.data());
        EXPECT_EQ(mode.hsync_end, 2000);
        // The total becomes the sync end plus one, not the sync end itself: 2000 + 1 across and
        // 1088 + 1 down. The sync positions are kept as the DTD gives them.
        EXPECT_EQ(mode.htotal, 2001);
        EXPECT_EQ(mode.vsync_end, 1088);
        EXPECT_EQ(mode.vtotal, 1089);
    });
}

TEST_F(VbtBlocks, GeneralFeaturesByVersion)
{
    struct features_case {
        uint16_t version;
        // Bit 0x04 is the rotation flag, which has a meaning only from 181. Before that the
        // orientation stays unknown whether or not the bit is set.
        uint8_t byte2;
        int orientation;
        // The block's last byte has the CRT bit clear in every case, so a 1 here can only be the
        // default, left alone by versions before 155.
        int crt;
    } cases[] = {
        {154, 0x04, PANEL_ORIENTATION_UNKNOWN, 1},  // CRT flag not read: the default
        {155, 0x04, PANEL_ORIENTATION_UNKNOWN, 0},
        {180, 0x04, PANEL_ORIENTATION_UNKNOWN, 0},
        {181, 0x04, PANEL_ORIENTATION_BOTTOM_UP, 0},
        {181, 0x00, PANEL_ORIENTATION_NORMAL, 0},
    };
    on_device([&] {
        for (const features_case& c : cases) {
            vb::image img;
            img.version = c.version;
            // SSC on at the alternate frequency, display clock mode, FDI
            // polarity inverted; TV supported, CRT not.
            img.add(1, {0, 0x46, static_cast<uint8_t>(c.byte2 | 0x08), 0, 0x02});
            std::string said = parse(img);
            EXPECT_EQ(vbt().orientation, c.orientation) << c.version;
            EXPECT_EQ(vbt().int_crt_support, static_cast<unsigned>(c.crt)) << c.version;
            EXPECT_EQ(vbt().lvds_ssc_freq, 100000);
            EXPECT_EQ(vbt().int_tv_support, 1u);
            EXPECT_EQ(vbt().fdi_rx_polarity_inverted, 1u);
            EXPECT_TRUE(contains(said, "BDB_GENERAL_FEATURES int_tv_support 1 int_crt_support " +
                                           std::to_string(c.crt) +
                                           " lvds_use_ssc 1 lvds_ssc_freq 100000 display_clock_mode 1 "
                                           "fdi_rx_polarity_inverted 1"))
                << said;
        }
        // Without the alternate bit: the PCH-less default column's other half.
        vb::image img;
        // Byte 1 drops from 0x46 to 0x02, which keeps SSC on but clears the alternate-frequency
        // bit 0x04, and the frequency changes from 100000 to 120000.
        img.add(1, {0, 0x02, 0, 0, 0});
        parse(img);
        EXPECT_EQ(vbt().lvds_ssc_freq, 120000);
    });
}

TEST_F(VbtBlocks, SdvoPanelIndexFromTheParameterOrTheOptionsBlock)
{
    // Block 23 holds two DTDs: slot 0 empty, slot 1 the panel's.
    struct sdvo_case {
        // Values from 0 up pick the DTD directly, -1 leaves the choice to block 22, and -2 turns
        // the panel mode off. Any other negative value, such as -7, must give no mode instead of
        // being used as an index.
        s32 parameter;
        // 0 and -1 are different results: the empty slot 0 still produces a mode, with a width of
        // 0, while -1 stands for a null pointer.
        int hdisplay;  // of the mode made, -1 for none
        const char* message;
    } cases[] = {
        {-2, -1, "Ignore SDVO panel mode from BIOS VBT tables."},
        {-1, 1920, "Found SDVO panel mode in BIOS VBT tables:"},  // index 1 from block 22
        {0, 0, "Found SDVO panel mode in BIOS VBT tables:"},
        {1, 1920, "Found SDVO panel mode in BIOS VBT tables:"},
        {2, -1, nullptr},  // past the two DTDs
        {-7, -1, nullptr},
    };
    on_device([&] {
        for (const sdvo_case& c : cases) {
            // Read during the parse, so it is set first. The device outlives the loop pass, and
            // each case overwrites the value left by the one before.
            dev()->params.vbt_sdvo_panel_type = c.parameter;
            std::string said = parse(every_block_image(1));
            const drm_kms_mode* m = vbt().sdvo_lvds_vbt_mode;
            EXPECT_EQ(m ? m->hdisplay : -1, c.hdisplay) << c.parameter;
            if (c.message)
                EXPECT_TRUE(contains(said, c.message)) << c.parameter;
        }
    });
}

using VbtBlocksOnSandyBridge = BiosOn<0x0102>;

TEST_F(VbtBlocksOnSandyBridge, SdvoDevicesAreMappedToTheirPorts)
{
    on_device([&] {
        vb::image img;
        img.version = 170;
        // Five entries, one situation each: a device on port 1, one on port 2, a second one on
        // port 1, one on port 3, which is not an SDVO port, and one with a slave address other
        // than 0x70 or 0x72. The second is the only one with aux_channel set, and that is what the
        // slave2_addr message reports.
        img.add(2, vb::general_definitions({{.device_type = 0x1010, .dvo_port = 1, .ddc_pin = 5, .i2c_pin = 3,
                                             .slave_addr = 0x70},
                                            {.device_type = 0x1010, .dvo_port = 2, .aux_channel = 0x72,
                                             .slave_addr = 0x72},
                                            {.device_type = 0x1010, .dvo_port = 1, .slave_addr = 0x70},
                                            {.device_type = 0x1010, .dvo_port = 3, .slave_addr = 0x72},
                                            {.device_type = 0x1010, .dvo_port = 1, .slave_addr = 0x40}},
                                           33));
        std::string said = parse(img);
        // Port n fills mapping n - 1. The first device on a port wins: the third entry has no
        // pins, so had it replaced the first, ddc_pin and i2c_pin would read 0 instead of 5 and 3.
        const vbt_sdvo_mapping& b = vbt().sdvo_mappings[0];
        EXPECT_EQ(b.initialized, 1);
        EXPECT_EQ(std::vector<int>({b.dvo_port, b.slave_addr, b.ddc_pin, b.i2c_pin}), std::vector<int>({1, 0x70, 5, 3}));
        EXPECT_EQ(vbt().sdvo_mappings[1].slave_addr, 0x72);
        for (const char* line : {"the SDVO device with slave addr 70 is found on SDVOB port",
                                 "the SDVO device with slave addr 72 is found on SDVOC port",
                                 "SDVO device: dvo=1, addr=70, wiring=0, ddc_pin=5, i2c_pin=3",
                                 "Maybe one SDVO port is shared by two SDVO device.",
                                 "there exists the slave2_addr. Maybe this is a SDVO device with multiple inputs.",
                                 "Incorrect SDVO port. Skip it"})
            EXPECT_TRUE(contains(said, line)) << line;
        // The child itself is valid, but its slave address is 0, so it does not count as an SDVO
        // device and the summary message appears.
        vb::image none;
        none.add(2, vb::general_definitions({{.device_type = 0x68c6, .dvo_port = 7}}, 33));
        EXPECT_TRUE(contains(parse(none), "No SDVO device info is found in VBT"));
    });
}

TEST_F(VbtBlocks, SdvoMappingIsSkippedFromDisplayVersion8)
{
    // The usual device of these tests is already past the limit, which is why the mapping test
    // above needs a fixture with its own device.
    on_device([&] { EXPECT_TRUE(contains(parse(every_block_image(1)), "Skipping SDVO device mapping")); });
}
