// The load-detection pipe on a whole Skylake desktop: a connector already
// lit keeps its CRTC, which runs 640x480 until the release commits the old
// state back and the monitor shows the same picture again; with no free
// CRTC the caller gets no pipe and nothing is committed.
#include "road_support.h"
#include "support/loaded_device.h"
#include "support/module_loader.h"
#include "support/text_helpers.h"

#include "gpu/gpu.h"
#include "gpu/monitors.h"

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_load_detect.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_lock.h>
#include <vantu/errno.h>
#include <vantu/pci.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

// Simulated nanoseconds, so 3 s: the time the machine runs on after the module's load, and again
// after the release, before its picture is judged.
constexpr unsigned long long ld_settle_ns = 3'000'000'000ull;
// The register block of pipe 0. A pipe's block lies pipe * stride further on, with the horizontal
// total at +0x0 and the vertical total at +0xc: pipe 1 gives 0x61000 and 0x6100c.
constexpr vmod::u32 ld_htotal_a = 0x60000;
constexpr vmod::u32 ld_trans_stride = 0x1000;
// 640x480: htotal 832, hactive 640; vtotal 520, vactive 480 (minus one).
constexpr vmod::u32 ld_htotal = (831u << 16) | 639u;
// Total minus one in the high half, active minus one in the low: 519 and 479 pack to 0x020701df.
constexpr vmod::u32 ld_vtotal = (519u << 16) | 479u;

// The first connector the test wants: lit (bound to a CRTC) or not.
vmod::drm_kms_connector* ld_connector(vmod::vyra_device* dev, bool lit)
{
    // List order decides between several matches. A connector without an encoder or a state is
    // passed over for either value of lit, so callers may follow both pointers unchecked.
    for (vmod::drm_kms_connector* c :
         vmod::drm_list_entries(&dev->drm.mode_config.connector_list, &vmod::drm_kms_connector::head)) {
        vmod::driver_connector* dc = vmod::to_driver_connector(c);
        if (dc->encoder && c->state && (c->state->crtc != nullptr) == lit)
            return c;
    }
    return nullptr;
}

// body runs with the connection mutex held under a context.
int with_connection_mutex(vmod::vyra_device* dev, const std::function<int(vmod::drm_kms_acquire_ctx*)>& body)
{
    // The result of body is the result of the whole call, so body turns a positive success value
    // into 0 and hands an error back unchanged.
    return vmod::drm_modeset_run_with_backoff(0, [&](vmod::drm_kms_acquire_ctx* ctx) {
        if (int err = vmod::drm_modeset_take_lock(&dev->drm.mode_config.connection_mutex, ctx))
            return err;
        return body(ctx);
    });
}

class LoadDetect : public ::testing::Test {
protected:
    // A fatal assertion here skips the test body, so the tests may use m_ and gpu_ without
    // checking them.
    void SetUp() override
    {
        auto cfg = sim::named_machine("desktop-skl");
        ASSERT_TRUE(cfg.has_value());
        m_ = std::make_unique<sim::machine>(*cfg);
        gpu_ = sim::gpu::find_gpu(*m_);
        ASSERT_NE(gpu_, nullptr);
        ASSERT_TRUE(m_->run([&] { (void)call_module_entry("-v7 -d4"); }, "loader").ok);
        ASSERT_TRUE(m_->run_for(ld_settle_ns).ok);
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp stopped early, and then there may be no machine to ask.
        if (!m_)
            return;
        const std::string board = m_->debug_board().text();
        EXPECT_FALSE(contains(board, "WARNING: at")) << board;
        EXPECT_TRUE(only_expected_errors(board)) << board;
        m_->clear_host_errors();
    }

    std::unique_ptr<sim::machine> m_;
    // Found inside the machine that m_ owns, so it must not be used once m_ is gone.
    sim::gpu::intel_gpu* gpu_ = nullptr;
};

}  // namespace

TEST_F(LoadDetect, LitConnectorKeepsItsPipeAtTheLoadDetectModeUntilRelease)
{
    const std::string monitor = "B";
    ASSERT_TRUE(gpu_->monitors()->view(monitor).picture) << gpu_->monitors()->view(monitor).dark;
    // The reference picture has to be taken before the acquire changes the mode.
    sim::image before = gpu_->monitors()->capture(monitor);
    vmod::u32 mouse = m_->screen().mouse_word();
    // The mouse word holds x in the high half and y in the low: 0x00640032 is x 100, y 50. The
    // 64-pixel box there is handed to the comparison as the cursor's area.
    const cursor_box cursor{mouse >> 16, mouse & 0xffff, 64};

    // Acquire and release run under one context, as a detect does: the
    // release commits with the locks the acquire took.
    vmod::intel_load_detect_pipe record{};
    // Neither 0 nor 1, so a run that ends before the acquire cannot pass for one of its results.
    int acquired = -1;
    vmod::u32 htotal = 0, vtotal = 0;
    bool restore_kept = false;
    // An ASSERT inside this lambda leaves only the lambda, so the results are carried out in
    // locals and judged after the run.
    ASSERT_TRUE(m_->run([&] {
                     vmod::vyra_device* dev = loaded_vyra_device();
                     ASSERT_NE(dev, nullptr);
                     vmod::drm_kms_connector* conn = ld_connector(dev, true);
                     ASSERT_NE(conn, nullptr);
                     vmod::drm_kms_crtc* crtc_before = conn->state->crtc;
                     // SKL: the DP monitor's transcoder is its pipe's.
                     const vmod::u32 trans =
                         ld_htotal_a + ld_trans_stride * static_cast<vmod::u32>(vmod::to_intel_crtc(crtc_before)->pipe);
                     EXPECT_EQ(with_connection_mutex(dev, [&](vmod::drm_kms_acquire_ctx* ctx) {
                                   acquired = vmod::intel_load_detect_pipe_acquire(conn, &record, ctx);
                                   // With 0 (no pipe) the wrapper still returns the expected 0; it
                                   // is the later check for exactly 1 that catches it.
                                   if (acquired <= 0)
                                       return acquired;
                                   EXPECT_EQ(conn->state->crtc, crtc_before) << "the connector's own CRTC";
                                   // The timings are read between acquire and release, the only
                                   // span in which the 640x480 mode is expected in the registers.
                                   htotal = gpu_->regs().get(trans + 0x0);
                                   vtotal = gpu_->regs().get(trans + 0xc);
                                   // Noted before the release, after which the pointer is expected
                                   // to be null.
                                   restore_kept = record.restore_state != nullptr;
                                   vmod::intel_load_detect_pipe_release(conn, &record, ctx);
                                   return 0;
                               }),
                               0);
                 }, "load-detect").ok);
    ASSERT_EQ(acquired, 1);
    EXPECT_TRUE(restore_kept);
    EXPECT_EQ(htotal, ld_htotal);
    EXPECT_EQ(vtotal, ld_vtotal);
    EXPECT_EQ(record.restore_state, nullptr);
    ASSERT_TRUE(m_->run_for(ld_settle_ns).ok);
    ASSERT_TRUE(gpu_->monitors()->view(monitor).picture) << gpu_->monitors()->view(monitor).dark;
    EXPECT_EQ(first_difference(gpu_->monitors()->capture(monitor), before, cursor), "");
}

// Every CRTC the encoder may use already runs: no pipe, nothing committed,
// and a release of the empty record does nothing.
TEST_F(LoadDetect, NoFreeCrtcMeansNoPipeAndNoCommit)
{
    int acquired = -1;
    ASSERT_TRUE(m_->run([&] {
                     vmod::vyra_device* dev = loaded_vyra_device();
                     ASSERT_NE(dev, nullptr);
                     vmod::drm_kms_connector* conn = ld_connector(dev, false);
                     ASSERT_NE(conn, nullptr);
                     vmod::drm_kms_encoder* enc = &vmod::to_driver_connector(conn)->encoder->base;
                     // Collects one bit per enabled CRTC: with only the CRTCs of index 0 and 2
                     // running, busy is 0x5.
                     vmod::u32 busy = 0;
                     for (vmod::drm_kms_crtc* crtc :
                          vmod::drm_list_entries(&dev->drm.mode_config.crtc_list, &vmod::drm_kms_crtc::head))
                         if (crtc->state->enable)
                             busy |= vmod::drm_crtc_mask(crtc);
                     // An empty mask would leave the encoder no CRTC at all, and the test would no
                     // longer show that running ones are refused.
                     ASSERT_NE(busy, 0u);
                     const vmod::u32 saved = enc->possible_crtcs;
                     // Narrowing the encoder to the running CRTCs creates the shortage without
                     // lighting more monitors.
                     enc->possible_crtcs = busy;
                     // Recording starts only now, so the writes of the module's load stay out of
                     // the trace.
                     gpu_->regs().record_trace(true, true);
                     vmod::intel_load_detect_pipe record{};
                     EXPECT_EQ(with_connection_mutex(dev, [&](vmod::drm_kms_acquire_ctx* ctx) {
                                   acquired = vmod::intel_load_detect_pipe_acquire(conn, &record, ctx);
                                   // Zero is let through as well, so that the release is tried on
                                   // a record the acquire left empty.
                                   if (acquired >= 0)
                                       vmod::intel_load_detect_pipe_release(conn, &record, ctx);
                                   return acquired < 0 ? acquired : 0;
                               }),
                               0);
                     EXPECT_EQ(record.restore_state, nullptr);
                     EXPECT_TRUE(gpu_->regs().trace().empty()) << "no register written";
                     gpu_->regs().record_trace(false);
                     // The mask belongs to the live device, so it is put back before the machine
                     // runs anything else.
                     enc->possible_crtcs = saved;
                 }, "acquire").ok);
    // Tells "no pipe" from an error, which would be negative, and from an acquire that was never
    // reached, which leaves -1.
    EXPECT_EQ(acquired, 0);
    EXPECT_TRUE(contains(m_->debug_board().text(), "no pipe available for load-detect")) << m_->debug_board().text();
}
