// The connector's device record, its attributes and the change events.
#include "drm_core_support.h"

#include <drm/drm_connector.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_modes.h>
#include <drm/drm_sysfs.h>
#include <vantu/device.h>
#include <vantu/slab.h>
#include <vantu/sysfs.h>

#include <cstring>

using namespace vmod;

namespace {

// A global, because the callback is a plain function with nowhere to keep test state. The fixture
// clears it, and the status test clears it again for each row.
int reprobes;

// Stands in for a driver's probe. The limits it expects are the mode_config sizes set in
// run_connector, so the two places must change together. Returning 0 reports no modes found.
int count_reprobe(drm_kms_connector*, u32 max_width, u32 max_height)
{
    EXPECT_EQ(max_width, 8192u);
    EXPECT_EQ(max_height, 4096u);
    reprobes++;
    return 0;
}

// The initialiser goes by position: the probe callback has to stay in the fifth slot.
const drm_kms_connector_funcs connector_funcs = {
    nullptr, nullptr, nullptr, nullptr, count_reprobe, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,       nullptr, nullptr,
};

// The attribute a reader of the connector's device would find by name.
device_attribute* find_attr(zuv_device* kdev, const char* name)
{
    // Searches the first group only, up to the null that ends its list. The list holds pointers to
    // the inner attr, so container_of steps back to the device_attribute around it. An unknown
    // name gives null.
    for (attribute* const* a = kdev->groups[0]->attrs; *a; a++)
        if (std::strcmp((*a)->name, name) == 0)
            return container_of(*a, &device_attribute::attr);
    return nullptr;
}

bin_attribute* find_bin_attr(zuv_device* kdev, const char* name)
{
    for (bin_attribute* const* a = kdev->groups[0]->bin_attrs; *a; a++)
        if (std::strcmp((*a)->attr.name, name) == 0)
            return *a;
    return nullptr;
}

}  // namespace

class Connector : public DrmCoreTest {
protected:
    // Runs body with a registered device and an HDMI connector holding two
    // modes and a 256-byte EDID, added to the class.
    void run_connector(std::function<void(drm_dev*)> body, u32 mask = DRM_DBG_CAT_CORE | DRM_DBG_CAT_KMS)
    {
        reprobes = 0;
        run_core(
            [&] {
                drm_dev* dev = new_device();
                ASSERT_NE(dev, nullptr);
                // Publishing comes before the connector is added, since the connector's device
                // record hangs under that of the primary minor.
                ASSERT_EQ(drm_dev_publish(dev, 0), 0);
                mutex_setup(&dev->mode_config.mutex, "&dev->mode_config.mutex", nullptr);
                dev->mode_config.max_width = 8192;
                dev->mode_config.max_height = 4096;

                // Starts from a zeroed connector, so nothing is left over before the record is
                // added. Its id, 42, shows up again in the log text the status test looks for.
                c = {};
                c.dev = dev;
                c.base = {42, DRM_MODE_OBJECT_CONNECTOR, &c.properties, {1}, nullptr};
                c.name = const_cast<char*>("HDMI-A-1");
                c.connector_type = DRM_MODE_CONNECTOR_HDMIA;
                c.funcs = &connector_funcs;
                c.status = connector_status_connected;
                list_init(&c.modes);
                list_init(&c.probed_modes);
                for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1280, 720}}) {
                    drm_kms_mode* m = drm_mode_alloc(dev);
                    m->hdisplay = static_cast<u16>(w);
                    m->vdisplay = static_cast<u16>(h);
                    drm_mode_make_name(m);
                    // Added at the tail, so the modes attribute lists them in this order,
                    // 1920x1080 first. The name is made after the sizes are set because it is
                    // built from them.
                    list_add_tail(&m->head, &c.modes);
                }
                // Header and data share one allocation, with the data right behind the header, so
                // a single kfree releases both. Byte i holds the value i, which lets a read at
                // offset n be recognised by its first byte.
                auto* blob = static_cast<drm_kms_blob*>(kzalloc(sizeof(drm_kms_blob) + 256, ALLOC_KERNEL));
                blob->length = 256;
                blob->data = blob + 1;
                for (int i = 0; i < 256; i++)
                    static_cast<u8*>(blob->data)[i] = static_cast<u8>(i);
                c.edid_blob_ptr = blob;
                ASSERT_EQ(drm_sysfs_add_connector(&c), 0);

                body(dev);

                // Runs even if the body has already removed the connector, as the first test does,
                // so removing twice must be harmless. A body may also free the blob itself,
                // provided it sets the pointer to null for the kfree below.
                drm_sysfs_remove_connector(&c);
                kfree(c.edid_blob_ptr);
                // The next link is saved before the mode is freed, because the link lives inside
                // the mode.
                for (list_head *l = c.modes.next, *n = l->next; l != &c.modes; l = n, n = l->next)
                    drm_mode_free(dev, container_of(l, &drm_kms_mode::head));
                drm_dev_withdraw(dev);
                release_gpu_resources();
            },
            mask);
    }

    drm_kms_connector c;
};

TEST_F(Connector, ItsDeviceRecordSitsUnderThePrimaryMinor)
{
    run_connector([&](drm_dev* dev) {
        ASSERT_NE(c.kdev, nullptr);
        EXPECT_STREQ(device_name(c.kdev), "card0-HDMI-A-1");
        EXPECT_EQ(c.kdev->parent, dev->primary->kdev);
        EXPECT_EQ(c.kdev->cls, drm_class);
        EXPECT_TRUE(board_has("] adding \"HDMI-A-1\" to sysfs\n")) << board();
        EXPECT_EQ(drm_sysfs_add_connector(&c), 0) << "a second add leaves the record alone";

        char buf[sysfs_page_size];
        // The length is 10 bytes for the first line plus 9 for the second, newlines included, and
        // no terminating zero. The comparison below therefore takes exactly 19 bytes.
        EXPECT_EQ(find_attr(c.kdev, "modes")->show(c.kdev, nullptr, buf), 19);
        EXPECT_EQ(std::string(buf, 19), "1920x1080\n1280x720\n");
        for (const char* quiet : {"status", "dpms", "enabled"})
            EXPECT_EQ(find_attr(c.kdev, quiet)->show(c.kdev, nullptr, buf), 0) << quiet;

        drm_sysfs_remove_connector(&c);
        EXPECT_EQ(c.kdev, nullptr);
        EXPECT_TRUE(board_has("] removing \"HDMI-A-1\" from sysfs\n")) << board();
    });
}

TEST_F(Connector, StatusWritesForceTheStateAndReprobe)
{
    const struct {
        int force;
        const char* text;
        bool accepted;
        int force_after;
        // A reprobe happens when the write changed the force value, or when the value is
        // unspecified afterwards. Off to on-digital is a change; on to on is neither; the refused
        // "onx" changes nothing but leaves the value unspecified, so it still reprobes.
        bool reprobed;
    } cases[] = {
        {DRM_FORCE_ON, "on", true, DRM_FORCE_ON, false},  // no change, not unspecified
        {DRM_FORCE_ON, "detect", true, DRM_FORCE_UNSPECIFIED, true},
        {DRM_FORCE_UNSPECIFIED, "detect\n", true, DRM_FORCE_UNSPECIFIED, true},  // detect always reprobes
        {DRM_FORCE_OFF, "on-digital\n", true, DRM_FORCE_ON_DIGITAL, true},
        {DRM_FORCE_ON, "off", true, DRM_FORCE_OFF, true},
        {DRM_FORCE_ON, "bogus", false, DRM_FORCE_ON, false},
        {DRM_FORCE_UNSPECIFIED, "onx", false, DRM_FORCE_UNSPECIFIED, true},  // refused, yet unspecified reprobes
    };
    run_connector([&](drm_dev*) {
        device_attribute* status = find_attr(c.kdev, "status");
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->attr.mode, 0644);
        for (const auto& t : cases) {
            SCOPED_TRACE(t.text);
            c.force = t.force;
            reprobes = 0;
            // Cleared for each row, or a message from an earlier row could satisfy the check
            // below.
            machine().debug_board().clear();
            s32 n = status->store(c.kdev, status, t.text, std::strlen(t.text));
            // An accepted write reports the whole length, trailing newline included: 7 for
            // "detect\n". Reporting less would make a writer send the rest again.
            EXPECT_EQ(n, t.accepted ? static_cast<s32>(std::strlen(t.text)) : -EINVAL);
            EXPECT_EQ(c.force, t.force_after);
            EXPECT_EQ(reprobes, t.reprobed ? 1 : 0);
            EXPECT_EQ(board_has("] [CONNECTOR:42:HDMI-A-1] force updated from " + std::to_string(t.force) + " to " +
                                std::to_string(t.force_after) + " or reprobing\n"),
                      t.reprobed)
                << board();
        }
    });
}

TEST_F(Connector, EdidReadsStopAtTheBlob)
{
    const struct {
        s64 offset;
        usize count;
        // Expected bytes are the smaller of count and what is left of the 256: 128 at offset 128,
        // 1 at offset 255, and 0 at or past the end.
        s32 bytes;
    } cases[] = {
        {0, 128, 128},
        {128, 256, 128},
        {255, 10, 1},
        {256, 10, 0},
        {1000, 10, 0},
    };
    run_connector([&](drm_dev*) {
        bin_attribute* edid = find_bin_attr(c.kdev, "edid");
        ASSERT_NE(edid, nullptr);
        u8 buf[512];
        for (const auto& t : cases) {
            std::memset(buf, 0xee, sizeof buf);
            EXPECT_EQ(edid->read(nullptr, &c.kdev->kobj, edid, reinterpret_cast<char*>(buf), t.offset, t.count), t.bytes)
                << t.offset;
            if (t.bytes > 0) {
                EXPECT_EQ(buf[0], static_cast<u8>(t.offset));
            }
            // The byte after the returned ones must keep its 0xee fill, so a read that copies more
            // than it reports is caught, also when it reports 0.
            EXPECT_EQ(buf[t.bytes], 0xee);
        }
        kfree(c.edid_blob_ptr);
        // With no blob a read gives 0 bytes, not an error. The null also keeps the fixture from
        // freeing the blob a second time.
        c.edid_blob_ptr = nullptr;
        EXPECT_EQ(edid->read(nullptr, &c.kdev->kobj, edid, reinterpret_cast<char*>(buf), 0, 128), 0);
    });
}

TEST_F(Connector, ChangeEventsAreAnnounced)
{
    run_connector([&](drm_dev* dev) {
        drm_kms_property prop = {};
        prop.base = {77, DRM_MODE_OBJECT_PROPERTY, nullptr, {1}, nullptr};

        drm_sysfs_send_hotplug(dev);
        drm_sysfs_send_lease_event(dev);
        EXPECT_TRUE(board_has("] generating hotplug event\n")) << board();
        EXPECT_TRUE(board_has("] generating lease event\n")) << board();

        drm_sysfs_send_connector_property_event(&c, &prop);
        EXPECT_TRUE(board_has("WARNING: at drm_sysfs:364")) << "the property is not the connector's";
        // The warning provoked above must go first, or the check that the next event raises none
        // would fail.
        machine().debug_board().clear();
        // Attaches the property by hand. The connector's base was set up to point at c.properties,
        // so it is now found there and the same call passes.
        c.properties.count = 1;
        c.properties.properties[0] = &prop;
        drm_sysfs_send_connector_property_event(&c, &prop);
        EXPECT_FALSE(board_has("WARNING")) << board();
        EXPECT_TRUE(board_has("] generating connector status event\n")) << board();
    });
}
