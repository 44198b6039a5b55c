// Small services of the driver core: the leveled log print, the CI taint
// notice, millisecond timers, fence time-outs, scatter tables, the
// switcheroo and the L3 parity remap attributes.
#include "drivers/gpu/drm/vyra/vyra_utils.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_fbc.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_swf_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_vga.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_scatterlist.h"
#include "drivers/gpu/drm/vyra/vyra_ttm_buddy_manager.h"

#include <drm/drm_mm.h>
#include <drm/drm_print.h>
#include <vantu/cpu.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/pci.h>
#include <vantu/slab.h>
#include <vantu/string.h>
#include <vantu/timer.h>

#include <stdarg.h>

namespace vmod {

// One flag for all devices, so the hint is not repeated for each.
bool vyra_bug_hint_shown;

namespace {

// The digit of a two-byte level marker; '4' (warning) when there is none.
char log_level_digit(const char* level)
{
    if (level && level[0] == KERN_SOH[0] && level[1] >= '0' && level[1] <= '7')
        return level[1];
    return '4';
}

}  // namespace

void vyra_dev_log(vyra_device* dev, const char* level, const char* fmt, ...)
{
    // Read here and not in a helper, where it would name this function instead of the one that
    // logs.
    void* caller = __builtin_return_address(0);
    char digit = log_level_digit(level);
    // Level 7 is debug output; it is dropped before any formatting work.
    if (digit == '7' && !drm_debug_enabled(DRM_DBG_CAT_DRIVER))
        return;
    va_list args;
    va_start(args, fmt);
    // %pV prints the caller's format and arguments within another format without a buffer. vaf
    // points at args, so va_end has to wait until the printing is over.
    va_format vaf = {fmt, &args};
    // Levels 0 to 3 are errors and worse. Such a digit can only come from a real marker, so level
    // can be passed on as it is.
    if (digit <= '3') {
        dev_print_level(level, &dev->pdev->dev, "%pV", &vaf);
        if (!vyra_bug_hint_shown) {
            zuv_printk(KERN_NOTICE "[drm] Please file a bug at the vyra515 project's issue tracker and attach the "
                                   "full log of the boot.\n");
            vyra_bug_hint_shown = true;
        }
    } else {
        // The marker is rebuilt from the digit because level may be null or carry none, in which
        // case the digit is '4'.
        char prefixed[8] = {KERN_SOH[0], digit, '\0'};
        zuv_printk("%s[drm:%ps] %pV", prefixed, caller, &vaf);
    }
    va_end(args);
}

void vyra_ci_taint_notice(vyra_device*, u32 taint)
{
    zuv_printk(KERN_NOTICE "CI tainted:%#x by %pS\n", taint, __builtin_return_address(0));
}

void vyra_timer_stop(timer_list* timer)
{
    // A zero expiry means not armed, so a zeroed timer that was never armed is left alone.
    if (!timer->expires)
        return;
    (void)timer_list_disarm(timer);
    timer->expires = 0;
}

void vyra_timer_arm_ms(timer_list* timer, u32 ms)
{
    if (!ms) {
        vyra_timer_stop(timer);
        return;
    }
    // Rounded up so that the timer does not fire early: with a 4 ms tick, 10 ms becomes 2 + 1 = 3
    // ticks. Dividing before adding keeps large values from overflowing.
    u32 ticks = ms / zuv_tick_ms + (ms % zuv_tick_ms != 0);
    // The sum may wrap to exactly 0, and the timer is then armed for 1, a tick later.
    u32 expires = zuv_jiffies + ticks;
    // 0 stays reserved for "not armed".
    (void)timer_list_arm(timer, expires ? expires : 1);
}

u32 vyra_fence_timeout_for_context(const vyra_device*, u64 context)
{
    constexpr u32 ten_seconds_and_a_tick = 10 * zuv_hz + 1;
    // Context 0 gets no time-out. For the others the extra tick matters where the value is rounded
    // up to whole seconds, as vyra_sw_fence_depend_on_dma_fence does: it then becomes 11 seconds.
    return context ? ten_seconds_and_a_tick : 0;
}

// Replaces the table with one that has just the mapped entries. False means it was left as it was,
// either tight already or without memory for the copy; it remains usable both ways.
bool vyra_sg_table_compact(sg_list_table* table)
{
    u32 used = table->mapped_count;
    if (used == table->entry_count)
        return false;
    sg_list_table tight;
    // Running out of memory only costs the saving, hence no warning.
    if (sg_table_alloc(&tight, used, ALLOC_KERNEL | ALLOC_NOWARN))
        return false;
    sg_entry* to = tight.first;
    sg_entry* from = table->first;
    for (u32 i = 0; i < used; i++, from = sg_next_entry(from), to = sg_next_entry(to)) {
        sg_assign_page(to, sg_entry_page(from));
        to->offset = from->offset;
        to->length = from->length;
        to->dma_address = from->dma_address;
    }
    tight.mapped_count = used;
    // The old entries are freed while the record still describes them; the record itself stays in
    // place, so pointers to it remain valid.
    sg_table_free(table);
    *table = tight;
    return true;
}

namespace {

// Builds a table from spans of a region, each entry at most max_segment
// bytes; a span that continues the previous one extends its entry.
struct sg_span_walk {
    sg_list_table* table;
    // Added to a span's offset to give its DMA address.
    u32 region_start;
    u64 max_segment;
    // The entry being filled; null before the first span.
    sg_entry* sg;
    // Where the last bytes added ended. It starts at ~0, which no page-aligned offset equals.
    u64 prev_end;
    u32 used;
};

// Adds one span, merging or splitting as needed. Spans of 8 KB at 0, 4 KB at 8 KB and 4 KB at 20
// KB give two entries, of 12 KB and 4 KB. The table must have enough entries for the worst case,
// as no bound is checked here.
void sg_span_add(sg_span_walk* w, u64 offset, u64 size)
{
    while (size) {
        // A new entry starts for the first span, after a gap, or when the current entry is full.
        if (!w->sg || offset != w->prev_end || w->sg->length >= w->max_segment) {
            w->sg = w->sg ? sg_next_entry(w->sg) : w->table->first;
            w->sg->dma_address = static_cast<u32>(w->region_start + offset);
            w->sg->length = 0;
            w->used++;
        }
        // The check above leaves room in the entry, so len is above zero and the loop advances;
        // the cap also keeps the length within 32 bits.
        u64 len = size < w->max_segment - w->sg->length ? size : w->max_segment - w->sg->length;
        w->sg->length += static_cast<u32>(len);
        offset += len;
        w->prev_end = offset;
        size -= len;
    }
}

// A table record with entries allocated, or null.
sg_list_table* sg_span_table(u32 entries)
{
    auto* table = static_cast<sg_list_table*>(kzalloc(sizeof(sg_list_table), ALLOC_KERNEL));
    if (!table)
        return nullptr;
    // Zero entries count as a failure too, which the callers turn into -ENOMEM.
    if (!entries || sg_table_alloc(table, entries, ALLOC_KERNEL)) {
        kfree(table);
        return nullptr;
    }
    return table;
}

// At least one non-empty span must have been added, since the entry filled last is marked as the
// end. Compaction may fail without harm: the mark already ends the longer table.
sg_list_table* sg_span_finish(sg_span_walk* w)
{
    sg_mark_last(w->sg);
    w->table->mapped_count = w->used;
    (void)vyra_sg_table_compact(w->table);
    return w->table;
}

}  // namespace

sg_list_table* vyra_sg_table_from_range_node(const drm_mm_block* node, u32 region_start)
{
    constexpr u64 max_segment = 0x40000000;  // 1 GB
    constexpr u32 pages_per_segment = static_cast<u32>(max_segment >> PAGE_SHIFT);
    u64 pages = node->size;
    // The node is one contiguous run, so only max_segment splits it: with 4 KB pages a segment is
    // 262144 pages, and 300000 pages need 2 entries.
    sg_span_walk w = {sg_span_table(static_cast<u32>((pages + pages_per_segment - 1) / pages_per_segment)),
                      region_start, max_segment, nullptr, ~0ull, 0};
    if (!w.table)
        return ERR_PTR<sg_list_table>(-ENOMEM);
    sg_span_add(&w, node->start << PAGE_SHIFT, node->size << PAGE_SHIFT);
    return sg_span_finish(&w);
}

sg_list_table* vyra_sg_table_from_buddy_blocks(ttm_res* res, u32 region_start)
{
    constexpr u64 max_segment = 0xfffff000;  // the largest page multiple below 4 GB
    ttm_buddy_resource* bres = to_ttm_buddy_resource(res);
    // One entry per page is the worst case, with every block a single page and none adjacent;
    // sg_span_finish trims the surplus.
    sg_span_walk w = {sg_span_table(res->num_pages), region_start, max_segment, nullptr, ~0ull, 0};
    if (!w.table)
        return ERR_PTR<sg_list_table>(-ENOMEM);
    u64 total = u64(res->num_pages) << PAGE_SHIFT;
    for (list_head* l = bres->blocks.next; l != &bres->blocks; l = l->next) {
        vyra_buddy_block* block = list_entry(l, &vyra_buddy_block::link);
        u64 size = vyra_buddy_block_size(bres->mm, block);
        // A contiguous resource's block may be larger than the resource, such as 4 pages for 3, so
        // the span is cut to the resource's size.
        sg_span_add(&w, vyra_buddy_block_offset(block), size < total ? size : total);
    }
    return sg_span_finish(&w);
}

void vyra_sg_table_release(sg_list_table* table)
{
    sg_table_free(table);
    kfree(table);
}

namespace {

// Which scratch words the display keeps: SWF0 and SWF1 words (7 or 16, or
// SWF1 alone on the desktop parts of version 2) and SWF3's three; none
// outside the GMCH parts.
struct swf_set {
    u32 swf0_words;
    u32 swf1_words;
    u32 swf3_words;
};

// Save and restore both take their loop counts from here, so they cover the same words.
swf_set display_swf_set(const vyra_device* dev)
{
    if (GRAPHICS_VER(dev) == 2) {
        if (INTEL_INFO(dev)->is_mobile)
            return {swf_words_gen2, swf_words_gen2, swf3_words};
        return {0, swf_words_gen2, 0};
    }
    if (INTEL_INFO(dev)->display.has_gmch)
        return {swf_words, swf_words, swf3_words};
    return {0, 0, 0};
}

}  // namespace

void vyra_display_regs_save(vyra_device* dev)
{
    if (!HAS_DISPLAY(dev))
        return;
    const device_info_record& info = *INTEL_INFO(dev);
    auto& saved = dev->saved_display_regs;
    if (GRAPHICS_VER(dev) <= 4)
        saved.dsparb = intel_de_read(dev, DSPARB(info));
    // This register lives in PCI configuration space, not among the display registers, and is kept
    // for version 4 alone.
    if (GRAPHICS_VER(dev) == 4)
        (void)pci_cfg_read_u16(dev->pdev, PCI_GCDGMBUS, &saved.gcdgmbus);
    swf_set set = display_swf_set(dev);
    for (u32 i = 0; i < set.swf0_words; i++)
        saved.swf0[i] = intel_de_read(dev, SWF0(info, i));
    for (u32 i = 0; i < set.swf1_words; i++)
        saved.swf1[i] = intel_de_read(dev, SWF1(info, i));
    for (u32 i = 0; i < set.swf3_words; i++)
        saved.swf3[i] = intel_de_read(dev, SWF3(info, i));
}

void vyra_display_regs_restore(vyra_device* dev)
{
    if (!HAS_DISPLAY(dev))
        return;
    const device_info_record& info = *INTEL_INFO(dev);
    const auto& saved = dev->saved_display_regs;
    swf_set set = display_swf_set(dev);
    for (u32 i = 0; i < set.swf0_words; i++)
        intel_de_write(dev, SWF0(info, i), saved.swf0[i]);
    for (u32 i = 0; i < set.swf1_words; i++)
        intel_de_write(dev, SWF1(info, i), saved.swf1[i]);
    for (u32 i = 0; i < set.swf3_words; i++)
        intel_de_write(dev, SWF3(info, i), saved.swf3[i]);
    if (GRAPHICS_VER(dev) == 4)
        (void)pci_cfg_write_u16(dev->pdev, PCI_GCDGMBUS, saved.gcdgmbus);
    if (GRAPHICS_VER(dev) <= 4)
        intel_de_write(dev, DSPARB(info), saved.dsparb);
    // FBC, the VGA plane and GMBUS have no saved values; they are put into a fixed state after the
    // registers are back.
    intel_fbc_global_disable(dev);
    intel_vga_plane_off_if_powered(dev);
    intel_gmbus_regs_reset(dev);
}

int vyra_switcheroo_attach(vyra_device*) { return 0; }
void vyra_switcheroo_detach(vyra_device*) {}

// The host has no attribute files: creating them succeeds and shows
// nothing, so there is nothing to remove either.
void vyra_sysfs_setup(vyra_device*) {}
void vyra_sysfs_teardown(vyra_device*) {}

namespace {

// Checks run in order, so an offset of -2 is misaligned and gives -EINVAL, while -4 passes that
// test and gives -ENXIO, as does an offset right at the end of the table.
int l3_access_check(vyra_device* dev, u32 slice, s64 offset)
{
    if (!INTEL_INFO(dev)->has_l3_dpf || slice >= 2)
        return -1;
    if (offset % 4)
        return -EINVAL;
    if (offset < 0 || offset >= l3_remap_bytes)
        return -ENXIO;
    return 0;
}

// Cuts a request to the end of the table and then to whole 4-byte words: 100 bytes with 8 left
// give 8, and 6 bytes give 4. The offset must have passed l3_access_check, or room would wrap.
u32 l3_span(s64 offset, usize count)
{
    usize room = l3_remap_bytes - static_cast<usize>(offset);
    usize n = count < room ? count : room;
    return static_cast<u32>(n & ~usize{3});
}

}  // namespace

s32 vyra_l3_remap_read(vyra_device* dev, u32 slice, char* buf, s64 offset, usize count)
{
    if (int err = l3_access_check(dev, slice, offset))
        return err;
    u32 n = l3_span(offset, count);
    // A slice that was never written has no table and reads as zeros.
    memset(buf, 0, n);
    // The pointer is read and the words copied with interrupts off, as the write does when it
    // installs and fills a table.
    u32 flags = cpu_irq_save();
    const u32* table = dev->irq.l3_parity.remap_info[slice];
    if (table)
        memcpy(buf, reinterpret_cast<const char*>(table) + offset, n);
    cpu_flags_restore(flags);
    return static_cast<s32>(n);
}

s32 vyra_l3_remap_write(vyra_device* dev, u32 slice, const char* buf, s64 offset, usize count)
{
    if (int err = l3_access_check(dev, slice, offset))
        return err;
    // Fewer than 4 bytes would round down to no word at all; a read of that size just returns 0.
    if (count < 4)
        return -EINVAL;
    // Allocated on every write, needed or not, because ALLOC_KERNEL may sleep and so cannot be
    // used once interrupts are off.
    auto* fresh = static_cast<u32*>(kzalloc(l3_remap_bytes, ALLOC_KERNEL));
    if (!fresh)
        return -ENOMEM;
    u32 n = l3_span(offset, count);
    u32 flags = cpu_irq_save();
    // A reference to the device's slot, so the assignment below installs the table there.
    u32*& table = dev->irq.l3_parity.remap_info[slice];
    // The first write to a slice installs the zeroed table, so words outside the written span read
    // as 0; later writes change the same table in place.
    if (!table) {
        table = fresh;
        fresh = nullptr;
    }
    memcpy(reinterpret_cast<char*>(table) + offset, buf, n);
    cpu_flags_restore(flags);
    // Null if the table was installed, which kfree ignores; otherwise the spare copy goes.
    kfree(fresh);
    // Called once the new words are in the table and the earlier interrupt state is restored.
    vyra_gem_contexts_remap_l3_slice(dev, slice);
    return static_cast<s32>(n);
}

}  // namespace vmod
