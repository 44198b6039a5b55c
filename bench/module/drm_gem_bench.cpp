// GEM handle lookups beside std::unordered_map, and a client request round
// trip (the driver version, which needs no client) beside filling the same
// record directly. Both run on the simulated machine.
#include "module/module_machine.h"
#include "side_by_side.h"

#include "host/memory.h"
#include "host/sched.h"

#include <drivers/gpu/drm/vyra/vyra_drm_desc.h>
#include <drm/drm_device.h>
#include <drm/drm_file.h>
#include <drm/drm_gem.h>
#include <drm/drm_prime.h>
#include <vantu/slab.h>
#include <vyra515/zuv_client.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

using vmod::u32;
using vmod::u64;

// Sets up each benchmark inside the callback given to run_on_module_machine, then hands
// time_fixed_work two lambdas, the module's side first and the plain C++ side second. The two
// handle benchmarks open 1000 objects in a fresh file and mirror every handle in a map of bare
// pointers, so the references held by handles or kept from creation are what keep the map usable.
// Teardown follows the timing, in the order the remaining references allow. The version benchmark
// makes no objects; both its sides work with one reserved user page.
constexpr u32 handles = 1000;
constexpr u32 lookups = 10000;

// Runs when the last reference to an object goes. The base release still needs the object, so the
// memory is freed after it.
void free_object(vmod::drm_gem_obj* obj)
{
    vmod::drm_gem_object_base_release(obj);
    vmod::kfree(obj);
}

constexpr vmod::drm_gem_obj_funcs object_funcs = {.free = free_object};

void BM_GemHandleLookup(benchmark::State& state)
{
    run_on_module_machine(state, [&] {
        // Only the name lock of the device is used by handles.
        static vmod::drm_dev dev{};
        vmod::mutex_setup(&dev.object_name_lock, "&dev->object_name_lock", nullptr);
        vmod::drm_file_priv file{};
        vmod::drm_gem_file_handles_init(&dev, &file);
        // Deleting a handle consults the file's PRIME cache.
        vmod::drm_prime_file_state_setup(&file.prime);

        std::unordered_map<u32, vmod::drm_gem_obj*> peer;
        for (u32 i = 0; i < handles; i++) {
            auto* obj = static_cast<vmod::drm_gem_obj*>(vmod::kzalloc(sizeof(vmod::drm_gem_obj), vmod::ALLOC_KERNEL));
            obj->funcs = &object_funcs;
            vmod::drm_gem_object_init_private(&dev, obj, 4096);
            u32 handle;
            if (vmod::drm_gem_handle_new(&file, obj, &handle)) {
                state.SkipWithError("handle creation failed");
                return;
            }
            // Drops the creation reference and leaves the handle as the owner. The bare pointer
            // stored in peer is good only while that handle is open.
            vmod::drm_gem_object_unref(obj);
            peer.emplace(handle, obj);
        }
        // The fixed seed gives every run the same keys. They span 1 to 1000 inclusive and neither
        // loop checks its result, so the setup must have produced exactly those handle numbers, as
        // a fresh file does by counting up from 1.
        std::mt19937 rng(515);
        std::vector<u32> keys(lookups);
        for (u32& k : keys)
            k = std::uniform_int_distribution<u32>(1, handles)(rng);

        // Each side takes and drops a reference per lookup, as the core does.
        time_fixed_work(
            state, lookups,
            [&] {
                for (u32 k : keys) {
                    vmod::drm_gem_obj* obj = vmod::drm_gem_handle_to_object(&file, k);
                    vmod::drm_gem_object_unref(obj);
                }
            },
            [&] {
                for (u32 k : keys) {
                    vmod::drm_gem_obj* obj = peer.find(k)->second;
                    // A map lookup takes no reference, so one is added by hand to match the one
                    // drm_gem_handle_to_object returns with.
                    vmod::drm_gem_object_ref(obj);
                    vmod::drm_gem_object_unref(obj);
                }
            });
        // Closing the handles drops the last references, which frees the objects through
        // object_funcs. The map still holds their addresses but is not read again.
        vmod::drm_gem_file_handles_release(&dev, &file);
    });
}

BENCHMARK(BM_GemHandleLookup)->Unit(benchmark::kMicrosecond);

// With 1000 handles open, a handle made and deleted for each of 1000
// objects, beside a map of 1000 entries with an entry added and erased
// and the same reference taken and dropped.
void BM_GemHandleCreateRemove(benchmark::State& state)
{
    run_on_module_machine(state, [&] {
        static vmod::drm_dev dev{};
        vmod::mutex_setup(&dev.object_name_lock, "&dev->object_name_lock", nullptr);
        vmod::drm_file_priv file{};
        vmod::drm_gem_file_handles_init(&dev, &file);
        vmod::drm_prime_file_state_setup(&file.prime);

        std::vector<vmod::drm_gem_obj*> objects(handles);
        std::unordered_map<u32, vmod::drm_gem_obj*> peer;
        for (auto*& obj : objects) {
            obj = static_cast<vmod::drm_gem_obj*>(vmod::kzalloc(sizeof(vmod::drm_gem_obj), vmod::ALLOC_KERNEL));
            obj->funcs = &object_funcs;
            vmod::drm_gem_object_init_private(&dev, obj, 4096);
            u32 handle;
            if (vmod::drm_gem_handle_new(&file, obj, &handle)) {
                state.SkipWithError("handle creation failed");
                return;
            }
            // Unlike the lookup benchmark, the creation reference is kept, so removing a handle in
            // the timed loop cannot free the object.
            peer.emplace(handle, obj);
        }
        // 1001 lies just past handles 1 to 1000, so emplace really inserts. With a key already
        // present it would do nothing, and the erase would take out an entry made during setup.
        const u32 extra_key = handles + 1;

        time_fixed_work(
            state, handles,
            [&] {
                for (vmod::drm_gem_obj* obj : objects) {
                    u32 handle;
                    // Removing the new handle at once means each step starts again with 1000
                    // handles open.
                    if (vmod::drm_gem_handle_new(&file, obj, &handle) == 0)
                        (void)vmod::drm_gem_handle_remove(&file, handle);
                }
            },
            [&] {
                for (vmod::drm_gem_obj* obj : objects) {
                    vmod::drm_gem_object_ref(obj);
                    peer.emplace(extra_key, obj);
                    auto it = peer.find(extra_key);
                    // The pointer is read out first because erase invalidates the iterator.
                    vmod::drm_gem_obj* found = it->second;
                    peer.erase(it);
                    vmod::drm_gem_object_unref(found);
                }
            });
        // The handles go first, while the creation references still keep the objects valid for the
        // loop below, whose unref is the one that frees them.
        vmod::drm_gem_file_handles_release(&dev, &file);
        for (vmod::drm_gem_obj* obj : objects)
            vmod::drm_gem_object_unref(obj);
    });
}

BENCHMARK(BM_GemHandleCreateRemove)->Unit(benchmark::kMicrosecond);

void BM_ClientDriverVersionRoundTrip(benchmark::State& state)
{
    run_on_module_machine(state, [&] {
        static vmod::drm_dev dev{};
        // Must be set before timing: the peer side reads the version numbers and the name through
        // this pointer.
        dev.driver = &vmod::vyra_drm_driver_desc;
        sim::machine& m = sim::host::call();
        vmod::u32 addr = m.mem().user_reserve(*m.current_thread()->proc, 4096, true);
        vmod::zuv_service_request req = {0, 63, addr, sizeof(vmod::zuv_driver_version_record), 0, 0};
        // The request carries the user address, while the peer needs a host pointer to the same
        // memory.
        auto* user = static_cast<vmod::zuv_driver_version_record*>(vmod::host_ptr(addr));
        time_fixed_work(
            state, 1, [&] { benchmark::DoNotOptimize(vmod::zuv_drm_client_request(&dev, &req)); },
            [&] {
                vmod::zuv_driver_version_record rec = {};
                rec.major = dev.driver->major;
                rec.minor = dev.driver->minor;
                rec.patchlevel = dev.driver->patchlevel;
                // The record starts zeroed and the copy stops one byte short, so a name that is
                // too long is cut but still terminated.
                std::strncpy(rec.name, dev.driver->name, sizeof(rec.name) - 1);
                std::memcpy(user, &rec, sizeof(rec));
                benchmark::DoNotOptimize(user);
            });
    });
}

BENCHMARK(BM_ClientDriverVersionRoundTrip);

}  // namespace
