// Workaround lists: building them per platform and GT stepping, merging rows
// of one register, applying and verifying them on the GT's registers, the
// whitelist into the NONPRIV slots and the context list as a register load.
#include "drivers/gpu/drm/vyra/gt/intel_workarounds.h"

#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gpu_commands.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/gt/intel_sseu.h"
#include "drivers/gpu/drm/vyra/gt/intel_workarounds_regs.h"
#include "drivers/gpu/drm/vyra/intel_step.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"

#include <drm/drm_print.h>
#include <vantu/bitops.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Storage grows by this many rows at a time.
constexpr u32 WA_LIST_CHUNK = 16;

constexpr const char* wa_label = "drivers/gpu/drm/vyra/gt/intel_workarounds";
// Where the warnings of the builders are reported from.
constexpr int ctx_missing_case_line = 679;
constexpr int xehpsdv_subslice_line = 1001;
constexpr int xehpsdv_dss_line = 1002;
constexpr int gt_missing_case_line = 1211;
constexpr int dg1_whitelist_step_line = 1553;
constexpr int whitelist_missing_case_line = 1588;
constexpr int kbl_engine_step_line = 2027;

constexpr const char* step_none_text = "drm_WARN_ON(((&(vyra)->__runtime)->step.gt_step) == STEP_NONE)";
constexpr const char* engine_step_none_text =
    "drm_WARN_ON(((&(engine->vyra)->__runtime)->step.gt_step) == STEP_NONE)";
constexpr const char* graphics_ver_text = "((&(vyra)->__info)->graphics_ver)";

// Adds the rows one by one through wa_list_add, so a row for a register already in the list is
// merged into the existing row, and the order of add_rows calls decides which value wins.
template <usize N>
void add_rows(wa_list* wal, const wa_entry (&rows)[N])
{
    for (const wa_entry& wa : rows)
        wa_list_add(wal, wa);
}

// The device's GT stepping within [from, to]; a device without one warns
// (at line, when one is given) and compares as stepping 0.
struct step_check {
    vyra_device* dev;
    const char* text = step_none_text;
    // Zero reports a missing stepping through vyra_warn_on; another value is passed as the line to
    // vyra_dev_warn.
    int line = 0;

    bool operator()(u32 from, u32 to) const
    {
        u32 step = RUNTIME_INFO(dev)->step.gt_step;
        if (step == STEP_NONE) {
            if (line)
                vyra_dev_warn(dev, wa_label, line, "%s\n", text);
            else
                vyra_warn_on(dev, true, text);
        }
        // Both ends are included, so a caller that wants to stop before a stepping passes the one
        // below it, as in STEP_C0 - 1. Because the check can warn, callers test the platform first
        // and let the short circuit skip it elsewhere.
        return step >= from && step <= to;
    }
};

bool is_tgl_uy(vyra_device* dev)
{
    return IS_SUBPLATFORM(dev, INTEL_TIGERLAKE, INTEL_SUBPLATFORM_ULT) ||
           IS_SUBPLATFORM(dev, INTEL_TIGERLAKE, INTEL_SUBPLATFORM_ULX);
}

bool is_skl_family(vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_SKYLAKE) || IS_PLATFORM(dev, INTEL_KABYLAKE) ||
           IS_PLATFORM(dev, INTEL_COFFEELAKE) || IS_PLATFORM(dev, INTEL_COMETLAKE);
}

bool is_cfl_or_cml(vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_COFFEELAKE) || IS_PLATFORM(dev, INTEL_COMETLAKE);
}

// ALDERLAKE_S and every platform after it.
bool is_adls_or_later(vyra_device* dev)
{
    // Relies on the order of the platform enum: a platform placed after INTEL_ALDERLAKE_S is
    // matched here without a change.
    for (u32 p = INTEL_ALDERLAKE_S; p < INTEL_MAX_PLATFORMS; p++)
        if (IS_PLATFORM(dev, static_cast<intel_platform>(p)))
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Applying and verifying.

u32 wa_list_fw_domains(intel_uncore_unit* uncore, const wa_list* wal)
{
    u32 domains = 0;
    // Gathers the domains for both reading and writing, since apply may read a register before it
    // writes it and verify reads it back. Taking them once for the whole list saves a forcewake
    // round trip per row.
    for (u32 i = 0; i < wal->count; i++)
        domains |= intel_uncore_fw_domains_for_reg(uncore, wa_register(wal->list[i]), FW_REG_READ | FW_REG_WRITE);
    return domains;
}

// The register-access lock with the list's forcewake held: what the apply
// and verify steps run inside.
class wa_access {
public:
    wa_access(vyra_gt* gt, const wa_list* wal)
        : uncore_(gt->uncore), domains_(wa_list_fw_domains(gt->uncore, wal))
    {
        // The nolock variants are used because lock_ is already held at this point.
        intel_uncore_fw_get_nolock(uncore_, domains_);
    }
    ~wa_access() { intel_uncore_fw_put_nolock(uncore_, domains_); }
    wa_access(const wa_access&) = delete;
    wa_access& operator=(const wa_access&) = delete;

private:
    // Must stay the first member: members are constructed in the order of declaration, so the lock
    // is taken before the domains are worked out and the forcewake is raised. On the way out the
    // destructor body drops the forcewake first, and the lock goes last.
    irq_lock_guard lock_;
    intel_uncore_unit* uncore_;
    u32 domains_;
};

// Writes each row of a finished list to the registers in one locked section. An empty list returns
// before the lock and the forcewake are touched.
void wa_list_apply(vyra_gt* gt, const wa_list* wal)
{
    if (!wal->count)
        return;
    wa_access access(gt, wal);
    for (u32 i = 0; i < wal->count; i++) {
        const wa_entry& wa = wal->list[i];
        vyra_reg reg = wa_register(wa);
        // A row that clears nothing is written as it stands, with no read: its set value is the
        // whole register write.
        if (!wa.clr) {
            intel_uncore_write_fw(gt->uncore, reg, wa.set);
            continue;
        }
        u32 old = intel_gt_read_steered_fw(gt, reg);
        // Bits outside clr and set keep their value: old 0x0f with clr 0x03 and set 0x02 becomes
        // 0x0e. When nothing changes the write is skipped.
        u32 val = (old & ~wa.clr) | wa.set;
        if (val != old)
            intel_uncore_write_fw(gt->uncore, reg, val);
    }
}

// Reads the registers back and reports each row that no longer holds, going on after a mismatch so
// that one call logs every lost row. An empty list counts as verified.
bool wa_list_verify(vyra_gt* gt, const wa_list* wal, const char* from)
{
    if (!wal->count)
        return true;
    bool ok = true;
    wa_access access(gt, wal);
    for (u32 i = 0; i < wal->count; i++) {
        const wa_entry& wa = wal->list[i];
        u32 cur = intel_gt_read_steered_fw(gt, wa_register(wa));
        // Only bits in the read mask are compared: a register at 0x12 against set 0x10 with read
        // 0x10 passes, as the stray 0x02 is not looked at. A row whose read mask is 0 cannot fail.
        if ((cur ^ wa.set) & wa.read) {
            drm_error_print("%s workaround lost on %s! (reg[%x]=0x%x, relevant bits were 0x%x vs expected 0x%x)\n",
                            wal->name, from, wa.reg, cur, cur & wa.read, wa.set & wa.read);
            ok = false;
        }
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Shared builders.

// Versions 11 and 12 steer to slice 0 and its lowest subslice; reads of L3
// banks need no steering of their own when that subslice's bank is there.
void icl_steering_row(vyra_gt* gt, wa_list* wal)
{
    u32 ss = intel_sseu_subslices_of(&gt->gt_info.sseu, 0);
    // Picks the lowest subslice present, so a mask of 0x6 gives subslice 1. The zero case is
    // handled apart because __builtin_ctz has no defined result for 0.
    u32 subslice = ss ? static_cast<u32>(__builtin_ctz(ss)) : 0;
    // With subslice 1 chosen, bit 1 of l3_bank_mask decides. If it is set, the default steering
    // already reaches a present bank, and the separate L3BANK range is dropped.
    if (gt->gt_info.l3_bank_mask & (1u << subslice))
        gt->mcr_ranges[L3BANK] = nullptr;
    mcr_steering_row(wal, 0, subslice);
}

void gen9_gt_builder(vyra_device* dev, wa_list* wal)
{
    if (!is_cfl_or_cml(dev))
        add_rows(wal, gen9_gt_ecochk_bypass);
    if (INTEL_INFO(dev)->has_llc)
        add_rows(wal, gen9_gt_llc);
    add_rows(wal, gen9_gt_tail);
}

void gen12_gt_builder(vyra_device* dev, wa_list* wal)
{
    vyra_gt* gt = to_gt(dev);
    icl_steering_row(gt, wal);
    // Looks at the even video decode instances only, with MAX_ENGINE_INSTANCE included in the
    // bound. An instance the GT does not have is null and gets no row.
    for (u32 i = 0; i <= MAX_ENGINE_INSTANCE; i += 2) {
        gt_engine* vcs = gt->engine_by_class[VIDEO_DECODE_CLASS][i];
        if (vcs)
            wa_list_add(wal, wa_or(VDBOX_CGCTL3F10(vcs->mmio_base), IECPUNIT_CLKGATE_DIS));
    }
    add_rows(wal, gen12_gt_tail);
}

// Steers to the first subslice found in any slice, where the version 11 and 12 helper looks at
// slice 0 only.
void xehpsdv_gt_builder(vyra_device* dev, wa_list* wal)
{
    vyra_gt* gt = to_gt(dev);
    u32 dss = intel_sseu_subslices_of(&gt->gt_info.sseu, 0);
    // Packs the slices into one mask at four bits each, so the lowest set bit names both parts:
    // subslice 1 of slice 1 is bit 5, and 5 / 4 and 5 % 4 give back 1 and 1.
    for (u32 s = 1; s < GEN_MAX_SLICES; s++)
        dss |= intel_sseu_subslices_of(&gt->gt_info.sseu, static_cast<u8>(s)) << (4 * s);
    u32 first = dss ? static_cast<u32>(__builtin_ctz(dss)) : 0;
    u32 slice = first / 4;
    u32 subslice = first % 4;
    if (subslice > 4)
        zuv_warn(wa_label, xehpsdv_subslice_line, 9, "%s\n", "WARN_ON(subslice > 4)");
    // Fires when no subslice was found at all; the steering row is still added, for slice 0 and
    // subslice 0.
    if ((dss >> (slice * 4)) == 0)
        zuv_warn(wa_label, xehpsdv_dss_line, 9, "%s\n", "WARN_ON(dss_mask >> (slice * 4) == 0)");
    mcr_steering_row(wal, slice, subslice);
    add_rows(wal, xehpsdv_gt);
}

// Chooses the GT rows. Only one branch runs, so the order matters: named platforms come before the
// version test that would also match them, as DG1 and TIGERLAKE do before version 12.
void gt_list_builder(vyra_device* dev, wa_list* wal)
{
    step_check step{dev};
    u32 ver = GRAPHICS_VER(dev);
    if (IS_PLATFORM(dev, INTEL_XEHPSDV)) {
        xehpsdv_gt_builder(dev, wal);
    } else if (IS_PLATFORM(dev, INTEL_DG1)) {
        gen12_gt_builder(dev, wal);
        if (step(STEP_A0, STEP_A2))
            add_rows(wal, dg1_gt_early_step);
        add_rows(wal, dg1_gt);
    } else if (IS_PLATFORM(dev, INTEL_TIGERLAKE)) {
        gen12_gt_builder(dev, wal);
        if (is_tgl_uy(dev) && step(STEP_A0, STEP_A2))
            add_rows(wal, tgl_uy_gt_early_step);
    } else if (ver == 12) {
        gen12_gt_builder(dev, wal);
    } else if (ver == 11) {
        icl_steering_row(to_gt(dev), wal);
        add_rows(wal, icl_gt);
        // ICELAKE takes these rows at every stepping, the other two only from A0 to A2. With
        // ICELAKE tested first, its stepping is not looked at here.
        if (IS_PLATFORM(dev, INTEL_ICELAKE) ||
            ((IS_PLATFORM(dev, INTEL_ELKHARTLAKE) || IS_PLATFORM(dev, INTEL_JASPERLAKE)) && step(STEP_A0, STEP_A2)))
            add_rows(wal, icl_gt_subslice_clkgate);
        add_rows(wal, icl_gt_tail);
    } else if (is_cfl_or_cml(dev)) {
        gen9_gt_builder(dev, wal);
        add_rows(wal, skl_cfl_gt);
    } else if (IS_PLATFORM(dev, INTEL_GEMINILAKE) || IS_PLATFORM(dev, INTEL_BROXTON)) {
        gen9_gt_builder(dev, wal);
    } else if (IS_PLATFORM(dev, INTEL_KABYLAKE)) {
        gen9_gt_builder(dev, wal);
        // The range ends just below C0, so C0 itself does not get the early rows.
        if (step(0, STEP_C0 - 1))
            add_rows(wal, kbl_gt_early_step);
        add_rows(wal, skl_cfl_gt);
    } else if (IS_PLATFORM(dev, INTEL_SKYLAKE)) {
        gen9_gt_builder(dev, wal);
        add_rows(wal, skl_gt_ucgctl);
        if (step(0, STEP_F0))
            add_rows(wal, skl_gt_early_step);
    } else if (IS_PLATFORM(dev, INTEL_HASWELL)) {
        add_rows(wal, hsw_gt);
    } else if (IS_PLATFORM(dev, INTEL_VALLEYVIEW)) {
        add_rows(wal, vlv_gt);
    } else if (IS_PLATFORM(dev, INTEL_IVYBRIDGE)) {
        add_rows(wal, ivb_gt);
    } else if (ver == 6) {
        // none
    } else if (ver == 5) {
        add_rows(wal, gen4_gt);
        add_rows(wal, ilk_gt_tail);
    } else if (IS_G4X(dev)) {
        // Tested ahead of plain version 4, which would otherwise give these devices the
        // gen4_only_gt rows.
        add_rows(wal, gen4_gt);
    } else if (ver == 4) {
        add_rows(wal, gen4_only_gt);
    } else if (ver > 8) {
        // Only an unmatched version above 8 warns. Older ones that reach the end are left with an
        // empty list, which apply and verify pass over.
        zuv_warn(wa_label, gt_missing_case_line, 9, "Missing case (%s == %ld)\n", graphics_ver_text,
                 static_cast<long>(ver));
    }
}

// The part shared by the version 9 platforms; callers add their own rows afterwards, so those are
// merged on top of these.
void gen9_ctx_builder(vyra_device* dev, wa_list* wal)
{
    if (INTEL_INFO(dev)->has_llc)
        add_rows(wal, gen9_ctx_llc);
    add_rows(wal, gen9_ctx);
    if (is_skl_family(dev))
        add_rows(wal, gen9_ctx_skl_family);
    add_rows(wal, gen9_ctx_tail);
    if (INTEL_INFO(dev)->is_lp && GRAPHICS_VER(dev) == 9)
        add_rows(wal, gen9_ctx_lp);
}

// SKYLAKE balances its IZ hashing towards the subslices with 7 EUs.
void skl_tune_iz_hashing(vyra_device* dev, wa_list* wal)
{
    const sseu_topology* sseu = &to_gt(dev)->gt_info.sseu;
    u32 vals[GEN_MAX_SLICES] = {};
    bool any = false;
    for (u32 s = 0; s < GEN_MAX_SLICES; s++) {
        u8 ss = sseu->subslices_with_7_eus[s];
        // Counts a slice only when exactly one of its subslices has 7 EUs: ss & (ss - 1) is 0 for
        // a single bit, and the first test rules out an empty mask.
        if (ss && !(ss & (ss - 1))) {
            // The lower the subslice, the higher the value: mask 0x1 gives 3, 0x2 gives 2, 0x4
            // gives 1 and 0x8 gives 0. The last equals the default of vals, so it does not call
            // for a row by itself.
            vals[s] = 3 - static_cast<u32>(__builtin_ctz(ss));
            any |= vals[s] != 0;
        }
    }
    // Two bits per slice: values 3, 2 and 1 for slices 0 to 2 pack to 3 | 8 | 16 = 0x1b. If no
    // slice has a nonzero value, the register is left out of the list.
    if (any)
        wa_list_add(wal, wa_masked_field(GEN7_GT_MODE, GEN9_IZ_HASHING_MASK, vals[0] | vals[1] << 2 | vals[2] << 4));
}

void icl_ctx_builder(gt_engine* engine, wa_list* wal)
{
    // The register is read while the list is built, because the context list is later loaded as
    // plain immediates with no chance to merge. The row must therefore carry the full value, the
    // present bits plus the new one, and the device has to be readable by this time.
    u32 v = intel_uncore_read(engine->uncore, GEN11_COMMON_SLICE_CHICKEN3);
    wa_list_add(wal, wa_write(GEN11_COMMON_SLICE_CHICKEN3, v | GEN11_STATE_CACHE_REDIRECT_TO_CS));
    add_rows(wal, icl_ctx);
}

// Builds what intel_engine_emit_ctx_workarounds loads into a context. Only a row's set value is
// sent there, so a row has to be complete without its clr mask.
void ctx_list_builder(gt_engine* engine, wa_list* wal)
{
    vyra_device* dev = engine->device;
    step_check step{dev};
    u32 ver = GRAPHICS_VER(dev);
    // Other classes end with an empty list, for which the emit step writes nothing to the ring.
    if (engine->engine_class != RENDER_CLASS)
        return;
    // DG1 has version 12 too, so it is tested first and takes the common version 12 rows before
    // its own.
    if (IS_PLATFORM(dev, INTEL_DG1)) {
        add_rows(wal, gen12_ctx);
        add_rows(wal, dg1_ctx);
    } else if (ver == 12) {
        add_rows(wal, gen12_ctx);
    } else if (ver == 11) {
        icl_ctx_builder(engine, wal);
    } else if (is_cfl_or_cml(dev)) {
        gen9_ctx_builder(dev, wal);
        add_rows(wal, cfl_ctx);
    } else if (IS_PLATFORM(dev, INTEL_GEMINILAKE)) {
        gen9_ctx_builder(dev, wal);
        add_rows(wal, glk_ctx);
    } else if (IS_PLATFORM(dev, INTEL_KABYLAKE)) {
        gen9_ctx_builder(dev, wal);
        if (step(STEP_C0, STEP_FUTURE))
            add_rows(wal, kbl_ctx_mid_step);
        add_rows(wal, kbl_ctx);
    } else if (IS_PLATFORM(dev, INTEL_BROXTON)) {
        gen9_ctx_builder(dev, wal);
        add_rows(wal, bxt_ctx);
    } else if (IS_PLATFORM(dev, INTEL_SKYLAKE)) {
        gen9_ctx_builder(dev, wal);
        skl_tune_iz_hashing(dev, wal);
    } else if (IS_PLATFORM(dev, INTEL_CHERRYVIEW)) {
        add_rows(wal, gen8_ctx);
        add_rows(wal, chv_ctx);
    } else if (IS_PLATFORM(dev, INTEL_BROADWELL)) {
        add_rows(wal, gen8_ctx);
        add_rows(wal, bdw_ctx);
        // GT3 parts need a different set of bits in this register, so the row is chosen here and
        // not kept in a table.
        wa_list_add(wal, wa_masked_en(HDC_CHICKEN0, INTEL_INFO(dev)->gt == 3 ? BDW_HDC_GT3_BITS : BDW_HDC_BASE_BIT));
    } else if (ver == 6 || ver == 7) {
        add_rows(wal, gen6_gen7_ctx);
    } else if (ver > 8) {
        zuv_warn(wa_label, ctx_missing_case_line, 9, "Missing case (%s == %ld)\n", graphics_ver_text,
                 static_cast<long>(ver));
    }
}

// Unlike the GT and context builders, this is a run of independent tests whose rows add up. An
// early DG1 takes the early, a, b, c, d and gen9_12 groups, a later one just a, d and gen9_12.
void rcs_engine_builder(vyra_device* dev, wa_list* wal)
{
    step_check step{dev};
    u32 ver = GRAPHICS_VER(dev);
    bool tgl = IS_PLATFORM(dev, INTEL_TIGERLAKE);
    bool rkl = IS_PLATFORM(dev, INTEL_ROCKETLAKE);
    bool dg1 = IS_PLATFORM(dev, INTEL_DG1);
    bool adl_on = is_adls_or_later(dev);
    // The platform test comes first, so other devices do not reach the stepping check and its
    // warning.
    bool tgl_uy_early = is_tgl_uy(dev) && step(STEP_A0, STEP_A2);

    if ((dg1 || is_tgl_uy(dev)) && step(STEP_A0, STEP_A2))
        add_rows(wal, rcs_tgl_early_misc);
    if (tgl_uy_early)
        add_rows(wal, rcs_tgl_uy_early);
    if (tgl || rkl || dg1 || adl_on)
        add_rows(wal, rcs_gen12_a);
    // Kept apart from dg1 because groups b and c apply to early DG1 steppings only, while a and d
    // apply to the platform as a whole.
    bool dg1_early = dg1 && step(STEP_A0, STEP_A2);
    if (tgl || rkl || dg1_early || adl_on)
        add_rows(wal, rcs_gen12_b);
    if (tgl || rkl || dg1_early)
        add_rows(wal, rcs_gen12_c);
    if (tgl || rkl || dg1 || adl_on)
        add_rows(wal, rcs_gen12_d);
    if (ver == 11)
        add_rows(wal, rcs_icl);
    if (ver >= 9 && ver <= 12)
        add_rows(wal, rcs_gen9_12);
    if (is_skl_family(dev))
        add_rows(wal, rcs_skl_family);
    if (IS_PLATFORM(dev, INTEL_BROXTON))
        add_rows(wal, rcs_bxt);
    if (ver == 9) {
        add_rows(wal, rcs_gen9);
        if (INTEL_INFO(dev)->is_lp)
            add_rows(wal, rcs_gen9_lp);
    }
    if (IS_PLATFORM(dev, INTEL_HASWELL))
        add_rows(wal, rcs_hsw);
    if (IS_PLATFORM(dev, INTEL_VALLEYVIEW)) {
        add_rows(wal, rcs_vlv_ivb);
        add_rows(wal, rcs_vlv);
    }
    if (IS_PLATFORM(dev, INTEL_IVYBRIDGE)) {
        add_rows(wal, rcs_vlv_ivb);
        if (INTEL_INFO(dev)->gt == 1)
            add_rows(wal, rcs_ivb_gt1);
    }
    if (ver == 7)
        add_rows(wal, rcs_gen7);
    if (ver == 6 || ver == 7)
        add_rows(wal, rcs_gen6_7);
    if (ver == 6)
        add_rows(wal, rcs_gen6);
    if (ver >= 4 && ver <= 6) {
        // Works on a copy, so the change made for I965G stays out of the shared table.
        wa_entry row = rcs_gen4_6[0];
        if (IS_PLATFORM(dev, INTEL_I965G))
            row = unverified(row);
        wa_list_add(wal, row);
    }
    if (ver == 4)
        add_rows(wal, rcs_gen4);
}

// The rows here are written to registers by intel_engine_apply_workarounds, not loaded with the
// context. Render engines have a builder of their own; for the other classes only early KABYLAKE
// steppings add a row.
void engine_list_builder(gt_engine* engine, wa_list* wal)
{
    vyra_device* dev = engine->device;
    if (GRAPHICS_VER(dev) < 4)
        return;
    if (engine->engine_class == RENDER_CLASS) {
        rcs_engine_builder(dev, wal);
        return;
    }
    step_check step{dev, step_none_text, kbl_engine_step_line};
    if (IS_PLATFORM(dev, INTEL_KABYLAKE) && step(STEP_A0, STEP_E0))
        wa_list_add(wal, wa_write(RING_CMD_CCTL_24C(engine->mmio_base), 1));
}

// Fills the list of registers that user batches may reach. Only the reg field of a row goes to the
// hardware, through intel_engine_apply_whitelist, so these rows are not meant for wa_list_apply.
void whitelist_builder(gt_engine* engine, wa_list* wal)
{
    vyra_device* dev = engine->device;
    u32 base = engine->mmio_base;
    bool rcs = engine->engine_class == RENDER_CLASS;
    u32 ver = GRAPHICS_VER(dev);

    if (ver == 12) {
        if (rcs)
            add_rows(wal, tgl_rcs_whitelist);
        else
            wa_list_add(wal, wa_nonpriv(RING_CTX_TIMESTAMP(base), NONPRIV_RD));
        step_check step{dev, engine_step_none_text, dg1_whitelist_step_line};
        bool rcs_or_bcs = rcs || engine->engine_class == COPY_ENGINE_CLASS;
        // The engine class and the platform are tested before the stepping, so the warning can
        // only come from a DG1 render or copy engine.
        if (IS_PLATFORM(dev, INTEL_DG1) && rcs_or_bcs && step(STEP_A0, STEP_A2))
            wa_list_add(wal, wa_nonpriv(RING_PERF_SEL(base), NONPRIV_RD));
    } else if (ver == 11) {
        if (rcs) {
            add_rows(wal, icl_rcs_whitelist);
        } else {
            // Video decode engines get three more readable registers, addressed from the engine's
            // own mmio base, ahead of the timestamp row that non-render engines share.
            if (engine->engine_class == VIDEO_DECODE_CLASS) {
                wa_list_add(wal, wa_nonpriv(VD_HEVC_2000(base), NONPRIV_RD));
                wa_list_add(wal, wa_nonpriv(VD_HEVC_2014(base), NONPRIV_RD));
                wa_list_add(wal, wa_nonpriv(VD_HEVC_23B0(base), NONPRIV_RD));
            }
            wa_list_add(wal, wa_nonpriv(RING_CTX_TIMESTAMP(base), NONPRIV_RD));
        }
    } else if (is_cfl_or_cml(dev)) {
        // COMETLAKE shares the render rows below with COFFEELAKE but also opens the timestamp on
        // its other engines; on COFFEELAKE those keep an empty list.
        if (IS_PLATFORM(dev, INTEL_COMETLAKE) && !rcs)
            wa_list_add(wal, wa_nonpriv(RING_CTX_TIMESTAMP(base), NONPRIV_RD));
        if (rcs) {
            add_rows(wal, gen9_whitelist);
            add_rows(wal, cfl_rcs_whitelist);
        }
    } else if (IS_PLATFORM(dev, INTEL_GEMINILAKE)) {
        if (rcs) {
            add_rows(wal, gen9_whitelist);
            add_rows(wal, glk_rcs_whitelist);
        }
    } else if (IS_PLATFORM(dev, INTEL_KABYLAKE) || IS_PLATFORM(dev, INTEL_SKYLAKE)) {
        if (rcs) {
            add_rows(wal, gen9_whitelist);
            add_rows(wal, skl_rcs_whitelist);
        }
    } else if (IS_PLATFORM(dev, INTEL_BROXTON)) {
        if (rcs)
            add_rows(wal, gen9_whitelist);
    } else if (ver > 8) {
        // Versions up to 8 pass without a warning and keep an empty whitelist, so their slots are
        // not written.
        zuv_warn(wa_label, whitelist_missing_case_line, 9, "Missing case (%s == %ld)\n", graphics_ver_text,
                 static_cast<long>(ver));
    }
}

// Runs a builder between the start and the finish of a list. The list must not own storage on
// entry, because the start zeroes it without freeing anything.
template <typename Builder, typename Target>
void build_list(wa_list* wal, const char* name, const char* engine_name, Builder builder, Target target)
{
    wa_list_start(wal, name, engine_name);
    builder(target, wal);
    wa_list_finish(wal);
}

}  // namespace

// ---------------------------------------------------------------------------
// Lists.

void wa_list_start(wa_list* wal, const char* name, const char* engine_name)
{
    *wal = {};
    // Only the pointers are kept, so both strings have to outlive the list; callers pass literals
    // and the engine's own name array.
    wal->name = name;
    wal->engine_name = engine_name;
}

// Keeps the list sorted by register with one row per register, which the binary search depends on.
// Rows may only be added between wa_list_start and wa_list_finish: the finish trims the storage to
// the exact count, and the growth test here would not see that it is full.
void wa_list_add(wa_list* wal, const wa_entry& wa)
{
    // A count of 0, 16 or 32 means the storage is used up, so the next block is allocated before
    // the row is placed. If that fails, the new row is dropped and the old rows stay intact.
    if (wal->count % WA_LIST_CHUNK == 0) {
        auto* rows = static_cast<wa_entry*>(kmalloc((wal->count + WA_LIST_CHUNK) * sizeof(wa_entry), ALLOC_KERNEL));
        if (!rows) {
            drm_error_print("No space for workaround init!\n");
            return;
        }
        if (wal->list) {
            __builtin_memcpy(rows, wal->list, wal->count * sizeof(wa_entry));
            kfree(wal->list);
        }
        wal->list = rows;
    }

    u32 lo = 0, hi = wal->count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        wa_entry& cur = wal->list[mid];
        if (wa.reg < cur.reg) {
            hi = mid;
        } else if (wa.reg > cur.reg) {
            lo = mid + 1;
        } else {
            // True when the new row clears nothing beyond what the present row clears already, so
            // the two claim the same bits and the later one wins. With clr 0xff and set 0x12
            // present, a row of clr 0x0f and set 0x05 first cuts set to 0x10, and the merge below
            // makes it 0x15.
            if ((wa.clr | cur.clr) && !(wa.clr & ~cur.clr)) {
                drm_error_print("Discarding overwritten w/a for reg %04x (clear: %08x, set: %08x)\n", cur.reg,
                                cur.clr, cur.set);
                cur.set &= ~wa.clr;
            }
            // wa_count counts the merged rows as well, while count is the number of distinct
            // registers. The log reports the former; apply, verify and emit walk the latter.
            wal->wa_count++;
            cur.set |= wa.set;
            cur.clr |= wa.clr;
            cur.read |= wa.read;
            return;
        }
    }

    // The register is new: the row goes to the end and is swapped down until the one before it is
    // smaller. Adding 0x20 to 0x10, 0x30 takes one swap. Equal registers cannot meet here, as the
    // search would have merged them.
    wal->wa_count++;
    u32 i = wal->count++;
    wal->list[i] = wa;
    for (; i > 0 && wal->list[i - 1].reg > wal->list[i].reg; i--) {
        wa_entry tmp = wal->list[i - 1];
        wal->list[i - 1] = wal->list[i];
        wal->list[i] = tmp;
    }
}

void wa_list_finish(wa_list* wal)
{
    // Gives back the unused tail of the last block. If the smaller allocation fails, the larger
    // block simply stays, since its rows are just as valid.
    if (wal->count % WA_LIST_CHUNK) {
        auto* rows = static_cast<wa_entry*>(kmalloc(wal->count * sizeof(wa_entry), ALLOC_KERNEL));
        if (rows) {
            __builtin_memcpy(rows, wal->list, wal->count * sizeof(wa_entry));
            kfree(wal->list);
            wal->list = rows;
        }
    }
    if (wal->count)
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Initialized %u %s workarounds on %s\n", wal->wa_count, wal->name,
                        wal->engine_name);
}

void intel_wa_list_free(wa_list* wal)
{
    // The record is zeroed after the free, so a later apply or verify sees a count of 0 and does
    // not follow the old pointer.
    kfree(wal->list);
    *wal = {};
}

void mcr_steering_row(wa_list* wal, u32 slice, u32 subslice)
{
    drm_debug_print(DRM_DBG_CAT_DRIVER, "MCR slice=0x%x, subslice=0x%x\n", slice, subslice);
    // A read-modify-write row: only the slice and subslice fields are replaced, and the other bits
    // of the selector survive. Passing the steering through the list means it is applied again,
    // and checked, with the rest of the GT rows.
    wa_list_add(wal, wa_rmw(GEN8_MCR_SELECTOR, GEN8_MCR_SLICE_SUBSLICE_MASK,
                            field_prep(GEN11_MCR_SLICE, slice) | field_prep(GEN11_MCR_SUBSLICE, subslice)));
}

// ---------------------------------------------------------------------------
// The GT list.

void intel_gt_init_workarounds(vyra_device* dev)
{
    build_list(&dev->gt_wa_list, "GT", "global", gt_list_builder, dev);
}

void intel_gt_free_workarounds(vyra_device* dev) { intel_wa_list_free(&dev->gt_wa_list); }

// The list belongs to the device, while the registers are reached through the GT.
void intel_gt_apply_workarounds(vyra_gt* gt) { wa_list_apply(gt, &gt->device->gt_wa_list); }

bool intel_gt_verify_workarounds(vyra_gt* gt, const char* from)
{
    return wa_list_verify(gt, &gt->device->gt_wa_list, from);
}

// ---------------------------------------------------------------------------
// Engine lists.

void intel_engine_init_ctx_workarounds(gt_engine* engine)
{
    // Uses the engine's name in the log, so the name has to be set before this runs.
    build_list(&engine->ctx_wa_list, "context", engine->name, ctx_list_builder, engine);
}

void intel_engine_init_workarounds(gt_engine* engine)
{
    build_list(&engine->engine_wa_list, "engine", engine->name, engine_list_builder, engine);
}

void intel_engine_init_whitelist(gt_engine* engine)
{
    build_list(&engine->whitelist, "whitelist", engine->name, whitelist_builder, engine);
}

void intel_engine_apply_workarounds(gt_engine* engine) { wa_list_apply(engine->gt, &engine->engine_wa_list); }

// Loads the whitelist into the engine's slots, one register per slot in ascending order. An empty
// list returns early and leaves the slots as they are.
void intel_engine_apply_whitelist(gt_engine* engine)
{
    const wa_list* wal = &engine->whitelist;
    if (!wal->count)
        return;
    intel_uncore_unit* uncore = engine->uncore;
    u32 base = engine->mmio_base;
    u32 i = 0;
    // Both bounds are needed: the list may be shorter than the slots or longer, and rows past the
    // last slot are not written.
    for (; i < wal->count && i < RING_MAX_NONPRIV_SLOTS; i++)
        intel_uncore_write(uncore, RING_FORCE_TO_NONPRIV(base, i), wal->list[i].reg);
    // The slots left over are pointed at RING_NOPID, so none keeps a register from an earlier
    // setup open.
    for (; i < RING_MAX_NONPRIV_SLOTS; i++)
        intel_uncore_write(uncore, RING_FORCE_TO_NONPRIV(base, i), RING_NOPID(base).offset);
}

// Makes the request load the context list from its own ring, with a barrier on both sides so that
// the load is ordered against the work around it. Returns 0 with nothing emitted for an empty
// list, otherwise the first error met.
int intel_engine_emit_ctx_workarounds(vyra_request* rq)
{
    const wa_list* wal = &rq->engine->ctx_wa_list;
    if (!wal->count)
        return 0;
    int err = rq->engine->emit_cache_flush(rq, EMIT_BARRIER);
    if (err)
        return err;
    // One dword for the command, two per row and one for the closing MI_NOOP: 3 rows take 8. The
    // padding keeps the total even, and the reservation must match exactly what is written below.
    u32* cs = intel_ring_reserve_dwords(rq, 2 * wal->count + 2);
    // The first barrier is already in the ring by now; the caller gets the error and has to deal
    // with the request.
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    *cs++ = MI_LOAD_REGISTER_IMM(wal->count);
    for (u32 i = 0; i < wal->count; i++) {
        *cs++ = wal->list[i].reg;
        *cs++ = wal->list[i].set;
    }
    *cs++ = MI_NOOP;
    intel_ring_advance(rq, cs);
    return rq->engine->emit_cache_flush(rq, EMIT_BARRIER);
}

}  // namespace vmod
