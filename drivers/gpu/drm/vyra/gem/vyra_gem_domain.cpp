// Domains and caching: flushing the dirty domain, CPU cache-line flushes
// (now, or as the "clflush" fence work once the object's earlier fences
// signalled), moves between the CPU, GTT and WC domains, cache levels, the
// scan-out pin, the CPU-access preparations, and the domain and caching
// requests.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_domain.h"

#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_wait.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"
#include "drivers/gpu/drm/vyra/vyra_sw_fence_work.h"
#include "drivers/gpu/drm/vyra/vyra_utils.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_cache.h>
#include <drm/drm_gem.h>
#include <vantu/cpuinfo.h>
#include <vantu/dma-resv.h>
#include <vantu/errno.h>
#include <vantu/rcupdate.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// The domain of GPU render writes.
constexpr u32 domain_render = 0x02;
// The fence context the clflush work's time-out is asked for: any.
constexpr u64 domain_any_context = ~u64{0};
// Allocation of the work's awaits: may sleep, no retries, no warnings.
constexpr alloc_flags domain_await_gfp = 0x6cc0;

// One queued flush. The fence-work callbacks are handed only base and reach the object through
// container_of, so obj must be set before the work is committed.
struct vyra_clflush_work {
    fence_work_rec base;  // first: the fence's last reference frees the record
    drm_vyra_gem_object* obj;  // a reference, its pages pinned
};

// Needs mm.pages to be present: the queued work guarantees that with its pin, the direct path in
// vyra_gem_object_clflush by asking vyra_gem_object_has_pages first.
void domain_flush_pages(drm_vyra_gem_object* obj)
{
    drm_cache_flush_sg(obj->mm.pages);
    if (obj->frontbuffer)
        vyra_gem_object_frontbuffer_flush(obj, FB_ORIGIN_CPU_WRITE);
}

void vyra_clflush_work_run(fence_work_rec* item) { domain_flush_pages(container_of(item, &vyra_clflush_work::base)->obj); }

// Gives back what domain_clflush_later took. The pin goes first, because dropping the reference
// may free the object.
void vyra_clflush_work_release(fence_work_rec* item)
{
    drm_vyra_gem_object* obj = container_of(item, &vyra_clflush_work::base)->obj;
    vyra_gem_object_unpin_pages(obj);
    vyra_gem_object_put(obj);
}

const fence_work_ops clflush_work_ops = {"clflush", vyra_clflush_work_run, vyra_clflush_work_release};

// The flush behind the object's fences, which becomes the object's
// exclusive fence. False when it cannot be built.
bool domain_clflush_later(drm_vyra_gem_object* obj)
{
    auto* w = static_cast<vyra_clflush_work*>(kzalloc(sizeof(vyra_clflush_work), ALLOC_KERNEL));
    if (!w)
        return false;
    // The caller holds the object lock. This pin outlives that lock and keeps the page list in
    // place until the release callback.
    if (vyra_gem_object_pin_pages_locked(obj)) {
        kfree(w);
        return false;
    }
    vyra_fence_work_setup(&w->base, &clflush_work_ops);
    vyra_gem_object_get(obj);
    w->obj = obj;
    vyra_device* dev = to_vyra_device(obj->base.dev);
    int err = vyra_sw_fence_depend_on_resv(&w->base.chain, obj->base.resv, nullptr, true,
                                           vyra_fence_timeout_for_context(dev, domain_any_context), domain_await_gfp);
    // A failed await is recorded in the chain instead of returned. The work already owns a pin and
    // a reference, so it is still committed and its release callback gives them back.
    if (err < 0)
        vyra_sw_fence_set_error_once(&w->base.chain, err);
    // The order matters: the awaits were collected above, before this fence joins the reservation,
    // or the work would wait for itself. It is installed before the commit, so later users of the
    // reservation find the flush while it is still pending.
    dma_resv_set_exclusive(obj->base.resv, &w->base.dma);
    vyra_fence_work_commit(&w->base);
    return true;
}

// The object's pages pinned, without the lock when they are pinned already.
int domain_pin_pages(drm_vyra_gem_object* obj)
{
    if (vyra_gem_object_pin_pages_quick(obj))
        return 0;
    return vyra_gem_object_pin_pages_locked(obj);
}

// A CPU write must also wait for GPU readers, which would otherwise see the data change under
// them; a read leaves VYRA_WAIT_ALL out.
u32 domain_wait_flags(bool write) { return VYRA_WAIT_INTERRUPTIBLE | (write ? VYRA_WAIT_ALL : 0); }

// The common path of the WC and GTT moves: wait for the GPU, flush whichever other domain was
// written last, then record the new one. The caller holds the object lock, which the pin may need
// and which guards the domain fields.
int domain_move_to_aperture(drm_vyra_gem_object* obj, bool write, u16 domain)
{
    if (int err = vyra_gem_object_wait(obj, domain_wait_flags(write), VYRA_WAIT_FOREVER))
        return err;
    // The last writes went through this same domain, so nothing is stale, whether the caller wants
    // to read or to write.
    if (obj->write_domain == domain)
        return 0;
    if (int err = domain_pin_pages(obj))
        return err;
    vyra_gem_object_flush_write_domain(obj, ~u32{domain});
    // On first use of this domain since another one took over, a full barrier keeps earlier memory
    // accesses from being reordered with those about to go through the new mapping.
    if (!(obj->read_domains & domain))
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (write) {
        // A write replaces the read domains instead of adding to them: what other domains hold is
        // now out of date, and a later move back must see their bit missing to flush again.
        obj->read_domains = domain;
        obj->write_domain = domain;
        obj->mm.dirty = 1;
        if (domain == VYRA_DOMAIN_GTT) {
            irq_lock_guard vmas(&obj->vma_lock);
            // Marks each bound global GTT mapping as possibly written;
            // vyra_gem_object_flush_write_domain later tests and clears that mark to decide on a
            // drain. The walk stops at the first VMA outside the global GTT, so it relies on the
            // global ones standing at the front of the list.
            for (list_head* l = obj->vma_list.next; l != &obj->vma_list; l = l->next) {
                vyra_vma* vma = vyra_vma_from_obj_link(l);
                if (!vyra_vma_is_ggtt(vma))
                    break;
                if (vyra_vma_is_bound(vma, VYRA_VMA_GLOBAL_BIND))
                    vyra_vma_set_flags(vma, VYRA_VMA_GGTT_WRITE);
            }
        }
    } else {
        obj->read_domains |= domain;
    }
    vyra_gem_object_unpin_pages(obj);
    return 0;
}

bool domain_has_lmem(const vyra_device* dev) { return INTEL_INFO(dev)->memory_regions & (1u << INTEL_REGION_LMEM); }

bool domain_obj_is_lmem(const drm_vyra_gem_object* obj)
{
    return obj->mm.region && obj->mm.region->type == INTEL_MEMORY_LOCAL;
}

// A write the CPU makes through its caches must be flushed before the
// GPU or the display reads it.
bool domain_cpu_write_needs_clflush(const drm_vyra_gem_object* obj)
{
    // With cache_dirty already set there is nothing to add. A frontbuffer forces the flush even on
    // write-coherent objects, since the display does not look into the CPU caches.
    if (obj->cache_dirty)
        return false;
    return !(obj->cache_coherent & VYRA_COHERENT_WRITE) || obj->frontbuffer;
}

// Prepares direct CPU access. On success the pages stay pinned and the caller must unpin them; on
// failure no pin is left. needs tells the caller which flushes to do itself around its access, and
// stays 0 when the whole object was moved here.
int domain_begin_cpu(drm_vyra_gem_object* obj, u32* needs, bool write)
{
    *needs = 0;
    if (!vyra_gem_object_backed_by_pages(obj))
        return -ENODEV;
    if (int err = vyra_gem_object_wait(obj, VYRA_WAIT_INTERRUPTIBLE | (write ? VYRA_WAIT_ALL : 0), VYRA_WAIT_FOREVER))
        return err;
    if (int err = domain_pin_pages(obj))
        return err;
    u32 coherent = write ? VYRA_COHERENT_WRITE : VYRA_COHERENT_READ;
    // Where the CPU is coherent in this direction, or has no cache-line flush, a full move to the
    // CPU domain settles everything.
    if ((obj->cache_coherent & coherent) || !zuv_cpu_has_feature(cpu_feature_clflush)) {
        if (int err = vyra_gem_object_move_to_cpu_domain(obj, write)) {
            vyra_gem_object_unpin_pages(obj);
            return err;
        }
    } else {
        // Otherwise the object stays out of the CPU domain and the caller flushes just the lines
        // it touches, which is cheaper for small accesses.
        vyra_gem_object_flush_write_domain(obj, ~u32{VYRA_DOMAIN_CPU});
        bool cpu_read = obj->read_domains & VYRA_DOMAIN_CPU;
        if (write) {
            // A set cache_dirty already promises a flush of the whole object, so no flags are
            // given. With it clear, a write outside the CPU read domain gets both flags, as a
            // partly written line must not be merged with stale contents; inside that domain it
            // gets CLFLUSH_AFTER alone.
            if (!obj->cache_dirty) {
                *needs |= CLFLUSH_AFTER;
                if (!cpu_read)
                    *needs |= CLFLUSH_BEFORE;
            }
        } else if (!obj->cache_dirty && !cpu_read) {
            *needs |= CLFLUSH_BEFORE;
        }
    }
    if (write) {
        if (obj->frontbuffer)
            vyra_gem_object_invalidate_frontbuffer(obj, FB_ORIGIN_CPU_WRITE);
        obj->mm.dirty = 1;
    }
    return 0;
}

// The object comes with a reference that each request handler drops before it returns; null means
// no such handle.
drm_vyra_gem_object* domain_lookup(drm_file_priv* file, u32 handle)
{
    drm_gem_obj* gem = drm_gem_handle_to_object(file, handle);
    return gem ? to_vyra_gem_object(gem) : nullptr;
}

}  // namespace

// domains is a mask of the write domains to flush, and callers pass the complement of the one they
// are moving to, so a write domain that is staying is left alone. Once flushed, the object has no
// write domain.
void vyra_gem_object_flush_write_domain(drm_vyra_gem_object* obj, u32 domains)
{
    u32 wd = obj->write_domain;
    if (!(wd & domains))
        return;
    switch (wd) {
    case VYRA_DOMAIN_GTT: {
        {
            irq_lock_guard vmas(&obj->vma_lock);
            for (list_head* l = obj->vma_list.next; l != &obj->vma_list; l = l->next) {
                vyra_vma* vma = vyra_vma_from_obj_link(l);
                if (!vyra_vma_is_ggtt(vma))
                    break;
                // Test and clear in one atomic step: the drain runs only for a mapping marked as
                // written, and a second flush does not repeat it.
                if (__atomic_fetch_and(&vma->flags, ~VYRA_VMA_GGTT_WRITE, __ATOMIC_ACQ_REL) & VYRA_VMA_GGTT_WRITE)
                    intel_gt_drain_ggtt_writes(vma->vm->gt);
            }
        }
        if (obj->frontbuffer)
            vyra_gem_object_frontbuffer_flush(obj, FB_ORIGIN_CPU_WRITE);
        break;
    }
    case VYRA_DOMAIN_WC:
        // Writes may still sit in the CPU's write-combining buffers; the full fence pushes them
        // out.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        break;
    case VYRA_DOMAIN_CPU:
        vyra_gem_object_clflush(obj, VYRA_CLFLUSH_SYNC);
        break;
    case domain_render:
        // Render writes at a cached level may not have reached memory. Nothing is flushed here;
        // the flag leaves that to vyra_gem_object_flush_for_display. Uncached and write-through
        // levels keep memory current.
        if (obj->cache_level != VYRA_CACHE_NONE && obj->cache_level != VYRA_CACHE_WT)
            obj->cache_dirty = 1;
        break;
    default:
        break;
    }
    obj->write_domain = 0;
}

// The first step may itself set cache_dirty for render writes, which the second then catches. CPU
// writes are left out of the mask because their move already set cache_dirty where needed.
// VYRA_CLFLUSH_FORCE is required since coherence with CPU reads says nothing about the display;
// without the sync flag the flush may still be pending on return, as the object's exclusive fence.
void vyra_gem_object_flush_for_display(drm_vyra_gem_object* obj)
{
    vyra_gem_object_flush_write_domain(obj, ~u32{VYRA_DOMAIN_CPU});
    if (obj->cache_dirty)
        vyra_gem_object_clflush(obj, VYRA_CLFLUSH_FORCE);
    obj->write_domain = 0;
}

void vyra_gem_object_flush_scanout_locked(drm_vyra_gem_object* obj)
{
    if (obj->frontbuffer)
        vyra_gem_object_flush_for_display(obj);
}

int vyra_gem_object_flush_scanout(drm_vyra_gem_object* obj)
{
    // Looking before locking spares objects without a frontbuffer the cost of the lock.
    if (!__atomic_load_n(&obj->frontbuffer, __ATOMIC_ACQUIRE))
        return 0;
    (void)vyra_gem_object_lock(obj, nullptr);
    vyra_gem_object_flush_for_display(obj);
    vyra_gem_object_unlock(obj);
    return 0;
}

// Returns true when a flush was done or queued, false when none was needed. Unless
// VYRA_CLFLUSH_SYNC is given it first tries to queue the flush behind the object's fences.
bool vyra_gem_object_clflush(drm_vyra_gem_object* obj, u32 flags)
{
    if (!vyra_gem_object_backed_by_pages(obj)) {
        obj->cache_dirty = 0;
        return false;
    }
    if (!(flags & VYRA_CLFLUSH_FORCE) && (obj->cache_coherent & VYRA_COHERENT_READ))
        return false;
    bool later = !(flags & VYRA_CLFLUSH_SYNC) && domain_clflush_later(obj);
    // Reached for synchronous callers and when the work could not be built. An object without
    // pages has no cache lines to flush.
    if (!later && vyra_gem_object_has_pages(obj))
        domain_flush_pages(obj);
    // Cleared even while a queued flush is pending, because the exclusive fence now stands for it.
    obj->cache_dirty = 0;
    return true;
}

int vyra_gem_object_move_to_wc_domain(drm_vyra_gem_object* obj, bool write)
{
    return domain_move_to_aperture(obj, write, VYRA_DOMAIN_WC);
}

int vyra_gem_object_move_to_gtt_domain(drm_vyra_gem_object* obj, bool write)
{
    return domain_move_to_aperture(obj, write, VYRA_DOMAIN_GTT);
}

// Unlike the aperture moves this takes no pin of its own; the callers here pin the pages first and
// hold the lock.
int vyra_gem_object_move_to_cpu_domain(drm_vyra_gem_object* obj, bool write)
{
    if (int err = vyra_gem_object_wait(obj, domain_wait_flags(write), VYRA_WAIT_FOREVER))
        return err;
    vyra_gem_object_flush_write_domain(obj, ~u32{VYRA_DOMAIN_CPU});
    if (!(obj->read_domains & VYRA_DOMAIN_CPU)) {
        // Lines left from an earlier CPU access may be stale, so they are dropped before the first
        // read. The call does nothing for read-coherent objects.
        vyra_gem_object_clflush(obj, VYRA_CLFLUSH_SYNC);
        obj->read_domains |= VYRA_DOMAIN_CPU;
    }
    if (write) {
        obj->read_domains = VYRA_DOMAIN_CPU;
        obj->write_domain = VYRA_DOMAIN_CPU;
        if (domain_cpu_write_needs_clflush(obj))
            obj->cache_dirty = 1;
    }
    return 0;
}

int vyra_gem_object_change_cache_level(drm_vyra_gem_object* obj, u32 level)
{
    if (obj->cache_level == level)
        return 0;
    if (int err = vyra_gem_object_wait(obj, VYRA_WAIT_INTERRUPTIBLE | VYRA_WAIT_ALL, VYRA_WAIT_FOREVER))
        return err;
    vyra_gem_object_apply_cache_coherency(obj, level);
    // Lines cached under the old level may remain, so the next display flush must not skip the
    // object.
    obj->cache_dirty = 1;
    // The new level takes effect when each VMA is bound again.
    return vyra_gem_object_unbind(obj, VYRA_GEM_UNBIND_ACTIVE | VYRA_GEM_UNBIND_BARRIER);
}

// Expects the object locked in ww. The cache level is settled before pinning, because changing it
// unbinds the object's VMAs.
vyra_vma* vyra_gem_object_pin_for_scanout(drm_vyra_gem_object* obj, vyra_gem_ww_ctx* ww, u32 alignment,
                                          const vyra_ggtt_view* view, u64 flags)
{
    vyra_device* dev = to_vyra_device(obj->base.dev);
    if (domain_has_lmem(dev) && !domain_obj_is_lmem(obj))
        return ERR_PTR<vyra_vma>(-EINVAL);
    if (int err = vyra_gem_object_change_cache_level(obj, dev->edram_mb ? VYRA_CACHE_WT : VYRA_CACHE_NONE))
        return ERR_PTR<vyra_vma>(err);

    // The aperture first, so that the CPU can reach the scan-out too, but
    // without evicting or waiting for it.
    vyra_vma* vma = ERR_PTR<vyra_vma>(-ENOSPC);
    bool normal = !view || view->type == VYRA_GGTT_VIEW_NORMAL;
    if (!(flags & PIN_MAPPABLE) && normal) {
        vma = vyra_gem_object_pin_in_ggtt(obj, ww, view, 0, alignment, flags | PIN_MAPPABLE | PIN_NONBLOCK);
        // A deadlock must go back to the caller, who has to drop its locks and retry. Other
        // failures fall through to the second attempt, as does the initial -ENOSPC when the first
        // attempt was skipped.
        if (vma == ERR_PTR<vyra_vma>(-EDEADLK))
            return vma;
    }
    if (IS_ERR(vma)) {
        vma = vyra_gem_object_pin_in_ggtt(obj, ww, view, 0, alignment, flags);
        if (IS_ERR(vma))
            return vma;
    }
    // The alignment is only ever raised: after a pin with 65536, one with 4096 leaves 65536.
    if (vma->display_alignment < alignment)
        vma->display_alignment = alignment;
    vyra_vma_set_flags(vma, VYRA_VMA_SCANOUT);
    vyra_gem_object_flush_scanout_locked(obj);
    return vma;
}

// Success leaves the pages pinned for the caller to unpin, as with the write variant.
int vyra_gem_object_begin_cpu_read(drm_vyra_gem_object* obj, u32* needs)
{
    return domain_begin_cpu(obj, needs, false);
}

int vyra_gem_object_begin_cpu_write(drm_vyra_gem_object* obj, u32* needs)
{
    return domain_begin_cpu(obj, needs, true);
}

int vyra_gem_set_domain_ioctl(drm_dev* drm, void* data, drm_file_priv* file)
{
    auto* args = static_cast<vyra_gem_set_domain_args*>(data);
    if (INTEL_INFO(to_vyra_device(drm))->is_dgfx)
        return -ENODEV;
    u32 read = args->read_domains;
    u32 write = args->write_domain;
    if ((read | write) & VYRA_DOMAIN_GPU_MASK)
        return -EINVAL;
    // A write must name exactly the read mask: read CPU|GTT with write CPU is refused. This also
    // means that a zero read mask below implies no write.
    if (write && write != read)
        return -EINVAL;
    if (!read)
        return 0;

    drm_vyra_gem_object* obj = domain_lookup(file, args->handle);
    if (!obj)
        return -ENOENT;
    // The long wait runs without the lock, so others can use the object meanwhile. The move waits
    // again under the lock for work that arrived in between.
    int err = vyra_gem_object_wait(obj, VYRA_WAIT_INTERRUPTIBLE | VYRA_WAIT_PRIORITY | (write ? VYRA_WAIT_ALL : 0),
                                   VYRA_WAIT_FOREVER);
    if (!err && (obj->ops->flags & OPS_PROXY))
        err = -ENXIO;
    if (!err)
        err = vyra_gem_object_lock_interruptible(obj, nullptr);
    if (err)
        goto out;
    err = vyra_gem_object_pin_pages_locked(obj);
    if (!err) {
        if (obj->write_domain != read) {
            // With several read bits set, WC wins over GTT and GTT over CPU.
            if (read & VYRA_DOMAIN_WC)
                err = vyra_gem_object_move_to_wc_domain(obj, write);
            else if (read & VYRA_DOMAIN_GTT)
                err = vyra_gem_object_move_to_gtt_domain(obj, write);
            else
                err = vyra_gem_object_move_to_cpu_domain(obj, write);
        }
        vyra_gem_object_unpin_pages(obj);
    }
    vyra_gem_object_unlock(obj);
    if (!err && write)
        vyra_gem_object_invalidate_frontbuffer(obj, FB_ORIGIN_CPU_WRITE);
out:
    vyra_gem_object_put(obj);
    return err;
}

int vyra_gem_get_caching_ioctl(drm_dev* drm, void* data, drm_file_priv* file)
{
    auto* args = static_cast<vyra_gem_caching_args*>(data);
    if (INTEL_INFO(to_vyra_device(drm))->is_dgfx)
        return -ENODEV;
    drm_vyra_gem_object* obj = domain_lookup(file, args->handle);
    if (!obj)
        return -ENOENT;
    // Both cached levels read back as one value, so this does not tell which of them the object
    // has.
    switch (obj->cache_level) {
    case VYRA_CACHE_LLC:
    case VYRA_CACHE_L3_LLC:
        args->caching = VYRA_CACHING_CACHED;
        break;
    case VYRA_CACHE_WT:
        args->caching = VYRA_CACHING_DISPLAY;
        break;
    default:
        args->caching = VYRA_CACHING_NONE;
        break;
    }
    vyra_gem_object_put(obj);
    return 0;
}

int vyra_gem_set_caching_ioctl(drm_dev* drm, void* data, drm_file_priv* file)
{
    auto* args = static_cast<vyra_gem_caching_args*>(data);
    vyra_device* dev = to_vyra_device(drm);
    if (INTEL_INFO(dev)->is_dgfx)
        return -ENODEV;
    u32 level;
    switch (args->caching) {
    case VYRA_CACHING_NONE:
        level = VYRA_CACHE_NONE;
        break;
    case VYRA_CACHING_CACHED:
        // Cached use needs a cache shared with the GPU, or snooping of the CPU's.
        if (!INTEL_INFO(dev)->has_llc && !INTEL_INFO(dev)->has_snoop)
            return -ENODEV;
        level = VYRA_CACHE_LLC;
        break;
    case VYRA_CACHING_DISPLAY:
        // Without eDRAM a display request becomes plain uncached, and the get request then reports
        // VYRA_CACHING_NONE.
        level = dev->edram_mb ? VYRA_CACHE_WT : VYRA_CACHE_NONE;
        break;
    default:
        return -EINVAL;
    }
    drm_vyra_gem_object* obj = domain_lookup(file, args->handle);
    if (!obj)
        return -ENOENT;
    // Proxy objects are refused before the lock is tried, so the unlock below runs only when the
    // lock was really taken.
    int err = obj->ops->flags & OPS_PROXY ? -ENXIO : vyra_gem_object_lock_interruptible(obj, nullptr);
    if (!err) {
        err = vyra_gem_object_change_cache_level(obj, level);
        vyra_gem_object_unlock(obj);
    }
    vyra_gem_object_put(obj);
    return err;
}

}  // namespace vmod
