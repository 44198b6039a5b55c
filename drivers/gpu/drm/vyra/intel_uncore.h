// Register access: the mapped register window and the accessor table the
// platform chose at probe.
//
// Every register access of the driver is one indirect call through
// uncore->funcs. The accessors of platforms with forcewake work out, per
// register, which power domains must be awake, wake the ones that are not
// and keep them awake for a while after (automatic forcewake); the oldest
// platforms instead order writes through the GT FIFO or add a dummy write.
// No accessor fails. Callers name registers by their typed constants
// (vyra_reg_types.h); the table's slots take byte offsets into the window.
#pragma once

#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/cpu.h>
#include <vantu/hrtimer.h>
#include <vantu/spinlock.h>
#include <vantu/types.h>

namespace vmod {

struct vyra_device;
struct intel_uncore_unit;
struct drm_dev;
struct drm_file_priv;

// ---------------------------------------------------------------------------
// Forcewake domains.

enum forcewake_domain_id : u32 {
    FW_DOMAIN_ID_RENDER = 0,
    FW_DOMAIN_ID_BLITTER,
    FW_DOMAIN_ID_MEDIA,
    FW_DOMAIN_ID_MEDIA_VDBOX0,
    FW_DOMAIN_ID_MEDIA_VDBOX7 = FW_DOMAIN_ID_MEDIA_VDBOX0 + 7,
    FW_DOMAIN_ID_MEDIA_VEBOX0,
    FW_DOMAIN_ID_MEDIA_VEBOX3 = FW_DOMAIN_ID_MEDIA_VEBOX0 + 3,
    FW_DOMAIN_ID_COUNT,
};

inline constexpr u32 FORCEWAKE_RENDER = 1u << FW_DOMAIN_ID_RENDER;
inline constexpr u32 FORCEWAKE_BLITTER = 1u << FW_DOMAIN_ID_BLITTER;
inline constexpr u32 FORCEWAKE_MEDIA = 1u << FW_DOMAIN_ID_MEDIA;
constexpr u32 FORCEWAKE_MEDIA_VDBOX(u32 n) { return 1u << (FW_DOMAIN_ID_MEDIA_VDBOX0 + n); }
constexpr u32 FORCEWAKE_MEDIA_VEBOX(u32 n) { return 1u << (FW_DOMAIN_ID_MEDIA_VEBOX0 + n); }
inline constexpr u32 FORCEWAKE_ALL = (1u << FW_DOMAIN_ID_COUNT) - 1;

// One domain's state (allocated zeroed, owned by the uncore).
struct uncore_fw_domain {
    intel_uncore_unit* uncore;
    forcewake_domain_id id;
    u32 mask;
    u32 wake_count;
    bool active;  // used again since the release timer was armed
    hrtimer timer;
    volatile u32* reg_set;
    volatile u32* reg_ack;
};

// A row of a platform's range table: registers start to end (inclusive)
// need these domains (0: none). Rows are sorted and do not overlap.
struct intel_forcewake_range {
    u32 start;
    u32 end;
    u32 domains;
};

// ---------------------------------------------------------------------------
// The accessor table.

struct uncore_access_ops {
    void (*fw_get)(intel_uncore_unit* uncore, u32 domains);
    void (*fw_put)(intel_uncore_unit* uncore, u32 domains);
    u32 (*read_fw_domains)(const intel_uncore_unit* uncore, u32 offset);
    u32 (*write_fw_domains)(const intel_uncore_unit* uncore, u32 offset);
    u8 (*read8)(intel_uncore_unit* uncore, u32 offset);
    u16 (*read16)(intel_uncore_unit* uncore, u32 offset);
    u32 (*read32)(intel_uncore_unit* uncore, u32 offset);
    u64 (*read64)(intel_uncore_unit* uncore, u32 offset);
    void (*write8)(intel_uncore_unit* uncore, u32 offset, u8 value);
    void (*write16)(intel_uncore_unit* uncore, u32 offset, u16 value);
    void (*write32)(intel_uncore_unit* uncore, u32 offset, u32 value);
};

// The one-shot unclaimed-access checks; guarded like the uncore.
struct uncore_mmio_debug {
    s32 unclaimed_mmio_check;  // checks left; 1 at probe
    s32 saved_mmio_check;      // kept while checks are suspended
    u32 suspend_count;         // checks are skipped while not 0
    [[no_unique_address]] spinlock lock;
};

// flags
inline constexpr u32 UNCORE_HAS_FORCEWAKE = 1u << 0;
inline constexpr u32 UNCORE_HAS_FPGA_DBG_UNCLAIMED = 1u << 1;
inline constexpr u32 UNCORE_HAS_DBG_UNCLAIMED = 1u << 2;  // the VALLEYVIEW/CHERRYVIEW claim register
inline constexpr u32 UNCORE_HAS_FIFO = 1u << 3;

// Events of the PMIC bus notifier.
inline constexpr u32 MBI_PMIC_BUS_ACCESS_BEGIN = 1;
inline constexpr u32 MBI_PMIC_BUS_ACCESS_END = 2;

struct intel_uncore_unit {
    volatile u8* regs;
    vyra_device* dev;
    runtime_pm_record* rpm;
    u32 flags;
    const intel_forcewake_range* fw_ranges;
    u32 fw_range_count;
    int (*pmic_notifier)(intel_uncore_unit* uncore, u32 event);
    uncore_access_ops funcs;
    u32 fifo_count;  // free GT FIFO entries, as last seen
    u32 fw_domains;  // domains this device has
    u32 fw_domains_awake;
    u32 fw_domains_timed;
    u32 fw_domains_to_restore;
    uncore_fw_domain* fw_domain[FW_DOMAIN_ID_COUNT];
    u32 user_fw_count;
    uncore_mmio_debug* debug;
    [[no_unique_address]] spinlock lock;  // interrupt-off; the debug lock nests inside
};

inline bool intel_uncore_has_forcewake(const intel_uncore_unit* uncore) { return uncore->flags & UNCORE_HAS_FORCEWAKE; }

// ---------------------------------------------------------------------------
// Set-up.

void intel_uncore_bind_device(intel_uncore_unit* uncore, vyra_device* dev);
void uncore_mmio_debug_setup(uncore_mmio_debug* debug);
// Maps the window, builds the forcewake domains and fills the accessor
// table: 0, -EIO when the window cannot be mapped, -ENODEV for a discrete
// part whose firmware left local memory uninitialised, or a domain's error.
[[nodiscard]] int intel_uncore_mmio_setup(intel_uncore_unit* uncore);
void intel_uncore_mmio_teardown(intel_uncore_unit* uncore);
// Early resume: one unclaimed check, then the domains awake at suspend.
void intel_uncore_resume_restore(intel_uncore_unit* uncore);

// ---------------------------------------------------------------------------
// Accesses through the table.

inline u8 intel_uncore_read8(intel_uncore_unit* u, vyra_reg r) { return u->funcs.read8(u, r.offset); }
inline u16 intel_uncore_read16(intel_uncore_unit* u, vyra_reg r) { return u->funcs.read16(u, r.offset); }
inline u32 intel_uncore_read(intel_uncore_unit* u, vyra_reg r) { return u->funcs.read32(u, r.offset); }
inline u64 intel_uncore_read64(intel_uncore_unit* u, vyra_reg r) { return u->funcs.read64(u, r.offset); }
inline void intel_uncore_write8(intel_uncore_unit* u, vyra_reg r, u8 v) { u->funcs.write8(u, r.offset, v); }
inline void intel_uncore_write16(intel_uncore_unit* u, vyra_reg r, u16 v) { u->funcs.write16(u, r.offset, v); }
inline void intel_uncore_write(intel_uncore_unit* u, vyra_reg r, u32 v) { u->funcs.write32(u, r.offset, v); }

// Plain accesses: no forcewake, no lock, no checks. For callers that hold
// the domains they need.
inline u32 intel_uncore_read_fw(const intel_uncore_unit* u, vyra_reg r) { return cpu_mmio_read32(u->regs + r.offset); }
inline void intel_uncore_write_fw(intel_uncore_unit* u, vyra_reg r, u32 v) { cpu_mmio_write32(u->regs + r.offset, v); }
// The register's address in the mapping, for a path that keeps it and
// writes it plainly (an engine's submit port).
inline volatile u32* intel_uncore_reg_address(const intel_uncore_unit* u, vyra_reg r)
{
    return reinterpret_cast<volatile u32*>(u->regs + r.offset);
}

// Clears, then sets bits; the value before.
inline u32 intel_uncore_rmw(intel_uncore_unit* u, vyra_reg r, u32 clear, u32 set)
{
    u32 old = intel_uncore_read(u, r);
    intel_uncore_write(u, r, (old & ~clear) | set);
    return old;
}

// Read-modify-write that leaves the register untouched when no bit changes.
inline u32 intel_uncore_rmw_if_changed(intel_uncore_unit* u, vyra_reg r, u32 clear, u32 set)
{
    u32 old = intel_uncore_read(u, r);
    u32 val = (old & ~clear) | set;
    if (val != old)
        intel_uncore_write(u, r, val);
    return old;
}

// One field of a block's register, read and replaced.
template <typename Block>
u32 intel_uncore_read_field(intel_uncore_unit* u, hw_reg<Block> r, hw_field<Block> f)
{
    return field_get(f, intel_uncore_read(u, r));
}

template <typename Block>
u32 intel_uncore_rmw_field(intel_uncore_unit* u, hw_reg<Block> r, hw_field<Block> f, u32 value)
{
    return intel_uncore_rmw(u, r, f.mask, field_prep(f, value));
}

// A 64-bit register whose halves are read apart: the high half, then low
// and high again until the high half repeats (at most three times).
u64 intel_uncore_read64_2x32(intel_uncore_unit* uncore, vyra_reg lower, vyra_reg upper);

// Operation bits of intel_uncore_fw_domains_for_reg.
inline constexpr u32 FW_REG_READ = 1;
inline constexpr u32 FW_REG_WRITE = 2;
// The domains an access of the register needs (0 without forcewake), for
// callers that take them once for a burst of plain accesses.
u32 intel_uncore_fw_domains_for_reg(intel_uncore_unit* uncore, vyra_reg reg, u32 ops);

// Waits until (register & mask) == value: a busy phase of fast_us
// microseconds (none for 0 or above 20000) with the register's domains held,
// then, for slow_ms, sleeps of 10 us doubling up to 1280 us between reads.
// 0 or -ETIMEDOUT; *out (when given) gets the last value read.
[[nodiscard]] int intel_uncore_poll_reg(intel_uncore_unit* uncore, vyra_reg reg, u32 mask, u32 value, u32 fast_us,
                                        u32 slow_ms, u32* out);
// The same with plain reads, for callers holding the domains (and, for the
// busy phase alone, the uncore lock).
[[nodiscard]] int intel_uncore_poll_reg_fw(intel_uncore_unit* uncore, vyra_reg reg, u32 mask, u32 value, u32 fast_us,
                                           u32 slow_ms, u32* out);

// A replicated register as one slice and subslice answer it.
u32 intel_uncore_read_steered(intel_uncore_unit* uncore, vyra_reg reg, u32 slice, u32 subslice);
u32 intel_uncore_read_steered_fw(intel_uncore_unit* uncore, vyra_reg reg, u32 slice, u32 subslice);

// Unclaimed accesses: whether one happened (the flag is cleared).
bool intel_uncore_check_unclaimed_now(intel_uncore_unit* uncore);
// The display commit tail's and runtime suspend's check: the first finding
// turns on reporting (mmio_debug = 1) when nothing asked for it.
bool intel_uncore_oneshot_unclaimed_check(intel_uncore_unit* uncore);

// The GT FIFO of graphics versions 6 and 7: waits for room for one write.
void uncore_gt_fifo_wait(intel_uncore_unit* uncore);

// ---------------------------------------------------------------------------
// The register-read request.

struct vyra_reg_read {
    u64 offset;  // low 3 bits: flags
    u64 val;     // out
};
static_assert(sizeof(vyra_reg_read) == 16);

inline constexpr u64 VYRA_REG_READ_8B_WA = 1;  // read the halves apart

[[nodiscard]] int vyra_reg_read_ioctl(drm_dev* drm, void* data, drm_file_priv* file);

// ---------------------------------------------------------------------------
// The accessor families, by the names the platform table uses.

#define VYRA_UNCORE_READS(x)                                  \
    u8 uncore_##x##_read8(intel_uncore_unit* u, u32 offset);   \
    u16 uncore_##x##_read16(intel_uncore_unit* u, u32 offset); \
    u32 uncore_##x##_read32(intel_uncore_unit* u, u32 offset); \
    u64 uncore_##x##_read64(intel_uncore_unit* u, u32 offset);
#define VYRA_UNCORE_WRITES(x)                                             \
    void uncore_##x##_write8(intel_uncore_unit* u, u32 offset, u8 value);   \
    void uncore_##x##_write16(intel_uncore_unit* u, u32 offset, u16 value); \
    void uncore_##x##_write32(intel_uncore_unit* u, u32 offset, u32 value);

VYRA_UNCORE_READS(vgpu)
VYRA_UNCORE_READS(gen2)
VYRA_UNCORE_READS(gen5)
VYRA_UNCORE_READS(gen6)
VYRA_UNCORE_READS(fwtable)
VYRA_UNCORE_READS(gen11fw)
VYRA_UNCORE_WRITES(vgpu)
VYRA_UNCORE_WRITES(gen2)
VYRA_UNCORE_WRITES(gen5)
VYRA_UNCORE_WRITES(gen6)
VYRA_UNCORE_WRITES(gen8)
VYRA_UNCORE_WRITES(fwtable)
VYRA_UNCORE_WRITES(gen11fw)
VYRA_UNCORE_WRITES(gen12fw)
VYRA_UNCORE_WRITES(xehpfw)
#undef VYRA_UNCORE_READS
#undef VYRA_UNCORE_WRITES

// Gen 12 reads are the gen 11 ones.
inline constexpr auto uncore_gen12fw_read8 = uncore_gen11fw_read8;
inline constexpr auto uncore_gen12fw_read16 = uncore_gen11fw_read16;
inline constexpr auto uncore_gen12fw_read32 = uncore_gen11fw_read32;
inline constexpr auto uncore_gen12fw_read64 = uncore_gen11fw_read64;

// The domains each family takes for an offset.
u32 uncore_gen6_read_fw_domains(const intel_uncore_unit* u, u32 offset);
u32 uncore_fwtable_read_fw_domains(const intel_uncore_unit* u, u32 offset);
u32 uncore_gen11fw_read_fw_domains(const intel_uncore_unit* u, u32 offset);
inline constexpr auto uncore_gen12fw_read_fw_domains = uncore_gen11fw_read_fw_domains;
u32 uncore_gen6_write_fw_domains(const intel_uncore_unit* u, u32 offset);
u32 uncore_gen8_write_fw_domains(const intel_uncore_unit* u, u32 offset);
u32 uncore_fwtable_write_fw_domains(const intel_uncore_unit* u, u32 offset);
u32 uncore_gen11fw_write_fw_domains(const intel_uncore_unit* u, u32 offset);
u32 uncore_gen12fw_write_fw_domains(const intel_uncore_unit* u, u32 offset);
u32 uncore_xehpfw_write_fw_domains(const intel_uncore_unit* u, u32 offset);

// ---------------------------------------------------------------------------
// Range tables and shadowed registers.

struct intel_forcewake_table {
    const intel_forcewake_range* rows;
    u32 count;
};
extern const intel_forcewake_table vlv_fw_ranges;
extern const intel_forcewake_table chv_fw_ranges;
extern const intel_forcewake_table gen9_fw_ranges;
extern const intel_forcewake_table gen11_fw_ranges;
extern const intel_forcewake_table gen12_fw_ranges;
extern const intel_forcewake_table xehp_fw_ranges;  // 12.50 to 12.54
extern const intel_forcewake_table dg2_fw_ranges;   // 12.55 and later

// The domains of the row holding the offset, 0 outside every row; warns
// about domains the device does not have.
u32 uncore_fw_range_lookup(const intel_uncore_unit* uncore, u32 offset);

// Registers a write reaches without forcewake.
bool uncore_is_shadowed_gen8(u32 offset);
bool uncore_is_shadowed_gen11(u32 offset);
bool uncore_is_shadowed_gen12(u32 offset);
bool uncore_is_shadowed_dg2(u32 offset);

// ---------------------------------------------------------------------------
// Forcewake itself, as the accessors use it.

// Builds the platform's domains (the uncore's fw_domains): 0 or -ENOMEM.
[[nodiscard]] int intel_uncore_fw_domains_init(intel_uncore_unit* uncore);
void uncore_fw_domains_remove_all(intel_uncore_unit* uncore);
// Releases every domain; the domains that were awake.
u32 intel_uncore_fw_reset_all(intel_uncore_unit* uncore);
// Resets every domain, then wakes `restore` again.
void intel_uncore_fw_sanitize(intel_uncore_unit* uncore, u32 restore);
// Lock held: wakes domains that are not awake and keeps them so for 1 ms.
void uncore_fw_auto_get(intel_uncore_unit* uncore, u32 domains);
// Counted holds of domains.
void intel_uncore_fw_get(intel_uncore_unit* uncore, u32 domains);
void intel_uncore_fw_put(intel_uncore_unit* uncore, u32 domains);
void intel_uncore_fw_get_nolock(intel_uncore_unit* uncore, u32 domains);
void intel_uncore_fw_put_nolock(intel_uncore_unit* uncore, u32 domains);
// The platforms' wake hooks and the release hook.
void uncore_fw_get_with_ack_fallback(intel_uncore_unit* uncore, u32 domains);
void uncore_fw_get_plain(intel_uncore_unit* uncore, u32 domains);
void uncore_fw_get_thread_wait(intel_uncore_unit* uncore, u32 domains);
void uncore_fw_put_domains(intel_uncore_unit* uncore, u32 domains);
int uncore_pmic_bus_notifier(intel_uncore_unit* uncore, u32 event);

// A domain's name as messages print it ("unknown" above the last id).
const char* intel_uncore_fw_domain_name(u32 id);
// Releases the domains when their last reference goes, after up to 1 ms more.
void intel_uncore_fw_put_later(intel_uncore_unit* uncore, u32 domains);
// Stops the release timers of the domains, releasing at once where pending.
void intel_uncore_fw_drain_timers(intel_uncore_unit* uncore, u32 domains);
void intel_uncore_assert_fw_held(intel_uncore_unit* uncore, u32 domains);
void uncore_assert_no_fw_active(intel_uncore_unit* uncore);
// Suspend: resets every domain and remembers the ones that were awake.
void intel_uncore_save_fw_for_suspend(intel_uncore_unit* uncore);
// After the engine probe applied fuses: drops the domains of video engines
// absent from engine_mask (the record's engine bits).
void intel_uncore_drop_fused_engine_domains(intel_uncore_unit* uncore, u32 engine_mask);
// A user's hold of every domain, with the unclaimed checks suspended.
void uncore_user_fw_get(intel_uncore_unit* uncore);
void uncore_user_fw_put(intel_uncore_unit* uncore);

}  // namespace vmod
