// The migration context: its address space with the per-engine windows,
// and copies and clears of scatter lists through them.
#include "drivers/gpu/drm/vyra/gt/intel_migrate.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_context_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gpu_commands.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ppgtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring_types.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"

#include <vantu/errno.h>
#include <vantu/sched.h>
#include <vantu/scatterlist.h>

namespace vmod {

namespace {

// Window entries travel through this ring as immediate data, 8 bytes for each 4 KiB page, so
// mapping 2 MiB costs 512 entries, or 4 KiB of ring, plus packet headers.
constexpr u32 MIGRATE_RING_SIZE = 512 * 1024;
constexpr u32 MIGRATE_HWSP_OFFSET = 0x108;
constexpr u32 MIGRATE_MAX_PACKET = 0x400;  // dwords of one store-data packet
constexpr u32 MI_STORE_DATA_IMM_QW = 0x10200000;  // 64-bit elements; length added on closing

// Blitter commands over 4 KiB rows: the destination in window 1, the source
// in window 0, the upper address dword the engine instance.
constexpr u32 XY_FAST_COPY_BLT = 0x50800008;
constexpr u32 XY_FAST_COPY_BPP_32 = 0x03001000;
// The low bits of a blitter command hold its length in dwords less two: 8 here goes with the 10
// dwords emit_copy reserves, and 4 in the older form with 6. Changing a packet means changing both
// numbers.
constexpr u32 XY_SRC_COPY_BLT_GEN8 = 0x54f00008;
constexpr u32 XY_SRC_COPY_BLT_GEN6 = 0x50f00004;
constexpr u32 BLT_ROP_SRC_COPY_32BPP = 0x03cc1000;
constexpr u32 XY_COLOR_BLT_GEN8 = 0x54300005;
constexpr u32 XY_COLOR_BLT_GEN6 = 0x54300004;
constexpr u32 BLT_ROP_COLOR_32BPP = 0x03f01000;
// A row is one page, 1024 pixels of four bytes, so size >> 12 is both the page count and the row
// count of a blit.
constexpr u32 BLT_ROW_DWORDS = PAGE_SIZE / 4;  // the x extent of a row in pixels
constexpr u32 WINDOW_1 = static_cast<u32>(MIGRATE_WINDOW_SIZE);

// Only the address of this object is used, as the key handed over with the pinned context; its
// value is not read here.
const char migrate_key = 0;

// Where a walk over a scatter list stands.
struct sg_iter {
    sg_entry* sg;
    // The next page's address; max is the first address past the current entry.
    u32 dma;
    u32 max;
};

// A null entry and one with zero DMA length both end the walk, which callers see as a null sg.
sg_iter sg_iter_start(sg_entry* sg)
{
    if (!sg || !sg_dma_length(sg))
        return {nullptr, 0, 0};
    return {sg, sg->dma_address, sg->dma_address + sg_dma_length(sg)};
}

gt_engine* first_copy_engine(vyra_gt* gt)
{
    for (gt_engine* e : gt->engine_by_class[COPY_ENGINE_CLASS])
        if (e)
            return e;
    return nullptr;
}

bool pt_in_lmem(const drm_vyra_gem_object* pt)
{
    return pt->mm.region && pt->mm.region->type == INTEL_MEMORY_LOCAL;
}

struct pt_insert {
    u64 offset;  // where the next page table's own page goes
};

// Callback of vm->foreach: maps one page table as an ordinary page, then steps the offset by a
// page. The tables thus lie one after another, and their entries can be addressed as a single flat
// array.
void insert_pt(gpu_address_space* vm, drm_vyra_gem_object* pt, void* data)
{
    auto* at = static_cast<pt_insert*>(data);
    vm->insert_page(vm, gpu_pt_dma_address(pt), at->offset, VYRA_CACHE_NONE, pt_in_lmem(pt) ? PTE_LM : 0);
    at->offset += PAGE_SIZE;
}

// The page tables of one instance's windows made and mapped into the
// space right after them.
int migrate_map_instance(gpu_address_space* vm, u32 instance)
{
    u64 base = static_cast<u64>(instance) << 32;
    vyra_vm_pt_stash stash = {};
    int err = vyra_vm_alloc_pt_stash(vm, &stash, MIGRATE_VM_SIZE);
    if (err)
        return err;
    // Locking, mapping the stash and allocating the range form one retried unit; each step runs
    // only if the one before it succeeded.
    err = vyra_gem_ww_retry([&](vyra_gem_ww_ctx* ww) {
        int e = gpu_vm_lock_objects(vm, ww);
        if (!e)
            e = vyra_vm_map_pt_stash(vm, &stash);
        if (!e)
            vm->allocate_va_range(vm, &stash, base, MIGRATE_VM_SIZE);
        return e;
    });
    // Reached on success and failure alike, so whatever is left in the stash is released before
    // err is looked at.
    vyra_vm_free_pt_stash(vm, &stash);
    if (err)
        return err;
    pt_insert at{base + MIGRATE_PT_OFFSET};
    // The walk stops at MIGRATE_PT_OFFSET, so just the tables covering the windows are mapped, not
    // those covering the mapping area itself.
    vm->foreach(vm, base, MIGRATE_PT_OFFSET, insert_pt, &at);
    return 0;
}

// Returns a space whose reference the caller must drop, or an error pointer; the failure paths
// after creation drop it here.
gpu_address_space* migrate_vm(vyra_gt* gt)
{
    gpu_ppgtt* ppgtt = vyra_ppgtt_create_for_gen(gt);
    if (IS_ERR(ppgtt))
        return ERR_PTR<gpu_address_space>(PTR_ERR(ppgtt));
    gpu_address_space* vm = vyra_ppgtt_vm(ppgtt);
    // Without both hooks the tables cannot be preallocated or visited, and migration is refused
    // with -ENODEV.
    if (!vm->allocate_va_range || !vm->foreach) {
        gpu_vm_put(vm);
        return ERR_PTR<gpu_address_space>(-ENODEV);
    }
    for (u32 i = 0; i <= MAX_ENGINE_INSTANCE; i++) {
        if (!gt->engine_by_class[COPY_ENGINE_CLASS][i])
            continue;
        if (int err = migrate_map_instance(vm, i)) {
            gpu_vm_put(vm);
            return ERR_PTR<gpu_address_space>(err);
        }
    }
    return vm;
}

// The limit counts dwords from the packet header. Six are already reserved when this runs and one
// of them goes to the closing no-op, hence the + 5: with nothing left beyond the reservation the
// limit is 5, three header dwords and one entry.
u32 packet_limit(const intel_ring* ring)
{
    u32 limit = MIGRATE_MAX_PACKET;
    u32 by_space = ring->space / 4 + 5;
    // A packet is written through a linear pointer and cannot wrap, so the distance to the end of
    // the ring bounds it too.
    u32 by_end = (ring->size - ring->emit) / 4 + 5;
    if (by_space < limit)
        limit = by_space;
    return by_end < limit ? by_end : limit;
}

// One open store-data packet in the ring.
struct pte_packet {
    u32* header;
    u32* cs;
    u32 limit;
};

int open_packet(vyra_request* rq, pte_packet* p, u64 addr)
{
    // Six dwords are the smallest complete packet: three of header, one 64-bit entry and the
    // closing no-op.
    u32* cs = intel_ring_reserve_dwords(rq, 6);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    // Must follow the reservation, because packet_limit works from the ring position after it.
    p->limit = packet_limit(rq->ring);
    p->header = cs;
    *cs++ = MI_STORE_DATA_IMM_QW;
    *cs++ = static_cast<u32>(addr);
    *cs++ = static_cast<u32>(addr >> 32);
    p->cs = cs;
    return 0;
}

// The packet's length into its header, a no-op after it, and the ring's
// emit position moved past what was written beyond the reservation.
void close_packet(vyra_request* rq, pte_packet* p)
{
    intel_ring* ring = rq->ring;
    *p->header += static_cast<u32>(p->cs - p->header) - 2;
    *p->cs++ = MI_NOOP;
    // Entries past the first were written without a reservation, so the position is taken from the
    // write pointer. Header, entry pairs and no-op add up to an even number of dwords, 4 + 2n.
    ring->emit = intel_ring_offset(rq, p->cs);
    intel_ring_update_space(ring);
}

// Writes the entries of up to length bytes of the walk's pages into the
// window at window_offset: the bytes mapped or an error.
int emit_pte(vyra_request* rq, sg_iter* it, u32 cache_level, bool lmem, u64 window_offset, u32 length)
{
    gpu_address_space* vm = rq->context->vm;
    // The flag bits are encoded once for address 0 and then combined with each page address below.
    u64 encode = vm->pte_encode(0, cache_level, lmem ? PTE_LM : 0);
    // Entries are 8 bytes per 4 KiB page: a window offset of 2 MiB is page 512, so its entry lies
    // 0x1000 bytes into the mapped tables, at the start of the second one.
    u64 addr = (window_offset >> 12) * 8 + MIGRATE_PT_OFFSET + (static_cast<u64>(rq->engine->instance) << 32);
    pte_packet p{};
    u32 total = 0;

    if (!it->sg)
        return 0;
    if (int err = open_packet(rq, &p, addr))
        return err;
    do {
        // The count is 3 + 2n, so at the full limit of 0x400 a packet closes with 511 entries and
        // 1025 dwords, which adds 1023 to the header. addr has already advanced, so the next
        // packet carries on where this one stopped.
        if (static_cast<u32>(p.cs - p.header) >= p.limit) {
            close_packet(rq, &p);
            if (int err = open_packet(rq, &p, addr))
                return err;
        }
        u64 pte = encode | it->dma;
        *p.cs++ = static_cast<u32>(pte);
        *p.cs++ = static_cast<u32>(pte >> 32);
        addr += 8;
        total += PAGE_SIZE;
        it->dma += PAGE_SIZE;
        // The iterator keeps its place between calls, so a later request resumes at the next
        // unmapped page. Running out of entries ends the loop early with a total below length.
        if (it->dma >= it->max) {
            *it = sg_iter_start(sg_next_entry(it->sg));
            if (!it->sg)
                break;
        }
    } while (total < length);
    close_packet(rq, &p);
    return static_cast<int>(total);
}

// Copies whole pages from window 0 to window 1; the entries for both must already have been
// emitted in the same request.
int emit_copy(vyra_request* rq, u32 size)
{
    u32 ver = GRAPHICS_VER(rq->engine->device);
    u32 instance = rq->engine->instance;
    u32 rows = size >> 12;
    u32* cs = intel_ring_reserve_dwords(rq, ver >= 8 ? 10 : 6);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    // On version 11 this picks out copies of exactly 3 or 7 rows and sends them through the older
    // source-copy command; 11 rows, for instance, still use the fast copy.
    bool src_copy_11 = ver == 11 && rows % 4 == 3 && rows <= 8;
    if (ver >= 9 && !src_copy_11) {
        const u32 dw[] = {XY_FAST_COPY_BLT, XY_FAST_COPY_BPP_32, 0, rows << 16 | BLT_ROW_DWORDS, WINDOW_1, instance,
                          0, PAGE_SIZE, 0, instance};
        for (u32 v : dw)
            *cs++ = v;
    } else if (ver >= 8) {
        const u32 dw[] = {XY_SRC_COPY_BLT_GEN8, BLT_ROP_SRC_COPY_32BPP, 0, rows << 16 | BLT_ROW_DWORDS, WINDOW_1,
                          instance, 0, PAGE_SIZE, 0, instance};
        for (u32 v : dw)
            *cs++ = v;
    } else {
        // This form gives the row width in bytes, not pixels, and has no upper address dwords, so
        // the instance does not appear.
        const u32 dw[] = {XY_SRC_COPY_BLT_GEN6, BLT_ROP_SRC_COPY_32BPP, rows << 16 | PAGE_SIZE, WINDOW_1, PAGE_SIZE, 0};
        for (u32 v : dw)
            *cs++ = v;
    }
    intel_ring_advance(rq, cs);
    return 0;
}

// Fills window 0, the one migrate_clear_on_context maps, with a 32-bit value.
int emit_clear(vyra_request* rq, u32 size, u32 value)
{
    u32 ver = GRAPHICS_VER(rq->engine->device);
    u32 rows = size >> 12;
    u32* cs = intel_ring_reserve_dwords(rq, ver >= 8 ? 8 : 6);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    if (ver >= 8) {
        // The command is seven dwords long; the no-op fills the eighth that was reserved.
        const u32 dw[] = {XY_COLOR_BLT_GEN8, BLT_ROP_COLOR_32BPP, 0, rows << 16 | BLT_ROW_DWORDS, 0,
                          rq->engine->instance, value, MI_NOOP};
        for (u32 v : dw)
            *cs++ = v;
    } else {
        const u32 dw[] = {XY_COLOR_BLT_GEN6, BLT_ROP_COLOR_32BPP, 0, rows << 16 | BLT_ROW_DWORDS, 0, value};
        for (u32 v : dw)
            *cs++ = v;
    }
    intel_ring_advance(rq, cs);
    return 0;
}

// The start every step shares: the first request waits for the fence, and
// arbitration stays off until the request ends.
int migrate_step_start(vyra_request* rq, dma_fence_base** await)
{
    // await is the caller's variable, cleared here even on error, so later passes of the loop skip
    // the wait.
    if (*await) {
        int err = vyra_request_depend_on_fence(rq, *await);
        if (!err && rq->engine->emit_start_breadcrumb)
            err = rq->engine->emit_start_breadcrumb(rq);
        *await = nullptr;
        if (err)
            return err;
    }
    // The entry writes and the blit relying on them must run as one piece, since another request
    // using this space on the same engine instance would rewrite the same windows.
    u32* cs = intel_ring_reserve_dwords(rq, 2);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    *cs++ = MI_ARB_ON_OFF;
    *cs++ = MI_NOOP;
    intel_ring_advance(rq, cs);
    return 0;
}

// Runs step(rq) on one new request per pass until it reports the walk done
// or fails; *out is the last request queued.
template <typename Step>
int migrate_loop(intel_context* ce, vyra_request** out, Step step)
{
    *out = nullptr;
    for (;;) {
        // If this fails on a later pass, *out still holds the previous request, so the caller has
        // a reference to drop even when an error is returned.
        vyra_request* rq = vyra_request_new_on_context(ce);
        if (IS_ERR(rq))
            return static_cast<int>(PTR_ERR(rq));
        bool more = false;
        int err = step(rq, &more);
        if (*out)
            vyra_request_put(*out);
        *out = vyra_request_get(rq);
        // The request is queued even when the step failed, and *out refers to it. An empty list
        // likewise yields one queued request without a blit, and a result of 0.
        vyra_request_finish_and_queue(rq);
        if (err || !more)
            return err;
        (void)zuv_resched_point();
    }
}

}  // namespace

// On any failure m->context stays null, which makes a later teardown do nothing.
int vyra_migrate_setup(vyra_migrate* m, vyra_gt* gt)
{
    m->context = nullptr;
    gt_engine* engine = first_copy_engine(gt);
    if (!engine)
        return -ENODEV;
    gpu_address_space* vm = migrate_vm(gt);
    if (IS_ERR(vm))
        return static_cast<int>(PTR_ERR(vm));
    intel_context* ce =
        intel_engine_new_pinned_context(engine, vm, MIGRATE_RING_SIZE, MIGRATE_HWSP_OFFSET, &migrate_key, "migrate");
    // Drops the creation reference whether or not the context was made; from here on the context
    // must keep the space alive.
    gpu_vm_put(vm);
    if (IS_ERR(ce))
        return static_cast<int>(PTR_ERR(ce));
    m->context = ce;
    return 0;
}

void vyra_migrate_teardown(vyra_migrate* m)
{
    intel_context* ce = m->context;
    m->context = nullptr;
    if (ce)
        intel_engine_drop_pinned_context(ce);
}

int migrate_copy_on_context(intel_context* ce, dma_fence_base* await, sg_entry* src, u32 src_cache, bool src_lmem,
                            sg_entry* dst, u32 dst_cache, bool dst_lmem, vyra_request** out)
{
    // Both walks live outside the step and are captured by reference, so each request continues
    // where the last one ended.
    sg_iter it_src = sg_iter_start(src);
    sg_iter it_dst = sg_iter_start(dst);
    return migrate_loop(ce, out, [&](vyra_request* rq, bool* more) {
        int err = migrate_step_start(rq, &await);
        if (err)
            return err;
        int len = emit_pte(rq, &it_src, src_cache, src_lmem, 0, static_cast<u32>(MIGRATE_WINDOW_SIZE));
        if (len <= 0)
            return len;
        // The source decides the chunk size, and the destination is asked for exactly as many
        // bytes as were mapped.
        int done = emit_pte(rq, &it_dst, dst_cache, dst_lmem, MIGRATE_WINDOW_SIZE, static_cast<u32>(len));
        if (done < 0)
            return done;
        // The destination list ran out before the source, so this chunk is not copied. A
        // destination longer than the source is accepted and its tail left untouched.
        if (done < len)
            return -EINVAL;
        // The windows are remapped in every request, so stale translations must be invalidated
        // after the entry writes and before the blit.
        err = rq->engine->emit_cache_flush(rq, EMIT_INVALIDATE);
        if (!err)
            err = emit_copy(rq, static_cast<u32>(len));
        *more = it_src.sg != nullptr;
        return err;
    });
}

int migrate_clear_on_context(intel_context* ce, dma_fence_base* await, sg_entry* sg, u32 cache, bool lmem, u32 value,
                             vyra_request** out)
{
    sg_iter it = sg_iter_start(sg);
    return migrate_loop(ce, out, [&](vyra_request* rq, bool* more) {
        int err = migrate_step_start(rq, &await);
        if (err)
            return err;
        // A length of 0 means an empty list; it ends the loop without error because more is still
        // false.
        int len = emit_pte(rq, &it, cache, lmem, 0, static_cast<u32>(MIGRATE_WINDOW_SIZE));
        if (len <= 0)
            return len;
        err = rq->engine->emit_cache_flush(rq, EMIT_INVALIDATE);
        if (!err)
            err = emit_clear(rq, static_cast<u32>(len), value);
        *more = it.sg != nullptr;
        return err;
    });
}

}  // namespace vmod
