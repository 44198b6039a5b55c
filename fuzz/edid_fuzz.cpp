// A monitor's EDID as a connector's get-modes meets it: read block by block
// (a block past the input's end does not answer), checked, repaired or cut
// down to its good blocks, then the connector's EDID and tile properties,
// its display information and ELD, every timing kind's modes with the
// monitor's quirks, DisplayID with its tiles, and the probe's own checks,
// pruning and sorting of the list; then what the audio and output code
// ask of the EDID and of each mode (audio descriptors, speakers, the
// monitor's name, infoframes, the audio delay). The same bytes reach an
// HDMI and a DisplayPort connector (some of what the sink takes depends on
// the kind).
#include "fuzz/support/fuzz_machine.h"

#include "drm-core/drm_core_support.h"
#include "support/fake_display.h"

#include <drm/drm_connector.h>
#include <drm/drm_edid.h>
#include <drm/drm_edid_caps.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_probe_helper.h>
#include <vantu/hdmi.h>
#include <vantu/list.h>
#include <vantu/slab.h>
#include <vantu/mutex.h>
#include <vantu/string.h>

using namespace vmod;

namespace {

struct edid_input {
    const u8* data;
    size_t size;
};
edid_input monitor;

drm_driver_desc edid_driver;
drm_kms_connector* connectors[2];

// A block reader whose blocks are the input's 128-byte pieces.
int read_edid_block(void* context, u8* buf, u32 block, usize len)
{
    const auto* in = static_cast<const edid_input*>(context);
    usize start = usize{block} * EDID_BLOCK_SIZE;
    if (start > in->size || len > in->size - start)
        return -1;
    vmod::memcpy(buf, in->data + start, len);
    return 0;
}

// What the audio and output code ask of the EDID itself.
void edid_ask_sink(const drm_edid* edid)
{
    (void)drm_edid_is_hdmi_sink(edid);
    (void)drm_edid_has_audio(edid);
    drm_cea_sad* sads = nullptr;
    if (drm_edid_short_audio_descriptors(edid, &sads) > 0)
        kfree(sads);
    u8* speakers = nullptr;
    if (drm_edid_speaker_allocation(edid, &speakers) > 0)
        kfree(speakers);
    char name[14];
    drm_edid_monitor_name_copy(edid, name, sizeof name);
}

int edid_get_modes(drm_kms_connector* connector)
{
    drm_edid* edid = drm_edid_read_blocks(connector, read_edid_block, &monitor);
    (void)drm_connector_set_edid_blob(connector, edid);
    int count = 0;
    if (edid) {
        count = drm_edid_add_connector_modes(connector, edid);
        edid_ask_sink(edid);
    }
    drm_edid_free(edid);
    return count;
}

drm_connector_status edid_detect(drm_kms_connector*, bool) { return connector_status_connected; }

const drm_kms_connector_funcs edid_connector_funcs = [] {
    drm_kms_connector_funcs f{};
    f.detect = edid_detect;
    f.fill_modes = drm_connector_probe_modes;
    return fake_without_states(f);
}();

const drm_kms_connector_helper_ops edid_connector_helper = [] {
    drm_kms_connector_helper_ops h{};
    h.get_modes = edid_get_modes;
    return h;
}();

void edid_setup()
{
    fuzz::debug_on(DRM_DBG_CAT_KMS);
    if (drm_subsystem_init())
        fuzz::finding("the DRM core did not start");
    zuv_pci_dev* gpu = pci_dev_lookup(0, 2 << 3);
    edid_driver = test_driver();
    void* rec = drm_dev_alloc_embedded(&gpu->dev, &edid_driver, sizeof(test_device), offsetof(test_device, drm));
    if (IS_ERR(rec))
        fuzz::finding("no DRM device");
    drm_dev* dev = &static_cast<test_device*>(rec)->drm;
    if (drm_mode_config_setup(dev))
        fuzz::finding("no mode configuration");
    const int types[] = {DRM_MODE_CONNECTOR_HDMIA, DRM_MODE_CONNECTOR_DisplayPort};
    for (int i = 0; i < 2; i++) {
        auto* c = static_cast<drm_kms_connector*>(kzalloc(sizeof(drm_kms_connector), ALLOC_KERNEL));
        if (!c || drm_connector_setup(dev, c, &edid_connector_funcs, types[i]))
            fuzz::finding("no connector");
        c->helper_private = &edid_connector_helper;
        connectors[i] = c;
    }
}

// What the driver asks of each mode it may send: the CEA and HDMI video
// codes, its infoframes, the audio delay.
void edid_use_modes(drm_kms_connector* connector)
{
    for (const drm_kms_mode* mode : drm_list_entries(&connector->modes, &drm_kms_mode::head)) {
        (void)drm_mode_cea_vic_of(mode);
        (void)drm_mode_hdmi_vic_of(connector, mode);
        (void)drm_hdmi_av_sync_delay_ms(connector, mode);
        hdmi_avi_frame avi = {};
        if (drm_avi_infoframe_from_mode(&avi, connector, mode) == 0)
            drm_avi_infoframe_set_quant_range(&avi, connector, mode, drm_mode_default_rgb_range(mode));
        hdmi_vendor_frame vendor = {};
        (void)drm_vendor_infoframe_from_mode(&vendor, connector, mode);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::machine_start(fuzz::small_pc(), edid_setup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    monitor = {data, size};
    fuzz::serve([] {
        for (drm_kms_connector* c : connectors) {
            mutex_guard lock(&c->dev->mode_config.mutex);
            (void)c->funcs->fill_modes(c, 8192, 8192);
            edid_use_modes(c);
        }
    });
    return 0;
}
