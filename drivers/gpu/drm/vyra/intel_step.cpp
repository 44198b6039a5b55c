// Steppings by PCI revision, per platform.
#include "drivers/gpu/drm/vyra/intel_step.h"

#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/pci.h>

namespace vmod {

namespace {

// The two can differ for one revision: revision 0x02 in kbl_steps is GT C0 with display B0.
struct step_pair {
    u8 gt_step;
    u8 display_step;
};

// A revision's entry; revisions without one are holes.
struct step_row {
    u8 revision;
    step_pair step;
};

// The two counts differ when there are holes: rkl_steps has three rows but covers revisions 0 to
// 4, so its size is 5.
struct step_table {
    const step_row* rows;  // by revision
    u32 row_count;
    u32 size;  // revisions the table covers
};

// The row count comes from the array's type, but the size must be given by hand: the last row's
// revision plus one. Only a pointer to the rows is kept, so the array must have static lifetime.
template <u32 N>
constexpr step_table table(const step_row (&t)[N], u32 size)
{
    return {t, N, size};
}

// In this and the following tables rows must ascend by revision, because intel_step_setup stops at
// the first one not below the device's. The steppings themselves need not ascend: here 0x09 is J0
// and 0x0a is I1.
constexpr step_row skl_steps[] = {
    {0x06, {STEP_G0, STEP_G0}}, {0x07, {STEP_H0, STEP_H0}}, {0x09, {STEP_J0, STEP_J0}},
    {0x0a, {STEP_I1, STEP_I1}}};
constexpr step_row kbl_steps[] = {
    {0x01, {STEP_B0, STEP_B0}}, {0x02, {STEP_C0, STEP_B0}}, {0x03, {STEP_D0, STEP_B0}},
    {0x04, {STEP_F0, STEP_C0}}, {0x05, {STEP_C0, STEP_B1}}, {0x06, {STEP_D1, STEP_B1}},
    {0x07, {STEP_G0, STEP_C0}}};
constexpr step_row bxt_steps[] = {
    {0x0a, {STEP_C0, STEP_C0}}, {0x0b, {STEP_C0, STEP_C0}}, {0x0c, {STEP_D0, STEP_D0}},
    {0x0d, {STEP_E0, STEP_E0}}};
constexpr step_row glk_steps[] = {{0x03, {STEP_B0, STEP_B0}}};
constexpr step_row icl_steps[] = {{0x07, {STEP_D0, STEP_D0}}};
constexpr step_row jsl_ehl_steps[] = {{0x00, {STEP_A0, STEP_A0}}, {0x01, {STEP_B0, STEP_B0}}};
constexpr step_row tgl_uy_steps[] = {
    {0x00, {STEP_A0, STEP_A0}}, {0x01, {STEP_B0, STEP_C0}}, {0x02, {STEP_B1, STEP_C0}},
    {0x03, {STEP_C0, STEP_D0}}};
constexpr step_row tgl_steps[] = {{0x00, {STEP_A0, STEP_B0}}, {0x01, {STEP_B0, STEP_D0}}};
constexpr step_row rkl_steps[] = {{0x00, {STEP_A0, STEP_A0}}, {0x01, {STEP_B0, STEP_B0}}, {0x04, {STEP_C0, STEP_C0}}};
constexpr step_row dg1_steps[] = {{0x00, {STEP_A0, STEP_A0}}, {0x01, {STEP_B0, STEP_B0}}};
constexpr step_row adls_steps[] = {
    {0x00, {STEP_A0, STEP_A0}}, {0x01, {STEP_A0, STEP_A2}}, {0x04, {STEP_B0, STEP_B0}},
    {0x08, {STEP_C0, STEP_B0}}, {0x0c, {STEP_D0, STEP_C0}}};
constexpr step_row adlp_steps[] = {
    {0x00, {STEP_A0, STEP_A0}}, {0x04, {STEP_B0, STEP_B0}}, {0x08, {STEP_C0, STEP_C0}},
    {0x0c, {STEP_C0, STEP_D0}}};
// STEP_NONE compares below every real stepping, so an "at least" test on the display step fails
// for these parts.
constexpr step_row xehpsdv_steps[] = {
    {0x00, {STEP_A0, STEP_NONE}}, {0x01, {STEP_A1, STEP_NONE}}, {0x04, {STEP_B0, STEP_NONE}},
    {0x08, {STEP_C0, STEP_NONE}}};
constexpr step_row dg2_g10_steps[] = {
    {0x00, {STEP_A0, STEP_A0}}, {0x01, {STEP_A1, STEP_A0}}, {0x04, {STEP_B0, STEP_B0}},
    {0x08, {STEP_C0, STEP_C0}}};
constexpr step_row dg2_g11_steps[] = {
    {0x00, {STEP_A0, STEP_B0}}, {0x04, {STEP_B0, STEP_C0}}, {0x05, {STEP_B1, STEP_C0}}};

// Indexed by distance from STEP_A0, so a stepping added to the enum needs its name at the same
// place here.
constexpr const char* step_names[] = {"A0", "A1", "A2", "B0", "B1", "B2", "C0", "C1", "D0",
                                      "D1", "E0", "F0", "G0", "H0", "I0", "I1", "J0"};

step_table table_for(const vyra_device* dev)
{
    if (IS_SUBPLATFORM(dev, INTEL_DG2, 0))
        return table(dg2_g10_steps, 9);
    if (IS_SUBPLATFORM(dev, INTEL_DG2, 1))
        return table(dg2_g11_steps, 6);
    if (IS_PLATFORM(dev, INTEL_XEHPSDV))
        return table(xehpsdv_steps, 9);
    if (IS_PLATFORM(dev, INTEL_ALDERLAKE_P))
        return table(adlp_steps, 13);
    if (IS_PLATFORM(dev, INTEL_ALDERLAKE_S))
        return table(adls_steps, 13);
    if (IS_PLATFORM(dev, INTEL_DG1))
        return table(dg1_steps, 2);
    if (IS_PLATFORM(dev, INTEL_ROCKETLAKE))
        return table(rkl_steps, 5);
    // The subplatforms must be tested before the general TIGERLAKE case, which would also match
    // them and give revision 0x01 display step D0 instead of C0.
    if (IS_SUBPLATFORM(dev, INTEL_TIGERLAKE, 0) || IS_SUBPLATFORM(dev, INTEL_TIGERLAKE, 1))
        return table(tgl_uy_steps, 4);
    if (IS_PLATFORM(dev, INTEL_TIGERLAKE))
        return table(tgl_steps, 2);
    if (IS_PLATFORM(dev, INTEL_JASPERLAKE) || IS_PLATFORM(dev, INTEL_ELKHARTLAKE))
        return table(jsl_ehl_steps, 2);
    if (IS_PLATFORM(dev, INTEL_ICELAKE))
        return table(icl_steps, 8);
    if (IS_PLATFORM(dev, INTEL_GEMINILAKE))
        return table(glk_steps, 4);
    if (IS_PLATFORM(dev, INTEL_BROXTON))
        return table(bxt_steps, 14);
    if (IS_PLATFORM(dev, INTEL_KABYLAKE))
        return table(kbl_steps, 8);
    if (IS_PLATFORM(dev, INTEL_SKYLAKE))
        return table(skl_steps, 11);
    // No rows means the platform has no table, and intel_step_setup then leaves the steppings
    // alone.
    return {nullptr, 0, 0};
}

}  // namespace

const char* intel_step_label(u8 step)
{
    // Catches STEP_NONE below the names and STEP_FUTURE above them, neither of which has an entry.
    if (step < STEP_A0 || step >= STEP_FUTURE)
        return "**";
    return step_names[step - STEP_A0];
}

void intel_step_setup(vyra_device* dev)
{
    const step_table t = table_for(dev);
    if (!t.rows)
        return;
    const u32 rev = dev->pdev->revision;
    // The first entry at or after the revision.
    const step_row* at = t.rows;
    // Ends on the exact row, on the next higher one when the revision falls in a hole, or past the
    // end.
    while (at < t.rows + t.row_count && at->revision < rev)
        at++;
    step_pair step{STEP_FUTURE, STEP_FUTURE};
    // For a ROCKETLAKE part, revision 0x04 matches its row and gives C0. Revision 0x02 is a hole,
    // so it warns and borrows the row of 0x04; revision 0x07 is beyond the table and keeps
    // STEP_FUTURE.
    if (rev < t.size && at < t.rows + t.row_count && at->revision == rev) {
        step = at->step;
    } else {
        dev_print_warn(&dev->pdev->dev, "[drm] Unknown revid 0x%02x\n", rev);
        if (rev < t.size && at < t.rows + t.row_count) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Using steppings for revid 0x%02x\n", at->revision);
            step = at->step;
        } else {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Using future steppings\n");
        }
    }
    // Stored for unknown revisions as well, so a table platform always leaves here with its
    // steppings set.
    dev->__runtime.step.gt_step = step.gt_step;
    dev->__runtime.step.display_step = step.display_step;
}

}  // namespace vmod
