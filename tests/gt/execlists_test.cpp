// The execlists back end on the simulated render engine of a gen9 (submit
// port) and a gen12 (submit queue) GPU: requests submitted and completed
// through CSB events, coalescing, preemption and time slices, the registers
// resume programs, the CSB rewind, and the engine reset on an event the
// ports cannot explain. The
// GT's interrupt is not wired in these tests: the test kicks the tasklet as
// the context-switch interrupt would.
#include "gem/ggtt_support.h"
#include "support/execlists_rig.h"
#include "support/gt_backend.h"

#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_execlists_submission.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_lrc.h"
#include "drivers/gpu/drm/vyra/gt/intel_lrc_reg.h"
#include "drivers/gpu/drm/vyra/gt/intel_ppgtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline_types.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shmem.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler_types.h"

#include <vantu/delay.h>
#include <vantu/tasklet.h>
#include <vantu/timer.h>

#include <cstdlib>
#include <functional>
#include <vector>
#include <string>

using namespace vmod;

namespace {

struct el_family {
    const char* name;
    u16 gpu;
    u16 bridge;
    u32 csb_size;
    u32 csb_index_dword;  // the CSB write index in the status page
    u32 ring_mode;        // what resume writes into RING_MODE
};
const el_family gen9{"gen9", ggtt_test::kbl_gpu, 0x5904, 6, 0x1f, 0x80008000};
const el_family gen12{"gen12", 0x9a49, 0x9a14, 12, 0x2f, 0x00080008};

std::string family_name(const testing::TestParamInfo<const el_family*>& info) { return info.param->name; }

class ExeclistsBackEnd : public ggtt_test::GgttTest, public testing::WithParamInterface<const el_family*> {
protected:
    sim::machine_config config() override
    {
        return vyra_test::pc_with(vyra_test::gpu_of(GetParam()->gpu), GetParam()->bridge);
    }
    sim::gpu::gt_model& hw() { return gpu().gt(); }
    u32 rd(u32 reg) { return intel_uncore_read(uncore_, vyra_reg(reg)); }

    // The render engine on the back end, resumed and sanitized as at load;
    // torn down after body.
    void run_backend(std::function<void(vyra_device*, gt_engine*)> body)
    {
        run_engines(
            [&](vyra_device* dev) {
                uncore_ = &dev->uncore;
                gt_test::execlists_rig rig;
                bool ready = gt_test::execlists_setup(dev, &rig);
                EXPECT_TRUE(ready);
                if (ready) {
                    hw().record_trace(true);
                    body(dev, rig.engine);
                }
                gt_test::execlists_teardown(dev, &rig);
            },
            1u << RCS0);
    }

    // Lets the GPU run and kicks the tasklet, as its interrupt would, until
    // done() holds (false after a second of virtual time).
    bool pump(gt_engine* e, const std::function<bool()>& done)
    {
        for (u32 i = 0; i < 1000; i++) {
            tasklet_hi_schedule(&e->sched_engine->tasklet);
            msleep(1);
            if (done())
                return true;
        }
        return false;
    }
    static bool idle(gt_engine* e) { return gt_test::execlists_idle(e); }
    u32 csb_index(gt_engine* e) { return e->hw_status_page.addr[GetParam()->csb_index_dword]; }
    u32 trace_count(const std::string& what)
    {
        u32 n = 0;
        for (const auto& t : hw().trace())
            n += t.text.rfind(what, 0) == 0;
        return n;
    }

    // A new context on the engine, pinned (null on failure).
    static intel_context* pinned_context(gt_engine* e)
    {
        intel_context* ce = intel_context_new(e);
        if (IS_ERR(ce))
            return nullptr;
        int err = intel_context_pin(ce);
        EXPECT_EQ(err, 0) << "pinning a context";
        if (err) {
            intel_context_put(ce);
            return nullptr;
        }
        return ce;
    }

    // A request on the context at a priority, its ring holding `payload`
    // (an even count of dwords); the caller keeps a reference.
    // With `mark_start` the request first writes its initial breadcrumb, so
    // that it counts as started once it runs.
    static vyra_request* queue_at(intel_context* ce, s32 prio, const std::vector<u32>& payload = {},
                                  bool mark_start = false)
    {
        vyra_request* rq = vyra_request_new_on_context(ce);
        if (IS_ERR(rq))
            return rq;
        if (mark_start)
            EXPECT_EQ(rq->engine->emit_start_breadcrumb(rq), 0);
        if (!payload.empty()) {
            u32* cs = intel_ring_reserve_dwords(rq, static_cast<u32>(payload.size()));
            if (!IS_ERR(cs))
                for (u32 v : payload)
                    *cs++ = v;
        }
        vyra_request_get(rq);
        gt_timeline* tl = rq->timeline;
        (void)vyra_request_commit(rq);
        vyra_sched_attr attr = {prio};
        vyra_request_queue(rq, &attr);
        zuv_mutex_release(&tl->mutex);
        return rq;
    }
    // A poll of the command streamer until the dword at the GGTT address
    // is 1: an arbitration point while it waits.
    std::vector<u32> wait_until_one(u32 addr) const
    {
        if (GetParam() == &gen12)
            return {0x0e40c003, 1, addr, 0, 0, 0};
        return {0x0e40c002, 1, addr, 0};
    }
    // The dword the semaphores poll, in the GT's scratch page.
    u32 flag_addr(vyra_device* dev) { return static_cast<u32>(vyra_vma_offset(to_gt(dev)->scratch_vma)) + 0x80; }
    void set_flag(vyra_device* dev, u32 v)
    {
        drm_vyra_gem_object* obj = to_gt(dev)->scratch_vma->obj;
        void* p = vyra_gem_object_lock_and_map(obj, MAP_WB);
        ASSERT_FALSE(IS_ERR(p));
        static_cast<u32*>(p)[0x80 / 4] = v;
        vyra_gem_object_flush_mapping(obj, 0, 4096);
        vyra_gem_object_unpin_map(obj);
    }
    // The descriptors of each submission, in order.
    std::vector<std::string> submissions()
    {
        std::vector<std::string> out;
        for (const auto& t : hw().trace())
            if (t.text.rfind("submit ", 0) == 0)
                out.push_back(t.text.substr(7));
        return out;
    }
    // Which context a submitted element names: its ID and image address
    // (element 0 or 1 of a submission), without the flag bits.
    static u64 element(const std::string& sub, u32 n)
    {
        std::string e = n ? sub.substr(sub.find(' ') + 1) : sub.substr(0, sub.find(' '));
        return std::strtoull(e.c_str(), nullptr, 16) & ~u64{0xfff};
    }
    static u64 context_of(const intel_context* ce) { return ce->lrc.desc & ~u64{0xfff}; }

    intel_uncore_unit* uncore_ = nullptr;
};

}  // namespace

TEST_P(ExeclistsBackEnd, ResumeTurnsTheRunListOnAndRewindsTheCsb)
{
    run_backend([&](vyra_device*, gt_engine* e) {
        EXPECT_EQ(rd(0x229c) & 0xffff, GetParam()->ring_mode & 0xffff);
        EXPECT_EQ(rd(0x209c) & 0x100, 0u) << "STOP_RING cleared";
        EXPECT_EQ(rd(0x2080), static_cast<u32>(vyra_vma_offset(e->hw_status_page.vma)));
        EXPECT_EQ(rd(0x20b4), 0xfffffffeu) << "only the instruction error unmasked";
        u32 last = GetParam()->csb_size - 1;
        EXPECT_EQ(csb_index(e), last);
        EXPECT_EQ(e->execlists.csb_head, last);
        for (u32 i = 0; i < GetParam()->csb_size; i++)
            EXPECT_EQ(e->execlists.csb_entries[i], ~0ull) << i;
        EXPECT_EQ(e->hw_status_page.addr[EXECLIST_RING_PAUSED_DWORD], 0u);
    });
}

TEST_P(ExeclistsBackEnd, ARequestIsSubmittedAndCompletedThroughCsbEvents)
{
    run_backend([&](vyra_device*, gt_engine* e) {
        intel_context* ce = pinned_context(e);
        ASSERT_NE(ce, nullptr);
        u32 before = csb_index(e);
        vyra_request* rq = gt_test::queued_request(ce, 0);
        ASSERT_FALSE(IS_ERR(rq));
        // Queueing alone kicked the submission: a context without a GEM
        // context's priority still runs.
        EXPECT_EQ(trace_count("submit "), 1u) << hw().trace_text();
        ASSERT_TRUE(pump(e, [&] { return vyra_request_completed(rq) && idle(e); })) << hw().trace_text();
        intel_engine_run_submission(e, true);  // the tasklet lets the context go last

        // A promotion and a completion.
        EXPECT_EQ((csb_index(e) + GetParam()->csb_size - before) % GetParam()->csb_size, 2u);
        EXPECT_EQ(trace_count("submit "), 1u) << hw().trace_text();
        EXPECT_EQ(e->context_tag, 0x7fffffffu) << "the context's tag came back";
        EXPECT_EQ(ce->inflight, nullptr);
        EXPECT_EQ(e->hw_status_page.addr[EXECLIST_RING_PAUSED_DWORD], 0u);
        // The engine saved the context with its head at the tail it was given.
        EXPECT_EQ(ce->lrc.reg_state[CTX_RING_HEAD], ce->lrc.reg_state[CTX_RING_TAIL]);
        EXPECT_NE(ce->lrc.reg_state[CTX_RING_TAIL], 0u);

        gt_test::retire_upto(rq);
        vyra_request_put(rq);
        gt_test::release_context(ce);
    });
}

TEST_P(ExeclistsBackEnd, TwoRequestsOfOneContextShareAPort)
{
    run_backend([&](vyra_device*, gt_engine* e) {
        intel_context* ce = pinned_context(e);
        ASSERT_NE(ce, nullptr);
        tasklet* t = &e->sched_engine->tasklet;
        tasklet_disable(t);
        vyra_request* a = gt_test::queued_request(ce, 0);
        vyra_request* b = gt_test::queued_request(ce, 0);
        ASSERT_FALSE(IS_ERR(a));
        ASSERT_FALSE(IS_ERR(b));
        tasklet_enable(t);
        ASSERT_TRUE(pump(e, [&] { return vyra_request_completed(b) && idle(e); })) << hw().trace_text();

        // One submission whose second element is empty: the second request
        // only moved the tail.
        ASSERT_EQ(trace_count("submit "), 1u) << hw().trace_text();
        for (const auto& l : hw().trace())
            if (l.text.rfind("submit ", 0) == 0)
                EXPECT_EQ(l.text.substr(l.text.size() - 4), " 0x0") << l.text;
        EXPECT_TRUE(vyra_request_completed(a));
        EXPECT_EQ(ce->lrc.reg_state[CTX_RING_HEAD], ce->lrc.reg_state[CTX_RING_TAIL]);
        EXPECT_GT(ce->lrc.reg_state[CTX_RING_TAIL], a->wa_tail) << "the tail of the second request";

        gt_test::retire_upto(b);
        vyra_request_put(a);
        vyra_request_put(b);
        gt_test::release_context(ce);
    });
}

TEST_P(ExeclistsBackEnd, RequestsOfTwoContextsFillBothPorts)
{
    run_backend([&](vyra_device*, gt_engine* e) {
        intel_context* c1 = pinned_context(e);
        intel_context* c2 = pinned_context(e);
        ASSERT_NE(c1, nullptr);
        ASSERT_NE(c2, nullptr);
        tasklet* t = &e->sched_engine->tasklet;
        tasklet_disable(t);
        vyra_request* a = gt_test::queued_request(c1, 0);
        vyra_request* b = gt_test::queued_request(c2, 0);
        tasklet_enable(t);
        ASSERT_TRUE(pump(e, [&] { return vyra_request_completed(b) && vyra_request_completed(a) && idle(e); }))
            << hw().trace_text();
        ASSERT_GE(trace_count("submit "), 1u);
        const auto& first = *std::find_if(hw().trace().begin(), hw().trace().end(),
                                          [](const auto& l) { return l.text.rfind("submit ", 0) == 0; });
        EXPECT_NE(first.text.substr(first.text.size() - 4), " 0x0") << "port 1 holds the second context";
        EXPECT_NE(c1->lrc.desc >> 32, 0u);
        EXPECT_EQ(e->context_tag, 0x7fffffffu);

        gt_test::retire_upto(a);
        gt_test::retire_upto(b);
        vyra_request_put(a);
        vyra_request_put(b);
        gt_test::release_context(c1);
        gt_test::release_context(c2);
    });
}

// What a pinned image carries: RING_CTL of its ring, the ring's start;
// from version 12 a page after the engine's image holds the per-context
// batch the indirect-context pointer names.
TEST_P(ExeclistsBackEnd, APinnedImageCarriesItsRingAndItsPerContextBatch)
{
    struct ring_case {
        u32 size;
        u32 ctl;
    };
    const ring_case rings[] = {{4096, 0x00000001}, {16384, 0x00003001}};
    run_backend([&](vyra_device*, gt_engine* e) {
        for (const ring_case& c : rings) {
            intel_context* ce = intel_context_new(e);
            ASSERT_FALSE(IS_ERR(ce));
            ce->ring_size = c.size;
            ASSERT_EQ(intel_context_pin(ce), 0);
            u32* regs = ce->lrc.reg_state;
            EXPECT_EQ(regs[CTX_RING_CTL], c.ctl) << c.size;
            EXPECT_EQ(regs[CTX_RING_START], static_cast<u32>(vyra_vma_offset(ce->ring->vma)));
            EXPECT_EQ(regs[CTX_CONTEXT_CONTROL] & 0x1, 1u) << "a first image is not restored";
            u32 image = static_cast<u32>(vyra_vma_offset(ce->state));
            EXPECT_EQ(static_cast<u32>(ce->lrc.desc) & ~0xfffu, image);
            EXPECT_EQ(static_cast<u32>(ce->lrc.desc) & 0xfffu, 0x10du) << "privileged, 3 levels, force restore, valid";
            u32 pages = (e->context_size + 4095) / 4096;
            if (GetParam() == &gen12) {
                EXPECT_EQ(ce->state->obj->base.size, (pages + 1) * 4096u);
                EXPECT_EQ(ce->wa_bb_page, pages);
                EXPECT_EQ(regs[0x14 + 1] & ~0x3fu, image + pages * 4096) << "the indirect-context pointer";
                EXPECT_NE(regs[0x14 + 1] & 0x3fu, 0u) << "with the batch's size in cachelines";
            } else {
                EXPECT_EQ(ce->state->obj->base.size, pages * 4096u);
            }
            gt_test::release_context(ce);
        }
    });
}

// The render engine's context-switch workaround batch (version 9): one that
// cannot be made is the device's "[drm] *ERROR*" line, and the engine goes
// on without it, its images naming no indirect-context batch.
TEST_P(ExeclistsBackEnd, AWorkaroundBatchThatCannotBeMadeIsLoggedAndLeftOut)
{
    if (GetParam() != &gen9)
        GTEST_SKIP() << "version 12 has no workaround batch";
    run_backend([&](vyra_device* dev, gt_engine* e) {
        ASSERT_NE(e->wa_ctx.vma, nullptr) << "made at set-up";
        lrc_free_wa_batch(e);
        // No room for the batch's binding in the global GTT.
        const u64 total = dev->ggtt.vm.total;
        dev->ggtt.vm.total = 0;
        lrc_build_wa_batch(e);
        dev->ggtt.vm.total = total;
        EXPECT_TRUE(board_has("[drm] *ERROR* Ignoring context switch w/a allocation error:-7\n")) << board();
        EXPECT_EQ(e->wa_ctx.vma, nullptr);
        EXPECT_EQ(e->wa_ctx.indirect_size, 0u);

        intel_context* ce = pinned_context(e);
        ASSERT_NE(ce, nullptr);
        EXPECT_EQ(ce->lrc.reg_state[0x1a + 1], 0u) << "no indirect-context pointer";
        gt_test::release_context(ce);
    });
}

// A client's batch in a four-level per-process space: the context's image
// names the top directory and its descriptor the 64-bit mode, so the batch
// start and the batch's store both go through the space, and the value
// lands in the page bound there (above 4 GiB).
TEST_P(ExeclistsBackEnd, ABatchsPpgttAddressesResolveOnTheCommandStreamer)
{
    constexpr u64 batch_at = 0x0100'0000;      // 16 MiB
    constexpr u64 target_at = 0x8'0000'3000;   // 32 GiB + 12 KiB
    constexpr u32 target_dword = 0x40 / 4;
    constexpr u32 value = 0xc0ffee42;
    run_backend([&](vyra_device* dev, gt_engine* e) {
        gpu_ppgtt* ppgtt = vyra_ppgtt_create_for_gen(to_gt(dev));
        ASSERT_FALSE(IS_ERR(ppgtt));
        gpu_address_space* vm = vyra_ppgtt_vm(ppgtt);
        ASSERT_TRUE(lrc_vm_is_4lvl(vm));

        // Binds a fresh page at a fixed address of the space.
        auto bound_page = [&](u64 at) -> vyra_vma* {
            drm_vyra_gem_object* obj = vyra_gem_object_new_shmem(dev, 4096);
            if (IS_ERR(obj))
                return nullptr;
            vyra_vma* vma = vyra_vma_lookup_or_create(obj, vm, nullptr);
            if (IS_ERR(vma) || vyra_vma_bind_and_pin(vma, nullptr, 4096, 0, PIN_USER | PIN_OFFSET_FIXED | at)) {
                vyra_gem_object_put(obj);
                return nullptr;
            }
            return vma;
        };
        vyra_vma* batch = bound_page(batch_at);
        vyra_vma* target = bound_page(target_at);
        ASSERT_NE(batch, nullptr);
        ASSERT_NE(target, nullptr);
        {
            // MI_STORE_DWORD_IMM with a per-process address, then the end.
            const u32 cmds[] = {0x10000002, static_cast<u32>(target_at) + target_dword * 4,
                                static_cast<u32>(target_at >> 32), value, 0x05000000, 0};
            void* p = vyra_gem_object_lock_and_map(batch->obj, MAP_WB);
            ASSERT_FALSE(IS_ERR(p));
            memcpy(p, cmds, sizeof(cmds));
            vyra_gem_object_flush_mapping(batch->obj, 0, sizeof(cmds));
            vyra_gem_object_unpin_map(batch->obj);
        }

        intel_context* ce = intel_context_new(e);
        ASSERT_FALSE(IS_ERR(ce));
        if (ce->vm)
            gpu_vm_put(ce->vm);
        ce->vm = gpu_vm_get(vm);
        ASSERT_EQ(intel_context_pin(ce), 0);
        EXPECT_EQ(static_cast<u32>(ce->lrc.desc) & 0xfffu, 0x11du) << "privileged, 4 levels, force restore, valid";
        const u32 top = gpu_pt_dma_address(gpu_ppgtt_top_object(vm));
        EXPECT_EQ(ce->lrc.reg_state[CTX_PDP0_LDW], top) << "PDP0 names the top directory";
        EXPECT_EQ(ce->lrc.reg_state[CTX_PDP0_UDW], 0u);

        vyra_request* rq = vyra_request_new_on_context(ce);
        ASSERT_FALSE(IS_ERR(rq));
        EXPECT_EQ(e->emit_batch_start(rq, batch_at, 6 * 4, 0), 0);
        vyra_request_get(rq);
        vyra_request_finish_and_queue(rq);
        ASSERT_TRUE(pump(e, [&] { return vyra_request_completed(rq) && idle(e); })) << hw().trace_text();
        EXPECT_EQ(rq->fence.error, 0);
        EXPECT_FALSE(e->execlists.error_bits) << hw().trace_text();

        u32* page = static_cast<u32*>(vyra_gem_object_lock_and_map(target->obj, MAP_WB));
        ASSERT_FALSE(IS_ERR(page));
        EXPECT_EQ(page[target_dword], value) << hw().trace_text();
        EXPECT_EQ(page[0], 0u) << "only the addressed dword";
        vyra_gem_object_unpin_map(target->obj);

        gt_test::retire_upto(rq);
        vyra_request_put(rq);
        gt_test::release_context(ce);
        for (vyra_vma* vma : {batch, target}) {
            vyra_vma_unpin(vma);
            vyra_gem_object_put(vma->obj);
        }
        gpu_vm_put(vm);
    });
}

// A reset while the only context waits on a semaphore: the ports empty and
// the CSB rewinds; the waiting request goes back to the queue with the
// context's image restarting at its head, judged guilty only if it had
// started; after the resume the engine runs it to the end.
TEST_P(ExeclistsBackEnd, AResetReplaysTheHungContextFromItsOldestIncompleteRequest)
{
    run_backend([&](vyra_device* dev, gt_engine* e) {
        for (bool started : {true, false}) {
            SCOPED_TRACE(started ? "started" : "not started");
            set_flag(dev, 0);
            intel_context* ce = pinned_context(e);
            ASSERT_NE(ce, nullptr);
            vyra_request* rq = queue_at(ce, 0, wait_until_one(flag_addr(dev)), started);
            ASSERT_FALSE(IS_ERR(rq));
            ASSERT_TRUE(pump(e, [&] { return e->execlists.active_ports[0] == rq && !e->execlists.pending_ports[0]; }));
            msleep(1);
            EXPECT_EQ(vyra_request_started(rq), started);

            e->reset_begin(e);
            EXPECT_EQ(e->execlists.hung_ccid, static_cast<u32>(ce->lrc.desc >> 32)) << "the running context";
            EXPECT_EQ(e->hw_status_page.addr[EXECLIST_RING_PAUSED_DWORD], 1u);
            hw().engine(0)->reset();
            e->reset_replay(e, true);
            EXPECT_TRUE(idle(e)) << "the ports are empty";
            EXPECT_EQ(csb_index(e), GetParam()->csb_size - 1);
            EXPECT_EQ(e->execlists.csb_head, GetParam()->csb_size - 1);
            EXPECT_EQ(e->hw_status_page.addr[EXECLIST_RING_PAUSED_DWORD], 0u);
            EXPECT_TRUE(dma_fence_flag_test(&rq->fence, VYRA_FENCE_FLAG_PQUEUE)) << "back in the queue";
            EXPECT_EQ(ce->lrc.reg_state[CTX_RING_HEAD], rq->head);
            EXPECT_EQ(rq->fence.error, started ? -EIO : 0) << "guilty: failed, its payload skipped";
            EXPECT_EQ(ce->inflight, nullptr) << "the context left the engine";
            EXPECT_EQ(e->context_tag, 0x7fffffffu) << "and gave its tag back";

            ASSERT_EQ(e->restart(e), 0);
            e->reset_end(e);
            set_flag(dev, 1);
            ASSERT_TRUE(pump(e, [&] { return vyra_request_completed(rq) && idle(e); })) << hw().trace_text();
            gt_test::retire_upto(rq);
            vyra_request_put(rq);
            gt_test::release_context(ce);
        }
    });
}

// A request queued while a reset runs and completed before the tasklet
// took it (its seqno already written) still leaves the queue when the reset
// wedges the engine: after the wedge is lifted, a request queued at the
// same priority runs once the completed one is retired.
TEST_P(ExeclistsBackEnd, AWedgeEmptiesTheQueueOfCompletedRequestsToo)
{
    run_backend([&](vyra_device*, gt_engine* e) {
        intel_context* ce = pinned_context(e);
        ASSERT_NE(ce, nullptr);
        e->reset_begin(e);
        vyra_request* done = gt_test::queued_request(ce, 0);
        ASSERT_FALSE(IS_ERR(done));
        // The status-page slot as the engine leaves it after the breadcrumb.
        *const_cast<u32*>(done->hwsp_seqno) = static_cast<u32>(done->fence.seqno);
        ASSERT_TRUE(vyra_request_completed(done));
        hw().engine(0)->reset();
        e->reset_abort(e);
        e->reset_end(e);
        EXPECT_EQ(done->fence.error, 0) << "a completed request is not failed";

        ASSERT_EQ(e->restart(e), 0);
        e->install_submission(e);
        tasklet* t = &e->sched_engine->tasklet;
        tasklet_disable(t);
        vyra_request* next = gt_test::queued_request(ce, 0);
        ASSERT_FALSE(IS_ERR(next));
        gt_test::retire_upto(done);
        tasklet_enable(t);
        EXPECT_TRUE(pump(e, [&] { return vyra_request_completed(next) && idle(e); })) << hw().trace_text();
        EXPECT_EQ(next->fence.error, 0);

        gt_test::retire_upto(next);
        vyra_request_put(done);
        vyra_request_put(next);
        gt_test::release_context(ce);
    });
}

// A reset that wedges the engine while its tasklet waits to run (kicked by
// an interrupt during the reset, and again while wedged) leaves the tasklet
// queued once and disabled until the reset ends: no warning, and after the
// wedge is lifted the engine runs a new request.
TEST_P(ExeclistsBackEnd, AWedgeLeavesAQueuedTaskletQueuedOnce)
{
    run_backend([&](vyra_device*, gt_engine* e) {
        intel_context* ce = pinned_context(e);
        ASSERT_NE(ce, nullptr);
        tasklet* t = &e->sched_engine->tasklet;
        e->reset_begin(e);
        tasklet_hi_schedule(t);
        msleep(1);  // it waits on its list while the reset disables it
        hw().engine(0)->reset();
        e->reset_abort(e);
        tasklet_hi_schedule(t);
        e->reset_end(e);
        msleep(1);

        ASSERT_EQ(e->restart(e), 0);
        e->install_submission(e);
        vyra_request* rq = gt_test::queued_request(ce, 0);
        ASSERT_FALSE(IS_ERR(rq));
        EXPECT_TRUE(pump(e, [&] { return vyra_request_completed(rq) && idle(e); })) << hw().trace_text();
        EXPECT_FALSE(board_has("tasklet SCHED state not set")) << board();

        gt_test::retire_upto(rq);
        vyra_request_put(rq);
        gt_test::release_context(ce);
    });
}

// An event that completes a port while none is active cannot be explained:
// the tasklet resets the engine (its reset domain), once, with that reason.
TEST_P(ExeclistsBackEnd, AnInvalidCsbEventResetsTheEngine)
{
    run_backend([&](vyra_device* dev, gt_engine* e) {
        dev->params.reset = 2;
        intel_engine_wake_get(e);  // only an awake engine is reset
        u32 resets = dev->gpu_error.engine_reset_count[e->user_class];
        u32 next = (csb_index(e) + 1) % GetParam()->csb_size;
        e->execlists.csb_entries[next] = 0x0000000000000010ull;  // element switch, nothing promoted
        e->hw_status_page.addr[GetParam()->csb_index_dword] = next;
        intel_engine_run_submission(e, true);
        EXPECT_EQ(dev->gpu_error.engine_reset_count[e->user_class], resets + 1);
        EXPECT_TRUE(board_has(std::string("[drm] Resetting ") + e->name + " for invalid CSB event")) << board();
        EXPECT_EQ(trace_count("GDRST domain bit 1 reset"), 2u) << "the render domain, pulsed twice";
        EXPECT_EQ(e->execlists.error_bits, 0u);
        EXPECT_EQ(e->execlists.csb_head, GetParam()->csb_size - 1) << "the reset rewound the CSB";
        EXPECT_FALSE(e->sched_engine->tasklet.count) << "the tasklet runs again after the reset";
        intel_engine_wake_put(e);
    });
}

// A low-priority context busy on a semaphore gives way to a high-priority
// one: the ports are rewritten with the newcomer first, which completes
// while the low one still waits.
TEST_P(ExeclistsBackEnd, ALowPriorityContextIsPreemptedByAHighPriorityOne)
{
    run_backend([&](vyra_device* dev, gt_engine* e) {
        set_flag(dev, 0);
        intel_context* lo = pinned_context(e);
        intel_context* hi = pinned_context(e);
        ASSERT_NE(lo, nullptr);
        ASSERT_NE(hi, nullptr);
        vyra_request* busy = queue_at(lo, -1, wait_until_one(flag_addr(dev)));
        ASSERT_FALSE(IS_ERR(busy));
        ASSERT_TRUE(pump(e, [&] { return e->execlists.active_ports[0] == busy && !e->execlists.pending_ports[0]; }));

        vyra_request* urgent = queue_at(hi, 0);
        ASSERT_FALSE(IS_ERR(urgent));
        ASSERT_TRUE(pump(e, [&] { return vyra_request_completed(urgent); })) << hw().trace_text();
        EXPECT_FALSE(vyra_request_completed(busy));
        auto subs = submissions();
        ASSERT_EQ(subs.size(), 2u) << hw().trace_text();
        EXPECT_EQ(element(subs[0], 0), context_of(lo));
        EXPECT_EQ(element(subs[1], 0), context_of(hi)) << "the high-priority context first";
        EXPECT_EQ(element(subs[1], 1), context_of(lo)) << "then the preempted one";

        set_flag(dev, 1);
        ASSERT_TRUE(pump(e, [&] { return vyra_request_completed(busy) && idle(e); })) << hw().trace_text();
        gt_test::retire_upto(busy);
        gt_test::retire_upto(urgent);
        vyra_request_put(busy);
        vyra_request_put(urgent);
        gt_test::release_context(lo);
        gt_test::release_context(hi);
    });
}

// Two busy contexts of one priority share the engine: when the slice (one
// tick) ends, the running one goes behind the other.
TEST_P(ExeclistsBackEnd, TwoBusyContextsTakeTurnsAfterATimeSlice)
{
    run_backend([&](vyra_device* dev, gt_engine* e) {
        set_flag(dev, 0);
        e->props.timeslice_duration_ms = 1;
        intel_context* a = pinned_context(e);
        intel_context* b = pinned_context(e);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        tasklet* t = &e->sched_engine->tasklet;
        tasklet_disable(t);
        vyra_request* ra = queue_at(a, 0, wait_until_one(flag_addr(dev)));
        vyra_request* rb = queue_at(b, 0, wait_until_one(flag_addr(dev)));
        tasklet_enable(t);
        ASSERT_TRUE(pump(e, [&] { return submissions().size() >= 2; })) << hw().trace_text();
        auto subs = submissions();
        EXPECT_EQ(element(subs[0], 0), context_of(a)) << "a runs first";
        EXPECT_EQ(element(subs[0], 1), context_of(b)) << "b waits in port 1";
        EXPECT_EQ(element(subs[1], 0), context_of(b)) << "after a's slice, b goes first";
        EXPECT_EQ(element(subs[1], 1), context_of(a));
        EXPECT_FALSE(vyra_request_completed(ra));
        EXPECT_FALSE(vyra_request_completed(rb));

        set_flag(dev, 1);
        ASSERT_TRUE(pump(e, [&] { return vyra_request_completed(ra) && vyra_request_completed(rb) && idle(e); }))
            << hw().trace_text();
        e->props.timeslice_duration_ms = 0;
        gt_test::retire_upto(ra);
        gt_test::retire_upto(rb);
        vyra_request_put(ra);
        vyra_request_put(rb);
        gt_test::release_context(a);
        gt_test::release_context(b);
    });
}

TEST_P(ExeclistsBackEnd, ACsbIndexThatWrapsContinuesAtEntryZero)
{
    run_backend([&](vyra_device*, gt_engine* e) {
        intel_context* ce = pinned_context(e);
        ASSERT_NE(ce, nullptr);
        // Requests one after another walk the CSB round more than once.
        for (u32 i = 0; i < GetParam()->csb_size; i++) {
            vyra_request* rq = gt_test::queued_request(ce, 0);
            ASSERT_FALSE(IS_ERR(rq));
            ASSERT_TRUE(pump(e, [&] { return vyra_request_completed(rq) && idle(e); })) << i << hw().trace_text();
            gt_test::retire_upto(rq);
            vyra_request_put(rq);
        }
        EXPECT_EQ(e->execlists.csb_head, csb_index(e));
        EXPECT_EQ(trace_count("CSB["), 2 * GetParam()->csb_size);
        gt_test::release_context(ce);
    });
}

INSTANTIATE_TEST_SUITE_P(Gens, ExeclistsBackEnd, testing::Values(&gen9, &gen12), family_name);
