// The device model: objects and their release chain, devices and their
// parents, classes, device messages and backlight devices.
#include "support/class_drain.h"
#include "support/sim_test.h"

#include <runtime/printk_file.h>
#include <vantu/backlight.h>
#include <vantu/device.h>
#include <vantu/devres.h>
#include <vantu/errno.h>
#include <vantu/kobject.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>

#include <stdarg.h>

#include <string>
#include <vector>

using namespace vmod;

namespace {

// What went, in order: object releases and device release operations.
std::vector<std::string> gone;

// The name is copied into the log, so the entry stays valid after the object's name is freed. The
// object itself is not freed, which lets the tests keep theirs on the stack.
void note_object_release(zuv_kobject* obj) { gone.push_back(obj->name); }
constexpr kobject_type noting_type = {note_object_release};

// The three device releases only log. A device released through one of them keeps its memory, and
// the test has to free it with kfree.
void note_device_release(zuv_device*) { gone.push_back("own release"); }
void note_type_release(zuv_device*) { gone.push_back("type release"); }
void note_class_release(zuv_device*) { gone.push_back("class release"); }
// The action's data is its own log text, so a test can tell several actions apart.
void note_action(void* data) { gone.push_back(static_cast<const char*>(data)); }

// Reads the count of the object embedded in the device, which is the count that device_get_ref and
// device_put_ref change.
u32 refs(const zuv_device* dev) { return refcount_get_value(&dev->kobj.refcount); }

// The naming call without the format check, so that a null format can be
// passed.
int name_vset(zuv_kobject* obj, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int err = kobject_name_vset(obj, fmt, args);
    va_end(args);
    return err;
}

// Fixture for the device model tests. The log is a global shared by all of them, so it is emptied
// before each one.
class Devices : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        gone.clear();
    }
};

}  // namespace

TEST_F(Devices, ObjectsGoWithTheirLastReferenceAndTakeTheirParentsAlong)
{
    run([&] {
        zuv_kobject root, mid, leaf;
        ASSERT_EQ(kobject_setup_and_add(&root, &noting_type, nullptr, "root"), 0);
        ASSERT_EQ(kobject_setup_and_add(&mid, &noting_type, &root, "mid%d", 1), 0);
        ASSERT_EQ(kobject_setup_and_add(&leaf, &noting_type, &mid, "leaf"), 0);
        // One reference is the creator's and one is held by mid.
        EXPECT_EQ(refcount_get_value(&root.refcount), 2u);
        EXPECT_EQ(mid.state, KOBJECT_INITIALISED | KOBJECT_ADDED);
        EXPECT_EQ(leaf.parent, &mid);

        // Each child holds its parent: dropping the creators' references
        // of the parents releases nothing yet.
        kobject_ref_drop(&root);
        kobject_ref_drop(&mid);
        // Taking a reference hands back the same object. The count goes to 2 and back to 1, so
        // this pair must release nothing.
        EXPECT_EQ(kobject_get_ref(&leaf), &leaf);
        kobject_ref_drop(&leaf);
        EXPECT_TRUE(gone.empty());

        // The last reference to leaf releases it, which drops its hold on mid, which in turn drops
        // root. A child therefore goes before the parent it relies on.
        kobject_ref_drop(&leaf);
        EXPECT_EQ(gone, (std::vector<std::string>{"leaf", "mid1", "root"}));

        // Null is accepted by both calls and leaves no message on the board.
        kobject_ref_drop(nullptr);
        EXPECT_EQ(kobject_get_ref(nullptr), nullptr);
        EXPECT_EQ(board(), "");
    });
}

TEST_F(Devices, ReferenceMisuseIsReportedAndReleasesNothing)
{
    // Each case forces a count, then takes or drops one reference. A count of 0 belongs to an
    // object already released, and 0x80000000 is past the largest positive signed 32-bit value.
    struct {
        u32 count;
        bool take;
        const char* report;
    } cases[] = {
        {0, true, "refcount_t: addition on 0; use-after-free.\n"},
        {0, false, "refcount_t: underflow; use-after-free.\n"},
        {0x80000000u, true, "refcount_t: saturated; leaking memory.\n"},
    };
    run([&] {
        for (const auto& c : cases) {
            // The cases share one board, so an earlier report must not satisfy a later check.
            machine().debug_board().clear();
            zuv_kobject obj;
            kobject_setup(&obj, &noting_type);
            ASSERT_EQ(kobject_name_set(&obj, "victim"), 0);
            // The count is forced only after the object has been set up and named, since setting
            // up gives it a count of its own.
            refcount_set_to(&obj.refcount, c.count);
            if (c.take)
                kobject_get_ref(&obj);
            else
                kobject_ref_drop(&obj);
            EXPECT_TRUE(contains(board(), c.report)) << c.report << board();
            EXPECT_TRUE(gone.empty()) << c.report;
            // No release ran for this object, so its name is still allocated and is freed here.
            kfree(obj.name);
        }
    });
}

TEST_F(Devices, NamingReplacesOrKeepsTheName)
{
    run([&] {
        zuv_kobject obj;
        kobject_setup(&obj, &noting_type);
        // A null format means keep the present name, which is an error while there is none. Once a
        // name is set, the same call succeeds and changes nothing.
        EXPECT_EQ(name_vset(&obj, nullptr), -EINVAL) << "nothing to keep";
        EXPECT_EQ(obj.name, nullptr);

        ASSERT_EQ(kobject_name_set(&obj, "gt%d", 0), 0);
        EXPECT_STREQ(obj.name, "gt0");
        EXPECT_EQ(name_vset(&obj, nullptr), 0);
        EXPECT_STREQ(obj.name, "gt0");
        ASSERT_EQ(kobject_name_set(&obj, "%s-%d", "gt", 1), 0);
        EXPECT_STREQ(obj.name, "gt-1");

        // The new name needs a small block. With the free blocks of that class taken away, the
        // allocation has to go to KernelAlloc, whose next call is made to fail.
        auto drained = drain_size_class(machine(), 8);
        machine().fail_calls("KernelAlloc", 1);
        EXPECT_EQ(kobject_name_set(&obj, "gt%d", 2), -ENOMEM);
        // The new name has to be complete before the old one is given up, so a failure leaves the
        // object named as it was.
        EXPECT_STREQ(obj.name, "gt-1") << "the old name stays";
        free_all(drained);

        // This drops the creator's reference, and the release still sees the name that survived
        // the failed change.
        kobject_ref_drop(&obj);
        EXPECT_EQ(gone, (std::vector<std::string>{"gt-1"}));
    });
}

TEST_F(Devices, CreatedObjectsHoldTheirParentAndFailWhole)
{
    // The second member is the size whose class is emptied, which decides which of the two
    // allocations fails. The successful case runs first.
    struct {
        const char* what;
        usize drain;  // 0: nothing fails
    } cases[] = {
        {"made", 0},
        {"no memory for the object", sizeof(zuv_kobject)},
        {"no memory for its name", 8},
    };
    run([&] {
        zuv_kobject parent;
        ASSERT_EQ(kobject_setup_and_add(&parent, &noting_type, nullptr, "parent"), 0);
        for (const auto& c : cases) {
            std::vector<void*> drained;
            if (c.drain) {
                drained = drain_size_class(machine(), c.drain);
                // Just one host allocation fails. The class must be empty by then, or the request
                // would be served from a free block and never reach the host.
                machine().fail_calls("KernelAlloc", 1);
            }
            zuv_kobject* obj = kobject_create_named("card0", &parent);
            // The blocks are given back before the checks, so that a failed assertion does not
            // leave the class empty.
            free_all(drained);
            if (!c.drain) {
                ASSERT_NE(obj, nullptr);
                EXPECT_STREQ(obj->name, "card0");
                EXPECT_EQ(obj->parent, &parent);
                // The new object holds its parent, so the count is the creator's reference plus
                // one.
                EXPECT_EQ(refcount_get_value(&parent.refcount), 2u);
                kobject_ref_drop(obj);
            } else {
                EXPECT_EQ(obj, nullptr) << c.what;
            }
            // The count is back at 1 in each case. After success the child's release let go of the
            // parent; after a failure no reference may be left behind, or the parent could not be
            // released any more.
            EXPECT_EQ(refcount_get_value(&parent.refcount), 1u) << c.what;
        }
        // The parent keeps its last reference, and the created objects do not carry the logging
        // type.
        EXPECT_TRUE(gone.empty());
        EXPECT_EQ(board(), "");
    });
}

TEST_F(Devices, AddingNamesTheDeviceAndHoldsItsParentUntilDeleted)
{
    // An initial name wins over a name set earlier. With neither, the device is named after its
    // address.
    struct {
        const char* init_name;
        const char* name;
        const char* expected;  // null: "dev" and the device's address
    } cases[] = {
        {"card0", nullptr, "card0"},
        {nullptr, "preset", "preset"},
        {"card1", "preset", "card1"},
        {nullptr, nullptr, nullptr},
    };
    run([&] {
        zuv_device* parent = new_device();
        ASSERT_EQ(device_name_set(parent, "0000:00:02.0"), 0);
        for (const auto& c : cases) {
            zuv_device* dev = new_device();
            // Setting the parent pointer takes no reference by itself; the count rises only when
            // the device is added.
            dev->parent = parent;
            dev->init_name = c.init_name;
            if (c.name) {
                ASSERT_EQ(device_name_set(dev, "%s", c.name), 0);
            }
            ASSERT_EQ(device_add_record(dev), 0);
            char expected[32];
            str_printf(expected, sizeof expected, "dev%p", static_cast<void*>(dev));
            EXPECT_STREQ(dev->kobj.name, c.expected ? c.expected : expected);
            // The initial name is used up by adding: it has become the object's name, and the
            // pointer is cleared.
            EXPECT_EQ(dev->init_name, nullptr);
            EXPECT_EQ(refs(parent), 2u);
            EXPECT_TRUE(dev->kobj.state & KOBJECT_ADDED);

            device_del_record(dev);
            EXPECT_EQ(refs(parent), 1u);
            EXPECT_FALSE(dev->kobj.state & KOBJECT_ADDED);
            // The added state was cleared by the first deletion, so the second has nothing to
            // undo. Without that check the parent would lose a reference it still needs.
            device_del_record(dev);
            EXPECT_EQ(refs(parent), 1u) << "deleting twice lets go once";

            // The device still has its creator's reference. The release is set just before that is
            // dropped, and here it frees the record.
            dev->release = [](zuv_device* d) { kfree(d); };
            device_put_ref(dev);
        }
        EXPECT_EQ(board(), "");
    });
}

TEST_F(Devices, TheLastReferenceReleasesManagedResourcesBeforeTheDevice)
{
    run([&] {
        zuv_device* dev = new_device();
        dev->release = note_device_release;
        ASSERT_EQ(devm_action_add(dev, note_action, const_cast<char*>("first action")), 0);
        ASSERT_EQ(devm_action_add(dev, note_action, const_cast<char*>("second action")), 0);
        // The count goes from 1 to 2 and back, which must release neither the actions nor the
        // device.
        device_get_ref(dev);
        device_put_ref(dev);
        EXPECT_TRUE(gone.empty());
        device_put_ref(dev);
        // Managed actions run newest first and all of them before the device's own release, which
        // may free the memory they refer to.
        EXPECT_EQ(gone, (std::vector<std::string>{"second action", "first action", "own release"}));
        kfree(dev);
    });
}

TEST_F(Devices, ReleaseFallsBackFromTheDeviceToItsTypeToItsClass)
{
    // The type and the class are static because the devices only point to them.
    static const zuv_device_type type_with_release = {"kind", note_type_release};
    static zuv_class class_with_release = {};
    class_with_release.name = "drm";
    class_with_release.dev_release = note_class_release;
    // The flags say which of the three places offers a release. Exactly one runs, the first found
    // in the order device, type, class, even when all three are set.
    struct {
        bool own, type, cls;
        const char* expected;  // null: nothing runs
    } cases[] = {
        {true, true, true, "own release"},
        {false, true, true, "type release"},
        {false, false, true, "class release"},
        {false, false, false, nullptr},
    };
    run([&] {
        for (const auto& c : cases) {
            gone.clear();
            zuv_device* dev = new_device();
            if (c.own)
                dev->release = note_device_release;
            if (c.type)
                dev->type = &type_with_release;
            if (c.cls)
                dev->cls = &class_with_release;
            device_put_ref(dev);
            // With no release anywhere the log stays empty, and dropping the last reference still
            // returns normally.
            EXPECT_EQ(gone, c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>{});
            // The releases above only log, so the record is freed here in all four cases.
            kfree(dev);
        }
    });
}

TEST_F(Devices, CreatedDevicesCarryTheirClassAndGoWithUnregistering)
{
    run([&] {
        zuv_class* drm = device_class_create(nullptr, "drm");
        ASSERT_FALSE(IS_ERR_OR_NULL(drm));
        EXPECT_STREQ(drm->name, "drm");
        zuv_device* parent = new_device();
        ASSERT_EQ(device_name_set(parent, "0000:00:02.0"), 0);
        // Only the address of this variable matters: it has to come back as the driver data.
        int marker = 0;

        zuv_device* card = device_create_named(drm, parent, 226u << 20, &marker, "card%d", 0);
        ASSERT_FALSE(IS_ERR_OR_NULL(card));
        EXPECT_STREQ(card->kobj.name, "card0");
        EXPECT_EQ(card->cls, drm);
        EXPECT_EQ(card->parent, parent);
        EXPECT_EQ(card->devt, 226u << 20);
        EXPECT_EQ(device_get_drvdata(card), &marker);
        // Creating also adds the device, so the parent is held as well as pointed to.
        EXPECT_EQ(refs(parent), 2u);
        // The card has neither driver nor bus, so the label falls back to the name of its class.
        EXPECT_STREQ(device_driver_label(card), "drm");

        ASSERT_EQ(devm_action_add(card, note_action, const_cast<char*>("card0 released")), 0);
        // Unregistering both deletes the device and drops the creator's reference. That is the
        // last one here, so the managed action runs and the parent is let go.
        device_unregister_record(card);
        EXPECT_EQ(gone, (std::vector<std::string>{"card0 released"}));
        EXPECT_EQ(refs(parent), 1u);

        device_class_free(drm);
        // Freeing a class accepts null and error pointers, so the result of a failed creation can
        // be passed on without a check.
        device_class_free(nullptr);
        device_class_free(ERR_PTR<zuv_class>(-ENOMEM));
        EXPECT_EQ(board(), "");
    });
}

TEST_F(Devices, CreatingADeviceWithoutMemory)
{
    // Creation allocates the record, a formatted copy of the name and the device's own name. If
    // only the formatted copy fails, the device is still made, with an empty name; if the device's
    // own name fails as well, the whole call does.
    struct {
        const char* what;
        usize drain;
        u32 failures;
        const char* name;  // null: ERR_PTR(-ENOMEM)
    } cases[] = {
        {"the record", sizeof(zuv_device), 1, nullptr},
        {"the formatted name and the device's name", 8, 2, nullptr},
        {"only the formatted name", 8, 1, ""},
    };
    run([&] {
        zuv_device* parent = new_device();
        ASSERT_EQ(device_name_set(parent, "parent"), 0);
        // In the cases that empty only the small class, the record has to come from this free
        // block. Otherwise it could use up the failure meant for the names.
        kfree(kzalloc(sizeof(zuv_device), ALLOC_KERNEL));  // a free record block
        for (const auto& c : cases) {
            auto drained = drain_size_class(machine(), c.drain);
            machine().fail_calls("KernelAlloc", c.failures);
            zuv_device* dev = device_create_named(nullptr, parent, 0, nullptr, "card%d", 1);
            // Cancels failures that were not used up, so they cannot hit an allocation of a later
            // case.
            machine().fail_calls("KernelAlloc", 0);
            free_all(drained);
            if (!c.name) {
                // The failure comes back as an error pointer, not as null, and the parent's count
                // must be as it was before the call.
                EXPECT_EQ(dev, ERR_PTR<zuv_device>(-ENOMEM)) << c.what;
                EXPECT_EQ(refs(parent), 1u) << c.what;
            } else {
                ASSERT_FALSE(IS_ERR_OR_NULL(dev)) << c.what;
                EXPECT_STREQ(dev->kobj.name, c.name) << c.what;
                device_unregister_record(dev);
            }
        }
    });
}

TEST_F(Devices, MessagesNameTheDriverAndTheDevice)
{
    static zuv_device_driver driver = {};
    driver.name = "vyra";
    static zuv_bus_type bus = {"pci", nullptr, nullptr, nullptr};
    static zuv_class cls = {};
    cls.name = "drm";
    // The flags choose what the device carries. The label is the first name found in the order
    // driver, bus, class, and is empty if there is none, which leaves the leading space in the
    // fourth line.
    struct {
        bool driver, bus, cls;
        const char* init_name;
        const char* expected;
    } cases[] = {
        {true, true, true, nullptr, "vyra 0000:00:02.0: x=5 ok\n"},
        {false, true, true, nullptr, "pci 0000:00:02.0: x=5 ok\n"},
        {false, false, true, nullptr, "drm 0000:00:02.0: x=5 ok\n"},
        {false, false, false, nullptr, " 0000:00:02.0: x=5 ok\n"},
        {true, false, false, "pending", "vyra pending: x=5 ok\n"},
    };
    run([&] {
        zuv_device* dev = new_device();
        ASSERT_EQ(device_name_set(dev, "0000:00:02.0"), 0);
        for (const auto& c : cases) {
            // The same device serves all cases: its links are set anew each time and the board is
            // emptied.
            machine().debug_board().clear();
            dev->driver = c.driver ? &driver : nullptr;
            dev->bus = c.bus ? &bus : nullptr;
            dev->cls = c.cls ? &cls : nullptr;
            // An initial name not yet used up is printed in place of the object's name, as the
            // last case shows.
            dev->init_name = c.init_name;
            dev_print_err(dev, "x=%d %s\n", 5, "ok");
            EXPECT_EQ(board(), c.expected);
        }
        // The last case left the driver set, so the device is bound to it. Asking about a null
        // driver gives 0.
        EXPECT_EQ(device_bound_to(dev, &driver), 1);
        EXPECT_EQ(device_bound_to(dev, nullptr), 0);

        machine().debug_board().clear();
        // A message without a device is still printed, with a fixed text in place of the label and
        // the name.
        dev_print_err(nullptr, "no device %d\n", 7);
        EXPECT_EQ(board(), "(NULL device *): no device 7\n");
    });
}

TEST_F(Devices, MessagesCarryTheirLevel)
{
    using printer = void (*)(const zuv_device*, const char*, ...);
    // Pairs each printing function with its level; a lower number is more urgent.
    struct {
        printer print;
        int level;
    } cases[] = {
        {dev_print_emerg, 0}, {dev_print_alert, 1},  {dev_print_crit, 2}, {dev_print_err, 3},
        {dev_print_warn, 4},  {dev_print_notice, 5}, {dev_print_info, 6},
    };
    run([&] {
        zuv_device* dev = new_device();
        ASSERT_EQ(device_name_set(dev, "card0"), 0);
        for (const auto& c : cases) {
            // Each function is tried with the log at its own level and one below. A warning, level
            // 4, is printed at 4 and dropped at 3; for level 0 the second setting is -1, which
            // silences even that.
            for (int log_level : {c.level, c.level - 1}) {
                machine().debug_board().clear();
                zuv_log_set_level(log_level);
                c.print(dev, "level %d\n", c.level);
                // The device has no driver, bus or class, so the label is empty and the line
                // starts with a space.
                std::string expected = log_level >= c.level ? " card0: level " + std::to_string(c.level) + "\n" : "";
                EXPECT_EQ(board(), expected) << "level " << c.level << " with the log at " << log_level;
            }
        }
        // At 5 a notice still passes and an info message, level 6, does not. Here the level is
        // taken from the message prefix passed as an argument.
        zuv_log_set_level(5);
        machine().debug_board().clear();
        dev_print_level(KERN_NOTICE, dev, "notice\n");
        dev_print_level(KERN_INFO, dev, "info\n");
        EXPECT_EQ(board(), " card0: notice\n");
    });
}

TEST_F(Devices, BacklightDevicesKeepTheirPropertiesAndGoWithTheirLastReference)
{
    static const zuv_backlight_ops ops = {};
    run([&] {
        zuv_device* panel = new_device();
        ASSERT_EQ(device_name_set(panel, "card0-eDP-1"), 0);
        int data = 0;
        // Only the brightness of 50, the maximum of 100 and the type are checked after creation.
        backlight_properties props = {50, 100, BACKLIGHT_POWER_ON, 0, BACKLIGHT_TYPE_RAW, 0, 0};

        zuv_backlight_dev* bd = backlight_device_create("intel_backlight", panel, &data, &ops, &props);
        ASSERT_FALSE(IS_ERR_OR_NULL(bd));
        EXPECT_STREQ(bd->dev.kobj.name, "intel_backlight");
        EXPECT_EQ(bd->dev.parent, panel);
        // The parent pointer alone does not keep the panel alive, so the panel has to outlive the
        // backlight or be held by someone else.
        EXPECT_EQ(refs(panel), 1u) << "not added, so the parent is not held";
        EXPECT_FALSE(bd->dev.kobj.state & KOBJECT_ADDED);
        EXPECT_EQ(backlight_get_data(bd), &data);
        EXPECT_EQ(bd->ops, &ops);
        EXPECT_EQ(bd->props.brightness, 50);
        EXPECT_EQ(bd->props.max_brightness, 100);
        EXPECT_EQ(bd->props.type, BACKLIGHT_TYPE_RAW);

        // The action hangs on the device embedded in the backlight and so shows when that device
        // is released.
        ASSERT_EQ(devm_action_add(&bd->dev, note_action, const_cast<char*>("backlight gone")), 0);
        // Null and error pointers are ignored, so the result of a failed creation can be dropped
        // unchecked.
        backlight_device_drop(nullptr);
        backlight_device_drop(ERR_PTR<zuv_backlight_dev>(-ENOMEM));
        EXPECT_TRUE(gone.empty());
        backlight_device_drop(bd);
        EXPECT_EQ(gone, (std::vector<std::string>{"backlight gone"}));

        // Parent, data and properties may all be null; without properties the values start at 0.
        zuv_backlight_dev* bare = backlight_device_create("bare", nullptr, nullptr, &ops, nullptr);
        ASSERT_FALSE(IS_ERR_OR_NULL(bare));
        EXPECT_EQ(bare->props.max_brightness, 0);
        backlight_device_drop(bare);
        EXPECT_EQ(board(), "");
    });
}

TEST_F(Devices, ManagedBacklightGoesWithItsDevice)
{
    static const zuv_backlight_ops ops = {};
    run([&] {
        zuv_device* owner = new_device();
        zuv_backlight_dev* bd = devm_backlight_device_create(owner, "intel_backlight", owner, nullptr, &ops, nullptr);
        ASSERT_FALSE(IS_ERR_OR_NULL(bd));
        ASSERT_EQ(devm_action_add(&bd->dev, note_action, const_cast<char*>("backlight gone")), 0);
        // The owner lists one record, the one that manages the backlight. Releasing it drops the
        // backlight's last reference, which in turn runs the action on the backlight's own device.
        EXPECT_EQ(devres_release_all(owner), 1);
        EXPECT_EQ(gone, (std::vector<std::string>{"backlight gone"}));

        // Without room for the managing record the backlight is dropped
        // again at once.
        auto drained = drain_size_class(machine(), managed_record_block_size(2 * sizeof(void*)));
        machine().fail_calls("KernelAlloc", 1);
        zuv_backlight_dev* failed = devm_backlight_device_create(owner, "x", owner, nullptr, &ops, nullptr);
        free_all(drained);
        EXPECT_EQ(failed, ERR_PTR<zuv_backlight_dev>(-ENOMEM));
        // The failed call left no record behind, so the owner has nothing to release.
        EXPECT_EQ(devres_release_all(owner), 0);
    });
}
