// What the tests of the global GTT, its views and VMAs share: a device of
// the driver on a small PC's GPU with its GEM state, the global GTT probed
// and set up as the driver's load does it, and a binding step that places a
// VMA at a chosen offset as pinning does (the page list, one binding, the
// entries), so that a test sees the entries and the aperture.
#pragma once

#include "gem_support.h"

#include "display/display_support.h"
#include "support/gt_backend.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include "gpu/gpu.h"

#include <drm/drm_atomic.h>
#include <drm/drm_crtc.h>
#include <vantu/completion.h>

#include <deque>
#include <functional>
#include <vector>

namespace ggtt_test {

using vmod::u16;
using vmod::u32;
using vmod::u64;
using vmod::u8;

inline constexpr u16 kbl_gpu = 0x5916;
inline constexpr u16 g45_gpu = 0x2e22;
inline constexpr u16 g45_bridge = 0x2e20;
inline constexpr u16 snb_gpu = 0x0102;

// Binds the VMA at offset in a node of node_size bytes for the kinds, as
// pinning leaves it: the object's pages pinned for the view's page list,
// one binding and one page user, the entries written, on the bound list.
inline int bind_vma_at(vmod::vyra_vma* vma, u64 offset, u64 node_size, u32 kinds)
{
    using namespace vmod;
    gpu_address_space* vm = vma->vm;
    if (int err = vyra_gem_object_lock_and_pin_pages(vma->obj))
        return err;
    int err;
    {
        mutex_guard pages(&vma->pages_mutex);
        err = vma->ops->set_pages(vma);
    }
    if (err) {
        vyra_gem_object_unpin_pages(vma->obj);
        return err;
    }
    atomic_add(static_cast<s32>(VYRA_VMA_PAGES_ACTIVE), &vma->pages_count);
    mutex_guard space(&vm->mutex);
    vma->node.start = offset;
    vma->node.size = node_size;
    vma->node.colour = 0;
    if (int placed = drm_mm_reserve_fixed(&vm->mm, &vma->node)) {
        vyra_vma_put_pages(vma, VYRA_VMA_PAGES_ACTIVE);
        return placed;
    }
    vma->ops->bind_vma(vm, nullptr, vma, vma->obj->cache_level, kinds);
    vyra_vma_set_flags(vma, kinds);
    list_add_tail(&vma->vm_link, &vm->bound_list);
    return 0;
}

// An object of a test store (its log kept by the caller), uncached where
// the platform has no LLC.
inline vmod::drm_vyra_gem_object* store_object(vmod::vyra_device* dev, u32 pages,
                                               const vmod::vyra_gem_backing_ops* ops, gem_test::store_log* log)
{
    using namespace vmod;
    drm_vyra_gem_object* obj = vyra_gem_object_raw_alloc();
    drm_gem_object_init_private(&dev->drm, &obj->base, pages * PAGE_SIZE);
    vyra_gem_object_setup(obj, ops, 0);
    obj->mem_flags = MEM_STRUCT_PAGES;
    obj->backing_word = reinterpret_cast<uptr>(log);
    vyra_gem_object_apply_cache_coherency(obj, INTEL_INFO(dev)->has_llc ? VYRA_CACHE_LLC : VYRA_CACHE_NONE);
    return obj;
}

// An object of real pages whose bytes are (page index + seed) in every
// byte, so that each page is told apart through the aperture.
inline vmod::drm_vyra_gem_object* patterned_object(vmod::vyra_device* dev, gem_test::store_log* log, u32 pages,
                                                   u8 seed)
{
    using namespace vmod;
    drm_vyra_gem_object* obj = store_object(dev, pages, &gem_test::real_store, log);
    auto* bytes = static_cast<u8*>(vyra_gem_object_lock_and_map(obj, MAP_WB));
    if (IS_ERR(bytes))
        return nullptr;
    for (u32 p = 0; p < pages; p++)
        for (u32 i = 0; i < PAGE_SIZE; i++)
            bytes[p * PAGE_SIZE + i] = static_cast<u8>(p + seed);
    vyra_gem_object_unpin_map(obj);
    return obj;
}

// A purgeable object of two real pages bound at offset for global use, as
// madvise DONTNEED leaves it; null when it could not be bound.
inline vmod::vyra_vma* bound_purgeable_vma(vmod::vyra_device* dev, gem_test::store_log* log, u64 offset)
{
    using namespace vmod;
    drm_vyra_gem_object* obj = store_object(dev, 2, &gem_test::real_store, log);
    vyra_vma* vma = vyra_vma_lookup_or_create(obj, &dev->ggtt.vm, nullptr);
    if (IS_ERR(vma) || bind_vma_at(vma, offset, 2 * PAGE_SIZE, VYRA_VMA_GLOBAL_BIND))
        return nullptr;
    vyra_gem_object_make_unshrinkable(obj);
    obj->mm.madvise = VYRA_MADV_DONTNEED;
    vyra_gem_object_make_purgeable(obj);
    return vma;
}

// The bytes of [offset, offset + size) of the GTT through the aperture.
inline std::vector<u8> read_aperture(vmod::gpu_ggtt* ggtt, u64 offset, u32 size)
{
    std::vector<u8> out(size);
    void* at = vmod::intel_ggtt_aperture_map(ggtt, offset, size);
    EXPECT_NE(at, nullptr);
    if (at)
        cpu_mmio_copy_from(out.data(), at, size);
    vmod::intel_ggtt_aperture_unmap(ggtt, at);
    return out;
}

// A CRTC with a commit whose clean-up has not run yet: the framebuffers
// it replaced are still to be unpinned. The device has no vblank set up for
// it, so waiting for its next vblank warns and returns at once.
struct pending_flip {
    vmod::drm_kms_crtc crtc = {};
    vmod::drm_kms_crtc_commit commit = {};

    void start(vmod::vyra_device* dev)
    {
        crtc.dev = &dev->drm;
        vmod::list_init(&crtc.commit_list);
        vmod::list_add_tail(&crtc.head, &dev->drm.mode_config.crtc_list);
        commit.crtc = &crtc;
        vmod::completion_setup(&commit.cleanup_done);
        vmod::list_add(&commit.commit_entry, &crtc.commit_list);
    }
    void clean_up() { vmod::completion_signal_all(&commit.cleanup_done); }
    void stop()
    {
        vmod::list_del(&commit.commit_entry);
        vmod::list_del(&crtc.head);
    }
};

class GgttTest : public display_test::DisplayTest {
protected:
    sim::machine_config config() override
    {
        return vyra_test::pc_with(vyra_test::gpu_of(gpu_id), bridge_id);
    }

    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }

    void use_machine(u16 gpu, u16 bridge)
    {
        gpu_id = gpu;
        bridge_id = bridge;
        TearDown();
        SetUp();
    }

    // Another platform's record on the machine's GPU (its register access
    // stays the GPU's own).
    static void use_record(vmod::vyra_device* dev, const vmod::device_info_record& info)
    {
        dev->__info = info;
        dev->__runtime.platform_mask[0] = dev->__runtime.platform_mask[1] = 0;
        dev->__runtime.platform_mask[vmod::intel_platform_mask_word(info.platform)] =
            vmod::intel_platform_mask_bit(info.platform);
    }

    // body runs awake with the device, its GEM state and, when `probe`,
    // the global GTT probed, set up and initialised; everything freed is
    // drained before the GTT goes.
    void run_ggtt(std::function<void(vmod::vyra_device*)> body, bool probe = true, u32 debug = 0)
    {
        run_display(
            [&] {
                vmod::vyra_device* dev = display_test::new_display_device();
                ASSERT_NE(dev, nullptr);
                ASSERT_TRUE(gem_test::gem_state_setup(dev));
                with_intel_rpm(&dev->runtime_pm)
                {
                    if (probe) {
                        ASSERT_EQ(vmod::intel_ggtt_detect(dev), 0);
                        ASSERT_EQ(vmod::intel_ggtt_hw_setup(dev), 0);
                        ASSERT_EQ(vmod::intel_ggtt_reserve_and_clear(dev), 0);
                    }
                    body(dev);
                    gem_test::gem_state_drain(dev);
                    if (probe) {
                        vmod::intel_ggtt_teardown(dev);
                        vmod::intel_ggtt_late_teardown(dev);
                    }
                }
                gem_test::gem_state_teardown(dev);
                display_test::release_display_device();
            },
            debug);
    }

    // The same with engines of the mask on the test's back end (render and
    // copy by default).
    void run_engines(std::function<void(vmod::vyra_device*)> body, u32 mask = 0x3)
    {
        run_ggtt([&](vmod::vyra_device* dev) {
            ASSERT_TRUE(gt_test::setup_engines(dev, mask));
            body(dev);
            gt_test::teardown_engines(dev);
        });
    }

    // Stores' logs outlive the objects, which go after the test's scopes.
    gem_test::store_log& new_log()
    {
        logs.emplace_back();
        return logs.back();
    }

    u16 gpu_id = kbl_gpu;
    u16 bridge_id = 0x5904;
    std::deque<gem_test::store_log> logs;
};

}  // namespace ggtt_test
