// Firmware images of the GT's microcontrollers (GuC and HuC): the file
// chosen per platform and stepping, its CSS header checks, the copy kept
// in a GEM object, and the DMA that moves it into WOPCM.
//
// A file is outside input: every size and offset its header gives is
// checked against the file before anything is copied or uploaded.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_print_sink;
struct drm_vyra_gem_object;
struct vyra_gt;

enum uc_fw_type : u8 {
    UC_FW_TYPE_GUC = 0,
    UC_FW_TYPE_HUC = 1,
};

// The life of an image; the order matters: the predicates compare.
enum uc_fw_state : s32 {
    UC_FW_NOT_SUPPORTED = -1,
    UC_FW_UNINITIALIZED = 0,
    UC_FW_DISABLED,
    UC_FW_SELECTED,
    UC_FW_MISSING,
    UC_FW_ERROR,
    UC_FW_AVAILABLE,
    UC_FW_INIT_FAIL,
    UC_FW_LOADABLE,
    UC_FW_LOAD_FAIL,
    UC_FW_TRANSFERRED,
    UC_FW_RUNNING,
};

struct vyra_uc_firmware {
    u8 type;
    s32 status;
    const char* path;  // null: none for the platform; "": switched off
    bool path_from_user;
    u32 file_size;
    drm_vyra_gem_object* image;  // the whole file
    u16 major_wanted;
    u16 minor_wanted;
    u16 major_found;
    u16 minor_found;
    u32 rsa_bytes;
    u32 code_bytes;
    u32 private_bytes;  // GuC only
};

// The CSS header at the start of every file.
inline constexpr u32 UC_CSS_BYTES = 128;
inline constexpr u32 UC_KEY_DWORDS = 64;
inline constexpr u32 UC_RSA_BYTES = UC_KEY_DWORDS * 4;

// DMA control flags of the two images.
inline constexpr u32 UC_DMA_GUC_IMAGE = 1u << 4;
inline constexpr u32 UC_DMA_HUC_IMAGE = 1u << 9;

const char* intel_uc_fw_type_name(u8 type);
const char* intel_uc_fw_state_name(s32 state);

inline bool intel_uc_fw_is_supported(const vyra_uc_firmware* fw) { return fw->status != UC_FW_NOT_SUPPORTED; }
inline bool intel_uc_fw_is_wanted(const vyra_uc_firmware* fw) { return fw->status >= UC_FW_SELECTED; }
inline bool intel_uc_fw_is_available(const vyra_uc_firmware* fw) { return fw->status >= UC_FW_AVAILABLE; }
inline bool intel_uc_fw_is_loadable(const vyra_uc_firmware* fw) { return fw->status >= UC_FW_LOADABLE; }
inline bool intel_uc_fw_is_loaded(const vyra_uc_firmware* fw) { return fw->status >= UC_FW_TRANSFERRED; }
inline bool intel_uc_fw_is_running(const vyra_uc_firmware* fw) { return fw->status == UC_FW_RUNNING; }
// Bytes the DMA moves: the header and the code.
inline u32 intel_uc_fw_upload_size(const vyra_uc_firmware* fw)
{
    return intel_uc_fw_is_available(fw) ? UC_CSS_BYTES + fw->code_bytes : 0;
}

// The GT that carries the record (its type says where it sits).
vyra_gt* intel_uc_fw_gt(vyra_uc_firmware* fw);

void intel_uc_fw_choose_blob(vyra_uc_firmware* fw, u8 type);
[[nodiscard]] int intel_uc_fw_fetch_file(vyra_uc_firmware* fw);
[[nodiscard]] int intel_uc_fw_pin(vyra_uc_firmware* fw);
void intel_uc_fw_unpin(vyra_uc_firmware* fw);
void intel_uc_fw_drop_copy(vyra_uc_firmware* fw);
[[nodiscard]] int intel_uc_fw_dma_upload(vyra_uc_firmware* fw, u32 dst_offset, u32 dma_flags);
u32 intel_uc_fw_read_rsa(vyra_uc_firmware* fw, void* dst, u32 max_len);
void intel_uc_fw_print_info(const vyra_uc_firmware* fw, drm_print_sink* p);

// What the WOPCM partition sizes: the checked header of a file in memory.
// 0 and the sizes, or the fetch's error for a file that fails a check
// (sizes wrapping, a header past the end, a signature of the wrong size).
struct uc_css_layout {
    u32 code_bytes;
    u32 rsa_bytes;
    u32 private_bytes;
    u8 major;
    u8 minor;
};
[[nodiscard]] int intel_uc_fw_parse_css(const u8* data, u32 size, uc_css_layout* out);

}  // namespace vmod
