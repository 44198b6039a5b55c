// SCDC on the simulated DDC bus: register reads and writes at 0x54, the
// scrambling switch whose status the sink shows after a frame, the TMDS
// clock ratio with its settling time, and how failures are reported.
#include "tests/i2c/i2c_fixture.h"

#include "devices/ddc_sink_devices.h"

#include <drm/drm_print.h>
#include <drm/drm_scdc_helper.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>

#include <string>

using namespace vmod;

namespace vmod {
// Runs the SCDC helpers over two kinds of adapter. Most tests drive the fixture's bit-banged
// master against a simulated sink attached in SetUp, then check the result from several sides: the
// helper's return value, the bus trace, the sink's registers and the debug board. The last test
// swaps in a fake adapter whose transfer result is scripted, to reach outcomes the simulated sink
// is not used for. Bodies run inside run_i2c, and those on the simulated bus call start() before
// the first transfer.
extern u32 zuv515_debug;
}

namespace {

class Scdc : public BitBangTest {
protected:
    void SetUp() override
    {
        BitBangTest::SetUp();
        bus.attach(sink);
    }

    // KMS debug lines reach the board.
    static void show_kms_debug(bool on)
    {
        // Assigns the whole mask, so switching off clears every category, not just KMS. The log
        // level moves with it, because the category alone does not decide what is printed.
        zuv515_debug = on ? DRM_DBG_CAT_KMS : 0;
        zuv_log_set_level(on ? 7 : 6);
    }

    i2c_bus_adapter* adapter() { return &master.adap; }

    static constexpr u64 frame_ns = 16'666'667;
    sim::scdc_sink sink{frame_ns};
};

}  // namespace

TEST_F(Scdc, RegistersAreReadAndWrittenFromTheirOffset)
{
    run_i2c([&] {
        start();
        u8 version = 0;
        ASSERT_EQ(drm_scdc_read_bytes(adapter(), SCDC_SINK_VERSION, &version, 1), 0);
        EXPECT_EQ(version, 1);
        // 0x54 shifted left gives A8 for writing and A9 with the read bit. The offset goes out
        // first, a repeated start turns the bus round without a stop, and the master answers the
        // last byte with a NACK (01-).
        EXPECT_EQ(monitor.text(), "S A8+ 01+ Sr A9+ 01- P ");

        monitor.clear();
        u8 source = 1;
        ASSERT_EQ(drm_scdc_write_bytes(adapter(), SCDC_SOURCE_VERSION, &source, 1), 0);
        EXPECT_EQ(monitor.text(), "S A8+ 02+ 01+ P ");
        EXPECT_EQ(sink.reg(SCDC_SOURCE_VERSION), 1);

        // Several registers in one go: the offset then the bytes in order.
        u8 pair[2] = {0xff, 0xff};
        // The 0xff fill exposes a byte left unwritten. The second 1 is the source version stored
        // above, so this check depends on that write.
        ASSERT_EQ(drm_scdc_read_bytes(adapter(), SCDC_SINK_VERSION, pair, 2), 0);
        EXPECT_EQ(pair[0], 1);
        EXPECT_EQ(pair[1], 1);
    });
}

TEST_F(Scdc, ScramblingStatusFollowsTheEnableAfterAFrame)
{
    run_i2c([&] {
        start();
        EXPECT_FALSE(drm_scdc_scrambling_active(adapter()));
        ASSERT_TRUE(drm_scdc_set_scrambling_enable(adapter(), true));
        EXPECT_EQ(sink.reg(SCDC_TMDS_CONFIG), SCDC_SCRAMBLING_ENABLE);
        // The sink has not seen a scrambled frame yet.
        EXPECT_FALSE(drm_scdc_scrambling_active(adapter()));
        // Integer division gives 16 ms for the 16,666,667 ns frame; the extra 10 makes 26 ms,
        // safely past one whole frame.
        msleep(frame_ns / 1'000'000 + 10);
        EXPECT_TRUE(drm_scdc_scrambling_active(adapter()));

        ASSERT_TRUE(drm_scdc_set_scrambling_enable(adapter(), false));
        EXPECT_EQ(sink.reg(SCDC_TMDS_CONFIG), 0);
        // Switching off lags too: the register is already 0 while the status still reports the
        // last frame.
        EXPECT_TRUE(drm_scdc_scrambling_active(adapter()));
        msleep(frame_ns / 1'000'000 + 10);
        EXPECT_FALSE(drm_scdc_scrambling_active(adapter()));
    });
}

TEST_F(Scdc, TmdsClockRatioKeepsTheOtherBitsAndWaitsForTheSink)
{
    run_i2c([&] {
        start();
        ASSERT_TRUE(drm_scdc_set_scrambling_enable(adapter(), true));
        u64 before = zuv_clock_monotonic_ns();
        ASSERT_TRUE(drm_scdc_set_tmds_clock_ratio(adapter(), true));
        EXPECT_GE(zuv_clock_monotonic_ns() - before, 1'000'000u);
        EXPECT_EQ(sink.reg(SCDC_TMDS_CONFIG), SCDC_SCRAMBLING_ENABLE | SCDC_TMDS_BIT_CLOCK_RATIO_BY_40);

        ASSERT_TRUE(drm_scdc_set_tmds_clock_ratio(adapter(), false));
        EXPECT_EQ(sink.reg(SCDC_TMDS_CONFIG), SCDC_SCRAMBLING_ENABLE);
        // Each switch is one read and one write of the configuration.
        EXPECT_EQ(sink.tmds_config_writes(), 3u);
    });
}

TEST_F(Scdc, FailuresGiveFalseWithTheirDebugLine)
{
    struct {
        const char* what;
        bool silent;  // no sink answers, else it refuses writes
        std::function<bool(i2c_bus_adapter*)> call;
        const char* line;
    } cases[] = {
        {"status without sink", true, drm_scdc_scrambling_active, "] Failed to read scrambling status: -6\n"},
        {"enable without sink", true, [](i2c_bus_adapter* a) { return drm_scdc_set_scrambling_enable(a, true); },
         "] Failed to read TMDS config: -6\n"},
        {"ratio without sink", true, [](i2c_bus_adapter* a) { return drm_scdc_set_tmds_clock_ratio(a, true); },
         "] Failed to read TMDS config: -6\n"},
        {"enable refused", false, [](i2c_bus_adapter* a) { return drm_scdc_set_scrambling_enable(a, true); },
         "] Failed to enable scrambling: -5\n"},
        {"ratio refused", false, [](i2c_bus_adapter* a) { return drm_scdc_set_tmds_clock_ratio(a, true); },
         "] Failed to set TMDS clock ratio: -5\n"},
    };
    run_i2c([&] {
        start();
        master.adap.retries = 0;
        show_kms_debug(true);
        for (const auto& c : cases) {
            sink.set_silent(c.silent);
            // Both switches are set for every row, so nothing carries over from the row before. A
            // silent sink fails the initial read (-6), while a refusing one lets the read through
            // and fails the write (-5).
            sink.set_refuse_writes(!c.silent);
            machine().debug_board().clear();
            EXPECT_FALSE(c.call(adapter())) << c.what;
            // The leading bracket and the trailing newline pin the message at both ends, so a
            // longer error number would not match.
            EXPECT_TRUE(board_has(c.line)) << c.what << ": " << board();
        }
        show_kms_debug(false);
        // Without the KMS category the failures stay quiet.
        machine().debug_board().clear();
        EXPECT_FALSE(drm_scdc_scrambling_active(adapter()));
        EXPECT_EQ(board(), "");
    });
}

TEST_F(Scdc, TransfersThatStopShortAreProtocolErrors)
{
    run_i2c([&] {
        fake_bus fake;
        ASSERT_EQ(i2c_adapter_add_dynamic(&fake.adap), 0);
        u8 byte = 0;
        fake.behaviour = [](i2c_xfer_msg* msgs, int num) {
            EXPECT_EQ(msgs[0].addr, SCDC_I2C_ADDRESS);
            // A read is two messages and yields 1 here; a write is one message and yields 0.
            // Neither is negative, yet both must become an error.
            return num - 1;
        };
        EXPECT_EQ(drm_scdc_read_bytes(&fake.adap, SCDC_TMDS_CONFIG, &byte, 1), -EPROTO);
        EXPECT_EQ(drm_scdc_write_bytes(&fake.adap, SCDC_TMDS_CONFIG, &byte, 1), -EPROTO);
        fake.behaviour = [](i2c_xfer_msg*, int) { return -ETIMEDOUT; };
        // A negative result from the adapter comes back unchanged instead of turning into -EPROTO.
        EXPECT_EQ(drm_scdc_read_bytes(&fake.adap, SCDC_TMDS_CONFIG, &byte, 1), -ETIMEDOUT);
        EXPECT_EQ(drm_scdc_write_bytes(&fake.adap, SCDC_TMDS_CONFIG, &byte, 1), -ETIMEDOUT);
        EXPECT_FALSE(drm_scdc_set_scrambling_enable(&fake.adap, true));
    });
}
