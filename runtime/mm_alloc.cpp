// The byte allocator: nine size classes carved from host-heap pages, large
// blocks, virtual areas, the pair that picks one of the two, object caches
// and the duplication helpers.
#include <runtime/mm_tags.h>
#include <vantu/cpu.h>
#include <vantu/kasan.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/string.h>

#include <quarnevel/host.h>

namespace vmod {

namespace {

// Up to a page, a refill is one host page split into objects; the largest
// class (the display's big state records) is refilled one object of two
// pages at a time, so that copying one costs no page mapping.
constexpr u32 class_sizes[] = {16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192};
constexpr u32 class_count = sizeof class_sizes / sizeof class_sizes[0];
constexpr u32 largest_class = class_sizes[class_count - 1];
static_assert(class_sizes[class_count - 2] == host_page_size && largest_class == 2 * host_page_size,
              "one class per page split, one of two pages");

constexpr u32 refill_bytes(u32 c) { return class_sizes[c] > host_page_size ? class_sizes[c] : host_page_size; }

// The free objects of a class: the newest in a ring, the older ones on a
// list behind it, so that they are handed out strictly last freed first
// and a batch is taken from the ring without following links. Free-list
// heads are host addresses (0: empty); a listed object's first word is the
// host address of the next one. Every free object's second word is the
// free mark (free_mark_of its address), cleared when it is handed out. A
// second free is told by the mark and confirmed in the ring or on the list,
// so a live object that happens to hold the mark is never taken for a free
// one.
host_addr_t free_lists[class_count];

constexpr u32 ring_slots = 64;
static_assert((ring_slots & (ring_slots - 1)) == 0, "ring places wrap by mask");

// The newest free object at slot[(top - 1) % ring_slots], the one freed
// before it below, count of them in all.
struct free_ring {
    host_addr_t slot[ring_slots];
    u32 top;
    u32 count;
};
free_ring free_rings[class_count];
// Class objects handed out and not freed since, changed with the lists.
u32 class_objects_live;

constexpr u32 free_mark_magic = 0x6b1f4e5du;
constexpr u32 free_mark_of(host_addr_t a) { return free_mark_magic ^ a; }

host_addr_t* link_word(void* obj) { return static_cast<host_addr_t*>(obj); }
u32* mark_word(void* obj) { return static_cast<u32*>(obj) + 1; }

// The smallest class of at least size bytes (1 <= size <= largest_class):
// classes are the powers of two from 16.
u32 class_of(usize size)
{
    if (size <= class_sizes[0])
        return 0;
    return 32 - static_cast<u32>(__builtin_clz(static_cast<u32>(size - 1))) - 4;
}
static_assert(class_sizes[0] == 16 && class_sizes[class_count - 1] == 16u << (class_count - 1),
              "class_of counts powers of two from 16");

constexpr bool classes_are_powers_of_two()
{
    for (u32 i = 0; i < class_count; i++) {
        if (class_sizes[i] != 16u << i)
            return false;
    }
    return true;
}
static_assert(classes_are_powers_of_two(), "is_block_start masks the offset");

// With interrupts disabled. A free object stays poisoned but for the
// moments its link word or mark is read or written.
void* hand_out_free(host_addr_t a)
{
    void* obj = host_ptr(a);
    kasan_unpoison(obj, 2 * sizeof(u32));
    *mark_word(obj) = 0;
    return obj;
}

void* list_pop(u32 c)
{
    host_addr_t head = free_lists[c];
    if (!head)
        return nullptr;
    void* obj = host_ptr(head);
    kasan_unpoison(obj, 2 * sizeof(u32));
    free_lists[c] = *link_word(obj);
    *mark_word(obj) = 0;
    return obj;
}

void* class_pop(u32 c)
{
    free_ring& r = free_rings[c];
    if (!r.count)
        return list_pop(c);
    r.count--;
    return hand_out_free(r.slot[--r.top % ring_slots]);
}

void class_push(u32 c, void* obj)
{
    free_ring& r = free_rings[c];
    if (r.count == ring_slots) {
        // The oldest of the ring goes to the head of the list: still
        // older than the ring's, newer than the list's.
        host_addr_t oldest = r.slot[(r.top - r.count) % ring_slots];
        void* spilled = host_ptr(oldest);
        kasan_unpoison(link_word(spilled), sizeof(host_addr_t));
        *link_word(spilled) = free_lists[c];
        kasan_poison(link_word(spilled), sizeof(host_addr_t));
        free_lists[c] = oldest;
        r.count--;
    }
    kasan_unpoison(obj, 2 * sizeof(u32));
    *mark_word(obj) = free_mark_of(host_addr(obj));
    kasan_poison(obj, class_sizes[c]);
    r.slot[r.top++ % ring_slots] = host_addr(obj);
    r.count++;
}

// With interrupts disabled: whether the object at a is free in class c.
// Only an object carrying the free mark is looked for, so the search runs
// on a second free (or a rare live object holding the mark's value).
bool class_holds_free(u32 c, host_addr_t a)
{
    void* obj = host_ptr(a);
    const bool was_poisoned = kasan_is_poisoned(mark_word(obj));
    kasan_unpoison(mark_word(obj), sizeof(u32));
    const bool marked = *mark_word(obj) == free_mark_of(a);
    if (was_poisoned)
        kasan_poison(mark_word(obj), sizeof(u32));
    if (!marked)
        return false;
    const free_ring& r = free_rings[c];
    for (u32 i = 0; i < r.count; i++) {
        if (r.slot[(r.top - 1 - i) % ring_slots] == a)
            return true;
    }
    for (host_addr_t at = free_lists[c]; at; ) {
        if (at == a)
            return true;
        void* next = host_ptr(at);
        kasan_unpoison(next, sizeof(host_addr_t));
        at = *link_word(next);
        kasan_poison(next, sizeof(host_addr_t));
    }
    return false;
}

// With interrupts disabled: one host page split into objects of class c
// (or one object of the largest class). The first object is returned; the
// others go on the list so that it runs upward through the page, the last
// one linking to the old head. Only the block's first page is tagged: no
// object starts on another.
void* class_refill(u32 c)
{
    const u32 bytes = refill_bytes(c);
    u8* block = static_cast<u8*>(KernelAlloc(bytes));
    if (!block)
        return nullptr;
    host_addr_t base = host_addr(block);
    // The tags are per page: a block that does not start one cannot be
    // told apart from its neighbours.
    if (WARN_ON_ONCE(base & (host_page_size - 1))) {
        KernelFree(block);
        return nullptr;
    }
    page_tag_write(base, tag_kmalloc_class, c);
    u32 size = class_sizes[c];
    host_addr_t next = free_lists[c];
    for (u32 off = bytes - size; off >= size; off -= size) {
        *reinterpret_cast<host_addr_t*>(block + off) = next;
        kasan_poison(block + off, size);
        next = base + off;
    }
    free_lists[c] = next;
    return block;
}

// Whether a is where a block of this tag starts (not inside one).
bool is_block_start(host_addr_t a, u32 tag)
{
    switch (page_tag_kind(tag)) {
    case tag_kmalloc_class:
        // Class sizes are powers of two: a mask gives the offset in the object.
        return page_tag_value(tag) < class_count &&
               (a & (host_page_size - 1) & (class_sizes[page_tag_value(tag)] - 1)) == 0;
    case tag_kmalloc_mapped:
    case tag_kmalloc_heap:
        return (a & (host_page_size - 1)) == 0;
    default:
        return false;
    }
}

// The caller may now touch exactly size bytes of a block of capacity bytes.
void kasan_hand_out(void* block, usize capacity, usize size)
{
    kasan_poison(block, capacity);
    kasan_unpoison(block, size);
}

void* vmalloc_area(usize size, bool zero)
{
    if (size == 0 || size > max_block_bytes)
        return nullptr;
    u32 n = pages_for(size);
    // An area without its tag could not be told from a heap block when it
    // is freed, and would go to KernelFree.
    if (!zuv_page_tags_create())
        return nullptr;
    u8* area = static_cast<u8*>(AllocKernelSpace(n * host_page_size));
    if (!area)
        return nullptr;
    for (u32 i = 0; i < n; i++) {
        u32 phys = AllocPage();
        if (!phys) {
            zuv_unmap_kernel_pages(area, i, true);
            return nullptr;
        }
        MapPage(area + i * host_page_size, phys, host_pg_kernel_rw);
    }
    page_tag_write(host_addr(area), tag_vmalloc, n);
    if (zero)
        memset(area, 0, static_cast<usize>(n) * host_page_size);
    kasan_poison(area + size, static_cast<usize>(n) * host_page_size - size);
    return area;
}

}  // namespace

void* kmalloc(usize size, alloc_flags flags)
{
    if (size == 0)
        return ZERO_SIZE_PTR;
    if (size > largest_class)
        return kmalloc_large_pages(size, flags);
    u32 c = class_of(size);
    if (!free_lists[c] && !free_rings[c].count)
        zuv_page_tags_create();
    void* obj;
    {
        cpu_irq_off_guard irq;
        obj = class_pop(c);
        if (!obj)
            obj = class_refill(c);
        if (obj)
            class_objects_live++;
    }
    if (!obj)
        return nullptr;
    kasan_hand_out(obj, class_sizes[c], size);
    if (flags & ALLOC_ZERO)
        memset(obj, 0, size);
    return obj;
}

namespace {

// Whether block is the start of a class object; its class and address.
bool class_object_at(const void* block, u32* c, host_addr_t* a)
{
    if (ZERO_OR_NULL_PTR(block) || !host_addr_try(block, a))
        return false;
    u32 tag = page_tag_read(*a);
    if (page_tag_kind(tag) != tag_kmalloc_class || !is_block_start(*a, tag))
        return false;
    *c = page_tag_value(tag);
    return true;
}

}  // namespace

u32 kmalloc_bulk(usize size, alloc_flags flags, u32 count, void** array)
{
    if (size == 0 || size > largest_class) {
        for (u32 i = 0; i < count; i++) {
            array[i] = kmalloc(size, flags);
            if (!array[i]) {
                kfree_bulk(i, array);
                return 0;
            }
        }
        return count;
    }
    const u32 c = class_of(size);
    zuv_page_tags_create();
    u32 got = 0;
    {
        // One section for the whole batch: that is the point of it.
        cpu_irq_off_guard irq;
        free_ring& r = free_rings[c];
        const u32 from_ring = count < r.count ? count : r.count;
        const u32 top = r.top;
        for (; got < from_ring; got++)
            array[got] = hand_out_free(r.slot[(top - 1 - got) % ring_slots]);
        r.top = top - from_ring;
        r.count -= from_ring;
        for (; got < count; got++) {
            void* obj = list_pop(c);
            if (!obj)
                obj = class_refill(c);
            if (!obj)
                break;
            array[got] = obj;
        }
        class_objects_live += got;
    }
    if (got < count) {
        // Newest last: the free objects stand as they stood.
        while (got)
            kfree(array[--got]);
        return 0;
    }
    for (u32 i = 0; i < count; i++) {
        kasan_hand_out(array[i], class_sizes[c], size);
        if (flags & ALLOC_ZERO)
            memset(array[i], 0, size);
    }
    return count;
}

void kfree_bulk(u32 count, void* const* array)
{
    u32 i = 0;
    while (i < count) {
        {
            cpu_irq_off_guard irq;
            for (; i < count; i++) {
                u32 c;
                host_addr_t a;
                if (!class_object_at(array[i], &c, &a) || class_holds_free(c, a))
                    break;
                class_push(c, array[i]);
                class_objects_live--;
            }
        }
        // Anything else, a second free among them, goes the one-by-one way
        // (and a second free stops there).
        if (i < count)
            kfree(array[i++]);
    }
}

void* kmalloc_large_pages(usize size, alloc_flags flags)
{
    if (size == 0 || size > max_block_bytes)
        return nullptr;
    u32 n = pages_for(size);
    usize bytes = static_cast<usize>(n) * host_page_size;
    zuv_page_tags_create();

    u8* block = nullptr;
    if (u32 phys = zuv_alloc_page_run(n)) {
        block = zuv_map_page_run(phys, n);
        if (block)
            page_tag_write(host_addr(block), tag_kmalloc_mapped, n);
    }
    if (!block) {
        block = static_cast<u8*>(KernelAlloc(n * host_page_size));
        if (!block)
            return nullptr;
        page_tag_write(host_addr(block), tag_kmalloc_heap, n);
    }
    kasan_hand_out(block, bytes, size);
    if (flags & ALLOC_ZERO)
        memset(block, 0, size);
    return block;
}

void* kmalloc_order_pages(usize size, alloc_flags flags, u32 order)
{
    if (order > max_page_order)
        return nullptr;
    usize want = static_cast<usize>(host_page_size) << order;
    return kmalloc_large_pages(size > want ? size : want, flags);
}

u32 kmalloc_class_objects_live()
{
    cpu_irq_off_guard irq;
    return class_objects_live;
}

void* kmalloc_for_caller(usize size, alloc_flags flags) { return kmalloc(size, flags); }

usize kmalloc_block_size(const void* block)
{
    if (ZERO_OR_NULL_PTR(block))
        return 0;
    u32 tag = page_tag_of(block);
    switch (page_tag_kind(tag)) {
    case tag_kmalloc_class:
        return page_tag_value(tag) < class_count ? class_sizes[page_tag_value(tag)] : 0;
    case tag_kmalloc_mapped:
    case tag_kmalloc_heap:
        return static_cast<usize>(page_tag_value(tag)) * host_page_size;
    default:
        return 0;
    }
}

namespace {

// The size of the block that starts at p; 0 for an address inside one or
// for anything that is not a block.
usize whole_block_size(const void* p)
{
    host_addr_t a;
    usize size = kmalloc_block_size(p);
    return size && host_addr_try(p, &a) && is_block_start(a, page_tag_read(a)) ? size : 0;
}

// Whether block is a class object on its free list.
bool block_is_free(const void* block)
{
    host_addr_t a;
    if (!host_addr_try(block, &a))
        return false;
    u32 tag = page_tag_read(a);
    if (page_tag_kind(tag) != tag_kmalloc_class || !is_block_start(a, tag))
        return false;
    cpu_irq_off_guard irq;
    return class_holds_free(page_tag_value(tag), a);
}

}  // namespace

usize kmalloc_usable_size(const void* block)
{
    // The caller was told it may use all of it.
    if (usize whole = whole_block_size(block))
        kasan_unpoison(block, whole);
    return kmalloc_block_size(block);
}

void kfree(const void* block)
{
    if (ZERO_OR_NULL_PTR(block))
        return;
    host_addr_t a = 0;
    u32 tag = host_addr_try(block, &a) ? page_tag_read(a) : 0;
    u32 kind = page_tag_kind(tag);
    u32 value = page_tag_value(tag);
    switch (kind) {
    case tag_kmalloc_class:
        // An address inside an object would put overlapping objects on the list.
        if (!is_block_start(a, tag))
            break;
        {
            bool already_free;
            {
                cpu_irq_off_guard irq;
                // Pushing a free object again would hand it out twice.
                already_free = class_holds_free(value, a);
                if (!already_free) {
                    class_push(value, const_cast<void*>(block));
                    class_objects_live--;
                }
            }
            BUG_ON(already_free);
        }
        return;
    case tag_kmalloc_mapped:
        page_tag_clear(a);
        zuv_unmap_kernel_pages(host_ptr(page_base(a)), value, true);
        return;
    case tag_kmalloc_heap: {
        page_tag_clear(a);
        void* base = host_ptr(page_base(a));
        kasan_unpoison(base, static_cast<usize>(value) * host_page_size);
        KernelFree(base);
        return;
    }
    default:
        break;
    }
    WARN(true, "kfree(%p): not a kmalloc pointer (type %u)\n", block, kind);
}

void kfree_maybe_const(const void* p) { kfree(p); }

void kfree_cleared(const void* block)
{
    // A block already freed is left for kfree to report.
    usize size = ZERO_OR_NULL_PTR(block) || block_is_free(block) ? 0 : whole_block_size(block);
    if (size) {
        kasan_unpoison(block, size);
        memset(const_cast<void*>(block), 0, size);
    }
    kfree(block);
}

void* krealloc(const void* block, usize new_size, alloc_flags flags)
{
    if (new_size == 0) {
        kfree(block);
        return ZERO_SIZE_PTR;
    }
    usize usable = kmalloc_block_size(block);
    bool whole = whole_block_size(block) != 0;
    if (new_size <= usable) {
        if (whole)
            kasan_hand_out(const_cast<void*>(block), usable, new_size);
        return const_cast<void*>(block);
    }
    void* fresh = kmalloc(new_size, flags);
    if (!fresh)
        return nullptr;
    if (block) {
        // The old usable size moves, not the old requested size.
        if (whole) {
            kasan_unpoison(block, usable);
            memcpy(fresh, block, usable);
        }
        kfree(block);
    }
    return fresh;
}

// ---------------------------------------------------------------------------
// Virtual areas.

void* vmalloc_pages(usize size) { return vmalloc_area(size, false); }
void* vzalloc(usize size) { return vmalloc_area(size, true); }
void* vmalloc_with_flags(usize size, alloc_flags flags) { return vmalloc_area(size, flags & ALLOC_ZERO); }
void* vmalloc_node_flags(usize size, int node, alloc_flags flags) { return vmalloc_with_flags(size, flags); }

void vmalloc_free(const void* area)
{
    if (ZERO_OR_NULL_PTR(area))
        return;
    host_addr_t a;
    if (!host_addr_try(area, &a)) {
        WARN(true, "vmalloc_free(%p): not a kernel address\n", area);
        return;
    }
    u32 tag = page_tag_read(a);
    u32 kind = page_tag_kind(tag);
    switch (kind) {
    case tag_vmalloc:
        page_tag_clear(a);
        zuv_unmap_kernel_pages(host_ptr(page_base(a)), page_tag_value(tag), true);
        return;
    case tag_mapping:
        vmap_release(area);
        return;
    case tag_kmalloc_class:
    case tag_kmalloc_mapped:
    case tag_kmalloc_heap:
        // The host heap does not know this block: only kfree can free it.
        WARN(true, "vmalloc_free(%p): a kmalloc block (type %u), freed with kfree\n", area, kind);
        kfree(area);
        return;
    case tag_pages:
        WARN(true, "vmalloc_free(%p): pages of alloc_pages (type %u), not freed\n", area, kind);
        return;
    default:
        KernelFree(const_cast<void*>(area));
        return;
    }
}

bool zuv_is_vmalloc_area(const void* p)
{
    host_addr_t a;
    if (!host_addr_try(p, &a) || a < host_kernel_base + host_linear_size || a >= host_kernel_end)
        return false;
    if (!zuv_page_tags_create())
        return true;
    u32 kind = page_tag_kind(page_tag_read(a));
    return kind == tag_vmalloc || kind == tag_mapping || kind == tag_none;
}

void* kmalloc_or_vmalloc(usize size, alloc_flags flags)
{
    if (size > host_page_size && (flags & ALLOC_KERNEL) == ALLOC_KERNEL) {
        void* p = kmalloc(size, flags | ALLOC_NOWARN);
        return p ? p : vmalloc_with_flags(size, flags);
    }
    return kmalloc(size, flags);
}

void kfree_or_vfree(const void* p)
{
    if (zuv_is_vmalloc_area(p))
        vmalloc_free(p);
    else
        kfree(p);
}

void kfree_or_vfree_cleared(const void* p, usize len)
{
    if (!p)
        return;
    memset(const_cast<void*>(p), 0, len);
    kfree_or_vfree(p);
}

void* kmalloc_or_vmalloc_resize(void* p, usize old_size, usize new_size, alloc_flags flags)
{
    if (old_size >= new_size)
        return p;
    void* fresh = kmalloc_or_vmalloc(new_size, flags);
    if (!fresh)
        return nullptr;
    if (p && old_size)
        memcpy(fresh, p, old_size);
    kfree_or_vfree(p);
    return fresh;
}

// ---------------------------------------------------------------------------
// Object caches.

namespace {

constexpr u32 parked_link_bytes = sizeof(host_addr_t);

host_addr_t* parked_link(const obj_cache* cache, void* obj)
{
    return reinterpret_cast<host_addr_t*>(static_cast<u8*>(obj) + cache->link_offset);
}

bool is_typesafe(const obj_cache* cache) { return cache->flags & CACHE_TYPESAFE_BY_RCU; }

}  // namespace

obj_cache* obj_cache_create(const char* name, u32 size, u32 align, u32 flags, void (*ctor)(void*))
{
    u32 object_size = size > align ? size : align;
    if (object_size > max_block_bytes - parked_link_bytes)
        return nullptr;
    auto* cache = static_cast<obj_cache*>(kmalloc(sizeof(obj_cache), ALLOC_KERNEL | ALLOC_ZERO));
    if (!cache)
        return nullptr;
    cache->object_size = object_size;
    cache->align = align;
    cache->flags = flags;
    cache->ctor = ctor;
    cache->name = name;
    cache->link_offset = (object_size + 3) & ~3u;
    return cache;
}

obj_cache* obj_cache_create_usercopy(const char* name, u32 size, u32 align, u32 flags, u32 user_offset,
                                     u32 user_size, void (*ctor)(void*))
{
    return obj_cache_create(name, size, align, flags, ctor);
}

void* obj_cache_alloc(obj_cache* cache, alloc_flags flags)
{
    void* obj;
    if (is_typesafe(cache)) {
        {
            cpu_irq_off_guard irq;
            obj = cache->parked;
            if (obj)
                cache->parked = host_ptr_as<void>(*parked_link(cache, obj));
        }
        // A parked object keeps what it held: readers may still look at it.
        if (obj) {
            if (flags & ALLOC_ZERO)
                memset(obj, 0, cache->object_size);
            return obj;
        }
        obj = kmalloc(cache->link_offset + parked_link_bytes, flags);
    } else {
        obj = kmalloc(cache->object_size, flags);
    }
    if (obj && cache->ctor)
        cache->ctor(obj);
    return obj;
}

void obj_cache_free(obj_cache* cache, void* obj)
{
    if (!obj)
        return;
    if (!is_typesafe(cache)) {
        kfree(obj);
        return;
    }
    cpu_irq_off_guard irq;
    *parked_link(cache, obj) = cache->parked ? host_addr(cache->parked) : 0;
    cache->parked = obj;
}

void obj_cache_destroy(obj_cache* cache)
{
    if (!cache)
        return;
    while (void* obj = cache->parked) {
        cache->parked = host_ptr_as<void>(*parked_link(cache, obj));
        kfree(obj);
    }
    kfree(cache);
}

u32 obj_cache_object_size(const obj_cache* cache) { return cache->object_size; }

u32 obj_cache_alloc_bulk(obj_cache* cache, alloc_flags flags, u32 count, void** array)
{
    for (u32 i = 0; i < count; i++) {
        array[i] = obj_cache_alloc(cache, flags);
        if (!array[i]) {
            while (i--)
                obj_cache_free(cache, array[i]);
            return 0;
        }
    }
    return count;
}

void obj_cache_free_bulk(obj_cache* cache, u32 count, void** array)
{
    while (count--)
        obj_cache_free(cache, array[count]);
}

// ---------------------------------------------------------------------------
// Duplication.

char* kmalloc_strdup(const char* s, alloc_flags flags)
{
    if (!s)
        return nullptr;
    usize n = strlen(s) + 1;
    char* d = static_cast<char*>(kmalloc(n, flags));
    if (d)
        memcpy(d, s, n);
    return d;
}

const char* kmalloc_strdup_maybe_const(const char* s, alloc_flags flags) { return kmalloc_strdup(s, flags); }

char* kmalloc_strndup(const char* s, usize max, alloc_flags flags)
{
    return s ? kmalloc_memdup_terminated(s, strnlen(s, max), flags) : nullptr;
}

void* kmalloc_memdup(const void* src, usize len, alloc_flags flags)
{
    void* d = kmalloc(len, flags);
    if (d && len)
        memcpy(d, src, len);
    return d;
}

char* kmalloc_memdup_terminated(const char* src, usize len, alloc_flags flags)
{
    if (!src || len >= max_block_bytes)
        return nullptr;
    char* d = static_cast<char*>(kmalloc(len + 1, flags));
    if (d) {
        memcpy(d, src, len);
        d[len] = '\0';
    }
    return d;
}

}  // namespace vmod
