// What the EDID tests share: EDIDs parsed into a connector's probed list,
// modes reduced to what a user sees of them (size, refresh, flags,
// preferred), and small EDIDs written byte by byte.
#pragma once

#include "drm/modes_support.h"

#include "gpu/edid.h"

#include <drm/drm_connector.h>
#include <drm/drm_displayid.h>
#include <drm/drm_edid.h>
#include <drm/drm_print.h>

#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace vmod {
extern u32 zuv515_debug;
}

// A mode as a user tells modes apart: its size as sent (a double-clocked
// mode sends each pixel twice), interlace, rounded refresh and the sync
// polarities.
struct mode_key {
    int width, height;
    bool interlaced;
    int refresh;
    bool hsync_positive, vsync_positive;

    auto operator<=>(const mode_key&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const mode_key& k)
{
    return os << k.width << 'x' << k.height << (k.interlaced ? "i" : "") << '@' << k.refresh << ' '
              << (k.hsync_positive ? '+' : '-') << "h " << (k.vsync_positive ? '+' : '-') << 'v';
}

inline mode_key key_of(const vmod::drm_kms_mode* m)
{
    const bool doubled = m->flags & vmod::DRM_MODE_FLAG_DBLCLK;
    return {m->hdisplay * (doubled ? 2 : 1),
            m->vdisplay,
            (m->flags & vmod::DRM_MODE_FLAG_INTERLACE) != 0,
            vmod::drm_mode_refresh_hz(m),
            (m->flags & vmod::DRM_MODE_FLAG_PHSYNC) != 0,
            (m->flags & vmod::DRM_MODE_FLAG_PVSYNC) != 0};
}

template <typename T>
std::string describe_set(const std::set<T>& set)
{
    std::ostringstream os;
    for (const T& item : set)
        os << "  " << item << '\n';
    return os.str();
}

// Byte changes to an EDID, each block's checksum made right again.
inline std::vector<vmod::u8> with_bytes(std::vector<vmod::u8> edid,
                                        const std::vector<std::pair<size_t, vmod::u8>>& changes, bool fix = true)
{
    for (const auto& [at, value] : changes)
        edid.at(at) = value;
    if (fix) {
        for (size_t b = 0; b + 128 <= edid.size(); b += 128)
            sim::gpu::edid_set_checksum(&edid[b]);
    }
    return edid;
}

// Bodies run with a device and a connector named HDMI-A-1.
class EdidTest : public ModesTest {
protected:
    void run_edid(std::function<void()> body)
    {
        run_modes([&] {
            connector.name = name_;
            body();
            vmod::drm_connector_update_tile_info(&connector, nullptr);
        });
    }

    // The EDID's modes added to the probed list (emptied first); the count
    // the parser reports.
    int parse(const std::vector<vmod::u8>& bytes)
    {
        free_list(&connector.probed_modes);
        vmod::drm_edid* edid = vmod::drm_edid_alloc(bytes.data(), bytes.size());
        EXPECT_NE(edid, nullptr);
        vmod::mutex_guard guard(&dev.mode_config.mutex);
        int count = vmod::drm_edid_add_connector_modes(&connector, edid);
        vmod::drm_edid_free(edid);
        return count;
    }

    std::vector<vmod::drm_kms_mode*> probed() { return modes_in(&connector.probed_modes); }

    std::set<mode_key> probed_keys(bool preferred_only = false)
    {
        std::set<mode_key> keys;
        for (vmod::drm_kms_mode* m : probed()) {
            if (!preferred_only || (m->type & vmod::DRM_MODE_TYPE_PREFERRED))
                keys.insert(key_of(m));
        }
        return keys;
    }

    std::vector<std::string> probed_names()
    {
        std::vector<std::string> names;
        for (vmod::drm_kms_mode* m : probed())
            names.push_back(std::string(m->name) + "@" + std::to_string(vmod::drm_mode_refresh_hz(m)) +
                            ((m->type & vmod::DRM_MODE_TYPE_PREFERRED) ? "*" : ""));
        return names;
    }

private:
    char name_[16] = "HDMI-A-1";
};
