// Forcewake: the power domains of the GT, their request and acknowledge
// registers, counted and automatic holds with the 1 ms release timer, the
// acknowledge fallback, reset and sanitise, fused-off engine domains.
#include "drivers/gpu/drm/vyra/intel_uncore.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_utils.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Wakes parts of the GT before register access and lets them sleep again. A platform table picks
// the domains at init, and each gets an object owned by uncore->fw_domain[]. The counted get and
// put work on wake_count under uncore->lock and call the funcs.fw_get and fw_put hooks only when a
// domain's count leaves or reaches zero. The hooks write the request registers, poll the
// acknowledges and keep fw_domains_awake, but never touch the counts. A release timer may own one
// count of its own, and reset drains the timers before it clears the requests.
constexpr u32 fw_req_set = masked_bit_enable(FORCEWAKE_KERNEL);
constexpr u32 fw_req_clear = masked_bit_disable(FORCEWAKE_KERNEL);
// These are masked writes: the upper half of the word selects which lower bits change, so one
// requester's bit can be altered without reading the register first. This value clears the whole
// set of request bits, where fw_req_clear drops the kernel's alone.
constexpr u32 fw_req_reset = masked_bit_disable(FORCEWAKE_REQUEST_BITS);
constexpr u32 fw_fallback_set = masked_bit_enable(FORCEWAKE_KERNEL_FALLBACK);
constexpr u32 fw_fallback_clear = masked_bit_disable(FORCEWAKE_KERNEL_FALLBACK);
constexpr u32 fw_ack_bit = FORCEWAKE_KERNEL;
constexpr u32 fw_ack_fallback = FORCEWAKE_KERNEL_FALLBACK;

// In nanoseconds: 50 ms for an acknowledge, 5 ms for the thread status, 1 ms for a timed hold.
constexpr u64 ack_timeout_ns = 50'000'000;
constexpr u64 thread_status_timeout_ns = 5'000'000;
constexpr u64 auto_hold_ns = 1'000'000;
constexpr u32 fallback_passes = 10;
constexpr u32 reset_attempts = 100;

// The shift plus the engine number gives the bit: video decode 3 is bit 5, video enhancement 1 is
// bit 11.
constexpr u32 engine_vdbox_shift = 2;  // engine_mask bits 2-9: video decode 0-7
constexpr u32 engine_vebox_shift = 10;  // bits 10-13: video enhancement 0-3
constexpr u32 vdbox_count = 8;
constexpr u32 vebox_count = 4;

// A domain's request and acknowledge registers.
struct fw_domain_regs {
    forcewake_domain_id id;
    forcewake_reg set;
    forcewake_reg ack;
};

// Carries the length beside the pointer, so platforms with one, two or three domains fit the same
// row type.
struct fw_domain_list {
    const fw_domain_regs* regs;
    u32 count;
};

// Takes the count from the array's type, so adding a domain to a list needs no second edit.
template <u32 N>
constexpr fw_domain_list domains_of(const fw_domain_regs (&regs)[N])
{
    return {regs, N};
}

// A platform's domains, first matching row wins: platform rows before the
// version rows they fall in.
struct fw_platform_row {
    intel_platform platform;  // INTEL_PLATFORM_UNINITIALIZED: any
    u32 ver_min, ver_max;     // graphics version
    fw_domain_list fixed;
    // A domain for each video engine the record's engine_mask has.
    bool video_engines;
    // IVYBRIDGE: the render domain is the multi-threaded one, kept only
    // when it answers; this is its replacement.
    const fw_domain_regs* mt_fallback;
};

constexpr auto any_platform = INTEL_PLATFORM_UNINITIALIZED;
constexpr u32 any_ver = 255;

// No media entry here: the row for these versions sets video_engines, and add_video_domains
// creates one domain per engine instead.
constexpr fw_domain_regs gen11_domains[] = {
    {FW_DOMAIN_ID_RENDER, FORCEWAKE_RENDER_GEN9, FORCEWAKE_ACK_RENDER_GEN9},
    {FW_DOMAIN_ID_BLITTER, FORCEWAKE_BLITTER_GEN9, FORCEWAKE_ACK_BLITTER_GEN9},
};
constexpr fw_domain_regs gen9_domains[] = {
    {FW_DOMAIN_ID_RENDER, FORCEWAKE_RENDER_GEN9, FORCEWAKE_ACK_RENDER_GEN9},
    {FW_DOMAIN_ID_BLITTER, FORCEWAKE_BLITTER_GEN9, FORCEWAKE_ACK_BLITTER_GEN9},
    {FW_DOMAIN_ID_MEDIA, FORCEWAKE_MEDIA_GEN9, FORCEWAKE_ACK_MEDIA_GEN9},
};
constexpr fw_domain_regs vlv_domains[] = {
    {FW_DOMAIN_ID_RENDER, FORCEWAKE_VLV, FORCEWAKE_ACK_VLV},
    {FW_DOMAIN_ID_MEDIA, FORCEWAKE_MEDIA_VLV, FORCEWAKE_ACK_MEDIA_VLV},
};
constexpr fw_domain_regs hsw_domains[] = {{FW_DOMAIN_ID_RENDER, FORCEWAKE_MT, FORCEWAKE_ACK_HSW}};
// Requests through the same register as hsw_domains but reads a different acknowledge register.
constexpr fw_domain_regs ivb_mt_domains[] = {{FW_DOMAIN_ID_RENDER, FORCEWAKE_MT, FORCEWAKE_MT_ACK}};
constexpr fw_domain_regs snb_domains[] = {{FW_DOMAIN_ID_RENDER, FORCEWAKE, FORCEWAKE_ACK}};

// A platform that matches no row, such as a version 7 or 8 one not named here, gets no domains at
// all, and init still succeeds.
constexpr fw_platform_row fw_platform_rows[] = {
    {any_platform, 11, any_ver, domains_of(gen11_domains), true, nullptr},
    {any_platform, 9, 10, domains_of(gen9_domains), false, nullptr},
    {INTEL_VALLEYVIEW, 0, any_ver, domains_of(vlv_domains), false, nullptr},
    {INTEL_CHERRYVIEW, 0, any_ver, domains_of(vlv_domains), false, nullptr},
    {INTEL_HASWELL, 0, any_ver, domains_of(hsw_domains), false, nullptr},
    {INTEL_BROADWELL, 0, any_ver, domains_of(hsw_domains), false, nullptr},
    {INTEL_IVYBRIDGE, 0, any_ver, domains_of(ivb_mt_domains), false, &snb_domains[0]},
    {any_platform, 6, 6, domains_of(snb_domains), false, nullptr},
};

// Indexed by domain id, so the order must follow forcewake_domain_id.
constexpr const char* domain_names[FW_DOMAIN_ID_COUNT] = {
    "render", "blitter", "media",  "vdbox0", "vdbox1", "vdbox2", "vdbox3", "vdbox4",
    "vdbox5", "vdbox6",  "vdbox7", "vebox0", "vebox1", "vebox2", "vebox3",
};

u32 ack_of(const uncore_fw_domain* d) { return cpu_mmio_read32(d->reg_ack); }
void request(const uncore_fw_domain* d, u32 value) { cpu_mmio_write32(d->reg_set, value); }

// Busy-waits until (ack & bits) == value: true when seen in time.
bool wait_ack(const uncore_fw_domain* d, u32 bits, u32 value, u64 timeout_ns = ack_timeout_ns)
{
    u64 start = zuv_clock_local_ns();
    for (;;) {
        // The time is taken before the register is read, so the last read always happens after the
        // deadline has passed. A delay between the two cannot turn an acknowledge that did arrive
        // into a timeout.
        u64 now = zuv_clock_local_ns();
        if ((ack_of(d) & bits) == value)
            return true;
        if (now - start >= timeout_ns)
            return false;
        cpu_pause();
    }
}

// Domains of the mask, lowest id first.
template <typename F>
void for_each_domain(intel_uncore_unit* uncore, u32 mask, F&& fn)
{
    // Limits the walk to domains that exist, so fn gets no null pointer and callers may pass bits
    // for absent domains.
    mask &= uncore->fw_domains;
    while (mask) {
        u32 id = static_cast<u32>(__builtin_ctz(mask));
        // Clears the lowest set bit: 0b110 visits id 1, leaves 0b100, then visits id 2. The mask
        // is this function's own copy, so a callback may change its caller's mask during the walk.
        mask &= mask - 1;
        fn(uncore->fw_domain[id]);
    }
}

// Only reports: the wake hooks return nothing, and they carry on after a timeout.
void ack_timed_out(const uncore_fw_domain* d, const char* what)
{
    drm_error_print("%s: timed out waiting for forcewake ack %s.\n", intel_uncore_fw_domain_name(d->id), what);
    vyra_ci_taint_notice(d->uncore->dev, taint_warn);
}

// Kicks the acknowledge with the fallback bit until bit 0 shows the
// expected value: 0 or -ETIMEDOUT.
int uncore_fw_ack_fallback_wait(const uncore_fw_domain* d, bool set)
{
    const u32 want = set ? fw_ack_bit : 0;
    u32 pass = 1;
    bool seen = false;
    for (; pass <= fallback_passes; pass++) {
        // Waits for the fallback acknowledge of an earlier pass to drop, so that the one awaited
        // below belongs to this pass's request.
        wait_ack(d, fw_ack_fallback, 0);
        request(d, fw_fallback_set);
        // The pause grows with each pass, from 10 us on the first to 100 us on the tenth.
        udelay_us(10 * pass);
        wait_ack(d, fw_ack_fallback, fw_ack_fallback);
        // Success is judged by the kernel bit alone; the fallback handshake merely prompts the
        // hardware to update it.
        seen = (ack_of(d) & fw_ack_bit) == want;
        // Withdrawn before the loop can exit, so the fallback request is not left standing on
        // success or failure.
        request(d, fw_fallback_clear);
        if (seen)
            break;
    }
    drm_device_debug(&d->uncore->dev->drm, DRM_DBG_CAT_DRIVER, "%s had to use fallback to %s ack, 0x%x (passes %u)\n",
                     intel_uncore_fw_domain_name(d->id), set ? "set" : "clear", ack_of(d), pass);
    return seen ? 0 : -ETIMEDOUT;
}

// Tries a plain wait, then the fallback passes, then one more plain wait, and reports a timeout
// only if all three fail. With set false it waits for the acknowledge of an earlier release to go
// away.
void ack_with_fallback(const uncore_fw_domain* d, bool set)
{
    const u32 want = set ? fw_ack_bit : 0;
    if (wait_ack(d, fw_ack_bit, want) || uncore_fw_ack_fallback_wait(d, set) == 0)
        return;
    if (!wait_ack(d, fw_ack_bit, want))
        ack_timed_out(d, set ? "request" : "to clear");
}

// Lock held: drops one reference, releasing the domain at zero.
void drop_reference(intel_uncore_unit* uncore, uncore_fw_domain* d)
{
    // The caller must own a reference, since the count is decremented without a check for zero.
    if (--d->wake_count == 0)
        uncore->funcs.fw_put(uncore, d->mask);
}

// Gives back the timer's reference once a full period has gone by without use. drain_timers also
// calls this directly after cancelling the timer. It takes uncore->lock itself, so it must not be
// called with that lock held.
hrtimer_restart uncore_fw_release_timer(hrtimer* timer)
{
    uncore_fw_domain* d = container_of(timer, &uncore_fw_domain::timer);
    intel_uncore_unit* uncore = d->uncore;
    WARN_ONCE(uncore->rpm && uncore->rpm->suspended, "Device suspended during HW access\n");
    bool active;
    {
        // With interrupts off, a handler on this CPU cannot set the flag between the read and the
        // clear and have its mark lost.
        irq_lock_guard off;
        active = d->active;
        d->active = false;
    }
    // The domain was used since the last expiry, so the timer keeps its reference and runs for
    // another 1 ms.
    if (active) {
        hrtimer_advance(timer, ktime_now(), auto_hold_ns);
        return HRTIMER_RESTART;
    }
    irq_lock_guard locked(&uncore->lock);
    // Cleared under the same lock as the reference drop, so a later delayed put sees that no timer
    // is pending and may arm a new one.
    uncore->fw_domains_timed &= ~d->mask;
    drop_reference(uncore, d);
    return HRTIMER_NORESTART;
}

// The caller must already have counted a reference for the timer, which uncore_fw_release_timer
// gives back.
void arm_release(uncore_fw_domain* d)
{
    d->uncore->fw_domains_timed |= d->mask;
    hrtimer_arm_range(&d->timer, auto_hold_ns, auto_hold_ns, HRTIMER_MODE_REL);
}

// Lock held.
void uncore_fw_get_counted(intel_uncore_unit* uncore, u32 mask)
{
    // Absent domains are removed first, or the mask test at the end would call the hook for them.
    mask &= uncore->fw_domains;
    for_each_domain(uncore, mask, [&](uncore_fw_domain* d) {
        // A domain with a nonzero old count is already awake: it is marked as used, which extends
        // a pending timed hold, and left out of the hook call. With render at 1 and blitter at 0,
        // a get of both leaves 2 and 1 and wakes only the blitter.
        if (d->wake_count++) {
            d->active = true;
            mask &= ~d->mask;
        }
    });
    if (mask)
        uncore->funcs.fw_get(uncore, mask);
}

// Lock held.
void uncore_fw_put_counted(intel_uncore_unit* uncore, u32 mask, bool delayed)
{
    for_each_domain(uncore, mask, [&](uncore_fw_domain* d) {
        // Other holders remain, possibly the timer; the mark makes a pending timer wait one more
        // period.
        if (--d->wake_count) {
            d->active = true;
            return;
        }
        // Instead of releasing, the last reference passes to the timer: the count goes 1, 0, 1 and
        // the domain stays awake. A get within that time raises it to 2 without a register write.
        if (delayed && !(uncore->fw_domains_timed & d->mask)) {
            d->wake_count++;  // the timer's reference
            arm_release(d);
            return;
        }
        uncore->funcs.fw_put(uncore, d->mask);
    });
}

// Cancels the domains' timers, running a pending release at once.
void drain_timers(intel_uncore_unit* uncore, u32 mask)
{
    // Call without uncore->lock, because the release function takes it. A callback already running
    // on another CPU is not waited for; intel_uncore_fw_reset_all checks for that case itself.
    for_each_domain(uncore, mask, [&](uncore_fw_domain* d) {
        // Cleared first, so that the direct call below releases the domain and does not take the
        // branch that asks for a restart.
        d->active = false;
        // A result of 1 means the timer was queued and will no longer fire, so its reference has
        // to be dropped here.
        if (hrtimer_try_cancel(&d->timer) == 1)
            uncore_fw_release_timer(&d->timer);
    });
}

// Creates the domain and stores it in its slot, which owns it until uncore_fw_domain_remove. The
// slot must be empty. On failure, domains added earlier stay in place, and
// intel_uncore_fw_domains_init clears them away.
int uncore_fw_domain_add(intel_uncore_unit* uncore, const fw_domain_regs& regs)
{
    vyra_device* dev = uncore->dev;
    const forcewake_domain_id id = regs.id;
    vyra_warn_on(dev, vyra_reg_offset(regs.set) == 0, "drm_WARN_ON(!vyra_mmio_reg_valid(reg_set))");
    vyra_warn_on(dev, vyra_reg_offset(regs.ack) == 0, "drm_WARN_ON(!vyra_mmio_reg_valid(reg_ack))");
    // Zeroed memory gives the starting state: no references and not marked active.
    auto* d = static_cast<uncore_fw_domain*>(kzalloc(sizeof(uncore_fw_domain), ALLOC_KERNEL));
    if (!d)
        return -ENOMEM;
    d->uncore = uncore;
    d->id = id;
    d->mask = 1u << id;
    hrtimer_prepare(&d->timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    d->timer.function = uncore_fw_release_timer;
    d->reg_set = reinterpret_cast<volatile u32*>(uncore->regs + vyra_reg_offset(regs.set));
    d->reg_ack = reinterpret_cast<volatile u32*>(uncore->regs + vyra_reg_offset(regs.ack));
    uncore->fw_domains |= d->mask;
    // Drops requests left from before the driver took over, so that the first wake starts from a
    // cleared register.
    request(d, fw_req_reset);
    uncore->fw_domain[id] = d;
    return 0;
}

// An empty slot is accepted, so callers can pass ids that were never added. The domain should have
// no holders and no pending timer by now; either one gives a warning.
void uncore_fw_domain_remove(intel_uncore_unit* uncore, u32 id)
{
    uncore_fw_domain* d = uncore->fw_domain[id];
    if (!d)
        return;
    uncore->fw_domain[id] = nullptr;
    uncore->fw_domains &= ~d->mask;
    vyra_warn_on(uncore->dev, d->wake_count, "drm_WARN_ON(d->wake_count)");
    // The timer must be stopped before the free, since its callback reads the domain.
    vyra_warn_on(uncore->dev, hrtimer_cancel(&d->timer), "drm_WARN_ON(hrtimer_cancel(&d->timer))");
    kfree(d);
}

// Polls until the core field reads zero, for at most 5 ms. The domain must already be awake,
// because the read does not take forcewake itself.
void uncore_gt_thread_status_wait(intel_uncore_unit* uncore)
{
    // Static, so the message appears once for the whole driver and not once per device.
    static bool warned;
    u64 start = zuv_clock_local_ns();
    for (;;) {
        u64 now = zuv_clock_local_ns();
        if (!field_get(GEN6_GT_THREAD_STATUS_CORE, intel_uncore_read_fw(uncore, GEN6_GT_THREAD_STATUS_REG)))
            return;
        if (now - start >= thread_status_timeout_ns)
            break;
        cpu_pause();
    }
    if (!warned) {
        warned = true;
        vyra_dev_warn(uncore->dev, VMOD_FILE_LABEL, __LINE__, "GT thread status wait timed out\n");
    }
}

// IVYBRIDGE: whether the multi-threaded request register answers; falls
// back to the single-threaded one when it does not.
int mt_domain_add(intel_uncore_unit* uncore, const fw_domain_regs& mt, const fw_domain_regs& fallback)
{
    // Clears the single-threaded request before the probe; the read that follows pushes the posted
    // write out to the device.
    intel_uncore_write_fw(uncore, fallback.set, 0);
    (void)intel_uncore_read_fw(uncore, ECOBUS);
    // The domain has to exist before the probe, since uncore_fw_get_plain finds its registers
    // through uncore->fw_domain.
    if (int err = uncore_fw_domain_add(uncore, mt))
        return err;
    u32 ecobus;
    {
        irq_lock_guard locked(&uncore->lock);
        uncore_fw_get_plain(uncore, FORCEWAKE_RENDER);
        uncore_gt_thread_status_wait(uncore);
        // Sampled while the render domain is held, as the answer is only meaningful from a
        // register that is awake.
        ecobus = intel_uncore_read_fw(uncore, ECOBUS);
        uncore_fw_put_domains(uncore, FORCEWAKE_RENDER);
    }
    if (ecobus & FORCEWAKE_MT_ENABLE)
        return 0;
    dev_print_info(&uncore->dev->pdev->dev,
                   "[drm] No MT forcewake available on Ivybridge, this can result in issues\n");
    dev_print_info(&uncore->dev->pdev->dev, "[drm] when using vblank-synced partial screen updates.\n");
    // Both variants use the render id and so the same slot; the first must go before the second is
    // added. Its count is still zero, because the probe used the uncounted hooks.
    uncore_fw_domain_remove(uncore, mt.id);
    return uncore_fw_domain_add(uncore, fallback);
}

const fw_platform_row* pick_fw_platform(const vyra_device* dev)
{
    const u32 ver = GRAPHICS_VER(dev);
    for (const fw_platform_row& row : fw_platform_rows) {
        if (row.platform != any_platform && !IS_PLATFORM(dev, row.platform))
            continue;
        if (ver < row.ver_min || ver > row.ver_max)
            continue;
        return &row;
    }
    return nullptr;
}

// One domain per video engine of the record's engine mask.
int add_video_domains(intel_uncore_unit* uncore)
{
    // This is the platform record's mask; intel_uncore_drop_fused_engine_domains later removes the
    // domains of engines the chip turns out to lack.
    const u32 engines = uncore->dev->__info.engine_mask;
    for (u32 n = 0; n < vdbox_count; n++) {
        if (!(engines & (1u << (engine_vdbox_shift + n))))
            continue;
        const fw_domain_regs regs = {static_cast<forcewake_domain_id>(FW_DOMAIN_ID_MEDIA_VDBOX0 + n),
                                     FORCEWAKE_MEDIA_VDBOX_GEN11(n), FORCEWAKE_ACK_MEDIA_VDBOX_GEN11(n)};
        if (int err = uncore_fw_domain_add(uncore, regs))
            return err;
    }
    for (u32 n = 0; n < vebox_count; n++) {
        if (!(engines & (1u << (engine_vebox_shift + n))))
            continue;
        const fw_domain_regs regs = {static_cast<forcewake_domain_id>(FW_DOMAIN_ID_MEDIA_VEBOX0 + n),
                                     FORCEWAKE_MEDIA_VEBOX_GEN11(n), FORCEWAKE_ACK_MEDIA_VEBOX_GEN11(n)};
        if (int err = uncore_fw_domain_add(uncore, regs))
            return err;
    }
    return 0;
}

int add_platform_domains(intel_uncore_unit* uncore)
{
    const fw_platform_row* row = pick_fw_platform(uncore->dev);
    if (!row)
        return 0;
    for (u32 i = 0; i < row->fixed.count; i++) {
        const fw_domain_regs& regs = row->fixed.regs[i];
        int err = row->mt_fallback ? mt_domain_add(uncore, regs, *row->mt_fallback)
                                   : uncore_fw_domain_add(uncore, regs);
        if (err)
            return err;
    }
    return row->video_engines ? add_video_domains(uncore) : 0;
}

}  // namespace

const char* intel_uncore_fw_domain_name(u32 id)
{
    if (WARN_ON(id >= FW_DOMAIN_ID_COUNT))
        return "unknown";
    return domain_names[id];
}

// All or nothing: an error part-way removes the domains that were already added.
int intel_uncore_fw_domains_init(intel_uncore_unit* uncore)
{
    int err = add_platform_domains(uncore);
    if (err)
        uncore_fw_domains_remove_all(uncore);
    return err;
}

void uncore_fw_domains_remove_all(intel_uncore_unit* uncore)
{
    for (u32 id = 0; id < FW_DOMAIN_ID_COUNT; id++)
        uncore_fw_domain_remove(uncore, id);
}

// ---------------------------------------------------------------------------
// Wake and release hooks.

void uncore_fw_get_plain(intel_uncore_unit* uncore, u32 domains)
{
    // Each domain's old acknowledge must be gone before the new request, or the second loop could
    // take it for the answer to this one. Requesting all domains before waiting on any lets them
    // wake at the same time.
    for_each_domain(uncore, domains, [](uncore_fw_domain* d) {
        if (!wait_ack(d, fw_ack_bit, 0))
            ack_timed_out(d, "to clear");
        request(d, fw_req_set);
    });
    for_each_domain(uncore, domains, [](uncore_fw_domain* d) {
        if (!wait_ack(d, fw_ack_bit, fw_ack_bit))
            ack_timed_out(d, "request");
    });
    uncore->fw_domains_awake |= domains;
}

void uncore_fw_get_thread_wait(intel_uncore_unit* uncore, u32 domains)
{
    uncore_fw_get_plain(uncore, domains);
    uncore_gt_thread_status_wait(uncore);
}

void uncore_fw_get_with_ack_fallback(intel_uncore_unit* uncore, u32 domains)
{
    for_each_domain(uncore, domains, [](uncore_fw_domain* d) {
        ack_with_fallback(d, false);
        request(d, fw_req_set);
    });
    for_each_domain(uncore, domains, [](uncore_fw_domain* d) { ack_with_fallback(d, true); });
    uncore->fw_domains_awake |= domains;
}

// Does not wait for the acknowledge to clear; the next wake does that before it requests again.
void uncore_fw_put_domains(intel_uncore_unit* uncore, u32 domains)
{
    for_each_domain(uncore, domains, [](uncore_fw_domain* d) { request(d, fw_req_clear); });
    uncore->fw_domains_awake &= ~domains;
}

// ---------------------------------------------------------------------------
// Holds.

void uncore_fw_auto_get(intel_uncore_unit* uncore, u32 domains)
{
    // The reference counted here belongs to the timer, so no put follows. Pass only sleeping
    // domains: for one already awake, the wake hook would wait in vain for its acknowledge to
    // clear.
    for_each_domain(uncore, domains, [&](uncore_fw_domain* d) {
        d->wake_count++;
        arm_release(d);
    });
    uncore->funcs.fw_get(uncore, domains);
}

void intel_uncore_fw_get(intel_uncore_unit* uncore, u32 domains)
{
    // No hook means the platform has no forcewake, and the call does nothing.
    if (!uncore->funcs.fw_get)
        return;
    if (uncore->rpm)
        intel_rpm_assert_access(uncore->rpm);
    irq_lock_guard locked(&uncore->lock);
    uncore_fw_get_counted(uncore, domains);
}

// For callers that already hold uncore->lock, which intel_uncore_fw_get would try to take again.
void intel_uncore_fw_get_nolock(intel_uncore_unit* uncore, u32 domains)
{
    if (uncore->funcs.fw_get)
        uncore_fw_get_counted(uncore, domains);
}

void intel_uncore_fw_put(intel_uncore_unit* uncore, u32 domains)
{
    if (!uncore->funcs.fw_put)
        return;
    irq_lock_guard locked(&uncore->lock);
    uncore_fw_put_counted(uncore, domains, false);
}

void intel_uncore_fw_put_nolock(intel_uncore_unit* uncore, u32 domains)
{
    if (uncore->funcs.fw_put)
        uncore_fw_put_counted(uncore, domains, false);
}

// Keeps the domains awake for about 1 ms after the last put, so a get soon afterwards finds them
// still counted and skips the handshake.
void intel_uncore_fw_put_later(intel_uncore_unit* uncore, u32 domains)
{
    if (!uncore->funcs.fw_put)
        return;
    irq_lock_guard locked(&uncore->lock);
    uncore_fw_put_counted(uncore, domains, true);
}

void intel_uncore_fw_drain_timers(intel_uncore_unit* uncore, u32 domains) { drain_timers(uncore, domains); }

void intel_uncore_assert_fw_held(intel_uncore_unit*, u32) {}

// ---------------------------------------------------------------------------
// Reset, sanitise, suspend.

void uncore_assert_no_fw_active(intel_uncore_unit* uncore)
{
    if (uncore->funcs.fw_get && uncore->fw_domains_awake)
        vyra_dev_warn(uncore->dev, VMOD_FILE_LABEL, __LINE__,
                      "Expected all fw_domains to be inactive, but %08x are still on\n", uncore->fw_domains_awake);
}

// Releases every domain in hardware and returns the mask that was awake, for a later restore. The
// wake counts of remaining holders are left as they are.
u32 intel_uncore_fw_reset_all(intel_uncore_unit* uncore)
{
    u32 flags = 0;
    u32 running = 0;
    for (u32 attempt = 0; attempt < reset_attempts; attempt++) {
        // Done without the lock, which the release function needs.
        drain_timers(uncore, uncore->fw_domains);
        flags = spin_lock_irqsave(&uncore->lock);
        running = 0;
        for_each_domain(uncore, uncore->fw_domains, [&](uncore_fw_domain* d) {
            if (hrtimer_is_active(&d->timer))
                running |= d->mask;
        });
        // Leaves the loop with the lock held, so no timer can be armed between this check and the
        // release below.
        if (!running)
            break;
        spin_unlock_irqrestore(&uncore->lock, flags);
        // A callback may be waiting for the lock just dropped; yielding gives it time to finish.
        zuv_yield();
    }
    if (running) {
        zuv_printk(KERN_ERR "[drm] *ERROR* Timed out waiting for forcewake timers to finish\n");
        vyra_warn_on(uncore->dev, running, "drm_WARN_ON(active_domains)");
        // The last pass gave up the lock, so it is taken again; both ways out of the loop reach
        // the code below with it held.
        flags = spin_lock_irqsave(&uncore->lock);
    }
    u32 awake = uncore->fw_domains_awake;
    if (awake)
        uncore->funcs.fw_put(uncore, awake);
    for_each_domain(uncore, uncore->fw_domains, [](uncore_fw_domain* d) { request(d, fw_req_reset); });
    uncore_assert_no_fw_active(uncore);
    spin_unlock_irqrestore(&uncore->lock, flags);
    return awake;
}

void intel_uncore_fw_sanitize(intel_uncore_unit* uncore, u32 restore)
{
    if (IS_PLATFORM(uncore->dev, INTEL_CHERRYVIEW))
        intel_uncore_write_fw(uncore, GTFIFOCTL,
                              intel_uncore_read_fw(uncore, GTFIFOCTL) | GT_FIFO_CTL_BLOCK_ALL_POLICY_STALL |
                                  GT_FIFO_CTL_RC6_POLICY_STALL);
    intel_uncore_fw_reset_all(uncore);
    if (!restore)
        return;
    irq_lock_guard locked(&uncore->lock);
    // Uses the hook and not the counted get, because the holders' counts survived the reset and
    // only the hardware state has to be brought back.
    uncore->funcs.fw_get(uncore, restore);
    if (uncore->flags & UNCORE_HAS_FIFO)
        uncore->fifo_count = field_get(GT_FIFO_FREE_ENTRIES, intel_uncore_read_fw(uncore, GTFIFOCTL));
}

// Keeps the awake mask in the form that intel_uncore_fw_sanitize takes as its restore argument.
void intel_uncore_save_fw_for_suspend(intel_uncore_unit* uncore)
{
    if (intel_uncore_has_forcewake(uncore))
        uncore->fw_domains_to_restore = intel_uncore_fw_reset_all(uncore);
}

void intel_uncore_drop_fused_engine_domains(intel_uncore_unit* uncore, u32 engine_mask)
{
    if (!intel_uncore_has_forcewake(uncore) || GRAPHICS_VER(uncore->dev) < 11)
        return;
    auto has = [engine_mask](u32 bit) { return (engine_mask >> bit) & 1; };
    const bool xehp = GRAPHICS_VER_FULL(uncore->dev) >= IP_VER(12, 50);
    for (u32 i = 0; i < vdbox_count; i++) {
        if (has(engine_vdbox_shift + i))
            continue;
        // From 12.50 an even decode domain also stays when the next decode engine or the matching
        // enhancement engine is present. Domain 2 without its own engine is kept if decode 3 (bit
        // 5) or enhancement 1 (bit 11) is there.
        if (xehp && i % 2 == 0 && (has(engine_vdbox_shift + i + 1) || has(engine_vebox_shift + i / 2)))
            continue;
        uncore_fw_domain_remove(uncore, FW_DOMAIN_ID_MEDIA_VDBOX0 + i);
    }
    for (u32 j = 0; j < vebox_count; j++)
        if (!has(engine_vebox_shift + j))
            uncore_fw_domain_remove(uncore, FW_DOMAIN_ID_MEDIA_VEBOX0 + j);
}

// ---------------------------------------------------------------------------
// User holds and the PMIC bus.

void uncore_user_fw_get(intel_uncore_unit* uncore)
{
    // Only the first user takes the hold and suspends the unclaimed access check; later ones just
    // raise the count. The lock order is uncore->lock, then debug->lock.
    irq_lock_guard locked(&uncore->lock);
    if (uncore->user_fw_count++)
        return;
    if (uncore->funcs.fw_get)
        uncore_fw_get_counted(uncore, FORCEWAKE_ALL);
    uncore_mmio_debug* debug = uncore->debug;
    irq_lock_guard dlocked(&debug->lock);
    // Only the first suspension saves the setting; a second save would store the zero written here
    // and lose the original.
    if (debug->suspend_count++ == 0) {
        debug->saved_mmio_check = debug->unclaimed_mmio_check;
        debug->unclaimed_mmio_check = 0;
    }
}

void uncore_user_fw_put(intel_uncore_unit* uncore)
{
    irq_lock_guard locked(&uncore->lock);
    if (--uncore->user_fw_count)
        return;
    uncore_mmio_debug* debug = uncore->debug;
    bool check;
    {
        irq_lock_guard dlocked(&debug->lock);
        if (--debug->suspend_count == 0)
            debug->unclaimed_mmio_check = debug->saved_mmio_check;
        check = debug->suspend_count == 0;
    }
    // Checked before the forcewake put below, while the user's hold still keeps the domains awake.
    if (check && intel_uncore_check_unclaimed_now(uncore))
        dev_print_info(&uncore->dev->pdev->dev, "[drm] Invalid mmio detected during user access\n");
    if (uncore->funcs.fw_put)
        uncore_fw_put_counted(uncore, FORCEWAKE_ALL, false);
}

int uncore_pmic_bus_notifier(intel_uncore_unit* uncore, u32 event)
{
    if (event == MBI_PMIC_BUS_ACCESS_BEGIN) {
        // Raised only around the get, so that the runtime PM assertion in intel_uncore_fw_get
        // finds a reference; this does not itself wake the device.
        uncore->rpm->wakeref_count += rpm_wakelock_ref + 1;
        intel_uncore_fw_get(uncore, FORCEWAKE_ALL);
        uncore->rpm->wakeref_count -= rpm_wakelock_ref + 1;
    } else if (event == MBI_PMIC_BUS_ACCESS_END) {
        intel_uncore_fw_put(uncore, FORCEWAKE_ALL);
    }
    // The same result for every event, including those ignored here.
    return 1;
}

}  // namespace vmod
