// Fence chains.
#include <vantu/dma-fence-chain.h>

#include <vantu/errno.h>

namespace vmod {

namespace {

dma_fence_base* prev_take(dma_fence_chain* chain)
{
    rcu_read_guard reader;
    return dma_fence_take_rcu_safe(&chain->prev);
}

// One interrupt-off step; true when prev held expected and now holds
// replacement.
bool prev_replace(dma_fence_chain* chain, dma_fence_base* expected, dma_fence_base* replacement)
{
    irq_lock_guard irq;
    if (chain->prev != expected)
        return false;
    __atomic_store_n(&chain->prev, replacement, __ATOMIC_RELEASE);
    return true;
}

// What an element of a walk waits for: a node's own fence, or the element
// itself when it is a plain fence. A node that stands for no fence waits
// for nothing.
dma_fence_base* awaited_fence(dma_fence_base* element)
{
    dma_fence_chain* chain = to_dma_fence_chain(element);
    return chain ? chain->fence : element;
}

bool awaited_signaled(dma_fence_base* element)
{
    dma_fence_base* fence = awaited_fence(element);
    return !fence || dma_fence_test_signaled(fence);
}

}  // namespace

const dma_fence_funcs dma_fence_chain_funcs = {
    true,
    dma_fence_chain_driver_name,
    dma_fence_chain_timeline_name,
    dma_fence_chain_arm,
    dma_fence_chain_all_signaled,
    nullptr,
    dma_fence_chain_destroy,
    nullptr,
    nullptr,
};

const char* dma_fence_chain_driver_name(dma_fence_base*) { return "dma_fence_chain"; }
const char* dma_fence_chain_timeline_name(dma_fence_base*) { return "unbound"; }

void dma_fence_chain_setup(dma_fence_chain* chain, dma_fence_base* prev, dma_fence_base* fence, u64 seqno)
{
    dma_fence_chain* prev_chain = to_dma_fence_chain(prev);
    chain->prev = prev;
    chain->fence = fence;
    chain->prev_seqno = 0;

    u64 context;
    if (prev_chain && dma_fence_seqno_later(seqno, prev->seqno, prev->ops)) {
        context = prev->context;
        chain->prev_seqno = prev->seqno;
    } else {
        // A new timeline; a node's seqno never falls below its predecessor's.
        context = dma_fence_alloc_contexts(1);
        if (prev_chain && prev->seqno > seqno)
            seqno = prev->seqno;
    }
    dma_fence_setup(&chain->base, &dma_fence_chain_funcs, &chain->lock, context, seqno);
}

dma_fence_base* dma_fence_chain_step(dma_fence_base* fence)
{
    dma_fence_chain* chain = to_dma_fence_chain(fence);
    if (!chain) {
        dma_fence_drop(fence);
        return nullptr;
    }

    dma_fence_base* prev;
    while ((prev = prev_take(chain))) {
        dma_fence_chain* prev_chain = to_dma_fence_chain(prev);
        dma_fence_base* replacement;
        if (prev_chain) {
            if (!awaited_signaled(prev))
                break;
            replacement = prev_take(prev_chain);
        } else {
            if (!dma_fence_test_signaled(prev))
                break;
            replacement = nullptr;
        }
        // The list is one link shorter: the node's reference to prev goes.
        if (prev_replace(chain, prev, replacement))
            dma_fence_drop(prev);
        else
            dma_fence_drop(replacement);
        dma_fence_drop(prev);
    }
    dma_fence_drop(fence);
    return prev;
}

int dma_fence_chain_find_point(dma_fence_base** slot, u64 seqno)
{
    if (!seqno)
        return 0;
    dma_fence_chain* head = to_dma_fence_chain(*slot);
    if (!head || head->base.seqno < seqno)
        return -EINVAL;

    for (*slot = dma_fence_take(&head->base); *slot; *slot = dma_fence_chain_step(*slot)) {
        dma_fence_chain* chain = to_dma_fence_chain(*slot);
        if (!chain || (*slot)->context != head->base.context || chain->prev_seqno < seqno)
            break;
    }
    dma_fence_drop(&head->base);
    return 0;
}

bool dma_fence_chain_arm(dma_fence_base* fence)
{
    dma_fence_chain* head = to_dma_fence_chain(fence);
    // Held by the pending callback.
    dma_fence_take(&head->base);
    for (dma_fence_base* it = dma_fence_take(&head->base); it; it = dma_fence_chain_step(it)) {
        dma_fence_base* awaited = dma_fence_take(awaited_fence(it));
        if (awaited && !dma_fence_attach_callback(awaited, &head->cb, dma_fence_chain_link_done)) {
            dma_fence_drop(it);
            return true;
        }
        dma_fence_drop(awaited);
    }
    dma_fence_drop(&head->base);
    return false;
}

void dma_fence_chain_link_done(dma_fence_base* fence, dma_fence_callback* cb)
{
    // The fence's signalling no longer touches the record: it becomes the
    // item that re-arms the node.
    dma_fence_chain* chain = container_of(cb, &dma_fence_chain::cb);
    irq_work_item_setup(&chain->work, dma_fence_chain_rearm_work);
    irq_work_enqueue(&chain->work);
    dma_fence_drop(fence);
}

void dma_fence_chain_rearm_work(irq_work_item* work)
{
    dma_fence_chain* chain = container_of(work, &dma_fence_chain::work);
    if (!dma_fence_chain_arm(&chain->base))
        dma_fence_mark_signaled(&chain->base);
    dma_fence_drop(&chain->base);
}

bool dma_fence_chain_all_signaled(dma_fence_base* fence)
{
    for (dma_fence_base* it = dma_fence_take(fence); it; it = dma_fence_chain_step(it)) {
        if (!awaited_signaled(it)) {
            dma_fence_drop(it);
            return false;
        }
    }
    return true;
}

void dma_fence_chain_destroy(dma_fence_base* fence)
{
    dma_fence_chain* chain = to_dma_fence_chain(fence);
    // Iteratively, not by recursion, however long the chain: a predecessor
    // that only this node holds is cut loose and freed on its own.
    dma_fence_base* prev = chain->prev;
    dma_fence_chain* prev_chain;
    while ((prev_chain = to_dma_fence_chain(prev)) && refcount_get_value(&prev->refcount) <= 1) {
        chain->prev = prev_chain->prev;
        prev_chain->prev = nullptr;
        dma_fence_drop(prev);
        prev = chain->prev;
    }
    dma_fence_drop(prev);
    dma_fence_drop(chain->fence);
    dma_fence_free_deferred(fence);
}

}  // namespace vmod
