// The SDVO chip protocol against the i945GM laptop's simulated HDMI
// transmitter on SDVO B (GMBUS pin 5, bit-banged): arguments land in the
// chip's registers in order, Pending answers are polled, failures name the
// status, timing descriptors convert both ways, the data buffers keep what
// is written, and the DDC proxy reaches the monitor behind the chip.
#include "sdvo_support.h"

#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_sdvo_internal.h"

#include <drm/drm_edid.h>
#include <drm/drm_modes.h>
#include <vantu/i2c.h>
#include <vantu/slab.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using namespace sink_test;

// Drives the SDVO command layer directly on a hand-made device record, without the output probe.
// Fixture tests pass a body to run_sdvo, which brings up the GMBUS adapters, lends the body the
// record and takes everything down again. What the driver sent is checked on the simulated chip,
// in the log and in the values read back. The classes for slow, stuck and refusing chips change
// the configuration in their constructors, while the timing descriptor tests need no device at
// all.
constexpr u32 sdvo_pin = 5;

class SdvoProtocolTest : public SdvoChipTest {
protected:
    // body gets a device record for the chip on port B, as the probe
    // would set it up.
    void run_sdvo(std::function<void(vmod::intel_sdvo_device*)> body)
    {
        // The record is zeroed, so whatever a test needs beyond the fields set here, such as the
        // DDC bus, it sets itself. body only borrows the pointer. A failed ASSERT in it returns
        // just from body, so the steps after the call still put the bit-banging setting back, free
        // the record and remove the adapters.
        run_sinks([&](vmod::vyra_device* dev) {
            ASSERT_EQ(vmod::i2c_subsystem_init(), 0);
            ASSERT_EQ(vmod::intel_gmbus_create_adapters(dev), 0);
            auto* sdvo = static_cast<vmod::intel_sdvo_device*>(
                vmod::kzalloc(sizeof(vmod::intel_sdvo_device), vmod::ALLOC_KERNEL));
            sdvo->encoder.base.dev = &dev->drm;
            sdvo->port = vmod::PORT_B;
            // Shifts the 8-bit form of the address, which includes the read/write bit, to the
            // 7-bit form 0x38.
            sdvo->slave_addr = 0x70 >> 1;
            sdvo->i2c = vmod::intel_gmbus_adapter_for_pin(dev, sdvo_pin);
            vmod::intel_gmbus_set_force_bitbang(sdvo->i2c, true);
            body(sdvo);
            vmod::intel_gmbus_set_force_bitbang(sdvo->i2c, false);
            vmod::kfree(sdvo);
            vmod::intel_gmbus_remove_adapters(dev);
        });
    }
};

TEST_F(SdvoProtocolTest, ArgumentsLandInTheirRegistersAndTheLogNamesTheCommand)
{
    run_sdvo([&](vmod::intel_sdvo_device* sdvo) {
        const u8 map[4] = {0x01, 0x00, 0x02, 0x00};
        u32 before = chip().commands();
        EXPECT_TRUE(vmod::intel_sdvo_command(sdvo, vmod::sdvo_cmd::SET_IN_OUT_MAP, map, 4));
        EXPECT_EQ(chip().commands(), before + 1) << "one command per call";
        // The four argument bytes are two 16-bit values, low byte first: 01 00 reads as 0x0001 and
        // 02 00 as 0x0002.
        EXPECT_EQ(chip().in_out_map(0), 0x0001);
        EXPECT_EQ(chip().in_out_map(1), 0x0002);
        // The log leaves room for eight arguments of three columns each before the name. Four
        // arguments are followed by 12 spaces here, and a command with none by 24 in the next
        // test.
        EXPECT_TRUE(board_has("SDVOB: W: 07 01 00 02 00 " "            (SET_IN_OUT_MAP)\n"));
        EXPECT_TRUE(board_has("SDVOB: R: (Success)\n"));

        u8 caps[8] = {};
        ASSERT_TRUE(vmod::intel_sdvo_query(sdvo, vmod::sdvo_cmd::GET_DEVICE_CAPS, caps, 8));
        // Bytes 6 and 7 hold the output flags, low byte first.
        EXPECT_EQ(caps[6] | caps[7] << 8, sim::sdvo::tmds0) << "the output flags close the reply";
    });
}

TEST_F(SdvoProtocolTest, AnOpcodeWithoutANameIsLoggedByNumberAndItsRefusalByStatusName)
{
    run_sdvo([&](vmod::intel_sdvo_device* sdvo) {
        EXPECT_FALSE(vmod::intel_sdvo_command(sdvo, 0x30, nullptr, 0));
        EXPECT_TRUE(board_has("SDVOB: W: 30 " "                        (30)\n"));
        EXPECT_TRUE(board_has("SDVOB: R: ... failed (Not supported)\n"));
    });
}

// Past the five short polls, into the sleeping ones.
class SdvoSlowChipTest : public SdvoProtocolTest {
protected:
    // Set in the constructor because the framework runs SetUp only after it, so the chip starts
    // out with this configuration and needs no rebuilding.
    SdvoSlowChipTest() { chip_cfg.pending = 6; }
};
// Still Pending after the fourteen re-reads (the command's own transaction
// reads the status once, the reply's first read once more).
class SdvoStuckChipTest : public SdvoProtocolTest {
protected:
    // 16 covers the command's own status read, the reply's first read and the fourteen re-reads: 1
    // + 1 + 14. With a smaller count the last poll could already find the answer.
    SdvoStuckChipTest() { chip_cfg.pending = 16; }
};

TEST_F(SdvoSlowChipTest, AFewPendingAnswersArePolledThrough)
{
    run_sdvo([&](vmod::intel_sdvo_device* sdvo) {
        u8 rev[3] = {};
        EXPECT_TRUE(vmod::intel_sdvo_query(sdvo, vmod::sdvo_cmd::GET_FIRMWARE_REV, rev, 3));
        EXPECT_EQ(rev[0], 1);
    });
}

TEST_F(SdvoStuckChipTest, AChipStillPendingAfterFourteenPollsFails)
{
    run_sdvo([&](vmod::intel_sdvo_device* sdvo) {
        u16 v = 0;
        EXPECT_FALSE(vmod::intel_sdvo_query_u16(sdvo, vmod::sdvo_cmd::GET_ACTIVE_OUTPUTS, &v));
        EXPECT_TRUE(board_has("SDVOB: R: ... failed (Pending)\n"));
    });
}

// ---------------------------------------------------------------------------
// Timing descriptors.

struct dtd_case {
    const char* what;
    int clock;
    // Horizontal values first, then vertical, both in the order active size, sync start, sync end,
    // total. These are positions from the start of the line or frame, whereas the descriptor keeps
    // the blanking as a length.
    u16 h, hss, hse, ht, v, vss, vse, vt;
    u32 flags;
};

// The interlaced case has a sync offset of 2448 - 1920 = 528 pixels, which needs 10 bits, and one
// of 1142 - 1080 = 62 lines, which needs 6. A conversion that kept only the low bits of these
// would pass the first two cases and fail this one.
constexpr dtd_case dtd_cases[] = {
    {"1080p, positive syncs", 148500, 1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125,
     vmod::DRM_MODE_FLAG_PHSYNC | vmod::DRM_MODE_FLAG_PVSYNC},
    {"VGA, negative syncs", 25170, 640, 656, 752, 800, 480, 490, 492, 525,
     vmod::DRM_MODE_FLAG_NHSYNC | vmod::DRM_MODE_FLAG_NVSYNC},
    {"interlaced, wide sync offsets (high bits of every field)", 74250, 1920, 2448, 2492, 2640, 1080, 1142, 1152, 1300,
     vmod::DRM_MODE_FLAG_INTERLACE | vmod::DRM_MODE_FLAG_PHSYNC | vmod::DRM_MODE_FLAG_NVSYNC},
};

TEST(SdvoDtd, ModesRoundTripThroughTheDescriptor)
{
    for (const dtd_case& c : dtd_cases) {
        SCOPED_TRACE(c.what);
        vmod::drm_kms_mode in{}, out{};
        in.clock = c.clock;
        in.hdisplay = c.h, in.hsync_start = c.hss, in.hsync_end = c.hse, in.htotal = c.ht;
        in.vdisplay = c.v, in.vsync_start = c.vss, in.vsync_end = c.vse, in.vtotal = c.vt;
        in.flags = c.flags;
        // Left uninitialised, so the conversion has to write whatever the way back reads.
        vmod::intel_sdvo_dtd dtd;
        vmod::intel_sdvo_mode_to_dtd(&dtd, &in);
        // Both bits are set in all three cases, whatever the polarity and interlace flags of the
        // mode.
        EXPECT_EQ(dtd.dtd_flags & 0x18, 0x18);
        vmod::intel_sdvo_dtd_to_mode(&out, &dtd);
        // The descriptor counts in units of 10 kHz and the division drops the rest. The clocks in
        // the table are multiples of 10 and come back unchanged, while 25175 would return as
        // 25170.
        EXPECT_EQ(out.clock, c.clock / 10 * 10);
        EXPECT_EQ(out.hdisplay, c.h);
        EXPECT_EQ(out.hsync_start, c.hss);
        EXPECT_EQ(out.hsync_end, c.hse);
        EXPECT_EQ(out.htotal, c.ht);
        EXPECT_EQ(out.vdisplay, c.v);
        EXPECT_EQ(out.vsync_start, c.vss);
        EXPECT_EQ(out.vsync_end, c.vse);
        EXPECT_EQ(out.vtotal, c.vt);
        EXPECT_EQ(out.flags, c.flags);
        EXPECT_EQ(out.crtc_htotal, c.ht) << "the CRTC timings follow";
    }
}

TEST(SdvoDtd, AWideModeSplitsItsWidthAndBlankingAcrossTheHighNibbles)
{
    vmod::drm_kms_mode m{};
    m.clock = 148500;
    m.hdisplay = 1920, m.hsync_start = 2008, m.hsync_end = 2052, m.htotal = 2200;
    m.vdisplay = 1080, m.vsync_start = 1084, m.vsync_end = 1089, m.vtotal = 1125;
    vmod::intel_sdvo_dtd dtd;
    vmod::intel_sdvo_mode_to_dtd(&dtd, &m);
    EXPECT_EQ(dtd.clock, 14850);
    EXPECT_EQ(dtd.h_active, 0x80);
    EXPECT_EQ(dtd.h_blank, 0x18);
    // The upper nibble belongs to the width and the lower one to the blanking. 1920 is 0x780,
    // which leaves 0x80 in the low byte and 7 here; the blanking is 2200 - 1920 = 280, or 0x118,
    // which leaves 0x18 and 1.
    EXPECT_EQ(dtd.h_high, 0x71);
    EXPECT_EQ(dtd.sdvo_flags, 0);
}

// ---------------------------------------------------------------------------
// Data buffers and the DDC proxy.

TEST_F(SdvoProtocolTest, TheAviBufferKeepsAFrameAndRefusesALongerOne)
{
    run_sdvo([&](vmod::intel_sdvo_device* sdvo) {
        u32 size = 0;
        const u8 index[2] = {vmod::SDVO_HBUF_INDEX_AVI_IF, 0};
        // The size query names no buffer and answers for the one selected last, so the AVI buffer
        // has to be selected first.
        ASSERT_TRUE(vmod::intel_sdvo_command(sdvo, vmod::sdvo_cmd::SET_HBUF_INDEX, index, 2));
        ASSERT_TRUE(vmod::intel_sdvo_hbuf_size_query(sdvo, &size));
        EXPECT_EQ(size, 17u) << "the chip answers 16: 17 bytes";

        u8 frame[17];
        for (u32 i = 0; i < sizeof(frame); i++)
            frame[i] = static_cast<u8>(0x82 + i);
        ASSERT_TRUE(vmod::intel_sdvo_hbuf_write(sdvo, vmod::SDVO_HBUF_INDEX_AVI_IF, vmod::SDVO_HBUF_TX_VSYNC, frame, 17));
        u8 back[17] = {};
        EXPECT_EQ(vmod::intel_sdvo_hbuf_read(sdvo, vmod::SDVO_HBUF_INDEX_AVI_IF, back, 17), 17);
        EXPECT_EQ(std::memcmp(frame, back, 17), 0);

        // One byte more than the 17 the buffer holds, the smallest length that must be refused.
        u8 longer[18] = {};
        EXPECT_FALSE(vmod::intel_sdvo_hbuf_write(sdvo, vmod::SDVO_HBUF_INDEX_AVI_IF, 0, longer, sizeof(longer)));
    });
}

// A buffer the chip holds no data block in, or does not send, reads as
// empty; only a command the chip refuses is a failure.
TEST_F(SdvoProtocolTest, AnUnsentAviBufferReadsEmptyNotFailed)
{
    run_sdvo([&](vmod::intel_sdvo_device* sdvo) {
        u8 frame[17] = {0x82, 0x02, 0x0d};
        u8 back[17] = {};
        ASSERT_TRUE(vmod::intel_sdvo_hbuf_write(sdvo, vmod::SDVO_HBUF_INDEX_AVI_IF, vmod::SDVO_HBUF_TX_DISABLED, frame,
                                                sizeof(frame)));
        EXPECT_EQ(vmod::intel_sdvo_hbuf_read(sdvo, vmod::SDVO_HBUF_INDEX_AVI_IF, back, 17), 0)
            << "transmit rate 0: nothing is read";

        // Sends the same frame with transmission on, so that the split set next is the only reason
        // left for an empty read.
        ASSERT_TRUE(vmod::intel_sdvo_hbuf_write(sdvo, vmod::SDVO_HBUF_INDEX_AVI_IF, vmod::SDVO_HBUF_TX_VSYNC, frame,
                                                sizeof(frame)));
        const u8 no_split = 0;
        ASSERT_TRUE(vmod::intel_sdvo_command(sdvo, vmod::sdvo_cmd::SET_HBUF_AV_SPLIT, &no_split, 1));
        // Counted after the split has been set, so that only the read's own commands make up the
        // difference.
        const u32 before = chip().commands();
        EXPECT_EQ(vmod::intel_sdvo_hbuf_read(sdvo, vmod::SDVO_HBUF_INDEX_AVI_IF, back, 17), 0)
            << "no data block past the split: nothing is read";
        EXPECT_EQ(chip().commands(), before + 1) << "only the split is asked";
    });
}

class SdvoTxRateRefusedTest : public SdvoProtocolTest {
protected:
    // The chip refuses just this opcode. The read asks for the transmit rate on its way, and the
    // refusal has to come back as a negative value, distinct from the 0 of an empty buffer.
    SdvoTxRateRefusedTest() { chip_cfg.failing_opcode = vmod::sdvo_cmd::GET_HBUF_TXRATE; }
};

TEST_F(SdvoTxRateRefusedTest, ARefusedQueryFailsTheRead)
{
    run_sdvo([&](vmod::intel_sdvo_device* sdvo) {
        u8 back[17] = {};
        EXPECT_LT(vmod::intel_sdvo_hbuf_read(sdvo, vmod::SDVO_HBUF_INDEX_AVI_IF, back, 17), 0);
    });
}

TEST_F(SdvoProtocolTest, TheDdcProxyReadsTheMonitorsEdidBehindTheChip)
{
    run_sdvo([&](vmod::intel_sdvo_device* sdvo) {
        // The record starts out zeroed, so the bus has to be chosen before the proxy carries a
        // transfer.
        sdvo->ddc_bus = 2;
        ASSERT_EQ(vmod::intel_sdvo_ddc_proxy_add(sdvo, nullptr), 0);
        u8 offset = 0;
        u8 edid[8] = {};
        // The first message writes the start offset 0 to the EDID address 0x50 and the second
        // reads 8 bytes from there. A complete transfer returns the number of messages, 2, not of
        // bytes.
        vmod::i2c_xfer_msg msgs[] = {{0x50, 0, 1, &offset}, {0x50, vmod::I2C_M_RD, 8, edid}};
        EXPECT_EQ(vmod::i2c_xfer_msgs(&sdvo->ddc, msgs, 2), 2);
        const u8 header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
        EXPECT_EQ(std::memcmp(edid, header, 8), 0);
        EXPECT_TRUE(board_has("(SET_CONTROL_BUS_SWITCH)"));
        // Without the switch command first the monitor is not on the bus.
        EXPECT_NE(vmod::i2c_xfer_msgs(sdvo->i2c, msgs, 2), 2);
        // The adapter is embedded in the record, so it has to be unregistered before run_sdvo
        // frees that memory.
        vmod::i2c_adapter_remove(&sdvo->ddc);
    });
}

}  // namespace
