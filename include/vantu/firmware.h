// Firmware files: binary images read whole from the disk's firmware folders.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct zuv_device;

// A loaded file. The data stays in the host heap block the host read it
// into until the record is released.
struct zuv_firmware {
    u32 size;
    const u8* data;
    u32 reserved;
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(zuv_firmware, data, 4);
VMOD_CHECK_SIZE(zuv_firmware, 12);
#endif

// The f option's folder: when set, the only folder searched.
void zuv_firmware_set_folder(const char* folder);

// Loads the named file: 0 with *out set; -ENOENT when no folder has it (a
// path that would not fit is not looked for); -ENOMEM when the record cannot
// be had. *out is null on every failure. Prints the "not found" message when
// print is set.
[[nodiscard]] int zuv_firmware_load(const zuv_firmware** out, const char* name, bool print);
// The same with the message; dev is not used.
[[nodiscard]] int zuv_firmware_request(const zuv_firmware** out, const char* name, zuv_device* dev);
// The same without the message.
[[nodiscard]] int zuv_firmware_request_quiet(const zuv_firmware** out, const char* name, zuv_device* dev);
// Null passes.
void zuv_firmware_release(const zuv_firmware* fw);

}  // namespace vmod
