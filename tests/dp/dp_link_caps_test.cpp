// What sinks declare, read from the simulated sink's DPCD: receiver
// capabilities with the extended block, downstream-port bytes, descriptors
// and the quirk table, sink count, lane status of the sink and of each
// repeater, repeater capabilities, the training waits, compliance-test
// requests; and the pure interpretation of link status, downstream ports,
// DSC decoder and PSR capabilities.
#include "tests/dp/dp_aux_fixture.h"

#include <drm/drm_connector.h>
#include <drm/drm_connector_props.h>
#include <drm/drm_device.h>
#include <drm/drm_edid.h>
#include <drm/drm_modes.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

using namespace vmod;

namespace {

// Tests that sleep or talk over the AUX channel use this fixture and do their work inside run_dp.
// Helpers that only interpret bytes already read are tested in the plain LinkCapsPure suite, which
// needs no channel, sink or simulated time.
class LinkCaps : public DpAuxTest {};

using caps15 = std::array<u8, 15>;
using dfp4 = std::array<u8, 4>;

// Receiver capabilities with only the bytes the downstream-port helpers
// read: revision, port information (byte 5) and port count (byte 7).
caps15 caps_of(u8 rev, u8 port_info, u8 port_count = 1)
{
    // All 15 bytes start at 0, so a helper that looks at a byte not set here sees "not supported".
    // The port count defaults to 1 because the pure helpers under test look at the first port
    // only.
    caps15 c{};
    c[DP_DPCD_REV] = rev;
    c[DP_DOWNSTREAMPORT_PRESENT] = port_info;
    c[DP_DOWN_STREAM_PORT_COUNT] = port_count;
    return c;
}

// Both values leave the port-type bits 1 and 2 at 0. DPCD 1.0 rows add a type there, such as
// present | (2 << 1) for TMDS; later revisions take the type from the port's own bytes. The
// detailed flag makes each port four bytes long instead of one.
constexpr u8 present = DP_DWN_STRM_PORT_PRESENT;
constexpr u8 detailed = DP_DWN_STRM_PORT_PRESENT | DP_DETAILED_CAP_INFO_AVAILABLE;

// A base block whose revision and input byte (bytes 19 and 20) are all the
// downstream-port helpers read of an EDID.
struct edid_input {
    // The edid member holds a pointer to the block beside it, so the object must stay alive and in
    // place for as long as a drm_edid pointer taken from it is used.
    drm_edid_block block = {};
    drm_edid edid = {EDID_BLOCK_SIZE, &block};

    // The version is fixed at 1, so revision 4 stands for EDID 1.4, where the low four bits of a
    // digital input byte name the interface. With revision 3 the same bits carry no interface.
    edid_input(u8 revision, u8 input)
    {
        block.bytes[EDID_VERSION] = 1;
        block.bytes[EDID_REVISION] = revision;
        block.bytes[EDID_INPUT] = input;
    }
    // A copied edid would still point at the block of the object it was copied from, and would
    // dangle once that one is gone.
    edid_input(const edid_input&) = delete;
};

}  // namespace

// ---------------------------------------------------------------------------
// Receiver capabilities.

// The extended block replaces the first six bytes only when it is not
// older than the base block and differs from it.
TEST_F(LinkCaps, TheExtendedBlockReplacesTheBaseOnlyWhenNewer)
{
    // An extended_revision of 0 gives a sink without the extended block. The base block's rate is
    // 0x14 in every row and the extended one's is 0x1e, so caps_rate tells which block the result
    // came from. In the last row the call fails, yet the bytes it read stay in the caller's
    // buffer.
    struct {
        const char* what;
        u8 revision, extended_revision, extended_rate;
        int result;
        u8 caps_revision, caps_rate;
        const char* line;
    } cases[] = {
        {"no extended block", 0x12, 0, 0, 0, 0x12, 0x14, nullptr},
        {"a newer extended block", 0x12, 0x14, 0x1e, 0, 0x14, 0x1e, "AUX A/test: Base DPCD: 12 14 c4"},
        {"an older extended block", 0x14, 0x12, 0x1e, 0, 0x14, 0x14,
         "AUX A/test: Extended DPCD rev less than base DPCD rev (20 > 18)\n"},
        {"revision 0", 0x00, 0, 0, -EIO, 0x00, 0x14, nullptr},
    };
    run_dp([&] {
        // The expected lines are debug output of the KMS category, so it has to be on before the
        // first read.
        debug_on(DRM_DBG_CAT_KMS);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto sink = make_sink(
                {.revision = c.revision, .extended_revision = c.extended_revision, .extended_max_link_rate = c.extended_rate});
            aux_link link;
            link.device = sink.get();
            drm_dp_aux_setup(&link.aux);
            caps15 caps{};
            EXPECT_EQ(drm_dp_read_receiver_caps(&link.aux, caps.data()), c.result);
            EXPECT_EQ(caps[DP_DPCD_REV], c.caps_revision);
            EXPECT_EQ(caps[DP_MAX_LINK_RATE], c.caps_rate);
            // Rows with a null line expect no particular message and check only the result and the
            // bytes. The revisions in the "older" message are decimal: 20 > 18 is 0x14 against
            // 0x12.
            if (c.line)
                EXPECT_TRUE(board_has(c.line)) << board();
        }
    });
    // Only the "newer" row can give this line, as it alone ends with revision 14 and rate 1e. The
    // final 80 is byte 14 of the base block, the flag that announces the extended block; it
    // survives because the copy stops after six bytes.
    EXPECT_TRUE(board_has("AUX A/test: DPCD: 14 1e c4 01 00 00 01 00 00 00 00 00 00 00 80\n")) << board();
}

// How many downstream-port bytes are read: 4 per port with detailed
// information, at most 16, none for DPCD 1.0 or without a port.
TEST_F(LinkCaps, DownstreamPortBytesFollowThePortCount)
{
    // The bytes column is ports times 4 or times 1, cut to the size of the buffer: five detailed
    // ports would need 20 and get 16, three brief ports need 3. The last three rows expect no read
    // at all.
    struct {
        const char* what;
        u8 rev, port_info, ports;
        size_t bytes;
    } cases[] = {
        {"one port, detailed", 0x12, detailed, 1, 4},
        {"four ports, detailed", 0x12, detailed, 4, 16},
        {"five ports, detailed", 0x12, detailed, 5, 16},
        {"three ports, brief", 0x12, present, 3, 3},
        {"no port count", 0x12, detailed, 0, 0},
        {"DPCD 1.0", 0x10, detailed, 1, 0},
        {"no port", 0x12, 0, 1, 0},
    };
    // The bytes run from 0xa0 to 0xaf, all different and none 0, so a byte that is shifted,
    // missing or cleared by mistake shows up in the comparison.
    std::vector<u8> ports(16);
    for (size_t i = 0; i < ports.size(); i++)
        ports[i] = static_cast<u8>(0xa0 + i);
    run_dp([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto sink = make_sink({.dpcd = {{DP_DOWNSTREAM_PORT_0, ports}}});
            // A new link for each row starts with an empty record of transactions, which the rows
            // that expect no traffic rely on.
            aux_link link;
            link.device = sink.get();
            drm_dp_aux_setup(&link.aux);
            caps15 caps = caps_of(c.rev, c.port_info, c.ports);
            std::array<u8, 16> dfp;
            // The fill is neither 0 nor one of the sink's bytes. A 0 found past the bytes read
            // therefore proves that the helper cleared the whole buffer, also when it returned
            // without reading.
            dfp.fill(0xee);
            EXPECT_EQ(drm_dp_read_dfp_caps(&link.aux, caps.data(), dfp.data()), 0);
            for (size_t i = 0; i < dfp.size(); i++)
                EXPECT_EQ(dfp[i], i < c.bytes ? ports[i] : 0) << i;
            // Finding the text at position 0 with rfind is a prefix test; the reply that follows
            // in the line is left open. All bytes must come in one transaction of that length.
            // Where nothing is to be read, even the wake-up read must be absent.
            if (c.bytes)
                EXPECT_EQ(link.lines().back().rfind("native read 0x00080 [" + std::to_string(c.bytes) + "]", 0), 0u);
            else
                EXPECT_TRUE(link.seen.empty());
        }
    });
}

// ---------------------------------------------------------------------------
// Descriptors.

// Each row of the quirk table, read from the sink's (0x400) or branch's
// (0x500) descriptor; rows that both match add their bits.
TEST_F(LinkCaps, DescriptorsGetTheQuirksOfEveryMatchingRow)
{
    // A row of the table can match on the OUI alone or also on the device id, and for sinks,
    // branches or both, so neighbouring rows here change one of these at a time. The 3.24 Gbps
    // sink matches an OUI-only row and a row with its device id, and must get both bits. An
    // all-zero OUI is matched like any other, with the device id making the difference.
    struct {
        const char* what;
        std::vector<u8> descriptor;  // OUI, device id
        bool is_branch;
        u32 quirks;
    } cases[] = {
        {"Synaptics branch, any device", {0x00, 0x22, 0xb9, 'x', 'y', 'z', 0, 0, 0}, true, DPCD_QUIRK_FIXED_N_VALUE},
        {"Synaptics sivarT sink", {0x00, 0x22, 0xb9, 's', 'i', 'v', 'a', 'r', 'T'}, false, DPCD_QUIRK_FIXED_N_VALUE},
        {"Synaptics sivarT branch", {0x00, 0x22, 0xb9, 's', 'i', 'v', 'a', 'r', 'T'}, true, DPCD_QUIRK_FIXED_N_VALUE},
        {"Synaptics other sink", {0x00, 0x22, 0xb9, 's', 'i', 'v', 'a', 'r', 'X'}, false, 0},
        {"Apple sink", {0x00, 0x10, 0xfa, 'a', 'b', 'c', 0, 0, 0}, false, DPCD_QUIRK_PSR_UNSUPPORTED},
        {"Apple sink at 3.24 Gbps", {0x00, 0x10, 0xfa, 0x65, 0x44, 0x15, 0x65, 0x62, 0x61}, false,
         DPCD_QUIRK_PSR_UNSUPPORTED | DPCD_QUIRK_RATE_3_24_GBPS},
        {"Apple branch", {0x00, 0x10, 0xfa, 'a', 'b', 'c', 0, 0, 0}, true, 0},
        {"CH7511 without OUI", {0x00, 0x00, 0x00, 'C', 'H', '7', '5', '1', '1'}, false,
         DPCD_QUIRK_SINK_COUNT_UNRELIABLE},
        {"other device without OUI", {0x00, 0x00, 0x00, 'C', 'H', '7', '5', '1', '2'}, false, 0},
        {"DSC branch without virtual DPCD", {0x90, 0xcc, 0x24, 0, 0, 0, 0, 0, 0}, true,
         DPCD_QUIRK_DSC_NO_VIRTUAL_DPCD},
        {"the same as a sink", {0x90, 0xcc, 0x24, 0, 0, 0, 0, 0, 0}, false, 0},
    };
    run_dp([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<u8> bytes = c.descriptor;
            // Three bytes of OUI and six of device id are followed by the hardware revision and
            // the major and minor software revisions, which makes the 12 bytes of a descriptor.
            // Checking hw_rev and sw_minor_rev below shows that the structure lines up with them.
            bytes.insert(bytes.end(), {0x21, 0x03, 0x07});
            auto sink = make_sink({.dpcd = {{c.is_branch ? DP_BRANCH_OUI : DP_SINK_OUI, bytes}}});
            aux_link link;
            link.device = sink.get();
            drm_dp_aux_setup(&link.aux);
            dp_sink_descriptor desc = {};
            EXPECT_EQ(drm_dp_read_device_descriptor(&link.aux, &desc, c.is_branch), 0);
            EXPECT_EQ(desc.quirks, c.quirks);
            EXPECT_EQ(desc.ident.hw_rev, 0x21);
            EXPECT_EQ(desc.ident.sw_minor_rev, 0x07);
        }
    });
}

TEST_F(LinkCaps, TheDescriptorLineShowsTheDeviceIdUpToItsEnd)
{
    auto sink = make_sink({.oui = 0x0022b9, .device_id = "sivarT", .hw_revision = 0x21, .sw_major = 3, .sw_minor = 7});
    // The six bytes of this device id hold a newline, a 0 and then an x. The logged id must end at
    // the 0, so the x is not shown, and the newline must appear escaped, so that the entry stays
    // on one line.
    auto branch = make_sink({.dpcd = {{DP_BRANCH_OUI, {0x90, 0xcc, 0x24, 'M', 'S', 'T', '\n', 0, 'x', 0x10, 1, 2}}}});
    run_dp([&] {
        debug_on(DRM_DBG_CAT_KMS);
        aux_link link;
        link.device = sink.get();
        drm_dp_aux_setup(&link.aux);
        dp_sink_descriptor desc;
        EXPECT_EQ(drm_dp_read_device_descriptor(&link.aux, &desc, false), 0);
        link.device = branch.get();
        EXPECT_EQ(drm_dp_read_device_descriptor(&link.aux, &desc, true), 0);
        // With neither a device nor a script the link times out on every attempt, and the reader
        // must pass that error on.
        link.device = nullptr;
        EXPECT_EQ(drm_dp_read_device_descriptor(&link.aux, &desc, true), -ETIMEDOUT);
    });
    // The hardware revision is printed by nibbles, so 0x21 reads 2.1 and the branch's 0x10 reads
    // 1.0. The quirks at the end show that the table was consulted before the line was printed.
    EXPECT_TRUE(board_has(
        "AUX A/test: DP sink: OUI 00-22-b9 dev-ID sivarT HW-rev 2.1 SW-rev 3.7 quirks 0x0001\n"))
        << board();
    EXPECT_TRUE(board_has("AUX A/test: DP branch: OUI 90-cc-24 dev-ID MST\\n HW-rev 1.0 SW-rev 1.2 quirks 0x0008\n"))
        << board();
}

// ---------------------------------------------------------------------------
// Sink count.

TEST_F(LinkCaps, SinkCountMovesBitSevenToBitSix)
{
    // The count is seven bits wide but not contiguous: bits 0 to 5 stay in place, bit 7 becomes
    // bit 6, and the raw bit 6 is not part of it. So 0x81 gives 64 + 1 = 65, and 0xc2 gives 64 + 2
    // = 66 with its bit 6 dropped.
    struct {
        u8 raw;
        int count;
    } cases[] = {{0x01, 1}, {0x3f, 63}, {0x81, 65}, {0xc2, 66}};
    run_dp([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.raw);
            auto sink = make_sink({.dpcd = {{DP_SINK_COUNT, {c.raw}}}});
            aux_link link;
            link.device = sink.get();
            drm_dp_aux_setup(&link.aux);
            EXPECT_EQ(drm_dp_read_sink_count_value(&link.aux), c.count);
        }
        // Errors share the return value with the count. They are negative, so a caller must test
        // the sign before using it.
        aux_link dead;
        drm_dp_aux_setup(&dead.aux);
        EXPECT_EQ(drm_dp_read_sink_count_value(&dead.aux), -ETIMEDOUT);
    });
}

TEST(LinkCapsPure, SinkCountIsTrustedOnlyWhereItMeansSomething)
{
    // The first row is accepted at 0x11, the lowest revision that passes. Each later row breaks
    // one condition only: the connector type, the revision, the port-present bit or the quirk.
    struct {
        const char* what;
        int connector_type;
        u8 rev, port_info;
        u32 quirks;
        bool supported;
    } cases[] = {
        {"DP 1.1 branch", DRM_MODE_CONNECTOR_DisplayPort, 0x11, present, 0, true},
        {"eDP", DRM_MODE_CONNECTOR_eDP, 0x12, present, 0, false},
        {"DP 1.0", DRM_MODE_CONNECTOR_DisplayPort, 0x10, present, 0, false},
        {"no downstream port", DRM_MODE_CONNECTOR_DisplayPort, 0x12, 0, 0, false},
        {"unreliable count", DRM_MODE_CONNECTOR_DisplayPort, 0x12, present, DPCD_QUIRK_SINK_COUNT_UNRELIABLE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        drm_kms_connector connector = {};
        connector.connector_type = c.connector_type;
        caps15 caps = caps_of(c.rev, c.port_info);
        dp_sink_descriptor desc = {};
        desc.quirks = c.quirks;
        EXPECT_EQ(drm_dp_sink_count_supported(&connector, caps.data(), &desc), c.supported);
    }
}

// ---------------------------------------------------------------------------
// Link status.

// The sink's status as it trains, and each repeater's in the sink's
// layout (its adjust requests moved past the sink-status byte).
TEST_F(LinkCaps, LaneStatusOfTheSinkAndOfEachRepeaterReadsAlike)
{
    // Only lanes 0 and 1 are trained below, so the last two entries of each list play no part. The
    // two repeaters give the test a second one, whose registers lie at a different address from
    // the first one's.
    sim::dp_sink_config config;
    config.required_swing = {2, 1, 0, 0};
    config.required_preemph = {1, 0, 0, 0};
    config.lttprs = 2;
    auto sink = make_sink(config);
    aux_link link;
    link.device = sink.get();
    u8 sink_status[6], repeater_status[6];
    run_dp([&] {
        drm_dp_aux_setup(&link.aux);
        // Clock recovery on two lanes at 2.7 Gbps, swing 0 everywhere: the
        // sink asks for more on lanes 0 and 1.
        const u8 config_bytes[] = {DP_LINK_BW_2_7, 2};
        // Rate and lane count are neighbouring registers and go out in one write. They come before
        // the training pattern because the pattern starts training with the configuration set by
        // then.
        ASSERT_EQ(drm_dp_aux_write_dpcd(&link.aux, DP_LINK_BW_SET, config_bytes, 2), 2);
        // Pattern 1 is clock recovery, and the two zeros are the drive settings of lanes 0 and 1
        // in the registers right after it. The drive level is thus below what the sink was
        // configured to require.
        const u8 train[] = {1, 0, 0};
        ASSERT_EQ(drm_dp_aux_write_dpcd(&link.aux, DP_TRAINING_PATTERN_SET, train, 3), 3);
        drm_dp_lttpr_cr_phase_wait();
        ASSERT_EQ(drm_dp_read_lane_status(&link.aux, 0, sink_status), 0);
        // The fill makes the zero expected in byte 3 meaningful: the repeater has no such byte to
        // send, so the helper must have written it.
        std::memset(repeater_status, 0xee, sizeof(repeater_status));
        ASSERT_EQ(drm_dp_read_lane_status(&link.aux, 2, repeater_status), 0);
        u8 direct[6];
        // This reader returns the number of bytes, 6, while drm_dp_read_lane_status returns 0 on
        // success. Both must deliver the same bytes for the sink itself, which is selected by 0.
        EXPECT_EQ(drm_dp_read_sink_lane_status(&link.aux, direct), 6);
        EXPECT_EQ(std::memcmp(direct, sink_status, 6), 0);
    });
    EXPECT_FALSE(drm_dp_link_cr_done(sink_status, 2));
    // The requests repeat the required levels from the configuration. Swing comes back in bits 0
    // and 1 and pre-emphasis already shifted to its place above them, so the two can be combined
    // into a lane's drive setting.
    EXPECT_EQ(drm_dp_lane_swing_request(sink_status, 0), 2);
    EXPECT_EQ(drm_dp_lane_swing_request(sink_status, 1), 1);
    EXPECT_EQ(drm_dp_lane_preemph_request(sink_status, 0), 1 << DP_TRAIN_PRE_EMPHASIS_SHIFT);
    EXPECT_EQ(drm_dp_lane_preemph_request(sink_status, 1), 0);
    EXPECT_EQ(repeater_status[3], 0);
    // The direct read after it added two lines, its wake-up read and the read itself, so the
    // repeater's read is third from the end. Five bytes are asked for rather than six, since the
    // sink-status byte does not exist there. Repeater 1's status is at 0xf0030 and the next block
    // lies 0x50 further, hence 0xf0080.
    EXPECT_EQ(link.lines()[link.lines().size() - 3].rfind("native read 0xf0080 [5]", 0), 0u);
}

TEST(LinkCapsPure, LinkStatusSaysWhatEachLaneReached)
{
    // Each lane has a nibble, lane 0 in the low half of byte 0 and lane 3 in the high half of byte
    // 1: bit 0 is clock recovery, bit 1 equalisation, bit 2 symbol lock. In 0x37 lane 3 holds 3,
    // so symbol lock is missing. Bit 0 of byte 2 is the alignment between lanes, which counts for
    // equalisation only. With no lanes nothing can fail, so both answers are true.
    struct {
        const char* what;
        std::array<u8, 6> status;
        int lanes;
        bool cr_done, eq_done;
    } cases[] = {
        {"four lanes locked and aligned", {0x77, 0x77, 0x01, 0, 0, 0}, 4, true, true},
        {"locked but not aligned", {0x77, 0x77, 0x00, 0, 0, 0}, 4, true, false},
        {"lane 3 without symbol lock", {0x77, 0x37, 0x01, 0, 0, 0}, 4, true, false},
        {"lane 3 without clock recovery", {0x77, 0x07, 0x01, 0, 0, 0}, 4, false, false},
        {"two lanes, the others dark", {0x77, 0x00, 0x01, 0, 0, 0}, 2, true, true},
        {"clock recovery only", {0x11, 0x11, 0x00, 0, 0, 0}, 4, true, false},
        {"no lanes", {0x00, 0x00, 0x01, 0, 0, 0}, 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(drm_dp_link_cr_done(c.status.data(), c.lanes), c.cr_done);
        EXPECT_EQ(drm_dp_link_eq_done(c.status.data(), c.lanes), c.eq_done);
    }
    // Adjust requests: lane 0 swing 1 pre-emphasis 2, lane 1 swing 3 pre-emphasis 1,
    // lane 3 swing 2; post-cursor requests 2 bits per lane in byte 10.
    u8 status[11] = {0, 0, 0, 0, 0x79, 0x20, 0, 0, 0, 0, 0b10'01'11'00};
    // In a request nibble the low two bits are the swing and the high two the pre-emphasis. Lane 0
    // has 9, binary 10 01, so swing 1 and pre-emphasis 2; lane 1 has 7, binary 01 11, so swing 3
    // and pre-emphasis 1. Pre-emphasis is returned shifted left by 3.
    EXPECT_EQ(drm_dp_lane_swing_request(status, 0), 1);
    EXPECT_EQ(drm_dp_lane_preemph_request(status, 0), 2 << 3);
    EXPECT_EQ(drm_dp_lane_swing_request(status, 1), 3);
    EXPECT_EQ(drm_dp_lane_preemph_request(status, 1), 1 << 3);
    EXPECT_EQ(drm_dp_lane_swing_request(status, 3), 2);
    EXPECT_EQ(drm_dp_lane_post_cursor_request(status, 1), 3);
    EXPECT_EQ(drm_dp_lane_post_cursor_request(status, 3), 2);
    // A bandwidth code counts steps of 27000 in the unit of the rates: 540000 / 27000 = 20 = 0x14,
    // and 6 * 27000 = 162000.
    EXPECT_EQ(drm_dp_bw_code_from_rate(540000), 0x14);
    EXPECT_EQ(drm_dp_rate_from_bw_code(0x06), 162000);
}

// ---------------------------------------------------------------------------
// Link-training repeaters.

TEST_F(LinkCaps, RepeaterCapabilitiesComeFromTheirBlocks)
{
    // The limits are set on the sink and must show up in the block its repeaters share. Switching
    // off swing 3 alone checks that the helpers for swing and pre-emphasis look at different bits.
    sim::dp_sink_config config;
    config.max_link_rate = DP_LINK_BW_5_4;
    config.max_lanes = 2;
    config.lttprs = 2;
    config.lttpr_swing3 = false;
    auto sink = make_sink(config);
    aux_link link;
    link.device = sink.get();
    u8 shared[8], repeater[3];
    run_dp([&] {
        drm_dp_aux_setup(&link.aux);
        ASSERT_EQ(drm_dp_read_lttpr_shared_caps(&link.aux, shared), 0);
        ASSERT_EQ(drm_dp_read_lttpr_repeater_caps(&link.aux, 2, repeater), 0);
    });
    EXPECT_EQ(drm_dp_phy_repeater_count(shared), 2);
    EXPECT_EQ(drm_dp_lttpr_rate_limit(shared), 540000);
    EXPECT_EQ(drm_dp_lttpr_lane_limit(shared), 2);
    EXPECT_FALSE(drm_dp_lttpr_swing3_ok(repeater));
    EXPECT_TRUE(drm_dp_lttpr_preemph3_ok(repeater));
    // Repeater capabilities use the same spacing of 0x50 as the status: 0xf0020 for the first
    // repeater and 0xf0070 for the second. The buffer passed must hold the three bytes read here.
    EXPECT_EQ(link.lines().back().rfind("native read 0xf0070 [3]", 0), 0u);
}

TEST(LinkCapsPure, TheRepeaterCountIsOneBitOfEight)
{
    // The count is 8 minus the number of the set bit: 0x40 is bit 6 and gives 2, 0x02 is bit 1 and
    // gives 7. No bit means no repeater. Several bits are an error, and all eight get an error
    // code of their own, so callers must check for negative values before they use the count as a
    // repeater number.
    struct {
        u8 bits;
        int count;
    } cases[] = {{0x00, 0}, {0x80, 1}, {0x40, 2}, {0x02, 7}, {0x01, 8}, {0x03, -EINVAL}, {0xc0, -EINVAL}, {0xff, -ERANGE}};
    for (const auto& c : cases) {
        u8 shared[8] = {};
        // The count is byte 2 of the shared block; the other bytes stay 0 and have no influence on
        // it.
        shared[2] = c.bits;
        EXPECT_EQ(drm_dp_phy_repeater_count(shared), c.count) << static_cast<int>(c.bits);
    }
}

// ---------------------------------------------------------------------------
// Training waits.

// From DPCD 1.4 on, clock recovery waits 100-200 us whatever the interval;
// equalisation waits the interval in 4 ms units, 400 us for 0.
TEST_F(LinkCaps, TrainingWaitsFollowTheIntervalAndTheRevision)
{
    // The interval 3 rows differ in the revision alone: 3 * 4 ms = 12 ms applies to both phases at
    // 1.2, but only to equalisation at 1.4. An interval of 5 is reported as out of range and still
    // waited for in full, 20 ms, not cut to the maximum.
    struct {
        const char* what;
        u8 rev, interval;
        u64 cr_min_us, eq_min_us;
    } cases[] = {
        {"DPCD 1.4, interval 3", 0x14, 3, 100, 12000},
        {"DPCD 1.2, interval 3", 0x12, 3, 12000, 12000},
        {"DPCD 1.2, interval 0", 0x12, 0, 100, 400},
        {"interval out of range", 0x12, 5, 20000, 20000},
    };
    run_dp([&] {
        debug_on(DRM_DBG_CAT_KMS);
        aux_link link;
        drm_dp_aux_setup(&link.aux);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            caps15 caps{};
            caps[DP_DPCD_REV] = c.rev;
            // The interval shares its byte with the extended-block flag in bit 7. Setting the flag
            // in every row checks that it is masked off; otherwise 3 would be taken as 0x83 and
            // the wait would far exceed the upper bounds below.
            caps[DP_TRAINING_AUX_RD_INTERVAL] = c.interval | DP_EXTENDED_RECEIVER_CAP_FIELD_PRESENT;
            u64 start = now_ns();
            drm_dp_cr_phase_wait(&link.aux, caps.data());
            u64 cr = now_ns() - start;
            start = now_ns();
            drm_dp_eq_phase_wait(&link.aux, caps.data());
            u64 eq = now_ns() - start;
            EXPECT_GE(cr, c.cr_min_us * sim::us);
            // A sleep may run past its minimum, so the upper bounds are wide. They are still tight
            // enough to tell a wait of 100 us or 400 us from one counted in milliseconds.
            EXPECT_LT(cr, c.cr_min_us < 1000 ? 1 * sim::ms : 3 * c.cr_min_us * sim::us);
            EXPECT_GE(eq, c.eq_min_us * sim::us);
            EXPECT_LT(eq, c.eq_min_us < 1000 ? 1 * sim::ms : 3 * c.eq_min_us * sim::us);
        }
        // A repeater keeps its interval in the first of its three capability bytes, so 2 means at
        // least 8 ms. No DPCD revision is involved in this wait.
        u8 repeater[3] = {2, 0, 0};
        u64 start = now_ns();
        drm_dp_lttpr_eq_phase_wait(&link.aux, repeater);
        EXPECT_GE(now_ns() - start, 8 * sim::ms);
    });
    EXPECT_TRUE(board_has("AUX A/test: AUX interval 5, out of range (max 4)\n")) << board();
}

// ---------------------------------------------------------------------------
// Downstream-facing ports.

TEST(LinkCapsPure, DownstreamPortLimitsFollowTheirTypeAndDetail)
{
    // Interface 5 is DisplayPort and 2 is HDMI. The third EDID repeats the input byte of the first
    // with revision 3, so a helper that skipped the revision check would take it for a DisplayPort
    // sink.
    edid_input dp(4, EDID_INPUT_DIGITAL | 0x05);
    edid_input hdmi(4, EDID_INPUT_DIGITAL | 0x02);
    edid_input old(3, EDID_INPUT_DIGITAL | 0x05);  // 1.3: no interface field
    const drm_edid* dp_edid = &dp.edid;
    const drm_edid* hdmi_edid = &hdmi.edid;
    const drm_edid* old_edid = &old.edid;
    // Clocks are in kHz and 0 means that no limit is known. With detailed information, byte 1
    // counts 8 MHz steps for VGA (30 gives 240000) and 2.5 MHz steps for TMDS (66 gives 165000,
    // 240 gives 600000); byte 2 selects 8, 10, 12 or 16 bits. The brief VGA and HDMI rows fill
    // these bytes too and must get the defaults instead. A DP++ port counts as TMDS unless the
    // EDID names a DisplayPort interface, so the EDID 1.3 sink does.
    struct {
        const char* what;
        caps15 caps;
        dfp4 dfp;
        const drm_edid* edid;
        bool tmds;
        int dotclock, tmds_max, tmds_min, bpc, subconnector;
    } cases[] = {
        {"no port", caps_of(0x12, 0), {}, nullptr, false, 0, 0, 0, 0, DRM_MODE_SUBCONNECTOR_Native},
        {"DPCD 1.0 TMDS port", caps_of(0x10, present | (2 << 1)), {}, nullptr, true, 0, 165000, 25000, 8,
         DRM_MODE_SUBCONNECTOR_DVID},
        {"DPCD 1.0 DP port", caps_of(0x10, present), {}, nullptr, false, 0, 0, 0, 0,
         DRM_MODE_SUBCONNECTOR_DisplayPort},
        {"DPCD 1.0 analog port", caps_of(0x10, present | (1 << 1)), {}, nullptr, false, 0, 0, 0, 8,
         DRM_MODE_SUBCONNECTOR_VGA},
        {"DP", caps_of(0x12, detailed), {DP_DS_PORT_TYPE_DP}, nullptr, false, 0, 0, 0, 0,
         DRM_MODE_SUBCONNECTOR_DisplayPort},
        {"VGA, detailed", caps_of(0x12, detailed), {DP_DS_PORT_TYPE_VGA, 30, 0x01}, nullptr, false, 240000, 0, 0, 10,
         DRM_MODE_SUBCONNECTOR_VGA},
        {"VGA, brief", caps_of(0x12, present), {DP_DS_PORT_TYPE_VGA, 30, 0x01}, nullptr, false, 0, 0, 0, 8,
         DRM_MODE_SUBCONNECTOR_VGA},
        {"DVI, detailed", caps_of(0x12, detailed), {DP_DS_PORT_TYPE_DVI, 66, 0x00}, nullptr, true, 0, 165000, 25000,
         8, DRM_MODE_SUBCONNECTOR_DVID},
        {"DVI, brief", caps_of(0x12, present), {DP_DS_PORT_TYPE_DVI}, nullptr, true, 0, 165000, 25000, 8,
         DRM_MODE_SUBCONNECTOR_DVID},
        {"HDMI, detailed", caps_of(0x12, detailed), {DP_DS_PORT_TYPE_HDMI, 240, 0x02}, nullptr, true, 0, 600000, 25000,
         12, DRM_MODE_SUBCONNECTOR_HDMIA},
        {"HDMI, brief", caps_of(0x12, present), {DP_DS_PORT_TYPE_HDMI, 240, 0x03}, nullptr, true, 0, 300000, 25000, 8,
         DRM_MODE_SUBCONNECTOR_HDMIA},
        {"DP++ with an HDMI sink", caps_of(0x12, detailed), {DP_DS_PORT_TYPE_DP_DUALMODE, 120, 0x03}, hdmi_edid, true,
         0, 300000, 25000, 16, DRM_MODE_SUBCONNECTOR_DisplayPort},
        {"DP++ with a DP sink", caps_of(0x12, detailed), {DP_DS_PORT_TYPE_DP_DUALMODE, 120, 0x03}, dp_edid, false, 0,
         0, 0, 0, DRM_MODE_SUBCONNECTOR_DisplayPort},
        {"DP++ with an EDID 1.3 sink", caps_of(0x12, detailed), {DP_DS_PORT_TYPE_DP_DUALMODE, 120, 0x00}, old_edid,
         true, 0, 300000, 25000, 8, DRM_MODE_SUBCONNECTOR_DisplayPort},
        {"without EDID", caps_of(0x12, detailed), {DP_DS_PORT_TYPE_NON_EDID | 0x10}, nullptr, false, 0, 0, 0, 8,
         DRM_MODE_SUBCONNECTOR_Unknown},
        {"wireless", caps_of(0x12, detailed), {DP_DS_PORT_TYPE_WIRELESS}, nullptr, false, 0, 0, 0, 8,
         DRM_MODE_SUBCONNECTOR_Wireless},
        {"type 7", caps_of(0x12, detailed), {7}, nullptr, false, 0, 0, 0, 8, DRM_MODE_SUBCONNECTOR_Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const u8* caps = c.caps.data();
        const u8* dfp = c.dfp.data();
        EXPECT_EQ(drm_dp_dfp_carries_tmds(caps, dfp, c.edid), c.tmds);
        EXPECT_EQ(drm_dp_dfp_dotclock_limit(caps, dfp), c.dotclock);
        EXPECT_EQ(drm_dp_dfp_tmds_clock_max(caps, dfp, c.edid), c.tmds_max);
        EXPECT_EQ(drm_dp_dfp_tmds_clock_min(caps, dfp, c.edid), c.tmds_min);
        EXPECT_EQ(drm_dp_dfp_bpc_limit(caps, dfp, c.edid), c.bpc);
        // The subconnector is worked out without an EDID. A DP++ port is therefore named
        // DisplayPort in all three of its rows, even where the sink behind it makes the port carry
        // TMDS.
        EXPECT_EQ(drm_dp_dfp_subconnector(caps, dfp), c.subconnector);
    }
}

// YCbCr 4:2:0 and colour conversion need DPCD 1.3 or later, an HDMI port
// with detailed information and the converter's bit.
TEST(LinkCapsPure, ColourConversionsNeedAnHdmiPortThatSaysSo)
{
    // Byte 3 holds the converter's bits, and 0x54 sets one for each of the three questions. The
    // brief row and the DVI row repeat that byte and must ignore it. A DP port needs no bit to
    // pass 4:2:0 through: there the revision alone decides, as 0x13 against 0x12 shows.
    struct {
        const char* what;
        caps15 caps;
        dfp4 dfp;
        bool passes_420, converts_444, converts_709;
    } cases[] = {
        {"DP port, DPCD 1.3", caps_of(0x13, detailed), {DP_DS_PORT_TYPE_DP}, true, false, false},
        {"DP port, DPCD 1.2", caps_of(0x12, detailed), {DP_DS_PORT_TYPE_DP}, false, false, false},
        {"HDMI converter with every bit", caps_of(0x14, detailed), {DP_DS_PORT_TYPE_HDMI, 0, 0, 0x54}, true, true,
         true},
        {"HDMI converter, brief", caps_of(0x14, present), {DP_DS_PORT_TYPE_HDMI, 0, 0, 0x54}, false, false, false},
        {"HDMI converter without bits", caps_of(0x14, detailed), {DP_DS_PORT_TYPE_HDMI, 0, 0, 0x00}, false, false,
         false},
        {"DVI port", caps_of(0x14, detailed), {DP_DS_PORT_TYPE_DVI, 0, 0, 0x54}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(drm_dp_dfp_passes_ycbcr420(c.caps.data(), c.dfp.data()), c.passes_420);
        EXPECT_EQ(drm_dp_dfp_converts_444_to_420(c.caps.data(), c.dfp.data()), c.converts_444);
        EXPECT_EQ(drm_dp_dfp_can_convert_rgb_to_ycbcr(c.caps.data(), c.dfp.data(), DP_DS_HDMI_BT709_RGB_YCBCR_CONV),
                  c.converts_709);
    }
    caps15 caps = caps_of(0x12, detailed);
    dfp4 hdmi = {DP_DS_PORT_TYPE_HDMI};
    EXPECT_TRUE(drm_dp_dfp_type_is(caps.data(), hdmi.data(), DP_DS_PORT_TYPE_HDMI));
    // The port bytes are the same as in the check before; only the revision differs. At DPCD 1.0
    // they do not describe the port, so a matching type byte must not count.
    caps15 caps10 = caps_of(0x10, detailed);
    EXPECT_FALSE(drm_dp_dfp_type_is(caps10.data(), hdmi.data(), DP_DS_PORT_TYPE_HDMI));
}

// A port without EDID names its fixed format by a code.
TEST_F(LinkCaps, APortWithoutEdidNamesAFixedFormat)
{
    // Codes 6 and 0 name no format and must give a null mode, which the test counts as 0. The
    // others map to CEA video codes, for example code 3 to VIC 5.
    struct {
        u8 code;
        u8 vic;  // 0: none
    } cases[] = {{1, 6}, {2, 21}, {3, 5}, {4, 20}, {5, 4}, {6, 0}, {7, 19}, {0, 0}};
    run_dp([&] {
        drm_dev dev = {};
        caps15 caps = caps_of(0x12, detailed);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.code);
            // The shift binds tighter than the OR, so the code lands in the high nibble and the
            // port type stays in the low bits: code 3 adds 0x30.
            dfp4 dfp = {static_cast<u8>(DP_DS_PORT_TYPE_NON_EDID | c.code << 4)};
            drm_kms_mode* mode = drm_dp_dfp_fixed_mode(&dev, caps.data(), dfp.data());
            EXPECT_EQ(mode ? drm_mode_cea_vic_of(mode) : 0, c.vic);
            // The returned mode belongs to the caller, which has to free it. A null result is an
            // ordinary answer and is skipped.
            if (mode)
                drm_mode_free(&dev, mode);
        }
        // This VGA port carries code 1, which is a valid format on a port without EDID. The type
        // is checked first, so the code is not looked at.
        dfp4 vga = {static_cast<u8>(DP_DS_PORT_TYPE_VGA | 1 << 4)};
        EXPECT_EQ(drm_dp_dfp_fixed_mode(&dev, caps.data(), vga.data()), nullptr);
    });
}

// ---------------------------------------------------------------------------
// DSC decoder and PSR.

TEST(LinkCapsPure, DscDecoderCapabilitiesDecode)
{
    // In the first byte bits 0, 1, 3, 4 and 7 stand for 1, 2, 4, 6 and 12 slices; the second byte
    // adds 16, 20 and 24. The highest count set wins. For eDP only 1, 2 and 4 are considered, so
    // 0x13 gives 6 on DP but 2 on eDP, and 0x80 gives 12 and 0.
    struct {
        const char* what;
        u8 slice_cap_1, slice_cap_2;
        u8 dp_slices, edp_slices;
    } slices[] = {
        {"24 slices", 0x0b, 0x07, 24, 4},
        {"16 slices", 0x0b, 0x01, 16, 4},
        {"12 slices", 0x80, 0x00, 12, 0},
        {"6 slices", 0x13, 0x00, 6, 2},
        {"one slice", 0x01, 0x00, 1, 1},
        {"none", 0x00, 0x00, 0, 0},
    };
    for (const auto& c : slices) {
        SCOPED_TRACE(c.what);
        u8 dsc[15] = {};
        dsc[DP_DSC_SLICE_CAP_1] = c.slice_cap_1;
        dsc[DP_DSC_SLICE_CAP_2] = c.slice_cap_2;
        EXPECT_EQ(drm_dp_dsc_max_slices_supported(dsc, false), c.dp_slices);
        EXPECT_EQ(drm_dp_dsc_max_slices_supported(dsc, true), c.edp_slices);
    }
    // Codes 0 to 7 mean 9 bits plus the code, while 8 wraps round to 8 bits. Larger codes are
    // undefined and give 0, which callers must treat as "no depth".
    struct {
        u8 code, bits;
    } line_buffers[] = {{0, 9}, {7, 16}, {8, 8}, {9, 0}, {0xf, 0}};
    for (const auto& c : line_buffers) {
        u8 dsc[15] = {};
        dsc[DP_DSC_LINE_BUF_BIT_DEPTH] = c.code;
        EXPECT_EQ(drm_dp_dsc_line_buffer_bits(dsc), c.bits) << static_cast<int>(c.code);
    }
    // Bits 1, 2 and 3 stand for 8, 10 and 12 bits per component. The list is filled from the
    // deepest down, and only as many entries as the return value says are meaningful: 0x06 gives
    // two, starting with 10.
    u8 dsc[15] = {};
    dsc[DP_DSC_DEC_COLOR_DEPTH_CAP] = 0x0e;
    u8 bpc[3] = {};
    EXPECT_EQ(drm_dp_dsc_input_bpc_list(dsc, bpc), 3);
    EXPECT_EQ(std::vector<u8>(bpc, bpc + 3), (std::vector<u8>{12, 10, 8}));
    dsc[DP_DSC_DEC_COLOR_DEPTH_CAP] = 0x06;
    EXPECT_EQ(drm_dp_dsc_input_bpc_list(dsc, bpc), 2);
    EXPECT_EQ(bpc[0], 10);
}

TEST(LinkCapsPure, PsrSetUpTimeByItsCode)
{
    // The time falls by 55 us with each code, from 330 down to 0 for code 6. As 0 is a valid time,
    // the undefined code 7 needs a negative value to be told apart.
    const int times[] = {330, 275, 220, 165, 110, 55, 0, -EINVAL};
    for (u8 code = 0; code < 8; code++) {
        // The code sits in bits 1 to 3. Bit 0 belongs to something else and is set throughout to
        // check that it is masked off.
        u8 psr[2] = {0x02, static_cast<u8>(code << 1 | 0x01)};
        EXPECT_EQ(drm_dp_psr_setup_us(psr), times[code]) << static_cast<int>(code);
    }
}

// ---------------------------------------------------------------------------
// Compliance tests.

TEST_F(LinkCaps, PhyTestRequestsAreReadAndPatternsWritten)
{
    struct {
        const char* what;
        u8 pattern;
        std::vector<u8> custom, scrambler;
    } cases[] = {
        {"PRBS7", 3, {}, {}},
        {"80-bit custom", DP_PHY_TEST_PATTERN_80BIT_CUSTOM, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}},
        {"CP2520", DP_PHY_TEST_PATTERN_CP2520, {}, {0xfc, 0x01}},
    };
    run_dp([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // Every row offers the same custom and scrambler bytes, so the pattern number alone
            // decides what the request reader fetches beyond the common registers.
            auto sink = make_sink({.dpcd = {{DP_TEST_LINK_RATE, {DP_LINK_BW_5_4}},
                                            {DP_TEST_LANE_COUNT, {0x82}},
                                            {DP_TEST_PHY_PATTERN, {c.pattern}},
                                            {DP_TEST_HBR2_SCRAMBLER_RESET, {0xfc, 0x01}},
                                            {DP_TEST_80BIT_CUSTOM_PATTERN, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}});
            aux_link link;
            link.device = sink.get();
            drm_dp_aux_setup(&link.aux);
            dp_phy_test_request request = {};
            ASSERT_EQ(drm_dp_read_phy_test_request(&link.aux, &request), 0);
            EXPECT_EQ(request.rate, 540000);
            // The lane-count byte 0x82 holds 2 in its low five bits and enhanced framing in bit 7.
            EXPECT_EQ(request.lanes, 2);
            EXPECT_TRUE(request.enhanced_framing);
            EXPECT_EQ(request.pattern, c.pattern);
            // An empty expectation makes this range empty as well, so the ten bytes are compared
            // only for the pattern that uses them. The scrambler bytes below work the same way.
            EXPECT_EQ(std::vector<u8>(request.custom_pattern, request.custom_pattern + (c.custom.empty() ? 0 : 10)),
                      c.custom);
            EXPECT_EQ(std::vector<u8>(request.hbr2_scrambler_reset,
                                      request.hbr2_scrambler_reset + (c.scrambler.empty() ? 0 : 2)),
                      c.scrambler);

            // From DPCD 1.2 on, each lane has its own pattern register. The request is for two
            // lanes, so the third register must keep its 0.
            ASSERT_EQ(drm_dp_write_phy_test_pattern(&link.aux, &request, 0x12), 0);
            EXPECT_EQ(sink->dpcd_read(DP_LINK_QUAL_LANE0_SET, 0), c.pattern);
            EXPECT_EQ(sink->dpcd_read(DP_LINK_QUAL_LANE0_SET + 1, 0), c.pattern);
            EXPECT_EQ(sink->dpcd_read(DP_LINK_QUAL_LANE0_SET + 2, 0), 0);
        }
        // Before DPCD 1.2 the pattern goes into the training-pattern register.
        auto sink = make_sink();
        aux_link link;
        link.device = sink.get();
        drm_dp_aux_setup(&link.aux);
        dp_phy_test_request request = {.lanes = 4, .pattern = 3};
        ASSERT_EQ(drm_dp_write_phy_test_pattern(&link.aux, &request, 0x11), 0);
        // The pattern sits in bits 2 and 3 of this register, so 3 << 2 gives 0x0c. The single
        // transaction shows that one write covers all four lanes and that a write, unlike a read,
        // is not preceded by a wake-up read.
        EXPECT_EQ(sink->dpcd_read(DP_TRAINING_PATTERN_SET, 0), 0x0c);
        EXPECT_EQ(link.seen.size(), 1u);
    });
}

// The lane count of a test request is five bits of the sink's: a sink that
// asks for more lanes than a link has gets the pattern in the four lane
// registers only, and nothing written after them (0x111 is MST control).
TEST_F(LinkCaps, ATestPatternNeverReachesPastTheFourthLane)
{
    run_dp([&] {
        auto sink = make_sink({.dpcd = {{DP_TEST_LINK_RATE, {DP_LINK_BW_2_7}},
                                        {DP_TEST_LANE_COUNT, {0x1f}},
                                        {DP_TEST_PHY_PATTERN, {3}}}});
        aux_link link;
        link.device = sink.get();
        drm_dp_aux_setup(&link.aux);
        dp_phy_test_request request = {};
        ASSERT_EQ(drm_dp_read_phy_test_request(&link.aux, &request), 0);
        // The reader keeps the sink's number as it is. The limit of four is applied when the
        // pattern is written, so other users of lanes must check it themselves.
        EXPECT_EQ(request.lanes, 31);
        // Forgetting the reads of the request leaves only the transactions of the pattern write in
        // the record, which the loop below relies on.
        link.forget();
        ASSERT_EQ(drm_dp_write_phy_test_pattern(&link.aux, &request, 0x14), 0);
        std::vector<u32> written;
        for (const aux_seen& s : link.seen) {
            EXPECT_EQ(s.req, DP_AUX_NATIVE_WRITE);
            written.push_back(s.addr);
        }
        // One register per lane, in ascending order and in separate writes. Comparing the whole
        // list also rules out any write beyond 0x10e.
        EXPECT_EQ(written, (std::vector<u32>{0x10b, 0x10c, 0x10d, 0x10e}));
        for (u32 a = 0x10b; a <= 0x10e; a++)
            EXPECT_EQ(sink->dpcd_read(a, 0), 3) << std::hex << a;
    });
}

TEST_F(LinkCaps, AnEdidReadTestIsAnsweredWithTheChecksum)
{
    // Both the interrupt bit and the requested test must be present. Each refused row lacks one of
    // them while the other would have been enough.
    struct {
        const char* what;
        u8 irq_vector, test_request;
        bool answered;
    } cases[] = {
        {"requested", DP_AUTOMATED_TEST_REQUEST, DP_TEST_LINK_EDID_READ, true},
        {"no automated test", 0, DP_TEST_LINK_EDID_READ, false},
        {"another test", DP_AUTOMATED_TEST_REQUEST, 0x01, false},
    };
    run_dp([&] {
        debug_on(DRM_DBG_CAT_KMS);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            dpcd_register_file regs;
            regs.regs[DP_DEVICE_SERVICE_IRQ_VECTOR] = c.irq_vector;
            regs.regs[DP_TEST_REQUEST] = c.test_request;
            aux_link link;
            link.device = &regs;
            drm_dp_aux_setup(&link.aux);
            EXPECT_EQ(drm_dp_report_edid_checksum(&link.aux, 0x5d), c.answered);
            // An answer consists of two writes: the checksum itself and the response bit that says
            // it has been written. Without a request neither register may change, so both still
            // read 0.
            EXPECT_EQ(regs.at(DP_TEST_EDID_CHECKSUM), c.answered ? 0x5d : 0);
            EXPECT_EQ(regs.at(DP_TEST_RESPONSE), c.answered ? DP_TEST_EDID_CHECKSUM_WRITE : 0);
        }
        // A dead channel gives the same false as a sink without a request. Only the error line
        // tells them apart, and it names 0x201, the interrupt vector, because that register is
        // read first.
        aux_link dead;
        drm_dp_aux_setup(&dead.aux);
        EXPECT_FALSE(drm_dp_report_edid_checksum(&dead.aux, 0x5d));
    });
    EXPECT_TRUE(board_has("AUX A/test: Source DUT does not support TEST_EDID_READ\n")) << board();
    EXPECT_TRUE(board_has("[drm] *ERROR* AUX A/test: DPCD failed read at register 0x201\n")) << board();
}
