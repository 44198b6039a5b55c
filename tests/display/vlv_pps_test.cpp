// VALLEYVIEW and CHERRYVIEW: the per-pipe panel power sequencers and the
// pipe PLLs they need. A sequencer is claimed on the eDP port's first use
// (the lowest free pipe), kicked so that it locks onto the port (the port
// enabled and disabled once on the pipe's clock, the PLL forced on around
// it when it is off), stolen and detached when another port needs it, and
// bound to the pipe a port is enabled on. The simulated display block
// powers a panel only from a sequencer locked onto its port.
#include "pipe_support.h"

#include "gpu/display_vlv.h"
#include "gpu/gpu.h"
#include "gpu/sideband.h"

#include "drivers/gpu/drm/vyra/display/g4x_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_aux.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll.h"
#include "drivers/gpu/drm/vyra/display/intel_output_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pps.h"

#include <drm/drm_dp_helper.h>
#include <drm/drm_encoder.h>
#include <vantu/mutex.h>
#include <vantu/slab.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vmod;

constexpr u16 vpps_vlv = 0x0f30;
constexpr u16 vpps_chv = 0x22b0;
constexpr u32 vpps_base = 0x180000;
constexpr u32 vpps_dp_b = vpps_base + 0x64100;
constexpr u32 vpps_dp_c = vpps_base + 0x64200;
constexpr u32 vpps_dpll_a = vpps_base + 0x6014;
constexpr u32 vpps_dpll_b = vpps_base + 0x6018;
constexpr u32 vpps_pp_a = 0x1e1200;
constexpr u32 vpps_pp_b = 0x1e1300;
constexpr u32 vpps_pp_on = 8;
constexpr u32 vpps_phy_control = 0x1e0100;
constexpr u32 vpps_port_b = 1;
constexpr u32 vpps_port_c = 2;
constexpr u32 vpps_detected = 1u << 2;
constexpr u32 vpps_enable = 1u << 31;
constexpr u32 vpps_dpio_write = 0x01;

struct vpps_write {
    u32 offset;
    u32 value;
    bool operator==(const vpps_write&) const = default;
};

std::string vpps_render(const std::vector<vpps_write>& w)
{
    std::string s;
    char buf[32];
    for (const vpps_write& x : w) {
        snprintf(buf, sizeof buf, "%06x<-%08x ", x.offset, x.value);
        s += buf;
    }
    return s;
}

// A DP or eDP port of the older kind, made the way the output set-up makes
// it (without its AUX channel): an eDP port's sequencer state is set up.
digital_port* vpps_port(vyra_device* dev, intel_output_type type, vmod::port port)
{
    digital_port* dig = display_test::older_dp_port(dev, type, port);
    if (!dig)
        return nullptr;
    dig->dp.pps.pps_pipe = INVALID_PIPE;
    dig->dp.pps.active_pipe = INVALID_PIPE;
    if (type == INTEL_OUTPUT_EDP)
        intel_pps_setup_for_encoder(&dig->dp);
    return dig;
}

template <u16 Device>
class VlvPpsOn : public PipeTestOn<Device> {
protected:
    sim::machine_config config() override
    {
        sim::gpu::gpu_config g = vyra_test::gpu_of(Device);
        sim::gpu::output_config edp;
        edp.port = "B";
        edp.kind = sim::gpu::output_kind::edp;
        sim::gpu::output_config dp;
        dp.port = "C";
        dp.kind = sim::gpu::output_kind::dp;
        g.outputs = {edp, dp};
        return vyra_test::pc_with(g);
    }

    sim::gpu::display_vlv& vlv() { return *this->gpu().vlv_display(); }

    // body runs with the sequencers' base chosen and their registers
    // unlocked; every eDP port's VDD goes off after it.
    void run_pps(std::function<void(vyra_device*)> body, pipe_env env = pipe_env::power)
    {
        this->run_pipes(
            [&](vyra_device* dev) {
            mutex_setup(&dev->pps_mutex, "&dev_priv->pps_mutex", nullptr);
            intel_pps_select_mmio_base(dev);
            // The display in use keeps its wells up, as after a load.
            intel_wakeref_t wells =
                env == pipe_env::power ? intel_display_power_acquire(dev, power_domain::INIT) : 0;
            intel_pps_unlock_all_regs(dev);
            body(dev);
            for (digital_port* p : edp_ports) {
                if (p->dp.pps.want_panel_vdd)
                    vdd_off(p);
                intel_pps_vdd_off_sync_now(&p->dp);
            }
            if (wells)
                intel_display_power_release(dev, power_domain::INIT, wells);
            },
            {}, env);
    }

    // Drops the VDD request and turns VDD off now.
    static void vdd_off(digital_port* p)
    {
        intel_wakeref_t wakeref = intel_pps_lock_acquire(&p->dp);
        intel_pps_vdd_release(&p->dp, true);
        intel_pps_lock_release(&p->dp, wakeref);
    }

    digital_port* edp(vyra_device* dev, vmod::port port)
    {
        digital_port* p = vpps_port(dev, INTEL_OUTPUT_EDP, port);
        if (p)
            edp_ports.push_back(p);
        return p;
    }

    // The driver's writes to the offsets from trace position `from` on.
    std::vector<vpps_write> writes(size_t from, std::initializer_list<u32> offsets)
    {
        std::vector<vpps_write> out;
        const auto& t = this->gpu().regs().trace();
        for (size_t i = from; i < t.size(); i++)
            for (u32 o : offsets)
                if (t[i].write && t[i].offset == o)
                    out.push_back({t[i].offset, t[i].value});
        return out;
    }
    size_t mark()
    {
        this->gpu().regs().record_trace(true, true);
        return this->gpu().regs().trace().size();
    }

    std::vector<digital_port*> edp_ports;
};

using VlvPps = VlvPpsOn<vpps_vlv>;
using ChvPps = VlvPpsOn<vpps_chv>;

// ---------------------------------------------------------------------------
// Claim and kick.

// The first use claims pipe A's sequencer and kicks it: with the PLL off,
// the PLL goes on, the port is written V, V | enable, V (the detected bit
// kept, the pipe selected), and the PLL goes off again. Only then does the
// panel get power from it.
TEST_F(VlvPps, FirstUseClaimsPipeAKicksItAndThePanelLights)
{
    run_pps([&](vyra_device* dev) {
        digital_port* port = edp(dev, PORT_B);
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->dp.pps.pps_pipe, INVALID_PIPE) << "no sequencer selects the port at boot";
        EXPECT_TRUE(board_has("no initial power sequencer for [ENCODER:"));

        size_t from = mark();
        intel_pps_edp_vdd_on(&port->dp);
        EXPECT_EQ(port->dp.pps.pps_pipe, PIPE_A);
        EXPECT_TRUE(board_has("picked pipe A power sequencer for [ENCODER:"));
        EXPECT_TRUE(board_has("kicking pipe A power sequencer for [ENCODER:"));

        const u32 v = vpps_detected;  // pipe A selected: 0
        const std::vector<vpps_write> expected = {
            {vpps_dpll_a, 0x30002000},               // prepare: VCO held off
            {vpps_dpll_a, 0xb0002000 | 1u << 30},    // VCO and the external buffer on
            {vpps_dp_b, v},
            {vpps_dp_b, v | vpps_enable},
            {vpps_dp_b, v},
            {vpps_dpll_a, 0x30002000},               // off again
        };
        EXPECT_EQ(vpps_render(writes(from, {vpps_dpll_a, vpps_dp_b})), vpps_render(expected));
        EXPECT_EQ(reg(vpps_pp_a + vpps_pp_on) >> 30, vpps_port_b);
        EXPECT_EQ(vlv().sequencer_port(0), vpps_port_b);
        EXPECT_FALSE(vlv().pll_locked(PIPE_A));
        EXPECT_TRUE(vlv().panel_powered(vpps_port_b));
        EXPECT_TRUE(board_has("[drm] *ERROR*") == false) << board();
        vdd_off(port);
        EXPECT_FALSE(vlv().panel_powered(vpps_port_b));
    });
}

// Over the AUX channel: the eDP panel answers the first DPCD read, made
// with VDD forced by the transfer itself, because the kick locked the
// sequencer onto its port.
TEST_F(VlvPps, FirstAuxTransferReachesThePanelThroughTheKickedSequencer)
{
    run_pps(
        [&](vyra_device* dev) {
            digital_port* port = edp(dev, PORT_B);
            ASSERT_NE(port, nullptr);
            port->aux_channel = AUX_CH_B;
            ASSERT_EQ(intel_dp_aux_channel_setup(&port->dp), 0);
            u8 rev = 0;
            EXPECT_EQ(drm_dp_aux_read_dpcd(&port->dp.aux, 0x000, &rev, 1), 1);
            EXPECT_NE(rev, 0);
            EXPECT_EQ(vlv().sequencer_port(0), vpps_port_b);
            intel_pps_vdd_off_sync_now(&port->dp);
            intel_dp_aux_channel_release(&port->dp);
        },
        pipe_env::irqs);
}

// An enabled port is not kicked: the warning, no write to the port, and
// the sequencer never locks onto it, so VDD forced on reaches no panel.
TEST_F(VlvPps, EnabledPortIsNotKickedAndItsPanelStaysDark)
{
    warnings_expected = true;
    run_pps([&](vyra_device* dev) {
        gpu().regs().set(vpps_dp_b, vpps_enable | vpps_detected);
        digital_port* port = edp(dev, PORT_B);
        ASSERT_NE(port, nullptr);
        size_t from = mark();
        intel_pps_edp_vdd_on(&port->dp);
        EXPECT_TRUE(board_has("skipping pipe A power sequencer kick due to [ENCODER:")) << board();
        EXPECT_TRUE(writes(from, {vpps_dp_b, vpps_dpll_a}).empty());
        EXPECT_TRUE(reg(vpps_pp_a + 4) & (1u << 3)) << "VDD forced in the sequencer";
        EXPECT_EQ(vlv().sequencer_port(0), sim::gpu::display_vlv::no_port);
        EXPECT_FALSE(vlv().panel_powered(vpps_port_b));
    });
}

// With the pipe's PLL already running the kick leaves it alone.
TEST_F(VlvPps, RunningPllIsNeitherForcedOnNorOff)
{
    run_pps([&](vyra_device* dev) {
        const dpll_dividers div = {5, 3, 81, 3, 2, 162000, 0, 0, 0};
        ASSERT_EQ(vlv_pll_force_on(dev, PIPE_A, &div), 0);
        ASSERT_TRUE(vlv().pll_locked(PIPE_A));
        digital_port* port = edp(dev, PORT_B);
        ASSERT_NE(port, nullptr);
        size_t from = mark();
        intel_pps_edp_vdd_on(&port->dp);
        EXPECT_TRUE(writes(from, {vpps_dpll_a}).empty());
        EXPECT_EQ(writes(from, {vpps_dp_b}).size(), 3u);
        EXPECT_TRUE(vlv().pll_locked(PIPE_A));
        EXPECT_TRUE(vlv().panel_powered(vpps_port_b));
        vlv_pll_force_off(dev, PIPE_A);
    });
}

// A PLL that never locks: the lock error, the kick goes on, but the
// sequencer has no clock to lock onto the port.
TEST_F(VlvPps, PllThatNeverLocksIsReportedAndThePanelStaysDark)
{
    run_pps([&](vyra_device* dev) {
        vlv().never_lock(PIPE_A, true);
        digital_port* port = edp(dev, PORT_B);
        ASSERT_NE(port, nullptr);
        size_t from = mark();
        intel_pps_edp_vdd_on(&port->dp);
        EXPECT_TRUE(board_has("[drm] *ERROR* DPLL 0 failed to lock")) << board();
        EXPECT_EQ(writes(from, {vpps_dp_b}).size(), 3u);
        EXPECT_EQ(vlv().sequencer_port(0), sim::gpu::display_vlv::no_port);
        EXPECT_FALSE(vlv().panel_powered(vpps_port_b));
    });
}

// A PLL that cannot be forced on (no CRTC for its pipe): the error, and
// neither the port nor the PLL is touched.
TEST_F(VlvPps, ForceOnFailureStopsTheKick)
{
    run_pps([&](vyra_device* dev) {
        intel_crtc* crtc_a = dev->display_core.pipe_to_crtc[PIPE_A];
        dev->display_core.pipe_to_crtc[PIPE_A] = nullptr;
        digital_port* port = edp(dev, PORT_B);
        ASSERT_NE(port, nullptr);
        size_t from = mark();
        intel_wakeref_t wakeref = intel_pps_lock_acquire(&port->dp);
        (void)intel_pps_vdd_request_on(&port->dp);
        intel_pps_vdd_release(&port->dp, true);
        intel_pps_lock_release(&port->dp, wakeref);
        dev->display_core.pipe_to_crtc[PIPE_A] = crtc_a;
        EXPECT_TRUE(board_has("[drm] *ERROR* Failed to force on pll for pipe A!")) << board();
        EXPECT_TRUE(writes(from, {vpps_dp_b, vpps_dpll_a}).empty());
        EXPECT_EQ(port->dp.pps.pps_pipe, PIPE_A);
    });
}

// The lowest free pipe: pipe A held by another eDP port, or driven by a DP
// port, leaves pipe B.
struct vpps_claim_case {
    const char* name;
    intel_output_type other_type;
    bool other_holds_sequencer;  // else drives the pipe
    vmod::pipe expected;
};

const vpps_claim_case vpps_claim_cases[] = {
    {"EdpHoldsA", INTEL_OUTPUT_EDP, true, PIPE_B},
    {"DpDrivesA", INTEL_OUTPUT_DP, false, PIPE_B},
};

class VlvPpsClaim : public VlvPps, public testing::WithParamInterface<vpps_claim_case> {};

TEST_P(VlvPpsClaim, TakesTheLowestFreePipe)
{
    const vpps_claim_case& c = GetParam();
    run_pps([&](vyra_device* dev) {
        digital_port* other = c.other_type == INTEL_OUTPUT_EDP ? edp(dev, PORT_C)
                                                                : vpps_port(dev, c.other_type, PORT_C);
        ASSERT_NE(other, nullptr);
        if (c.other_holds_sequencer)
            other->dp.pps.pps_pipe = PIPE_A;
        else
            other->dp.pps.active_pipe = PIPE_A;
        digital_port* port = edp(dev, PORT_B);
        ASSERT_NE(port, nullptr);
        size_t from = mark();
        intel_pps_edp_vdd_on(&port->dp);
        EXPECT_EQ(port->dp.pps.pps_pipe, c.expected);
        // Pipe B's select (bit 30) in the kick's writes.
        const u32 v = vpps_detected | 1u << 30;
        const std::vector<vpps_write> expected = {{vpps_dp_b, v}, {vpps_dp_b, v | vpps_enable}, {vpps_dp_b, v}};
        EXPECT_EQ(vpps_render(writes(from, {vpps_dp_b})), vpps_render(expected));
        EXPECT_EQ(reg(vpps_pp_b + vpps_pp_on) >> 30, vpps_port_b);
        EXPECT_EQ(vlv().sequencer_port(1), vpps_port_b);
        EXPECT_TRUE(vlv().panel_powered(vpps_port_b));
        other->dp.pps.active_pipe = INVALID_PIPE;
    });
}

INSTANTIATE_TEST_SUITE_P(Others, VlvPpsClaim, testing::ValuesIn(vpps_claim_cases),
                         [](const testing::TestParamInfo<vpps_claim_case>& i) { return std::string(i.param.name); });

// A DP port that the firmware left running on pipe A holds pipe A's
// sequencer from its creation on: the eDP port's first use takes pipe B's.
TEST_F(VlvPps, ADpPortRunningAtItsCreationKeepsItsPipesSequencer)
{
    run_pps([&](vyra_device* dev) {
        gpu().regs().set(vpps_dp_c, vpps_enable | vpps_detected);  // on, pipe A selected
        ASSERT_TRUE(g4x_dp_output_init(dev, GMCH_DP_C(*INTEL_INFO(dev)), PORT_C));
        digital_port* dp_c = nullptr;
        for (drm_kms_encoder* e : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head))
            if (to_intel_encoder(e)->port == PORT_C && to_intel_encoder(e)->type == INTEL_OUTPUT_DP)
                dp_c = intel_encoder_to_dig_port(to_intel_encoder(e));
        ASSERT_NE(dp_c, nullptr);
        EXPECT_EQ(dp_c->dp.pps.active_pipe, PIPE_A);
        digital_port* port = edp(dev, PORT_B);
        ASSERT_NE(port, nullptr);
        intel_pps_edp_vdd_on(&port->dp);
        EXPECT_EQ(port->dp.pps.pps_pipe, PIPE_B);
        EXPECT_EQ(vlv().sequencer_port(1), vpps_port_b);
        EXPECT_FALSE(board_has("stealing pipe")) << board();
    });
}

// Both sequencers held by other eDP ports: the warning, and pipe A's is
// taken from its holder, whose port select is cleared before the new
// port's is written.
TEST_F(VlvPps, BothSequencersHeldStealsPipeA)
{
    warnings_expected = true;
    run_pps([&](vyra_device* dev) {
        digital_port* holder_a = edp(dev, PORT_C);
        digital_port* holder_b = edp(dev, PORT_D);
        digital_port* port = edp(dev, PORT_B);
        ASSERT_TRUE(holder_a && holder_b && port);
        holder_a->dp.pps.pps_pipe = PIPE_A;
        holder_b->dp.pps.pps_pipe = PIPE_B;
        size_t from = mark();
        intel_pps_edp_vdd_on(&port->dp);
        EXPECT_TRUE(board_has("drm_WARN_ON(pipe == INVALID_PIPE)")) << board();
        EXPECT_TRUE(board_has("stealing pipe A power sequencer from [ENCODER:"));
        EXPECT_TRUE(board_has("detaching pipe A power sequencer from [ENCODER:"));
        EXPECT_EQ(port->dp.pps.pps_pipe, PIPE_A);
        EXPECT_EQ(holder_a->dp.pps.pps_pipe, INVALID_PIPE);
        EXPECT_EQ(holder_b->dp.pps.pps_pipe, PIPE_B);
        std::vector<vpps_write> on = writes(from, {vpps_pp_a + vpps_pp_on});
        ASSERT_GE(on.size(), 2u);
        EXPECT_EQ(on[0].value, 0u) << "the holder's port select cleared first";
        EXPECT_EQ(on[1].value >> 30, vpps_port_b);
        EXPECT_TRUE(writes(from, {vpps_pp_b + vpps_pp_on}).empty());
        EXPECT_TRUE(vlv().panel_powered(vpps_port_b));
    });
}

// At boot the sequencer whose port select names the port is taken over:
// the one with panel power before one with VDD forced before any other.
// VDD left on is then tracked and released later; a display power-off
// forgets the assignment.
TEST_F(VlvPps, BootStateTakesTheSequencerSelectingThePortAndPowerOffForgetsIt)
{
    run_pps([&](vyra_device* dev) {
        gpu().regs().set(vpps_pp_a + vpps_pp_on, vpps_port_b << 30);
        gpu().regs().set(vpps_pp_b + vpps_pp_on, vpps_port_b << 30);
        gpu().regs().set(vpps_pp_b + 4, 0xabcd0000 | 1u << 3);  // VDD forced
        digital_port* port = edp(dev, PORT_B);
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->dp.pps.pps_pipe, PIPE_B);
        EXPECT_TRUE(board_has("]: pipe B\n")) << board();
        EXPECT_TRUE(board_has("VDD left on by BIOS, adjusting state tracking"));
        EXPECT_NE(port->dp.pps.vdd_wakeref, 0u);
        intel_pps_vdd_off_sync_now(&port->dp);
        EXPECT_FALSE(reg(vpps_pp_b + 4) & (1u << 3));

        intel_pps_forget_all_states(dev);
        EXPECT_EQ(port->dp.pps.pps_pipe, INVALID_PIPE);
    });
}

// ---------------------------------------------------------------------------
// Binding at port enable.

// A port enabled on pipe B whose sequencer is pipe A's: pipe A's is
// detached (its port select cleared), pipe B's taken from the eDP port that
// held it, and programmed for this port.
TEST_F(VlvPps, BindToPipeMovesTheSequencer)
{
    run_pps([&](vyra_device* dev) {
        digital_port* port = edp(dev, PORT_B);
        digital_port* holder = edp(dev, PORT_C);
        ASSERT_TRUE(port && holder);
        intel_pps_edp_vdd_on(&port->dp);
        vdd_off(port);
        ASSERT_EQ(port->dp.pps.pps_pipe, PIPE_A);
        holder->dp.pps.pps_pipe = PIPE_B;

        crtc_state* cs = crtc_state_new(crtc_of(dev, PIPE_B));
        ASSERT_NE(cs, nullptr);
        size_t from = mark();
        intel_wakeref_t wakeref = intel_pps_lock_acquire(&port->dp);
        vlv_pps_bind_to_pipe(&port->encoder, cs);
        intel_pps_lock_release(&port->dp, wakeref);
        kfree(cs);

        EXPECT_EQ(port->dp.pps.pps_pipe, PIPE_B);
        EXPECT_EQ(port->dp.pps.active_pipe, PIPE_B);
        EXPECT_EQ(holder->dp.pps.pps_pipe, INVALID_PIPE);
        EXPECT_TRUE(board_has("detaching pipe A power sequencer from [ENCODER:"));
        EXPECT_TRUE(board_has("stealing pipe B power sequencer from [ENCODER:"));
        EXPECT_TRUE(board_has("initializing pipe B power sequencer for [ENCODER:"));
        const std::vector<vpps_write> a = writes(from, {vpps_pp_a + vpps_pp_on});
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].value, 0u);
        EXPECT_EQ(reg(vpps_pp_b + vpps_pp_on) >> 30, vpps_port_b);
        EXPECT_TRUE(writes(from, {vpps_dp_b}).empty()) << "binding does not kick";
        port->dp.pps.active_pipe = INVALID_PIPE;
    });
}

// A DP port only records the pipe it drives; it never holds a sequencer.
TEST_F(VlvPps, BindToPipeOfADpPortKeepsNoSequencer)
{
    run_pps([&](vyra_device* dev) {
        digital_port* port = vpps_port(dev, INTEL_OUTPUT_DP, PORT_C);
        ASSERT_NE(port, nullptr);
        crtc_state* cs = crtc_state_new(crtc_of(dev, PIPE_A));
        ASSERT_NE(cs, nullptr);
        intel_wakeref_t wakeref = intel_pps_lock_acquire(&port->dp);
        vlv_pps_bind_to_pipe(&port->encoder, cs);
        intel_pps_lock_release(&port->dp, wakeref);
        kfree(cs);
        EXPECT_EQ(port->dp.pps.active_pipe, PIPE_A);
        EXPECT_EQ(port->dp.pps.pps_pipe, INVALID_PIPE);
        EXPECT_FALSE(board_has("initializing pipe"));
        port->dp.pps.active_pipe = INVALID_PIPE;
    });
}

// ---------------------------------------------------------------------------
// CHERRYVIEW: the kick takes the PHY channel out of power gating around the
// forced PLL, the pipe select sits in bits 17:16.

TEST_F(ChvPps, KickOverridesThePhyChannelAroundTheForcedPll)
{
    run_pps([&](vyra_device* dev) {
        digital_port* holder = edp(dev, PORT_C);
        digital_port* port = edp(dev, PORT_B);
        ASSERT_TRUE(holder && port);
        holder->dp.pps.pps_pipe = PIPE_A;
        // The PHY control as the load left it: the override goes on top.
        const u32 loaded = reg(vpps_phy_control);
        size_t from = mark();
        intel_pps_edp_vdd_on(&port->dp);
        ASSERT_EQ(port->dp.pps.pps_pipe, PIPE_B);
        const u32 v = vpps_detected | 1u << 16;
        const u32 override_b = 1u << 28;  // PHY 0 channel 1
        const std::vector<vpps_write> expected = {
            {vpps_phy_control, loaded | override_b},
            {vpps_dpll_b, 0x30006000},
            {vpps_dpll_b, 0xb0006000},
            {vpps_dp_b, v},
            {vpps_dp_b, v | vpps_enable},
            {vpps_dp_b, v},
            {vpps_dpll_b, 0x30006000},
            {vpps_phy_control, loaded},
        };
        EXPECT_EQ(vpps_render(writes(from, {vpps_phy_control, vpps_dpll_b, vpps_dp_b})), vpps_render(expected));
        EXPECT_EQ(vlv().sequencer_port(1), vpps_port_b);
        EXPECT_TRUE(vlv().panel_powered(vpps_port_b));
        EXPECT_FALSE(vlv().pll_locked(PIPE_B));
    });
}

// ---------------------------------------------------------------------------
// The PLL programming itself.

struct vpps_dpio {
    u32 reg;
    u32 value;
};

std::vector<vpps_write> vpps_dpio_writes(sim::gpu::sideband_units& sb, size_t from)
{
    std::vector<vpps_write> out;
    for (size_t i = from; i < sb.messages().size(); i++)
        if (sb.messages()[i].opcode == vpps_dpio_write)
            out.push_back({sb.messages()[i].reg, sb.messages()[i].value});
    return out;
}

// VALLEYVIEW's 1.62 GHz dividers on pipe A and on pipe B, which calibrates
// its amplifier first; both lock.
TEST_F(VlvPps, ForcedPllProgramsTheDpioWordsAndLocks)
{
    run_pps([&](vyra_device* dev) {
        const dpll_dividers div = {5, 3, 81, 3, 2, 162000, 0, 0, 0};
        const u32 mdiv = 3u << 8 | 81 | 5u << 12 | 2u << 16 | 3u << 21 | 0x11000000;
        struct {
            vmod::pipe pipe;
            std::vector<vpps_write> words;
        } cases[] = {
            {PIPE_A,
             {{0xc044, 0x0100000f}, {0x8040, 0}, {0x8100, 0x610}, {0x800c, mdiv}, {0x800c, mdiv | 1u << 11},
              {0x8048, 0x00d0000f}, {0x8014, 0x0df70000}, {0x801c, 0x01c00000}, {0x804c, 0x87871000}}},
            {PIPE_B,
             {{0x8064, 0x30}, {0x80ac, 0x8c000000}, {0x8064, 0}, {0x80ac, 0xb0000000}, {0xc044, 0x0100000f},
              {0x8060, 0}, {0x8100, 0x610}, {0x802c, mdiv}, {0x802c, mdiv | 1u << 11}, {0x8068, 0x00d0000f},
              {0x8034, 0x0df40000}, {0x803c, 0x01c00000}, {0x806c, 0x87871000}}},
        };
        for (const auto& c : cases) {
            size_t from = gpu().sideband().messages().size();
            ASSERT_EQ(vlv_pll_force_on(dev, c.pipe, &div), 0);
            EXPECT_EQ(vpps_render(vpps_dpio_writes(gpu().sideband(), from)), vpps_render(c.words))
                << "pipe " << pipe_name(c.pipe);
            EXPECT_TRUE(vlv().pll_locked(c.pipe));
            vlv_pll_force_off(dev, c.pipe);
            EXPECT_FALSE(vlv().pll_locked(c.pipe));
        }
        EXPECT_FALSE(board_has("failed to lock"));
    });
}

// CHERRYVIEW's 1.62 GHz dividers: fractional M2, the loop filter of a VCO
// below 5.4 GHz, the recalibration and 10-bit clock enables; pipe C's
// DPLL_MD goes through pipe B's register with its chicken bit (29).
TEST_F(ChvPps, ForcedPllProgramsTheChannelWordsAndRoutesPipeCsMultiplier)
{
    run_pps([&](vyra_device* dev) {
        // Pipe B's PLL as the display's initialisation leaves it.
        gpu().regs().set(vpps_dpll_b, 0x30004000);
        const dpll_dividers div = {1, 2, 0x819999a, 4, 2, 162000, 0, 0, 0};
        size_t from = gpu().sideband().messages().size();
        size_t trace = mark();
        ASSERT_EQ(vlv_pll_force_on(dev, PIPE_C, &div), 0);
        EXPECT_TRUE(vlv().pll_locked(PIPE_C));
        const std::vector<vpps_write> words = {
            {0x8134, 5u << 21 | 4u << 13 | 2u << 8 | 1u << 4},  // post dividers
            {0x8000, 0x20},                                     // M2 integer
            {0x8004, 0x100},
            {0x8008, 0x19999a},                                 // M2 fraction
            {0x800c, 0x10002},                                  // fraction enabled
            {0x8024, 0xa},
            {0x8018, 0x30b05},
            {0x8020, 9},
            {0x8138, 1u << 14},
            {0x8138, 1u << 14 | 1u << 13},
        };
        EXPECT_EQ(vpps_render(vpps_dpio_writes(gpu().sideband(), from)), vpps_render(words));
        const std::vector<vpps_write> md = {{0x1f0050, 1u << 29}, {vpps_base + 0x6020, 0}, {0x1f0050, 0}};
        EXPECT_EQ(vpps_render(writes(trace, {0x1f0050, vpps_base + 0x6020})), vpps_render(md));
        vlv_pll_force_off(dev, PIPE_C);
        EXPECT_FALSE(vlv().pll_locked(PIPE_C));
        EXPECT_EQ(gpu().sideband().iosf(0x12, 0x8138) & (1u << 13), 0u) << "the 10-bit clock off again";
    });
}


// ---------------------------------------------------------------------------
// The GMCH pipe PLLs on the G45 machine: display version 4 writes its
// multiplier into DPLL_MD, version 3 (the same machine read as one) writes
// the word once more instead.

constexpr u16 vpps_g45 = 0x2e22;
constexpr u32 vpps_gmch_dpll_a = 0x6014;
constexpr u32 vpps_gmch_dpll_md_a = 0x601c;
constexpr u32 vpps_d = 0x94100c00;
constexpr u32 vpps_md = 3u << 8;

struct vpps_gmch_case {
    const char* name;
    u8 display_ver;
    std::vector<vpps_write> enable;
};

const vpps_gmch_case vpps_gmch_cases[] = {
    {"Version4",
     4,
     {{vpps_gmch_dpll_a, vpps_d & ~(1u << 28)},
      {vpps_gmch_dpll_a, vpps_d},
      {vpps_gmch_dpll_md_a, vpps_md},
      {vpps_gmch_dpll_a, vpps_d},
      {vpps_gmch_dpll_a, vpps_d},
      {vpps_gmch_dpll_a, vpps_d}}},
    {"Version3",
     3,
     {{vpps_gmch_dpll_a, vpps_d & ~(1u << 28)},
      {vpps_gmch_dpll_a, vpps_d},
      {vpps_gmch_dpll_a, vpps_d},
      {vpps_gmch_dpll_a, vpps_d},
      {vpps_gmch_dpll_a, vpps_d},
      {vpps_gmch_dpll_a, vpps_d}}},
};

class GmchPipePll : public PipeTestOn<vpps_g45>, public testing::WithParamInterface<vpps_gmch_case> {};

TEST_P(GmchPipePll, EnableAndDisableWrites)
{
    const vpps_gmch_case& c = GetParam();
    run_pipes([&](vyra_device* dev) {
        crtc_state* cs = crtc_state_new(crtc_of(dev, PIPE_A));
        ASSERT_NE(cs, nullptr);
        cs->cpu_transcoder = TRANSCODER_A;
        cs->dpll_hw_state.dpll = vpps_d;
        cs->dpll_hw_state.dpll_md = vpps_md;
        auto pll_writes = [&](size_t first) {
            std::vector<vpps_write> out;
            const auto& t = gpu().regs().trace();
            for (size_t i = first; i < t.size(); i++)
                if (t[i].offset == vpps_gmch_dpll_a || t[i].offset == vpps_gmch_dpll_md_a)
                    out.push_back({t[i].offset, t[i].value});
            return out;
        };
        const u8 ver = dev->__info.display.ver;
        dev->__info.display.ver = c.display_ver;
        gpu().regs().record_trace(true, true);
        size_t from = gpu().regs().trace().size();
        i9xx_pll_enable(crtc_of(dev, PIPE_A), cs);
        EXPECT_EQ(vpps_render(pll_writes(from)), vpps_render(c.enable));
        from = gpu().regs().trace().size();
        i9xx_pll_disable(cs);
        EXPECT_EQ(vpps_render(pll_writes(from)), vpps_render({{vpps_gmch_dpll_a, 1u << 28}}));
        dev->__info.display.ver = ver;
        kfree(cs);
    });
}

INSTANTIATE_TEST_SUITE_P(Versions, GmchPipePll, testing::ValuesIn(vpps_gmch_cases),
                         [](const testing::TestParamInfo<vpps_gmch_case>& i) { return std::string(i.param.name); });

}  // namespace
