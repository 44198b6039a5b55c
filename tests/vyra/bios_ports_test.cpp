// The per-port pass over the VBT's children and the outputs' questions
// about each port: which port a DVO code names on each platform, the AUX
// channel a code gives, conflicting DDC pins and AUX channels, the fields
// that appear with later BDB versions, the default children without a VBT.
#include "bios_support.h"

using namespace vmod;
using namespace vyra_test;

namespace {

// Builds a whole VBT around a single child, so whatever a test then reads back about a port comes
// from that child or from a platform default, not from a competing child. The BDB version is the
// caller's because it decides which child fields are read.
vb::image one_child(uint16_t version, const vb::child& c)
{
    vb::image img;
    img.version = version;
    img.add(2, vb::general_definitions({c}, 39));
    return img;
}

// What one platform's tables make of DVO codes and AUX codes.
struct code_case {
    // Several codes may name one port: on the first platform below, 0 and 10 both give PORT_A.
    uint8_t dvo_port;
    s32 port;  // PORT_NONE: no port takes it
};
struct aux_case {
    uint8_t code;
    s32 aux;
};
// The same code can mean different ports and channels from one platform to the next, so each row
// carries its own expectations, keyed by the PCI device id the simulated GPU reports.
struct platform_tables {
    const char* name;
    u16 device;
    std::vector<code_case> ports;
    std::vector<aux_case> aux;
};

// Code 12 shows the spread: it names PORT_E on kabylake, no port on rocketlake, PORT_G on
// alderlake-s and PORT_I on alderlake-p. AUX code 0x30 likewise gives channel D, E, F and H in
// that order. When adding a platform, pick codes whose meaning differs from the neighbours', or a
// wrong table choice goes unnoticed.
const platform_tables platform_cases[] = {
    {"kabylake", 0x5916,
     {{0, PORT_A}, {10, PORT_A}, {1, PORT_B}, {7, PORT_B}, {8, PORT_C}, {3, PORT_D}, {12, PORT_E}, {6, PORT_E},
      {13, PORT_F}, {19, PORT_I}, {21, PORT_NONE}},
     {{0x40, AUX_CH_A}, {0x10, AUX_CH_B}, {0x30, AUX_CH_D}, {0x90, AUX_CH_I}}},
    {"rocketlake", 0x4c8a,
     {{1, PORT_B}, {2, PORT_D}, {8, PORT_D}, {3, PORT_E}, {9, PORT_E}, {12, PORT_NONE}, {6, PORT_NONE}},
     {{0x20, AUX_CH_D}, {0x30, AUX_CH_E}, {0x50, AUX_CH_E}}},
    {"alderlake-s", 0x4680,
     {{1, PORT_D}, {7, PORT_D}, {2, PORT_E}, {3, PORT_F}, {12, PORT_G}, {11, PORT_G}, {8, PORT_E}, {14, PORT_NONE}},
     {{0x10, AUX_CH_D}, {0x20, AUX_CH_E}, {0x30, AUX_CH_F}, {0x50, AUX_CH_G}, {0x60, AUX_CH_F}}},
    {"alderlake-p", 0x46a6,
     {{2, PORT_C}, {14, PORT_D}, {13, PORT_D}, {16, PORT_E}, {20, PORT_G}, {3, PORT_H}, {12, PORT_I}},
     {{0x30, AUX_CH_H}, {0x50, AUX_CH_I}, {0x60, AUX_CH_D}, {0x90, AUX_CH_G}}},
};

// Collects one line of text per mismatch. An empty string means that the platform passed, so the
// buffer must start out zeroed: note() looks for its end with strlen.
struct platform_outcome {
    char failures[1024];
};

// Appends at the current end and bounds the write by what is left, terminator included. Once the
// buffer is full, further notes are cut off, but the test still fails because the text is no
// longer empty.
void note(platform_outcome& r, const std::string& text)
{
    size_t used = std::strlen(r.failures);
    std::snprintf(r.failures + used, sizeof(r.failures) - used, "%s\n", text.c_str());
}

}  // namespace

TEST(VbtPortTables, EachPlatformMapsCodesToItsPorts)
{
    // Each platform gets its own machine, and all its codes run on one probed device there. The
    // body writes mismatches into the outcome instead of stopping at the first, so one run reports
    // each wrong code that fits the buffer.
    auto outcomes = run_on_machines<platform_outcome>(
        std::size(platform_cases), [](size_t i) { return pc_with(gpu_of(platform_cases[i].device), 0x9a14); },
        [](size_t i, sim::machine&, platform_outcome& r) {
            const platform_tables& t = platform_cases[i];
            early_probe probe;
            // A failed probe leaves no device to parse on, so its error becomes the only note and
            // both tables are skipped.
            if (std::string err = probe.run(); !err.empty())
                return note(r, err);
            vyra_device* dev = probe.dev.get();
            dev->drm.dev = &dev->pdev->dev;
            for (const code_case& c : t.ports) {
                // One image per code. On kabylake the last row, code 21 with PORT_NONE, follows
                // code 19, which filled PORT_I, so it passes only if parsing also drops the
                // previous image's children.
                bios_parse(dev, vb::build(one_child(221, {.device_type = 0x68c6, .dvo_port = c.dvo_port})));
                s32 found = PORT_NONE;
                // The scan does not stop at a hit: should more than one port hold a child, the
                // highest one is reported.
                for (s32 p = PORT_A; p < VYRA_MAX_PORTS; p++)
                    if (intel_bios_port_child_data(dev, static_cast<port>(p)))
                        found = p;
                if (found != c.port)
                    note(r, "code " + std::to_string(c.dvo_port) + " gave port " + std::to_string(found));
            }
            for (const aux_case& c : t.aux) {
                // DVO code 0 puts the child on port A, the port asked about next. The AUX code has
                // to sit on that port's child, since a port without a code of its own answers with
                // the platform default.
                bios_parse(dev, vb::build(one_child(221, {.device_type = 0x68c6, .dvo_port = 0, .aux_channel = c.code})));
                aux_ch got = intel_bios_aux_ch_of_port(dev, PORT_A);
                if (got != c.aux)
                    note(r, "AUX code " + std::to_string(c.code) + " gave " + std::to_string(got));
            }
            intel_bios_release_parsed_data(dev);
        });
    // Checked back in the test once all machines have run. The ok flag comes first, because a run
    // that broke off early could leave the failure text empty and look like a pass.
    for (size_t i = 0; i < outcomes.size(); i++) {
        ASSERT_TRUE(outcomes[i].ok) << platform_cases[i].name << ": " << outcomes[i].failure;
        EXPECT_STREQ(outcomes[i].result.failures, "") << platform_cases[i].name;
    }
}

using VbtPorts = BiosTest;

// Codes 7 and 1 both name port B. The two children differ in device type, so the type found on the
// port tells which was kept: 0x68c6, the first. The loser only misses out on the port and is not
// removed from the child list.
TEST_F(VbtPorts, TheFirstChildOfAPortWins)
{
    on_device([&] {
        vb::image img;
        img.add(2, vb::general_definitions({{.device_type = 0x68c6, .dvo_port = 7}, {.device_type = 0x60d2, .dvo_port = 1}}, 39));
        std::string said = parse(img);
        const vbt_port_child* b = intel_bios_port_child_data(dev(), PORT_B);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->child.device_type, 0x68c6);
        EXPECT_TRUE(contains(said, "More than one child device for port B in VBT, using the first."));
        EXPECT_EQ(child_types(vbt()).size(), 2u) << "both stay in the list";
    });
}

// The opposite of duplicate children on one port, where the first wins: when two ports claim the
// same DDC pin or AUX channel, the port handled later keeps it and the earlier one loses the
// outputs that depend on it.
TEST_F(VbtPorts, AnEarlierPortGivesUpASharedDdcPinOrAuxChannel)
{
    on_device([&] {
        vb::image img;
        // The codes 7, 2 and 9 name ports B, C and D. B starts with both HDMI and DP; C then
        // claims its pin 5, which costs B its HDMI, and D claims its AUX code 0x20, which costs B
        // its DP. Neither C nor D shares anything with the other, so both stay whole.
        img.add(2, vb::general_definitions({{.device_type = 0x60d6, .dvo_port = 7, .ddc_pin = 5, .aux_channel = 0x20},
                                            {.device_type = 0x60d2, .dvo_port = 2, .ddc_pin = 5},
                                            {.device_type = 0x68c6, .dvo_port = 9, .aux_channel = 0x20}},
                                           39));
        std::string said = parse(img);
        const vbt_port_child* b = intel_bios_port_child_data(dev(), PORT_B);
        const vbt_port_child* c = intel_bios_port_child_data(dev(), PORT_C);
        const vbt_port_child* d = intel_bios_port_child_data(dev(), PORT_D);
        ASSERT_TRUE(b && c && d);
        EXPECT_FALSE(intel_bios_child_has_tmds(b));
        EXPECT_FALSE(intel_bios_child_has_hdmi(b));
        EXPECT_FALSE(intel_bios_child_has_dp(b)) << "port D took its AUX channel";
        EXPECT_EQ(intel_bios_alternate_ddc_pin(dev(), PORT_B), 0);
        EXPECT_TRUE(intel_bios_child_has_hdmi(c));
        EXPECT_EQ(intel_bios_alternate_ddc_pin(dev(), PORT_C), 5);
        EXPECT_TRUE(intel_bios_child_has_dp(d));
        // B's own code 0x20 would have given AUX_CH_C, as it does for D below, so AUX_CH_B proves
        // that the code was cleared and not just the DP support.
        EXPECT_EQ(intel_bios_aux_ch_of_port(dev(), PORT_B), AUX_CH_B) << "its code is gone: the platform default";
        EXPECT_EQ(intel_bios_aux_ch_of_port(dev(), PORT_D), AUX_CH_C);
        EXPECT_TRUE(contains(said, "port C trying to use the same DDC pin (0x5) as port B, disabling port B DVI/HDMI support"));
        EXPECT_TRUE(contains(said, "port D trying to use the same AUX CH (0x20) as port B, disabling port B DP support"));
    });
}

// The child still lands on port A, but its TMDS support and its DDC pin are dropped. Type 0x60d2
// has no DP either, so the port's info line shows zeros throughout, which also shows that the line
// is printed after the support was taken away.
TEST_F(VbtPorts, PortAIsNeverDviBeforeDisplayVersion12)
{
    on_device([&] {
        std::string said = parse(one_child(221, {.device_type = 0x60d2, .dvo_port = 0, .ddc_pin = 5}));
        const vbt_port_child* a = intel_bios_port_child_data(dev(), PORT_A);
        ASSERT_NE(a, nullptr);
        EXPECT_FALSE(intel_bios_child_has_tmds(a));
        EXPECT_EQ(intel_bios_alternate_ddc_pin(dev(), PORT_A), 0);
        EXPECT_TRUE(contains(said, "VBT claims port A supports DVI/HDMI, ignoring"));
        EXPECT_TRUE(contains(said, "Port A VBT info: CRT:0 DVI:0 HDMI:0 DP:0 eDP:0 LSPCON:0 USB-Type-C:0 TBT:0 DSC:0"));
    });
}

// One child with the version-dependent fields filled in is parsed under rising BDB versions. A
// field must stay unread until the version that introduced it, even though its bytes are already
// present in the image.
TEST_F(VbtPorts, FieldsAppearWithTheirBdbVersions)
{
    struct version_case {
        uint16_t version;
        uint8_t link_rate_code;
        // A level shift of -1 means that the VBT gives none; a rate of 0 means that it sets no
        // limit.
        int level_shift, max_tmds, max_link_rate, dp_iboost, hdmi_iboost;
        bool typec, tbt;
    } cases[] = {
        {157, 2, -1, 0, 0, 0, 0, false, false},
        {158, 2, 5, 0, 0, 0, 0, false, false},
        {195, 2, 5, 297000, 0, 0, 0, true, false},
        {196, 2, 5, 297000, 0, 3, 7, true, false},
        {209, 2, 5, 297000, 0, 3, 7, true, true},
        {216, 0, 5, 297000, 810000, 3, 7, true, true},
        {229, 0, 5, 297000, 810000, 3, 7, true, true},
        {229, 2, 5, 297000, 270000, 3, 7, true, true},
        {230, 0, 5, 297000, 0, 3, 7, true, true},
        {230, 7, 5, 297000, 2000000, 3, 7, true, true},
    };
    on_device([&] {
        for (const version_case& c : cases) {
            // The hdmi_support byte is 0x25: the low five bits give level shift 5 and the upper
            // three give data rate code 1, which is 297000 kHz. In iboost 0x21 the low nibble is
            // for DP, where 1 becomes level 3, and the high nibble for HDMI, where 2 becomes level
            // 7. Link rate codes change meaning at version 230: code 0 is 810000 at 229 but no
            // limit from 230 on.
            parse(one_child(c.version, {.device_type = 0x60d6, .dvo_port = 7, .aux_channel = 0x10,
                                        .hdmi_support = 5 | 1 << 5, .flags = 0x08, .typec = 0x03,
                                        .iboost = 0x21, .dp_max_link_rate = c.link_rate_code}));
            const vbt_port_child* b = intel_bios_port_child_data(dev(), PORT_B);
            ASSERT_NE(b, nullptr) << c.version;
            std::string at = std::to_string(c.version) + "/" + std::to_string(c.link_rate_code);
            EXPECT_EQ(intel_bios_hdmi_level_shift(dev(), PORT_B), c.level_shift) << at;
            // The column already holds 297000 for versions 195 and 196, but the limit is only
            // expected from 204 on, so those two rows must give 0.
            EXPECT_EQ(intel_bios_hdmi_max_tmds_khz(dev(), PORT_B), c.version >= 204 ? c.max_tmds : 0) << at;
            EXPECT_EQ(intel_bios_dp_max_link_rate_khz(dev(), PORT_B), c.max_link_rate) << at;
            EXPECT_EQ(intel_bios_dp_iboost_level(b), c.dp_iboost) << at;
            EXPECT_EQ(intel_bios_hdmi_iboost_level(b), c.hdmi_iboost) << at;
            EXPECT_EQ(intel_bios_child_usb_typec(b), c.typec) << at;
            EXPECT_EQ(intel_bios_child_thunderbolt(b), c.tbt) << at;
        }
        // Data rate code 3 is not known at version 204, so it is reported and treated as no limit.
        std::string said = parse(one_child(204, {.device_type = 0x60d2, .dvo_port = 1, .hdmi_support = 3 << 5}));
        EXPECT_TRUE(contains(said, "Missing case (child->hdmi_max_data_rate == 3)"));
        EXPECT_EQ(intel_bios_hdmi_max_tmds_khz(dev(), PORT_B), 0);
        // A low nibble of 3 has no matching boost level, so the answer falls back to 0 with a
        // message.
        said = parse(one_child(196, {.device_type = 0x68c6, .dvo_port = 7, .flags = 0x08, .iboost = 0x03}));
        EXPECT_EQ(intel_bios_dp_iboost_level(intel_bios_port_child_data(dev(), PORT_B)), 0);
        EXPECT_TRUE(contains(said, "Unsupported I_boost value found in VBT (3), display may not work properly"));
    });
}

// The VBT pin is an index whose meaning depends on the PCH. Sunrise Point takes it unchanged,
// while others translate it: 3 becomes 4 on Cannon Lake and 4 becomes 9 on Ice Lake.
TEST_F(VbtPorts, DdcPinsAreMappedByThePch)
{
    struct pin_case {
        intel_pch pch;
        uint8_t vbt_pin;
        // 0 when the VBT's pin was refused, which leaves the port on its default pin.
        int gmbus_pin;  // the port's alternate DDC pin
        const char* message;
    } cases[] = {
        {PCH_SUNRISEPOINT, 5, 5, nullptr},  // taken as it is
        {PCH_SUNRISEPOINT, 2, 0, "Port C has invalid DDC pin 2, sticking to defaults"},
        {PCH_CANNONLAKE, 3, 4, nullptr},
        {PCH_CANNONLAKE, 5, 0, "Ignoring alternate pin: VBT claims DDC pin 5, which is not valid for this platform"},
        {PCH_ICELAKE, 4, 9, nullptr},
        {PCH_TIGERLAKE, 1, 2, nullptr},  // a TGP with display version 9
        {PCH_DG1, 3, 3, nullptr},
    };
    on_device([&] {
        for (const pin_case& c : cases) {
            // Must be set before the parse, because the pin is mapped and its messages are printed
            // there; only the PCH type changes, the GPU stays the same.
            dev()->pch_type = c.pch;
            std::string said = parse(one_child(221, {.device_type = 0x60d2, .dvo_port = 2, .ddc_pin = c.vbt_pin}));
            EXPECT_EQ(intel_bios_alternate_ddc_pin(dev(), PORT_C), c.gmbus_pin) << c.pch << " " << int(c.vbt_pin);
            if (c.message)
                EXPECT_TRUE(contains(said, c.message)) << said;
        }
    });
}

// Types 0x60d6 and 0x60d2 differ only in the DP bit 0x0004, and 0x78c6 is 0x68c6 plus the bit
// 0x1000 that makes it an internal panel. In the flags, 0x04 stands for LSPCON and 0x02 for
// reversed lanes.
TEST_F(VbtPorts, ChildFlagsAndDualModeOfDdiPorts)
{
    struct flag_case {
        vb::child child;
        s32 port;
        bool dual_mode, lspcon, lane_reversed, edp;
    } cases[] = {
        {{.device_type = 0x60d6, .dvo_port = 7, .flags = 0x04}, PORT_B, true, true, false, false},
        // DP++ on an HDMI code only when it names an AUX channel.
        {{.device_type = 0x60d6, .dvo_port = 2, .aux_channel = 0x20}, PORT_C, true, false, false, false},
        {{.device_type = 0x60d6, .dvo_port = 2}, PORT_C, false, false, false, false},
        {{.device_type = 0x60d2, .dvo_port = 2, .aux_channel = 0x20}, PORT_C, false, false, false, false},
        {{.device_type = 0x68c6, .dvo_port = 9, .flags = 0x02}, PORT_D, false, false, true, false},
        {{.device_type = 0x78c6, .dvo_port = 10}, PORT_A, false, false, false, true},
    };
    on_device([&] {
        for (const flag_case& c : cases) {
            parse(one_child(221, c.child));
            port p = static_cast<port>(c.port);
            EXPECT_EQ(intel_bios_port_dual_mode_dp(dev(), p), c.dual_mode) << std::hex << c.child.device_type;
            EXPECT_EQ(intel_bios_port_has_lspcon(dev(), p), c.lspcon) << std::hex << c.child.device_type;
            EXPECT_EQ(intel_bios_port_lane_reversed(dev(), p), c.lane_reversed) << std::hex << c.child.device_type;
            EXPECT_EQ(intel_bios_port_is_edp_panel(dev(), p), c.edp) << std::hex << c.child.device_type;
            EXPECT_TRUE(intel_bios_port_in_vbt(dev(), p));
        }
        // Only BROXTON and GEMINILAKE say whether hot-plug is inverted.
        size_t before = board().size();
        // Asked twice on purpose: the warning is of the once-only kind, so two calls must leave
        // exactly one line on the board.
        EXPECT_FALSE(intel_bios_port_hpd_inverted(dev(), PORT_A));
        EXPECT_FALSE(intel_bios_port_hpd_inverted(dev(), PORT_A));
        std::string said = board().substr(before);
        const std::string warning =
            "drm_WARN_ON_ONCE(!IS_PLATFORM(vyra, INTEL_GEMINILAKE) && !IS_PLATFORM(vyra, INTEL_BROXTON))";
        EXPECT_EQ(count_of(said, warning), 1u) << said;
    });
}

using VbtPortsOnBroxton = BiosOn<0x5a84>;

TEST_F(VbtPortsOnBroxton, HotPlugInversionFromTheChild)
{
    on_device([&] {
        parse(one_child(221, {.device_type = 0x68c6, .dvo_port = 7, .flags = 0x10}));
        EXPECT_TRUE(intel_bios_port_hpd_inverted(dev(), PORT_B));
        // No child names port C, and a port without a child counts as not inverted.
        EXPECT_FALSE(intel_bios_port_hpd_inverted(dev(), PORT_C));
    });
}

using VbtPortsOnSandyBridge = BiosOn<0x0102>;

// Without DDI no child is attached to a port, so each question searches the child list for the
// port's HDMI or DP code and then checks the device type. Code 13 is the DP code of port F and
// code 11 that of port E.
TEST_F(VbtPortsOnSandyBridge, PortsOfOlderDevicesAreLookedUpByCode)
{
    on_device([&] {
        vb::image img;
        img.version = 170;
        img.add(2, vb::general_definitions({{.device_type = 0x68c6, .dvo_port = 7},
                                            {.device_type = 0x60d2, .dvo_port = 2},
                                            {.device_type = 0x0001, .dvo_port = 3},
                                            {.device_type = 0x60d6, .dvo_port = 13},
                                            {.device_type = 0x1806, .dvo_port = 11}},
                                           33));
        parse(img);
        EXPECT_EQ(intel_bios_port_child_data(dev(), PORT_B), nullptr) << "no per-port pass without DDI";
        EXPECT_TRUE(intel_bios_port_in_vbt(dev(), PORT_B));
        EXPECT_TRUE(intel_bios_port_in_vbt(dev(), PORT_C));
        EXPECT_FALSE(intel_bios_port_in_vbt(dev(), PORT_D)) << "a CRT on code 3 is neither DP nor TMDS";
        EXPECT_TRUE(intel_bios_port_in_vbt(dev(), PORT_F));
        EXPECT_FALSE(intel_bios_port_in_vbt(dev(), PORT_G));
        EXPECT_TRUE(intel_bios_port_dual_mode_dp(dev(), PORT_F));
        EXPECT_FALSE(intel_bios_port_dual_mode_dp(dev(), PORT_B));
        EXPECT_TRUE(intel_bios_port_is_edp_panel(dev(), PORT_E));
        EXPECT_FALSE(intel_bios_port_is_edp_panel(dev(), PORT_B));
        size_t before = board().size();
        // Port A is not a valid question on these devices: it warns and answers no.
        EXPECT_FALSE(intel_bios_port_in_vbt(dev(), PORT_A));
        EXPECT_TRUE(contains(board().substr(before), "drm_WARN_ON(port == PORT_A)"));
    });
}

TEST_F(VbtPorts, TvLvdsAndDsiOutputsListed)
{
    on_device([&] {
        parse(vb::image{});
        EXPECT_TRUE(intel_bios_tv_output_listed(dev())) << "no children: assume it is there";
        // A marker value, to show that the pin is left untouched when there is no child to take it
        // from.
        u8 pin = 0xee;
        EXPECT_TRUE(intel_bios_lvds_output_listed(dev(), &pin));
        EXPECT_EQ(pin, 0xee);

        vb::image img;
        img.add(1, {0, 0, 0, 0, 0x02});  // TV supported
        // The second child is the LVDS one: its I2C pin 5 is handed out although the output does
        // not count as listed. Of the two DSI children, code 22 stands for port B, which is
        // refused with a message, so the search goes on to code 23 and finds port C.
        img.add(2, vb::general_definitions({{.device_type = 0x0609, .addin_offset = 0x40},
                                            {.device_type = 0x1022, .i2c_pin = 5},
                                            {.device_type = 0x1400, .dvo_port = 22},
                                            {.device_type = 0x1400, .dvo_port = 23}},
                                           39));
        std::string said = parse(img);
        EXPECT_TRUE(intel_bios_tv_output_listed(dev()));
        EXPECT_FALSE(intel_bios_lvds_output_listed(dev(), &pin)) << "no add-in offset and not from the OpRegion";
        EXPECT_EQ(pin, 5) << "the valid pin is written all the same";
        port dsi = PORT_NONE;
        EXPECT_TRUE(intel_bios_find_dsi_port(dev(), &dsi));
        EXPECT_EQ(dsi, PORT_C) << "display version 9";
        EXPECT_TRUE(contains(said, "VBT has unsupported DSI port B"));

        // Clears the TV bit in block 1 and leaves the children as they are, so the changed answer
        // can only come from that bit.
        img.data_of(1)[4] = 0;
        parse(img);
        EXPECT_FALSE(intel_bios_tv_output_listed(dev()));
    });
}

using VbtPortsOnTigerLake = BiosOn<0x9a49>;

TEST_F(VbtPortsOnTigerLake, WithoutAVbtTheNonTypeCPortsGetDefaultChildren)
{
    on_device([&] {
        size_t before = board().size();
        // A null image of size 0 is how the parser is told that no VBT was found.
        intel_bios_parse_image(dev(), nullptr, 0);
        std::string said = board().substr(before);
        EXPECT_TRUE(contains(said, "[drm] Failed to find VBIOS tables (VBT)"));
        EXPECT_EQ(vbt().version, 155);
        // In port order A, B, C: port A gets an eDP type, the other two a type with both TMDS and
        // DP.
        EXPECT_EQ(child_types(vbt()), (std::vector<u16>{0x1004, 0x0014, 0x0014}));
        for (char p : {'A', 'B', 'C'})
            EXPECT_TRUE(contains(said, std::string("Generating default VBT child device with type 0x04") +
                                           (p == 'A' ? "1004" : "14") + " on port " + p))
                << p << said;
        EXPECT_TRUE(intel_bios_port_is_edp_panel(dev(), PORT_A));
        EXPECT_NE(intel_bios_port_child_data(dev(), PORT_C), nullptr);
        EXPECT_EQ(intel_bios_port_child_data(dev(), PORT_D), nullptr) << "a Type-C port";
        EXPECT_EQ(intel_bios_dp_max_link_rate_khz(dev(), PORT_B), 0) << "155 has no link rate limit";
        // The output pointer may be null when only the yes or no matters, as here, where no DSI
        // child exists.
        EXPECT_EQ(intel_bios_find_dsi_port(dev(), nullptr), false);
        // The defaults.
        EXPECT_EQ(vbt().crt_ddc_pin, 2);
        EXPECT_EQ(vbt().backlight.present, 1);
        // The flags are ANDed together, so a single one left at 0 makes the whole result 0.
        EXPECT_EQ(vbt().int_tv_support & vbt().lvds_dither & vbt().int_crt_support & vbt().lvds_use_ssc &
                      vbt().int_lvds_support,
                  1u);
        EXPECT_EQ(vbt().lvds_ssc_freq, 100000) << "no PCH on this machine";
    });
}

// The generated children and version 155 belong to DDI devices. Here the version stays 0 and the
// list empty, so code that asks about ports has to cope with having no children at all.
TEST_F(VbtPortsOnSandyBridge, WithoutAVbtOlderDevicesGetNoChildren)
{
    on_device([&] {
        intel_bios_parse_image(dev(), nullptr, 0);
        EXPECT_EQ(vbt().version, 0);
        EXPECT_TRUE(child_types(vbt()).empty());
    });
}
