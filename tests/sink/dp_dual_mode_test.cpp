// DP dual-mode adaptors on the simulated DDC bus: what the probe makes of
// each kind of adaptor, the TMDS clock limit, reads that always start at
// register 0, the TMDS output switch with its read-back, and the LSPCON's
// mode change with polling.
#include "tests/i2c/i2c_fixture.h"

#include "devices/ddc_sink_devices.h"

#include <drm/drm_dp_dual_mode_helper.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>

#include <cstring>
#include <memory>
#include <string>

using namespace vmod;

namespace vmod {
// This mask is shared by the whole program: begin() sets it and TearDown() puts it back to 0, so
// one test's debug lines do not leak into the next.
extern u32 zuv515_debug;
}

namespace {

using adaptor = sim::dp_dual_mode_adaptor;

// An adaptor that takes writes but no longer answers reads.
class write_only_adaptor : public adaptor {
public:
    using adaptor::adaptor;

protected:
    // A read address is refused before the base class sees it, while a write goes through with all
    // of the base's bookkeeping. The counters such as oen_writes() therefore still tell whether a
    // write arrived.
    bool on_address(sim::u16 address, bool read) override { return !read && adaptor::on_address(address, read); }
};

// Fixture for one adaptor on the simulated port. A test calls plug() to choose the adaptor, then
// begin() inside run_i2c(), and makes the helper calls through adapter(). Tables swap adaptors in
// the middle of a run by calling plug() again.
class DualMode : public BitBangTest {
protected:
    // Puts an adaptor on the port in place of the last one (none: an empty
    // port).
    void plug(std::unique_ptr<adaptor> a)
    {
        // The bus was handed a reference to the old adaptor, so it has to be detached before the
        // assignment below destroys that object.
        if (device)
            bus.detach(*device);
        device = std::move(a);
        if (device)
            bus.attach(*device);
    }

    // Starts the adapter with KMS debug lines on the board.
    void begin()
    {
        start();
        // Many expectations look for KMS debug texts on the board, and without this mask those
        // lines would be missing.
        zuv515_debug = DRM_DBG_CAT_KMS;
        zuv_log_set_level(7);
    }

    void TearDown() override
    {
        zuv515_debug = 0;
        BitBangTest::TearDown();
    }

    i2c_bus_adapter* adapter() { return &master.adap; }

    // Owns the plugged adaptor. It is null until plug() and after plugging an empty port, so a
    // test may only look into it once a real adaptor is in place.
    std::unique_ptr<adaptor> device;
};

std::unique_ptr<adaptor> make(adaptor::config c) { return std::make_unique<adaptor>(std::move(c)); }

// The adaptor sits on the bus but answers nothing, so with it both reads and writes end in -ENXIO,
// as the tests below expect.
std::unique_ptr<adaptor> silent_type1()
{
    auto a = make({});
    a->set_silent(true);
    return a;
}

}  // namespace

// ---------------------------------------------------------------------------
// Detection.

TEST(DualModeNames, EveryTypeHasItsNameAndOthersWarn)
{
    // Indexed by the numeric value of the type, so the order has to follow the enum. The loop
    // bound and the out-of-range value 7 in the next test both depend on there being seven
    // entries.
    const char* names[] = {"none", "unknown", "type 1 DVI", "type 1 HDMI", "type 2 DVI", "type 2 HDMI", "lspcon"};
    for (int t = 0; t < 7; t++)
        EXPECT_STREQ(drm_dp_dual_mode_type_to_string(static_cast<drm_dp_dual_mode_type>(t)), names[t]);
}

TEST_F(DualMode, UnknownTypeNameWarnsWithItsSourceLine)
{
    // Type 7 gets the same text as the genuine unknown type, value 1, so the warning on the board
    // is what tells the two apart.
    run_i2c([&] {
        EXPECT_STREQ(drm_dp_dual_mode_type_to_string(static_cast<drm_dp_dual_mode_type>(7)), "unknown");
    });
    EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/drm_dp_dual_mode_helper:429\n")) << board();
}

TEST_F(DualMode, ProbeTellsEachKindOfAdaptor)
{
    // Two answers decide the type: the HDMI ID text and the adaptor ID byte. For example a0 with
    // the text is type 2 HDMI and without it type 2 DVI, while a8 counts as an LSPCON only
    // together with the text and otherwise falls back to type 1 DVI with an error.
    struct {
        const char* what;
        // A factory and not an adaptor, because plug() takes ownership and each case needs a fresh
        // device.
        std::function<std::unique_ptr<adaptor>()> device;
        drm_dp_dual_mode_type type;
        const char* line;  // a line the probe prints, or none
    } cases[] = {
        {"empty port", [] { return nullptr; }, DRM_DP_DUAL_MODE_UNKNOWN, "] DP dual mode HDMI ID:  (err -6)\n"},
        {"type 1 DVI without registers", silent_type1, DRM_DP_DUAL_MODE_UNKNOWN, nullptr},
        {"type 1 DVI with registers", [] { return make({"", 0x00}); }, DRM_DP_DUAL_MODE_TYPE1_DVI,
         "] DP dual mode adaptor ID: 00 (err 0)\n"},
        {"type 1 HDMI", [] { return make(adaptor::type1_hdmi()); }, DRM_DP_DUAL_MODE_TYPE1_HDMI, nullptr},
        {"type 1 HDMI reading ones", [] { return make({adaptor::hdmi_id_text, 0xff}); },
         DRM_DP_DUAL_MODE_TYPE1_HDMI, nullptr},
        {"type 2 DVI", [] { return make(adaptor::type2_dvi(0x78)); }, DRM_DP_DUAL_MODE_TYPE2_DVI,
         "] DP dual mode adaptor ID: a0 (err 0)\n"},
        {"type 2 HDMI", [] { return make(adaptor::type2_hdmi(0x78)); }, DRM_DP_DUAL_MODE_TYPE2_HDMI,
         "] DP dual mode HDMI ID: DP-HDMI ADAPTOR\\004 (err 0)\n"},
        {"LSPCON", [] { return make(adaptor::lspcon_adaptor(0)); }, DRM_DP_DUAL_MODE_LSPCON, nullptr},
        {"LSPCON ID without the HDMI ID", [] { return make({"", 0xa8}); }, DRM_DP_DUAL_MODE_TYPE1_DVI,
         "[drm] *ERROR* Unexpected DP dual mode adaptor ID a8\n"},
        {"odd adaptor ID", [] { return make({adaptor::hdmi_id_text, 0x33}); }, DRM_DP_DUAL_MODE_TYPE1_HDMI,
         "[drm] *ERROR* Unexpected DP dual mode adaptor ID 33\n"},
    };
    run_i2c([&] {
        begin();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            plug(c.device());
            // Cleared for each case, or a line printed for an earlier adaptor could satisfy this
            // one's check.
            machine().debug_board().clear();
            EXPECT_EQ(drm_dp_dual_mode_probe_type(nullptr, adapter()), c.type);
            if (c.line)
                EXPECT_TRUE(board_has(c.line)) << board();
            // Type 1 results are left out because the IDs a8 and 33 end up there and do log an
            // error. For the other types an error line would be a mistake.
            if (c.type != DRM_DP_DUAL_MODE_TYPE1_DVI && c.type != DRM_DP_DUAL_MODE_TYPE1_HDMI)
                EXPECT_FALSE(board_has("*ERROR*")) << board();
        }
    });
}

// ---------------------------------------------------------------------------
// Register reads.

TEST_F(DualMode, ReadsStartAtRegisterZeroAndKeepTheLastBytes)
{
    // The bytes before the wanted register travel in the same message, so they count towards its
    // size: offset 0x10 and length 0xfff0 make 65536, one more than fits.
    plug(make(adaptor::type2_hdmi(0x78)));
    run_i2c([&] {
        begin();
        u8 id = 0;
        monitor.clear();
        ASSERT_EQ(drm_dp_dual_mode_read_bytes(adapter(), DP_DUAL_MODE_ADAPTOR_ID, &id, 1), 0);
        EXPECT_EQ(id, 0xa0);
        // The ID is register 0x10, so the transfer covers registers 0 to 0x10, which is 17 bytes
        // for one byte wanted.
        EXPECT_EQ(device->bytes_read(), 17u);
        // On the wire: write address 80, register 00, a repeated start, read address 81, then 44
        // and 50, the "DP" that opens the HDMI ID. A plus is an acknowledged byte.
        EXPECT_TRUE(monitor.text().starts_with("S 80+ 00+ Sr 81+ 44+ 50+ ")) << monitor.text();

        u8 pair[2] = {};
        // Registers 0x0e and 0x0f hold the end of the 16-byte HDMI ID. Sixteen bytes are read and
        // the first fourteen dropped, so a copy from the wrong end would give 'D' and 'P'.
        ASSERT_EQ(drm_dp_dual_mode_read_bytes(adapter(), 0x0e, pair, 2), 0);
        EXPECT_EQ(pair[0], 'R');
        EXPECT_EQ(pair[1], 0x04);

        // No message can carry more than 65535 bytes.
        EXPECT_EQ(drm_dp_dual_mode_read_bytes(adapter(), 0x10, pair, 0xfff0), -EINVAL);
    });
}

TEST_F(DualMode, FailedReadAtAnOffsetHandsBackZerosNotOldBytes)
{
    plug(silent_type1());
    run_i2c([&] {
        begin();
        // Without retries an unanswered address is tried once and the error comes straight back.
        master.adap.retries = 0;
        // Leave bytes behind in a freed block of the size the read needs
        // (offset and length), which its temporary buffer may reuse.
        constexpr usize total = DP_DUAL_MODE_MAX_TMDS_CLOCK + 4;
        void* old = kmalloc(total, ALLOC_KERNEL);
        std::memset(old, 0xa5, total);
        kfree(old);
        u8 buf[4] = {0xaa, 0xaa, 0xaa, 0xaa};
        // The fill values tell the outcomes apart: 0xaa would mean the caller's buffer was left
        // alone, 0xa5 that old heap contents were copied out, and 0 that a cleared temporary
        // buffer was copied in spite of the error.
        EXPECT_EQ(drm_dp_dual_mode_read_bytes(adapter(), DP_DUAL_MODE_MAX_TMDS_CLOCK, buf, 4), -ENXIO);
        EXPECT_EQ(buf[0] | buf[1] | buf[2] | buf[3], 0);
    });
}

// ---------------------------------------------------------------------------
// TMDS output.

TEST_F(DualMode, TmdsLimitComesFromType2AdaptorsOnly)
{
    // The type passed in is independent of the adaptor plugged. The first three rows plug a 300
    // MHz type 2 adaptor on purpose, so a limit other than 300000 shows that the type alone
    // decided.
    struct {
        const char* what;
        drm_dp_dual_mode_type type;
        std::function<std::unique_ptr<adaptor>()> device;
        // The register counts in steps of 2.5 MHz: 0x78 is 120, and 120 * 2500 gives 300000, while
        // 1 gives 2500. The answers 0 and 0xff are not taken as clocks and yield the 165000
        // default.
        int khz;
        bool queried;  // the adaptor was read, and a bad answer says so
    } cases[] = {
        {"no adaptor", DRM_DP_DUAL_MODE_NONE, [] { return make(adaptor::type2_hdmi(0x78)); }, 0, false},
        {"unknown", DRM_DP_DUAL_MODE_UNKNOWN, [] { return make(adaptor::type2_hdmi(0x78)); }, 165000, false},
        {"type 1 HDMI", DRM_DP_DUAL_MODE_TYPE1_HDMI, [] { return make(adaptor::type2_hdmi(0x78)); }, 165000, false},
        {"type 2, 300 MHz", DRM_DP_DUAL_MODE_TYPE2_HDMI, [] { return make(adaptor::type2_hdmi(0x78)); }, 300000,
         true},
        {"type 2, 2.5 MHz", DRM_DP_DUAL_MODE_TYPE2_DVI, [] { return make(adaptor::type2_dvi(1)); }, 2500, true},
        {"type 2 answering 0xff", DRM_DP_DUAL_MODE_TYPE2_HDMI, [] { return make(adaptor::type2_hdmi(0xff)); },
         165000, true},
        {"type 2 answering 0", DRM_DP_DUAL_MODE_TYPE2_HDMI, [] { return make(adaptor::type2_hdmi(0)); }, 165000,
         true},
        {"type 2 not answering", DRM_DP_DUAL_MODE_LSPCON, silent_type1, 165000, true},
    };
    run_i2c([&] {
        begin();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            plug(c.device());
            monitor.clear();
            machine().debug_board().clear();
            EXPECT_EQ(drm_dp_dual_mode_tmds_limit(nullptr, c.type, adapter()), c.khz);
            EXPECT_EQ(monitor.text().empty(), !c.queried);
            // A queried adaptor that ends at 165000 is taken to have fallen back. A new row with
            // register value 66 would break this, since 66 * 2500 is a genuine 165000.
            bool failed = c.queried && c.khz == 165000;
            EXPECT_EQ(board_has("] Failed to query max TMDS clock\n"), failed) << board();
        }
    });
}

TEST_F(DualMode, TmdsOutputIsSwitchedAndReadBack)
{
    plug(make(adaptor::type2_hdmi(0x78)));
    run_i2c([&] {
        begin();
        // Starts as the opposite of the expected answer, so the check below cannot pass on a value
        // the call never wrote.
        bool enabled = false;
        ASSERT_EQ(drm_dp_dual_mode_tmds_enabled(nullptr, DRM_DP_DUAL_MODE_TYPE2_HDMI, adapter(), &enabled), 0);
        EXPECT_TRUE(enabled);

        ASSERT_EQ(drm_dp_dual_mode_tmds_enable(nullptr, DRM_DP_DUAL_MODE_TYPE2_HDMI, adapter(), false), 0);
        // The switch is checked twice, in the adaptor's own state and through the bus, so a
        // matching mistake in the write and the read would still show.
        EXPECT_TRUE(device->tmds_disabled());
        ASSERT_EQ(drm_dp_dual_mode_tmds_enabled(nullptr, DRM_DP_DUAL_MODE_TYPE2_HDMI, adapter(), &enabled), 0);
        EXPECT_FALSE(enabled);

        ASSERT_EQ(drm_dp_dual_mode_tmds_enable(nullptr, DRM_DP_DUAL_MODE_TYPE2_HDMI, adapter(), true), 0);
        EXPECT_FALSE(device->tmds_disabled());
        // One write for off and one for on: a read-back that agrees the first time causes no
        // second write.
        EXPECT_EQ(device->oen_writes(), 2u);

        // Type 1 adaptors have no switch: always on, nothing on the bus.
        monitor.clear();
        // Reset to false although an "off" was just requested, so that true can only come from the
        // query of a type without a switch.
        enabled = false;
        EXPECT_EQ(drm_dp_dual_mode_tmds_enable(nullptr, DRM_DP_DUAL_MODE_TYPE1_HDMI, adapter(), false), 0);
        EXPECT_EQ(drm_dp_dual_mode_tmds_enabled(nullptr, DRM_DP_DUAL_MODE_TYPE1_DVI, adapter(), &enabled), 0);
        EXPECT_TRUE(enabled);
        EXPECT_EQ(monitor.text(), "");
    });
}

TEST_F(DualMode, TmdsSwitchRetriesADroppedWriteAndReportsEachFailure)
{
    // Only a read-back that disagrees makes the switch write again; a bus error ends it after one
    // attempt. A register that never takes the value ends in -EIO, and there the adaptor counts no
    // writes at all.
    struct {
        const char* what;
        std::function<std::unique_ptr<adaptor>()> device;
        bool enable;
        int result;
        unsigned writes;  // of the TMDS output register that reached the adaptor
        const char* line;
    } cases[] = {
        {"LSPCON waking up", [] {
             auto c = adaptor::lspcon_adaptor(0);
             // The dropped write still counts as having arrived, hence two writes: the first is
             // lost, the read-back shows the old value, and the second one takes.
             c.drops_first_oen_write = true;
             return make(c);
         },
         false, 0, 2, nullptr},
        {"register that never changes", [] { return make(adaptor::type1_hdmi()); }, false, -EIO, 0,
         "] I2C write value mismatch during TMDS output buffer disabling\n"},
        {"no answer", silent_type1, true, -ENXIO, 0, "] Failed to enable TMDS output buffers (1 attempts)\n"},
        {"reads refused", [] { return std::make_unique<write_only_adaptor>(adaptor::type2_hdmi(0x78)); }, true,
         -ENXIO, 1, "] I2C read failed during TMDS output buffer enabling (1 attempts)\n"},
    };
    run_i2c([&] {
        begin();
        master.adap.retries = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            plug(c.device());
            machine().debug_board().clear();
            EXPECT_EQ(drm_dp_dual_mode_tmds_enable(nullptr, DRM_DP_DUAL_MODE_TYPE2_HDMI, adapter(), c.enable),
                      c.result);
            EXPECT_EQ(device->oen_writes(), c.writes);
            if (c.line)
                EXPECT_TRUE(board_has(c.line)) << board();
        }
    });
}

TEST_F(DualMode, TmdsStateQueryReturnsTheReadError)
{
    plug(silent_type1());
    run_i2c([&] {
        begin();
        master.adap.retries = 0;
        // Only the return code and the log line are checked. The value left in enabled after a
        // failed read is not promised here.
        bool enabled = true;
        EXPECT_EQ(drm_dp_dual_mode_tmds_enabled(nullptr, DRM_DP_DUAL_MODE_TYPE2_DVI, adapter(), &enabled), -ENXIO);
        EXPECT_TRUE(board_has("] Failed to query state of TMDS output buffers\n")) << board();
    });
}

// ---------------------------------------------------------------------------
// LSPCON.

TEST_F(DualMode, LspconModeChangeWaitsUntilTheAdaptorReportsIt)
{
    plug(make(adaptor::lspcon_adaptor(2)));
    run_i2c([&] {
        begin();
        // Starts as invalid so that LS, the mode this adaptor begins in, must have come from the
        // read.
        drm_lspcon_mode mode = DRM_LSPCON_MODE_INVALID;
        ASSERT_EQ(drm_lspcon_read_mode(nullptr, adapter(), &mode), 0);
        EXPECT_EQ(mode, DRM_LSPCON_MODE_LS);

        // The new mode shows on the third poll, after two 10 ms pauses.
        unsigned reads = device->mode_reads();
        // Two pauses of 10 ms are 20,000,000 ns. Only a lower bound is checked, since bus traffic
        // may add time of its own.
        u64 before = zuv_clock_monotonic_ns();
        ASSERT_EQ(drm_lspcon_change_mode(nullptr, adapter(), DRM_LSPCON_MODE_PCON), 0);
        EXPECT_GE(zuv_clock_monotonic_ns() - before, 20'000'000u);
        EXPECT_EQ(device->mode_reads() - reads, 3u);
        EXPECT_TRUE(device->pcon());
        EXPECT_TRUE(board_has("] LSPCON mode changed to PCON\n")) << board();
        ASSERT_EQ(drm_lspcon_read_mode(nullptr, adapter(), &mode), 0);
        EXPECT_EQ(mode, DRM_LSPCON_MODE_PCON);

        // Asking for the mode it is in takes one poll.
        reads = device->mode_reads();
        ASSERT_EQ(drm_lspcon_change_mode(nullptr, adapter(), DRM_LSPCON_MODE_PCON), 0);
        EXPECT_EQ(device->mode_reads() - reads, 1u);

        ASSERT_EQ(drm_lspcon_change_mode(nullptr, adapter(), DRM_LSPCON_MODE_LS), 0);
        // The way back to LS waits for the adaptor's report as well, so the adaptor has already
        // switched when the call returns.
        EXPECT_FALSE(device->pcon());
        EXPECT_TRUE(board_has("] LSPCON mode changed to LS\n")) << board();
    });
}

TEST_F(DualMode, LspconThatNeverSwitchesTimesOutAfterTwentyPolls)
{
    // The adaptor would keep its old mode for 30 polls, well past the 20 the helper makes, so the
    // wait has to run out: 20 pauses of 10 ms are the 200 ms checked below.
    plug(make(adaptor::lspcon_adaptor(30)));
    run_i2c([&] {
        begin();
        u64 before = zuv_clock_monotonic_ns();
        EXPECT_EQ(drm_lspcon_change_mode(nullptr, adapter(), DRM_LSPCON_MODE_PCON), -ETIMEDOUT);
        EXPECT_GE(zuv_clock_monotonic_ns() - before, 200'000'000u);
        // No mode was read before the change, so the plain counter can be compared without taking
        // a difference as in the test above.
        EXPECT_EQ(device->mode_reads(), 20u);
        EXPECT_FALSE(device->pcon());
        EXPECT_TRUE(board_has("[drm] *ERROR* LSPCON mode change timed out\n")) << board();
    });
}

TEST_F(DualMode, LspconFailuresAreReported)
{
    // This device refuses its address but counts the attempts, which an empty port could not do.
    sim::i2c_refusing_device nobody(DP_DUAL_MODE_SLAVE_ADDRESS);
    bus.attach(nobody);
    run_i2c([&] {
        begin();
        master.adap.retries = 0;
        drm_lspcon_mode mode;
        // The missing result pointer is refused before any bus traffic. The count of six further
        // down covers this call too and would be higher otherwise.
        EXPECT_EQ(drm_lspcon_read_mode(nullptr, adapter(), nullptr), -EINVAL);
        EXPECT_TRUE(board_has("[drm] *ERROR* NULL input\n"));

        // Six tries with a pause before each retry, then a bad address.
        u64 before = zuv_clock_monotonic_ns();
        EXPECT_EQ(drm_lspcon_read_mode(nullptr, adapter(), &mode), -EFAULT);
        // Six tries have five gaps, each at least 0.5 ms long, so at least 2.5 ms pass.
        EXPECT_GE(zuv_clock_monotonic_ns() - before, 5 * 500'000u);
        EXPECT_EQ(nobody.address_attempts(), 6u);
        // The log shows the address in its 8-bit form: 0x40 shifted left by one is 0x80.
        EXPECT_TRUE(board_has("] LSPCON read(0x80, 0x41) failed\n"));

        // Here the write itself fails and its bus error is passed on, whereas the mode read above
        // turns the same error into -EFAULT.
        EXPECT_EQ(drm_lspcon_change_mode(nullptr, adapter(), DRM_LSPCON_MODE_PCON), -ENXIO);
        EXPECT_TRUE(board_has("[drm] *ERROR* LSPCON mode change failed\n"));
    });
}

TEST_F(DualMode, LspconModeChangeThatCannotBeConfirmedFails)
{
    // The mode write is accepted but the polls that should confirm it are refused. A failed poll
    // ends the change at once with -EFAULT and is not treated as "not switched yet", which would
    // lead to a timeout.
    plug(std::make_unique<write_only_adaptor>(adaptor::lspcon_adaptor(0)));
    run_i2c([&] {
        begin();
        master.adap.retries = 0;
        EXPECT_EQ(drm_lspcon_change_mode(nullptr, adapter(), DRM_LSPCON_MODE_PCON), -EFAULT);
        EXPECT_TRUE(board_has("[drm] *ERROR* can't confirm LSPCON mode change\n")) << board();
    });
}
