// In-kernel clients: set-up and its refusals, framebuffers on dumb buffers
// with their kernel mappings, flush and destruction, and the device's
// client list with its hooks.
#include "client_support.h"

#include <drm/drm_rect.h>

#include <cstring>

using namespace vmod;

using Clients = ClientTest;

namespace {

// Runs in-kernel display clients through their whole life: set-up, a framebuffer on a dumb buffer,
// kernel mapping, flush, destruction and teardown, and checks references, lists and freed objects.
// The fixtures supply the device, and a body runs inside run_fb, run_client or run_core.
// Framebuffer and client hooks are plain functions with no context to write to, so they append a
// line each to the shared vector declared here, and a test compares the whole vector to prove both
// the calls and their order. A test that reads it clears it first, as it outlives the test.
std::vector<std::string> clienttest_trace;

// Turns the arguments of one call into one line: a rectangle from 16,8 to 640,480 ends in "clips 1
// 16,8-640,480", a flush of the whole buffer in "clips 0". The array is read only up to num_clips,
// so a null pointer does no harm when the count is zero.
int clienttest_dirty(drm_kms_framebuffer* fb, drm_file_priv*, u32 flags, u32 color, drm_clip_rect* clips,
                     u32 num_clips)
{
    std::string line = "dirty " + std::to_string(fb->base.id) + " flags " + std::to_string(flags) + " color " +
                       std::to_string(color) + " clips " + std::to_string(num_clips);
    for (u32 i = 0; i < num_clips; i++)
        line += " " + std::to_string(clips[i].x1) + "," + std::to_string(clips[i].y1) + "-" +
                std::to_string(clips[i].x2) + "," + std::to_string(clips[i].y2);
    clienttest_trace.push_back(line);
    return 0;
}

// The destroy and handle hooks stay those of the framebuffer test driver, so a framebuffer
// switched to this table while in use can still be destroyed in the usual way.
const drm_kms_framebuffer_funcs clienttest_dirty_fb_funcs = {kmsfb_fb_destroy, kmsfb_fb_create_handle,
                                                             clienttest_dirty};

void clienttest_unregister(drm_kms_client* client)
{
    clienttest_trace.push_back(std::string("unregister ") + client->name);
    drm_client_teardown(client);
}
int clienttest_restore(drm_kms_client* client)
{
    clienttest_trace.push_back(std::string("restore ") + client->name);
    // The restore hook returns 7 and the hotplug hook 3, so that the "ret=" lines in the log show
    // which hook's value was reported.
    return 7;
}
int clienttest_hotplug(drm_kms_client* client)
{
    clienttest_trace.push_back(std::string("hotplug ") + client->name);
    return 3;
}

const drm_kms_client_funcs clienttest_all_hooks = {nullptr, clienttest_unregister, clienttest_restore,
                                                   clienttest_hotplug};
// Without a hotplug hook this client must be passed over on hotplug, and without an unregister
// hook its memory falls to the release of the device's clients.
const drm_kms_client_funcs clienttest_restore_only = {nullptr, nullptr, clienttest_restore, nullptr};

struct clienttest_refusal {
    const char* what;
    // Bits cleared from the driver's feature mask before the device is made; 0 leaves the mask as
    // it is.
    u32 drop_features;
    bool no_dumb;
    int want;
};

}  // namespace

TEST_F(Clients, FramebufferIsMappedIntoTheDumbBufferFlushedAndDestroyedWithoutLeaks)
{
    // Declared outside the body so that the display records outlive the device that run_fb takes
    // down.
    kmsfb_display d;
    clienttest_trace.clear();
    run_fb([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        d.build(dev, 1);
        u32 ref_before = refcount_get_value(&dev->ref);
        drm_kms_client client{};
        ASSERT_EQ(drm_client_init(dev, &client, "fbtest", nullptr), 0);
        EXPECT_EQ(refcount_get_value(&dev->ref), ref_before + 1);
        EXPECT_FALSE(list_empty(&dev->filelist_internal));

        drm_kms_client_buffer* buffer = drm_client_fb_create(&client, 1920, 1080, DRM_FORMAT_XRGB8888);
        ASSERT_FALSE(IS_ERR(buffer)) << PTR_ERR(buffer) << "\n" << board();
        drm_kms_framebuffer* fb = buffer->fb;
        EXPECT_EQ(fb->width, 1920u);
        EXPECT_EQ(fb->height, 1080u);
        EXPECT_EQ(fb->format->fourcc, DRM_FORMAT_XRGB8888);
        EXPECT_EQ(fb->format->block_bytes[0] * 8, 32);
        EXPECT_EQ(fb->format->depth, 24);
        // 1920 pixels of 4 bytes make 7680, already a multiple of the 64 bytes to which
        // clients_dumb_create rounds the pitch, so no padding is added.
        EXPECT_EQ(buffer->pitch, 7680u);
        EXPECT_EQ(fb->pitches[0], 7680u);
        EXPECT_STREQ(fb->comm, "fbtest");
        EXPECT_EQ(fb->obj[0], buffer->gem);
        // The client's file holds the only reference besides the object list.
        EXPECT_EQ(drm_framebuffer_refcount(fb), 1u);
        u32 handle = buffer->handle;
        EXPECT_NE(handle, 0u);

        drm_kernel_map map{};
        ASSERT_EQ(drm_client_buffer_map(buffer, &map), 0);
        ASSERT_NE(map.vaddr, nullptr);
        EXPECT_FALSE(map.is_iomem);
        drm_kernel_map again{};
        ASSERT_EQ(drm_client_buffer_map(buffer, &again), 0);
        EXPECT_EQ(again.vaddr, map.vaddr) << "a second map gives the same mapping";

        // First byte, both sides of a page boundary, the last pixel's last byte.
        auto* px = static_cast<u8*>(map.vaddr);
        // The buffer takes 7680 * 1080 = 8294400 bytes, exactly 2025 pages, so the last offset is
        // also the last byte of the last page. Offsets 4095 and 4096 fall on pages 0 and 1 and
        // show that the pages are mapped in order.
        const u32 offsets[] = {0, 4095, 4096, 7680 * 1080 - 1};
        for (u32 i = 0; i < 4; i++)
            px[offsets[i]] = static_cast<u8>(0xa0 + i);
        for (u32 i = 0; i < 4; i++)
            EXPECT_EQ(clients_gem_byte(buffer->gem, offsets[i]), 0xa0 + i) << "offset " << offsets[i];

        EXPECT_EQ(drm_client_fb_flush(buffer, nullptr), 0) << "no dirty hook: nothing to do";
        EXPECT_TRUE(clienttest_trace.empty());
        // Swapped in only after the flush without a dirty hook has been checked; from here on the
        // same buffer reports its flushes to the trace.
        fb->funcs = &clienttest_dirty_fb_funcs;
        drm_kms_rect rect = {16, 8, 640, 480};
        EXPECT_EQ(drm_client_fb_flush(buffer, &rect), 0);
        EXPECT_EQ(drm_client_fb_flush(buffer, nullptr), 0);
        std::string id = std::to_string(fb->base.id);
        EXPECT_EQ(clienttest_trace, (std::vector<std::string>{"dirty " + id + " flags 0 color 0 clips 1 16,8-640,480",
                                                              "dirty " + id + " flags 0 color 0 clips 0"}));

        // The buffer is still mapped here. Destruction has to unmap it before the object goes, as
        // clients_gem_free expects its pages pointer to be null by then.
        drm_client_fb_destroy(buffer);
        EXPECT_EQ(clients_gem_freed, 1);
        EXPECT_EQ(dev->mode_config.num_fb, 0);
        EXPECT_TRUE(list_empty(&client.file->fbs));
        EXPECT_EQ(drm_gem_handle_to_object(client.file, handle), nullptr);

        // The device reference taken by drm_client_init is given back here, so the count can be
        // compared with ref_before only after this call.
        drm_client_teardown(&client);
        EXPECT_EQ(refcount_get_value(&dev->ref), ref_before);
        EXPECT_TRUE(list_empty(&dev->filelist_internal));
    });
    EXPECT_EQ(count_of(board(), "WARNING"), 0u) << board();
}

TEST_F(Clients, FailedCreationsLeaveNothingBehind)
{
    run_client([&](drm_dev* dev, drm_kms_client* client) {
        struct {
            const char* what;
            u32 width, height, fourcc;
            int want;
        } cases[] = {
            {"no width", 0, 480, DRM_FORMAT_XRGB8888, -EINVAL},
            {"wider than the configuration", 8200, 16, DRM_FORMAT_XRGB8888, -EINVAL},
            // A format without a legacy depth cannot go through the legacy add.
            {"two-plane format", 64, 64, DRM_FORMAT_NV12, -EINVAL},
        };
        // Three refusals but two freed objects: the zero width is turned down before the driver
        // makes an object, while the other two fail once the dumb buffer exists and must release
        // it again.
        for (const auto& c : cases) {
            drm_kms_client_buffer* buffer = drm_client_fb_create(client, c.width, c.height, c.fourcc);
            ASSERT_TRUE(IS_ERR(buffer)) << c.what;
            EXPECT_EQ(PTR_ERR(buffer), c.want) << c.what;
        }
        // Every object made on the way went with its handle.
        EXPECT_EQ(clients_gem_freed, 2);
        EXPECT_EQ(dev->mode_config.num_fb, 0);
    });
}

TEST_F(Clients, DestroyIsHarmlessForNullAndFreesABufferWhoseFramebufferLeftTheFile)
{
    run_client([&](drm_dev* dev, drm_kms_client* client) {
        drm_client_fb_destroy(nullptr);

        drm_kms_client_buffer* buffer = drm_client_fb_create(client, 64, 64, DRM_FORMAT_XRGB8888);
        ASSERT_FALSE(IS_ERR(buffer));
        drm_kernel_map map{};
        ASSERT_EQ(drm_client_buffer_map(buffer, &map), 0);
        // Someone else keeps the framebuffer while it leaves the client's file.
        drm_kms_framebuffer* fb = buffer->fb;
        u32 id = fb->base.id;
        // Without this extra reference the removal below would drop the last one and free the
        // framebuffer, leaving the buffer with a dangling pointer.
        drm_framebuffer_ref(fb);
        ASSERT_EQ(drm_framebuffer_remove_for_file(dev, id, client->file), 0);
        // The framebuffer is no longer on the file's list, so the removal inside fails with -2
        // (-ENOENT). That is only logged: the unmapping and the closing of the handle still have
        // to happen.
        drm_client_fb_destroy(buffer);
        EXPECT_TRUE(board_has("[drm] *ERROR* Error removing FB:" + std::to_string(id) + " (-2)\n")) << board();
        // Unmapped and its handle closed: the last framebuffer reference
        // frees the object.
        EXPECT_EQ(clients_gem_freed, 0);
        drm_framebuffer_unref(fb);
        EXPECT_EQ(clients_gem_freed, 1);
    });
}

class ClientRefusals : public ClientTest, public ::testing::WithParamInterface<clienttest_refusal> {};

TEST_P(ClientRefusals, ClientsNeedModeSettingAndDumbBuffers)
{
    const clienttest_refusal& c = GetParam();
    // The driver description is changed before new_device is called, so that the device is made
    // with the reduced features.
    desc.driver_features &= ~c.drop_features;
    if (c.no_dumb)
        desc.dumb_create = nullptr;
    run_core([&] {
        drm_dev* dev = new_device();
        ASSERT_NE(dev, nullptr);
        drm_kms_client client{};
        EXPECT_EQ(drm_client_init(dev, &client, "zuv", nullptr), c.want);
        if (c.want == 0)
            drm_client_teardown(&client);
        // Holds for each case: a refused client must not leave its internal file on the list, and
        // an accepted one has been torn down by now.
        EXPECT_TRUE(list_empty(&dev->filelist_internal));
        release_gpu_resources();
    });
}

// The first case changes nothing and proves that the set-up works, so that the two refusals can be
// put down to the one thing each of them takes away.
INSTANTIATE_TEST_SUITE_P(Clients, ClientRefusals,
                         ::testing::Values(clienttest_refusal{"both", 0, false, 0},
                                           clienttest_refusal{"no dumb buffers", 0, true, -EOPNOTSUPP},
                                           clienttest_refusal{"no mode setting", DRIVER_MODESET, false, -EOPNOTSUPP}));

TEST_F(Clients, DeviceListHooksReachEveryClientThatHasThem)
{
    clienttest_trace.clear();
    desc.lastclose = [](drm_dev*) { clienttest_trace.push_back("lastclose"); };
    run_fb(
        [&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
            // On the heap: the release frees clients without an unregister hook.
            auto* plain = static_cast<drm_kms_client*>(kzalloc(sizeof(drm_kms_client), ALLOC_KERNEL));
            auto* hooked = static_cast<drm_kms_client*>(kzalloc(sizeof(drm_kms_client), ALLOC_KERNEL));
            auto* restorer = static_cast<drm_kms_client*>(kzalloc(sizeof(drm_kms_client), ALLOC_KERNEL));
            ASSERT_EQ(drm_client_init(dev, plain, "plain", nullptr), 0);
            ASSERT_EQ(drm_client_init(dev, hooked, "hooked", &clienttest_all_hooks), 0);
            ASSERT_EQ(drm_client_init(dev, restorer, "restorer", &clienttest_restore_only), 0);
            for (drm_kms_client* c : {plain, hooked, restorer})
                drm_client_add_to_device(c);

            drm_device_clients_hotplug(dev);
            drm_dev_run_lastclose(dev);
            // The driver's lastclose comes before the clients' restore hooks, which run in the
            // order the clients were added. The first restore returns 7, not 0, and the walk still
            // goes on to the second.
            EXPECT_EQ(clienttest_trace, (std::vector<std::string>{"hotplug hooked", "lastclose", "restore hooked",
                                                                  "restore restorer"}));
            EXPECT_TRUE(board_has("hooked: ret=3\n")) << board();
            EXPECT_TRUE(board_has("restorer: ret=7\n")) << board();

            clienttest_trace.clear();
            drm_device_clients_release(dev);
            EXPECT_EQ(clienttest_trace, (std::vector<std::string>{"unregister hooked"}));
            EXPECT_TRUE(list_empty(&dev->clientlist));
            EXPECT_TRUE(list_empty(&dev->filelist_internal));
            // The unregister hook tore its client down; freeing it is the owner's.
            kfree(hooked);
            // A second release finds nobody.
            drm_device_clients_release(dev);
            EXPECT_EQ(clienttest_trace.size(), 1u);
        },
        DRM_DBG_CAT_KMS);
}
