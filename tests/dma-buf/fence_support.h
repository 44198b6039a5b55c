// What the fence tests share: a producer's fence whose enable-signalling
// and poll answers the test chooses, counted releases, and a machine with
// the runtime started (the timer thread, the system queue that drains
// deferred items, RCU callbacks).
#pragma once

#include "support/host_threads.h"
#include "support/sim_test.h"

#include <vantu/dma-fence.h>
#include <vantu/jiffies.h>
#include <vantu/runtime.h>
#include <vantu/slab.h>
#include <vantu/workqueue.h>

#include <functional>
#include <string>
#include <vector>

struct test_fence {
    vmod::dma_fence_base base;
    vmod::spinlock lock;
    int enable_calls;
    bool enable_refuses;  // enable-signalling answers false: already complete
    bool done;            // what the poll answers
};

inline int test_fences_released;

inline test_fence* to_test_fence(vmod::dma_fence_base* f) { return vmod::container_of(f, &test_fence::base); }

inline const char* test_driver_name(vmod::dma_fence_base*) { return "test"; }
inline const char* test_timeline_name(vmod::dma_fence_base*) { return "tl"; }
inline bool test_enable(vmod::dma_fence_base* f)
{
    test_fence* t = to_test_fence(f);
    t->enable_calls++;
    return !t->enable_refuses;
}
inline bool test_poll(vmod::dma_fence_base* f) { return to_test_fence(f)->done; }
inline void test_release(vmod::dma_fence_base* f)
{
    test_fences_released++;
    vmod::dma_fence_free_deferred(f);
}

inline const vmod::dma_fence_funcs test_fence_funcs = {
    false, test_driver_name, test_timeline_name, test_enable, test_poll, nullptr, test_release, nullptr, nullptr,
};
inline const vmod::dma_fence_funcs test_fence_funcs64 = {
    true, test_driver_name, test_timeline_name, test_enable, test_poll, nullptr, test_release, nullptr, nullptr,
};

// A fresh pending fence with one reference.
inline vmod::dma_fence_base* test_fence_new(vmod::u64 context, vmod::u64 seqno,
                                            const vmod::dma_fence_funcs* ops = &test_fence_funcs)
{
    auto* t = static_cast<test_fence*>(vmod::kzalloc(sizeof(test_fence), vmod::ALLOC_KERNEL));
    vmod::dma_fence_setup(&t->base, ops, &t->lock, context, seqno);
    return &t->base;
}

inline vmod::dma_fence_base* test_fence_signaled(vmod::u64 context, vmod::u64 seqno, vmod::s32 error = 0)
{
    vmod::dma_fence_base* f = test_fence_new(context, seqno);
    f->error = error;
    vmod::dma_fence_mark_signaled(f);
    return f;
}

inline bool fence_signaled(vmod::dma_fence_base* f)
{
    return vmod::dma_fence_flag_test(f, vmod::fence_flag_signaled);
}

inline vmod::u32 refs(vmod::dma_fence_base* f) { return vmod::refcount_get_value(&f->refcount); }

// Every other holder has let go: each fence is down to the test's own
// reference, which goes too.
template <typename Fences>
void drop_last_references(const Fences& fences)
{
    for (vmod::dma_fence_base* f : fences) {
        EXPECT_EQ(refs(f), 1u) << f->context << ":" << f->seqno;
        vmod::dma_fence_drop(f);
    }
}
inline void drop_last_references(std::initializer_list<vmod::dma_fence_base*> fences)
{
    drop_last_references<std::initializer_list<vmod::dma_fence_base*>>(fences);
}

// A callback record that notes the order of its runs and the error the
// fence carried then.
struct noted_callback {
    vmod::dma_fence_callback cb;
    int id;
    std::vector<int>* order;
    vmod::s32 error_seen;
};

inline void note_run(vmod::dma_fence_base* f, vmod::dma_fence_callback* cb)
{
    auto* n = vmod::container_of(cb, &noted_callback::cb);
    n->order->push_back(n->id);
    n->error_seen = f->error;
}

// Deferred items run on the system queue; this waits until they have.
inline void drain_deferred_work()
{
    vmod::irq_work_item probe;
    vmod::irq_work_item_setup(&probe, [](vmod::irq_work_item*) {});
    vmod::irq_work_enqueue(&probe);
    vmod::irq_work_wait(&probe);
}

class FenceTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        test_fences_released = 0;
    }

    void run_rt(std::function<void()> body)
    {
        run([&] {
            ASSERT_EQ(vmod::zuv_runtime_init(nullptr), 0);
            body();
        });
    }

    bool warned(const std::string& text) { return board_has("WARNING: at drivers/dma-buf/") && board_has(text); }
};
