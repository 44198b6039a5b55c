// The legacy ring back end on simulated machines of graphics versions 4 to
// 7, after a full driver load: a host batch runs from the ring and its
// request completes through the status page and the user interrupt; the
// render context switches (MI_SET_CONTEXT) with the restore inhibited for an
// image never saved and restored later; on version 7 the residual-clearing
// batch runs before a change to another context. What is checked is what
// the simulated engines ran and what their registers and memory hold.
#include "support/gt_backend.h"
#include "support/module_loader.h"
#include "support/overlay_image.h"
#include "support/text_helpers.h"
#include "vyra/machine_jobs.h"
#include "vyra/vyra_support.h"

#include "gpu/display_overlay.h"
#include "gpu/gpu.h"
#include "host/machines.h"

#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_overlay.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shmem.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_reset.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_file.h>
#include <drm/drm_gem.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/kthread.h>
#include <vantu/pci.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace vmod;

namespace ring_test {

constexpr u32 gpu_devfn = 2 << 3;
constexpr s32 wait_jiffies = 100;

// What the hardware's side says, as plain numbers.
constexpr u32 render_base = 0x2000;
constexpr u32 render_ccid = render_base + 0x180;
constexpr u32 legacy_seqno_byte = 0x100;
constexpr u32 set_context_flags_mask = 0x1ff;
constexpr u32 switch_saved = 0x10c;     // GTT space, save and restore extended state
constexpr u32 batch_end = 0x05000000;
constexpr u32 store_dword_ggtt = 0x10400002;  // MI_STORE_DATA_IMM, global GTT, one dword

vyra_device* loaded_device()
{
    (void)call_module_entry("-v7 -d2");
    zuv_pci_dev* pdev = pci_dev_lookup(0, gpu_devfn);
    return pdev ? static_cast<vyra_device*>(pci_get_drvdata(pdev)) : nullptr;
}

// A batch object bound in the global GTT and the per-process alias, its
// dwords written.
struct host_batch {
    drm_vyra_gem_object* obj = nullptr;
    vyra_vma* vma = nullptr;
    u32 address = 0;
};

bool make_batch(vyra_device* dev, const std::vector<u32>& dwords, host_batch* out)
{
    drm_vyra_gem_object* obj = vyra_gem_object_new_internal(dev, 4096);
    if (IS_ERR(obj))
        return false;
    vyra_vma* vma = vyra_vma_lookup_or_create(obj, &dev->ggtt.vm, nullptr);
    if (IS_ERR(vma) || vyra_vma_bind_and_pin(vma, nullptr, 0, 0, PIN_GLOBAL | PIN_USER)) {
        vyra_gem_object_put(obj);
        return false;
    }
    auto* map = static_cast<u32*>(vyra_gem_object_lock_and_map(obj, MAP_WB));
    if (IS_ERR(map))
        return false;
    for (size_t i = 0; i < dwords.size(); i++)
        map[i] = dwords[i];
    vyra_gem_object_flush_mapping(obj, 0, 4096);
    vyra_gem_object_unpin_map(obj);
    *out = {obj, vma, static_cast<u32>(vyra_vma_offset(vma))};
    return true;
}

void drop_batch(host_batch* b)
{
    vyra_vma_unpin(b->vma);
    vyra_gem_object_put(b->obj);
}

// A request on the context that runs the batch (no batch: nothing but the
// request's own commands); the caller's reference.
vyra_request* submit(intel_context* ce, const host_batch* batch)
{
    vyra_request* rq = vyra_request_new_on_context(ce);
    if (IS_ERR(rq))
        return nullptr;
    gt_engine* e = rq->engine;
    int err = e->emit_start_breadcrumb ? e->emit_start_breadcrumb(rq) : 0;
    if (!err && batch)
        err = e->emit_batch_start(rq, batch->address, 4096, 0);
    vyra_request_get(rq);
    vyra_request_finish_and_queue(rq);
    return err ? nullptr : rq;
}

bool run_to_completion(vyra_request* rq)
{
    bool done = rq && vyra_request_wait_complete(rq, 0, wait_jiffies) >= 0 && rq->fence.error == 0;
    if (rq)
        vyra_request_put(rq);
    return done;
}

struct ring_seen {
    bool bound = false;
    bool wedged = true;
    std::string board;
    std::vector<sim::gpu::gt_trace_entry> trace;
    std::vector<u32> values;  // what the body read back from the hardware
};

// Loads the driver on the machine with the engines' trace on and runs body.
using ring_body = std::function<void(vyra_device*, sim::gpu::intel_gpu&, ring_seen&)>;
ring_seen on_config(const std::function<sim::machine_config()>& machine, const ring_body& body)
{
    auto r = run_on_machines<ring_seen>(
        1, [&](size_t) { return machine(); },
        [&](size_t, sim::machine& m, ring_seen& out) {
            sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
            gpu->gt().record_trace(true);
            vyra_device* dev = loaded_device();
            out.bound = dev != nullptr;
            if (dev) {
                out.wedged = intel_gt_is_wedged(to_gt(dev));
                if (!out.wedged)
                    body(dev, *gpu, out);
            }
            out.trace = gpu->gt().trace();
            out.board = m.debug_board().text();
        });
    EXPECT_TRUE(r[0].ok) << r[0].failure;
    return r[0].result;
}

ring_seen on_machine(const char* machine, const ring_body& body)
{
    return on_config([machine] { return *sim::named_machine(machine); }, body);
}

// The status page the render engine writes to, as its register places it.
u32 status_page_of(sim::gpu::intel_gpu& gpu, u32 hws_reg) { return gpu.mmio_read(0, hws_reg, 4) & 0xfffff000; }

u32 read_ggtt(sim::gpu::intel_gpu& gpu, u32 address) { return gpu.gt().mem().read32(sim::gpu::gpu_space{}, address, nullptr); }

std::vector<std::string> render_lines(const ring_seen& seen, size_t from, const char* needle)
{
    std::vector<std::string> out;
    for (size_t i = from; i < seen.trace.size(); i++)
        if (seen.trace[i].engine == 0 && contains(seen.trace[i].text, needle))
            out.push_back(seen.trace[i].text);
    return out;
}

}  // namespace ring_test

using namespace ring_test;

// On IVB, HSW and G4X a batch of the host runs from the ring: it stores a
// value the test reads back, the request's seqno lands in the status page
// and its user interrupt gets through to the driver.
TEST(RingSubmission, AHostBatchCompletesThroughTheStatusPageAndTheUserInterrupt)
{
    struct machine_case {
        const char* machine;
        u32 hws_reg;  // where the render engine's status page is placed
    };
    const machine_case cases[] = {
        {"desktop-ivb", 0x4080},
        {"desktop-hsw", 0x4080},
        {"g45", 0x2080},
    };
    for (const machine_case& c : cases) {
        SCOPED_TRACE(c.machine);
        ring_seen seen = on_machine(c.machine, [&](vyra_device* dev, sim::gpu::intel_gpu& gpu, ring_seen& out) {
            gt_engine* rcs = to_gt(dev)->engine[RCS0];
            ASSERT_NE(rcs, nullptr);
            // The waiter sleeps at once: only the interrupt wakes it.
            rcs->props.max_busywait_duration_ns = 0;
            host_batch target, batch;
            ASSERT_TRUE(make_batch(dev, {0}, &target));
            ASSERT_TRUE(make_batch(dev, {store_dword_ggtt, 0, target.address, 0xc0ffee, batch_end, 0}, &batch));
            intel_context* ce = gt_test::pinned_context(rcs);
            ASSERT_NE(ce, nullptr);
            u32 irqs = dev->irq.irq_count;
            vyra_request* rq = submit(ce, &batch);
            ASSERT_NE(rq, nullptr);
            u32 seqno = static_cast<u32>(rq->fence.seqno);
            EXPECT_TRUE(run_to_completion(rq));
            out.values = {read_ggtt(gpu, target.address),
                          read_ggtt(gpu, status_page_of(gpu, c.hws_reg) + legacy_seqno_byte), seqno,
                          dev->irq.irq_count - irqs};
            gt_test::release_context(ce);
            drop_batch(&batch);
            drop_batch(&target);
        });
        ASSERT_TRUE(seen.bound) << seen.board;
        ASSERT_FALSE(seen.wedged) << seen.board;
        ASSERT_EQ(seen.values.size(), 4u) << seen.board;
        EXPECT_EQ(seen.values[0], 0xc0ffeeu) << "the batch ran";
        EXPECT_EQ(seen.values[1], seen.values[2]) << "the seqno in the engine's status page";
        EXPECT_GT(seen.values[3], 0u) << "the user interrupt reached the driver's handler";
        EXPECT_FALSE(render_lines(seen, 0, "interrupt 0x1").empty()) << "the render engine raised its user interrupt";
        EXPECT_FALSE(contains(seen.board, "wedged")) << seen.board;
    }
}

// The first context the render engine switches to has no saved image: the
// restore is inhibited (0x109). A context made after the default image was
// recorded starts from it and is restored (0x10c), as is any context the
// second time.
TEST(RingSubmission, SetContextInhibitsTheRestoreOfAnImageNeverSaved)
{
    for (const char* machine : {"desktop-ivb", "desktop-hsw"}) {
        SCOPED_TRACE(machine);
        ring_seen seen = on_machine(machine, [&](vyra_device* dev, sim::gpu::intel_gpu& gpu, ring_seen& out) {
            intel_context* ce = gt_test::pinned_context(to_gt(dev)->engine[RCS0]);
            ASSERT_NE(ce, nullptr);
            for (int i = 0; i < 2; i++) {
                EXPECT_TRUE(run_to_completion(submit(ce, nullptr)));
                out.values.push_back(gpu.mmio_read(0, render_ccid, 4));
            }
            out.values.push_back(static_cast<u32>(vyra_vma_offset(ce->state)));
            gt_test::release_context(ce);
        });
        ASSERT_FALSE(seen.wedged) << seen.board;
        std::vector<std::string> at_load = render_lines(seen, 0, "set context");
        ASSERT_FALSE(at_load.empty()) << "the render engine switched contexts at load";
        EXPECT_TRUE(contains(at_load[0], "(restore inhibited)")) << at_load[0];
        ASSERT_EQ(seen.values.size(), 3u);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(seen.values[i] & 0xfffff000, seen.values[2]) << "the user context's image, request " << i;
            EXPECT_EQ(seen.values[i] & set_context_flags_mask, switch_saved) << "request " << i;
        }
    }
}

// Version 7: a request of a context other than the one that last had the
// residuals cleared switches to the kernel context, runs the clearing batch
// and only then switches to its own context; the next request of that same
// context does not.
TEST(RingSubmission, Gen7ClearsResidualsOnAContextChange)
{
    for (const char* machine : {"desktop-ivb", "desktop-hsw"}) {
        SCOPED_TRACE(machine);
        std::vector<size_t> marks;
        u32 clear_batch = 0;
        ring_seen seen = on_machine(machine, [&](vyra_device* dev, sim::gpu::intel_gpu& gpu, ring_seen&) {
            gt_engine* rcs = to_gt(dev)->engine[RCS0];
            ASSERT_NE(rcs->wa_ctx.vma, nullptr) << "the engine has a clearing batch";
            clear_batch = static_cast<u32>(vyra_vma_offset(rcs->wa_ctx.vma));
            intel_context* a = gt_test::pinned_context(rcs);
            intel_context* b = gt_test::pinned_context(rcs);
            ASSERT_TRUE(a && b);
            for (intel_context* ce : {a, a, b, a}) {
                marks.push_back(gpu.gt().trace().size());
                EXPECT_TRUE(run_to_completion(submit(ce, nullptr)));
            }
            marks.push_back(gpu.gt().trace().size());
            gt_test::release_context(a);
            gt_test::release_context(b);
        });
        ASSERT_FALSE(seen.wedged) << seen.board;
        ASSERT_EQ(marks.size(), 5u);
        char batch_text[24];
        std::snprintf(batch_text, sizeof batch_text, "batch 0x%x ", clear_batch);
        const bool expect_clear[] = {true, false, true, true};
        for (size_t i = 0; i < 4; i++) {
            size_t clears = 0, inhibited = 0;
            for (size_t k = marks[i]; k < marks[i + 1]; k++) {
                const auto& t = seen.trace[k];
                if (t.engine != 0)
                    continue;
                clears += contains(t.text, batch_text);
                inhibited += contains(t.text, "set context") && contains(t.text, "(restore inhibited)");
            }
            EXPECT_EQ(clears > 0, expect_clear[i]) << "request " << i;
            EXPECT_EQ(inhibited, expect_clear[i] ? 1u : 0u) << "the kernel context, restore inhibited, request " << i;
        }
    }
}

namespace {

// A client of the overlay on a loaded machine: the pipe the desktop lights
// and a file holding a 256 KiB object for the images.
struct overlay_client {
    intel_crtc* crtc = nullptr;
    drm_file_priv* file = nullptr;
    u32 handle = 0;
};

void overlay_client_setup(vyra_device* dev, overlay_client* out)
{
    for (vmod::pipe which : {PIPE_A, PIPE_B})
        if (intel_crtc* c = intel_crtc_for_pipe(dev, which); c && c->active)
            out->crtc = c;
    ASSERT_NE(out->crtc, nullptr) << "the desktop lights a pipe";
    out->file = drm_file_alloc(dev->drm.primary);
    ASSERT_FALSE(IS_ERR_OR_NULL(out->file));
    drm_vyra_gem_object* obj = vyra_gem_object_new_shmem(dev, 256 * 1024);
    ASSERT_FALSE(IS_ERR(obj));
    ASSERT_EQ(drm_gem_handle_new(out->file, &obj->base, &out->handle), 0);
    vyra_gem_object_put(obj);
}

}  // namespace

// The I945GM's video overlay: put-image switches it on and flips it through
// the render ring, and an empty put-image switches it off; the display's
// overlay takes the flips from the ring.
TEST(RingSubmission, TheOverlayIsSwitchedOnAndOffThroughTheRenderRing)
{
    struct overlay_state {
        bool on;
        u32 flips;
    };
    std::vector<overlay_state> states;
    ring_seen seen = on_machine("laptop-945gm", [&](vyra_device* dev, sim::gpu::intel_gpu& gpu, ring_seen&) {
        ASSERT_NE(dev->overlay, nullptr) << "the overlay is set up on the render engine";
        sim::gpu::display_overlay* hw = gpu.overlay();
        auto note = [&] {
            msleep(20);
            states.push_back({hw->on(), hw->flips()});
        };
        overlay_client client;
        ASSERT_NO_FATAL_FAILURE(overlay_client_setup(dev, &client));
        auto [crtc, file, handle] = client;

        note();
        drm_vyra_overlay_put_image p = overlay_test::yuv420_image(handle, crtc->base.base.id);
        drm_vyra_overlay_put_image again = p;
        EXPECT_EQ(intel_overlay_put_image_ioctl(&dev->drm, &p, file), 0);
        note();
        EXPECT_EQ(intel_overlay_put_image_ioctl(&dev->drm, &again, file), 0);
        note();
        drm_vyra_overlay_put_image off{};
        EXPECT_EQ(intel_overlay_put_image_ioctl(&dev->drm, &off, file), 0);
        note();
        drm_file_destroy(file);
    });
    ASSERT_FALSE(seen.wedged) << seen.board;
    ASSERT_EQ(states.size(), 4u) << seen.board;
    EXPECT_FALSE(states[0].on);
    EXPECT_TRUE(states[1].on) << "switched on by the ring";
    EXPECT_GT(states[1].flips, states[0].flips);
    EXPECT_TRUE(states[2].on);
    EXPECT_GT(states[2].flips, states[1].flips) << "the second image is a flip of its own";
    EXPECT_FALSE(states[3].on) << "switched off by the ring";
    EXPECT_FALSE(render_lines(seen, 0, "MI_OVERLAY_FLIP").empty());
}

// A render engine that hangs under a request on Ivybridge: the heartbeat
// finds it, the GPU is reset (the legacy rings stop, replay from the hung
// request and start again), the hung request fails with -EIO and the
// engine runs the next one.
TEST(RingSubmission, AHungRingIsResetAndRunsAgain)
{
    struct hang_result {
        int hung_error = 1;
        bool recovered = false;
    };
    hang_result got;
    ring_seen seen = on_machine("desktop-ivb", [&](vyra_device* dev, sim::gpu::intel_gpu& gpu, ring_seen&) {
        gt_engine* rcs = to_gt(dev)->engine[RCS0];
        rcs->props.heartbeat_interval_ms = 500;
        intel_context* ce = gt_test::pinned_context(rcs);
        ASSERT_NE(ce, nullptr);
        gpu.gt().engine(0)->hang_after(8);
        vyra_request* hung = submit(ce, nullptr);
        ASSERT_NE(hung, nullptr);
        (void)vyra_request_wait_complete(hung, 0, 1000);
        got.hung_error = vyra_request_signaled(hung) ? hung->fence.error : 1;
        vyra_request_put(hung);
        got.recovered = run_to_completion(submit(ce, nullptr));
        gt_test::release_context(ce);
    });
    ASSERT_FALSE(seen.wedged) << seen.board;
    EXPECT_EQ(got.hung_error, -EIO) << seen.board;
    EXPECT_TRUE(got.recovered) << seen.board;
    EXPECT_FALSE(contains(seen.board, "failed to set")) << "the ring's head cleared on reset";
}

// Graphics versions 3 and 4 before G4X reset the GT through the reset byte
// in configuration space: I945 holds the reset with bit 0 until bit 1 shows
// it, lets go and waits for bit 1 to drop; G33 sets bit 0 and waits for it
// to clear. After a hang report the hung request fails with -EIO and the
// restarted ring runs the next request. A reset that never completes is
// tried three times, three more times after a pause, and wedges the GT;
// either way the display gets its interrupts back.
TEST(RingSubmission, OldGenerationsResetThroughTheConfigurationByte)
{
    // The reset takes longer than the driver's 50 us pause after asserting
    // it, so that a release before the reset showed is seen.
    constexpr u64 reset_ns = 300'000;
    const auto machine = [](const char* name, u16 device, u16 host_bridge) {
        sim::machine_config cfg = *sim::named_machine(name);
        if (host_bridge)
            cfg.pci.front() = sim::make_host_bridge(host_bridge);
        for (auto& f : cfg.pci) {
            auto* g = dynamic_cast<sim::gpu::intel_gpu*>(f.get());
            if (!g)
                continue;
            sim::gpu::gpu_config gc = g->config();
            gc.gt.timing.reset_ns = reset_ns;
            if (device) {
                gc.device = device;
                // A G33 has the G45 desktop's VGA port and no digital ones.
                std::erase_if(gc.outputs, [](const auto& o) { return o.kind != sim::gpu::output_kind::vga; });
                cfg.desktop_monitors = {"VGA"};
            }
            f = std::make_shared<sim::gpu::intel_gpu>(gc);
            sim::set_intel_stolen(*cfg.pci.front(), *f, static_cast<u32>((cfg.ram_mb - 64) << 20), 64u << 20);
        }
        return cfg;
    };
    const auto i945 = [&] { return machine("laptop-945gm", 0, 0); };
    const auto g33 = [&] { return machine("g45", 0x29c2, 0x29c0); };
    const std::vector<u32> i945_try = {1, 0};
    const std::vector<u32> g33_try = {1};
    constexpr u32 stuck_tries = 12;
    constexpr u32 ier = 0x20a0;
    struct reset_case {
        const char* name;
        std::function<sim::machine_config()> machine;
        bool stuck;
        const std::vector<u32>& one_try;  // the driver's writes to the byte in one try
        bool direct;                      // the full reset's own entry instead of a hang report
    };
    const reset_case cases[] = {
        {"I945GM", i945, false, i945_try, false},
        {"G33", g33, false, g33_try, true},
        {"I945GM, stuck", i945, true, i945_try, true},
        {"G33, stuck", g33, true, g33_try, false},
    };
    for (const reset_case& c : cases) {
        SCOPED_TRACE(c.name);
        struct outcome {
            int hung_error = 1;
            bool next_ran = false;
            bool engine_hung = true;
            bool wedged = false;
            u32 full_resets = 0;
            u32 ier_before = 0, ier_after = 1;
            std::vector<u32> writes;
            std::vector<u64> write_ns;
        } got;
        ring_seen seen = on_config(c.machine, [&](vyra_device* dev, sim::gpu::intel_gpu& gpu, ring_seen&) {
            vyra_gt* gt = to_gt(dev);
            gt_engine* rcs = gt->engine[RCS0];
            intel_context* ce = gt_test::pinned_context(rcs);
            ASSERT_NE(ce, nullptr);
            sim::gpu::cs_engine* hw = gpu.gt().engine(0);
            hw->hang_after(8);
            hw->block_resets(c.stuck);
            vyra_request* hung = submit(ce, nullptr);
            ASSERT_NE(hung, nullptr);
            for (u32 ms = 0; ms < 1000 && !hw->hung(); ms++)
                msleep(1);
            ASSERT_TRUE(hw->hung());
            size_t mark = gpu.gt().trace().size();
            u32 before = dev->gpu_error.full_reset_count;
            got.ier_before = gpu.mmio_read(0, ier, 4);

            if (c.direct) {
                // Its caller holds the back-off bit.
                gt->reset.flags |= 1ul << GT_RESET_BACKOFF;
                intel_gt_full_reset(gt, rcs->mask, "a test hang");
                gt->reset.flags &= ~(1ul << GT_RESET_BACKOFF);
            } else {
                intel_gt_report_hang(gt, rcs->mask, 0, "a test hang");
            }
            const auto& trace = gpu.gt().trace();
            for (size_t i = mark; i < trace.size(); i++)
                if (contains(trace[i].text, "PCI GDRST write ")) {
                    got.writes.push_back(static_cast<u32>(std::stoul(trace[i].text.substr(16))));
                    got.write_ns.push_back(trace[i].at_ns);
                }
            got.full_resets = dev->gpu_error.full_reset_count - before;
            got.ier_after = gpu.mmio_read(0, ier, 4);
            got.engine_hung = hw->hung();
            got.wedged = intel_gt_is_wedged(gt);
            (void)vyra_request_wait_complete(hung, 0, wait_jiffies);
            got.hung_error = vyra_request_signaled(hung) ? hung->fence.error : 1;
            vyra_request_put(hung);
            hw->block_resets(false);
            got.next_ran = run_to_completion(submit(ce, nullptr));
            gt_test::release_context(ce);
        });
        ASSERT_FALSE(seen.wedged) << seen.board;
        std::vector<u32> want;
        for (u32 t = 0; t < (c.stuck ? stuck_tries : 1); t++)
            want.insert(want.end(), c.one_try.begin(), c.one_try.end());
        EXPECT_EQ(got.writes, want);
        if (!c.stuck && got.writes == std::vector<u32>{1, 0})
            EXPECT_GE(got.write_ns[1] - got.write_ns[0], reset_ns) << "released before the reset showed";
        EXPECT_EQ(got.full_resets, 1u);
        EXPECT_EQ(got.hung_error, -EIO) << seen.board;
        EXPECT_TRUE(contains(seen.board, "[drm] Resetting chip for a test hang")) << seen.board;
        EXPECT_EQ(got.wedged, c.stuck) << seen.board;
        EXPECT_EQ(got.engine_hung, c.stuck);
        EXPECT_EQ(got.next_ran, !c.stuck) << "a wedged GT fails later work";
        EXPECT_EQ(contains(seen.board, "[drm] *ERROR* Failed to reset chip"), c.stuck) << seen.board;
        // These resets clobber the display, which keeps running (and
        // waiting for its vblanks) whether the GT came back or not.
        EXPECT_NE(got.ier_after, 0u) << "interrupts on again";
        EXPECT_EQ(got.ier_after, got.ier_before);
        EXPECT_FALSE(contains(seen.board, "vblank wait timed out")) << seen.board;
    }
}

// A full reset that cannot finish within 5 seconds (here a GTT user keeps
// the reset's read lock) is cut short by its watchdog: the error is logged
// and the GT wedged, so the hung request fails with -EIO while the reset
// still waits. Once the lock is let go the reset runs and the GT works
// again.
TEST(RingSubmission, AFullResetThatCannotFinishIsWedgedByItsWatchdog)
{
    struct watchdog_result {
        int hung_error = 1;
        bool wedged_while_held = false;
        u64 failed_after_ms = 0;
        bool recovered = false;
    };
    watchdog_result got;
    ring_seen seen = on_machine("desktop-ivb", [&](vyra_device* dev, sim::gpu::intel_gpu& gpu, ring_seen&) {
        vyra_gt* gt = to_gt(dev);
        dev->params.reset = 1;  // full resets only
        gt_engine* rcs = gt->engine[RCS0];
        intel_context* ce = gt_test::pinned_context(rcs);
        ASSERT_NE(ce, nullptr);
        sim::gpu::cs_engine* hw = gpu.gt().engine(0);
        hw->hang_after(8);
        vyra_request* hung = submit(ce, nullptr);
        ASSERT_NE(hung, nullptr);
        for (u32 ms = 0; ms < 1000 && !hw->hung(); ms++)
            msleep(1);
        ASSERT_TRUE(hw->hung());

        int srcu = 0;
        ASSERT_EQ(intel_gt_reset_read_lock(gt, &srcu), 0);
        u64 start = zuv_clock_ns();
        auto report = [](void* data) -> s32 {
            intel_gt_report_hang(static_cast<vyra_gt*>(data), 1u << RCS0, 0, "a test hang");
            while (!kthread_stop_requested())
                msleep(1);
            return 0;
        };
        zuv_task* reporter = kthread_spawn(report, gt, -1, "hang-report");
        ASSERT_FALSE(IS_ERR(reporter));
        wake_task(reporter);
        (void)vyra_request_wait_complete(hung, 0, 10 * static_cast<s32>(zuv_hz));
        got.failed_after_ms = (zuv_clock_ns() - start) / 1'000'000;
        got.hung_error = vyra_request_signaled(hung) ? hung->fence.error : 1;
        got.wedged_while_held = intel_gt_is_wedged(gt);
        vyra_request_put(hung);
        intel_gt_reset_read_unlock(gt, srcu);
        (void)kthread_stop(reporter);
        got.recovered = run_to_completion(submit(ce, nullptr));
        gt_test::release_context(ce);
    });
    ASSERT_FALSE(seen.wedged) << seen.board;
    EXPECT_EQ(got.hung_error, -EIO) << seen.board;
    EXPECT_TRUE(got.wedged_while_held);
    EXPECT_GE(got.failed_after_ms, 5000u) << "not before the watchdog's 5 s";
    EXPECT_LT(got.failed_after_ms, 6000u);
    EXPECT_TRUE(contains(seen.board, "[drm] *ERROR* intel_gt_reset_global timed out, cancelling all in-flight rendering."))
        << seen.board;
    EXPECT_TRUE(got.recovered) << seen.board;
}

// A full reset after a hang on the I945GM switches its video overlay off:
// the next image switches it on again through the render ring.
TEST(RingSubmission, TheOverlayIsSwitchedOnAgainAfterAFullReset)
{
    std::vector<bool> on;
    ring_seen seen = on_machine("laptop-945gm", [&](vyra_device* dev, sim::gpu::intel_gpu& gpu, ring_seen&) {
        ASSERT_NE(dev->overlay, nullptr);
        sim::gpu::display_overlay* hw = gpu.overlay();
        overlay_client client;
        ASSERT_NO_FATAL_FAILURE(overlay_client_setup(dev, &client));
        auto [crtc, file, handle] = client;

        drm_vyra_overlay_put_image p = overlay_test::yuv420_image(handle, crtc->base.base.id);
        drm_vyra_overlay_put_image again = p;
        EXPECT_EQ(intel_overlay_put_image_ioctl(&dev->drm, &p, file), 0);
        msleep(20);
        on.push_back(hw->on());
        gt_engine* rcs = to_gt(dev)->engine[RCS0];
        intel_context* ce = gt_test::pinned_context(rcs);
        ASSERT_NE(ce, nullptr);
        gpu.gt().engine(0)->hang_after(8);
        vyra_request* hung = submit(ce, nullptr);
        ASSERT_NE(hung, nullptr);
        for (u32 ms = 0; ms < 1000 && !gpu.gt().engine(0)->hung(); ms++)
            msleep(1);
        intel_gt_report_hang(to_gt(dev), rcs->mask, 0, "a test hang");
        on.push_back(hw->on());
        (void)vyra_request_wait_complete(hung, 0, wait_jiffies);
        vyra_request_put(hung);
        gt_test::release_context(ce);
        EXPECT_EQ(intel_overlay_put_image_ioctl(&dev->drm, &again, file), 0);
        msleep(20);
        on.push_back(hw->on());
        drm_vyra_overlay_put_image off{};
        EXPECT_EQ(intel_overlay_put_image_ioctl(&dev->drm, &off, file), 0);
        drm_file_destroy(file);
    });
    ASSERT_FALSE(seen.wedged) << seen.board;
    EXPECT_EQ(on, (std::vector<bool>{true, false, true})) << seen.board;
}
