// Framebuffers backed by GEM objects: the per-plane size check with the
// references it must not leak, the request's fields and the destroy and
// handle hooks, kernel mappings with the planes' offsets, and the AFBC size
// arithmetic with its refusals.
#include "kms_fb_support.h"

#include <drm/drm_gem.h>
#include <drm/drm_gem_framebuffer_helper.h>

#include <map>
#include <vector>

using namespace vmod;

namespace {

// Kernel maps of test objects: a buffer each, or a refusal for one.
std::map<drm_gem_obj*, std::vector<u8>> gemfb_buffers;
drm_gem_obj* gemfb_refuse;
int gemfb_unmaps;

int gemfb_vmap(drm_gem_obj* obj, drm_kernel_map* map)
{
    if (obj == gemfb_refuse)
        return -ENOMEM;
    auto& buf = gemfb_buffers[obj];
    buf.resize(obj->size);
    *map = {buf.data(), false};
    return 0;
}

void gemfb_vunmap(drm_gem_obj*, drm_kernel_map*) { gemfb_unmaps++; }

class GemFb : public KmsFbTest {
protected:
    static u32 refs(drm_file_priv* file, u32 handle)
    {
        drm_gem_obj* obj = drm_gem_handle_to_object(file, handle);
        u32 n = refcount_get_value(&obj->refcount) - 1;
        drm_gem_object_unref(obj);
        return n;
    }
};

}  // namespace

TEST_F(GemFb, EachPlaneMustHoldItsLinesAndFailuresKeepNoReference)
{
    run_fb([&](drm_dev* dev, drm_file_priv* file, drm_file_priv*) {
        // NV12 64x64: luma 64 lines of 64 bytes, chroma 32 lines of 64.
        const u32 y = dumb(dev, file, 64, 64, 8), uv = dumb(dev, file, 64, 32, 8);
        drm_gem_obj* uv_obj = drm_gem_handle_to_object(file, uv);
        const u32 uv_size = uv_obj->size;
        drm_gem_object_unref(uv_obj);
        drm_kms_fb_cmd cmd = fb_cmd(64, 64, DRM_FORMAT_NV12, 64, y);
        cmd.handles[1] = uv;
        cmd.pitches[1] = 64;
        const u32 y_refs = refs(file, y);

        // The chroma plane one byte short of 31 * 64 + 64 + offset.
        cmd.offsets[1] = uv_size - 32 * 64 + 1;
        drm_kms_framebuffer* fb = drm_gem_fb_new(dev, file, &cmd);
        ASSERT_TRUE(IS_ERR(fb));
        EXPECT_EQ(PTR_ERR(fb), -EINVAL);
        EXPECT_TRUE(board_has("GEM object size (" + std::to_string(uv_size) + ") smaller than minimum size (" +
                              std::to_string(uv_size + 1) + ") for plane 1\n"));
        EXPECT_EQ(refs(file, y), y_refs) << "the luma object's reference dropped";

        // An unknown handle.
        cmd.offsets[1] = 0;
        cmd.handles[1] = 0x7777;
        fb = drm_gem_fb_new(dev, file, &cmd);
        EXPECT_EQ(PTR_ERR(fb), -ENOENT);
        EXPECT_EQ(refs(file, y), y_refs);

        // Exactly enough: filled from the request, objects held.
        cmd.handles[1] = uv;
        cmd.offsets[1] = uv_size - 32 * 64;
        cmd.modifier[0] = 0;
        cmd.modifier[1] = 5;
        fb = drm_gem_fb_new_with_dirty(dev, file, &cmd);
        ASSERT_FALSE(IS_ERR(fb)) << PTR_ERR(fb);
        EXPECT_EQ(fb->funcs, &drm_gem_fb_funcs_dirty);
        EXPECT_EQ(fb->modifier, 0u) << "the first plane's modifier";
        EXPECT_EQ(fb->offsets[1], uv_size - 32 * 64);
        EXPECT_EQ(drm_gem_fb_object(fb, 1), drm_gem_handle_to_object(file, uv));
        drm_gem_object_unref(fb->obj[1]);
        EXPECT_EQ(drm_gem_fb_object(fb, 4), nullptr);
        EXPECT_EQ(refs(file, y), y_refs + 1);

        // Mappings: each plane's data at its offset; a failing plane
        // unmaps the planes before it.
        drm_gem_obj_funcs mappable = *fb->obj[0]->funcs;
        mappable.vmap = gemfb_vmap;
        mappable.vunmap = gemfb_vunmap;
        const drm_gem_obj_funcs* saved[2] = {fb->obj[0]->funcs, fb->obj[1]->funcs};
        fb->obj[0]->funcs = fb->obj[1]->funcs = &mappable;
        drm_kernel_map maps[4], data[4];
        ASSERT_EQ(drm_gem_fb_map_all(fb, maps, data), 0);
        EXPECT_EQ(maps[0].vaddr, gemfb_buffers[fb->obj[0]].data());
        EXPECT_EQ(data[0].vaddr, maps[0].vaddr);
        EXPECT_EQ(data[1].vaddr, static_cast<u8*>(maps[1].vaddr) + fb->offsets[1]);
        EXPECT_EQ(maps[2].vaddr, nullptr);
        drm_gem_fb_unmap_all(fb, maps);
        EXPECT_EQ(gemfb_unmaps, 2);
        gemfb_unmaps = 0;
        gemfb_refuse = fb->obj[1];
        EXPECT_EQ(drm_gem_fb_map_all(fb, maps, nullptr), -ENOMEM);
        EXPECT_EQ(gemfb_unmaps, 1) << "plane 0 unmapped again";
        gemfb_refuse = nullptr;
        fb->obj[0]->funcs = saved[0];
        fb->obj[1]->funcs = saved[1];
        gemfb_buffers.clear();

        // A handle for the first object; destroy drops both objects.
        u32 handle = 0;
        ASSERT_EQ(fb->funcs->create_handle(fb, file, &handle), 0);
        EXPECT_EQ(drm_gem_handle_to_object(file, handle), fb->obj[0]);
        drm_gem_object_unref(fb->obj[0]);
        EXPECT_EQ(drm_gem_handle_remove(file, handle), 0);
        drm_framebuffer_unref(fb);
        EXPECT_EQ(refs(file, y), y_refs) << "destroy dropped the framebuffer's references";
    });
}

TEST_F(GemFb, AfbcSizesFromBlockSizeTilingAndFormat)
{
    run_fb([&](drm_dev* dev, drm_file_priv* file, drm_file_priv*) {
        const u32 big = dumb(dev, file, 1024, 1024);  // 4 MiB
        struct afbc_case {
            const char* name;
            u32 fourcc;
            u32 w, h;
            u64 modifier;
            int want;
            u32 aligned_w, aligned_h, size;
        } const cases[] = {
            // 100x50 in 16x16 blocks: 112x64, 28 blocks, a 448-byte header.
            {"16x16 XR24", DRM_FORMAT_XRGB8888, 100, 50, 1, 0, 112, 64, 448 + 28 * 1024},
            // 32x8 blocks: 128x56, 28 blocks.
            {"32x8 RG16", DRM_FORMAT_RGB565, 100, 50, 2, 0, 128, 56, 448 + 28 * 512},
            // Tiled 16x16: 128x128 alignment, 64 blocks, header to 4096.
            {"tiled", DRM_FORMAT_XRGB8888, 100, 50, 1 | (1u << 8), 0, 128, 128, 4096 + 64 * 1024},
            {"YU08 superblocks", drm_fourcc_code('Y', 'U', '0', '8'), 64, 64, 1, 0, 64, 64, 256 + 16 * 384},
            {"VU30 superblocks", DRM_FORMAT_VUY101010, 64, 64, 1, 0, 64, 64, 256 + 16 * 1024},
            {"block size 3", DRM_FORMAT_XRGB8888, 64, 64, 3, -EINVAL, 0, 0, 0},
            {"too big for the object", DRM_FORMAT_XRGB8888, 2048, 2048, 1, -EINVAL, 0, 0, 0},
        };
        for (const afbc_case& c : cases) {
            SCOPED_TRACE(c.name);
            drm_kms_fb_cmd cmd = fb_cmd(c.w, c.h, c.fourcc, c.w * 4, big);
            cmd.modifier[0] = c.modifier;
            drm_afbc_framebuffer afbc{};
            afbc.base.obj[0] = drm_gem_handle_to_object(file, big);
            EXPECT_EQ(drm_gem_fb_afbc_setup(dev, &cmd, &afbc), c.want);
            if (c.want == 0) {
                EXPECT_EQ(afbc.aligned_width, c.aligned_w);
                EXPECT_EQ(afbc.aligned_height, c.aligned_h);
                EXPECT_EQ(afbc.afbc_size, c.size);
            }
            drm_gem_object_unref(afbc.base.obj[0]);
        }
        EXPECT_TRUE(board_has("Invalid AFBC_FORMAT_MOD_BLOCK_SIZE: 3.\n"));
    });
}
