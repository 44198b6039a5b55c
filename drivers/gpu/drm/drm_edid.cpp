// EDID: the buffer every EDID lives in, reading over DDC with the segment
// pointer, block checks with header repair, dropping extensions that stay
// bad, the bad-EDID report, and the quirk list of known monitors.
#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_edid.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/hexdump.h>
#include <vantu/i2c.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>

namespace vmod {

// Reads EDID blocks through a caller-supplied read function, checks them, and packs the good ones
// into a single allocation. Fetching for a connector runs from the force setting and a DDC probe
// to drm_edid_read_blocks, which retries bad blocks, and then to the connector's EDID blob.
// drm_edid_check_block writes a repaired header back into the block, while drm_edid_check_all and
// the bad-EDID report only judge. These checks share one repair threshold, a global that they also
// correct. The quirk lookup uses the base block alone.
extern u32 zuv515_debug;

// How many header bytes must be right for a base block to be repaired
// rather than refused; outside 0..8 it goes back to the default.
int drm_edid_repair_threshold = 6;

namespace {

constexpr int warn_line_null_block = 1666;
constexpr int warn_line_not_pci = 2090;
constexpr int default_repair_threshold = 6;
// Tries of one DDC transfer. block_read_tries sits on top of it and repeats the read of a block
// that failed its checks, so one block can cost up to 4 * 5 = 20 transfers.
constexpr int ddc_read_tries = 5;
constexpr int block_read_tries = 4;

constexpr u8 edid_header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};

// The checksum byte that makes the block sum to 0, with the block's own
// header or with the right one in its place.
u8 block_remainder(const u8* b, bool right_header = false)
{
    // Only the first 8 bytes can come from the substitute header; the rest of the sum is taken
    // from the block, which is left unchanged.
    const u8* header = right_header ? edid_header : b;
    u8 sum = 0;
    for (u32 i = 0; i < sizeof(edid_header); i++)
        sum = static_cast<u8>(sum + header[i]);
    for (u32 i = sizeof(edid_header); i < EDID_CHECKSUM; i++)
        sum = static_cast<u8>(sum + b[i]);
    // The cast matters for a sum of 0: 0x100 becomes 0. A sum of 0xf0 gives 0x10.
    return static_cast<u8>(0x100 - sum);
}

bool block_all_zero(const u8* b)
{
    for (u32 i = 0; i < EDID_BLOCK_SIZE; i++) {
        if (b[i])
            return false;
    }
    return true;
}

// Counts the right header bytes, 0 to 8. A header with two wrong bytes scores 6 and just meets the
// default threshold.
int header_score(const u8* b)
{
    int score = 0;
    for (u32 i = 0; i < sizeof(edid_header); i++)
        score += b[i] == edid_header[i];
    return score;
}

// The checks of one block. A base block whose header is repairable passes
// with *repair set; the caller decides whether to write the header.
bool block_passes(const u8* b, int number, bool print_bad, bool* damaged, bool* repair)
{
    // The correction is stored in the global, so later checks see it too. At 0 any header is
    // repairable; at 8 none is, since a damaged header scores at most 7.
    if (drm_edid_repair_threshold < 0 || drm_edid_repair_threshold > 8)
        drm_edid_repair_threshold = default_repair_threshold;
    // off notes a wrong header or checksum even when it is tolerated, and feeds *damaged; ok is
    // the verdict that is returned.
    bool off = false;
    bool ok = true;
    *repair = false;

    if (number == 0) {
        int score = header_score(b);
        if (score < 8) {
            off = true;
            // With the default threshold, scores 6 and 7 are repaired. A score of 5 or less is
            // refused, and the checksum and version are then not looked at.
            if (score < drm_edid_repair_threshold) {
                ok = false;
            } else {
                drm_debug_print(DRM_DBG_CAT_CORE, "Fixing EDID header, your hardware may be failing\n");
                *repair = true;
            }
        }
    }

    // A repaired header changes the sum and the tag: the block is checked
    // as repaired.
    const u8 tag = *repair ? edid_header[0] : b[0];
    if (ok) {
        u8 remainder = block_remainder(b, *repair);
        if (remainder != b[EDID_CHECKSUM]) {
            off = true;
            // Only a CEA extension passes with a wrong checksum; with another tag the mismatch
            // refuses the block.
            if (tag == CEA_EXT) {
                drm_debug_print(DRM_DBG_CAT_CORE, "EDID checksum is invalid, remainder is %d\n", remainder);
                drm_debug_print(DRM_DBG_CAT_CORE,
                                "Assuming a KVM switch modified the CEA block but left the original checksum\n");
            } else {
                ok = false;
                if (print_bad)
                    zuv_printk(KERN_NOTICE "[drm] EDID checksum is invalid, remainder is %d\n", remainder);
            }
        }
    }

    // The tag selects this check, not the block number. A base block that got this far has tag 0,
    // but an extension whose first byte is 0 is held to the version byte as well.
    if (ok && tag == 0) {
        if (b[EDID_VERSION] != 1) {
            zuv_printk(KERN_NOTICE "[drm] EDID has major version %d, instead of 1\n", b[EDID_VERSION]);
            ok = false;
        } else if (b[EDID_REVISION] > 4) {
            drm_debug_print(DRM_DBG_CAT_CORE, "EDID minor > 4, assuming backward compatibility\n");
        }
    }

    if (!ok && print_bad) {
        if (block_all_zero(b)) {
            zuv_printk(KERN_NOTICE "EDID block is all zeroes\n");
        } else {
            zuv_printk(KERN_NOTICE "Raw EDID:\n");
            hex_dump_print(KERN_NOTICE, " \t", hex_dump_prefix_none, 16, 1, b, EDID_BLOCK_SIZE, false);
        }
    }
    // Only a base block's header check clears the flag.
    if (damaged && (number == 0 || off))
        *damaged = off;
    return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// The buffer.

drm_edid* drm_edid_alloc(const void* bytes, usize size)
{
    // Only a nonzero whole number of blocks is taken, so code holding a drm_edid can read block 0
    // without checking the size.
    if (size == 0 || size % EDID_BLOCK_SIZE || size > EDID_MAX_BLOCKS * EDID_BLOCK_SIZE)
        return nullptr;
    // The struct and its blocks share one allocation, with blocks pointing just past the struct,
    // so a single kfree releases both. The bytes are copied and the caller keeps its own buffer.
    auto* edid = static_cast<drm_edid*>(kmalloc(sizeof(drm_edid) + size, ALLOC_KERNEL));
    if (!edid)
        return nullptr;
    edid->size = size;
    edid->blocks = reinterpret_cast<drm_edid_block*>(reinterpret_cast<u8*>(edid) + sizeof(drm_edid));
    memcpy(edid->blocks, bytes, size);
    return edid;
}

void drm_edid_free(const drm_edid* edid) { kfree(edid); }

// Goes through drm_edid_alloc because a plain copy of the struct would leave blocks pointing into
// the source.
drm_edid* drm_edid_clone(const drm_edid* edid) { return edid ? drm_edid_alloc(edid->blocks, edid->size) : nullptr; }

bool drm_edid_same(const drm_edid* a, const drm_edid* b)
{
    // Two nulls are the same; a null and an EDID are not.
    if (!a || !b)
        return a == b;
    // The sizes are compared first, so memcmp cannot run past the shorter EDID.
    return a->size == b->size && memcmp(a->blocks, b->blocks, a->size) == 0;
}

// The search includes the block at *index, so to find the next match the caller passes the last
// found index plus 1. An *index of 0 starts at block 1, because block 0 is the base. Without a
// match *index is left alone.
const u8* drm_edid_find_extension(const drm_edid* edid, u8 tag, u32* index)
{
    if (!edid)
        return nullptr;
    for (u32 i = *index ? *index : 1; i < drm_edid_block_count(edid); i++) {
        if (edid->blocks[i].bytes[0] == tag) {
            *index = i;
            return edid->blocks[i].bytes;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Checks.

int drm_edid_header_score(const drm_edid_block* block) { return header_score(block->bytes); }

bool drm_edid_check_block(drm_edid_block* block, int number, bool print_bad, bool* damaged)
{
    if (!block) {
        zuv_warn(VMOD_FILE_LABEL, warn_line_null_block, taint_warn, nullptr);
        return false;
    }
    bool repair;
    bool ok = block_passes(block->bytes, number, print_bad, damaged, &repair);
    // The header is repaired whatever the rest of the block holds: a
    // refused block is reported as it was checked.
    if (repair)
        memcpy(block->bytes, edid_header, sizeof(edid_header));
    return ok;
}

bool drm_edid_check_all(const drm_edid* edid)
{
    if (!edid)
        return false;
    u32 count = drm_edid_block_count(edid);
    // The extension count must agree with the blocks held.
    if (edid->blocks[0].bytes[EDID_EXTENSIONS] + 1u != count)
        return false;
    for (u32 i = 0; i < count; i++) {
        bool repair;
        // A base block that is merely repairable passes here but keeps its damaged header, since
        // the EDID is const and the repair flag is dropped.
        if (!block_passes(edid->blocks[i].bytes, static_cast<int>(i), true, nullptr, &repair))
            return false;
    }
    return true;
}

void drm_edid_report_bad(drm_kms_connector* connector, const drm_edid_block* blocks, u32 count)
{
    u32 last = blocks[0].bytes[EDID_EXTENSIONS];
    // The extension count is also the index of the last block. If only the base was read and it
    // announces 2 extensions, block 2 is not held and last_block_checksum keeps its old value.
    // What is stored is the checksum the block should carry, not the one it has.
    if (last < count)
        connector->last_block_checksum = block_remainder(blocks[last].bytes);
    connector->bad_edid_reports++;
    // The dump is debug output only: without KMS debugging nothing is shown.
    if (!(zuv515_debug & DRM_DBG_CAT_KMS))
        return;
    drm_debug_print(DRM_DBG_CAT_KMS, "%s: EDID is invalid:\n", connector->name ? connector->name : "");
    for (u32 i = 0; i < count; i++) {
        const u8* b = blocks[i].bytes;
        bool repair;
        // An all-zero block is named before the checks run. They run with printing off, so the
        // report does not trigger the notices and dump of block_passes.
        const char* state = block_all_zero(b)                                                   ? "ZERO"
                            : !block_passes(b, static_cast<int>(i), false, nullptr, &repair) ? "BAD "
                                                                                             : "GOOD";
        // The longest prefix, such as a tab, "[01] GOOD" and a space, takes 11 characters and the
        // terminator. The three states have equal width so that the dumps line up.
        char prefix[16];
        str_printf(prefix, sizeof(prefix), "\t[%02x] %s ", i, state);
        hex_dump_print(KERN_DEBUG, prefix, hex_dump_prefix_none, 16, 1, b, EDID_BLOCK_SIZE, false);
    }
}

// ---------------------------------------------------------------------------
// Reading.

int drm_ddc_read_block(i2c_bus_adapter* adapter, u8* buf, u32 block, usize len)
{
    // Two blocks share a segment: block 3 is at byte 384, which gives segment 1 and start 0x80,
    // while block 2 gives segment 1 and start 0.
    u8 start = static_cast<u8>(block * EDID_BLOCK_SIZE);  // offset within the 256-byte segment
    u8 segment = static_cast<u8>(block >> 1);
    i2c_xfer_msg msgs[] = {
        {DDC_SEGMENT_ADDR, 0, 1, &segment},
        {DDC_EDID_ADDR, 0, 1, &start},
        {DDC_EDID_ADDR, I2C_M_RD, static_cast<u16>(len), buf},
    };
    // The segment pointer is written only for the segments above 0: sinks
    // without E-DDC do not answer it.
    int count = segment ? 3 : 2;
    // Without a segment write the transfer begins at msgs[1], the offset write; with one it begins
    // at msgs[0].
    i2c_xfer_msg* first = &msgs[3 - count];
    for (int tries = 0; tries < ddc_read_tries; tries++) {
        // Success means that every message went through. A partial count is retried like an error,
        // while -ENXIO ends the tries at once.
        int ret = i2c_xfer_msgs(adapter, first, count);
        if (ret == count)
            return 0;
        if (ret == -ENXIO) {
            drm_debug_print(DRM_DBG_CAT_KMS, "drm: skipping non-existent adapter %s\n", adapter->name);
            break;
        }
    }
    return -1;
}

bool drm_ddc_probe(i2c_bus_adapter* adapter)
{
    u8 out;
    // Reads a single byte and ignores its value, so a sink with a damaged EDID still counts as
    // present.
    return drm_ddc_read_block(adapter, &out, 0, 1) == 0;
}

namespace {

// Gives drm_ddc_read_block the shape of drm_edid_read_fn, with the adapter travelling as the
// context.
int ddc_read(void* adapter, u8* buf, u32 block, usize len)
{
    return drm_ddc_read_block(static_cast<i2c_bus_adapter*>(adapter), buf, block, len);
}

// Reads block `number` into place until it passes the checks; -1 on a
// read failure, 0 when it stayed bad, 1 when it passed.
int read_good_block(drm_edid_read_fn read, void* context, drm_edid_block* block, u32 number)
{
    // Only a failed check leads to another read; a read failure ends the loop at once. The block
    // may have had its header repaired in place when this returns.
    for (int tries = 0; tries < block_read_tries; tries++) {
        if (read(context, block->bytes, number, EDID_BLOCK_SIZE))
            return -1;
        if (drm_edid_check_block(block, static_cast<int>(number), false, nullptr))
            return 1;
    }
    return 0;
}

// The blocks that pass, base first, with the extension count and checksum
// of the base made to agree with them.
drm_edid* drop_bad_blocks(drm_edid_block* blocks, u32 count, u32 valid)
{
    // valid counts extensions only, so one more slot is needed for the base block.
    auto* kept = static_cast<drm_edid_block*>(kmalloc((valid + 1) * sizeof(drm_edid_block), ALLOC_KERNEL));
    if (!kept)
        return nullptr;
    u32 copied = 0;
    // The bound on copied keeps the loop inside the valid + 1 slots. The base passed earlier with
    // its header repaired in place, so it passes again and lands in kept[0], which the code below
    // relies on.
    for (u32 i = 0; i < count && copied <= valid; i++) {
        if (drm_edid_check_block(&blocks[i], static_cast<int>(i), false, nullptr))
            kept[copied++] = blocks[i];
    }
    u8 old_count = kept[0].bytes[EDID_EXTENSIONS];
    u8 new_count = static_cast<u8>(copied - 1);
    // Lowering the count by n has to raise the checksum by n to keep the block's sum at 0. Going
    // from 3 extensions to 1, a checksum of 0x10 becomes 0x12.
    kept[0].bytes[EDID_CHECKSUM] = static_cast<u8>(kept[0].bytes[EDID_CHECKSUM] + old_count - new_count);
    kept[0].bytes[EDID_EXTENSIONS] = new_count;
    drm_edid* edid = drm_edid_alloc(kept, copied * sizeof(drm_edid_block));
    kfree(kept);
    return edid;
}

}  // namespace

// Returns a new EDID that the caller releases with drm_edid_free, or null. A read failure on any
// block gives up the whole EDID, while an extension that can be read but stays bad is only
// dropped. The working buffer is freed at out on each path after its allocation.
drm_edid* drm_edid_read_blocks(drm_kms_connector* connector, drm_edid_read_fn read, void* context)
{
    drm_edid* edid = nullptr;
    auto* blocks = static_cast<drm_edid_block*>(kmalloc(sizeof(drm_edid_block), ALLOC_KERNEL));
    if (!blocks)
        return nullptr;

    int tries;
    for (tries = 0; tries < block_read_tries; tries++) {
        if (read(context, blocks[0].bytes, 0, EDID_BLOCK_SIZE))
            goto out;
        if (drm_edid_check_block(&blocks[0], 0, false, &connector->edid_damaged))
            break;
        // A sink that answers with zeros has nothing to give: no retries.
        if (tries == 0 && block_all_zero(blocks[0].bytes)) {
            connector->empty_edid_reads++;
            // Makes the zero answer look like used-up tries, so that the test below reports it and
            // gives up.
            tries = block_read_tries;
            break;
        }
    }
    if (tries == block_read_tries) {
        drm_edid_report_bad(connector, blocks, 1);
        goto out;
    }

    {
        // The count byte goes up to 255, so this ranges from 1 to 256 and must not be held in a
        // u8.
        u32 count = blocks[0].bytes[EDID_EXTENSIONS] + 1u;
        if (count > 1) {
            // A failed krealloc leaves the old buffer allocated, so blocks is replaced only on
            // success and out still frees the right one.
            auto* grown = static_cast<drm_edid_block*>(krealloc(blocks, count * sizeof(drm_edid_block), ALLOC_KERNEL));
            if (!grown)
                goto out;
            blocks = grown;
        }
        // Counts the good extensions without the base; the loop takes one off for each that stayed
        // bad.
        u32 valid = count - 1;
        for (u32 j = 1; j < count; j++) {
            int got = read_good_block(read, context, &blocks[j], j);
            if (got < 0)
                goto out;
            if (got == 0)
                valid--;
        }
        if (valid == count - 1) {
            edid = drm_edid_alloc(blocks, count * sizeof(drm_edid_block));
        } else {
            drm_edid_report_bad(connector, blocks, count);
            edid = drop_bad_blocks(blocks, count, valid);
        }
    }
out:
    kfree(blocks);
    return edid;
}

drm_edid* drm_edid_fetch_for_connector(drm_kms_connector* connector, i2c_bus_adapter* adapter)
{
    if (connector->force == DRM_FORCE_OFF)
        return nullptr;
    // Only an unspecified connector is probed; one forced on goes straight to the read. Both early
    // returns leave the connector's EDID blob as it was, whereas a failed read passes null on to
    // drm_connector_set_edid_blob.
    if (connector->force == DRM_FORCE_UNSPECIFIED && !drm_ddc_probe(adapter))
        return nullptr;
    drm_edid* edid = drm_edid_read_blocks(connector, ddc_read, adapter);
    drm_connector_set_edid_blob(connector, edid);
    return edid;
}

drm_edid* drm_edid_fetch_checked_pci(drm_kms_connector* connector, i2c_bus_adapter* adapter)
{
    // One flag serves all connectors and devices, so only the first refusal warns. Later ones
    // still return null.
    static bool warned;
    drm_dev* dev = connector->dev;
    if (dev->dev->bus != &pci_bus_type) {
        if (!warned) {
            warned = true;
            zuv_warn(VMOD_FILE_LABEL, warn_line_not_pci, taint_warn, "%s %s: drm_WARN_ON_ONCE(%s)\n",
                     device_driver_label(dev->dev), device_name(dev->dev),
                     "!((dev->dev)->bus == &pci_bus_type)");
        }
        return nullptr;
    }
    return drm_edid_fetch_for_connector(connector, adapter);
}

int drm_edid_override_add_modes(drm_kms_connector*)
{
    // No override EDID source exists on this host.
    return 0;
}

// ---------------------------------------------------------------------------
// Quirks.

namespace {

// vendor holds three letters and a terminator, and the lookup compares only the letters.
struct edid_quirk {
    char vendor[4];
    int product;
    u32 quirks;
};

constexpr u32 q60 = EDID_QUIRK_PREFER_LARGE_60;
constexpr u32 q6bpc = EDID_QUIRK_FORCE_6BPC;
constexpr u32 qnd = EDID_QUIRK_NON_DESKTOP;

// First match wins.
constexpr edid_quirk edid_quirks[] = {
    {"ACR", 44358, q60},
    {"API", 30210, q60},
    {"AEO", 0, q6bpc},
    {"BOE", 1931, q6bpc},
    {"CPT", 6111, q6bpc},
    {"SDC", 13906, q6bpc},
    {"BOE", 1905, q6bpc},
    {"MAX", 1516, q60},
    {"MAX", 1918, q60},
    {"EPI", 59264, EDID_QUIRK_CLOCK_TOO_HIGH},
    {"EPI", 8232, q60},
    {"FCM", 13600, EDID_QUIRK_PREFER_LARGE_75 | EDID_QUIRK_SIZE_IN_CM},
    {"LGD", 764, EDID_QUIRK_FORCE_10BPC},
    {"LPL", 0, EDID_QUIRK_USE_MAXIMUM_SIZE},
    {"LPL", 10752, EDID_QUIRK_USE_MAXIMUM_SIZE},
    {"SAM", 541, EDID_QUIRK_SYNC_POSITIVE},
    {"SAM", 596, q60},
    {"SAM", 638, q60},
    {"SNY", 9537, EDID_QUIRK_FORCE_12BPC},
    {"VSC", 5020, EDID_QUIRK_FORCE_REDUCED_BLANKING},
    {"MED", 1976, EDID_QUIRK_PREFER_LARGE_75},
    {"SDC", 18514, q6bpc},
    {"SEC", 53299, EDID_QUIRK_FORCE_8BPC},
    {"ETR", 13896, EDID_QUIRK_FORCE_8BPC},
    // Head-mounted displays.
    {"VLV", 37288, qnd},
    {"VLV", 37296, qnd},
    {"VLV", 37297, qnd},
    {"VLV", 37298, qnd},
    {"VLV", 37299, qnd},
    {"VLV", 37300, qnd},
    {"VLV", 37301, qnd},
    {"VLV", 37302, qnd},
    {"VLV", 37303, qnd},
    {"VLV", 37304, qnd},
    {"VLV", 37305, qnd},
    {"VLV", 37306, qnd},
    {"VLV", 37307, qnd},
    {"VLV", 37308, qnd},
    {"VLV", 37309, qnd},
    {"VLV", 37310, qnd},
    {"VLV", 37311, qnd},
    {"HVR", 43521, qnd},
    {"HVR", 43522, qnd},
    {"OVR", 1, qnd},
    {"OVR", 3, qnd},
    {"OVR", 4, qnd},
    {"OVR", 18, qnd},
    {"ACR", 32718, qnd},
    {"HPN", 13589, qnd},
    {"LEN", 1032, qnd},
    {"LEN", 47104, qnd},
    {"FUJ", 6512, qnd},
    {"DEL", 32718, qnd},
    {"SEC", 5194, qnd},
    {"AUS", 49410, qnd},
    {"SNY", 1796, qnd},
    {"SEN", 4121, qnd},
    {"SVR", 4121, qnd},
};
// Adding or removing a table entry means changing this count too.
static_assert(sizeof(edid_quirks) / sizeof(edid_quirks[0]) == 58);

}  // namespace

u32 drm_edid_quirks_of(const drm_edid* edid)
{
    const u8* b = edid->blocks[0].bytes;
    // Three 5-bit letters are packed into bytes 8 and 9, high bits first, with 1 standing for A.
    // Bytes 0x10 0xac give 4, 5 and 12, which is "DEL".
    const char vendor[3] = {
        static_cast<char>(((b[8] >> 2) & 0x1f) + 0x40),
        static_cast<char>((((b[8] & 3) << 3) | (b[9] >> 5)) + 0x40),
        static_cast<char>((b[9] & 0x1f) + 0x40),
    };
    // The product code is stored low byte first: 0xce 0x7f is 0x7fce, or 32718.
    const int product = b[10] | b[11] << 8;
    for (const edid_quirk& q : edid_quirks) {
        // Product 0 in the table is matched literally; it is not a wildcard for the vendor.
        if (q.product == product && memcmp(q.vendor, vendor, 3) == 0)
            return q.quirks;
    }
    return 0;
}

}  // namespace vmod
