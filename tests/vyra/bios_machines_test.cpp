// Where the VBT comes from on each machine (a VBT file, the OpRegion's raw
// VBT address or mailbox 4, the option ROM), what is refused on the way,
// and the ports the VBT then names for the outputs each machine has.
#include "bios_support.h"

#include "host/memory.h"

#include "drivers/gpu/drm/vyra/display/intel_opregion_regs.h"
#include "drivers/gpu/drm/vyra/intel_pch.h"

#include <vantu/errno.h>

using namespace vmod;
using namespace vyra_test;

namespace {

// What the load's first firmware steps left.
struct discovery_outcome {
    char error[120];
    int map_result;
    u16 version;
    char ports[VYRA_MAX_PORTS][24];  // per port: "edp", "dp", "hdmi", "typec", or ""
    char board[6000];
};

std::string port_kind(vyra_device* dev, port p)
{
    const vbt_port_child* c = intel_bios_port_child_data(dev, p);
    if (!c)
        return "";
    if (intel_bios_port_is_edp_panel(dev, p))
        return "edp";
    if (intel_bios_child_usb_typec(c))
        return "typec";
    if (intel_bios_child_has_dp(c))
        return "dp";
    if (intel_bios_child_has_hdmi(c))
        return "hdmi";
    return "other";
}

// The early probe, the PCH, then the OpRegion and the VBT as the load runs
// them; `before` may bend the firmware first.
void discover(sim::machine& m, discovery_outcome& r, const char* vbt_firmware = nullptr,
              const std::function<void(sim::machine&)>& before = {})
{
    show_bios_debug();
    early_probe probe;
    std::string err = probe.run();
    std::snprintf(r.error, sizeof r.error, "%s", err.c_str());
    if (!err.empty())
        return;
    vyra_device* dev = probe.dev.get();
    dev->drm.dev = &dev->pdev->dev;
    intel_pch_probe(dev);
    dev->params.vbt_firmware = vbt_firmware;
    if (before)
        before(m);
    size_t at = m.debug_board().text().size();
    r.map_result = intel_opregion_map_and_parse(dev);
    intel_bios_load_and_parse(dev);
    r.version = dev->vbt.version;
    for (s32 p = PORT_A; p < VYRA_MAX_PORTS; p++)
        std::snprintf(r.ports[p], sizeof r.ports[p], "%s", port_kind(dev, static_cast<port>(p)).c_str());
    std::string said = m.debug_board().text().substr(at);
    std::snprintf(r.board, sizeof r.board, "%s", said.c_str());
    intel_bios_release_parsed_data(dev);
    intel_opregion_teardown(dev);
}

sim::gpu::intel_gpu* gpu_in(const sim::machine_config& m)
{
    for (auto& f : m.pci)
        if (auto* g = dynamic_cast<sim::gpu::intel_gpu*>(f.get()))
            return g;
    return nullptr;
}

struct named_case {
    const char* machine;
    int map_result;
    const char* found;
    const char* signature;
    u16 version;
};

const named_case named_cases[] = {
    {"laptop", 0, "Found valid VBT in ACPI OpRegion (Mailbox #4)", "$VBT KABYLAKE", 221},
    {"laptop-tgl", 0, "Found valid VBT in ACPI OpRegion (RVDA)", "$VBT TIGERLAKE", 235},
    // Alder Lake-P's firmware names its Type-C ports D to G with the codes of
    // F to I.
    {"laptop-adlp", 0, "Found valid VBT in ACPI OpRegion (RVDA)", "$VBT ALDERLAKE-P", 240},
    {"desktop-skl", -ENOTSUPP, "Found valid VBT in PCI ROM", "$VBT SKYLAKE", 204},
};

}  // namespace

TEST(VbtOnMachines, EachMachinesVbtIsFoundAndNamesItsOutputs)
{
    auto outcomes = run_on_machines<discovery_outcome>(
        std::size(named_cases), [](size_t i) { return *sim::named_machine(named_cases[i].machine); },
        [](size_t, sim::machine& m, discovery_outcome& r) { discover(m, r); });
    for (size_t i = 0; i < outcomes.size(); i++) {
        const named_case& c = named_cases[i];
        ASSERT_TRUE(outcomes[i].ok) << c.machine << ": " << outcomes[i].failure;
        const discovery_outcome& r = outcomes[i].result;
        ASSERT_STREQ(r.error, "") << c.machine;
        EXPECT_EQ(r.map_result, c.map_result) << c.machine;
        EXPECT_TRUE(contains(r.board, c.found)) << c.machine << "\n" << r.board;
        EXPECT_TRUE(contains(r.board, std::string("VBT signature \"") + c.signature)) << c.machine;
        EXPECT_EQ(r.version, c.version) << c.machine;

        // The ports follow the machine's outputs, one child each.
        sim::machine_config m = *sim::named_machine(c.machine);
        std::string expected[VYRA_MAX_PORTS];
        for (const sim::gpu::output_config& out : gpu_in(m)->config().outputs)
            expected[out.port[0] - 'A'] = sim::gpu::output_kind_name(out.kind);
        for (s32 p = PORT_A; p < VYRA_MAX_PORTS; p++)
            EXPECT_EQ(r.ports[p], expected[p]) << c.machine << " port " << port_name(p);
    }
}

namespace {

// A Kaby Lake box whose firmware keeps the laptop's VBT as `placement`
// says, optionally bent before the driver looks.
struct discovery_case {
    const char* name;
    std::function<sim::gpu::gpu_config()> gpu;
    std::function<void(sim::machine&)> bend;
    const char* vbt_firmware;  // the parameter, or null
    int map_result;
    std::vector<const char*> lines;  // printed, in any order
    bool found;                      // a VBT was parsed (else the defaults)
};

sim::gpu::gpu_config rom_with(const vb::bytes& payload)
{
    sim::gpu::gpu_config g = gpu_of(0x5916);
    g.vbt = payload;
    g.vbt_in_rom = true;
    return g;
}

sim::gpu::gpu_config opregion_with(u8 major, u8 minor, bool rvda)
{
    sim::gpu::gpu_config g = gpu_of(0x5916);
    sim::gpu::opregion_config op;
    op.major = major;
    op.minor = minor;
    op.rvda = rvda;
    g.opregion = op;
    g.vbt = machine_vbt("laptop");
    return g;
}

vb::bytes then(vb::bytes first, const vb::bytes& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// A "$VBT" header that is not followed by a whole VBT.
vb::bytes broken_header(uint16_t vbt_size, uint32_t bdb_offset)
{
    vb::bytes b(48);
    std::memcpy(b.data(), "$VBT", 4);
    vb::put16(b, 24, vbt_size);
    vb::put32(b, 28, bdb_offset);
    return b;
}

void poke32(sim::machine& m, u32 at, u32 value)
{
    sim::gpu::intel_gpu* g = sim::gpu::find_gpu(m);
    std::memcpy(m.mem().ram(g->opregion_phys()) + at, &value, 4);
}

void put_file(sim::machine& m, const std::string& name, const vb::bytes& data)
{
    m.drive().put("/quarnevel/drivers/gpu/firmware/" + name, data);
}

const discovery_case discovery_cases[] = {
    {"ROM", [] { return rom_with(machine_vbt("laptop")); }, {}, nullptr, -ENOTSUPP,
     {"ACPI OpRegion not supported!", "Found valid VBT in PCI ROM"}, true},
    {"ROM, unaligned", [] { return rom_with(then({0xff}, machine_vbt("laptop"))); }, {}, nullptr, -ENOTSUPP,
     {"[drm] Failed to find VBIOS tables (VBT)"}, false},
    {"ROM, an overflowing copy first",
     [] { return rom_with(then(broken_header(0xffff, 48), machine_vbt("laptop"))); }, {}, nullptr, -ENOTSUPP,
     {"VBT incomplete (vbt_size overflows)", "[drm] Failed to find VBIOS tables (VBT)"}, false},
    {"ROM, a copy without a BDB first",
     [] { return rom_with(then(broken_header(48, 48), machine_vbt("laptop"))); }, {}, nullptr, -ENOTSUPP,
     {"BDB header incomplete", "[drm] Failed to find VBIOS tables (VBT)"}, false},
    {"OpRegion signature", [] { return opregion_with(2, 0, false); },
     [](sim::machine& m) { poke32(m, OPREGION_SIGNATURE, 0); }, nullptr, -EINVAL,
     {"opregion signature mismatch", "[drm] Failed to find VBIOS tables (VBT)"}, false},
    {"RVDA, version 2.0", [] { return opregion_with(2, 0, true); }, {}, nullptr, 0,
     {"Found valid VBT in ACPI OpRegion (RVDA)"}, true},
    // The VBT is whole behind the address, but no VBT is 64 KB: nothing
    // that size is mapped.
    {"RVDA, 64 KB", [] { return opregion_with(2, 1, true); },
     [](sim::machine& m) { poke32(m, OPREGION_ASLE + ASLE_RVDS, 0x10000); }, nullptr, 0,
     {"Invalid VBT in ACPI OpRegion (RVDA)", "Invalid VBT in ACPI OpRegion (Mailbox #4)"}, false},
    {"RVDA, 4 GB", [] { return opregion_with(2, 1, true); },
     [](sim::machine& m) { poke32(m, OPREGION_ASLE + ASLE_RVDS, 0xffffffff); }, nullptr, 0,
     {"Invalid VBT in ACPI OpRegion (RVDA)"}, false},
    // Nothing decodes the physical range the firmware names (RAM ends at
    // 64 MB): it reads as all ones, which is no VBT.
    {"RVDA, where nothing answers", [] { return opregion_with(2, 1, true); },
     [](sim::machine& m) { poke32(m, OPREGION_ASLE + ASLE_RVDA, 0x40000000); }, nullptr, 0,
     {"Invalid VBT in ACPI OpRegion (RVDA)", "Invalid VBT in ACPI OpRegion (Mailbox #4)"}, false},
    {"RVDA, inside the region", [] { return opregion_with(2, 1, true); },
     [](sim::machine& m) { poke32(m, OPREGION_ASLE + ASLE_RVDA, OPREGION_VBT); }, nullptr, 0,
     {"drm_WARN_ON(rvda < (8 * 1024))", "Invalid VBT in ACPI OpRegion (RVDA)"}, false},
    {"VBT file", [] { return opregion_with(2, 0, false); },
     [](sim::machine& m) {
         vb::image img;
         img.signature = "$VBT FROM A FILE";
         put_file(m, "vbt.bin", vb::build(img));
     },
     "vbt.bin", 0, {"Found valid VBT firmware \"vbt.bin\"", "VBT signature \"$VBT FROM A FILE"}, true},
    {"VBT file, not a VBT", [] { return opregion_with(2, 0, false); },
     [](sim::machine& m) { put_file(m, "junk.bin", vb::bytes(100, 0x24)); }, "junk.bin", 0,
     {"Invalid VBT firmware \"junk.bin\"", "Found valid VBT in ACPI OpRegion (Mailbox #4)"}, true},
    {"VBT file, missing", [] { return opregion_with(2, 0, false); }, {}, "missing.bin", 0,
     {"[drm] *ERROR* Requesting VBT firmware \"missing.bin\" failed (-2)",
      "Found valid VBT in ACPI OpRegion (Mailbox #4)"},
     true},
};

}  // namespace

TEST(VbtOnMachines, BrokenOrMisplacedImagesAreRefusedOnTheWay)
{
    auto outcomes = run_on_machines<discovery_outcome>(
        std::size(discovery_cases), [](size_t i) { return pc_with(discovery_cases[i].gpu(), 0x9a14); },
        [](size_t i, sim::machine& m, discovery_outcome& r) {
            discover(m, r, discovery_cases[i].vbt_firmware, discovery_cases[i].bend);
        });
    for (size_t i = 0; i < outcomes.size(); i++) {
        const discovery_case& c = discovery_cases[i];
        ASSERT_TRUE(outcomes[i].ok) << c.name << ": " << outcomes[i].failure;
        const discovery_outcome& r = outcomes[i].result;
        EXPECT_EQ(r.map_result, c.map_result) << c.name;
        for (const char* line : c.lines)
            EXPECT_TRUE(contains(r.board, line)) << c.name << ": " << line << "\n" << r.board;
        // Without a VBT a DDI device runs on the defaults: BDB version 155.
        EXPECT_EQ(r.version != 155, c.found) << c.name;
        EXPECT_EQ(contains(r.board, "VBT signature"), c.found) << c.name;
    }
}
