// Variable refresh on a whole Tiger Lake laptop: the eDP panel's EDID
// gives a refresh range and its DPCD says it ignores the MSA timings. A
// commit that asks for VRR on the panel's CRTC programs the transcoder's
// VRR registers when the range is wide enough, the readout gives back what
// was programmed, and the panel keeps its picture; a range of 10 Hz leaves
// VRR off.
#include "road_support.h"
#include "support/loaded_device.h"
#include "support/module_loader.h"
#include "support/text_helpers.h"

#include "gpu/edid.h"
#include "gpu/gpu.h"
#include "gpu/monitors.h"

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_vrr.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_lock.h>
#include <vantu/pci.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Virtual time given to the desktop twice: after the load, so that the panel has a CRTC before the
// commit asks for one, and after the commit, before registers, picture and board are judged.
constexpr unsigned long long vrr_settle_ns = 3'000'000'000ull;
// Register block of transcoder index 0; the others follow at the stride, so index 1 starts at
// 0x61000.
constexpr vmod::u32 vrr_trans_a = 0x60000;
constexpr vmod::u32 vrr_trans_stride = 0x1000;

struct vrr_case {
    const char* name;
    vmod::u8 max_hz;  // the range is 40 Hz to this
    // Expected both of the capability check before the commit and of the committed state's VRR
    // flag. When false, the VMIN, VMAX and flipline columns are not compared, so their zeros claim
    // nothing about the hardware.
    bool enabled;
    // Expected registers (minus one where the hardware says so).
    vmod::u32 vmin_reg, vmax_reg, flipline_reg, ctl;
};

// The panel: 1920x1080, 138.65 MHz, htotal 2080, vtotal 1111. At 40 to
// 60 Hz: vmin = max(ceil(138650000 / (2080 x 60)) = 1111, 1111) = 1111,
// vmax = 138650000 / (2080 x 40) = 1666; the state keeps vmin - 1 = 1110;
// pipeline full = 1110 - 1080 - 5 = 25.
const vrr_case vrr_cases[] = {
    {"WideRange", 60, true, 1109, 1665, 1110, 0xe0000000u | 25u << 3 | 1u},
    {"TenHertz", 50, false, 0, 0, 0, 0},
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const vrr_case& c, std::ostream* os) { *os << c.name; }

std::vector<vmod::u8> vrr_monitor_edid(vmod::u8 max_hz)
{
    // The blanking adds up to the totals the table relies on: 1920 + 48 + 32 + 80 = 2080 and 1080
    // + 3 + 5 + 23 = 1111. Changing any of them changes the expected registers too.
    sim::gpu::vbt_timing t = sim::gpu::edid_timing(138650, 1920, 48, 32, 80, 1080, 3, 5, 23, false, true, 294, 165);
    sim::gpu::edid_base b;
    b.width_cm = 29;
    b.height_cm = 17;
    // The range descriptor carries the case's 40 Hz to max_hz. The detailed timing stays the same
    // in both cases, so the range is the one thing that differs between them.
    b.descriptors = {sim::gpu::edid_detailed(t), sim::gpu::edid_name_descriptor("QSIM VRR"),
                     sim::gpu::edid_range_descriptor(40, max_hz, 30, 160, 25)};
    return sim::gpu::edid_base_block(b);
}

// The connector of the eDP panel on port A.
vmod::drm_kms_connector* vrr_connector(vmod::vyra_device* dev)
{
    for (vmod::drm_kms_connector* c :
         vmod::drm_list_entries(&dev->drm.mode_config.connector_list, &vmod::drm_kms_connector::head)) {
        vmod::driver_connector* dc = vmod::to_driver_connector(c);
        // A connector may have no encoder attached, so that is tested before the port. Type 14 is
        // DRM's number for eDP.
        if (dc->encoder && dc->encoder->port == vmod::PORT_A && c->connector_type == 14)
            return c;
    }
    return nullptr;
}

class VrrRoundTrip : public ::testing::TestWithParam<vrr_case> {};

}  // namespace

TEST_P(VrrRoundTrip, CommitProgramsTheTranscoderAndReadoutGivesItBack)
{
    const vrr_case& c = GetParam();
    auto cfg = sim::named_machine("laptop-tgl");
    ASSERT_TRUE(cfg.has_value());
    // Taken by reference, so that the assignment at the end of the loop body puts the rebuilt GPU
    // into the machine's configuration.
    for (std::shared_ptr<sim::pci_function>& f : cfg->pci) {
        auto gpu = std::dynamic_pointer_cast<sim::gpu::intel_gpu>(f);
        if (!gpu)
            continue;
        // A copy of the configuration is edited and a new GPU built from it. This must be done
        // before the machine is constructed from cfg.
        sim::gpu::gpu_config g = gpu->config();
        for (sim::gpu::output_config& o : g.outputs) {
            if (o.port != "A")
                continue;
            o.edid = vrr_monitor_edid(c.max_hz);
            sim::dp_sink_config sink;
            // The sink gets the same EDID as the output, so that both descriptions of the panel
            // agree on the range.
            sink.edid = o.edid;
            sink.dpcd[0x007] = {0x40};  // MSA timing parameters ignored
            o.sink = sink;
        }
        f = std::make_shared<sim::gpu::intel_gpu>(g);
    }
    sim::machine m(*cfg);
    sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
    ASSERT_NE(gpu, nullptr);
    ASSERT_TRUE(m.run([&] { (void)call_module_entry(nullptr); }, "loader").ok);
    ASSERT_TRUE(m.run_for(vrr_settle_ns).ok);

    // These outlive the machine thread because the checks come after more virtual time has passed.
    // An ASSERT inside the lambda leaves just the lambda; the -1 then stops the test further down,
    // before a register address is computed from it.
    int transcoder = -1;
    bool capable = false;
    vmod::crtc_state readout{};
    bool state_enable = false;
    vmod::u16 state_vmin = 0, state_vmax = 0, state_flipline = 0;
    ASSERT_TRUE(m.run([&] {
                     vmod::vyra_device* dev = loaded_vyra_device();
                     ASSERT_NE(dev, nullptr);
                     vmod::drm_kms_connector* conn = vrr_connector(dev);
                     ASSERT_NE(conn, nullptr);
                     capable = vmod::intel_vrr_capable(conn);
                     vmod::drm_kms_crtc* crtc = conn->state->crtc;
                     ASSERT_NE(crtc, nullptr) << "the desktop lights the panel";
                     // The callback builds a fresh atomic state on each call, so a repeated
                     // attempt after a lock backoff starts with nothing left from the one before.
                     int ret = vmod::drm_modeset_run_with_backoff(0, [&](vmod::drm_kms_acquire_ctx* ctx) {
                         vmod::drm_kms_atomic_state* state = vmod::drm_atomic_state_create(&dev->drm);
                         // -12 is -ENOMEM.
                         if (!state)
                             return -12;
                         // Must be set before the CRTC state is fetched, since the fetch takes the
                         // CRTC's lock through this context.
                         state->acquire_ctx = ctx;
                         vmod::drm_kms_crtc_state* cs = vmod::drm_atomic_fetch_crtc_state(state, crtc);
                         int err = vmod::IS_ERR(cs) ? static_cast<int>(vmod::PTR_ERR(cs)) : 0;
                         if (!err) {
                             cs->vrr_requested = 1;
                             err = vmod::drm_atomic_commit_blocking(state);
                         }
                         // Drops the reference from the creation on success and on failure alike.
                         vmod::drm_atomic_state_put(state);
                         return err;
                     });
                     EXPECT_EQ(ret, 0);
                     const vmod::crtc_state* now = vmod::to_crtc_state(crtc->state);
                     transcoder = now->cpu_transcoder;
                     state_enable = now->vrr.enable;
                     state_vmin = now->vrr.vmin;
                     state_vmax = now->vrr.vmax;
                     state_flipline = now->vrr.flipline;
                     // The readout starts zeroed and is given just the CRTC and the transcoder, so
                     // VRR values found in it later come from the read and not from the committed
                     // state.
                     readout.uapi.crtc = crtc;
                     readout.cpu_transcoder = now->cpu_transcoder;
                     vmod::intel_vrr_read_config(vmod::to_intel_crtc(crtc), &readout);
                 }, "vrr-commit").ok);
    ASSERT_TRUE(m.run_for(vrr_settle_ns).ok);

    EXPECT_EQ(capable, c.enabled);
    EXPECT_EQ(state_enable, c.enabled);
    ASSERT_GE(transcoder, 0);
    const vmod::u32 base = vrr_trans_a + vrr_trans_stride * static_cast<vmod::u32>(transcoder);
    // For WideRange this is 0xe0000000 | 200 | 1 = 0xe00000c9; for TenHertz the whole register
    // must be 0.
    EXPECT_EQ(gpu->regs().get(base + 0x420), c.ctl);
    if (c.enabled) {
        EXPECT_EQ(gpu->regs().get(base + 0x434), c.vmin_reg);
        EXPECT_EQ(gpu->regs().get(base + 0x424), c.vmax_reg);
        EXPECT_EQ(gpu->regs().get(base + 0x438), c.flipline_reg);
        EXPECT_EQ(gpu->regs().get(base + 0xa70) & 0x80000000u, 0x80000000u) << "push enabled";
    }
    EXPECT_EQ(readout.vrr.enable, state_enable);
    if (c.enabled) {
        // Compared with the state, not with the table: the state holds a vmin of 1110 where the
        // register holds 1109, so the readout has to add back the one that programming took off.
        EXPECT_EQ(readout.vrr.vmin, state_vmin);
        EXPECT_EQ(readout.vrr.vmax, state_vmax);
        EXPECT_EQ(readout.vrr.flipline, state_flipline);
    }
    EXPECT_TRUE(gpu->monitors()->view("A").picture) << gpu->monitors()->view("A").dark;
    const std::string board = m.debug_board().text();
    EXPECT_FALSE(contains(board, "mismatch")) << board;
    EXPECT_FALSE(contains(board, "WARNING: at")) << board;
    EXPECT_TRUE(only_expected_errors(board)) << board;
    m.clear_host_errors();
}

// The case names become test names, so they may hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(TigerLake, VrrRoundTrip, ::testing::ValuesIn(vrr_cases),
                         [](const ::testing::TestParamInfo<vrr_case>& info) { return std::string(info.param.name); });
