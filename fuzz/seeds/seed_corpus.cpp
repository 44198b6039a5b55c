// Writes the fuzz programs' seed corpora from the fixtures the tests and
// the machine files use, fuzz/corpus/<target>/<name>, and the machine
// files' dictionary (their tables and keys), fuzz/dict/machine_file.dict. Run it again when a
// fixture changes (scripts/fuzz.sh --seeds); the files are kept in the
// repository, small, so that the CI replays them without this program.
#include "display/dmc_image.h"
#include "vyra/bios_support.h"

#include "gpu/edid.h"
#include "gpu/gpu.h"
#include "gpu/opregion.h"
#include "gpu/uc_image.h"
#include "host/machines.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using bytes = std::vector<sim::u8>;

namespace {

fs::path corpus_root;
std::map<std::string, int> written;

void write_seed(const std::string& target, const std::string& name, const bytes& data)
{
    fs::path dir = corpus_root / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    written[target]++;
}

// Every monitor of every machine file, and the sample monitors.
void edid_seeds()
{
    using namespace sim::gpu;
    write_seed("edid", "sample-laptop-panel", sample_laptop_panel_edid());
    write_seed("edid", "sample-hdmi-4k", sample_hdmi_4k_monitor_edid());
    write_seed("edid", "sample-dp-tile-0", sample_dp_tiled_monitor_edid(0));
    write_seed("edid", "sample-dp-tile-1", sample_dp_tiled_monitor_edid(1));
    write_seed("edid", "sample-vga", sample_vga_monitor_edid());
    for (const std::string& name : sim::machine_names()) {
        sim::machine_config m = *sim::named_machine(name);
        for (auto& f : m.pci)
            if (auto* g = dynamic_cast<intel_gpu*>(f.get()))
                for (const output_config& o : g->config().outputs)
                    if (!o.edid.empty())
                        write_seed("edid", name + "-" + (o.port.empty() ? "vga" : o.port), o.edid);
    }
}

// The machines' firmware images and the tests' image with every block (in
// both MIPI sequence layouts).
void vbt_seeds()
{
    for (const std::string& name : sim::machine_names()) {
        bytes vbt = vyra_test::machine_vbt(name);
        if (!vbt.empty())
            write_seed("vbt", name, vbt);
    }
    write_seed("vbt", "every-block-seq-v1", vbt_build::build(vyra_test::every_block_image(1)));
    write_seed("vbt", "every-block-seq-v3", vbt_build::build(vyra_test::every_block_image(3)));
}

// The laptop's firmware region: version 2.0 with the VBT in mailbox 4,
// and 2.1 with it behind the region (its address counts from the region).
void opregion_seeds()
{
    bytes vbt = vyra_test::machine_vbt("laptop");
    sim::gpu::opregion_config v20;
    write_seed("opregion", "v2.0-mailbox4", sim::gpu::build_opregion(v20, vbt, 0));
    sim::gpu::opregion_config v21;
    v21.minor = 1;
    v21.rvda = true;
    v21.asle_ext = true;
    write_seed("opregion", "v2.1-rvda", sim::gpu::build_opregion(v21, vbt, 0));
}

// Reply streams (see dp_fuzz.cpp): every transaction acknowledged, the
// receiver capabilities of a DP 1.4 sink or of a branch with an HDMI port
// first, then zeros.
void dp_seeds()
{
    auto stream = [](const bytes& caps) {
        bytes b = {0x00};
        b.insert(b.end(), caps.begin(), caps.end());
        b.resize(b.size() + 64);
        return b;
    };
    write_seed("dp", "all-acked", bytes(64));
    write_seed("dp", "sink-dp14",
               stream({0x14, 0x1e, 0xc4, 0x81, 0x01, 0x01, 0x01, 0x80, 0x02, 0x00, 0x06, 0x00, 0x00, 0x00, 0x80}));
    write_seed("dp", "branch-hdmi",
               stream({0x12, 0x14, 0x84, 0x01, 0x00, 0x15, 0x00, 0x81, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00}));
}

// Request sequences (see client_fuzz.cpp): a request is its code's pick,
// placement 0 (the end of the program's memory), a 16-bit size, the record.
struct client_request {
    uint8_t pick;
    bytes record;
};

bytes client_sequence(const std::vector<client_request>& requests)
{
    bytes b;
    for (const client_request& r : requests) {
        b.push_back(r.pick);
        b.push_back(0);
        b.push_back(static_cast<uint8_t>(r.record.size()));
        b.push_back(static_cast<uint8_t>(r.record.size() >> 8));
        b.insert(b.end(), r.record.begin(), r.record.end());
    }
    return b;
}

bytes le(uint64_t v, size_t n)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes b;
    for (const bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// A chunk of the mst program built from fields: one hop, start and end of
// the message, the body given.
bytes mst_chunk(const bytes& body)
{
    bytes c = {0x01, 0xc0, 0x00, 0, 0, 0, 0, static_cast<uint8_t>(body.size())};
    c.insert(c.end(), body.begin(), body.end());
    return c;
}

void mst_seeds()
{
    bytes guid(16, 0x5a);
    // ENUM_PATH_RESOURCES answered: port 1 with FEC, full and free PBN.
    write_seed("mst", "enum-path-resources", mst_chunk({0x10, 0x11, 0x0a, 0x00, 0x08, 0x00}));
    // A NAK of LINK_ADDRESS.
    bytes nak = {0x81};
    nak.insert(nak.end(), guid.begin(), guid.end());
    nak.insert(nak.end(), {0x03, 0x00});
    write_seed("mst", "link-address-nak", mst_chunk(nak));
    // CONNECTION_STATUS_NOTIFY of port 2: plugged, a sink.
    bytes csn = {0x02, 0x20};
    csn.insert(csn.end(), guid.begin(), guid.end());
    csn.push_back(0x7b);
    write_seed("mst", "connection-status-notify", mst_chunk(csn));
    // LINK_ADDRESS answered with one input port and one output port, split
    // over two chunks.
    bytes la = {0x01};
    la.insert(la.end(), guid.begin(), guid.end());
    la.push_back(2);
    la.insert(la.end(), {0x90, 0x00});  // input port 0, a source
    la.insert(la.end(), {0x31, 0xc0, 0x00, 0x00, 0x00});  // output port 1, SST sink, plugged
    la.insert(la.end(), guid.begin(), guid.end());
    la.push_back(0x00);
    bytes first(la.begin(), la.begin() + 20), rest(la.begin() + 20, la.end());
    bytes two = {0x01, 0x40, 0x00, 0, 0, 0, 0, static_cast<uint8_t>(first.size())};
    two.insert(two.end(), first.begin(), first.end());
    two.insert(two.end(), {0x01, 0x80, 0x00, 0, 0, 0, 0, static_cast<uint8_t>(rest.size())});
    two.insert(two.end(), rest.begin(), rest.end());
    write_seed("mst", "link-address-two-chunks", two);
}

// Synthetic GuC and HuC images, and a GuC-to-host ring with an event, a
// reply and a message that wraps.
void uc_seeds()
{
    write_seed("uc_fw", "guc-62.0", sim::gpu::uc_image({}));
    write_seed("uc_fw", "huc-7.9", sim::gpu::uc_image({.major = 7, .minor = 9, .code_bytes = 0x1000}));
    auto ring = [](sim::u32 tail, sim::u32 head, const std::vector<sim::u32>& dwords) {
        std::vector<sim::u32> words = {tail, 0, head};
        words.insert(words.end(), dwords.begin(), dwords.end());
        bytes b(words.size() * 4);
        std::memcpy(b.data(), words.data(), b.size());
        return b;
    };
    write_seed("guc_ct", "event-and-reply",
               ring(7, 0, {3, 0x90001002, 5, 1, 0x00070001, 0xf0000000, 0}));
    std::vector<sim::u32> wrapped(4096);
    wrapped[4094] = 2;
    wrapped[4095] = 0x90001008;
    wrapped[0] = 9;
    write_seed("guc_ct", "wrapped-event", ring(1, 4094, wrapped));
}

void dmc_seeds()
{
    dmc_image::image v1;
    dmc_image::dmc_part main;
    main.mmio = {{0x8f004, 0x00000a01}, {0x8f074, 0x00008f00}};
    main.program = dmc_image::program_of(16, 1);
    v1.parts = {main};
    write_seed("dmc", "v1-package-main", dmc_image::build(v1));

    dmc_image::image v2;
    v2.major = 2;
    v2.minor = 12;
    v2.package_ver = 2;
    dmc_image::dmc_part main3 = main;
    main3.header_ver = 3;
    dmc_image::dmc_part pipe_a;
    pipe_a.id = 1;
    pipe_a.header_ver = 3;
    pipe_a.start = 0x92000;
    pipe_a.mmio = {{0x92800, 0x77}};
    pipe_a.program = dmc_image::program_of(8, 3);
    dmc_image::dmc_part other_step = pipe_a;
    other_step.id = 0;
    other_step.step = 'Z';
    other_step.substep = '9';
    v2.parts = {other_step, main3, pipe_a};
    write_seed("dmc", "v2-package-main-and-pipe-a", dmc_image::build(v2));
}

void client_seeds()
{
    // Picks: the index in the target's code table, or 0x80 + the window row.
    constexpr uint8_t pci_info = 0, bo_create = 2, gem_close = 3, flink = 4, gem_open = 5, bo_map_handle = 6,
                      window_mask = 8, bo_map = 11, bo_unmap = 12, version = 13, dumb_create = 14,
                      dumb_map = 15, dumb_destroy = 16, echo = 0x80, create = 0x80 + 27, create_ext = 0x80 + 60;
    write_seed("client", "version-and-pci", client_sequence({{version, bytes(28)}, {pci_info, bytes(24)}}));
    write_seed("client", "objects",
               client_sequence({{bo_create, cat({le(4096, 8), le(0, 4)})},
                                {flink, cat({le(1, 4), le(0, 4)})},
                                {gem_open, cat({le(1, 4), le(0, 4), le(0, 8)})},
                                {bo_map_handle, cat({le(1, 4), le(0, 4), le(0, 8), le(4096, 8), le(0, 8)})},
                                {gem_close, cat({le(1, 4), le(0, 4)})}}));
    write_seed("client", "dumb-buffers",
               client_sequence({{dumb_create, cat({le(16, 4), le(16, 4), le(32, 4), le(0, 4), bytes(16)})},
                                {dumb_map, cat({le(1, 4), le(0, 4), le(0, 8)})},
                                {bo_map, cat({le(0x10000000, 8), le(4096, 8), le(0, 8)})},
                                {bo_unmap, le(0, 8)},
                                {dumb_destroy, le(1, 4)}}));
    write_seed("client", "driver-requests",
               client_sequence({{echo, cat({le(41, 4), le(0, 4)})},
                                {create, cat({le(8192, 8), le(0, 8)})},
                                {create_ext, cat({le(4096, 8), le(0, 8), le(0, 8)})},
                                {window_mask, cat({le(1, 4), le(0, 4), le(0, 4), le(16, 4), le(4, 4), le(16, 4),
                                                   le(0, 4), le(0, 4)})}}));
}

// The machine files as they are shipped.
// MIPI sequence blocks (see dsi_sequences_fuzz.cpp): the platform byte,
// then block 53 of the tests' VBT in each layout, and one with every
// element kind, for each platform.
void dsi_sequences_seeds()
{
    using namespace vyra_test;
    const char* platforms[] = {"vlv", "chv", "glk", "icl"};
    const bytes every_kind_v3 = mipi_sequence_block(
        3, 2,
        {seq_v3(10, {{3, {9, 1}}, {2, {0x10, 0x27, 0, 0}}}), seq_v3(1, {{3, {10, 1}}}),
         seq_v3(2, {{1, {0, 0x29, 2, 0, 0xb0, 0x04}}, {1, {1, 0x15, 2, 0, 0x3a, 0x77}}, {1, {0, 0x05, 1, 0, 0x11}},
                    {2, {0x40, 0x9c, 0, 0}}}),
         seq_v3(3, {{1, {0, 0x05, 1, 0, 0x29}}}), seq_v3(4, {{4, {0, 0, 1, 0x2c, 0, 0x10, 2, 0xaa, 0x55}}}),
         seq_v3(6, {{5, {0, 0, 0, 0, 0, 2, 1, 2}}, {6, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}}})});
    const bytes every_kind_v1 = mipi_sequence_block(
        1, 2,
        {seq_v1(1, {seq_gpio(1, 1), seq_delay(16), seq_packet({0x11})}),
         seq_v1(2, {seq_packet({0xb0, 0x04}), seq_i2c({0xaa}), seq_gpio(2, 0)}),
         seq_v1(3, {seq_packet({0x29})})});
    for (uint8_t pick = 0; pick < 4; pick++) {
        auto seed = [&](const std::string& name, uint8_t first, const bytes& block) {
            bytes b = {first};
            b.insert(b.end(), block.begin(), block.end());
            write_seed("dsi_sequences", std::string(platforms[pick]) + "-" + name, b);
        };
        seed("tests-v1", pick, every_block_image(1).data_of(53));
        seed("tests-v3", pick, every_block_image(3).data_of(53));
        seed("every-kind-v1", pick, every_kind_v1);
        seed("every-kind-v3-dual", static_cast<uint8_t>(pick | 4), every_kind_v3);
    }
}

void machine_file_seeds()
{
    for (const std::string& name : sim::machine_names()) {
        std::ifstream in(sim::machines_folder() / (name + ".toml"), std::ios::binary);
        bytes text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        write_seed("machine_file", name, text);
    }
}

void machine_file_dictionary(const fs::path& file)
{
    std::set<std::string> words;
    for (const sim::machine_file_table& t : sim::machine_file_keys()) {
        if (*t.path)
            words.insert(std::string("[") + t.path + "]");
        for (const char* key : t.keys)
            words.insert(std::string(key) + " = ");
    }
    for (const char* w : {"[[", "]]", " = true", " = false", " = \"", " = [", "0x", "\n"})
        words.insert(w);
    fs::create_directories(file.parent_path());
    std::ofstream out(file);
    out << "# The machine files' tables and keys (written by fuzz_seed_corpus).\n";
    for (const std::string& w : words) {
        out << '"';
        for (char c : w) {
            if (c == '"' || c == '\\')
                out << '\\' << c;
            else if (c == '\n')
                out << "\\x0a";
            else
                out << c;
        }
        out << "\"\n";
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FUZZ_FOLDER\n", argv[0]);
        return 2;
    }
    corpus_root = fs::path(argv[1]) / "corpus";
    machine_file_dictionary(fs::path(argv[1]) / "dict" / "machine_file.dict");
    edid_seeds();
    vbt_seeds();
    opregion_seeds();
    dp_seeds();
    client_seeds();
    mst_seeds();
    dmc_seeds();
    uc_seeds();
    dsi_sequences_seeds();
    machine_file_seeds();
    for (const auto& [target, count] : written)
        std::printf("%s: %d seeds\n", target.c_str(), count);
    return 0;
}
