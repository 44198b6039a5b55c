// What the pipe and transcoder tests share: a fixture on a chosen GPU with
// the display's power domains up, outputs whose encoder hooks note where
// in the register trace they ran (and may act, as the real outputs do),
// and the register writes of a stretch of the trace merged with those
// notes, for comparing against a sequence written out by hand.
#pragma once

#include "check_support.h"
#include "irq_support.h"

#include "gpu/display.h"
#include "gpu/gpu.h"

#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_enable.h"

#include <vantu/interrupt.h>

#include <drm/drm_probe_helper.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace display_test {

// ---------------------------------------------------------------------------
// Encoder hooks that note themselves.

// Which hook ran (its name) and the length of the register trace then.
struct hook_note {
    std::string hook;
    size_t trace_at;
};

struct hook_recorder {
    sim::gpu::regfile* regs = nullptr;
    std::vector<hook_note> notes;
    // Runs after the note; the hook's name and its arguments.
    std::function<void(const std::string&, vmod::intel_encoder*, const vmod::crtc_state*)> act;
};

// The recorder of the test that runs now (tests run one at a time).
inline hook_recorder* active_recorder;

inline void note_hook(const char* name, vmod::intel_encoder* encoder, const vmod::crtc_state* cstate)
{
    hook_recorder* r = active_recorder;
    if (!r)
        return;
    r->notes.push_back({name, r->regs ? r->regs->trace().size() : 0});
    if (r->act)
        r->act(name, encoder, cstate);
}

#define PIPE_TEST_HOOK(slot)                                                                                   \
    inline void noting_##slot(vmod::display_atomic_state*, vmod::intel_encoder* encoder, const vmod::crtc_state* cs, \
                              const vmod::drm_kms_connector_state*)                                               \
    {                                                                                                           \
        note_hook(#slot, encoder, cs);                                                                          \
    }
PIPE_TEST_HOOK(prepare_pll)
PIPE_TEST_HOOK(prepare_enable)
PIPE_TEST_HOOK(enable_output)
PIPE_TEST_HOOK(prepare_disable)
PIPE_TEST_HOOK(disable_output)
PIPE_TEST_HOOK(finish_disable)
PIPE_TEST_HOOK(finish_pll_disable)
#undef PIPE_TEST_HOOK

// Every pipe-sequence hook of the output notes itself.
inline void note_all_hooks(test_output out)
{
    vmod::intel_encoder* e = &out.encoder->base;
    e->prepare_pll = noting_prepare_pll;
    e->prepare_enable = noting_prepare_enable;
    e->enable_output = noting_enable_output;
    e->prepare_disable = noting_prepare_disable;
    e->disable_output = noting_disable_output;
    e->finish_disable = noting_finish_disable;
    e->finish_pll_disable = noting_finish_pll_disable;
}

// ---------------------------------------------------------------------------
// Register writes.

struct reg_write {
    u32 offset;
    u32 value;
};

// One line per item: "[hook]" or "offset <- value" (hex).
inline std::string write_line(u32 offset, u32 value)
{
    char text[40];
    std::snprintf(text, sizeof text, "%05x <- %08x", offset, value);
    return text;
}

// What is expected, one item after the other.
struct seq_item {
    std::string hook;  // empty: a register write
    reg_write write;
};
inline seq_item hook_item(const char* hook) { return {hook, {0, 0}}; }
inline seq_item write_item(u32 offset, u32 value) { return {"", {offset, value}}; }

inline std::vector<std::string> render(const std::vector<seq_item>& items)
{
    std::vector<std::string> out;
    for (const seq_item& i : items)
        out.push_back(i.hook.empty() ? write_line(i.write.offset, i.write.value) : "[" + i.hook + "]");
    return out;
}

// The writes of the trace from index `from` on, with the recorder's notes
// at the places they were taken.
inline std::vector<std::string> observed_since(sim::gpu::regfile& regs, const hook_recorder& rec, size_t from,
                                               const std::function<bool(u32)>& skip = {})
{
    std::vector<std::string> out;
    const auto& trace = regs.trace();
    auto notes_at = [&](size_t at) {
        for (const hook_note& n : rec.notes)
            if (n.trace_at == at && at >= from)
                out.push_back("[" + n.hook + "]");
    };
    for (size_t i = from; i < trace.size(); i++) {
        notes_at(i);
        if (trace[i].write && !(skip && skip(trace[i].offset)))
            out.push_back(write_line(trace[i].offset, static_cast<u32>(trace[i].value)));
    }
    notes_at(trace.size());
    return out;
}

// The values written to one register from index `from` on.
inline std::vector<u32> writes_of(sim::gpu::regfile& regs, u32 offset, size_t from = 0)
{
    std::vector<u32> out;
    const auto& trace = regs.trace();
    for (size_t i = from; i < trace.size(); i++)
        if (trace[i].write && trace[i].offset == offset)
            out.push_back(static_cast<u32>(trace[i].value));
    return out;
}

inline bool touched_since(sim::gpu::regfile& regs, u32 offset, size_t from)
{
    const auto& trace = regs.trace();
    for (size_t i = from; i < trace.size(); i++)
        if (trace[i].offset == offset)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// States outside an update.

// body gets a fresh state of the CRTC (reset to the defaults) that goes
// after it.
inline void with_scratch_state(vmod::intel_crtc* crtc, const std::function<void(vmod::crtc_state*)>& body)
{
    vmod::crtc_state* cs = vmod::crtc_state_new(crtc);
    ASSERT_NE(cs, nullptr);
    body(cs);
    vmod::intel_crtc_state_destroy(&crtc->base, &cs->uapi);
}

// ---------------------------------------------------------------------------
// PLLs.

// A pipe clock computation that reserves nothing: the pipe gets no shared
// PLL (for tests of what the sequences write around one).
inline int no_pipe_clock(vmod::crtc_state*) { return 0; }

// A PCH PLL that the test drives: its prepare writes the divider word, its
// enable and disable the control word's enable bit, and it reads back as
// that bit shows.
struct fake_pch_pll {
    static constexpr u32 fp0 = 0xc6040;   // + 8 per PLL
    static constexpr u32 dpll = 0xc6014;  // + 4 per PLL
};

inline u32 fake_pch_pll_index(vmod::vyra_device* dev, vmod::intel_shared_dpll* pll)
{
    return static_cast<u32>(pll - dev->dpll.shared_dplls);
}
inline void fake_pch_pll_prepare(vmod::vyra_device* dev, vmod::intel_shared_dpll* pll)
{
    u32 i = fake_pch_pll_index(dev, pll);
    vmod::intel_de_write(dev, vmod::vyra_reg(fake_pch_pll::fp0 + 8 * i), pll->state.hw_state.fp0);
}
inline void fake_pch_pll_enable(vmod::vyra_device* dev, vmod::intel_shared_dpll* pll)
{
    u32 i = fake_pch_pll_index(dev, pll);
    vmod::intel_de_write(dev, vmod::vyra_reg(fake_pch_pll::dpll + 4 * i), pll->state.hw_state.dpll);
}
inline void fake_pch_pll_disable(vmod::vyra_device* dev, vmod::intel_shared_dpll* pll)
{
    u32 i = fake_pch_pll_index(dev, pll);
    vmod::intel_de_write(dev, vmod::vyra_reg(fake_pch_pll::dpll + 4 * i), 0);
}
inline bool fake_pch_pll_state(vmod::vyra_device* dev, vmod::intel_shared_dpll* pll, vmod::intel_dpll_hw_state* hw)
{
    u32 i = fake_pch_pll_index(dev, pll);
    hw->dpll = vmod::intel_de_read(dev, vmod::vyra_reg(fake_pch_pll::dpll + 4 * i));
    return hw->dpll & (1u << 31);
}
inline const vmod::shared_dpll_ops fake_pch_pll_ops = {fake_pch_pll_prepare, fake_pch_pll_enable, fake_pch_pll_disable,
                                                      fake_pch_pll_state, nullptr};
inline const vmod::dpll_info fake_pch_pll_infos[] = {{"PCH DPLL A", &fake_pch_pll_ops, 0, 0},
                                                     {"PCH DPLL B", &fake_pch_pll_ops, 1, 0}};

// The PLL id the fake pipe clock computation gives every pipe, and the
// words it programs (set by the test).
inline int fake_pch_pll_id;
inline vmod::intel_dpll_hw_state fake_pch_pll_words;

// The pipe clock computation with the fake PCH PLLs: the pipe takes PLL
// fake_pch_pll_id with fake_pch_pll_words, as committed.
inline int fake_pch_pipe_clock(vmod::crtc_state* cs)
{
    vmod::vyra_device* dev = vmod::crtc_device(vmod::crtc_of_state(cs));
    vmod::intel_shared_dpll* pll = &dev->dpll.shared_dplls[fake_pch_pll_id];
    cs->shared_dpll = pll;
    cs->dpll_hw_state = fake_pch_pll_words;
    pll->state.pipe_mask |= static_cast<u8>(1u << vmod::crtc_of_state(cs)->pipe);
    pll->state.hw_state = fake_pch_pll_words;
    return 0;
}

inline void use_fake_pch_plls(vmod::vyra_device* dev, int id, const vmod::intel_dpll_hw_state& words)
{
    dev->dpll.shared_dplls[0].info = &fake_pch_pll_infos[0];
    dev->dpll.shared_dplls[1].info = &fake_pch_pll_infos[1];
    fake_pch_pll_id = id;
    fake_pch_pll_words = words;
    dev->display.compute_pipe_clock = fake_pch_pipe_clock;
}

// ---------------------------------------------------------------------------
// The fixture.

// What the device is brought up with: registers only (the power domains set
// up, no well touched); the power domains (with the wells following their
// users); or the interrupts installed as the load installs them, with the
// power domains as before.
enum class pipe_env : u8 { bare, power, irqs };

template <u16 Device, u16 IsaBridge = 0>
class PipeTestOn : public DisplayTest {
protected:
    sim::machine_config config() override
    {
        sim::machine_config c = vyra_test::pc_with(vyra_test::gpu_of(Device));
        if (IsaBridge)
            c.pci.push_back(sim::make_isa_bridge(IsaBridge));
        return c;
    }

    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }
    u32 reg(u32 offset) { return gpu().regs().get(offset); }

    // What the load finds out before the display is set up (the stepping).
    virtual void before_setup(vmod::vyra_device*) {}

    // body runs on a device with the display's check set up (its frame
    // start delay and FDI frequency as display initialisation sets them)
    // in the environment asked for, and a recorder of the outputs' hooks;
    // the outputs, the domains the CRTCs took, the interrupts and the
    // recorder go after it.
    void run_pipes(std::function<void(vmod::vyra_device*)> body, const device_setup& s = {},
                   pipe_env env = pipe_env::power, u32 debug = vmod::DRM_DBG_CAT_KMS)
    {
        run_with_crtcs(
            [&](vmod::vyra_device* dev) {
                // The PCH decides the display's family: known before the
                // hooks are chosen.
                if (IsaBridge) {
                    dev->drm.dev = &dev->pdev->dev;
                    vmod::intel_pch_probe(dev);
                }
                before_setup(dev);
                check_device_setup(dev);
                dev->display_core.framestart_delay = 1;
                dev->display_core.fdi_pll_freq = 270000;
                if (env == pipe_env::irqs) {
                    irq_test::irq_install(dev);
                    // As after a load: the outputs are polled while the
                    // display's power is off.
                    vmod::drm_output_poll_setup(&dev->drm);
                    vmod::intel_power_domains_enable(dev);
                } else if (env == pipe_env::power) {
                    ASSERT_EQ(vmod::intel_power_domains_init(dev), 0);
                    vmod::intel_power_domains_init_hw(dev, false);
                    vmod::intel_power_domains_enable(dev);
                } else {
                    // The domains exist (the planes' read-back asks them)
                    // but no well is touched.
                    ASSERT_EQ(vmod::intel_power_domains_init(dev), 0);
                }
                recorder.regs = &gpu().regs();
                active_recorder = &recorder;
                body(dev);
                active_recorder = nullptr;
                for (int p = 0; p < vmod::VYRA_MAX_PIPES; p++)
                    if (vmod::intel_crtc* crtc = dev->display_core.pipe_to_crtc[p])
                        vmod::intel_power_domain_set_release_mask(dev, &crtc->enabled_power_domains,
                                                                  crtc->enabled_power_domains.mask);
                test_outputs_unroute(dev);
                if (env == pipe_env::irqs) {
                    vmod::intel_irq_detach(dev);
                    vmod::intel_irq_teardown(dev);
                    vmod::drm_output_poll_teardown(&dev->drm);
                }
            },
            s, debug);
    }

    // Writes and hook notes from now on.
    size_t start_recording()
    {
        gpu().regs().record_trace(true, true);
        recorder.notes.clear();
        return gpu().regs().trace().size();
    }

    std::vector<std::string> since(size_t from) { return observed_since(gpu().regs(), recorder, from); }
    // The same without the writes `skip` picks (another unit's registers).
    std::vector<std::string> since(size_t from, const std::function<bool(u32)>& skip)
    {
        return observed_since(gpu().regs(), recorder, from, skip);
    }

    hook_recorder recorder;
};

// An update that lights the CRTC with the mode through the output; inspect
// runs on the checked update (before it becomes current).
inline void light_crtc(vmod::vyra_device* dev, vmod::intel_crtc* crtc, test_output out, const vmod::drm_kms_mode& mode,
                       const std::function<void(vmod::display_atomic_state*, vmod::crtc_state*)>& inspect)
{
    int err = check_update(
        dev, [&](vmod::display_atomic_state* s) { return request_pipe(s, crtc, out.connector, mode); },
        [&](vmod::display_atomic_state* s) { inspect(s, vmod::intel_atomic_new_crtc_state(s, crtc)); }, true);
    EXPECT_EQ(err, 0);
}

// An update that switches the CRTC off; inspect runs on the checked update.
inline void darken_crtc(vmod::vyra_device* dev, vmod::intel_crtc* crtc, test_output out,
                        const std::function<void(vmod::display_atomic_state*)>& inspect)
{
    int err = check_update(
        dev,
        [&](vmod::display_atomic_state* s) {
            using namespace vmod;
            drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(&s->base, &crtc->base);
            if (IS_ERR(cs))
                return static_cast<int>(PTR_ERR(cs));
            int e = drm_atomic_set_mode_for_crtc(cs, nullptr);
            if (e)
                return e;
            cs->enable = cs->active = 0;
            drm_kms_connector_state* conn = drm_atomic_fetch_connector_state(&s->base, out.connector);
            if (IS_ERR(conn))
                return static_cast<int>(PTR_ERR(conn));
            return drm_atomic_connector_state_link_crtc(conn, nullptr);
        },
        inspect, true);
    EXPECT_EQ(err, 0);
}

}  // namespace display_test
