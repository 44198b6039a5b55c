// What the CD clock tests share: the device's CD clock set up as display
// initialisation leaves it (hooks chosen, the GMBUS lock ready, the global
// state registered and filled from the hardware), the register writes of
// the simulated GPU, the pcode commands it answered, and commits run under
// a modeset-lock context.
#pragma once

#include "display_support.h"

#include "gpu/gpu.h"

#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/skl_watermark.h"
#include "drivers/gpu/drm/vyra/display/intel_global_state.h"

#include <drm/drm_atomic.h>
#include <drm/drm_modeset_lock.h>
#include <vantu/mutex.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cdclk_test {

using vmod::u32;
using vmod::u8;

// Register offsets as the hardware documents them.
constexpr u32 cdclk_ctl = 0x46000;
constexpr u32 dpll0_enable = 0x46010;      // LCPLL1_CTL, display version 9
constexpr u32 dpll_ctrl1 = 0x6c058;
constexpr u32 de_pll_enable = 0x46070;     // BROXTON on
constexpr u32 swf_cdclk_init = 0x4f060;    // display version 9: firmware set the display up
constexpr u32 pll_enable = 1u << 31;
constexpr u32 pll_lock = 1u << 30;
constexpr u32 de_pll_crawl = 1u << 23;
constexpr u32 mbox_cdclk = 0x7;

inline sim::gpu::intel_gpu& gpu_of_machine(sim::machine& m) { return *sim::gpu::find_gpu(m); }

// The CD clock's part of display initialisation: the hooks, the GMBUS lock
// (the GMBUS code sets it up with its adapters) and the hardware read.
inline void cdclk_bring_up(vmod::vyra_device* dev)
{
    vmod::mutex_setup(&dev->gmbus_mutex, "gmbus_mutex", nullptr);
    vmod::intel_cdclk_select_hooks(dev);
}

// The global state registered and set from the hardware, as the readout of
// display initialisation sets it.
inline vmod::intel_cdclk_global_state* cdclk_state_from_hw(vmod::vyra_device* dev)
{
    EXPECT_EQ(vmod::intel_cdclk_state_init(dev), 0);
    EXPECT_EQ(vmod::intel_bw_state_init(dev), 0);
    EXPECT_EQ(vmod::intel_dbuf_state_register(dev), 0);
    vmod::intel_cdclk_read_hw(dev);
    auto* state = vmod::to_intel_cdclk_state(dev->cdclk.obj.state);
    state->logical = state->actual = dev->cdclk.hw;
    return state;
}

// A register the model does not drive (a fuse, a strap, a scratch word)
// holds value from now on; writes of the driver keep to `writable`.
inline void hold_register(sim::gpu::intel_gpu& gpu, u32 offset, u32 value, u32 writable = 0)
{
    if (gpu.regs().declared(offset))
        gpu.regs().set(offset, value);
    else
        gpu.regs().add({.offset = offset, .reset = value, .writable = writable});
}

// The driver's writes of one register from the trace, in order.
inline std::vector<u32> writes_of(sim::gpu::intel_gpu& gpu, u32 offset, size_t from = 0)
{
    std::vector<u32> out;
    const auto& trace = gpu.regs().trace();
    for (size_t i = from; i < trace.size(); i++)
        if (trace[i].write && trace[i].offset == offset)
            out.push_back(trace[i].value);
    return out;
}

// The pcode commands of one mailbox with their data, in order.
struct pcode_log {
    std::vector<u32> data;
    // Answers the mailbox with this status instead of the model's reply.
    std::optional<u8> refuse;
};

inline void record_pcode(sim::gpu::intel_gpu& gpu, u32 mailbox, pcode_log* log)
{
    gpu.script_pcode([mailbox, log](u32 mbox, u32 d0, u32) -> std::optional<sim::gpu::pcode_answer> {
        if ((mbox & 0xff) != mailbox)
            return std::nullopt;
        log->data.push_back(d0);
        if (log->refuse)
            return sim::gpu::pcode_answer{*log->refuse, d0, 0};
        return std::nullopt;
    });
}

// body runs on a fresh commit under a context that holds pipe A's lock.
inline void in_cdclk_commit(vmod::vyra_device* dev, const std::function<void(vmod::display_atomic_state*)>& body)
{
    vmod::drm_modeset_run_with_backoff(0, [&](vmod::drm_kms_acquire_ctx* ctx) {
        if (int err = vmod::drm_modeset_take_lock(&display_test::crtc_of(dev, vmod::PIPE_A)->base.mutex, ctx))
            return err;
        vmod::drm_kms_atomic_state* base = vmod::drm_atomic_state_create(&dev->drm);
        EXPECT_NE(base, nullptr);
        if (!base)
            return 0;
        base->acquire_ctx = ctx;
        body(vmod::to_display_atomic_state(base));
        vmod::drm_atomic_state_put(base);
        return 0;
    });
}

}  // namespace cdclk_test
