// The ns2501 LVDS transmitter for fixed-size panels: three supported
// sizes, each with its own register set.
#include "drivers/gpu/drm/vyra/display/intel_dvo_dev.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>

namespace vmod {

namespace {

// Probes, programs and powers an i2c panel transmitter through the dvo_chip_ops table at the end.
// Init allocates the private data and accepts the chip only when two identity registers match. A
// mode set finds the panel size in a constant table, writes a common register list and then the
// values of that size, and keeps a pointer to them. Power-on writes some of those kept values
// again around timed steps, so a mode set has to come first; power-off uses fixed values. The
// register wrappers take the quiet flag from the private data, so they need it allocated.
struct ns2501_reg_value {
    u8 reg, value;
};

// The register set of one panel size: single registers and 16-bit pairs
// (low byte at the first register).
struct ns2501_config {
    u8 conf;        // 0xc0
    u8 mode;        // 0x08
    u8 sync;        // 0x41
    u8 syncb;       // 0xf9
    u8 dither;      // 0x1b
    u16 pll_a;      // 0x1c/0x1d
    u16 hstart;     // 0xc1/0xc2
    u16 hstop;      // 0xc3/0xc4
    u16 vstart;     // 0xc5/0xc6
    u16 vstop;      // 0xc7/0xc8
    u16 vsync;      // 0x80/0x81
    u16 vtotal;     // 0x82/0x83
    u16 hpos;       // 0x98/0x99
    u16 vpos;       // 0x8e/0x8f
    u16 voffs;      // 0x9c/0x9d
    u16 hscale;     // 0xb8/0xb9
    u16 vscale;     // 0x10/0x11
};

// A panel size with the one pixel clock that ns2501_mode_check accepts for it. A mode set compares
// only the two display sizes.
struct ns2501_size {
    int hdisplay, vdisplay, clock_khz;
    ns2501_config config;
};

// ns2501_priv keeps a pointer into this table, which stays good because the table has static
// storage. The lookup returns the first match, so a size should appear once.
constexpr ns2501_size ns2501_sizes[] = {
    {640, 480, 25175,
     {0x05, 0x31, 0x32, 0x0f, 0x11, 0x0354, 0x0090, 0x030f, 0x0016, 0x0202, 0x07ff, 0x053d, 0x0000, 0x0010, 0x0024,
      0xa000, 0xa000}},
    {800, 600, 40000,
     {0x07, 0x31, 0x00, 0x0f, 0x19, 0x0264, 0x00d7, 0x03f8, 0x001a, 0x0273, 0x0327, 0x053d, 0x0000, 0x0004, 0x0023,
      0xc830, 0xc820}},
    {1024, 768, 65000,
     {0x05, 0x31, 0x32, 0x0f, 0x0b, 0x0546, 0x0114, 0x0513, 0x000f, 0x0420, 0x07ff, 0x053d, 0x0000, 0x0007, 0x001b,
      0xffff, 0xffff}},
};

// Written in this order by every mode set.
constexpr ns2501_reg_value ns2501_common[] = {
    {0x0a, 0x81}, {0x12, 0x02}, {0x18, 0x07}, {0x19, 0x00}, {0x1a, 0x00}, {0x1e, 0x02}, {0x1f, 0x40}, {0x20, 0x00},
    {0x21, 0x00}, {0x22, 0x00}, {0x23, 0x00}, {0x24, 0x00}, {0x25, 0x00}, {0x26, 0x00}, {0x27, 0x00}, {0x7e, 0x18},
    {0x84, 0x00}, {0x85, 0x00}, {0x86, 0x00}, {0x87, 0x00}, {0x88, 0x00}, {0x89, 0x00}, {0x8a, 0x00}, {0x8b, 0x00},
    {0x8c, 0x10}, {0x8d, 0x02}, {0x90, 0xff}, {0x91, 0x07}, {0x92, 0xa0}, {0x93, 0x02}, {0x94, 0x00}, {0x95, 0x00},
    {0x96, 0x05}, {0x97, 0x00}, {0x9a, 0x88}, {0x9b, 0x00}, {0x9e, 0x25}, {0x9f, 0x03}, {0xa0, 0x28}, {0xa1, 0x01},
    {0xa2, 0x28}, {0xa3, 0x05}, {0xa4, 0x84}, {0xa5, 0x00}, {0xa6, 0x00}, {0xa7, 0x00}, {0xa8, 0x00}, {0xa9, 0x04},
    {0xaa, 0x70}, {0xab, 0x4f}, {0xac, 0x00}, {0xad, 0x00}, {0xb6, 0x09}, {0xb7, 0x03}, {0xba, 0x00}, {0xbb, 0x20},
    {0xf3, 0x90}, {0xf4, 0x00}, {0xf7, 0x88}, {0xf8, 0x0a}, {0xf9, 0x00},
};
// The build stops when the entry count changes, so an edit of the list has to change this number
// too.
static_assert(sizeof ns2501_common / sizeof ns2501_common[0] == 61);

constexpr u8 ns2501_vid_lo = 0x00, ns2501_did_lo = 0x02;
constexpr u8 ns2501_vid = 0x05, ns2501_did = 0x26;
constexpr u8 ns2501_reg8 = 0x08;
constexpr u8 ns2501_reg8_powerdown = 0x04;  // set on the mode value: power-on writes 0x08 once
constexpr u8 ns2501_regc0 = 0xc0;
// Added to conf during power-on only: 0x05 goes out as 0x0d first and as 0x05 again in the last
// step.
constexpr u8 ns2501_regc0_enable = 0x08;
constexpr u8 ns2501_reg34 = 0x34;
constexpr u8 ns2501_reg35 = 0x35;
constexpr u8 ns2501_reg41 = 0x41;
constexpr u32 ns2501_short_sleep_ms = 15;
constexpr u32 ns2501_long_sleep_ms = 200;

struct ns2501_priv {
    // True while init probes the chip and false after it.
    bool quiet;
    // Points into ns2501_sizes, so it is not owned here and needs no freeing.
    const ns2501_config* config;  // of the last mode set, or none
};

constexpr dvo_reg_texts ns2501_texts = {"Unable to read register 0x%02x from %s:0x%02x.\n",
                                        "Unable to write register 0x%02x to %s:%d\n"};

// Valid only between a successful dvo_priv_alloc and dvo_priv_free, since it follows chip_priv
// without a check.
ns2501_priv* ns2501_of(dvo_chip_entry* dvo) { return static_cast<ns2501_priv*>(dvo->chip_priv); }
bool ns2501_read(dvo_chip_entry* dvo, u8 reg, u8* val) { return dvo_byte_read(dvo, reg, val, ns2501_of(dvo)->quiet, &ns2501_texts); }
// The result is dropped, so a register sequence runs on to its end even when one write fails.
void ns2501_write(dvo_chip_entry* dvo, u8 reg, u8 val) { (void)dvo_byte_write(dvo, reg, val, ns2501_of(dvo)->quiet, &ns2501_texts); }
void ns2501_write_pair(dvo_chip_entry* dvo, u8 reg, u16 val)
{
    // For example 0x0354 at register 0x1c puts 0x54 in 0x1c and 0x03 in 0x1d.
    ns2501_write(dvo, reg, static_cast<u8>(val & 0xff));
    ns2501_write(dvo, static_cast<u8>(reg + 1), static_cast<u8>(val >> 8));
}

// One identity register; a wrong value is reported, a failed read not.
bool ns2501_ident(dvo_chip_entry* dvo, u8 reg, u8 expected)
{
    u8 v;
    if (!ns2501_read(dvo, reg, &v))
        return false;
    if (v == expected)
        return true;
    drm_debug_print(DRM_DBG_CAT_KMS, "ns2501 not detected got %d: from %s Slave %d.\n", v, dvo_adapter_name(dvo),
                    dvo->i2c_addr);
    return false;
}

bool ns2501_init(dvo_chip_entry* dvo, i2c_bus_adapter* adapter)
{
    if (!dvo_priv_alloc(dvo, adapter, sizeof(ns2501_priv)))
        return false;
    // The probe may run where no such chip answers, so quiet is set before the first read and
    // cleared once both identity bytes match.
    ns2501_of(dvo)->quiet = true;
    // The second register is read only if the first one matched. On either mismatch the private
    // data is released, so a false return leaves nothing for the caller to destroy.
    if (!ns2501_ident(dvo, ns2501_vid_lo, ns2501_vid) || !ns2501_ident(dvo, ns2501_did_lo, ns2501_did)) {
        dvo_priv_free(dvo);
        return false;
    }
    ns2501_of(dvo)->quiet = false;
    drm_debug_print(DRM_DBG_CAT_KMS, "init ns2501 dvo controller successfully!\n");
    return true;
}

// Nothing is read from the chip: the panel is taken as attached once init has succeeded.
drm_connector_status ns2501_detect(dvo_chip_entry*) { return connector_status_connected; }

// Both dimensions must match exactly; there is no nearest size. The result points into the static
// table, or is null for an unknown size.
const ns2501_size* ns2501_size_of(const drm_kms_mode* mode)
{
    for (const ns2501_size& s : ns2501_sizes)
        if (s.hdisplay == mode->hdisplay && s.vdisplay == mode->vdisplay)
            return &s;
    return nullptr;
}

drm_mode_status ns2501_mode_check(dvo_chip_entry*, const drm_kms_mode* mode)
{
    drm_debug_print(DRM_DBG_CAT_KMS, "is mode valid (hdisplay=%d,htotal=%d,vdisplay=%d,vtotal=%d)\n", mode->hdisplay,
                    mode->htotal, mode->vdisplay, mode->vtotal);
    const ns2501_size* size = ns2501_size_of(mode);
    // The clock has to match to the kHz: 640x480 at 25175 passes, 640x480 at 25200 does not.
    return size && size->clock_khz == mode->clock ? MODE_OK : MODE_ONE_SIZE;
}

void ns2501_mode_set(dvo_chip_entry* dvo, const drm_kms_mode* mode, const drm_kms_mode* a)
{
    drm_debug_print(DRM_DBG_CAT_KMS, "set mode (hdisplay=%d,htotal=%d,vdisplay=%d,vtotal=%d).\n", mode->hdisplay,
                    mode->htotal, mode->vdisplay, mode->vtotal);
    drm_debug_print(DRM_DBG_CAT_KMS,
                    "Detailed requested mode settings are:\nclock\t\t: %d kHz\nhdisplay\t: %d\nhblank start\t: %d\n"
                    "hblank end\t: %d\nhsync start\t: %d\nhsync end\t: %d\nhtotal\t\t: %d\nhskew\t\t: %d\n"
                    "vdisplay\t: %d\nvblank start\t: %d\nhblank end\t: %d\nvsync start\t: %d\nvsync end\t: %d\n"
                    "vtotal\t\t: %d\n",
                    a->crtc_clock, a->crtc_hdisplay, a->crtc_hblank_start, a->crtc_hblank_end, a->crtc_hsync_start,
                    a->crtc_hsync_end, a->crtc_htotal, a->crtc_hskew, a->crtc_vdisplay, a->crtc_vblank_start,
                    a->crtc_vblank_end, a->crtc_vsync_start, a->crtc_vsync_end, a->crtc_vtotal);
    const ns2501_size* size = ns2501_size_of(mode);
    // An unknown size leaves the chip and the kept config of an earlier mode set untouched.
    if (!size)
        return;
    const ns2501_config* c = &size->config;
    ns2501_write(dvo, ns2501_reg35, 0xff);
    ns2501_write(dvo, ns2501_reg34, 0x00);
    ns2501_write(dvo, ns2501_reg8, 0x30);
    // The common list leaves out the registers written from the config, except 0xf9: it gets 0x00
    // here and syncb further down, so the list has to come first.
    for (const ns2501_reg_value& r : ns2501_common)
        ns2501_write(dvo, r.reg, r.value);
    // From here on power-on has a register set to work with.
    ns2501_of(dvo)->config = c;
    ns2501_write(dvo, ns2501_reg8, c->mode);
    ns2501_write(dvo, 0x1b, c->dither);
    const struct {
        u8 reg;
        u16 value;
    } pairs[] = {{0x1c, c->pll_a},  {0xc1, c->hstart}, {0xc3, c->hstop}, {0xc5, c->vstart}, {0xc7, c->vstop},
                 {0x80, c->vsync},  {0x82, c->vtotal}, {0x98, c->hpos},  {0x8e, c->vpos},   {0x9c, c->voffs},
                 {0xb8, c->hscale}, {0x10, c->vscale}};
    for (const auto& p : pairs)
        ns2501_write_pair(dvo, p.reg, p.value);
    // Replaces the 0x00 that the common list put in this register.
    ns2501_write(dvo, 0xf9, c->syncb);
    ns2501_write(dvo, ns2501_reg41, c->sync);
    ns2501_write(dvo, ns2501_regc0, c->conf);
}

// Power-on needs the register set of a mode set; before the first one
// there is nothing to power on with.
void ns2501_power(dvo_chip_entry* dvo, bool on)
{
    drm_debug_print(DRM_DBG_CAT_KMS, "Trying set the dpms of the DVO to %i\n", on);
    if (on) {
        const ns2501_config* c = ns2501_of(dvo)->config;
        if (!c)
            return;
        // conf goes out with the extra bit now and without it at the end, after both waits.
        ns2501_write(dvo, ns2501_regc0, c->conf | ns2501_regc0_enable);
        ns2501_write(dvo, ns2501_reg41, c->sync);
        ns2501_write(dvo, ns2501_reg34, 0x01);
        msleep(ns2501_short_sleep_ms);
        // With a mode value of 0x31 this writes 0x35, and the next write takes the bit off again
        // with 0x31. A mode value that already had the bit would need no second write.
        ns2501_write(dvo, ns2501_reg8, c->mode | ns2501_reg8_powerdown);
        if (!(c->mode & ns2501_reg8_powerdown))
            ns2501_write(dvo, ns2501_reg8, c->mode);
        msleep(ns2501_long_sleep_ms);
        ns2501_write(dvo, ns2501_reg34, 0x03);
        ns2501_write(dvo, ns2501_regc0, c->conf);
    } else {
        // Power-off steps register 0x34 down from 0x01 to 0x00 with the long wait first and the
        // short one last, the reverse of power-on. It needs no config, so it also works before the
        // first mode set.
        ns2501_write(dvo, ns2501_reg34, 0x01);
        msleep(ns2501_long_sleep_ms);
        ns2501_write(dvo, ns2501_reg8, 0x34);
        msleep(ns2501_short_sleep_ms);
        ns2501_write(dvo, ns2501_reg34, 0x00);
    }
}

bool ns2501_read_hw_state(dvo_chip_entry* dvo) { return dvo_pd_output_on(dvo, ns2501_of(dvo)->quiet, &ns2501_texts); }

void ns2501_destroy(dvo_chip_entry* dvo) { dvo_priv_free(dvo); }

}  // namespace

const dvo_chip_ops ns2501_ops = {
    .init = ns2501_init,
    .create_resources = nullptr,
    .power = ns2501_power,
    .mode_check = ns2501_mode_check,
    .prepare = nullptr,
    .commit = nullptr,
    .mode_set = ns2501_mode_set,
    .detect = ns2501_detect,
    .read_hw_state = ns2501_read_hw_state,
    .get_modes = nullptr,
    .destroy = ns2501_destroy,
    .dump_regs = nullptr,
};

}  // namespace vmod
