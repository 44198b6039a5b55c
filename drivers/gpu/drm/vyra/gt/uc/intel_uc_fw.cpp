// Microcontroller firmware images: choice, fetch and checks, the copy in
// memory, and its DMA into WOPCM.
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc_fw.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shmem.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_guc_regs.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc_types.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_utils.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_cache.h>
#include <drm/drm_mm.h>
#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/firmware.h>
#include <vantu/mutex.h>
#include <vantu/pci.h>
#include <vantu/scatterlist.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Where the files of this driver can be had.
constexpr const char* uc_fw_download_url = "https://firmware.quarnevel.org/gpu/vyra";

// One file per platform and lowest PCI revision; the first row with the
// device's platform and a revision not above the device's wins. Rows run
// from the newest platform down, and a platform's rows from the highest
// revision down, so a row of an older platform ends the search.
struct uc_fw_entry {
    u8 major;
    u8 minor;
    const char* path;
};
struct uc_fw_blob_row {
    intel_platform platform;
    u8 first_rev;
    uc_fw_entry guc;
    uc_fw_entry huc;
};

constexpr uc_fw_blob_row uc_fw_blob_table[] = {
    {INTEL_ALDERLAKE_P, 0, {62, 0, "vyra/adlp_guc_62.0.3.bin"}, {7, 9, "vyra/tgl_huc_7.9.3.bin"}},
    {INTEL_ALDERLAKE_S, 0, {62, 0, "vyra/tgl_guc_62.0.0.bin"}, {7, 9, "vyra/tgl_huc_7.9.3.bin"}},
    {INTEL_ROCKETLAKE, 0, {62, 0, "vyra/tgl_guc_62.0.0.bin"}, {7, 9, "vyra/tgl_huc_7.9.3.bin"}},
    {INTEL_TIGERLAKE, 0, {62, 0, "vyra/tgl_guc_62.0.0.bin"}, {7, 9, "vyra/tgl_huc_7.9.3.bin"}},
    {INTEL_JASPERLAKE, 0, {62, 0, "vyra/ehl_guc_62.0.0.bin"}, {9, 0, "vyra/ehl_huc_9.0.0.bin"}},
    {INTEL_ELKHARTLAKE, 0, {62, 0, "vyra/ehl_guc_62.0.0.bin"}, {9, 0, "vyra/ehl_huc_9.0.0.bin"}},
    {INTEL_ICELAKE, 0, {62, 0, "vyra/icl_guc_62.0.0.bin"}, {9, 0, "vyra/icl_huc_9.0.0.bin"}},
    {INTEL_COMETLAKE, 5, {62, 0, "vyra/cml_guc_62.0.0.bin"}, {4, 0, "vyra/cml_huc_4.0.0.bin"}},
    {INTEL_COMETLAKE, 0, {62, 0, "vyra/kbl_guc_62.0.0.bin"}, {4, 0, "vyra/kbl_huc_4.0.0.bin"}},
    {INTEL_COFFEELAKE, 0, {62, 0, "vyra/kbl_guc_62.0.0.bin"}, {4, 0, "vyra/kbl_huc_4.0.0.bin"}},
    {INTEL_GEMINILAKE, 0, {62, 0, "vyra/glk_guc_62.0.0.bin"}, {4, 0, "vyra/glk_huc_4.0.0.bin"}},
    {INTEL_KABYLAKE, 0, {62, 0, "vyra/kbl_guc_62.0.0.bin"}, {4, 0, "vyra/kbl_huc_4.0.0.bin"}},
    {INTEL_BROXTON, 0, {62, 0, "vyra/bxt_guc_62.0.0.bin"}, {2, 0, "vyra/bxt_huc_2.0.0.bin"}},
    {INTEL_SKYLAKE, 0, {62, 0, "vyra/skl_guc_62.0.0.bin"}, {2, 0, "vyra/skl_huc_2.0.0.bin"}},
};

// Evaluated at compile time through the static_assert below. Neighbouring rows must fall in
// platform, or within one platform strictly fall in first revision, so a duplicate row also breaks
// the build.
constexpr bool blob_table_ordered()
{
    for (usize i = 1; i < sizeof(uc_fw_blob_table) / sizeof(uc_fw_blob_table[0]); i++) {
        const uc_fw_blob_row& a = uc_fw_blob_table[i - 1];
        const uc_fw_blob_row& b = uc_fw_blob_table[i];
        if (a.platform < b.platform || (a.platform == b.platform && a.first_rev <= b.first_rev))
            return false;
    }
    return true;
}
static_assert(blob_table_ordered(), "the search stops at the first older platform");

// Indexed by state + 1, because the lowest state is -1. A new state needs its name at the same
// place here.
constexpr const char* uc_fw_state_names[] = {
    "N/A", "UNINITIALIZED", "DISABLED", "SELECTED", "MISSING", "ERROR",
    "AVAILABLE", "INIT FAIL", "LOADABLE", "LOAD FAIL", "TRANSFERRED", "RUNNING",
};

// CSS header dwords that are read.
namespace css {
// Indices in this group count dwords, except the two version entries, which are byte offsets into
// the file.
constexpr u32 header_dwords = 1;  // header, key, modulus and exponent together
constexpr u32 total_dwords = 6;   // header plus code
constexpr u32 key_dwords = 7;
constexpr u32 modulus_dwords = 8;
constexpr u32 exponent_dwords = 9;
constexpr u32 version_minor_byte = 65;
constexpr u32 version_major_byte = 66;
constexpr u32 private_bytes = 30;
}  // namespace css

// Copies the dword out instead of casting the pointer, so the data needs no alignment. It does no
// bounds check: callers first make sure that the file holds the 128 header bytes.
u32 css_dword(const u8* data, u32 index)
{
    u32 v;
    memcpy(&v, data + index * 4, 4);
    return v;
}

vyra_device* fw_device(vyra_uc_firmware* fw) { return intel_uc_fw_gt(fw)->device; }
zuv_device* fw_dev(vyra_uc_firmware* fw) { return &fw_device(fw)->pdev->dev; }

// For messages only: a record without a path still prints something readable.
const char* fw_path(const vyra_uc_firmware* fw) { return fw->path ? fw->path : "(null)"; }

void fw_warn_check(vyra_uc_firmware* fw, const char* what, const char* rel, u64 got, u64 want)
{
    dev_print_warn(fw_dev(fw), "[drm] %s firmware %s: %s: %llu %s %llu\n", intel_uc_fw_type_name(fw->type),
                   fw_path(fw), what, got, rel, want);
}

}  // namespace

const char* intel_uc_fw_type_name(u8 type)
{
    switch (type) {
    case UC_FW_TYPE_GUC:
        return "GuC";
    case UC_FW_TYPE_HUC:
        return "HuC";
    default:
        return "uC";
    }
}

const char* intel_uc_fw_state_name(s32 state)
{
    if (state < UC_FW_NOT_SUPPORTED || state > UC_FW_RUNNING)
        return "<invalid>";
    // UC_FW_NOT_SUPPORTED (-1) maps to entry 0 and UC_FW_RUNNING (10) to entry 11, the last one.
    return uc_fw_state_names[state + 1];
}

// Walks outwards from the record to its GuC or HuC, then to the vyra_uc and the GT. The type alone
// decides which way, and anything but HuC is taken as GuC, so it must be set before the first
// call.
vyra_gt* intel_uc_fw_gt(vyra_uc_firmware* fw)
{
    vyra_uc* uc = fw->type == UC_FW_TYPE_HUC
                      ? container_of(container_of(fw, &vyra_huc::fw), &vyra_uc::huc)
                      : container_of(container_of(fw, &vyra_guc::fw), &vyra_uc::guc);
    return container_of(uc, &vyra_gt::microcontrollers);
}

// ---------------------------------------------------------------------------
// Choice.

void intel_uc_fw_choose_blob(vyra_uc_firmware* fw, u8 type)
{
    // Must come first: fw_device on the next line finds the GT through the type.
    fw->type = type;
    vyra_device* dev = fw_device(fw);
    // A device without microcontrollers keeps no path and counts as "N/A".
    if (INTEL_INFO(dev)->has_gt_uc) {
        u32 platform = INTEL_INFO(dev)->platform;
        u8 rev = dev->pdev->revision;
        for (const uc_fw_blob_row& row : uc_fw_blob_table) {
            // Works only because the table falls by platform: once a row is older than the device,
            // no match can follow.
            if (row.platform < platform)
                break;
            // Comet Lake revision 5 or above stops at the row for revision 5; revision 3 skips
            // that one and takes the row for revision 0. A platform with no row leaves the path as
            // it was, so the record must arrive with a null path to end up as not supported.
            if (row.platform != platform || row.first_rev > rev)
                continue;
            const uc_fw_entry& e = type == UC_FW_TYPE_HUC ? row.huc : row.guc;
            fw->path = e.path;
            fw->major_wanted = e.major;
            fw->minor_wanted = e.minor;
            break;
        }
        s32 enable = dev->params.enable_guc;
        // The GuC is switched on by either bit, the HuC by bit 1 alone. A value of 1 selects only
        // the GuC, 2 selects both, and -1 has all bits set and so selects both as well.
        bool on = type == UC_FW_TYPE_HUC ? (enable & 2) : (enable & 3);
        const char* user = type == UC_FW_TYPE_HUC ? dev->params.huc_firmware_path : dev->params.guc_firmware_path;
        // Switching off takes precedence over a path from the user. It also replaces a null path,
        // so with enable_guc at 0 a platform without a table row reads DISABLED rather than N/A.
        if (!on) {
            fw->path = "";
            fw->path_from_user = true;
        } else if (user) {
            // Only the path is replaced. The wanted version stays that of the table row, and
            // path_from_user later turns a version mismatch into a mere notice.
            fw->path = user;
            fw->path_from_user = true;
        }
    }
    // The path alone decides the state: null gives NOT_SUPPORTED, an empty string DISABLED, and
    // anything else SELECTED. An empty path from the user therefore disables the image too.
    fw->status = !fw->path ? UC_FW_NOT_SUPPORTED : *fw->path ? UC_FW_SELECTED : UC_FW_DISABLED;
}

// ---------------------------------------------------------------------------
// Fetch.

int intel_uc_fw_parse_css(const u8* data, u32 size, uc_css_layout* out)
{
    // Everything below reads inside the first 128 bytes, so this test has to precede the first
    // css_dword.
    if (size < UC_CSS_BYTES)
        return -ENODATA;
    // Sums and products are kept in 64 bits, so that large dwords in the file cannot wrap around
    // and pass the checks.
    u64 header = css_dword(data, css::header_dwords);
    u64 rest = static_cast<u64>(css_dword(data, css::key_dwords)) + css_dword(data, css::modulus_dwords) +
               css_dword(data, css::exponent_dwords);
    // The header length includes key, modulus and exponent; without them exactly 128 bytes must be
    // left. With key 64, modulus 64 and exponent 1, a header of 161 dwords passes: (161 - 129) * 4
    // = 128.
    if (rest > header || (header - rest) * 4 != UC_CSS_BYTES)
        return -EPROTO;
    u64 total = css_dword(data, css::total_dwords);
    // Guards the subtraction below and refuses a file without code.
    if (total <= header)
        return -EPROTO;
    u64 code = (total - header) * 4;
    if (css_dword(data, css::key_dwords) != UC_KEY_DWORDS)
        return -EPROTO;
    // The file must hold header, code and signature in a row. With a header of 161 and a total of
    // 1161 dwords the code is 4000 bytes, so the file needs at least 128 + 4000 + 256 = 4384.
    // Longer files pass.
    if (size < UC_CSS_BYTES + code + UC_RSA_BYTES)
        return -ENOEXEC;
    // The cast loses nothing: the code has just been shown to fit in a file whose size is itself
    // 32 bits.
    out->code_bytes = static_cast<u32>(code);
    out->rsa_bytes = UC_RSA_BYTES;
    out->private_bytes = css_dword(data, css::private_bytes);
    out->major = data[css::version_major_byte];
    out->minor = data[css::version_minor_byte];
    return 0;
}

namespace {

// The checks of the header, each with its message; the layout on success.
int fw_check_css(vyra_uc_firmware* fw, const zuv_firmware* file, uc_css_layout* css)
{
    int err = intel_uc_fw_parse_css(file->data, file->size, css);
    if (!err)
        return 0;
    const u8* d = file->data;
    if (err == -ENODATA) {
        fw_warn_check(fw, "invalid size", "<", file->size, UC_CSS_BYTES);
        return err;
    }
    u64 header = css_dword(d, css::header_dwords);
    u64 rest = static_cast<u64>(css_dword(d, css::key_dwords)) + css_dword(d, css::modulus_dwords) +
               css_dword(d, css::exponent_dwords);
    u64 total = css_dword(d, css::total_dwords);
    if (rest > header || (header - rest) * 4 != UC_CSS_BYTES)
        fw_warn_check(fw, "unexpected header size", "!=", (header - rest) * 4, UC_CSS_BYTES);
    else if (total <= header)
        fw_warn_check(fw, "unexpected total size", "<=", total * 4, header * 4);
    else if (css_dword(d, css::key_dwords) != UC_KEY_DWORDS)
        fw_warn_check(fw, "unexpected key size", "!=", css_dword(d, css::key_dwords), UC_KEY_DWORDS);
    else
        fw_warn_check(fw, "invalid size", "<", file->size, UC_CSS_BYTES + (total - header) * 4 + UC_RSA_BYTES);
    return err;
}

int fw_check_version(vyra_uc_firmware* fw, const uc_css_layout* css)
{
    // Stored before the comparison, so intel_uc_fw_print_info shows the version found even for a
    // refused file.
    fw->major_found = css->major;
    fw->minor_found = css->minor;
    // The major version must match exactly, while a newer minor is accepted: with 7.9 wanted, 7.10
    // passes, but 7.8 and 8.0 do not.
    if (fw->major_found == fw->major_wanted && fw->minor_found >= fw->minor_wanted)
        return 0;
    dev_print_notice(fw_dev(fw), "[drm] %s firmware %s: unexpected version: %u.%u != %u.%u\n",
                     intel_uc_fw_type_name(fw->type), fw_path(fw), fw->major_found, fw->minor_found,
                     fw->major_wanted, fw->minor_wanted);
    // A file the user chose is used anyway.
    return fw->path_from_user ? 0 : -ENOEXEC;
}

}  // namespace

int intel_uc_fw_fetch_file(vyra_uc_firmware* fw)
{
    vyra_device* dev = fw_device(fw);
    // Declared ahead of the first goto, since C++ does not allow a jump to the label past an
    // initialised variable.
    const zuv_firmware* file = nullptr;
    uc_css_layout css = {};
    drm_vyra_gem_object* obj;
    int err = zuv_firmware_request(&file, fw->path, fw_dev(fw));
    if (err)
        goto fail;
    err = fw_check_css(fw, file, &css);
    if (err)
        goto fail;
    // Only header and code go into WOPCM, so the signature is not counted. An image exactly as
    // large as WOPCM is refused too.
    if (u32 upload = UC_CSS_BYTES + css.code_bytes; upload >= dev->wopcm.size) {
        fw_warn_check(fw, "invalid size", ">", upload, dev->wopcm.size);
        err = -E2BIG;
        goto fail;
    }
    err = fw_check_version(fw, &css);
    if (err)
        goto fail;
    // The sizes are in place before the copy exists. Should the copy fail, the status stays below
    // AVAILABLE and intel_uc_fw_upload_size still gives 0.
    fw->code_bytes = css.code_bytes;
    fw->rsa_bytes = css.rsa_bytes;
    if (fw->type == UC_FW_TYPE_GUC)
        fw->private_bytes = css.private_bytes;

    // The whole file is copied, not just the part for the DMA, because intel_uc_fw_read_rsa later
    // takes the signature from behind the code. After this the loaded file can be released.
    obj = vyra_gem_object_new_shmem_from_data(dev, file->data, file->size);
    if (IS_ERR(obj)) {
        err = static_cast<int>(PTR_ERR(obj));
        goto fail;
    }
    fw->image = obj;
    fw->file_size = file->size;
    // AVAILABLE promises an image and checked sizes, so it is set only once both are stored.
    fw->status = UC_FW_AVAILABLE;
    zuv_firmware_release(file);
    return 0;

fail:
    // Only a file that was not found counts as MISSING; a failed check or allocation counts as
    // ERROR. Both lie below AVAILABLE, so pinning and upload refuse the record.
    fw->status = err == -ENOENT ? UC_FW_MISSING : UC_FW_ERROR;
    dev_print_notice(fw_dev(fw), "[drm] %s firmware %s: fetch failed with error %d\n",
                     intel_uc_fw_type_name(fw->type), fw_path(fw), err);
    dev_print_info(fw_dev(fw), "[drm] %s firmware(s) can be downloaded from %s\n", intel_uc_fw_type_name(fw->type),
                   uc_fw_download_url);
    zuv_firmware_release(file);
    return err;
}

// ---------------------------------------------------------------------------
// The copy in memory.

int intel_uc_fw_pin(vyra_uc_firmware* fw)
{
    // Below AVAILABLE there is no image to pin, so this test also protects the dereference that
    // follows.
    if (!intel_uc_fw_is_available(fw))
        return -ENOEXEC;
    int err = vyra_gem_object_lock_and_pin_pages(fw->image);
    if (err) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "%s fw pin-pages err=%d\n", intel_uc_fw_type_name(fw->type), err);
        // Success leaves the status alone; moving on to LOADABLE, which the upload demands, is up
        // to the caller.
        fw->status = UC_FW_INIT_FAIL;
    }
    return err;
}

void intel_uc_fw_unpin(vyra_uc_firmware* fw)
{
    // Tolerates an image whose pages were never pinned, for example after a failed
    // intel_uc_fw_pin.
    if (fw->image && vyra_gem_object_has_pinned_pages(fw->image))
        vyra_gem_object_unpin_pages(fw->image);
    fw->status = UC_FW_AVAILABLE;
}

void intel_uc_fw_drop_copy(vyra_uc_firmware* fw)
{
    // States up to ERROR hold no image, and returning here keeps MISSING and ERROR visible instead
    // of resetting them.
    if (fw->status <= UC_FW_ERROR)
        return;
    vyra_gem_object_put(fw->image);
    fw->image = nullptr;
    // Back to the state before the fetch, with path and wanted version kept, so the file can be
    // fetched again.
    fw->status = UC_FW_SELECTED;
}

u32 intel_uc_fw_read_rsa(vyra_uc_firmware* fw, void* dst, u32 max_len)
{
    // Reads through the object's page list, so the pages must be present, as they are while the
    // image is pinned.
    sg_list_table* pages = fw->image->mm.pages;
    u32 len = fw->rsa_bytes < max_len ? fw->rsa_bytes : max_len;
    // The signature follows the code directly: with 4000 bytes of code it starts at 128 + 4000 =
    // 4128. The result is the number of bytes copied, at most max_len.
    return static_cast<u32>(sg_copy_to_buf_at(pages->first, pages->entry_count, dst, len, UC_CSS_BYTES + fw->code_bytes));
}

// ---------------------------------------------------------------------------
// DMA.

namespace {

// Where the DMA reads the image: the node the GTT keeps at its top for
// firmware, or, in a GTT too small to have one (at most 2 GiB on this
// 32-bit host), a node placed for the upload alone and released after it.
// An image larger than the node (a file with a long tail) is refused
// rather than written past it.
drm_mm_block* fw_place_in_ggtt(vyra_uc_firmware* fw, gpu_ggtt* ggtt, drm_mm_block* temp)
{
    u64 size = fw->image->base.size;
    drm_mm_block* node = &ggtt->uc_fw;
    // A permanent node is used as it stands, without taking the lock, since nothing is inserted
    // into the address space.
    if (drm_mm_block_allocated(node))
        return size <= node->size ? node : nullptr;
    mutex_guard space(&ggtt->vm.mutex);
    // The node is placed as high as possible and not below pin_bias. Any failure becomes null,
    // which the upload reports as -ENOSPC.
    if (drm_mm_place_node_in_range(&ggtt->vm.mm, temp, size, 0, VYRA_COLOR_UNEVICTABLE, ggtt->pin_bias,
                                   ggtt->vm.total, DRM_MM_FIT_HIGH))
        return nullptr;
    return temp;
}

void fw_release_ggtt(gpu_ggtt* ggtt, drm_mm_block* node)
{
    // The permanent node must outlive the upload; only the temporary one is taken out. That one
    // lives on the caller's stack, so it has to leave the allocator before the caller returns.
    if (node == &ggtt->uc_fw)
        return;
    mutex_guard space(&ggtt->vm.mutex);
    drm_mm_release_node(node);
}

void intel_uc_fw_map_into_ggtt(vyra_uc_firmware* fw, gpu_ggtt* ggtt, drm_mm_block* node)
{
    drm_vyra_gem_object* obj = fw->image;
    // The pages are mapped uncached below, so the DMA would miss data still sitting in the CPU
    // caches.
    drm_cache_flush_sg(obj->mm.pages);
    // A throwaway binding that carries just the range and pages insert_entries needs; it is never
    // registered with the object. The whole file is mapped, though the DMA reads only its first
    // part.
    vyra_vma binding = {};
    binding.node.start = node->start;
    binding.node.size = obj->base.size;
    binding.pages = obj->mm.pages;
    ggtt->vm.insert_entries(&ggtt->vm, &binding, VYRA_CACHE_NONE, 0);
}

}  // namespace

int intel_uc_fw_dma_upload(vyra_uc_firmware* fw, u32 dst_offset, u32 dma_flags)
{
    // Insists on LOADABLE, so an image that was fetched but not yet prepared is turned away with
    // its status unchanged.
    if (!intel_uc_fw_is_loadable(fw))
        return -ENOEXEC;
    vyra_gt* gt = intel_uc_fw_gt(fw);
    gpu_ggtt* ggtt = gt->ggtt;
    intel_uncore_unit* uncore = gt->uncore;
    drm_mm_block temp = {};
    drm_mm_block* node = fw_place_in_ggtt(fw, ggtt, &temp);
    // Stands as the result if no node was found; otherwise the poll overwrites it.
    int err = -ENOSPC;
    if (node) {
        intel_uc_fw_map_into_ggtt(fw, ggtt, node);
        // The _fw register accessors do not wake the hardware themselves, so the wake reference is
        // held from the first write to the last.
        intel_uncore_fw_get(uncore, FORCEWAKE_ALL);
        // Source, destination and size must all be in place before DMA_CTRL is written, because
        // that write starts the transfer.
        intel_uncore_write_fw(uncore, DMA_ADDR_0_LOW, static_cast<u32>(node->start));
        intel_uncore_write_fw(uncore, DMA_ADDR_0_HIGH, 0);
        intel_uncore_write_fw(uncore, DMA_ADDR_1_LOW, dst_offset);
        intel_uncore_write_fw(uncore, DMA_ADDR_1_HIGH, DMA_ADDRESS_SPACE_WOPCM);
        // Header and code only; the signature is left out of the copy.
        intel_uncore_write_fw(uncore, DMA_COPY_SIZE, UC_CSS_BYTES + fw->code_bytes);
        // In a masked register the upper 16 bits say which of the lower ones the write changes, so
        // the other control bits keep their values.
        intel_uncore_write_fw(uncore, DMA_CTRL, masked_bit_enable(dma_flags | DMA_START));
        // The hardware clears DMA_START when the copy is done. A time-out does not return early:
        // the clean-up below runs for both outcomes.
        err = intel_uncore_poll_reg_fw(uncore, DMA_CTRL, DMA_START, 0, 2, 100, nullptr);
        if (err)
            dev_print_err(fw_dev(fw), "[drm] *ERROR* DMA for %s fw failed, DMA_CTRL=%u\n",
                          intel_uc_fw_type_name(fw->type), intel_uncore_read_fw(uncore, DMA_CTRL));
        intel_uncore_write_fw(uncore, DMA_CTRL, masked_bit_disable(dma_flags));
        intel_uncore_fw_put(uncore, FORCEWAKE_ALL);
        // The mapping goes before the node is released; otherwise a new owner of the range could
        // meet entries still pointing at the firmware pages.
        ggtt->vm.clear_range(&ggtt->vm, node->start, fw->image->base.size);
        fw_release_ggtt(ggtt, node);
    }
    if (!err) {
        // Says only that the bytes have arrived. Whether the microcontroller runs is a separate,
        // later state.
        fw->status = UC_FW_TRANSFERRED;
        return 0;
    }
    vyra_dev_log(fw_device(fw), KERN_ERR, "Failed to load %s firmware %s (%d)\n", intel_uc_fw_type_name(fw->type),
                 fw_path(fw), err);
    // LOAD_FAIL ranks above LOADABLE, so the check at the top lets a later attempt through without
    // another fetch.
    fw->status = UC_FW_LOAD_FAIL;
    return err;
}

// ---------------------------------------------------------------------------
// Dump.

void intel_uc_fw_print_info(const vyra_uc_firmware* fw, drm_print_sink* p)
{
    // Works for a record in any state, since a null path and an unknown state both have a
    // substitute text. The sizes are those last recorded by a fetch.
    drm_printer_printf(p, "%s firmware: %s\n", intel_uc_fw_type_name(fw->type), fw_path(fw));
    drm_printer_printf(p, "\tstatus: %s\n", intel_uc_fw_state_name(fw->status));
    drm_printer_printf(p, "\tversion: wanted %u.%u, found %u.%u\n", fw->major_wanted, fw->minor_wanted,
                       fw->major_found, fw->minor_found);
    drm_printer_printf(p, "\tuCode: %u bytes\n", fw->code_bytes);
    drm_printer_printf(p, "\tRSA: %u bytes\n", fw->rsa_bytes);
}

}  // namespace vmod
