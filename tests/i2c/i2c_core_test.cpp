// The I2C core: bus numbers, registration and removal, transfers with their
// lock, quirks and retries, clients, board descriptions, attribute files and
// the small helpers.
#include "tests/i2c/i2c_fixture.h"

#include "support/host_threads.h"

#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/sched.h>
#include <vantu/slab.h>

#include <cstring>
#include <string>

using namespace vmod;

namespace {

constexpr i2c_adapter_quirks quirks(u64 flags, int max_num = 0, u16 write_len = 0, u16 read_len = 0,
                                    u16 comb_1st_len = 0, u16 comb_2nd_len = 0)
{
    return {flags, max_num, write_len, read_len, comb_1st_len, comb_2nd_len};
}

std::string bus_name(int nr) { return "i2c-" + std::to_string(nr); }

using I2cAdapters = I2cTest;
using I2cTransfers = I2cTest;
using I2cClients = I2cTest;
using I2cHelpers = I2cTest;

}  // namespace

// ---------------------------------------------------------------------------
// Bus numbers and registration.

TEST_F(I2cAdapters, DynamicNumbersTakeTheLowestFreeOneAgainAfterRemoval)
{
    run_i2c([&] {
        fake_bus a("a"), b("b"), c("c");
        ASSERT_EQ(i2c_adapter_add_dynamic(&a.adap), 0);
        ASSERT_EQ(i2c_adapter_add_dynamic(&b.adap), 0);
        EXPECT_EQ(b.adap.nr, a.adap.nr + 1);
        EXPECT_EQ(std::string(device_name(&a.adap.dev)), bus_name(a.adap.nr));
        EXPECT_EQ(a.adap.timeout, 100);  // one second by default

        int first = a.adap.nr;
        i2c_adapter_remove(&a.adap);
        EXPECT_EQ(i2c_adapter_get_by_number(first), nullptr);

        ASSERT_EQ(i2c_adapter_add_dynamic(&c.adap), 0);
        EXPECT_EQ(c.adap.nr, first);
        // The removed adapter may be added again: it comes after the others.
        ASSERT_EQ(i2c_adapter_add_dynamic(&a.adap), 0);
        EXPECT_EQ(a.adap.nr, first + 2);
    });
}

TEST_F(I2cAdapters, NumberedAddTakesItsOwnNumberOrReportsBusy)
{
    run_i2c([&] {
        fake_bus a, b, c;
        a.adap.nr = 7;
        ASSERT_EQ(i2c_adapter_add_numbered(&a.adap), 0);
        EXPECT_EQ(i2c_adapter_get_by_number(7), &a.adap);
        i2c_adapter_put(&a.adap);

        b.adap.nr = 7;
        EXPECT_EQ(i2c_adapter_add_numbered(&b.adap), -EBUSY);
        EXPECT_TRUE(board_has("couldn't get idr"));

        c.adap.nr = -1;  // dynamic
        ASSERT_EQ(i2c_adapter_add_numbered(&c.adap), 0);
        EXPECT_NE(c.adap.nr, 7);
        EXPECT_GE(c.adap.nr, 0);
    });
}

TEST_F(I2cAdapters, RefusedRegistrationLeavesTheNumberFree)
{
    struct {
        const char* what;
        const char* name;
        bool algo;
        u32 functionality;
        int err;
        const char* message;
    } cases[] = {
        {"no name", "", true, I2C_FUNC_I2C, -EINVAL, "i2c adapter has no name"},
        {"no algorithm", "orphan", false, 0, -EINVAL, "i2c-core: adapter 'orphan': no algo supplied!\n"},
        {"host notify", "notifier", true, I2C_FUNC_I2C | I2C_FUNC_SMBUS_HOST_NOTIFY, -ENOMEM,
         "i2c-core: adapter 'notifier': can't create Host Notify IRQs (-12)\n"},
    };
    run_i2c([&] {
        for (const auto& c : cases) {
            fake_bus bad(c.name);
            bad.functionality = c.functionality;
            if (!c.algo)
                bad.adap.algo = nullptr;
            bad.adap.nr = 12;
            machine().debug_board().clear();
            EXPECT_EQ(i2c_adapter_add_numbered(&bad.adap), c.err) << c.what;
            EXPECT_TRUE(board_has(c.message)) << c.what << ": " << board();
            EXPECT_EQ(i2c_adapter_get_by_number(12), nullptr) << c.what;

            fake_bus good;
            good.adap.nr = 12;
            EXPECT_EQ(i2c_adapter_add_numbered(&good.adap), 0) << c.what;
            i2c_adapter_remove(&good.adap);
        }
    });
}

TEST_F(I2cAdapters, RemovalWaitsForTheLastReferenceAndIgnoresStrangers)
{
    run_i2c([&] {
        fake_bus a, stranger;
        ASSERT_EQ(i2c_adapter_add_dynamic(&a.adap), 0);
        int nr = a.adap.nr;

        i2c_bus_adapter* held = i2c_adapter_get_by_number(nr);
        ASSERT_EQ(held, &a.adap);
        EXPECT_EQ(i2c_adapter_get_by_number(nr + 100), nullptr);
        EXPECT_EQ(i2c_adapter_get_by_number(-1), nullptr);

        bool removed = false;
        spawn(machine(), "remover", [&] {
            i2c_adapter_remove(&a.adap);
            removed = true;
        });
        msleep(100);
        EXPECT_FALSE(removed);
        // Lookups fail while the removal waits.
        EXPECT_EQ(i2c_adapter_get_by_number(nr), nullptr);
        i2c_adapter_put(held);
        wait_until(removed);

        // Neither a removed adapter nor one never added is touched.
        i2c_adapter_remove(&a.adap);
        stranger.adap.nr = nr;
        i2c_adapter_remove(&stranger.adap);
        fake_bus next;
        ASSERT_EQ(i2c_adapter_add_dynamic(&next.adap), 0);
        EXPECT_EQ(next.adap.nr, nr);
    });
}

// ---------------------------------------------------------------------------
// Transfers.

TEST_F(I2cTransfers, BusyResultsAreRetriedUntilTheTimeOut)
{
    struct {
        const char* what;
        int retries;
        int timeout;  // jiffies
        bool sleeps;  // each call sleeps 20 ms: three ticks
        int result;
        int calls;
    } cases[] = {
        {"always busy", 3, 100, false, -EAGAIN, 4},
        {"no retries", 0, 100, false, -EAGAIN, 1},
        // 3 ticks after the first call are within 4; 6 after the second
        // are not.
        {"time-out first", 5, 4, true, -EAGAIN, 2},
        {"other errors end it", 3, 100, false, -ENXIO, 1},
    };
    run_i2c([&] {
        for (const auto& c : cases) {
            fake_bus f;
            f.adap.retries = c.retries;
            f.adap.timeout = c.timeout;
            f.behaviour = [&](i2c_xfer_msg*, int) {
                if (c.sleeps)
                    msleep(20);
                return c.result;
            };
            ASSERT_EQ(i2c_adapter_add_dynamic(&f.adap), 0);
            u8 byte = 0;
            i2c_xfer_msg msg = {0x50, 0, 1, &byte};
            EXPECT_EQ(i2c_xfer_msgs(&f.adap, &msg, 1), c.result) << c.what;
            EXPECT_EQ(f.calls, c.calls) << c.what;
            i2c_adapter_remove(&f.adap);
        }

        // Busy twice, then through.
        fake_bus f;
        f.adap.retries = 3;
        f.behaviour = [&](i2c_xfer_msg*, int num) { return f.calls < 3 ? -EAGAIN : num; };
        ASSERT_EQ(i2c_adapter_add_dynamic(&f.adap), 0);
        u8 byte = 0;
        i2c_xfer_msg msgs[2] = {{0x50, 0, 1, &byte}, {0x50, I2C_M_RD, 1, &byte}};
        EXPECT_EQ(i2c_xfer_msgs(&f.adap, msgs, 2), 2);
        EXPECT_EQ(f.calls, 3);
    });
}

TEST_F(I2cTransfers, QuirksRefuseWhatTheAdapterCannotDo)
{
    constexpr u16 W = 0, R = I2C_M_RD;
    struct msg_spec {
        u16 addr, flags, len;
    };
    struct {
        i2c_adapter_quirks quirks;
        std::vector<msg_spec> msgs;
        const char* message;  // null: passes to the algorithm
    } cases[] = {
        {quirks(I2C_AQ_COMB), {{0x50, W, 1}, {0x50, R, 1}, {0x50, R, 1}},
         "adapter quirk: too many messages (addr 0x0050, size 1, write)"},
        {quirks(I2C_AQ_COMB | I2C_AQ_COMB_WRITE_FIRST), {{0x50, R, 1}, {0x50, R, 1}},
         "adapter quirk: 1st comb msg must be write (addr 0x0050, size 1, read)"},
        {quirks(I2C_AQ_COMB | I2C_AQ_COMB_READ_SECOND), {{0x50, W, 1}, {0x51, W, 2}},
         "adapter quirk: 2nd comb msg must be read (addr 0x0051, size 2, write)"},
        {quirks(I2C_AQ_COMB | I2C_AQ_COMB_SAME_ADDR), {{0x50, W, 1}, {0x51, R, 1}},
         "adapter quirk: comb msg only to same addr (addr 0x0050, size 1, write)"},
        {quirks(I2C_AQ_COMB, 0, 0, 0, 1, 0), {{0x50, W, 2}, {0x50, R, 1}},
         "adapter quirk: msg too long (addr 0x0050, size 2, write)"},
        {quirks(I2C_AQ_COMB, 0, 0, 0, 0, 4), {{0x50, W, 1}, {0x50, R, 5}},
         "adapter quirk: msg too long (addr 0x0050, size 5, read)"},
        // A valid pair is held to the combined limits only.
        {quirks(I2C_AQ_COMB, 0, 1, 4, 0, 0), {{0x50, W, 2}, {0x50, R, 16}}, nullptr},
        // A single message of a combining adapter is held to the plain ones.
        {quirks(I2C_AQ_COMB, 0, 0, 4, 0, 0), {{0x50, R, 16}}, "adapter quirk: msg too long (addr 0x0050, size 16, read)"},
        {quirks(0, 1), {{0x50, W, 1}, {0x50, R, 1}}, "adapter quirk: too many messages (addr 0x0050, size 1, write)"},
        {quirks(0, 0, 0, 4), {{0x37, R, 5}}, "adapter quirk: msg too long (addr 0x0037, size 5, read)"},
        {quirks(0, 0, 0, 4), {{0x37, R, 4}}, nullptr},
        {quirks(0, 0, 2), {{0x37, W, 3}}, "adapter quirk: msg too long (addr 0x0037, size 3, write)"},
        {quirks(I2C_AQ_NO_ZERO_LEN_READ), {{0x37, R, 0}}, "adapter quirk: no zero length (addr 0x0037, size 0, read)"},
        {quirks(I2C_AQ_NO_ZERO_LEN_READ), {{0x37, W, 0}}, nullptr},
        {quirks(I2C_AQ_NO_ZERO_LEN_WRITE), {{0x37, W, 0}}, "adapter quirk: no zero length (addr 0x0037, size 0, write)"},
        {quirks(I2C_AQ_COMB | I2C_AQ_NO_ZERO_LEN_READ), {{0x50, W, 1}, {0x50, R, 0}},
         "adapter quirk: no zero length (addr 0x0050, size 0, read)"},
    };
    run_i2c([&] {
        fake_bus f;
        ASSERT_EQ(i2c_adapter_add_dynamic(&f.adap), 0);
        u8 buf[16] = {};
        for (const auto& c : cases) {
            next_ratelimit_window();
            machine().debug_board().clear();
            f.adap.quirks = &c.quirks;
            f.calls = 0;
            std::vector<i2c_xfer_msg> msgs;
            for (const auto& m : c.msgs)
                msgs.push_back({m.addr, m.flags, m.len, buf});
            int num = static_cast<int>(msgs.size());
            int ret = i2c_xfer_msgs(&f.adap, msgs.data(), num);
            if (!c.message) {
                EXPECT_EQ(ret, num) << board();
                EXPECT_EQ(f.calls, 1);
                continue;
            }
            EXPECT_EQ(ret, -EOPNOTSUPP) << c.message;
            EXPECT_EQ(f.calls, 0) << c.message;
            EXPECT_TRUE(board_has("i2c " + bus_name(f.adap.nr) + ": " + c.message + "\n")) << board();
        }
        f.adap.quirks = nullptr;
    });
}

TEST_F(I2cTransfers, RefusedBeforeTheAlgorithm)
{
    run_i2c([&] {
        fake_bus f;
        ASSERT_EQ(i2c_adapter_add_dynamic(&f.adap), 0);
        u8 byte = 0;
        i2c_xfer_msg msg = {0x50, 0, 1, &byte};

        EXPECT_EQ(i2c_xfer_msgs(&f.adap, &msg, 0), -EINVAL);
        EXPECT_EQ(i2c_xfer_msgs(&f.adap, nullptr, 1), -EINVAL);
        EXPECT_EQ(count_of(board(), "WARNING: at drivers/i2c/i2c_core:"), 2u);

        i2c_adapter_mark_suspended(&f.adap);
        EXPECT_EQ(i2c_xfer_msgs(&f.adap, &msg, 1), -ESHUTDOWN);
        EXPECT_EQ(i2c_xfer_msgs(&f.adap, &msg, 1), -ESHUTDOWN);
        EXPECT_EQ(count_of(board(), "i2c " + bus_name(f.adap.nr) + ": Transfer while suspended\n"), 1u);
        i2c_adapter_mark_resumed(&f.adap);
        EXPECT_EQ(i2c_xfer_msgs(&f.adap, &msg, 1), 1);

        f.algo.xfer = nullptr;
        EXPECT_EQ(i2c_xfer_msgs(&f.adap, &msg, 1), -EOPNOTSUPP);
        EXPECT_EQ(f.calls, 1);
        f.algo.xfer = fake_bus::xfer;
    });
}

TEST_F(I2cTransfers, OneTransferAtATimePerAdapter)
{
    run_i2c([&] {
        fake_bus f;
        int inside = 0, most = 0;
        f.behaviour = [&](i2c_xfer_msg*, int num) {
            most = std::max(most, ++inside);
            msleep(30);
            inside--;
            return num;
        };
        ASSERT_EQ(i2c_adapter_add_dynamic(&f.adap), 0);
        int finished = 0;
        for (int t = 0; t < 3; t++) {
            spawn(machine(), "xfer" + std::to_string(t), [&] {
                u8 byte = 0;
                i2c_xfer_msg msg = {0x50, 0, 1, &byte};
                EXPECT_EQ(i2c_xfer_msgs(&f.adap, &msg, 1), 1);
                finished++;
            });
        }
        while (finished < 3)
            msleep(10);
        EXPECT_EQ(f.calls, 3);
        EXPECT_EQ(most, 1);

        // A caller holding the bus goes through the core directly.
        ASSERT_EQ(i2c_lock_bus_for_xfer(&f.adap), 0);
        u8 byte = 0;
        i2c_xfer_msg msg = {0x50, 0, 1, &byte};
        EXPECT_EQ(i2c_xfer_core(&f.adap, &msg, 1), 1);
        i2c_unlock_bus(&f.adap);
    });
}

TEST_F(I2cTransfers, GoingDownWithInterruptsOffOnlyTriesTheLock)
{
    run_i2c([&] {
        fake_bus with_atomic("with atomic"), without("without");
        with_atomic.algo.xfer_atomic = fake_bus::xfer_atomic;
        ASSERT_EQ(i2c_adapter_add_dynamic(&with_atomic.adap), 0);
        ASSERT_EQ(i2c_adapter_add_dynamic(&without.adap), 0);
        u8 byte = 0;
        i2c_xfer_msg msg = {0x50, 0, 1, &byte};

        i2c_system_stopping = true;
        // Interrupts on: the ordinary path.
        EXPECT_EQ(i2c_xfer_msgs(&with_atomic.adap, &msg, 1), 1);
        EXPECT_EQ(with_atomic.atomic_calls, 0);

        zuv_irq_lock();
        EXPECT_EQ(i2c_xfer_msgs(&with_atomic.adap, &msg, 1), 1);
        EXPECT_EQ(i2c_xfer_msgs(&without.adap, &msg, 1), 1);
        ASSERT_EQ(poll_lock_try_acquire(&with_atomic.adap.bus_lock), 1);
        EXPECT_EQ(i2c_xfer_msgs(&with_atomic.adap, &msg, 1), -EAGAIN);
        poll_lock_release(&with_atomic.adap.bus_lock);
        zuv_irq_unlock();
        i2c_system_stopping = false;

        EXPECT_EQ(with_atomic.atomic_calls, 1);
        EXPECT_EQ(with_atomic.calls, 1);
        EXPECT_EQ(without.calls, 1);
        EXPECT_TRUE(board_has("No atomic I2C transfer handler for '" + bus_name(without.adap.nr) + "'"));
        EXPECT_FALSE(board_has("No atomic I2C transfer handler for '" + bus_name(with_atomic.adap.nr) + "'"));
    });
}

// ---------------------------------------------------------------------------
// Clients.

TEST_F(I2cClients, AddressesAreCheckedAndNamesFollowBusAndAddress)
{
    struct {
        u16 addr;
        u16 flags;
        const char* dev_name;
        const char* result;  // the device name, or the message of a refusal
    } cases[] = {
        {0x50, 0, nullptr, "3-0050"},
        {0x7f, 0, nullptr, "3-007f"},
        {0x08, I2C_CLIENT_SLAVE, nullptr, "3-1008"},
        {0x3ff, I2C_CLIENT_TEN, nullptr, "3-a3ff"},
        {0x123, I2C_CLIENT_TEN, nullptr, "3-a123"},
        {0x37, 0, "ddc", "i2c-ddc"},
        {0x80, 0, nullptr, "Invalid 7-bit I2C address 0x80\n"},
        {0x00, 0, nullptr, "Invalid 7-bit I2C address 0x00\n"},
        {0x400, I2C_CLIENT_TEN, nullptr, "Invalid 10-bit I2C address 0x400\n"},
    };
    run_i2c([&] {
        fake_bus f;
        f.adap.nr = 3;
        ASSERT_EQ(i2c_adapter_add_numbered(&f.adap), 0);
        for (const auto& c : cases) {
            i2c_board_info_record info = {};
            string_copy_bounded(info.type, "a-rather-long-chip-name", sizeof(info.type));
            info.addr = c.addr;
            info.flags = c.flags;
            info.dev_name = c.dev_name;
            info.irq = 5;
            machine().debug_board().clear();
            i2c_client_record* client = i2c_client_create(&f.adap, &info);
            if (c.result[0] == 'I') {
                EXPECT_EQ(client, ERR_PTR<i2c_client_record>(-EINVAL)) << c.result;
                EXPECT_TRUE(board_has("i2c i2c-3: " + std::string(c.result))) << board();
                continue;
            }
            ASSERT_FALSE(IS_ERR_OR_NULL(client)) << c.result;
            EXPECT_EQ(std::string(device_name(&client->dev)), c.result);
            EXPECT_EQ(std::string(client->name), "a-rather-long-chip-");  // 20 bytes with the end
            EXPECT_EQ(client->dev.parent, &f.adap.dev);
            EXPECT_EQ(client->adapter, &f.adap);
            EXPECT_EQ(client->init_irq, 5);
            i2c_client_unregister(client);
        }
        i2c_client_unregister(nullptr);
        i2c_client_unregister(ERR_PTR<i2c_client_record>(-EINVAL));

        i2c_client_record* dummy = i2c_client_create_dummy(&f.adap, 0x51);
        ASSERT_FALSE(IS_ERR_OR_NULL(dummy));
        EXPECT_EQ(std::string(dummy->name), "dummy");
        char page[PAGE_SIZE];
        EXPECT_EQ(i2c_name_show(&dummy->dev, page), 6);
        EXPECT_STREQ(page, "dummy\n");
        EXPECT_EQ(i2c_modalias_show(&dummy->dev, page), 10);
        EXPECT_STREQ(page, "i2c:dummy\n");
        EXPECT_EQ(i2c_name_show(&f.adap.dev, page), 9);
        EXPECT_STREQ(page, "fake bus\n");

        int setup = 0;
        i2c_client_record* alert = i2c_client_create_smbus_alert(&f.adap, &setup);
        ASSERT_FALSE(IS_ERR_OR_NULL(alert));
        EXPECT_EQ(std::string(device_name(&alert->dev)), "3-000c");
        EXPECT_EQ(alert->platform_data, &setup);
        // Both stay: removing the adapter unregisters them.
    });
}

TEST_F(I2cClients, NewDeviceAndDeleteDeviceTakeTextAndRemovalEndsThem)
{
    struct {
        const char* attr;  // "new" or "delete"
        const char* text;
        long result;  // 0: the text's length
        const char* message;
    } steps[] = {
        {"new", "eeprom 0x50\n", 0, "i2c i2c-4: new_device: Instantiated device eeprom at 0x50\n"},
        {"new", "sensor 0x4c", 0, "new_device: Instantiated device sensor at 0x4c\n"},
        {"new", "eeprom", -EINVAL, "new_device: Missing parameters\n"},
        {"new", "a-name-of-twenty-chr 0x51", -EINVAL, "new_device: Invalid device name\n"},
        {"new", "eeprom zz", -EINVAL, "new_device: Can't parse I2C address\n"},
        {"new", "eeprom 0x52 7", -EINVAL, "new_device: Extra parameters\n"},
        {"new", "eeprom 0x80\n", -EINVAL, "i2c i2c-4: Invalid 7-bit I2C address 0x80\n"},
        {"delete", "0x50\n", 0, "i2c i2c-4: delete_device: Deleting device eeprom at 0x50\n"},
        {"delete", "0x50", -ENOENT, "delete_device: Can't find device in list\n"},
        {"delete", "fifty", -EINVAL, "delete_device: Can't parse I2C address\n"},
        {"delete", "0x4c 1", -EINVAL, "delete_device: Extra parameters\n"},
    };
    run_i2c([&] {
        fake_bus f;
        f.adap.nr = 4;
        ASSERT_EQ(i2c_adapter_add_numbered(&f.adap), 0);
        for (const auto& s : steps) {
            machine().debug_board().clear();
            // Not terminated: the store goes by the count alone.
            std::string text = s.text;
            std::vector<char> bytes(text.begin(), text.end());
            bytes.push_back('X');
            bool create = std::string(s.attr) == "new";
            long ret = create ? i2c_adapter_new_device_store(&f.adap, bytes.data(), text.size())
                              : i2c_adapter_delete_device_store(&f.adap, bytes.data(), text.size());
            EXPECT_EQ(ret, s.result ? s.result : static_cast<long>(text.size())) << s.text;
            EXPECT_TRUE(board_has(s.message)) << s.text << ": " << board();
        }
        // The sensor made through "new_device" and a driver's client both
        // go with the adapter.
        i2c_client_record* client = i2c_client_create_dummy(&f.adap, 0x30);
        ASSERT_FALSE(IS_ERR_OR_NULL(client));
        i2c_adapter_remove(&f.adap);
        EXPECT_EQ(i2c_adapter_get_by_number(4), nullptr);
    });
}

TEST_F(I2cClients, BoardDescriptionsBecomeClientsWhenTheirBusRegisters)
{
    run_i2c([&] {
        i2c_board_info_record infos[2] = {};
        string_copy_bounded(infos[0].type, "eeprom", sizeof(infos[0].type));
        infos[0].addr = 0x50;
        string_copy_bounded(infos[1].type, "bogus", sizeof(infos[1].type));
        infos[1].addr = 0x80;
        ASSERT_EQ(i2c_register_board_info(5, infos, 2), 0);

        // Dynamic numbers now start above the described bus.
        fake_bus dynamic;
        ASSERT_EQ(i2c_adapter_add_dynamic(&dynamic.adap), 0);
        EXPECT_GE(dynamic.adap.nr, 6);

        fake_bus bus5;
        bus5.adap.nr = 5;
        ASSERT_EQ(i2c_adapter_add_numbered(&bus5.adap), 0);
        EXPECT_TRUE(board_has("i2c i2c-5: Invalid 7-bit I2C address 0x80\n"));
        EXPECT_TRUE(board_has("i2c i2c-5: Can't create device at 0x80\n"));
        auto* made = list_first_entry_or_null(&bus5.adap.clients, &i2c_client_record::adapter_link);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(std::string(device_name(&made->dev)), "5-0050");
        EXPECT_EQ(std::string(made->name), "eeprom");
    });
}

// ---------------------------------------------------------------------------
// Helpers.

TEST_F(I2cHelpers, DmaSafeBuffersCopyOnlyWhatTheyMust)
{
    enum kind { none, own, zeroed, copy };
    struct {
        u16 len;
        u16 flags;
        u32 threshold;
        kind expected;
    } cases[] = {
        {0, 0, 0, none},       // empty
        {4, 0, 8, none},       // below the threshold
        {8, I2C_M_DMA_SAFE, 8, own},
        {8, I2C_M_RD | I2C_M_DMA_SAFE, 1, own},
        {8, I2C_M_RD, 8, zeroed},
        {8, 0, 1, copy},
    };
    run_i2c([&] {
        for (const auto& c : cases) {
            u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            i2c_xfer_msg msg = {0x50, c.flags, c.len, data};
            u8* buf = i2c_msg_dma_buffer_get(&msg, c.threshold);
            switch (c.expected) {
            case none: EXPECT_EQ(buf, nullptr); break;
            case own: EXPECT_EQ(buf, data); break;
            case zeroed:
                ASSERT_NE(buf, nullptr);
                EXPECT_NE(buf, data);
                EXPECT_EQ(buf[0], 0);
                EXPECT_EQ(buf[7], 0);
                buf[7] = 0x77;
                break;
            case copy:
                ASSERT_NE(buf, nullptr);
                EXPECT_NE(buf, data);
                EXPECT_EQ(std::memcmp(buf, data, 8), 0);
                buf[7] = 0x77;
                break;
            }
            i2c_msg_dma_buffer_put(buf, &msg, true);
            // Read data comes back; a write's copy is only dropped.
            EXPECT_EQ(data[7], c.expected == zeroed ? 0x77 : 8) << c.len << "/" << c.flags;
        }
        // A failed read copies nothing back.
        u8 data[4] = {9, 9, 9, 9};
        i2c_xfer_msg msg = {0x50, I2C_M_RD, 4, data};
        u8* buf = i2c_msg_dma_buffer_get(&msg, 1);
        i2c_msg_dma_buffer_put(buf, &msg, false);
        EXPECT_EQ(data[0], 9);
    });
}

TEST_F(I2cHelpers, SingleBufferTransfersUseTheClientsAddress)
{
    run_i2c([&] {
        fake_bus f;
        i2c_xfer_msg seen = {};
        f.behaviour = [&](i2c_xfer_msg* msgs, int num) {
            seen = msgs[0];
            return num;
        };
        ASSERT_EQ(i2c_adapter_add_dynamic(&f.adap), 0);
        i2c_board_info_record info = {};
        info.addr = 0x123;
        info.flags = I2C_CLIENT_TEN;
        i2c_client_record* client = i2c_client_create(&f.adap, &info);
        ASSERT_FALSE(IS_ERR_OR_NULL(client));

        u8 buf[4] = {};
        EXPECT_EQ(i2c_transfer_buffer_flags(client, buf, 4, I2C_M_RD), 4);
        EXPECT_EQ(seen.addr, 0x123);
        EXPECT_EQ(seen.flags, I2C_M_RD | I2C_M_TEN);
        EXPECT_EQ(seen.len, 4);
        // A count the 16-bit length cannot carry is refused, not cut.
        EXPECT_EQ(i2c_transfer_buffer_flags(client, buf, 0x10000, 0), -EINVAL);
        EXPECT_EQ(i2c_transfer_buffer_flags(client, buf, -1, 0), -EINVAL);
        EXPECT_EQ(f.calls, 1);
    });
}

TEST_F(I2cHelpers, RecoveryInformationIsKeptOnlyWhenUsable)
{
    auto get = [](i2c_bus_adapter*) { return 1; };
    auto set = [](i2c_bus_adapter*, int) {};
    auto custom = [](i2c_bus_adapter*) { return 0; };
    struct {
        i2c_bus_recovery_info bri;
        bool kept;
        const char* message;
    } cases[] = {
        {{nullptr, get, set, get, set, nullptr, nullptr}, false, nullptr},
        {{custom, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, true, nullptr},
        {{i2c_generic_scl_recovery, nullptr, set, get, set, nullptr, nullptr}, false, "Not using recovery: no {get|set}_scl() found\n"},
        {{i2c_generic_scl_recovery, get, nullptr, get, set, nullptr, nullptr}, false, "Not using recovery: no {get|set}_scl() found\n"},
        {{i2c_generic_scl_recovery, get, set, nullptr, nullptr, nullptr, nullptr}, false,
         "Not using recovery: either get_sda() or set_sda() needed\n"},
        {{i2c_generic_scl_recovery, get, set, nullptr, set, nullptr, nullptr}, true, nullptr},
    };
    run_i2c([&] {
        for (auto& c : cases) {
            fake_bus f;
            f.adap.bus_recovery_info = &c.bri;
            machine().debug_board().clear();
            ASSERT_EQ(i2c_adapter_add_dynamic(&f.adap), 0);
            EXPECT_EQ(f.adap.bus_recovery_info != nullptr, c.kept);
            if (c.message) {
                EXPECT_TRUE(board_has(c.message)) << board();
            }
            EXPECT_EQ(i2c_recover_bus(&f.adap), c.kept ? 0 : -EOPNOTSUPP);
            i2c_adapter_remove(&f.adap);
        }
    });
}

TEST_F(I2cHelpers, SpeedNamesAndDefaultTimings)
{
    struct {
        u32 hz;
        const char* name;
    } speeds[] = {
        {100000, "Standard Mode (100 kHz)"}, {400000, "Fast Mode (400 kHz)"},
        {1000000, "Fast Mode Plus (1.0 MHz)"}, {1400000, "Turbo Mode (1.4 MHz)"},
        {3400000, "High Speed Mode (3.4 MHz)"}, {5000000, "Ultra Fast Mode (5.0 MHz)"},
        {0, "Unknown Mode"}, {400001, "Unknown Mode"},
    };
    for (const auto& s : speeds)
        EXPECT_STREQ(i2c_freq_mode_string(s.hz), s.name) << s.hz;

    run_i2c([&] {
        fake_bus f;
        ASSERT_EQ(i2c_adapter_add_dynamic(&f.adap), 0);
        // No firmware properties: the defaults, or what was there.
        i2c_bus_timings t;
        std::memset(&t, 0x11, sizeof(t));
        i2c_parse_fw_timings(&f.adap.dev, &t, true);
        EXPECT_EQ(t.bus_freq_hz, 100000u);
        EXPECT_EQ(t.scl_rise_ns, 1000u);
        EXPECT_EQ(t.scl_fall_ns, 300u);
        EXPECT_EQ(t.sda_fall_ns, 300u);
        EXPECT_EQ(t.scl_int_delay_ns, 0u);
        EXPECT_EQ(t.sda_hold_ns, 0u);
        EXPECT_EQ(t.digital_filter_width_ns, 0u);
        EXPECT_EQ(t.analog_filter_cutoff_freq_hz, 0u);

        std::memset(&t, 0x11, sizeof(t));
        i2c_parse_fw_timings(&f.adap.dev, &t, false);
        EXPECT_EQ(t.bus_freq_hz, 0x11111111u);
        EXPECT_EQ(t.sda_fall_ns, 0x11111111u);
    });
}
