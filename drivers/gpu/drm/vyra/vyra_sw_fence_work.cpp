/*
 * Runs a work function once a software fence completes, then signals the DMA fence held in the
 * same record. When the chain's count reaches zero, its notify callback starts the work or, on an
 * error, goes straight to the release hook and the signal. An item is set up first, chained next
 * and committed last; references on the DMA fence keep the record alive throughout.
 */
#include "drivers/gpu/drm/vyra/vyra_sw_fence_work.h"

#include <vantu/errno.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

fence_work_rec* fence_work_of(dma_fence_base* dma) { return container_of(dma, &fence_work_rec::dma); }

const char* fence_work_driver_name(dma_fence_base*) { return "dma-fence"; }

const char* fence_work_timeline_name(dma_fence_base* dma)
{
    const fence_work_ops* ops = fence_work_of(dma)->ops;
    return ops->name ? ops->name : "work";
}

void fence_work_release(dma_fence_base* dma) { dma_fence_free_deferred(dma); }

const dma_fence_funcs fence_work_dma_funcs = {
    .use_64bit_seqno = 0,
    .get_driver_name = fence_work_driver_name,
    .get_timeline_name = fence_work_timeline_name,
    .enable_signaling = nullptr,
    .signaled = nullptr,
    .wait = nullptr,
    .release = fence_work_release,
    .fence_value_str = nullptr,
    .timeline_value_str = nullptr,
};

void fence_work_complete(fence_work_rec* item)
{
    // The hook runs before the signal, so its clean-up is over when waiters wake.
    if (item->ops->release)
        item->ops->release(item);
    dma_fence_mark_signaled(&item->dma);
}

void fence_work_run(work_item* work)
{
    fence_work_rec* item = container_of(work, &fence_work_rec::work);
    item->ops->work(item);
    fence_work_complete(item);
    dma_fence_drop(&item->dma);
}

VYRA_SW_FENCE_NOTIFY int fence_work_notify(sw_fence_rec* chain, int state)
{
    fence_work_rec* item = container_of(chain, &fence_work_rec::chain);
    if (state == SW_FENCE_FREE) {
        dma_fence_drop(&item->dma);
        return 0;
    }
    if (chain->error) {
        WARN_ON(chain->error < -max_errno || chain->error >= 0);
        // The error has to be in place before the signal, as woken waiters may read it.
        dma_fence_set_error(&item->dma, chain->error);
        fence_work_complete(item);
        return 0;
    }
    // The chain's FREE call drops the setup reference once this returns 0, perhaps before queued
    // work has run, so the work holds its own until fence_work_run ends.
    dma_fence_take(&item->dma);
    if (dma_fence_flag_test(&item->dma, FENCE_WORK_IMMEDIATE))
        fence_work_run(&item->work);
    else
        queue_work_item(WORK_CPU_ANY, system_unbound_wq, &item->work);
    return 0;
}

}  // namespace

void vyra_fence_work_setup(fence_work_rec* item, const fence_work_ops* ops)
{
    item->ops = ops;
    spin_lock_setup(&item->lock);
    dma_fence_setup(&item->dma, &fence_work_dma_funcs, &item->lock, 0, 0);
    vyra_sw_fence_setup(&item->chain, fence_work_notify);
    work_item_setup(&item->work, fence_work_run);
}

int vyra_fence_work_chain(fence_work_rec* item, dma_fence_base* signal)
{
    if (!signal)
        return 0;
    // The item has a single callback record, so only one fence at a time can be pending through
    // it.
    return vyra_sw_fence_depend_on_dma_fence_cb(&item->chain, signal, &item->cb);
}

}  // namespace vmod
