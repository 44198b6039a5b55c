// What the mode-setting object tests share: a device of the test driver
// with its mode configuration, and small CRTCs, planes, encoders and
// connectors added to it the way the driver's display code adds them.
#pragma once

#include "drm_core_support.h"

#include "support/text_helpers.h"

#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_plane.h>
#include <drm/drm_property.h>

#include <deque>
#include <string>
#include <vector>

// What the objects' hooks saw, in order ("late crtc-0", "destroy DP-1").
inline std::vector<std::string> kms_trace;
// The name whose late register fails, with this error.
inline std::string failing_late_register;
// Returned by note_late for the object named above; KmsTest::SetUp sets it back to 0.
inline int late_register_error;

// The call is recorded before the result is chosen, so a registration that fails still shows in
// the trace. As a template it gives every object type a hook with the exact pointer type its
// function table wants.
template <typename T>
inline int note_late(T* obj)
{
    kms_trace.push_back(std::string("late ") + obj->name);
    return failing_late_register == obj->name ? late_register_error : 0;
}
template <typename T>
inline void note_early(T* obj)
{
    kms_trace.push_back(std::string("early ") + obj->name);
}
// Unlinks the object from its configuration list but frees nothing, because the records belong to
// kms_objects. The id is not retired here either; test_connector_free does that for counted
// connectors.
template <typename T>
inline void note_destroy(T* obj)
{
    kms_trace.push_back(std::string("destroy ") + obj->name);
    vmod::list_del(&obj->head);
}
template <typename T>
inline void note_reset(T* obj)
{
    kms_trace.push_back(std::string("reset ") + obj->name);
}

// Built by a lambda called on the spot, so hooks are set by name and the ones left out stay null
// from the empty braces.
inline const vmod::drm_kms_crtc_funcs test_crtc_funcs = [] {
    vmod::drm_kms_crtc_funcs f{};
    f.reset = note_reset<vmod::drm_kms_crtc>;
    f.destroy = note_destroy<vmod::drm_kms_crtc>;
    f.late_register = note_late<vmod::drm_kms_crtc>;
    f.early_unregister = note_early<vmod::drm_kms_crtc>;
    return f;
}();
inline const vmod::drm_kms_plane_funcs test_plane_funcs = [] {
    vmod::drm_kms_plane_funcs f{};
    f.destroy = note_destroy<vmod::drm_kms_plane>;
    f.reset = note_reset<vmod::drm_kms_plane>;
    f.late_register = note_late<vmod::drm_kms_plane>;
    f.early_unregister = note_early<vmod::drm_kms_plane>;
    return f;
}();
// Filled by position: reset, destroy, late register, early unregister. Three of these have the
// same signature, so swapping them would still compile and only show up as a wrong trace.
inline const vmod::drm_kms_encoder_funcs test_encoder_funcs = {
    note_reset<vmod::drm_kms_encoder>, note_destroy<vmod::drm_kms_encoder>, note_late<vmod::drm_kms_encoder>,
    note_early<vmod::drm_kms_encoder>};

// Connectors are counted: the last reference unlinks them.
inline void test_connector_free(vmod::drm_kms_object* obj)
{
    // The callback is given the embedded mode object, and the connector is found from the position
    // of its base member.
    auto* connector = vmod::container_of(obj, &vmod::drm_kms_connector::base);
    note_destroy(connector);
    // Comes after the unlinking and still reads the connector, which works because note_destroy
    // leaves the record's memory alone.
    vmod::drm_mode_object_retire(connector->dev, obj);
}
inline const vmod::drm_kms_connector_funcs test_connector_funcs = [] {
    vmod::drm_kms_connector_funcs f{};
    f.reset = note_reset<vmod::drm_kms_connector>;
    f.late_register = note_late<vmod::drm_kms_connector>;
    f.early_unregister = note_early<vmod::drm_kms_connector>;
    // The free work's way: the id is already retired.
    f.destroy = note_destroy<vmod::drm_kms_connector>;
    return f;
}();

// The objects of one test device; the records stay put while the test runs.
struct kms_objects {
    // Deques, because adding at the end does not move existing elements. The device's lists and
    // the returned pointers refer straight into these records, and a growing vector would leave
    // them dangling.
    std::deque<vmod::drm_kms_crtc> crtcs;
    std::deque<vmod::drm_kms_plane> planes;
    std::deque<vmod::drm_kms_encoder> encoders;
    std::deque<vmod::drm_kms_connector> connectors;
    // Kept in a deque for the same reason: a short string may hold its characters inside itself,
    // so moving it would break the name pointers given out.
    std::deque<std::string> names;

    // The pointer stays valid as long as this kms_objects, so it has to outlive the device that
    // uses the names.
    char* name(const std::string& n) { return names.emplace_back(n).data(); }

    // possible_crtcs is a bit mask by CRTC index: 1 allows the first CRTC, 3 the first two.
    vmod::drm_kms_plane* plane(vmod::drm_dev* dev, vmod::drm_plane_type type, vmod::u32 possible_crtcs)
    {
        vmod::mode_config* c = &dev->mode_config;
        vmod::drm_kms_plane* p = &planes.emplace_back();
        p->dev = dev;
        // Uses the count before it is raised below, so the number in the name equals the index:
        // the first plane is plane-0 with index 0.
        p->name = name("plane-" + std::to_string(c->num_total_plane));
        p->funcs = &test_plane_funcs;
        p->type = type;
        p->possible_crtcs = possible_crtcs;
        p->base.properties = &p->properties;
        vmod::drm_kms_lock_setup(&p->mutex);
        // An EXPECT because ASSERT needs a function that returns void, and this one returns the
        // plane.
        EXPECT_EQ(vmod::drm_mode_object_new(dev, &p->base, vmod::DRM_MODE_OBJECT_PLANE), 0);
        p->index = static_cast<vmod::u32>(c->num_total_plane++);
        // Added at the tail, which keeps the list in index order.
        vmod::list_add_tail(&p->head, &c->plane_list);
        return p;
    }

    // The primary plane is created first and passed in; its possible_crtcs is not adjusted here,
    // so the caller must choose a mask that fits the index this CRTC will get. A test can pass its
    // own funcs to change what the CRTC supports.
    vmod::drm_kms_crtc* crtc(vmod::drm_dev* dev, vmod::drm_kms_plane* primary, vmod::drm_kms_plane* cursor = nullptr,
                             const vmod::drm_kms_crtc_funcs* funcs = &test_crtc_funcs)
    {
        vmod::mode_config* c = &dev->mode_config;
        vmod::drm_kms_crtc* r = &crtcs.emplace_back();
        r->dev = dev;
        r->name = name("crtc-" + std::to_string(c->num_crtc));
        r->funcs = funcs;
        r->primary = primary;
        r->cursor = cursor;
        r->base.properties = &r->properties;
        vmod::drm_kms_lock_setup(&r->mutex);
        EXPECT_EQ(vmod::drm_mode_object_new(dev, &r->base, vmod::DRM_MODE_OBJECT_CRTC), 0);
        r->index = static_cast<vmod::u32>(c->num_crtc++);
        vmod::list_add_tail(&r->head, &c->crtc_list);
        return r;
    }

    // Unlike planes and CRTCs, an encoder gets no property list and no lock here. Both masks are
    // stored as given, without a check against the objects that exist.
    vmod::drm_kms_encoder* encoder(vmod::drm_dev* dev, vmod::u32 possible_crtcs, vmod::u32 possible_clones)
    {
        vmod::mode_config* c = &dev->mode_config;
        vmod::drm_kms_encoder* e = &encoders.emplace_back();
        e->dev = dev;
        e->name = name("encoder-" + std::to_string(c->num_encoder));
        e->funcs = &test_encoder_funcs;
        e->possible_crtcs = possible_crtcs;
        e->possible_clones = possible_clones;
        EXPECT_EQ(vmod::drm_mode_object_new(dev, &e->base, vmod::DRM_MODE_OBJECT_ENCODER), 0);
        e->index = static_cast<vmod::u32>(c->num_encoder++);
        vmod::list_add_tail(&e->head, &c->encoder_list);
        return e;
    }

    // Added reserved and published at once, as connector set-up does.
    vmod::drm_kms_connector* connector(vmod::drm_dev* dev, const std::string& n)
    {
        vmod::mode_config* c = &dev->mode_config;
        vmod::drm_kms_connector* k = &connectors.emplace_back();
        k->dev = dev;
        k->name = name(n);
        k->funcs = &test_connector_funcs;
        k->base.properties = &k->properties;
        // The free callback makes this object counted: dropping the last reference ends in
        // test_connector_free. The false holds the object back until the publish call below, when
        // its name, hooks and properties are already in place.
        EXPECT_EQ(vmod::drm_mode_object_new_counted(dev, &k->base, vmod::DRM_MODE_OBJECT_CONNECTOR, false,
                                                    test_connector_free),
                  0);
        vmod::drm_mode_object_publish(dev, &k->base);
        vmod::mutex_setup(&k->mutex, "&connector->mutex", nullptr);
        c->num_connector++;
        vmod::list_add_tail(&k->head, &c->connector_list);
        return k;
    }
};

// A test's body gets its device through run_kms, so anything the device depends on at creation
// must be set before that call.
class KmsTest : public DrmCoreTest {
protected:
    void SetUp() override
    {
        DrmCoreTest::SetUp();
        // The trace and the failure settings are global and would otherwise carry over from the
        // test before.
        kms_trace.clear();
        failing_late_register.clear();
        late_register_error = 0;
    }

    // body runs with a device whose configuration is set up, unregistered;
    // the device goes after it (its configuration torn down).
    void run_kms(std::function<void(vmod::drm_dev*)> body, vmod::u32 mask = 0)
    {
        run_core(
            [&] {
                vmod::drm_dev* dev = new_device();
                // A failed assertion returns from this inner function, so the body never runs with
                // a null device.
                ASSERT_NE(dev, nullptr);
                body(dev);
                // Runs after the body, also when an assertion ended it early, since that returns
                // only from the body. The objects' hooks may be called here, so their records must
                // live outside the body.
                release_gpu_resources();
            },
            mask);
    }
};
