// Machines as data files: every machine loads, names a GPU the driver's
// tables know, boots the module as far as it goes today, and a broken file
// is refused with the file and key named.
#include "gpu_support.h"

#include "support/module_loader.h"

#include "gpu/outputs.h"

#include <drivers/gpu/drm/vyra/intel_device_info.h>
#include <drivers/gpu/drm/vyra/vyra_pci_ids.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace gpu_test;

namespace {

// The driver's platform name for a device id, or null when no row matches.
const char* driver_platform(vmod::u16 device)
{
    // The driver's table ends in a row with vendor 0, so the walk stops there instead of running
    // past the array. The first row with the same device id wins; the row's vendor field is read
    // for that end check alone and plays no part in the match.
    for (const auto& row : vmod::vyra_pci_id_table) {
        if (!row.vendor)
            break;
        // driver_data carries the address of the platform's info record as an integer, hence the
        // cast back to a pointer before its platform field is turned into a label.
        if (row.device == device)
            return vmod::intel_platform_label(reinterpret_cast<const vmod::device_info_record*>(row.driver_data)->platform);
    }
    // A null result means that the id is unknown to the driver. The caller tests for it first, so
    // an unknown id and a differing platform name give different failure messages.
    return nullptr;
}

}  // namespace

// Every file of the machines folder loads; an Intel GPU in one is a device
// the driver's PCI table knows, with the model's own platform row of the
// same name. The machines the documentation names are among them.
TEST(MachineFiles, EveryMachineLoadsAndTheNamedOnesExist)
{
    // This list serves twice: the first loop loads what it holds, and the second half checks that
    // the fixed names are in it.
    auto names = sim::machine_names();
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // Declared outside the try block so that the configuration outlives it and the checks
        // below can use it.
        std::optional<sim::machine_config> cfg;
        try {
            cfg = sim::named_machine(name);
        } catch (const sim::machine_file_error& e) {
            // A non-fatal failure followed by the next name: one broken file is reported with its
            // message, and the remaining machines still get loaded and checked in the same run.
            ADD_FAILURE() << e.what();
            continue;
        }
        ASSERT_TRUE(cfg);
        EXPECT_FALSE(cfg->description.empty());
        for (auto& f : cfg->pci) {
            // The function list mixes devices of several kinds behind a base pointer. The cast
            // gives null for anything but an Intel GPU, so a machine with no such GPU passes
            // through this loop unchecked.
            auto* gpu = dynamic_cast<sim::gpu::intel_gpu*>(f.get());
            if (!gpu)
                continue;
            // The two names come from separate sources: this one from the driver's PCI table, the
            // one it is compared with from the simulator's own platform row. A model whose row
            // disagrees with the driver for the same device id fails here.
            const char* driver = driver_platform(gpu->device_id());
            ASSERT_NE(driver, nullptr) << "not in the driver's PCI id table";
            EXPECT_STREQ(driver, gpu->hw().name) << "the model's own platform row";
        }
    }
    // What the named machines must hold. In a row with a null platform the revision is not
    // compared, because the loop moves on as soon as it finds no GPU; the 0 for "no-gpu" is
    // filler.
    struct {
        const char* name;
        const char* platform;  // none: no Intel GPU
        vmod::u8 revision;
    } named[] = {
        {"laptop", "KABYLAKE", 0x02},      {"laptop-tgl", "TIGERLAKE", 0x01}, {"dock", "KABYLAKE", 0x02},
        {"desktop-skl", "SKYLAKE", 0x07}, {"g45", "G45", 0x03},            {"no-gpu", nullptr, 0},
        {"laptop-fwlit", "KABYLAKE", 0x02},
        {"laptop-adlp", "ALDERLAKE_P", 0x0c},
        {"laptop-hotplug", "KABYLAKE", 0x02},
        {"tablet-vlv", "VALLEYVIEW", 0x0e},
        {"laptop-chv", "CHERRYVIEW", 0x21},
        {"laptop-bxt", "BROXTON", 0x0b},
        {"laptop-glk", "GEMINILAKE", 0x03},
        {"laptop-icl", "ICELAKE", 0x07},
    };
    for (auto& n : named) {
        SCOPED_TRACE(n.name);
        // Checked before loading, so that a missing file gives a clear message and stops the test
        // before the unchecked use of cfg below.
        ASSERT_NE(std::find(names.begin(), names.end(), n.name), names.end()) << "missing from the folder";
        auto cfg = sim::named_machine(n.name);
        sim::gpu::intel_gpu* gpu = nullptr;
        // The pointer belongs to the function inside cfg and is good for this pass of the loop, as
        // cfg goes away at its end.
        for (auto& f : cfg->pci)
            if (auto* g = dynamic_cast<sim::gpu::intel_gpu*>(f.get()))
                gpu = g;
        // Compares presence on both sides, so it fails either way: a named platform without a GPU,
        // or a GPU turning up in "no-gpu". After it, a null gpu means that none was expected and
        // the row is done.
        ASSERT_EQ(gpu != nullptr, n.platform != nullptr);
        if (!gpu)
            continue;
        EXPECT_STREQ(gpu->hw().name, n.platform);
        EXPECT_EQ(gpu->revision(), n.revision);
    }
}

namespace {

// A folder of files for one test, removed afterwards.
class scratch_folder {
public:
    // The process id in the folder's name keeps test processes that run at the same time from
    // writing over one another's files. Within one process the name argument has to tell the
    // folders apart.
    explicit scratch_folder(const std::string& name)
        : dir_(std::filesystem::path(::testing::TempDir()) / (name + "_" + std::to_string(getpid())))
    {
        std::filesystem::create_directories(dir_);
    }
    // Takes the folder with whatever the test wrote into it, also when an ASSERT leaves the test
    // early, since the object is a local of the test body.
    ~scratch_folder() { std::filesystem::remove_all(dir_); }

    // Creates or overwrites a file in the folder and returns its full path, ready for
    // named_machine. A test can therefore reuse one file name for a whole table of cases.
    std::string write(const std::string& name, const std::string& text) const
    {
        // Binary mode keeps the byte count exact, which the EDID and VBT size cases depend on. The
        // stream is a temporary, so it is flushed and closed at the end of this statement, before
        // anyone reads the file.
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return (dir_ / name).string();
    }
    // Builds the path without touching the disk, which is how a test gets the name of a file that
    // does not exist.
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

private:
    std::filesystem::path dir_;
};

// The line of a file's text that carries the marker "# <-" (1 is the
// first).
int marked_line(const std::string& text)
{
    size_t at = text.find("# <-");
    // Lines count from 1, so 0 is free to mean that the text has no marker; the broken-file test
    // stops on it.
    if (at == std::string::npos)
        return 0;
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// Returns a reference into the GPU that cfg owns, so cfg must stay alive while the result is in
// use. With several GPUs the first one is taken; with none it throws, which fails the calling
// test.
const sim::gpu::gpu_config& gpu_of(const sim::machine_config& cfg)
{
    for (auto& f : cfg.pci)
        if (auto* g = dynamic_cast<sim::gpu::intel_gpu*>(f.get()))
            return g->config();
    throw std::logic_error("no GPU");
}

// The start of a Kaby Lake laptop's file: its PCH is a Sunrise Point LP.
const std::string kbl = "[pci]\nhost_bridge = 0x5904\nisa_bridge = 0x9d58\n[gpu]\ndevice = 0x5916\nstolen_mb = 0\n";
const std::string tgl = "[pci]\nhost_bridge = 0x9a14\nisa_bridge = 0xa082\n[gpu]\ndevice = 0x9a49\nstolen_mb = 0\n";
// The same six-line form for a G45. Its ISA bridge id is one the loader calls no PCH, so it loads
// here but is refused in the case that pairs it with a Kaby Lake GPU.
const std::string g45 = "[pci]\nhost_bridge = 0x2e20\nisa_bridge = 0x3a18\n[gpu]\ndevice = 0x2e22\nstolen_mb = 0\n";
// Leaves the output's table open: a bare key that follows, such as lanes, belongs to this output,
// and so does a following [output.sink] or [output.timing] table.
const std::string dp_b = "[[output]]\nport = \"B\"\nkind = \"dp\"\n";
// An output's 1920x1080 timing (a monitor's preferred mode, a panel's).
const std::string timing_1080p = "[output.timing]\nclock_khz = 138500\nhactive = 1920\nhfront = 48\nhsync = 32\n"
                                 "hback = 80\nvactive = 1080\nvfront = 3\nvsync = 5\nvback = 23\n";

}  // namespace

// named_machine takes a file's path as well as the name of a machine in the folder; this covers
// the path form, for a file that is there and for one that is not.
TEST(MachineFiles, APathLoads)
{
    scratch_folder dir("machines");
    std::string good = dir.write("tiny.toml", "description = \"tiny\"\nram_mb = 256\n[pci]\nhost_bridge = 0x5904\n"
                                              "[gpu]\ndevice = 0x5916\nstolen_mb = 32\n");
    auto cfg = sim::named_machine(good);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->name, "tiny");
    EXPECT_EQ(cfg->ram_mb, 256u);
    // One function for the host bridge and one for the GPU. The file names no ISA bridge, and none
    // is added to the list.
    ASSERT_EQ(cfg->pci.size(), 2u);
    // A path with no file gives an empty result and no exception. Only a file that exists but is
    // wrong throws machine_file_error, so callers have two outcomes to handle.
    EXPECT_FALSE(sim::named_machine(dir.path("absent.toml")));
}

// A broken file is refused with the file, the line (marked "# <-" in each
// case), the key and, inside an output, the output it belongs to.
TEST(MachineFiles, BrokenFilesNameTheFileLineKeyAndOutput)
{
    scratch_folder dir("broken");
    // 130 bytes are one 128-byte block and two bytes over, so the size is not a whole number of
    // blocks. The cases below name these three files without a folder, and they are found beside
    // the machine file.
    dir.write("short.edid", std::string(130, '\0'));
    dir.write("empty.vbt", "");
    // 356 bytes more than the 6144 that mailbox 4 takes before the ASLE extension.
    dir.write("big.vbt", std::string(6500, 'V'));
    // The marker sits on the vbt line of the opregion table, not on the line naming the file,
    // because the refusal is reported against gpu.opregion.vbt: the choice of mailbox is what does
    // not suit a file of this size.
    const std::string big_vbt_in_mailbox = "[gpu.opregion]\nasle_extension = true\nvbt = \"mailbox\"   # <-\n"
                                           "[vbt]\nfile = \"big.vbt\"\n";
    // Each message is compared as a prefix. An entry may stop early, as "gpu.stolen_mb" or "cannot
    // read " do, and then the rest of the wording is free; an empty entry checks the path and line
    // alone.
    struct {
        std::string text;
        const char* message;  // from the key on
    } broken[] = {
        // Keys the model does not read, and values it does not know.
        {"ram_mbb = 512   # <-\n", "ram_mbb: unknown key; did you mean \"ram_mb\"?"},
        {"ram_mb = 1   # <-\n", "ram_mb: out of range (128 to 3072)"},
        {"[screen]\nwidth = 0   # <-\n", "screen.width: out of range (1 to 8192)"},
        {"[screen]\nwidth = 1024\nheight = 0   # <-\n", "screen.height: out of range (1 to 8192)"},
        {kbl + "[[output]]\nport = \"B\"\nkindd = \"dp\"   # <-\n", "output.kindd (output B): unknown key; did you mean \"kind\"?"},
        {kbl + dp_b + "[output.sink]\nlanez = 2   # <-\n", "output.sink.lanez (output B): unknown key"},
        {kbl + "[gpu.pcode]\ndram_typ = 3   # <-\n", "gpu.pcode.dram_typ: unknown key; did you mean \"dram_type\"?"},
        {kbl + "[gpu.opregion]\nvbt = \"rdva\"   # <-\n", "gpu.opregion.vbt: \"rdva\" is not mailbox or rvda"},
        {kbl + "[[output]]\nport = \"B\"\nkind = \"svideo\"   # <-\n", "output.kind (output B): \"svideo\" is not edp, dp"},
        {kbl + "[[output]]\nport = \"Z\"   # <-\nkind = \"dp\"\n", "output.port (output Z): \"Z\" is not a port letter"},
        {kbl + "[[output]]\nport = \"C\"\nkind = \"dp++\"\nadaptor = \"type3\"   # <-\n",
         "output.adaptor (output C): \"type3\" is not type1, type2, type2-dvi or lspcon"},
        {kbl + "[vbt]\nlocation = \"flash\"   # <-\n", "vbt.location: \"flash\" is not opregion, rom or none"},
        {kbl + "[vbt]\nsignature = \"$VBcount = E\"   # <-\n",
         "vbt.signature: $VBT first, 20 characters at most"},
        {"[[pci.function]]\ndevice = 3\nvendor = 0x1234\nid = 1\nclass = 0\nbars = [{ index = 0, kind = \"mem16\", "
         "size = 4096, address = 0xe0000000 }]   # <-\n",
         "pci.function.bars.kind: \"mem16\" is not mem32, mem64 or io"},
        {kbl + dp_b + "[output.sink]\nfaults = [{ kind = \"storm\" }]   # <-\n", "output.sink.faults.kind (output B)"},
        {kbl + "[[output]]\nport = \"C\"\nkind = \"hdmi\"\nadaptor = \"type2\"   # <-\n",
         "output.adaptor (output C): only dp++ outputs have it"},
        {kbl + dp_b + "lanes = 2   # <-\n", "output.lanes (output B): only edp outputs have it"},
        {kbl + dp_b + "fia_lanes = 3   # <-\n", "output.fia_lanes (output B): only typec outputs have it"},
        {tgl + "[[output]]\nport = \"D\"\nkind = \"typec\"\ntc_mode = \"usb\"   # <-\n",
         "output.tc_mode (output D): \"usb\" is not dp-alt or tbt"},
        {tgl + "[[output]]\nport = \"D\"\nkind = \"typec\"\nfia_lanes = 0   # <-\n",
         "output.fia_lanes (output D): a DP alternate mode connector has at least one lane"},
        {kbl + dp_b + "name = \"QSIM HDMevent = I\"   # <-\n" + timing_1080p,
         "output.name (output B): an EDID monitor name has at most 13 characters"},
        // Outputs: one per port, on ports the platform has and that drive them.
        {kbl + dp_b + "[[output]]\nport = \"B\"   # <-\nkind = \"hdmi\"\n",
         "output.port (output B): port B already has an output (line 8)"},
        {kbl + "[[output]]\nport = \"A\"\nkind = \"hdmi\"   # <-\n",
         "output.kind (output A): port A of the KABYLAKE display drives no hdmi output; hdmi outputs go on port B, C, "
         "D or E"},
        {kbl + "[[output]]\nport = \"F\"   # <-\nkind = \"dp\"\n",
         "output.port (output F): the KABYLAKE display has no port F (its ports: A, B, C, D or E)"},
        {g45 + "[[output]]\nport = \"D\"\nkind = \"hdmi\"   # <-\n",
         "output.kind (output D): port D of the G45 display drives no hdmi output; hdmi outputs go on port B or C"},
        {tgl + "[[output]]\nport = \"B\"\nkind = \"typec\"   # <-\n",
         "output.kind (output B): port B is no Type-C port; typec outputs go on port D, E, F, G, H or I"},
        {tgl + "[[output]]\nport = \"D\"\nkind = \"edp\"   # <-\n",
         "output.kind (output D): port D is a Type-C port; edp outputs go on port A, B or C"},
        {tgl + "[[output]]\nkind = \"vga\"   # <-\n", "output.kind (VGA output): the TIGERLAKE display has no analog output"},
        {kbl + "[[output]]\nport = \"B\"\nkind = \"hdmi\"\n[output.branch]   # <-\n",
         "output.branch (output B): an MST hub sits on a dp or typec output"},
        // Files the outputs and the firmware name.
        {kbl + "[[output]]\nport = \"B\"\nkind = \"hdmi\"\nedid = \"short.edid\"   # <-\n",
         "output.edid (output B): short.edid holds 130 bytes, not whole 128-byte EDID blocks"},
        {kbl + "[[output]]\nport = \"B\"\nkind = \"hdmi\"\nedid = \"absent.edid\"   # <-\n",
         "output.edid (output B): cannot read "},
        {kbl + "[vbt]\nlocation = \"rom\"\nfile = \"empty.vbt\"   # <-\n", "vbt.file: empty.vbt is empty"},
        {kbl + big_vbt_in_mailbox,
         "gpu.opregion.vbt: big.vbt holds 6500 bytes, more than mailbox 4 takes (6144 before the ASLE extension)"},
        {kbl + "[gpu.opregion]\nmajor = 1\nvbt = \"rvda\"   # <-\n",
         "gpu.opregion.vbt: a raw VBT address needs OpRegion version 2.0 or later"},
        // The PCH the ISA bridge names must suit the display.
        {"[pci]\nhost_bridge = 0x5904\nisa_bridge = 0xa082   # <-\n[gpu]\ndevice = 0x5916\nstolen_mb = 0\n",
         "pci.isa_bridge: 0xa082 is a Tiger Lake PCH; the KABYLAKE display works with a Sunrise Point or a Cannon Point"},
        {"[pci]\nhost_bridge = 0x5904\nisa_bridge = 0x3a18   # <-\n[gpu]\ndevice = 0x5916\nstolen_mb = 0\n",
         "pci.isa_bridge: 0x3a18 is no PCH; the KABYLAKE display works with a Sunrise Point"},
        {"[pci]\nhost_bridge = 0x2e20\nisa_bridge = 0x9d58   # <-\n[gpu]\ndevice = 0x2e22\nstolen_mb = 0\n",
         "pci.isa_bridge: 0x9d58 is a Sunrise Point; the G45 display needs no PCH"},
        // Numbers, tables and scenarios.
        {"ram_mb = \"lots\"   # <-\n", "ram_mb: not a whole number"},
        {kbl + dp_b + "[output.timing]\nclock_khz = 1.38e52   # <-\n",
         "output.timing.clock_khz (output B): not a whole number"},
        {kbl + "[gpu.registers]\n0x1000 = 4.5e30   # <-\n", "gpu.registers.0x1000: not a 32-bit value"},
        {"[gpu]\ndevice = 0x1234   # <-\n", "gpu.device: no GPU model"},
        {"[pci]\nhost_bridge = 0x5904\n[gpu]\ndevice = 0x5916\nstolen_mb = 33   # <-\n", "gpu.stolen_mb"},
        {"[gpu]\ndevice = 0x5916\nstolen_mb = 64   # <-\n", "gpu.stolen_mb: stolen memory needs a host bridge"},
        {kbl + "[gpu.registers]\n0x1001 = 1   # <-\n", "gpu.registers.0x1001: not a dword-aligned register offset"},
        {kbl + "[[output]]   # <-\nport = \"B\"\n", "output.kind (output B): missing"},
        {kbl + dp_b + "[[event]]\nat = 1\noutput = \"C\"   # <-\naction = \"unplug\"\n", "event.output: \"C\" is no output"},
        {kbl + dp_b + "[[event]]\nat = 1\noutput = \"B\"\naction = \"yank\"   # <-\n",
         "event.action: \"yank\" is not plug, unplug or pulse"},
        {kbl + dp_b + "[[event]]\nat = -1   # <-\noutput = \"B\"\naction = \"plug\"\n", "event.at: out of range"},
        {tgl + "display_ref_khz = 25000   # <-\n", "gpu.display_ref_khz: not 19200, 24000 or 38400"},
        // The GT's timing and engine faults.
        {kbl + "[gpu.engines]\ncommand_nss = 5   # <-\n", "gpu.engines.command_nss: unknown key; did you mean \"command_ns\"?"},
        {kbl + "[[gpu.engines.fault]]\nengine = \"vcs1\"   # <-\nkind = \"hang\"\n",
         "gpu.engines.fault.engine: \"vcs1\" is no engine of this GPU"},
        {tgl + "[gpu.fuses]\nvdbox_disable = 0x4\n[[gpu.engines.fault]]\nengine = \"vcs2\"   # <-\nkind = \"hang\"\n",
         "gpu.engines.fault.engine: \"vcs2\" is no engine of this GPU"},
        {kbl + "[[gpu.engines.fault]]\nengine = \"rcs0\"\nkind = \"wedge\"   # <-\n",
         "gpu.engines.fault.kind: \"wedge\" is not hang, reset_stuck, catastrophic, csb_lost or ring_dead"},
        {g45 + "[[gpu.engines.fault]]\nengine = \"rcs0\"\nkind = \"catastrophic\"   # <-\n",
         "gpu.engines.fault.kind: the catastrophic error bit is graphics version 8 on"},
        {kbl + "[[gpu.engines.fault]]\nengine = \"rcs0\"\nkind = \"ring_dead\"   # <-\n",
         "gpu.engines.fault.kind: legacy rings are graphics versions 2 to 7"},
        {kbl + "[gpu.guc]\nboot = \"crash\"   # <-\n",
         "gpu.guc.boot: \"crash\" is not ready, low_power_ready, bad_signature, exception or hang"},
        {kbl + "[[gpu.guc.image]]\nfile = \"../guc.bin\"   # <-\n", "gpu.guc.image.file: a path inside the disk folder"},
        {kbl + "boot_display = \"C\"   # <-\n" + dp_b, "gpu.boot_display: no output on port \"C\""},
        {kbl + "boot_display = \"B\"   # <-\n" + dp_b + timing_1080p,
         "gpu.boot_display: the firmware's framebuffer lies in stolen memory"},
        {kbl + "boot_fb_offset = 4096   # <-\n" + dp_b, "gpu.boot_fb_offset: only with a firmware-lit display"},
        {kbl + "boot_display = \"B\"\nboot_fb_offset = 6146   # <-\n" + dp_b + timing_1080p,
         "gpu.boot_fb_offset: the framebuffer starts on a pixel"},
        {"[[output]]   # <-\nport = \"B\"\nkind = \"dp\"\n", "output: needs a GPU"},
        // A sink's and an MST hub's keys, with the hub port they belong to.
        {kbl + dp_b + "[output.sink]\nrequired_swing = [1, 2]   # <-\n", "output.sink.required_swing (output B)"},
        {kbl + dp_b + "[output.sink]\ndevice_id = \"TOO LONG\"   # <-\n", "output.sink.device_id (output B)"},
        {kbl + dp_b + "[output.branch]\nguid = \"12\"   # <-\n", "output.branch.guid (output B): 32 hexadecimal digits"},
        {kbl + dp_b + "[output.branch]\n[[output.branch.port]]\nnumber = 0   # <-\n",
         "output.branch.port.number (output B, hub port 0): an output port is 1 to 15"},
        {kbl + dp_b + "[output.branch]\n[[output.branch.port]]\nnumber = 2\n[output.branch.port.sink]\nlanes = 5   # <-\n",
         "output.branch.port.sink.lanes (output B, hub port 2): out of range"},
        {kbl + dp_b + "[output.branch]\n[[output.branch.port]]\nnumber = 1\n[[output.branch.port]]\nnumber = 2\n"
         "[output.branch.port.branch]\n[[output.branch.port.branch.port]]\nnumber = 3\nnmae = \"x\"   # <-\n",
         "output.branch.port.branch.port.nmae (output B, hub port 2.3): unknown key; did you mean \"name\"?"},
        {kbl + dp_b + "[output.branch]\n[[output.branch.port]]\nnumber = 1\n"
         "[[event]]\nat = 1\noutput = \"B.1\"\naction = \"pulse\"   # <-\n",
         "event.action: a port behind an MST hub is plugged or unplugged, not pulsed"},
        {kbl + dp_b + "[output.branch]\n[[output.branch.port]]\nnumber = 1\n"
         "[[event]]\nat = 1\noutput = \"B.1.1\"   # <-\naction = \"unplug\"\n",
         "event.output"},
        {tgl + "[gpu.fuses]\ncrystal_khz = 20000   # <-\n", "gpu.fuses.crystal_khz: 19200, 24000, 25000 or 38400"},
        // A broken file as a whole.
        {"ram_mb = [\n# <-\n", ""},
    };
    // To add a case, put the marker on the line the loader should report. Being a TOML comment, it
    // can stay in the text that is written out, so the counted line and the loaded line agree.
    for (auto& b : broken) {
        SCOPED_TRACE(b.text);
        int line = marked_line(b.text);
        ASSERT_NE(line, 0) << "no marked line";
        std::string path = dir.write("broken.toml", b.text);
        std::string expected = path + ":" + std::to_string(line) + ": " + b.message;
        try {
            // The result is dropped because the call must throw. Reaching the next line means that
            // the broken file was accepted; an exception of another type passes the catch below
            // and fails the test as well.
            sim::named_machine(path);
            ADD_FAILURE() << "accepted";
        } catch (const sim::machine_file_error& e) {
            // Searching backwards from position 0 can match at the very start or not at all, so
            // this is a starts-with test. It ties path, line and key together: the right message
            // on the wrong line still fails.
            EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what() << "\nexpected: " << expected;
        }
    }
}

// The files the outputs and the firmware name load when they are right: an
// EDID of two blocks, a VBT file of 6 KB in mailbox 4 before the ASLE
// extension, and one of 6.5 KB in the full mailbox.
TEST(MachineFiles, EdidAndVbtFilesThatFitLoad)
{
    scratch_folder dir("files");
    // Two blocks of zeros. The content is no real EDID; the loader is asked about the length alone
    // here, and 256 is a multiple of 128.
    dir.write("two.edid", std::string(256, '\0'));
    // Exactly the 6144-byte limit, so this shows that the limit itself still fits; the broken-file
    // test covers a size beyond it.
    dir.write("six.vbt", std::string(6144, 'V'));
    dir.write("big.vbt", std::string(6500, 'V'));
    // A 0 in edid or vbt means that the case does not concern that file, and its checks are
    // skipped. asle_ext is looked at only together with a VBT.
    struct {
        std::string text;
        size_t edid, vbt;
        bool asle_ext;
    } cases[] = {
        {kbl + "[[output]]\nport = \"B\"\nkind = \"hdmi\"\nedid = \"two.edid\"\n", 256, 0, false},
        {kbl + "[gpu.opregion]\nasle_extension = true\n[vbt]\nfile = \"six.vbt\"\n", 0, 6144, true},
        {kbl + "[gpu.opregion]\n[vbt]\nfile = \"big.vbt\"\n", 0, 6500, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto cfg = sim::named_machine(dir.write("fits.toml", c.text));
        ASSERT_TRUE(cfg);
        // A reference into cfg, which lives until the end of this pass.
        const auto& g = gpu_of(*cfg);
        if (c.edid)
            EXPECT_EQ(g.outputs.at(0).edid.size(), c.edid);
        if (c.vbt) {
            EXPECT_EQ(g.vbt.size(), c.vbt);
            // Fatal because the next line dereferences the OpRegion settings.
            ASSERT_TRUE(g.opregion);
            EXPECT_EQ(g.opregion->asle_ext, c.asle_ext);
            // Loading the file does not lay out the region, so a VBT that passed the loader but
            // did not fit would show up only here. Nothing is read from the machine; the case
            // passes if building it does not throw.
            sim::machine m(*cfg);  // the region is built at power-on
        }
    }
}

// The south display follows the ISA bridge: the GMBUS pins of the PCH it
// names (Sunrise Point: 4 to 6; Cannon Point: 1 to 4) and the ports' DDC
// pins in the VBT; a virtual machine's stand-in keeps the platform's usual
// PCH.
// The GT's timing and engine faults reach the model: the hang shows on
// the engine the file names.
TEST(MachineFiles, EngineTimingAndFaultsReachTheGt)
{
    scratch_folder dir("engines");
    // The faults are expected in file order: the bcs0 hang at index 0 and the rcs0 csb_lost at
    // index 1. Each sets a different count key, so a value landing in the wrong entry is noticed.
    std::string path = dir.write("gt.toml", kbl + "[gpu.engines]\ncommand_ns = 80\n[[gpu.engines.fault]]\n"
                                                  "engine = \"bcs0\"\nkind = \"hang\"\nafter_commands = 3\n"
                                                  "[[gpu.engines.fault]]\nengine = \"rcs0\"\nkind = \"csb_lost\"\ncount = 2\n");
    auto cfg = sim::named_machine(path);
    ASSERT_TRUE(cfg);
    sim::gpu::intel_gpu* gpu = nullptr;
    for (auto& f : cfg->pci)
        if (auto* g = dynamic_cast<sim::gpu::intel_gpu*>(f.get()))
            gpu = g;
    ASSERT_NE(gpu, nullptr);
    const auto& gt = gpu->config().gt;
    EXPECT_EQ(gt.timing.command_ns, 80u);
    // Fatal, since the checks below index both entries.
    ASSERT_EQ(gt.faults.size(), 2u);
    EXPECT_EQ(gt.faults[0].engine, "bcs0");
    EXPECT_EQ(gt.faults[0].kind, sim::gpu::engine_fault_kind::hang);
    EXPECT_EQ(gt.faults[0].after_commands, 3u);
    EXPECT_EQ(gt.faults[1].kind, sim::gpu::engine_fault_kind::csb_lost);
    EXPECT_EQ(gt.faults[1].count, 2u);
}

// The GuC's behaviour and the firmware images the machine keeps on its disk.
TEST(MachineFiles, GucBehaviourAndFirmwareImagesReachTheGt)
{
    scratch_folder dir("guc");
    // The test names a firmware image but does not create it, so the configuration must load from
    // the description alone.
    std::string path = dir.write("guc.toml", kbl + "[gpu.guc]\nboot = \"exception\"\nmmio_retries = 2\n"
                                                    "wopcm_locked = true\n[[gpu.guc.image]]\n"
                                                    "file = \"sys/drivers/firmware/vyra/kbl_guc_62.0.0.bin\"\n"
                                                    "code_bytes = 0x1000\n");
    auto cfg = sim::named_machine(path);
    ASSERT_TRUE(cfg);
    const auto& guc = gpu_of(*cfg).gt.guc;
    EXPECT_EQ(guc.boot, sim::gpu::guc_boot::exception);
    EXPECT_EQ(guc.mmio_retries, 2u);
    EXPECT_TRUE(guc.wopcm_locked);
    ASSERT_EQ(guc.images.size(), 1u);
    EXPECT_EQ(guc.images[0].spec.code_bytes, 0x1000u);
    // No key in the file gives a version. The 62 has to come out of the image's file name,
    // kbl_guc_62.0.0.bin, so renaming the image in the text above changes what is expected here.
    EXPECT_EQ(guc.images[0].spec.major, 62);
}

TEST(MachineFiles, ThePchFollowsTheIsaBridge)
{
    scratch_folder dir("pch");
    // The present and absent pins are picked to tell the two PCH pin sets apart. Pin 4 is in both,
    // so in the last two rows it is the absent pin, 6 or 2, that decides which set the machine
    // got.
    struct {
        const char* bridge;
        sim::gpu::pch_kind pch;
        u8 port_b_pin;
        u32 present_pin, absent_pin;
    } cases[] = {
        {"0x9d58", sim::gpu::pch_kind::spt, 5, 5, 1},
        {"0xa305", sim::gpu::pch_kind::cnp, 1, 1, 5},
        {"0x9d84", sim::gpu::pch_kind::cnp, 1, 4, 6},
        {"0x7000", sim::gpu::pch_kind::spt, 5, 4, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.bridge);
        // Host bridge, GPU and output are the same in all cases, so a difference in pins can come
        // only from the ISA bridge id.
        auto cfg = sim::named_machine(dir.write(
            "pch.toml", std::string("[pci]\nhost_bridge = 0x5904\nisa_bridge = ") + c.bridge +
                            "\n[gpu]\ndevice = 0x5916\nstolen_mb = 0\n[[output]]\nport = \"B\"\nkind = \"hdmi\"\n"));
        ASSERT_TRUE(cfg);
        // The file sets no DDC pin, so this is the one the loader chose for port B: 5 with Sunrise
        // Point pins, 1 with Cannon Point pins.
        EXPECT_EQ(gpu_of(*cfg).outputs.at(0).ddc_pin, c.port_b_pin);
        sim::machine m(*cfg);
        // The buses exist in a running machine and not in its configuration. The reference points
        // into m, which has to outlive it.
        auto& gmbus = sim::gpu::find_gpu(m)->gmbus();
        // A pin without a bus answers null, so asking for one pin inside the set and one outside
        // it shows that the set is neither too small nor too large.
        EXPECT_NE(gmbus.bus(c.present_pin), nullptr);
        EXPECT_EQ(gmbus.bus(c.absent_pin), nullptr);
    }
}

// Each output kind and adaptor a file names reaches the model as its own
// kind, on a port that drives it.
TEST(MachineFiles, KindsAndAdaptorsReachTheModel)
{
    scratch_folder dir("kinds");
    using sim::gpu::adaptor_kind;
    using sim::gpu::output_kind;
    // The three Type 1 and Type 2 spellings, lspcon and a bare dp++ all share one output kind and
    // differ in the adaptor alone, so both columns are needed to tell the cases apart.
    struct {
        std::string text;
        output_kind kind;
        adaptor_kind adaptor;
    } cases[] = {
        {kbl + "[[output]]\nport = \"A\"\nkind = \"edp\"\n" + timing_1080p, output_kind::edp, adaptor_kind::none},
        {kbl + dp_b, output_kind::dp, adaptor_kind::none},
        {kbl + "[[output]]\nport = \"C\"\nkind = \"dp++\"\n", output_kind::dp_dual_mode, adaptor_kind::none},
        {kbl + "[[output]]\nport = \"C\"\nkind = \"dp++\"\nadaptor = \"type1\"\n", output_kind::dp_dual_mode,
         adaptor_kind::type1},
        {kbl + "[[output]]\nport = \"C\"\nkind = \"dp++\"\nadaptor = \"type2\"\n", output_kind::dp_dual_mode,
         adaptor_kind::type2},
        {kbl + "[[output]]\nport = \"C\"\nkind = \"dp++\"\nadaptor = \"type2-dvi\"\n", output_kind::dp_dual_mode,
         adaptor_kind::type2_dvi},
        {kbl + "[[output]]\nport = \"C\"\nkind = \"dp++\"\nadaptor = \"lspcon\"\n", output_kind::dp_dual_mode,
         adaptor_kind::lspcon},
        {kbl + "[[output]]\nport = \"D\"\nkind = \"hdmi\"\n", output_kind::hdmi, adaptor_kind::none},
        {tgl + "[[output]]\nport = \"D\"\nkind = \"typec\"\n", output_kind::typec, adaptor_kind::none},
        {g45 + "[[output]]\nkind = \"vga\"\n", output_kind::vga, adaptor_kind::none},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto cfg = sim::named_machine(dir.write("kind.toml", c.text));
        ASSERT_TRUE(cfg);
        const auto& outs = gpu_of(*cfg).outputs;
        // Exactly one: the loader adds no output of its own beside the one in the file. It also
        // guards the uses of outs[0] below.
        ASSERT_EQ(outs.size(), 1u);
        EXPECT_EQ(outs[0].kind, c.kind);
        EXPECT_EQ(outs[0].adaptor, c.adaptor);
        // The expected letter is read from the case's text: the 8 characters of port = " are
        // skipped and one is taken, so the dp_b text gives "B". A VGA output names no port, and
        // its port must be the empty string.
        EXPECT_EQ(outs[0].port, c.kind == output_kind::vga ? "" : c.text.substr(c.text.find("port = \"") + 8, 1));
    }
}

TEST(MachineFiles, FuseVariantsReachTheGtFuses)
{
    scratch_folder dir("fuses");
    // Three fuse masks and the crystal are set and slices is left out on purpose, so the test
    // covers both a value carried over and a key that stays unset.
    auto cfg = sim::named_machine(dir.write("fuses.toml", tgl + "[gpu.fuses]\nvdbox_disable = 0x1\nsubslices = 0xf\n"
                                                                "eus = 0x7f\ncrystal_khz = 38400\n"));
    ASSERT_TRUE(cfg);
    const sim::gpu::gt_fuse_config& f = gpu_of(*cfg).fuses;
    EXPECT_EQ(f.vdbox_disable, 0x1);
    EXPECT_EQ(f.subslices, 0xfu);
    EXPECT_EQ(f.eus, 0x7f);
    EXPECT_EQ(f.crystal_khz, 38400u);
    EXPECT_FALSE(f.slices) << "unset: the platform's usual part";
}

// Every key a machine file may hold is described in the machines folder's
// README (as "key =" or as a table header).
TEST(MachineFiles, EveryKeyIsDocumented)
{
    // Opened from the machines folder itself, so the result does not depend on the directory the
    // test is started in. A file that cannot be opened yields an empty string, which the check
    // below turns into a failure.
    std::ifstream in(sim::machines_folder() / "README.md");
    std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(readme.empty());
    // The key list comes from the loader, so a key added there fails this test until the README
    // mentions it.
    for (const auto& table : sim::machine_file_keys()) {
        for (const char* key : table.keys) {
            std::string k = key;
            bool found = false;
            // Keeps a key from matching the tail of a longer one. For lanes, the text "fia_lanes
            // =" holds "lanes =", but the character before it is an underscore, so that place is
            // rejected. The cast is there because isalnum must not get a negative char, as bytes
            // beyond ASCII can be.
            auto word_start = [&](size_t at) {
                return at == 0 || !(std::isalnum(static_cast<unsigned char>(readme[at - 1])) || readme[at - 1] == '_');
            };
            // Goes from one occurrence to the next until one begins a word. A rejected place does
            // not end the search, since a proper mention may follow further down.
            for (size_t at = readme.find(k + " ="); at != std::string::npos && !found; at = readme.find(k + " =", at + 1))
                found = word_start(at);
            // A key that is itself a table appears as a header: the first form finds it at the end
            // of a dotted header, as sink in [output.sink], the second on its own, as in [gpu] or
            // [[output]].
            for (const std::string& header : {"." + k + "]", "[" + k + "]"})
                found = found || readme.find(header) != std::string::npos;
            // Non-fatal, so one run lists all the keys without a description. A mention anywhere
            // in the README counts, whichever table it stands under.
            EXPECT_TRUE(found) << "[" << table.path << "] " << key;
        }
    }
}


// The dock's hub and its daisy chain come from the file, each branch with a
// GUID of its own and each monitor with an EDID of its name; the GPU puts
// the hub on AUX B.
TEST(MachineFiles, TheDocksMstTreeComesFromTheFile)
{
    auto cfg = sim::named_machine("dock");
    ASSERT_TRUE(cfg);
    // Index 1 in the outputs is the hub's place in the dock file; reordering the outputs there
    // breaks this line.
    const auto& out = gpu_of(*cfg).outputs[1];
    ASSERT_TRUE(out.branch);
    const auto& hub = *out.branch;
    // The tree is pinned port by port: a monitor on the first, the next branch on the second,
    // nothing plugged into the third. The size checks are fatal because the lines after them index
    // into the lists.
    ASSERT_EQ(hub.ports.size(), 3u);
    EXPECT_TRUE(hub.ports[0].sink);
    ASSERT_EQ(hub.ports[1].branch.size(), 1u);
    EXPECT_FALSE(hub.ports[2].connected);
    const auto& chain = hub.ports[1].branch[0];
    ASSERT_EQ(chain.ports.size(), 2u);
    // Two branches with the same GUID could not be told apart. The next line also rules out an
    // all-zero GUID on the hub, which this comparison alone would let through.
    EXPECT_NE(hub.guid, chain.guid);
    EXPECT_NE(hub.guid, (std::array<u8, 16>{}));
    const auto& edid = chain.ports[1].sink->edid;
    ASSERT_EQ(edid.size(), 128u);
    // An EDID keeps the monitor's name as plain text in its bytes, so a substring search finds it
    // without decoding the block.
    EXPECT_NE(std::string(edid.begin(), edid.end()).find("QSIM chain 2"), std::string::npos);

    sim::machine m(*cfg);
    auto* branch = sim::gpu::find_gpu(m)->outputs().branch(1);
    ASSERT_NE(branch, nullptr);
    // The count covers the whole tree. The hub's own ports hold one monitor, one further branch
    // and one empty place, so reaching 3 takes the monitors on the chain behind it.
    EXPECT_EQ(branch->sink_count(), 3u);
}

// A sink's keys reach its description.
TEST(MachineFiles, SinkDescriptionsAndTheirErrors)
{
    auto dir = std::filesystem::path(::testing::TempDir()) / ("links_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // Writes the text behind a fixed GPU start and loads it. There is no [pci] table, which works
    // because stolen_mb is 0: stolen memory would need a host bridge.
    auto load = [&](const std::string& outputs) {
        std::ofstream(dir / "links.toml") << "[gpu]\ndevice = 0x5916\nstolen_mb = 0\n" << outputs;
        return sim::named_machine((dir / "links.toml").string());
    };
    // The swing is given as a list and the pre-emphasis as a single number, so both ways of
    // writing a per-lane value are covered.
    auto cfg = load("[[output]]\nport = \"B\"\nkind = \"dp\"\n[output.sink]\nrevision = 0x14\nlanes = 2\n"
                    "required_swing = [0, 1, 2, 3]\nrequired_preemph = 1\ni2c = \"partial\"\nlttprs = 2\n"
                    "faults = [{ kind = \"defer\", count = 40 }, { kind = \"timeout\", count = 0 }]\n"
                    "dpcd = { 0x80 = [1, 2] }\n");
    ASSERT_TRUE(cfg);
    const auto& sink = *gpu_of(*cfg).outputs[0].sink;
    EXPECT_EQ(sink.revision, 0x14);
    EXPECT_EQ(sink.max_lanes, 2);
    EXPECT_EQ(sink.required_swing, (std::array<u8, 4>{0, 1, 2, 3}));
    // The single 1 in the file is spread over all four entries.
    EXPECT_EQ(sink.required_preemph, (std::array<u8, 4>{1, 1, 1, 1}));
    EXPECT_EQ(sink.i2c, sim::dp_sink_config::i2c_timing::partial);
    EXPECT_EQ(sink.lttprs, 2);
    ASSERT_EQ(sink.faults.size(), 2u);
    EXPECT_EQ(sink.faults[0].count, 40u);
    EXPECT_EQ(sink.faults[1].what, sim::aux_fault::kind::timeout);
    // The address is written as a key in the file and so arrives as text; it must have become the
    // number 0x80 to be found here.
    EXPECT_EQ(sink.dpcd.at(0x80), (std::vector<u8>{1, 2}));

    std::filesystem::remove_all(dir);
}

// The module loads on every machine as far as it goes today; the Intel ones
// find their stolen memory in the registers the firmware left.
class EveryMachine : public ModuleTest, public testing::WithParamInterface<std::string> {
protected:
    // The pointer refers to the test's own parameter string, which stays in place for as long as
    // the test runs.
    const char* machine_name() override { return GetParam().c_str(); }
};

TEST_P(EveryMachine, ModuleLoadsAsFarAsItGoes)
{
    // Comes first because the board text checked below is what loading the module leaves behind.
    load("-v7");
    bool intel = false;
    // Loaded a second time only to learn whether the machine has an Intel GPU. The expectation
    // follows from the file, so a new machine is covered without an entry in a list here.
    auto cfg = sim::named_machine(GetParam());
    for (auto& f : cfg->pci)
        intel |= dynamic_cast<sim::gpu::intel_gpu*>(f.get()) != nullptr;
    // Together the two checks ask for exactly one of the messages: a machine with an Intel GPU
    // must show the first and not the second, any other machine the reverse. The board's text is
    // printed when they fail.
    EXPECT_EQ(board_has("Reserving Intel graphics memory at"), intel) << board();
    EXPECT_EQ(board_has("no supported GPU\n"), !intel) << board();
}

// The folder is listed when the tests are registered, so each machine file becomes a test of its
// own and can be run or fail by itself.
INSTANTIATE_TEST_SUITE_P(Machines, EveryMachine, testing::ValuesIn(sim::machine_names()),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter's name, so "laptop-tgl" becomes "laptop_tgl". Two
                             // machines whose names differ only in a dash and an underscore would
                             // collide.
                             std::string n = info.param;
                             for (char& ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });
