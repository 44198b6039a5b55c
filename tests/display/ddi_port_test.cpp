// DDI ports: which buffer translation table a port takes for an output and
// link rate, drive levels from DP requests, the combo PHY's drive-level
// writes, SKYLAKE-family I_boost, the transcoder's DDI function value, the
// buffer and transport waits on a machine whose firmware lit DP on port B
// (and on one whose buffers never leave idle), clock routing on the Tiger
// Lake laptop and the readout of the firmware's port B.
#include "display_support.h"
#include "support/machine_variants.h"
#include "pipe_support.h"
#include "tc_port_support.h"

#include "gpu/gpu.h"
#include "host/machines.h"
#include "host/pci.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_buf_trans.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_dsi.h"
#include "drivers/gpu/drm/vyra/display/intel_tc.h"

#include "support/text_helpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace vmod;
using namespace display_test;

namespace {

// Registers from the hardware's side.
constexpr u32 ddi_buf_ctl_a = 0x64000;
constexpr u32 ddi_buf_ctl_b = 0x64100;
constexpr u32 ddi_buf_enable = 1u << 31;
constexpr u32 ddi_buf_idle = 1u << 7;
constexpr u32 ddi_buf_trans_b = 0x64e60;  // port B's rows: two words each
constexpr u32 dispio_bmu_cr0 = 0x6c00c;
constexpr u32 trans_a_func = 0x60400;
constexpr u32 trans_a_func2 = 0x60404;
constexpr u32 trans_a_dp_tp_ctl = 0x60540;
constexpr u32 trans_clk_sel_a = 0x46140;
constexpr u32 trans_clk_sel_edp = 0x46150;
constexpr u32 dpclka_cfgcr0 = 0x164280;
// Combo PHY B (TIGERLAKE).
constexpr u32 phy_b = 0x6c000;
constexpr u32 pcs_dw1_grp = phy_b + 0x604;
constexpr u32 cl_dw5 = phy_b + 0x14;
constexpr u32 tx_dw2_grp = phy_b + 0x688;
constexpr u32 tx_dw5_grp = phy_b + 0x694;
constexpr u32 tx_dw7_grp = phy_b + 0x69c;
constexpr u32 tx_dw4_ln(u32 lane) { return phy_b + 0x890 + 0x100 * lane; }

// A DDI port record as the output creation would make it.
struct ddi_test_port {
    digital_port dig_port{};
    char name[24] = {};
};

std::unique_ptr<ddi_test_port> new_ddi_port(vyra_device* dev, port port, intel_output_type type = INTEL_OUTPUT_DDI)
{
    auto p = std::make_unique<ddi_test_port>();
    intel_encoder* e = &p->dig_port.encoder;
    std::snprintf(p->name, sizeof p->name, "DDI %c", port_name(port));
    e->base.dev = &dev->drm;
    e->base.name = p->name;
    e->type = type;
    e->port = port;
    e->power_domain = intel_port_lanes_power_domain(port);
    p->dig_port.max_lane_count = 4;
    intel_ddi_pick_buf_trans_hook(e);
    return p;
}

// A state of pipe A for an output of one type.
crtc_state* ddi_state(vyra_device* dev, intel_output_type type, int port_clock, int lanes = 4)
{
    crtc_state* cs = crtc_state_new(crtc_of(dev, PIPE_A));
    cs->output_types = 1u << type;
    cs->port_clock = port_clock;
    cs->lane_count = static_cast<u8>(lanes);
    cs->pipe_bpp = 24;
    cs->cpu_transcoder = TRANSCODER_A;
    cs->master_transcoder = INVALID_TRANSCODER;
    cs->mst_master_transcoder = INVALID_TRANSCODER;
    return cs;
}

void ddi_state_free(vyra_device* dev, crtc_state* cs) { intel_crtc_state_destroy(&crtc_of(dev, PIPE_A)->base, &cs->uapi); }

// The machine file of the Tiger Lake laptop with port B a DP monitor the
// firmware lit, and its GPU configuration changed.
sim::machine_config tgl_dp_boot(const std::function<void(sim::gpu::gpu_config&)>& change = {})
{
    return named_machine_with_gpu("laptop-tgl", [&](sim::gpu::gpu_config& gc) {
        for (auto& o : gc.outputs)
            if (o.port == "B")
                o.kind = sim::gpu::output_kind::dp;
        gc.boot_display = "B";
        if (change)
            change(gc);
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// Buffer translation tables.

class DdiBufTrans : public DisplayTest {};

// Which table a port takes: row counts and HDMI default rows by platform,
// port, output and rate; eDP low swing on the SKYLAKE family shows its
// tenth row on ports A and E only; TIGERLAKE's HOBL table only up to
// 540000 and never after it failed.
TEST_F(DdiBufTrans, PlatformPortOutputAndRatePickTheTable)
{
    struct pick_case {
        const char* name;
        const device_info_record* info;
        vmod::port port_id;
        intel_output_type type;
        int clock;
        bool low_vswing;
        bool hobl;
        bool hobl_failed;
        int rows;
        int hdmi_default;  // -1: not an HDMI case
        bool is_hobl;
    };
    const pick_case cases[] = {
        {"SKL eDP low swing port B", &skylake_gt2_info, PORT_B, INTEL_OUTPUT_EDP, 270000, true, false, false, 9, -1, false},
        {"SKL eDP low swing port A", &skylake_gt2_info, PORT_A, INTEL_OUTPUT_EDP, 270000, true, false, false, 10, -1, false},
        {"SKL eDP low swing port E", &skylake_gt2_info, PORT_E, INTEL_OUTPUT_EDP, 270000, true, false, false, 10, -1, false},
        {"SKL DP", &skylake_gt2_info, PORT_B, INTEL_OUTPUT_DP, 540000, false, false, false, 9, -1, false},
        {"SKL HDMI", &skylake_gt2_info, PORT_B, INTEL_OUTPUT_HDMI, 148500, false, false, false, 11, 8, false},
        {"HSW analog", &haswell_gt2_info, PORT_E, INTEL_OUTPUT_ANALOG, 270000, false, false, false, 9, -1, false},
        {"HSW HDMI", &haswell_gt2_info, PORT_B, INTEL_OUTPUT_HDMI, 148500, false, false, false, 12, 6, false},
        {"BXT HDMI", &broxton_info, PORT_B, INTEL_OUTPUT_HDMI, 148500, false, false, false, 10, 9, false},
        {"ICL combo HDMI", &icelake_info, PORT_A, INTEL_OUTPUT_HDMI, 148500, false, false, false, 7, 6, false},
        {"ICL MG HDMI", &icelake_info, PORT_C, INTEL_OUTPUT_HDMI, 148500, false, false, false, 10, 9, false},
        {"TGL eDP 810000 with HOBL", &tigerlake_info, PORT_A, INTEL_OUTPUT_EDP, 810000, false, true, false, 10, -1, false},
        {"TGL eDP 540000 with HOBL", &tigerlake_info, PORT_A, INTEL_OUTPUT_EDP, 540000, false, true, false, 9, -1, true},
        {"TGL eDP 540000 after HOBL failed", &tigerlake_info, PORT_A, INTEL_OUTPUT_EDP, 540000, true, true, true, 10, -1,
         false},
        {"TGL Dekel DP", &tigerlake_info, PORT_D, INTEL_OUTPUT_DP, 540000, false, false, false, 10, -1, false},
        {"TGL Dekel HDMI", &tigerlake_info, PORT_D, INTEL_OUTPUT_HDMI, 148500, false, false, false, 10, 9, false},
        {"ADL-P combo HDMI", &alderlake_p_info, PORT_A, INTEL_OUTPUT_HDMI, 148500, false, false, false, 10, 9, false},
    };
    run_display([&] {
        for (const pick_case& c : cases) {
            SCOPED_TRACE(c.name);
            vyra_device* dev = new_display_device({c.info});
            ASSERT_NE(dev, nullptr);
            dev->vbt.edp.low_vswing = c.low_vswing;
            dev->vbt.edp.hobl = c.hobl;
            auto p = new_ddi_port(dev, c.port_id);
            p->dig_port.dp.hobl_disabled = c.hobl_failed;
            crtc_state cs{};
            cs.output_types = 1u << c.type;
            cs.port_clock = c.clock;
            int rows = -1;
            const intel_ddi_buf_trans* t = p->dig_port.encoder.buf_trans_table(&p->dig_port.encoder, &cs, &rows);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(rows, c.rows);
            EXPECT_EQ(intel_buf_trans_is_hobl_table(t), c.is_hobl);
            if (c.hdmi_default >= 0) {
                int def = -1;
                EXPECT_EQ(intel_ddi_hdmi_level_count(&p->dig_port.encoder, &cs, &def), c.rows);
                EXPECT_EQ(def, c.hdmi_default);
            }
            release_display_device();
        }
    });
}

// TIGERLAKE's combo DP rows differ across 270000: row 0's N scalar is
// 0x32 up to it and 0x35 above.
TEST_F(DdiBufTrans, TigerLakeDpRateBandChoosesTheRows)
{
    run_display([&] {
        vyra_device* dev = new_display_device({&tigerlake_info});
        ASSERT_NE(dev, nullptr);
        auto p = new_ddi_port(dev, PORT_B);
        crtc_state cs{};
        cs.output_types = 1u << INTEL_OUTPUT_DP;
        int rows = 0;
        cs.port_clock = 270000;
        EXPECT_EQ(p->dig_port.encoder.buf_trans_table(&p->dig_port.encoder, &cs, &rows)->entries[0].icl.n_scalar, 0x32);
        cs.port_clock = 540000;
        EXPECT_EQ(p->dig_port.encoder.buf_trans_table(&p->dig_port.encoder, &cs, &rows)->entries[0].icl.n_scalar, 0x35);
        release_display_device();
    });
}

// ---------------------------------------------------------------------------
// Drive levels from DP requests.

// Lane 0's request picks the row whose drive setting it is; a setting no
// row has warns and takes row 0. The highest swing is the swing of the DP
// table's last row: 2 with nine rows, 3 with ten.
TEST_F(DdiBufTrans, DpRequestsMapToRowsAndTheTableLimitsTheSwing)
{
    warnings_expected = true;
    run_display([&] {
        vyra_device* dev = new_display_device({&kabylake_gt2_info});
        ASSERT_NE(dev, nullptr);
        auto p = new_ddi_port(dev, PORT_B);
        intel_dp* dp = &p->dig_port.dp;
        const std::pair<u8, int> requests[] = {{0x00, 0}, {0x08, 1}, {0x0a, 8}, {0x03, 9}, {0x11, 6},
                                               {0x1b & 0x09, 5}, {0x04 | 0x01, 4}, {0x1a, 0}};
        for (auto [setting, row] : requests) {
            dp->drive_settings[0] = setting;
            EXPECT_EQ(intel_ddi_dp_level(dp), row) << "setting " << int(setting);
        }
        crtc_state cs{};
        cs.output_types = 1u << INTEL_OUTPUT_DP;
        cs.port_clock = 270000;
        EXPECT_EQ(intel_ddi_voltage_max_level(dp, &cs), 2) << "nine rows";
        EXPECT_EQ(intel_ddi_preemph_max_level(dp), 0x18);
        release_display_device();

        dev = new_display_device({&icelake_info});
        ASSERT_NE(dev, nullptr);
        auto q = new_ddi_port(dev, PORT_A);
        EXPECT_EQ(intel_ddi_voltage_max_level(&q->dig_port.dp, &cs), 3) << "ten rows";
        release_display_device();
    });
    EXPECT_EQ(count_of(board(), "Unsupported voltage swing/pre-emphasis level: 0x1a"), 1u) << board();
}

// ---------------------------------------------------------------------------
// On the Kaby Lake machine: the SKYLAKE-family table load and I_boost.

class DdiSkl : public DisplayTest {
protected:
    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }

    void run_powered(std::function<void(vyra_device*)> body)
    {
        run_with_crtcs(
            [&](vyra_device* dev) {
                ASSERT_EQ(intel_power_domains_init(dev), 0);
                vyra_test::display_power_init_hw(dev);
                gpu().regs().record_trace(true, true);
                body(dev);
                intel_power_domains_cleanup(dev);
            },
            {}, DRM_DBG_CAT_KMS);
    }
};

// A DP table load writes each row's two words; the drive level of a DP
// request sets the buffer's translation select and, from the row, the
// port's I_boost: a four-lane port A also gives it to port E, whose lanes
// it borrows.
TEST_F(DdiSkl, TableLoadAndIboostFollowTheRows)
{
    run_powered([&](vyra_device* dev) {
        auto b = new_ddi_port(dev, PORT_B);
        crtc_state* cs = ddi_state(dev, INTEL_OUTPUT_DP, 270000);
        size_t from = gpu().regs().trace().size();
        hsw_ddi_load_buf_trans_table(&b->dig_port.encoder, cs);
        std::vector<u32> row0 = writes_of(gpu().regs(), ddi_buf_trans_b, from);
        std::vector<u32> row8 = writes_of(gpu().regs(), ddi_buf_trans_b + 8 * 8 + 4, from);
        ASSERT_EQ(row0.size(), 1u);
        ASSERT_EQ(row8.size(), 1u);
        EXPECT_EQ(row0[0], 0x2016u) << "no VBT I_boost: no balance leg bit";
        EXPECT_EQ(row8[0], 0xc0u);

        // Row 3 (swing 0, pre-emphasis 3) carries I_boost 1.
        auto a = new_ddi_port(dev, PORT_A);
        a->dig_port.dp.drive_settings[0] = 0x18;
        from = gpu().regs().trace().size();
        hsw_ddi_signal_levels_apply(&a->dig_port.dp, cs);
        std::vector<u32> bmu = writes_of(gpu().regs(), dispio_bmu_cr0, from);
        ASSERT_EQ(bmu.size(), 2u) << "port A, then port E";
        EXPECT_EQ(bmu[1] & (7u << 8), 1u << 8) << "port A's balance leg";
        EXPECT_EQ(bmu[1] & (7u << 20), 1u << 20) << "port E's balance leg";
        EXPECT_EQ(bmu[1] & (1u << 23 | 1u << 27), 0u) << "neither leg disabled";
        std::vector<u32> buf = writes_of(gpu().regs(), ddi_buf_ctl_a, from);
        ASSERT_EQ(buf.size(), 1u);
        EXPECT_EQ(buf[0] >> 24 & 0xf, 3u) << "translation row 3";

        // Row 0 has none: the leg is disabled, port A alone with two lanes.
        a->dig_port.max_lane_count = 2;
        a->dig_port.dp.drive_settings[0] = 0;
        from = gpu().regs().trace().size();
        hsw_ddi_signal_levels_apply(&a->dig_port.dp, cs);
        bmu = writes_of(gpu().regs(), dispio_bmu_cr0, from);
        ASSERT_EQ(bmu.size(), 1u);
        EXPECT_EQ(bmu[0] & (1u << 23 | 7u << 8), 1u << 23);
        ddi_state_free(dev, cs);
    });
}

// ---------------------------------------------------------------------------
// On the Tiger Lake laptop.

class DdiTgl : public DisplayTest {
protected:
    sim::machine_config config() override { return tgl_laptop_with(""); }
    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }
    u32 reg(u32 offset) { return gpu().regs().get(offset); }

    void run_powered(std::function<void(vyra_device*)> body)
    {
        run_with_crtcs(
            [&](vyra_device* dev) {
                ASSERT_EQ(intel_power_domains_init(dev), 0);
                vyra_test::display_power_init_hw(dev);
                dev->cdclk.hw.ref = 38400;
                intel_dpll_mgr_init(dev);
                intel_dpll_update_ref_clocks(dev);
                gpu().regs().record_trace(true, true);
                body(dev);
                intel_power_domains_cleanup(dev);
            },
            {}, DRM_DBG_CAT_KMS);
    }

    // The driver's writes from trace index `from` on, of the offsets
    // inside [lo, hi).
    std::vector<std::pair<u32, u32>> writes_within(u32 lo, u32 hi, size_t from)
    {
        std::vector<std::pair<u32, u32>> out;
        const auto& t = gpu().regs().trace();
        for (size_t i = from; i < t.size(); i++)
            if (t[i].write && t[i].offset >= lo && t[i].offset < hi)
                out.emplace_back(t[i].offset, static_cast<u32>(t[i].value));
        return out;
    }
};

// A DP drive level on combo PHY B at 540000: the PHY's registers are
// written in the order the programming takes, with the load generator on
// lanes 1 to 3, the row's swing select, N scalar and cursor coefficients,
// and training switched off around the change. At 810000 no lane takes
// the load generator.
TEST_F(DdiTgl, ComboPhyDriveLevelWriteSequence)
{
    run_powered([&](vyra_device* dev) {
        auto b = new_ddi_port(dev, PORT_B);
        crtc_state* cs = ddi_state(dev, INTEL_OUTPUT_DP, 540000);
        for (u32 lane = 0; lane < 4; lane++)
            gpu().regs().set(tx_dw4_ln(lane), 0);
        size_t from = gpu().regs().trace().size();
        // Row 5 above 270000: swing 0xc, N scalar 0x63, cursor 0x34, post-cursor 1 0xb.
        icl_ddi_combo_signal_levels_apply(&b->dig_port.encoder, cs, 5);
        auto w = writes_within(phy_b, phy_b + 0x1000, from);
        std::vector<u32> order;
        for (auto [o, v] : w)
            order.push_back(o);
        const std::vector<u32> want_order = {pcs_dw1_grp, tx_dw4_ln(0), tx_dw4_ln(1), tx_dw4_ln(2), tx_dw4_ln(3),
                                             cl_dw5,      tx_dw5_grp,   tx_dw5_grp,   tx_dw2_grp,   tx_dw4_ln(0),
                                             tx_dw4_ln(1), tx_dw4_ln(2), tx_dw4_ln(3), tx_dw7_grp,  tx_dw5_grp};
        ASSERT_EQ(order, want_order);
        EXPECT_EQ(w[0].second & (1u << 26), 1u << 26) << "common keeper on for DP";
        EXPECT_EQ(w[1].second >> 31, 0u) << "lane 0: no load generator";
        for (int lane = 1; lane < 4; lane++)
            EXPECT_EQ(w[1 + lane].second >> 31, 1u) << "lane " << lane;
        EXPECT_EQ(w[5].second & 3u, 3u) << "suspend clock";
        EXPECT_EQ(w[6].second >> 31, 0u) << "training off";
        EXPECT_EQ(w[7].second & (3u << 29 | 7u << 18 | 7u << 3), 1u << 29 | 2u << 18 | 6u << 3);
        EXPECT_EQ(w[8].second & (1u << 15 | 7u << 11 | 0xffu), 1u << 15 | 4u << 11 | 0x98u);
        for (int lane = 0; lane < 4; lane++)
            EXPECT_EQ(w[9 + lane].second & 0x3ffffu, 0xbu << 12 | 0x34u) << "lane " << lane;
        EXPECT_EQ(w[9 + 1].second >> 31, 1u) << "the load generator bit stays";
        EXPECT_EQ(w[13].second >> 24 & 0x7f, 0x63u);
        EXPECT_EQ(w[14].second >> 31, 1u) << "training on again";

        cs->port_clock = 810000;
        from = gpu().regs().trace().size();
        icl_ddi_combo_signal_levels_apply(&b->dig_port.encoder, cs, 5);
        w = writes_within(phy_b + 0x890, phy_b + 0xc00, from);
        ASSERT_GE(w.size(), 4u);
        for (int lane = 0; lane < 4; lane++)
            EXPECT_EQ(w[lane].second >> 31, 0u) << "lane " << lane;
        ddi_state_free(dev, cs);
    });
}

// DG2's DP link hooks drive its Synopsys PHYs: lane 0's request becomes
// the TX equalisation value of its row (levels 0 to 9: 0x680000 ..
// 0xF80000) on all four lanes of the port's PHY. The Tiger Lake machine's
// device stands in for a DG2 (no machine carries one): the hook is chosen
// by platform, the writes only land in the register file.
TEST_F(DdiTgl, Dg2SignalLevelsProgramTheSynopsysPhyEqualisation)
{
    constexpr u32 tx_eq_phy_b = 0x168300 + 0x1000;  // lane n at + 0x10 n
    run_powered([&](vyra_device* dev) {
        const runtime_info_record runtime = dev->__runtime;
        for (auto& word : dev->__runtime.platform_mask)
            word = 0;
        dev->__runtime.platform_mask[intel_platform_mask_word(INTEL_DG2)] = intel_platform_mask_bit(INTEL_DG2);
        auto b = new_ddi_port(dev, PORT_B);
        intel_dp* dp = &b->dig_port.dp;
        intel_ddi_set_dp_link_hooks(&b->dig_port);
        ASSERT_NE(dp->signal_levels_set, nullptr);
        crtc_state* cs = ddi_state(dev, INTEL_OUTPUT_DP, 270000);
        const std::pair<u8, u32> requests[] = {{0x00, 0x680000}, {0x09, 0xB02000}, {0x03, 0xF80000}};
        for (auto [setting, value] : requests) {
            dp->drive_settings[0] = setting;
            size_t from = gpu().regs().trace().size();
            dp->signal_levels_set(dp, cs);
            std::vector<std::pair<u32, u32>> want;
            for (u32 lane = 0; lane < 4; lane++)
                want.emplace_back(tx_eq_phy_b + 0x10 * lane, value);
            EXPECT_EQ(writes_within(0, ~0u, from), want) << "setting " << int(setting);
        }
        ddi_state_free(dev, cs);
        dev->__runtime = runtime;
    });
}

// The DDI function value of each output kind, and the port select of
// display versions 11 and 12 (port TC1: 4 in bits 30..27 on 12, 3 in bits
// 30..28 on 11).
TEST_F(DdiTgl, TranscoderFunctionValues)
{
    struct func_case {
        const char* name;
        u32 display_ver;
        vmod::port port_id;
        std::function<void(crtc_state*)> set;
        u32 want;
    };
    constexpr u32 enable = 1u << 31;
    const func_case cases[] = {
        {"HDMI 594 MHz scrambled", 12, PORT_B,
         [](crtc_state* cs) {
             cs->output_types = 1u << INTEL_OUTPUT_HDMI;
             cs->has_hdmi_sink = true;
             cs->hdmi_scrambling = true;
             cs->hdmi_high_tmds_clock_ratio = true;
             cs->hw.adjusted_mode.flags = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC;
         },
         enable | 2u << 27 | 0u << 24 | 3u << 16 | 1u << 4 | 1u << 0},
        {"DVI at 12 bits", 12, PORT_B,
         [](crtc_state* cs) {
             cs->output_types = 1u << INTEL_OUTPUT_HDMI;
             cs->pipe_bpp = 36;
         },
         enable | 2u << 27 | 1u << 24 | 3u << 20},
        {"DP TC1 on 12", 12, PORT_D, [](crtc_state* cs) { cs->pipe_bpp = 30; },
         enable | 4u << 27 | 2u << 24 | 1u << 20 | 3u << 1},
        {"DP TC1 on 11", 11, PORT_D, [](crtc_state* cs) { cs->pipe_bpp = 18; },
         enable | 3u << 28 | 2u << 24 | 2u << 20 | 3u << 1},
        {"MST stream of master B", 12, PORT_D,
         [](crtc_state* cs) {
             cs->output_types = 1u << INTEL_OUTPUT_DP_MST;
             cs->mst_master_transcoder = TRANSCODER_B;
             cs->lane_count = 2;
         },
         enable | 4u << 27 | 3u << 24 | 1u << 10 | 1u << 1},
        {"eDP transcoder, panel fitter forced", 9, PORT_A,
         [](crtc_state* cs) {
             cs->output_types = 1u << INTEL_OUTPUT_EDP;
             cs->cpu_transcoder = TRANSCODER_EDP;
             cs->pch_pfit.force_thru = true;
         },
         enable | 2u << 24 | 4u << 12 | 3u << 1},
        {"eDP transcoder on pipe A", 9, PORT_A,
         [](crtc_state* cs) {
             cs->output_types = 1u << INTEL_OUTPUT_EDP;
             cs->cpu_transcoder = TRANSCODER_EDP;
         },
         enable | 2u << 24 | 3u << 1},
        {"analog over FDI with port sync to eDP", 8, PORT_E,
         [](crtc_state* cs) {
             cs->output_types = 1u << INTEL_OUTPUT_ANALOG;
             cs->fdi_lanes = 2;
             cs->master_transcoder = TRANSCODER_EDP;
         },
         enable | 4u << 28 | 4u << 24 | 1u << 1 | 1u << 15},
        {"port sync to B on 9", 9, PORT_C, [](crtc_state* cs) { cs->master_transcoder = TRANSCODER_B; },
         enable | 2u << 28 | 2u << 24 | 3u << 1 | 1u << 15 | 2u << 18},
    };
    run_powered([&](vyra_device* dev) {
        const u32 ver = dev->__info.display.ver;
        for (const func_case& c : cases) {
            SCOPED_TRACE(c.name);
            dev->__info.display.ver = static_cast<u8>(c.display_ver);
            auto p = new_ddi_port(dev, c.port_id);
            crtc_state* cs = ddi_state(dev, INTEL_OUTPUT_DP, 270000);
            c.set(cs);
            EXPECT_EQ(intel_ddi_transcoder_func_value(&p->dig_port.encoder, cs), c.want)
                << std::hex << intel_ddi_transcoder_func_value(&p->dig_port.encoder, cs);
            ddi_state_free(dev, cs);
        }
        dev->__info.display.ver = static_cast<u8>(ver);
    });
}

// Enable writes the second control before the function, disable clears it
// first and keeps bits 23..0 of the function; the clock select routes port
// B to transcoder A and is never written for the eDP transcoder.
TEST_F(DdiTgl, FunctionAndClockSelectWrites)
{
    run_powered([&](vyra_device* dev) {
        auto b = new_ddi_port(dev, PORT_B);
        crtc_state* cs = ddi_state(dev, INTEL_OUTPUT_DP, 270000);
        cs->master_transcoder = TRANSCODER_C;
        size_t from = gpu().regs().trace().size();
        intel_ddi_transcoder_clock_select(&b->dig_port.encoder, cs);
        intel_ddi_transcoder_func_enable(&b->dig_port.encoder, cs);
        auto w = writes_within(trans_a_func, trans_a_func2 + 4, from);
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0], std::make_pair(trans_a_func2, 0x10u | 3u)) << "port sync to C";
        EXPECT_EQ(w[1].first, trans_a_func);
        EXPECT_EQ(w[1].second & 0xff000000u, 0x80000000u | 2u << 27 | 2u << 24);
        EXPECT_EQ(writes_of(gpu().regs(), trans_clk_sel_a, from), std::vector<u32>{2u << 28});

        from = gpu().regs().trace().size();
        intel_ddi_transcoder_func_disable(cs);
        w = writes_within(trans_a_func, trans_a_func2 + 4, from);
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0], std::make_pair(trans_a_func2, 0u));
        EXPECT_EQ(w[1].second, reg(trans_a_func));
        EXPECT_EQ(w[1].second & 0xff000000u, 0u) << "port select and mode cleared";
        EXPECT_EQ(w[1].second & 0x00ffffffu, 3u << 1) << "the lane count stays";

        cs->cpu_transcoder = TRANSCODER_EDP;
        from = gpu().regs().trace().size();
        intel_ddi_transcoder_clock_select(&b->dig_port.encoder, cs);
        intel_ddi_transcoder_clock_deselect(cs);
        EXPECT_FALSE(touched_since(gpu().regs(), trans_clk_sel_edp, from));
        EXPECT_EQ(writes_within(0x46140, 0x46160, from).size(), 0u);
        ddi_state_free(dev, cs);
    });
}

// Combo PHY B's clock: routing DPLL 1 sets its select field, then clears
// its clock-off bit; routing it again writes nothing; gating sets the bit.
// A port found with an ungated clock and no pipe is gated with a notice.
TEST_F(DdiTgl, ComboClockRoutingWritesOnlyChanges)
{
    run_powered([&](vyra_device* dev) {
        auto b = new_ddi_port(dev, PORT_B);
        intel_ddi_pick_clock_hooks(&b->dig_port.encoder);
        intel_encoder* e = &b->dig_port.encoder;
        crtc_state* cs = ddi_state(dev, INTEL_OUTPUT_DP, 270000);
        cs->shared_dpll = intel_shared_dpll_from_id(dev, 1);
        ASSERT_NE(cs->shared_dpll, nullptr);
        gpu().regs().set(dpclka_cfgcr0, reg(dpclka_cfgcr0) | 1u << 11);
        const u32 before = reg(dpclka_cfgcr0);
        EXPECT_FALSE(e->clock_is_on(e));

        size_t from = gpu().regs().trace().size();
        e->clock_on(e, cs);
        std::vector<u32> w = writes_of(gpu().regs(), dpclka_cfgcr0, from);
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0], (before & ~(3u << 2)) | 1u << 2);
        EXPECT_EQ(w[1], w[0] & ~(1u << 11));
        EXPECT_TRUE(e->clock_is_on(e));

        from = gpu().regs().trace().size();
        e->clock_on(e, cs);
        EXPECT_TRUE(writes_of(gpu().regs(), dpclka_cfgcr0, from).empty());

        // No pipe, buffer off: the readout gates the clock.
        intel_ddi_gate_unused_clocks(e);
        EXPECT_TRUE(reg(dpclka_cfgcr0) & 1u << 11);
        EXPECT_TRUE(board_has("[ENCODER:0:DDI B] is disabled/in DSI mode with an ungated DDI clock, gate it"))
            << board();
        ddi_state_free(dev, cs);
    });
}

// A DSI output found with an ungated DDI clock is gated at load, unless
// another encoder sits on one of its ports: a dual link on A and B shares
// port B with DDI B, so the readout warns and leaves the clock alone.
TEST_F(DdiTgl, DsiClockGateChecksEveryPortOfTheLink)
{
    warnings_expected = true;
    static int gated;
    struct dsi_case {
        const char* name;
        u16 ports;
        bool warned;
        int gated;
    };
    const dsi_case cases[] = {
        {"single link on A", 1u << PORT_A, false, 1},
        {"dual link on A and B", 1u << PORT_A | 1u << PORT_B, true, 0},
    };
    const char* warning = "drm_WARN_ON(port_mask & ((((1UL))) << (other_encoder->port)))";
    const char* notice = ":DSI A] is disabled/in DSI mode with an ungated DDI clock, gate it";
    for (const dsi_case& c : cases) {
        SCOPED_TRACE(c.name);
        gated = 0;
        const size_t warnings = count_of(board(), warning);
        const size_t notices = count_of(board(), notice);
        run_powered([&](vyra_device* dev) {
            static const drm_kms_encoder_funcs funcs{};
            void* rec = drmm_encoder_new(&dev->drm, sizeof(intel_dsi), offsetof(intel_dsi, base.base), &funcs,
                                         DRM_MODE_ENCODER_DSI, "DSI A");
            ASSERT_FALSE(IS_ERR(rec));
            auto* dsi = static_cast<intel_dsi*>(rec);
            dsi->base.type = INTEL_OUTPUT_DSI;
            dsi->base.port = PORT_A;
            dsi->ports = c.ports;
            dsi->base.clock_is_on = [](intel_encoder*) { return true; };
            dsi->base.clock_off = [](intel_encoder*) { gated++; };
            ASSERT_NE(port_record(dev, INTEL_OUTPUT_DDI, PORT_B, "DDI"), nullptr);

            intel_ddi_gate_unused_clocks(&dsi->base);
            EXPECT_EQ(gated, c.gated);
        });
        EXPECT_EQ(count_of(board(), warning) - warnings, c.warned ? 1u : 0u) << board();
        EXPECT_EQ(count_of(board(), notice) - notices, static_cast<size_t>(c.gated)) << board();
    }
}

// The routing registers where the families keep them.
TEST(DdiClockRegisters, FamiliesPlaceTheirFieldsAndGates)
{
    EXPECT_EQ(ADLS_DPCLKA_CFGCR(3).offset, 0x1642bcu);
    EXPECT_EQ(DPCLKA_CFGCR0_DDI_CLK_SEL_BITS << ADLS_DPCLKA_CFGCR_DDI_CLK_SEL_SHIFT(3), 0x3u);
    EXPECT_EQ(ICL_DPCLKA_CFGCR0_DDI_CLK_OFF(3), 1u << 4);
    EXPECT_EQ(DPCLKA_CFGCR0_DDI_CLK_SEL_BITS << RKL_DPCLKA_CFGCR0_DDI_CLK_SEL_SHIFT(3), 3u << 27);
    EXPECT_EQ(RKL_DPCLKA_CFGCR0_DDI_CLK_OFF(3), 1u << 13);
    EXPECT_EQ(ICL_DPCLKA_CFGCR0_TC_CLK_OFF(3), 1u << 21);
    EXPECT_EQ(ICL_DPCLKA_CFGCR0_TC_CLK_OFF(2), 1u << 14);
    EXPECT_EQ(DG1_DPCLKA_CFGCR0(2).offset, 0x16c280u);
}

// ---------------------------------------------------------------------------
// The firmware's DP link on port B of the Tiger Lake laptop.

class DdiTglBoot : public DdiTgl {
protected:
    sim::machine_config config() override { return tgl_dp_boot(change_); }
    std::function<void(sim::gpu::gpu_config&)> change_;
};

// The readout finds port B feeding pipe A in SST mode and rebuilds the
// link: the PLL routed to PHY B and its clock, four lanes, 24 bits a pixel,
// the firmware's M/N and the mode's pixel clock.
TEST_F(DdiTglBoot, ReadoutRebuildsTheFirmwareLink)
{
    run_powered([&](vyra_device* dev) {
        auto b = new_ddi_port(dev, PORT_B);
        intel_ddi_pick_clock_hooks(&b->dig_port.encoder);
        intel_encoder* e = &b->dig_port.encoder;
        vmod::pipe fed = INVALID_PIPE;
        ASSERT_TRUE(intel_ddi_read_hw_state(e, &fed)) << board();
        EXPECT_EQ(fed, PIPE_A);

        crtc_state* cs = crtc_state_new(crtc_of(dev, PIPE_A));
        cs->cpu_transcoder = TRANSCODER_A;
        e->read_config(e, cs);
        ASSERT_NE(cs->shared_dpll, nullptr);
        EXPECT_EQ(cs->port_clock, 162000) << "the lowest rate that carries 1080p on four lanes";
        EXPECT_EQ(cs->lane_count, 4);
        EXPECT_EQ(cs->pipe_bpp, 24);
        EXPECT_EQ(cs->output_types, 1u << INTEL_OUTPUT_DP);
        EXPECT_EQ(cs->dp_m_n.link_n, 0x80000u);
        EXPECT_EQ(cs->dp_m_n.gmch_n, 0x800000u);
        EXPECT_EQ(cs->dp_m_n.tu, 64u);
        EXPECT_EQ(cs->dp_m_n.link_m, (148500ull * 0x80000 + 81000) / 162000);
        EXPECT_NEAR(cs->hw.adjusted_mode.crtc_clock, 148500, 1);
        EXPECT_EQ(cs->master_transcoder, INVALID_TRANSCODER);
        EXPECT_FALSE(cs->fec_enable);
        intel_crtc_state_destroy(&crtc_of(dev, PIPE_A)->base, &cs->uapi);
    });
}

// Retraining the lit link: the transport is stopped and the buffer goes
// idle in time, then the buffer is enabled again and leaves idle in time;
// the idle patterns are confirmed; pattern 4 and "off" select transport
// values 5 and 3.
TEST_F(DdiTglBoot, BufferAndTransportWaitsPass)
{
    run_powered([&](vyra_device* dev) {
        auto b = new_ddi_port(dev, PORT_B);
        crtc_state* cs = ddi_state(dev, INTEL_OUTPUT_DP, 162000);
        intel_dp* dp = &b->dig_port.dp;
        dp->dpcd[0] = 0x12;
        dp->dpcd[2] = 0x84;
        intel_ddi_dp_buf_ctl_prepare(&b->dig_port.encoder, 162000, 4);
        EXPECT_EQ(dp->port_reg_value, ddi_buf_enable | 3u << 1);
        intel_ddi_link_retrain_prepare(dp, cs);
        EXPECT_EQ(reg(trans_a_dp_tp_ctl), 1u << 31 | 1u << 18) << "pattern 1, enhanced framing";
        EXPECT_FALSE(gpu().regs().get(ddi_buf_ctl_b) & ddi_buf_idle);
        intel_ddi_link_train_pattern_set(dp, cs, 7);
        EXPECT_EQ(reg(trans_a_dp_tp_ctl) >> 8 & 7, 5u);
        intel_ddi_link_train_pattern_set(dp, cs, 0);
        EXPECT_EQ(reg(trans_a_dp_tp_ctl) >> 8 & 7, 3u);
        intel_ddi_link_train_idle(dp, cs);
        EXPECT_EQ(reg(trans_a_dp_tp_ctl) >> 8 & 7, 2u);
        intel_ddi_buf_disable(&b->dig_port.encoder, cs);
        EXPECT_EQ(reg(ddi_buf_ctl_b) & ddi_buf_enable, 0u);
        EXPECT_EQ(reg(trans_a_dp_tp_ctl) & (1u << 31 | 7u << 8), 0u);
        ddi_state_free(dev, cs);
    });
    EXPECT_FALSE(board_has("*ERROR*")) << board();
}

class DdiTglStuckBuffers : public DdiTglBoot {
protected:
    void SetUp() override
    {
        change_ = [](sim::gpu::gpu_config& g) { g.display.ddi_buf_stuck_idle = true; };
        DdiTglBoot::SetUp();
    }
};

// Buffers that never leave idle: the active wait times out with its error,
// so do the idle patterns; the sequence goes on.
TEST_F(DdiTglStuckBuffers, ActiveWaitTimesOut)
{
    run_powered([&](vyra_device* dev) {
        auto b = new_ddi_port(dev, PORT_B);
        crtc_state* cs = ddi_state(dev, INTEL_OUTPUT_DP, 162000);
        intel_dp* dp = &b->dig_port.dp;
        intel_ddi_dp_buf_ctl_prepare(&b->dig_port.encoder, 162000, 4);
        intel_ddi_link_retrain_prepare(dp, cs);
        EXPECT_EQ(reg(ddi_buf_ctl_b) & ddi_buf_enable, ddi_buf_enable) << "the sequence went on";
        intel_ddi_link_train_idle(dp, cs);
        ddi_state_free(dev, cs);
    });
    EXPECT_EQ(count_of(board(), "[drm] *ERROR* Timeout waiting for DDI BUF B to get active"), 1u) << board();
    EXPECT_EQ(count_of(board(), "[drm] *ERROR* Timed out waiting for DP idle patterns"), 1u) << board();
}

class DdiTglSlowBuffers : public DdiTglBoot {
protected:
    void SetUp() override
    {
        change_ = [](sim::gpu::gpu_config& g) { g.display.ddi_buf_ns = 1'000'000; };
        DdiTglBoot::SetUp();
    }
};

// A buffer that takes a millisecond to go idle misses the 8 us idle wait.
TEST_F(DdiTglSlowBuffers, IdleWaitTimesOut)
{
    run_powered([&](vyra_device* dev) {
        auto b = new_ddi_port(dev, PORT_B);
        crtc_state* cs = ddi_state(dev, INTEL_OUTPUT_DP, 162000);
        intel_ddi_buf_disable(&b->dig_port.encoder, cs);
        EXPECT_EQ(reg(ddi_buf_ctl_b) & ddi_buf_enable, 0u);
        ddi_state_free(dev, cs);
    });
    EXPECT_EQ(count_of(board(), "[drm] *ERROR* Timeout waiting for DDI BUF B to get idle"), 1u) << board();
}

// ---------------------------------------------------------------------------
// Type-C port D (Type-C port 1) in DP alternate mode, pin assignment C.

class DdiTglTypeC : public DdiTgl {};

// The lane mode of both lane pairs goes through the DKL window of each
// pair: x2 for four lanes, x1 for one; a drive level writes each pair's
// swing, de-emphasis and pre-shoot behind its window.
TEST_F(DdiTglTypeC, LaneModeAndDriveLevelGoThroughTheWindows)
{
    constexpr u32 window_select = 0x1010a0;
    constexpr u32 dkl_dp_mode = 0x1680a0;
    constexpr u32 dkl_dpcntl0 = 0x1682c0;
    constexpr u32 dkl_dpcntl1 = 0x1682c4;
    constexpr u32 dkl_lane_sus = 0x168d00;
    run_powered([&](vyra_device* dev) {
        auto d = new_ddi_port(dev, PORT_D);
        d->dig_port.aux_channel = AUX_CH_A + (PORT_D - PORT_A);
        intel_tc_port_setup(&d->dig_port, false);
        intel_tc_link_acquire(&d->dig_port, 4);
        ASSERT_EQ(d->dig_port.tc_mode, TC_PORT_DP_ALT) << board();
        ASSERT_EQ(intel_tc_pin_assignment(&d->dig_port), 0x3u);
        const intel_wakeref_t cold = intel_display_power_acquire(dev, power_domain::TC_COLD_OFF);

        auto window_writes = [&](size_t from) {
            std::vector<std::pair<u32, u32>> out;
            const auto& t = gpu().regs().trace();
            for (size_t i = from; i < t.size(); i++)
                if (t[i].write && (t[i].offset == window_select || (t[i].offset >= 0x168000 && t[i].offset < 0x169000)))
                    out.emplace_back(t[i].offset, static_cast<u32>(t[i].value));
            return out;
        };
        const std::pair<int, u32> lane_cases[] = {{4, 1u << 7}, {1, 1u << 6}};
        for (auto [lanes, mode] : lane_cases) {
            size_t from = gpu().regs().trace().size();
            intel_ddi_tc_dp_mode_program(&d->dig_port, lanes);
            auto w = window_writes(from);
            std::vector<std::pair<u32, u32>> writes;
            for (auto [o, v] : w)
                if (o == dkl_dp_mode)
                    writes.emplace_back(o, v & 0xc0u);
            EXPECT_EQ(writes, (std::vector<std::pair<u32, u32>>{{dkl_dp_mode, mode}, {dkl_dp_mode, mode}}))
                << lanes << " lanes";
            ASSERT_GE(w.size(), 6u);
            EXPECT_EQ(w[w.size() - 4], std::make_pair(window_select, 0u)) << "pair 0's window, then its write";
            EXPECT_EQ(w[w.size() - 2], std::make_pair(window_select, 1u)) << "pair 1's window, then its write";
        }

        crtc_state* cs = ddi_state(dev, INTEL_OUTPUT_DP, 540000);
        size_t from = gpu().regs().trace().size();
        // Row 1 above 270000: swing 5, pre-shoot 0, de-emphasis 5.
        tgl_ddi_dkl_signal_levels_apply(&d->dig_port.encoder, cs, 1);
        auto w = window_writes(from);
        ASSERT_EQ(w.size(), 10u);
        for (u32 pair = 0; pair < 2; pair++) {
            SCOPED_TRACE(pair);
            EXPECT_EQ(w[5 * pair], std::make_pair(window_select, pair));
            EXPECT_EQ(w[5 * pair + 1], std::make_pair(dkl_lane_sus, 0u));
            EXPECT_EQ(w[5 * pair + 2].first, dkl_dpcntl0);
            EXPECT_EQ(w[5 * pair + 2].second & 0x3ff07u, 0x505u);
            EXPECT_EQ(w[5 * pair + 3].first, dkl_dpcntl1);
            EXPECT_EQ(w[5 * pair + 3].second & 0x3ff07u, 0x505u);
            EXPECT_EQ(w[5 * pair + 4].second & 4u, 0u) << "no 20-bit mode";
        }
        ddi_state_free(dev, cs);
        intel_display_power_release(dev, power_domain::TC_COLD_OFF, cold);
        intel_tc_link_release(&d->dig_port);
    });
}
