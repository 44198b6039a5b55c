// Link training by DPCD writes through the AUX registers, as a source runs
// it: clock recovery with TPS1, then equalisation, following the sink's
// adjust requests up to the source's own maximum levels; repeaters in
// non-transparent mode trained from the source towards the sink.
#include "link_support.h"

using namespace gpu_test;

namespace {

constexpr u8 max_swing_reached = 0x04;
constexpr u8 max_preemph_reached = 0x20;

enum class outcome { trained, max_swing, same_swing, cr_loops, eq_failed, cr_lost, write_failed };

}  // namespace

class Training : public LinkTest {
protected:
    sim::dp_sink_config sink_cfg;
    sim::machine_config config() override
    {
        return laptop_with("B", [this](sim::gpu::output_config& o) { o.sink = sink_cfg; });
    }

    void SetUp() override
    {
        sink_cfg.required_swing = {2, 2, 2, 2};
        sink_cfg.required_preemph = {1, 1, 1, 1};
        LinkTest::SetUp();
    }
    // The machine again, with a sink changed from the default one.
    void rebuild()
    {
        machine_.reset();
        machine_ = std::make_unique<sim::machine>(config());
    }

    // The DPCD addresses of a PHY: 0 the sink, n repeater n.
    static u32 pattern_reg(int phy) { return phy == 0 ? 0x102 : 0xf0010 + 0x50 * (phy - 1); }
    std::optional<std::array<u8, 6>> link_status(int phy)
    {
        std::array<u8, 6> s{};
        if (phy == 0) {
            auto b = dpcd_read(aux_b, 0x202, 6);
            if (!b)
                return std::nullopt;
            std::copy(b->begin(), b->end(), s.begin());
            return s;
        }
        auto b = dpcd_read(aux_b, 0xf0030 + 0x50 * (phy - 1), 5);
        if (!b)
            return std::nullopt;
        s = {(*b)[0], (*b)[1], (*b)[2], 0, (*b)[3], (*b)[4]};
        return s;
    }
    static bool cr_done(const std::array<u8, 6>& s, int lanes)
    {
        for (int l = 0; l < lanes; l++)
            if (!((s[l / 2] >> (4 * (l & 1))) & 1))
                return false;
        return true;
    }
    static bool eq_done(const std::array<u8, 6>& s, int lanes)
    {
        if (!(s[2] & 1))
            return false;
        for (int l = 0; l < lanes; l++)
            if (((s[l / 2] >> (4 * (l & 1))) & 7) != 7)
                return false;
        return true;
    }
    // The levels to use next: the highest requested over the lanes, capped
    // by the source's maxima with the "maximum reached" flags.
    u8 pick(const std::array<u8, 6>& s, int lanes) const
    {
        u8 v = 0, e = 0;
        for (int l = 0; l < lanes; l++) {
            u8 adj = (s[4 + l / 2] >> (4 * (l & 1))) & 0xf;
            v = std::max<u8>(v, adj & 3);
            e = std::max<u8>(e, static_cast<u8>((adj >> 2) & 3));
        }
        u8 out = 0;
        if (e >= source_max_preemph)
            out |= static_cast<u8>(source_max_preemph << 3 | max_preemph_reached);
        else
            out |= static_cast<u8>(e << 3);
        v = std::min<u8>(v, static_cast<u8>(3 - std::min<u8>(e, source_max_preemph)));
        if (v >= source_max_swing)
            out |= static_cast<u8>(source_max_swing | max_swing_reached);
        else
            out |= v;
        return out;
    }
    // A pattern goes on the source's transport first, then to the PHY.
    bool set_levels(int phy, u8 levels, int lanes, int with_pattern)
    {
        std::vector<u8> b;
        if (with_pattern >= 0) {
            source_pattern(static_cast<u8>(with_pattern));
            b.push_back(static_cast<u8>(with_pattern));
        }
        b.insert(b.end(), static_cast<size_t>(lanes), levels);
        return dpcd_write(aux_b, pattern_reg(phy) + (with_pattern >= 0 ? 0 : 1), b);
    }

    outcome train_phy(int phy, int lanes, u8 eq_pattern)
    {
        u8 levels = 0;
        if (!set_levels(phy, levels, lanes, 0x21))
            return outcome::write_failed;
        int same = 1;
        for (int i = 0;; i++) {
            if (i == 10)
                return outcome::cr_loops;
            wait_ns(100'000);
            auto s = link_status(phy);
            if (!s)
                return outcome::write_failed;
            if (cr_done(*s, lanes))
                break;
            if (same == 5)
                return outcome::same_swing;
            if (levels & max_swing_reached)
                return outcome::max_swing;
            u8 before = levels & 3;
            levels = pick(*s, lanes);
            if (!set_levels(phy, levels, lanes, -1))
                return outcome::write_failed;
            same = (levels & 3) == before ? same + 1 : 1;
        }
        if (!set_levels(phy, levels, lanes, eq_pattern))
            return outcome::write_failed;
        for (int i = 0; i < 5; i++) {
            wait_ns(400'000);
            auto s = link_status(phy);
            if (!s)
                return outcome::write_failed;
            if (!cr_done(*s, lanes))
                return outcome::cr_lost;
            if (eq_done(*s, lanes))
                return outcome::trained;
            levels = pick(*s, lanes);
            if (!set_levels(phy, levels, lanes, -1))
                return outcome::write_failed;
        }
        return outcome::eq_failed;
    }

    outcome train(u8 rate, int lanes, u8 eq_pattern = 0x23)
    {
        source_on(rate, lanes);
        if (!dpcd_write(aux_b, 0x100, {rate, static_cast<u8>(lanes | 0x80)}))
            return outcome::write_failed;
        outcome o = train_phy(0, lanes, eq_pattern);
        source_pattern(0);
        dpcd_write(aux_b, 0x102, {0x00});
        return o;
    }

    u8 source_max_swing = 2;
    u8 source_max_preemph = 2;
};

// A 4-lane HBR2 sink that needs swing 2 and pre-emphasis 1: clock recovery
// once the source reaches swing 2, equalisation with TPS3 after that; the
// sink holds the settings and keeps its lock after the pattern goes off.
TEST_F(Training, AFourLaneHbr2SinkTrainsAtItsRequiredLevels)
{
    run([&] {
        map_registers();
        EXPECT_EQ(train(0x14, 4), outcome::trained);
        auto* sink = gpu().outputs().sink(1);
        EXPECT_TRUE(sink->trained());
        for (u32 lane = 0; lane < 4; lane++)
            EXPECT_EQ(sink->lane_settings(lane) & 0x1b, 0x0a) << "swing 2, pre-emphasis 1";
        auto s = link_status(0);
        ASSERT_TRUE(s);
        EXPECT_TRUE(eq_done(*s, 4));
    });
}

// A sink that wants swing 3 from a source whose swing ends at 2: clock
// recovery never completes, and the source stops once it has sent its
// maximum swing with the flag set, as the standard has it.
TEST_F(Training, ASinkDemandingALevelTheSourceNeverOffersFails)
{
    sink_cfg.required_swing = {3, 3, 3, 3};
    sink_cfg.required_preemph = {0, 0, 0, 0};
    rebuild();
    run([&] {
        map_registers();
        EXPECT_EQ(train(0x14, 4), outcome::max_swing);
        EXPECT_FALSE(gpu().outputs().sink(1)->trained());
        EXPECT_EQ(gpu().outputs().sink(1)->lane_settings(0), 2 | max_swing_reached);
    });
}

// What the sink cannot do never recovers the clock: a rate above its
// maximum, a lane count it does not have or that no link uses, equalising
// with a pattern it does not support.
TEST_F(Training, UnsupportedParametersFailAsTheSinkCannotLock)
{
    sink_cfg.tps3 = false;
    rebuild();
    struct {
        const char* what;
        u8 rate;
        int lanes;
        u8 eq_pattern;
        outcome expected;
    } cases[] = {
        {"HBR3 on an HBR2 sink", 0x1e, 4, 0x22, outcome::max_swing},
        {"three lanes", 0x14, 3, 0x22, outcome::max_swing},
        {"TPS3 on a sink without it", 0x14, 4, 0x23, outcome::eq_failed},
        {"TPS2", 0x14, 4, 0x22, outcome::trained},
    };
    run([&] {
        map_registers();
        for (auto& c : cases)
            EXPECT_EQ(train(c.rate, c.lanes, c.eq_pattern), c.expected) << c.what;
    });
}

// The new lane status shows only after the sink's training interval (a
// DPCD 1.2 sink with interval 4: 16 ms for both phases); a read before
// that sees the old one.
TEST_F(Training, LaneStatusShowsAfterTheTrainingInterval)
{
    sink_cfg.required_swing = {};
    sink_cfg.required_preemph = {};
    sink_cfg.training_interval = 4;
    rebuild();
    run([&] {
        map_registers();
        source_on(0x14, 4);
        ASSERT_TRUE(dpcd_write(aux_b, 0x100, {0x14, 0x84}));
        for (u8 pattern : {0x21, 0x23}) {
            ASSERT_TRUE(set_levels(0, 0, 4, pattern));
            auto early = link_status(0);
            ASSERT_TRUE(early);
            EXPECT_EQ(pattern == 0x21 ? cr_done(*early, 4) : eq_done(*early, 4), false);
            wait_ns(16'000'000);
            auto late = link_status(0);
            ASSERT_TRUE(late);
            EXPECT_EQ(pattern == 0x21 ? cr_done(*late, 4) : eq_done(*late, 4), true);
        }
    });
}

// Two repeaters in non-transparent mode: their capabilities at 0xF0000,
// then training from the one nearest the source to the sink; the sink
// cannot lock while the repeater in front of it is untrained.
TEST_F(Training, RepeatersTrainFromTheSourceTowardsTheSink)
{
    sink_cfg.lttprs = 2;
    rebuild();
    run([&] {
        map_registers();
        auto caps = dpcd_read(aux_b, 0xf0000, 8);
        ASSERT_TRUE(caps);
        EXPECT_EQ((*caps)[0], 0x14) << "LTTPR revision";
        EXPECT_EQ((*caps)[2], 0x40) << "two repeaters";
        ASSERT_TRUE(dpcd_write(aux_b, 0xf0003, {0x55}));
        ASSERT_TRUE(dpcd_write(aux_b, 0xf0003, {0xaa}));
        source_on(0x14, 4);
        ASSERT_TRUE(dpcd_write(aux_b, 0x100, {0x14, 0x84}));
        EXPECT_EQ(train_phy(0, 4, 0x23), outcome::max_swing) << "the sink before the repeaters";
        EXPECT_EQ(train_phy(2, 4, 0x23), outcome::trained);
        ASSERT_TRUE(dpcd_write(aux_b, pattern_reg(2), {0x00}));
        EXPECT_EQ(train_phy(1, 4, 0x23), outcome::trained);
        ASSERT_TRUE(dpcd_write(aux_b, pattern_reg(1), {0x00}));
        EXPECT_EQ(train_phy(0, 4, 0x23), outcome::trained);
    });
}

// A link that drops loses its lock and the sink asks for service with a
// short pulse, which the port's hot-plug detection latches as short.
TEST_F(Training, ALostLinkDropsTheLockAndAsksForService)
{
    constexpr u32 pch_port_hotplug = 0xc4030;  // port B: short 0, long 1, enable 4
    run([&] {
        map_registers();
        wr(pch_port_hotplug, 1u << 4);
        ASSERT_EQ(train(0x14, 4), outcome::trained);
        wr(pch_port_hotplug, rd(pch_port_hotplug));
        u32 pulses = gpu().irq_hpd_count(1);
        gpu().outputs().sink(1)->lose_link(machine().now_ns());
        wait_ns(10'000);
        auto s = link_status(0);
        ASSERT_TRUE(s);
        EXPECT_FALSE(cr_done(*s, 4));
        EXPECT_EQ(gpu().irq_hpd_count(1), pulses + 1);
        wait_ns(1'000'000);
        EXPECT_EQ(rd(pch_port_hotplug) & 3u, 1u) << "a short pulse";
    });
}

// A compliance tester's link-training request: the test DPCD names the
// rate and lanes, the service vector the automated test (write one to
// clear), a short pulse asks for service, and the answer the source writes
// to the test response stays for the tester to read.
TEST_F(Training, ALinkTestRequestShowsInTheDpcdAndTakesTheSourcesAnswer)
{
    run([&] {
        map_registers();
        u32 pulses = gpu().irq_hpd_count(1);
        gpu().outputs().sink(1)->request_link_test(0x0a, 2, machine().now_ns());
        wait_ns(1'000'000);
        EXPECT_EQ(gpu().irq_hpd_count(1), pulses + 1);
        auto vector = dpcd_read(aux_b, 0x201, 1);
        ASSERT_TRUE(vector);
        EXPECT_EQ((*vector)[0], 0x02);
        auto request = dpcd_read(aux_b, 0x218, 2);
        ASSERT_TRUE(request);
        EXPECT_EQ((*request)[0], 0x01) << "link training";
        EXPECT_EQ((*request)[1], 0x0a);
        auto lanes = dpcd_read(aux_b, 0x220, 1);
        ASSERT_TRUE(lanes);
        EXPECT_EQ((*lanes)[0], 2);
        ASSERT_TRUE(dpcd_write(aux_b, 0x201, {0x02}));
        vector = dpcd_read(aux_b, 0x201, 1);
        ASSERT_TRUE(vector);
        EXPECT_EQ((*vector)[0], 0x00) << "acknowledged";
        EXPECT_EQ(gpu().outputs().sink(1)->test_response(), 0);
        ASSERT_TRUE(dpcd_write(aux_b, 0x260, {0x01}));
        EXPECT_EQ(gpu().outputs().sink(1)->test_response(), 0x01);
    });
}
