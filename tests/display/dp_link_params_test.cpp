// DP port state: the source's rates per platform, the sink's rates from its
// DPCD, its repeaters or its eDP rate table (read from the simulated sinks
// and panel), the common rates and limits, the repeater probe, and the
// fallback after a failed training.
#include "sink_support.h"

#include "devices/dp_sink.h"
#include "devices/edp_panel.h"
#include "gpu/outputs.h"
#include "host/machines.h"

#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_link_training.h"

#include <drm/drm_dp_dpcd.h>
#include <vantu/errno.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace sink_test;

// The driver keeps a rate list as a pointer or array plus a count. Copying it into a vector lets
// one EXPECT_EQ compare length, order and values together, and a count of 0 becomes an empty
// vector.
std::vector<int> lp_rates(const int* rates, int count) { return std::vector<int>(rates, rates + count); }
std::vector<int> lp_source(vmod::intel_dp* dp) { return lp_rates(dp->source_rates, dp->num_source_rates); }
std::vector<int> lp_sink(vmod::intel_dp* dp) { return lp_rates(dp->sink_rates, dp->num_sink_rates); }
std::vector<int> lp_common(vmod::intel_dp* dp) { return lp_rates(dp->common_rates, dp->num_common_rates); }

// A named machine with the sink on one of its outputs replaced (and the
// output made a DP output when it was another kind).
sim::machine_config lp_machine_with_sink(const char* name, const char* port, const sim::dp_sink_config& sink)
{
    sim::machine_config cfg = irq_test::named(name);
    for (auto& fn : cfg.pci) {
        // The cast yields null for a PCI function that is not a simulated Intel GPU, and such
        // functions stay in the machine as they are.
        auto gpu = std::dynamic_pointer_cast<sim::gpu::intel_gpu>(fn);
        if (!gpu)
            continue;
        // The GPU's configuration is copied, edited and used to build a new GPU below, so the
        // output changes take effect from construction on.
        sim::gpu::gpu_config g = gpu->config();
        for (auto& out : g.outputs)
            if (out.port == port) {
                // An eDP output keeps its kind, because the panel tests reach it later as an eDP
                // panel on port A.
                if (out.kind != sim::gpu::output_kind::edp)
                    out.kind = sim::gpu::output_kind::dp;
                sim::dp_sink_config s = sink;
                // The output's own EDID is carried over, so an EDID set in the caller's sink
                // description has no effect here.
                s.edid = out.edid;
                out.sink = s;
            }
        // fn is a reference into cfg.pci, so this assignment puts the new GPU into the returned
        // configuration. It also runs when no output matched the port name: a mistyped port gives
        // the stock sinks, with no error from this helper.
        fn = std::make_shared<sim::gpu::intel_gpu>(g);
    }
    return cfg;
}

// A port record outside any device list, for the rules that only read the
// device's platform and the port's caches.
struct lp_port {
    // The member initialiser creates the record before the constructor body fills it in. The
    // lp_port owns it, so a pointer taken from dp() is valid just as long as the lp_port is.
    std::unique_ptr<vmod::digital_port> dig = std::make_unique<vmod::digital_port>();
    lp_port(vmod::vyra_device* dev, vmod::intel_output_type type, vmod::port port, u8 lanes = 4)
    {
        // The encoder points at the drm member inside the caller's device. The device is borrowed,
        // not owned, and has to stay alive while rules run on this port.
        dig->encoder.base.dev = &dev->drm;
        dig->encoder.type = type;
        dig->encoder.port = port;
        dig->max_lane_count = lanes;
        dig->tc_mode = vmod::TC_PORT_LEGACY;
    }
    vmod::intel_dp* dp() { return &dig->dp; }
};

// ---------------------------------------------------------------------------
// Source rates per platform.

struct source_case {
    // Shown through SCOPED_TRACE, so a failing check tells which row it belongs to.
    const char* what;
    const vmod::device_info_record* info;
    vmod::port port;
    // Selects the output type, which can change the result on the same port: Ice Lake port A ends
    // at 540000 as DP but reaches 810000 as eDP.
    bool edp;
    int vbt_max;  // kHz, 0: none
    // The expected list in ascending order. The last entry also decides the expected HBR2 and HBR3
    // answers, so a row must stay sorted.
    std::vector<int> rates;
};

class DpSourceRates : public display_test::DisplayTest {};

TEST_F(DpSourceRates, TablePerPlatformCutAtThePortAndVbtMaximum)
{
    const std::vector<int> all = {162000, 216000, 270000, 324000, 432000, 540000, 648000, 810000};
    const std::vector<int> to_hbr2 = {162000, 216000, 270000, 324000, 432000, 540000};
    // The VBT value is an inclusive ceiling and need not be a rate itself. With 300000, Skylake
    // keeps 270000 and drops 324000; with 810000, Tiger Lake keeps its 810000 entry; with 100000,
    // nothing is left, as the lowest rate is 162000.
    const source_case cases[] = {
        {"VALLEYVIEW", &vmod::valleyview_info, vmod::PORT_B, false, 0, {162000, 270000}},
        {"HASWELL", &vmod::haswell_gt2_info, vmod::PORT_B, false, 0, {162000, 270000, 540000}},
        {"BROADWELL", &vmod::broadwell_gt2_info, vmod::PORT_B, false, 0, {162000, 270000, 540000}},
        {"SKYLAKE", &vmod::skylake_gt2_info, vmod::PORT_B, false, 0, to_hbr2},
        {"KABYLAKE eDP", &vmod::kabylake_gt2_info, vmod::PORT_A, true, 0, to_hbr2},
        {"BROXTON", &vmod::broxton_info, vmod::PORT_B, false, 0,
         {162000, 216000, 243000, 270000, 324000, 432000, 540000}},
        {"GEMINILAKE, VBT 2.7", &vmod::geminilake_info, vmod::PORT_B, false, 270000, {162000, 216000, 243000, 270000}},
        {"SKYLAKE, VBT between rates", &vmod::skylake_gt2_info, vmod::PORT_B, false, 300000, {162000, 216000, 270000}},
        {"ICELAKE combo DP", &vmod::icelake_info, vmod::PORT_A, false, 0, to_hbr2},
        {"ICELAKE combo eDP", &vmod::icelake_info, vmod::PORT_A, true, 0, all},
        {"ICELAKE Type-C DP", &vmod::icelake_info, vmod::PORT_C, false, 0, all},
        {"TIGERLAKE combo DP, VBT 2.7", &vmod::tigerlake_info, vmod::PORT_B, false, 270000, {162000, 216000, 270000}},
        {"TIGERLAKE Type-C DP, VBT 8.1", &vmod::tigerlake_info, vmod::PORT_D, false, 810000, all},
        {"ELKHARTLAKE eDP", &vmod::elkhartlake_info, vmod::PORT_A, true, 0, to_hbr2},
        {"JASPERLAKE combo DP", &vmod::jasperlake_info, vmod::PORT_C, false, 0, all},
        {"TIGERLAKE, VBT below 1.62", &vmod::tigerlake_info, vmod::PORT_D, false, 100000, {}},
    };
    run_display([&] {
        for (const source_case& c : cases) {
            SCOPED_TRACE(c.what);
            display_test::device_setup s;
            s.info = c.info;
            vmod::vyra_device* dev = display_test::new_display_device(s);
            ASSERT_NE(dev, nullptr);
            // The ceiling has to be in place before intel_dp_set_source_rates runs, since that
            // call builds the list being compared.
            dev->vbt.ports[c.port].dp_max_link_rate = c.vbt_max;
            // A new port for each row: setting source rates on a port that already has them raises
            // a warning, as the common rates test shows.
            lp_port p(dev, c.edp ? vmod::INTEL_OUTPUT_EDP : vmod::INTEL_OUTPUT_DP, c.port);
            vmod::intel_dp_set_source_rates(p.dp());
            EXPECT_EQ(lp_source(p.dp()), c.rates);
            // The empty check comes first because back() on an empty vector is undefined, and one
            // row expects no rates. Broxton, ending at 540000, reaches HBR2 but not HBR3.
            EXPECT_EQ(vmod::intel_dp_source_reaches_hbr2(p.dp()), !c.rates.empty() && c.rates.back() >= 540000);
            EXPECT_EQ(vmod::intel_dp_source_reaches_hbr3(p.dp()), !c.rates.empty() && c.rates.back() >= 810000);
            // Each row selects its own platform, so its device is released before the next one is
            // created.
            display_test::release_display_device();
        }
    });
}

// ---------------------------------------------------------------------------
// The rules on a port's caches (a Kaby Lake device, no sink traffic).

class DpLinkRules : public display_test::DisplayTest {
protected:
    void run_rules(std::function<void(vmod::vyra_device*)> body)
    {
        // The KMS debug category is passed on because the tests below look for driver messages in
        // the board's text.
        run_with_crtcs(body, {}, vmod::DRM_DBG_CAT_KMS);
    }
};

TEST_F(DpLinkRules, SinkRatesFromDpcdRepeatersAndQuirk)
{
    run_rules([&](vmod::vyra_device* dev) {
        lp_port p(dev, vmod::INTEL_OUTPUT_DP, vmod::PORT_B);
        vmod::intel_dp* dp = p.dp();

        // Before any DPCD is known, the port already has one usable sink rate, 1.62 GHz.
        vmod::intel_dp_set_default_sink_rates(dp);
        EXPECT_EQ(lp_sink(dp), (std::vector<int>{162000}));

        // The test writes the cached DPCD byte directly, so no AUX transfer is involved. A link
        // rate code counts units of 27000 kHz: 0x1e is 30, and 30 x 27000 = 810000.
        dp->dpcd[vmod::DP_MAX_LINK_RATE] = vmod::DP_LINK_BW_8_1;
        vmod::intel_dp_fill_sink_rates(dp);
        EXPECT_EQ(lp_sink(dp), (std::vector<int>{162000, 270000, 540000, 810000}));

        // 5.4 behind a repeater that allows 2.7.
        dp->dpcd[vmod::DP_MAX_LINK_RATE] = vmod::DP_LINK_BW_5_4;
        // The lower of the two maxima wins: code 0x0a gives 10 x 27000 = 270000, which removes
        // 540000 from the sink's list.
        dp->lttpr_caps[vmod::DP_LTTPR_MAX_LINK_RATE_INDEX] = vmod::DP_LINK_BW_2_7;
        vmod::intel_dp_fill_sink_rates(dp);
        EXPECT_EQ(lp_sink(dp), (std::vector<int>{162000, 270000}));

        // A repeater maximum above the sink's does not raise it.
        dp->lttpr_caps[vmod::DP_LTTPR_MAX_LINK_RATE_INDEX] = vmod::DP_LINK_BW_8_1;
        vmod::intel_dp_fill_sink_rates(dp);
        EXPECT_EQ(lp_sink(dp), (std::vector<int>{162000, 270000, 540000}));

        // A maximum code below 1.62 leaves no rate.
        dp->lttpr_caps[vmod::DP_LTTPR_MAX_LINK_RATE_INDEX] = 0;
        // 5 x 27000 = 135000, which is below 162000, so the count drops to zero instead of falling
        // back to the default rate.
        dp->dpcd[vmod::DP_MAX_LINK_RATE] = 0x05;
        vmod::intel_dp_fill_sink_rates(dp);
        EXPECT_EQ(dp->num_sink_rates, 0);

        // The 3.24 GHz quirk replaces the DPCD's list.
        dp->dpcd[vmod::DP_MAX_LINK_RATE] = vmod::DP_LINK_BW_8_1;
        // The DPCD still claims 8.1, so a list ending at 324000 can come from the quirk alone.
        dp->sink_identity.quirks = vmod::DPCD_QUIRK_RATE_3_24_GBPS;
        vmod::intel_dp_fill_sink_rates(dp);
        EXPECT_EQ(lp_sink(dp), (std::vector<int>{162000, 270000, 324000}));
        // The flag stays false because this list did not come from an eDP rate table. It matters
        // when a rate is programmed: with the flag set, the rate is chosen by table index instead
        // of by bandwidth code.
        EXPECT_FALSE(dp->sink_uses_rate_table);
    });
}

TEST_F(DpLinkRules, CommonRatesLanesAndLimits)
{
    // Several steps below provoke drm_WARN_ON on purpose, so this is set before the run starts.
    warnings_expected = true;
    run_rules([&](vmod::vyra_device* dev) {
        lp_port p(dev, vmod::INTEL_OUTPUT_DP, vmod::PORT_B);
        vmod::intel_dp* dp = p.dp();
        vmod::intel_dp_set_source_rates(dp);  // 1.62 .. 5.4 in six steps

        dp->dpcd[vmod::DP_MAX_LINK_RATE] = vmod::DP_LINK_BW_8_1;
        dp->dpcd[vmod::DP_MAX_LANE_COUNT] = 0x80 | 4;  // enhanced framing bit is not a lane
        vmod::intel_dp_fill_sink_rates(dp);
        vmod::intel_dp_compute_common_rates(dp);
        // The common list is the intersection. 810000 is missing because the source stops at
        // 540000, while 216000, 324000 and 432000 are missing because the sink does not offer
        // them.
        EXPECT_EQ(lp_common(dp), (std::vector<int>{162000, 270000, 540000}));
        // The limits are taken from the common rates and the shared lanes, so this must follow
        // intel_dp_compute_common_rates.
        vmod::intel_dp_reset_link_limits(dp);
        EXPECT_EQ(dp->rate_limit, 540000);
        EXPECT_EQ(vmod::intel_dp_max_lanes_allowed(dp), 4);
        EXPECT_EQ(vmod::intel_dp_highest_usable_rate(dp), 540000);
        // The limit need not be a common rate: 400000 lies between 270000 and 540000, and the
        // answer is the highest common rate not above it.
        dp->rate_limit = 400000;
        EXPECT_EQ(vmod::intel_dp_highest_usable_rate(dp), 270000);
        // Nothing so far may warn. The check has to stay ahead of the steps below that cause
        // warnings.
        EXPECT_FALSE(board_has("WARNING"));

        // Lanes: the smallest of port, sink and repeaters.
        dp->dpcd[vmod::DP_MAX_LANE_COUNT] = 2;
        // The count is worked out from the current caches on each call, so changing a cached byte
        // is enough to change the answer.
        EXPECT_EQ(vmod::intel_dp_shared_lane_count(dp), 2);
        dp->lttpr_caps[vmod::DP_LTTPR_MAX_LANE_COUNT_INDEX] = 1;
        EXPECT_EQ(vmod::intel_dp_shared_lane_count(dp), 1);
        p.dig->max_lane_count = 1;
        // A repeater value of 0 means no repeater limit, not zero lanes. The smallest of port 1
        // and sink 2 is therefore 1.
        dp->lttpr_caps[vmod::DP_LTTPR_MAX_LANE_COUNT_INDEX] = 0;
        EXPECT_EQ(vmod::intel_dp_shared_lane_count(dp), 1);

        // Below every common rate: the lowest rate and a warning.
        dp->rate_limit = 100000;
        // No common rate is at or below 100000, so the matching length is 0. The function warns
        // and still returns a rate the link can be set to.
        EXPECT_EQ(vmod::intel_dp_highest_usable_rate(dp), 162000);
        EXPECT_TRUE(board_has("drm_WARN_ON(len <= 0)")) << board();

        // No rate in common: the single rate 1.62 and a warning.
        dp->sink_rates[0] = 243000;
        dp->num_sink_rates = 1;
        vmod::intel_dp_compute_common_rates(dp);
        EXPECT_EQ(lp_common(dp), (std::vector<int>{162000}));
        EXPECT_TRUE(board_has("drm_WARN_ON(intel_dp->num_common_rates == 0)")) << board();

        // Setting the source rates twice warns.
        vmod::intel_dp_set_source_rates(dp);
        EXPECT_TRUE(board_has("drm_WARN_ON(intel_dp->source_rates || intel_dp->num_source_rates)")) << board();
    });
}

TEST_F(DpLinkRules, RateCodesBandwidthAndText)
{
    run_rules([&](vmod::vyra_device* dev) {
        lp_port p(dev, vmod::INTEL_OUTPUT_DP, vmod::PORT_B);
        vmod::intel_dp* dp = p.dp();
        // Both start at 0xff so that a result of 0 proves the function wrote it.
        u8 bw = 0xff, sel = 0xff;
        // Without a rate table the rate travels as a bandwidth code, 270000 / 27000 = 10 = 0x0a,
        // and the table index is 0.
        vmod::intel_dp_link_rate_codes(dp, 270000, &bw, &sel);
        EXPECT_EQ(bw, 0x0a);
        EXPECT_EQ(sel, 0);
        vmod::intel_dp_link_rate_codes(dp, 810000, &bw, &sel);
        EXPECT_EQ(bw, 0x1e);

        // Set beforehand to show that storing new parameters clears it: an earlier training result
        // says nothing about a new rate or lane count.
        dp->training_done = true;
        vmod::intel_dp_store_link_params(dp, 540000, 2);
        EXPECT_EQ(dp->train_rate, 540000);
        EXPECT_EQ(dp->train_lanes, 2);
        EXPECT_FALSE(dp->training_done);

        // The clock grows by the same ratio in both examples, about 1.02853: 610947 / 594000 and
        // 2057060 / 2000000.
        EXPECT_EQ(vmod::intel_dp_fec_adjusted_clock(594000), 610947);
        // 64-bit intermediate: the product passes 32 bits.
        EXPECT_EQ(vmod::intel_dp_fec_adjusted_clock(2000000), 2057060);
        // Clock times bits per pixel, divided by 8: 148500 x 24 / 8 = 445500.
        EXPECT_EQ(vmod::intel_dp_bandwidth_needed(148500, 24), 445500);
        // 148501 x 18 / 8 = 334127.25. Rounding up keeps the need from being understated when it
        // is compared with the link's capacity.
        EXPECT_EQ(vmod::intel_dp_bandwidth_needed(148501, 18), 334128);  // rounded up
        // Rate times lanes, in the same unit as the bandwidth needed, so the two compare directly:
        // the 445500 above fits into 1080000.
        EXPECT_EQ(vmod::intel_dp_link_capacity(270000, 4), 1080000);
        // Three components of 6 bits make 18 for RGB; YCbCr 4:4:4 starts at 8 bits each, which
        // makes 24.
        EXPECT_EQ(vmod::intel_dp_lowest_bpp(vmod::INTEL_OUTPUT_FORMAT_RGB), 18);
        EXPECT_EQ(vmod::intel_dp_lowest_bpp(vmod::INTEL_OUTPUT_FORMAT_YCBCR444), 24);

        char text[vmod::INTEL_DP_RATES_TEXT_SIZE];
        const int rates[] = {162000, 270000, 540000};
        vmod::intel_dp_rates_to_text(text, rates, 3);
        EXPECT_STREQ(text, "162000, 270000, 540000");
        // With a count of 0 the text from the previous call must still be replaced by an empty
        // string.
        vmod::intel_dp_rates_to_text(text, rates, 0);
        EXPECT_STREQ(text, "");
        // Twenty rates do not fit: the text stops at the buffer's end.
        int many[20];
        // Each rate takes six characters and each separator two, so the full text would need 20 x
        // 6 + 19 x 2 = 158 characters.
        for (int& r : many)
            r = 810000;
        vmod::intel_dp_rates_to_text(text, many, 20);
        // One byte of the buffer is left for the terminating NUL, so the text is cut but stays a
        // valid string.
        EXPECT_EQ(std::string(text).size(), vmod::INTEL_DP_RATES_TEXT_SIZE - 1);

        char name[vmod::INTEL_DP_PHY_NAME_SIZE];
        // The caller supplies the buffer for the name. Repeaters are numbered from 1, so PHY 8
        // reads as LTTPR 8.
        EXPECT_STREQ(vmod::intel_dp_phy_name(vmod::DP_PHY_DPRX, name, sizeof(name)), "DPRX");
        EXPECT_STREQ(vmod::intel_dp_phy_name(8, name, sizeof(name)), "LTTPR 8");
    });
}

TEST_F(DpLinkRules, FallbackLowersRateThenHalvesLanes)
{
    run_rules([&](vmod::vyra_device* dev) {
        lp_port p(dev, vmod::INTEL_OUTPUT_DP, vmod::PORT_B);
        vmod::intel_dp* dp = p.dp();
        const int common[] = {162000, 270000, 540000};
        // The common rates are written directly, which keeps the fallback rules independent of the
        // source and sink lists.
        std::copy(std::begin(common), std::end(common), dp->common_rates);
        dp->num_common_rates = 3;
        dp->rate_limit = 540000;
        dp->lane_limit = 4;

        struct step {
            int rate, lanes;   // what failed
            int result;
            int rate_limit, lane_limit;
        };
        // The steps share one port, so their order matters. Each failure moves the limit to the
        // next lower common rate. After 162000 there is none, so the lanes halve and the rate
        // limit returns to the highest common rate, 540000.
        const step steps[] = {
            {540000, 4, 0, 270000, 4},
            {270000, 4, 0, 162000, 4},
            {162000, 4, 0, 540000, 2},
            {162000, 2, 0, 540000, 1},
            {243000, 1, -1, 540000, 1},  // not a common rate, one lane: nothing left
        };
        for (const step& s : steps) {
            SCOPED_TRACE(testing::Message() << s.rate << " x" << s.lanes);
            // 0 means new limits are set and training can be tried again; -1 means nothing is left
            // to try, and the limits then stay as they were.
            EXPECT_EQ(vmod::intel_dp_lower_link_params(dp, s.rate, s.lanes), s.result);
            EXPECT_EQ(dp->rate_limit, s.rate_limit);
            EXPECT_EQ(dp->lane_limit, s.lane_limit);
        }
        EXPECT_TRUE(board_has("[drm] *ERROR* Link Training Unsuccessful\n")) << board();

        // MST links do not fall back.
        machine().debug_board().clear();
        dp->mst_active = true;
        // 540000 on four lanes would have lower settings to fall back to, so the -1 comes from the
        // MST state alone.
        EXPECT_EQ(vmod::intel_dp_lower_link_params(dp, 540000, 4), -1);
        EXPECT_TRUE(board_has("Link Training Unsuccessful"));
    });
}

TEST_F(DpLinkRules, EdpRetriesWithMaximumParametersFirst)
{
    run_rules([&](vmod::vyra_device* dev) {
        lp_port p(dev, vmod::INTEL_OUTPUT_EDP, vmod::PORT_A);
        vmod::intel_dp* dp = p.dp();
        dp->common_rates[0] = 162000;
        dp->common_rates[1] = 270000;
        dp->num_common_rates = 2;
        dp->rate_limit = 270000;
        dp->lane_limit = 4;

        // The first failure returns 0 but leaves the limits alone and just sets edp_max_params, so
        // training is tried again with the maximum parameters.
        EXPECT_EQ(vmod::intel_dp_lower_link_params(dp, 270000, 4), 0);
        EXPECT_TRUE(dp->edp_max_params);
        EXPECT_EQ(dp->rate_limit, 270000);
        EXPECT_TRUE(board_has("Retrying Link training for eDP with max parameters\n")) << board();
        // The same failure reported again, now with edp_max_params set, takes the ordinary path
        // and lowers the rate to the next common one.
        EXPECT_EQ(vmod::intel_dp_lower_link_params(dp, 270000, 4), 0);
        EXPECT_EQ(dp->rate_limit, 162000);
    });
}

// ---------------------------------------------------------------------------
// Sinks on the wire.

class DpSinkRates : public SinkTest {
protected:
    sim::machine_config config() override
    {
        sim::dp_sink_config s;
        // Above what the Kaby Lake source can do, so the common list has to stop at the source's
        // 540000.
        s.max_link_rate = vmod::DP_LINK_BW_8_1;
        s.max_lanes = 2;
        s.lttprs = 1;  // reported, but not used below display version 10
        return lp_machine_with_sink("laptop", "B", s);
    }
};

TEST_F(DpSinkRates, KabyLakeDpSinkIgnoresRepeatersAndCapsAtTheSource)
{
    run_sinks([&](vmod::vyra_device* dev) {
        // Unlike lp_port, this port has an AUX channel, so DPCD reads reach the simulated sink.
        vmod::digital_port* port = new_port(dev, vmod::INTEL_OUTPUT_DP, vmod::PORT_B, vmod::AUX_CH_B);
        ASSERT_NE(port, nullptr);
        vmod::intel_dp* dp = &port->dp;
        // The port allows four lanes, so the limit of 2 checked at the end must come from the
        // sink.
        port->max_lane_count = 4;
        vmod::intel_dp_set_source_rates(dp);
        vmod::intel_dp_set_default_sink_rates(dp);

        // The probe returns the number of usable repeaters and also fills the cached receiver
        // capabilities, as the next check shows. It has to run before the sink rates are filled
        // from that cache.
        EXPECT_EQ(vmod::intel_dp_lttpr_probe(dp), 0);
        EXPECT_EQ(dp->dpcd[vmod::DP_MAX_LINK_RATE], vmod::DP_LINK_BW_8_1);
        sim::dp_sink* sink = gpu().outputs().sink(1);
        ASSERT_NE(sink, nullptr);
        // Read from the simulated sink itself, not through the driver, so it shows the mode the
        // hardware side was left in.
        EXPECT_EQ(sink->dpcd_read(vmod::DP_PHY_REPEATER_MODE, machine().now_ns()), vmod::DP_PHY_REPEATER_MODE_TRANSPARENT);
        EXPECT_EQ(vmod::intel_dp_lttpr_count(dp), 0);

        // These three calls build on each other: sink rates from the cached DPCD, then the
        // intersection with the source rates, then the limits from that result.
        vmod::intel_dp_fill_sink_rates(dp);
        vmod::intel_dp_compute_common_rates(dp);
        vmod::intel_dp_reset_link_limits(dp);
        EXPECT_EQ(lp_sink(dp), (std::vector<int>{162000, 270000, 540000, 810000}));
        EXPECT_EQ(lp_common(dp), (std::vector<int>{162000, 270000, 540000}));
        EXPECT_EQ(dp->rate_limit, 540000);
        EXPECT_EQ(dp->lane_limit, 2);
        release_port(port);
    });
}

// Tiger Lake, port B made a DP output with two repeaters in front of a
// 5.4 GHz sink; the repeaters allow 2.7 GHz and two lanes.
class DpRepeaters : public SinkTest {
protected:
    // DPCD bytes by address, laid over the sink's own. Code 0x0a is 10 x 27000 = 270000 kHz. The
    // map is a member so that a derived fixture can change it before config() builds the machine.
    std::map<u32, std::vector<u8>> overrides{{vmod::DP_LT_TUNABLE_PHY_REPEATER_FIELD_DATA_STRUCTURE_REV + 1, {0x0a}},
                                             {vmod::DP_LT_TUNABLE_PHY_REPEATER_FIELD_DATA_STRUCTURE_REV + 4, {0x02}}};
    sim::machine_config config() override
    {
        sim::dp_sink_config s;
        // Higher than the repeaters' 2.7 GHz, so a limit of 270000 can be traced to the repeaters.
        s.max_link_rate = vmod::DP_LINK_BW_5_4;
        s.lttprs = 2;
        s.lttpr_swing3 = true;
        s.lttpr_preemph3 = false;
        s.dpcd = overrides;
        return lp_machine_with_sink("laptop-tgl", "B", s);
    }

    // Prepares port B up to the default sink rates and leaves the repeater probe to the body,
    // which runs before the port is released.
    void with_port_b(std::function<void(vmod::intel_dp*, sim::dp_sink*)> body)
    {
        run_sinks([&](vmod::vyra_device* dev) {
            vmod::digital_port* port = new_port(dev, vmod::INTEL_OUTPUT_DP, vmod::PORT_B, vmod::AUX_CH_B);
            ASSERT_NE(port, nullptr);
            port->max_lane_count = 4;
            vmod::intel_dp_set_source_rates(&port->dp);
            vmod::intel_dp_set_default_sink_rates(&port->dp);
            sim::dp_sink* sink = gpu().outputs().sink(1);
            ASSERT_NE(sink, nullptr);
            body(&port->dp, sink);
            release_port(port);
        });
    }
};

TEST_F(DpRepeaters, ProbeSwitchesToNonTransparentAndLimitsRatesAndLanes)
{
    with_port_b([&](vmod::intel_dp* dp, sim::dp_sink* sink) {
        EXPECT_EQ(vmod::intel_dp_lttpr_probe(dp), 2);
        EXPECT_EQ(sink->dpcd_read(vmod::DP_PHY_REPEATER_MODE, machine().now_ns()),
                  vmod::DP_PHY_REPEATER_MODE_NON_TRANSPARENT);
        // The receiver's own capabilities were read as well: 0x12 is DPCD revision 1.2.
        EXPECT_EQ(dp->dpcd[vmod::DP_DPCD_REV], 0x12);
        // Both repeaters' capabilities: swing level 3, no pre-emphasis 3.
        for (int n = 0; n < 2; n++) {
            // The array counts from 0 while the PHY numbers count from 1, so entry 0 belongs to
            // LTTPR 1.
            EXPECT_TRUE(vmod::drm_dp_lttpr_swing3_ok(dp->lttpr_port_caps[n])) << n;
            EXPECT_FALSE(vmod::drm_dp_lttpr_preemph3_ok(dp->lttpr_port_caps[n])) << n;
        }
        // The first byte is repeater revision 1.4, the second the overridden rate code for 2.7
        // GHz, and the third the repeater count, a one-hot code in which 0x40 stands for two.
        EXPECT_TRUE(board_has("LTTPR common capabilities: 14 0a 40")) << board();
        EXPECT_TRUE(board_has("LTTPR 2 PHY capabilities: ")) << board();

        // The source drives the repeater nearest to it, LTTPR 2.
        EXPECT_TRUE(vmod::intel_dp_phy_after_source(dp, 2));
        EXPECT_FALSE(vmod::intel_dp_phy_after_source(dp, 1));
        // With repeaters in between, the receiver is not what the source drives. Without any it
        // is, as the invalid-count test below checks.
        EXPECT_FALSE(vmod::intel_dp_phy_after_source(dp, vmod::DP_PHY_DPRX));

        vmod::intel_dp_fill_sink_rates(dp);
        vmod::intel_dp_compute_common_rates(dp);
        vmod::intel_dp_reset_link_limits(dp);
        EXPECT_EQ(lp_sink(dp), (std::vector<int>{162000, 270000}));
        EXPECT_EQ(lp_common(dp), (std::vector<int>{162000, 270000}));
        EXPECT_EQ(dp->lane_limit, 2);
        EXPECT_EQ(dp->rate_limit, 270000);
    });
}

// Repeater-count bytes that name no count, or an old revision: the
// repeaters stay transparent and count as none.
class DpRepeatersInvalid : public DpRepeaters, public testing::WithParamInterface<std::pair<u32, u8>> {
protected:
    sim::machine_config config() override
    {
        // Changes one byte and then lets the base build the machine. The rate and lane overrides
        // remain, so the repeaters would still limit the link if they were wrongly counted.
        overrides[GetParam().first] = {GetParam().second};
        return DpRepeaters::config();
    }
};

TEST_P(DpRepeatersInvalid, StayTransparentWithNoRepeater)
{
    with_port_b([&](vmod::intel_dp* dp, sim::dp_sink* sink) {
        EXPECT_EQ(vmod::intel_dp_lttpr_probe(dp), 0);
        EXPECT_EQ(sink->dpcd_read(vmod::DP_PHY_REPEATER_MODE, machine().now_ns()),
                  vmod::DP_PHY_REPEATER_MODE_TRANSPARENT);
        // The count may be negative for a byte that names no count, so this accepts anything up to
        // 0, while the probe itself returns 0.
        EXPECT_LE(vmod::intel_dp_lttpr_count(dp), 0);
        EXPECT_TRUE(vmod::intel_dp_phy_after_source(dp, vmod::DP_PHY_DPRX));
        // The receiver capabilities are read all the same.
        EXPECT_EQ(dp->dpcd[vmod::DP_MAX_LINK_RATE], vmod::DP_LINK_BW_5_4);
    });
}

// A valid count has one bit set. 0x03 has two and 0xff has all eight, so neither names a count.
// The third case keeps a valid count but reports revision 1.3, which is below 1.4.
INSTANTIATE_TEST_SUITE_P(CountAndRevision, DpRepeatersInvalid,
                         testing::Values(std::make_pair(vmod::DP_LT_TUNABLE_PHY_REPEATER_FIELD_DATA_STRUCTURE_REV + 2, u8{0x03}),
                                         std::make_pair(vmod::DP_LT_TUNABLE_PHY_REPEATER_FIELD_DATA_STRUCTURE_REV + 2, u8{0xff}),
                                         std::make_pair(vmod::DP_LT_TUNABLE_PHY_REPEATER_FIELD_DATA_STRUCTURE_REV, u8{0x13})));

// The laptop's eDP panel with a rate table out of order and with a repeat.
class EdpRateTable : public SinkTest {
protected:
    // Read when config() runs, so a derived fixture can change it first. 0x03 stands for eDP 1.4,
    // where the rate table is used.
    u8 edp_revision = 0x03;
    sim::machine_config config() override
    {
        sim::dp_sink_config s;
        // Lower than the table's 540000, so finding 540000 among the sink's rates proves that the
        // table was used and not this maximum.
        s.max_link_rate = vmod::DP_LINK_BW_2_7;
        s.edp_revision = edp_revision;
        // The position in this list is the index the panel expects: 540000 is 0, 162000 is 1,
        // 270000 is 2 and again 3, and 216000 is 4.
        s.link_rates = {540000, 162000, 270000, 270000, 216000};
        return lp_machine_with_sink("laptop", "A", s);
    }

    void with_panel(std::function<void(vmod::intel_dp*, sim::edp_panel*)> body)
    {
        run_sinks([&](vmod::vyra_device* dev) {
            vmod::digital_port* port = new_port(dev, vmod::INTEL_OUTPUT_EDP, vmod::PORT_A, vmod::AUX_CH_A);
            ASSERT_NE(port, nullptr);
            port->max_lane_count = 4;
            vmod::intel_dp* dp = &port->dp;
            vmod::intel_dp_set_source_rates(dp);
            vmod::intel_dp_set_default_sink_rates(dp);
            ASSERT_EQ(vmod::intel_dp_lttpr_probe(dp), 0);
            // The call returns the number of bytes read, so 3 means the whole eDP capability block
            // arrived. Its first byte is the eDP revision, needed by the next step.
            ASSERT_EQ(vmod::drm_dp_aux_read_dpcd(&dp->aux, vmod::DP_EDP_DPCD_REV, dp->edp_caps, sizeof(dp->edp_caps)),
                      3);
            // Besides the sink rates this also brings the common rates and limits up to date: the
            // tests check them without a further call.
            vmod::intel_edp_set_sink_rates(dp);
            sim::edp_panel* panel = gpu().outputs().panel(0);
            ASSERT_NE(panel, nullptr);
            body(dp, panel);
            release_port(port);
        });
    }
};

TEST_F(EdpRateTable, SortedWithoutRepeatsAndProgrammedByTheSinksOwnIndex)
{
    with_panel([&](vmod::intel_dp* dp, sim::edp_panel* panel) {
        EXPECT_TRUE(dp->sink_uses_rate_table);
        EXPECT_EQ(lp_sink(dp), (std::vector<int>{162000, 216000, 270000, 540000}));
        EXPECT_EQ(lp_common(dp), (std::vector<int>{162000, 216000, 270000, 540000}));
        EXPECT_EQ(dp->rate_limit, 540000);
        EXPECT_EQ(dp->lane_limit, 4);

        // Each rate, set by its index, is the rate the panel runs.
        for (int rate : {162000, 216000, 270000, 540000}) {
            SCOPED_TRACE(rate);
            u8 bw = 0xff, sel = 0xff;
            // The index must be the panel's own, not the position in the sorted list: 216000 is
            // second when sorted but has index 4 in the panel's table.
            vmod::intel_dp_link_rate_codes(dp, rate, &bw, &sel);
            EXPECT_EQ(bw, 0);
            // A bandwidth code of 0 tells the panel to take its rate from the table index written
            // next.
            ASSERT_EQ(vmod::drm_dp_aux_write_dpcd_byte(&dp->aux, sim::dpcd::link_bw_set, bw), 1);
            ASSERT_EQ(vmod::drm_dp_aux_write_dpcd_byte(&dp->aux, sim::dpcd::link_rate_set, sel), 1);
            EXPECT_EQ(panel->link_rate_khz(), static_cast<u32>(rate));
        }
        // A rate the panel does not list: index 0 and a warning.
        warnings_expected = true;
        u8 bw = 0xff, sel = 0xff;
        // The source supports 324000 but the panel's table lacks it, so the lookup finds no index.
        // The result falls back to index 0, which is 540000 in this table.
        vmod::intel_dp_link_rate_codes(dp, 324000, &bw, &sel);
        EXPECT_EQ(bw, 0);
        EXPECT_EQ(sel, 0);
        EXPECT_TRUE(board_has("drm_WARN_ON(i < 0)")) << board();
    });
}

class EdpRateTableOld : public EdpRateTable {
protected:
    sim::machine_config config() override
    {
        // Has to be set before the base builds the sink description from it.
        edp_revision = 0x02;  // eDP 1.3: the table is not read
        return EdpRateTable::config();
    }
};

TEST_F(EdpRateTableOld, Edp13UsesTheDpcdMaximum)
{
    with_panel([&](vmod::intel_dp* dp, sim::edp_panel*) {
        EXPECT_FALSE(dp->sink_uses_rate_table);
        // The panel still carries the same table, but 216000 and 540000 are absent, so the list
        // came from the 2.7 GHz maximum in the DPCD.
        EXPECT_EQ(lp_sink(dp), (std::vector<int>{162000, 270000}));
        EXPECT_EQ(dp->rate_limit, 270000);
    });
}

}  // namespace
