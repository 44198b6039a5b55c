// Reading machine files (TOML) into machine descriptions. Every table's keys
// are known: a key the model does not read (a misspelling) is refused like a
// value it cannot build, with the file, the line, the key and the output it
// belongs to.
#include "machines.h"

#include "pci.h"

#include "gpu/display_layout.h"
#include "gpu/edid.h"
#include "gpu/gmbus.h"
#include "gpu/gpu.h"
#include "gpu/pch.h"
#include "gpu/tv_encoder.h"
#include "gpu/vbt.h"

#include <toml++/toml.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>

namespace sim {

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The keys of each table.

using key_list = std::span<const char* const>;

// Lower bound for `ram_mb`. With the default pool start of 16 MB, a machine of 128 MB keeps 112 MB
// from which pages can be handed out.
constexpr u64 min_ram_mb = 128;
// The keys the reader accepts at the top level of the file. These lists are the gate:
// `reader::only` refuses a key that is missing from its table's list, so code that reads a new key
// also needs the key added here, or a file that uses it is refused before the new code sees it.
constexpr const char* root_keys[] = {"description", "desktop", "ram_mb", "acpi", "cpu", "screen", "pci", "gpu", "vbt",
                                     "output", "event"};
constexpr const char* cpu_keys[] = {"family", "model", "stepping"};
constexpr const char* screen_keys[] = {"width", "height"};
constexpr const char* pci_keys[] = {"host_bridge", "isa_bridge", "subsystem", "function"};
constexpr const char* function_keys[] = {"device", "function", "vendor", "id", "class", "revision", "command", "bars"};
constexpr const char* bar_keys[] = {"index", "kind", "size", "address", "prefetchable"};
constexpr const char* gpu_keys[] = {"device", "revision", "stolen_mb", "forcewake_ack_ns", "power_well_ns",
                                    "gt_fifo_drain_ns", "gt_dead", "pll_lock_ns", "dbuf_ns", "ddi_buf_ns",
                                    "ddi_buf_stuck_idle",
                                    "crt_detect_ns", "fdi_swing", "display_fifo_entries", "display_ref_khz", "boot_display", "boot_fb_offset", "registers", "pcode",
                                    "opregion", "vgpu", "fuses", "engines", "guc"};
constexpr const char* fuse_keys[] = {"vdbox_disable", "vebox_disable", "slices", "subslices", "eus", "crystal_khz"};
constexpr const char* engines_keys[] = {"command_ns", "submit_ns", "switch_ns", "quantum_ns", "semaphore_poll_ns",
                                        "identity_ns", "reset_ns", "reset_ready_ns", "flush_ns", "blit_bytes_per_ns",
                                        "fault"};
constexpr const char* guc_keys[] = {"boot", "mmio_retries", "mmio_busy_ns", "wopcm_locked", "locked_offset",
                                    "locked_size", "image"};
constexpr const char* uc_image_keys[] = {"file", "major", "minor", "code_bytes", "private_bytes", "good_signature"};
constexpr const char* engine_fault_keys[] = {"engine", "kind", "after_commands", "count"};
constexpr const char* vgpu_keys[] = {"version", "caps", "mappable_base", "mappable_size", "unmappable_base",
                                     "unmappable_size"};
constexpr const char* pcode_keys[] = {"mem_latency_us", "dram_type", "dram_channels", "sagv_block_us",
                                      "psf_clocks", "qgv", "reply_ns"};
constexpr const char* qgv_keys[] = {"dclk", "t_rp", "t_rcd", "t_rdpre", "t_ras"};
constexpr const char* opregion_keys[] = {"major", "minor", "vbt", "asle_extension", "panel_type", "sleep_ms"};
constexpr const char* vbt_keys[] = {"location", "file", "signature", "bdb_version", "panel_type", "drrs_seamless"};
// The union of the keys of every output kind, since [[output]] is one table whatever its `kind`.
// Passing this list only proves that a key exists for some kind; `check_kind_keys` then refuses
// the ones that do not belong to the kind at hand, such as `dual` on an hdmi output.
constexpr const char* output_keys[] = {"port", "kind", "connected", "name", "edid", "ddc_pin", "timing", "sink",
                                       "branch", "adaptor", "scdc", "pwm_hz", "lanes", "link_rate_code",
                                       "tc_mode", "fia_lanes", "dual", "cable", "sdvo_output", "sdvo_address",
                                       "control_pin", "pending", "dead", "failing_opcode", "chip", "dsi"};
constexpr const char* timing_keys[] = {"clock_khz", "hactive", "hfront", "hsync", "hback", "vactive",
                                       "vfront", "vsync", "vback", "width_mm", "height_mm", "hsync_positive",
                                       "vsync_positive"};
// The keys `read_sink` reads. They are a macro because two arrays need the same literals: a sink
// table holds exactly these, and a branch table holds them beside `guid` and `port`, since a
// branch describes its own link with the same keys. A key added to `read_sink` goes here and is
// then accepted in both tables.
#define SINK_KEYS                                                                                                  \
    "revision", "max_link_rate", "lanes", "enhanced_framing", "tps3", "tps4", "training_interval",               \
        "extended_revision", "extended_max_link_rate", "sink_count", "dsc", "fec", "oui", "device_id",            \
        "required_swing", "required_preemph", "lttprs", "lttpr_swing3", "lttpr_preemph3", "i2c", "i2c_khz",       \
        "reply_delay_us", "faults", "dpcd", "edp_revision", "aux_backlight", "hdr_backlight", "hdr_sdr_over_aux", "link_rates",  \
        "t3_ms", "psr_version", "psr_caps", "psr2_su_x", "psr2_su_y", "alpm", "sync_latency", "early_scanline"
constexpr const char* sink_keys[] = {SINK_KEYS};
constexpr const char* branch_keys[] = {SINK_KEYS, "guid", "port"};
#undef SINK_KEYS
constexpr const char* fault_keys[] = {"kind", "count"};
constexpr const char* hub_port_keys[] = {"number", "connected", "name", "timing", "edid", "sink", "branch"};
constexpr const char* event_keys[] = {"at", "output", "action", "pulse_ms"};
constexpr const char* dsi_keys[] = {"lanes", "format", "mode", "video", "burst_khz", "backlight", "init",
                                    "sleep_out_ms", "power_gpio", "reset_gpio", "id", "dsc"};
constexpr const char* dsi_dsc_keys[] = {"bpc", "max_bpp", "slices", "slice_height", "line_buf_depth",
                                        "block_prediction"};
constexpr const char* dsi_init_keys[] = {"type", "data"};

// Joins a dotted path to its key list for `machine_file_keys`. The span points at the static
// arrays above and owns nothing.
struct known_table {
    const char* path;
    key_list allowed;
};
// Serves only `machine_file_keys`; the readers pass the key lists to `only` themselves, so a new
// table has to be added in both places. [gpu.registers] and [output.sink.dpcd] have no row because
// their keys are addresses, not words from a list. Tables nested below a hub port are not repeated
// either: they use the same lists as the sink, branch and timing of an output.
constexpr known_table known_tables[] = {
    {"", root_keys},
    {"cpu", cpu_keys},
    {"screen", screen_keys},
    {"pci", pci_keys},
    {"pci.function", function_keys},
    {"pci.function.bars", bar_keys},
    {"gpu", gpu_keys},
    {"gpu.pcode", pcode_keys},
    {"gpu.pcode.qgv", qgv_keys},
    {"gpu.opregion", opregion_keys},
    {"gpu.vgpu", vgpu_keys},
    {"gpu.fuses", fuse_keys},
    {"gpu.engines", engines_keys},
    {"gpu.engines.fault", engine_fault_keys},
    {"gpu.guc", guc_keys},
    {"gpu.guc.image", uc_image_keys},
    {"vbt", vbt_keys},
    {"output", output_keys},
    {"output.timing", timing_keys},
    {"output.sink", sink_keys},
    {"output.sink.faults", fault_keys},
    {"output.branch", branch_keys},
    {"output.branch.port", hub_port_keys},
    {"event", event_keys},
    {"output.dsi", dsi_keys},
    {"output.dsi.init", dsi_init_keys},
    {"output.dsi.dsc", dsi_dsc_keys},
};

// Edit distance, for the nearest known key of a misspelt one.
size_t distance(const std::string& a, const std::string& b)
{
    // One row of the edit distance table is enough, as each row depends only on the one before.
    // After step i, row[j] is the number of edits between the first i characters of `a` and the
    // first j of `b`. Swapped letters count as two: "widht" to "width" gives 2.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        // The value up and to the left of the current cell. It has to be carried by hand, because
        // row[j - 1] has already been overwritten with the new row's value by the time it is
        // needed.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t up = row[j];
            // The cheapest of dropping a character of `a`, adding one of `b`, and matching the
            // two, which costs 1 only when they differ.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// ---------------------------------------------------------------------------
// The reader.

// One table of the file: its dotted path ("output.sink") and the output it
// belongs to ("output B"), both for messages.
struct section {
    // Not owned. It points into the parsed document held by `read_machine`, or into a local empty
    // table that stands for an absent one, so a section must not outlive either.
    const toml::table* t;
    std::string path;
    std::string owner;

    // At the root the path is empty and the key stands alone ("cpu"); below it they join with a
    // dot ("output" and "sink" give "output.sink").
    std::string key(const std::string& k) const { return path.empty() ? k : path + "." + k; }
    // The owner is handed down, so a message from deep inside an output still names that output.
    // Code that learns a better name sets `owner` on its own copy of the section before it reads
    // on.
    section child(const toml::table& c, const std::string& k) const { return {&c, key(k), owner}; }
};

// Errors name the file, the line, the key and the output it belongs to.
class reader {
public:
    // The path is kept for two uses: as the start of every message and as the base folder for
    // files named inside the machine file.
    explicit reader(fs::path file) : file_(std::move(file)) {}

    // Builds "file:line: key (owner): what" and throws it, for example "box.toml:12: output.port
    // (output B): missing". A line of 0 means the position is unknown and is left out, as is an
    // empty owner. Being noreturn, it lets callers use a value right after the check that guards
    // it.
    [[noreturn]] void fail_at(u32 line, const std::string& key, const std::string& owner, const std::string& what) const
    {
        std::string m = file_.string();
        if (line)
            m += ":" + std::to_string(line);
        m += ": " + key;
        if (!owner.empty())
            m += " (" + owner + ")";
        throw machine_file_error(m + ": " + what);
    }
    // The key need not be present: for a missing one the message carries the line of the table
    // that should have held it.
    [[noreturn]] void fail(const section& s, const std::string& key, const std::string& what) const
    {
        fail_at(line_of(s, key), s.key(key), s.owner, what);
    }

    // The line of a key, or of its table when it has none.
    static u32 line_of(const section& s, const std::string& key)
    {
        // Tries the key's own position, then its value's, then the table's. A line of 0 counts as
        // no position, which is also what the locally made empty tables give, so messages about
        // those name the file without a line.
        auto it = s.t->find(key);
        if (it != s.t->end()) {
            if (u32 l = it->first.source().begin.line)
                return l;
            if (u32 l = it->second.source().begin.line)
                return l;
        }
        return s.t->source().begin.line;
    }

    // A key the table may not hold is refused, with the nearest known one.
    void only(const section& s, key_list allowed) const
    {
        // Called by each reader before it takes values from a table, so a misspelt key is reported
        // as unknown with a suggestion and not as a missing one. The first unknown key ends the
        // read, because `fail` throws.
        for (const auto& [k, v] : *s.t) {
            std::string key(k.str());
            if (std::find(allowed.begin(), allowed.end(), key) != allowed.end())
                continue;
            std::string nearest;
            // Starting at 3 with a strict comparison means only keys at most two edits away are
            // suggested, and of equally near ones the first in the list wins. "hight" is one edit
            // from "height" and gets the hint; a word with nothing that near gets none.
            size_t best = 3;
            for (const char* a : allowed) {
                size_t d = distance(key, a);
                if (d < best) {
                    best = d;
                    nearest = a;
                }
            }
            fail(s, key, "unknown key" + (nearest.empty() ? std::string() : "; did you mean \"" + nearest + "\"?"));
        }
    }

    // Reads a whole number from 0 to `max`. An absent key gives `def` as it is, without a range
    // check, so a default may lie outside the range the file is held to.
    u64 number(const section& s, const std::string& key, u64 def, u64 max) const
    {
        const toml::node* n = s.t->get(key);
        if (!n)
            return def;
        // Only an integer is asked for its value: a float's conversion to an
        // integer is undefined when it does not fit.
        std::optional<int64_t> v;
        if (n->is_integer())
            v = n->value<int64_t>();
        if (!v)
            fail(s, key, "not a whole number");
        // The sign is tested before the cast, which would turn -1 into 2^64 - 1. TOML integers are
        // signed 64-bit, so no value above 2^63 - 1 can arrive here whatever `max` says.
        if (*v < 0 || static_cast<u64>(*v) > max)
            fail(s, key, "out of range (0 to " + std::to_string(max) + ")");
        return static_cast<u64>(*v);
    }
    // A number with a lower bound as well.
    u64 number(const section& s, const std::string& key, u64 def, u64 min, u64 max) const
    {
        // The lower bound is applied to the default too, so `def` has to be at least `min` or the
        // key becomes mandatory. A value that is too large is already refused by the inner call,
        // whose message gives the range as starting from 0.
        u64 v = number(s, key, def, max);
        if (v < min)
            fail(s, key, "out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")");
        return v;
    }
    // Presence is tested first, so the 0 passed as default below is never returned for an absent
    // key. A 0 written in the file is still accepted.
    u64 required(const section& s, const std::string& key, u64 max) const
    {
        if (!s.t->get(key))
            fail(s, key, "missing");
        return number(s, key, 0, max);
    }
    bool flag(const section& s, const std::string& key, bool def) const
    {
        const toml::node* n = s.t->get(key);
        if (!n)
            return def;
        auto v = n->value<bool>();
        if (!v)
            fail(s, key, "not true or false");
        return *v;
    }
    // With an empty default, an absent key and an empty string look the same to the caller. The
    // callers that read file names, GUIDs and port letters rely on this and treat both as not
    // given.
    std::string text(const section& s, const std::string& key, const std::string& def) const
    {
        const toml::node* n = s.t->get(key);
        if (!n)
            return def;
        auto v = n->value<std::string>();
        if (!v)
            fail(s, key, "not a string");
        return *v;
    }
    // One of a list of words: its index (`def` when the key is absent).
    size_t choice(const section& s, const std::string& key, std::span<const char* const> words, size_t def) const
    {
        if (!s.t->get(key))
            return def;
        std::string v = text(s, key, "");
        for (size_t i = 0; i < words.size(); i++)
            if (v == words[i])
                return i;
        std::string list;
        // Puts nothing before the first word, " or " before the last and ", " before those
        // between, so four adaptors read as "type1, type2, type2-dvi or lspcon".
        for (size_t i = 0; i < words.size(); i++)
            list += (i ? i + 1 == words.size() ? " or " : ", " : "") + std::string(words[i]);
        fail(s, key, "\"" + v + "\" is not " + list);
    }
    // An absent table is told apart from an empty one. That matters where presence alone has a
    // meaning: an empty [gpu.opregion] still gives the machine an OpRegion with default values,
    // while no table gives none.
    std::optional<section> table(const section& s, const std::string& key) const
    {
        const toml::node* n = s.t->get(key);
        if (!n)
            return std::nullopt;
        if (!n->is_table())
            fail(s, key, "not a table");
        return s.child(*n->as_table(), key);
    }
    // The tables of a list ([[key]] or [{...}, ...]), each as a section.
    std::vector<section> tables(const section& s, const std::string& key) const
    {
        std::vector<section> out;
        const toml::node* n = s.t->get(key);
        if (!n)
            return out;
        const toml::array* a = n->as_array();
        if (!a)
            fail(s, key, "not a list of tables");
        for (const auto& e : *a) {
            if (!e.is_table())
                fail(s, key, "not a list of tables");
            out.push_back(s.child(*e.as_table(), key));
        }
        return out;
    }
    // A bare integer is taken as a list of one, which is how one level can stand for all lanes. An
    // absent key and an empty list both come back empty, and callers treat that as not given or
    // refuse it, so there is no way to write "explicitly none".
    std::vector<u64> numbers(const section& s, const std::string& key, u64 max) const
    {
        std::vector<u64> out;
        const toml::node* n = s.t->get(key);
        if (!n)
            return out;
        if (n->is_integer())
            return {number(s, key, 0, max)};
        const toml::array* a = n->as_array();
        if (!a)
            fail(s, key, "not a list");
        for (const auto& e : *a) {
            // Floats are filtered out before they are asked for a value, for the same reason as in
            // `number`.
            auto v = e.is_integer() ? e.value<int64_t>() : std::nullopt;
            if (!v || *v < 0 || static_cast<u64>(*v) > max)
                fail(s, key, "holds something other than numbers from 0 to " + std::to_string(max));
            out.push_back(static_cast<u64>(*v));
        }
        return out;
    }
    std::vector<std::string> words(const section& s, const std::string& key) const
    {
        std::vector<std::string> out;
        const toml::node* n = s.t->get(key);
        if (!n)
            return out;
        const toml::array* a = n->as_array();
        if (!a)
            fail(s, key, "not a list");
        for (const auto& e : *a) {
            auto v = e.value<std::string>();
            if (!v)
                fail(s, key, "holds something other than strings");
            out.push_back(*v);
        }
        return out;
    }
    // A file named relative to the machine file.
    std::vector<u8> file(const section& s, const std::string& key, const std::string& name) const
    {
        fs::path p = fs::path(name).is_absolute() ? fs::path(name) : file_.parent_path() / name;
        std::ifstream in(p, std::ios::binary);
        if (!in)
            fail(s, key, "cannot read " + p.string());
        return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    fs::path file_;
};

// Pads to at least four digits, as PCI ids are usually written: 0x9d becomes "0x009d". The buffer
// takes up to nine digits, well above the 16-bit ids it is given.
std::string hex16(u64 v)
{
    char b[12];
    std::snprintf(b, sizeof(b), "0x%04llx", static_cast<unsigned long long>(v));
    return b;
}

// ---------------------------------------------------------------------------
// Outputs and the ports they sit on.

// What an output kind needs of its port, and the model's kind it is.
struct output_kind {
    const char* name;
    bool dp;     // DisplayPort on the port's AUX channel and lanes
    bool tmds;   // HDMI or DVI on the port's TMDS lanes
    bool edp;    // an internal panel
    bool typec;  // a USB Type-C connector in DP alternate mode
    gpu::output_kind model;
    bool dsi = false;  // a MIPI DSI panel on a MIPI port
};
using gpu_kind = gpu::output_kind;
// The row number is the `kind` value passed around below. It must agree with `output_kind_names`
// and with the index constants, and the static_assert compares only the lengths. `read_outputs`
// also depends on the order: from `lvds_kind` on, rows go to `read_older_output`, except dsi,
// which it handles earlier.
constexpr output_kind output_kinds[] = {
    {"edp", true, false, true, false, gpu_kind::edp},
    {"dp", true, false, false, false, gpu_kind::dp},
    {"dp++", true, true, false, false, gpu_kind::dp_dual_mode},
    {"hdmi", false, true, false, false, gpu_kind::hdmi},
    {"typec", true, false, false, true, gpu_kind::typec},
    {"vga", false, false, false, false, gpu_kind::vga},
    {"lvds", false, false, false, false, gpu_kind::lvds},
    {"tv", false, false, false, false, gpu_kind::tv},
    {"sdvo", false, false, false, false, gpu_kind::sdvo},
    {"dvo", false, false, false, false, gpu_kind::dvo},
    {"dsi", false, false, false, false, gpu_kind::dsi, true},
};
// The names again as a plain list, because `choice` takes a span of strings. A name moved here
// without moving its row above would silently turn one kind into another.
constexpr const char* output_kind_names[] = {"edp", "dp",   "dp++", "hdmi", "typec", "vga",
                                             "lvds", "tv", "sdvo", "dvo",  "dsi"};
static_assert(std::size(output_kind_names) == std::size(output_kinds));
constexpr size_t dual_mode_kind = 2;
// Positions in `output_kinds`, used for kinds that need rules of their own beyond the flags of
// their row.
constexpr size_t vga_kind = 5, lvds_kind = 6, tv_kind = 7, sdvo_kind = 8, dvo_kind = 9, dsi_kind = 10;
// Outputs on no lettered port: the analog output, the LVDS panel and the
// TV encoder, one of each at most.
bool portless(size_t kind) { return kind == vga_kind || kind == lvds_kind || kind == tv_kind; }

constexpr const char* tv_cables[] = {"composite", "svideo", "component", "none"};
// Same order as the words above it, since the index `choice` returns is used straight on this
// array. The assert catches a missing entry but not a swapped one; the SDVO and DVO pairs below
// work the same way.
constexpr gpu::tv_cable tv_cable_of[] = {gpu::tv_cable::composite, gpu::tv_cable::svideo, gpu::tv_cable::component,
                                         gpu::tv_cable::none};
static_assert(std::size(tv_cable_of) == std::size(tv_cables));
constexpr const char* sdvo_outputs[] = {"tmds", "hdmi", "rgb", "tv", "lvds"};
constexpr gpu::sdvo_output sdvo_output_of[] = {gpu::sdvo_output::tmds, gpu::sdvo_output::hdmi, gpu::sdvo_output::rgb,
                                               gpu::sdvo_output::tv, gpu::sdvo_output::lvds};
static_assert(std::size(sdvo_output_of) == std::size(sdvo_outputs));
constexpr const char* dvo_chips[] = {"sil164", "tfp410", "ch7xxx", "ch7017", "ivch", "ns2501"};
constexpr gpu::dvo_chip_kind dvo_chip_of[] = {gpu::dvo_chip_kind::sil164, gpu::dvo_chip_kind::tfp410,
                                              gpu::dvo_chip_kind::ch7xxx, gpu::dvo_chip_kind::ch7017,
                                              gpu::dvo_chip_kind::ivch,   gpu::dvo_chip_kind::ns2501};
static_assert(std::size(dvo_chip_of) == std::size(dvo_chips));

// What a port of the display takes.
struct port_caps {
    // Everything starts as false, so a port that no rule mentions takes no output.
    bool exists = false;
    bool dp = false, tmds = false, edp = false;
    bool type_c = false;  // a Type-C port: typec outputs go only there
    bool dsi = false;     // a MIPI port a DSI panel can sit on
};

// Ports by display family: G4X has DP on B to D and HDMI on B and C (the
// parts before it drive none); the PCH platforms a CPU eDP port A and PCH
// ports B to D; DDI platforms the DDI ports of their layout, port A for eDP
// or DP before the combo PHYs, and HASWELL/BROADWELL's DDI E for the analog
// output only; from ICELAKE on, eDP on a combo PHY and USB Type-C on a Type-C
// PHY.
port_caps caps_of(const gpu::display_layout& l, u32 port)
{
    // Ports count from 0 for A, so `d` and `e` are 3 and 4.
    constexpr u32 a = 0, d = 3, e = 4;
    port_caps c;
    if (gpu::vlv_layout(l)) {
        // DP and HDMI on B and C (CHERRYVIEW also D), eDP on B or C, the
        // MIPI DSI ports A and C.
        u32 last = l.kind == gpu::platform_kind::cherryview ? d : 2;
        // With `last` at 2 the digital ports are B and C; CHERRYVIEW's 3 adds D. Port A also
        // exists here but takes neither DP nor HDMI nor eDP: it is there for a DSI panel alone.
        bool digital = port >= 1 && port <= last;
        c.exists = digital || port == a;
        c.dp = c.tmds = digital;
        c.edp = port == 1 || port == 2;
        c.dsi = port == a || port == 2;
        return c;
    }
    switch (l.family) {
    case gpu::dfamily::gmch:
        // Without `g4x` no port exists at all. With it, port D gets DP but no TMDS, which also
        // rules out dp++ there, as that kind needs both.
        c.exists = l.g4x && port >= 1 && port <= d;
        c.dp = c.exists;
        c.tmds = c.exists && port < d;
        return c;
    case gpu::dfamily::pch:
        c.exists = port <= d;
        c.dp = c.exists;
        c.edp = port == a;
        c.tmds = c.exists && port != a;
        return c;
    case gpu::dfamily::hsw:
    case gpu::dfamily::skl:
        // `ddi_ports` has one bit for each port, bit 0 being A. With bits 0 to 4 set, a `hsw`
        // layout still offers only A to D, since E is taken out, while a `skl` layout offers A to
        // E.
        c.exists = (l.ddi_ports >> port & 1) && !(l.family == gpu::dfamily::hsw && port == e);
        c.dp = c.exists;
        c.edp = c.exists && port == a;
        c.tmds = c.exists && port != a;
        c.dsi = c.exists && l.lp && (port == a || port == 2);  // MIPI A and C
        return c;
    case gpu::dfamily::icl:
    case gpu::dfamily::tgl:
        // Every DDI of the layout takes DP and TMDS here. What sets the ports apart is the PHY:
        // the two lookups return a negative number for a port that is not on theirs, and that
        // decides between eDP and Type-C.
        c.exists = l.ddi_ports >> port & 1;
        c.dp = c.tmds = c.exists;
        c.edp = c.exists && gpu::combo_phy(l, port) >= 0;
        c.type_c = c.exists && gpu::tc_index(l, port) >= 0;
        // The DSI transcoders drive ports A and B.
        c.dsi = c.exists && port <= 1 && l.trans_offset[5] != 0;
        return c;
    }
    // Reached only for a family without a case above; such a display reports no ports.
    return c;
}

// Decides whether a port that `caps_of` describes can drive a kind. Both `check_port` and
// `port_list` ask here, so the ports an error message offers are the ones that would be accepted.
bool takes(const port_caps& c, const output_kind& k)
{
    // DSI has to be settled first: its row has every other flag false, so the tests below would
    // let it sit on any port that exists.
    if (k.dsi)
        return c.exists && c.dsi;
    if (!c.exists || (k.typec && !c.type_c) || (k.edp && !c.edp))
        return false;
    // Each need counts only when the kind has it. dp++ sets both, so it passes only where the port
    // has DP and TMDS together.
    return (!k.dp || c.dp) && (!k.tmds || c.tmds);
}

// "B, C or D".
std::string port_list(const gpu::display_layout& l, const output_kind* k)
{
    // With a null `k` this lists every port that exists, otherwise those that take the kind. It
    // walks all port numbers, so the letters come out in order.
    std::vector<char> ports;
    for (u32 p = 0; p < gpu::max_ports; p++) {
        port_caps c = caps_of(l, p);
        if (k ? takes(c, *k) : c.exists)
            ports.push_back(static_cast<char>('A' + p));
    }
    if (ports.empty())
        return "none";
    std::string s;
    for (size_t i = 0; i < ports.size(); i++)
        s += (i ? i + 1 == ports.size() ? " or " : ", " : "") + std::string(1, ports[i]);
    return s;
}

// True for the gmch family without further conditions, and for the rest by PCH, relying on the
// order of `pch_kind` for "LPT or earlier". The PCH is the one in the layout, so `read_pch` has to
// have stored the machine's bridge there before outputs are checked.
bool has_analog(const gpu::display_layout& l)
{
    return l.family == gpu::dfamily::gmch || (gpu::has_pch(l) && l.pch <= gpu::pch_kind::lpt);
}

// Refuses an output the platform's display cannot drive on that port.
void check_port(const reader& r, const section& s, const gpu::platform& p, const gpu::display_layout& l, size_t kind,
                int port)
{
    const output_kind& k = output_kinds[kind];
    std::string display = std::string("the ") + p.name + " display";
    std::string letter(1, static_cast<char>('A' + port));
    // The older kinds are decided here by family and display version and return, because `caps_of`
    // describes only DP, TMDS, eDP, Type-C and DSI. Outputs without a letter arrive with port 0,
    // which their cases do not look at.
    switch (kind) {
    case vga_kind:
        if (!has_analog(l))
            r.fail(s, "kind", display + " has no analog output");
        return;
    case lvds_kind:
        if (!(l.family == gpu::dfamily::gmch && l.mobile) && l.family != gpu::dfamily::pch)
            r.fail(s, "kind", display + " has no LVDS port");
        return;
    case tv_kind:
        if (!gpu::has_tv_encoder(l))
            r.fail(s, "kind", display + " has no TV encoder");
        return;
    case sdvo_kind:
        if (l.family != gpu::dfamily::gmch || l.display_ver < 3)
            r.fail(s, "kind", display + " has no SDVO port");
        if (port != 1 && port != 2)
            r.fail(s, "port", "SDVO outputs go on port B or C");
        return;
    case dvo_kind:
        if (l.family != gpu::dfamily::gmch || l.display_ver != 2)
            r.fail(s, "kind", display + " has no DVO port");
        if (port > 2)
            r.fail(s, "port", "DVO outputs go on port A, B or C");
        return;
    default:
        break;
    }
    // A port that does not exist is reported before a port of the wrong sort, so the message can
    // list either all ports of the display or only those that take this kind.
    port_caps c = caps_of(l, static_cast<u32>(port));
    if (!c.exists)
        r.fail(s, "port", display + " has no port " + letter + " (its ports: " + port_list(l, nullptr) + ")");
    if (takes(c, k))
        return;
    // Picks the most telling reason: a typec output on a port that is not Type-C, an eDP panel on
    // one that is, and otherwise that the port does not drive the kind. The list of suitable ports
    // follows in each case.
    std::string why = k.typec ? "port " + letter + " is no Type-C port" :
                      k.edp && c.type_c ? "port " + letter + " is a Type-C port" :
                                        "port " + letter + " of " + display + " drives no " + k.name + " output";
    r.fail(s, "kind", why + "; " + k.name + " outputs go on port " + port_list(l, &k));
}

// Port letters, DVO port codes and AUX channel codes of the child devices.
constexpr u8 dp_codes[] = {10, 7, 8, 9, 11, 13, 15, 17, 19};
// Indexed by `code_column`, like the other two tables, with nine entries for ports A to I. For
// port B (column 1) they give DP code 7, HDMI code 1 and AUX code 0x10.
constexpr u8 hdmi_codes[] = {0, 1, 2, 3, 12, 14, 16, 18, 20};
constexpr u8 aux_codes[] = {0x40, 0x10, 0x20, 0x30, 0x50, 0x60, 0x70, 0x80, 0x90};

// The code column of a port: display version 13 firmware numbers its
// Type-C ports D to G (TC1 to TC4) with the codes of F to I.
int code_column(const gpu::platform& p, int port)
{
    // Ports D to G (3 to 6) move up by two: D takes column 5 and G takes column 8, the last entry
    // of the tables. Other ports, and all ports before version 13, keep their own column.
    return p.display_ver >= 13 && port >= 3 && port <= 6 ? port + 2 : port;
}

// How the VBT names a GMBUS pin: the ICELAKE-family PCHs' firmware counts
// the Type-C ports' pins (9 to 14) from 4 on, ALDERLAKE_S's from 2 on; the
// others write the pin itself.
u8 vbt_ddc_code(const gpu::platform& p, gpu::pch_kind pch, u8 pin)
{
    // Pins below 9, older PCHs and older displays pass through unchanged. Otherwise pin 9 is
    // written as 4, or as 2 on ALDERLAKE_S, and pin 14 as 9 or 7. Only the VBT gets this code; the
    // output itself keeps the real pin.
    if (pch < gpu::pch_kind::icp || p.display_ver < 11 || pin < 9)
        return pin;
    return static_cast<u8>(p.kind == gpu::platform_kind::alderlake_s ? pin - 7 : pin - 5);
}

// Turns porches and sync widths, as the file gives them, into the form of the VBT and EDID
// builders: the sync's offset from the end of the active area, its width, and the whole blanking.
// For 1080p, 88 + 44 + 148 gives a horizontal blanking of 280.
gpu::vbt_timing read_timing(const reader& r, const section& t)
{
    r.only(t, timing_keys);
    gpu::vbt_timing v;
    // The limits are the field widths of an EDID detailed timing: the clock is a 16-bit count of
    // 10 kHz units (65535 * 10), active and blanking have 12 bits, the horizontal sync fields 10
    // bits and the vertical ones 6.
    v.clock_khz = static_cast<u32>(r.required(t, "clock_khz", 655350));
    v.hactive = static_cast<u16>(r.required(t, "hactive", 4095));
    // Kept as 64-bit values until the sum is checked, so the narrowing to 16 bits further down
    // cannot cut anything off.
    u64 hfront = r.required(t, "hfront", 1023), hsync = r.required(t, "hsync", 1023), hback = r.required(t, "hback", 4095);
    v.vactive = static_cast<u16>(r.required(t, "vactive", 4095));
    u64 vfront = r.required(t, "vfront", 63), vsync = r.required(t, "vsync", 63), vback = r.required(t, "vback", 4095);
    // Each part can be within its own limit while the blanking is not: 1023 + 1023 + 4095 makes
    // 6141, which does not fit the 12-bit field.
    if (hfront + hsync + hback > 4095)
        r.fail(t, "hback", "horizontal blanking longer than 4095");
    if (vfront + vsync + vback > 4095)
        r.fail(t, "vback", "vertical blanking longer than 4095");
    v.hsync_offset = static_cast<u16>(hfront);
    v.hsync_width = static_cast<u16>(hsync);
    v.hblank = static_cast<u16>(hfront + hsync + hback);
    v.vsync_offset = static_cast<u16>(vfront);
    v.vsync_width = static_cast<u16>(vsync);
    v.vblank = static_cast<u16>(vfront + vsync + vback);
    v.width_mm = static_cast<u16>(r.number(t, "width_mm", 0, 4095));
    v.height_mm = static_cast<u16>(r.number(t, "height_mm", 0, 4095));
    v.hsync_positive = r.flag(t, "hsync_positive", true);
    v.vsync_positive = r.flag(t, "vsync_positive", false);
    return v;
}

// Leaves it to the caller to decide what no timing means. Panels (eDP, LVDS and DSI) refuse to go
// without one; a port behind a hub falls back to the default of `read_edid`.
std::optional<gpu::vbt_timing> optional_timing(const reader& r, const section& s)
{
    if (auto tt = r.table(s, "timing"))
        return read_timing(r, *tt);
    return std::nullopt;
}

constexpr size_t edid_block = 128;

// The EDID of a monitor: a file of whole 128-byte blocks, or one made from
// a timing (1080p at 60 Hz when none is given).
std::vector<u8> read_edid(const reader& r, const section& s, const std::string& name, bool digital,
                          std::optional<gpu::vbt_timing> timing)
{
    // A named file wins: its bytes are used as they stand, and neither the timing nor the name
    // goes into them.
    std::string file = r.text(s, "edid", "");
    if (!file.empty()) {
        auto edid = r.file(s, "edid", file);
        // Emptiness has to be tested by itself, since 0 is also a multiple of 128.
        if (edid.empty() || edid.size() % edid_block)
            r.fail(s, "edid", file + " holds " + std::to_string(edid.size()) + " bytes, not whole 128-byte EDID blocks");
        return edid;
    }
    // The totals are 1920 + 280 = 2200 pixels by 1080 + 45 = 1125 lines, and 148.5 MHz over
    // 2,475,000 pixels a frame is 60 Hz.
    if (!timing) {
        gpu::vbt_timing v;
        v.clock_khz = 148500;
        v.hactive = 1920;
        v.hsync_offset = 88;
        v.hsync_width = 44;
        v.hblank = 280;
        v.vactive = 1080;
        v.vsync_offset = 4;
        v.vsync_width = 5;
        v.vblank = 45;
        v.width_mm = 527;
        v.height_mm = 296;
        v.hsync_positive = v.vsync_positive = true;
        timing = v;
    }
    // The name goes into a display descriptor's 13 data bytes.
    std::string monitor = r.text(s, "name", name);
    if (monitor.size() > 13)
        r.fail(s, "name", "an EDID monitor name has at most 13 characters");
    // What the builder rejects becomes an error of the machine file, reported at the `timing` key,
    // so the user gets a file and a line in place of a bare exception.
    try {
        return gpu::build_edid({.name = monitor, .digital = digital, .timing = *timing});
    } catch (const std::invalid_argument& e) {
        r.fail(s, "timing", e.what());
    }
}

// Levels from 0 to 3 for four lanes. One number is copied to all of them (2 gives 2, 2, 2, 2),
// four are taken in order, and none gives zeros; two or three are refused because it would be
// unclear which lanes they mean.
std::array<u8, 4> per_lane(const reader& r, const section& s, const std::string& key)
{
    auto v = r.numbers(s, key, 3);
    if (v.size() != 0 && v.size() != 1 && v.size() != 4)
        r.fail(s, key, "one level for every lane or four");
    std::array<u8, 4> out{};
    for (size_t i = 0; i < 4; i++)
        out[i] = v.empty() ? 0 : static_cast<u8>(v.size() == 1 ? v[0] : v[i]);
    return out;
}

constexpr const char* i2c_timings[] = {"immediate", "defer", "partial"};
// In the order of the words above, because `read_sink` indexes it with the result of `choice`. The
// fault kinds below follow the same rule.
constexpr dp_sink_config::i2c_timing i2c_timing_of[] = {dp_sink_config::i2c_timing::immediate,
                                                        dp_sink_config::i2c_timing::defer,
                                                        dp_sink_config::i2c_timing::partial};
constexpr const char* fault_kinds[] = {"defer", "nack", "timeout", "receive_error"};
constexpr aux_fault::kind fault_kind_of[] = {aux_fault::kind::defer, aux_fault::kind::nack, aux_fault::kind::timeout,
                                             aux_fault::kind::receive_error};

// A DisplayPort sink's description ([output.sink], or a branch's own keys).
dp_sink_config read_sink(const reader& r, const section& t, dp_sink_config c)
{
    // `c` comes in holding the defaults, and each line passes the current value back as its
    // default, so keys the file leaves out keep what the caller supplied. The caller checks the
    // key names beforehand, because a sink and a branch allow different sets.
    c.revision = static_cast<u8>(r.number(t, "revision", c.revision, 0xff));
    c.max_link_rate = static_cast<u8>(r.number(t, "max_link_rate", c.max_link_rate, 0xff));
    c.max_lanes = static_cast<u8>(r.number(t, "lanes", c.max_lanes, 4));
    c.enhanced_framing = r.flag(t, "enhanced_framing", c.enhanced_framing);
    c.tps3 = r.flag(t, "tps3", c.tps3);
    c.tps4 = r.flag(t, "tps4", c.tps4);
    c.training_interval = static_cast<u8>(r.number(t, "training_interval", c.training_interval, 0x7f));
    c.extended_revision = static_cast<u8>(r.number(t, "extended_revision", c.extended_revision, 0xff));
    c.extended_max_link_rate = static_cast<u8>(r.number(t, "extended_max_link_rate", c.extended_max_link_rate, 0xff));
    c.sink_count = static_cast<u8>(r.number(t, "sink_count", c.sink_count, 63));
    c.dsc = r.flag(t, "dsc", c.dsc);
    c.fec = r.flag(t, "fec", c.fec);
    c.oui = static_cast<u32>(r.number(t, "oui", c.oui, 0xffffff));
    c.device_id = r.text(t, "device_id", c.device_id);
    // The device identification string in the DPCD is six bytes long.
    if (c.device_id.size() > 6)
        r.fail(t, "device_id", "six characters at most");
    // Guarded by presence, because `per_lane` returns zeros for an absent key and would wipe out
    // the levels `c` came with.
    if (t.t->get("required_swing"))
        c.required_swing = per_lane(r, t, "required_swing");
    if (t.t->get("required_preemph"))
        c.required_preemph = per_lane(r, t, "required_preemph");
    c.lttprs = static_cast<u8>(r.number(t, "lttprs", c.lttprs, 8));
    c.lttpr_swing3 = r.flag(t, "lttpr_swing3", c.lttpr_swing3);
    c.lttpr_preemph3 = r.flag(t, "lttpr_preemph3", c.lttpr_preemph3);
    c.i2c = i2c_timing_of[r.choice(t, "i2c", i2c_timings, 0)];
    c.i2c_khz = static_cast<u32>(r.number(t, "i2c_khz", c.i2c_khz, 1000));
    // `number` accepts 0 as its lowest value, so the lower bound is tested here.
    if (!c.i2c_khz)
        r.fail(t, "i2c_khz", "out of range (1 to 1000)");
    // The file speaks microseconds and the model nanoseconds. The default goes through the same
    // division and multiplication, so it too ends up in whole microseconds. The limit of 10,000 is
    // 10 ms.
    c.reply_delay_ns = r.number(t, "reply_delay_us", c.reply_delay_ns / 1000, 10'000) * 1000;
    // A list in the file replaces the faults `c` came with and does not add to them. They are
    // stored in file order, each with a count of 1 unless one is given.
    if (t.t->get("faults")) {
        c.faults.clear();
        for (const section& ft : r.tables(t, "faults")) {
            r.only(ft, fault_keys);
            aux_fault af;
            if (!ft.t->get("kind"))
                r.fail(ft, "kind", "missing");
            af.what = fault_kind_of[r.choice(ft, "kind", fault_kinds, 0)];
            af.count = static_cast<u32>(r.number(ft, "count", 1, 0xffffffffu));
            c.faults.push_back(af);
        }
    }
    // The keys of this table are addresses, so `only` is not used and each key is checked by
    // parsing it.
    if (auto d = r.table(t, "dpcd")) {
        for (const auto& [k, v] : *d->t) {
            std::string key(k.str());
            u64 address = 0;
            try {
                size_t used = 0;
                // Base 0 accepts "0x600" as well as "1536". `used` catches trailing characters,
                // which stoull would ignore, and the address must fit the 20 bits of the AUX
                // address space. The exception thrown here and those of stoull itself end in one
                // handler and one message.
                address = std::stoull(key, &used, 0);
                if (used != key.size() || address > 0xfffff)
                    throw std::invalid_argument(key);
            } catch (const std::exception&) {
                r.fail(*d, key, "not a DPCD address");
            }
            // One byte may be written as a bare number, several as a list. An empty list is
            // refused, since an address without bytes would say nothing.
            auto bytes = r.numbers(*d, key, 0xff);
            if (bytes.empty())
                r.fail(*d, key, "no bytes");
            c.dpcd[static_cast<u32>(address)] = std::vector<u8>(bytes.begin(), bytes.end());
        }
    }
    c.edp_revision = static_cast<u8>(r.number(t, "edp_revision", c.edp_revision, 0xff));
    c.aux_backlight = r.flag(t, "aux_backlight", c.aux_backlight);
    c.hdr_backlight = static_cast<u8>(r.number(t, "hdr_backlight", c.hdr_backlight, 0xff));
    c.hdr_sdr_over_aux = r.flag(t, "hdr_sdr_over_aux", c.hdr_sdr_over_aux);
    c.psr_version = static_cast<u8>(r.number(t, "psr_version", c.psr_version, 0xff));
    c.psr_caps = static_cast<u8>(r.number(t, "psr_caps", c.psr_caps, 0xff));
    c.psr2_su_x = static_cast<u16>(r.number(t, "psr2_su_x", c.psr2_su_x, 0xffff));
    c.psr2_su_y = static_cast<u8>(r.number(t, "psr2_su_y", c.psr2_su_y, 0xff));
    c.alpm = r.flag(t, "alpm", c.alpm);
    c.sync_latency = static_cast<u8>(r.number(t, "sync_latency", c.sync_latency, 0xf));
    c.early_scanline = static_cast<u8>(r.number(t, "early_scanline", c.early_scanline, 3));
    // The rates are added to those in `c`, and the limit is tested on the total. Eight is the size
    // of the supported link rate table in an eDP panel's DPCD.
    for (u64 rate : r.numbers(t, "link_rates", 810000))
        c.link_rates.push_back(static_cast<u32>(rate));
    if (c.link_rates.size() > 8)
        r.fail(t, "link_rates", "eight rates at most");
    // Milliseconds in the file, nanoseconds in the model, with the default converted both ways as
    // for the reply delay.
    c.edp_t3_ns = r.number(t, "t3_ms", c.edp_t3_ns / 1'000'000, 200) * 1'000'000;
    return c;
}

// An MST branch and the ports behind it, with GUIDs of its own unless the
// file gives them ("none": all zero). `where` names the branch in messages
// ("output B, hub port 2").
mst_branch_config read_branch(const reader& r, section t, u32 seed, int depth, const std::string& where)
{
    // `t` is a copy so that its owner can be replaced. This happens before the first check, so
    // even an unknown key is reported with the name of this hub and not just of the output.
    t.owner = where;
    r.only(t, branch_keys);
    if (depth > 14)
        r.fail(t, "port", "nested too deep");
    mst_branch_config b;
    // The branch's own link starts from plain sink defaults and uses the same keys as a monitor's.
    b.link = read_sink(r, t, {});
    std::string guid = r.text(t, "guid", "");
    if (guid == "none") {
        b.guid = {};
    } else if (!guid.empty()) {
        // Length and digits are both checked first, so the conversion below cannot fail and each
        // pair of digits is one byte: "0a1b..." starts with 0x0a, 0x1b.
        if (guid.size() != 32 || guid.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            r.fail(t, "guid", "32 hexadecimal digits or \"none\"");
        for (size_t i = 0; i < 16; i++)
            b.guid[i] = static_cast<u8>(std::stoul(guid.substr(2 * i, 2), nullptr, 16));
    } else {
        b.guid = make_guid(seed);
    }
    // Bit n is set once port n has been read, which is how a repeated number is caught. Numbers
    // stop at 15, so they fit easily.
    u32 mask = 0;
    for (section pt : r.tables(t, "port")) {
        // The number is peeked at before it is checked, only to name the port in messages.
        // Directly below the output this gives "output B, hub port 2", and one level further ".1"
        // is appended to make "output B, hub port 2.1". A number that is missing or not an integer
        // leaves the hub's own name in place.
        if (auto n = pt.t->get("number"); n && n->is_integer())
            pt.owner = where + (depth ? "." : ", hub port ") + std::to_string(*n->value<int64_t>());
        r.only(pt, hub_port_keys);
        mst_port_config pc;
        pc.number = static_cast<u8>(r.required(pt, "number", 15));
        if (pc.number == 0 || (mask & (1u << pc.number)))
            r.fail(pt, "number", "an output port is 1 to 15, each once");
        mask |= 1u << pc.number;
        pc.connected = r.flag(pt, "connected", true);
        u32 child_seed = seed | static_cast<u32>(pc.number) << (20 - 4 * depth);
        // A port leads either to another branch or to a monitor. With a branch the reader calls
        // itself for the hub behind it, passing the port's name on as the prefix for everything
        // below.
        if (auto bt = r.table(pt, "branch")) {
            pc.branch.push_back(read_branch(r, *bt, child_seed, depth + 1, pt.owner));
        } else {
            std::optional<gpu::vbt_timing> timing = optional_timing(r, pt);
            // Lets a port without a `sink` table be read by the same code, as a monitor with
            // default values. It is declared in this scope because the section made from it keeps
            // a pointer to it.
            const toml::table empty;
            auto st = r.table(pt, "sink");
            section sink = st ? *st : pt.child(empty, "sink");
            r.only(sink, sink_keys);
            dp_sink_config sc = read_sink(r, sink, {});
            // `edid` and `name` are keys of the port and not of the sink table, so the EDID is
            // read from `pt` and placed into the sink afterwards. The default name is at most
            // "QSIM MST 15", 11 characters, within the 13 that `read_edid` allows.
            sc.edid = read_edid(r, pt, "QSIM MST " + std::to_string(pc.number), true, timing);
            pc.sink = sc;
        }
        b.ports.push_back(std::move(pc));
    }
    return b;
}

// What one pass over the outputs collects for two consumers: `outputs` is the hardware the GPU
// model builds, and the rest is what `read_vbt` writes into a generated VBT, so the firmware
// tables describe the same machine. Outputs the VBT has no child device for show up only as a flag
// or not at all.
struct outputs_read {
    std::vector<gpu::output_config> outputs;
    std::vector<gpu::vbt_child> children;
    std::optional<gpu::vbt_panel> panel;
    std::optional<gpu::vbt_mipi> mipi;
    bool crt = false;
    bool lvds = false, tv = false;
};

constexpr const char* dsi_formats[] = {"rgb565", "rgb666", "rgb666_loose", "rgb888"};  // dsi_pixel_format's order
constexpr const char* dsi_modes[] = {"video", "command"};
constexpr const char* dsi_video_modes[] = {"sync_pulses", "sync_events", "burst"};
constexpr const char* dsi_backlights[] = {"pwm", "dcs"};
constexpr u8 dsi_write_types[] = {0x03, 0x13, 0x23, 0x29, 0x05, 0x15, 0x39};

// A DSI panel ([output.dsi]): its link, its vendor initialisation packets
// and, on VALLEYVIEW and CHERRYVIEW, the SoC GPIOs of its supply and reset.
dsi_panel_config read_dsi_panel(const reader& r, const section& t, const gpu::platform& p)
{
    // Without an `[output.dsi]` table every key takes its default, since an empty table stands in
    // for it; `empty` must live as long as `d`.
    dsi_panel_config c;
    const toml::table empty;
    auto dt = r.table(t, "dsi");
    section d = dt ? *dt : t.child(empty, "dsi");
    r.only(d, dsi_keys);
    c.lanes = static_cast<u8>(r.number(d, "lanes", 4, 1, 4));
    // The index is cast straight to the enum, without a lookup array as elsewhere, so the word
    // list has to follow the enum's order exactly.
    c.format = static_cast<dsi_pixel_format>(r.choice(d, "format", dsi_formats, 3));
    c.command_mode = r.choice(d, "mode", dsi_modes, 0) == 1;
    // The words count from 0 and the stored mode from 1: "sync_pulses" is 1, "sync_events" 2 and
    // "burst", the default, 3.
    c.video_mode = static_cast<u8>(r.choice(d, "video", dsi_video_modes, 2) + 1);
    c.burst_khz = static_cast<u32>(r.number(d, "burst_khz", 0, 2'000'000));
    c.dcs_backlight = r.choice(d, "backlight", dsi_backlights, 0) == 1;
    c.sleep_out_ms = static_cast<u32>(r.number(d, "sleep_out_ms", 120, 5, 1000));
    bool vlv = p.kind == gpu::platform_kind::valleyview || p.kind == gpu::platform_kind::cherryview;
    u64 last_gpio = p.kind == gpu::platform_kind::valleyview ? 11 : 255;
    // Both keys follow the same rules, so one loop reads them and the conditional below picks the
    // field to assign. An absent key leaves the field as the config was constructed.
    for (const char* key : {"power_gpio", "reset_gpio"}) {
        if (!d.t->get(key))
            continue;
        if (!vlv)
            r.fail(d, key, "only VALLEYVIEW and CHERRYVIEW drive a panel's GPIOs from the VBT");
        int n = static_cast<int>(r.number(d, key, 0, last_gpio));
        (std::string(key) == "power_gpio" ? c.power_gpio : c.reset_gpio) = n;
    }
    // Tested for presence, so that leaving the key out keeps the config's own identification
    // bytes, while an empty list is refused like any other wrong length.
    if (d.t->get("id")) {
        auto id = r.numbers(d, "id", 0xff);
        if (id.size() != 3)
            r.fail(d, "id", "three identification bytes");
        for (size_t i = 0; i < 3; i++)
            c.id[i] = static_cast<u8>(id[i]);
    }
    if (auto dsc = r.table(d, "dsc")) {
        r.only(*dsc, dsi_dsc_keys);
        if (p.display_ver < 11)
            r.fail(d, "dsc", "only the DSI transcoders of ICELAKE on compress");
        // Each field of `z` supplies its own default, so `[output.dsi.dsc]` may be empty and still
        // turn compression on with the struct's values.
        dsi_dsc_config z;
        z.bpc = static_cast<u8>(r.number(*dsc, "bpc", z.bpc, 12));
        z.max_bpp = static_cast<u8>(r.number(*dsc, "max_bpp", z.max_bpp, 36));
        z.slices = static_cast<u8>(r.number(*dsc, "slices", z.slices, 4));
        z.slice_height = static_cast<u16>(r.number(*dsc, "slice_height", z.slice_height, 0xffff));
        z.line_buf_depth = static_cast<u8>(r.number(*dsc, "line_buf_depth", z.line_buf_depth, 13));
        z.block_prediction = r.flag(*dsc, "block_prediction", z.block_prediction);
        c.dsc = z;
    }
    // The packets keep the order of the file in `c.init`.
    for (const section& it : r.tables(d, "init")) {
        r.only(it, dsi_init_keys);
        dsi_command cmd;
        cmd.type = static_cast<u8>(r.required(it, "type", 0xff));
        if (std::find(std::begin(dsi_write_types), std::end(dsi_write_types), cmd.type) == std::end(dsi_write_types))
            r.fail(it, "type", "not a DCS (0x05, 0x15, 0x39) or generic (0x03, 0x13, 0x23, 0x29) write");
        for (u64 b : r.numbers(it, "data", 0xff))
            cmd.data.push_back(static_cast<u8>(b));
        // A DCS write carries its command as the first data byte, so it needs at least one; a
        // generic write may be empty. The upper limit holds for both.
        bool dcs = cmd.type == 0x05 || cmd.type == 0x15 || cmd.type == 0x39;
        if ((dcs && cmd.data.empty()) || cmd.data.size() > 251)
            r.fail(it, "data", "a DCS command and its parameters, 251 bytes at most");
        c.init.push_back(std::move(cmd));
    }
    return c;
}

constexpr const char* tc_modes[] = {"dp-alt", "tbt"};
constexpr gpu::typec_mode tc_mode_of[] = {gpu::typec_mode::dp_alt, gpu::typec_mode::tbt};
static_assert(std::size(tc_mode_of) == std::size(tc_modes));

constexpr const char* adaptors[] = {"type1", "type2", "type2-dvi", "lspcon"};
// Matches the words above by position. "none" is not among them: `read_outputs` uses it when the
// key is absent.
constexpr gpu::adaptor_kind adaptor_kind_of[] = {gpu::adaptor_kind::type1, gpu::adaptor_kind::type2,
                                                 gpu::adaptor_kind::type2_dvi, gpu::adaptor_kind::lspcon};
static_assert(std::size(adaptor_kind_of) == std::size(adaptors));

// Keys that only some kinds of output use.
void check_kind_keys(const reader& r, const section& t, const output_kind& k, size_t kind)
{
    // Reports the first key that is present though the kind has no use for it. Without this such a
    // key would be read past in silence, as `only` accepts every key that some kind uses.
    auto refuse = [&](const char* key, const char* who) {
        if (t.t->get(key))
            r.fail(t, key, std::string("only ") + who + " outputs have it, not " + k.name);
    };
    if (kind != dual_mode_kind)
        refuse("adaptor", "dp++");
    // Most tests go by the flags of the kind's row and not by its index, so a new kind with `tmds`
    // set gets `scdc` without a change here.
    if (!k.tmds)
        refuse("scdc", "hdmi and dp++");
    if (!k.dp)
        refuse("sink", "edp, dp, dp++ and typec");
    if (!k.edp) {
        refuse("pwm_hz", "edp");
        refuse("lanes", "edp");
        refuse("link_rate_code", "edp");
    }
    if (!k.typec) {
        refuse("tc_mode", "typec");
        refuse("fia_lanes", "typec");
    }
    if (kind != lvds_kind)
        refuse("dual", "lvds");
    if (kind != tv_kind)
        refuse("cable", "tv");
    if (kind != sdvo_kind) {
        for (const char* key : {"sdvo_output", "sdvo_address", "pending", "dead", "failing_opcode"})
            refuse(key, "sdvo");
    }
    if (kind != dvo_kind)
        refuse("chip", "dvo");
    if (kind != sdvo_kind && kind != dvo_kind)
        refuse("control_pin", "sdvo and dvo");
    // For an output without a letter a `port` is refused and not ignored, since it would suggest a
    // choice the hardware does not have.
    if (portless(kind))
        refuse("port", "lettered-port");
    if (!k.dsi)
        refuse("dsi", "dsi");
    if (k.dsi) {
        for (const char* key : {"edid", "ddc_pin", "name", "connected"})
            if (t.t->get(key))
                r.fail(t, key, "a DSI panel has no such thing (it is built in, without DDC)");
    }
}

// The name messages give an output before its keys are read: its port,
// "VGA output", or its place in the file.
std::string output_owner(const section& t, size_t index)
{
    // A provisional name, taken from unchecked values so that even an unknown key is reported with
    // some owner. A bad letter shows up here as it was written; `read_place` sets the final name
    // once the kind is known.
    const toml::node* letter = t.t->get("port");
    if (letter && letter->is_string())
        return "output " + *letter->value<std::string>();
    if ((*t.t)["kind"] == "vga")
        return "VGA output";
    if ((*t.t)["kind"] == "lvds")
        return "LVDS output";
    if ((*t.t)["kind"] == "tv")
        return "TV output";
    return "output " + std::to_string(index);
}

// The lines that took each port so far (then the VGA, LVDS and TV outputs).
using ports_taken = std::array<u32, gpu::max_ports + 3>;

// An output's kind and port: one output per port, on a port of the
// platform's display that drives the kind (`layout` with the machine's PCH;
// none: the display is not modelled and any port letter goes).
std::pair<size_t, int> read_place(const reader& r, section& t, const gpu::platform& p,
                                  const std::optional<gpu::display_layout>& layout, ports_taken& taken)
{
    // The steps build on each other: the kind decides whether a letter is needed, both give the
    // owner for later messages, then come the keys of the kind, then whether the place is free,
    // and last whether the display can drive it.
    if (!t.t->get("kind"))
        r.fail(t, "kind", "missing");
    size_t kind = r.choice(t, "kind", output_kind_names, 0);
    // True for the VGA, LVDS and TV outputs alike. They carry port 0 from here on, so whoever uses
    // `port` has to look at the kind first.
    bool vga = portless(kind);
    int port = 0;
    std::string letter = r.text(t, "port", "");
    if (!vga) {
        // The empty string that stands for an absent key fails the length test too, and the
        // message then says "missing".
        if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'I')
            r.fail(t, "port", letter.empty() ? "missing" : "\"" + letter + "\" is not a port letter A to I");
        port = letter[0] - 'A';
    }
    static constexpr const char* portless_names[] = {"VGA", "LVDS", "TV"};
    // Has a meaning only for an output without a letter; for the others it comes out as 2 and is
    // not used.
    u32 slot = kind == vga_kind ? 0 : kind == lvds_kind ? 1 : 2;
    t.owner = vga ? std::string(portless_names[slot]) + " output" : "output " + letter;
    check_kind_keys(r, t, output_kinds[kind], kind);
    // A reference into `taken`, so the check and the entry below work on the same slot. Letters
    // use their port number and the three outputs without one the slots after the last port. 0
    // means free; otherwise it is the line that took the place, which the message about a second
    // one quotes.
    u32& line = taken[vga ? gpu::max_ports + slot : static_cast<u32>(port)];
    const char* key = vga ? "kind" : "port";
    if (line)
        r.fail(t, key,
               (vga ? std::string("a second ") + portless_names[slot] + " output"
                    : "port " + letter + " already has an output") +
                   " (line " + std::to_string(line) + ")");
    // Stores the line of the key that claims the place, the same key a later conflict is reported
    // at.
    line = reader::line_of(t, key);
    // With a known layout all rules are in `check_port`. Without one only DSI is looked at,
    // because which platforms have MIPI ports can be told from the platform kind alone.
    if (layout) {
        check_port(r, t, p, *layout, kind, port);
    } else if (kind == dsi_kind) {
        // The displays the model has no layout for: VALLEYVIEW and
        // CHERRYVIEW have MIPI ports A and C, the older parts none.
        bool vlv = p.kind == gpu::platform_kind::valleyview || p.kind == gpu::platform_kind::cherryview;
        if (!vlv)
            r.fail(t, "kind", std::string("the ") + p.name + " display has no MIPI DSI port");
        if (port != 0 && port != 2)
            r.fail(t, "port", std::string("the ") + p.name + " display's MIPI ports are A and C");
    }
    return {kind, port};
}

// The VBT's child device for a digital output (and the panel of an eDP
// one), with the DDC pin the PCH wires to the port unless the file names
// one.
gpu::vbt_child read_child(const reader& r, const section& t, const output_kind& k, int port, gpu::pch_kind pch,
                          const gpu::platform& p, std::optional<gpu::vbt_timing> timing, gpu::output_config& out,
                          outputs_read& o)
{
    // Starts from the values of a DP output and lets each branch below correct what differs. In
    // column 1 a dp++ output keeps DVO port 7, AUX 0x10 and its DDC pin, while an hdmi output ends
    // with DVO port 1 and no AUX channel.
    gpu::vbt_child c;
    const int column = code_column(p, port);
    c.aux_channel = aux_codes[column];
    c.ddc_pin = static_cast<u8>(r.number(t, "ddc_pin", gpu::default_ddc_pin(p, pch, port), 255));
    c.dvo_port = dp_codes[column];
    if (k.edp) {
        c.device_type = gpu::vbt_type::edp;
        // A panel's EDID is read over AUX, so no DDC pin is recorded. Plain DP and Type-C outputs
        // do the same below; dp++ keeps its pin for the HDMI side.
        c.ddc_pin = 0;
        if (!timing)
            r.fail(t, "timing", "an eDP panel needs its timing");
        if (o.panel)
            r.fail(t, "kind", "one built-in panel (edp or dsi) per machine: the VBT describes one");
        gpu::vbt_panel panel;
        panel.timing = *timing;
        panel.pwm_hz = static_cast<u16>(r.number(t, "pwm_hz", 200, 65535));
        panel.edp_lanes = static_cast<u8>(r.number(t, "lanes", 4, 4));
        panel.edp_rate = static_cast<u8>(r.number(t, "link_rate_code", 1, 1));
        o.panel = panel;
        // `read_outputs` has already stored the sink if the file has one. Without it the panel
        // gets a default sink with the lane count the VBT states, so link training and firmware
        // agree: `lanes = 2` yields a two-lane sink.
        if (!out.sink) {
            out.sink = dp_sink_config{};
            out.sink->max_lanes = panel.edp_lanes;
        }
    } else if (k.dp && k.tmds) {
        c.device_type = gpu::vbt_type::dp_dual_mode;
    } else if (k.dp) {
        c.device_type = gpu::vbt_type::dp;
        c.ddc_pin = 0;
        c.usb_typec = k.typec;
    } else {
        c.device_type = gpu::vbt_type::hdmi;
        c.dvo_port = hdmi_codes[column];
        c.aux_channel = 0;
    }
    return c;
}

// The older families' outputs: an LVDS panel (its EDID on the panel pin,
// its timing in the VBT), the integrated TV encoder's cable, an SDVO chip
// (the VBT's SDVO mapping names its address and control pin) and a DVO
// chip (the driver finds it by probing).
void read_older_output(const reader& r, const section& t, size_t kind, int port, gpu::sdvo_output sdvo_out,
                       std::optional<gpu::vbt_timing> timing, gpu::output_config& out, outputs_read& o)
{
    // The default pins of these outputs, and the bus code the VBT child of an SDVO output carries
    // in place of a pin.
    constexpr u8 panel_pin = 3, sdvo_pin = 5, dvo_edid_pin = 4, vbt_ddc_bus2 = 0x10;
    gpu::vbt_child c;
    c.addin_offset = 1;
    switch (kind) {
    // The same pin goes to the output, where the panel's EDID answers, and to the child device,
    // where the driver looks it up.
    case lvds_kind: {
        out.lvds_dual = r.flag(t, "dual", false);
        out.ddc_pin = static_cast<u8>(r.number(t, "ddc_pin", panel_pin, 255));
        if (!timing)
            r.fail(t, "timing", "an LVDS panel needs its timing");
        gpu::vbt_panel panel;
        panel.timing = *timing;
        o.panel = panel;
        o.lvds = true;
        c.device_type = gpu::vbt_type::lfp;
        c.i2c_pin = out.ddc_pin;
        break;
    }
    case tv_kind:
        out.cable = tv_cable_of[r.choice(t, "cable", tv_cables, 0)];
        o.tv = true;
        c.device_type = gpu::vbt_type::tv;
        break;
    case sdvo_kind: {
        gpu::sdvo_config sc;
        sc.output = sdvo_out;
        // The default address follows the port, 0x70 on B and 0x72 on C, but the file may choose
        // either for either port. `number` can only check a range, so the two valid values are
        // tested after it.
        sc.address = static_cast<u8>(r.number(t, "sdvo_address", port == 1 ? 0x70 : 0x72, 0xfe));
        if (sc.address != 0x70 && sc.address != 0x72)
            r.fail(t, "sdvo_address", "an SDVO chip answers at 0x70 or 0x72");
        sc.pin = static_cast<u8>(r.number(t, "control_pin", sdvo_pin, 255));
        sc.pending = static_cast<u8>(r.number(t, "pending", 0, 14));
        sc.dead = r.flag(t, "dead", false);
        sc.failing_opcode = static_cast<u8>(r.number(t, "failing_opcode", 0, 255));
        out.sdvo = sc;
        c.device_type = gpu::vbt_type::sdvo;
        c.dvo_port = static_cast<u8>(port);  // SDVO B 1, C 2
        c.slave_address = sc.address;
        c.i2c_pin = sc.pin;
        c.ddc_pin = vbt_ddc_bus2;
        break;
    }
    // Only a DVO chip gets here: the caller passes the kinds from LVDS on, and DSI has been dealt
    // with before.
    default: {
        gpu::dvo_config dc;
        dc.chip = dvo_chip_of[r.choice(t, "chip", dvo_chips, 0)];
        dc.pin = static_cast<u8>(r.number(t, "control_pin", 0, 255));
        out.dvo = dc;
        out.ddc_pin = static_cast<u8>(r.number(t, "ddc_pin", dvo_edid_pin, 255));
        return;  // the chip table finds it, not the VBT
    }
    }
    o.children.push_back(c);
}

// The outputs in file order with what is plugged into them.
outputs_read read_outputs(const reader& r, const section& root, const gpu::platform& p,
                          const std::optional<gpu::display_layout>& layout)
{
    outputs_read o;
    ports_taken taken{};
    size_t index = 0;
    // Each section is taken by value because its owner is set twice, first provisionally and then
    // by `read_place`.
    for (section t : r.tables(root, "output")) {
        t.owner = output_owner(t, ++index);
        // Comes before `read_place`, so a misspelt `kind` or `port` is reported as the unknown key
        // it is and not as a missing one.
        r.only(t, output_keys);
        auto [kind, port] = read_place(r, t, p, layout, taken);
        const output_kind& k = output_kinds[kind];
        gpu::output_config out;
        out.kind = k.model;
        out.port = portless(kind) ? "" : std::string(1, static_cast<char>('A' + port));
        out.connected = r.flag(t, "connected", true);
        std::optional<gpu::vbt_timing> timing = optional_timing(r, t);
        // A DSI panel leaves the loop body early. It has no EDID, DDC pin, DP sink or adaptor, so
        // its size comes from the timing and none of the steps after this block apply.
        if (kind == dsi_kind) {
            if (!timing)
                r.fail(t, "timing", "a DSI panel needs its timing");
            if (o.panel)
                r.fail(t, "kind", "one built-in panel (edp or dsi) per machine: the VBT describes one");
            out.dsi = read_dsi_panel(r, t, p);
            out.width = timing->hactive;
            out.height = timing->vactive;
            gpu::vbt_panel panel;
            panel.timing = *timing;
            // 3 stands for brightness set by DCS commands and 2 for the PWM pin, following the
            // panel's own `backlight` choice so that the VBT and the panel agree.
            panel.backlight_type = out.dsi->dcs_backlight ? 3 : 2;
            o.panel = panel;
            // The VBT's MIPI data is derived from the panel that was just read; settings it cannot
            // express are reported against the `dsi` table.
            try {
                o.mipi = gpu::make_vbt_mipi(*out.dsi);
            } catch (const std::invalid_argument& e) {
                r.fail(t, "dsi", e.what());
            }
            gpu::vbt_child c;
            c.device_type = gpu::vbt_type::mipi;
            // The VBT names only two MIPI ports. The second one is port C on the older families
            // and port B on those whose DSI transcoders drive A and B, so every port other than A
            // maps to `mipi_c`.
            c.dvo_port = port == 0 ? gpu::vbt_port::mipi_a : gpu::vbt_port::mipi_c;
            o.children.push_back(c);
            o.outputs.push_back(std::move(out));
            continue;
        }
        // Read here for every kind because the next line needs it. For anything but sdvo the key
        // has already been refused, so this is just the first entry.
        gpu::sdvo_output sdvo_out = sdvo_output_of[r.choice(t, "sdvo_output", sdvo_outputs, 0)];
        // Goes into the generated EDID. Analog are the VGA output and an SDVO chip that drives
        // RGB.
        bool digital = kind != vga_kind && !(kind == sdvo_kind && sdvo_out == gpu::sdvo_output::rgb);
        // An output with neither a file nor a timing gets no EDID from here, unlike a port behind
        // a hub, for which `read_edid` always supplies one.
        if (!r.text(t, "edid", "").empty() || timing)
            out.edid = read_edid(r, t, std::string("QSIM ") + k.name, digital, timing);
        out.scdc = r.flag(t, "scdc", false);
        // Presence is tested because `choice` has no way to return "none": its default would be an
        // index, and 0 is a type 1 adaptor.
        out.adaptor = t.t->get("adaptor") ? adaptor_kind_of[r.choice(t, "adaptor", adaptors, 0)] : gpu::adaptor_kind::none;
        out.tc_mode = tc_mode_of[r.choice(t, "tc_mode", tc_modes, 0)];
        // A mask with a bit for each of the four lanes; all are present unless the file says
        // otherwise.
        out.fia_lanes = static_cast<u8>(r.number(t, "fia_lanes", 0xf, 0xf));
        if (out.fia_lanes == 0)
            r.fail(t, "fia_lanes", "a DP alternate mode connector has at least one lane");
        if (auto st = r.table(t, "sink")) {
            r.only(*st, sink_keys);
            out.sink = read_sink(r, *st, {});
        }
        if (auto bt = r.table(t, "branch")) {
            // Among the kinds with DP this leaves dp and typec: an eDP panel is built in, and dp++
            // is excluded by its TMDS side.
            if (!k.dp || k.edp || k.tmds)
                r.fail(t, "branch", "an MST hub sits on a dp or typec output");
            // The seed for generated GUIDs starts with the port in its top byte, 0x02000000 for
            // port B. Adding one keeps port A from starting at zero.
            out.branch = read_branch(r, *bt, static_cast<u32>(port + 1) << 24, 0, t.owner);
        }
        // The analog output has no child device; the VBT only learns through `o.crt` that there is
        // one.
        if (kind == vga_kind) {
            out.ddc_pin = static_cast<u8>(r.number(t, "ddc_pin", gpu::vga_ddc_pin(p), 255));
            o.crt = true;
        } else if (kind >= lvds_kind) {
            read_older_output(r, t, kind, port, sdvo_out, timing, out, o);
        } else {
            // The machine's own PCH where the display is modelled, otherwise the one usually
            // paired with the platform. It decides both the default DDC pin and how the VBT writes
            // it.
            gpu::pch_kind pch = layout ? layout->pch : gpu::usual_pch(p);
            o.children.push_back(read_child(r, t, k, port, pch, p, timing, out, o));
            // The order matters: the output takes the real pin from the child first, and only then
            // is the child's copy replaced by the VBT's code. On an ICELAKE-family PCH a pin of 9
            // stays 9 in the output and becomes 4 in the VBT.
            out.ddc_pin = o.children.back().ddc_pin;
            o.children.back().ddc_pin = vbt_ddc_code(p, pch, out.ddc_pin);
            o.children.back().lspcon = out.adaptor == gpu::adaptor_kind::lspcon;
        }
        o.outputs.push_back(std::move(out));
    }
    return o;
}

// Seconds (or, with `unit` 1e-3, milliseconds) as a whole or fractional
// number, up to 3600 of them.
u64 scenario_ns(const reader& r, const section& s, const std::string& key, double def, double unit)
{
    // The range is checked in the unit of the key, so `at` goes up to an hour and `pulse_ms` up to
    // 3.6 seconds. `at = 2.5` with unit 1 gives 2,500,000,000 ns, and `pulse_ms = 1` gives
    // 1,000,000.
    const toml::node* n = s.t->get(key);
    double v = def;
    if (n) {
        if (n->is_integer())
            v = static_cast<double>(*n->value<int64_t>());
        else if (auto d = n->value<double>())
            v = *d;
        else
            r.fail(s, key, "not a number");
    }
    // Written as a negation so that a NaN, for which every comparison is false, is refused as
    // well.
    if (!(v >= 0) || v > 3600)
        r.fail(s, key, "out of range (0 to 3600)");
    // Adding a half rounds to the nearest nanosecond, where the cast alone would cut off a product
    // that lands just below a whole number.
    return static_cast<u64>(v * unit * 1e9 + 0.5);
}

constexpr const char* event_actions[] = {"plug", "unplug", "pulse"};
constexpr gpu::hotplug_event::action event_action_of[] = {gpu::hotplug_event::action::plug,
                                                          gpu::hotplug_event::action::unplug,
                                                          gpu::hotplug_event::action::pulse};

// Scenarios: [[event]] at = 3.0 (seconds of virtual time), output = "C"
// (a port letter, "VGA", or a port behind an MST hub, "B.2.1"), action =
// "plug", "unplug" or "pulse" (with pulse_ms, default 1).
std::vector<gpu::hotplug_event> read_events(const reader& r, const section& root,
                                            const std::vector<gpu::output_config>& outputs)
{
    // Needs the finished outputs, because every event has to name one of them. Events stay in file
    // order; nothing here sorts them by time.
    std::vector<gpu::hotplug_event> events;
    for (const section& t : r.tables(root, "event")) {
        r.only(t, event_keys);
        gpu::hotplug_event ev;
        ev.at_ns = scenario_ns(r, t, "at", 0, 1);
        ev.output = r.text(t, "output", "");
        // "B.2.1" splits into the output "B" and the path "2.1". Without a dot `find` returns npos
        // and the whole string is the output, which is how the next line tells the two forms
        // apart.
        std::string output = ev.output.substr(0, ev.output.find('.'));
        bool downstream = output.size() < ev.output.size();
        std::optional<std::vector<u8>> path;
        if (downstream)
            path = parse_port_path(ev.output.substr(output.size() + 1));
        bool known = false;
        for (const auto& o : outputs) {
            if (gpu::output_name(o) != output)
                continue;
            // A plain name only has to match. A downstream one also needs a hub on that output, a
            // path that parses and a port at its end; a malformed path is therefore reported like
            // an unknown port.
            known = !downstream || (o.branch && path && has_port(*o.branch, *path));
        }
        if (!known)
            r.fail(t, "output",
                   "\"" + ev.output +
                       "\" is no output of this machine (a port letter, VGA, or an MST hub's port path such as B.2.1)");
        if (!t.t->get("action"))
            r.fail(t, "action", "missing");
        ev.what = event_action_of[r.choice(t, "action", event_actions, 0)];
        if (downstream && ev.what == gpu::hotplug_event::action::pulse)
            r.fail(t, "action", "a port behind an MST hub is plugged or unplugged, not pulsed");
        ev.pulse_ns = scenario_ns(r, t, "pulse_ms", 1, 1e-3);
        events.push_back(ev);
    }
    return events;
}

// A hypervisor's mediated GPU: its para-virtual information page (4 KiB at
// 0x78000 of the register window) with the magic "vGTvGTvG", the interface
// version, the capability word and the global GTT ranges given to this
// guest; the page reads as fixed registers.
void read_vgpu(const reader& r, const std::optional<section>& t, gpu::gpu_config& c)
{
    if (!t)
        return;
    r.only(*t, vgpu_keys);
    constexpr u32 page = 0x78000;
    // The magic is written as little-endian words: the lowest byte of the first is 0x76, "v". This
    // page is filled in after [gpu.registers] has been read, so it wins over values given there
    // for the same offsets.
    c.registers[page + 0x00] = 0x76544776;  // "vGTv"
    c.registers[page + 0x04] = 0x47765447;  // "GTvG"
    c.registers[page + 0x08] = static_cast<u32>(r.number(*t, "version", 1, 0xffff));
    c.registers[page + 0x10] = static_cast<u32>(r.number(*t, "caps", 0, 0xffffffffu));
    c.registers[page + 0x40] = static_cast<u32>(r.number(*t, "mappable_base", 0, 0xffffffffu));
    c.registers[page + 0x44] = static_cast<u32>(r.number(*t, "mappable_size", 0, 0xffffffffu));
    c.registers[page + 0x48] = static_cast<u32>(r.number(*t, "unmappable_base", 0, 0xffffffffu));
    c.registers[page + 0x4c] = static_cast<u32>(r.number(*t, "unmappable_size", 0, 0xffffffffu));
}

gpu::gt_fuse_config read_fuses(const reader& r, const std::optional<section>& t)
{
    // Without the table the result is the default fuse state, which `read_engines` uses as well to
    // find out which engines exist.
    gpu::gt_fuse_config c;
    if (!t)
        return c;
    r.only(*t, fuse_keys);
    c.vdbox_disable = static_cast<u8>(r.number(*t, "vdbox_disable", 0, 0xff));
    c.vebox_disable = static_cast<u8>(r.number(*t, "vebox_disable", 0, 0xf));
    // Assigned only when the key is present, so an absent one leaves the field as it was
    // constructed. The default of 1 in the call is never used; it is there because `number` asks
    // for one. The next three keys are handled alike.
    if (t->t->contains("slices"))
        c.slices = static_cast<u8>(r.number(*t, "slices", 1, 1, 7));
    if (t->t->contains("subslices"))
        c.subslices = static_cast<u32>(r.number(*t, "subslices", 1, 1, 0xffffffffu));
    if (t->t->contains("eus"))
        c.eus = static_cast<u16>(r.number(*t, "eus", 1, 1, 0xffff));
    if (t->t->contains("crystal_khz")) {
        u32 khz = static_cast<u32>(r.number(*t, "crystal_khz", 19200, 0xffffffffu));
        // The frequency has to be one the hardware has a code for; others in the range are
        // refused.
        if (!gpu::crystal_code(khz))
            r.fail(*t, "crystal_khz", "19200, 24000, 25000 or 38400");
        c.crystal_khz = khz;
    }
    return c;
}

gpu::pcode_config read_pcode(const reader& r, const std::optional<section>& t)
{
    gpu::pcode_config c;
    if (!t)
        return c;
    r.only(*t, pcode_keys);
    auto lat = r.numbers(*t, "mem_latency_us", 255);
    // All eight levels or none: a shorter list would leave it open which levels were meant.
    if (!lat.empty() && lat.size() != 8)
        r.fail(*t, "mem_latency_us", "eight levels");
    for (size_t i = 0; i < lat.size(); i++)
        c.mem_latency_us[i] = static_cast<u8>(lat[i]);
    c.dram_type = static_cast<u8>(r.number(*t, "dram_type", 0, 15));
    c.dram_channels = static_cast<u8>(r.number(*t, "dram_channels", 2, 15));
    c.sagv_block_us = static_cast<u32>(r.number(*t, "sagv_block_us", 10, 0xffffffffu));
    c.reply_ns = r.number(*t, "reply_ns", c.reply_ns, 1'000'000'000);
    for (u64 v : r.numbers(*t, "psf_clocks", 255))
        c.psf_clocks.push_back(static_cast<u8>(v));
    for (const section& pt : r.tables(*t, "qgv")) {
        r.only(pt, qgv_keys);
        // The values are placed by position, so their order here has to match the members of the
        // struct. All five are mandatory, since a point with a made-up timing would give
        // misleading bandwidth figures.
        c.qgv.push_back({static_cast<u16>(r.required(pt, "dclk", 65535)), static_cast<u8>(r.required(pt, "t_rp", 255)),
                         static_cast<u8>(r.required(pt, "t_rcd", 255)), static_cast<u8>(r.required(pt, "t_rdpre", 255)),
                         static_cast<u8>(r.required(pt, "t_ras", 255))});
    }
    return c;
}

// The GT's timing and the faults its engines are to meet.
constexpr const char* engine_fault_kind_words[] = {"hang", "reset_stuck", "catastrophic", "csb_lost", "ring_dead"};

gpu::gt_config read_engines(const reader& r, const std::optional<section>& t, const gpu::platform& p,
                             const gpu::gt_fuse_config& fuses)
{
    gpu::gt_config c;
    if (!t)
        return c;
    r.only(*t, engines_keys);
    constexpr u64 second = 1'000'000'000;
    gpu::gt_timing& g = c.timing;
    // The times and rates with a lower bound of 1 may not be zero; the remaining delays may be,
    // which makes the step immediate. Every default is the value `gt_timing` comes with.
    g.command_ns = r.number(*t, "command_ns", g.command_ns, 1, 1'000'000);
    g.submit_ns = r.number(*t, "submit_ns", g.submit_ns, second);
    g.switch_ns = r.number(*t, "switch_ns", g.switch_ns, second);
    g.quantum_ns = r.number(*t, "quantum_ns", g.quantum_ns, 1, second);
    g.semaphore_poll_ns = r.number(*t, "semaphore_poll_ns", g.semaphore_poll_ns, 1, second);
    g.identity_ns = r.number(*t, "identity_ns", g.identity_ns, second);
    g.reset_ns = r.number(*t, "reset_ns", g.reset_ns, second);
    g.reset_ready_ns = r.number(*t, "reset_ready_ns", g.reset_ready_ns, second);
    g.flush_ns = r.number(*t, "flush_ns", g.flush_ns, second);
    g.blit_bytes_per_ns = r.number(*t, "blit_bytes_per_ns", g.blit_bytes_per_ns, 1, 1'000'000);
    // The engines are counted after the fuses, so a fault on one that is fused off is refused and
    // not accepted without ever striking. This is why `read_gpu` reads the fuses first.
    gpu::media_engines media = gpu::fused_media(p, fuses);
    u32 engines = gpu::engine_mask(p, media.vdbox, media.vebox);
    for (const section& ft : r.tables(*t, "fault")) {
        r.only(ft, engine_fault_keys);
        gpu::engine_fault f;
        f.engine = r.text(ft, "engine", "");
        auto id = gpu::engine_named(f.engine);
        if (!id || !(engines >> *id & 1))
            r.fail(ft, "engine", "\"" + f.engine + "\" is no engine of this GPU");
        if (!ft.t->get("kind"))
            r.fail(ft, "kind", "missing");
        // The word is looked up by name and the result used without a test, which holds as long as
        // `engine_fault_named` knows every word in the list. A word added there needs a
        // counterpart in that function. `guc_boot_words` and `guc_boot_named` are tied in the same
        // way.
        f.kind = *gpu::engine_fault_named(engine_fault_kind_words[r.choice(ft, "kind", engine_fault_kind_words, 0)]);
        if (f.kind == gpu::engine_fault_kind::catastrophic && p.gen < 8)
            r.fail(ft, "kind", "the catastrophic error bit is graphics version 8 on");
        if (f.kind == gpu::engine_fault_kind::ring_dead && p.gen >= 8)
            r.fail(ft, "kind", "legacy rings are graphics versions 2 to 7");
        // The limit is 2^63 - 1, the largest integer TOML has, so any count that is not negative
        // is allowed.
        f.after_commands = r.number(ft, "after_commands", 0, ~0ull >> 1);
        f.count = static_cast<u32>(r.number(ft, "count", 1, 1, 0xffffffffu));
        c.faults.push_back(f);
    }
    return c;
}

// The GuC's behaviour: its boot's outcome, its MMIO replies, WOPCM left
// locked by an earlier boot.
constexpr const char* guc_boot_words[] = {"ready", "low_power_ready", "bad_signature", "exception", "hang"};

gpu::guc_config read_guc(const reader& r, const std::optional<section>& t, const gpu::platform& p)
{
    gpu::guc_config c;
    if (!t)
        return c;
    r.only(*t, guc_keys);
    // Refused as soon as the table exists, even an empty one, because a GPU this old has no GuC
    // for the settings to act on.
    if (p.gen < 9)
        r.fail(*t, "boot", "the GuC is graphics version 9 on");
    c.boot = *gpu::guc_boot_named(guc_boot_words[r.choice(*t, "boot", guc_boot_words, 0)]);
    c.mmio_retries = static_cast<u32>(r.number(*t, "mmio_retries", 0, 1000));
    c.mmio_busy_ns = r.number(*t, "mmio_busy_ns", 0, 10'000'000'000ull);
    c.wopcm_locked = r.flag(*t, "wopcm_locked", false);
    c.locked_offset = static_cast<u32>(r.number(*t, "locked_offset", c.locked_offset, 0xffffc000));
    c.locked_size = static_cast<u32>(r.number(*t, "locked_size", c.locked_size, 0xfffff000));
    for (const section& it : r.tables(*t, "image")) {
        r.only(it, uc_image_keys);
        gpu::uc_disk_image img;
        img.path = r.text(it, "file", "");
        if (img.path.empty() || img.path.find("..") != std::string::npos)
            r.fail(it, "file", "a path inside the disk folder");
        img.spec.major = static_cast<u8>(r.number(it, "major", img.spec.major, 255));
        img.spec.minor = static_cast<u8>(r.number(it, "minor", img.spec.minor, 255));
        // From one 32-bit word up to 2 MiB; the private data below may be as large as 16 MiB.
        img.spec.code_bytes = static_cast<u32>(r.number(it, "code_bytes", img.spec.code_bytes, 4, 1u << 21));
        img.spec.private_bytes = static_cast<u32>(r.number(it, "private_bytes", 0, 1u << 24));
        img.spec.good_signature = r.flag(it, "good_signature", true);
        c.images.push_back(img);
    }
    return c;
}

// The PCH beside the GPU follows the ISA bridge: a PCH the display works
// with; a virtual machine's stand-in or no bridge leave the platform's usual
// one.
void read_pch(const reader& r, const section& pci, const gpu::platform& p, std::optional<gpu::display_layout>& layout,
              gpu::gpu_config& c)
{
    // Has to run before the outputs are read, as the PCH decides whether there is an analog output
    // and which DDC pins the ports use. Without a modelled display, or without a bridge in the
    // file, nothing is changed.
    if (!layout || !pci.t->get("isa_bridge"))
        return;
    u64 id = r.number(pci, "isa_bridge", 0, 0xffff);
    auto kind = gpu::pch_of_bridge(static_cast<u16>(id));
    if (!kind && gpu::virtual_pch_bridge(static_cast<u16>(id)))
        return;
    // A bridge that is neither a known PCH nor a virtual one counts as having no PCH, and some
    // displays need exactly that. The check below settles it.
    gpu::pch_kind k = kind.value_or(gpu::pch_kind::none);
    if (!gpu::pch_fits(*layout, k)) {
        // The message names the PCH the layout expects, adding the Cannon Point only where it fits
        // and is not already the one named.
        std::string fits = layout->pch == gpu::pch_kind::none ? "needs no PCH" :
                           std::string("works with a ") + gpu::pch_name(layout->pch) +
                               (gpu::pch_fits(*layout, gpu::pch_kind::cnp) && layout->pch != gpu::pch_kind::cnp ?
                                    " or a Cannon Point" :
                                    "");
        std::string is = kind ? std::string("a ") + gpu::pch_name(k) : "no PCH";
        r.fail(pci, "isa_bridge", hex16(id) + " is " + is + "; the " + p.name + " display " + fits);
    }
    // Stored twice on purpose: the config is what the GPU model is built from, while the layout is
    // what the port and pin checks in this file consult.
    c.pch = k;
    layout->pch = k;
}

constexpr const char* vbt_places[] = {"mailbox", "rvda"};
constexpr const char* vbt_locations[] = {"opregion", "rom", "none"};

std::optional<gpu::opregion_config> read_opregion(const reader& r, const std::optional<section>& op)
{
    // The empty result is passed on as "no OpRegion", which makes `read_vbt` choose the ROM as the
    // default place.
    if (!op)
        return std::nullopt;
    r.only(*op, opregion_keys);
    gpu::opregion_config oc;
    oc.major = static_cast<u8>(r.number(*op, "major", 2, 255));
    oc.minor = static_cast<u8>(r.number(*op, "minor", 0, 255));
    oc.rvda = r.choice(*op, "vbt", vbt_places, 0) == 1;
    // The combination is refused here because a version 1 OpRegion has no field for such an
    // address.
    if (oc.rvda && oc.major < 2)
        r.fail(*op, "vbt", "a raw VBT address needs OpRegion version 2.0 or later");
    oc.asle_ext = r.flag(*op, "asle_extension", false);
    oc.sleep_ms = static_cast<u32>(r.number(*op, "sleep_ms", 0, 100000));
    oc.panel_type = static_cast<u8>(r.number(*op, "panel_type", 0, 255));
    return oc;
}

// The VBT: a file or one generated from the outputs, where the firmware
// keeps it; one that does not fit mailbox 4 is refused with its name.
void read_vbt(const reader& r, const section& root, const std::optional<section>& op, const gpu::platform& p,
              const outputs_read& outs, gpu::gpu_config& c)
{
    const toml::table empty;
    auto vt = r.table(root, "vbt");
    section v = vt ? *vt : root.child(empty, "vbt");
    r.only(v, vbt_keys);
    // The default follows the machine: the OpRegion if it has one, otherwise the option ROM.
    // `c.opregion` must therefore be filled in before this runs.
    size_t where = r.choice(v, "location", vbt_locations, c.opregion ? 0 : 1);
    if (where == 0 && !c.opregion)
        r.fail(v, "location", "the VBT is in the OpRegion but the GPU has no [gpu.opregion]");
    // With "none" the config keeps no VBT, and the other keys of the table are not looked at
    // beyond their names.
    if (where == 2)
        return;
    std::string file = r.text(v, "file", "");
    // Names the source of the bytes for the size message below, since a generated VBT has no file
    // to point at.
    std::string what = file.empty() ? "the VBT made from the outputs" : file;
    if (!file.empty()) {
        c.vbt = r.file(v, "file", file);
        if (c.vbt.empty())
            r.fail(v, "file", file + " is empty");
    } else {
        gpu::vbt_desc d;
        d.signature = r.text(v, "signature", std::string("$VBT ") + p.name);
        // The signature field of a VBT header is 20 bytes and starts with "$VBT". The default,
        // built from the platform's name, goes through the same test.
        if (d.signature.size() > 20 || d.signature.rfind("$VBT", 0) != 0)
            r.fail(v, "signature", "$VBT first, 20 characters at most");
        d.bdb_version = static_cast<u16>(r.number(v, "bdb_version", 221, 0xffff));
        d.panel_type = static_cast<u8>(r.number(v, "panel_type", 0, 15));
        d.drrs_seamless = r.flag(v, "drrs_seamless", false);
        // Everything from here comes from `read_outputs`, so the generated VBT describes the same
        // ports and panel as the simulated hardware. A VBT from a file gets none of this and may
        // disagree with the outputs.
        d.children = outs.children;
        d.panel = outs.panel;
        d.mipi = outs.mipi;
        d.int_crt = outs.crt;
        d.int_tv = outs.tv;
        d.int_lvds = outs.lvds;
        d.crt_ddc_pin = outs.crt ? 2 : 0;
        c.vbt = gpu::build_vbt(d);
    }
    c.vbt_in_rom = where == 1;
    // Only a VBT inside mailbox 4 is limited here. One behind a raw address has room of its own,
    // and whether one fits the ROM is found out when the GPU is constructed. `op` is set whenever
    // `c.opregion` is, so using it is sound.
    if (where == 0 && !c.opregion->rvda && c.vbt.size() > gpu::mailbox4_bytes(*c.opregion))
        r.fail(*op, "vbt",
               what + " holds " + std::to_string(c.vbt.size()) + " bytes, more than mailbox 4 takes (" +
                   std::to_string(gpu::mailbox4_bytes(*c.opregion)) +
                   (c.opregion->asle_ext ? " before the ASLE extension" : "") +
                   "); put it behind the raw VBT address (vbt = \"rvda\" in [gpu.opregion])");
}

std::shared_ptr<pci_function> read_gpu(const reader& r, const section& root, const section& g, const section& pci,
                                       std::pair<u16, u16> subsystem)
{
    r.only(g, gpu_keys);
    gpu::gpu_config c;
    // The device id comes first because nearly everything after it depends on the platform it
    // selects: the layout, the register window, the engines and the checks by version.
    c.device = static_cast<u16>(r.required(g, "device", 0xffff));
    const gpu::platform* p = gpu::find_platform(c.device);
    if (!p)
        r.fail(g, "device", "no GPU model for this device id");
    // Stays empty for a display the model has no layout for. The outputs are then accepted with
    // few checks, and the platform's usual PCH is assumed.
    std::optional<gpu::display_layout> layout = gpu::find_display_layout(*p);
    read_pch(r, pci, *p, layout, c);
    c.revision = static_cast<u8>(r.number(g, "revision", 0, 255));
    c.subsystem_vendor = subsystem.first;
    c.subsystem_id = subsystem.second;
    c.forcewake_ack_ns = r.number(g, "forcewake_ack_ns", c.forcewake_ack_ns, 1'000'000'000);
    c.power_well_ns = r.number(g, "power_well_ns", c.power_well_ns, 1'000'000'000);
    c.gt_fifo_drain_ns = r.number(g, "gt_fifo_drain_ns", c.gt_fifo_drain_ns, 1'000'000);
    c.gt_dead = r.flag(g, "gt_dead", false);
    c.display.pll_lock_ns = r.number(g, "pll_lock_ns", c.display.pll_lock_ns, 1'000'000'000);
    c.display.dbuf_ns = r.number(g, "dbuf_ns", c.display.dbuf_ns, 1'000'000'000);
    c.display.ddi_buf_ns = r.number(g, "ddi_buf_ns", c.display.ddi_buf_ns, 1'000'000'000);
    c.display.ddi_buf_stuck_idle = r.flag(g, "ddi_buf_stuck_idle", false);
    c.display.crt_detect_ns = r.number(g, "crt_detect_ns", c.display.crt_detect_ns, 1'000'000'000);
    c.display.fdi_swing = static_cast<u8>(r.number(g, "fdi_swing", 0, 3));
    c.display.fifo_entries = static_cast<u32>(r.number(g, "display_fifo_entries", 0, 4096));
    c.display.ref_khz = static_cast<u32>(r.number(g, "display_ref_khz", 0, 38400));
    // 0, the default, means the file gives no reference clock and is let through.
    if (c.display.ref_khz && c.display.ref_khz != 19200 && c.display.ref_khz != 24000 && c.display.ref_khz != 38400)
        r.fail(g, "display_ref_khz", "not 19200, 24000 or 38400");
    if (auto regs = r.table(g, "registers")) {
        for (const auto& [k, v] : *regs->t) {
            std::string key(k.str());
            u64 off = 0;
            try {
                size_t used = 0;
                off = std::stoull(key, &used, 0);
                // An offset has to lie on a 32-bit boundary and below the GTT, where the registers
                // end. As with DPCD addresses, stoull's own failures and this one share a message.
                if (used != key.size() || off % 4 || off >= p->gtt_offset)
                    throw std::invalid_argument(key);
            } catch (const std::exception&) {
                r.fail(*regs, key, "not a dword-aligned register offset");
            }
            // Only integers are asked for their value, and the range is checked in 64 bits before
            // the cast to 32.
            auto val = v.is_integer() ? v.value<int64_t>() : std::nullopt;
            if (!val || *val < 0 || *val > 0xffffffffll)
                r.fail(*regs, key, "not a 32-bit value");
            c.registers[static_cast<u32>(off)] = static_cast<u32>(*val);
        }
    }
    c.pcode = read_pcode(r, r.table(g, "pcode"));
    c.fuses = read_fuses(r, r.table(g, "fuses"));
    // Takes the fuses read just before, so it can tell which engines the part still has.
    c.gt = read_engines(r, r.table(g, "engines"), *p, c.fuses);
    c.gt.guc = read_guc(r, r.table(g, "guc"), *p);
    read_vgpu(r, r.table(g, "vgpu"), c);

    auto outs = read_outputs(r, root, *p, layout);
    // Copied and not moved, since `outs` is still needed for the VBT.
    c.outputs = outs.outputs;
    c.events = read_events(r, root, c.outputs);
    c.boot_display = r.text(g, "boot_display", "");
    // The whole config is passed, with outputs and PCH in place, because the answer depends on
    // them. An empty string means the firmware can light that display; anything else is the reason
    // it cannot.
    if (std::string why = gpu::boot_display_refusal(c); !why.empty())
        r.fail(g, "boot_display", why);
    // The upper limit is the largest multiple of 4 in 32 bits. An offset of 0 counts as not given,
    // so it needs no `boot_display`.
    c.boot_fb_offset = static_cast<u32>(r.number(g, "boot_fb_offset", 0, 0xfffffffcull));
    if (c.boot_fb_offset % 4)
        r.fail(g, "boot_fb_offset", "the framebuffer starts on a pixel: a multiple of 4");
    if (c.boot_fb_offset && c.boot_display.empty())
        r.fail(g, "boot_fb_offset", "only with a firmware-lit display (gpu.boot_display)");
    auto op = r.table(g, "opregion");
    c.opregion = read_opregion(r, op);
    read_vbt(r, root, op, *p, outs, c);
    try {
        return std::make_shared<gpu::intel_gpu>(c);
    } catch (const std::invalid_argument& e) {
        // The option ROM cannot hold the VBT.
        r.fail(root, "vbt", e.what());
    }
}

// Generic functions: [[pci.function]] with their ids, class and BARs.
constexpr const char* bar_kinds[] = {"mem32", "mem64", "io"};
constexpr pci_function::bar_kind bar_kind_of[] = {pci_function::bar_kind::mem32, pci_function::bar_kind::mem64,
                                                  pci_function::bar_kind::io};

// Covers devices the simulator has no behaviour for: they show their ids, class and BARs in
// configuration space. All of them carry the machine's common subsystem ids.
std::shared_ptr<pci_function> read_function(const reader& r, const section& t, std::pair<u16, u16> subsystem)
{
    r.only(t, function_keys);
    auto f = std::make_shared<pci_function>(0, static_cast<u8>(r.required(t, "device", 31)),
                                            static_cast<u8>(r.number(t, "function", 0, 7)));
    f->set_ids(static_cast<u16>(r.required(t, "vendor", 0xffff)), static_cast<u16>(r.required(t, "id", 0xffff)),
               subsystem.first, subsystem.second);
    f->set_class(static_cast<u32>(r.required(t, "class", 0xffffff)), static_cast<u8>(r.number(t, "revision", 0, 255)));
    for (const section& bt : r.tables(t, "bars")) {
        r.only(bt, bar_keys);
        pci_function::bar_desc d;
        d.kind = bar_kind_of[r.choice(bt, "kind", bar_kinds, 0)];
        // Both size and address stop below 4 GB, for a `mem64` BAR too.
        d.size = r.required(bt, "size", 0xffffffffull);
        d.address = r.required(bt, "address", 0xffffffffull);
        d.prefetchable = r.flag(bt, "prefetchable", false);
        // The function itself judges whether the BAR can be placed at that index; its refusal is
        // turned into an error at the `index` key.
        try {
            f->set_bar(static_cast<int>(r.required(bt, "index", 5)), d);
        } catch (const std::invalid_argument& ex) {
            r.fail(bt, "index", ex.what());
        }
    }
    // Unless the file says otherwise, the device starts with its I/O and memory decoding switched
    // on, as after a firmware's setup.
    f->set_command(static_cast<u16>(r.number(t, "command", pci_cmd_io | pci_cmd_memory, 0xffff)));
    return f;
}

machine_config read_machine(const fs::path& file)
{
    reader r(file);
    toml::table doc;
    try {
        // A syntax error is rethrown in the same form as the errors of `reader`, so callers have
        // one exception type and one message style to deal with.
        doc = toml::parse_file(file.string());
    } catch (const toml::parse_error& e) {
        throw machine_file_error(file.string() + ":" + std::to_string(e.source().begin.line) + ": " +
                                 std::string(e.description()));
    }
    // Holds a pointer to `doc`, as do all sections derived from it, so `doc` has to stay in place
    // until this function returns. The empty path makes top-level keys appear without a prefix.
    const section root{&doc, "", ""};
    r.only(root, root_keys);
    machine_config cfg;
    cfg.name = file.stem().string();
    cfg.description = r.text(root, "description", "");
    // The host's page pool starts at 16 MB: a machine needs RAM above it.
    cfg.ram_mb = static_cast<u32>(r.number(root, "ram_mb", cfg.ram_mb, min_ram_mb, 3072));
    cfg.acpi = r.flag(root, "acpi", true);
    const toml::table empty;
    if (auto cpu = r.table(root, "cpu")) {
        r.only(*cpu, cpu_keys);
        // CPUID forms the family from a base of at most 15 plus an 8-bit extension, so 270 is the
        // highest it can express. The model has 8 bits and the stepping 4.
        cfg.cpu_family = static_cast<u32>(r.number(*cpu, "family", cfg.cpu_family, 0xff + 15));
        cfg.cpu_model = static_cast<u32>(r.number(*cpu, "model", cfg.cpu_model, 0xff));
        cfg.cpu_stepping = static_cast<u32>(r.number(*cpu, "stepping", cfg.cpu_stepping, 0xf));
    }
    if (auto s = r.table(root, "screen")) {
        r.only(*s, screen_keys);
        // The host draws into a screen of at least one pixel.
        cfg.screen.width = static_cast<u32>(r.number(*s, "width", cfg.screen.width, 1, 8192));
        cfg.screen.height = static_cast<u32>(r.number(*s, "height", cfg.screen.height, 1, 8192));
    }

    auto pci_table = r.table(root, "pci");
    // A file without [pci] goes on with an empty table, so the code below needs no special case.
    // `empty` is declared outside for that reason.
    const section pt = pci_table ? *pci_table : root.child(empty, "pci");
    r.only(pt, pci_keys);
    auto sub = r.numbers(pt, "subsystem", 0xffff);
    if (!sub.empty() && sub.size() != 2)
        r.fail(pt, "subsystem", "[vendor, device]");
    // Two zeros when the key is absent. The pair is given to the bridges, the GPU and the generic
    // functions alike.
    std::pair<u16, u16> subsystem{sub.empty() ? 0 : static_cast<u16>(sub[0]), sub.empty() ? 0 : static_cast<u16>(sub[1])};

    std::shared_ptr<pci_function> host, isa, gpu;
    // The bridges are made before the GPU because stolen memory is entered in the host bridge as
    // well as in the GPU.
    if (pt.t->get("host_bridge")) {
        host = make_host_bridge(static_cast<u16>(r.required(pt, "host_bridge", 0xffff)));
        host->set_subsystem(subsystem.first, subsystem.second);
    }
    if (pt.t->get("isa_bridge")) {
        isa = make_isa_bridge(static_cast<u16>(r.required(pt, "isa_bridge", 0xffff)));
        isa->set_subsystem(subsystem.first, subsystem.second);
    }
    if (auto g = r.table(root, "gpu")) {
        gpu = read_gpu(r, root, *g, pt, subsystem);
        // Defaults to 64 MB, so a GPU without a host bridge has to say `stolen_mb = 0` to be
        // accepted.
        u64 stolen = r.number(*g, "stolen_mb", 64, 1024) * mb;
        if (!stolen && !r.text(*g, "boot_display", "").empty())
            r.fail(*g, "boot_display", "the firmware's framebuffer lies in stolen memory (gpu.stolen_mb)");
        if (stolen) {
            if (!host)
                r.fail(*g, "stolen_mb", "stolen memory needs a host bridge ([pci] host_bridge)");
            // Equal is refused too, as nothing would be left for the host.
            if (stolen >= static_cast<u64>(cfg.ram_mb) * mb)
                r.fail(*g, "stolen_mb", "more than the RAM");
            try {
                // Stolen memory is the top of the RAM: with 1024 MB and 64 MB stolen it starts at
                // 960 MB, 0x3c000000. RAM is limited to 3072 MB, so the address fits in 32 bits.
                set_intel_stolen(*host, *gpu, static_cast<u32>(cfg.ram_mb * u64(mb) - stolen), static_cast<u32>(stolen));
            } catch (const std::invalid_argument& e) {
                r.fail(*g, "stolen_mb", e.what());
            }
        }
    } else {
        // These tables are read only along with a GPU. Refusing them keeps a file that lost its
        // [gpu] table from loading as a machine that quietly ignores its outputs.
        for (const char* key : {"output", "event", "vbt", "desktop"})
            if (root.t->get(key))
                r.fail(root, key, "needs a GPU ([gpu])");
    }
    cfg.desktop_monitors = r.words(root, "desktop");
    // Yields null when the machine has no GPU, and then there is nothing to check: `desktop`
    // without [gpu] was refused above.
    if (auto* intel = dynamic_cast<sim::gpu::intel_gpu*>(gpu.get()))
        for (const std::string& name : cfg.desktop_monitors) {
            bool known = false;
            // Compared with the names `output_name` gives, the same ones events use, so the words
            // in `desktop` have to be written that way.
            for (const sim::gpu::output_config& o : intel->config().outputs)
                known |= sim::gpu::output_name(o) == name;
            if (!known)
                r.fail(root, "desktop", "no output named " + name);
        }
    std::vector<std::shared_ptr<pci_function>> functions;
    // Absent functions are skipped. The order in this list matters only for equal slots, since the
    // sort below is stable.
    for (auto& f : {host, gpu, isa})
        if (f)
            functions.push_back(f);
    for (const section& ft : r.tables(pt, "function")) {
        try {
            functions.push_back(read_function(r, ft, subsystem));
        } catch (const std::out_of_range& ex) {
            r.fail(ft, "device", ex.what());
        }
    }
    // The host lists functions in slot order.
    std::stable_sort(functions.begin(), functions.end(),
                     [](const auto& a, const auto& b) { return a->devfn() < b->devfn(); });
    // A machine may end up with no functions at all, which leaves its bus empty.
    cfg.pci = std::move(functions);
    return cfg;
}

// Tells "box" from "./box" and "box.toml". The length test asks for at least one character before
// the extension, so ".toml" alone is taken as a name.
bool is_path(const std::string& s)
{
    return s.find('/') != std::string::npos || (s.size() > 5 && s.compare(s.size() - 5, 5, ".toml") == 0);
}

}  // namespace

// Fixed when the program is built, through the macro, and not looked up at run time.
fs::path machines_folder() { return SIM_MACHINES_DIR; }

std::vector<std::string> machine_names()
{
    std::vector<std::string> names;
    std::error_code ec;
    // The error code form keeps a missing folder from throwing: the iterator is then at its end
    // and the list is empty.
    for (auto& e : fs::directory_iterator(machines_folder(), ec))
        if (e.path().extension() == ".toml")
            names.push_back(e.path().stem().string());
    // Directory order is up to the file system; sorting makes the list the same everywhere.
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps two failures apart: no such file gives an empty result, so the caller can say the name is
// unknown, while a file that exists but is wrong throws `machine_file_error` with the place of the
// mistake.
std::optional<machine_config> named_machine(const std::string& name_or_path)
{
    // A path is taken relative to the working directory, a name relative to the machines folder
    // with the extension added.
    fs::path file = is_path(name_or_path) ? fs::path(name_or_path) : machines_folder() / (name_or_path + ".toml");
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return std::nullopt;
    return read_machine(file);
}

// Gives the accepted keys to code outside this file, which cannot see the lists above. The strings
// are literals, so the pointers stay valid after the vectors are gone.
std::vector<machine_file_table> machine_file_keys()
{
    std::vector<machine_file_table> out;
    for (const known_table& t : known_tables)
        out.push_back({t.path, std::vector<const char*>(t.allowed.begin(), t.allowed.end())});
    return out;
}

}  // namespace sim
