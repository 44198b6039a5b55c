// VYRA_GETPARAM.
#include "drivers/gpu/drm/vyra/vyra_getparam.h"

#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_irq.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_huc.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_perf.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

// Answers one numbered query from the device info, the runtime capabilities or the GT. The ioctl
// hands the number to getparam_answer, which returns the value and reports failure separately
// through err, since 0 is a valid answer. The value is copied to the caller's address only when
// err stayed 0.
constexpr u8 engine_class_copy = 1;
constexpr u8 engine_class_video = 2;
constexpr u8 engine_class_video_enhance = 3;
constexpr u32 scheduler_cap_semaphores = 1u << 3;
constexpr s32 gtt_mmap_version = 4;
constexpr s32 cmd_parser_absent = 0;

bool has_engine(vyra_device* dev, u8 engine_class, u8 instance)
{
    return intel_engine_find_uabi(dev, engine_class, instance) != nullptr;
}

// The answer to param, or a negative error in *err.
s32 getparam_answer(vyra_device* dev, s32 param, int* err)
{
    const device_info_record* info = INTEL_INFO(dev);
    vyra_gt* gt = to_gt(dev);
    *err = 0;
    switch (param) {
    case 1:
    case 2:
    case 3:
    case 14:
        *err = -ENODEV;  // the old interface's questions
        return 0;
    case 4:
        return dev->__runtime.device_id;
    case 6:
        return static_cast<s32>(intel_ggtt_client_fence_count(dev));
    case 7:
        return info->display.has_overlay;
    case 10:
        return has_engine(dev, engine_class_video, 0);
    case 11:
        return has_engine(dev, engine_class_copy, 0);
    case 17:
        return info->has_llc;
    case 18:
        return static_cast<s32>(info->ppgtt_type);
    case 20:
        // Reduces one bit of the mask to 0 or 1; case 41 hands out the whole mask.
        return (dev->caps.scheduler & scheduler_cap_semaphores) != 0;
    case 22:
        return has_engine(dev, engine_class_video_enhance, 0);
    case 23:
        return GRAPHICS_VER(dev) <= 5;
    case 27:
        return static_cast<s32>(dev->edram_mb);
    case 28:
        return cmd_parser_version(dev) ? static_cast<s32>(cmd_parser_version(dev)) : cmd_parser_absent;
    case 31:
        return has_engine(dev, engine_class_video, 1);
    case 32:
        return dev->pdev->revision;
    case 33:
    case 34:
    case 39:
    case 46:
    // These five share one topology summary, and the inner switch picks the field.
    case 47: {
        intel_gt_topology topo;
        intel_gt_topology_summary(gt, &topo);
        u32 value = 0;
        switch (param) {
        case 33:
            value = topo.subslice_total;
            break;
        case 34:
            value = topo.eu_total;
            break;
        case 39:
            // Returns directly, so a 0 here is an answer and skips the zero check below that gives
            // -ENODEV.
            return static_cast<s32>(topo.min_eu_in_pool);
        case 46:
            value = topo.slice_mask;
            break;
        case 47: {
            // At most four mask bytes fit the 32-bit answer. The first byte lands in the lowest
            // bits: 0x0f then 0x03 gives 0x030f.
            u32 bytes = topo.subslice_stride < 4 ? topo.subslice_stride : 4;
            for (u32 i = 0; i < bytes; i++)
                value |= static_cast<u32>(topo.subslice_mask0[i]) << (8 * i);
            break;
        }
        }
        if (!value)
            *err = -ENODEV;
        return static_cast<s32>(value);
    }
    case 35:
        // 0 means no reset, 1 a reset of the GT only, 2 of single engines as well. Switching
        // hangcheck off gives 0 even where the GT supports reset.
        if (!dev->params.enable_hangcheck || !intel_gt_reset_supported(gt))
            return 0;
        return intel_gt_engine_reset_supported(gt) ? 2 : 1;
    case 36:
        return 0;
    case 38:
        return info->has_pooled_eu;
    case 40:
        return gtt_mmap_version;
    case 41:
        return static_cast<s32>(dev->caps.scheduler);
    case 42: {
        int status = intel_huc_check_status(gt);
        if (status < 0)
            *err = status;
        return status;
    }
    case 50:
        return static_cast<s32>(intel_gt_isolation_class_mask(gt));
    case 51:
        return static_cast<s32>(intel_gt_cs_timestamp_hz(gt));
    case 52:
        return info->has_coherent_ggtt;
    case 54:
        return vyra_perf_revision();
    default:
        // A number from 1 to vyra_param_last without its own case answers 1: 5 gives 1, while 0
        // and 57 give -EINVAL. Raising the limit therefore makes the added numbers answer 1 until
        // they get a case.
        if (param <= 0 || param > vyra_param_last) {
            drm_debug_print(DRM_DBG_CAT_CORE, "Unknown parameter %d\n", param);
            *err = -EINVAL;
            return 0;
        }
        return 1;
    }
}

}  // namespace

int vyra_getparam_ioctl(drm_dev* drm, void* data, drm_file_priv*)
{
    auto* args = static_cast<vyra_getparam_args*>(data);
    // Needs no initial value: getparam_answer stores 0 before its switch, and failing cases
    // overwrite it.
    int err;
    s32 value = getparam_answer(to_vyra_device(drm), args->param, &err);
    if (err)
        return err;
    // args->value is an address and stays unchanged; the four answer bytes go to where it points.
    if (copy_to_user_checked(user_ptr_from_u32(args->value), &value, sizeof(value)))
        return -EFAULT;
    return 0;
}

}  // namespace vmod
