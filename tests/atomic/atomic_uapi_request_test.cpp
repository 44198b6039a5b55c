// The ATOMIC request (its flags, hostile records, events and out-fences) and
// the object property set with its legacy DPMS commit.
#include "atomic_uapi_support.h"

#include <drm/drm_framebuffer.h>
#include <vantu/sync_file.h>

#include <utility>

using namespace vmod;

using AtomicUapiRequest = AtomicUapiTest;

namespace {

u64 uapi_addr(const void* p) { return user_field(p); }

// An ATOMIC request whose arrays are built here and placed in the calling
// program's memory, each array followed by an unmapped page.
struct uapi_request {
    std::vector<u32> objs;
    std::vector<u32> counts;
    std::vector<u32> props;
    std::vector<u64> values;

    uapi_request& add(drm_kms_object* obj, std::initializer_list<std::pair<drm_kms_property*, u64>> pv)
    {
        objs.push_back(obj->id);
        counts.push_back(static_cast<u32>(pv.size()));
        for (const auto& [prop, value] : pv) {
            props.push_back(prop->base.id);
            values.push_back(value);
        }
        return *this;
    }

    // The array's bytes at the end of mapped memory, so that one element
    // more is unmapped.
    template <typename T>
    static u64 place(sim::machine& m, const std::vector<T>& v)
    {
        const u32 bytes = static_cast<u32>(v.size() * sizeof(T));
        u8* page = user_buffer(m, host_page_size);
        u8* at = page + host_page_size - bytes;
        std::memcpy(at, v.data(), bytes);
        return uapi_addr(at);
    }

    drm_mode_atomic_arg arg(sim::machine& m, u32 flags, u64 user_data = 0) const
    {
        drm_mode_atomic_arg a{};
        a.flags = flags;
        a.count_objs = static_cast<u32>(objs.size());
        a.objs_ptr = place(m, objs);
        a.count_props_ptr = place(m, counts);
        a.props_ptr = place(m, props);
        a.prop_values_ptr = place(m, values);
        a.user_data = user_data;
        return a;
    }
};

// The flip events delivered to the file so far.
std::vector<drm_event_vblank> uapi_events(drm_file_priv* file)
{
    std::vector<drm_event_vblank> out;
    for (list_head* l = file->event_list.next; l != &file->event_list; l = l->next) {
        drm_pending_evt* p = container_of(l, &drm_pending_evt::link);
        out.push_back(*reinterpret_cast<const drm_event_vblank*>(p->event));
    }
    return out;
}

}  // namespace

class AtomicUapiRequestTest : public AtomicUapiTest {
protected:
    // Routes connector i (and the primary plane of CRTC 0 with a
    // framebuffer) to CRTC 0 at 1024x768.
    uapi_request modeset(drm_dev* dev, drm_file_priv* file, std::initializer_list<int> connectors)
    {
        mode_config* c = &dev->mode_config;
        drm_kms_crtc* crtc = &display.crtcs[0];
        drm_kms_mode_info xga = uapi_xga(dev);
        mode_blob = uapi_blob(dev, sizeof xga, &xga);
        uapi_request r;
        r.add(&crtc->base, {{c->prop_active, 1}, {c->prop_mode_id, mode_blob->base.id}});
        r.add(&display.planes[0].base, {{c->prop_fb_id, uapi_fb(dev, file)},
                                        {c->prop_crtc_id, crtc->base.id},
                                        {c->prop_crtc_w, 1024},
                                        {c->prop_crtc_h, 768},
                                        {c->prop_src_w, 1024u << 16},
                                        {c->prop_src_h, 768u << 16}});
        for (int i : connectors)
            r.add(&display.connectors[i]->base, {{c->prop_crtc_id, crtc->base.id}});
        return r;
    }

    int submit(drm_dev* dev, drm_file_priv* file, const uapi_request& r, u32 flags, u64 user_data = 0)
    {
        drm_mode_atomic_arg a = r.arg(machine(), flags, user_data);
        return drm_ioctl_mode_atomic(dev, &a, file);
    }

    void drop_mode_blob()
    {
        drm_property_blob_unref(mode_blob);
        mode_blob = nullptr;
    }

    drm_kms_blob* mode_blob = nullptr;
};

TEST_F(AtomicUapiRequestTest, BadFlagsAreRefusedBeforeAnyObjectIsRead)
{
    run_uapi([&](drm_dev* dev, drm_file_priv* atomic_file, drm_file_priv* plain_file) {
        // An object array the request would fault on, had it read it.
        drm_mode_atomic_arg base{};
        base.count_objs = 1;
        base.objs_ptr = host_kernel_base + 0x1000u;
        struct {
            const char* what;
            drm_file_priv* file;
            u32 flags;
            u64 reserved;
            const char* message;
        } const cases[] = {
            {"a client without the atomic capability", plain_file, 0, 0, "commit failed: atomic cap not enabled\n"},
            {"an unknown flag", atomic_file, 0x8, 0, "commit failed: invalid flag\n"},
            {"a flag above the known ones", atomic_file, 0x800, 0, "commit failed: invalid flag\n"},
            {"the reserved word", atomic_file, 0, 1, "commit failed: reserved field set\n"},
            {"an asynchronous flip", atomic_file, DRM_MODE_PAGE_FLIP_ASYNC, 0,
             "commit failed: invalid flag DRM_MODE_PAGE_FLIP_ASYNC\n"},
            {"an event with a test", atomic_file, DRM_MODE_ATOMIC_TEST_ONLY | DRM_MODE_PAGE_FLIP_EVENT, 0,
             "commit failed: page-flip event requested with test-only commit\n"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            drm_mode_atomic_arg a = base;
            a.flags = c.flags;
            a.reserved = c.reserved;
            EXPECT_EQ(drm_ioctl_mode_atomic(dev, &a, c.file), -EINVAL);
            EXPECT_TRUE(board_has(c.message)) << board();
        }
        EXPECT_EQ(drm_ioctl_mode_atomic(dev, &base, atomic_file), -EFAULT) << "the same record, flags fixed";
        EXPECT_EQ(uapi_commits.checks, 0);
    });
}

TEST_F(AtomicUapiRequestTest, AModesetByRequestIsTestedCommittedAndSendsItsFlipEvent)
{
    run_uapi([&](drm_dev* dev, drm_file_priv* file, drm_file_priv*) {
        drm_kms_crtc* crtc = &display.crtcs[0];
        uapi_request r = modeset(dev, file, {0});

        // Test only: checked, not committed, the modeset flag passed on.
        EXPECT_EQ(submit(dev, file, r, DRM_MODE_ATOMIC_TEST_ONLY | DRM_MODE_ATOMIC_ALLOW_MODESET), 0);
        EXPECT_EQ(uapi_commits.checks, 1);
        EXPECT_TRUE(uapi_commits.checked_flags & DRM_ATOMIC_MODESET_ALLOWED);
        EXPECT_EQ(uapi_commits.commits, 0);
        EXPECT_FALSE(crtc->state->active);
        EXPECT_EQ(submit(dev, file, r, DRM_MODE_ATOMIC_TEST_ONLY), 0);
        EXPECT_FALSE(uapi_commits.checked_flags & DRM_ATOMIC_MODESET_ALLOWED);

        EXPECT_EQ(submit(dev, file, r, DRM_MODE_PAGE_FLIP_EVENT | DRM_MODE_ATOMIC_ALLOW_MODESET, 0xfeedface12ull), 0);
        EXPECT_EQ(uapi_commits.commits, 1);
        EXPECT_FALSE(uapi_commits.nonblock);
        EXPECT_TRUE(crtc->state->active);
        EXPECT_TRUE(crtc->state->enable);
        EXPECT_EQ(crtc->state->mode.hdisplay, 1024);
        EXPECT_EQ(display.planes[0].state->crtc, crtc);
        EXPECT_EQ(display.connectors[0]->state->crtc, crtc);
        std::vector<drm_event_vblank> events = uapi_events(file);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].base.type, DRM_EVENT_FLIP_COMPLETE);
        EXPECT_EQ(events[0].base.length, 32u);
        EXPECT_EQ(events[0].user_data, 0xfeedface12ull);
        EXPECT_EQ(events[0].crtc_id, crtc->base.id);

        // A flip of the same configuration, non-blocking.
        uapi_request flip;
        flip.add(&display.planes[0].base, {{dev->mode_config.prop_crtc_x, 0}});
        EXPECT_EQ(submit(dev, file, flip, DRM_MODE_ATOMIC_NONBLOCK | DRM_MODE_PAGE_FLIP_EVENT), 0);
        EXPECT_TRUE(uapi_commits.nonblock);
        EXPECT_EQ(uapi_events(file).size(), 2u);
        drop_mode_blob();
    });
}

TEST_F(AtomicUapiRequestTest, HostileRecordsGiveErrorsAndChangeNothing)
{
    run_uapi([&](drm_dev* dev, drm_file_priv* file, drm_file_priv*) {
        mode_config* c = &dev->mode_config;
        drm_kms_object* plane = &display.planes[0].base;
        u32 fb = uapi_fb(dev, file);
        uapi_request good;
        good.add(plane, {{c->prop_crtc_x, 7}, {c->prop_crtc_y, 8}});
        const u64 kernel = host_kernel_base + 0x1000u;
        const u64 above_4g = 0x100000000ull + 0x1000u;

        struct {
            const char* what;
            std::function<void(drm_mode_atomic_arg&)> spoil;
            int expected;
        } const cases[] = {
            {"objects in the kernel window", [&](drm_mode_atomic_arg& a) { a.objs_ptr = kernel; }, -EFAULT},
            {"no object array", [&](drm_mode_atomic_arg& a) { a.objs_ptr = 0; }, -EFAULT},
            {"objects above 4 GB", [&](drm_mode_atomic_arg& a) { a.objs_ptr = above_4g; }, -EFAULT},
            {"more objects than the array holds", [&](drm_mode_atomic_arg& a) { a.count_objs = 0xffffffff; },
             -EFAULT},
            {"counts in the kernel window", [&](drm_mode_atomic_arg& a) { a.count_props_ptr = kernel; }, -EFAULT},
            {"counts in an unmapped page", [&](drm_mode_atomic_arg& a) { a.count_props_ptr += 4; }, -EFAULT},
            {"property ids in the kernel window", [&](drm_mode_atomic_arg& a) { a.props_ptr = kernel; }, -EFAULT},
            {"the last property id unmapped", [&](drm_mode_atomic_arg& a) { a.props_ptr += 4; }, -EFAULT},
            {"values in the kernel window", [&](drm_mode_atomic_arg& a) { a.prop_values_ptr = kernel; }, -EFAULT},
            {"values that wrap the address space",
             [&](drm_mode_atomic_arg& a) { a.prop_values_ptr = 0xfffffffffffffff8ull; }, -EFAULT},
            {"the last value unmapped", [&](drm_mode_atomic_arg& a) { a.prop_values_ptr += 8; }, -EFAULT},
        };
        for (const auto& k : cases) {
            SCOPED_TRACE(k.what);
            drm_mode_atomic_arg a = good.arg(machine(), 0);
            k.spoil(a);
            EXPECT_EQ(drm_ioctl_mode_atomic(dev, &a, file), k.expected);
        }

        // A property count that runs past the arrays.
        uapi_request huge = good;
        huge.counts[0] = 0xffffffff;
        EXPECT_EQ(submit(dev, file, huge, 0), -EFAULT);

        // Ids that name nothing usable.
        struct {
            const char* what;
            u32 obj;
            u32 prop;
            u64 value;
            int expected;
        } const ids[] = {
            {"an unknown object", 999, c->prop_crtc_x->base.id, 0, -ENOENT},
            {"an object without properties", fb, c->prop_crtc_x->base.id, 0, -ENOENT},
            {"a property the object does not carry", plane->id, c->prop_active->base.id, 1, -ENOENT},
            {"a value out of range", plane->id, c->prop_crtc_x->base.id, 1ull << 40, -EINVAL},
        };
        for (const auto& k : ids) {
            SCOPED_TRACE(k.what);
            uapi_request r = good;
            r.objs.push_back(k.obj);
            r.counts.push_back(1);
            r.props.push_back(k.prop);
            r.values.push_back(k.value);
            EXPECT_EQ(submit(dev, file, r, 0), k.expected);
        }

        EXPECT_EQ(uapi_commits.checks, 0);
        EXPECT_EQ(uapi_commits.commits, 0);
        EXPECT_EQ(display.planes[0].state->crtc_x, 0);
        EXPECT_EQ(display.planes[0].state->crtc_y, 0);
        EXPECT_EQ(submit(dev, file, good, 0), 0) << "the same record, unspoilt";
        EXPECT_EQ(display.planes[0].state->crtc_x, 7);
    });
}

TEST_F(AtomicUapiRequestTest, AnEventNeedsACrtcAndGivesItsSpaceBack)
{
    run_uapi([&](drm_dev* dev, drm_file_priv* file, drm_file_priv*) {
        uapi_request r;
        r.add(&display.planes[1].base, {{dev->mode_config.prop_crtc_x, 3}});
        EXPECT_EQ(submit(dev, file, r, DRM_MODE_PAGE_FLIP_EVENT), -EINVAL);
        EXPECT_EQ(file->event_space, drm_event_budget);

        // An event for a CRTC that is off fails the check; its reserved
        // space comes back.
        uapi_request off;
        off.add(&display.crtcs[1].base, {{dev->mode_config.prop_vrr_enabled, 1}});
        EXPECT_EQ(submit(dev, file, off, DRM_MODE_PAGE_FLIP_EVENT), -EINVAL);
        EXPECT_TRUE(board_has("crtc-1] requesting event but off\n")) << board();
        EXPECT_EQ(file->event_space, drm_event_budget);
        EXPECT_TRUE(list_empty(&file->pending_event_list));
        EXPECT_EQ(uapi_commits.commits, 0);
    });
}

TEST_F(AtomicUapiRequestTest, OutFencesFailWithoutDescriptorsAndTheWordReadsMinusOne)
{
    run_uapi([&](drm_dev* dev, drm_file_priv* file, drm_file_priv*) {
        ASSERT_EQ(submit(dev, file, modeset(dev, file, {0}), DRM_MODE_ATOMIC_ALLOW_MODESET), 0);
        drop_mode_blob();
        auto* word = reinterpret_cast<s32*>(user_buffer(machine(), 4));
        *word = 55;
        uapi_request r;
        r.add(&display.crtcs[0].base, {{dev->mode_config.prop_out_fence_ptr, uapi_addr(word)}});

        // This host hands out no descriptors.
        EXPECT_EQ(submit(dev, file, r, 0), -EMFILE);
        EXPECT_EQ(*word, -1);
        EXPECT_EQ(uapi_commits.commits, 1) << "only the modeset";

        // Address 0 asks for nothing.
        uapi_request none;
        none.add(&display.crtcs[0].base, {{dev->mode_config.prop_out_fence_ptr, 0}});
        EXPECT_EQ(submit(dev, file, none, 0), 0);
        EXPECT_EQ(uapi_commits.commits, 2);
    });
}

TEST_F(AtomicUapiRequestTest, OutFencesWithAFileLayerSignalOnTheFlipOrAreTakenBack)
{
    run_uapi([&](drm_dev* dev, drm_file_priv* file, drm_file_priv*) {
        test_file_layer_install();
        ASSERT_EQ(submit(dev, file, modeset(dev, file, {0}), DRM_MODE_ATOMIC_ALLOW_MODESET), 0);
        drop_mode_blob();
        auto* word = reinterpret_cast<s32*>(user_buffer(machine(), 4));
        uapi_request r;
        r.add(&display.crtcs[0].base, {{dev->mode_config.prop_out_fence_ptr, uapi_addr(word)}});

        *word = 55;
        ASSERT_EQ(submit(dev, file, r, 0), 0);
        ASSERT_GE(*word, 0);
        zuv_file* f = test_fd_file(*word);
        ASSERT_NE(f, nullptr) << "the descriptor is installed";
        ASSERT_TRUE(is_sync_file(f));
        dma_fence_base* fence = static_cast<sync_file*>(f->private_data)->fence;
        EXPECT_TRUE(dma_fence_flag_test(fence, fence_flag_signaled)) << "the flip event signals it";
        EXPECT_TRUE(uapi_events(file).empty()) << "no event was asked for";
        test_fd_close(*word);

        // A failed commit takes the descriptor back.
        *word = 55;
        uapi_commits.result = -EIO;
        EXPECT_EQ(submit(dev, file, r, 0), -EIO);
        EXPECT_EQ(*word, -1);
        EXPECT_EQ(test_fds_open(), 0);
        uapi_commits.result = 0;
    });
}

TEST_F(AtomicUapiRequestTest, ObjectPropertySetsCommitOneValue)
{
    run_uapi([&](drm_dev* dev, drm_file_priv* file, drm_file_priv*) {
        mode_config* c = &dev->mode_config;
        drm_kms_plane* plane = &display.planes[1];
        drm_mode_obj_set_prop_arg set = {static_cast<u64>(-9), c->prop_crtc_x->base.id, plane->base.id,
                                         DRM_MODE_OBJECT_PLANE};
        EXPECT_EQ(drm_ioctl_mode_obj_setproperty(dev, &set, file), 0);
        EXPECT_EQ(plane->state->crtc_x, -9);
        EXPECT_EQ(uapi_commits.commits, 1);

        struct {
            const char* what;
            drm_mode_obj_set_prop_arg arg;
            int expected;
        } const cases[] = {
            {"an unknown object", {0, c->prop_crtc_x->base.id, 999, DRM_MODE_OBJECT_PLANE}, -ENOENT},
            {"an object of another kind", {0, c->prop_crtc_x->base.id, plane->base.id, DRM_MODE_OBJECT_CRTC},
             -ENOENT},
            {"a property not attached", {0, c->prop_active->base.id, plane->base.id, DRM_MODE_OBJECT_PLANE},
             -EINVAL},
            {"DPMS on a CRTC", {0, c->dpms_property->base.id, display.crtcs[0].base.id, DRM_MODE_OBJECT_CRTC},
             -EINVAL},
            {"a refused value", {1ull << 40, c->prop_crtc_x->base.id, plane->base.id, DRM_MODE_OBJECT_PLANE},
             -EINVAL},
        };
        for (const auto& k : cases) {
            SCOPED_TRACE(k.what);
            drm_mode_obj_set_prop_arg a = k.arg;
            EXPECT_EQ(drm_ioctl_mode_obj_setproperty(dev, &a, file), k.expected);
        }
        // The connector form names a connector.
        drm_mode_connector_set_property_arg conn = {DRM_MODE_DPMS_ON, c->dpms_property->base.id,
                                                    display.crtcs[0].base.id};
        EXPECT_EQ(drm_ioctl_mode_setproperty(dev, &conn, file), -ENOENT);
        EXPECT_EQ(uapi_commits.commits, 1);
    });
}

TEST_F(AtomicUapiRequestTest, DpmsTurnsTheCrtcOffOnlyWhenEveryConnectorIsOff)
{
    run_uapi([&](drm_dev* dev, drm_file_priv* file, drm_file_priv*) {
        ASSERT_EQ(submit(dev, file, modeset(dev, file, {0, 1}), DRM_MODE_ATOMIC_ALLOW_MODESET), 0);
        drop_mode_blob();
        drm_kms_crtc* crtc = &display.crtcs[0];
        drm_kms_connector* a = display.connectors[0];
        drm_kms_connector* b = display.connectors[1];
        const u32 dpms = dev->mode_config.dpms_property->base.id;
        auto set = [&](drm_kms_connector* conn, u64 mode) {
            drm_mode_connector_set_property_arg arg = {mode, dpms, conn->base.id};
            return drm_ioctl_mode_setproperty(dev, &arg, file);
        };
        // Standby and suspend count as off.
        struct {
            drm_kms_connector* conn;
            u64 mode;
            int dpms_after;
            bool active_after;
            int commits_after;
        } const steps[] = {
            {a, DRM_MODE_DPMS_STANDBY, DRM_MODE_DPMS_OFF, true, 2},
            {a, DRM_MODE_DPMS_OFF, DRM_MODE_DPMS_OFF, true, 2},  // no change, no commit
            {b, DRM_MODE_DPMS_SUSPEND, DRM_MODE_DPMS_OFF, false, 3},
            {a, DRM_MODE_DPMS_ON, DRM_MODE_DPMS_ON, true, 4},
        };
        for (const auto& s : steps) {
            SCOPED_TRACE(std::string(s.conn->name) + " to " + std::to_string(s.mode));
            EXPECT_EQ(set(s.conn, s.mode), 0);
            EXPECT_EQ(s.conn->dpms, s.dpms_after);
            EXPECT_EQ(crtc->state->active != 0, s.active_after);
            EXPECT_EQ(uapi_commits.commits, s.commits_after);
        }

        // A commit that fails leaves the connector's value as it was.
        uapi_commits.result = -EIO;
        EXPECT_EQ(set(a, DRM_MODE_DPMS_OFF), -EIO);
        EXPECT_EQ(a->dpms, DRM_MODE_DPMS_ON);
        EXPECT_TRUE(crtc->state->active);
        uapi_commits.result = 0;

        // A connector on no CRTC only keeps the value.
        drm_kms_connector* unrouted = display.connectors[1];
        unrouted->state->crtc = nullptr;
        drm_mode_object_unref(&unrouted->base);
        EXPECT_EQ(set(unrouted, DRM_MODE_DPMS_ON), 0);
        EXPECT_EQ(unrouted->dpms, DRM_MODE_DPMS_ON);
        EXPECT_EQ(uapi_commits.commits, 5);
    });
}

TEST_F(AtomicUapiRequestTest, WritebackOutFencesFailWithoutDescriptorsOrRideTheJob)
{
    run_uapi([&](drm_dev* dev, drm_file_priv* file, drm_file_priv*) {
        mode_config* c = &dev->mode_config;
        drm_kms_writeback_connector* wb = display.add_writeback(dev);
        ASSERT_EQ(submit(dev, file, modeset(dev, file, {0}), DRM_MODE_ATOMIC_ALLOW_MODESET), 0);
        drop_mode_blob();
        u32 fb = uapi_fb(dev, file);
        auto* word = reinterpret_cast<s32*>(user_buffer(machine(), 4));
        uapi_request r;
        r.add(&wb->base.base, {{c->prop_crtc_id, display.crtcs[0].base.id},
                               {c->writeback_fb_id_property, fb},
                               {c->writeback_out_fence_ptr_property, uapi_addr(word)}});

        // This host hands out no descriptors.
        *word = 55;
        EXPECT_EQ(submit(dev, file, r, 0), -EMFILE);
        EXPECT_EQ(*word, -1);
        EXPECT_EQ(wb->base.state->wb_job, nullptr);
        EXPECT_TRUE(board_has("Set [FB:" + std::to_string(fb) + "] for connector state ")) << board();

        // With descriptors, the job carries the fence the word names.
        test_file_layer_install();
        ASSERT_EQ(submit(dev, file, r, 0), 0);
        ASSERT_GE(*word, 0);
        zuv_file* f = test_fd_file(*word);
        ASSERT_NE(f, nullptr);
        drm_kms_writeback_job* job = wb->base.state->wb_job;
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->fb->base.id, fb);
        EXPECT_EQ(job->out_fence, static_cast<sync_file*>(f->private_data)->fence);
        test_fd_close(*word);
    });
}

namespace {

std::vector<int> uapi_legacy_dpms_calls;

int uapi_legacy_dpms(drm_kms_connector*, int mode)
{
    uapi_legacy_dpms_calls.push_back(mode);
    return 0;
}

const drm_kms_connector_funcs uapi_legacy_connector_funcs = [] {
    drm_kms_connector_funcs f = fake_connector_funcs;
    f.dpms = uapi_legacy_dpms;
    return f;
}();

}  // namespace

TEST_F(AtomicUapiRequestTest, ObjectPropertySetsOfALegacyDriverGoThroughTheObjectsOwnHooks)
{
    use_legacy_driver();
    uapi_legacy_dpms_calls.clear();
    kmsfb_display d;
    run_fb([&](drm_dev* dev, drm_file_priv* file, drm_file_priv*) {
        d.build(dev, 1);
        auto* conn = static_cast<drm_kms_connector*>(kzalloc(sizeof(drm_kms_connector), ALLOC_KERNEL));
        ASSERT_EQ(drm_connector_setup(dev, conn, &uapi_legacy_connector_funcs, DRM_MODE_CONNECTOR_DisplayPort), 0);
        drm_mode_object_publish(dev, &conn->base);
        const u32 dpms = dev->mode_config.dpms_property->base.id;

        drm_mode_connector_set_property_arg set = {DRM_MODE_DPMS_STANDBY, dpms, conn->base.id};
        EXPECT_EQ(drm_ioctl_mode_setproperty(dev, &set, file), 0);
        u64 value = 0;
        EXPECT_EQ(drm_object_fetch_property_value(&conn->base, dev->mode_config.dpms_property, &value), 0);
        EXPECT_EQ(value, static_cast<u64>(DRM_MODE_DPMS_STANDBY)) << "a legacy driver keeps the value it was given";
        set.value = 7;  // no such DPMS mode
        EXPECT_EQ(drm_ioctl_mode_setproperty(dev, &set, file), -EINVAL);
        EXPECT_EQ(uapi_legacy_dpms_calls, std::vector<int>{DRM_MODE_DPMS_STANDBY});

        // A CRTC without a property hook refuses.
        drm_kms_crtc* crtc = &d.crtcs[0];
        drm_mode_obj_set_prop_arg vrr = {1, dev->mode_config.prop_vrr_enabled->base.id, crtc->base.id,
                                         DRM_MODE_OBJECT_CRTC};
        drm_object_add_property(&crtc->base, dev->mode_config.prop_vrr_enabled, 0);
        EXPECT_EQ(drm_ioctl_mode_obj_setproperty(dev, &vrr, file), -EINVAL);
    });
}
