// The VBT's answer for each port: which child device drives it and how it
// is wired (the per-port pass at the end of the load), and the queries the
// outputs make afterwards.
#include "drivers/gpu/drm/vyra/display/intel_bios_internal.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_dsc.h>
#include <drm/drm_print.h>

namespace vmod {

namespace {

// Decides which VBT child device drives each port and answers later questions about it.
// vbt_parse_ddi_ports walks the child list once, and parse_ddi_port fills dev->vbt.ports with the
// child, its pins and its limits; when two ports claim one DDC pin or AUX code, the earlier holder
// loses it. On devices with DDI the presence, eDP and dual-mode queries read that table; on others
// they search the child list by DVO port code. Dropped outputs are cleared in the child's own
// device_type, so later queries by child see that too. The child list has to be complete before
// the pass starts.
#define ports_kms_debug(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_KMS, __VA_ARGS__)

// The DVO port codes each port takes; a table per platform family, the
// first row that applies is the device's.
struct port_codes {
    // Bounds the search of code, so an unused zero slot is never matched as DVO port code 0. A row
    // of {} is a port that no code leads to.
    u8 count;
    u8 code[3];
};
using port_code_table = port_codes[VYRA_MAX_PORTS];

// Rows are indexed by port from PORT_A, so their order matters. Rows left out at the end of a
// table are zeroed and match nothing.
constexpr port_code_table default_port_codes = {
    {2, {DVO_PORT_HDMIA, DVO_PORT_DPA}}, {2, {DVO_PORT_HDMIB, DVO_PORT_DPB}},
    {2, {DVO_PORT_HDMIC, DVO_PORT_DPC}}, {2, {DVO_PORT_HDMID, DVO_PORT_DPD}},
    {3, {DVO_PORT_HDMIE, DVO_PORT_DPE, DVO_PORT_CRT}}, {2, {DVO_PORT_HDMIF, DVO_PORT_DPF}},
    {2, {DVO_PORT_HDMIG, DVO_PORT_DPG}}, {2, {DVO_PORT_HDMIH, DVO_PORT_DPH}},
    {2, {DVO_PORT_HDMII, DVO_PORT_DPI}},
};
// The third port has no codes here: the C and D codes lead to the fourth and fifth rows.
constexpr port_code_table rkl_port_codes = {
    {2, {DVO_PORT_HDMIA, DVO_PORT_DPA}}, {2, {DVO_PORT_HDMIB, DVO_PORT_DPB}}, {},
    {2, {DVO_PORT_HDMIC, DVO_PORT_DPC}}, {2, {DVO_PORT_HDMID, DVO_PORT_DPD}},
};
// Two empty rows put the B to E codes on the fourth to seventh ports.
constexpr port_code_table adls_port_codes = {
    {2, {DVO_PORT_HDMIA, DVO_PORT_DPA}}, {}, {},
    {2, {DVO_PORT_HDMIB, DVO_PORT_DPB}}, {2, {DVO_PORT_HDMIC, DVO_PORT_DPC}},
    {2, {DVO_PORT_HDMID, DVO_PORT_DPD}}, {2, {DVO_PORT_HDMIE, DVO_PORT_DPE}},
};
constexpr port_code_table xelpd_port_codes = {
    {2, {DVO_PORT_HDMIA, DVO_PORT_DPA}}, {2, {DVO_PORT_HDMIB, DVO_PORT_DPB}},
    {2, {DVO_PORT_HDMIC, DVO_PORT_DPC}}, {2, {DVO_PORT_HDMIF, DVO_PORT_DPF}},
    {2, {DVO_PORT_HDMIG, DVO_PORT_DPG}}, {2, {DVO_PORT_HDMIH, DVO_PORT_DPH}},
    {2, {DVO_PORT_HDMII, DVO_PORT_DPI}}, {2, {DVO_PORT_HDMID, DVO_PORT_DPD}},
    {2, {DVO_PORT_HDMIE, DVO_PORT_DPE}},
};

// AUX channel by the child's AUX code >> 4 (codes 0x10 to 0x90).
constexpr u32 AUX_CODE_COUNT = 10;
using aux_code_table = aux_ch[AUX_CODE_COUNT];
// Not alphabetical: code 0x10 is B while 0x40 is A. Entry 0 is AUX_CH_NONE; the lookup handles a
// code of 0 before it reaches the table.
constexpr aux_code_table default_aux_codes = {AUX_CH_NONE, AUX_CH_B, AUX_CH_C, AUX_CH_D, AUX_CH_A,
                                              AUX_CH_E,    AUX_CH_F, AUX_CH_G, AUX_CH_H, AUX_CH_I};
// Codes 0x20 and 0x30 give D and E here, so 0x30 and 0x50 lead to the same channel.
constexpr aux_code_table rkl_aux_codes = {AUX_CH_NONE, AUX_CH_B, AUX_CH_D, AUX_CH_E, AUX_CH_A,
                                          AUX_CH_E,    AUX_CH_F, AUX_CH_G, AUX_CH_H, AUX_CH_I};
// 0x10 to 0x30 give D to F and 0x50 gives G; 0x60 and 0x70 give F and G again.
constexpr aux_code_table adls_aux_codes = {AUX_CH_NONE, AUX_CH_D, AUX_CH_E, AUX_CH_F, AUX_CH_A,
                                           AUX_CH_G,    AUX_CH_F, AUX_CH_G, AUX_CH_H, AUX_CH_I};
// 0x30 and 0x50 give H and I, and 0x60 to 0x90 give D to G.
constexpr aux_code_table xelpd_aux_codes = {AUX_CH_NONE, AUX_CH_B, AUX_CH_C, AUX_CH_H, AUX_CH_A,
                                            AUX_CH_I,    AUX_CH_D, AUX_CH_E, AUX_CH_F, AUX_CH_G};

bool is_rkl_or_dg1(const vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_ROCKETLAKE) || IS_PLATFORM(dev, INTEL_DG1);
}

const port_codes* port_codes_of(const vyra_device* dev)
{
    if (DISPLAY_VER(dev) >= 13)
        return xelpd_port_codes;
    if (IS_PLATFORM(dev, INTEL_ALDERLAKE_S))
        return adls_port_codes;
    if (is_rkl_or_dg1(dev))
        return rkl_port_codes;
    return default_port_codes;
}

// Tests the platforms in the same order as port_codes_of, so a device's port codes and AUX codes
// come from matching tables. A family with codes of its own needs a branch in both.
const aux_ch* aux_codes_of(const vyra_device* dev)
{
    if (DISPLAY_VER(dev) >= 13)
        return xelpd_aux_codes;
    if (IS_PLATFORM(dev, INTEL_ALDERLAKE_S))
        return adls_aux_codes;
    if (is_rkl_or_dg1(dev))
        return rkl_aux_codes;
    return default_aux_codes;
}

port dvo_port_to_port(const vyra_device* dev, u8 dvo_port)
{
    const port_codes* table = port_codes_of(dev);
    // Empty rows are passed over. A code the device's table lacks ends in PORT_NONE, and
    // parse_ddi_port then ignores the child.
    for (s32 p = PORT_A; p < VYRA_MAX_PORTS; p++)
        for (u32 i = 0; i < table[p].count; i++)
            if (table[p].code[i] == dvo_port)
                return static_cast<port>(p);
    return PORT_NONE;
}

// VBT DDC pin to GMBUS pin by PCH and platform; a null map takes the pin as
// it is. Index = VBT pin, 0 = not valid.
struct ddc_pin_map {
    const u8* pins;
    u32 count;
};
// VBT pins 2 to 5 become 9 to 12.
constexpr u8 adls_ddc_pins[] = {0, 1, 9, 10, 11, 12};
constexpr u8 rkl_ddc_pins[] = {0, 1, 2, 9, 10};
// VBT pin 1 becomes 2 here, and 2 and 3 become 9 and 10.
constexpr u8 gen9bc_tgp_ddc_pins[] = {0, 2, 9, 10};
// Pins 1 to 3 pass unchanged; 4 to 9 become 9 to 14.
constexpr u8 icp_ddc_pins[] = {0, 1, 2, 3, 9, 10, 11, 12, 13, 14};
// Pins 3 and 4 trade places.
constexpr u8 cnp_ddc_pins[] = {0, 1, 2, 4, 3};

template <usize N>
constexpr ddc_pin_map pin_map(const u8 (&pins)[N])
{
    // N is taken from the array itself, so the bound in map_ddc_pin follows when a table grows.
    return {pins, N};
}

ddc_pin_map ddc_pin_map_of(const vyra_device* dev)
{
    // The order of the tests matters. ALDERLAKE_S takes its table whatever the PCH, and the two
    // PCH_TIGERLAKE cases come before the range test from PCH_ICELAKE, which has no platform
    // condition and could otherwise take them first.
    if (IS_PLATFORM(dev, INTEL_ALDERLAKE_S))
        return pin_map(adls_ddc_pins);
    if (dev->pch_type >= PCH_DG1)
        return {};
    if (IS_PLATFORM(dev, INTEL_ROCKETLAKE) && dev->pch_type == PCH_TIGERLAKE)
        return pin_map(rkl_ddc_pins);
    if (dev->pch_type == PCH_TIGERLAKE && DISPLAY_VER(dev) == 9)
        return pin_map(gen9bc_tgp_ddc_pins);
    if (dev->pch_type >= PCH_ICELAKE)
        return pin_map(icp_ddc_pins);
    if (dev->pch_type == PCH_CANNONLAKE)
        return pin_map(cnp_ddc_pins);
    return {};
}

u8 map_ddc_pin(const vyra_device* dev, u8 vbt_pin)
{
    ddc_pin_map map = ddc_pin_map_of(dev);
    if (!map.pins)
        return vbt_pin;
    // With icp_ddc_pins, pin 4 gives 9, while 0 and 10 fall through to the message: entry 0 holds
    // 0, and 10 is past the ten entries. The 0 returned then means no alternate pin.
    if (vbt_pin < map.count && map.pins[vbt_pin])
        return map.pins[vbt_pin];
    ports_kms_debug(dev, "Ignoring alternate pin: VBT claims DDC pin %d, which is not valid for this platform\n",
                    vbt_pin);
    return 0;
}

bool child_is_edp(const vbt_port_child* child)
{
    // Each bit of DEVICE_TYPE_EDP must be set, and other bits are ignored, unlike in the search
    // that intel_bios_port_is_edp_panel makes without DDI.
    return (child->child.device_type & DEVICE_TYPE_EDP) == DEVICE_TYPE_EDP;
}

// A DP++ port: DP output with TMDS signalling that may also be HDMI.
bool child_is_dp_dual_mode(const vbt_port_child* child)
{
    // Of the bits in mask, exactly bits 1, 2 and 4 must be set; bits outside it are ignored.
    // 0x60d6 masks to 0x0016 and passes, 0x60d7 masks to 0x0017 and does not. The child's DVO port
    // code must then allow dual mode as well.
    constexpr u16 mask = 0x163f;
    constexpr u16 dual_mode = 0x0016;
    return (child->child.device_type & mask) == dual_mode && intel_bios_child_dual_mode_capable(child);
}

// The port loses DVI and HDMI for the rest of the driver's life.
void child_drop_tmds(vbt_port_child* child)
{
    child->child.device_type = static_cast<u16>((child->child.device_type & ~DEVICE_TYPE_TMDS_DVI_SIGNALING) |
                                                DEVICE_TYPE_NOT_HDMI_OUTPUT);
}

// An earlier port that uses the same DDC pin gives its DVI/HDMI up.
void sanitize_ddc_pin(vyra_device* dev, port port)
{
    // The caller has already stored the port's own pin in info. A pin of 0 must not come here,
    // since ports without an alternate pin hold 0 and would match.
    vbt_port_info* info = &dev->vbt.ports[port];
    for (s32 p = PORT_A; p < VYRA_MAX_PORTS; p++) {
        vbt_port_info* other = &dev->vbt.ports[p];
        if (p == port || !other->child || other->alternate_ddc_pin != info->alternate_ddc_pin)
            continue;
        ports_kms_debug(dev, "port %c trying to use the same DDC pin (0x%x) as port %c, disabling port %c DVI/HDMI support\n",
                        port_name(port), info->alternate_ddc_pin, port_name(p), port_name(p));
        child_drop_tmds(other->child);
        other->alternate_ddc_pin = 0;
        // One hit is enough: each nonzero pin stored is followed by this check, so at most one
        // other port can hold it.
        return;
    }
}

// The same for the AUX channel and DP.
void sanitize_aux_ch(vyra_device* dev, port port)
{
    vbt_port_info* info = &dev->vbt.ports[port];
    for (s32 p = PORT_A; p < VYRA_MAX_PORTS; p++) {
        vbt_port_info* other = &dev->vbt.ports[p];
        if (p == port || !other->child || other->alternate_aux_channel != info->alternate_aux_channel)
            continue;
        ports_kms_debug(dev, "port %c trying to use the same AUX CH (0x%x) as port %c, disabling port %c DP support\n",
                        port_name(port), info->alternate_aux_channel, port_name(p), port_name(p));
        // Just the DP output bit goes, so DVI or HDMI on the same child stays. Zeroing the channel
        // makes intel_bios_aux_ch_of_port fall back to the platform default for that port.
        other->child->child.device_type &= static_cast<u16>(~DEVICE_TYPE_DISPLAYPORT_OUTPUT);
        other->alternate_aux_channel = 0;
        return;
    }
}

int hdmi_max_tmds_khz_of(u8 hdmi_support)
{
    u32 code = hdmi_support >> CHILD_HDMI_MAX_DATA_RATE_SHIFT;
    switch (code) {
    case 0:
        return 0;
    case 1:
        return 297000;
    case 2:
        return 165000;
    default:
        // Unknown codes are reported and give 0 like code 0, so callers see no stated limit.
        VYRA_MISSING_CASE("child->hdmi_max_data_rate", code);
        return 0;
    }
}

int dp_max_link_rate_khz_of(u16 version, u8 stored)
{
    u32 code = stored & CHILD_DP_MAX_LINK_RATE;
    // The code's meaning depends on the version: 1 is 162000 in the table but 540000 in the
    // switch, and 0 is 0 in the table but 810000 in the switch. The mask must keep the code below
    // 8 to stay inside the table.
    if (version >= 230) {
        constexpr int rates[] = {0, 162000, 270000, 540000, 810000, 1000000, 1350000, 2000000};
        return rates[code];
    }
    switch (code) {
    case 1:
        return 540000;
    case 2:
        return 270000;
    case 3:
        return 162000;
    default:
        return 810000;
    }
}

void parse_ddi_port(vyra_device* dev, vbt_port_child* child)
{
    parsed_vbt& vbt = dev->vbt;
    port port = dvo_port_to_port(dev, child->child.dvo_port);
    if (port == PORT_NONE)
        return;
    if (port == PORT_F && IS_PLATFORM(dev, INTEL_ICELAKE) &&
        !IS_SUBPLATFORM(dev, INTEL_ICELAKE, INTEL_SUBPLATFORM_PORTF)) {
        ports_kms_debug(dev, "VBT reports port %c as supported, but that can't be true: skipping\n", port_name(port));
        return;
    }
    vbt_port_info* info = &vbt.ports[port];
    if (info->child) {
        ports_kms_debug(dev, "More than one child device for port %c in VBT, using the first.\n", port_name(port));
        return;
    }

    // The flags come from a copy of device_type taken before child_drop_tmds can change it, which
    // is why is_dvi and is_hdmi are cleared by hand below.
    u16 type = child->child.device_type;
    bool is_crt = type & DEVICE_TYPE_ANALOG_OUTPUT;
    bool is_dvi = type & DEVICE_TYPE_TMDS_DVI_SIGNALING;
    bool is_hdmi = is_dvi && !(type & DEVICE_TYPE_NOT_HDMI_OUTPUT);
    bool is_dp = type & DEVICE_TYPE_DISPLAYPORT_OUTPUT;
    bool is_edp = child_is_edp(child);
    if (port == PORT_A && DISPLAY_VER(dev) <= 11 && is_dvi) {
        ports_kms_debug(dev, "VBT claims port A supports DVI%s, ignoring\n", is_hdmi ? "/HDMI" : "");
        child_drop_tmds(child);
        is_dvi = false;
        is_hdmi = false;
    }
    // Used for the message only; intel_bios_port_has_lspcon repeats the test when asked.
    bool lspcon = (GRAPHICS_VER(dev) == 9 || GRAPHICS_VER(dev) == 10) && (child->child.flags & CHILD_FLAG_LSPCON);
    ports_kms_debug(dev, "Port %c VBT info: CRT:%d DVI:%d HDMI:%d DP:%d eDP:%d LSPCON:%d USB-Type-C:%d TBT:%d DSC:%d\n",
                    port_name(port), is_crt, is_dvi, is_hdmi, is_dp, is_edp, lspcon, intel_bios_child_usb_typec(child),
                    intel_bios_child_thunderbolt(child), child->dsc != nullptr);

    if (is_dvi) {
        u8 pin = map_ddc_pin(dev, child->child.ddc_pin);
        // A pin the device rejects is not stored, leaving alternate_ddc_pin as it was. A 0 is
        // never checked for sharing, as it names no pin.
        if (intel_gmbus_is_valid_pin(dev, pin)) {
            info->alternate_ddc_pin = pin;
            if (pin)
                sanitize_ddc_pin(dev, port);
        } else {
            ports_kms_debug(dev, "Port %c has invalid DDC pin %d, sticking to defaults\n", port_name(port), pin);
        }
    }
    if (is_dp) {
        // Stored as the raw VBT code; intel_bios_aux_ch_of_port translates it when asked.
        info->alternate_aux_channel = child->child.aux_channel;
        if (info->alternate_aux_channel)
            sanitize_aux_ch(dev, port);
    }
    if (vbt.version >= 158) {
        info->hdmi_level_shift = child->child.hdmi_support & CHILD_HDMI_LEVEL_SHIFT;
        // A level of 0 is valid, so a flag tells it from a VBT too old to give one.
        info->hdmi_level_shift_set = 1;
        ports_kms_debug(dev, "Port %c VBT HDMI level shift: %d\n", port_name(port), info->hdmi_level_shift);
    }
    if (vbt.version >= 204) {
        info->max_tmds_clock = hdmi_max_tmds_khz_of(child->child.hdmi_support);
        if (info->max_tmds_clock)
            ports_kms_debug(dev, "Port %c VBT HDMI max TMDS clock: %d kHz\n", port_name(port), info->max_tmds_clock);
    }
    if (int level = intel_bios_dp_iboost_level(child))
        ports_kms_debug(dev, "Port %c VBT (e)DP boost level: %d\n", port_name(port), level);
    if (int level = intel_bios_hdmi_iboost_level(child))
        ports_kms_debug(dev, "Port %c VBT HDMI boost level: %d\n", port_name(port), level);
    if (vbt.version >= 216) {
        info->dp_max_link_rate = dp_max_link_rate_khz_of(vbt.version, child->child.dp_max_link_rate);
        ports_kms_debug(dev, "Port %c VBT DP max link rate: %d\n", port_name(port), info->dp_max_link_rate);
    }
    // Set after the rest: a non-null child marks the port as taken for later children and lets
    // later ports' sharing checks see its pin and channel.
    info->child = child;
}

const vbt_port_info* port_info(const vyra_device* dev, port port)
{
    // A port outside the table gives null, which the queries turn into their neutral answer: null,
    // 0, -1 or the default AUX channel.
    return port >= PORT_A && port < VYRA_MAX_PORTS ? &dev->vbt.ports[port] : nullptr;
}

// The DP and HDMI codes of ports B to F on devices without DDI.
struct legacy_port_codes {
    u8 dp;
    u8 hdmi;
};
// Indexed by port. The first row stands for port A and is empty, so callers must deal with that
// port before they read it.
constexpr legacy_port_codes legacy_codes[] = {
    {}, {DVO_PORT_DPB, DVO_PORT_HDMIB}, {DVO_PORT_DPC, DVO_PORT_HDMIC}, {DVO_PORT_DPD, DVO_PORT_HDMID},
    {DVO_PORT_DPE, DVO_PORT_HDMIE}, {DVO_PORT_DPF, DVO_PORT_HDMIF},
};

template <typename Match>
const vbt_port_child* find_child(const vyra_device* dev, Match match)
{
    const list_head* head = &dev->vbt.display_devices;
    // The null test covers a list head that is still zeroed. The first match in list order ends
    // the walk.
    for (const list_head* pos = head->next; pos && pos != head; pos = pos->next) {
        const vbt_port_child* child = container_of(pos, &vbt_port_child::node);
        if (match(child))
            return child;
    }
    return nullptr;
}

int iboost_level(const vbt_port_child* child, u32 shift)
{
    constexpr int levels[] = {1, 3, 7};
    // Level 0 stands for no boost: a null child, an older VBT, a clear flag and an unknown code
    // all end there.
    if (!child || child->dev->vbt.version < 196 || !(child->child.flags & CHILD_FLAG_IBOOST))
        return 0;
    // One nibble per kind of output: iboost_levels 0x21 gives code 1, so level 3, at shift 0 and
    // code 2, so level 7, at shift 4.
    u32 code = child->child.iboost_levels >> shift & 0xf;
    if (code >= array_count(levels)) {
        ports_kms_debug(child->dev, "Unsupported I_boost value found in VBT (%d), display may not work properly\n",
                        code);
        return 0;
    }
    return levels[code];
}

}  // namespace

void vbt_parse_ddi_ports(vyra_device* dev)
{
    // CHERRYVIEW is let in by name, whatever its has_ddi says, so the queries that read the port
    // table directly have data there too.
    if (!INTEL_INFO(dev)->display.has_ddi && !IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        return;
    if (dev->vbt.version < 155)
        return;
    list_head* pos;
    list_head* next;
    list_for_each_safe(pos, next, &dev->vbt.display_devices)
    {
        // List order settles conflicts in two opposite ways: for one port the first child stays,
        // while for a shared pin or AUX code the port parsed later wins.
        parse_ddi_port(dev, list_entry(pos, &vbt_port_child::node));
    }
}

port vbt_dsi_port_of_code(const vyra_device* dev, u8 dvo_port)
{
    if (dvo_port == DVO_PORT_MIPIA)
        return PORT_A;
    // The second MIPI code means port B from display version 11 on and port C before.
    if (dvo_port == DVO_PORT_MIPIC)
        return DISPLAY_VER(dev) >= 11 ? PORT_B : PORT_C;
    return PORT_NONE;
}

// ---------------------------------------------------------------------------
// Queries by port.

const vbt_port_child* intel_bios_port_child_data(const vyra_device* dev, port port)
{
    const vbt_port_info* info = port_info(dev, port);
    return info ? info->child : nullptr;
}

bool intel_bios_port_in_vbt(vyra_device* dev, port port)
{
    if (INTEL_INFO(dev)->display.has_ddi)
        return intel_bios_port_child_data(dev, port) != nullptr;
    if (vyra_warn_on(dev, port == PORT_A, "drm_WARN_ON(port == PORT_A)"))
        return false;
    if (port < PORT_B || port > PORT_F)
        return false;
    const legacy_port_codes codes = legacy_codes[port];
    return find_child(dev, [&](const vbt_port_child* c) {
               // A matching code is not enough: the child must also have DP or DVI output, so one
               // that has neither bit does not count.
               return (c->child.dvo_port == codes.dp || c->child.dvo_port == codes.hdmi) &&
                      (c->child.device_type & (DEVICE_TYPE_DISPLAYPORT_OUTPUT | DEVICE_TYPE_TMDS_DVI_SIGNALING));
           }) != nullptr;
}

bool intel_bios_port_is_edp_panel(const vyra_device* dev, port port)
{
    if (INTEL_INFO(dev)->display.has_ddi) {
        const vbt_port_child* child = intel_bios_port_child_data(dev, port);
        return child && child_is_edp(child);
    }
    if (port < PORT_A || port > PORT_F)
        return false;
    // Port A's code here is 0, as the older tables give it.
    const u8 dp_code = port == PORT_A ? 0 : legacy_codes[port].dp;
    // Stricter than child_is_edp: mask bits that DEVICE_TYPE_EDP lacks must be clear, so a child
    // with further bits set among them is not taken for an eDP panel.
    constexpr u16 mask = 0x173d;
    return find_child(dev, [&](const vbt_port_child* c) {
               return c->child.dvo_port == dp_code && (c->child.device_type & mask) == DEVICE_TYPE_EDP;
           }) != nullptr;
}

bool intel_bios_port_dual_mode_dp(const vyra_device* dev, port port)
{
    if (INTEL_INFO(dev)->display.has_ddi) {
        const vbt_port_child* child = intel_bios_port_child_data(dev, port);
        return child && child_is_dp_dual_mode(child);
    }
    if (port < PORT_B || port > PORT_F)
        return false;
    const legacy_port_codes codes = legacy_codes[port];
    return find_child(dev, [&](const vbt_port_child* c) {
               return (c->child.dvo_port == codes.dp || c->child.dvo_port == codes.hdmi) && child_is_dp_dual_mode(c);
           }) != nullptr;
}

bool intel_bios_port_hpd_inverted(vyra_device* dev, port port)
{
    // One flag for all devices, so the warning appears once for the driver and not once per
    // device.
    static bool warned;
    bool bxt_or_glk = IS_PLATFORM(dev, INTEL_GEMINILAKE) || IS_PLATFORM(dev, INTEL_BROXTON);
    if (!bxt_or_glk) {
        if (!warned) {
            warned = true;
            vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "%s\n",
                          "drm_WARN_ON_ONCE(!IS_PLATFORM(vyra, INTEL_GEMINILAKE) && !IS_PLATFORM(vyra, INTEL_BROXTON))");
        }
        return false;
    }
    const vbt_port_child* child = intel_bios_port_child_data(dev, port);
    return child && (child->child.flags & CHILD_FLAG_HPD_INVERT);
}

bool intel_bios_port_has_lspcon(const vyra_device* dev, port port)
{
    // The flag counts just for these graphics versions; elsewhere the answer is false even if the
    // VBT sets it.
    if (GRAPHICS_VER(dev) != 9 && GRAPHICS_VER(dev) != 10)
        return false;
    const vbt_port_child* child = intel_bios_port_child_data(dev, port);
    return child && (child->child.flags & CHILD_FLAG_LSPCON);
}

bool intel_bios_port_lane_reversed(const vyra_device* dev, port port)
{
    const vbt_port_child* child = intel_bios_port_child_data(dev, port);
    return child && (child->child.flags & CHILD_FLAG_LANE_REVERSAL);
}

aux_ch intel_bios_aux_ch_of_port(vyra_device* dev, port port)
{
    const vbt_port_info* info = port_info(dev, port);
    u8 code = info ? info->alternate_aux_channel : 0;
    if (!code) {
        // Without a VBT code, the AUX channel with the port's own number is used.
        aux_ch ch = static_cast<aux_ch>(port);
        ports_kms_debug(dev, "using AUX %c for port %c (platform default)\n", port_name(ch), port_name(port));
        return ch;
    }
    const aux_ch* table = aux_codes_of(dev);
    u32 index = code >> 4;
    // Valid codes are multiples of 0x10: 0x40 gives entry 4, which is AUX_CH_A in each of the
    // tables. 0x45 and 0xa0 give AUX_CH_NONE, which is reported and replaced by AUX_CH_A.
    aux_ch ch = (code & 0xf) == 0 && index < AUX_CODE_COUNT ? table[index] : AUX_CH_NONE;
    if (ch == AUX_CH_NONE) {
        VYRA_MISSING_CASE("info->alternate_aux_channel", code);
        ch = AUX_CH_A;
    }
    ports_kms_debug(dev, "using AUX %c for port %c (VBT)\n", port_name(ch), port_name(port));
    return ch;
}

int intel_bios_hdmi_max_tmds_khz(const vyra_device* dev, port port)
{
    const vbt_port_info* info = port_info(dev, port);
    // 0 covers a port outside the table as well as one with no stated limit.
    return info ? info->max_tmds_clock : 0;
}

int intel_bios_hdmi_level_shift(const vyra_device* dev, port port)
{
    const vbt_port_info* info = port_info(dev, port);
    // Unknown is -1 and not 0, because 0 is a level the VBT can give.
    return info && info->hdmi_level_shift_set ? info->hdmi_level_shift : -1;
}

int intel_bios_dp_max_link_rate_khz(const vyra_device* dev, port port)
{
    const vbt_port_info* info = port_info(dev, port);
    return info ? info->dp_max_link_rate : 0;
}

int intel_bios_alternate_ddc_pin(const vyra_device* dev, port port)
{
    const vbt_port_info* info = port_info(dev, port);
    return info ? info->alternate_ddc_pin : 0;
}

// ---------------------------------------------------------------------------
// Queries by child.

bool intel_bios_child_has_tmds(const vbt_port_child* child)
{
    // device_type is read as the port pass left it, so DVI dropped from port A or over a shared
    // DDC pin reads as absent.
    return child->child.device_type & DEVICE_TYPE_TMDS_DVI_SIGNALING;
}

bool intel_bios_child_has_hdmi(const vbt_port_child* child)
{
    return intel_bios_child_has_tmds(child) && !(child->child.device_type & DEVICE_TYPE_NOT_HDMI_OUTPUT);
}

bool intel_bios_child_has_dp(const vbt_port_child* child)
{
    return child->child.device_type & DEVICE_TYPE_DISPLAYPORT_OUTPUT;
}

bool intel_bios_child_dual_mode_capable(const vbt_port_child* child)
{
    switch (child->child.dvo_port) {
    case DVO_PORT_DPA:
    case DVO_PORT_DPB:
    case DVO_PORT_DPC:
    case DVO_PORT_DPD:
    case DVO_PORT_DPE:
    case DVO_PORT_DPF:
    case DVO_PORT_DPG:
    case DVO_PORT_DPH:
    case DVO_PORT_DPI:
        return true;
    case DVO_PORT_HDMIA:
    case DVO_PORT_HDMIB:
    case DVO_PORT_HDMIC:
    case DVO_PORT_HDMID:
    case DVO_PORT_HDMIE:
    case DVO_PORT_HDMIF:
    case DVO_PORT_HDMIG:
    case DVO_PORT_HDMIH:
    case DVO_PORT_HDMII:
        // An HDMI port is DP++ only when it is wired to an AUX channel.
        return child->child.aux_channel != 0;
    default:
        return false;
    }
}

bool intel_bios_child_usb_typec(const vbt_port_child* child)
{
    // An older VBT reads as no Type-C, whatever the flag byte holds. Thunderbolt uses the same
    // byte but has its own limit, version 209.
    return child->dev->vbt.version >= 195 && (child->child.typec_flags & CHILD_TYPEC_USB);
}

bool intel_bios_child_thunderbolt(const vbt_port_child* child)
{
    return child->dev->vbt.version >= 209 && (child->child.typec_flags & CHILD_TYPEC_TBT);
}

int intel_bios_dp_iboost_level(const vbt_port_child* child) { return iboost_level(child, 0); }

int intel_bios_hdmi_iboost_level(const vbt_port_child* child) { return iboost_level(child, 4); }

// ---------------------------------------------------------------------------
// Device-wide queries.

bool intel_bios_tv_output_listed(const vyra_device* dev)
{
    if (!dev->vbt.int_tv_support)
        return false;
    // With no child devices to consult, int_tv_support alone decides.
    if (list_empty(&dev->vbt.display_devices))
        return true;
    return find_child(dev, [](const vbt_port_child* c) {
               u16 type = c->child.device_type;
               // A child of one of these types with a zero add-in offset does not count.
               return (type == 0x0009 || type == 0x0609 || type == 0x1009) && c->child.addin_offset;
           }) != nullptr;
}

bool intel_bios_lvds_output_listed(const vyra_device* dev, u8* i2c_pin)
{
    // With an empty list the panel is assumed present, and *i2c_pin is left as the caller set it.
    if (list_empty(&dev->vbt.display_devices))
        return true;
    const bool from_opregion = dev->opregion.vbt != nullptr;
    return find_child(dev, [&](const vbt_port_child* c) {
               // The mask drops bit 12, so 0x0022 and 0x1022 both match; a difference in any other
               // bit rejects the child.
               if ((c->child.device_type & 0xefff) != 0x0022)
                   return false;
               // *i2c_pin is written only when the pin is valid, so the caller must preset it to a
               // usable default.
               if (intel_gmbus_is_valid_pin(dev, c->child.i2c_pin))
                   *i2c_pin = c->child.i2c_pin;
               // Firmware that hands over its VBT through the OpRegion lists
               // the panel without an add-in offset.
               return c->child.addin_offset || from_opregion;
           }) != nullptr;
}

bool intel_bios_find_dsi_port(const vyra_device* dev, port* out)
{
    const vbt_port_child* found = find_child(dev, [&](const vbt_port_child* c) {
        if (!(c->child.device_type & DEVICE_TYPE_MIPI_OUTPUT))
            return false;
        if (vbt_dsi_port_of_code(dev, c->child.dvo_port) != PORT_NONE)
            return true;
        // An unknown code does not end the search; a later MIPI child may still match.
        ports_kms_debug(dev, "VBT has unsupported DSI port %c\n", port_name(c->child.dvo_port - DVO_PORT_MIPIA));
        return false;
    });
    if (!found)
        return false;
    // out may be null when just the presence matters, and it is left untouched on failure.
    if (out)
        *out = vbt_dsi_port_of_code(dev, found->child.dvo_port);
    return true;
}

bool intel_bios_fill_dsi_dsc_config(const vyra_device* dev, port encoder_port, int hdisplay,
                                    vbt_dsi_dsc_config* config, int dsc_max_bpc)
{
    const vbt_port_child* child = find_child(dev, [&](const vbt_port_child* c) {
        return (c->child.device_type & DEVICE_TYPE_MIPI_OUTPUT) &&
               vbt_dsi_port_of_code(dev, c->child.dvo_port) == encoder_port;
    });
    // dsc is null unless vbt_parse_compression_parameters copied an entry for this child.
    if (!child || !child->dsc)
        return false;
    // A null config asks only whether parameters exist.
    if (!config)
        return true;
    const vbt_dsc_compression_parameters& dsc = *child->dsc;
    *config = {};
    // A version byte of 0x12 gives major 1 and minor 2.
    config->version_major = dsc.version >> 4;
    config->version_minor = dsc.version & 0xf;

    // Takes the highest depth that both the VBT and dsc_max_bpc allow: support_bpc 0x0e with a
    // maximum of 10 gives 10. When neither 12 nor 10 is possible it settles on 8, even if the VBT
    // does not list 8.
    if ((dsc.support_bpc & 0x08) && dsc_max_bpc >= 12)
        config->bits_per_component = 12;
    else if ((dsc.support_bpc & 0x04) && dsc_max_bpc >= 10)
        config->bits_per_component = 10;
    else {
        if (!(dsc.support_bpc & 0x02))
            drm_debug_print(DRM_DBG_CAT_KMS, "VBT: Unsupported BPC %d for DCS\n", dsc_max_bpc);
        config->bits_per_component = 8;
    }
    config->pipe_bpp = 3 * config->bits_per_component;
    // The stored code counts in steps of 2 from 6, so 5 gives 16. At 10 bits per component
    // pipe_bpp is 30: code 5 then yields 16, code 12 yields 30, and larger codes are capped at 30.
    int max_bpp = dsc.max_bpp * 2 + 6;
    config->compressed_bpp = config->pipe_bpp < max_bpp ? config->pipe_bpp : max_bpp;

    u32 slices = dsc.slices_per_line;
    // The largest listed count wins: 0x03 gives 2. With none of the three bits set, 1 is used
    // after a message.
    if (slices & 0x04) {
        config->slice_count = 4;
    } else if (slices & 0x02) {
        config->slice_count = 2;
    } else {
        if (!(slices & 0x01))
            drm_debug_print(DRM_DBG_CAT_KMS, "VBT: Unsupported DSC slice count for DSI\n");
        config->slice_count = 1;
    }
    // Logged only; the rest of the config is still filled and the result is true.
    if (hdisplay % config->slice_count)
        drm_debug_print(DRM_DBG_CAT_KMS, "VBT: DSC hdisplay %d not divisible by slice count %d\n", hdisplay,
                        config->slice_count);

    config->rc_model_size = drm_dsc_rc_buffer_bytes(dsc.rc_buffer_block_size & 3, dsc.rc_buffer_size);
    // The low nibble is an offset from 8, so the depth lies between 8 and 23.
    config->line_buf_depth = static_cast<u8>((dsc.line_buffer_depth & 0xf) + 8);
    config->block_pred_enable = dsc.block_prediction & 1;
    config->slice_height = dsc.slice_height;
    return true;
}

#undef ports_kms_debug

}  // namespace vmod
