// The pcode mailbox: transfers, the firmware's status codes, requests
// repeated until the firmware gives the wanted reply.
#include "drivers/gpu/drm/vyra/intel_pcode.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/cpu.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/ktime.h>
#include <vantu/mutex.h>

namespace vmod {

namespace {

constexpr u32 read_fast_us = 500;
constexpr u32 read_slow_ms = 20;
constexpr u32 retry_busy_ms = 50;

// Status codes and what they mean, per firmware generation.
struct pcode_status_row {
    u8 code;
    s8 err;
};

constexpr pcode_status_row gen6_status[] = {
    {0x0, 0},            // success
    {0x1, -ENXIO},       // illegal command
    {0x2, -EOVERFLOW},   // frequency too high
    {0x3, -ETIMEDOUT},   // timed out
    {0x10, -EOVERFLOW},  // frequency above the overclocking limit
    {0xff, -ENODEV},     // no such mailbox
};

constexpr pcode_status_row gen7_status[] = {
    {0x0, 0},            // success
    {0x1, -ENXIO},       // illegal command
    {0x2, -ETIMEDOUT},   // timed out
    {0x3, -EINVAL},      // illegal data
    {0x4, -ENXIO},       // illegal subcommand
    {0x6, -EBUSY},       // locked
    {0x10, -EOVERFLOW},  // frequency above the overclocking limit
    {0x11, -EACCES},     // rejected
};

template <usize N>
bool status_lookup(const pcode_status_row (&rows)[N], u32 code, int* err)
{
    for (const pcode_status_row& r : rows) {
        if (r.code == code) {
            *err = r.err;
            return true;
        }
    }
    return false;
}

// Caller holds sb_lock. -EAGAIN while a previous command still runs
// (nothing is written then), -ETIMEDOUT when this one did not finish in
// time.
int pcode_mailbox_rw(vyra_device* dev, u32 mbox, u32* val, u32* val1, u32 fast_us, u32 slow_ms, bool is_read)
{
    intel_uncore_unit* uncore = &dev->uncore;
    if (intel_uncore_read_fw(uncore, GEN6_PCODE_MAILBOX) & GEN6_PCODE_READY)
        return -EAGAIN;
    intel_uncore_write_fw(uncore, GEN6_PCODE_DATA, *val);
    intel_uncore_write_fw(uncore, GEN6_PCODE_DATA1, val1 ? *val1 : 0);
    intel_uncore_write_fw(uncore, GEN6_PCODE_MAILBOX, mbox | GEN6_PCODE_READY);
    u32 done = 0;
    if (intel_uncore_poll_reg_fw(uncore, GEN6_PCODE_MAILBOX, GEN6_PCODE_READY, 0, fast_us, slow_ms, &done))
        return -ETIMEDOUT;
    if (is_read) {
        *val = intel_uncore_read_fw(uncore, GEN6_PCODE_DATA);
        if (val1)
            *val1 = intel_uncore_read_fw(uncore, GEN6_PCODE_DATA1);
    }
    return pcode_status_to_errno(GRAPHICS_VER(dev), field_get(GEN6_PCODE_ERROR, done));
}

// Whether the request is settled: the transfer failed (*status holds its
// error) or the reply matched (*status 0).
bool pcode_try_request(vyra_device* dev, u32 mbox, u32 request, u32 reply_mask, u32 reply, int* status)
{
    u32 val = request;
    *status = pcode_mailbox_rw(dev, mbox, &val, nullptr, read_fast_us, 0, true);
    return *status || (val & reply_mask) == reply;
}

}  // namespace

int pcode_status_to_errno(u32 graphics_ver, u32 status)
{
    int err = 0;
    bool known = graphics_ver > 6 ? status_lookup(gen7_status, status, &err) : status_lookup(gen6_status, status, &err);
    if (known)
        return err;
    // An unknown code is still a failure: never report it as done.
    VYRA_MISSING_CASE("mbox & 0xFF", status);
    return -EIO;
}

int pcode_mbox_read(vyra_device* dev, u32 mbox, u32* value, u32* value2)
{
    int err;
    u32 val = *value, val1 = value2 ? *value2 : 0;
    {
        mutex_guard guard(&dev->sb_lock);
        err = pcode_mailbox_rw(dev, mbox, &val, value2 ? &val1 : nullptr, read_fast_us, read_slow_ms, true);
    }
    if (err) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER,
                         "warning: pcode (read from mbox %x) mailbox access failed for %ps: %d\n", mbox,
                         __builtin_return_address(0), err);
        return err;
    }
    *value = val;
    if (value2)
        *value2 = val1;
    return 0;
}

int pcode_mbox_write_timed(vyra_device* dev, u32 mbox, u32 value, u32 fast_us, u32 slow_ms)
{
    int err;
    {
        mutex_guard guard(&dev->sb_lock);
        err = pcode_mailbox_rw(dev, mbox, &value, nullptr, fast_us, slow_ms, false);
    }
    if (err)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER,
                         "warning: pcode (write of 0x%08x to mbox %x) mailbox access failed for %ps: %d\n", value,
                         mbox, __builtin_return_address(0), err);
    return err;
}

int pcode_request_with_retry(vyra_device* dev, u32 mbox, u32 request, u32 reply_mask, u32 reply, u32 base_ms)
{
    int status = 0;
    mutex_guard guard(&dev->sb_lock);
    if (pcode_try_request(dev, mbox, request, reply_mask, reply, &status))
        return status;

    u64 deadline = zuv_clock_raw_ns() + static_cast<u64>(base_ms) * NSEC_PER_MSEC;
    for (;;) {
        zuv_delay_us(10, 20);
        if (pcode_try_request(dev, mbox, request, reply_mask, reply, &status))
            return status;
        if (zuv_clock_raw_ns() >= deadline)
            break;
    }

    // The firmware may need the processor's attention to answer: ask again
    // without sleeping for a while.
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "PCODE timeout, retrying with preemption disabled\n");
    static bool warned;
    if (base_ms > 3 && !warned) {
        warned = true;
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "drm_WARN_ON_ONCE(timeout_base_ms > 3)\n");
    }
    deadline = zuv_clock_local_ns() + retry_busy_ms * NSEC_PER_MSEC;
    for (;;) {
        if (pcode_try_request(dev, mbox, request, reply_mask, reply, &status))
            return status;
        if (zuv_clock_local_ns() >= deadline)
            return -ETIMEDOUT;
        cpu_pause();
    }
}

int pcode_wait_uncore_init(vyra_device* dev)
{
    if (!INTEL_INFO(dev)->is_dgfx)
        return 0;
    int ret = pcode_request_with_retry(dev, DG1_PCODE_STATUS, 0, 1, 1, 180000);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "PCODE init status %d\n", ret);
    if (ret)
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Pcode did not report uncore initialization completion!\n");
    return ret;
}

}  // namespace vmod
