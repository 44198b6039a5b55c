// GEM at the fixed points of the device's life: early set-up before any
// object is made, initialisation during load (the global GTT, the GT's
// bring-up), registration with the host and its reverse, the suspend's
// early step, removal and final release, the early set-up's release, and
// the drain of objects on their way back to the cache.
#pragma once

namespace vmod {

struct vyra_device;

// Empty lists, the freed-object work, the GEM context list.
void vyra_gem_init_early(vyra_device* dev);
// 0 or an error; a GPU that fails to initialise with -EIO is declared
// wedged and the load goes on.
[[nodiscard]] int vyra_gem_init(vyra_device* dev);
void vyra_gem_driver_register(vyra_device* dev);
void vyra_gem_driver_unregister(vyra_device* dev);
void vyra_gem_quiesce_for_suspend(vyra_device* dev);
void vyra_gem_driver_detach(vyra_device* dev);
void vyra_gem_driver_final_release(vyra_device* dev);
// Drains freed objects and warns when shrinkable objects remain.
void vyra_gem_early_teardown(vyra_device* dev);
// Until no object waits to be freed: the free work flushed, then the RCU
// callbacks that return the objects.
void vyra_gem_drain_freed_objects(vyra_device* dev);

// The module start's object caches of GPU memory: buddy blocks.
[[nodiscard]] int vyra_buddy_module_init();
void vyra_buddy_module_exit();

}  // namespace vmod
