// The south bridge: found among the host's ISA bridges, or assumed from the
// platform on a virtual machine.
#include "drivers/gpu/drm/vyra/intel_pch.h"

#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/pci.h>

namespace vmod {

namespace {

// PCI base class 0x06 (bridge), subclass 0x01 (ISA), programming interface 0x00.
constexpr u32 isa_bridge_class = 0x060100;
constexpr u16 intel_vendor = 0x8086;
// Drops the low seven bits, which vary among bridges of one family: 0xa2c1 becomes 0xa280, the
// form in which the table below holds its ids.
constexpr u16 pch_id_mask = 0xff80;
// Ignores bit 8 as well, so 0x7110 and 0x7000 both reduce to 0x7000, while an id with bit 7 set,
// such as 0x7180, does not.
constexpr u16 virtual_pch_mask = 0xfe80;
constexpr u16 virtual_pch_id = 0x7000;

bool on(const vyra_device* dev, intel_platform p) { return IS_PLATFORM(dev, p); }
bool cfl_or_cml(const vyra_device* dev) { return on(dev, INTEL_COFFEELAKE) || on(dev, INTEL_COMETLAKE); }
bool skl_or_kbl(const vyra_device* dev) { return on(dev, INTEL_SKYLAKE) || on(dev, INTEL_KABYLAKE); }
bool hsw_or_bdw(const vyra_device* dev) { return on(dev, INTEL_HASWELL) || on(dev, INTEL_BROADWELL); }
// Serves directly as the check for the LP rows and, negated, keeps the ULT parts out of the other
// LynxPoint and WildcatPoint rows.
bool hsw_or_bdw_ult(const vyra_device* dev)
{
    return IS_SUBPLATFORM(dev, INTEL_HASWELL, INTEL_SUBPLATFORM_ULT) ||
           IS_SUBPLATFORM(dev, INTEL_BROADWELL, INTEL_SUBPLATFORM_ULT);
}
bool jsl_or_ehl(const vyra_device* dev) { return on(dev, INTEL_JASPERLAKE) || on(dev, INTEL_ELKHARTLAKE); }

// Ties a masked bridge id to a PCH type and to the platforms expected to carry it. A failed fits
// check only warns; it does not reject the row.
struct pch_row {
    u16 id;
    intel_pch type;
    const char* found;
    bool (*fits)(const vyra_device* dev);
    const char* misfit;  // the warning's text
};

// Each id must be unique and have its low seven bits clear, or the lookup would never reach the
// row. Several ids may share one type, as the CougarPoint and PantherPoint rows do, so code that
// must tell them apart needs pch_id. A new platform on an existing PCH needs its fits check and
// the warning text changed together.
const pch_row pch_rows[] = {
    {0x3b00, PCH_IBEXPEAK, "Found Ibex Peak PCH\n", [](const vyra_device* d) { return GRAPHICS_VER(d) == 5; },
     "drm_WARN_ON(((&(dev_priv)->__info)->graphics_ver) != 5)"},
    {0x1c00, PCH_COUGARPOINT, "Found CougarPoint PCH\n",
     [](const vyra_device* d) { return GRAPHICS_VER(d) == 6 || on(d, INTEL_IVYBRIDGE); },
     "drm_WARN_ON(!(GRAPHICS_VER(dev_priv) == 6 || IS_IVYBRIDGE(dev_priv)))"},
    {0x1e00, PCH_COUGARPOINT, "Found PantherPoint PCH\n",
     [](const vyra_device* d) { return GRAPHICS_VER(d) == 6 || on(d, INTEL_IVYBRIDGE); },
     "drm_WARN_ON(!(GRAPHICS_VER(dev_priv) == 6 || IS_IVYBRIDGE(dev_priv)))"},
    {0x8c00, PCH_LYNXPOINT, "Found LynxPoint PCH\n",
     [](const vyra_device* d) { return hsw_or_bdw(d) && !hsw_or_bdw_ult(d); },
     "drm_WARN_ON(!IS_HASWELL(dev_priv) && !IS_BROADWELL(dev_priv))"},
    {0x8c80, PCH_LYNXPOINT, "Found WildcatPoint PCH\n",
     [](const vyra_device* d) { return hsw_or_bdw(d) && !hsw_or_bdw_ult(d); },
     "drm_WARN_ON(!IS_HASWELL(dev_priv) && !IS_BROADWELL(dev_priv))"},
    {0x9c00, PCH_LYNXPOINT, "Found LynxPoint LP PCH\n", hsw_or_bdw_ult,
     "drm_WARN_ON(!IS_HSW_ULT(dev_priv) && !IS_BDW_ULT(dev_priv))"},
    {0x9c80, PCH_LYNXPOINT, "Found WildcatPoint LP PCH\n", hsw_or_bdw_ult,
     "drm_WARN_ON(!IS_HSW_ULT(dev_priv) && !IS_BDW_ULT(dev_priv))"},
    {0xa100, PCH_SUNRISEPOINT, "Found SunrisePoint PCH\n", skl_or_kbl,
     "drm_WARN_ON(!IS_SKYLAKE(dev_priv) && !IS_KABYLAKE(dev_priv))"},
    {0x9d00, PCH_SUNRISEPOINT, "Found SunrisePoint LP PCH\n",
     [](const vyra_device* d) { return skl_or_kbl(d) || cfl_or_cml(d); },
     "drm_WARN_ON(!IS_SKYLAKE(dev_priv) && !IS_KABYLAKE(dev_priv) && !IS_COFFEELAKE(dev_priv) && "
     "!IS_COMETLAKE(dev_priv))"},
    {0xa280, PCH_SUNRISEPOINT, "Found Kaby Lake PCH (KBP)\n",
     [](const vyra_device* d) { return skl_or_kbl(d) || cfl_or_cml(d); },
     "drm_WARN_ON(!IS_SKYLAKE(dev_priv) && !IS_KABYLAKE(dev_priv) && !IS_COFFEELAKE(dev_priv) && "
     "!IS_COMETLAKE(dev_priv))"},
    {0xa380, PCH_SUNRISEPOINT, "Found Comet Lake V PCH (CMP-V)\n", cfl_or_cml,
     "drm_WARN_ON(!IS_COFFEELAKE(dev_priv) && !IS_COMETLAKE(dev_priv))"},
    {0xa300, PCH_CANNONLAKE, "Found Cannon Lake PCH (CNP)\n", cfl_or_cml,
     "drm_WARN_ON(!IS_COFFEELAKE(dev_priv) && !IS_COMETLAKE(dev_priv))"},
    {0x9d80, PCH_CANNONLAKE, "Found Cannon Lake LP PCH (CNP-LP)\n", cfl_or_cml,
     "drm_WARN_ON(!IS_COFFEELAKE(dev_priv) && !IS_COMETLAKE(dev_priv))"},
    {0x0280, PCH_CANNONLAKE, "Found Comet Lake PCH (CMP)\n",
     [](const vyra_device* d) { return cfl_or_cml(d) || on(d, INTEL_ROCKETLAKE); },
     "drm_WARN_ON(!IS_COFFEELAKE(dev_priv) && !IS_COMETLAKE(dev_priv) && !IS_ROCKETLAKE(dev_priv))"},
    {0x0680, PCH_CANNONLAKE, "Found Comet Lake PCH (CMP)\n",
     [](const vyra_device* d) { return cfl_or_cml(d) || on(d, INTEL_ROCKETLAKE); },
     "drm_WARN_ON(!IS_COFFEELAKE(dev_priv) && !IS_COMETLAKE(dev_priv) && !IS_ROCKETLAKE(dev_priv))"},
    {0x3480, PCH_ICELAKE, "Found Ice Lake PCH\n", [](const vyra_device* d) { return on(d, INTEL_ICELAKE); },
     "drm_WARN_ON(!IS_ICELAKE(dev_priv))"},
    {0x3880, PCH_ICELAKE, "Found Ice Lake PCH\n", [](const vyra_device* d) { return on(d, INTEL_ICELAKE); },
     "drm_WARN_ON(!IS_ICELAKE(dev_priv))"},
    {0x4d80, PCH_JASPERLAKE, "Found Jasper Lake PCH\n", jsl_or_ehl,
     "drm_WARN_ON(!IS_JSL_EHL(dev_priv))"},
    {0x4b00, PCH_MULECREEK, "Found Mule Creek Canyon PCH\n", jsl_or_ehl, "drm_WARN_ON(!IS_JSL_EHL(dev_priv))"},
    {0xa080, PCH_TIGERLAKE, "Found Tiger Lake LP PCH\n",
     [](const vyra_device* d) {
         // The last term admits generation 9 platforms that are not low-power ones.
         return on(d, INTEL_TIGERLAKE) || on(d, INTEL_ROCKETLAKE) || (GRAPHICS_VER(d) == 9 && !d->__info.is_lp);
     },
     "drm_WARN_ON(!IS_TIGERLAKE(dev_priv) && !IS_ROCKETLAKE(dev_priv) && !IS_GEN9_BC(dev_priv))"},
    {0x4380, PCH_TIGERLAKE, "Found Tiger Lake LP PCH\n",
     [](const vyra_device* d) {
         return on(d, INTEL_TIGERLAKE) || on(d, INTEL_ROCKETLAKE) || (GRAPHICS_VER(d) == 9 && !d->__info.is_lp);
     },
     "drm_WARN_ON(!IS_TIGERLAKE(dev_priv) && !IS_ROCKETLAKE(dev_priv) && !IS_GEN9_BC(dev_priv))"},
    {0x7a80, PCH_ALDERLAKE, "Found Alder Lake PCH\n",
     [](const vyra_device* d) { return on(d, INTEL_ALDERLAKE_S) || on(d, INTEL_ALDERLAKE_P); },
     "drm_WARN_ON(!IS_ALDERLAKE_S(dev_priv) && !IS_ALDERLAKE_P(dev_priv))"},
    {0x5180, PCH_ALDERLAKE, "Found Alder Lake PCH\n",
     [](const vyra_device* d) { return on(d, INTEL_ALDERLAKE_S) || on(d, INTEL_ALDERLAKE_P); },
     "drm_WARN_ON(!IS_ALDERLAKE_S(dev_priv) && !IS_ALDERLAKE_P(dev_priv))"},
};

// The id a virtual machine's PCH stands for, by platform; 0 for none.
u16 virtual_pch_for(const vyra_device* dev)
{
    // Each non-zero id returned here must have a row in pch_rows whose check accepts the same
    // platform; otherwise the probe warns and, without a row, falls back to no PCH.
    if (on(dev, INTEL_ALDERLAKE_S) || on(dev, INTEL_ALDERLAKE_P))
        return 0x7a80;
    if (on(dev, INTEL_TIGERLAKE) || on(dev, INTEL_ROCKETLAKE))
        return 0xa080;
    if (jsl_or_ehl(dev))
        return 0x4b00;
    if (on(dev, INTEL_ICELAKE))
        return 0x3480;
    if (cfl_or_cml(dev))
        return 0xa300;
    if (skl_or_kbl(dev))
        return 0xa100;
    // Must come before the wider Haswell and Broadwell test. A ULT part caught by that one would
    // get 0x8c00, whose row excludes ULT and would warn.
    if (hsw_or_bdw_ult(dev))
        return 0x9c00;
    if (hsw_or_bdw(dev))
        return 0x8c00;
    if (GRAPHICS_VER(dev) == 6 || on(dev, INTEL_IVYBRIDGE))
        return 0x1c00;
    if (GRAPHICS_VER(dev) == 5)
        return 0x3b00;
    return 0;
}

bool is_virtual_pch(const zuv_pci_dev* pch)
{
    // Two forms count as virtual. The first goes by device id alone; the second also needs the
    // exact subsystem pair, so a bridge with device id 0x2918, masked to 0x2900, is not taken for
    // virtual unless its subsystem matches too.
    return (pch->device & virtual_pch_mask) == virtual_pch_id ||
           (pch->subsystem_vendor == 0x1af4 && pch->subsystem_device == 0x1100 &&
            (pch->device & pch_id_mask) == 0x2900);
}

}  // namespace

intel_pch intel_pch_type_for_id(vyra_device* dev, u16 id)
{
    for (const pch_row& r : pch_rows) {
        // The comparison is exact, so the caller must mask the id first: a raw 0xa2c1 would find
        // nothing, though 0xa280 has a row.
        if (r.id != id)
            continue;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "%s", r.found);
        // An unexpected pairing of PCH and platform is only reported. The type is still returned,
        // and the probe uses it.
        vyra_warn_on(dev, !r.fits(dev), r.misfit);
        return r.type;
    }
    return PCH_NONE;
}

void intel_pch_probe(vyra_device* dev)
{
    // For these two the platform alone decides the type. The bus is not scanned, pch_id is left as
    // it was, and the display check at the end does not apply.
    if (IS_PLATFORM(dev, INTEL_DG1)) {
        dev->pch_type = PCH_DG1;
        return;
    }
    if (IS_PLATFORM(dev, INTEL_DG2)) {
        dev->pch_type = PCH_DG2;
        return;
    }
    bool found = false;
    // The first bridge that is recognised, as real or as virtual, ends the scan. An Intel ISA
    // bridge that is neither is passed over and the search goes on.
    for (zuv_pci_dev* pch = pci_dev_next(nullptr); pch; pch = pci_dev_next(pch)) {
        if (pch->class_code != isa_bridge_class || pch->vendor != intel_vendor)
            continue;
        u16 id = pch->device & pch_id_mask;
        intel_pch type = intel_pch_type_for_id(dev, id);
        // The real id is tried before the virtual forms, so a virtual machine that presents a
        // known bridge id gets that PCH and not the one assumed from its platform.
        if (type != PCH_NONE) {
            dev->pch_type = type;
            dev->pch_id = id;
            found = true;
            break;
        }
        if (is_virtual_pch(pch)) {
            // From here id no longer describes the bridge but the PCH the platform would normally
            // have. When there is none, type is still PCH_NONE from the failed lookup above, so
            // the two fields agree.
            id = virtual_pch_for(dev);
            if (id) {
                drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Assuming PCH ID %04x\n", id);
                type = intel_pch_type_for_id(dev, id);
                // The warning returns its condition. Clearing id keeps pch_id from naming a PCH
                // while pch_type says there is none.
                if (vyra_warn_on(dev, type == PCH_NONE, "drm_WARN_ON(id && *pch_type == PCH_NONE)"))
                    id = 0;
            } else {
                drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Assuming no PCH\n");
            }
            dev->pch_type = type;
            dev->pch_id = id;
            // Set even when no PCH was assumed: the virtual bridge settles the question, so the
            // scan stops and the display check below still runs.
            found = true;
            break;
        }
    }
    // Neither field is written on this path, so both keep the values they had before the probe.
    if (!found) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "No PCH found.\n");
        return;
    }
    // Done last, so the bridge is still identified and logged before its type is replaced. PCH_NOP
    // stays distinct from PCH_NONE: a virtual bridge with no assumed PCH also ends up as PCH_NOP
    // when the device has no display.
    if (!HAS_DISPLAY(dev)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Display disabled, reverting to NOP PCH\n");
        dev->pch_type = PCH_NOP;
        dev->pch_id = 0;
    }
}

}  // namespace vmod
