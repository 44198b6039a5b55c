// The HuC: its firmware is uploaded into WOPCM beside the GuC's, and once
// the GuC runs the GuC is asked to verify the image against a copy of its
// RSA signature; only an image the GuC accepted runs. The driver reads the
// verdict from the HuC's status register.
#pragma once

#include "drivers/gpu/drm/vyra/gt/intel_guc_regs.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc_fw.h"

#include <vantu/types.h>

namespace vmod {

struct drm_print_sink;
struct vyra_gt;
struct vyra_vma;

struct vyra_huc {
    vyra_uc_firmware fw;
    vyra_vma* rsa_binding;  // a page holding the signature, for the GuC
    guc_reg status_reg = GUC_REG_NONE;
    u32 status_mask;
    u32 status_value;
};

void intel_huc_setup_early(vyra_huc* huc);
[[nodiscard]] int intel_huc_bring_up(vyra_huc* huc);
void intel_huc_tear_down(vyra_huc* huc);
[[nodiscard]] int intel_huc_load_firmware(vyra_huc* huc);
[[nodiscard]] int intel_huc_authenticate(vyra_huc* huc);
// 1 verified, 0 not verified, or why there is no verdict: -ENODEV no HuC
// on the platform, -EOPNOTSUPP switched off, -ENOPKG no file, -ENOEXEC a
// bad file.
[[nodiscard]] int intel_huc_check_status(vyra_huc* huc);
// The same for the GT's HuC (the parameter query).
[[nodiscard]] int intel_huc_check_status(vyra_gt* gt);
void intel_huc_print_info(vyra_huc* huc, drm_print_sink* p);

}  // namespace vmod
