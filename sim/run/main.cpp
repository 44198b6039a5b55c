// vyra-run: boots a simulated machine, hands the module its command line
// through the module entry, keeps the machine running for a while in virtual
// time and writes what is on the screen to a PNG file: what each monitor
// shows once one shows a picture, the host's own screen before that.
#include "host/board.h"
#include "host/display.h"
#include "host/machine.h"
#include "host/machines.h"
#include "host/memory.h"

#include "gpu/aux.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/monitors.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

// The module's entry, called by the host's loader with a reason code and the
// command line. Weak, so that the runner still boots a machine while the
// module has none; the build links the whole module library so that a
// definition is found when one exists.
extern "C" unsigned int module_entry(unsigned int reason, const char* cmdline) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

// Turns the command line into one run of a simulated machine and a set of files about it. main
// fills an options record through parse, then either lists the machines or calls run_machine,
// which configures and builds the machine, switches on the traces asked for, runs the module's
// entry and advances virtual time. Only then is output written, all of it from the stopped
// machine. A watchdog or a file that cannot be written clears one shared ok flag but does not stop
// the later outputs, so a failed run still leaves something to look at.
constexpr unsigned int reason_load = 1;
// The exit status when a sim::machine_file_error reaches main; the usage text promises the same
// number.
constexpr int machine_file_refused = 3;
constexpr sim::u32 max_aux_channels = 9;  // A to I
// Bounds the later conversions: 3600 s become 3.6e12 ns of virtual time and 36,000,000 ms of extra
// wall-clock limit, both far inside 64 bits.
constexpr double max_seconds = 3600;

// An empty path means the output was not asked for; only the capture has a default and is written
// on each run that gets that far. The defaults here are repeated in the usage text, so change both
// together.
struct options {
    std::string machine = "laptop";
    // Unset and empty differ: without --cmdline the entry gets a null pointer, with "--cmdline="
    // it gets a pointer to an empty string.
    std::optional<std::string> cmdline;
    fs::path capture = "out/screen.png";
    double seconds = 2;
    // When empty, the disk folder in the machine's configuration is left as it was.
    fs::path disk;
    fs::path registers;
    fs::path aux;
    fs::path aux_capture;
    fs::path engines;
    bool list = false;
};

// The caller picks the stream: standard output for --help, standard error after a usage error.
void usage(std::FILE* out)
{
    std::fputs("usage: vyra-run [options]\n"
               "  --machine NAME     the machine to boot: a name (default laptop; see --list-machines)\n"
               "                     or the path of a machine file\n"
               "  --cmdline TEXT     the module's command line (default none)\n"
               "  --capture FILE     where the screen is written as PNG (default out/screen.png)\n"
               "  --seconds N        virtual seconds to run after the entry returns (default 2)\n"
               "  --disk DIR         the folder that stands for the host's disk (default a fresh one)\n"
               "  --registers FILE   write every GPU register write of the driver, in order with its\n"
               "                     virtual time, and the registers touched, to FILE\n"
               "  --aux FILE         write every AUX transaction (sideband messages decoded) to FILE\n"
               "  --aux-capture FILE write the AUX traffic as a pcap capture (DisplayPort AUX monitor)\n"
               "  --engines FILE     write what each GPU engine ran (commands, submissions, context\n"
               "                     switches, interrupts, faults, resets), in order with its virtual\n"
               "                     time, and each engine's state at the end, to FILE\n"
               "  --list-machines    list the machines and exit\n"
               "exit status: 0 success, 1 the watchdog fired, host errors were recorded or the\n"
               "capture failed, 2 wrong usage, 3 the machine file is refused\n",
               out);
}

// Parses "--name value" and "--name=value"; false on a usage error.
bool parse(int argc, char** argv, options& o)
{
    // Options are applied from left to right, so the last of a repeated option wins.
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::string name = arg, value;
        bool has_value = false;
        // Only arguments that begin with "--" are split, and at the first equals sign:
        // "--cmdline=a=b" gives the name "--cmdline" and the value "a=b".
        if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_value = true;
        }
        // Fetches the option's value: the inline one if there is one, else the next argument,
        // which it consumes by advancing i. That argument is taken whatever it looks like, so
        // "--cmdline --x" passes the text "--x".
        auto take = [&](const char* what) -> bool {
            if (has_value)
                return true;
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vyra-run: %s needs %s\n", name.c_str(), what);
                return false;
            }
            value = argv[++i];
            return true;
        };
        if (name == "--help" || name == "-h") {
            usage(stdout);
            // Leaves at once, so arguments after --help are not looked at.
            std::exit(0);
        } else if (name == "--list-machines") {
            o.list = true;
        } else if (name == "--machine") {
            if (!take("a name"))
                return false;
            o.machine = value;
        } else if (name == "--cmdline") {
            if (!take("a text"))
                return false;
            o.cmdline = value;
        } else if (name == "--capture") {
            if (!take("a file"))
                return false;
            o.capture = value;
        } else if (name == "--registers") {
            if (!take("a file"))
                return false;
            o.registers = value;
        } else if (name == "--aux") {
            if (!take("a file"))
                return false;
            o.aux = value;
        } else if (name == "--engines") {
            if (!take("a file"))
                return false;
            o.engines = value;
        } else if (name == "--aux-capture") {
            if (!take("a file"))
                return false;
            o.aux_capture = value;
        } else if (name == "--disk") {
            if (!take("a folder"))
                return false;
            o.disk = value;
        } else if (name == "--seconds") {
            if (!take("a number"))
                return false;
            char* end = nullptr;
            double s = std::strtod(value.c_str(), &end);
            // The end pointer refuses trailing text such as "2s", but for an empty value strtod
            // also stops at the terminator, hence the separate test. "nan" parses as a number and
            // compares false against both bounds; isfinite is what refuses it.
            if (value.empty() || *end || !std::isfinite(s) || s < 0 || s > max_seconds) {
                std::fprintf(stderr, "vyra-run: --seconds wants a number from 0 to %.0f, not \"%s\"\n", max_seconds,
                             value.c_str());
                return false;
            }
            o.seconds = s;
        } else {
            std::fprintf(stderr, "vyra-run: unknown option %s\n", arg.c_str());
            return false;
        }
    }
    return true;
}

// Prints to the stream given, since the list is also the hint after an unknown machine name. A
// first pass over the names finds the longest, so that the descriptions line up in one column.
void list_machines(std::FILE* out)
{
    auto names = sim::machine_names();
    size_t width = 0;
    for (auto& n : names)
        width = std::max(width, n.size());
    for (auto& n : names) {
        std::string what;
        // Caught for each machine on its own: one that cannot be read gets a line with the reason
        // and the rest are still listed.
        try {
            auto cfg = sim::named_machine(n);
            what = cfg->description;
            std::string lit;
            for (const std::string& monitor : cfg->desktop_monitors)
                lit += (lit.empty() ? "" : ", ") + monitor;
            what += lit.empty() ? "; the host keeps its own screen" : "; the desktop lights monitor " + lit;
        } catch (const std::exception& e) {
            what = std::string("(unreadable: ") + e.what() + ")";
        }
        std::fprintf(out, "%-*s  %s\n", static_cast<int>(width), n.c_str(), what.c_str());
    }
}

// Every register write of the driver in order (virtual time, offset, value
// and the register's name where the model knows it), then one line per
// register touched: reads, writes and the last value written.
bool write_registers(sim::machine& m, const fs::path& file)
{
    // The file is created before the GPU is looked up, so a machine without one leaves an empty
    // file and still counts as written.
    std::FILE* f = std::fopen(file.c_str(), "w");
    if (!f)
        return false;
    if (auto* gpu = sim::gpu::find_gpu(m)) {
        auto& regs = gpu->regs();
        std::fprintf(f, "# writes in order\n# time (ns)         offset    value       name\n");
        for (const auto& a : regs.trace()) {
            if (!a.write)
                continue;
            // Names belong to whole 32-bit registers, so the offset is rounded down to a multiple
            // of four: a byte written at 0x2003 is listed under the name of 0x2000.
            std::string name = regs.name_of(a.offset & ~3u);
            // Narrow writes print two digits per byte and are padded to the eight columns of a
            // full one: a 2-byte value takes 4 digits and 4 blanks. The size is added at the end
            // of the line.
            if (a.size == 4)
                std::fprintf(f, "%18llu  0x%06x  0x%08x  %s\n", static_cast<unsigned long long>(a.time_ns), a.offset,
                             a.value, name.c_str());
            else
                std::fprintf(f, "%18llu  0x%06x  0x%0*x%*s  %s (%u bytes)\n", static_cast<unsigned long long>(a.time_ns),
                             a.offset, 2 * a.size, a.value, 8 - 2 * a.size, "", name.c_str(), a.size);
        }
        std::fprintf(f, "\n# registers touched\n# offset    reads  writes  last written  name\n");
        for (auto& [offset, t] : regs.touched()) {
            std::string name = regs.name_of(offset);
            // A register that was only read has no last written value, so a dash takes its column.
            if (t.writes)
                std::fprintf(f, "0x%06x  %6u  %6u  0x%08x    %s\n", offset, t.reads, t.writes, t.last_written, name.c_str());
            else
                std::fprintf(f, "0x%06x  %6u  %6u  -             %s\n", offset, t.reads, t.writes, name.c_str());
        }
    }
    // fclose flushes what is still buffered, so a failure at that point also counts as not
    // written.
    return std::fclose(f) == 0;
}

// The file of a monitor beside the capture file: "screen.png" gives
// "screen-b.png" for the monitor on port B, "screen-vga.png" for the
// analog one.
fs::path monitor_file(const fs::path& first, const std::string& output)
{
    std::string name = output;
    // tolower is undefined for negative values, which a plain char can hold; taking the character
    // as unsigned char avoids them.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    fs::path p = first;
    // Only the last component changes, so the file stays in the capture's folder: "out/screen.png"
    // and "B" give "out/screen-b.png".
    p.replace_filename(first.stem().string() + "-" + name + first.extension().string());
    return p;
}

// Flushes standard output first so that messages keep their order when both streams go to the same
// place. fmt must hold exactly one %s; the text goes in as its argument, so percent signs in it
// are printed as they are.
void report(const char* fmt, const std::string& text)
{
    std::fflush(stdout);
    std::fprintf(stderr, fmt, text.c_str());
}

// The loader: the command line in a kernel heap block (the module may keep
// the pointer), then the entry on a thread of a "loader" process.
bool load_module(sim::machine& m, const options& o)
{
    // Filled in by the lambda on the loader's thread. It stays 0 if there is no memory for the
    // command line, in which case the entry is not called; load_module still returns true then,
    // since only a failed run makes it false.
    unsigned int handle = 0;
    auto r = m.run(
        [&] {
            const char* cmdline = nullptr;
            if (o.cmdline) {
                // One byte more than the text, for the terminator that the memcpy below copies
                // along.
                sim::u32 block = m.mem().kernel_alloc(static_cast<sim::u32>(o.cmdline->size() + 1));
                if (!block) {
                    m.host_error("the loader has no memory for the command line");
                    return;
                }
                auto* text = sim::host::as<char>(block);
                std::memcpy(text, o.cmdline->c_str(), o.cmdline->size() + 1);
                cmdline = text;
            }
            handle = module_entry(reason_load, cmdline);
        },
        "loader");
    if (!r) {
        report("vyra-run: the watchdog fired while the module entry ran:\n%s\n", r.failure);
        return false;
    }
    std::fflush(stdout);
    std::printf("vyra-run: the module entry returned %#x\n", handle);
    return true;
}

// Returns the exit status: 2 if the machine is unknown or the disk folder unusable, both found
// before anything boots, else 0 or 1 from the ok flag. A refused machine file leaves as an
// exception for main.
int run_machine(const options& o)
{
    auto cfg = sim::named_machine(o.machine);
    if (!cfg) {
        std::fprintf(stderr, "vyra-run: no machine named \"%s\"; the machines are:\n", o.machine.c_str());
        list_machines(stderr);
        return 2;
    }
    cfg->echo_board = true;
    // A long run is no hang: the wall-clock guard grows with the virtual
    // time asked for.
    cfg->wall_limit_ms += static_cast<sim::u64>(o.seconds * 10'000);
    if (!o.disk.empty()) {
        std::error_code ec;
        fs::create_directories(o.disk, ec);
        // The second test covers a path that exists but is not a folder.
        if (ec || !fs::is_directory(o.disk)) {
            std::fprintf(stderr, "vyra-run: cannot use %s as the disk folder\n", o.disk.c_str());
            return 2;
        }
        cfg->disk_dir = o.disk;
    }

    // The machine is built from the configuration, so every change to cfg has to come before this
    // line.
    sim::machine m(*cfg);
    bool ok = true;
    // Recording starts before load_module, or the writes the driver makes during its entry would
    // be absent from the trace. The same holds for the engines below.
    if (auto* gpu = sim::gpu::find_gpu(m); gpu && !o.registers.empty())
        gpu->regs().record_trace(true, true);
    if (auto* gpu = sim::gpu::find_gpu(m); gpu && !o.engines.empty())
        gpu->gt().record_trace(true);
    // The symbol is weak, so its address is null when no definition was linked and calling it
    // would crash.
    if (module_entry) {
        ok = load_module(m, o);
        if (ok) {
            // Virtual time in nanoseconds: the default 2 s become 2,000,000,000. It is skipped
            // when the entry itself hit the watchdog.
            auto r = m.run_for(static_cast<sim::u64>(o.seconds * 1e9));
            if (!r) {
                report("vyra-run: the watchdog fired:\n%s\n", r.failure);
                ok = false;
            }
        }
    } else {
        std::printf("vyra-run: the module has no entry point yet; the machine booted and the host desktop is "
                    "captured\n");
    }

    std::error_code ec;
    // A bare file name has no folder to create. The error code is not looked at: a folder that
    // could not be made shows up as a file that cannot be written.
    if (o.capture.has_parent_path())
        fs::create_directories(o.capture.parent_path(), ec);
    // What each monitor shows once the driver (or the firmware) lit a pipe:
    // every monitor beside the capture file, the first with a picture in
    // it; the host's own screen before that.
    auto* gpu = sim::gpu::find_gpu(m);
    auto* engine = gpu ? gpu->display() : nullptr;
    std::vector<std::string> names = gpu ? gpu->monitor_names() : std::vector<std::string>{};
    // taken_over decides between the two sources of the picture: the monitors of the GPU, or else
    // the host's own screen in the branch further down.
    if (engine && !names.empty() && engine->taken_over()) {
        std::optional<std::string> shown;
        for (const std::string& name : names) {
            sim::gpu::monitor_view v = gpu->monitor(name);
            fs::path file = monitor_file(o.capture, name);
            if (!sim::write_png(gpu->monitor_capture(name), file)) {
                report("vyra-run: cannot write the screen to %s\n", file.string());
                ok = false;
                // Goes on with the other monitors; this one is then not considered for the main
                // capture either.
                continue;
            }
            std::fflush(stdout);
            if (v.picture)
                std::printf("vyra-run: monitor %s shows pipe %c, written to %s\n", name.c_str(), 'A' + v.pipe,
                            file.c_str());
            else
                std::printf("vyra-run: monitor %s is dark (%s), written to %s\n", name.c_str(), v.dark.c_str(),
                            file.c_str());
            // The first lit monitor in the order of monitor_names wins, and later ones do not
            // replace it.
            if (v.picture && !shown)
                shown = name;
        }
        // With every monitor dark the first name is used, so the capture file is written all the
        // same.
        std::string main_view = shown ? *shown : names.front();
        if (sim::write_png(gpu->monitor_capture(main_view), o.capture)) {
            std::printf("vyra-run: monitor %s written to %s\n", main_view.c_str(), o.capture.c_str());
        } else {
            report("vyra-run: cannot write the screen to %s\n", o.capture.string());
            ok = false;
        }
    } else if (sim::write_png(m.screen().capture(), o.capture)) {
        std::fflush(stdout);
        std::printf("vyra-run: screen written to %s\n", o.capture.c_str());
    } else {
        report("vyra-run: cannot write the screen to %s\n", o.capture.string());
        ok = false;
    }

    // Shared frame for the optional outputs: makes the folder, calls the writer and reports the
    // result. An empty path means nothing to do, and callers also pass one when the machine lacks
    // the hardware, which keeps the writer from running.
    auto written = [&](const fs::path& file, const char* what, const std::function<bool(const fs::path&)>& write) {
        if (file.empty())
            return;
        if (file.has_parent_path())
            fs::create_directories(file.parent_path(), ec);
        if (write(file)) {
            std::fflush(stdout);
            std::printf("vyra-run: %s written to %s\n", what, file.c_str());
        } else {
            // The kind of output becomes part of the format while the file name stays the argument
            // of its %s, so what must not contain a percent sign.
            report((std::string("vyra-run: cannot write the ") + what + " to %s\n").c_str(), file.string());
            ok = false;
        }
    };
    written(o.registers, "register writes", [&](const fs::path& f) { return write_registers(m, f); });
    // Asking for a trace the machine cannot have is only noted; the exit status does not change.
    if (!o.engines.empty() && !gpu) {
        std::fflush(stdout);
        std::printf("vyra-run: the machine \"%s\" has no Intel GPU: %s not written\n", o.machine.c_str(),
                    o.engines.c_str());
    }
    // The empty path without a GPU matters: the writer dereferences gpu unchecked.
    written(gpu ? o.engines : fs::path(), "engine trace", [&](const fs::path& f) {
        std::FILE* out = std::fopen(f.c_str(), "w");
        if (!out)
            return false;
        std::string text = gpu->gt().trace_text() + "\n# engines at the end\n" + gpu->gt().report();
        std::fwrite(text.data(), 1, text.size(), out);
        return std::fclose(out) == 0;
    });
    // A machine without AUX channels has no AUX log to write.
    bool has_aux = false;
    // A channel counts as present when its control register reads nonzero. Without a GPU the loop
    // body never runs, so has_aux being true also implies a valid gpu for the two writers below.
    for (sim::u32 ch = 0; gpu && ch < max_aux_channels; ch++)
        has_aux |= gpu->aux().control(ch) != 0;
    for (const fs::path* file : {&o.aux, &o.aux_capture})
        if (!file->empty() && !has_aux) {
            std::fflush(stdout);
            std::printf("vyra-run: the machine \"%s\" has no AUX channels (%s): %s not written\n", o.machine.c_str(),
                        gpu ? "a GPU without DisplayPort" : "no Intel GPU", file->c_str());
        }
    written(has_aux ? o.aux : fs::path(), "AUX traffic", [&](const fs::path& f) {
        std::FILE* out = std::fopen(f.c_str(), "w");
        if (!out)
            return false;
        std::string text = gpu->traffic().text();
        std::fwrite(text.data(), 1, text.size(), out);
        return std::fclose(out) == 0;
    });
    written(has_aux ? o.aux_capture : fs::path(), "AUX capture",
            [&](const fs::path& f) { return gpu->traffic().write_pcap(f); });

    // Hardware faults are printed for information and leave the exit status alone, unlike the host
    // errors after them.
    if (gpu) {
        // What the hardware did about the driver's mistakes.
        for (const sim::gpu::hw_fault& f : gpu->faults().entries())
            std::printf("vyra-run: at %.6f s, %s: %s\n", static_cast<double>(f.at_ns) / 1e9,
                        sim::gpu::fault_log::name(f.kind), f.what.c_str());
        // The total can exceed the entries kept; with 10 faults and 8 entries the line says 2
        // more.
        if (gpu->faults().total() > gpu->faults().entries().size())
            std::printf("vyra-run: and %llu more hardware faults\n",
                        static_cast<unsigned long long>(gpu->faults().total() - gpu->faults().entries().size()));
    }
    for (auto& e : m.host_errors()) {
        report("vyra-run: host error: %s\n", e);
        ok = false;
    }
    std::fflush(stdout);
    return ok ? 0 : 1;
}

}  // namespace

// Maps the outcome to the exit status. Handlers are tried in order, so the one for machine files
// stands before the general one and keeps its own status, 3 rather than 1.
int main(int argc, char** argv)
{
    options o;
    if (!parse(argc, argv, o)) {
        usage(stderr);
        return 2;
    }
    // Listing takes precedence over a run, but only after the whole command line has parsed.
    if (o.list) {
        list_machines(stdout);
        return 0;
    }
    try {
        return run_machine(o);
    } catch (const sim::machine_file_error& e) {
        report("vyra-run: %s\n", e.what());
        return machine_file_refused;
    } catch (const std::exception& e) {
        report("vyra-run: %s\n", e.what());
        return 1;
    }
}
