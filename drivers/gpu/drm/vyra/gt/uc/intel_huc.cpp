// The HuC: its firmware, the signature copy handed to the GuC, the upload
// beside the GuC's image, the verification the GuC runs, and the verdict.
#include "drivers/gpu/drm/vyra/gt/uc/intel_huc.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_utils.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

// Carries the HuC image from the choice of its file to the verdict on it. Early set-up fixes the
// blob and the status register to watch, and bring-up pins the image and builds the signature
// page. Each hardware load then uploads the image and asks for its verification, in that order,
// since verification refuses an image that is not loaded. The steps share fw.status: each leaves
// its outcome there, and tear-down, the status query and the printout test it before acting.
constexpr u32 huc_rsa_buffer_bytes = 4096;
// The HuC's image goes to the start of WOPCM.
constexpr u32 huc_wopcm_offset = 0;
// The GuC's verdict: a short busy wait, then sleeps.
constexpr u32 huc_auth_fast_us = 2;
constexpr u32 huc_auth_slow_ms = 50;

// Where the verdict shows, by graphics version (first row that fits).
struct huc_status_row {
    u32 first_ver;
    guc_reg reg;
    u32 mask;
};
// Searched from the top, so the rows must stay in descending version order, with the 0 row last to
// catch the rest. Version 12 stops at the first row; version 9 skips it and takes the second.
constexpr huc_status_row huc_status_rows[] = {
    {11, HUC_STATUS2, HUC_FW_VERIFIED},
    {0, HUC_STATUS_GEN9, HUC_LOAD_SUCCESSFUL_GEN9},
};

// Plain pointer arithmetic: it holds only for a vyra_huc embedded in a vyra_uc that is itself
// embedded in a vyra_gt.
vyra_uc* huc_to_uc(vyra_huc* huc) { return container_of(huc, &vyra_uc::huc); }
vyra_guc* huc_to_guc(vyra_huc* huc) { return &huc_to_uc(huc)->guc; }
vyra_gt* huc_to_gt(vyra_huc* huc) { return container_of(huc_to_uc(huc), &vyra_gt::microcontrollers); }
vyra_device* huc_device(vyra_huc* huc) { return huc_to_gt(huc)->device; }

// The signature, copied into a page the GuC reads.
int huc_rsa_setup(vyra_huc* huc)
{
    vyra_vma* vma = intel_guc_alloc_ggtt_buffer(huc_to_guc(huc), huc_rsa_buffer_bytes);
    if (IS_ERR(vma))
        return static_cast<int>(PTR_ERR(vma));
    void* vaddr = vyra_gem_object_lock_and_map(vma->obj, intel_guc_buffer_in_lmem(vma) ? MAP_WC : MAP_WB);
    if (IS_ERR(vaddr)) {
        // The buffer is not in rsa_binding yet, so tear-down could not find it; it has to be
        // dropped here.
        vyra_vma_unpin_and_drop(&vma, 0);
        return static_cast<int>(PTR_ERR(vaddr));
    }
    (void)intel_uc_fw_read_rsa(&huc->fw, vaddr, huc_rsa_buffer_bytes);
    vyra_gem_object_unpin_map(vma->obj);
    huc->rsa_binding = vma;
    return 0;
}

}  // namespace

void intel_huc_setup_early(vyra_huc* huc)
{
    intel_uc_fw_choose_blob(&huc->fw, UC_FW_TYPE_HUC);
    u32 ver = GRAPHICS_VER(huc_device(huc));
    for (const huc_status_row& row : huc_status_rows) {
        if (ver < row.first_ver)
            continue;
        huc->status_reg = row.reg;
        huc->status_mask = row.mask;
        // Value and mask are equal, so the verdict is good only when each bit of the mask is set.
        huc->status_value = row.mask;
        break;
    }
}

int intel_huc_bring_up(vyra_huc* huc)
{
    int err = intel_uc_fw_pin(&huc->fw);
    if (err)
        goto out;
    err = huc_rsa_setup(huc);
    if (err)
        goto err_fw;
    // Set last, once both the pinned image and the signature page exist, because
    // intel_huc_tear_down takes a loadable state as proof that it has both to release.
    huc->fw.status = UC_FW_LOADABLE;
    return 0;

err_fw:
    intel_uc_fw_unpin(&huc->fw);
out:
    vyra_dev_log(huc_device(huc), KERN_ERR, "failed with %d\n", err);
    return err;
}

void intel_huc_tear_down(vyra_huc* huc)
{
    if (!intel_uc_fw_is_loadable(&huc->fw))
        return;
    vyra_vma_unpin_and_drop(&huc->rsa_binding, 0);
    intel_uc_fw_unpin(&huc->fw);
}

int intel_huc_load_firmware(vyra_huc* huc)
{
    return intel_uc_fw_dma_upload(&huc->fw, huc_wopcm_offset, UC_DMA_HUC_IMAGE);
}

int intel_huc_authenticate(vyra_huc* huc)
{
    vyra_device* dev = huc_device(huc);
    if (!intel_uc_fw_is_loaded(&huc->fw))
        return -ENOEXEC;

    vyra_guc* guc = huc_to_guc(huc);
    // The GuC gets only the GGTT address of the signature page, so the page must stay bound until
    // the verdict is in.
    int err = intel_guc_auth_huc_request(guc, intel_guc_ggtt_offset(guc, huc->rsa_binding));
    if (err) {
        vyra_dev_log(dev, KERN_ERR, "HuC: GuC did not ack Auth request %d\n", err);
        goto fail;
    }
    // The acknowledgement above says only that the request was taken. The result appears later in
    // the status register, hence the separate poll.
    err = intel_uncore_poll_reg(huc_to_gt(huc)->uncore, huc->status_reg, huc->status_mask, huc->status_value,
                                huc_auth_fast_us, huc_auth_slow_ms, nullptr);
    if (err) {
        vyra_dev_log(dev, KERN_ERR, "HuC: Firmware not verified %d\n", err);
        goto fail;
    }
    huc->fw.status = UC_FW_RUNNING;
    return 0;

fail:
    vyra_dev_log(dev, KERN_ERR, "HuC: Authentication failed %d\n", err);
    // intel_uc_sanitize_hw leaves this state alone, as it resets only states beyond
    // UC_FW_LOAD_FAIL.
    huc->fw.status = UC_FW_LOAD_FAIL;
    return err;
}

int intel_huc_check_status(vyra_huc* huc)
{
    switch (huc->fw.status) {
    case UC_FW_NOT_SUPPORTED:
        return -ENODEV;
    case UC_FW_DISABLED:
        return -EOPNOTSUPP;
    case UC_FW_MISSING:
        return -ENOPKG;
    case UC_FW_ERROR:
        return -ENOEXEC;
    // The remaining states, failed loads included, are answered from the hardware, so a HuC whose
    // authentication failed gives 0 or 1 from the register, not an error code.
    default:
        break;
    }
    vyra_gt* gt = huc_to_gt(huc);
    u32 status = 0;
    // The register can be read only while the device is awake, so a runtime power reference is
    // held around the read.
    with_intel_rpm(&gt->device->runtime_pm) status = intel_uncore_read(gt->uncore, huc->status_reg);
    return (status & huc->status_mask) == huc->status_value;
}

int intel_huc_check_status(vyra_gt* gt) { return intel_huc_check_status(&gt->microcontrollers.huc); }

void intel_huc_print_info(vyra_huc* huc, drm_print_sink* p)
{
    if (!intel_uc_fw_is_supported(&huc->fw)) {
        drm_printer_printf(p, "HuC not supported\n");
        return;
    }
    // Depends on the order of the status values: those up to UC_FW_DISABLED count as switched off.
    if (huc->fw.status <= UC_FW_DISABLED) {
        drm_printer_printf(p, "HuC disabled\n");
        return;
    }
    intel_uc_fw_print_info(&huc->fw, p);
    vyra_gt* gt = huc_to_gt(huc);
    with_intel_rpm(&gt->device->runtime_pm)
        drm_printer_printf(p, "HuC status: 0x%08x\n", intel_uncore_read(gt->uncore, huc->status_reg));
}

}  // namespace vmod
