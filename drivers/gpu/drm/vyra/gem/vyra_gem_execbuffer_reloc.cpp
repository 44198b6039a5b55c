// Execbuffer relocations: the target's new address patched into the object
// that lists it, through one page mapped at a time (the CPU view of the
// page, or a window of the aperture for objects the CPU does not see
// coherently), and the new address written back into the client's list.
// The slow path copies every list into the kernel with the locks dropped.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_domain.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_execbuffer_call.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_mm.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/mutex.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/uaccess.h>
#include <vantu/wait.h>

namespace vmod {

namespace {

constexpr u32 page_bytes = 4096;
// Page 0 is a real page of an object, so "nothing mapped" needs a value of its own rather than
// zero.
constexpr u32 no_page = ~0u;
constexpr u32 reloc_chunk = 16;
constexpr u32 instruction_domain = 0x10;
constexpr u32 gpu_domains = 0x3e;
// Or-ed into the address that execbuf_relocate_entry returns, so that a target at address 0 gives
// 0x80 and is not mistaken for 0, "nothing written". The bit lies below page alignment, so
// apply_relocations can mask it off again.
constexpr u64 address_moved = 0x80;
// The aperture window pin: mappable, non-blocking, no eviction.
constexpr u64 window_pin_flags = PIN_MAPPABLE | PIN_NONBLOCK | PIN_NOEVICT;

gpu_ggtt* cache_ggtt(execbuf_call* eb) { return to_gt(eb->dev)->ggtt; }

// Mappings start on a page boundary, which leaves the low 12 bits free for the flags: a vaddr
// ending in 0x3005 is the mapping ending in 0x3000 with RELOC_CPU_MAP and RELOC_FLUSH_BEFORE set.
void* cache_vaddr(const reloc_map_cache* cache) { return reinterpret_cast<void*>(cache->vaddr & ~RELOC_MAP_FLAGS); }

// Drops only the mapping of the current page. The pages pin, the aperture node and the pinned
// binding stay for the object's next page; reloc_cache_reset gives those back.
void unmap_cache_page(reloc_map_cache* cache, execbuf_call* eb)
{
    void* vaddr = cache_vaddr(cache);
    if (!vaddr)
        return;
    if (cache->vaddr & RELOC_CPU_MAP) {
        // The fence orders the cache line flushes done by reloc_write_dword before the mapping
        // goes away.
        if (cache->vaddr & RELOC_FLUSH_AFTER)
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
        kunmap_local_addr(vaddr);
    } else {
        intel_ggtt_aperture_unmap(cache_ggtt(eb), vaddr);
    }
    // The flags outlive the mapping, so the next page of the same object goes straight to the CPU
    // map with the same flush rules.
    cache->vaddr &= RELOC_MAP_FLAGS;
    cache->page = no_page;
}

void* map_cpu_page(reloc_map_cache* cache, execbuf_call* eb, drm_vyra_gem_object* obj, u32 page)
{
    unmap_cache_page(cache, eb);
    // RELOC_CPU_MAP is set once per object, so CPU write access begins only for the first page and
    // is ended once, by the unpin in reloc_cache_reset. On failure vaddr holds no flag, and the
    // reset has no pages to unpin.
    if (!(cache->vaddr & RELOC_CPU_MAP)) {
        u32 needs = 0;
        int err = vyra_gem_object_begin_cpu_write(obj, &needs);
        if (err)
            return ERR_PTR<void>(err);
        cache->vaddr = RELOC_CPU_MAP | (needs & (RELOC_FLUSH_BEFORE | RELOC_FLUSH_AFTER));
        cache->obj = obj;
    }
    // An object already marked dirty as a whole needs no marking page by page.
    struct page* pg = obj->mm.dirty ? vyra_gem_object_page_at(obj, page) : vyra_gem_object_dirty_page_at(obj, page);
    void* vaddr = kmap_local(pg);
    cache->vaddr |= reinterpret_cast<uptr>(vaddr);
    cache->page = page;
    return vaddr;
}

// The first aperture use for obj: a pinned mappable binding, or a window
// node; false when the CPU map must serve instead.
int setup_window(reloc_map_cache* cache, execbuf_call* eb, drm_vyra_gem_object* obj)
{
    if (vyra_gem_object_get_tiling(obj))
        return -EINVAL;
    // With a shared last-level cache, a cached object or dirty CPU lines, page-backed objects are
    // written through the CPU view, and no aperture space is spent on them.
    if (vyra_gem_object_backed_by_pages(obj) &&
        (cache->has_llc || obj->cache_dirty || obj->cache_level != VYRA_CACHE_NONE))
        return 1;
    int err = vyra_gem_object_move_to_gtt_domain(obj, true);
    if (err)
        return err;
    gpu_ggtt* ggtt = cache_ggtt(eb);
    // A deadlock must reach the caller, which has to drop its object locks before trying again.
    // Other pin failures only mean that the whole object did not get into the aperture, and a
    // one-page window is tried next.
    vyra_vma* vma = vyra_gem_object_pin_in_ggtt(obj, &eb->ww, nullptr, 0, 0, window_pin_flags);
    if (vma == ERR_PTR<vyra_vma>(-EDEADLK))
        return -EDEADLK;
    if (!IS_ERR(vma)) {
        cache->pinned = vma;
        cache->obj = obj;
        return 0;
    }
    cache->node = drm_mm_block{};
    {
        mutex_guard lock(&ggtt->vm.mutex);
        err = drm_mm_place_node_in_range(&ggtt->vm.mm, &cache->node, page_bytes, 0, VYRA_COLOR_UNEVICTABLE, 0,
                                         ggtt->mappable_end, DRM_MM_FIT_LOW);
    }
    if (err)
        return 1;
    cache->obj = obj;
    return 0;
}

void* map_window_page(reloc_map_cache* cache, execbuf_call* eb, drm_vyra_gem_object* obj, u32 page)
{
    gpu_ggtt* ggtt = cache_ggtt(eb);
    // Three states meet here: a page is mapped and must give way, a binding or node exists without
    // a mapping, or the object has neither and setup_window has to choose.
    if (cache_vaddr(cache)) {
        vyra_gem_object_flush_write_domain(obj, VYRA_DOMAIN_GTT);
        unmap_cache_page(cache, eb);
    } else if (!cache->pinned && !drm_mm_block_allocated(&cache->node)) {
        int err = setup_window(cache, eb, obj);
        if (err < 0)
            return ERR_PTR<void>(err);
        if (err > 0)
            return nullptr;
    }
    u64 offset;
    // The one-page node stays where it is and its table entry is pointed at the wanted page. A
    // pinned binding already covers the whole object, so the offset moves instead: page 3 lies at
    // start + 0x3000.
    if (drm_mm_block_allocated(&cache->node)) {
        offset = cache->node.start;
        ggtt->vm.insert_page(&ggtt->vm, vyra_gem_object_dma_address(obj, page), offset, VYRA_CACHE_NONE, 0);
    } else {
        offset = cache->pinned->node.start + u64{page} * page_bytes;
    }
    void* vaddr = intel_ggtt_aperture_map(ggtt, offset, page_bytes);
    if (!vaddr)
        return ERR_PTR<void>(-ENOMEM);
    cache->vaddr = reinterpret_cast<uptr>(vaddr);
    cache->page = page;
    return vaddr;
}

// The mapping of page of obj, or an error value.
void* reloc_map_page(reloc_map_cache* cache, execbuf_call* eb, drm_vyra_gem_object* obj, u32 page)
{
    // The match is on the page number alone, not on the object. It holds only because the cache is
    // reset after each slot; without that, page 0 of the next object would hit the mapping of the
    // previous one.
    if (cache->page == page && cache_vaddr(cache))
        return cache_vaddr(cache);
    // Once an object has gone to the CPU map, the window is not tried again until the reset. A
    // null from map_window_page falls through to the CPU map, while an error value is returned as
    // it is.
    if (!(cache->vaddr & RELOC_CPU_MAP)) {
        void* vaddr = map_window_page(cache, eb, obj, page);
        if (vaddr)
            return vaddr;
    }
    return map_cpu_page(cache, eb, obj, page);
}

int reloc_write_dword(reloc_map_cache* cache, execbuf_call* eb, drm_vyra_gem_object* obj, u64 offset, u32 value)
{
    void* vaddr = reloc_map_page(cache, eb, obj, static_cast<u32>(offset / page_bytes));
    if (IS_ERR(vaddr))
        return PTR_ERR(vaddr);
    auto* p = reinterpret_cast<volatile u32*>(static_cast<u8*>(vaddr) + offset % page_bytes);
    // The first flush drops a stale line, so that the four bytes merge with what memory holds; the
    // second pushes the result out to a GPU that does not snoop the CPU cache.
    if (cache->vaddr & RELOC_FLUSH_BEFORE)
        zuv_clflush_line(p);
    *p = value;
    if (cache->vaddr & RELOC_FLUSH_AFTER)
        zuv_clflush_line(p);
    return 0;
}

// Binds the target into the global GTT for a gen6 instruction-domain
// relocation (the batch reads it through the global GTT there).
int bind_target_global(execbuf_call* eb, execbuf_slot* target)
{
    vyra_vma* vma = target->vma;
    if (vyra_vma_is_bound(vma, VYRA_VMA_GLOBAL_BIND))
        return 0;
    // The reset gives up the mapping and any aperture node before the address space mutex is
    // taken, as the reset may take the global GTT's mutex itself. The next write sets the mapping
    // up again.
    reloc_cache_reset(&eb->reloc_cache, eb);
    mutex_guard lock(vyra_vma_vm_mutex(vma));
    return vyra_vma_apply_bind(vma, vma->obj->cache_level, PIN_GLOBAL, nullptr);
}

// Applies count relocations in order and stops at the first error; earlier ones stay patched. user
// points at the client's copy of relocs[0], or is null when no addresses are to be written back.
int apply_relocations(execbuf_call* eb, execbuf_slot* slot, reloc_entry* relocs, u32 count, void* user)
{
    for (u32 i = 0; i < count; i++) {
        s64 ret = execbuf_relocate_entry(eb, slot, &relocs[i]);
        if (ret == 0)
            continue;
        if (ret < 0)
            return static_cast<int>(ret);
        if (!user)
            continue;
        // The next call can skip it; a refused write makes the caller go
        // the slow way.
        u64 presumed = gen8_canonical_addr(static_cast<u64>(ret) & ~address_moved);
        auto* at = static_cast<u8*>(user_element_ptr(user, i, sizeof(reloc_entry)));
        if (!at || copy_to_user_checked(at + __builtin_offsetof(reloc_entry, presumed_offset), &presumed,
                                        sizeof(presumed)))
            return -EFAULT;
    }
    return 0;
}

}  // namespace

void reloc_cache_init(reloc_map_cache* cache, vyra_device* dev)
{
    *cache = reloc_map_cache{};
    cache->page = no_page;
    cache->graphics_ver = GRAPHICS_VER(dev);
    cache->use_64bit = dev->__info.has_64bit_reloc;
    cache->has_llc = dev->__info.has_llc;
    cache->has_fence = cache->graphics_ver < 4;
    cache->needs_unfenced = dev->__info.unfenced_needs_alignment;
}

void reloc_cache_reset(reloc_map_cache* cache, execbuf_call* eb)
{
    // A vaddr with flags but no mapping does not count as empty: the CPU path still holds its
    // pages pin then, and the branch below must release it.
    if (!cache->vaddr && !cache->pinned && !drm_mm_block_allocated(&cache->node)) {
        cache->page = no_page;
        return;
    }
    if (cache->vaddr & RELOC_CPU_MAP) {
        unmap_cache_page(cache, eb);
        vyra_gem_object_unpin_pages(cache->obj);
    } else {
        if (cache_vaddr(cache))
            vyra_gem_object_flush_write_domain(cache->obj, VYRA_DOMAIN_GTT);
        unmap_cache_page(cache, eb);
        gpu_ggtt* ggtt = cache_ggtt(eb);
        if (drm_mm_block_allocated(&cache->node)) {
            // The table entry is cleared before the node is released, so that the range's next
            // owner does not find it still pointing at this object's page.
            ggtt->vm.clear_range(&ggtt->vm, cache->node.start, cache->node.size);
            mutex_guard lock(&ggtt->vm.mutex);
            drm_mm_release_node(&cache->node);
        } else if (cache->pinned) {
            vyra_vma_unpin(cache->pinned);
        }
    }
    cache->vaddr = 0;
    cache->pinned = nullptr;
    cache->obj = nullptr;
    cache->page = no_page;
}

s64 execbuf_relocate_entry(execbuf_call* eb, execbuf_slot* slot, const reloc_entry* reloc)
{
    execbuf_slot* target = execbuf_find_target(eb, reloc->target_handle);
    if (!target)
        return -ENOENT;

    // Clearing the lowest set bit must leave nothing: 0x2 & 0x1 is 0 and passes, 0x6 & 0x5 is 0x4
    // and fails. Zero, no write at all, passes too.
    if (reloc->write_domain & (reloc->write_domain - 1)) {
        drm_debug_print(DRM_DBG_CAT_DRIVER,
                        "reloc with multiple write domains: target %d offset %d read %08x write %08x",
                        static_cast<int>(reloc->target_handle), static_cast<int>(reloc->offset), reloc->read_domains,
                        reloc->write_domain);
        return -EINVAL;
    }
    if ((reloc->read_domains | reloc->write_domain) & ~gpu_domains) {
        drm_debug_print(DRM_DBG_CAT_DRIVER,
                        "reloc with read/write non-GPU domains: target %d offset %d read %08x write %08x",
                        static_cast<int>(reloc->target_handle), static_cast<int>(reloc->offset), reloc->read_domains,
                        reloc->write_domain);
        return -EINVAL;
    }
    // Only what the GPU may write: a read-only object is never patched.
    if (slot->vma->obj->flags & OBJ_READONLY)
        return -EINVAL;
    // The write flag is recorded before the address comparison below, since the GPU writes the
    // target whether or not its address has to be patched.
    if (reloc->write_domain) {
        target->flags |= EXECOBJ_GPU_WRITE;
        if (reloc->write_domain == instruction_domain && eb->reloc_cache.graphics_ver == 6) {
            int err = bind_target_global(eb, target);
            if (err)
                return err;
        }
    }

    u64 start = target->vma->node.start;
    // The client's guess was right, so the object already holds the correct value and is not
    // mapped at all. Both sides are in canonical form: a start of 0x800000000000 is compared as
    // 0xffff800000000000.
    if (gen8_canonical_addr(start) == reloc->presumed_offset)
        return 0;

    u64 width = eb->reloc_cache.use_64bit ? 8 : 4;
    u64 size = slot->vma->size;
    // Testing size < width first keeps size - width from wrapping. With 8-byte addresses and a
    // size of 4096, the last offset accepted is 4088.
    if (size < width || reloc->offset > size - width) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Relocation beyond object bounds: target %d offset %d size %d.\n",
                        static_cast<int>(reloc->target_handle), static_cast<int>(reloc->offset),
                        static_cast<int>(size));
        return -EINVAL;
    }
    if (reloc->offset & 3) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Relocation not 4-byte aligned: target %d offset %d.\n",
                        static_cast<int>(reloc->target_handle), static_cast<int>(reloc->offset));
        return -EINVAL;
    }

    // The object's contents are about to change under this call, so the client's opt-out from
    // implicit synchronisation no longer holds for it.
    slot->flags &= ~EXECOBJ_NO_IMPLICIT_SYNC;
    // The delta is signed: 0xfffffffc is -4, so a target at 0x100000 gives 0xffffc.
    u64 value = gen8_canonical_addr(start + static_cast<u64>(static_cast<s64>(static_cast<s32>(reloc->delta))));
    drm_vyra_gem_object* obj = slot->vma->obj;
    int err = reloc_write_dword(&eb->reloc_cache, eb, obj, reloc->offset, static_cast<u32>(value));
    // The halves are written separately because only 4-byte alignment is required. At offset 4092
    // the low half ends page 0 and the high half starts page 1, which remaps the cache in between.
    if (!err && width == 8)
        err = reloc_write_dword(&eb->reloc_cache, eb, obj, reloc->offset + 4, static_cast<u32>(value >> 32));
    if (err)
        return err;
    return static_cast<s64>(start | address_moved);
}

// Reads the client's list in chunks that fit on the stack: 40 entries go as 16, 16 and 8. Each
// chunk is applied before the next is read.
int execbuf_relocate_slot(execbuf_call* eb, execbuf_slot* slot)
{
    const exec_object_entry* entry = slot->entry;
    if (entry->reloc_count > EXECBUF_MAX_RELOCS)
        return -EINVAL;
    void* user = user_ptr_from_u64(entry->relocs_addr);
    reloc_entry chunk[reloc_chunk];
    int err = 0;
    for (u32 done = 0; done < entry->reloc_count && !err;) {
        u32 n = entry->reloc_count - done;
        if (n > reloc_chunk)
            n = reloc_chunk;
        void* at = user_element_ptr(user, done, sizeof(reloc_entry));
        if (!at || copy_from_user_checked(chunk, at, n * sizeof(reloc_entry))) {
            err = -EFAULT;
            break;
        }
        // Passing at rather than user makes the write-back index relative to the chunk: entry 20
        // is index 4 of the second chunk.
        err = apply_relocations(eb, slot, chunk, n, at);
        done += n;
    }
    reloc_cache_reset(&eb->reloc_cache, eb);
    return err;
}

namespace {

void free_reloc_copies(execbuf_call* eb)
{
    for (u32 i = 0; i < eb->object_count; i++) {
        kfree_or_vfree(eb->slots[i].reloc_copy);
        // Clearing the pointer matters because a failed copy_relocations frees the copies and
        // execbuf_relocate_slow then frees them again on its way out.
        eb->slots[i].reloc_copy = nullptr;
    }
}

// Copies every relocation list into the kernel and sets the client's
// presumed addresses to all ones, so that its next call relocates
// everything again.
int copy_relocations(execbuf_call* eb)
{
    for (u32 i = 0; i < eb->object_count; i++) {
        execbuf_slot* slot = &eb->slots[i];
        u32 count = slot->entry->reloc_count;
        if (!count)
            continue;
        if (count > EXECBUF_MAX_RELOCS)
            goto err;
        void* user = user_ptr_from_u64(slot->entry->relocs_addr);
        usize bytes = static_cast<usize>(count) * sizeof(reloc_entry);
        auto* copy = static_cast<reloc_entry*>(kmalloc_or_vmalloc(bytes, ALLOC_KERNEL | ALLOC_NOWARN));
        if (!copy) {
            free_reloc_copies(eb);
            return -ENOMEM;
        }
        slot->reloc_copy = copy;
        // The copy is taken before the client's list is overwritten, so it keeps the original
        // presumed addresses and targets that did not move can still be skipped.
        if (copy_from_user_checked(copy, user, bytes)) {
            free_reloc_copies(eb);
            return -EFAULT;
        }
        const u64 unknown = ~u64{0};
        for (u32 r = 0; r < count; r++) {
            auto* at = static_cast<u8*>(user_element_ptr(user, r, sizeof(reloc_entry)));
            if (copy_to_user_checked(at + __builtin_offsetof(reloc_entry, presumed_offset), &unknown,
                                     sizeof(unknown))) {
                free_reloc_copies(eb);
                return -EFAULT;
            }
        }
    }
    return 0;
err:
    free_reloc_copies(eb);
    return -EINVAL;
}

int check_reloc_counts(execbuf_call* eb)
{
    for (u32 i = 0; i < eb->object_count; i++)
        if (eb->slots[i].entry->reloc_count > EXECBUF_MAX_RELOCS)
            return -EINVAL;
    return 0;
}

int relocate_from_copies(execbuf_call* eb)
{
    for (list_head* l = eb->relocs.next; l != &eb->relocs; l = l->next) {
        execbuf_slot* slot = container_of(l, &execbuf_slot::reloc_link);
        // The null user pointer turns the write-back off; the client's list keeps the all-ones
        // addresses set by copy_relocations.
        int err = apply_relocations(eb, slot, slot->reloc_copy, slot->entry->reloc_count, nullptr);
        reloc_cache_reset(&eb->reloc_cache, eb);
        if (err)
            return err;
    }
    return 0;
}

}  // namespace

// Pass 0 drops the locks and tries the clients' lists in place once more, the next pass copies
// them into the kernel, and later passes reuse the copies. The function takes over the throttle
// reference and drops it on every path. Each way out leaves the ww context begun, so the caller
// can end it as usual.
int execbuf_relocate_slow(execbuf_call* eb, vyra_request* throttle)
{
    bool have_copy = false;
    int err;
    for (u32 pass = 0;; pass++) {
        if (zuv_signal_pending_state(TASK_INTERRUPTIBLE, zuv_current_task())) {
            err = -ERESTARTSYS;
            break;
        }
        // Pins and locks go before the wait and the user copies below, which may sleep for long.
        execbuf_release_slots(eb, false);
        vyra_gem_ww_end(&eb->ww);
        if (throttle) {
            s32 ret = vyra_request_wait_complete(throttle, VYRA_WAIT_INTERRUPTIBLE, VYRA_WAIT_FOREVER);
            vyra_request_put(throttle);
            throttle = nullptr;
            if (ret < 0) {
                vyra_gem_ww_begin(&eb->ww, true);
                err = -EINTR;
                break;
            }
        }
        if (pass == 0) {
            err = check_reloc_counts(eb);
        } else if (!have_copy) {
            err = copy_relocations(eb);
            have_copy = !err;
        } else {
            zuv_yield();
            err = 0;
        }
        vyra_gem_ww_begin(&eb->ww, true);
        if (err)
            break;

        // Repeats only for lock deadlocks. Each round pins and validates anew, since bindings may
        // have moved while the locks were dropped. Entries already patched in place are then
        // skipped if their target stayed, because their new address was written back.
        for (;;) {
            vyra_request* unused = nullptr;
            err = execbuf_pin_engine(eb, false, &unused);
            if (!err)
                err = execbuf_validate_vmas(eb);
            if (!err) {
                if (have_copy) {
                    err = relocate_from_copies(eb);
                } else {
                    for (list_head* l = eb->relocs.next; l != &eb->relocs && !err; l = l->next)
                        err = execbuf_relocate_slot(eb, container_of(l, &execbuf_slot::reloc_link));
                    // A relocation that still cannot be done in place
                    // goes round again, then from copies.
                    if (err && err != -EDEADLK)
                        err = -EAGAIN;
                }
            }
            // Parsing comes last, so that it sees the batch with its relocations applied.
            if (!err)
                err = execbuf_parse(eb);
            if (err != -EDEADLK)
                break;
            execbuf_release_slots(eb, false);
            err = vyra_gem_ww_relock_contended(&eb->ww);
            if (err)
                break;
        }
        // Only -EAGAIN starts another pass; success and other errors end the loop.
        if (err != -EAGAIN)
            break;
    }
    free_reloc_copies(eb);
    if (throttle)
        vyra_request_put(throttle);
    return err;
}

}  // namespace vmod
