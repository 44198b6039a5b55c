// Firmware files: the folders searched and their order, the f option's
// folder, paths that do not fit, the record and its release.
#include "support/class_drain.h"
#include "support/sim_test.h"

#include "host/disk.h"
#include "host/memory.h"

#include <vantu/errno.h>
#include <vantu/firmware.h>

#include <string>
#include <vector>

using namespace vmod;

namespace {

// The default folders in the order the search tries them. Their lengths of 31, 37 and 21
// characters decide which paths fit in the long-name tests below, so changing a folder means
// redoing those numbers.
constexpr const char* gpu_folder = "/quarnevel/drivers/gpu/firmware";
constexpr const char* rosmek_folder = "/quarnevel/drivers/rosmek515/firmware";
constexpr const char* sys_folder = "/sys/drivers/firmware";

std::vector<u8> bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string contents(const zuv_firmware* fw) { return std::string(reinterpret_cast<const char*>(fw->data), fw->size); }
// The exact line a loud request leaves on the board when it fails. Tests compare it with the whole
// board text, so a second message would fail them too.
std::string not_found(const std::string& name) { return "zuv515: firmware " + name + " not found\n"; }

class Firmware : public SimTest {
protected:
    // A failed ASSERT leaves just this helper; the calling test records the failure and goes on.
    void put(const std::string& folder, const std::string& name, const std::string& data)
    {
        ASSERT_TRUE(machine().drive().put(folder + "/" + name, bytes(data))) << folder << "/" << name;
    }
};

}  // namespace

TEST_F(Firmware, DefaultFoldersAreSearchedInOrder)
{
    struct {
        bool in_gpu, in_rosmek, in_sys;
        u32 unreadable;  // LoadFile fails this many times first
        const char* loaded;  // null: not found
    } cases[] = {
        {true, true, true, 0, "gpu"},
        {false, true, true, 0, "rosmek"},
        {false, false, true, 0, "sys"},
        {true, true, false, 1, "rosmek"},
        {true, false, false, 1, nullptr},
        {false, false, false, 0, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh name per row, because files put on the drive stay there for the later rows. With
        // one shared name, row two would find the gpu copy of row one.
        std::string name = "dmc_" + std::to_string(n++) + ".bin";
        if (c.in_gpu)
            put(gpu_folder, name, "gpu");
        if (c.in_rosmek)
            put(rosmek_folder, name, "rosmek");
        if (c.in_sys)
            put(sys_folder, name, "sys");
        run([&] {
            machine().debug_board().clear();
            // With a count of 1 the gpu copy exists but cannot be read, and the search moves on.
            // Row four then gets the rosmek copy, while row five has no other copy and ends with
            // -ENOENT.
            machine().fail_calls("LoadFile", c.unreadable);
            // Starts as a non-null junk value, so the null expected after a failure must have been
            // written by the request.
            const zuv_firmware* fw = reinterpret_cast<const zuv_firmware*>(1);
            int err = zuv_firmware_request(&fw, name.c_str(), nullptr);
            if (c.loaded) {
                ASSERT_EQ(err, 0) << name;
                ASSERT_NE(fw, nullptr);
                EXPECT_EQ(contents(fw), c.loaded) << name;
                EXPECT_EQ(board(), "");
                zuv_firmware_release(fw);
            } else {
                EXPECT_EQ(err, -ENOENT) << name;
                EXPECT_EQ(fw, nullptr) << name;
                EXPECT_EQ(board(), not_found(name));
            }
        });
    }
}

TEST_F(Firmware, TheFolderOptionIsTheOnlyFolderSearched)
{
    put(gpu_folder, "only_default.bin", "default");
    put("/custom/fw", "both.bin", "custom");
    put(gpu_folder, "both.bin", "default");
    run([&] {
        // Setting the folder replaces the default list and does not extend it: the file placed in
        // the gpu folder can no longer be found.
        zuv_firmware_set_folder("/custom/fw");
        const zuv_firmware* fw = nullptr;
        EXPECT_EQ(zuv_firmware_request(&fw, "only_default.bin", nullptr), -ENOENT);
        EXPECT_EQ(fw, nullptr);
        EXPECT_EQ(board(), not_found("only_default.bin"));

        ASSERT_EQ(zuv_firmware_request(&fw, "both.bin", nullptr), 0);
        EXPECT_EQ(contents(fw), "custom");
        zuv_firmware_release(fw);

        // With the default folders an unreadable file sends the search to the next one. Here there
        // is no next folder, and the readable copy in the gpu folder must not be used.
        machine().fail_calls("LoadFile", 1);
        EXPECT_EQ(zuv_firmware_request_quiet(&fw, "both.bin", nullptr), -ENOENT)
            << "an unreadable file ends the search";
    });
}

TEST_F(Firmware, QuietRequestsSayNothing)
{
    run([&] {
        const zuv_firmware* fw = nullptr;
        EXPECT_EQ(zuv_firmware_request_quiet(&fw, "missing.bin", nullptr), -ENOENT);
        EXPECT_EQ(zuv_firmware_load(&fw, "missing.bin", false), -ENOENT);
        EXPECT_EQ(fw, nullptr);
        // Checked before the loud request, since board text adds up. The last argument of
        // zuv_firmware_load chooses whether a miss is reported.
        EXPECT_EQ(board(), "");
        EXPECT_EQ(zuv_firmware_load(&fw, "missing.bin", true), -ENOENT);
        EXPECT_EQ(board(), not_found("missing.bin"));
    });
}

// A path cut to fit the buffer names another file: that file must not be
// the one handed out.
TEST_F(Firmware, APathThatDoesNotFitIsNotLookedFor)
{
    // With the folder, 233 characters of name make a path of exactly 255.
    std::string fits(233, 'c');
    std::string too_long(234, 'c');  // cut, it is the name above
    put(sys_folder, fits, "fits");
    run([&] {
        // Leaves a single path to try: 21 characters of folder, a slash and 233 of name make 255.
        // One more character makes 256, which must fail instead of opening the shorter file.
        zuv_firmware_set_folder(sys_folder);
        const zuv_firmware* fw = nullptr;
        ASSERT_EQ(zuv_firmware_request(&fw, fits.c_str(), nullptr), 0);
        EXPECT_EQ(contents(fw), "fits");
        zuv_firmware_release(fw);

        EXPECT_EQ(zuv_firmware_request(&fw, too_long.c_str(), nullptr), -ENOENT);
        EXPECT_EQ(fw, nullptr);
        // The message names the file as requested, not cut.
        EXPECT_EQ(board(), not_found(too_long));
    });
}

TEST_F(Firmware, ALongNameIsStillFoundWhereItsPathFits)
{
    // 230 characters fit only behind the shortest default folder; the cut
    // paths of the longer ones name decoys.
    std::string name(230, 'b');
    // The decoys sit exactly where a path cut at 255 characters would land: 223 characters of name
    // behind the gpu folder and 217 behind the rosmek one. In the sys folder the whole path is 21
    // + 1 + 230 = 252 characters.
    put(gpu_folder, name.substr(0, 255 - std::string(gpu_folder).size() - 1), "decoy");
    put(rosmek_folder, name.substr(0, 255 - std::string(rosmek_folder).size() - 1), "decoy");
    put(sys_folder, name, "sys");
    run([&] {
        const zuv_firmware* fw = nullptr;
        ASSERT_EQ(zuv_firmware_request(&fw, name.c_str(), nullptr), 0);
        EXPECT_EQ(contents(fw), "sys");
        zuv_firmware_release(fw);
    });
}

TEST_F(Firmware, ReleasingGivesTheHostBlockBack)
{
    put(sys_folder, "guc.bin", std::string(10000, 'g'));
    put(sys_folder, "empty.bin", "");
    run([&] {
        const zuv_firmware* fw = nullptr;
        // One allocation of the record's size lets its size class take a page before the baseline
        // is read. Otherwise a page taken by the first request could look like a leak.
        kfree(kmalloc(sizeof(zuv_firmware), ALLOC_KERNEL));  // the record's class
        u32 baseline = machine().mem().free_pages();

        ASSERT_EQ(zuv_firmware_request(&fw, "guc.bin", nullptr), 0);
        EXPECT_EQ(fw->size, 10000u);
        EXPECT_EQ(fw->data[9999], 'g');
        EXPECT_EQ(fw->reserved, 0u);
        EXPECT_LT(machine().mem().free_pages(), baseline);
        zuv_firmware_release(fw);
        EXPECT_EQ(machine().mem().free_pages(), baseline);

        // An empty file is a success with size 0, and its record is released like that of a file
        // with data.
        ASSERT_EQ(zuv_firmware_request(&fw, "empty.bin", nullptr), 0);
        EXPECT_EQ(fw->size, 0u);
        zuv_firmware_release(fw);
        EXPECT_EQ(machine().mem().free_pages(), baseline);

        zuv_firmware_release(nullptr);
        EXPECT_EQ(board(), "");
    });
}

TEST_F(Firmware, NoMemoryForTheRecordGivesTheFileBack)
{
    put(sys_folder, "huc.bin", std::string(5000, 'h'));
    run([&] {
        // Uses up the free objects of the record's size class, so that allocating the record needs
        // a refill through KernelAlloc, where the failure is injected. The baseline is read after
        // the drain so that the pages it took do not count.
        auto drained = drain_size_class(machine(), sizeof(zuv_firmware));
        u32 baseline = machine().mem().free_pages();
        machine().fail_calls("KernelAlloc", 1);
        const zuv_firmware* fw = reinterpret_cast<const zuv_firmware*>(1);
        EXPECT_EQ(zuv_firmware_request(&fw, "huc.bin", nullptr), -ENOMEM);
        EXPECT_EQ(fw, nullptr);
        // The memory the file was loaded into must be back although the caller got no record to
        // release.
        EXPECT_EQ(machine().mem().free_pages(), baseline);
        free_all(drained);
        EXPECT_EQ(board(), "");
    });
}
