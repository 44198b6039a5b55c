// Page pools: blocks of 2^order pages recycled per caching kind, filled
// largest order first.
#include <drm/ttm/ttm_pool.h>
#include <drm/ttm/ttm_resource.h>
#include <drm/ttm/ttm_tt.h>
#include <vantu/bitops.h>
#include <vantu/dma-mapping.h>
#include <vantu/errno.h>
#include <vantu/mutex.h>
#include <vantu/printk.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Extra allocation flags for blocks above order 0: no warning, no retry,
// no reclaim: a smaller order is tried instead.
constexpr alloc_flags ttm_pool_order_flags = 0x92800;
constexpr alloc_flags ttm_pool_fill_flags = 0x100cc0;
constexpr alloc_flags ttm_pool_retry_mayfail = 0x4000;
constexpr alloc_flags ttm_pool_dma32 = 0x4;
// Holds the bits of ttm_pool_fill_flags plus 0x2, so OR-ing it in adds just that bit.
constexpr alloc_flags ttm_pool_highmem_flags = 0x100cc2;
constexpr alloc_flags ttm_pool_record_flags = ALLOC_KERNEL;
// Blocks are page aligned, which leaves the low 12 address bits free: 0xc0400000 | 3 yields order
// 3 and, masked, the address again.
constexpr u32 ttm_pool_order_mask = 0xfff;  // the order in a DMA record's address word

// A DMA-allocated block, pointed at by its first page's private word.
struct ttm_pool_dma {
    dma_addr_t addr;
    u32 vaddr;  // kernel address | order
};

// These four arrays serve the pools without DMA allocation. Pools with it keep kinds of their own,
// because their blocks must be freed through their device.
ttm_pool_kind global_write_combined[TTM_POOL_ORDERS];
ttm_pool_kind global_uncached[TTM_POOL_ORDERS];
ttm_pool_kind global_dma32_write_combined[TTM_POOL_ORDERS];
ttm_pool_kind global_dma32_uncached[TTM_POOL_ORDERS];

// Guards shrinker_list. Holding it also keeps a kind from being torn down while
// ttm_pool_shrink_one works on it.
constinit mutex shrinker_lock = {nullptr, {&shrinker_lock.waiters, &shrinker_lock.waiters}};
// Links every kind that is set up, global or per pool; the front one is shrunk next.
list_head shrinker_list;
u32 allocated_pages;  // held in all pool lists
u32 page_pool_size;   // limit, in pages

shrinker mm_shrinker = {ttm_pool_shrinker_count, ttm_pool_shrinker_scan, 1, 0};

u32 pool_highest_set(u32 n) { return word_highest_set(n); }

// Block lists are circular, anchored at the kind's own link.
void block_list_init(page_link* head) { head->next = head->prev = head; }
bool block_list_empty(const page_link* head) { return head->next == head; }

void pool_zero_block(page* p, u32 order)
{
    for (u32 i = 0; i < (1u << order); i++) {
        // Mapped page by page, since high pages have no permanent kernel address.
        void* v = kmap_local(p + i);
        memset(v, 0, PAGE_SIZE);
        kunmap_local_addr(v);
    }
}

// Pages go in zeroed; the newest block is taken first.
void pool_kind_give(ttm_pool_kind* pt, page* p)
{
    // Done before taking the spinlock, which then covers only the linking and the count.
    pool_zero_block(p, pt->order);
    spin_lock(&pt->lock);
    p->lru.next = pt->pages.next;
    p->lru.prev = &pt->pages;
    pt->pages.next->prev = &p->lru;
    pt->pages.next = &p->lru;
    // Counts pages, not blocks: an order 3 block adds 8.
    allocated_pages += 1u << pt->order;
    spin_unlock(&pt->lock);
}

// Returns null when the kind is empty. The private word is left alone, so pool_block_order still
// works on the page returned.
page* pool_kind_take(ttm_pool_kind* pt)
{
    spin_lock(&pt->lock);
    page* p = nullptr;
    if (!block_list_empty(&pt->pages)) {
        page_link* link = pt->pages.next;
        link->next->prev = link->prev;
        link->prev->next = link->next;
        p = container_of(link, &page::lru);
        p->lru = {};
        allocated_pages -= 1u << pt->order;
    }
    spin_unlock(&pt->lock);
    return p;
}

// Works only on the first page of a block, the one whose private word pool_alloc_block sets: a
// record pointer with DMA allocation, the plain order without.
u32 pool_block_order(ttm_page_pool* pool, page* p)
{
    if (pool && pool->use_dma_alloc)
        return host_ptr_as<ttm_pool_dma>(p->private_data)->vaddr & ttm_pool_order_mask;
    return p->private_data;
}

page* pool_alloc_block(ttm_page_pool* pool, alloc_flags flags, u32 order)
{
    // Only order 0 keeps the caller's full flags, as there is nothing smaller to fall back to.
    if (order)
        flags |= ttm_pool_order_flags;
    if (!pool->use_dma_alloc) {
        page* p = alloc_pages(flags, order);
        if (p)
            p->private_data = order;
        return p;
    }

    auto* dma = static_cast<ttm_pool_dma*>(kmalloc(sizeof(ttm_pool_dma), ttm_pool_record_flags));
    if (!dma)
        return nullptr;
    dma_addr_t addr;
    void* vaddr = dma_alloc_coherent(pool->dev, PAGE_SIZE << order, &addr, flags);
    if (!vaddr) {
        kfree(dma);
        return nullptr;
    }
    // Coherent memory may come back at a vmalloc address, whose page has to be looked up through
    // the page tables.
    page* p = zuv_is_vmalloc_area(vaddr) ? zuv_vmalloc_to_page(vaddr) : zuv_virt_to_page(vaddr);
    dma->addr = addr;
    dma->vaddr = host_addr(vaddr) | order;
    p->private_data = host_addr(dma);
    return p;
}

// Restores write-back caching and frees the block to the system.
void pool_free_block(ttm_page_pool* pool, u32 caching, u32 order, page* p)
{
    // Cached blocks never left write-back, and high pages have no kernel mapping to restore.
    if (caching != ttm_cached && !page_is_highmem(p))
        pages_set_writeback_noop(&p, 1);
    // Global kinds carry a null pool, so their blocks take this plain path.
    if (!pool || !pool->use_dma_alloc) {
        pages_put_order(p, order);
        return;
    }
    auto* dma = host_ptr_as<ttm_pool_dma>(p->private_data);
    // The order must be masked off before the address is handed back to the DMA layer.
    void* vaddr = host_ptr(dma->vaddr & ~ttm_pool_order_mask);
    dma_coherent_free(pool->dev, PAGE_SIZE << order, vaddr, dma->addr);
    kfree(dma);
}

void pool_kind_setup(ttm_pool_kind* pt, ttm_page_pool* pool, u32 caching, u32 order)
{
    pt->pool = pool;
    pt->caching = caching;
    pt->order = order;
    block_list_init(&pt->pages);
    mutex_guard guard(&shrinker_lock);
    // Linked last, because ttm_pool_shrink_one may pick the kind once the lock is dropped.
    list_add_tail(&pt->shrinker_list, &shrinker_list);
}

void pool_kind_teardown(ttm_pool_kind* pt)
{
    {
        mutex_guard guard(&shrinker_lock);
        // Off the list first, so the shrinker cannot reach the kind while it is drained.
        list_del(&pt->shrinker_list);
    }
    while (page* p = pool_kind_take(pt))
        pool_free_block(pt->pool, pt->caching, pt->order, p);
}

// Null means that no pool exists for this caching: without DMA allocation, cached blocks are
// allocated and freed directly. With it, even cached blocks have a kind.
ttm_pool_kind* pool_select(ttm_page_pool* pool, u32 caching, u32 order)
{
    if (pool->use_dma_alloc)
        return &pool->caching[caching][order];
    switch (caching) {
    case ttm_write_combined:
        return pool->use_dma32 ? &global_dma32_write_combined[order] : &global_write_combined[order];
    case ttm_uncached:
        return pool->use_dma32 ? &global_dma32_uncached[order] : &global_uncached[order];
    default:
        return nullptr;
    }
}

// Handles the range from first up to but excluding last; an empty range or cached pages need no
// work.
int pool_apply_caching(page** first, page** last, u32 caching)
{
    u32 count = static_cast<u32>(last - first);
    if (!count)
        return 0;
    switch (caching) {
    case ttm_uncached:
        return pages_array_set_uncached(first, count);
    case ttm_write_combined:
        return pages_array_set_write_combine(first, count);
    default:
        return 0;
    }
}

int pool_map_block(ttm_page_pool* pool, u32 order, page* p, u32* dma_address)
{
    dma_addr_t addr;
    if (pool->use_dma_alloc) {
        // Coherent blocks got their bus address when they were allocated, so nothing is mapped
        // here and this path cannot fail.
        addr = host_ptr_as<ttm_pool_dma>(p->private_data)->addr;
    } else {
        addr = dma_page_phys(pool->dev, p, 0, PAGE_SIZE << order, DMA_BIDIRECTIONAL);
        if (addr == 0xffffffffu)
            return -EFAULT;
    }
    // The block is contiguous, so each page adds PAGE_SIZE: order 2 at 0x10000000 fills in
    // 0x10000000, 0x10001000, 0x10002000 and 0x10003000.
    for (u32 i = 0; i < (1u << order); i++)
        dma_address[i] = addr + i * PAGE_SIZE;
    return 0;
}

// Maps the block when the page table keeps DMA addresses and stores its
// page records at the cursor.
int pool_store_block(ttm_page_pool* pool, u32 order, page* p, u32** dma_addr, page*** pages)
{
    if (*dma_addr) {
        // Mapping comes before storing: on failure neither cursor has moved, and the block still
        // belongs to the caller.
        if (int r = pool_map_block(pool, order, p, *dma_addr))
            return r;
        *dma_addr += 1u << order;
    }
    for (u32 i = 0; i < (1u << order); i++)
        *(*pages)++ = p + i;
    return 0;
}

// start must be the first page of a block, because the step is read from that page. An order 3
// block followed by an order 1 block is visited at 0 and 8, ending at 10.
void pool_give_back_range(ttm_page_pool* pool, ttm_page_table* tt, u32 caching, u32 start, u32 end)
{
    for (u32 i = start; i < end;) {
        page* p = tt->pages[i];
        u32 order = pool_block_order(pool, p);
        ttm_pool_kind* pt = pool_select(pool, caching, order);
        if (pt)
            pool_kind_give(pt, p);
        else
            pool_free_block(pool, caching, order, p);
        i += 1u << order;
    }
}

}  // namespace

void ttm_pool_setup(ttm_page_pool* pool, zuv_device* dev, bool use_dma_alloc, bool use_dma32)
{
    WARN_ON(!dev && use_dma_alloc);
    pool->dev = dev;
    pool->use_dma_alloc = use_dma_alloc;
    pool->use_dma32 = use_dma32;
    // Without DMA allocation the global kinds are used, so the pool has none to set up.
    if (!use_dma_alloc)
        return;
    for (u32 c = 0; c < TTM_NUM_CACHING; c++)
        for (u32 o = 0; o < TTM_POOL_ORDERS; o++)
            pool_kind_setup(&pool->caching[c][o], pool, c, o);
}

void ttm_pool_teardown(ttm_page_pool* pool)
{
    if (!pool->use_dma_alloc)
        return;
    for (auto& kinds : pool->caching)
        for (ttm_pool_kind& pt : kinds)
            pool_kind_teardown(&pt);
}

// At each order, recycled blocks are used before new ones are allocated, and the order drops when
// neither is left or fewer pages remain. With empty pools and successful allocations, 13 pages are
// filled as 8 + 4 + 1, orders 3, 2 and 0, if the maximum order allows 3. On failure all stored
// blocks are given back and their entries cleared.
int ttm_pool_fill(ttm_page_pool* pool, ttm_page_table* tt, ttm_op_ctx* ctx)
{
    u32 num_pages = tt->num_pages;
    WARN_ON(!num_pages || ttm_tt_is_populated(tt));
    WARN_ON(tt->dma_address && !pool->dev);

    alloc_flags flags = ttm_pool_fill_flags;
    if (tt->page_flags & TTM_TT_FLAG_ZERO_ALLOC)
        flags |= ALLOC_ZERO;
    if (ctx->gfp_retry_mayfail)
        flags |= ttm_pool_retry_mayfail;
    if (pool->use_dma32)
        flags |= ttm_pool_dma32;
    else
        flags |= ttm_pool_highmem_flags;

    page** caching = tt->pages;  // pages from here on still need their caching set
    page** pages = tt->pages;
    u32* dma_addr = tt->dma_address;
    u32 page_caching = tt->caching;
    page* p = nullptr;
    int r = 0;

    // Starts with the largest block that fits. From here on, num_pages is at least 1 << order at
    // the top of each round.
    u32 order = num_pages ? pool_highest_set(num_pages) : 0;
    if (order > TTM_POOL_MAX_ORDER)
        order = TTM_POOL_MAX_ORDER;
    while (num_pages) {
        ttm_pool_kind* pt = pool_select(pool, tt->caching, order);
        // Records the caching of the block in hand, so that error_free_page knows what to restore:
        // pooled blocks already have tt->caching, new ones are cached.
        page_caching = tt->caching;
        p = pt ? pool_kind_take(pt) : nullptr;
        if (p) {
            // New pages stored earlier get their caching now, because the caching cursor is about
            // to jump past this pooled block.
            r = pool_apply_caching(caching, pages, tt->caching);
            if (r)
                goto error_free_page;
            do {
                r = pool_store_block(pool, order, p, &dma_addr, &pages);
                if (r)
                    goto error_free_page;
                num_pages -= 1u << order;
                // Pooled blocks already have the right caching and are left out of later changes.
                caching = pages;
                if (num_pages < (1u << order))
                    break;
                p = pool_kind_take(pt);
            } while (p);
        }

        page_caching = ttm_cached;
        while (num_pages >= (1u << order) && (p = pool_alloc_block(pool, flags, order))) {
            bool high = page_is_highmem(p);
            if (high) {
                // High pages have no kernel mapping whose caching matters.
                r = pool_apply_caching(caching, pages, tt->caching);
                if (r)
                    goto error_free_page;
                caching = pages;
            }
            r = pool_store_block(pool, order, p, &dma_addr, &pages);
            if (r)
                goto error_free_page;
            num_pages -= 1u << order;
            // Passes over the high block, so that the next caching change starts behind it.
            if (high)
                caching = pages;
        }

        // p is null only if the allocation above failed. After a success it still points at the
        // last block, which is already stored.
        if (!p) {
            if (order) {
                // The next round looks in the pools of the smaller order before allocating again.
                order--;
                continue;
            }
            // Order 0 failed too, so no smaller block can be tried.
            r = -ENOMEM;
            goto error_free_all;
        }
        // With 5 pages left after an order 3 block, the order falls to 2.
        if (num_pages && pool_highest_set(num_pages) < order)
            order = pool_highest_set(num_pages);
    }

    r = pool_apply_caching(caching, pages, tt->caching);
    if (r)
        goto error_free_all;
    return 0;

error_free_page:
    // This block was not stored, so the ranges below do not cover it.
    pool_free_block(pool, page_caching, order, p);
error_free_all: {
    u32 stored = static_cast<u32>(pages - tt->pages);
    // Splits the stored pages: those before the caching cursor go back as tt->caching, those from
    // it on as still cached. Mixing them up would put cached pages into a pool of another kind.
    u32 divide = static_cast<u32>(caching - tt->pages);
    pool_give_back_range(pool, tt, tt->caching, 0, divide);
    pool_give_back_range(pool, tt, ttm_cached, divide, stored);
    for (u32 i = 0; i < stored; i++)
        tt->pages[i] = nullptr;
    return r;
}
}

void ttm_pool_give_back(ttm_page_pool* pool, ttm_page_table* tt)
{
    pool_give_back_range(pool, tt, tt->caching, 0, tt->num_pages);
    // A pass over an empty kind frees nothing but moves it to the tail, so later passes reach the
    // kinds that hold pages.
    while (allocated_pages > page_pool_size)
        ttm_pool_shrink_one();
}

// Frees at most one block and returns its page count. A result of 0 can mean just that the front
// kind was empty.
u32 ttm_pool_shrink_one()
{
    mutex_guard guard(&shrinker_lock);
    if (list_empty(&shrinker_list))
        return 0;
    ttm_pool_kind* pt = list_first_entry(&shrinker_list, &ttm_pool_kind::shrinker_list);
    u32 freed = 0;
    if (page* p = pool_kind_take(pt)) {
        pool_free_block(pt->pool, pt->caching, pt->order, p);
        freed = 1u << pt->order;
    }
    list_del(&pt->shrinker_list);
    // Rotating even when nothing was freed spreads shrinking over all kinds.
    list_add_tail(&pt->shrinker_list, &shrinker_list);
    return freed;
}

u32 ttm_pool_pages_held() { return allocated_pages; }
u32 ttm_pool_size_limit() { return page_pool_size; }

// With nothing held the result is 0xfffffffe, not 0.
u32 ttm_pool_shrinker_count(shrinker*, shrink_control*)
{
    return allocated_pages ? allocated_pages : 0xfffffffeu;
}

u32 ttm_pool_shrinker_scan(shrinker*, shrink_control* sc)
{
    u32 freed = 0;
    // Whole blocks are freed, so the target may be exceeded: a request for 5 that meets an order 3
    // block frees 8.
    while (freed < sc->nr_to_scan && allocated_pages)
        freed += ttm_pool_shrink_one();
    sc->nr_scanned = freed;
    return freed ? freed : 0xffffffffu;
}

int ttm_pool_setup_global(u32 num_pages)
{
    // A limit that is already set survives a later global setup.
    if (!page_pool_size)
        page_pool_size = num_pages;
    // Has to come before the kinds are set up, since each links itself into this list.
    list_init(&shrinker_list);
    for (u32 o = 0; o < TTM_POOL_ORDERS; o++) {
        pool_kind_setup(&global_write_combined[o], nullptr, ttm_write_combined, o);
        pool_kind_setup(&global_uncached[o], nullptr, ttm_uncached, o);
        pool_kind_setup(&global_dma32_write_combined[o], nullptr, ttm_write_combined, o);
        pool_kind_setup(&global_dma32_uncached[o], nullptr, ttm_uncached, o);
    }
    return register_shrinker(&mm_shrinker);
}

void ttm_pool_teardown_global()
{
    for (u32 o = 0; o < TTM_POOL_ORDERS; o++) {
        pool_kind_teardown(&global_write_combined[o]);
        pool_kind_teardown(&global_uncached[o]);
        pool_kind_teardown(&global_dma32_write_combined[o]);
        pool_kind_teardown(&global_dma32_uncached[o]);
    }
    unregister_shrinker(&mm_shrinker);
    // The loop above removed the global kinds, and ttm_pool_teardown must already have removed
    // those of DMA pools.
    WARN_ON(!list_empty(&shrinker_list));
}

}  // namespace vmod
