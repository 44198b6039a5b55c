// Temporary stand-ins for parts of the mode-setting core that are not built
// yet. Each is replaced by its real implementation.
#include <drm/drm_client.h>
#include <drm/drm_connector.h>
#include <drm/drm_edid.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_mode_object.h>
#include <vantu/idr.h>

namespace vmod {

// No CEA format table yet: no mode has a video format code.
u8 drm_mode_cea_vic_of(const drm_kms_mode*) { return 0; }

// The per-type connector number allocators, one per connector type.
namespace {
constexpr u32 connector_type_count = 21;
ida_pool connector_type_ids[connector_type_count];
}  // namespace

void drm_connector_types_setup()
{
    for (ida_pool& ids : connector_type_ids)
        ids = ida_pool_initial();
}

void drm_connector_types_teardown()
{
    for (ida_pool& ids : connector_type_ids)
        ida_teardown(&ids);
}

const char* drm_connector_status_text(drm_connector_status status)
{
    switch (status) {
    case connector_status_connected:
        return "connected";
    case connector_status_disconnected:
        return "disconnected";
    default:
        return "unknown";
    }
}

const char* drm_dpms_mode_text(int mode)
{
    static const char* const names[] = {"On", "Standby", "Suspend", "Off"};
    return mode >= 0 && mode < 4 ? names[mode] : "(unknown)";
}

drm_kms_property* drm_object_find_attached_property(drm_kms_object* obj, u32 property_id)
{
    drm_kms_object_props* props = obj->properties;
    if (!props)
        return nullptr;
    for (s32 i = 0; i < props->count; i++)
        if (props->properties[i]->base.id == property_id)
            return props->properties[i];
    return nullptr;
}

// No mode objects exist yet: nothing to check, publish or withdraw.
void drm_mode_config_check(drm_dev*) {}
int drm_mode_config_publish_all(drm_dev*) { return 0; }
void drm_mode_config_unpublish_all(drm_dev*) {}

// No client can make framebuffers or blobs yet.
void drm_framebuffer_release_file(drm_file_priv*) {}
void drm_property_blobs_drop_for_file(drm_dev*, drm_file_priv*) {}

// No in-kernel client exists yet.
void drm_device_clients_release(drm_dev*) {}
void drm_kms_clients_restore(drm_dev*) {}

}  // namespace vmod
