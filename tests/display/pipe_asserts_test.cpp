// State checks of the pipe sequences on the simulated machines: a full
// warning or an error line by the parameter, transcoders whose power is off,
// the I830's pipes, the panel power sequencer's lock, the PCH ports, the
// FDI bits, the one encoder of a PCH DisplayPort's pipe, and the checks
// after a commit of connectors and shared PLLs.
#include "pipe_support.h"

#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_output_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_asserts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vmod;
using namespace display_test;

namespace {

// Takes a bare offset, so the cases below spell out their register addresses as numbers, and
// writes through the driver's own register accessor.
void ast_write(vyra_device* dev, u32 offset, u32 value) { intel_de_write(dev, vyra_reg(offset), value); }

// Each message of `all` appears after mark exactly when it is in `expected`.
void ast_expect_messages(const std::string& after, const std::vector<const char*>& all,
                         const std::vector<const char*>& expected)
{
    // Going through `all`, not just `expected`, catches a surplus message as well as a missing
    // one; an empty `expected` demands that none of them appears. An entry of `expected` that is
    // not in `all` would never be looked at, so both lists must be built from the same strings.
    for (const char* m : all) {
        bool want = false;
        // The comparison is by text, not by pointer, so equal literals match wherever they are
        // stored.
        for (const char* e : expected)
            want = want || std::string(e) == m;
        // The search finds substrings, so no message in `all` may be contained in another one, or
        // the shorter would count as present with the longer.
        EXPECT_EQ(after.find(m) != std::string::npos, want) << m << "\n" << after;
    }
}

using StateChecksKbl = PipeTestOn<kbl_gpu>;

// The same failing check runs twice, first with the default parameter and then with verbose checks
// off, and once more with the transcoder stopped. Bit 31 of the transcoder's register alone
// decides whether the check fails.
TEST_F(StateChecksKbl, AFailedCheckIsAWarningWithItsPlaceOrWithoutVerboseChecksAnErrorLine)
{
    warnings_expected = true;
    run_pipes(
        [&](vyra_device* dev) {
            ast_write(dev, 0xf0008, 1u << 31);  // the PCH transcoder runs
            intel_assert_pch_transcoder_off(dev, PIPE_A);
            EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/vyra/display/")) << board();
            EXPECT_TRUE(board_has("transcoder assertion failed, should be off on pipe A but is still active\n"));

            // The register still reads as running, so only the form of the report may change with
            // the parameter: the failure must not be swallowed.
            dev->params.verbose_state_checks = false;
            // The board keeps growing and already holds the first report with the same sentence,
            // so only the text behind the mark tells what the second call printed.
            size_t mark = board().size();
            intel_assert_pch_transcoder_off(dev, PIPE_A);
            std::string after = board().substr(mark);
            EXPECT_NE(after.find("*ERROR* transcoder assertion failed, should be off on pipe A but is still active\n"),
                      std::string::npos)
                << after;
            EXPECT_EQ(after.find("WARNING"), std::string::npos) << after;

            // A check that holds says nothing.
            mark = board().size();
            // The mark is taken before this write, so the unchanged size shows that neither the
            // write nor the check that holds printed anything.
            ast_write(dev, 0xf0008, 0);
            intel_assert_pch_transcoder_off(dev, PIPE_A);
            EXPECT_EQ(board().size(), mark);
        },
        {}, pipe_env::bare);
}

// The register of a transcoder without power must not be read; the check has to take the missing
// power itself as "off". Both expectations are tried without power, then the same transcoder is
// powered and started to show that the register does count there.
TEST_F(StateChecksKbl, ATranscoderWhosePowerIsOffReadsAsOffWithoutBeingTouched)
{
    warnings_expected = true;
    run_pipes([&](vyra_device* dev) {
        // Carries out put-off power releases now. The ASSERT that follows makes sure the domain
        // really is down, since with power still on the test would prove nothing about the
        // unpowered path.
        intel_display_power_flush_deferred(dev);
        ASSERT_FALSE(intel_display_power_domain_is_on(dev, power_domain::TRANSCODER_B));
        // The trace length is kept right before the checks, so that touched_since judges only the
        // accesses made from here on.
        gpu().regs().record_trace(true, false);
        size_t from = gpu().regs().trace().size();
        intel_assert_transcoder_state(dev, TRANSCODER_B, false);
        EXPECT_FALSE(board_has("transcoder B assertion failure")) << board();
        // Asking for "on" must fail: missing power is an answer, "off", and no reason to skip the
        // comparison.
        intel_assert_transcoder_state(dev, TRANSCODER_B, true);
        EXPECT_TRUE(board_has("transcoder B assertion failure (expected on, current off)\n")) << board();
        // 0x71008 is the register that is set running further down; here neither of the two checks
        // may have touched it, and no access fault may have been recorded.
        EXPECT_FALSE(touched_since(gpu().regs(), 0x71008, from));
        EXPECT_TRUE(gpu().faults().entries().empty());
        // The check powers nothing up.
        EXPECT_FALSE(intel_display_power_domain_is_on(dev, power_domain::TRANSCODER_B));

        // Powered and running, it is read.
        intel_wakeref_t wakeref = intel_display_power_acquire(dev, power_domain::TRANSCODER_B);
        // Bit 31 marks the transcoder as running, so the expectation "off" now fails on a value
        // that was really read.
        ast_write(dev, 0x71008, 1u << 31);
        intel_assert_transcoder_state(dev, TRANSCODER_B, false);
        EXPECT_TRUE(board_has("transcoder B assertion failure (expected off, current on)\n")) << board();
        // Stopped before the power reference is given up, so that no transcoder is left running in
        // a domain that may lose its power.
        ast_write(dev, 0x71008, 0);
        intel_display_power_release(dev, power_domain::TRANSCODER_B, wakeref);
    });
}

// Pipe A is requested with one connector and pipe B is in the state without any, which gives the
// counts one and zero in a single update. The first lambda fills the atomic state and the second
// looks at the result.
TEST_F(StateChecksKbl, TheOneEncoderOfAPipeIsFoundAndAnyOtherCountWarns)
{
    warnings_expected = true;
    run_pipes(
        [&](vyra_device* dev) {
            intel_crtc* a = crtc_of(dev, PIPE_A);
            intel_crtc* b = crtc_of(dev, PIPE_B);
            test_output out = test_output_new(dev, INTEL_OUTPUT_DP, PORT_B);
            int err = check_update(
                dev,
                [&](display_atomic_state* s) {
                    int e = request_pipe(s, a, out.connector, mode_1080p());
                    if (e)
                        return e;
                    // Pipe B's state is only fetched, with no connector routed to it. It has to be
                    // part of the update, because the second lambda looks up its new state there.
                    drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(&s->base, &b->base);
                    return IS_ERR(cs) ? static_cast<int>(PTR_ERR(cs)) : 0;
                },
                [&](display_atomic_state* s) {
                    // One connector leads to one encoder, which is returned without a message. The
                    // silence is checked before pipe B is asked, since that call prints the very
                    // words searched for.
                    EXPECT_EQ(intel_crtc_sole_encoder(s, intel_atomic_new_crtc_state(s, a)), &out.encoder->base);
                    EXPECT_FALSE(board_has("encoders for pipe")) << board();
                    // With a count of zero there is no encoder to return, so the result is null
                    // and the warning names the count and the pipe.
                    EXPECT_EQ(intel_crtc_sole_encoder(s, intel_atomic_new_crtc_state(s, b)), nullptr);
                    EXPECT_TRUE(board_has(": 0 encoders for pipe B\n")) << board();
                });
            EXPECT_EQ(err, 0);
            // Pre-DDI only: the panel registers are not looked at here.
            intel_assert_panel_regs_unlocked(dev, PIPE_A);
            // The expected text is the warning's condition as the preprocessor spells it out, so a
            // change to the macros behind that condition changes this string too.
            EXPECT_TRUE(board_has("drm_WARN_ON(((&(dev_priv)->__info)->display.has_ddi))")) << board();
        },
        {}, pipe_env::bare);
}

// DG2: the pipe's PHY PLL (PHY B at 0x169000: cp +0x0, div +0x4, fracn1
// +0x8, fracn2 +0xc, sscen +0x14, sscstep +0x18, div2 +0x1c, ref_control
// +0x188) against the committed words (clock, ref_control, cp, div, div2,
// fracn1, fracn2, sscen, sscstep). Each differing word is an error line of
// its own, in a fixed order; a matching PLL, another platform, an inactive
// pipe or a big-joiner slave say nothing. The Kaby Lake device stands in for
// a DG2 (no machine carries one): the registers only land in its file.
TEST_F(StateChecksKbl, Dg2PhyPllWordsAreComparedWithTheCommittedOnes)
{
    warnings_expected = true;
    constexpr u32 pll_b = 0x169000;
    const u32 words[9] = {270000, 0x40000000, 0x00010203, 0x00040506, 0x00070809, 0x0000a0b0, 0x0c0d0e0f, 0x1, 0x2};
    // Each pair is a register offset and the index of its word: {0x1c, 4} says that the register
    // at +0x1c belongs to words[4], 0x00070809. Index 0, the clock, has no register and is
    // therefore missing here.
    const std::pair<u32, int> regs[] = {{0x0, 2}, {0x4, 3}, {0x8, 5}, {0xc, 6}, {0x14, 7}, {0x18, 8}, {0x1c, 4}, {0x188, 1}};
    run_pipes(
        [&](vyra_device* dev) {
            intel_crtc* a = crtc_of(dev, PIPE_A);
            test_output out = test_output_new(dev, INTEL_OUTPUT_DP, PORT_B);
            // The platform mask is overwritten below, so the whole runtime record is kept to be
            // put back afterwards.
            const runtime_info_record runtime = dev->__runtime;
            std::string crtc = "*ERROR* [CRTC:" + std::to_string(a->base.base.id) + ":pipe A] mismatch in ";
            int err = check_update(
                dev, [&](display_atomic_state* s) { return request_pipe(s, a, out.connector, mode_1080p()); },
                [&](display_atomic_state* s) {
                    crtc_state* cs = intel_atomic_new_crtc_state(s, a);
                    // Lays the nine words over the start of the PLL state as raw memory, which
                    // holds only while its members keep the order clock, ref_control, cp, div,
                    // div2, fracn1, fracn2, sscen, sscstep.
                    memcpy(&cs->dpll_hw_state, words, sizeof(words));
                    cs->hw.active = true;
                    // All eight registers first get their matching words, so that the two spoiled
                    // afterwards are the only differences.
                    for (auto [offset, word] : regs)
                        ast_write(dev, pll_b + offset, words[word]);
                    // Flipping bit 8 turns 0x00070809 into 0x00070909, the "found" value in the
                    // message expected below.
                    ast_write(dev, pll_b + 0x1c, words[4] ^ 0x100);   // div2
                    ast_write(dev, pll_b + 0x188, 0x48000000);         // ref_control

                    size_t mark = board().size();
                    intel_verify_mpllb(s, a, cs);
                    EXPECT_EQ(board().size(), mark) << "not a DG2";

                    // The mask is cleared completely before the DG2 bit is set, so that the device
                    // does not count as two platforms at once.
                    for (auto& word : dev->__runtime.platform_mask)
                        word = 0;
                    dev->__runtime.platform_mask[intel_platform_mask_word(INTEL_DG2)] =
                        intel_platform_mask_bit(INTEL_DG2);
                    mark = board().size();
                    intel_verify_mpllb(s, a, cs);
                    std::string after = board().substr(mark);
                    size_t div2 = after.find(crtc + "MPLLB:mpllb_div2 (expected 0x00070809, found 0x00070909)\n");
                    size_t ref = after.find(crtc + "MPLLB:ref_control (expected 0x40000000, found 0x48000000)\n");
                    EXPECT_NE(div2, std::string::npos) << after;
                    EXPECT_NE(ref, std::string::npos) << after;
                    // div2 has to be reported before ref_control, although ref_control comes
                    // earlier in the committed words: the order of the lines is not that of the
                    // words.
                    EXPECT_LT(div2, ref) << after;
                    EXPECT_EQ(after.find("mismatch in MPLLB:mpllb_c"), std::string::npos) << after;
                    // The blank after mpllb_div matters, because without it the search would also
                    // hit the expected mpllb_div2 line.
                    EXPECT_EQ(after.find("mismatch in MPLLB:mpllb_div "), std::string::npos) << after;
                    EXPECT_EQ(after.find("mismatch in MPLLB:mpllb_fracn"), std::string::npos) << after;
                    EXPECT_EQ(after.find("mismatch in MPLLB:mpllb_ssc"), std::string::npos) << after;

                    ast_write(dev, pll_b + 0x1c, words[4]);
                    ast_write(dev, pll_b + 0x188, words[1]);
                    mark = board().size();
                    intel_verify_mpllb(s, a, cs);
                    EXPECT_EQ(board().size(), mark) << "the PLL holds the committed words";

                    // Leaves a real difference in cp, 0 against 0x00010203, so the silence of the
                    // next two calls can only come from the slave flag or the inactive pipe.
                    ast_write(dev, pll_b, 0);
                    cs->bigjoiner_slave = true;
                    intel_verify_mpllb(s, a, cs);
                    // The slave flag is taken back before the pipe is made inactive, so that each
                    // condition is tried on its own.
                    cs->bigjoiner_slave = false;
                    cs->hw.active = false;
                    intel_verify_mpllb(s, a, cs);
                    EXPECT_EQ(board().size(), mark) << "a slave or an inactive pipe is not compared";
                    // Put back while still inside the callback, so that whatever check_update does
                    // after it sees a Kaby Lake again.
                    dev->__runtime = runtime;
                });
            EXPECT_EQ(err, 0);
            dev->__runtime = runtime;
        },
        {}, pipe_env::bare);
}

// A driver connector of the test encoder whose hardware reads as
// ast_connector_on says.
bool ast_connector_on;
// Ignores its argument: the one flag answers for every connector that uses this callback.
bool ast_connector_hw_state(driver_connector*) { return ast_connector_on; }

// Builds a connector with the driver's own type, zeroed and registered with DRM, and gives it a
// first atomic state. The test encoder is entered in two places: as the only possible choice for
// routing, and as the encoder the driver connector belongs to.
driver_connector* ast_driver_connector_new(vyra_device* dev, test_encoder* encoder)
{
    auto* c = static_cast<driver_connector*>(kzalloc(sizeof(driver_connector), ALLOC_KERNEL));
    EXPECT_EQ(drm_connector_setup(&dev->drm, &c->base, &test_connector_funcs, DRM_MODE_CONNECTOR_DisplayPort), 0);
    // The allocation is the larger driver type and DRM is handed its embedded base, so that code
    // which goes from the base back to the whole state stays within the memory.
    auto* cs = static_cast<digital_connector_state*>(kzalloc(sizeof(digital_connector_state), ALLOC_KERNEL));
    drm_atomic_helper_connector_state_attach(&c->base, &cs->base);
    // With a single encoder in the mask, routing has no other choice; the connector test asserts
    // that this encoder was picked.
    c->base.possible_encoders = drm_encoder_mask(&encoder->base.base);
    c->base.display_info.bits_per_colour = 8;
    // This is the driver's link and is separate from c->base.encoder, the bound encoder, which the
    // test sets or clears independently.
    c->encoder = &encoder->base;
    c->get_hw_state = ast_connector_hw_state;
    return c;
}

// One row sets up the hardware answer, the pipe, the connector state and the encoder links
// independently of each other, so each can be made to contradict the rest.
struct ast_connector_case {
    const char* name;
    bool hw_on;
    bool pipe_active;
    bool unrouted;          // the connector state names no CRTC; checked for none
    int own;                // the connector's encoder: 0 its own, 1 none, 2 another, 3 an MST one
    bool encoder_on_b;      // the encoder's CRTC is pipe B
    bool legacy_cleared;    // the connector's bound encoder is unset
    // The complete set of messages: any other message of the test's list must be absent.
    std::vector<const char*> expected;
};

// All rows reuse one atomic state, which is bent by hand before each call instead of committed
// anew. This allows combinations that a regular commit would not produce.
TEST_F(StateChecksKbl, ConnectorsAfterACommitAgreeWithTheirHardwareAndEncoders)
{
    warnings_expected = true;
    const char* enabled_without_crtc = "connector enabled without attached crtc\n";
    const char* crtc_inactive = "connector is active, but attached crtc isn't\n";
    const char* wrong_encoder = "atomic encoder doesn't match attached encoder\n";
    const char* encoder_crtc = "attached encoder crtc differs from connector crtc\n";
    const char* connector_off = "attached crtc is active, but connector isn't\n";
    const char* encoder_without_crtc = "best encoder set without crtc!\n";
    const char* legacy = "connector's atomic encoder doesn't match legacy encoder\n";
    const std::vector<const char*> all = {enabled_without_crtc, crtc_inactive, wrong_encoder, encoder_crtc,
                                          connector_off, encoder_without_crtc, legacy};
    // The rows with two faults show how the checks depend on each other. A connector owned by
    // `other` gives two messages, because that encoder is the wrong one and its CRTC is null
    // instead of pipe A. With "on without a CRTC stops there", the cleared bound encoder stays
    // unreported, because the check ends after the first message.
    const ast_connector_case cases[] = {
        {"everything agrees", true, true, false, 0, false, false, {}},
        {"the output is off under a running pipe", false, true, false, 0, false, false, {connector_off}},
        {"the output runs on a stopped pipe", true, false, false, 0, false, false, {crtc_inactive}},
        {"both off", false, false, false, 0, false, false, {}},
        {"the encoder drives another pipe", true, true, false, 0, true, false, {encoder_crtc}},
        {"the bound encoder is stale", true, true, false, 0, false, true, {legacy}},
        {"the connector belongs to another encoder", true, true, false, 2, false, false, {wrong_encoder, encoder_crtc}},
        {"an MST encoder is not compared", true, true, false, 3, false, false, {}},
        {"a connector without an encoder", true, true, false, 1, false, false, {}},
        {"on without a CRTC stops there", true, true, true, 0, false, true, {enabled_without_crtc}},
        {"off without a CRTC but routed", false, true, true, 0, false, false, {encoder_without_crtc}},
    };
    run_pipes(
        [&](vyra_device* dev) {
            intel_crtc* a = crtc_of(dev, PIPE_A);
            intel_crtc* b = crtc_of(dev, PIPE_B);
            test_output out = test_output_new(dev, INTEL_OUTPUT_DP, PORT_B);
            driver_connector* connector = ast_driver_connector_new(dev, out.encoder);
            intel_encoder* own = &out.encoder->base;
            // Zeroed apart from its type, so its CRTC is null and can never equal the connector's.
            intel_encoder other{};
            other.type = INTEL_OUTPUT_DP;
            intel_encoder mst{};
            mst.type = INTEL_OUTPUT_DP_MST;
            int err = check_update(
                dev, [&](display_atomic_state* s) { return request_pipe(s, a, &connector->base, mode_1080p()); },
                [&](display_atomic_state* s) {
                    crtc_state* cs = intel_atomic_new_crtc_state(s, a);
                    drm_kms_connector_state* conn = drm_atomic_get_new_connector_state(&s->base, &connector->base);
                    // The rows compare against `own`, so they mean something only if routing chose
                    // it. A failing ASSERT leaves this lambda at once.
                    ASSERT_EQ(conn->routed_encoder, &own->base);
                    for (const ast_connector_case& c : cases) {
                        SCOPED_TRACE(c.name);
                        // As the commit leaves them.
                        ast_connector_on = c.hw_on;
                        cs->hw.active = c.pipe_active;
                        // The order must follow the codes of the field `own`: 0 its own, 1 none, 2
                        // another, 3 the MST one.
                        intel_encoder* owners[] = {own, nullptr, &other, &mst};
                        connector->encoder = owners[c.own];
                        own->base.crtc = c.encoder_on_b ? &b->base : &a->base;
                        connector->base.encoder = c.legacy_cleared ? nullptr : &own->base;
                        // Only the CRTC pointer is cleared and routed_encoder stays, which is
                        // exactly the contradiction that "off without a CRTC but routed" expects
                        // to be reported.
                        if (c.unrouted)
                            conn->crtc = nullptr;
                        size_t mark = board().size();
                        // Null asks for the connectors without a CRTC, so it has to go with the
                        // pointer cleared above; otherwise the connector would not be among those
                        // checked.
                        intel_check_connector_state(s, c.unrouted ? nullptr : a);
                        std::string after = board().substr(mark);
                        // The connector's name is printed even when everything agrees. This proves
                        // that it was visited, without which the rows expecting no message would
                        // pass for nothing.
                        EXPECT_NE(after.find("[CONNECTOR:"), std::string::npos) << after;
                        ast_expect_messages(after, all, c.expected);
                        // The next row starts from a connector routed to pipe A, so the pointer is
                        // restored in each round.
                        conn->crtc = &a->base;
                    }
                    // Undoes the hand-made links before the state is released: `other` and `mst`
                    // are locals of the enclosing lambda, and the connector must not keep pointing
                    // at them.
                    cs->hw.active = true;
                    connector->encoder = own;
                    own->base.crtc = nullptr;
                    connector->base.encoder = nullptr;
                });
            EXPECT_EQ(err, 0);
        },
        {}, pipe_env::bare);
}

// ---------------------------------------------------------------------------
// The I830.

constexpr u16 ast_i830_gpu = 0x3577;
using StateChecksI830 = PipeTestOn<ast_i830_gpu>;

// The call asks for "off", yet the message says "expected on": on the I830 the check replaces the
// caller's expectation by "on", so a stopped transcoder fails either way.
TEST_F(StateChecksI830, ATranscoderFoundOffFailsEvenWhenOffIsAskedFor)
{
    warnings_expected = true;
    run_pipes([&](vyra_device* dev) {
        intel_assert_transcoder_state(dev, TRANSCODER_A, false);
        EXPECT_TRUE(board_has("transcoder A assertion failure (expected on, current off)\n")) << board();
    });
}

// ---------------------------------------------------------------------------
// Ivy Bridge: the panel power sequencer and the FDI bits.

constexpr u16 ast_ivb_gpu = 0x0166;
using StateChecksIvb = PipeTestOn<ast_ivb_gpu>;

// The two register values describe the panel, and `asked` is the pipe whose registers the caller
// wants to write; the warning is due only if the panel hangs on that same pipe.
struct ast_panel_case {
    const char* name;
    // Bit 0 is the panel's power and the upper half holds the key.
    u32 pp_control;
    u32 lvds;  // PCH_LVDS: on, and its transcoder in bits 30:29
    vmod::pipe asked;
    const char* warning;  // null: none
};

// A warning needs three things together: the panel is on, the key is missing and the LVDS port is
// on the asked pipe. Each silent row takes one of them away.
TEST_F(StateChecksIvb, PanelRegistersCountAsLockedOnlyWhileThePanelIsOnWithoutTheKey)
{
    warnings_expected = true;
    // In the first row 0x12340000 carries a wrong key, but bit 0 is clear, so the registers count
    // as unlocked. In the last row 1u << 29 puts the value 1 into bits 30:29, which is transcoder
    // B.
    const ast_panel_case cases[] = {
        {"panel off, whatever the upper bits", 0x12340000, 1u << 31, PIPE_A, nullptr},
        {"panel on without the key", 0x00000001, 1u << 31, PIPE_A, "panel assertion failure, pipe A regs locked\n"},
        {"locked, but the panel is on another pipe", 0x00000001, 1u << 31, PIPE_B, nullptr},
        {"panel on with the key", 0xabcd0001, 1u << 31, PIPE_A, nullptr},
        {"locked on pipe B", 0x00000001, 1u << 31 | 1u << 29, PIPE_B, "panel assertion failure, pipe B regs locked\n"},
    };
    device_setup setup;
    // The table's LVDS values rely on this PCH, where the port's transcoder is the two-bit field
    // 30:29.
    setup.pch = PCH_COUGARPOINT;
    run_pipes(
        [&](vyra_device* dev) {
            ast_write(dev, 0xc7208, 0);  // PP_ON_DELAYS: the panel is on LVDS
            for (const ast_panel_case& c : cases) {
                SCOPED_TRACE(c.name);
                ast_write(dev, 0xc7204, c.pp_control);
                ast_write(dev, 0xe1180, c.lvds);
                size_t mark = board().size();
                intel_assert_panel_regs_unlocked(dev, c.asked);
                std::string after = board().substr(mark);
                // A silent row rules out the failure for every pipe, not just for the asked one,
                // so a message naming the wrong pipe is caught too.
                if (c.warning)
                    EXPECT_NE(after.find(c.warning), std::string::npos) << after;
                else
                    EXPECT_EQ(after.find("panel assertion failure"), std::string::npos) << after;
            }
        },
        setup, pipe_env::bare);
}

struct ast_bit_case {
    const char* name;
    u32 offset;
    u32 value;
    // The three FDI checks share this signature, so one loop can run them all.
    void (*check)(vyra_device*, vmod::pipe, bool);
    bool expected;
    const char* warning;  // null: none
};

// TX and its PLL share one register, as do RX and its PLL. Rows set the neighbour's bit alone, so
// a check that looked at the wrong bit would give the opposite result.
TEST_F(StateChecksIvb, EachFdiCheckReadsItsOwnBit)
{
    warnings_expected = true;
    // With 1u << 14 only the TX PLL bit is set and bit 31 is clear, so TX counts as off, as
    // expected. With 1u << 31 in the RX register the receiver runs but bit 13 is clear, so the PLL
    // check fails.
    const ast_bit_case cases[] = {
        {"TX on, expected off", 0x60100, 1u << 31, intel_assert_fdi_tx_state, false,
         "FDI TX state assertion failure (expected off, current on)\n"},
        {"TX PLL alone is not TX", 0x60100, 1u << 14, intel_assert_fdi_tx_state, false, nullptr},
        {"RX off, expected on", 0xf000c, 0, intel_assert_fdi_rx_state, true,
         "FDI RX state assertion failure (expected on, current off)\n"},
        {"RX PLL off while RX on", 0xf000c, 1u << 31, intel_assert_fdi_rx_pll_state, true,
         "FDI RX PLL assertion failure (expected on, current off)\n"},
        {"RX PLL on", 0xf000c, 1u << 13, intel_assert_fdi_rx_pll_state, true, nullptr},
    };
    run_pipes(
        [&](vyra_device* dev) {
            for (const ast_bit_case& c : cases) {
                SCOPED_TRACE(c.name);
                ast_write(dev, c.offset, c.value);
                size_t mark = board().size();
                c.check(dev, PIPE_A, c.expected);
                std::string after = board().substr(mark);
                if (c.warning)
                    EXPECT_NE(after.find(c.warning), std::string::npos) << after;
                else
                    EXPECT_EQ(after.find("assertion failure"), std::string::npos) << after;
                // Several rows use the same register, and none may find bits left over from the
                // one before.
                ast_write(dev, c.offset, 0);
            }
        },
        {}, pipe_env::bare);
}

// Three views of one PLL that have to agree: the software tracking (sw_on and the two masks), the
// hardware (hw_on and the words) and the CRTC's state.
struct ast_pll_case {
    const char* name;
    bool always_on;
    bool sw_on;
    // Pipes that are running on the PLL, bit 0 for pipe A and bit 1 for pipe B.
    u8 active_mask;
    // Pipes that hold a reference to the PLL; the active ones must be a subset of these.
    u8 pipe_mask;
    bool hw_on;
    bool words_differ;  // the committed words differ from the hardware's
    int crtc;           // -1: none; else pipe A with the state active (1) or not (0)
    std::vector<const char*> expected;
};

// Each row with a message breaks a single rule, so that exactly one line is due. The rows without
// a CRTC confine the check to the PLL itself, since pipe A's membership in the masks is only
// looked at when a CRTC is passed.
TEST_F(StateChecksIvb, SharedPllTrackingAgreesWithItsHardwareAndTheCrtc)
{
    warnings_expected = true;
    const char* in_use_off = "pll in active use but not on in sw tracking\n";
    const char* unused_on = "pll is on but not used by any active pipe\n";
    const char* on_1_0 = "pll on state mismatch (expected 1, found 0)\n";
    const char* on_0_1 = "pll on state mismatch (expected 0, found 1)\n";
    const char* more_users = "more active pll users than references: 0x3 vs 0x1\n";
    const char* missing_a = "pll active mismatch (expected pipe A in active mask 0x2)\n";
    const char* stale_a = "pll active mismatch (didn't expect pipe A in active mask 0x1)\n";
    const char* not_referenced = "pll enabled crtcs mismatch (expected 0x1 in 0x2)\n";
    const char* words = "pll hw state mismatch\n";
    const std::vector<const char*> all = {in_use_off, unused_on,      on_1_0,         on_0_1, more_users,
                                          missing_a,  stale_a,        not_referenced, words};
    // With users 0x3 and references 0x1, bit 1 runs without a reference, hence "0x3 vs 0x1". With
    // users 0x2 the running pipe A, bit 0x1, is missing from them; its references are 0x3 there,
    // so no second rule is broken.
    const ast_pll_case cases[] = {
        {"running for pipe A", false, true, 0x1, 0x1, true, false, 1, {}},
        {"in use but off in software", false, false, 0x1, 0x1, false, false, -1, {in_use_off}},
        {"on but unused", false, true, 0, 0, true, false, -1, {unused_on}},
        {"on in software only", false, true, 0x1, 0x1, false, false, -1, {on_1_0}},
        {"on in hardware only", false, false, 0, 0x1, true, false, -1, {on_0_1}},
        {"an always-on PLL skips the on checks", true, false, 0, 0, true, false, -1, {}},
        {"more users than references", false, true, 0x3, 0x1, true, false, -1, {more_users}},
        {"a running pipe missing from the users", false, true, 0x2, 0x3, true, false, 1, {missing_a}},
        {"a stopped pipe still a user", false, true, 0x1, 0x1, true, false, 0, {stale_a}},
        {"the pipe not among the references", false, true, 0x1, 0x2, true, false, 1, {not_referenced}},
        {"the hardware words differ", false, true, 0x1, 0x1, true, true, 1, {words}},
        {"words of a PLL that is off are not compared", false, false, 0, 0x1, false, true, 0, {}},
    };
    device_setup setup;
    setup.pch = PCH_COUGARPOINT;
    run_pipes(
        [&](vyra_device* dev) {
            use_fake_pch_plls(dev, 0, {});
            intel_shared_dpll* pll = &dev->dpll.shared_dplls[0];
            // Differs in its flag, which exempts the PLL from the comparisons of its on state. It
            // is a local, so the PLL may point to it only until the cleanup at the end.
            const dpll_info always_on_info = {"PCH DPLL A", &fake_pch_pll_ops, 0, INTEL_DPLL_ALWAYS_ON};
            intel_crtc* a = crtc_of(dev, PIPE_A);
            with_scratch_state(a, [&](crtc_state* cs) {
                for (const ast_pll_case& c : cases) {
                    SCOPED_TRACE(c.name);
                    pll->info = c.always_on ? &always_on_info : &fake_pch_pll_infos[0];
                    pll->on = c.sw_on;
                    pll->active_mask = c.active_mask;
                    pll->state.pipe_mask = c.pipe_mask;
                    // Bit 31 switches the PLL on; the further bits 0x1234 give the comparison of
                    // the words something besides the enable bit.
                    u32 control = c.hw_on ? (1u << 31 | 0x1234) : 0;
                    ast_write(dev, fake_pch_pll::dpll, control);
                    // Cleared first, so that the words not set here stay zero and only the control
                    // word can differ.
                    pll->state.hw_state = {};
                    // For a running PLL the flip turns 0x80001234 into 0x80001224, while the
                    // register keeps the former. For a stopped one it is 0x10 against 0, which
                    // must go unreported.
                    pll->state.hw_state.dpll = c.words_differ ? control ^ 0x10 : control;
                    cs->hw.active = c.crtc == 1;
                    size_t mark = board().size();
                    // -1 passes no CRTC, while 0 and 1 both pass pipe A and differ only in the
                    // state's active flag.
                    intel_verify_shared_dpll(dev, pll, c.crtc < 0 ? nullptr : a, cs);
                    std::string after = board().substr(mark);
                    // The PLL's name is printed in every row, which shows that the check ran even
                    // where no message is expected.
                    EXPECT_NE(after.find("PCH DPLL A\n"), std::string::npos) << after;
                    ast_expect_messages(after, all, c.expected);
                }
            });
            ast_write(dev, fake_pch_pll::dpll, 0);
            // The info must go back to the lasting table before always_on_info goes out of scope,
            // and the PLL is left off and without users.
            pll->info = &fake_pch_pll_infos[0];
            pll->on = false;
            pll->active_mask = pll->state.pipe_mask = 0;
        },
        setup, pipe_env::bare);
}

// ---------------------------------------------------------------------------
// Ironlake: IbexPeak's ports.

constexpr u16 ast_ilk_gpu = 0x0046;
using StateChecksIbx = PipeTestOn<ast_ilk_gpu>;

struct ast_port_case {
    const char* name;
    bool dp;
    // Bit 31 enables the port and bit 30 selects transcoder B; with bit 30 clear it is transcoder
    // A.
    u32 value;
    vmod::pipe transcoder;
    const char* warning;  // null: none
};

// Two rules are tried for both kinds of port: an enabled port must not be fed by the asked
// transcoder, and a disabled one must not keep transcoder B selected.
TEST_F(StateChecksIbx, PchPortsMustNotFeedTheTranscoderNorIdleOnTranscoderB)
{
    warnings_expected = true;
    // 1u << 30 alone is a port that is off but still selects B, which is reported although
    // transcoder A was asked about. With bit 31 added the port runs on B, so asking about A finds
    // nothing wrong and asking about B fails.
    const ast_port_case cases[] = {
        {"DP idle on B", true, 1u << 30, PIPE_A, "IBX PCH DP B still using transcoder B\n"},
        {"DP on transcoder A", true, 1u << 31, PIPE_A, "PCH DP B enabled on transcoder A, should be disabled\n"},
        {"DP on the other transcoder", true, 1u << 31 | 1u << 30, PIPE_A, nullptr},
        {"HDMI idle on B", false, 1u << 30, PIPE_A, "IBX PCH HDMI B still using transcoder B\n"},
        {"HDMI on transcoder B", false, 1u << 31 | 1u << 30, PIPE_B,
         "PCH HDMI B enabled on transcoder B, should be disabled\n"},
        {"HDMI off on A", false, 0, PIPE_A, nullptr},
    };
    device_setup setup;
    // The rule for idle ports belongs to this PCH; its messages carry the prefix IBX.
    setup.pch = PCH_IBEXPEAK;
    run_pipes(
        [&](vyra_device* dev) {
            for (const ast_port_case& c : cases) {
                SCOPED_TRACE(c.name);
                ast_write(dev, c.dp ? 0xe4100 : 0xe1140, c.value);
                size_t mark = board().size();
                if (c.dp)
                    intel_assert_pch_dp_off(dev, c.transcoder, PCH_DP_B, PORT_B);
                else
                    intel_assert_pch_hdmi_off(dev, c.transcoder, PCH_HDMIB, PORT_B);
                std::string after = board().substr(mark);
                // Both kinds of failure contain "PCH", so its absence rules out either one.
                if (c.warning)
                    EXPECT_NE(after.find(c.warning), std::string::npos) << after;
                else
                    EXPECT_EQ(after.find("PCH"), std::string::npos) << after;
                // Both bits are cleared after each row, so the port is left neither enabled nor
                // selecting transcoder B.
                ast_write(dev, c.dp ? 0xe4100 : 0xe1140, 0);
            }
        },
        setup, pipe_env::bare);
}

}  // namespace
