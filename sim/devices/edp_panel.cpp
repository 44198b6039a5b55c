#include "edp_panel.h"

namespace sim {

namespace {
constexpr u8 backlight_enable = 0x01;
constexpr u8 mode_mask = 0x03;
constexpr u8 mode_dpcd = 0x02;
constexpr u8 brightness_16bit = 0x04;
}  // namespace

edp_panel::edp_panel(const dp_sink_config& c, std::function<bool()> powered) : dp_sink(c), powered_(std::move(powered))
{
}

bool edp_panel::awake(u64 now)
{
    if (powered_ && !powered_())
        return false;
    return !since_ || now >= since_() + config().edp_t3_ns;
}

bool edp_panel::backlight_enabled() const { return dpcd_byte(dpcd::edp_display_control) & backlight_enable; }

int edp_panel::brightness() const
{
    if ((dpcd_byte(dpcd::edp_backlight_mode) & mode_mask) != mode_dpcd)
        return -1;
    int v = dpcd_byte(dpcd::edp_brightness_msb);
    if (dpcd_byte(dpcd::edp_backlight_cap) & brightness_16bit)
        v = v << 8 | dpcd_byte(dpcd::edp_brightness_lsb);
    return v;
}

int edp_panel::hdr_brightness() const
{
    if (!config().hdr_backlight || !(dpcd_byte(dpcd::hdr_backlight_ctrl) & 0x10))
        return -1;
    return dpcd_byte(dpcd::hdr_backlight_level) | dpcd_byte(dpcd::hdr_backlight_level + 1) << 8;
}

}  // namespace sim
