// Host contract: the disk as LoadFile and FS_Service show it to the module.
#include "support/sim_test.h"

#include "host/disk.h"
#include "host/memory.h"
#include "host/sched.h"

#include <quarnevel/host.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <string>
#include <vector>

using namespace vmod;
namespace fs = std::filesystem;

namespace {

std::vector<sim::u8> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Fills with 3, 10, 17 and so on, modulo 256. As 7 is odd, the sequence runs through all 256 byte
// values before it repeats, so data shifted by a few bytes does not match.
std::vector<sim::u8> pattern(u32 size)
{
    std::vector<sim::u8> v(size);
    for (u32 i = 0; i < size; i++)
        v[i] = static_cast<sim::u8>(i * 7 + 3);
    return v;
}

struct fs_result {
    u32 status;
    u32 bytes;
};

// FS_Service packs the status in the low 32 bits and the byte count in the high 32 bits:
// 0x0000000500000000 is status 0 with 5 bytes.
fs_result split(u64 r) { return {static_cast<u32>(r), static_cast<u32>(r >> 32)}; }

// Text in a kernel heap block, as the module would hand it over.
char* kernel_text(const std::string& s)
{
    // One byte more than the text, for its terminator. The caller owns the block and has to
    // release it with KernelFree.
    auto* p = static_cast<char*>(KernelAlloc(static_cast<u32>(s.size() + 1)));
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// One FS_Service call with the info block, path and data in kernel heap
// blocks (data may also be a host address given directly).
struct fs_call {
    u32 subfunction;
    std::string path;
    u32 offset = 0;
    std::string data = {};
    u32 buffer = 0;  // used instead of data when not 0
    u32 count = 0;   // with buffer
    u32 offset_high = 0;
    u8 zero = 0;
};

// Builds the blocks, makes the call and frees them again whatever the status was, so a table of
// failing cases leaves no blocks behind. It uses the kernel heap, and the tests call it from
// inside run().
fs_result call(const fs_call& c)
{
    char* path = kernel_text(c.path);
    // Empty data gets no block of its own; the count is then 0, unless the case supplies a buffer
    // address.
    char* data = c.data.empty() ? nullptr : kernel_text(c.data);
    auto* info = static_cast<host_fs_info*>(KernelAlloc(sizeof(host_fs_info)));
    info->subfunction = c.subfunction;
    info->offset = c.offset;
    info->offset_high = c.offset_high;
    // The terminator that kernel_text adds is not counted, so "hello" is passed with a count of 5.
    info->count = c.buffer ? c.count : static_cast<u32>(c.data.size());
    info->buffer = c.buffer ? c.buffer : host_addr(data);
    info->zero = c.zero;
    info->path = host_addr(path);
    fs_result r = split(FS_Service(info));
    KernelFree(info);
    if (data)
        KernelFree(data);
    KernelFree(path);
    return r;
}

class Disk : public SimTest {
protected:
    // Makes a directory outside the disk root, so that anything escaping the disk has a place
    // where it would show.
    void SetUp() override
    {
        SimTest::SetUp();
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/disk-test-outside-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        outside_ = tmpl;
    }
    void TearDown() override
    {
        SimTest::TearDown();
        // With an error code the clean-up reports a failure here instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(outside_, ec);
    }

    sim::disk& drive() { return machine().drive(); }
    fs::path root() const { return machine_->drive().root(); }

    std::string content(const std::string& host_path)
    {
        auto b = drive().get(host_path);
        // The marker tells a missing file from an existing empty one, which gives an empty string.
        return b ? std::string(b->begin(), b->end()) : std::string("<none>");
    }

    fs::path outside_;
};

TEST_F(Disk, LoadFileReadsWholeFilesIntoKernelHeapBlocks)
{
    struct file_case {
        const char* path;
        u32 size;
    };
    // The sizes cover a part-filled last page, a file of exactly one page, and no data at all.
    const file_case cases[] = {
        {"/sys/drivers/firmware/x.bin", 5000},
        {"/quarnevel/drivers/gpu/firmware/y.bin", 4096},
        {"/tmp0/1/empty.bin", 0},  // an empty file: a block with size 0
    };
    for (auto& c : cases)
        ASSERT_TRUE(drive().put(c.path, pattern(c.size))) << c.path;

    run([&] {
        for (auto& c : cases) {
            char* path = kernel_text(c.path);
            u64 r = LoadFile(path);
            KernelFree(path);
            // The result carries the block's address in the low half and the file size in the high
            // half.
            u32 block = static_cast<u32>(r), size = static_cast<u32>(r >> 32);
            // An empty file must still give a block, as address 0 is how a failed load looks.
            ASSERT_NE(block, 0u) << c.path;
            EXPECT_EQ(size, c.size) << c.path;
            EXPECT_EQ(block % host_page_size, 0u) << c.path;
            auto* p = host_ptr_as<u8>(block);
            auto want = pattern(c.size);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), p)) << c.path;
            // What follows the file in its last page reads as zero.
            u32 end = c.size ? (c.size + host_page_size - 1) / host_page_size * host_page_size : host_page_size;
            // With 4096-byte pages, 5000 bytes round up to 8192, so bytes 5000 to 8191 are
            // checked. The 4096-byte file has no tail, and the empty one has its whole page
            // checked.
            for (u32 i = c.size; i < end; i++)
                ASSERT_EQ(p[i], 0u) << c.path << " byte " << i;
            KernelFree(p);  // the driver frees the block as any heap block
        }
    });
}

TEST_F(Disk, PathsThatDoNotResolveInsideTheDiskAreRefused)
{
    // This file exists, so the misspelled forms of its path below are refused for their form and
    // not because the target is missing.
    ASSERT_TRUE(drive().put("/sys/drivers/firmware/x.bin", bytes_of("inside")));
    std::error_code ec;
    {
        std::FILE* f = std::fopen((outside_ / "passwd").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The links out of the disk need a real target; otherwise their refusal could be an
        // ordinary missing file.
        std::fputs("secret", f);
        std::fclose(f);
    }
    fs::create_symlink(outside_ / "passwd", root() / "outfile", ec);
    ASSERT_FALSE(ec);
    fs::create_symlink(outside_, root() / "outdir", ec);
    ASSERT_FALSE(ec);
    // Taken from sys/drivers, the three steps up lead to sys, to the root, and then above it.
    fs::create_symlink("../../..", root() / "sys" / "drivers" / "up", ec);  // the disk root's parent
    ASSERT_FALSE(ec);
    // The target does not exist, so creating a file through this link would make one outside the
    // disk.
    fs::create_symlink(outside_ / "nothing-yet", root() / "dangling", ec);
    ASSERT_FALSE(ec);
    // A link that stays inside is followed.
    fs::create_directories(root() / "quarnevel" / "drivers" / "gpu", ec);
    // Relative to quarnevel/drivers/gpu, three steps up reach the disk root and no further, which
    // is why this link is allowed.
    fs::create_symlink("../../../sys/drivers/firmware", root() / "quarnevel" / "drivers" / "gpu" / "firmware", ec);
    ASSERT_FALSE(ec);

    // Two groups: spellings that are not a plain absolute path, and well-formed paths that a
    // symbolic link carries outside or to nothing.
    const char* unresolvable[] = {
        "",
        "sys/drivers/firmware/x.bin",
        "/sys/../sys/drivers/firmware/x.bin",
        "/sys/../../etc/passwd",
        "/sys/./drivers/firmware/x.bin",
        "//sys/drivers/firmware/x.bin",
        "/sys/drivers/firmware/x.bin/",
        "/sys\\drivers\\firmware\\x.bin",
        "/",
        "/outfile",
        "/outdir/passwd",
        "/sys/drivers/up/passwd",
        "/dangling",
    };
    for (auto* p : unresolvable)
        EXPECT_FALSE(drive().resolve(p)) << p;
    // The explicit length of 19 keeps the zero byte and the text after it; built from the literal
    // alone, the string would end at "/sys/drivers".
    EXPECT_FALSE(drive().resolve(std::string("/sys/drivers\0/x.bin", 19)));

    // LoadFile refuses all of those, and paths that name no regular file.
    std::vector<const char*> refused(std::begin(unresolvable), std::end(unresolvable));
    // From here on the paths are well formed but lead to a directory, to nothing, or to a pipe.
    refused.push_back("/sys/drivers/firmware");
    refused.push_back("/sys/drivers/firmware/missing.bin");
    refused.push_back("/sys/drivers/firmware/pipe");  // must not block either
    // Opening a pipe for reading normally waits for a writer, and none ever comes here, so
    // LoadFile has to refuse it without such a wait.
    ASSERT_EQ(mkfifo((root() / "sys" / "drivers" / "firmware" / "pipe").c_str(), 0644), 0);
    // 22 characters of folders and a name of 1100 make a path of 1122 characters.
    std::string too_long = "/sys/drivers/firmware/" + std::string(1100, 'a');

    run([&] {
        for (auto* p : refused) {
            char* path = kernel_text(p);
            EXPECT_EQ(LoadFile(path), 0u) << p;
            KernelFree(path);
        }
        char* path = kernel_text(too_long);
        EXPECT_EQ(LoadFile(path), 0u);
        KernelFree(path);

        path = kernel_text("/quarnevel/drivers/gpu/firmware/x.bin");
        u64 r = LoadFile(path);
        KernelFree(path);
        // Size 6 and the text "inside" show that the link led to the file stored at the start.
        ASSERT_EQ(r >> 32, 6u);
        EXPECT_EQ(std::memcmp(host_ptr(static_cast<u32>(r)), "inside", 6), 0);
        KernelFree(host_ptr(static_cast<u32>(r)));
    });
}

TEST_F(Disk, FileServiceNeverReachesOutsideTheDisk)
{
    std::error_code ec;
    fs::create_symlink(outside_ / "created", root() / "dangling", ec);
    ASSERT_FALSE(ec);
    fs::create_symlink(outside_, root() / "outdir", ec);
    ASSERT_FALSE(ec);
    run([&] {
        // Two paths go through links and two climb with "..", and all of them aim at the same name
        // in the outside directory.
        for (const char* p : {"/dangling", "/outdir/created", "/../created", "/x/../../created"}) {
            // Create could make the outside file and write could change one, so both are tried on
            // each path.
            EXPECT_NE(call({host_fs_create, p, 0, "data"}).status, 0u) << p;
            EXPECT_NE(call({host_fs_write, p, 0, "data"}).status, 0u) << p;
        }
    });
    // Looks at the outside directory itself, as a failing status alone would not prove that
    // nothing was created.
    EXPECT_FALSE(fs::exists(outside_ / "created"));
    EXPECT_TRUE(fs::is_empty(outside_));
}

TEST_F(Disk, FileServiceSequencesLeaveTheExpectedContent)
{
    // For a resize the call's offset field carries the new size, and the reported byte count is 0.
    struct step {
        fs_call call;
        u32 bytes;               // reported as written
        std::string after;       // the file's content afterwards
    };
    struct sequence {
        const char* name;
        std::vector<step> steps;
    };
    using namespace std::string_literals;
    const std::string log = "/tmp0/1/log.txt";
    // In the gap case a write at offset 6 to a 2-byte file leaves bytes 2 to 5 zero, and growing
    // it to 10 adds two more zeros. Those texts need the s suffix, or they would end at the first
    // zero. In the last case create ignores offset 99, so "short" is the whole file.
    const sequence sequences[] = {
        {"create, append, cut, empty",
         {{{host_fs_create, log, 0, "hello"}, 5, "hello"},
          {{host_fs_write, log, 5, " world"}, 6, "hello world"},
          {{host_fs_write, log, 0, "J"}, 1, "Jello world"},
          {{host_fs_set_size, log, 5}, 0, "Jello"},
          {{host_fs_create, log}, 0, ""}}},
        {"a write past the end leaves a gap of zeros",
         {{{host_fs_create, log, 0, "ab"}, 2, "ab"},
          {{host_fs_write, log, 6, "cd"}, 2, "ab\0\0\0\0cd"s},
          {{host_fs_set_size, log, 10}, 0, "ab\0\0\0\0cd\0\0"s},
          {{host_fs_set_size, log, 0}, 0, ""}}},
        {"create rewrites an existing file",
         {{{host_fs_create, log, 0, "a long first text"}, 17, "a long first text"},
          {{host_fs_create, log, 99, "short"}, 5, "short"}}},
    };
    for (auto& s : sequences) {
        // Create does not make folders, so an empty neighbour file is stored first to bring the
        // folder into being.
        ASSERT_TRUE(drive().put("/tmp0/1/keep", {})) << s.name;  // the folder exists
        std::vector<std::string> seen;
        std::vector<fs_result> results;
        run([&] {
            for (auto& st : s.steps) {
                results.push_back(call(st.call));
                // Read right after its step, because the next step changes the file again.
                seen.push_back(content(log));
            }
        });
        for (size_t i = 0; i < s.steps.size(); i++) {
            EXPECT_EQ(results[i].status, 0u) << s.name << " step " << i;
            EXPECT_EQ(results[i].bytes, s.steps[i].bytes) << s.name << " step " << i;
            EXPECT_EQ(seen[i], s.steps[i].after) << s.name << " step " << i;
        }
        // Each sequence has to start without the log; otherwise its first create would rewrite the
        // previous one's file.
        fs::remove(root() / "tmp0" / "1" / "log.txt");
    }
}

TEST_F(Disk, FileServiceStatusesForWhatIsNotAFile)
{
    ASSERT_TRUE(drive().put("/tmp0/1/kept.txt", bytes_of("kept")));
    ASSERT_EQ(mkfifo((root() / "tmp0" / "1" / "pipe").c_str(), 0644), 0);
    struct status_case {
        fs_call call;
        u32 status;
    };
    // Status 5 answers a path that does not resolve or names nothing, 10 something that exists but
    // is no regular file, and 2 a request with an unknown subfunction or a field outside its
    // range.
    const status_case cases[] = {
        {{host_fs_write, "/tmp0/1/missing.txt", 0, "x"}, 5},
        {{host_fs_set_size, "/tmp0/1/missing.txt", 4}, 5},
        {{host_fs_create, "/tmp0/2/log.txt", 0, "x"}, 5},  // the host does not make folders
        {{host_fs_create, "/tmp0/1/kept.txt/x", 0, "x"}, 5},
        {{host_fs_create, "tmp0/1/kept.txt", 0, "x"}, 5},
        {{host_fs_create, "/tmp0/1/../1/kept.txt", 0, "x"}, 5},
        {{host_fs_create, "/tmp0/1", 0, "x"}, 10},
        {{host_fs_write, "/tmp0/1", 0, "x"}, 10},
        {{host_fs_set_size, "/tmp0", 0}, 10},
        {{host_fs_create, "/tmp0/1/pipe", 0, "x"}, 10},
        {{host_fs_write, "/tmp0/1/pipe", 0, "x"}, 10},
        {{1, "/tmp0/1/kept.txt", 0, "x"}, 2},
        {{5, "/tmp0/1/kept.txt", 0, "x"}, 2},
        {{host_fs_create, "/tmp0/1/kept.txt", 0, "x", 0, 0, 1}, 2},     // offset above 4 GB
        {{host_fs_write, "/tmp0/1/kept.txt", 0, "x", 0, 0, 0, 1}, 2},  // byte 20 not 0
    };
    run([&] {
        for (auto& c : cases) {
            fs_result r = call(c.call);
            EXPECT_EQ(r.status, c.status) << c.call.subfunction << " " << c.call.path;
            // A refused call must also report no bytes as written.
            EXPECT_EQ(r.bytes, 0u) << c.call.subfunction << " " << c.call.path;
        }
    });
    // Several of the refused requests name this file, so its text shows that they stopped before
    // changing it.
    EXPECT_EQ(content("/tmp0/1/kept.txt"), "kept");
    EXPECT_FALSE(fs::exists(root() / "tmp0" / "2"));
    EXPECT_TRUE(fs::is_directory(root() / "tmp0" / "1"));
}

TEST_F(Disk, BadAddressesAreRefusedBeforeTheFileIsTouched)
{
    ASSERT_TRUE(drive().put("/tmp0/1/kept.txt", bytes_of("kept")));
    run([&] {
        // Two pages of kernel space, only the first one mapped.
        u8* half = static_cast<u8*>(AllocKernelSpace(2 * host_page_size));
        // Only the first page gets memory behind it; the second stays reserved but unmapped.
        MapPage(half, AllocPage(), host_pg_kernel_rw);
        u32 mapped = host_addr(half), unmapped = mapped + host_page_size;
        // Mapped without trouble, but it is device space and not RAM, so it may not serve as a
        // file buffer.
        u32 registers = host_addr(MapIoMem(0xfe000000u, host_page_size, host_pg_kernel_rw));
        ASSERT_NE(registers, 0u);

        struct address_case {
            const char* what;
            fs_call call;
        };
        // The second case is one byte longer than the mapped page. In the third, 0xfffff000 +
        // 0x2000 passes 4 GB and wraps to 0x1000 in 32 bits, so a check of the end address alone
        // would be misled.
        const address_case cases[] = {
            {"buffer unmapped", {host_fs_create, "/tmp0/1/kept.txt", 0, "", unmapped, 4}},
            {"buffer runs into an unmapped page", {host_fs_create, "/tmp0/1/kept.txt", 0, "", mapped, host_page_size + 1}},
            {"buffer wraps around", {host_fs_write, "/tmp0/1/kept.txt", 0, "", 0xfffff000u, 0x2000}},
            {"buffer in nobody's user space", {host_fs_write, "/tmp0/1/kept.txt", 0, "", 0x40000000u, 4}},
            {"buffer on device registers", {host_fs_write, "/tmp0/1/kept.txt", 0, "", registers, 4}},
        };
        for (auto& c : cases)
            EXPECT_EQ(call(c.call).status, 7u) << c.what;

        // The path itself: unmapped, or unterminated up to an unmapped page.
        auto* info = static_cast<host_fs_info*>(KernelAlloc(sizeof(host_fs_info)));
        *info = {};
        info->subfunction = host_fs_create;
        info->path = unmapped;
        EXPECT_EQ(split(FS_Service(info)).status, 7u);
        // Filling the page with 'a' leaves no zero byte in it, so a string that starts there runs
        // on into the unmapped page.
        std::memset(half, 'a', host_page_size);
        // Ten mapped bytes are left before the edge.
        u32 tail = unmapped - 10;
        // The leading slash makes the text a proper start of an absolute path, so what is refused
        // is the missing end.
        half[host_page_size - 10] = '/';
        info->path = tail;
        EXPECT_EQ(split(FS_Service(info)).status, 7u);
        EXPECT_EQ(LoadFile(host_ptr_as<const char>(tail)), 0u);
        KernelFree(info);

        // The info block itself.
        EXPECT_EQ(split(FS_Service(nullptr)).status, 5u);
        EXPECT_EQ(split(FS_Service(host_ptr_as<host_fs_info>(unmapped))).status, 7u);
        // The block begins in mapped memory and ends beyond it, so checking its first byte would
        // not be enough.
        EXPECT_EQ(split(FS_Service(host_ptr_as<host_fs_info>(unmapped - 10))).status, 7u);
        EXPECT_EQ(LoadFile(nullptr), 0u);
        EXPECT_EQ(LoadFile(host_ptr_as<const char>(unmapped)), 0u);
    });
    EXPECT_EQ(content("/tmp0/1/kept.txt"), "kept");
    // Each bad address but the null pointer is reported as misuse.
    EXPECT_EQ(machine().host_errors().size(), 11u);
    machine().clear_host_errors();
}

TEST_F(Disk, NativePointersAreMisuseAndFailWithoutACrash)
{
    // These live in the test program's own memory, not in memory that the module's 32-bit
    // addresses can name.
    host_fs_info native_info{};
    const char native_path[] = "/tmp0/1/kept.txt";
    run([&] {
        EXPECT_EQ(split(FS_Service(&native_info)).status, 5u);
        EXPECT_EQ(LoadFile(native_path), 0u);
    });
    // Both calls are recorded as misuse, unlike a null pointer, which fails without an entry.
    EXPECT_EQ(machine().host_errors().size(), 2u);
    machine().clear_host_errors();
}

TEST_F(Disk, BuffersOfTheCallingProcessOnly)
{
    ASSERT_TRUE(drive().put("/tmp0/1/log.txt", {}));
    std::vector<fs_result> results;
    run([&] {
        // The calling thread's process owns the first buffer; the second belongs to a process that
        // is not the caller.
        sim::process& self = *machine().current_thread()->proc;
        sim::process& other = machine().create_process("other");
        u32 mine = machine().mem().user_reserve(self, host_page_size, true);
        u32 theirs = machine().mem().user_reserve(other, host_page_size, true);
        std::memcpy(host_ptr(mine), "mine", 4);
        std::memcpy(host_ptr(theirs), "else", 4);
        results.push_back(call({host_fs_write, "/tmp0/1/log.txt", 0, "", mine, 4}));
        // Aimed at offset 4, so a write that went through would leave "mineelse" in the file.
        results.push_back(call({host_fs_write, "/tmp0/1/log.txt", 4, "", theirs, 4}));
    });
    EXPECT_EQ(results[0].status, 0u);
    EXPECT_EQ(results[0].bytes, 4u);
    EXPECT_EQ(results[1].status, 7u);
    EXPECT_EQ(content("/tmp0/1/log.txt"), "mine");
    EXPECT_EQ(machine().host_errors().size(), 1u);
    machine().clear_host_errors();
}

TEST_F(Disk, InjectedFailuresLeaveTheDiskAlone)
{
    ASSERT_TRUE(drive().put("/tmp0/1/kept.txt", bytes_of("kept")));
    // Each of these arms one failure for the named call, used up by the first call made.
    machine().fail_calls("LoadFile");
    machine().fail_calls("FS_Service");
    run([&] {
        char* path = kernel_text("/tmp0/1/kept.txt");
        EXPECT_EQ(LoadFile(path), 0u);
        u64 r = LoadFile(path);  // only the first call fails
        EXPECT_EQ(r >> 32, 4u);
        KernelFree(host_ptr(static_cast<u32>(r)));
        KernelFree(path);
        // A create that ran would have replaced the text with "gone"; the injected failure has to
        // come before the file is opened for rewriting.
        EXPECT_NE(call({host_fs_create, "/tmp0/1/kept.txt", 0, "gone"}).status, 0u);
    });
    EXPECT_EQ(content("/tmp0/1/kept.txt"), "kept");
}

}  // namespace
