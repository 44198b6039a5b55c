// The VBT blocks of the embedded panels: eDP link settings, PSR, the MIPI
// DSI configuration and command sequences of each block version (with the
// VALLEYVIEW reset sequence made up from INIT_OTP), and the DSC parameters
// of child devices.
#include "bios_support.h"

#include <cstring>

using namespace vmod;
using namespace vyra_test;

namespace {

// Builds small firmware tables with the block helpers, parses them on a mock device and compares
// the fields of vbt() and the logged text with hand-computed values. Cases sit in tables of
// structs: a loop turns each row into a fresh image, parse() returns what was logged, and vbt()
// then holds the result until the next parse, so checks must come before that. The MIPI tests
// share one image builder, which places their panel at index 2, so each offset into a per-panel
// array is a multiple of dsi_pt.
constexpr uint8_t dsi_pt = 2;

// A table with a MIPI panel on MIPI A, its configuration (`config2` and
// `link` bytes) and the sequence block given.
vb::image mipi_image(uint16_t version, const vb::bytes& sequence_block, uint8_t config2 = 0xc0)
{
    // Blocks go in as 2, 40, 52 and, if given, 53. Callers rely on that order: blocks[2] is the
    // configuration and blocks[3] the sequence block.
    vb::image img;
    img.version = version;
    img.add(2, vb::general_definitions({{.device_type = 0x1400, .dvo_port = 21}}, 39));
    img.add(40, vb::lfp_options(dsi_pt));
    // Six configurations of 122 bytes (732) come first, then six power sequencing records of 10
    // bytes. Panel 2 therefore has its configuration at byte 244 and its power times at 752.
    vb::bytes mipi(732 + 60);
    mipi[122 * dsi_pt + 2] = config2;
    img.add(52, mipi);
    // An empty vector means no block 53 at all, not a block of length zero; one test also counts
    // on block 52 then being the last.
    if (!sequence_block.empty())
        img.add(53, sequence_block);
    return img;
}

// The sequence an id points at, as bytes up to `len`.
vb::bytes sequence_bytes(const parsed_vbt& vbt, int id, size_t len)
{
    // The length is not checked against the parsed data, so `len` must stay within it. A missing
    // sequence gives an empty vector, which makes the caller's comparison fail instead of reading
    // through null.
    const u8* s = vbt.dsi.sequence[id];
    return s ? vb::bytes(s, s + len) : vb::bytes{};
}

// Holds only when both the pointer for each id and the data they would point into are null; a
// pointer left behind after the data is dropped makes it false.
bool no_sequences(const parsed_vbt& vbt)
{
    for (const u8* s : vbt.dsi.sequence)
        if (s)
            return false;
    return vbt.dsi.data == nullptr;
}

}  // namespace

using VbtEdp = BiosTest;

// Each setting is one nibble: rate and lanes are the low and high halves of the first byte,
// pre-emphasis and swing those of the second. For 0x31 0x12 that is rate code 1 (10), lanes code 3
// (4), pre-emphasis code 2 (16) and swing code 1. An unknown code logs a message and leaves its
// own field at 0, while the other three still decode.
TEST_F(VbtEdp, LinkSettingsOfThePanelDecodeOrStayUnchanged)
{
    constexpr uint8_t pt = 9;
    struct link_case {
        uint8_t byte0, byte1;
        int rate, lanes, preemphasis, vswing;
        const char* message;
    } cases[] = {
        {0x00, 0x00, 6, 1, 0, 0, nullptr},
        {0x31, 0x12, 10, 4, 16, 1, nullptr},
        {0x12, 0x33, 0, 2, 24, 3, "VBT has unknown eDP link rate value 2"},
        {0x20, 0x04, 6, 0, 0, 0, "VBT has unknown eDP lane count value 2"},
        {0x00, 0x04, 6, 1, 0, 0, "VBT has unknown eDP pre-emphasis value 4"},
        {0x00, 0x40, 6, 1, 0, 0, "VBT has unknown eDP voltage swing value 4"},
    };
    on_device([&] {
        for (const link_case& c : cases) {
            vb::image img;
            img.add(40, vb::lfp_options(pt));
            vb::bytes edp(212);
            edp[164 + 2 * pt] = c.byte0;
            edp[165 + 2 * pt] = c.byte1;
            // Colour depth takes two bits per panel in one u32, so panel 9 uses bits 18-19; code 2
            // there gives the 30 bpp checked below.
            vb::put32(edp, 160, 2u << (2 * pt));
            // Five u16 times of 100 to 500 fill the panel's 10-byte record. Checking the first and
            // the last shows that the whole record was taken from the right place.
            for (int k = 0; k < 5; k++)
                vb::put16(edp, 10 * pt + 2 * k, static_cast<uint16_t>(100 * (k + 1)));
            img.add(27, edp);
            std::string said = parse(img);
            int got[] = {vbt().edp.rate, vbt().edp.lanes, vbt().edp.preemphasis, vbt().edp.vswing};
            int want[] = {c.rate, c.lanes, c.preemphasis, c.vswing};
            EXPECT_TRUE(std::equal(std::begin(got), std::end(got), std::begin(want)))
                << std::hex << int(c.byte0) << " " << int(c.byte1) << std::dec << ": " << got[0] << " " << got[1]
                << " " << got[2] << " " << got[3];
            if (c.message)
                EXPECT_TRUE(contains(said, c.message)) << said;
            EXPECT_EQ(vbt().edp.bpp, 30);
            EXPECT_EQ(vbt().edp.pps.t1_t3, 100);
            EXPECT_EQ(vbt().edp.pps.t11_t12, 500);
        }
    });
}

// A nibble of 0 in the table means low swing, 1 means not. Parameter 0 leaves the choice to the
// table, 1 forces low swing on and 2 forces it off.
TEST_F(VbtEdp, LowSwingFromTheTableFrom173UnlessTheParameterSays)
{
    constexpr uint8_t pt = 4;
    struct swing_case {
        uint16_t version;
        uint8_t nibble;  // the panel's vswing table choice
        s32 parameter;
        int low_vswing;
    } cases[] = {
        {172, 0, 0, 0},  // not read before 173
        {173, 0, 0, 1},
        {173, 1, 0, 0},
        {173, 1, 1, 1},
        {173, 0, 2, 0},  // the parameter wins whatever the table says
        {240, 0, 2, 0},
    };
    on_device([&] {
        for (const swing_case& c : cases) {
            // Set for every row, since the parameter belongs to the device and would otherwise
            // carry over from the row before.
            dev()->params.edp_vswing = c.parameter;
            vb::image img;
            img.version = c.version;
            img.add(40, vb::lfp_options(pt));
            vb::bytes edp(212);
            // One nibble per panel, all 1 except this panel's. With nibble 0 for panel 4 the word
            // is 0x1111111111101111, so reading a neighbour's nibble by mistake would give 0 where
            // 1 is wanted.
            vb::put64(edp, 204, (0x1111111111111111ull & ~(0xfull << (4 * pt))) | static_cast<uint64_t>(c.nibble) << (4 * pt));
            img.add(27, edp);
            parse(img);
            EXPECT_EQ(vbt().edp.low_vswing, c.low_vswing) << c.version << " " << int(c.nibble) << " " << c.parameter;
        }
    });
}

namespace {

// The first three members are input for the image; the times in microseconds and the message are
// only compared by the test, so a caller that checks by itself may leave them 0 and null.
struct psr_case {
    uint16_t version;
    uint16_t tp1, tp2_tp3;
    int tp1_us, tp2_tp3_us, psr2_us;
    const char* message;
};

// Panel 1 gets the second 6-byte record. The sixteen records end at byte 96, where a u32 holds two
// bits per panel for PSR2.
vb::image psr_image(const psr_case& c)
{
    constexpr uint8_t pt = 1;
    vb::image img;
    img.version = c.version;
    img.add(40, vb::lfp_options(pt));
    vb::bytes psr(100);
    psr[6 * pt] = 0x02;  // AUX wake-up, no full link
    psr[6 * pt + 1] = 0x35;  // lines 3, idle frames 5
    vb::put16(psr, 6 * pt + 2, c.tp1);
    vb::put16(psr, 6 * pt + 4, c.tp2_tp3);
    vb::put32(psr, 96, 3u << (2 * pt));  // PSR2: 50 us
    img.add(9, psr);
    return img;
}

}  // namespace

// Up to 204 the stored number counts units of 100 us, so 3 is 300. From 205 it is a code: 0 is 500
// us, 1 is 100, 2 is 2500 and 3 is 0, and a larger one logs a message and gives 2500. The PSR2
// time copies the TP2/TP3 time until 226, where its own field is used: the last row has 500 for
// one and 50 for the other.
TEST_F(VbtEdp, PsrWakeUpTimesAreCodesFrom205)
{
    const psr_case cases[] = {
        {204, 3, 1, 300, 100, 100, nullptr},
        {205, 3, 1, 0, 100, 100, nullptr},
        {205, 0, 2, 500, 2500, 2500, nullptr},
        {205, 7, 1, 2500, 100, 100, "VBT tp1 wakeup time value 7 is outside range[0-3], defaulting to max value 2500us"},
        {225, 1, 9, 100, 2500, 2500,
         "VBT tp2_tp3 wakeup time value 9 is outside range[0-3], defaulting to max value 2500us"},
        {226, 1, 0, 100, 500, 50, nullptr},
    };
    on_device([&] {
        for (const psr_case& c : cases) {
            std::string said = parse(psr_image(c));
            EXPECT_EQ(vbt().psr.tp1_wakeup_time_us, c.tp1_us) << c.version << " " << c.tp1;
            EXPECT_EQ(vbt().psr.tp2_tp3_wakeup_time_us, c.tp2_tp3_us) << c.version;
            EXPECT_EQ(vbt().psr.psr2_tp2_tp3_wakeup_time_us, c.psr2_us) << c.version;
            EXPECT_EQ(vbt().psr.require_aux_wakeup, 1);
            EXPECT_EQ(vbt().psr.full_link, 0);
            EXPECT_EQ(vbt().psr.idle_frames, 5);
            EXPECT_EQ(vbt().psr.lines_to_wait, 3);
            if (c.message)
                EXPECT_TRUE(contains(said, c.message)) << said;
        }
        // An image without block 9 must log its absence.
        vb::image none;
        EXPECT_TRUE(contains(parse(none), "No PSR BDB found."));
    });
}

using VbtEdpOnBroxton = BiosOn<0x5a84>;

// Version 205 would make these codes on the other device: 3 would give 0 and 7 would be out of
// range and give 2500. Here they stay plain counts, 300 and 700 us.
TEST_F(VbtEdpOnBroxton, PsrWakeUpTimesStayIn100usUnits)
{
    on_device([&] {
        parse(psr_image({205, 3, 7, 0, 0, 0, nullptr}));
        EXPECT_EQ(vbt().psr.tp1_wakeup_time_us, 300);
        EXPECT_EQ(vbt().psr.tp2_tp3_wakeup_time_us, 700);
    });
}

using VbtMipi = BiosTest;

// Bits 0-1 of `dl_ports` choose the CABC ports and bits 2-3 the backlight ports: 0 is port A (mask
// 0x1), 1 is port C (0x4), 2 and 3 are both (0x5). They count only with a dual link from 197 on;
// otherwise port A alone is used. With 0x04 the backlight is on C and CABC on A. CABC ports stay 0
// when the panel's CABC bit is clear, and a rotation of 0 is reported as unknown, not as upright.
TEST_F(VbtMipi, DualLinkPortsFrom197AndThePanelsOrientation)
{
    struct config_case {
        uint16_t version;
        uint8_t panel;  // byte 3: CABC bit 0, rotation bits 6-7
        uint8_t link;   // byte 6: dual link bits 0-1
        uint8_t dl_ports;
        u16 bl_ports, cabc_ports;
        int orientation;
    } cases[] = {
        {196, 0x01, 0x01, 0x0b, 0x1, 0x1, PANEL_ORIENTATION_UNKNOWN},  // dual link not read yet
        {197, 0x01, 0x01, 0x0b, 0x5, 0x5, PANEL_ORIENTATION_UNKNOWN},
        {197, 0x41, 0x02, 0x04, 0x4, 0x1, PANEL_ORIENTATION_RIGHT_UP},
        {197, 0x80, 0x01, 0x0c, 0x5, 0x0, PANEL_ORIENTATION_BOTTOM_UP},
        {197, 0xc1, 0x00, 0x0f, 0x1, 0x1, PANEL_ORIENTATION_LEFT_UP},
    };
    on_device([&] {
        for (const config_case& c : cases) {
            vb::image img = mipi_image(c.version, {});
            // A reference into the image, so the edits below reach what parse() sees and the bytes
            // compared afterwards are the ones parsed.
            vb::bytes& mipi = img.blocks[2].data;
            mipi[122 * dsi_pt + 3] = c.panel;
            mipi[122 * dsi_pt + 6] = c.link;
            mipi[122 * dsi_pt + 7] = c.dl_ports;
            vb::put16(mipi, 732 + 10 * dsi_pt, 300);
            std::string said = parse(img);
            EXPECT_EQ(vbt().dsi.bl_ports, c.bl_ports) << c.version << " " << int(c.link);
            EXPECT_EQ(vbt().dsi.cabc_ports, c.cabc_ports) << c.version << " " << int(c.link);
            EXPECT_EQ(vbt().dsi.orientation, c.orientation);
            EXPECT_EQ(vbt().dsi.panel_id, MIPI_DSI_GENERIC_PANEL_ID);
            ASSERT_NE(vbt().dsi.config, nullptr);
            EXPECT_EQ(0, std::memcmp(vbt().dsi.config->bytes, &mipi[122 * dsi_pt], 122));
            ASSERT_NE(vbt().dsi.pps, nullptr);
            EXPECT_EQ(vbt().dsi.pps->t1_t3, 300);
            EXPECT_TRUE(contains(said, "Found MIPI Config block, panel index = 2"));
        }
        vb::image missing = mipi_image(197, {});
        // With no sequence block the configuration block is last, so this removes exactly that
        // one.
        missing.blocks.pop_back();
        EXPECT_TRUE(contains(parse(missing), "No MIPI config BDB found"));
        EXPECT_EQ(vbt().dsi.panel_id, MIPI_DSI_UNDEFINED_PANEL_ID);
    });
}

TEST_F(VbtMipi, SequencesOfEachBlockVersionAreFoundWhereTheyStart)
{
    // Versions 1 and 2 share the element layout; version 3 sizes each
    // sequence and element, and skips operations it does not know.
    const vb::bytes v1_seqs[] = {seq_v1(1, {seq_delay(16)}),
                                 seq_v1(2, {seq_packet({0x11, 0x00}), seq_gpio(4, 1), seq_i2c({1, 2, 3})}),
                                 seq_v1(8, {seq_packet({0x35})}), seq_v1(5, {seq_gpio(4, 0)})};
    const vb::bytes v3_seqs[] = {seq_v3(1, {{2, {0x10, 0, 0, 0}}}),
                                 seq_v3(2, {{1, {0, 5, 1, 0, 0x11}}, {4, {1, 2, 3}}, {7, {0xde, 0xad}}}),
                                 seq_v3(9, {{6, {1}}}), seq_v3(11, {})};
    on_device([&] {
        for (uint8_t version : {1, 2, 3}) {
            std::vector<vb::bytes> seqs = version == 3 ? std::vector<vb::bytes>(std::begin(v3_seqs), std::end(v3_seqs))
                                                       : std::vector<vb::bytes>(std::begin(v1_seqs), std::end(v1_seqs));
            std::string said = parse(mipi_image(235, mipi_sequence_block(version, dsi_pt, seqs)));
            ASSERT_NE(vbt().dsi.data, nullptr) << int(version) << said;
            EXPECT_EQ(vbt().dsi.seq_version, version);
            // Running offset of the sequence being checked. The data starts at the first id byte,
            // so in version 1 the first sequence (id, 5-byte delay, end byte) puts the second at
            // offset 7.
            size_t at = 0;
            std::vector<int> ids;
            for (const vb::bytes& s : seqs) {
                int id = s[0];
                ids.push_back(id);
                // This also covers ids 8 and 9: they are logged as unsupported, yet their pointers
                // are recorded like the others.
                EXPECT_EQ(vbt().dsi.sequence[id], vbt().dsi.data + at) << int(version) << " sequence " << id;
                EXPECT_EQ(sequence_bytes(vbt(), id, s.size()), s) << int(version) << " sequence " << id;
                at += s.size();
            }
            EXPECT_EQ(vbt().dsi.size, at + 1) << "the list's end byte";
            for (int id = 0; id < MIPI_SEQ_MAX; id++)
                if (std::find(ids.begin(), ids.end(), id) == ids.end())
                    EXPECT_EQ(vbt().dsi.sequence[id], nullptr) << int(version) << " " << id;
            EXPECT_TRUE(contains(said, "Found MIPI sequence block v" + std::to_string(version)));
            EXPECT_TRUE(contains(said, "MIPI related VBT parsing complete"));
            EXPECT_TRUE(contains(said, version == 3 ? "Unsupported sequence 9" : "Unsupported sequence 8"));
            if (version == 3)
                EXPECT_TRUE(contains(said, "Unknown operation byte 7")) << said;
        }
    });
}

// One bad sequence discards the whole list, even good ones ahead of it, as in the first row.
// Versions 1 and 2 store no element length, so an unknown operation cannot be stepped over and is
// an error there, while version 3 skips it.
TEST_F(VbtMipi, ABrokenSequenceDropsThemAllButKeepsTheConfiguration)
{
    vb::bytes truncated_packet = {1, 1, 0, 5, 10, 0, 0x11};  // wants 10 bytes of payload
    vb::bytes element_past_end = seq_v3(1, {{2, {0x10, 0, 0, 0}}});
    // Byte 6 follows the id, the u32 size and the operation byte. The delay has 4 payload bytes
    // and the end byte after it, so a length of 10 cannot fit.
    element_past_end[6] = 10;  // the delay's length runs past its sequence
    vb::bytes end_too_early = seq_v3(2, {{2, {0x10, 0, 0, 0}}});
    // The size counts what follows the size word: operation, length, 4 payload bytes and end byte
    // make 7, so 8 leaves one byte over.
    vb::put32(end_too_early, 1, 8);  // one byte after the end element is still inside
    end_too_early.push_back(0);
    vb::bytes sized_past_data = seq_v3(1, {});
    vb::put32(sized_past_data, 1, 0x7fffffff);
    struct broken_case {
        const char* name;
        uint8_t version;
        std::vector<vb::bytes> seqs;
        const char* message;
        bool list_end = true;
    } cases[] = {
        {"packet past the data", 1, {seq_v1(1, {seq_delay(1)}), truncated_packet}, "*ERROR* Invalid sequence 1"},
        {"unknown operation", 2, {{1, 9, 0}}, "Unknown operation byte"},
        {"unknown sequence", 1, {seq_v1(12, {})}, "*ERROR* Unknown sequence 12"},
        {"element past its sequence", 3, {element_past_end}, "Invalid element structure"},
        {"end before the sequence's end", 3, {end_too_early}, "Invalid element structure"},
        {"sequence sized past the data", 3, {sized_past_data}, "Invalid sequence size"},
        {"a sequence of four bytes", 3, {seq_v3(1, {}), {2, 0, 0, 0}}, "Too small sequence size", false},
    };
    on_device([&] {
        for (const broken_case& c : cases) {
            // Without a list end the last sequence's bytes are the data's last.
            vb::bytes block = mipi_sequence_block(c.version, dsi_pt, c.seqs, c.list_end);
            std::string said = parse(mipi_image(235, block));
            EXPECT_TRUE(contains(said, c.message)) << c.name << ": " << said;
            EXPECT_TRUE(no_sequences(vbt())) << c.name;
            EXPECT_NE(vbt().dsi.config, nullptr) << c.name;
            EXPECT_EQ(vbt().dsi.panel_id, MIPI_DSI_GENERIC_PANEL_ID) << c.name;
        }
    });
}

// Each row makes the search for the panel's entry fail in another way. In all of them the
// sequences must stay null.
TEST_F(VbtMipi, SequenceBlockWithoutThePanelOrWithBadEntries)
{
    vb::bytes other_panel = mipi_sequence_block(1, dsi_pt + 1, {seq_v1(1, {})});
    vb::bytes entry_past_end = mipi_sequence_block(1, dsi_pt, {seq_v1(1, {})});
    // In versions 1 and 2 the entry's u16 size sits at byte 2, after the version and the panel
    // index; 0x100 reaches far beyond this short block.
    vb::put16(entry_past_end, 2, 0x100);
    vb::bytes header_cut = mipi_sequence_block(1, dsi_pt + 1, {seq_v1(1, {})});
    header_cut.insert(header_cut.end(), {static_cast<uint8_t>(dsi_pt), 0});  // a second entry's header, cut
    vb::bytes v4 = mipi_sequence_block(3, dsi_pt, {seq_v3(1, {})});
    v4[0] = 4;
    vb::bytes huge = mipi_sequence_block(3, dsi_pt, {seq_v3(1, {})});
    vb::put32(huge, 1, 0xffffffff);
    struct block_case {
        vb::bytes block;
        const char* message;
    } cases[] = {
        {other_panel, "Sequence block detected but no valid configuration"},
        {entry_past_end, "Invalid sequence block"},
        {header_cut, "Invalid sequence block (header)"},
        {v4, "*ERROR* Unable to parse MIPI Sequence Block v4"},
        {huge, "No MIPI Sequence found, parsing complete"},  // the walk hides the block
        {{}, "No MIPI Sequence found, parsing complete"},
    };
    on_device([&] {
        for (const block_case& c : cases) {
            std::string said = parse(mipi_image(235, c.block));
            EXPECT_TRUE(contains(said, c.message)) << c.message << ": " << said;
            EXPECT_TRUE(no_sequences(vbt())) << c.message;
        }
    });
}

// A version-3 sequence block laid out byte by byte as the shipped files
// have it: its u32 counts the bytes after the version byte and the u32
// itself. The panel's sequences are read; a panel entry one byte longer
// than that count crosses the block's end and is refused, although the
// image goes on with another block.
TEST_F(VbtMipi, Version3BlockSizedAsShippedFilesAreIsReadAndBoundsItsEntries)
{
    const vb::bytes seqs = seq_v3(1, {{2, {0x10, 0, 0, 0}}});
    // The sequence is 12 bytes, so the entry is 13 with its end byte, the block 23 and its size
    // word 18. The 5-byte entry head leaves exactly 13 of those 18, so an `entry_extra` of 1 asks
    // for 14 and crosses the end by one byte.
    auto block = [&](uint32_t entry_extra) {
        vb::bytes b = {3, 0, 0, 0, 0, dsi_pt, 0, 0, 0, 0};
        vb::put32(b, 6, static_cast<uint32_t>(seqs.size() + 1 + entry_extra));
        b.insert(b.end(), seqs.begin(), seqs.end());
        b.push_back(0);  // the list's end
        vb::put32(b, 1, static_cast<uint32_t>(b.size() - 5));
        return b;
    };
    on_device([&] {
        vb::image img = mipi_image(235, block(0));
        img.add(57, {0xaa, 0xbb, 0xcc, 0xdd});  // bytes the entry could run into
        std::string said = parse(img);
        ASSERT_NE(vbt().dsi.data, nullptr) << said;
        EXPECT_EQ(vbt().dsi.seq_version, 3);
        EXPECT_EQ(vbt().dsi.size, seqs.size() + 1);
        EXPECT_EQ(sequence_bytes(vbt(), MIPI_SEQ_DEASSERT_RESET, seqs.size()), seqs);
        EXPECT_FALSE(contains(said, "Invalid sequence block")) << said;

        // Only the entry's size differs, so the block keeps its length and block 57 still follows
        // it directly.
        img.blocks[3].data = block(1);
        said = parse(img);
        EXPECT_TRUE(contains(said, "Invalid sequence block")) << said;
        EXPECT_TRUE(no_sequences(vbt()));
    });
}

using VbtMipiOnValleyview = BiosOn<0x0f31>;

// The sequence is made only if the block is version 1, the panel is in video mode, an assert
// sequence exists, no deassert sequence does, and INIT_OTP starts with a delay that can be split
// off. Each row after the first breaks one of these.
TEST_F(VbtMipiOnValleyview, InitOtpFragmentBecomesTheDeassertResetSequence)
{
    vb::bytes init_otp = seq_v1(2, {seq_delay(20), seq_packet({0x11}), seq_delay(120)});
    vb::bytes assert_reset = seq_v1(5, {seq_gpio(1, 0)});
    struct fixup_case {
        const char* name;
        uint8_t version;
        uint8_t config2;
        std::vector<vb::bytes> seqs;
        bool made;
    } cases[] = {
        {"video mode, version 1", 1, 0xc0, {init_otp, assert_reset}, true},
        {"command mode", 1, 0x20, {init_otp, assert_reset}, false},
        {"version 2", 2, 0xc0, {init_otp, assert_reset}, false},
        {"a reset sequence of its own", 1, 0xc0, {seq_v1(1, {seq_gpio(1, 1)}), init_otp, assert_reset}, false},
        {"no assert sequence", 1, 0xc0, {init_otp}, false},
        {"packet first", 1, 0xc0, {seq_v1(2, {seq_packet({0x11})}), assert_reset}, false},
    };
    on_device([&] {
        for (const fixup_case& c : cases) {
            std::string said = parse(mipi_image(190, mipi_sequence_block(c.version, dsi_pt, c.seqs), c.config2));
            // Rows where nothing is made up must still keep their sequences, so the data is
            // required in every row.
            ASSERT_NE(vbt().dsi.data, nullptr) << c.name;
            EXPECT_EQ(contains(said, "Using init OTP fragment to deassert reset"), c.made) << c.name;
            if (!c.made) {
                EXPECT_EQ(vbt().dsi.deassert_seq, nullptr) << c.name;
                continue;
            }
            // INIT_OTP's delay (5 bytes after the id) with the reset's id and
            // an end byte; INIT_OTP goes on from its byte 5, now its id.
            vb::bytes deassert = {1};
            vb::bytes delay = seq_delay(20);
            deassert.insert(deassert.end(), delay.begin(), delay.end());
            deassert.push_back(0);
            EXPECT_EQ(sequence_bytes(vbt(), MIPI_SEQ_DEASSERT_RESET, 7), deassert);
            EXPECT_EQ(vbt().dsi.sequence[MIPI_SEQ_DEASSERT_RESET], vbt().dsi.deassert_seq);
            // INIT_OTP is first in the list, so its bytes 0 to 5 are the id and the delay. Byte 5,
            // the delay's last, is already in the new sequence and can be overwritten with id 2,
            // and the packet follows from byte 6.
            EXPECT_EQ(vbt().dsi.sequence[MIPI_SEQ_INIT_OTP], vbt().dsi.data + 5);
            vb::bytes rest = {2};
            rest.insert(rest.end(), init_otp.begin() + 6, init_otp.end());
            EXPECT_EQ(sequence_bytes(vbt(), MIPI_SEQ_INIT_OTP, rest.size()), rest);
        }
    });
}

using VbtCompression = BiosTest;

TEST_F(VbtCompression, ChildrenWithCompressionGetTheirEntry)
{
    on_device([&] {
        // The every-block table: its MIPI child takes entry 1.
        vb::image img = every_block_image(1);
        parse(img);
        const vbt_port_child* mipi = nullptr;
        // The list is circular with its head inside vbt(), so the walk ends on coming back to the
        // head, which is not itself a child.
        for (const list_head* p = vbt().display_devices.next; p != &vbt().display_devices; p = p->next) {
            const vbt_port_child* c = container_of(p, &vbt_port_child::node);
            if (c->child.dvo_port == 21)
                mipi = c;
            else
                EXPECT_EQ(c->dsc, nullptr);
        }
        ASSERT_NE(mipi, nullptr);
        ASSERT_NE(mipi->dsc, nullptr);
        const vb::bytes& block = img.data_of(56);
        // A u16 entry size comes first, then entries of 13 bytes, so entry 1 starts at byte 15.
        EXPECT_EQ(0, std::memcmp(mipi->dsc, &block[2 + 13], 13));

        // Each `bend` spoils one condition in an otherwise good table. For example, 16 entries
        // need 2 + 16 * 13 = 210 bytes, so 209 is one short. Whatever the reason, no child may
        // keep an entry; version 197 must do so without a message.
        struct refusal_case {
            const char* name;
            std::function<void(vb::image&)> bend;
            const char* message;
        } refusals[] = {
            {"entry size 12", [](vb::image& i) { vb::put16(i.data_of(56), 0, 12); },
             "VBT: unsupported compression param entry size"},
            {"15 entries", [](vb::image& i) { i.data_of(56).resize(209); },
             "VBT: expected 16 compression param entries"},
            {"no block", [](vb::image& i) { i.drop(56); },
             "VBT: compression params not available"},
            {"CPS", [](vb::image& i) { i.data_of(2)[5 + 39 * 3 + 10] |= 0x04; }, "VBT: CPS compression not supported"},
            {"version 197", [](vb::image& i) { i.version = 197; }, nullptr},
        };
        for (const refusal_case& r : refusals) {
            // A new image for each row, so that the changes do not add up.
            vb::image bent = every_block_image(1);
            r.bend(bent);
            std::string said = parse(bent);
            for (const list_head* p = vbt().display_devices.next; p != &vbt().display_devices; p = p->next)
                EXPECT_EQ(container_of(p, &vbt_port_child::node)->dsc, nullptr) << r.name;
            if (r.message)
                EXPECT_TRUE(contains(said, r.message)) << r.name << ": " << said;
            else
                EXPECT_FALSE(contains(said, "VBT: ")) << r.name;
        }
    });
}

// The depth chosen is the largest one offered that does not exceed `max_bpc`: 11 gives 10, and the
// pipe then has 30 bits per pixel. A width the slices do not divide, 1921 over 2, is only logged;
// the call still succeeds.
TEST_F(VbtCompression, DsiDscSettingsFromTheEntry)
{
    struct dsc_case {
        int max_bpc;
        int hdisplay;
        u8 bpc;
        const char* message;
    } cases[] = {
        {12, 1920, 12, nullptr},
        {11, 1920, 10, nullptr},
        {8, 1921, 8, "VBT: DSC hdisplay 1921 not divisible by slice count 2"},
    };
    on_device([&] {
        parse(every_block_image(1));
        for (const dsc_case& c : cases) {
            vbt_dsi_dsc_config config;
            // The log keeps growing, so its length is noted here and only the text added by this
            // call is searched.
            size_t before = board().size();
            ASSERT_TRUE(intel_bios_fill_dsi_dsc_config(dev(), PORT_A, c.hdisplay, &config, c.max_bpc));
            EXPECT_EQ(config.bits_per_component, c.bpc);
            EXPECT_EQ(config.pipe_bpp, 3 * c.bpc);
            EXPECT_EQ(config.compressed_bpp, 6) << "code 0: 6 bits per pixel";
            EXPECT_EQ(config.version_major, 1);
            EXPECT_EQ(config.version_minor, 1);
            EXPECT_EQ(config.slice_count, 2);
            EXPECT_EQ(config.rc_model_size, 8u * 4096) << "8 blocks of 4 KB";
            EXPECT_EQ(config.line_buf_depth, 8);
            if (c.message)
                EXPECT_TRUE(contains(board().substr(before), c.message));
        }
        // A null config is allowed: the call then just answers whether the port has a panel with
        // compression.
        EXPECT_TRUE(intel_bios_fill_dsi_dsc_config(dev(), PORT_A, 1920, nullptr, 8));
        vbt_dsi_dsc_config config;
        EXPECT_FALSE(intel_bios_fill_dsi_dsc_config(dev(), PORT_B, 1920, &config, 8)) << "no MIPI child there";
    });
}
