// Register access: the register window, the accessor families and the
// table that picks one per platform, unclaimed-access checks, polling,
// steered reads and the register-read request.
#include "drivers/gpu/drm/vyra/intel_uncore.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_reg.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>
#include <vantu/pci.h>

namespace vmod {

namespace {

constexpr u32 window_small = 512u << 10;  // graphics version 4 and below
constexpr u32 window_dgfx = 4u << 20;
constexpr u32 window = 2u << 20;

// A longer fast time-out is not shortened: busy_phase_wanted skips the busy phase altogether.
constexpr u32 poll_fast_limit_us = 20000;
constexpr u32 poll_step_first_us = 10;
constexpr u32 poll_step_last_doubling_us = 999;  // the step ends at 1280 us
constexpr u64 gt_fifo_timeout_ns = 10'000'000;
constexpr u32 split_read_tries = 3;

// The three runtime-PM checks, with one set of once-only flags for every
// accessor.
void assert_rpm(const intel_uncore_unit* u) { intel_rpm_assert_access(u->rpm); }

// Plain accesses of each width; 64 bits are two 32-bit loads, low first.
template <typename T>
T raw_read(const intel_uncore_unit* u, u32 off)
{
    // No lock, wake-up or check happens at this level; the accessor families add what their
    // hardware needs.
    const volatile u8* at = u->regs + off;
    if constexpr (sizeof(T) == 1)
        return cpu_mmio_read8(at);
    else if constexpr (sizeof(T) == 2)
        return cpu_mmio_read16(at);
    else if constexpr (sizeof(T) == 4)
        return cpu_mmio_read32(at);
    else
        return cpu_mmio_read32(at) | static_cast<u64>(cpu_mmio_read32(at + 4)) << 32;
}

template <typename T>
void raw_write(intel_uncore_unit* u, u32 off, T v)
{
    volatile u8* at = u->regs + off;
    // There is no 64-bit case: any width other than 8 or 16 bits ends in the 32-bit store, which
    // matches the widths the write families define.
    if constexpr (sizeof(T) == 1)
        cpu_mmio_write8(at, v);
    else if constexpr (sizeof(T) == 2)
        cpu_mmio_write16(at, v);
    else
        cpu_mmio_write32(at, v);
}

// ---------------------------------------------------------------------------
// Unclaimed accesses.

bool uncore_detect_unclaimed(intel_uncore_unit* u)
{
    // The sources are checked one after another without an early return, so one call clears the
    // findings of all of them.
    bool found = false;
    if (u->flags & UNCORE_HAS_FPGA_DBG_UNCLAIMED) {
        // Runs inside locked_access with the uncore lock already held, so only the accessors that
        // do not take it can be used here.
        u32 dbg = intel_uncore_read_fw(u, FPGA_DBG);
        if (dbg & FPGA_DBG_RM_NOCLAIM) {
            // A window that fell off the bus reads all ones everywhere.
            if (dbg == ~0u)
                dev_print_err(&u->dev->pdev->dev, "[drm] *ERROR* Lost access to MMIO BAR; all registers now read "
                                                  "back as 0xFFFFFFFF!\n");
            // Writing the bit back acknowledges the finding; otherwise the next check would report
            // it again against an unrelated register.
            intel_uncore_write_fw(u, FPGA_DBG, FPGA_DBG_RM_NOCLAIM);
            found = true;
        }
    }
    if (u->flags & UNCORE_HAS_DBG_UNCLAIMED) {
        u32 cer = intel_uncore_read_fw(u, CLAIM_ER);
        if (cer & (CLAIM_ER_OVERFLOW | CLAIM_ER_CTR.mask)) {
            intel_uncore_write_fw(u, CLAIM_ER, CLAIM_ER_CLR);
            found = true;
        }
    }
    if (u->flags & UNCORE_HAS_FIFO) {
        u32 fifodbg = intel_uncore_read_fw(u, GTFIFODBG);
        if (fifodbg) {
            drm_device_debug(&u->dev->drm, DRM_DBG_CAT_DRIVER, "GTFIFODBG = 0x08%x\n", fifodbg);
            // Writes back exactly the bits that were read, so an error that arrives in between is
            // kept for the next check.
            intel_uncore_write_fw(u, GTFIFODBG, fifodbg);
            found = true;
        }
    }
    return found;
}

// Debug lock held. Before an access a finding is only cleared, so that
// what the access itself causes is reported after it.
void uncore_check_unclaimed(intel_uncore_unit* u, u32 off, bool read, bool before)
{
    // While the count is non-zero, findings are neither reported nor cleared.
    if (u->debug->suspend_count)
        return;
    bool found = uncore_detect_unclaimed(u);
    if (before || !found)
        return;
    vyra_dev_warn(u->dev, VMOD_FILE_LABEL, __LINE__, "Unclaimed %s register 0x%x\n", read ? "read from" : "write to",
                  off);
    // Only as many reports as the parameter asked for.
    u->dev->params.mmio_debug--;
}

// The uncore lock for one access, with the unclaimed checks around it when
// the mmio_debug parameter asks for them.
class locked_access {
public:
    // The lock is taken in the initialiser of flags_, and members are initialised in declaration
    // order, so debug_ is read with the lock already held. Reordering the members would change
    // that.
    locked_access(intel_uncore_unit* u, u32 off, bool read)
        : u_(u), off_(off), read_(read), flags_(spin_lock_irqsave(&u->lock)), debug_(u->dev->params.mmio_debug != 0)
    {
        if (debug_) {
            // The debug lock nests inside the uncore lock; taking them the other way round
            // elsewhere could deadlock.
            spin_lock(&u_->debug->lock);
            uncore_check_unclaimed(u_, off_, read_, true);
        }
    }
    ~locked_access()
    {
        // Runs after the access, since the guard outlives it in the accessor's scope, and so
        // catches what that access caused.
        if (debug_) {
            uncore_check_unclaimed(u_, off_, read_, false);
            spin_unlock(&u_->debug->lock);
        }
        spin_unlock_irqrestore(&u_->lock, flags_);
    }
    // A copy would release the same lock twice.
    locked_access(const locked_access&) = delete;
    locked_access& operator=(const locked_access&) = delete;

private:
    intel_uncore_unit* u_;
    u32 off_;
    bool read_;
    u32 flags_;
    // Sampled once, so that the debug lock is released exactly when it was taken even if the
    // parameter changes during the access.
    bool debug_;
};

// Lock held: wakes what the access needs and is not awake yet; domains
// held by their release timer stay awake another period.
inline void wake_for_access(intel_uncore_unit* u, u32 domains)
{
    // Domains this device lacks are dropped, since they have no entry in fw_domain.
    domains &= u->fw_domains;
    // Each round handles the lowest set bit and then clears it: 0b101 visits domains 0 and 2.
    for (u32 held = domains & u->fw_domains_timed; held; held &= held - 1)
        u->fw_domain[__builtin_ctz(held)]->active = true;
    // Domains already awake need no request to the hardware, which keeps repeated accesses cheap.
    domains &= ~u->fw_domains_awake;
    if (domains)
        uncore_fw_auto_get(u, domains);
}

using domains_fn = u32 (*)(const intel_uncore_unit*, u32);

// ---------------------------------------------------------------------------
// The families.

template <typename T>
T vgpu_read(intel_uncore_unit* u, u32 off)
{
    // A virtual GPU takes neither lock nor forcewake here, and makes no runtime-PM check.
    return raw_read<T>(u, off);
}

template <typename T>
void vgpu_write(intel_uncore_unit* u, u32 off, T v)
{
    raw_write<T>(u, off, v);
}

template <typename T>
T gen2_read(intel_uncore_unit* u, u32 off)
{
    // These versions have no forcewake, so the reference check is all that precedes the access.
    assert_rpm(u);
    return raw_read<T>(u, off);
}

template <typename T>
void gen2_write(intel_uncore_unit* u, u32 off, T v)
{
    assert_rpm(u);
    raw_write<T>(u, off, v);
}

// Ironlake loses an access that follows another too closely unless a
// write to the ring's mode register goes between.
void gen5_dummy_write(intel_uncore_unit* u) { raw_write<u32>(u, vyra_reg_offset(RENDER_MI_MODE), 0); }

template <typename T>
T gen5_read(intel_uncore_unit* u, u32 off)
{
    assert_rpm(u);
    // Must stay directly before the real access, as it is what separates that access from the
    // previous one.
    gen5_dummy_write(u);
    return raw_read<T>(u, off);
}

template <typename T>
void gen5_write(intel_uncore_unit* u, u32 off, T v)
{
    assert_rpm(u);
    gen5_dummy_write(u);
    raw_write<T>(u, off, v);
}

template <typename T, domains_fn domains>
T fw_read(intel_uncore_unit* u, u32 off)
{
    assert_rpm(u);
    // The guard comes before the wake-up because wake_for_access needs the uncore lock. The value
    // is read before the guard is destroyed, so its closing check covers this read.
    locked_access locked(u, off, true);
    // The domain lookup is a template argument, so it is a direct call and doesn't go through the
    // device's function table.
    wake_for_access(u, domains(u, off));
    return raw_read<T>(u, off);
}

template <typename T, domains_fn domains>
void fw_write(intel_uncore_unit* u, u32 off, T v)
{
    assert_rpm(u);
    locked_access locked(u, off, false);
    // A shadowed register gives no domains, so the write goes out without waking anything.
    wake_for_access(u, domains(u, off));
    raw_write<T>(u, off, v);
}

// Gen 6/7 writes need no forcewake, only room in the GT FIFO.
template <typename T>
void gen6_write(intel_uncore_unit* u, u32 off, T v)
{
    assert_rpm(u);
    // The lock also guards fifo_count, which uncore_gt_fifo_wait reads and updates.
    locked_access locked(u, off, false);
    if (off < GT_RANGE_END)
        uncore_gt_fifo_wait(u);
    raw_write<T>(u, off, v);
}

}  // namespace

// ---------------------------------------------------------------------------
// The domains each family takes.

u32 uncore_gen6_read_fw_domains(const intel_uncore_unit*, u32 off)
{
    // These versions have one domain for the whole GT range; registers above it need none.
    return off < GT_RANGE_END ? FORCEWAKE_RENDER : 0;
}

u32 uncore_fwtable_read_fw_domains(const intel_uncore_unit* u, u32 off)
{
    return off < GT_RANGE_END ? uncore_fw_range_lookup(u, off) : 0;
}

// Unlike the fwtable family there is no cut-off at GT_RANGE_END; the range table alone decides for
// any offset.
u32 uncore_gen11fw_read_fw_domains(const intel_uncore_unit* u, u32 off) { return uncore_fw_range_lookup(u, off); }

// Names the render domain for any offset although gen6_write itself takes none. The answer is for
// callers of intel_uncore_fw_domains_for_reg, which hold forcewake themselves and bypass that
// accessor.
u32 uncore_gen6_write_fw_domains(const intel_uncore_unit*, u32) { return FORCEWAKE_RENDER; }

u32 uncore_gen8_write_fw_domains(const intel_uncore_unit*, u32 off)
{
    // A shadowed register can be written while the GT sleeps, so waking it would only cost time.
    // Reads have no such exception.
    return off < GT_RANGE_END && !uncore_is_shadowed_gen8(off) ? FORCEWAKE_RENDER : 0;
}

u32 uncore_fwtable_write_fw_domains(const intel_uncore_unit* u, u32 off)
{
    return off < GT_RANGE_END && !uncore_is_shadowed_gen8(off) ? uncore_fw_range_lookup(u, off) : 0;
}

u32 uncore_gen11fw_write_fw_domains(const intel_uncore_unit* u, u32 off)
{
    // Each later generation tests its own list of shadowed registers; using another's could lose a
    // write to a sleeping domain.
    return uncore_is_shadowed_gen11(off) ? 0 : uncore_fw_range_lookup(u, off);
}

u32 uncore_gen12fw_write_fw_domains(const intel_uncore_unit* u, u32 off)
{
    return uncore_is_shadowed_gen12(off) ? 0 : uncore_fw_range_lookup(u, off);
}

u32 uncore_xehpfw_write_fw_domains(const intel_uncore_unit* u, u32 off)
{
    return uncore_is_shadowed_dg2(off) ? 0 : uncore_fw_range_lookup(u, off);
}

// The named members of each family.
#define VYRA_DEFINE_READS(x, impl, ...)                                                                          \
    u8 uncore_##x##_read8(intel_uncore_unit* u, u32 off) { return impl<u8 __VA_OPT__(, ) __VA_ARGS__>(u, off); }    \
    u16 uncore_##x##_read16(intel_uncore_unit* u, u32 off) { return impl<u16 __VA_OPT__(, ) __VA_ARGS__>(u, off); } \
    u32 uncore_##x##_read32(intel_uncore_unit* u, u32 off) { return impl<u32 __VA_OPT__(, ) __VA_ARGS__>(u, off); } \
    u64 uncore_##x##_read64(intel_uncore_unit* u, u32 off) { return impl<u64 __VA_OPT__(, ) __VA_ARGS__>(u, off); }
// No 64-bit write is generated, in line with raw_write, which has no 64-bit form.
#define VYRA_DEFINE_WRITES(x, impl, ...)                                       \
    void uncore_##x##_write8(intel_uncore_unit* u, u32 off, u8 v)              \
    {                                                                           \
        impl<u8 __VA_OPT__(, ) __VA_ARGS__>(u, off, v);                         \
    }                                                                           \
    void uncore_##x##_write16(intel_uncore_unit* u, u32 off, u16 v)            \
    {                                                                           \
        impl<u16 __VA_OPT__(, ) __VA_ARGS__>(u, off, v);                        \
    }                                                                           \
    void uncore_##x##_write32(intel_uncore_unit* u, u32 off, u32 v)            \
    {                                                                           \
        impl<u32 __VA_OPT__(, ) __VA_ARGS__>(u, off, v);                        \
    }

// Each line turns a template into plain named functions, whose addresses the accessor table below
// can hold. The optional last argument is the domain lookup passed to fw_read or fw_write.
VYRA_DEFINE_READS(vgpu, vgpu_read)
VYRA_DEFINE_READS(gen2, gen2_read)
VYRA_DEFINE_READS(gen5, gen5_read)
VYRA_DEFINE_READS(gen6, fw_read, uncore_gen6_read_fw_domains)
VYRA_DEFINE_READS(fwtable, fw_read, uncore_fwtable_read_fw_domains)
VYRA_DEFINE_READS(gen11fw, fw_read, uncore_gen11fw_read_fw_domains)
VYRA_DEFINE_WRITES(vgpu, vgpu_write)
VYRA_DEFINE_WRITES(gen2, gen2_write)
VYRA_DEFINE_WRITES(gen5, gen5_write)
VYRA_DEFINE_WRITES(gen6, gen6_write)
VYRA_DEFINE_WRITES(gen8, fw_write, uncore_gen8_write_fw_domains)
VYRA_DEFINE_WRITES(fwtable, fw_write, uncore_fwtable_write_fw_domains)
VYRA_DEFINE_WRITES(gen11fw, fw_write, uncore_gen11fw_write_fw_domains)
VYRA_DEFINE_WRITES(gen12fw, fw_write, uncore_gen12fw_write_fw_domains)
VYRA_DEFINE_WRITES(xehpfw, fw_write, uncore_xehpfw_write_fw_domains)
#undef VYRA_DEFINE_READS
#undef VYRA_DEFINE_WRITES

// ---------------------------------------------------------------------------
// The accessor table by platform: the first matching row wins.

namespace {

// These expand to bare lists that fill uncore_access_ops by position, so their order must match
// the order of its members.
#define VYRA_READS(x) uncore_##x##_read8, uncore_##x##_read16, uncore_##x##_read32, uncore_##x##_read64
#define VYRA_WRITES(x) uncore_##x##_write8, uncore_##x##_write16, uncore_##x##_write32

// One candidate set of accessors with the conditions for choosing it; both version bounds are
// inclusive.
struct accessor_row {
    bool vgpu;                // only when running as a virtual GPU
    intel_platform platform;  // 0: any
    u32 ver_min, ver_max;     // graphics version and release, IP_VER
    uncore_access_ops ops;
    const intel_forcewake_table* ranges;
};

constexpr u32 any_ver_max = IP_VER(255, 255);
constexpr auto NO_PLATFORM = INTEL_PLATFORM_UNINITIALIZED;

// Order matters where rows overlap. The virtual GPU row comes first because it accepts any
// version, and CHERRYVIEW and VALLEYVIEW precede the version 8 and 6 to 7 rows, which would
// otherwise take them and leave them without a range table. Rows with null forcewake functions
// belong to devices that never get the forcewake flag.
const accessor_row accessor_rows[] = {
    {true, NO_PLATFORM, 0, any_ver_max, {nullptr, nullptr, nullptr, nullptr, VYRA_READS(vgpu), VYRA_WRITES(vgpu)}, nullptr},
    {false, NO_PLATFORM, IP_VER(5, 0), IP_VER(5, 255),
     {nullptr, nullptr, nullptr, nullptr, VYRA_READS(gen5), VYRA_WRITES(gen5)}, nullptr},
    {false, NO_PLATFORM, IP_VER(2, 0), IP_VER(4, 255),
     {nullptr, nullptr, nullptr, nullptr, VYRA_READS(gen2), VYRA_WRITES(gen2)}, nullptr},
    {false, NO_PLATFORM, IP_VER(12, 55), any_ver_max,
     {uncore_fw_get_with_ack_fallback, uncore_fw_put_domains, uncore_gen11fw_read_fw_domains,
      uncore_xehpfw_write_fw_domains, VYRA_READS(gen11fw), VYRA_WRITES(xehpfw)},
     &dg2_fw_ranges},
    {false, NO_PLATFORM, IP_VER(12, 50), IP_VER(12, 54),
     {uncore_fw_get_with_ack_fallback, uncore_fw_put_domains, uncore_gen11fw_read_fw_domains,
      uncore_xehpfw_write_fw_domains, VYRA_READS(gen11fw), VYRA_WRITES(xehpfw)},
     &xehp_fw_ranges},
    {false, NO_PLATFORM, IP_VER(12, 0), IP_VER(12, 49),
     {uncore_fw_get_with_ack_fallback, uncore_fw_put_domains, uncore_gen12fw_read_fw_domains,
      uncore_gen12fw_write_fw_domains, VYRA_READS(gen12fw), VYRA_WRITES(gen12fw)},
     &gen12_fw_ranges},
    {false, NO_PLATFORM, IP_VER(11, 0), IP_VER(11, 255),
     {uncore_fw_get_with_ack_fallback, uncore_fw_put_domains, uncore_gen11fw_read_fw_domains,
      uncore_gen11fw_write_fw_domains, VYRA_READS(gen11fw), VYRA_WRITES(gen11fw)},
     &gen11_fw_ranges},
    {false, NO_PLATFORM, IP_VER(9, 0), IP_VER(10, 255),
     {uncore_fw_get_with_ack_fallback, uncore_fw_put_domains, uncore_fwtable_read_fw_domains,
      uncore_fwtable_write_fw_domains, VYRA_READS(fwtable), VYRA_WRITES(fwtable)},
     &gen9_fw_ranges},
    {false, INTEL_CHERRYVIEW, 0, any_ver_max,
     {uncore_fw_get_plain, uncore_fw_put_domains, uncore_fwtable_read_fw_domains, uncore_fwtable_write_fw_domains,
      VYRA_READS(fwtable), VYRA_WRITES(fwtable)},
     &chv_fw_ranges},
    {false, NO_PLATFORM, IP_VER(8, 0), IP_VER(8, 255),
     {uncore_fw_get_thread_wait, uncore_fw_put_domains, uncore_gen6_read_fw_domains, uncore_gen8_write_fw_domains,
      VYRA_READS(gen6), VYRA_WRITES(gen8)},
     nullptr},
    {false, INTEL_VALLEYVIEW, 0, any_ver_max,
     {uncore_fw_get_plain, uncore_fw_put_domains, uncore_fwtable_read_fw_domains, uncore_gen6_write_fw_domains,
      VYRA_READS(fwtable), VYRA_WRITES(gen6)},
     &vlv_fw_ranges},
    {false, NO_PLATFORM, IP_VER(6, 0), IP_VER(7, 255),
     {uncore_fw_get_thread_wait, uncore_fw_put_domains, uncore_gen6_read_fw_domains, uncore_gen6_write_fw_domains,
      VYRA_READS(gen6), VYRA_WRITES(gen6)},
     nullptr},
};
#undef VYRA_READS
#undef VYRA_WRITES

const accessor_row* pick_accessors(const vyra_device* dev)
{
    bool vgpu = vyra_running_as_vgpu(dev);
    u32 ver = GRAPHICS_VER_FULL(dev);
    for (const accessor_row& row : accessor_rows) {
        // Only this direction is tested: a virtual GPU needs no exclusion from the other rows, as
        // it has already matched the first.
        if (row.vgpu && !vgpu)
            continue;
        if (row.platform != NO_PLATFORM && row.platform != dev->__info.platform)
            continue;
        // Version 12.10 is below the 12.55 and 12.50 rows and lands in the one for 12.0 to 12.49.
        if (ver < row.ver_min || ver > row.ver_max)
            continue;
        return &row;
    }
    // Reached for versions below 2.0; intel_uncore_mmio_setup then warns and fails with -ENODEV.
    return nullptr;
}

void install_accessors(intel_uncore_unit* u, const accessor_row* row)
{
    // The operations are copied into the unit, while the range rows stay shared with the static
    // table.
    u->funcs = row->ops;
    u->fw_ranges = row->ranges ? row->ranges->rows : nullptr;
    u->fw_range_count = row->ranges ? row->ranges->count : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up.

void intel_uncore_bind_device(intel_uncore_unit* uncore, vyra_device* dev)
{
    // Must come before intel_uncore_mmio_setup, which finds the PCI device through this pointer.
    // The debug state belongs to the device, so units bound to one device share its lock and
    // counters.
    uncore->dev = dev;
    uncore->rpm = &dev->runtime_pm;
    uncore->debug = &dev->mmio_debug;
}

// Allows a single one-shot report; intel_uncore_oneshot_unclaimed_check uses it up.
void uncore_mmio_debug_setup(uncore_mmio_debug* debug) { debug->unclaimed_mmio_check = 1; }

int intel_uncore_mmio_setup(intel_uncore_unit* uncore)
{
    vyra_device* dev = uncore->dev;
    const u32 ver = GRAPHICS_VER(dev);
    const u32 bar = ver == 2 ? 1 : 0;
    // The version is tested first: 4 and below map 512 KiB, later discrete parts 4 MiB and the
    // rest 2 MiB.
    const u32 size = ver <= 4 ? window_small : dev->__info.is_dgfx ? window_dgfx : window;
    int ret;

    uncore->regs = static_cast<volatile u8*>(pci_bar_map(dev->pdev, bar, size));
    if (!uncore->regs) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* failed to map registers\n");
        return -EIO;
    }

    // No accessors are installed yet, so this has to be a direct read. Without the bit the
    // firmware has not set up local memory, and the probe stops here.
    if (dev->__info.is_dgfx && !(intel_uncore_read_fw(uncore, GU_CNTL) & LMEM_INIT)) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* LMEM not initialized by firmware\n");
        ret = -ENODEV;
        goto err_unmap;
    }

    // Declared without an initialiser on purpose: the goto above jumps over this line, which C++
    // forbids for an initialised variable.
    const accessor_row* row;
    row = pick_accessors(dev);
    if (WARN_ON(!row)) {
        ret = -ENODEV;
        goto err_unmap;
    }
    // Version 5 and below and virtual GPUs skip forcewake; their rows hold null forcewake
    // functions, so the flag must stay clear.
    if (ver > 5 && !vyra_running_as_vgpu(dev)) {
        uncore->flags |= UNCORE_HAS_FORCEWAKE;
        ret = intel_uncore_fw_domains_init(uncore);
        if (ret)
            goto err_domains;
        vyra_warn_on(dev, uncore->fw_domains == 0, "drm_WARN_ON(!ret && uncore->fw_domains == 0)");
        // Nothing is to be restored at probe, hence the 0. The accessors are installed only
        // afterwards, so none can wake a domain before this is done.
        intel_uncore_fw_sanitize(uncore, 0);
        install_accessors(uncore, row);
        uncore->pmic_notifier = uncore_pmic_bus_notifier;
    } else {
        install_accessors(uncore, row);
    }

    // These flags tell uncore_detect_unclaimed which debug registers exist, so they must be set
    // before the first check below.
    if (dev->__info.display.has_fpga_dbg)
        uncore->flags |= UNCORE_HAS_FPGA_DBG_UNCLAIMED;
    if (IS_VLV_OR_CHV(dev))
        uncore->flags |= UNCORE_HAS_DBG_UNCLAIMED;
    if (ver == 6 || ver == 7)
        uncore->flags |= UNCORE_HAS_FIFO;

    // Clears findings left from before the driver took over, which would otherwise be blamed on
    // its first checked access.
    if (intel_uncore_check_unclaimed_now(uncore))
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "unclaimed mmio detected on uncore init, clearing\n");
    return 0;

// The labels undo the steps in reverse and fall through: a domain failure removes the domains
// already made and then unmaps the window too.
err_domains:
    uncore_fw_domains_remove_all(uncore);
err_unmap:
    pci_dev_iounmap(dev->pdev, const_cast<u8*>(uncore->regs));
    // A null window keeps intel_uncore_mmio_teardown from unmapping it a second time.
    uncore->regs = nullptr;
    return ret;
}

void intel_uncore_mmio_teardown(intel_uncore_unit* uncore)
{
    // Forcewake is dealt with first, while the register window is still mapped.
    if (intel_uncore_has_forcewake(uncore)) {
        intel_uncore_fw_reset_all(uncore);
        uncore_fw_domains_remove_all(uncore);
    }
    if (uncore->regs)
        pci_dev_iounmap(uncore->dev->pdev, const_cast<u8*>(uncore->regs));
    uncore->regs = nullptr;
}

void intel_uncore_resume_restore(intel_uncore_unit* uncore)
{
    if (intel_uncore_check_unclaimed_now(uncore))
        drm_device_debug(&uncore->dev->drm, DRM_DBG_CAT_DRIVER, "unclaimed mmio detected on resume, clearing\n");
    if (intel_uncore_has_forcewake(uncore)) {
        // Hands over the domains noted for restoring, then clears the note so that a later resume
        // does not restore them again.
        intel_uncore_fw_sanitize(uncore, uncore->fw_domains_to_restore);
        uncore->fw_domains_to_restore = 0;
    }
}

// ---------------------------------------------------------------------------
// Unclaimed accesses.

bool intel_uncore_check_unclaimed_now(intel_uncore_unit* uncore)
{
    irq_lock_guard locked(&uncore->debug->lock);
    // Returns false while checks are suspended, which means "not looked", not "nothing found".
    if (uncore->debug->suspend_count)
        return false;
    return uncore_detect_unclaimed(uncore);
}

bool intel_uncore_oneshot_unclaimed_check(intel_uncore_unit* uncore)
{
    uncore_mmio_debug* debug = uncore->debug;
    irq_lock_guard locked(&debug->lock);
    // The detection stands last because it clears what it finds; once the budget is spent or
    // checks are suspended, the registers are left untouched.
    if (debug->unclaimed_mmio_check <= 0 || debug->suspend_count || !uncore_detect_unclaimed(uncore))
        return false;
    vyra_device* dev = uncore->dev;
    if (!dev->params.mmio_debug) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER,
                         "Unclaimed register detected, enabling oneshot unclaimed register reporting. "
                         "Please use vyra.mmio_debug=N for more information.\n");
        // This check knows only that some access went unclaimed. Setting the parameter to 1 makes
        // locked_access watch the following ones and name the next offender, which counts it back
        // to 0.
        dev->params.mmio_debug = 1;
    }
    // The budget starts at 1, so after one finding later calls return false at once.
    debug->unclaimed_mmio_check--;
    return true;
}

// ---------------------------------------------------------------------------
// The GT FIFO.

void uncore_gt_fifo_wait(intel_uncore_unit* uncore)
{
    auto free_entries = [uncore] { return field_get(GT_FIFO_FREE_ENTRIES, intel_uncore_read_fw(uncore, GTFIFOCTL)); };
    // VALLEYVIEW shares the FIFO with the hardware: the count is stale at once.
    u32 n = IS_PLATFORM(uncore->dev, INTEL_VALLEYVIEW) ? free_entries() : uncore->fifo_count;
    // The cached count spares a register read per write; the hardware is asked again only when the
    // count falls to the reserve.
    if (n <= GT_FIFO_NUM_RESERVED_ENTRIES) {
        u64 start = zuv_clock_local_ns();
        for (;;) {
            // The time is taken before the count, so a delay between the two can't cause a
            // time-out without a fresh look at the FIFO.
            u64 now = zuv_clock_local_ns();
            n = free_entries();
            if (n > GT_FIFO_NUM_RESERVED_ENTRIES)
                break;
            // On a time-out fifo_count is left unchanged, and since nothing is returned,
            // gen6_write goes on with its write.
            if (now - start >= gt_fifo_timeout_ns) {
                drm_device_debug(&uncore->dev->drm, DRM_DBG_CAT_DRIVER, "GT_FIFO timeout, entries: %u\n", n);
                return;
            }
            cpu_pause();
        }
    }
    // Accounts for the entry the coming write will use: with 40 free, 39 are stored.
    uncore->fifo_count = n - 1;
}

// ---------------------------------------------------------------------------
// Domains, polling, steering.

u32 intel_uncore_fw_domains_for_reg(intel_uncore_unit* uncore, vyra_reg reg, u32 ops)
{
    const u32 offset = vyra_reg_offset(reg);
    vyra_warn_on(uncore->dev, !ops, "drm_WARN_ON(!op)");
    // Must return before the calls below, since devices without forcewake have null domain
    // functions.
    if (!intel_uncore_has_forcewake(uncore))
        return 0;
    u32 domains = 0;
    if (ops & FW_REG_READ)
        domains = uncore->funcs.read_fw_domains(uncore, offset);
    if (ops & FW_REG_WRITE)
        domains |= uncore->funcs.write_fw_domains(uncore, offset);
    // Only a warning: the domains are still returned, including any the device lacks.
    vyra_warn_on(uncore->dev, domains & ~uncore->fw_domains, "drm_WARN_ON(fw_domains & ~uncore->fw_domains)");
    return domains;
}

namespace {

// Reads until the value matches; first busy, then sleeping with a step of
// 10 us that doubles while it is below 1 ms. `read` gives the value.
template <typename Read>
int poll_busy(Read read, u32 mask, u32 value, u32 fast_us, u32* last)
{
    // Widened before multiplying, as microseconds times 1000 can overflow 32 bits from about 4.3
    // seconds on.
    const u64 limit = static_cast<u64>(fast_us) * 1000;
    const u64 start = zuv_clock_local_ns();
    for (;;) {
        u64 now = zuv_clock_local_ns();
        *last = read();
        // The match is tested before the time, so a value that arrives in the last read still
        // counts as success.
        if ((*last & mask) == value)
            return 0;
        if (now - start >= limit)
            return -ETIMEDOUT;
        cpu_pause();
    }
}

template <typename Read>
int poll_sleeping(Read read, u32 mask, u32 value, u32 slow_ms, u32* last)
{
    const u64 deadline = zuv_clock_raw_ns() + static_cast<u64>(slow_ms) * 1'000'000;
    u32 step = poll_step_first_us;
    for (;;) {
        // Decided before the read, so after a long sleep past the deadline the register is still
        // read once more before giving up.
        bool expired = zuv_clock_raw_ns() > deadline;
        *last = read();
        if ((*last & mask) == value)
            return 0;
        if (expired)
            return -ETIMEDOUT;
        // Sleeps between one and two steps: 10 to 20 us first, then 20 to 40, up to 1280 to 2560.
        zuv_delay_us(step, step * 2);
        if (step <= poll_step_last_doubling_us)
            step <<= 1;
    }
}

bool busy_phase_wanted(u32 fast_us) { return fast_us && fast_us <= poll_fast_limit_us; }

}  // namespace

int intel_uncore_poll_reg_fw(intel_uncore_unit* uncore, vyra_reg reg, u32 mask, u32 value, u32 fast_us, u32 slow_ms,
                             u32* out)
{
    auto read = [uncore, reg] { return intel_uncore_read_fw(uncore, reg); };
    // If neither phase runs, the register is never read: the result is -ETIMEDOUT and *out becomes
    // 0.
    u32 last = 0;
    int ret = -ETIMEDOUT;
    if (busy_phase_wanted(fast_us))
        ret = poll_busy(read, mask, value, fast_us, &last);
    // A non-zero slow time sleeps, so callers holding a spinlock or running with interrupts off
    // must pass 0.
    if (ret && slow_ms)
        ret = poll_sleeping(read, mask, value, slow_ms, &last);
    if (out)
        *out = last;
    return ret;
}

int intel_uncore_poll_reg(intel_uncore_unit* uncore, vyra_reg reg, u32 mask, u32 value, u32 fast_us, u32 slow_ms,
                          u32* out)
{
    u32 domains = intel_uncore_fw_domains_for_reg(uncore, reg, FW_REG_READ);
    u32 last = 0;
    int ret;
    {
        irq_lock_guard locked(&uncore->lock);
        // The direct reads in the loop do not wake anything themselves, so the domains are held
        // for the whole busy phase.
        intel_uncore_fw_get_nolock(uncore, domains);
        // The slow time is 0 because the spinlock is held here; the sleeping phase follows once it
        // is released.
        ret = intel_uncore_poll_reg_fw(uncore, reg, mask, value, fast_us, 0, &last);
        intel_uncore_fw_put_nolock(uncore, domains);
    }
    // Sleeping reads take forcewake by themselves.
    if (ret && slow_ms)
        ret = poll_sleeping([uncore, reg] { return intel_uncore_read(uncore, reg); }, mask, value, slow_ms, &last);
    if (out)
        *out = last;
    return ret;
}

// The caller must hold the uncore lock and the forcewake domains of both reg and the selector, as
// intel_uncore_read_steered does.
u32 intel_uncore_read_steered_fw(intel_uncore_unit* uncore, vyra_reg reg, u32 slice, u32 subslice)
{
    u32 mask, steer;
    if (GRAPHICS_VER(uncore->dev) >= 11) {
        mask = GEN11_MCR_SLICE.mask | GEN11_MCR_SUBSLICE.mask;
        steer = field_prep(GEN11_MCR_SLICE, slice) | field_prep(GEN11_MCR_SUBSLICE, subslice);
    } else {
        mask = GEN8_MCR_SLICE.mask | GEN8_MCR_SUBSLICE.mask;
        steer = field_prep(GEN8_MCR_SLICE, slice) | field_prep(GEN8_MCR_SUBSLICE, subslice);
    }
    u32 old = intel_uncore_read_fw(uncore, GEN8_MCR_SELECTOR);
    // Only the slice and subslice fields change: with a mask of 0xf0, an old value of 0xab and a
    // steer of 0x30, the selector becomes 0x3b.
    u32 mcr = (old & ~mask) | steer;
    intel_uncore_write_fw(uncore, GEN8_MCR_SELECTOR, mcr);
    u32 value = intel_uncore_read_fw(uncore, reg);
    // Restores the previous steering, which works out to the old value; other code relies on the
    // selector staying as it was set.
    intel_uncore_write_fw(uncore, GEN8_MCR_SELECTOR, (mcr & ~mask) | (old & mask));
    return value;
}

u32 intel_uncore_read_steered(intel_uncore_unit* uncore, vyra_reg reg, u32 slice, u32 subslice)
{
    // Covers the target's read as well as the selector's read and writes, since the two registers
    // may lie in different domains.
    u32 domains = intel_uncore_fw_domains_for_reg(uncore, reg, FW_REG_READ) |
                  intel_uncore_fw_domains_for_reg(uncore, GEN8_MCR_SELECTOR, FW_REG_READ | FW_REG_WRITE);
    // Held from the selector write to its restoration; otherwise another steered read could
    // redirect this one to the wrong unit.
    irq_lock_guard locked(&uncore->lock);
    intel_uncore_fw_get_nolock(uncore, domains);
    u32 value = intel_uncore_read_steered_fw(uncore, reg, slice, subslice);
    intel_uncore_fw_put_nolock(uncore, domains);
    return value;
}

// ---------------------------------------------------------------------------
// The register-read request.

u64 intel_uncore_read64_2x32(intel_uncore_unit* uncore, vyra_reg lower, vyra_reg upper)
{
    u32 high = intel_uncore_read(uncore, upper);
    u32 low = 0;
    // A carry between the two halves shows as a changed high half.
    for (u32 i = 0; i < split_read_tries; i++) {
        // If high is 1 and the low half wraps before it is read, high then reads 2 and the pair is
        // rejected; the next round reads low again and finds 2 unchanged.
        u32 old_high = high;
        low = intel_uncore_read(uncore, lower);
        high = intel_uncore_read(uncore, upper);
        if (high == old_high)
            break;
    }
    // After three rounds the last pair is returned even if the high half was still changing.
    return static_cast<u64>(high) << 32 | low;
}

int vyra_reg_read_ioctl(drm_dev* drm, void* data, drm_file_priv*)
{
    constexpr u64 flag_bits = 7;
    vyra_device* dev = to_vyra_device(drm);
    auto* reg = static_cast<vyra_reg_read*>(data);
    // The low three bits of the offset carry flags, so they are split off before it is compared
    // with the register.
    const u64 flags = reg->offset & flag_bits;
    const u32 ver = GRAPHICS_VER(dev);

    // Only the render timestamp is readable, on graphics versions 4 to 12.
    if (ver < 4 || ver > 12 || (reg->offset & ~flag_bits) != vyra_reg_offset(RENDER_RING_TIMESTAMP))
        return -EINVAL;
    // Unknown flag bits are refused, so user space can't come to depend on their being ignored.
    if (flags & ~VYRA_REG_READ_8B_WA)
        return -EINVAL;

    intel_uncore_unit* uncore = &dev->uncore;
    // The macro is a loop that drops the reference in its step expression. A return, break or goto
    // out of the body would skip that and leak the reference, so the function returns after it.
    with_intel_rpm(&dev->runtime_pm)
    {
        if (flags & VYRA_REG_READ_8B_WA)
            reg->val = intel_uncore_read64_2x32(uncore, RENDER_RING_TIMESTAMP, RENDER_RING_TIMESTAMP_UDW);
        else
            reg->val = intel_uncore_read64(uncore, RENDER_RING_TIMESTAMP);
    }
    return 0;
}

}  // namespace vmod
