/*
 * Holds the table of init calls that zuv_driver_init walks from first to last, so its order puts
 * the subsystem set-up ahead of vyra_module_init.
 */
#include <vyra515/zuv_initcalls.h>

#include <drivers/gpu/drm/vyra/vyra_module.h>
#include <drm/drm_drv.h>
#include <drm/drm_mipi_dsi.h>
#include <drm/gpu_scheduler.h>
#include <vantu/dma-buf.h>
#include <vantu/i2c.h>
#include <vantu/sprintf.h>

namespace vmod {

int empty_initcall() { return 0; }

const zuv_initcall zuv_initcall_table[zuv_initcall_count] = {
    ptr_key_setup,
    i2c_subsystem_init,
    mipi_dsi_bus_init_call,
    dma_buf_subsystem_init,
    drm_subsystem_init,
    empty_initcall,
    drm_sched_fence_cache_init,
    vyra_module_init,
};

}  // namespace vmod
