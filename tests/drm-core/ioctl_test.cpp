// The ioctl dispatcher and the core's own requests, called the way the
// device's ioctl file operation is: a command word and the caller's
// argument in its own memory.
#include "kms_support.h"

#include "support/user_memory.h"

#include <drm/drm_auth.h>
#include <drm/drm_ioctl.h>
#include <vantu/fs.h>
#include <vantu/sched.h>

#include <cstring>
#include <vector>

using namespace vmod;

namespace {

// A client file as the dispatcher sees it.
struct ioctl_client {
    // The struct does not own the file: ioctl_open allocates it, and a test hands it to
    // drm_file_destroy itself before its device goes away.
    drm_file_priv* file;
    zuv_file filp{};

    // The pointer travels as a plain unsigned long, as the third argument of ioctl does. The
    // dispatcher is given only filp, so ioctl_open must have put the client into filp.private_data
    // before the first call.
    long call(u32 cmd, void* user_arg) { return drm_ioctl_dispatch(&filp, cmd, reinterpret_cast<unsigned long>(user_arg)); }
};

// master and plain take the same path in ioctl_open, so the order of opening decides which one is
// the current master. A test that needs both must open master first; a plain file opened alone
// becomes the master itself.
enum class ioctl_client_kind { master, plain, unauthenticated, render };

std::unique_ptr<ioctl_client> ioctl_open(drm_dev* dev, ioctl_client_kind kind)
{
    auto c = std::make_unique<ioctl_client>();
    // Only the render kind uses the render minor. The other three are primary files and differ
    // just in the master and authentication steps below.
    c->file = drm_file_alloc(kind == ioctl_client_kind::render ? dev->render : dev->primary);
    EXPECT_FALSE(IS_ERR(c->file));
    c->filp.private_data = c->file;
    // The first primary file to ask becomes the device's master, later ones
    // share it without being current masters.
    if (kind == ioctl_client_kind::master || kind == ioctl_client_kind::plain)
        EXPECT_EQ(drm_master_on_open(c->file), 0);
    // Cleared by hand, so that the result does not depend on what drm_file_alloc decided for the
    // calling task. This kind also skips drm_master_on_open and therefore has no master.
    if (kind == ioctl_client_kind::unauthenticated)
        c->file->authenticated = 0;
    return c;
}

// Direction in the top bits, size from bit 16, type from bit 8, number at the bottom:
// ioctl_cmd(IOWR, 0xff, 8) is 0xc00864ff. The shifts bind tighter than the ors. A size above
// 0x3fff would spill into the direction bits.
constexpr u32 ioctl_cmd(u32 dir, u32 nr, u32 size) { return dir | size << 16 | DRM_IOCTL_TYPE << 8 | nr; }
// Directions are seen from the argument: in carries the caller's bytes to the handler, out carries
// the record back to the caller.
constexpr u32 IOWR = drm_ioctl_dir_in | drm_ioctl_dir_out;
constexpr u32 IOW = drm_ioctl_dir_in;
constexpr u32 IOR = drm_ioctl_dir_out;

// A driver table whose rows note what their handler was given and then
// fill the whole record with 0xa0, 0xa1, ...
std::vector<u8> ioctl_seen;
// What ioctl_record returns. It is set apart from the data, so a test can have a handler fail and
// still fill its record.
int ioctl_record_result;
// A handler is not told how long its record is, so a test must set this to the row's size before
// calling. A larger value would make ioctl_record run past the record. SetUp does not reset it.
u32 ioctl_record_size;

// The input is saved before the record is overwritten, since both share one buffer. The fill
// happens whatever result is returned.
int ioctl_record(drm_dev*, void* data, drm_file_priv*)
{
    auto* p = static_cast<u8*>(data);
    ioctl_seen.assign(p, p + ioctl_record_size);
    // Byte i becomes 0xa0 + i modulo 256, while the tests send i + 1. The two are 0x9f apart at
    // every index, so a byte always shows which side wrote it.
    for (u32 i = 0; i < ioctl_record_size; i++)
        p[i] = static_cast<u8>(0xa0 + i);
    return ioctl_record_result;
}

// Whether the legacy lock was held around the handler.
bool ioctl_global_lock_held;

int ioctl_note_global_lock(drm_dev*, void*, drm_file_priv*)
{
    // Sampled inside the handler, because the state of the lock after the call would say nothing
    // about how the handler was run.
    ioctl_global_lock_held = mutex_is_locked(&drm_core_global_mutex);
    return 0;
}

// The rows stand in number order from 0x40, so row i answers 0x40 + i and a new row belongs at the
// end. REC_W differs from REC_WR only in direction, and REC_NONE has a row but no handler, which
// must be refused like a missing row.
const drm_ioctl_row ioctl_driver_rows[] = {
    {ioctl_cmd(IOWR, 0x40, 16), 0, ioctl_record, "REC_WR"},
    {ioctl_cmd(IOW, 0x41, 16), 0, ioctl_record, "REC_W"},
    {ioctl_cmd(IOWR, 0x42, 200), 0, ioctl_record, "REC_BIG"},
    {ioctl_cmd(IOWR, 0x43, 8), 0, nullptr, "REC_NONE"},
    {ioctl_cmd(0, 0x44, 0), 0, ioctl_note_global_lock, "LOCKED"},
    {ioctl_cmd(0, 0x45, 0), DRM_UNLOCKED, ioctl_note_global_lock, "UNLOCKED"},
};

// The driver description is filled before run_kms creates the device. A test that needs another
// driver changes desc first and then calls run_kms.
class Ioctl : public KmsTest {
protected:
    void SetUp() override
    {
        KmsTest::SetUp();
        desc.ioctls = ioctl_driver_rows;
        // Must match the length of ioctl_driver_rows: six rows cover 0x40 to 0x45, and
        // RefusesWhatHasNoRow relies on 0x46 being the first number outside.
        desc.num_ioctls = 6;
        // The recorder's variables live at namespace scope and outlast a fixture, so what one test
        // left behind has to be cleared for the next.
        ioctl_seen.clear();
        ioctl_record_result = 0;
    }
};

}  // namespace

TEST_F(Ioctl, RefusesWhatHasNoRow)
{
    // The core debug category is switched on through the mask at the end of this call, because the
    // cases check the text the dispatcher logs as well as its result.
    run_kms(
        [&](drm_dev* dev) {
            auto c = ioctl_open(dev, ioctl_client_kind::master);
            u8* arg = user_buffer(machine(), 64);
            // A null line means that only the result is checked, as for the command of another
            // type, which gets -ENOTTY rather than -EINVAL.
            struct {
                u32 cmd;
                long result;
                const char* line;
            } const cases[] = {
                {0xc0246500, -ENOTTY, nullptr},  // another family
                {ioctl_cmd(IOWR, 0xcf, 8), -EINVAL, "invalid ioctl: comm="},
                {ioctl_cmd(IOWR, 0xff, 8), -EINVAL, "cmd=0xc00864ff, nr=0xff"},
                {ioctl_cmd(IOWR, 0x46, 8), -EINVAL, "nr=0x46"},  // beyond the driver's six rows
                {ioctl_cmd(IOWR, 0x0e, 8), -EINVAL, "no function"},
                {ioctl_cmd(IOWR, 0x43, 8), -EINVAL, "REC_NONE"},
            };
            for (const auto& k : cases) {
                // The log grows over the whole test. Remembering its length limits the checks to
                // what this one call printed, so an earlier case cannot satisfy a later one.
                size_t before = board().size();
                EXPECT_EQ(c->call(k.cmd, arg), k.result) << std::hex << k.cmd;
                std::string said = board().substr(before);
                if (k.line) {
                    EXPECT_TRUE(contains(said, k.line)) << said;
                    // EINVAL is 22, and each case with an expected line is one that returns
                    // -EINVAL.
                    EXPECT_TRUE(contains(said, "ret=-22")) << said;
                }
            }

            // The version request used here is answered on a present device, so -ENODEV comes from
            // the unplugged mark alone. The mark is taken back before the file is destroyed.
            dev->unplugged = true;
            EXPECT_EQ(c->call(0xc0246400, arg), -ENODEV);
            dev->unplugged = false;
            drm_file_destroy(c->file);
        },
        DRM_DBG_CAT_CORE);
}

// The handler always gets the row's whole record: what the caller sent
// (when both sides read it), zeros after; the caller's whole argument goes
// back, and only when both sides write it.
TEST_F(Ioctl, CopiesByTheSmallerSizeAndZeroExtends)
{
    run_kms([&](drm_dev* dev) {
        auto c = ioctl_open(dev, ioctl_client_kind::master);
        // For the 6-byte command the handler sees 1 to 6 and then ten zeros, and only bytes 0 to 5
        // come back as 0xa0 to 0xa5. For the 40-byte one the handler fills 16 bytes, and bytes 16
        // to 39 return with the values they were sent with.
        struct {
            u32 cmd;
            u32 record;    // the row's size
            u32 sent;      // caller bytes the handler sees
            u32 returned;  // record bytes written back
        } const cases[] = {
            {ioctl_cmd(IOWR, 0x40, 16), 16, 16, 16},
            {ioctl_cmd(IOWR, 0x40, 6), 16, 6, 6},     // smaller: zero-extended
            {ioctl_cmd(IOWR, 0x40, 40), 16, 16, 16},  // larger: the rest goes back as it came
            {ioctl_cmd(IOR, 0x40, 16), 16, 0, 16},    // the caller sends nothing
            {ioctl_cmd(IOWR, 0x41, 16), 16, 16, 0},   // the row returns nothing
            {ioctl_cmd(IOWR, 0x42, 200), 200, 200, 200},  // beyond the stack buffer
            {ioctl_cmd(IOWR, 0x42, 150), 200, 150, 150},
        };
        for (const auto& k : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << k.cmd);
            // Larger than the biggest command size, 200, so the loop below also checks that
            // nothing past the argument is touched. Sent bytes are never zero: i + 1 wraps only at
            // index 255. Zero extension therefore cannot be mistaken for caller data.
            constexpr u32 room = 256;
            u8* arg = user_buffer(machine(), room);
            for (u32 i = 0; i < room; i++)
                arg[i] = static_cast<u8>(i + 1);
            ioctl_record_size = k.record;
            ioctl_seen.clear();
            EXPECT_EQ(c->call(k.cmd, arg), 0);

            // Starts as a zeroed record of the row's full size, so comparing the vectors checks
            // the length, the bytes sent and the zero tail together.
            std::vector<u8> want_seen(k.record, 0);
            for (u32 i = 0; i < k.sent; i++)
                want_seen[i] = static_cast<u8>(i + 1);
            EXPECT_EQ(ioctl_seen, want_seen);
            for (u32 i = 0; i < room; i++) {
                u8 want = i < k.returned ? static_cast<u8>(0xa0 + i) : static_cast<u8>(i + 1);
                // An assertion that stops at the first wrong byte, instead of reporting up to 256
                // of them for one bad copy.
                ASSERT_EQ(arg[i], want) << "byte " << i;
            }
        }
        drm_file_destroy(c->file);
    });
}

TEST_F(Ioctl, CopiesBackWhateverTheResultAndFaultsOnBadMemory)
{
    run_kms([&](drm_dev* dev) {
        auto c = ioctl_open(dev, ioctl_client_kind::master);
        u8* page = user_buffer(machine(), host_page_size);
        // Places the argument 24 bytes before the end of the mapped page: a 16-byte record fits at
        // arg with 8 bytes to spare, while at arg + 16 only 8 of its 16 bytes are mapped.
        u8* arg = page + host_page_size - 24;
        ioctl_record_size = 16;
        ioctl_record_result = -EBUSY;
        EXPECT_EQ(c->call(ioctl_cmd(IOWR, 0x40, 16), arg), -EBUSY);
        // Byte 15 of the pattern, 0xa0 + 15. The record went back although the handler returned
        // -EBUSY.
        EXPECT_EQ(arg[15], 0xaf);

        // A caller's size beyond the record is taken in full: the largest
        // one a command can carry reaches far past the mapped page, and the
        // handler is never called.
        ioctl_record_result = 0;
        // Emptied again because the call above filled it; otherwise the check that the handler did
        // not run would look at old data.
        ioctl_seen.clear();
        EXPECT_EQ(c->call(ioctl_cmd(IOWR, 0x40, 0x3fff), arg), -EFAULT);
        EXPECT_TRUE(ioctl_seen.empty());
        EXPECT_EQ(arg[0], 0xa0);

        // The record runs into the unmapped page after the buffer: nothing
        // is called, nothing copied back.
        ioctl_seen.clear();
        EXPECT_EQ(c->call(ioctl_cmd(IOWR, 0x40, 16), arg + 16), -EFAULT);
        EXPECT_TRUE(ioctl_seen.empty());
        // A caller that only reads gets -EFAULT after the handler ran.
        EXPECT_EQ(c->call(ioctl_cmd(IOR, 0x40, 16), arg + 16), -EFAULT);
        // The record has its full 16 bytes, which shows that the handler ran and that the fault
        // came from copying back.
        EXPECT_EQ(ioctl_seen.size(), 16u);
        drm_file_destroy(c->file);
    });
}

TEST_F(Ioctl, PermissionFlagsByFile)
{
    run_kms([&](drm_dev* dev) {
        // Opened first, so this file becomes the current master and the plain one only shares it.
        auto master = ioctl_open(dev, ioctl_client_kind::master);
        auto plain = ioctl_open(dev, ioctl_client_kind::plain);
        auto unauth = ioctl_open(dev, ioctl_client_kind::unauthenticated);
        auto render = ioctl_open(dev, ioctl_client_kind::render);
        render->file->authenticated = 0;  // a render file needs no authentication
        // A row without DRM_RENDER_ALLOW keeps render files out, even with no other flag. DRM_AUTH
        // does not bind a render file: with both flags it passes although its authenticated field
        // is 0. DRM_MASTER asks for the current master, so a file that merely shares the master is
        // refused too.
        struct {
            u32 flags;
            int master, plain, unauth, render;
        } const cases[] = {
            {0, 0, 0, 0, -EACCES},
            {DRM_AUTH, 0, 0, -EACCES, -EACCES},
            {DRM_AUTH | DRM_RENDER_ALLOW, 0, 0, -EACCES, 0},
            {DRM_MASTER, 0, -EACCES, -EACCES, -EACCES},
            {DRM_RENDER_ALLOW, 0, 0, 0, 0},
            {DRM_AUTH | DRM_MASTER | DRM_ROOT_ONLY, 0, -EACCES, -EACCES, -EACCES},
        };
        for (const auto& k : cases) {
            EXPECT_EQ(drm_ioctl_permit(k.flags, master->file), k.master) << k.flags;
            EXPECT_EQ(drm_ioctl_permit(k.flags, plain->file), k.plain) << k.flags;
            EXPECT_EQ(drm_ioctl_permit(k.flags, unauth->file), k.unauth) << k.flags;
            EXPECT_EQ(drm_ioctl_permit(k.flags, render->file), k.render) << k.flags;
        }

        // Through the table: a master-only row, a render row, a primary-only row.
        u8* arg = user_buffer(machine(), 64);
        EXPECT_EQ(plain->call(0xc0106407, arg), -EACCES);  // set version
        std::memset(arg, 0, 16);
        arg[0] = 6;  // monotonic time stamps
        EXPECT_EQ(render->call(0xc010640c, arg), 0);
        // The 16-byte record holds two 64-bit values, the capability and then its answer, so byte
        // 8 is the lowest byte of the answer.
        EXPECT_EQ(arg[8], 1);
        EXPECT_EQ(render->call(0xc0186405, arg), -EACCES);  // get client

        u32 flags = 0;
        // Looks up the core's own rows only: 0x40 has a row in the driver's table and is still not
        // found here, and 0xcf has none at all.
        EXPECT_TRUE(drm_ioctl_core_flags(0xc6, &flags));
        EXPECT_EQ(flags, DRM_MASTER);
        EXPECT_TRUE(drm_ioctl_core_flags(0x3a, &flags));
        EXPECT_EQ(flags, DRM_UNLOCKED);
        EXPECT_FALSE(drm_ioctl_core_flags(0x40, &flags));
        EXPECT_FALSE(drm_ioctl_core_flags(0xcf, &flags));

        // Goes through pointers because a unique_ptr cannot be copied into the list. The master's
        // file is destroyed last, after the file that shares its master.
        for (auto* c : {&render, &unauth, &plain, &master})
            drm_file_destroy((*c)->file);
    });
}

TEST_F(Ioctl, VersionCopiesTruncatedStringsAndFullLengths)
{
    run_kms([&](drm_dev* dev) {
        auto c = ioctl_open(dev, ioctl_client_kind::render);
        auto* v = reinterpret_cast<drm_version_arg*>(user_buffer(machine(), sizeof(drm_version_arg)));
        u8* strings = user_buffer(machine(), 64);
        // Filled with dots so that the bytes the driver did not write can be seen, including a
        // terminating zero if one were added.
        std::memset(strings, '.', 64);
        *v = {};
        // Room for two characters of a four-character name: two are copied, and the length comes
        // back as 4, so a caller can learn the size it needs and ask again.
        v->name_len = 2;
        v->name = host_addr(strings);
        v->date_len = 8;  // no buffer: only the length comes back
        v->desc_len = 100;
        v->desc = host_addr(strings + 16);
        ASSERT_EQ(c->call(0xc0246400, v), 0);
        EXPECT_EQ(v->version_major, 1);
        EXPECT_EQ(v->version_minor, 6);
        EXPECT_EQ(v->name_len, 4u);
        EXPECT_EQ(v->date_len, 8u);
        EXPECT_EQ(v->desc_len, 14u);
        // Two characters of the name and 14 untouched dots reach offset 16, where the 14
        // characters of the description begin. Two dots remain after them, so neither string was
        // terminated.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(strings), 32), std::string("vy..............Intel Graphics..", 32));

        // A buffer the caller cannot take.
        v->name_len = 10;
        v->name = host_addr(strings + host_page_size - 2);
        EXPECT_EQ(c->call(0xc0246400, v), -EFAULT);
        drm_file_destroy(c->file);
    });
}

TEST_F(Ioctl, ClientStatsAndUniqueWithoutAMaster)
{
    run_kms([&](drm_dev* dev) {
        auto c = ioctl_open(dev, ioctl_client_kind::unauthenticated);
        auto* client = reinterpret_cast<drm_client_arg*>(user_buffer(machine(), sizeof(drm_client_arg)));
        *client = {1, 7, 7, 7, 7, 7};
        // Index 1 is refused while index 0 describes the caller itself.
        EXPECT_EQ(c->call(0xc0186405, client), -EINVAL);
        client->idx = 0;
        ASSERT_EQ(c->call(0xc0186405, client), 0);
        // The fields were preset to 7, so the zeros expected here and below must have been written
        // by the handler.
        EXPECT_EQ(client->auth, 0);
        EXPECT_EQ(client->pid, static_cast<u32>(zuv_task_pid_nr(zuv_current_task())));
        EXPECT_EQ(client->uid, 65534u);
        EXPECT_EQ(client->magic, 0u);
        EXPECT_EQ(client->iocs, 0u);

        u8* stats = user_buffer(machine(), 124);
        // The size in the command, 0x7c, is these 124 bytes. Presetting them to 0xff makes the
        // comparison prove that the whole record was written as zeros.
        std::memset(stats, 0xff, 124);
        EXPECT_EQ(c->call(0x807c6406, stats), 0);
        EXPECT_EQ(std::vector<u8>(stats, stats + 124), std::vector<u8>(124, 0));

        // Host files have no master: an empty name.
        auto* u = reinterpret_cast<drm_unique_arg*>(user_buffer(machine(), sizeof(drm_unique_arg)));
        *u = {32, host_addr(stats)};
        EXPECT_EQ(c->call(0xc0086401, u), 0);
        EXPECT_EQ(u->unique_len, 0u);
        drm_file_destroy(c->file);
    });
}

TEST_F(Ioctl, SetVersionChecksBothVersionsAndAlwaysReportsItsOwn)
{
    run_kms([&](drm_dev* dev) {
        auto c = ioctl_open(dev, ioctl_client_kind::master);
        auto* sv = reinterpret_cast<drm_set_version_arg*>(user_buffer(machine(), sizeof(drm_set_version_arg)));
        // A major of -1 means that this version is not being asked for. The cases share one device
        // and their order matters: 1.0 is stored as 1 << 16, then 1.3 as 0x10003, and the later
        // 1.1 would be 0x10001, which is lower and changes nothing.
        struct {
            drm_set_version_arg in;
            int result;
            u32 if_version;  // the device's afterwards
        } const cases[] = {
            {{1, 5, -1, -1}, -EINVAL, 0},
            {{2, 0, 1, 6}, -EINVAL, 0},
            {{1, -1, -1, -1}, -EINVAL, 0},
            {{-1, -1, 1, 7}, -EINVAL, 0},
            {{-1, -1, 2, 0}, -EINVAL, 0},
            {{-1, -1, 1, -1}, -EINVAL, 0},
            {{-1, -1, 1, 6}, 0, 0},
            {{1, 0, -1, -1}, 0, 0x10000},
            {{1, 3, 1, 0}, 0, 0x10003},
            {{1, 1, -1, -1}, 0, 0x10003},  // never lowered
        };
        for (const auto& k : cases) {
            *sv = k.in;
            EXPECT_EQ(c->call(0xc0106407, sv), k.result) << k.in.di_major << "." << k.in.di_minor << " "
                                                           << k.in.dd_major << "." << k.in.dd_minor;
            // Holds after the refused calls as well: the record carries the core's 1.4 and the
            // driver's 1.6 back together with -EINVAL.
            EXPECT_EQ(sv->di_major, 1);
            EXPECT_EQ(sv->di_minor, 4);
            EXPECT_EQ(sv->dd_major, 1);
            EXPECT_EQ(sv->dd_minor, 6);
            EXPECT_EQ(dev->if_version, k.if_version);
        }

        // An interface above 1.0 named the master after the GPU's PCI address.
        auto* u = reinterpret_cast<drm_unique_arg*>(user_buffer(machine(), sizeof(drm_unique_arg)));
        u8* name = user_buffer(machine(), 32);
        std::memset(name, '.', 32);
        *u = {10, host_addr(name)};  // too small: only the length
        EXPECT_EQ(c->call(0xc0086401, u), 0);
        // The name has 16 characters and the caller offered room for 10, so the buffer stays as it
        // was.
        EXPECT_EQ(u->unique_len, 16u);
        EXPECT_EQ(name[0], '.');
        // The record is deliberately not refilled. The call above left 16 in unique_len, which is
        // now enough room, so the same request copies the name.
        EXPECT_EQ(c->call(0xc0086401, u), 0);
        // The seventeenth character is still the dot from the fill: the name is copied without a
        // terminating zero.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(name), 17), "pci:0000:00:02.0.");
        drm_file_destroy(c->file);
    });
}

TEST_F(Ioctl, GetCapAnswersFromTheDriverAndTheConfiguration)
{
    // Declared outside run_kms because tearing the device down calls the destroy hooks on these
    // records, which must still exist then.
    kms_objects objs;
    run_kms([&](drm_dev* dev) {
        objs.crtc(dev, objs.plane(dev, DRM_PLANE_TYPE_PRIMARY, 1));
        mode_config* config = &dev->mode_config;
        config->preferred_depth = 24;
        config->prefer_shadow = 1;
        config->cursor_height = 256;
        config->async_page_flip = true;
        auto c = ioctl_open(dev, ioctl_client_kind::render);
        auto* cap = reinterpret_cast<drm_get_cap_arg*>(user_buffer(machine(), sizeof(drm_get_cap_arg)));
        // Each request starts with 0xdead as its value, so a refused capability has to come back
        // as 0. The last case has a valid low half, 1, and is refused because all 64 bits are
        // compared. Capability 5 is a mask: import is 1, export 2, together 3.
        struct {
            u64 capability;
            int result;
            u64 value;
        } const cases[] = {
            {0, -EINVAL, 0},
            {1, 0, 1},  // the driver makes dumb buffers
            {2, 0, 1},
            {3, 0, 24},
            {4, 0, 1},
            {5, 0, 3},  // the driver names both PRIME hooks: import and export
            {6, 0, 1},
            {7, 0, 1},
            {8, 0, 64},  // no cursor width set
            {9, 0, 256},
            {0xa, -EINVAL, 0},
            {0xf, -EINVAL, 0},
            {0x10, 0, 0},
            {0x11, 0, 0},  // the CRTC has no targeted flip
            {0x12, 0, 1},
            {0x13, 0, 1},
            {0x14, 0, 1},
            {0x15, -EINVAL, 0},
            {1ull << 32 | 1, -EINVAL, 0},
        };
        for (const auto& k : cases) {
            *cap = {k.capability, 0xdead};
            EXPECT_EQ(c->call(0xc010640c, cap), k.result) << k.capability;
            EXPECT_EQ(cap->value, k.value) << k.capability;
        }
        drm_file_destroy(c->file);
    });
}

TEST_F(Ioctl, GetCapWithoutModeSettingAndWithDescriptorHooks)
{
    desc.driver_features = DRIVER_GEM | DRIVER_RENDER | DRIVER_SYNCOBJ;
    // The hook is only there to be present: no call reaches it, and the answer to capability 5 is
    // 1 for import alone.
    desc.prime_fd_to_handle = [](drm_dev*, drm_file_priv*, s32, u32*) { return 0; };
    desc.prime_handle_to_fd = nullptr;  // import only
    run_kms([&](drm_dev* dev) {
        auto c = ioctl_open(dev, ioctl_client_kind::render);
        auto* cap = reinterpret_cast<drm_get_cap_arg*>(user_buffer(machine(), sizeof(drm_get_cap_arg)));
        // Without mode setting the first four are still answered. The other two get -EOPNOTSUPP,
        // even 0x15, which a mode-setting device refuses with -EINVAL, so the feature is checked
        // before the number is found to be unknown.
        const std::pair<u64, std::pair<int, u64>> cases[] = {
            {5, {0, 1}}, {6, {0, 1}}, {0x13, {0, 1}}, {0x14, {0, 0}}, {1, {-EOPNOTSUPP, 0}}, {0x15, {-EOPNOTSUPP, 0}},
        };
        for (const auto& [capability, want] : cases) {
            *cap = {capability, 0xdead};
            EXPECT_EQ(c->call(0xc010640c, cap), want.first) << capability;
            EXPECT_EQ(cap->value, want.second) << capability;
        }
        drm_file_destroy(c->file);
    });
}

TEST_F(Ioctl, ClientCapsInOrder)
{
    run_kms([&](drm_dev* dev) {
        auto c = ioctl_open(dev, ioctl_client_kind::plain);
        auto* cap = reinterpret_cast<drm_set_client_cap_arg*>(user_buffer(machine(), sizeof(drm_set_client_cap_arg)));
        drm_file_priv* f = c->file;
        // The steps run on one file and build on each other: capability 5 is refused at first and
        // accepted once 3 has turned atomic on. Capability 3 takes values up to 2, while 1 takes
        // no 2. The value with bit 32 set is refused although its low half is 1.
        struct {
            u64 capability;
            u64 value;
            int result;
        } const steps[] = {
            {5, 1, -EINVAL},  // writeback before atomic
            {0, 1, -EINVAL},
            {6, 1, -EINVAL},
            {1, 2, -EINVAL},
            {2, 1ull << 32 | 1, -EINVAL},
            {1, 1, 0},
            {3, 3, -EINVAL},
            {3, 2, 0},
            {5, 1, 0},
            {4, 0, 0},
        };
        for (const auto& k : steps) {
            *cap = {k.capability, k.value};
            EXPECT_EQ(c->call(0x4010640d, cap), k.result) << k.capability << "=" << k.value;
        }
        // This command only sends its argument in, so the effect of the steps is read from the
        // file itself.
        EXPECT_EQ(f->stereo_allowed, 1);
        // Asked for with the value 2, but stored as a plain yes.
        EXPECT_EQ(f->atomic, 1);
        // The only direct request for universal planes was refused; turning atomic on set this
        // too.
        EXPECT_EQ(f->universal_planes, 1);
        EXPECT_EQ(f->writeback_connectors, 1);
        EXPECT_EQ(f->aspect_ratio_allowed, 0);

        // Atomic for a client whose task name starts with "X": only value 1
        // is refused.
        zuv_task_set_name(zuv_current_task(), "Xorg");
        *cap = {3, 1};
        EXPECT_EQ(c->call(0x4010640d, cap), -EOPNOTSUPP);
        EXPECT_TRUE(board_has("broken atomic modeset userspace detected, disabling atomic\n"));
        EXPECT_FALSE(board_has("[drm] broken atomic")) << "a plain message of the core, without the prefix";
        *cap = {3, 0};
        // Switching atomic off stays open to such a client, and it takes universal planes away
        // with it.
        EXPECT_EQ(c->call(0x4010640d, cap), 0);
        EXPECT_EQ(f->atomic, 0);
        EXPECT_EQ(f->universal_planes, 0);
        drm_file_destroy(c->file);
    });
}

TEST_F(Ioctl, ClientCapsNeedTheirFeatures)
{
    desc.driver_features = DRIVER_GEM | DRIVER_MODESET;
    run_kms([&](drm_dev* dev) {
        auto c = ioctl_open(dev, ioctl_client_kind::plain);
        auto* cap = reinterpret_cast<drm_set_client_cap_arg*>(user_buffer(machine(), sizeof(drm_set_client_cap_arg)));
        *cap = {3, 1};
        EXPECT_EQ(c->call(0x4010640d, cap), -EOPNOTSUPP);
        // Changes the features of the live device, which saves building a second one. The bit is
        // put back before the file and the device are torn down.
        dev->driver_features &= ~DRIVER_MODESET;
        *cap = {1, 1};
        EXPECT_EQ(c->call(0x4010640d, cap), -EOPNOTSUPP);
        dev->driver_features |= DRIVER_MODESET;
        drm_file_destroy(c->file);
    });
}

TEST_F(Ioctl, LegacyDevicesRunHandlersUnderTheGlobalLockUnlessTheRowIsUnlocked)
{
    run_kms([&](drm_dev* dev) {
        auto c = ioctl_open(dev, ioctl_client_kind::master);
        // The case without the legacy flag has to stay first, because the loop sets the flag and
        // does not clear it between cases.
        struct {
            bool legacy;
            u32 nr;
            bool held;
        } const cases[] = {{false, 0x44, false}, {true, 0x44, true}, {true, 0x45, false}};
        for (const auto& k : cases) {
            if (k.legacy)
                desc.driver_features |= DRIVER_LEGACY;
            // Preset to the opposite of what is expected, so the test also fails if the handler is
            // never called.
            ioctl_global_lock_held = !k.held;
            // A command of size 0 has nothing to copy, so a null argument is fine.
            EXPECT_EQ(c->call(ioctl_cmd(0, k.nr, 0), nullptr), 0);
            EXPECT_EQ(ioctl_global_lock_held, k.held) << k.legacy << " " << std::hex << k.nr;
        }
        desc.driver_features &= ~DRIVER_LEGACY;
        drm_file_destroy(c->file);
    });
}

TEST_F(Ioctl, VersionOfADriverWithoutADateWarnsOnceAndAnswersEmpty)
{
    desc.date = nullptr;
    run_kms([&](drm_dev* dev) {
        auto c = ioctl_open(dev, ioctl_client_kind::master);
        auto* v = reinterpret_cast<drm_version_arg*>(user_buffer(machine(), sizeof(drm_version_arg)));
        // Asked twice on purpose: both calls must succeed with an empty date, but the warning
        // counted below may appear only once.
        for (int i = 0; i < 2; i++) {
            *v = {};
            v->date_len = 8;
            EXPECT_EQ(c->call(0xc0246400, v), 0);
            // The 8 offered by the caller is replaced by the true length, none, while the name
            // next to it is still reported in full.
            EXPECT_EQ(v->date_len, 0u);
            EXPECT_EQ(v->name_len, 4u);
        }
        EXPECT_EQ(count_of(board(), "BUG: the value to copy was not set!"), 1u);
        EXPECT_TRUE(board_has("WARNING: at drm_ioctl:478"));
        drm_file_destroy(c->file);
    });
}
