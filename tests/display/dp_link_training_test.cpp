// DP link training against the simulated sink on the Tiger Lake laptop's
// port B: the link configuration the sink is given, the patterns and levels
// of both phases, the fallback ladder after failures with its retry work,
// repeaters trained in order, and the drive levels picked from requests.
#include "link_training_support.h"

#include "devices/dp_aux.h"

#include <vantu/workqueue.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using namespace link_test;

// Native AUX writes of the traffic log: (address, first data byte).
std::vector<std::pair<u32, u8>> lt_native_writes(const sim::aux_log& traffic)
{
    std::vector<std::pair<u32, u8>> out;
    for (const auto& e : traffic.entries()) {
        const auto& r = e.request;
        // An AUX request starts with four header bytes (command and address, then length), so
        // anything shorter than five carries no data. Command nibble 0x8 is a native write; reads
        // and I2C traffic are skipped.
        if (r.size() < 5 || (r[0] >> 4) != 0x8)
            continue;
        // The 20-bit address has its top four bits in the first byte: 0x8f 0x00 0x60 gives
        // 0xf0060. A burst is listed under its start address with its first byte, so later bytes
        // of a burst can't be found in this list.
        out.push_back({static_cast<u32>((r[0] & 0xf) << 16 | r[1] << 8 | r[2]), r[4]});
    }
    return out;
}

// Returns the index of the first matching write, or w.size() if there is none. An index below
// w.size() therefore means "was written", equality means "was not", and a missing write sorts
// behind every real one.
size_t lt_first_write(const std::vector<std::pair<u32, u8>>& w, u32 address, u8 value)
{
    for (size_t i = 0; i < w.size(); i++)
        if (w[i].first == address && w[i].second == value)
            return i;
    return w.size();
}

class DpLinkTraining : public LinkTrainingTest {};

TEST_F(DpLinkTraining, FourLanesAtHbr2TrainWithTps3AndEndWithThePatternOff)
{
    run_sinks([&](vmod::vyra_device* dev) {
        vmod::digital_port* port = new_dp_port(dev);
        ASSERT_NE(port, nullptr);
        vmod::crtc_state cs = link_state(540000, 4);
        vmod::intel_dp_train_link(&port->dp, &cs);

        EXPECT_TRUE(sink()->trained());
        // Rate code, 4 lanes with enhanced framing, 8b/10b coding.
        EXPECT_EQ(sink_byte(0x100), 0x14);
        // The rate code above counts units of 27000 kHz: 540000 / 27000 = 20 = 0x14. Here 4 lanes
        // plus bit 7 for enhanced framing make 0x84.
        EXPECT_EQ(sink_byte(0x101), 0x84);
        EXPECT_EQ(sink_byte(0x107), 0x00);
        EXPECT_EQ(sink_byte(0x108), 0x01);
        // Clock recovery with TPS1, equalisation with TPS3, both unscrambled;
        // the lanes end at the levels the sink asked for (swing 2, pre-emphasis 1).
        ASSERT_GE(source.patterns.size(), 2u);
        // Bit 5 (0x20) turns scrambling off and the low bits number the pattern, so 0x21 is TPS1
        // and 0x23 is TPS3.
        EXPECT_EQ(source.patterns.front(), 0x21);
        EXPECT_EQ(source.patterns.back(), 0x23);
        // Swing sits in bits 1:0 and pre-emphasis in bits 4:3, so swing 2 with pre-emphasis 1 is 2
        // | 1 << 3 = 0x0a. The source has to finish at the same value as the sink's lanes, having
        // started from zero.
        for (u32 lane = 0; lane < 4; lane++)
            EXPECT_EQ(sink()->lane_settings(lane), 0x0a) << "lane " << lane;
        EXPECT_EQ(source.levels.front(), 0x00);
        EXPECT_EQ(source.levels.back(), 0x0a);
        EXPECT_EQ(source.prepares, 1);
        EXPECT_EQ(source.idles, 1);
        EXPECT_TRUE(port->dp.port_reg_value & (1u << 31));
        EXPECT_TRUE(board_has("Channel EQ done. DP Training successful\n"));
        EXPECT_TRUE(board_has("Link Training passed at link rate = 540000, lane count = 4, at DPRX\n"));

        // Training returns with the source still on TPS3, as the check of the last pattern above
        // shows. Ending it is a separate step that clears the pattern on both sides, after which
        // the link can count as up.
        vmod::intel_dp_end_link_training(&port->dp, &cs);
        EXPECT_TRUE(port->dp.training_done);
        EXPECT_EQ(sink_byte(0x102), 0x00);
        EXPECT_EQ(source.patterns.back(), 0x00);
        EXPECT_TRUE(sink()->link_up(machine().now_ns()));
        // A failed training reports through this work item. Flushing it first makes the good
        // status below mean that no retry was asked for, not that one is still waiting to run.
        vmod::flush_work(&port->dp.connector->modeset_retry_work);
        EXPECT_EQ(link_health(port), vmod::DRM_MODE_LINK_STATUS_GOOD);
        release_dp_port(port);
    }, vmod::DRM_DBG_CAT_KMS);
}

// Training again and again at the current limits, as user space answers
// each retry with a new mode set: the limits tried, in order.
struct lt_ladder_case {
    const char* name;
    // Link rates, in kHz, at which the simulated sink fails clock recovery.
    std::vector<u32> cr_fail_khz;
    std::vector<std::pair<int, int>> tried;  // rate, lanes
    bool trained_at_end;
};

TEST_F(DpLinkTraining, FailuresWalkTheFallbackLadderThenStop)
{
    // The rate drops first with the lane count kept; below 162000 the lanes halve and the rate
    // goes back to 540000. Three rates times three lane counts give the nine steps of the second
    // case. The first case stops at its second step because 270000 trains.
    const lt_ladder_case cases[] = {
        {"fails at HBR2 only", {540000}, {{540000, 4}, {270000, 4}}, true},
        {"never trains",
         {162000, 270000, 540000},
         {{540000, 4}, {270000, 4}, {162000, 4}, {540000, 2}, {270000, 2}, {162000, 2}, {540000, 1}, {270000, 1},
          {162000, 1}},
         false},
    };
    for (const lt_ladder_case& c : cases) {
        SCOPED_TRACE(c.name);
        sink_cfg.cr_fail_khz = c.cr_fail_khz;
        // The sink settings have to be in place before config() builds the new machine. Without
        // the reset, make_unique would construct the new machine while the old one still exists.
        machine_.reset();
        machine_ = std::make_unique<sim::machine>(config());
        run_sinks([&](vmod::vyra_device* dev) {
            vmod::digital_port* port = new_dp_port(dev);
            ASSERT_NE(port, nullptr);
            vmod::intel_dp* dp = &port->dp;
            std::vector<std::pair<int, int>> tried;
            // A bound well above the ladder: training must stop by itself.
            for (int i = 0; i < 20; i++) {
                // Remember the limits before training: a failure lowers them in dp, and comparing
                // with these copies tells whether there was a lower step left.
                int rate = dp->rate_limit, lanes = dp->lane_limit;
                tried.push_back({rate, lanes});
                vmod::crtc_state cs = link_state(rate, lanes);
                vmod::intel_dp_train_link(dp, &cs);
                vmod::flush_work(&dp->connector->modeset_retry_work);
                // Two ways out: the link trained, or the limits did not move, which means the
                // ladder has no step left. Any other result is a failure with a lower step to try
                // next.
                if (sink()->trained() || (dp->rate_limit == rate && dp->lane_limit == lanes))
                    break;
                // The retry work marked the link bad for user space.
                EXPECT_EQ(link_health(port), vmod::DRM_MODE_LINK_STATUS_BAD);
            }
            EXPECT_EQ(tried, c.tried);
            EXPECT_EQ(sink()->trained(), c.trained_at_end);
            // This holds for the first case too: its failure at 540000 marked the link bad, and
            // the later success at 270000 does not take the mark back.
            EXPECT_EQ(link_health(port), vmod::DRM_MODE_LINK_STATUS_BAD);
            // The first case must not log this although it failed once, so the message stands for
            // running out of steps and not for a single failed try.
            EXPECT_EQ(board_has("Link Training Unsuccessful\n"), !c.trained_at_end);
            // Clock recovery gives up on a rate after five tries at one voltage swing.
            if (!c.trained_at_end)
                EXPECT_TRUE(board_has("Same voltage tried 5 times\n")) << board();
            release_dp_port(port);
        });
    }
}

TEST_F(DpLinkTraining, TwoRepeatersTrainFromTheSourceSideThenTheSink)
{
    sink_cfg.lttprs = 2;
    machine_.reset();
    machine_ = std::make_unique<sim::machine>(config());
    run_sinks([&](vmod::vyra_device* dev) {
        vmod::digital_port* port = new_dp_port(dev);
        ASSERT_NE(port, nullptr);
        // Drops the traffic of the port's setup, so the indices below come from the training call.
        gpu().traffic().clear();
        vmod::crtc_state cs = link_state(540000, 4);
        vmod::intel_dp_train_link(&port->dp, &cs);
        EXPECT_TRUE(sink()->trained());

        auto w = lt_native_writes(gpu().traffic());
        // Register 0xf0003 selects the repeater mode: 0x55 is transparent, 0xaa non-transparent.
        // Each repeater has its own pattern register, 0x50 apart: 0xf0010 for repeater 1 and
        // 0xf0060 for repeater 2. The sink's own is 0x102. The higher number is nearer to the
        // source, so repeater 2 comes first.
        size_t transparent = lt_first_write(w, 0xf0003, 0x55);
        size_t non_transparent = lt_first_write(w, 0xf0003, 0xaa);
        size_t lttpr2 = lt_first_write(w, 0xf0060, 0x21);
        size_t lttpr2_off = lt_first_write(w, 0xf0060, 0x00);
        size_t lttpr1 = lt_first_write(w, 0xf0010, 0x21);
        size_t lttpr1_off = lt_first_write(w, 0xf0010, 0x00);
        size_t dprx = lt_first_write(w, 0x102, 0x21);
        // This anchors the chain below: the sink's write exists, and every earlier index must be
        // smaller, so none of them can be the "not found" value.
        ASSERT_LT(dprx, w.size());
        EXPECT_LT(transparent, non_transparent);
        EXPECT_LT(non_transparent, lttpr2);
        EXPECT_LT(lttpr2, lttpr2_off);
        // A repeater's pattern must be off before the next one starts, since the next stage is
        // trained through it.
        EXPECT_LT(lttpr2_off, lttpr1);
        EXPECT_LT(lttpr1, lttpr1_off);
        EXPECT_LT(lttpr1_off, dprx);
        // Repeaters equalise with TPS4 whatever the sink supports.
        EXPECT_LT(lt_first_write(w, 0xf0060, 0x07), lttpr2_off);
        EXPECT_TRUE(board_has("Link Training passed at link rate = 540000, lane count = 4, at LTTPR 2\n"));
        EXPECT_TRUE(board_has("Link Training passed at link rate = 540000, lane count = 4, at LTTPR 1\n"));
        release_dp_port(port);
    }, vmod::DRM_DBG_CAT_KMS);
}

TEST_F(DpLinkTraining, AFailingRepeaterStopsTrainingOfEverythingBehindIt)
{
    sink_cfg.lttprs = 2;
    sink_cfg.cr_fail_khz = {540000};
    machine_.reset();
    machine_ = std::make_unique<sim::machine>(config());
    run_sinks([&](vmod::vyra_device* dev) {
        vmod::digital_port* port = new_dp_port(dev);
        ASSERT_NE(port, nullptr);
        gpu().traffic().clear();
        vmod::crtc_state cs = link_state(540000, 4);
        vmod::intel_dp_train_link(&port->dp, &cs);
        auto w = lt_native_writes(gpu().traffic());
        // Repeater 2 gets TPS1 and is switched off again even though it failed. Repeater 1 and the
        // sink must see no TPS1 at all, which shows as w.size().
        EXPECT_LT(lt_first_write(w, 0xf0060, 0x21), w.size());
        EXPECT_LT(lt_first_write(w, 0xf0060, 0x00), w.size());
        EXPECT_EQ(lt_first_write(w, 0xf0010, 0x21), w.size());
        EXPECT_EQ(lt_first_write(w, 0x102, 0x21), w.size());
        EXPECT_EQ(source.idles, 1);
        // A failure at a repeater lowers the limits just as one at the sink does: 540000 becomes
        // 270000.
        EXPECT_EQ(port->dp.rate_limit, 270000);
        release_dp_port(port);
    });
}

TEST_F(DpLinkTraining, RepeatersThatRefuseNonTransparentModeStayTransparent)
{
    sink_cfg.lttprs = 2;
    sink_cfg.lttpr_refuse_non_transparent = true;
    machine_.reset();
    machine_ = std::make_unique<sim::machine>(config());
    run_sinks([&](vmod::vyra_device* dev) {
        vmod::digital_port* port = new_dp_port(dev);
        ASSERT_NE(port, nullptr);
        gpu().traffic().clear();
        vmod::crtc_state cs = link_state(540000, 4);
        vmod::intel_dp_train_link(&port->dp, &cs);
        EXPECT_TRUE(sink()->trained());
        auto w = lt_native_writes(gpu().traffic());
        // Starts at the "not found" value. If no transparent write were logged, back would stay at
        // w.size() and the comparison with the sink's TPS1 would fail.
        size_t back = w.size();
        for (size_t i = 0; i < w.size(); i++)
            if (w[i].first == 0xf0003 && w[i].second == 0x55)
                back = i;  // the last transparent write
        // The order wanted is the attempt at 0xaa, the return to 0x55, then training of the sink
        // itself.
        EXPECT_LT(lt_first_write(w, 0xf0003, 0xaa), back);
        EXPECT_LT(back, lt_first_write(w, 0x102, 0x21));
        EXPECT_EQ(lt_first_write(w, 0xf0060, 0x21), w.size());
        EXPECT_EQ(lt_first_write(w, 0xf0010, 0x21), w.size());
        // Byte 2 is the repeater count. With it cleared there are no repeaters left to train one
        // by one, which is why neither pattern register was written.
        EXPECT_EQ(port->dp.lttpr_caps[2], 0);
        EXPECT_TRUE(board_has("Switching to LTTPR non-transparent LT mode failed, fall-back to transparent mode\n"));
        release_dp_port(port);
    }, vmod::DRM_DBG_CAT_KMS);
}

TEST_F(DpLinkTraining, EdpRetriesOnceWithItsMaximumBeforeLowering)
{
    run_sinks([&](vmod::vyra_device* dev) {
        vmod::digital_port* port = new_dp_port(dev, vmod::INTEL_OUTPUT_EDP);
        ASSERT_NE(port, nullptr);
        vmod::intel_dp* dp = &port->dp;
        // A return of 0 means there is something to try again, -1 that there is not. The first
        // call sets edp_max_params and leaves the limits at 540000 and 4 lanes; the second, with
        // the flag set, goes down to 270000.
        EXPECT_EQ(vmod::intel_dp_lower_link_params(dp, 540000, 4), 0);
        EXPECT_TRUE(dp->edp_max_params);
        EXPECT_EQ(std::make_pair(dp->rate_limit, dp->lane_limit), std::make_pair(540000, 4));
        EXPECT_EQ(vmod::intel_dp_lower_link_params(dp, 540000, 4), 0);
        EXPECT_EQ(std::make_pair(dp->rate_limit, dp->lane_limit), std::make_pair(270000, 4));
        // MST links never fall back.
        dp->mst_active = true;
        EXPECT_EQ(vmod::intel_dp_lower_link_params(dp, 270000, 4), -1);
        dp->mst_active = false;
        release_dp_port(port);
    });
}

// Levels picked from the sink's requests on lane 0 and 1 (2 lanes in use),
// against a source whose maxima are swing 3 and pre-emphasis 3 or 2.
struct lt_levels_case {
    u8 adjust0_1;  // lane 0 bits 3:0, lane 1 bits 7:4 (swing 1:0, pre-emphasis 3:2)
    u8 preemph_max;
    // Bits 1:0 hold the swing and bits 4:3 the pre-emphasis. Bit 2 says the swing is at its
    // maximum and bit 5 the same for pre-emphasis: 3 | 0x04 = 0x07, and 2 << 3 | 1 | 0x20 = 0x31.
    u8 expected;
};

TEST_F(DpLinkTraining, PickedLevelsFollowTheHighestRequestWithinTheSourcesLimits)
{
    const lt_levels_case table[] = {
        {0x01, 0x18, 0x01},              // swing 1
        {0x12, 0x18, 0x02},              // the highest swing over the lanes: 2
        {0x0c, 0x18, 0x38},              // pre-emphasis 3 (max) forces swing 0
        {0x0b, 0x18, 0x11},              // pre-emphasis 2 allows swing 1 at most
        {0x03, 0x18, 0x07},              // swing 3 is the maximum
        {0x0b, 0x10, 0x31},              // pre-emphasis 2 is this source's maximum: swing <= 1
    };
    run_sinks([&](vmod::vyra_device* dev) {
        vmod::digital_port* port = new_dp_port(dev);
        ASSERT_NE(port, nullptr);
        vmod::crtc_state cs = link_state(270000, 2);
        for (const lt_levels_case& c : table) {
            source.preemph_max = c.preemph_max;
            // The status bytes start at address 0x202, so index 4 is 0x206, the requests of lanes
            // 0 and 1.
            u8 status[6] = {0, 0, 0, 0, c.adjust0_1, 0};
            vmod::intel_dp_pick_train_levels(&port->dp, &cs, vmod::DP_PHY_DPRX, status);
            // Every entry must hold the one picked value, including those of lanes not in use.
            for (u8 v : port->dp.drive_settings)
                EXPECT_EQ(v, c.expected) << std::hex << "request 0x" << int(c.adjust0_1);
        }
        release_dp_port(port);
    });
}

// A source whose maxima are neither level 2 nor 3 warns once about each,
// however often levels are picked.
TEST_F(DpLinkTraining, ASourceMaximumOutOfRangeWarnsOnceEach)
{
    warnings_expected = true;
    run_sinks([&](vmod::vyra_device* dev) {
        vmod::digital_port* port = new_dp_port(dev);
        ASSERT_NE(port, nullptr);
        vmod::crtc_state cs = link_state(270000, 2);
        // 0x08 is pre-emphasis level 1 (1 << 3), and the swing maximum is level 1 as well, so both
        // checks in the driver fail on each pick.
        source.preemph_max = 0x08;
        source.voltage_max = 1;
        for (int i = 0; i < 3; i++) {
            u8 status[6] = {0, 0, 0, 0, 0x11, 0};
            vmod::intel_dp_pick_train_levels(&port->dp, &cs, vmod::DP_PHY_DPRX, status);
        }
        // Counts how often a text occurs in the log. The texts searched for are the driver's
        // warning conditions spelled out, so rewording a condition there means changing it here
        // too.
        auto count = [&](const std::string& text) {
            size_t n = 0;
            for (size_t at = board().find(text); at != std::string::npos; at = board().find(text, at + 1))
                n++;
            return n;
        };
        EXPECT_EQ(count("drm_WARN_ON_ONCE(preemph_max != (2 << 3) && preemph_max != (3 << 3))"), 1u) << board();
        EXPECT_EQ(count("drm_WARN_ON_ONCE(voltage_max != (2 << 0) && voltage_max != (3 << 0))"), 1u) << board();
        release_dp_port(port);
    });
}

}  // namespace
