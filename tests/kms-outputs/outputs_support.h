// What the connector, encoder and bridge tests share: connectors made the
// way the driver's output code makes them (heap records freed by their
// destroy slot), and a trace of the hooks they call.
#pragma once

#include "drm-core/kms_support.h"
#include "support/fake_display.h"

#include <drm/drm_bridge.h>
#include <drm/drm_connector.h>
#include <drm/drm_encoder.h>
#include <vantu/slab.h>

#include <string>
#include <vector>

// What the output hooks saw, in order ("destroy DP-1", "enable b0").
inline std::vector<std::string> outputs_trace;


// The last reference tears the connector down and frees its record, as
// for an MST connector: a later use is a use after free.
inline void outputs_connector_destroy(vmod::drm_kms_connector* connector)
{
    outputs_trace.push_back(std::string("destroy ") + connector->name);
    vmod::drm_connector_teardown(connector);
    vmod::kfree(connector);
}

inline int outputs_late_register(vmod::drm_kms_connector* connector)
{
    outputs_trace.push_back(std::string("late ") + connector->name);
    return failing_late_register == connector->name ? late_register_error : 0;
}

inline void outputs_early_unregister(vmod::drm_kms_connector* connector)
{
    outputs_trace.push_back(std::string("early ") + connector->name);
}

inline const vmod::drm_kms_connector_funcs outputs_connector_funcs = [] {
    vmod::drm_kms_connector_funcs f{};
    f.late_register = outputs_late_register;
    f.early_unregister = outputs_early_unregister;
    f.destroy = outputs_connector_destroy;
    return fake_without_states(f);
}();

// A connector of that type on the heap, or null with the set-up error in
// *err.
inline vmod::drm_kms_connector* outputs_connector(vmod::drm_dev* dev, int type, int* err = nullptr)
{
    auto* c = static_cast<vmod::drm_kms_connector*>(vmod::kzalloc(sizeof(vmod::drm_kms_connector), vmod::ALLOC_KERNEL));
    int ret = vmod::drm_connector_setup(dev, c, &outputs_connector_funcs, type);
    if (err)
        *err = ret;
    if (ret) {
        vmod::kfree(c);
        return nullptr;
    }
    return c;
}

// The names of the connectors an iterator walks over, in order.
inline std::vector<std::string> outputs_walk(vmod::drm_dev* dev)
{
    std::vector<std::string> names;
    vmod::drm_connector_iter iter;
    vmod::drm_connector_iter_start(dev, &iter);
    while (vmod::drm_kms_connector* c = vmod::drm_connector_iter_advance(&iter))
        names.push_back(c->name);
    vmod::drm_connector_iter_finish(&iter);
    return names;
}

// The names of the properties attached to an object, in attachment order.
inline std::vector<std::string> outputs_property_names(const vmod::drm_kms_object* obj)
{
    std::vector<std::string> names;
    for (vmod::s32 i = 0; obj->properties && i < obj->properties->count; i++)
        names.push_back(obj->properties->properties[i]->name);
    return names;
}

class KmsOutputsTest : public KmsTest {
protected:
    void SetUp() override
    {
        KmsTest::SetUp();
        outputs_trace.clear();
    }
};
