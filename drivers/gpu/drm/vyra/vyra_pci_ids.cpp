// The PCI id table. Every row is an Intel display-class device matching any
// subsystem, except the one row that needs a particular board.
#include "drivers/gpu/drm/vyra/vyra_pci_ids.h"

#include "drivers/gpu/drm/vyra/intel_device_info.h"

namespace vmod {

// The record's address goes in as an integer word; the compiler still lays
// the table out as static data with relocations, so nothing runs at load.
#define VYRA_ROW_SUBSYS(id, subvendor, subdevice, info)                                   \
    {pci_vendor_intel, (id), (subvendor), (subdevice), pci_class_display, pci_class_display_mask, \
     reinterpret_cast<uptr>(&(info)), 0}
// Takes the record itself and not a pointer to it, because the row macro applies & to its
// argument: a pointer variable would compile, but its own address would land in the table. The
// records need static storage, since the rows keep their addresses for as long as the table
// exists. Whoever reads the word back has to cast it to a pointer to the record type.
#define VYRA_ROW(id, info) VYRA_ROW_SUBSYS(id, pci_any_id, pci_any_id, info)

// Adding or dropping a row means changing vyra_pci_id_count with it. One row too many fails to
// compile, while one too few leaves an additional zero row at the end, which still stops a scan
// but makes the count wrong. Order matters for 0x016a: a board with subsystem 0x152d/0x8990 stops
// at the row without display, and another 0x016a board fails that row and goes on to the desktop
// GT2 one. Some headings occur more than once, so look for a platform's ids by the record name and
// not by the first heading.
const pci_id_row vyra_pci_id_table[vyra_pci_id_count + 1] = {
    // I830
    VYRA_ROW(0x3577, i830_info),
    // I845G
    VYRA_ROW(0x2562, i845g_info),
    // I85X
    VYRA_ROW(0x3582, i85x_info), VYRA_ROW(0x358e, i85x_info),
    // I865G
    VYRA_ROW(0x2572, i865g_info),
    // VYRAG
    VYRA_ROW(0x2582, vyrag_info), VYRA_ROW(0x258a, vyrag_info),
    // VYRAGM
    VYRA_ROW(0x2592, vyragm_info),
    // I945G
    VYRA_ROW(0x2772, i945g_info),
    // I945GM
    VYRA_ROW(0x27a2, i945gm_info), VYRA_ROW(0x27ae, i945gm_info),
    // I965G
    VYRA_ROW(0x2972, i965g_info), VYRA_ROW(0x2982, i965g_info), VYRA_ROW(0x2992, i965g_info),
    VYRA_ROW(0x29a2, i965g_info),
    // G33
    VYRA_ROW(0x29b2, g33_info), VYRA_ROW(0x29c2, g33_info), VYRA_ROW(0x29d2, g33_info),
    // I965GM
    VYRA_ROW(0x2a02, i965gm_info), VYRA_ROW(0x2a12, i965gm_info),
    // GM45
    VYRA_ROW(0x2a42, gm45_info),
    // G45
    VYRA_ROW(0x2e02, g45_info), VYRA_ROW(0x2e12, g45_info), VYRA_ROW(0x2e22, g45_info),
    VYRA_ROW(0x2e32, g45_info), VYRA_ROW(0x2e42, g45_info), VYRA_ROW(0x2e92, g45_info),
    // PINEVIEW desktop
    VYRA_ROW(0xa001, pineview_d_info),
    // PINEVIEW mobile
    VYRA_ROW(0xa011, pineview_m_info),
    // IRONLAKE desktop
    VYRA_ROW(0x0042, ironlake_d_info),
    // IRONLAKE mobile
    VYRA_ROW(0x0046, ironlake_m_info),
    // SANDYBRIDGE desktop GT1
    VYRA_ROW(0x0102, sandybridge_d_gt1_info), VYRA_ROW(0x010a, sandybridge_d_gt1_info),
    // SANDYBRIDGE desktop GT2
    VYRA_ROW(0x0112, sandybridge_d_gt2_info), VYRA_ROW(0x0122, sandybridge_d_gt2_info),
    // SANDYBRIDGE mobile GT1
    VYRA_ROW(0x0106, sandybridge_m_gt1_info),
    // SANDYBRIDGE mobile GT2
    VYRA_ROW(0x0116, sandybridge_m_gt2_info), VYRA_ROW(0x0126, sandybridge_m_gt2_info),
    // IVYBRIDGE sold without display: only under this subsystem, and ahead
    // of the desktop GT2 row that takes every other 0x016a.
    VYRA_ROW_SUBSYS(0x016a, 0x152d, 0x8990, ivybridge_no_display_info),
    // IVYBRIDGE mobile GT1
    VYRA_ROW(0x0156, ivybridge_m_gt1_info),
    // IVYBRIDGE mobile GT2
    VYRA_ROW(0x0166, ivybridge_m_gt2_info),
    // IVYBRIDGE desktop GT1
    VYRA_ROW(0x0152, ivybridge_d_gt1_info), VYRA_ROW(0x015a, ivybridge_d_gt1_info),
    // IVYBRIDGE desktop GT2
    VYRA_ROW(0x0162, ivybridge_d_gt2_info), VYRA_ROW(0x016a, ivybridge_d_gt2_info),
    // HASWELL GT1
    VYRA_ROW(0x0a02, haswell_gt1_info), VYRA_ROW(0x0a06, haswell_gt1_info), VYRA_ROW(0x0a0a, haswell_gt1_info),
    VYRA_ROW(0x0a0b, haswell_gt1_info), VYRA_ROW(0x0a0e, haswell_gt1_info), VYRA_ROW(0x0402, haswell_gt1_info),
    VYRA_ROW(0x0406, haswell_gt1_info), VYRA_ROW(0x040a, haswell_gt1_info), VYRA_ROW(0x040b, haswell_gt1_info),
    VYRA_ROW(0x040e, haswell_gt1_info), VYRA_ROW(0x0c02, haswell_gt1_info), VYRA_ROW(0x0c06, haswell_gt1_info),
    VYRA_ROW(0x0c0a, haswell_gt1_info), VYRA_ROW(0x0c0b, haswell_gt1_info), VYRA_ROW(0x0c0e, haswell_gt1_info),
    VYRA_ROW(0x0d02, haswell_gt1_info), VYRA_ROW(0x0d06, haswell_gt1_info), VYRA_ROW(0x0d0a, haswell_gt1_info),
    VYRA_ROW(0x0d0b, haswell_gt1_info), VYRA_ROW(0x0d0e, haswell_gt1_info),
    // HASWELL GT2
    VYRA_ROW(0x0a12, haswell_gt2_info), VYRA_ROW(0x0a16, haswell_gt2_info), VYRA_ROW(0x0a1a, haswell_gt2_info),
    VYRA_ROW(0x0a1b, haswell_gt2_info), VYRA_ROW(0x0a1e, haswell_gt2_info), VYRA_ROW(0x0412, haswell_gt2_info),
    VYRA_ROW(0x0416, haswell_gt2_info), VYRA_ROW(0x041a, haswell_gt2_info), VYRA_ROW(0x041b, haswell_gt2_info),
    VYRA_ROW(0x041e, haswell_gt2_info), VYRA_ROW(0x0c12, haswell_gt2_info), VYRA_ROW(0x0c16, haswell_gt2_info),
    VYRA_ROW(0x0c1a, haswell_gt2_info), VYRA_ROW(0x0c1b, haswell_gt2_info), VYRA_ROW(0x0c1e, haswell_gt2_info),
    VYRA_ROW(0x0d12, haswell_gt2_info), VYRA_ROW(0x0d16, haswell_gt2_info), VYRA_ROW(0x0d1a, haswell_gt2_info),
    VYRA_ROW(0x0d1b, haswell_gt2_info), VYRA_ROW(0x0d1e, haswell_gt2_info),
    // HASWELL GT3
    VYRA_ROW(0x0a22, haswell_gt3_info), VYRA_ROW(0x0a26, haswell_gt3_info), VYRA_ROW(0x0a2a, haswell_gt3_info),
    VYRA_ROW(0x0a2b, haswell_gt3_info), VYRA_ROW(0x0a2e, haswell_gt3_info), VYRA_ROW(0x0422, haswell_gt3_info),
    VYRA_ROW(0x0426, haswell_gt3_info), VYRA_ROW(0x042a, haswell_gt3_info), VYRA_ROW(0x042b, haswell_gt3_info),
    VYRA_ROW(0x042e, haswell_gt3_info), VYRA_ROW(0x0c22, haswell_gt3_info), VYRA_ROW(0x0c26, haswell_gt3_info),
    VYRA_ROW(0x0c2a, haswell_gt3_info), VYRA_ROW(0x0c2b, haswell_gt3_info), VYRA_ROW(0x0c2e, haswell_gt3_info),
    VYRA_ROW(0x0d22, haswell_gt3_info), VYRA_ROW(0x0d26, haswell_gt3_info), VYRA_ROW(0x0d2a, haswell_gt3_info),
    VYRA_ROW(0x0d2b, haswell_gt3_info), VYRA_ROW(0x0d2e, haswell_gt3_info),
    // VALLEYVIEW
    VYRA_ROW(0x0f30, valleyview_info), VYRA_ROW(0x0f31, valleyview_info), VYRA_ROW(0x0f32, valleyview_info),
    VYRA_ROW(0x0f33, valleyview_info),
    // BROADWELL GT1
    VYRA_ROW(0x1606, broadwell_gt1_info), VYRA_ROW(0x160b, broadwell_gt1_info),
    VYRA_ROW(0x160e, broadwell_gt1_info), VYRA_ROW(0x1602, broadwell_gt1_info),
    VYRA_ROW(0x160a, broadwell_gt1_info), VYRA_ROW(0x160d, broadwell_gt1_info),
    // BROADWELL GT2
    VYRA_ROW(0x1616, broadwell_gt2_info), VYRA_ROW(0x161b, broadwell_gt2_info),
    VYRA_ROW(0x161e, broadwell_gt2_info), VYRA_ROW(0x1612, broadwell_gt2_info),
    VYRA_ROW(0x161a, broadwell_gt2_info), VYRA_ROW(0x161d, broadwell_gt2_info),
    // BROADWELL GT3
    VYRA_ROW(0x1626, broadwell_gt3_info), VYRA_ROW(0x162b, broadwell_gt3_info),
    VYRA_ROW(0x162e, broadwell_gt3_info), VYRA_ROW(0x1622, broadwell_gt3_info),
    VYRA_ROW(0x162a, broadwell_gt3_info), VYRA_ROW(0x162d, broadwell_gt3_info),
    // BROADWELL GT3, one video decode engine
    VYRA_ROW(0x1636, broadwell_gt3_one_vcs_info), VYRA_ROW(0x163b, broadwell_gt3_one_vcs_info),
    VYRA_ROW(0x163e, broadwell_gt3_one_vcs_info), VYRA_ROW(0x1632, broadwell_gt3_one_vcs_info),
    VYRA_ROW(0x163a, broadwell_gt3_one_vcs_info), VYRA_ROW(0x163d, broadwell_gt3_one_vcs_info),
    // CHERRYVIEW
    VYRA_ROW(0x22b0, cherryview_info), VYRA_ROW(0x22b1, cherryview_info), VYRA_ROW(0x22b2, cherryview_info),
    VYRA_ROW(0x22b3, cherryview_info),
    // SKYLAKE GT1
    VYRA_ROW(0x1906, skylake_gt1_info), VYRA_ROW(0x1913, skylake_gt1_info), VYRA_ROW(0x190e, skylake_gt1_info),
    VYRA_ROW(0x1915, skylake_gt1_info), VYRA_ROW(0x1902, skylake_gt1_info), VYRA_ROW(0x190a, skylake_gt1_info),
    VYRA_ROW(0x190b, skylake_gt1_info), VYRA_ROW(0x1917, skylake_gt1_info),
    // SKYLAKE GT2
    VYRA_ROW(0x1916, skylake_gt2_info), VYRA_ROW(0x1921, skylake_gt2_info), VYRA_ROW(0x191e, skylake_gt2_info),
    VYRA_ROW(0x1912, skylake_gt2_info), VYRA_ROW(0x191a, skylake_gt2_info), VYRA_ROW(0x191b, skylake_gt2_info),
    VYRA_ROW(0x191d, skylake_gt2_info),
    // SKYLAKE GT3
    VYRA_ROW(0x1923, skylake_gt3_info), VYRA_ROW(0x1926, skylake_gt3_info), VYRA_ROW(0x1927, skylake_gt3_info),
    VYRA_ROW(0x192a, skylake_gt3_info), VYRA_ROW(0x192b, skylake_gt3_info), VYRA_ROW(0x192d, skylake_gt3_info),
    // SKYLAKE GT4
    VYRA_ROW(0x1932, skylake_gt4_info), VYRA_ROW(0x193a, skylake_gt4_info), VYRA_ROW(0x193b, skylake_gt4_info),
    VYRA_ROW(0x193d, skylake_gt4_info),
    // BROXTON
    VYRA_ROW(0x0a84, broxton_info), VYRA_ROW(0x1a84, broxton_info), VYRA_ROW(0x1a85, broxton_info),
    VYRA_ROW(0x5a84, broxton_info), VYRA_ROW(0x5a85, broxton_info),
    // GEMINILAKE
    VYRA_ROW(0x3184, geminilake_info), VYRA_ROW(0x3185, geminilake_info),
    // KABYLAKE GT1
    VYRA_ROW(0x5906, kabylake_gt1_info), VYRA_ROW(0x5913, kabylake_gt1_info),
    VYRA_ROW(0x590e, kabylake_gt1_info), VYRA_ROW(0x5915, kabylake_gt1_info),
    VYRA_ROW(0x5902, kabylake_gt1_info), VYRA_ROW(0x5908, kabylake_gt1_info),
    VYRA_ROW(0x590a, kabylake_gt1_info), VYRA_ROW(0x590b, kabylake_gt1_info),
    // KABYLAKE GT2
    VYRA_ROW(0x5916, kabylake_gt2_info), VYRA_ROW(0x5921, kabylake_gt2_info),
    VYRA_ROW(0x591e, kabylake_gt2_info), VYRA_ROW(0x5912, kabylake_gt2_info),
    VYRA_ROW(0x5917, kabylake_gt2_info), VYRA_ROW(0x591a, kabylake_gt2_info),
    VYRA_ROW(0x591b, kabylake_gt2_info), VYRA_ROW(0x591d, kabylake_gt2_info),
    // KABYLAKE GT3
    VYRA_ROW(0x5926, kabylake_gt3_info), VYRA_ROW(0x5923, kabylake_gt3_info),
    VYRA_ROW(0x5927, kabylake_gt3_info), VYRA_ROW(0x593b, kabylake_gt3_info),
    // KABYLAKE GT2
    VYRA_ROW(0x591c, kabylake_gt2_info), VYRA_ROW(0x87c0, kabylake_gt2_info),
    // COFFEELAKE GT1
    VYRA_ROW(0x3e90, coffeelake_gt1_info), VYRA_ROW(0x3e93, coffeelake_gt1_info),
    VYRA_ROW(0x3e99, coffeelake_gt1_info),
    // COFFEELAKE GT2
    VYRA_ROW(0x3e91, coffeelake_gt2_info), VYRA_ROW(0x3e92, coffeelake_gt2_info),
    VYRA_ROW(0x3e96, coffeelake_gt2_info), VYRA_ROW(0x3e98, coffeelake_gt2_info),
    VYRA_ROW(0x3e9a, coffeelake_gt2_info),
    // COFFEELAKE GT1
    VYRA_ROW(0x3e9c, coffeelake_gt1_info),
    // COFFEELAKE GT2
    VYRA_ROW(0x3e94, coffeelake_gt2_info), VYRA_ROW(0x3e9b, coffeelake_gt2_info),
    VYRA_ROW(0x3ea9, coffeelake_gt2_info),
    // COFFEELAKE GT3
    VYRA_ROW(0x3ea5, coffeelake_gt3_info), VYRA_ROW(0x3ea6, coffeelake_gt3_info),
    VYRA_ROW(0x3ea7, coffeelake_gt3_info), VYRA_ROW(0x3ea8, coffeelake_gt3_info),
    // COFFEELAKE GT1
    VYRA_ROW(0x3ea1, coffeelake_gt1_info), VYRA_ROW(0x3ea4, coffeelake_gt1_info),
    // COFFEELAKE GT2
    VYRA_ROW(0x3ea0, coffeelake_gt2_info), VYRA_ROW(0x3ea3, coffeelake_gt2_info),
    VYRA_ROW(0x87ca, coffeelake_gt2_info),
    // COFFEELAKE GT3
    VYRA_ROW(0x3ea2, coffeelake_gt3_info),
    // COMETLAKE GT1
    VYRA_ROW(0x9ba2, cometlake_gt1_info), VYRA_ROW(0x9ba4, cometlake_gt1_info),
    VYRA_ROW(0x9ba5, cometlake_gt1_info), VYRA_ROW(0x9ba8, cometlake_gt1_info),
    // COMETLAKE GT2
    VYRA_ROW(0x9bc2, cometlake_gt2_info), VYRA_ROW(0x9bc4, cometlake_gt2_info),
    VYRA_ROW(0x9bc5, cometlake_gt2_info), VYRA_ROW(0x9bc6, cometlake_gt2_info),
    VYRA_ROW(0x9bc8, cometlake_gt2_info), VYRA_ROW(0x9be6, cometlake_gt2_info),
    VYRA_ROW(0x9bf6, cometlake_gt2_info),
    // COMETLAKE GT1
    VYRA_ROW(0x9b21, cometlake_gt1_info), VYRA_ROW(0x9baa, cometlake_gt1_info),
    VYRA_ROW(0x9bac, cometlake_gt1_info),
    // COMETLAKE GT2
    VYRA_ROW(0x9b41, cometlake_gt2_info), VYRA_ROW(0x9bca, cometlake_gt2_info),
    VYRA_ROW(0x9bcc, cometlake_gt2_info),
    // ICELAKE
    VYRA_ROW(0x8a50, icelake_info), VYRA_ROW(0x8a52, icelake_info), VYRA_ROW(0x8a53, icelake_info),
    VYRA_ROW(0x8a54, icelake_info), VYRA_ROW(0x8a56, icelake_info), VYRA_ROW(0x8a57, icelake_info),
    VYRA_ROW(0x8a58, icelake_info), VYRA_ROW(0x8a59, icelake_info), VYRA_ROW(0x8a5a, icelake_info),
    VYRA_ROW(0x8a5b, icelake_info), VYRA_ROW(0x8a5c, icelake_info), VYRA_ROW(0x8a70, icelake_info),
    VYRA_ROW(0x8a71, icelake_info), VYRA_ROW(0x8a51, icelake_info), VYRA_ROW(0x8a5d, icelake_info),
    // ELKHARTLAKE
    VYRA_ROW(0x4541, elkhartlake_info), VYRA_ROW(0x4551, elkhartlake_info), VYRA_ROW(0x4555, elkhartlake_info),
    VYRA_ROW(0x4557, elkhartlake_info), VYRA_ROW(0x4571, elkhartlake_info),
    // JASPERLAKE
    VYRA_ROW(0x4e51, jasperlake_info), VYRA_ROW(0x4e55, jasperlake_info), VYRA_ROW(0x4e57, jasperlake_info),
    VYRA_ROW(0x4e61, jasperlake_info), VYRA_ROW(0x4e71, jasperlake_info),
    // TIGERLAKE
    VYRA_ROW(0x9a60, tigerlake_info), VYRA_ROW(0x9a68, tigerlake_info), VYRA_ROW(0x9a70, tigerlake_info),
    VYRA_ROW(0x9a40, tigerlake_info), VYRA_ROW(0x9a49, tigerlake_info), VYRA_ROW(0x9a59, tigerlake_info),
    VYRA_ROW(0x9a78, tigerlake_info), VYRA_ROW(0x9ac0, tigerlake_info), VYRA_ROW(0x9ac9, tigerlake_info),
    VYRA_ROW(0x9ad9, tigerlake_info), VYRA_ROW(0x9af8, tigerlake_info),
    // ROCKETLAKE
    VYRA_ROW(0x4c80, rocketlake_info), VYRA_ROW(0x4c8a, rocketlake_info), VYRA_ROW(0x4c8b, rocketlake_info),
    VYRA_ROW(0x4c8c, rocketlake_info), VYRA_ROW(0x4c90, rocketlake_info), VYRA_ROW(0x4c9a, rocketlake_info),
    // ALDERLAKE_S
    VYRA_ROW(0x4680, alderlake_s_info), VYRA_ROW(0x4681, alderlake_s_info), VYRA_ROW(0x4682, alderlake_s_info),
    VYRA_ROW(0x4683, alderlake_s_info), VYRA_ROW(0x4688, alderlake_s_info), VYRA_ROW(0x4689, alderlake_s_info),
    VYRA_ROW(0x4690, alderlake_s_info), VYRA_ROW(0x4691, alderlake_s_info), VYRA_ROW(0x4692, alderlake_s_info),
    VYRA_ROW(0x4693, alderlake_s_info),
    // ALDERLAKE_P
    VYRA_ROW(0x46a0, alderlake_p_info), VYRA_ROW(0x46a1, alderlake_p_info), VYRA_ROW(0x46a2, alderlake_p_info),
    VYRA_ROW(0x46a3, alderlake_p_info), VYRA_ROW(0x46a6, alderlake_p_info), VYRA_ROW(0x46a8, alderlake_p_info),
    VYRA_ROW(0x46aa, alderlake_p_info), VYRA_ROW(0x462a, alderlake_p_info), VYRA_ROW(0x4626, alderlake_p_info),
    VYRA_ROW(0x4628, alderlake_p_info), VYRA_ROW(0x46b0, alderlake_p_info), VYRA_ROW(0x46b1, alderlake_p_info),
    VYRA_ROW(0x46b2, alderlake_p_info), VYRA_ROW(0x46b3, alderlake_p_info), VYRA_ROW(0x46c0, alderlake_p_info),
    VYRA_ROW(0x46c1, alderlake_p_info), VYRA_ROW(0x46c2, alderlake_p_info), VYRA_ROW(0x46c3, alderlake_p_info),
    {},
};

#undef VYRA_ROW
#undef VYRA_ROW_SUBSYS

}  // namespace vmod
