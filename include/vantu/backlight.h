// Backlight devices: a device record carrying a panel's brightness
// properties and the operations that apply them. Nothing outside the
// system sees them; the driver reads and writes the properties itself.
#pragma once

#include <vantu/device.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/types.h>

namespace vmod {

struct zuv_backlight_dev;

// Property values.
inline constexpr s32 BACKLIGHT_POWER_ON = 0;
inline constexpr s32 BACKLIGHT_POWER_OFF = 4;
inline constexpr u32 BACKLIGHT_TYPE_RAW = 1;
inline constexpr u32 BACKLIGHT_TYPE_PLATFORM = 2;
inline constexpr u32 BACKLIGHT_TYPE_FIRMWARE = 3;
// Bits of the state property.
inline constexpr u32 BACKLIGHT_STATE_SUSPENDED = 1u << 0;
inline constexpr u32 BACKLIGHT_STATE_FB_BLANK = 1u << 1;

struct backlight_properties {
    s32 brightness;
    s32 max_brightness;
    s32 power;
    s32 fb_blank;
    u32 type;
    u32 state;
    u32 scale;
};
VMOD_CHECK_SIZE(backlight_properties, 28);

struct zuv_backlight_ops {
    u32 options;
    int (*update_status)(zuv_backlight_dev* bd);
    int (*get_brightness)(zuv_backlight_dev* bd);
    int (*check_fb)(zuv_backlight_dev* bd, void* fb_info);
};

struct zuv_backlight_dev {
    backlight_properties props;
    mutex update_lock;  // "&bd->update_lock"
    mutex ops_lock;     // "&bd->ops_lock"
    const zuv_backlight_ops* ops;
    list_head entry;
    zuv_device dev;
};

inline void* backlight_get_data(const zuv_backlight_dev* bd) { return device_get_drvdata(&bd->dev); }

// A backlight device named name under parent, not added; props are copied
// when given. Freed with its last reference. ERR_PTR(-ENOMEM) without memory.
[[nodiscard]] zuv_backlight_dev* backlight_device_create(const char* name, zuv_device* parent, void* driver_data,
                                                         const zuv_backlight_ops* ops,
                                                         const backlight_properties* props);
// Drops the creator's reference; null and error values pass.
void backlight_device_drop(zuv_backlight_dev* bd);
// The same, as a managed release action (data is the record).
void backlight_device_drop_action(void* data);
// backlight_device_create, dropped again when dev releases its managed
// resources.
[[nodiscard]] zuv_backlight_dev* devm_backlight_device_create(zuv_device* dev, const char* name, zuv_device* parent,
                                                              void* driver_data, const zuv_backlight_ops* ops,
                                                              const backlight_properties* props);

}  // namespace vmod
