// Display modes: allocation and copies, names and refresh rates, CRTC
// timings, comparison and validation, mode lists (prune, sort, merge), CVT
// and GTF timings, the DMT table, command-line mode strings and the user
// record.
#include "drm_mode_key_index.h"

#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_edid.h>
#include <drm/drm_modes.h>
#include <drm/drm_print.h>
#include <vantu/bitops.h>
#include <vantu/ctype.h>
#include <vantu/errno.h>
#include <vantu/sort.h>
#include <vantu/math64.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Lines the warnings of this file report.
constexpr int warn_line_probed_unlocked = 110;
constexpr int warn_line_status_range = 1241;
constexpr int warn_line_merge_unlocked = 1341;
constexpr int warn_line_aspect = 1934;

// The 3D layout is a number held in a bit field, not a set of single bits, so drm_mode_check
// compares it with this highest layout.
constexpr u32 DRM_MODE_FLAG_3D_MAX = DRM_MODE_FLAG_3D_SIDE_BY_SIDE_HALF;

// Only for links embedded in a mode; the list head itself sits in no mode, so loops must stop
// before it.
drm_kms_mode* modes_mode_of(list_head* link) { return container_of(link, &drm_kms_mode::head); }
const drm_kms_mode* modes_mode_of(const list_head* link) { return container_of(link, &drm_kms_mode::head); }

bool interlaced(const drm_kms_mode* mode) { return mode->flags & DRM_MODE_FLAG_INTERLACE; }

}  // namespace

// ---------------------------------------------------------------------------
// Allocation and copies.

drm_kms_mode* drm_mode_alloc(drm_dev*)
{
    // The zeroing matters: builders set only some fields, and the zero left in status is MODE_OK.
    return static_cast<drm_kms_mode*>(kzalloc(sizeof(drm_kms_mode), ALLOC_KERNEL));
}

// The mode must be off every list first, since nothing is unlinked here.
void drm_mode_free(drm_dev*, drm_kms_mode* mode) { kfree(mode); }

void drm_mode_copy_keep_head(drm_kms_mode* dst, const drm_kms_mode* src)
{
    // The assignment below would overwrite dst's links with src's; saving them keeps dst in its
    // own list and at its own place there.
    list_head head = dst->head;
    *dst = *src;
    dst->head = head;
}

drm_kms_mode* drm_mode_duplicate(drm_dev*, const drm_kms_mode* mode)
{
    // Every byte is copied, padding included: no need to clear first.
    auto* copy = static_cast<drm_kms_mode*>(kmalloc(sizeof(drm_kms_mode), ALLOC_KERNEL));
    // A null result is passed on; the callers here skip the mode or return null themselves.
    if (!copy)
        return nullptr;
    memcpy(copy, mode, sizeof(drm_kms_mode));
    // The copied links point into the source's list, or nowhere for a table row, so the copy
    // starts as a list of its own.
    list_init(&copy->head);
    return copy;
}

// Hands the mode to the connector: drm_connector_merge_probed_modes later moves it to the mode
// list or frees it. The caller should hold mode_config.mutex; without it there is a warning, and
// the mode is added all the same.
void drm_connector_add_probed_mode(drm_kms_connector* connector, drm_kms_mode* mode)
{
    if (!mutex_is_locked(&connector->dev->mode_config.mutex))
        zuv_warn(VMOD_FILE_LABEL, warn_line_probed_unlocked, taint_warn, nullptr);
    list_add_tail(&mode->head, &connector->probed_modes);
}

// ---------------------------------------------------------------------------
// Names, refresh and CRTC timings.

namespace {

// The decimal digits of v at out; their count.
u32 put_decimal(char* out, u32 v)
{
    // Ten digits are enough for the largest u32, 4294967295.
    char digits[10];
    u32 n = 0;
    // The digits come out lowest first and are reversed below. Testing at the end lets 0 still
    // produce one digit.
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    for (u32 i = 0; i < n; i++)
        out[i] = digits[n - 1 - i];
    return n;
}

}  // namespace

// "WxH" or "WxHi": written directly, as every parsed mode gets one.
void drm_mode_make_name(drm_kms_mode* mode)
{
    static_assert(sizeof(mode->name) >= 5 + 1 + 5 + 1 + 1, "two 16-bit numbers, the x, the i and the end");
    char* at = mode->name;
    at += put_decimal(at, mode->hdisplay);
    *at++ = 'x';
    at += put_decimal(at, mode->vdisplay);
    if (interlaced(mode))
        *at++ = 'i';
    *at = '\0';
}

// Refresh in whole hertz, rounded to nearest: 25175 kHz over 800 x 525 is 59.94 and gives 60. An
// interlaced mode reports fields, not frames: 44900 kHz over 1264 x 817 gives 87. dmt_facts_of
// repeats this sum at compile time, so the two must change together.
int drm_mode_refresh_hz(const drm_kms_mode* mode)
{
    // Unfilled totals would divide by zero below.
    if (mode->htotal == 0 || mode->vtotal == 0)
        return 0;
    // In 64 bits, because a clock above 4294967 kHz times 1000 no longer fits in 32.
    u64 num = static_cast<u64>(static_cast<u32>(mode->clock)) * 1000;
    u64 den = static_cast<u64>(mode->htotal) * mode->vtotal;
    if (interlaced(mode))
        num *= 2;
    if (mode->flags & DRM_MODE_FLAG_DBLSCAN)
        den *= 2;
    // Both 0 and 1 mean that lines aren't repeated.
    if (mode->vscan > 1)
        den *= mode->vscan;
    return static_cast<int>(u64_div(num + den / 2, den));
}

void drm_mode_log_modeline(const drm_kms_mode* mode)
{
    drm_debug_print(DRM_DBG_CAT_KMS, "Modeline \"%s\": %d %d %d %d %d %d %d %d %d %d 0x%x 0x%x\n", mode->name,
                    drm_mode_refresh_hz(mode), mode->clock, mode->hdisplay, mode->hsync_start, mode->hsync_end,
                    mode->htotal, mode->vdisplay, mode->vsync_start, mode->vsync_end, mode->vtotal, mode->type,
                    mode->flags);
}

// Derives the crtc_ fields from the mode's plain timings, which stay as they are. It starts from
// those afresh, so a second call with other adjust bits replaces the first result instead of
// adding to it. A null mode is ignored.
void drm_mode_compute_crtc_timings(drm_kms_mode* p, u32 adjust)
{
    if (!p)
        return;
    p->crtc_clock = p->clock;
    p->crtc_hdisplay = p->hdisplay;
    p->crtc_hsync_start = p->hsync_start;
    p->crtc_hsync_end = p->hsync_end;
    p->crtc_htotal = p->htotal;
    p->crtc_hskew = p->hskew;
    p->crtc_vdisplay = p->vdisplay;
    p->crtc_vsync_start = p->vsync_start;
    p->crtc_vsync_end = p->vsync_end;
    p->crtc_vtotal = p->vtotal;

    // Each vertical adjustment has to reach all four values alike, or display, sync and total
    // would no longer fit together.
    u16* vertical[] = {&p->crtc_vdisplay, &p->crtc_vsync_start, &p->crtc_vsync_end, &p->crtc_vtotal};
    // Gives the timings of one field. The division rounds down: 1080 lines of 1125 become 540 of
    // 562.
    if (interlaced(p) && (adjust & CRTC_INTERLACE_HALVE_V)) {
        for (u16* v : vertical)
            *v = static_cast<u16>(*v / 2);
    }
    if (!(adjust & CRTC_NO_DBLSCAN) && (p->flags & DRM_MODE_FLAG_DBLSCAN)) {
        for (u16* v : vertical)
            *v = static_cast<u16>(*v * 2);
    }
    // Multiplies on top of any doubling above, so a double-scanned mode with a vscan of 3 has six
    // times the lines.
    if (!(adjust & CRTC_NO_VSCAN) && p->vscan > 1) {
        for (u16* v : vertical)
            *v = static_cast<u16>(*v * p->vscan);
    }
    if ((adjust & CRTC_STEREO_DOUBLE) && (p->flags & DRM_MODE_FLAG_3D_MASK) == DRM_MODE_FLAG_3D_FRAME_PACKING) {
        // Both eyes' frames go out as one frame of twice the lines.
        u16 vtotal = p->crtc_vtotal;
        p->crtc_clock *= 2;
        p->crtc_vdisplay = static_cast<u16>(p->crtc_vdisplay + vtotal);
        p->crtc_vsync_start = static_cast<u16>(p->crtc_vsync_start + vtotal);
        p->crtc_vsync_end = static_cast<u16>(p->crtc_vsync_end + vtotal);
        p->crtc_vtotal = static_cast<u16>(vtotal * 2);
    }
    // Blanking runs from the earlier of display end and sync start to the later of sync end and
    // total, so it covers the sync pulse even when that lies outside the usual range. This must
    // follow the adjustments above, as it uses their results.
    p->crtc_vblank_start = p->crtc_vsync_start < p->crtc_vdisplay ? p->crtc_vsync_start : p->crtc_vdisplay;
    p->crtc_vblank_end = p->crtc_vsync_end > p->crtc_vtotal ? p->crtc_vsync_end : p->crtc_vtotal;
    p->crtc_hblank_start = p->crtc_hsync_start < p->crtc_hdisplay ? p->crtc_hsync_start : p->crtc_hdisplay;
    p->crtc_hblank_end = p->crtc_hsync_end > p->crtc_htotal ? p->crtc_hsync_end : p->crtc_htotal;
}

// The size of the picture to be scanned out, worked out on a copy so that the mode keeps its crtc_
// fields. Repeated lines don't count, but both eyes of a frame-packed mode do: 1920x1080 with a
// total of 1125 gives 1920x2205. Interlaced modes keep the full frame height.
void drm_mode_active_size(const drm_kms_mode* mode, int* width, int* height)
{
    drm_kms_mode adjusted = *mode;
    drm_mode_compute_crtc_timings(&adjusted, CRTC_STEREO_DOUBLE | CRTC_NO_DBLSCAN | CRTC_NO_VSCAN);
    *width = adjusted.crtc_hdisplay;
    *height = adjusted.crtc_vdisplay;
}

// ---------------------------------------------------------------------------
// Comparison.

namespace {

// Looks at the plain timings only; the crtc_ fields depend on the last adjust bits used and say
// nothing about which mode it is.
bool timings_equal(const drm_kms_mode* a, const drm_kms_mode* b)
{
    return a->hdisplay == b->hdisplay && a->hsync_start == b->hsync_start && a->hsync_end == b->hsync_end &&
           a->htotal == b->htotal && a->hskew == b->hskew && a->vdisplay == b->vdisplay &&
           a->vsync_start == b->vsync_start && a->vsync_end == b->vsync_end && a->vtotal == b->vtotal &&
           a->vscan == b->vscan;
}

// Clocks that give the same pixel period in picoseconds are the same clock.
bool clocks_equal(const drm_kms_mode* a, const drm_kms_mode* b)
{
    // The clock is in kHz, so 1000000000 / clock is the period in picoseconds. 148500 and 148480
    // both give 6734 and are equal, while 148352 gives 6740 and differs. A zero clock can't be
    // divided by, so it equals only another zero.
    if (a->clock && b->clock)
        return 1000000000 / a->clock == 1000000000 / b->clock;
    return a->clock == b->clock;
}

}  // namespace

// Each criteria bit switches on one test and all chosen tests must pass; with no bits, two modes
// are always equal. Two null pointers are equal, while one null differs from every mode.
bool drm_mode_equal_by_flags(const drm_kms_mode* a, const drm_kms_mode* b, u32 criteria)
{
    if (!a && !b)
        return true;
    if (!a || !b)
        return false;
    if ((criteria & DRM_MODE_MATCH_TIMINGS) && !timings_equal(a, b))
        return false;
    if ((criteria & DRM_MODE_MATCH_CLOCK) && !clocks_equal(a, b))
        return false;
    // The 3D bits are masked out here because DRM_MODE_MATCH_3D_FLAGS tests them by itself; that
    // lets a caller ignore stereo alone.
    if ((criteria & DRM_MODE_MATCH_FLAGS) && (a->flags & ~DRM_MODE_FLAG_3D_MASK) != (b->flags & ~DRM_MODE_FLAG_3D_MASK))
        return false;
    if ((criteria & DRM_MODE_MATCH_3D_FLAGS) && (a->flags & DRM_MODE_FLAG_3D_MASK) != (b->flags & DRM_MODE_FLAG_3D_MASK))
        return false;
    if ((criteria & DRM_MODE_MATCH_ASPECT_RATIO) && a->picture_aspect != b->picture_aspect)
        return false;
    return true;
}

// Name, type and status are not compared, so the same mode found by different sources still
// matches. Merging probed modes depends on that.
bool drm_mode_identical(const drm_kms_mode* a, const drm_kms_mode* b)
{
    return drm_mode_equal_by_flags(a, b,
                                   DRM_MODE_MATCH_TIMINGS | DRM_MODE_MATCH_CLOCK | DRM_MODE_MATCH_FLAGS |
                                       DRM_MODE_MATCH_3D_FLAGS | DRM_MODE_MATCH_ASPECT_RATIO);
}

// Ignores the aspect ratio as well as the clock.
bool drm_mode_same_no_clock(const drm_kms_mode* a, const drm_kms_mode* b)
{
    return drm_mode_equal_by_flags(a, b, DRM_MODE_MATCH_TIMINGS | DRM_MODE_MATCH_FLAGS | DRM_MODE_MATCH_3D_FLAGS);
}

// Also lets a stereo layout match its plain counterpart.
bool drm_mode_same_no_clock_no_stereo(const drm_kms_mode* a, const drm_kms_mode* b)
{
    return drm_mode_equal_by_flags(a, b, DRM_MODE_MATCH_TIMINGS | DRM_MODE_MATCH_FLAGS);
}

// Tests for the fixed blanking that drm_mode_make_cvt writes when reduced: 160 pixels of blanking,
// sync from 48 to 80 pixels after the picture, and 3 lines before vertical sync. A mode of 1280,
// 1328, 1360, 1440 with vertical sync at 771 for 768 lines passes. dmt_facts_of holds the same
// test and must change with it.
bool drm_mode_is_reduced_shape(const drm_kms_mode* mode)
{
    return mode->htotal - mode->hdisplay == 160 && mode->hsync_end - mode->hdisplay == 80 &&
           mode->hsync_end - mode->hsync_start == 32 && mode->vsync_start - mode->vdisplay == 3;
}

// ---------------------------------------------------------------------------
// Validation.

drm_mode_status drm_mode_check(drm_dev* dev, const drm_kms_mode* mode)
{
    // The first failing check decides the status. Bits go first, then the clock, then the
    // geometry.
    if (mode->type & ~DRM_MODE_TYPE_ALL)
        return MODE_BAD;
    if (mode->flags & ~DRM_MODE_FLAG_ALL)
        return MODE_BAD;
    // The masked field is compared as a number, which works because the layouts are numbered
    // upwards within it.
    if ((mode->flags & DRM_MODE_FLAG_3D_MASK) > DRM_MODE_FLAG_3D_MAX)
        return MODE_BAD;
    if (mode->clock == 0)
        return MODE_CLOCK_LOW;
    if (mode->hdisplay == 0 || mode->hsync_start < mode->hdisplay || mode->hsync_end < mode->hsync_start ||
        mode->htotal < mode->hsync_end)
        return MODE_H_ILLEGAL;
    if (mode->vdisplay == 0 || mode->vsync_start < mode->vdisplay || mode->vsync_end < mode->vsync_start ||
        mode->vtotal < mode->vsync_end)
        return MODE_V_ILLEGAL;
    // The driver's own check comes last, so it sees only modes whose clock isn't zero and whose
    // edges are in order. A null dev limits the check to the general rules.
    if (dev && dev->mode_config.funcs && dev->mode_config.funcs->mode_valid)
        return dev->mode_config.funcs->mode_valid(dev, mode);
    return MODE_OK;
}

// A limit of zero or less means that side has no limit. If both sides are too large, the width is
// the one reported.
drm_mode_status drm_mode_check_size(const drm_kms_mode* mode, int max_width, int max_height)
{
    if (max_width > 0 && mode->hdisplay > max_width)
        return MODE_VIRTUAL_X;
    if (max_height > 0 && mode->vdisplay > max_height)
        return MODE_VIRTUAL_Y;
    return MODE_OK;
}

namespace {

// The bitmaps have one bit for each CEA mode number: number 97 is bit 1 of word 3. A number of 0
// means that the mode isn't a CEA one, so it is in no bitmap.
bool vic_in(const u32* bitmap, const drm_kms_mode* mode)
{
    u8 vic = drm_mode_cea_vic_of(mode);
    return vic && (bitmap[vic / 32] >> (vic % 32) & 1);
}

}  // namespace

bool drm_mode_ycbcr420_only(const drm_kms_display_info* info, const drm_kms_mode* mode)
{
    return vic_in(info->ycbcr420_only, mode);
}

bool drm_mode_ycbcr420_also(const drm_kms_display_info* info, const drm_kms_mode* mode)
{
    return vic_in(info->ycbcr420_also, mode);
}

bool drm_mode_ycbcr420_any(const drm_kms_display_info* info, const drm_kms_mode* mode)
{
    return drm_mode_ycbcr420_only(info, mode) || drm_mode_ycbcr420_also(info, mode);
}

// Refuses a mode only if the display takes it solely as YCbCr 4:2:0 and the connector can't send
// that. Modes in the other bitmap pass, because the display accepts them in a different format
// too.
drm_mode_status drm_mode_check_ycbcr420(const drm_kms_mode* mode, const drm_kms_connector* connector)
{
    if (!connector->ycbcr_420_allowed && drm_mode_ycbcr420_only(&connector->display_info, mode))
        return MODE_NO_420;
    return MODE_OK;
}

namespace {

// By status + 3.
constexpr const char* mode_status_names[] = {
    "STALE", "BAD", "ERROR", "OK", "HSYNC", "VSYNC", "H_ILLEGAL", "V_ILLEGAL", "BAD_WIDTH", "NOMODE",
    "NO_INTERLACE", "NO_DBLESCAN", "NO_VSCAN", "MEM", "VIRTUAL_X", "VIRTUAL_Y", "MEM_VIRT", "NOCLOCK",
    "CLOCK_HIGH", "CLOCK_LOW", "CLOCK_RANGE", "BAD_HVALUE", "BAD_VVALUE", "BAD_VSCAN", "HSYNC_NARROW",
    "HSYNC_WIDE", "HBLANK_NARROW", "HBLANK_WIDE", "VSYNC_NARROW", "VSYNC_WIDE", "VBLANK_NARROW", "VBLANK_WIDE",
    "PANEL", "INTERLACE_WIDTH", "ONE_WIDTH", "ONE_HEIGHT", "ONE_SIZE", "NO_REDUCED", "NO_STEREO", "NO_420",
};
// Catches a missing or surplus name but not two swapped ones, so a new status needs its name at
// the matching place.
static_assert(sizeof(mode_status_names) / sizeof(mode_status_names[0]) == MODE_NO_420 - MODE_STALE + 1);

}  // namespace

// Takes an int so that values outside the enum can be caught. They warn and give an empty string,
// so the result can be printed without a null test.
const char* drm_mode_status_text(int status)
{
    if (status < MODE_STALE || status > MODE_NO_420) {
        zuv_warn(VMOD_FILE_LABEL, warn_line_status_range, taint_warn, nullptr);
        return "";
    }
    return mode_status_names[status - MODE_STALE];
}

// ---------------------------------------------------------------------------
// Mode lists.

void drm_mode_list_prune(drm_dev* dev, list_head* list, bool verbose)
{
    list_head* pos;
    list_head* next;
    // The next link is fetched in advance, because the body may free the current mode.
    list_for_each_safe(pos, next, list)
    {
        drm_kms_mode* mode = modes_mode_of(pos);
        // Everything but MODE_OK goes, including modes still marked MODE_STALE because the latest
        // probe didn't find them again.
        if (mode->status == MODE_OK)
            continue;
        list_del(&mode->head);
        if (verbose) {
            // Logged after unlinking but before the free, as the messages read the mode's name and
            // status.
            drm_mode_log_modeline(mode);
            drm_device_debug(dev, DRM_DBG_CAT_KMS, "Not using %s mode: %s\n", mode->name,
                             drm_mode_status_text(mode->status));
        }
        drm_mode_free(dev, mode);
    }
}

// Compares b with a, so the sort is descending: a positive result puts b first. Preferred modes
// lead, then the larger area, the higher refresh and the higher clock. A preferred 1280x720
// therefore comes before a 1920x1080 that isn't preferred.
int drm_mode_sort_order(void*, const list_head* link_a, const list_head* link_b)
{
    const drm_kms_mode* a = modes_mode_of(link_a);
    const drm_kms_mode* b = modes_mode_of(link_b);
    int diff = ((b->type & DRM_MODE_TYPE_PREFERRED) != 0) - ((a->type & DRM_MODE_TYPE_PREFERRED) != 0);
    if (diff)
        return diff;
    // Areas of 16-bit sides overflow an int.
    s64 area = static_cast<s64>(b->hdisplay) * b->vdisplay - static_cast<s64>(a->hdisplay) * a->vdisplay;
    if (area)
        return area > 0 ? 1 : -1;
    diff = drm_mode_refresh_hz(b) - drm_mode_refresh_hz(a);
    if (diff)
        return diff;
    // Two comparisons instead of a subtraction, whose result could overflow an int.
    return (b->clock > a->clock) - (b->clock < a->clock);
}

void drm_mode_list_sort(list_head* list) { list_merge_sort(nullptr, list, drm_mode_sort_order); }

// Empties probed_modes into modes. A mode with no equal there is moved over; one that has an equal
// is folded into it and freed, so pointers to probed modes may be dangling afterwards. The caller
// should hold mode_config.mutex.
void drm_connector_merge_probed_modes(drm_kms_connector* connector)
{
    drm_dev* dev = connector->dev;
    if (!mutex_is_locked(&dev->mode_config.mutex))
        zuv_warn(VMOD_FILE_LABEL, warn_line_merge_unlocked, taint_warn, nullptr);

    list_head* pos;
    list_head* next;
    list_for_each_safe(pos, next, &connector->probed_modes)
    {
        drm_kms_mode* probed = modes_mode_of(pos);
        drm_kms_mode* kept = nullptr;
        // Modes moved over earlier in this loop are searched as well, so duplicates within the
        // probed list also end up as one.
        for (list_head* k = connector->modes.next; k != &connector->modes; k = k->next) {
            if (drm_mode_identical(probed, modes_mode_of(k))) {
                kept = modes_mode_of(k);
                break;
            }
        }
        if (!kept) {
            // The mode itself changes lists, without a copy, so it has to leave the old list
            // before joining the new one.
            list_unlink(&probed->head);
            list_add_tail(&probed->head, &connector->modes);
            continue;
        }
        // A stale entry was only waiting to be found again: it takes over everything from the
        // probed mode, status and type included, but keeps its address and its place in the list.
        if (kept->status == MODE_STALE) {
            drm_mode_copy_keep_head(kept, probed);
        } else if (!(kept->type & DRM_MODE_TYPE_PREFERRED) && (probed->type & DRM_MODE_TYPE_PREFERRED)) {
            // The probed mode is the preferred one, so its details win. The types are joined
            // first, since the copy would otherwise wipe out the bits the kept mode had.
            probed->type |= kept->type;
            drm_mode_copy_keep_head(kept, probed);
        } else {
            // The kept details stay, and only the type bits of the other source are added.
            kept->type |= probed->type;
        }
        list_del(&probed->head);
        drm_mode_free(dev, probed);
    }
}

// ---------------------------------------------------------------------------
// Generated timings. Intermediate values are 64-bit: sizes and rates come
// from EDID data and command lines, and their products overflow 32 bits.

namespace {

// 64-bit quotients go through the runtime's division (the i386 object has
// none of its own). Steps that round to a power of two use masks: the
// values they see are not negative.
s64 div64(s64 a, s64 b) { return s64_div(a, b); }

// Vertical sync width by the aspect of the requested size; each ratio is
// tested only where it divides exactly.
s64 cvt_vsync_lines(s64 width, s64 height)
{
    // 1920x1080 fails here, since 1080 x 4 isn't 1920 x 3, but passes the next test with 17280 on
    // both sides and gets 5 lines. A shape that fits none of the ratios, such as 1366x768, gets
    // 10.
    if (height % 3 == 0 && height * 4 == width * 3)
        return 4;
    if (height % 9 == 0 && height * 16 == width * 9)
        return 5;
    if (height % 10 == 0 && height * 16 == width * 10)
        return 6;
    if ((height % 4 == 0 && height * 5 == width * 4) || (height % 9 == 0 && height * 15 == width * 9))
        return 7;
    return 10;
}

// Timings as the generators work them out, before they are narrowed to the field sizes of a mode.
// The clock is in kHz.
struct mode_timings {
    s64 clock;
    s64 hdisplay, hsync_start, hsync_end, htotal;
    s64 vdisplay, vsync_start, vsync_end, vtotal;
    u32 flags;
};

drm_kms_mode* mode_from_timings(drm_dev* dev, const mode_timings& t)
{
    // Starts zeroed, so type, status, vscan and the crtc_ fields stay 0. Callers that need the
    // crtc_ fields compute them afterwards.
    drm_kms_mode* mode = drm_mode_alloc(dev);
    if (!mode)
        return nullptr;
    mode->clock = static_cast<int>(t.clock);
    mode->hdisplay = static_cast<u16>(t.hdisplay);
    mode->hsync_start = static_cast<u16>(t.hsync_start);
    mode->hsync_end = static_cast<u16>(t.hsync_end);
    mode->htotal = static_cast<u16>(t.htotal);
    mode->vdisplay = static_cast<u16>(t.vdisplay);
    mode->vsync_start = static_cast<u16>(t.vsync_start);
    mode->vsync_end = static_cast<u16>(t.vsync_end);
    mode->vtotal = static_cast<u16>(t.vtotal);
    mode->flags = t.flags;
    // Comes last, because the name is made from the sizes and the interlace flag.
    drm_mode_make_name(mode);
    return mode;
}

}  // namespace

// Works from the line period. For 1920x1080 at 60, not reduced, hperiod is 14881, which gives 37
// lines of sync and back porch and a vtotal of 1120. The blanking is 656 pixels for an htotal of
// 2576, sync runs from 2048 to 2248, and the clock is 173000 kHz. Returns null for a zero size,
// when no line time is left or when allocation fails.
drm_kms_mode* drm_mode_make_cvt(drm_dev* dev, int width, int height, int refresh, bool reduced, bool interlace,
                                bool margins)
{
    if (!width || !height)
        return nullptr;
    // A refresh of 0 asks for the default.
    if (!refresh)
        refresh = 60;
    // The refresh counts frames, and an interlaced frame is sent as two fields.
    const s64 field_rate = static_cast<s64>(refresh) * (interlace ? 2 : 1);
    const s64 half_line = interlace ? 1 : 0;

    // The width is rounded down to a multiple of 8, so 1366 becomes 1360.
    const s64 hrnd = width - width % 8;
    // A margin is 1.8 percent for each side, rounded down to 8 pixels: 34 becomes 32 for a width
    // of 1920.
    const s64 hmargin = margins ? div64(hrnd * 18, 1000) & ~7LL : 0;
    // Lines of one field from here on, as the line period is worked out per field.
    const s64 vrnd = interlace ? height / 2 : height;
    const s64 vmargin = margins ? div64(vrnd * 18, 1000) : 0;
    const s64 vsync = cvt_vsync_lines(width, height);

    mode_timings t = {};
    t.hdisplay = hrnd + 2 * hmargin;
    t.vdisplay = height + 2 * vmargin;
    s64 hperiod;  // line period in ns x 1000
    if (!reduced) {
        // Everything is counted in half lines so that the extra half line of an interlaced field
        // stays a whole number; the dividend below is doubled to match.
        s64 den = ((vrnd + 2 * vmargin + 3) * 2 + half_line) * field_rate;
        if (den <= 0)
            return nullptr;
        // 550 microseconds of each field are set aside for vertical sync and back porch, and the
        // rest is shared among the other lines.
        hperiod = div64((1000LL * 1000000 - 550LL * 1000 * field_rate) * 2, den);
        // A refresh so high that no time is left for a line.
        if (hperiod <= 0)
            return nullptr;
        s64 lines = div64(550LL * 1000, hperiod) + 1;
        // However short those 550 microseconds are in lines, the sync pulse and at least 3 lines
        // of back porch must fit.
        if (lines < vsync + 3)
            lines = vsync + 3;
        t.vtotal = vrnd + 2 * vmargin + lines + 3;
        // The share of blanking in a line, in thousandths of a percent. It lies between 20000 and
        // 30000, so the divisor below can't reach zero. At 14881 it is 25536.
        s64 duty = 30 * 1000 - div64(300 * hperiod, 1000);
        if (duty < 20 * 1000)
            duty = 20 * 1000;
        // Solves for the blanking that makes up this share of the whole line, not of the picture,
        // then rounds down to 16 pixels so that its half is a multiple of 8.
        s64 hblank = div64(t.hdisplay * duty, 100 * 1000 - duty) & ~15LL;
        t.htotal = t.hdisplay + hblank;
        t.hsync_end = t.hdisplay + (hblank >> 1);
        // Sync ends in the middle of the blanking and takes about 8 percent of the line. Its start
        // is then moved to the next multiple of 8: 2042 becomes 2048.
        t.hsync_start = t.hsync_end - div64(t.htotal * 8, 100);
        t.hsync_start = (t.hsync_start & ~7LL) + 8;
        t.flags = DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_PVSYNC;
    } else {
        s64 den = (vrnd + 2 * vmargin) * field_rate;
        if (den <= 0)
            return nullptr;
        // Reduced blanking sets aside 460 microseconds per field. 1920x1080 at 60 gives a period
        // of 15006, 31 blank lines and, with the fixed 160 pixels, a clock of 138500 kHz.
        hperiod = div64(1000LL * 1000000 - 460LL * 1000 * field_rate, den);
        if (hperiod <= 0)
            return nullptr;
        s64 lines = div64(460LL * 1000, hperiod) + 1;
        // The least that holds 3 lines before the sync, the sync itself and 6 lines after it.
        if (lines < 3 + vsync + 6)
            lines = 3 + vsync + 6;
        t.vtotal = vrnd + 2 * vmargin + lines;
        t.htotal = t.hdisplay + 160;
        t.hsync_end = t.hdisplay + 80;
        t.hsync_start = t.hsync_end - 32;
        // The polarities are the reverse of the normal formula's, so that a monitor can tell the
        // two apart.
        t.flags = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_NVSYNC;
    }
    t.vsync_start = t.vdisplay + 3;
    t.vsync_end = t.vsync_start + vsync;
    t.clock = div64(t.htotal * 1000 * 1000, hperiod);
    // Rounds down to a step of 250 kHz, so the real refresh can lie slightly below the one asked
    // for: 173106 becomes 173000.
    t.clock = div64(t.clock, 250) * 250;
    if (interlace) {
        // vtotal was counted for one field, while vdisplay already holds the lines of both.
        t.vtotal *= 2;
        t.flags |= DRM_MODE_FLAG_INTERLACE;
    }
    return mode_from_timings(dev, t);
}

// Works from the line rate, with a blanking curve set by m, c2, k and j2; c2 and j2 are twice the
// values they stand for, so halves can be given. 1024x768 at 60 with the default curve gives 47714
// lines a second, a total of 1344 x 795, sync from 1080 to 1184 and a clock of 64127 kHz. Returns
// null when size, refresh or curve leave nothing to work with.
drm_kms_mode* drm_mode_make_gtf_custom(drm_dev* dev, int width, int height, int refresh, bool interlace, bool margins,
                                       int m, int c2, int k, int j2)
{
    if (!width || !height)
        return nullptr;
    // Rounded to the nearest multiple of 8, unlike CVT's rounding down: 1366 becomes 1368, which
    // drm_mode_fix_1366 turns back.
    const s64 hrnd = (static_cast<s64>(width) + 4) & ~7LL;
    const s64 vrnd = interlace ? height / 2 : height;
    const s64 field_rate = static_cast<s64>(refresh) * (interlace ? 2 : 1);
    const s64 half_line = interlace ? 1 : 0;

    const s64 vmargin = margins ? div64(vrnd * 18 + 500, 1000) : 0;
    // What remains of a second once each field has given up 550 microseconds for sync and back
    // porch. From 1818 fields a second nothing is left and the result is null.
    const s64 period_den = div64(1000000 - 550 * field_rate, 500);
    if (period_den <= 0)
        return nullptr;
    // Lines per second; a refresh of 0 leaves nothing to divide by below.
    const s64 hfreq = div64(((vrnd + 2 * vmargin + 1) * 2 + half_line) * 1000 * field_rate, period_den);
    if (hfreq <= 0)
        return nullptr;
    // Those 550 microseconds in whole lines, rounded to nearest: 26 at 47714 lines a second. The 1
    // added below is the line before the sync.
    const s64 vsync_bp = div64(div64(550 * hfreq, 1000) + 500, 1000);
    const s64 field_total = vrnd + 2 * vmargin + vsync_bp + 1;

    const s64 hmargin = margins ? div64(hrnd * 18 + 500, 1000) : 0;
    const s64 active = hrnd + 2 * hmargin;
    // The halving undoes the doubled inputs. The default curve gives ((80 - 40) * 128 / 256 + 40)
    // / 2 = 30, and 300 for m_prime.
    const s64 c_prime = div64(div64((static_cast<s64>(c2) - j2) * k, 256) + j2, 2);
    const s64 m_prime = div64(static_cast<s64>(k) * m, 256);
    // Blanking share in thousandths of a percent; it grows with the line rate. At 47714 lines a
    // second it is 30000 - 6287 = 23713.
    const s64 duty = c_prime * 1000 - div64(m_prime * 1000000, hfreq);
    // Monitor parameters that leave no room for the picture.
    if (duty >= 100000)
        return nullptr;
    s64 hblank = div64(active * duty, 100000 - duty);
    // To the nearest 16 pixels, which keeps the half used for the front porch a multiple of 8: 318
    // becomes 320.
    hblank = div64(hblank + 8, 16) * 16;
    const s64 htotal = active + hblank;
    const s64 hsync = div64(div64(8 * htotal, 100) + 4, 8) * 8;
    // Sync ends in the middle of the blanking, so the front porch is what its width leaves of the
    // first half: 160 - 104 = 56.
    const s64 front_porch = div64(hblank, 2) - hsync;

    mode_timings t = {};
    t.clock = div64(htotal * hfreq, 1000);
    t.hdisplay = hrnd;
    t.hsync_start = hrnd + front_porch;
    t.hsync_end = t.hsync_start + hsync;
    t.htotal = htotal;
    // An interlaced frame shows the lines of both fields, as a CVT one does.
    t.vdisplay = interlace ? height : vrnd;
    t.vsync_start = t.vdisplay + 1;
    t.vsync_end = t.vsync_start + 3;
    t.vtotal = field_total;
    if (interlace) {
        // field_total covers one field, and the mode describes the whole frame.
        t.vtotal *= 2;
        t.flags |= DRM_MODE_FLAG_INTERLACE;
    }
    // The polarities tell the monitor which curve was used: the default one has negative
    // horizontal and positive vertical sync, every other set of parameters the reverse.
    if (m == 600 && c2 == 80 && k == 128 && j2 == 40)
        t.flags |= DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_PVSYNC;
    else
        t.flags |= DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_NVSYNC;
    return mode_from_timings(dev, t);
}

// The default curve; 80 and 40 are the doubled forms of 40 and 20.
drm_kms_mode* drm_mode_make_gtf(drm_dev* dev, int width, int height, int refresh, bool interlace, bool margins)
{
    return drm_mode_make_gtf_custom(dev, width, height, refresh, interlace, margins, 600, 80, 128, 40);
}

// The generated width has to be a multiple of 8, so 1366x768 comes out of GTF as 1368x768. Other
// sizes are left alone.
void drm_mode_fix_1366(drm_kms_mode* mode)
{
    if (mode->hdisplay != 1368 || mode->vdisplay != 768)
        return;
    mode->hdisplay = 1366;
    // Both edges move by one pixel, half of what the width lost, so the sync pulse keeps its
    // length and htotal can stay.
    mode->hsync_start--;
    mode->hsync_end--;
    // The name still says 1368 until it is made again.
    drm_mode_make_name(mode);
}

// ---------------------------------------------------------------------------
// The VESA DMT table.

namespace {

using namespace drm_mode_table_flags;

constexpr drm_kms_mode dmt(int clock, u16 hdisplay, u16 hsync_start, u16 hsync_end, u16 htotal, u16 vdisplay,
                           u16 vsync_start, u16 vsync_end, u16 vtotal, u32 flags)
{
    return drm_mode_table_entry(clock, hdisplay, hsync_start, hsync_end, htotal, vdisplay, vsync_start, vsync_end,
                                vtotal, flags);
}

}  // namespace

// In the order of the standard's identifiers, except that the later
// additions sit beside the sizes they belong with.
constexpr drm_kms_mode drm_dmt_modes[drm_dmt_mode_count] = {
    dmt(31500, 640, 672, 736, 832, 350, 382, 385, 445, ph | nv),  // 0x01 640x350@85
    dmt(31500, 640, 672, 736, 832, 400, 401, 404, 445, nh | pv),  // 0x02 640x400@85
    dmt(35500, 720, 756, 828, 936, 400, 401, 404, 446, nh | pv),  // 0x03 720x400@85
    dmt(25175, 640, 656, 752, 800, 480, 490, 492, 525, nh | nv),  // 0x04 640x480@60
    dmt(31500, 640, 664, 704, 832, 480, 489, 492, 520, nh | nv),  // 0x05 640x480@73
    dmt(31500, 640, 656, 720, 840, 480, 481, 484, 500, nh | nv),  // 0x06 640x480@75
    dmt(36000, 640, 696, 752, 832, 480, 481, 484, 509, nh | nv),  // 0x07 640x480@85
    dmt(36000, 800, 824, 896, 1024, 600, 601, 603, 625, ph | pv),  // 0x08 800x600@56
    dmt(40000, 800, 840, 968, 1056, 600, 601, 605, 628, ph | pv),  // 0x09 800x600@60
    dmt(50000, 800, 856, 976, 1040, 600, 637, 643, 666, ph | pv),  // 0x0a 800x600@72
    dmt(49500, 800, 816, 896, 1056, 600, 601, 604, 625, ph | pv),  // 0x0b 800x600@75
    dmt(56250, 800, 832, 896, 1048, 600, 601, 604, 631, ph | pv),  // 0x0c 800x600@85
    dmt(73250, 800, 848, 880, 960, 600, 603, 607, 636, ph | nv),  // 0x0d 800x600@120RB
    dmt(33750, 848, 864, 976, 1088, 480, 486, 494, 517, ph | pv),  // 0x0e 848x480@60
    dmt(44900, 1024, 1032, 1208, 1264, 768, 768, 776, 817, ph | pv | il),  // 0x0f 1024x768i@87
    dmt(65000, 1024, 1048, 1184, 1344, 768, 771, 777, 806, nh | nv),  // 0x10 1024x768@60
    dmt(75000, 1024, 1048, 1184, 1328, 768, 771, 777, 806, nh | nv),  // 0x11 1024x768@70
    dmt(78750, 1024, 1040, 1136, 1312, 768, 769, 772, 800, ph | pv),  // 0x12 1024x768@75
    dmt(94500, 1024, 1072, 1168, 1376, 768, 769, 772, 808, ph | pv),  // 0x13 1024x768@85
    dmt(115500, 1024, 1072, 1104, 1184, 768, 771, 775, 813, ph | nv),  // 0x14 1024x768@120RB
    dmt(108000, 1152, 1216, 1344, 1600, 864, 865, 868, 900, ph | pv),  // 0x15 1152x864@75
    dmt(74250, 1280, 1390, 1430, 1650, 720, 725, 730, 750, ph | pv),  // 0x55 1280x720@60
    dmt(68250, 1280, 1328, 1360, 1440, 768, 771, 778, 790, ph | nv),  // 0x16 1280x768@60RB
    dmt(79500, 1280, 1344, 1472, 1664, 768, 771, 778, 798, nh | pv),  // 0x17 1280x768@60
    dmt(102250, 1280, 1360, 1488, 1696, 768, 771, 778, 805, nh | pv),  // 0x18 1280x768@75
    dmt(117500, 1280, 1360, 1496, 1712, 768, 771, 778, 809, nh | pv),  // 0x19 1280x768@85
    dmt(140250, 1280, 1328, 1360, 1440, 768, 771, 778, 813, ph | nv),  // 0x1a 1280x768@120RB
    dmt(71000, 1280, 1328, 1360, 1440, 800, 803, 809, 823, ph | nv),  // 0x1b 1280x800@60RB
    dmt(83500, 1280, 1352, 1480, 1680, 800, 803, 809, 831, nh | pv),  // 0x1c 1280x800@60
    dmt(106500, 1280, 1360, 1488, 1696, 800, 803, 809, 838, nh | pv),  // 0x1d 1280x800@75
    dmt(122500, 1280, 1360, 1496, 1712, 800, 803, 809, 843, nh | pv),  // 0x1e 1280x800@85
    dmt(146250, 1280, 1328, 1360, 1440, 800, 803, 809, 847, ph | nv),  // 0x1f 1280x800@120RB
    dmt(108000, 1280, 1376, 1488, 1800, 960, 961, 964, 1000, ph | pv),  // 0x20 1280x960@60
    dmt(148500, 1280, 1344, 1504, 1728, 960, 961, 964, 1011, ph | pv),  // 0x21 1280x960@85
    dmt(175500, 1280, 1328, 1360, 1440, 960, 963, 967, 1017, ph | nv),  // 0x22 1280x960@120RB
    dmt(108000, 1280, 1328, 1440, 1688, 1024, 1025, 1028, 1066, ph | pv),  // 0x23 1280x1024@60
    dmt(135000, 1280, 1296, 1440, 1688, 1024, 1025, 1028, 1066, ph | pv),  // 0x24 1280x1024@75
    dmt(157500, 1280, 1344, 1504, 1728, 1024, 1025, 1028, 1072, ph | pv),  // 0x25 1280x1024@85
    dmt(187250, 1280, 1328, 1360, 1440, 1024, 1027, 1034, 1084, ph | nv),  // 0x26 1280x1024@120RB
    dmt(85500, 1360, 1424, 1536, 1792, 768, 771, 777, 795, ph | pv),  // 0x27 1360x768@60
    dmt(148250, 1360, 1408, 1440, 1520, 768, 771, 776, 813, ph | nv),  // 0x28 1360x768@120RB
    dmt(85500, 1366, 1436, 1579, 1792, 768, 771, 774, 798, ph | pv),  // 0x51 1366x768@60
    dmt(72000, 1366, 1380, 1436, 1500, 768, 769, 772, 800, ph | pv),  // 0x56 1366x768@60
    dmt(101000, 1400, 1448, 1480, 1560, 1050, 1053, 1057, 1080, ph | nv),  // 0x29 1400x1050@60RB
    dmt(121750, 1400, 1488, 1632, 1864, 1050, 1053, 1057, 1089, nh | pv),  // 0x2a 1400x1050@60
    dmt(156000, 1400, 1504, 1648, 1896, 1050, 1053, 1057, 1099, nh | pv),  // 0x2b 1400x1050@75
    dmt(179500, 1400, 1504, 1656, 1912, 1050, 1053, 1057, 1105, nh | pv),  // 0x2c 1400x1050@85
    dmt(208000, 1400, 1448, 1480, 1560, 1050, 1053, 1057, 1112, ph | nv),  // 0x2d 1400x1050@120RB
    dmt(88750, 1440, 1488, 1520, 1600, 900, 903, 909, 926, ph | nv),  // 0x2e 1440x900@60RB
    dmt(106500, 1440, 1520, 1672, 1904, 900, 903, 909, 934, nh | pv),  // 0x2f 1440x900@60
    dmt(136750, 1440, 1536, 1688, 1936, 900, 903, 909, 942, nh | pv),  // 0x30 1440x900@75
    dmt(157000, 1440, 1544, 1696, 1952, 900, 903, 909, 948, nh | pv),  // 0x31 1440x900@85
    dmt(182750, 1440, 1488, 1520, 1600, 900, 903, 909, 953, ph | nv),  // 0x32 1440x900@120RB
    dmt(108000, 1600, 1624, 1704, 1800, 900, 901, 904, 1000, ph | pv),  // 0x53 1600x900@60
    dmt(162000, 1600, 1664, 1856, 2160, 1200, 1201, 1204, 1250, ph | pv),  // 0x33 1600x1200@60
    dmt(175500, 1600, 1664, 1856, 2160, 1200, 1201, 1204, 1250, ph | pv),  // 0x34 1600x1200@65
    dmt(189000, 1600, 1664, 1856, 2160, 1200, 1201, 1204, 1250, ph | pv),  // 0x35 1600x1200@70
    dmt(202500, 1600, 1664, 1856, 2160, 1200, 1201, 1204, 1250, ph | pv),  // 0x36 1600x1200@75
    dmt(229500, 1600, 1664, 1856, 2160, 1200, 1201, 1204, 1250, ph | pv),  // 0x37 1600x1200@85
    dmt(268250, 1600, 1648, 1680, 1760, 1200, 1203, 1207, 1271, ph | nv),  // 0x38 1600x1200@120RB
    dmt(119000, 1680, 1728, 1760, 1840, 1050, 1053, 1059, 1080, ph | nv),  // 0x39 1680x1050@60RB
    dmt(146250, 1680, 1784, 1960, 2240, 1050, 1053, 1059, 1089, nh | pv),  // 0x3a 1680x1050@60
    dmt(187000, 1680, 1800, 1976, 2272, 1050, 1053, 1059, 1099, nh | pv),  // 0x3b 1680x1050@75
    dmt(214750, 1680, 1808, 1984, 2288, 1050, 1053, 1059, 1105, nh | pv),  // 0x3c 1680x1050@85
    dmt(245500, 1680, 1728, 1760, 1840, 1050, 1053, 1059, 1112, ph | nv),  // 0x3d 1680x1050@120RB
    dmt(204750, 1792, 1920, 2120, 2448, 1344, 1345, 1348, 1394, nh | pv),  // 0x3e 1792x1344@60
    dmt(261000, 1792, 1888, 2104, 2456, 1344, 1345, 1348, 1417, nh | pv),  // 0x3f 1792x1344@75
    dmt(333250, 1792, 1840, 1872, 1952, 1344, 1347, 1351, 1423, ph | nv),  // 0x40 1792x1344@120RB
    dmt(218250, 1856, 1952, 2176, 2528, 1392, 1393, 1396, 1439, nh | pv),  // 0x41 1856x1392@60
    dmt(288000, 1856, 1984, 2208, 2560, 1392, 1393, 1396, 1500, nh | pv),  // 0x42 1856x1392@75
    dmt(356500, 1856, 1904, 1936, 2016, 1392, 1395, 1399, 1473, ph | nv),  // 0x43 1856x1392@120RB
    dmt(148500, 1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125, ph | pv),  // 0x52 1920x1080@60
    dmt(154000, 1920, 1968, 2000, 2080, 1200, 1203, 1209, 1235, ph | nv),  // 0x44 1920x1200@60RB
    dmt(193250, 1920, 2056, 2256, 2592, 1200, 1203, 1209, 1245, nh | pv),  // 0x45 1920x1200@60
    dmt(245250, 1920, 2056, 2264, 2608, 1200, 1203, 1209, 1255, nh | pv),  // 0x46 1920x1200@75
    dmt(281250, 1920, 2064, 2272, 2624, 1200, 1203, 1209, 1262, nh | pv),  // 0x47 1920x1200@85
    dmt(317000, 1920, 1968, 2000, 2080, 1200, 1203, 1209, 1271, ph | nv),  // 0x48 1920x1200@120RB
    dmt(234000, 1920, 2048, 2256, 2600, 1440, 1441, 1444, 1500, nh | pv),  // 0x49 1920x1440@60
    dmt(297000, 1920, 2064, 2288, 2640, 1440, 1441, 1444, 1500, nh | pv),  // 0x4a 1920x1440@75
    dmt(380500, 1920, 1968, 2000, 2080, 1440, 1442, 1445, 1523, ph | nv),  // 0x4b 1920x1440@120RB
    dmt(162000, 2048, 2074, 2154, 2250, 1152, 1153, 1156, 1200, ph | pv),  // 0x54 2048x1152@60
    dmt(268500, 2560, 2608, 2640, 2720, 1600, 1603, 1609, 1646, ph | nv),  // 0x4c 2560x1600@60RB
    dmt(348500, 2560, 2752, 3032, 3504, 1600, 1603, 1609, 1658, nh | pv),  // 0x4d 2560x1600@60
    dmt(443250, 2560, 2768, 3048, 3536, 1600, 1603, 1609, 1672, nh | pv),  // 0x4e 2560x1600@75
    dmt(505250, 2560, 2768, 3048, 3536, 1600, 1603, 1609, 1682, nh | pv),  // 0x4f 2560x1600@85
    dmt(552750, 2560, 2608, 2640, 2720, 1600, 1603, 1609, 1694, ph | nv),  // 0x50 2560x1600@120RB
    dmt(556744, 4096, 4104, 4136, 4176, 2160, 2208, 2216, 2222, ph | nv),  // 0x57 4096x2160@60
    dmt(556188, 4096, 4104, 4136, 4176, 2160, 2208, 2216, 2222, ph | nv),  // 0x58 4096x2160@60
};

namespace {

// Width above 16 bits of height, so 1024x768 is 67109632. Two sizes can't share a key as long as
// the height is below 65536, which drm_dmt_mode_lookup checks.
constexpr u64 dmt_size_key(u32 width, u32 height) { return static_cast<u64>(width) << 16 | height; }

// Wraps the array because a function can't return a bare one.
struct dmt_size_keys {
    u64 key[drm_dmt_mode_count];
};

// Keys keep the order of the table, so a place found in the index is also the row's number in
// drm_dmt_modes.
constexpr dmt_size_keys dmt_sizes_of(const drm_kms_mode (&modes)[drm_dmt_mode_count])
{
    dmt_size_keys k{};
    for (u32 i = 0; i < drm_dmt_mode_count; i++)
        k.key[i] = dmt_size_key(modes[i].hdisplay, modes[i].vdisplay);
    return k;
}

// The table by size: a search looks only at the rows of the size asked for.
constexpr auto dmt_by_size = mode_key_index_of<drm_dmt_mode_count, 9>(dmt_sizes_of(drm_dmt_modes).key);
// Checks at build time that each size in the table can be found and that its search starts at the
// first row of that size.
static_assert(mode_key_index_complete(dmt_by_size));

// Each row's refresh and shape, as drm_mode_refresh_hz and
// drm_mode_is_reduced_shape give them (no row is double-scanned or
// line-repeated), so that a search divides nothing.
struct dmt_row_facts {
    int refresh[drm_dmt_mode_count];
    bool reduced[drm_dmt_mode_count];
};

constexpr dmt_row_facts dmt_facts_of(const drm_kms_mode (&modes)[drm_dmt_mode_count])
{
    dmt_row_facts f{};
    for (u32 i = 0; i < drm_dmt_mode_count; i++) {
        const drm_kms_mode& m = modes[i];
        // Rows outside the simple case would need the factors that drm_mode_refresh_hz applies,
        // which are left out here.
        if ((m.flags & DRM_MODE_FLAG_DBLSCAN) || m.vscan > 1 || !m.htotal || !m.vtotal) {
            f.refresh[i] = -1;  // fails the build below
        } else {
            u64 num = static_cast<u64>(static_cast<u32>(m.clock)) * 1000;
            if (m.flags & DRM_MODE_FLAG_INTERLACE)
                num *= 2;
            u64 den = static_cast<u64>(m.htotal) * m.vtotal;
            // Plain division is fine because this runs in the compiler; half the divisor is added
            // to round as drm_mode_refresh_hz does.
            f.refresh[i] = static_cast<int>((num + den / 2) / den);
        }
        f.reduced[i] = m.htotal - m.hdisplay == 160 && m.hsync_end - m.hdisplay == 80 &&
                       m.hsync_end - m.hsync_start == 32 && m.vsync_start - m.vdisplay == 3;
    }
    return f;
}

constexpr dmt_row_facts dmt_facts = dmt_facts_of(drm_dmt_modes);

// Turns the -1 of an unsupported row into a failed build.
constexpr bool dmt_facts_known()
{
    for (int r : dmt_facts.refresh) {
        if (r < 0)
            return false;
    }
    return true;
}
static_assert(dmt_facts_known());

}  // namespace

// Size, rounded refresh and blanking shape must all match exactly. If several rows do, the first
// in the table wins: 1366x768 at 60 gives row 0x51, not 0x56. The result points into the constant
// table, so it must not be changed or freed.
const drm_kms_mode* drm_dmt_mode_lookup(int width, int height, int refresh, bool reduced)
{
    // Must come before the key is made: a side outside 16 bits would spill into the other's bits
    // or be cut, and could match a different size.
    if (width < 0 || width > 0xffff || height < 0 || height > 0xffff)
        return nullptr;
    int place = dmt_by_size.find(dmt_size_key(static_cast<u32>(width), static_cast<u32>(height)), [&](u8 at) {
        return dmt_facts.refresh[at] == refresh && dmt_facts.reduced[at] == reduced;
    });
    return place < 0 ? nullptr : &drm_dmt_modes[place];
}

// Gives the caller a copy of its own, to be freed with drm_mode_free. Null can mean either no such
// row or no memory.
drm_kms_mode* drm_dmt_mode_find(drm_dev* dev, int width, int height, int refresh, bool reduced)
{
    const drm_kms_mode* row = drm_dmt_mode_lookup(width, height, refresh, reduced);
    return row ? drm_mode_duplicate(dev, row) : nullptr;
}

// Offers the table's low-refresh modes as probed ones and returns how many were added. The size
// limits apply only if both are above zero; a single one has no effect. The caller should hold
// mode_config.mutex.
int drm_connector_add_dmt_modes(drm_kms_connector* connector, int max_width, int max_height)
{
    // A negative limit would count as set in the test below and rule out every row.
    if (max_width < 0)
        max_width = 0;
    if (max_height < 0)
        max_height = 0;
    int count = 0;
    for (const drm_kms_mode& dmt_mode : drm_dmt_modes) {
        if (max_width && max_height && (dmt_mode.hdisplay > max_width || dmt_mode.vdisplay > max_height))
            continue;
        // Keeps the modes of about 60 Hz and below.
        if (drm_mode_refresh_hz(&dmt_mode) > 61)
            continue;
        drm_kms_mode* mode = drm_mode_duplicate(connector->dev, &dmt_mode);
        // A failed copy only makes the list shorter; the remaining rows are still tried.
        if (!mode)
            continue;
        drm_connector_add_probed_mode(connector, mode);
        count++;
    }
    return count;
}

// ---------------------------------------------------------------------------
// Command-line mode strings: [NAME | WIDTHxHEIGHT[M][R]][-DEPTH][@REFRESH]
// [EXTRAS][,OPTION[=VALUE]...], or extras and options alone.

namespace {

// A decimal number at text; false when there is no digit.
bool parse_decimal(const char* text, int* value, const char** end)
{
    char* stop;
    *value = static_cast<int>(simple_parse_ulong(text, &stop, 10));
    *end = stop;
    return stop != text;
}

// Reads single-letter extras: i and m set flags, while e, d and D force the connector's state. Any
// other character fails the whole string, and flags set before the failure stay set.
bool parse_extras(const char* text, usize len, bool freestanding, const drm_kms_connector* connector,
                  drm_kms_cmdline_mode* mode)
{
    for (usize i = 0; i < len; i++) {
        char c = text[i];
        if (c == 'i' || c == 'm') {
            // Interlace and margins describe a mode, so they need a size in front of them.
            if (freestanding)
                return false;
            (c == 'i' ? mode->interlaced : mode->with_margins) = true;
            continue;
        }
        if (c != 'e' && c != 'd' && c != 'D')
            return false;
        // Only one forcing letter is allowed, so "ed" and even "ee" are refused.
        if (mode->force_state != DRM_FORCE_UNSPECIFIED)
            return false;
        if (c == 'e') {
            mode->force_state = DRM_FORCE_ON;
        } else if (c == 'd') {
            mode->force_state = DRM_FORCE_OFF;
        } else {
            // D makes a difference only for connectors that can carry both kinds of signal or are
            // tested as digital here; elsewhere, or with no connector given, it acts like e.
            bool digital = connector && (connector->connector_type == DRM_MODE_CONNECTOR_DVII ||
                                         connector->connector_type == DRM_MODE_CONNECTOR_HDMIB);
            mode->force_state = digital ? DRM_FORCE_ON_DIGITAL : DRM_FORCE_ON;
        }
    }
    return true;
}

// WIDTHxHEIGHT and the letters after it, within the first len characters.
bool parse_resolution(const char* text, usize len, bool extras, const drm_kms_connector* connector,
                      drm_kms_cmdline_mode* mode)
{
    const char* end;
    int width, height;
    if (!parse_decimal(text, &width, &end) || *end != 'x')
        return false;
    parse_decimal(end + 1, &height, &end);
    bool cvt = false, reduced = false;
    // Starts at the first character after the height. Letters other than M and R go one by one to
    // parse_extras, and only where the caller allows extras: "1024x768MRe" is fine, "1024x768e@60"
    // is not.
    for (usize i = static_cast<usize>(end - text); i < len; i++) {
        if (text[i] == 'M')
            cvt = true;
        else if (text[i] == 'R')
            reduced = true;
        else if (!extras || !parse_extras(&text[i], 1, false, connector, mode))
            return false;
    }
    // Stored once all the letters have been accepted, so a refused string leaves the size at 0.
    mode->width = width;
    mode->height = height;
    mode->use_cvt = cvt;
    mode->reduced_blanking = reduced;
    return true;
}

// "=N" after an option's name.
bool parse_option_value(const char* delim, int* value)
{
    const char* end;
    return *delim == '=' && parse_decimal(delim + 1, value, &end);
}

bool parse_panel_orientation(const char* delim, drm_kms_cmdline_mode* mode)
{
    // The position in this list is stored as the orientation, so the order must match the
    // DRM_MODE_PANEL_ORIENTATION values, with normal as 0.
    static constexpr const char* names[] = {"normal", "upside_down", "left_side_up", "right_side_up"};
    if (*delim != '=')
        return false;
    const char* value = delim + 1;
    usize len = static_cast<usize>(string_find_char_or_end(value, ',') - value);
    for (int i = 0; i < 4; i++) {
        // The length is compared too, so a value must be written in full, unlike an option's name.
        if (strlen(names[i]) == len && strncmp(value, names[i], len) == 0) {
            mode->orientation = i;
            return true;
        }
    }
    return false;
}

// An option name matches a keyword it begins, the empty name included.
bool option_is(const char* option, usize len, const char* keyword) { return strncmp(option, keyword, len) == 0; }

// Handles options one after another until no comma follows; the first unknown or malformed one
// fails the string. "rotate=90,reflect_x" sets both bits. Margins go straight into mode, while
// rotation is gathered and checked at the end.
bool parse_options(const char* text, bool freestanding, drm_kms_cmdline_mode* mode)
{
    u32 rotation = 0;
    const char* option = text;
    for (;;) {
        const char* delim = strchr(option, '=');
        if (!delim)
            delim = string_find_char_or_end(option, ',');
        usize len = static_cast<usize>(delim - option);
        int value;
        // As shortened names match, the order of these tests decides what they mean: "m" is taken
        // as margin_right.
        if (option_is(option, len, "rotate")) {
            if (!parse_option_value(delim, &value))
                return false;
            switch (value) {
            case 0: rotation |= DRM_MODE_ROTATE_0; break;
            case 90: rotation |= DRM_MODE_ROTATE_90; break;
            case 180: rotation |= DRM_MODE_ROTATE_180; break;
            case 270: rotation |= DRM_MODE_ROTATE_270; break;
            default: return false;
            }
        } else if (option_is(option, len, "reflect_x")) {
            rotation |= DRM_MODE_REFLECT_X;
        } else if (option_is(option, len, "reflect_y")) {
            rotation |= DRM_MODE_REFLECT_Y;
        } else if (option_is(option, len, "margin_right")) {
            if (!parse_option_value(delim, &mode->margin_right))
                return false;
        } else if (option_is(option, len, "margin_left")) {
            if (!parse_option_value(delim, &mode->margin_left))
                return false;
        } else if (option_is(option, len, "margin_top")) {
            if (!parse_option_value(delim, &mode->margin_top))
                return false;
        } else if (option_is(option, len, "margin_bottom")) {
            if (!parse_option_value(delim, &mode->margin_bottom))
                return false;
        } else if (option_is(option, len, "panel_orientation")) {
            if (!parse_panel_orientation(delim, mode))
                return false;
        } else {
            return false;
        }
        // Searching from the delimiter skips the value, if there is one, and lands on the next
        // option.
        const char* sep = strchr(delim, ',');
        if (!sep)
            break;
        option = sep + 1;
    }
    // Rotation and reflection need a mode in the string; margins and panel orientation can stand
    // alone.
    if (rotation && freestanding)
        return false;
    // Reflection on its own still needs an angle, so on success mode->rotation has exactly one
    // angle bit, even for options that don't mention rotation.
    if (!(rotation & DRM_MODE_ROTATE_MASK))
        rotation |= DRM_MODE_ROTATE_0;
    // Two different angles leave two bits and are refused; the same angle given twice leaves one.
    if (__arch_hweight32(rotation & DRM_MODE_ROTATE_MASK) != 1)
        return false;
    mode->rotation = rotation;
    return true;
}

}  // namespace

// Splits the string at its marks, then reads the size or name, the numbers, the extras and the
// options in turn. mode is cleared first and filled along the way, so after a false return it can
// be partly filled and must not be used. connector may be null; it only affects the extra D.
bool drm_cmdline_mode_parse(const char* option, const drm_kms_connector* connector, drm_kms_cmdline_mode* mode)
{
    memset(mode, 0, sizeof(*mode));
    mode->orientation = DRM_MODE_PANEL_ORIENTATION_UNKNOWN;
    if (!option)
        return false;

    const usize len = strlen(option);
    const char* depth_mark = strchr(option, '-');
    const char* refresh_mark = strchr(option, '@');
    const char* options_mark = strchr(option, ',');
    // The size or name ends at the first of these marks that exists, tried in this order. In
    // "1920x1080M-24@60" that is the '-', which leaves the ten characters "1920x1080M".
    const char* mode_end = depth_mark      ? depth_mark
                           : refresh_mark  ? refresh_mark
                           : options_mark  ? options_mark
                                           : option + len;
    // Extras may follow the resolution directly only without depth and refresh.
    const bool extras_after_size = !depth_mark && !refresh_mark;
    const usize mode_len = static_cast<usize>(mode_end - option);

    static constexpr const char* named_modes[] = {"NTSC", "PAL"};
    for (const char* named : named_modes) {
        usize n = strlen(named);
        // The length must match as well, so a longer word that starts with a known name isn't
        // taken for it.
        if (mode_len != n || strncmp(option, named, n) != 0)
            continue;
        if (refresh_mark)
            return false;
        // A named mode has no width or height, so drm_mode_from_cmdline gives null for it and the
        // name must be resolved elsewhere.
        string_copy_bounded(mode->name, named, sizeof(mode->name));
        mode->specified = true;
        break;
    }

    bool freestanding = false;
    const char* extras = nullptr;
    const char* options = options_mark ? options_mark + 1 : nullptr;
    if (!mode->specified && char_is_digit(option[0])) {
        if (!parse_resolution(option, mode_len, extras_after_size, connector, mode))
            return false;
        mode->specified = true;
    } else if (!mode->specified) {
        // A depth or a refresh makes no sense without a mode in front.
        if (depth_mark || refresh_mark)
            return false;
        // A single letter, alone or before a comma, is an extra: "e" or "D,margin_top=10".
        // Anything else is read as options from the very first character, as in
        // "margin_top=10,margin_left=5".
        if (len == 1 || (len >= 2 && option[1] == ','))
            extras = option;
        else
            options = option;
        freestanding = true;
    }

    const char* depth_end = nullptr;
    const char* refresh_end = nullptr;
    if (depth_mark) {
        if (!parse_decimal(depth_mark + 1, &mode->depth, &depth_end))
            return false;
        mode->depth_specified = true;
    }
    if (refresh_mark) {
        if (!parse_decimal(refresh_mark + 1, &mode->refresh_hz, &refresh_end))
            return false;
        mode->refresh_specified = true;
    }
    // Extras come after the last number: in "1024x768-24@60e" they start behind the 60, not behind
    // the 24.
    if (depth_end && refresh_end)
        extras = depth_end > refresh_end ? depth_end : refresh_end;
    else if (depth_end || refresh_end)
        extras = depth_end ? depth_end : refresh_end;

    if (extras) {
        // The options mark may come before the numbers: then there are no extras.
        usize extras_len = 0;
        if (!options_mark)
            extras_len = strlen(extras);
        else if (options_mark > extras)
            extras_len = static_cast<usize>(options_mark - extras);
        // A length of zero passes, so a string without extras goes through here too.
        if (!parse_extras(extras, extras_len, freestanding, connector, mode))
            return false;
    }
    if (options && !parse_options(options, freestanding, mode))
        return false;
    return true;
}

// Builds a mode from a parsed string; the caller owns the result. Strings without a size, such as
// a bare name or options alone, give null.
drm_kms_mode* drm_mode_from_cmdline(drm_dev* dev, const drm_kms_cmdline_mode* cmd)
{
    if (!cmd->width || !cmd->height)
        return nullptr;
    int refresh = cmd->refresh_specified ? cmd->refresh_hz : 60;
    drm_kms_mode* mode;
    // The letter M selects CVT. Without it GTF is used, where reduced blanking has no meaning and
    // R is ignored.
    if (cmd->use_cvt)
        mode = drm_mode_make_cvt(dev, cmd->width, cmd->height, refresh, cmd->reduced_blanking, cmd->interlaced,
                                 cmd->with_margins);
    else
        mode = drm_mode_make_gtf(dev, cmd->width, cmd->height, refresh, cmd->interlaced, cmd->with_margins);
    if (!mode)
        return nullptr;
    mode->type |= DRM_MODE_TYPE_USERDEF;
    // Has to come before the CRTC timings, which are derived from the width and sync edges it
    // changes.
    if (cmd->width == 1366)
        drm_mode_fix_1366(mode);
    drm_mode_compute_crtc_timings(mode, CRTC_INTERLACE_HALVE_V);
    return mode;
}

// ---------------------------------------------------------------------------
// The user record.

void drm_mode_to_user(drm_kms_mode_info* out, const drm_kms_mode* in)
{
    out->clock = static_cast<u32>(in->clock);
    out->hdisplay = in->hdisplay;
    out->hsync_start = in->hsync_start;
    out->hsync_end = in->hsync_end;
    out->htotal = in->htotal;
    out->hskew = in->hskew;
    out->vdisplay = in->vdisplay;
    out->vsync_start = in->vsync_start;
    out->vsync_end = in->vsync_end;
    out->vtotal = in->vtotal;
    out->vscan = in->vscan;
    // Computed from the timings, as the mode stores no refresh of its own.
    out->vrefresh = static_cast<u32>(drm_mode_refresh_hz(in));
    out->flags = in->flags;
    out->type = in->type;
    // The kernel keeps the aspect in a field of its own, while user space expects it in the flag
    // bits; drm_mode_from_user does the reverse. A value outside the known range only warns, and
    // the record goes out without aspect bits.
    if (in->picture_aspect >= DRM_MODE_PICTURE_ASPECT_4_3 && in->picture_aspect <= DRM_MODE_PICTURE_ASPECT_256_135)
        out->flags |= static_cast<u32>(in->picture_aspect) << DRM_MODE_FLAG_PIC_AR_SHIFT;
    else if (in->picture_aspect != DRM_MODE_PICTURE_ASPECT_NONE)
        zuv_warn(VMOD_FILE_LABEL, warn_line_aspect, taint_warn, "Invalid aspect ratio (0%x) on mode\n",
                 static_cast<u32>(in->picture_aspect));
    // Padded with zeros: the record goes to user space whole.
    usize len = strnlen(in->name, sizeof(out->name));
    memcpy(out->name, in->name, len);
    memset(out->name + len, 0, sizeof(out->name) - len);
    // A name that fills the whole field leaves nothing to pad, so the last byte is cleared
    // separately.
    out->name[sizeof(out->name) - 1] = 0;
}

// Fills out from a client's record and checks it. -ERANGE means a number too large for an int,
// -EINVAL a bad aspect or a mode refused by drm_mode_check. On failure out may be partly filled
// and must not be used as a mode.
int drm_mode_from_user(drm_dev* dev, drm_kms_mode* out, const drm_kms_mode_info* in)
{
    // The clock ends up in a signed int. The refresh is only checked for range: it isn't stored,
    // since it follows from the timings.
    if (in->clock > 0x7fffffffu || in->vrefresh > 0x7fffffffu)
        return -ERANGE;
    out->clock = static_cast<int>(in->clock);
    out->hdisplay = in->hdisplay;
    out->hsync_start = in->hsync_start;
    out->hsync_end = in->hsync_end;
    out->htotal = in->htotal;
    out->hskew = in->hskew;
    out->vdisplay = in->vdisplay;
    out->vsync_start = in->vsync_start;
    out->vsync_end = in->vsync_end;
    out->vtotal = in->vtotal;
    out->vscan = in->vscan;
    // The aspect bits move to picture_aspect below; left here as well, they would keep equal modes
    // from matching by flags.
    out->flags = in->flags & ~DRM_MODE_FLAG_PIC_AR_MASK;
    // Unknown type bits are dropped rather than refused, whereas unknown flag bits make
    // drm_mode_check fail.
    out->type = static_cast<u8>(in->type & DRM_MODE_TYPE_ALL);
    memcpy(out->name, in->name, sizeof(out->name));
    // The client's name need not be terminated.
    out->name[sizeof(out->name) - 1] = 0;

    u32 aspect = (in->flags & DRM_MODE_FLAG_PIC_AR_MASK) >> DRM_MODE_FLAG_PIC_AR_SHIFT;
    if (aspect > static_cast<u32>(DRM_MODE_PICTURE_ASPECT_256_135))
        return -EINVAL;
    out->picture_aspect = static_cast<int>(aspect);

    // Includes the driver's own check when dev has one. The status stays in out, so a caller can
    // still see why the mode was refused.
    out->status = drm_mode_check(dev, out);
    if (out->status != MODE_OK)
        return -EINVAL;
    // Done only for an accepted mode, with interlaced timings given per field as in
    // drm_mode_from_cmdline.
    drm_mode_compute_crtc_timings(out, CRTC_INTERLACE_HALVE_V);
    return 0;
}

}  // namespace vmod
