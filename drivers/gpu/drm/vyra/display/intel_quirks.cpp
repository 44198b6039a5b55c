// The device quirk table.
#include "drivers/gpu/drm/vyra/display/intel_quirks.h"

#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/device.h>
#include <vantu/pci.h>

namespace vmod {

namespace {

// Stands for any subsystem id in a row. PCI ids are 16 bits wide, so no board can carry this value
// itself.
constexpr u32 quirk_any_id = 0xffffffffu;

// Pairs the mask bit with the line logged when it is set, so that the rows for one quirk share
// both.
struct display_quirk_kind {
    u32 bit;
    const char* message;
};

constexpr display_quirk_kind quirk_ssc{QUIRK_LVDS_SSC_DISABLE, "[drm] applying lvds SSC disable quirk\n"};
constexpr display_quirk_kind quirk_invert{QUIRK_INVERT_BRIGHTNESS, "[drm] applying inverted panel brightness quirk\n"};
constexpr display_quirk_kind quirk_backlight{QUIRK_BACKLIGHT_PRESENT, "[drm] applying backlight present quirk\n"};
constexpr display_quirk_kind quirk_t12{QUIRK_INCREASE_T12_DELAY, "[drm] Applying T12 delay quirk\n"};
constexpr display_quirk_kind quirk_ddi{QUIRK_INCREASE_DDI_DISABLED_TIME, "[drm] Applying Increase DDI Disabled quirk\n"};

// The device id must match exactly; the two subsystem ids may each be quirk_any_id.
struct display_quirk_row {
    u32 device;
    u32 subsystem_vendor;
    u32 subsystem_device;
    const display_quirk_kind* kind;
};

// Order does not matter, because intel_quirks_apply goes through the whole table and combines the
// bits of the rows that match.
constexpr display_quirk_row display_quirk_rows[] = {
    {0x0046, 0x17aa, 0x3920, &quirk_ssc},       {0x0046, 0x104d, 0x9076, &quirk_ssc},
    {0x2a42, 0x1025, 0x0459, &quirk_invert},    {0x2a42, 0x1025, 0x0210, &quirk_invert},
    {0x2a42, 0x1025, 0x0212, &quirk_invert},    {0x2a42, 0x1025, 0x034b, &quirk_invert},
    {0x2a42, 0x1025, 0x0260, &quirk_invert},    {0x2a42, 0x1025, 0x048a, &quirk_invert},
    {0x0a06, 0x1025, 0x0a11, &quirk_backlight}, {0x0a16, 0x1025, 0x0a11, &quirk_backlight},
    {0x27a2, 0x8086, 0x7270, &quirk_backlight}, {0x2a02, 0x106b, 0x00a1, &quirk_backlight},
    {0x0a06, 0x1179, 0x0a88, &quirk_backlight}, {0x0a06, 0x103c, 0x21ed, &quirk_backlight},
    {0x0a06, 0x1028, 0x0a35, &quirk_backlight}, {0x0a16, 0x1028, 0x0a35, &quirk_backlight},
    {0x191b, 0x1179, 0xf840, &quirk_t12},       {0x3185, 0x8086, 0x2072, &quirk_ddi},
    {0x3184, 0x8086, 0x2072, &quirk_ddi},       {0x3185, 0x1849, 0x2212, &quirk_ddi},
    {0x3184, 0x1849, 0x2212, &quirk_ddi},       {0x3185, 0x1019, 0xa94d, &quirk_ddi},
    {0x3184, 0x1019, 0xa94d, &quirk_ddi},       {0x0f31, 0x103c, 0x220f, &quirk_invert},
};
// Adding or removing a row breaks the build until this count is changed too, which catches a row
// lost by accident.
static_assert(sizeof(display_quirk_rows) / sizeof(display_quirk_rows[0]) == 24);

bool quirk_id_matches(u32 row, u32 id) { return row == quirk_any_id || row == id; }

}  // namespace

// Sets bits and never clears any, so quirks already in the mask stay. A board that matches no row
// leaves the mask as it was and logs nothing.
void intel_quirks_apply(vyra_device* dev)
{
    const zuv_pci_dev* pdev = dev->pdev;
    for (const display_quirk_row& row : display_quirk_rows) {
        // A device id alone is not enough: 0x2a42 gets the brightness quirk only on the listed
        // boards.
        if (row.device != pdev->device || !quirk_id_matches(row.subsystem_vendor, pdev->subsystem_vendor) ||
            !quirk_id_matches(row.subsystem_device, pdev->subsystem_device))
            continue;
        // No break follows, so a board listed under two quirks would get both.
        dev->quirks |= row.kind->bit;
        dev_print_info(&dev->pdev->dev, "%s", row.kind->message);
    }
}

}  // namespace vmod
