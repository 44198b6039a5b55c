// Client mode setting: which connectors of the device light up, on which
// CRTC, in which mode and at which offset, chosen for all outputs at once
// and committed as one configuration.
#include <drm/drm_client.h>

#include <drm/drm_atomic.h>
#include <drm/drm_auth.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_modes.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

constexpr const char* client_modeset_warn_label = "drivers/gpu/drm/drm_client_modeset";
// The label and these two numbers are the location handed to the warnings: the first for an
// encoder without a CRTC in firmware_config_locked, the second for a full mode set in
// fill_modesets.
constexpr int warn_line_no_crtc = 639;
constexpr int warn_line_entry_full = 863;

// The firmware configuration tracks connectors in one 32-bit mask.
constexpr u32 firmware_max_connectors = 32;

#define kms_dbg(...) drm_debug_print(DRM_DBG_CAT_KMS, __VA_ARGS__)

using modeset_t = drm_kms_client_modeset;

// A zeroed array of count records, or null.
template <typename T>
T* zalloc_array(usize count)
{
    // A product too large for usize would wrap to a small allocation, which the caller would then
    // index with the full count.
    usize bytes;
    if (__builtin_mul_overflow(count, sizeof(T), &bytes))
        return nullptr;
    return static_cast<T*>(kzalloc(bytes, ALLOC_KERNEL));
}

struct tile_offset {
    int x;
    int y;
};

// What one probe works on: per connector taken part in, the connector (a
// reference held), the chosen CRTC, the chosen mode (in the connector's
// list), the offset and whether it lights up.
struct probe_work {
    drm_dev* dev;
    drm_kms_client* client;
    drm_kms_connector** connectors;
    // Length of each array in this struct. Slot i of an array describes connectors[i], so they
    // must be indexed together.
    u32 count;
    // A null slot leaves the connector dark: fill_modesets skips connectors that lack either a
    // CRTC or a mode.
    drm_kms_crtc** crtcs;
    drm_kms_mode** modes;
    tile_offset* offsets;
    bool* enabled;
    bool* configured;  // scratch of the preferred-mode passes
    // Upper bounds for preferred modes, also passed to fill_modes. The probe replaces a requested
    // zero with the device's maximum.
    int width;
    int height;
};

// Mode comparisons of cloning and sharing: timings, clock, flags, stereo.
bool modes_match(const drm_kms_mode* a, const drm_kms_mode* b)
{
    return drm_mode_equal_by_flags(a, b, DRM_MODE_MATCH_TIMINGS | DRM_MODE_MATCH_CLOCK | DRM_MODE_MATCH_FLAGS |
                                             DRM_MODE_MATCH_3D_FLAGS);
}

bool mode_fits(const drm_kms_mode* mode, int width, int height)
{
    return mode->hdisplay <= width && mode->vdisplay <= height;
}

// Depends on the array ending in an entry whose crtc is null, which drm_client_modesets_create
// provides by allocating one entry more than there are CRTCs. A result of 1 is what permits
// several connectors on one CRTC further down.
u32 crtc_count(const drm_kms_client* client)
{
    u32 n = 0;
    while (client->modesets[n].crtc)
        n++;
    return n;
}

modeset_t* modeset_of_crtc(drm_kms_client* client, const drm_kms_crtc* crtc)
{
    for (modeset_t* set = client->modesets; set->crtc; set++)
        if (set->crtc == crtc)
            return set;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Mode picks.

drm_kms_mode* first_listed_mode(drm_kms_connector* connector)
{
    return list_first_entry_or_null(&connector->modes, &drm_kms_mode::head);
}

// Takes the first preferred mode within the limits and passes over larger ones. With a limit of
// 1920x1080 and 3840x2160 as the sole preferred mode the result is null, and callers go on to
// first_listed_mode, which ignores the limits.
drm_kms_mode* preferred_mode(drm_kms_connector* connector, int width, int height)
{
    for (drm_kms_mode* mode : drm_list_entries(&connector->modes, &drm_kms_mode::head))
        if ((mode->type & DRM_MODE_TYPE_PREFERRED) && mode_fits(mode, width, height))
            return mode;
    return nullptr;
}

// The first listed mode of the tile's size (want_tile_size) or of any other
// size.
drm_kms_mode* tile_sized_mode(drm_kms_connector* connector, bool want_tile_size)
{
    for (drm_kms_mode* mode : drm_list_entries(&connector->modes, &drm_kms_mode::head)) {
        // Both dimensions must agree. For a 1920x2160 tile, a 1920x1080 mode counts as another
        // size and is what a search with want_tile_size false may return.
        bool tile_size = mode->hdisplay == connector->tile_width && mode->vdisplay == connector->tile_height;
        if (tile_size == want_tile_size)
            return mode;
    }
    return nullptr;
}

// The size must match exactly, the refresh rate only if the command line gave one. An interlaced
// request accepts interlaced modes only; a progressive request accepts either kind unless
// progressive_only is set, which lets the caller try progressive modes first.
bool cmdline_candidate(const drm_kms_cmdline_mode* cmd, const drm_kms_mode* mode, bool progressive_only)
{
    bool interlaced = mode->flags & DRM_MODE_FLAG_INTERLACE;
    if (progressive_only && interlaced)
        return false;
    if (mode->hdisplay != cmd->width || mode->vdisplay != cmd->height)
        return false;
    if (cmd->refresh_specified && drm_mode_refresh_hz(mode) != cmd->refresh_hz)
        return false;
    return !cmd->interlaced || interlaced;
}

// The mode the connector's command line asks for: a listed one, else one
// built from the request and put at the head of the list; null when the
// command line names none.
drm_kms_mode* pick_cmdline_mode(drm_kms_connector* connector)
{
    const drm_kms_cmdline_mode* cmd = &connector->cmdline_mode;
    if (!cmd->specified)
        return nullptr;

    // Requests for reduced blanking or margins skip the list and go straight to a built mode,
    // because the comparisons below look at neither property.
    if (!cmd->reduced_blanking && !cmd->with_margins) {
        bool progressive_only = !cmd->interlaced;
        // At most two rounds. For a progressive 1920x1080 request the first round passes over an
        // interlaced entry of that size in favour of a progressive one further down; the second
        // accepts the interlaced entry if nothing else matched. An interlaced request starts with
        // progressive_only false and gets a single round.
        for (;;) {
            for (drm_kms_mode* mode : drm_list_entries(&connector->modes, &drm_kms_mode::head)) {
                // A name match needs no agreement on size, refresh or interlace. Within a round
                // the earlier list entry wins, whether it matched by name or by size.
                if (cmd->name[0] && !strcmp(mode->name, cmd->name))
                    return mode;
                if (cmdline_candidate(cmd, mode, progressive_only))
                    return mode;
            }
            if (!progressive_only)
                break;
            progressive_only = false;
        }
    }

    drm_kms_mode* mode = drm_mode_from_cmdline(connector->dev, cmd);
    // From here the connector's list holds the built mode, so callers use it like a listed one and
    // must not free it.
    if (mode)
        list_add(&mode->head, &connector->modes);
    return mode;
}

// ---------------------------------------------------------------------------
// Tiled monitors.

bool connector_has_tile(const drm_kms_connector* connector) { return connector->tiled; }

// The offset of the tile at (column, row) in its monitor: the widths of
// the tiles left of it in its row, the heights of those above it in its
// column.
void tile_offsets(probe_work* w, u32 idx)
{
    const drm_kms_connector* self = w->connectors[idx];
    int x = 0;
    int y = 0;
    for (u32 i = 0; i < w->count; i++) {
        const drm_kms_connector* connector = w->connectors[i];
        if (!connector_has_tile(connector) || connector->tile_group != self->tile_group)
            continue;
        // A tile counts for x only in the same row and for y only in the same column, so diagonal
        // tiles add nothing. In a 2x2 monitor of 1920x1080 tiles, the tile at column 1, row 1 gets
        // 1920 from its left neighbour and 1080 from the one above: (1920, 1080).
        bool left = connector->tile_row == self->tile_row && connector->tile_column < self->tile_column;
        bool above = connector->tile_column == self->tile_column && connector->tile_row < self->tile_row;
        if (!left && !above)
            continue;
        // A neighbour without a mode contributes no width or height, so the tiles after it close
        // the gap.
        if (!w->modes[i]) {
            kms_dbg("no modes for connector tiled %d %d\n", i, connector->base.id);
            continue;
        }
        if (left)
            x += w->modes[i]->hdisplay;
        if (above)
            y += w->modes[i]->vdisplay;
    }
    w->offsets[idx] = {x, y};
    kms_dbg("returned %d %d for %d %d\n", x, y, self->tile_column, self->tile_row);
}

// Offsets once every tile has its mode (a tile's neighbours may be chosen
// after it), for the tiles that show their own part of the monitor.
void place_tiles(probe_work* w)
{
    for (u32 i = 0; i < w->count; i++) {
        const drm_kms_connector* connector = w->connectors[i];
        const drm_kms_mode* mode = w->modes[i];
        if (!w->enabled[i] || !connector_has_tile(connector) || !mode)
            continue;
        // A tile running another size is not showing a slice of a larger picture, so it stays at
        // offset (0, 0).
        if (mode->hdisplay != connector->tile_width || mode->vdisplay != connector->tile_height)
            continue;
        // The tile at column 0, row 0 needs no sum, since the offsets are zeroed before this runs.
        if (connector->tile_column || connector->tile_row)
            tile_offsets(w, i);
    }
}

// ---------------------------------------------------------------------------
// Firmware configuration: keep what the hardware runs.

u32 connected_tiled_count(const probe_work* w)
{
    u32 n = 0;
    for (u32 i = 0; i < w->count; i++)
        if (connector_has_tile(w->connectors[i]) && w->connectors[i]->status == connector_status_connected)
            n++;
    return n;
}

// The tiles of the connector's monitor are not all connected.
bool tiles_missing(const drm_kms_connector* connector, u32 connected_tiles)
{
    return connected_tiles < static_cast<u32>(connector->tiles_across) * connector->tiles_down;
}

// Runs with every modeset lock held; true when the configuration found on
// the hardware serves.
bool firmware_config_locked(probe_work* w)
{
    // The progress mask is a u32 with one bit per connector, so connectors past the 32nd are left
    // out of this search and get no CRTC or mode from it.
    u32 count = w->count < firmware_max_connectors ? w->count : firmware_max_connectors;
    u32 configured = 0;
    // Shifting a 32-bit value by 32 is undefined, hence the separate case. For 3 connectors the
    // mask is (1 << 3) - 1 = 7.
    u32 all = count == 32 ? ~0u : (1u << count) - 1;
    u32 tiled_connected = connected_tiled_count(w);
    u32 enabled_count = 0;
    u32 detected_count = 0;
    bool tiled_pass = true;

    for (;;) {
        u32 before = configured;
        for (u32 i = 0; i < count; i++) {
            drm_kms_connector* connector = w->connectors[i];
            if (configured & (1u << i))
                continue;
            if (tiled_pass && !connector_has_tile(connector))
                continue;
            if (connector->status == connector_status_connected)
                detected_count++;
            if (!w->enabled[i]) {
                kms_dbg("connector %s not enabled, skipping\n", connector->name);
                configured |= 1u << i;
                continue;
            }
            if (connector->force == DRM_FORCE_OFF) {
                kms_dbg("connector %s is disabled by user, skipping\n", connector->name);
                w->enabled[i] = false;
                continue;
            }
            drm_kms_connector_state* state = connector->state;
            // The connector's atomic state gives the present routing, from connector to encoder to
            // CRTC. An encoder without a CRTC is inconsistent, so it is warned about and then
            // handled like a connector with no routing.
            bool no_encoder = !state || !state->routed_encoder;
            bool no_crtc = !no_encoder && !state->crtc;
            if (no_crtc)
                zuv_warn(client_modeset_warn_label, warn_line_no_crtc, taint_warn, nullptr);
            if (no_encoder || no_crtc) {
                // A connector the user forced on but the hardware does not drive makes the whole
                // found configuration unsuitable. An unforced one is merely left dark.
                if (connector->force > DRM_FORCE_OFF)
                    return false;
                kms_dbg("connector %s has no encoder or crtc, skipping\n", connector->name);
                w->enabled[i] = false;
                configured |= 1u << i;
                continue;
            }

            enabled_count++;
            drm_kms_crtc* crtc = state->crtc;
            // A CRTC already taken by another connector means the hardware is cloning. That is
            // rejected here, which leaves the sharing decision to clone_config and pick_crtcs.
            // Slots not yet chosen are null and cannot match.
            for (u32 j = 0; j < count; j++) {
                if (w->crtcs[j] == crtc) {
                    kms_dbg("fallback: cloned configuration\n");
                    return false;
                }
            }

            bool tiled = connector_has_tile(connector);
            kms_dbg("looking for cmdline mode on connector %s\n", connector->name);
            drm_kms_mode* mode = pick_cmdline_mode(connector);
            // Each step runs only when the one before found nothing: command line, preferred mode
            // within the limits, first listed mode and, for an empty list, the mode the CRTC is
            // running.
            if (!mode) {
                kms_dbg("looking for preferred mode on connector %s %d\n", connector->name, tiled);
                mode = preferred_mode(connector, w->width, w->height);
            }
            if (!mode && !list_empty(&connector->modes)) {
                kms_dbg("using first mode listed on connector %s\n", connector->name);
                mode = first_listed_mode(connector);
            }
            if (!mode && crtc->state && crtc->state->enable) {
                kms_dbg("looking for current mode on connector %s\n", connector->name);
                mode = &crtc->state->mode;
            }
            // Overrides the picks above, the command line's included. With part of the monitor
            // absent a tile-sized mode would show only a slice, so the first mode of another size
            // is taken; if there is none, the mode is null and the connector is not lit.
            if (tiled && tiles_missing(connector, tiled_connected)) {
                kms_dbg("Falling back to non tiled mode on Connector %d\n", connector->base.id);
                mode = tile_sized_mode(connector, false);
            }

            w->crtcs[i] = crtc;
            w->modes[i] = mode;
            kms_dbg("connector %s on [CRTC:%d:%s]: %dx%d%s\n", connector->name, crtc->base.id, crtc->name,
                    mode ? mode->hdisplay : 0, mode ? mode->vdisplay : 0,
                    mode && (mode->flags & DRM_MODE_FLAG_INTERLACE) ? "i" : "");
            configured |= 1u << i;
        }
        tiled_pass = false;
        if (configured == before || (configured & all) == all)
            break;
    }

    // Fewer outputs lit than detected is tolerated only when no CRTC is left to light another.
    // With 1 enabled, 2 detected and 3 CRTCs, 1 < 3 rejects the configuration; with a single CRTC,
    // 1 < 1 fails and it is kept.
    if (enabled_count != detected_count && enabled_count < crtc_count(w->client)) {
        kms_dbg("fallback: Not all outputs enabled\n");
        kms_dbg("Enabled: %i, detected: %i\n", enabled_count, detected_count);
        return false;
    }
    // At least one CRTC must have been kept, or a configuration that lights nothing would be
    // reported as usable and block the fallback.
    for (u32 i = 0; i < count; i++)
        if (w->crtcs[i])
            return true;
    return false;
}

bool firmware_config(probe_work* w)
{
    // The search reads the routing from atomic connector and CRTC state, so it is tried only for
    // atomic drivers.
    if (!drm_drv_uses_atomic_modeset(w->dev))
        return false;

    bool saved[firmware_max_connectors];
    u32 count = w->count < firmware_max_connectors ? w->count : firmware_max_connectors;
    // firmware_config_locked clears entries of enabled[] as it goes, even when it gives up later.
    // This copy lets the fallback start again from what mark_enabled decided. It touches no slot
    // past the first 32, so saving those is enough.
    for (u32 i = 0; i < count; i++)
        saved[i] = w->enabled[i];

    bool used = false;
    // The hardware state is examined only after every modeset lock is taken, so the routing cannot
    // change between one connector and the next. A lock error is returned to the runner before the
    // search is reached.
    int ret = drm_modeset_run_with_backoff(0, [&](drm_kms_acquire_ctx* ctx) {
        int err = drm_modeset_lock_every_object(w->dev, ctx);
        if (err)
            return err;
        used = firmware_config_locked(w);
        return 0;
    });
    if (ret)
        used = false;
    if (!used) {
        kms_dbg("Not using firmware configuration\n");
        for (u32 i = 0; i < count; i++)
            w->enabled[i] = saved[i];
    }
    return used;
}

// ---------------------------------------------------------------------------
// Cloning on single-CRTC devices.

bool clone_config(probe_work* w)
{
    // Cloning puts several connectors on one CRTC, and pick_crtcs allows that only on devices with
    // a single CRTC.
    if (crtc_count(w->client) != 1)
        return false;
    u32 enabled_count = 0;
    for (u32 i = 0; i < w->count; i++)
        if (w->enabled[i])
            enabled_count++;
    if (enabled_count <= 1)
        return false;

    // Everyone's command line asks for the same mode.
    bool can_clone = true;
    for (u32 i = 0; i < w->count && can_clone; i++) {
        if (!w->enabled[i])
            continue;
        w->modes[i] = pick_cmdline_mode(w->connectors[i]);
        // One enabled connector without a command line mode ends this attempt, and the common
        // 1024x768 mode is tried next.
        if (!w->modes[i]) {
            can_clone = false;
            break;
        }
        // Compares with each earlier enabled connector. Their modes are not null, because a
        // missing one would have ended the outer loop.
        for (u32 j = 0; j < i; j++) {
            if (w->enabled[j] && !modes_match(w->modes[j], w->modes[i])) {
                can_clone = false;
                break;
            }
        }
    }
    if (can_clone) {
        kms_dbg("can clone using command line\n");
        return true;
    }

    // Else everyone's 1024x768.
    drm_kms_mode* dmt = drm_dmt_mode_find(w->dev, 1024, 768, 60, false);
    can_clone = dmt != nullptr;
    for (u32 i = 0; i < w->count && dmt; i++) {
        if (!w->enabled[i])
            continue;
        // Stores the connector's own list entry and not dmt, which is freed below before the
        // chosen modes are used. If several entries match, the last one stays.
        for (drm_kms_mode* mode : drm_list_entries(&w->connectors[i]->modes, &drm_kms_mode::head))
            if (modes_match(mode, dmt))
                w->modes[i] = mode;
        if (!w->modes[i])
            can_clone = false;
    }
    drm_mode_free(w->dev, dmt);
    if (can_clone) {
        kms_dbg("can clone using 1024x768\n");
        return true;
    }
    zuv_printk(KERN_INFO "[drm] kms: can't enable cloning when we probably wanted to.\n");
    return false;
}

// ---------------------------------------------------------------------------
// Preferred modes.

void preferred_config(probe_work* w)
{
    u32 tiled_connected = connected_tiled_count(w);
    u32 remaining = w->count;
    bool* configured = w->configured;
    memset(configured, 0, w->count * sizeof(*configured));

    // Pass 0 handles untiled connectors, pass 1 tiles at (0, 0), and pass p from 2 on tiles whose
    // column or row is p - 1. A tile at column 1, row 0 is done in pass 2, one at column 0, row 2
    // in pass 3. Disabled slots are ticked off in pass 0. Each slot lowers remaining exactly once,
    // which ends the loop.
    for (int pass = 0; remaining; pass++) {
        for (u32 i = 0; i < w->count; i++) {
            drm_kms_connector* connector = w->connectors[i];
            if (configured[i])
                continue;
            if (!w->enabled[i]) {
                configured[i] = true;
                remaining--;
                continue;
            }
            bool tiled = connector_has_tile(connector);
            if (pass == 0 && tiled)
                continue;
            if (pass == 1 && (connector->tile_column || connector->tile_row))
                continue;
            if (pass >= 2 && connector->tile_column != pass - 1 && connector->tile_row != pass - 1)
                continue;

            kms_dbg("looking for cmdline mode on connector %d\n", connector->base.id);
            drm_kms_mode* mode = pick_cmdline_mode(connector);
            if (!mode) {
                kms_dbg("looking for preferred mode on connector %d %d\n", connector->base.id,
                        tiled && connector->tile_group ? connector->tile_group->id : 0);
                mode = preferred_mode(connector, w->width, w->height);
            }
            // No size limit applies here, so a connector whose preferred modes are too large still
            // gets a mode. Null remains only for an empty list.
            if (!mode)
                mode = first_listed_mode(connector);

            if (tiled) {
                bool origin = !connector->tile_column && !connector->tile_row;
                drm_kms_mode* tile_mode = nullptr;
                bool use_tile = !tiles_missing(connector, tiled_connected);
                if (use_tile) {
                    // If the tile size is not listed, the tile at (0, 0) falls back to another
                    // size and shows the picture by itself. Any other tile keeps a null mode and
                    // stays dark, so it does not repeat that picture.
                    tile_mode = tile_sized_mode(connector, true);
                    use_tile = tile_mode || !origin;
                }
                if (use_tile) {
                    mode = tile_mode;
                } else {
                    kms_dbg("Falling back to non tiled mode on Connector %d\n", connector->base.id);
                    mode = tile_sized_mode(connector, false);
                }
            }
            w->modes[i] = mode;
            kms_dbg("found mode %s\n", mode ? mode->name : "none");
            configured[i] = true;
            remaining--;
        }
    }
}

// ---------------------------------------------------------------------------
// The CRTC search.

bool connector_reaches(drm_dev* dev, const drm_kms_connector* connector, const drm_kms_crtc* crtc)
{
    // One encoder must link both sides: its index bit set in the connector's possible_encoders,
    // and the CRTC's bit set in its own possible_crtcs.
    for (drm_kms_encoder* encoder : drm_list_entries(&dev->mode_config.encoder_list, &drm_kms_encoder::head))
        if ((connector->possible_encoders & (1u << encoder->index)) &&
            (encoder->possible_crtcs & drm_crtc_mask(crtc)))
            return true;
    return false;
}

// The best score of connectors n and on, with best[] (one slot per
// connector) holding the assignment that reaches it; best[0..n) is fixed
// by the caller.
int pick_crtcs(probe_work* w, drm_kms_crtc** best, u32 n)
{
    // Past the last connector there is nothing to add; this ends the recursion.
    if (n == w->count)
        return 0;
    drm_kms_connector* connector = w->connectors[n];
    // First leaves connector n dark and lets the later connectors make the best of the CRTCs. That
    // score is the bar each assignment of n must beat, so a connector of little value gives way to
    // a better one.
    best[n] = nullptr;
    int best_score = pick_crtcs(w, best, n + 1);
    // A connector without a mode is never given a CRTC. The sharing check below relies on this
    // when it reads the mode of an earlier connector that holds one.
    if (!w->modes[n])
        return best_score;

    // The deeper search writes its slots from n + 1 on, so each candidate is worked out in a
    // separate array; sharing best would let a worse trial overwrite the best one. If the
    // allocation fails, the assignment found so far is still complete and is returned.
    auto** trial = zalloc_array<drm_kms_crtc*>(w->count);
    if (!trial)
        return best_score;

    // Lighting a connector earns 1 to 4 points. Say A (connected, 2 points) and B (connected with
    // a fitting preferred mode, 3 points) want different modes on the only CRTC. Leaving A dark
    // gives B the CRTC for 3; giving it to A shuts B out for 2, so B keeps it.
    int own = 1;
    if (connector->status == connector_status_connected)
        own++;
    if (connector->cmdline_mode.specified)
        own++;
    if (preferred_mode(connector, w->width, w->height))
        own++;

    bool single_crtc = crtc_count(w->client) == 1;
    for (modeset_t* set = w->client->modesets; set->crtc; set++) {
        drm_kms_crtc* crtc = set->crtc;
        if (!connector_reaches(w->dev, connector, crtc))
            continue;
        u32 o = 0;
        while (o < n && best[o] != crtc)
            o++;
        // o < n means an earlier connector already holds this CRTC. Sharing is allowed only on a
        // single-CRTC device and only between matching modes, since one CRTC runs one mode.
        if (o < n && (!single_crtc || !modes_match(w->modes[o], w->modes[n])))
            continue;

        memcpy(trial, best, n * sizeof(*trial));
        trial[n] = crtc;
        int score = own + pick_crtcs(w, trial, n + 1);
        // The strict comparison keeps the earlier result on a tie, so among equal choices the CRTC
        // that comes first in the mode sets wins.
        if (score > best_score) {
            best_score = score;
            memcpy(best, trial, w->count * sizeof(*trial));
        }
    }
    kfree(trial);
    return best_score;
}

// ---------------------------------------------------------------------------
// The probe.

void drop_connectors(drm_kms_connector** connectors, u32 count)
{
    for (u32 i = 0; i < count; i++)
        drm_mode_object_unref(&connectors[i]->base);
    kfree(connectors);
}

// Every connector but writeback ones, a reference each; -ENOMEM.
int collect_connectors(drm_dev* dev, drm_kms_connector*** out, u32* out_count)
{
    drm_kms_connector** connectors = nullptr;
    u32 count = 0;
    drm_connector_iter iter;
    drm_connector_iter_start(dev, &iter);
    int ret = 0;
    while (drm_kms_connector* connector = drm_connector_iter_advance(&iter)) {
        if (connector->connector_type == DRM_MODE_CONNECTOR_WRITEBACK)
            continue;
        auto** grown = static_cast<drm_kms_connector**>(
            krealloc(connectors, (count + 1) * sizeof(*connectors), ALLOC_KERNEL));
        // A failed krealloc leaves the old block allocated, so connectors keeps its value and the
        // cleanup after the loop can drop the references taken so far.
        if (!grown) {
            ret = -ENOMEM;
            break;
        }
        connectors = grown;
        // The iterator does not keep a connector alive after moving on, so the array takes a
        // reference of its own, released by drop_connectors.
        drm_mode_object_ref(&connector->base);
        connectors[count++] = connector;
    }
    drm_connector_iter_finish(&iter);
    if (ret) {
        drop_connectors(connectors, count);
        return ret;
    }
    *out = connectors;
    *out_count = count;
    return 0;
}

// Enables the connectors known to be connected. If there are none, a second pass also accepts
// those whose status is unknown, so a display that cannot be detected still has a chance to light
// up. Non-desktop displays are left out in both passes.
void mark_enabled(probe_work* w)
{
    bool any = false;
    for (u32 i = 0; i < w->count; i++) {
        drm_kms_connector* connector = w->connectors[i];
        bool non_desktop = connector->display_info.non_desktop;
        w->enabled[i] = !non_desktop && connector->status == connector_status_connected;
        kms_dbg("connector %d enabled? %s\n", connector->base.id,
                non_desktop ? "non desktop" : w->enabled[i] ? "yes" : "no");
        any |= w->enabled[i];
    }
    if (any)
        return;
    for (u32 i = 0; i < w->count; i++) {
        drm_kms_connector* connector = w->connectors[i];
        w->enabled[i] = !connector->display_info.non_desktop && connector->status != connector_status_disconnected;
    }
}

// Step 10: the choice into the mode sets.
int fill_modesets(probe_work* w)
{
    drm_kms_client* client = w->client;
    bool single_crtc = crtc_count(client) == 1;
    // Clearing first releases the modes and references of the previous probe, so the loop below
    // only has to add. The caller holds modeset_mutex.
    drm_client_modesets_clear(client);
    for (u32 i = 0; i < w->count; i++) {
        drm_kms_mode* mode = w->modes[i];
        drm_kms_crtc* crtc = w->crtcs[i];
        if (!mode || !crtc)
            continue;
        modeset_t* set = modeset_of_crtc(client, crtc);
        if (!set)
            continue;
        kms_dbg("desired mode %s set on crtc %d (%d,%d)\n", mode->name, crtc->base.id, w->offsets[i].x,
                w->offsets[i].y);
        static bool warned;
        // Mirrors the size of the connectors array set up in drm_client_modesets_create:
        // drm_client_max_clones slots on a single-CRTC device, otherwise one. Without this check
        // the store below could run past the array.
        if (set->num_connectors == drm_client_max_clones || (!single_crtc && set->num_connectors == 1)) {
            zuv_warn_once(&warned, client_modeset_warn_label, warn_line_entry_full);
            return -EINVAL;
        }
        // The mode set outlives this probe, while the connector's mode list may be rebuilt by the
        // next one, so the set needs its own copy. If a step fails, the entries already filled
        // stay until the next clear releases them.
        drm_kms_mode* copy = drm_mode_duplicate(w->dev, mode);
        if (!copy)
            return -ENOMEM;
        // With clones, the copy made for an earlier connector is replaced here and has to be
        // freed. The modes match, so either one serves.
        drm_mode_free(w->dev, set->mode);
        set->mode = copy;
        drm_mode_object_ref(&w->connectors[i]->base);
        set->connectors[set->num_connectors++] = w->connectors[i];
        set->x = static_cast<u32>(w->offsets[i].x);
        set->y = static_cast<u32>(w->offsets[i].y);
    }
    return 0;
}


// ---------------------------------------------------------------------------
// Commit.

u32 rotation_steps(u32 rotation)
{
    u32 rotate = rotation & DRM_MODE_ROTATE_MASK;
    // The four rotations are bits 0 to 3, so the trailing zeros count quarter turns: 180 degrees
    // is bit 2 and gives 2. No rotation bit yields 0, as __builtin_ctz is undefined for zero.
    return rotate ? static_cast<u32>(__builtin_ctz(rotate)) : 0;
}

// The rotation the panel of the entry's first connector (and its command
// line) asks for, when the CRTC's primary plane can do it: 0 and 180
// degrees only, which need no special framebuffer layout.
bool modeset_rotation(const modeset_t* set, u32* out)
{
    // Wherever this returns false, *out is left unwritten, and build_atomic_update keeps the
    // unrotated setting.
    if (!set->num_connectors)
        return false;
    const drm_kms_connector* connector = set->connectors[0];
    u32 rotation;
    switch (connector->display_info.panel_orientation) {
    case DRM_MODE_PANEL_ORIENTATION_BOTTOM_UP:
        rotation = DRM_MODE_ROTATE_180;
        break;
    case DRM_MODE_PANEL_ORIENTATION_LEFT_UP:
        rotation = DRM_MODE_ROTATE_90;
        break;
    case DRM_MODE_PANEL_ORIENTATION_RIGHT_UP:
        rotation = DRM_MODE_ROTATE_270;
        break;
    default:
        rotation = DRM_MODE_ROTATE_0;
        break;
    }
    const drm_kms_cmdline_mode* cmd = &connector->cmdline_mode;
    if (cmd->specified && cmd->rotation) {
        // Quarter turns add up modulo 4. A panel needing 90 degrees with a command line asking for
        // 90 gives (1 + 1) % 4 = 2, which is 180 and passes the check below, though neither turn
        // would alone.
        u32 steps = (rotation_steps(rotation) + rotation_steps(cmd->rotation)) % 4;
        // The panel's value has no reflection bits, so the XOR passes on the reflections of the
        // command line.
        u32 reflect = (rotation ^ cmd->rotation) & (DRM_MODE_REFLECT_X | DRM_MODE_REFLECT_Y);
        rotation = (1u << steps) | reflect;
    }

    u32 rotate = rotation & DRM_MODE_ROTATE_MASK;
    const drm_kms_plane* plane = set->crtc->primary;
    if ((rotate != DRM_MODE_ROTATE_0 && rotate != DRM_MODE_ROTATE_180) || !plane || !plane->rotation_property)
        return false;
    u64 valid = 0;
    const drm_kms_property* property = plane->rotation_property;
    // The property lists bit numbers, which are gathered into a mask comparable with rotation. The
    // bound keeps the 64-bit shift defined.
    for (u32 i = 0; i < property->num_values; i++)
        if (property->values[i] < 64)
            valid |= 1ull << property->values[i];
    if (!(rotation & valid))
        return false;
    *out = rotation;
    return true;
}

// Fills one atomic state from the mode sets. It stops at the first error and returns it unchanged,
// so that a lock conflict reaches the runner that does the backoff.
int build_atomic_update(drm_kms_client* client, drm_kms_atomic_state* state, bool active)
{
    drm_dev* dev = client->dev;
    for (drm_kms_plane* plane : drm_list_entries(&dev->mode_config.plane_list, &drm_kms_plane::head)) {
        drm_kms_plane_state* plane_state = drm_atomic_fetch_plane_state(state, plane);
        if (IS_ERR(plane_state))
            return static_cast<int>(PTR_ERR(plane_state));
        // Each plane is brought to a known state first, so no rotation or overlay set by an
        // earlier user of the device survives. Primary planes are left to the set-config call
        // below.
        plane_state->rotation = DRM_MODE_ROTATE_0;
        if (plane->type != DRM_PLANE_TYPE_PRIMARY) {
            int ret = drm_atomic_plane_state_disable(plane_state);
            if (ret)
                return ret;
        }
    }

    for (modeset_t* set = client->modesets; set->crtc; set++) {
        u32 rotation;
        // Must come after the plane loop, which would otherwise reset this rotation to 0.
        if (set->crtc->primary && modeset_rotation(set, &rotation)) {
            drm_kms_plane_state* primary = drm_atomic_fetch_plane_state(state, set->crtc->primary);
            if (IS_ERR(primary))
                return static_cast<int>(PTR_ERR(primary));
            primary->rotation = rotation;
        }
        int ret = drm_atomic_state_apply_set_config(set, state);
        if (ret)
            return ret;
        // Only the active flag is cleared; mode and routing stay in the state. The outputs go dark
        // but can be switched on again without a new probe.
        if (!active) {
            drm_kms_crtc_state* crtc_state = drm_atomic_fetch_crtc_state(state, set->crtc);
            if (IS_ERR(crtc_state))
                return static_cast<int>(PTR_ERR(crtc_state));
            crtc_state->active = false;
        }
    }
    return 0;
}

// One atomic update of every mode set, tested or committed.
int apply_atomic(drm_kms_client* client, bool active, bool test_only)
{
    // Each call of the lambda builds the whole update from the mode sets and carries nothing over
    // from an earlier one, so it can be run again after a lock conflict.
    return drm_atomic_run_with_backoff(client->dev, 0, [&](drm_kms_atomic_state* state) {
        int ret = build_atomic_update(client, state, active);
        if (!ret)
            ret = test_only ? drm_atomic_state_check(state) : drm_atomic_commit_blocking(state);
        return ret;
    });
}

// Applies the mode sets one CRTC at a time, with all modeset locks held throughout. The first
// error ends the loop; CRTCs handled before it keep their new configuration, unlike the single
// update of apply_atomic.
int commit_legacy(drm_kms_client* client)
{
    drm_dev* dev = client->dev;
    drm_modeset_lock_everything(dev);
    for (drm_kms_plane* plane : drm_list_entries(&dev->mode_config.plane_list, &drm_kms_plane::head)) {
        if (plane->type != DRM_PLANE_TYPE_PRIMARY)
            drm_plane_disable_legacy(plane);
        if (plane->rotation_property)
            (void)drm_plane_set_property_legacy(plane, plane->rotation_property, DRM_MODE_ROTATE_0);
    }
    int ret = 0;
    for (modeset_t* set = client->modesets; set->crtc && !ret; set++) {
        drm_kms_crtc* crtc = set->crtc;
        // A null buffer of size zero hides the cursor, so one left by an earlier user does not
        // stay on screen. cursor_set2 is preferred where the driver has both hooks.
        if (crtc->funcs->cursor_set2)
            ret = crtc->funcs->cursor_set2(crtc, nullptr, 0, 0, 0, 0, 0);
        else if (crtc->funcs->cursor_set)
            ret = crtc->funcs->cursor_set(crtc, nullptr, 0, 0, 0);
        if (!ret)
            ret = drm_crtc_apply_set_config(set);
    }
    drm_modeset_unlock_everything(dev);
    return ret;
}

void power_legacy(drm_kms_client* client, int mode)
{
    drm_dev* dev = client->dev;
    drm_modeset_lock_everything(dev);
    for (modeset_t* set = client->modesets; set->crtc; set++) {
        for (usize i = 0; i < set->num_connectors; i++) {
            drm_kms_connector* connector = set->connectors[i];
            // A driver hook's result is ignored, and the property is stored with or without a
            // hook, so the value userspace reads follows the request.
            if (connector->funcs->dpms)
                (void)connector->funcs->dpms(connector, mode);
            (void)drm_object_store_property_value(&connector->base, dev->mode_config.dpms_property,
                                                  static_cast<u64>(mode));
        }
    }
    drm_modeset_unlock_everything(dev);
}

}  // namespace

// ---------------------------------------------------------------------------
// The mode sets.

int drm_client_modesets_create(drm_kms_client* client)
{
    drm_dev* dev = client->dev;
    u32 num_crtc = static_cast<u32>(dev->mode_config.num_crtc);
    // Only a single-CRTC device may clone, so only there does an entry need room for more than one
    // connector. fill_modesets checks against the same limits.
    usize slots = num_crtc == 1 ? drm_client_max_clones : 1;

    // Set up before the first allocation, because the failure path below calls
    // drm_client_modesets_free, which takes this mutex.
    mutex_setup(&client->modeset_mutex, "&client->modeset_mutex", nullptr);
    // The extra zeroed entry has a null crtc and ends each walk over the array.
    client->modesets = zalloc_array<modeset_t>(num_crtc + 1);
    if (!client->modesets)
        return -ENOMEM;

    u32 i = 0;
    for (drm_kms_crtc* crtc : drm_list_entries(&dev->mode_config.crtc_list, &drm_kms_crtc::head)) {
        // Keeps the closing entry null even if the list holds more CRTCs than num_crtc said.
        if (i == num_crtc)
            break;
        client->modesets[i++].crtc = crtc;
    }
    for (modeset_t* set = client->modesets; set->crtc; set++) {
        set->connectors = zalloc_array<drm_kms_connector*>(slots);
        if (!set->connectors) {
            // Entries not reached yet have a null connectors pointer and no connectors counted,
            // which the free and clear routines accept.
            drm_client_modesets_free(client);
            return -ENOMEM;
        }
    }
    return 0;
}

// Takes modeset_mutex itself, so the caller must not hold it. The pointer is reset at the end,
// which makes a second call, or one after a failed first allocation, return at once.
void drm_client_modesets_free(drm_kms_client* client)
{
    if (!client->modesets)
        return;
    {
        mutex_guard lock(&client->modeset_mutex);
        drm_client_modesets_clear(client);
        for (modeset_t* set = client->modesets; set->crtc; set++)
            kfree(set->connectors);
    }
    kfree(client->modesets);
    client->modesets = nullptr;
}

// Takes no lock: modeset_mutex must be held by the caller, as the probe and
// drm_client_modesets_free do. Modes are freed and connector references dropped, while fb is only
// forgotten. The entries, their CRTCs and their connector arrays stay for reuse.
void drm_client_modesets_clear(drm_kms_client* client)
{
    for (modeset_t* set = client->modesets; set->crtc; set++) {
        drm_mode_free(client->dev, set->mode);
        set->mode = nullptr;
        set->fb = nullptr;
        for (usize i = 0; set->connectors && i < set->num_connectors; i++) {
            drm_mode_object_unref(&set->connectors[i]->base);
            set->connectors[i] = nullptr;
        }
        set->num_connectors = 0;
    }
}

// Collects the connectors, refreshes their mode lists and marks which should light up. The
// hardware's present configuration is tried first; failing that, modes come from clone_config or
// preferred_config, and pick_crtcs spreads the CRTCs. Tile offsets follow once the modes are
// known, and fill_modesets stores the result. Nothing reaches the hardware until
// drm_client_modesets_commit.
int drm_client_modeset_probe(drm_kms_client* client, u32 width, u32 height)
{
    drm_dev* dev = client->dev;
    kms_dbg("\n");
    probe_work w = {};
    w.dev = dev;
    w.client = client;
    w.width = width ? static_cast<int>(width) : dev->mode_config.max_width;
    w.height = height ? static_cast<int>(height) : dev->mode_config.max_height;

    int ret = collect_connectors(dev, &w.connectors, &w.count);
    if (ret)
        return ret;
    // With no connectors the probe succeeds and leaves the mode sets as they were.
    if (!w.count)
        return 0;

    w.crtcs = zalloc_array<drm_kms_crtc*>(w.count);
    w.modes = zalloc_array<drm_kms_mode*>(w.count);
    w.offsets = zalloc_array<tile_offset>(w.count);
    w.enabled = zalloc_array<bool>(w.count);
    w.configured = zalloc_array<bool>(w.count);
    if (!w.crtcs || !w.modes || !w.offsets || !w.enabled || !w.configured) {
        drm_error_print("Memory allocation failed\n");
        ret = -ENOMEM;
        goto out_free;
    }

    {
        // The client's mutex is taken before the device's and guards the mode sets;
        // mode_config.mutex guards the connector mode lists. Both stay held until fill_modesets
        // has copied the chosen modes.
        mutex_guard client_lock(&client->modeset_mutex);
        mutex_guard config_lock(&dev->mode_config.mutex);

        int found = 0;
        for (u32 i = 0; i < w.count; i++) {
            drm_kms_connector* connector = w.connectors[i];
            if (connector->funcs->fill_modes)
                found += connector->funcs->fill_modes(connector, w.width, w.height);
        }
        if (!found)
            kms_dbg("No connectors reported connected with modes\n");
        mark_enabled(&w);

        if (!firmware_config(&w)) {
            // A rejected firmware search may have filled some slots already. They must be empty
            // here, because preferred_config skips disabled connectors and would leave their old
            // modes in place.
            memset(w.crtcs, 0, w.count * sizeof(*w.crtcs));
            memset(w.modes, 0, w.count * sizeof(*w.modes));
            memset(w.offsets, 0, w.count * sizeof(*w.offsets));
            if (!clone_config(&w))
                preferred_config(&w);
            kms_dbg("picking CRTCs for %dx%d config\n", w.width, w.height);
            pick_crtcs(&w, w.crtcs, 0);
        }
        place_tiles(&w);
        ret = fill_modesets(&w);
    }

out_free:
    // The struct starts zeroed, so arrays that were never allocated are null, which kfree accepts.
    kfree(w.crtcs);
    kfree(w.modes);
    kfree(w.offsets);
    kfree(w.enabled);
    kfree(w.configured);
    drop_connectors(w.connectors, w.count);
    return ret;
}

int drm_client_modesets_commit(drm_kms_client* client)
{
    drm_dev* dev = client->dev;
    // Fails while another master, such as a display server, controls the device, so the client
    // does not change the screen underneath it. Holding it until after the commit keeps a new
    // master from stepping in midway.
    if (!drm_master_take_internal(dev))
        return -EBUSY;
    int ret;
    {
        mutex_guard lock(&client->modeset_mutex);
        ret = drm_drv_uses_atomic_modeset(dev) ? apply_atomic(client, true, false) : commit_legacy(client);
    }
    drm_master_release_internal(dev);
    return ret;
}

int drm_client_modesets_test(drm_kms_client* client)
{
    // Legacy drivers have no check-only path, so their configuration is reported as acceptable
    // without a test.
    if (!drm_drv_uses_atomic_modeset(client->dev))
        return 0;
    mutex_guard lock(&client->modeset_mutex);
    return apply_atomic(client, true, true);
}

int drm_client_modesets_power(drm_kms_client* client, int mode)
{
    drm_dev* dev = client->dev;
    if (!drm_master_take_internal(dev))
        return -EBUSY;
    int ret = 0;
    {
        mutex_guard lock(&client->modeset_mutex);
        // An atomic device knows only on and off here: standby and suspend switch the outputs off
        // just as DRM_MODE_DPMS_OFF does. The legacy path passes the exact mode on to the driver.
        if (drm_drv_uses_atomic_modeset(dev))
            ret = apply_atomic(client, mode == DRM_MODE_DPMS_ON, false);
        else
            power_legacy(client, mode);
    }
    drm_master_release_internal(dev);
    return ret;
}

}  // namespace vmod

#undef kms_dbg
