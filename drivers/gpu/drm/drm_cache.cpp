// Cache flushing of buffer memory and the copy out of write-combined memory.
#include <drm/drm_cache.h>

#include <drm/drm_print.h>
#include <vantu/cpu.h>
#include <vantu/cpuinfo.h>
#include <vantu/fpu.h>
#include <vantu/ioport.h>
#include <vantu/mm.h>
#include <vantu/preempt.h>
#include <vantu/printk.h>
#include <vantu/runtime.h>
#include <vantu/scatterlist.h>
#include <vantu/sched.h>
#include <vantu/string.h>

namespace vmod {

namespace {

constexpr const char* cache_warn_label = "drm_cache";
constexpr int warn_line_copy_in_interrupt = 312;
constexpr const char* switch_warn_label = "jump_label";
constexpr int warn_line_switch_early = 318;
constexpr int warn_line_switch_count = 321;

// Used when the processor info gives a line size of 0, because a step of 0 would keep the flush
// loops from ever advancing.
constexpr usize default_line_size = 64;
constexpr usize page_bytes = 4096;
constexpr usize stream_unit = 16;
constexpr usize stream_block = 64;
constexpr usize bounce_size = 128;

usize line_size() { return zuv_cpu_info.cache_line_size ? zuv_cpu_info.cache_line_size : default_line_size; }

bool has_line_flush() { return zuv_cpu_has_feature(cpu_feature_clflush); }

// Page faults are held off while the page is mapped for the flush.
void flush_page(page* pg)
{
    // The counter is raised before the mapping and lowered after the unmapping. With 64-byte lines
    // the loop in between issues 4096 / 64 = 64 flushes.
    zuv_task* task = zuv_current_task();
    task->pagefault_disabled++;
    auto* va = static_cast<const u8*>(kmap_local(pg));
    usize step = line_size();
    for (usize i = 0; i < page_bytes; i += step)
        cpu_clflush(va + i);
    kunmap_local_addr(va);
    task->pagefault_disabled--;
}

void flush_whole_cache()
{
    if (zuv_wbinvd_all())
        drm_error_print("Timed out waiting for cache flush\n");
}

// Goes through a stack buffer because both ends are I/O memory and each copy primitive has
// ordinary memory on one side. A length of 300 moves as 128, 128 and 44 bytes; 0 moves nothing.
void bounce_copy(void* dst, const void* src, usize length)
{
    u8 bounce[bounce_size];
    auto* d = static_cast<u8*>(dst);
    auto* s = static_cast<const u8*>(src);
    while (length) {
        usize n = length < bounce_size ? length : bounce_size;
        cpu_mmio_copy_from(bounce, s, n);
        cpu_mmio_copy_to(d, bounce, n);
        d += n;
        s += n;
        length -= n;
    }
}

void fallback_copy(drm_kernel_map* dst, const drm_kernel_map* src, usize length)
{
    if (dst->is_iomem && src->is_iomem)
        bounce_copy(dst->vaddr, src->vaddr, length);
    else
        memcpy(dst->vaddr, src->vaddr, length);
}

// Takes addresses and a length that are multiples of 16, which the caller checks; a shorter tail
// would be left uncopied. A length of 160 runs as two 64-byte blocks and two 16-byte units.
void streaming_copy(void* dst, const void* src, usize length)
{
    auto* d = static_cast<u8*>(dst);
    auto* s = static_cast<const u8*>(src);
    // Vector registers may be used in the kernel only between these two calls, so both loops have
    // to stay inside them.
    kernel_fpu_enter();
    for (; length >= stream_block; length -= stream_block, d += stream_block, s += stream_block)
        cpu_stream_copy64(d, s);
    for (; length >= stream_unit; length -= stream_unit, d += stream_unit, s += stream_unit)
        cpu_stream_copy16(d, s);
    kernel_fpu_leave();
}

}  // namespace

s32 drm_streaming_load_key;

void drm_cache_flush_pages(page* const* pages, u32 count)
{
    if (!has_line_flush()) {
        flush_whole_cache();
        return;
    }
    // The fences order the line flushes against the memory accesses before and after them, so
    // earlier writes are covered and the flushes are done before the caller goes on.
    cpu_mfence();
    for (u32 i = 0; i < count; i++)
        flush_page(pages[i]);
    cpu_mfence();
}

void drm_cache_flush_sg(sg_list_table* sgt)
{
    if (!has_line_flush()) {
        flush_whole_cache();
        return;
    }
    cpu_mfence();
    sg_page_cursor cursor;
    sg_page_iter_begin(&cursor, sgt->first, sgt->entry_count, 0);
    while (sg_page_iter_advance(&cursor))
        flush_page(sg_page_iter_page(&cursor));
    cpu_mfence();
}

void drm_cache_flush_range(const void* addr, usize length)
{
    if (!has_line_flush()) {
        flush_whole_cache();
        return;
    }
    usize step = line_size();
    uptr start = reinterpret_cast<uptr>(addr);
    uptr end = start + length;
    cpu_mfence();
    // Starts at the line that holds the first byte. With 64-byte lines, address 0x1030 and length
    // 0x20 give end 0x1050, and the loop flushes 0x1000 and 0x1040.
    for (uptr line = start - start % step; line < end; line += step)
        cpu_clflush(reinterpret_cast<const void*>(line));
    // The line of the last byte once more, as the processor's rules ask.
    cpu_clflush(reinterpret_cast<const u8*>(end - 1));
    cpu_mfence();
}

void drm_copy_from_write_combined(drm_kernel_map* dst, const drm_kernel_map* src, usize length)
{
    if (in_interrupt()) {
        zuv_warn(cache_warn_label, warn_line_copy_in_interrupt, taint_warn, nullptr);
        fallback_copy(dst, src, length);
        return;
    }
    // The key stays 0 until drm_memcpy_detect_early sets it to 1.
    if (drm_streaming_load_key <= 0) {
        fallback_copy(dst, src, length);
        return;
    }
    auto d = reinterpret_cast<uptr>(dst->vaddr);
    auto s = reinterpret_cast<uptr>(src->vaddr);
    // One test for all three values: a low bit set in either address or in the length survives the
    // OR. A length of 100 leaves 4, so plain memcpy is used.
    if ((d | s | length) & (stream_unit - 1)) {
        memcpy(dst->vaddr, src->vaddr, length);
        return;
    }
    streaming_copy(dst->vaddr, src->vaddr, length);
}

void drm_memcpy_detect_early()
{
    if (!zuv_cpu_has_feature(cpu_feature_sse4_1) || zuv_cpu_has_feature(cpu_feature_hypervisor))
        return;
    // Turned on before the runtime set switches up: said, and done anyway.
    if (!zuv_static_keys_ready)
        zuv_warn(switch_warn_label, warn_line_switch_early, taint_warn,
                 "%s(): static key '%pS' used before call to jump_label_init()\n", "static_key_enable",
                 &drm_streaming_load_key);
    static bool warned;
    s32 count = drm_streaming_load_key;
    if (count != 0 && count != 1) {
        zuv_warn_once(&warned, switch_warn_label, warn_line_switch_count);
        return;
    }
    drm_streaming_load_key = 1;
}

bool drm_iomem_exceeds_dma_bits(u32 bits)
{
    u64 max_end = 0;
    bool any = false;
    for (const io_resource* r = iomem_resource.child; r; r = r->sibling) {
        any = true;
        if (r->end > max_end)
            max_end = r->end;
    }
    // The width test comes before the shift, as shifting a 64-bit one by 64 or more is undefined.
    // For 32 bits, a resource ending at 0x13fffffff is above 1 << 32 and gives true; an empty
    // resource list gives false.
    return any && bits < 64 && max_end > (1ull << bits);
}

}  // namespace vmod
