// The fence pairs of scheduler jobs and their cache.
#include <drm/gpu_scheduler.h>
#include <vantu/errno.h>
#include <vantu/rcupdate.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// The pair's size on the target; the native build's pointers make it larger.
constexpr u32 sched_fence_target_size = 112;
// Takes the larger of the two sizes, so an object holds the pair on either build: a pair of 100
// bytes still gets 112, one of 160 gets 160.
constexpr u32 sched_fence_object_size =
    sizeof(drm_sched_fence) > sched_fence_target_size ? sizeof(drm_sched_fence) : sched_fence_target_size;
// Passed as the cache asks for it; the allocator does not read it.
constexpr u32 sched_fence_cache_flags = 0x2000;

#if defined(__i386__)
static_assert(sizeof(drm_sched_fence) <= sched_fence_target_size, "drm_sched_fence outgrew its cache objects");
#endif

obj_cache* sched_fence_cache;

const char* sched_fence_driver_name(dma_fence_base*) { return "drm_sched"; }

const char* sched_fence_timeline_name(dma_fence_base* f) { return drm_sched_fence_from_fence(f)->instance->name; }

// Steps back twice from the head: to the finished fence that embeds it, then to the pair, whose
// address is the one the cache handed out.
void sched_fence_free_rcu(rcu_head* head)
{
    dma_fence_base* finished = container_of(head, &dma_fence_base::rcu);
    obj_cache_free(sched_fence_cache, container_of(finished, &drm_sched_fence::finished));
}

// The scheduled fence goes last: the finished fence holds a reference to
// it, so the pair is freed here, after readers under RCU are gone.
void drm_sched_fence_release_sched(dma_fence_base* f)
{
    drm_sched_fence* fence = container_of(f, &drm_sched_fence::scheduled);
    // The hardware fence is kept until the pair itself goes, because halting and restarting an
    // instance still look at it through the job.
    dma_fence_drop(fence->parent);
    call_rcu(&fence->finished.rcu, sched_fence_free_rcu);
}

// Giving back the finished fence's hold on the scheduled one may be what releases the latter, and
// with it the pair.
void drm_sched_fence_release_done(dma_fence_base* f)
{
    drm_sched_fence* fence = container_of(f, &drm_sched_fence::finished);
    dma_fence_drop(&fence->scheduled);
}

// The two tables differ in their release hook, and their addresses also tell
// drm_sched_fence_from_fence which half of a pair it was given, so they must stay separate
// objects.
const dma_fence_funcs sched_fence_scheduled_funcs = {
    false, sched_fence_driver_name, sched_fence_timeline_name, nullptr, nullptr, nullptr,
    drm_sched_fence_release_sched, nullptr, nullptr,
};
const dma_fence_funcs sched_fence_finished_funcs = {
    false, sched_fence_driver_name, sched_fence_timeline_name, nullptr, nullptr, nullptr,
    drm_sched_fence_release_done, nullptr, nullptr,
};

}  // namespace

int drm_sched_fence_cache_init()
{
    sched_fence_cache = obj_cache_create("drm_sched_fence", sched_fence_object_size, 0, sched_fence_cache_flags,
                                         nullptr);
    return sched_fence_cache ? 0 : -ENOMEM;
}

drm_sched_fence* drm_sched_fence_new(drm_sched_entity* entity, void* owner)
{
    if (!sched_fence_cache || !entity->rq)
        return nullptr;
    auto* fence = static_cast<drm_sched_fence*>(obj_cache_alloc(sched_fence_cache, ALLOC_KERNEL | ALLOC_ZERO));
    if (!fence)
        return nullptr;
    fence->owner = owner;
    fence->instance = entity->rq->instance;
    // One number serves both fences, on neighbouring contexts: with fence_context 40 and the
    // counter going from 6 to 7, they are 7 on context 40 and 7 on context 41. An entity therefore
    // needs two consecutive contexts.
    u32 seq = static_cast<u32>(atomic_inc_return(&entity->fence_seq));
    auto* lock = reinterpret_cast<spinlock*>(&fence->owner);
    dma_fence_setup(&fence->scheduled, &sched_fence_scheduled_funcs, lock, entity->fence_context, seq);
    dma_fence_setup(&fence->finished, &sched_fence_finished_funcs, lock, entity->fence_context + 1, seq);
    return fence;
}

void drm_sched_fence_signal_scheduled(drm_sched_fence* fence) { dma_fence_mark_signaled(&fence->scheduled); }

void drm_sched_fence_signal_finished(drm_sched_fence* fence) { dma_fence_mark_signaled(&fence->finished); }

// Recognises a fence by its ops table before stepping back to the pair; a fence of any other kind
// gives null. No reference is taken.
drm_sched_fence* drm_sched_fence_from_fence(dma_fence_base* f)
{
    if (f->ops == &sched_fence_scheduled_funcs)
        return container_of(f, &drm_sched_fence::scheduled);
    if (f->ops == &sched_fence_finished_funcs)
        return container_of(f, &drm_sched_fence::finished);
    return nullptr;
}

}  // namespace vmod
