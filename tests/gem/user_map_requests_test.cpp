// Host programs map objects through the driver's request hooks: CPU maps of
// an object's pages, aperture maps with fence registers for tiled objects
// (at most two keep one), the table of codes that reach driver ioctls, and
// requests that programs get wrong on purpose.
#include "ggtt_support.h"

#include "support/host_program.h"
#include "support/user_memory.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_domain.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"

#include <drm/drm_gem.h>
#include <vyra515/vyra_request_hooks.h>
#include <vyra515/zuv_client.h>

#include <cstring>
#include <functional>
#include <vector>

using namespace vmod;
using namespace ggtt_test;

namespace {

// The file of the last request the driver's handler saw.
drm_file_priv* umap_last_file;

s32 umap_recording_handler(drm_dev* dev, drm_file_priv* file, u32 code, void* input)
{
    umap_last_file = file;
    return vyra_request_handler(dev, file, code, input);
}

s32 umap_request(drm_dev* dev, u32 code, const void* input, u32 size)
{
    host_service_request req = {0, code, input ? host_addr(input) : 0, size, 0, 0};
    return zuv_drm_client_request(dev, &req);
}

template <typename T>
T* umap_record(sim::machine& m, const T& value = {})
{
    auto* p = reinterpret_cast<T*>(user_buffer(m, sizeof(T)));
    std::memcpy(static_cast<void*>(p), &value, sizeof(T));
    return p;
}

struct umap_set_tiling_args {
    u32 handle;
    u32 tiling_mode;
    u32 stride;
    u32 swizzle_mode;
};

class UserMapRequests : public GgttTest {
protected:
    // body runs with the driver's hooks installed and two programs, whose
    // clients are given up at the end.
    void with_programs(std::function<void(vyra_device*, program&, program&)> body)
    {
        run_ggtt([&](vyra_device* dev) {
            ASSERT_EQ(gpu_memory_regions_probe(dev), 0);
            vyra_install_request_hooks();
            zuv_request_handler_hook = umap_recording_handler;
            {
                program a(machine(), "prog-a"), b(machine(), "prog-b");
                body(dev, a, b);
                for (program* p : {&a, &b}) {
                    p->exec([&] { (void)umap_request(&dev->drm, 60, nullptr, 0); });
                    p->end();
                }
            }
            zuv_request_filter_hook = nullptr;
            zuv_request_handler_hook = nullptr;
            gem_test::gem_state_drain(dev);
            gpu_memory_regions_put_all(dev);
        });
    }

    // A new object of the running program (code 22): its handle.
    u32 create(vyra_device* dev, u64 bytes)
    {
        auto* args = umap_record<vyra_gem_create_args>(machine(), {bytes, 0, 0});
        EXPECT_EQ(umap_request(&dev->drm, 22, args, sizeof(*args)), 0);
        return args->handle;
    }

    drm_vyra_gem_object* object_of(u32 handle)
    {
        drm_gem_obj* gem = drm_gem_handle_to_object(umap_last_file, handle);
        EXPECT_NE(gem, nullptr);
        drm_gem_object_unref(gem);  // the handle keeps it
        return gem ? to_vyra_gem_object(gem) : nullptr;
    }

    // The object's bytes as code 47 reads them into the program.
    std::vector<u8> pread(vyra_device* dev, u32 handle, u64 offset, u32 size)
    {
        u8* buf = user_buffer(machine(), size);
        auto* args = umap_record<vyra_gem_pread_args>(machine(), {handle, 0, offset, size, host_addr(buf)});
        EXPECT_EQ(umap_request(&dev->drm, 47, args, sizeof(*args)), 0);
        return std::vector<u8>(buf, buf + size);
    }

    s32 aperture_map(vyra_device* dev, u32 handle, u32 code, u32* addr)
    {
        auto* rec = umap_record<vyra_aperture_map_record>(machine(), {handle, 0, 0});
        s32 ret = umap_request(&dev->drm, code, rec, sizeof(*rec));
        *addr = static_cast<u32>(rec->user_addr);
        return ret;
    }

    s32 set_tiling(vyra_device* dev, u32 handle, u32 mode, u32 stride)
    {
        auto* args = umap_record<umap_set_tiling_args>(machine(), {handle, mode, stride, 0});
        return umap_request(&dev->drm, 34, args, sizeof(*args));
    }

    sim::process& current_process() { return *machine().current_thread()->proc; }
};

}  // namespace

TEST_F(UserMapRequests, ApertureMapShowsTheObjectAndStaysWithItsProgram)
{
    with_programs([&](vyra_device* dev, program& a, program& b) {
        u32 addr = 0;
        sim::process* proc_a = nullptr;
        a.exec([&] {
            proc_a = &current_process();
            u32 handle = create(dev, 3 * PAGE_SIZE);
            ASSERT_EQ(aperture_map(dev, handle, 37, &addr), 0);
            ASSERT_NE(addr, 0u);
            EXPECT_TRUE(machine().mem().user_range_mapped(*proc_a, addr, 3 * PAGE_SIZE, true));

            auto* user = static_cast<u8*>(host_ptr(addr));
            for (u32 i = 0; i < 3 * PAGE_SIZE; i++)
                user[i] = static_cast<u8>(i * 7 + i / PAGE_SIZE);
            std::vector<u8> got = pread(dev, handle, 0, 3 * PAGE_SIZE);
            for (u32 i = 0; i < 3 * PAGE_SIZE; i++)
                ASSERT_EQ(got[i], static_cast<u8>(i * 7 + i / PAGE_SIZE)) << "byte " << i;

            u32 again = 0;
            ASSERT_EQ(aperture_map(dev, handle, 100, &again), 0);
            EXPECT_EQ(again, addr) << "the same file's second map reuses its range";
        });
        b.exec([&] {
            EXPECT_FALSE(machine().mem().user_range_mapped(current_process(), addr, PAGE_SIZE))
                << "the range is the first program's own";
            u32 none = 0;
            EXPECT_EQ(aperture_map(dev, 1, 37, &none), -ENOENT) << "handles are per program";
            auto* unmap = umap_record<u64>(machine(), addr);
            EXPECT_EQ(umap_request(&dev->drm, 62, unmap, sizeof(*unmap)), -EINVAL)
                << "another program's mapping cannot be released";
        });
        a.exec([&] {
            auto* unmap = umap_record<u64>(machine(), addr);
            ASSERT_EQ(umap_request(&dev->drm, 62, unmap, sizeof(*unmap)), 0);
            EXPECT_FALSE(machine().mem().user_range_mapped(*proc_a, addr, PAGE_SIZE));
        });
    });
}
