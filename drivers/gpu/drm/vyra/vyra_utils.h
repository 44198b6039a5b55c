// Small services of the driver core that several areas share: the
// driver's leveled log print, the CI taint notice, millisecond timers, the
// default fence time-out, scatter tables built from address ranges, the
// display register save and restore of the suspend path, the switcheroo
// registration and the L3-parity remap attributes.
#pragma once

#include <vantu/printk.h>
#include <vantu/scatterlist.h>
#include <vantu/types.h>

namespace vmod {

struct drm_mm_block;
struct timer_list;
struct ttm_res;
struct vyra_device;

// The driver's log print; level is a KERN_* marker. Debug lines need the
// driver debug category; error and worse go on the device, and the first
// of them is followed by a hint where to report the bug; the rest carry the
// caller.
void vyra_dev_log(vyra_device* dev, const char* level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Whether the one-time bug-report hint was printed.
extern bool vyra_bug_hint_shown;

// "CI tainted:%#x by %pS" at notice level; tainting itself does nothing.
void vyra_ci_taint_notice(vyra_device* dev, u32 taint);

// Timers whose expiry 0 means "not armed".
void vyra_timer_stop(timer_list* timer);
// 0 stops; otherwise (re)arms at now + ms rounded up to ticks.
void vyra_timer_arm_ms(timer_list* timer, u32 ms);

// How long an asynchronous wait on a fence of this context may take, in
// jiffies: 10 s and a tick, none (0) for context 0.
u32 vyra_fence_timeout_for_context(const vyra_device* dev, u64 context);

// Replaces the table by one of exactly its used entries; false (the table
// as it was) when it is tight already or no memory is left.
bool vyra_sg_table_compact(sg_list_table* table);
// A table of the pages of a range-allocator node (start and size in pages)
// at DMA addresses from region_start, in entries of at most 1 GB; the
// table, or ERR_PTR(-ENOMEM).
sg_list_table* vyra_sg_table_from_range_node(const drm_mm_block* node, u32 region_start);
// The same over the buddy blocks of a resource, in list order, in entries
// of at most 0xfffff000 bytes.
sg_list_table* vyra_sg_table_from_buddy_blocks(ttm_res* res, u32 region_start);
void vyra_sg_table_release(sg_list_table* table);

// The suspend path's display registers (devices with display only).
void vyra_display_regs_save(vyra_device* dev);
void vyra_display_regs_restore(vyra_device* dev);

// There is no switcheroo on this host: registration succeeds, removal does
// nothing.
int vyra_switcheroo_attach(vyra_device* dev);
void vyra_switcheroo_detach(vyra_device* dev);

// The device's attribute files: the L3 parity remap tables of the parts
// that have them. The host exposes no attribute file, so the handlers are
// reached by nothing but tests.
void vyra_sysfs_setup(vyra_device* dev);
void vyra_sysfs_teardown(vyra_device* dev);
inline constexpr u32 l3_remap_bytes = 128;
// Bytes copied, or -1 without L3 parity, -EINVAL for an offset that is not
// a multiple of 4 (and a write under 4 bytes), -ENXIO at or past 128,
// -ENOMEM.
s32 vyra_l3_remap_read(vyra_device* dev, u32 slice, char* buf, s64 offset, usize count);
s32 vyra_l3_remap_write(vyra_device* dev, u32 slice, const char* buf, s64 offset, usize count);

}  // namespace vmod
