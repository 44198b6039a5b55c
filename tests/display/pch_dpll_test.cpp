// The PCH PLLs of IRONLAKE to IVYBRIDGE as a kind of the shared PLL pool:
// which PLL a pipe gets (its own with an IbexPeak PCH, a free or matching
// one after), and the enable, readout and disable from the hardware's side.
#include "pipe_support.h"

#include "gpu/gpu.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"

#include <drm/drm_atomic.h>
#include <drm/drm_modeset_lock.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vmod;

constexpr u16 pchp_ivb = 0x0166;
constexpr u16 pchp_ppt = 0x1e00;
constexpr u16 pchp_ilk = 0x0046;
constexpr u16 pchp_ibx = 0x3b00;
constexpr u32 pchp_dpll = 0xc6014;  // + 4 x id
constexpr u32 pchp_fp0 = 0xc6040;   // + 8 x id; FP1 + 4
constexpr u32 pchp_dref = 0xc6200;
constexpr u32 pchp_dref_outputs = 0x1f80;

crtc_state* pchp_plan(display_atomic_state* state, vyra_device* dev, int pipe, u32 dpll_word)
{
    crtc_state* cs = intel_atomic_crtc_state_get(state, crtc_of(dev, pipe));
    EXPECT_FALSE(IS_ERR(cs));
    cs->uapi.active = cs->hw.active = true;
    cs->output_types = 1u << INTEL_OUTPUT_HDMI;
    cs->dpll_hw_state.dpll = dpll_word;
    cs->dpll_hw_state.fp0 = cs->dpll_hw_state.fp1 = 0x21007;
    return cs;
}

template <u16 Gpu, u16 Bridge>
class PchDpllOn : public PipeTestOn<Gpu, Bridge> {
protected:
    void run_plls(std::function<void(vyra_device*)> body)
    {
        this->run_pipes([&](vyra_device* dev) {
            if (!dev->dpll.num_shared_dpll)
                intel_dpll_mgr_init(dev);
            ASSERT_EQ(dev->dpll.num_shared_dpll, 2);
            body(dev);
        });
    }
};

using PchDpllIbx = PchDpllOn<pchp_ilk, pchp_ibx>;
using PchDpllCpt = PchDpllOn<pchp_ivb, pchp_ppt>;

// IbexPeak: pipe B takes PCH DPLL B, even with A free.
TEST_F(PchDpllIbx, EachPipeHasItsOwnPll)
{
    run_plls([&](vyra_device* dev) {
        display_test::with_connection_locked_update(dev, [&](display_atomic_state* state) {
            crtc_state* b = pchp_plan(state, dev, PIPE_B, 0x94020000);
            ASSERT_TRUE(intel_dpll_reserve_for_crtc(state, crtc_of(dev, PIPE_B), nullptr));
            ASSERT_NE(b->shared_dpll, nullptr);
            EXPECT_EQ(std::string(b->shared_dpll->info->name), "PCH DPLL B");
        });
        EXPECT_TRUE(board_has("] using pre-allocated PCH DPLL B\n")) << board();
    });
}

// CougarPoint: a pipe shares a PLL planned with the same words, else takes
// the lowest free one.
TEST_F(PchDpllCpt, PipesShareMatchingWordsElseTakeAFreePll)
{
    run_plls([&](vyra_device* dev) {
        display_test::with_connection_locked_update(dev, [&](display_atomic_state* state) {
            crtc_state* b = pchp_plan(state, dev, PIPE_B, 0x94020000);
            ASSERT_TRUE(intel_dpll_reserve_for_crtc(state, crtc_of(dev, PIPE_B), nullptr));
            crtc_state* a = pchp_plan(state, dev, PIPE_A, 0x94020000);
            ASSERT_TRUE(intel_dpll_reserve_for_crtc(state, crtc_of(dev, PIPE_A), nullptr));
            crtc_state* c = pchp_plan(state, dev, PIPE_C, 0x94040000);
            ASSERT_TRUE(intel_dpll_reserve_for_crtc(state, crtc_of(dev, PIPE_C), nullptr));
            ASSERT_TRUE(a->shared_dpll && b->shared_dpll && c->shared_dpll);
            EXPECT_EQ(std::string(b->shared_dpll->info->name), "PCH DPLL A");
            EXPECT_EQ(a->shared_dpll, b->shared_dpll);
            EXPECT_EQ(std::string(c->shared_dpll->info->name), "PCH DPLL B");
        });
        EXPECT_FALSE(board_has("using pre-allocated"));
    });
}

// The kind's operations on PLL B: dividers, then the control word twice;
// the readout sees it run; off writes 0. Without the PCH's reference
// outputs the enable reports it and goes on.
TEST_F(PchDpllCpt, EnableReadoutAndDisable)
{
    warnings_expected = true;
    run_plls([&](vyra_device* dev) {
        intel_shared_dpll* pll = intel_shared_dpll_from_id(dev, 1);
        const shared_dpll_ops* ops = pll->info->funcs;
        pll->state.hw_state.dpll = 0x94020000;
        pll->state.hw_state.fp0 = 0x21007;
        pll->state.hw_state.fp1 = 0x21008;
        struct {
            bool refclk;
        } cases[] = {{true}, {false}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.refclk ? "reference on" : "reference off");
            gpu().regs().set(pchp_dref, c.refclk ? pchp_dref_outputs : 0);
            gpu().regs().record_trace(true, true);
            size_t from = gpu().regs().trace().size();
            bool warned_before = board_has("PCH refclk assertion failure");
            ops->prepare(dev, pll);
            ops->enable(dev, pll);
            std::vector<std::string> w;
            const auto& t = gpu().regs().trace();
            for (size_t i = from; i < t.size(); i++) {
                char buf[32];
                snprintf(buf, sizeof buf, "%05x<-%08x", t[i].offset, t[i].value);
                w.push_back(buf);
            }
            EXPECT_EQ(w, (std::vector<std::string>{"c6048<-00021007", "c604c<-00021008", "c6018<-94020000",
                                                   "c6018<-94020000"}));
            EXPECT_EQ(board_has("PCH refclk assertion failure, should be active but is disabled"),
                      !c.refclk || warned_before);

            intel_dpll_hw_state hw{};
            EXPECT_TRUE(ops->get_hw_state(dev, pll, &hw));
            EXPECT_EQ(hw.dpll, 0x94020000u);
            EXPECT_EQ(hw.fp0, 0x21007u);
            EXPECT_EQ(hw.fp1, 0x21008u);

            ops->disable(dev, pll);
            EXPECT_EQ(reg(pchp_dpll + 4), 0u);
            EXPECT_FALSE(ops->get_hw_state(dev, pll, &hw));
        }
        EXPECT_EQ(reg(pchp_fp0), 0u) << "PLL A untouched";
        EXPECT_EQ(reg(pchp_dpll), 0u);
    });
}

}  // namespace
