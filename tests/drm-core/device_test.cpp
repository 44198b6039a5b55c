// DRM devices: the core's init call, set-up, minors, registration,
// unplugging and the final release.
#include "drm_core_support.h"

#include "host/sched.h"
#include "support/host_threads.h"
#include "support/module_loader.h"

#include <drm/drm_aperture.h>
#include <drm/drm_auth.h>
#include <drm/drm_managed.h>
#include <drm/drm_sysfs.h>
#include <vantu/device.h>
#include <vantu/shims.h>
#include <vantu/slab.h>

#include <sstream>

using namespace vmod;

namespace {

// Looks the minor up and gives the reference straight back, so asking leaves the device's count
// unchanged. An id that nobody holds, or whose device is not registered, must answer -ENODEV;
// another error fails the test as well as returning false.
bool minor_visible(u32 id)
{
    drm_minor* m = drm_minor_acquire_by_id(id);
    if (IS_ERR(m)) {
        EXPECT_EQ(PTR_ERR(m), -ENODEV);
        return false;
    }
    drm_minor_dev_put(m);
    return true;
}

// A device from new_device counts 1 while idle: the reference kept among the GPU's managed
// resources, which release_gpu_resources drops.
u32 refs(drm_dev* dev) { return refcount_get_value(&dev->ref); }

// The names of the managed "REL" lines on the board, in order.
std::vector<std::string> released_names(const std::string& board)
{
    std::vector<std::string> names;
    std::istringstream lines(board);
    for (std::string line; std::getline(lines, line);) {
        // The marker is six characters long, so at + 6 is the first character after it. In "x] REL
        // n1 kmalloc" the rest is "n1 kmalloc": the first word goes to node and is dropped, the
        // second is the name.
        size_t at = line.find("] REL ");
        if (at == std::string::npos)
            continue;
        std::istringstream words(line.substr(at + 6));
        std::string node, name;
        words >> node >> name;
        names.push_back(name);
    }
    return names;
}

}  // namespace

class CoreInit : public ModuleTest {};

// The module's start-up runs the core's init call.
TEST_F(CoreInit, TheInitializedLineShowsWithTheCoreCategory)
{
    // load runs the module's own start-up, so nothing here calls drm_subsystem_init. The test
    // below differs in leaving out -d1, and its board must lack the line.
    EXPECT_NE(load("-d1 -v7"), 0u);
    EXPECT_TRUE(board_has("[drm:")) << board();
    EXPECT_TRUE(board_has("] Initialized\n")) << board();
    // The debug mask is a global, so it goes back to zero here, as run_core does at its end.
    run([] { zuv515_debug = 0; });
}

TEST_F(CoreInit, TheInitializedLineIsQuietWithoutIt)
{
    EXPECT_NE(load("-v7"), 0u);
    EXPECT_FALSE(board_has("] Initialized\n")) << board();
}

using DrmDevice = DrmCoreTest;

TEST_F(DrmDevice, SetUpBeforeTheCoreOrWithoutParentFails)
{
    // This is run and not run_core: the first half needs the runtime up but the core still down.
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        drm_dev dev = {};
        EXPECT_EQ(drm_dev_setup(&dev, &desc, &gpu()->dev), -ENODEV);
        EXPECT_TRUE(board_has("[drm:")) << board();
        EXPECT_TRUE(board_has("] *ERROR* DRM core is not initialized\n")) << board();
        // The allocating variant reports the same failure as an error pointer, not as null, hence
        // the IS_ERR check.
        void* rec = drm_dev_alloc_embedded(&gpu()->dev, &desc, sizeof(test_device), offsetof(test_device, drm));
        ASSERT_TRUE(IS_ERR(rec));
        EXPECT_EQ(PTR_ERR(rec), -ENODEV);

        // With the core up, the null parent is what remains to be refused, and the error changes
        // from -ENODEV to -EINVAL.
        ASSERT_EQ(drm_subsystem_init(), 0);
        EXPECT_EQ(drm_dev_setup(&dev, &desc, nullptr), -EINVAL);
        EXPECT_TRUE(board_has("WARNING: at drm_drv:600")) << board();
        // A test that starts the core itself also has to take it down; elsewhere run_core pairs
        // the two.
        drm_core_teardown();
    });
}

TEST_F(DrmDevice, PublicationOnTheLaptopMakesCardAndRenderMinors)
{
    run_core([&] {
        drm_dev* dev = new_device();
        ASSERT_NE(dev, nullptr);
        // Both minors exist from set-up on, before registration. The first primary minor gets
        // index 0 and the first render minor 128, and the node names carry these numbers.
        ASSERT_NE(dev->render, nullptr);
        ASSERT_NE(dev->primary, nullptr);
        EXPECT_EQ(dev->primary->index, 0u);
        EXPECT_EQ(dev->render->index, 128u);
        EXPECT_STREQ(device_name(dev->primary->kdev), "card0");
        EXPECT_STREQ(device_name(dev->render->kdev), "renderD128");
        // The device number keeps the major above bit 20 and the minor below it: 226 * 1048576 +
        // 128 = 236978304.
        EXPECT_EQ(dev->render->kdev->devt, (226u << 20) | 128u);
        EXPECT_STREQ(dev->unique, "0000:00:02.0");
        // devnode hands back an allocated string, which the caller has to free.
        char* node = drm_class->devnode(dev->primary->kdev, nullptr);
        EXPECT_STREQ(node, "dri/card0");
        kfree(node);

        EXPECT_FALSE(minor_visible(0)) << "allocated minors stay invisible until registration";
        EXPECT_FALSE(minor_visible(128));
        ASSERT_EQ(drm_dev_publish(dev, 0), 0);
        EXPECT_TRUE(board_has("[drm] Initialized vyra 1.6.0 20201103 for 0000:00:02.0 on minor 0\n")) << board();
        EXPECT_TRUE(board_has("] new minor registered 128\n")) << board();
        EXPECT_TRUE(dev->registered);
        EXPECT_TRUE(minor_visible(0));
        EXPECT_TRUE(minor_visible(128));
        // No minor was given id 1, so registration must not make an id between the two answer.
        EXPECT_FALSE(minor_visible(1));
        EXPECT_EQ(refs(dev), 1u) << "lookups give their references back";
        EXPECT_STREQ(zuv_drm_driver_name(dev), "vyra");

        drm_master_state* master = drm_master_create(dev);
        ASSERT_NE(master, nullptr);
        ASSERT_EQ(drm_pci_unique_name(dev, master), 0);
        EXPECT_STREQ(master->unique, "pci:0000:00:02.0");
        // Four characters of "pci:" and twelve of "0000:00:02.0" make 16; the terminator is not
        // counted.
        EXPECT_EQ(master->unique_len, 16u);
        // The master was created for this device, so its reference goes back before the device is
        // withdrawn and released.
        drm_master_unref_clear(&master);

        drm_dev_withdraw(dev);
        EXPECT_FALSE(dev->registered);
        EXPECT_FALSE(minor_visible(0));
        EXPECT_FALSE(minor_visible(128));
        // Withdrawing hides the device but does not free it. The last reference goes here, which
        // runs the release hook; no file was opened, so the trace has no other entry.
        release_gpu_resources();
        EXPECT_EQ(hook_trace, std::vector<std::string>{"release"});
    });
}

TEST_F(DrmDevice, FailedRegistrationLeavesTheDeviceUnplugged)
{
    // The flags given to drm_dev_publish reach the load hook, so passing 7 picks the failure. The
    // hooks are set before new_device, which hands the core a pointer to desc; as a fixture
    // member, desc outlives the run.
    desc.load = [](drm_dev*, unsigned long flags) { return flags == 7 ? -EIO : 0; };
    desc.unload = [](drm_dev*) { hook_trace.push_back("unload"); };
    run_core([&] {
        drm_dev* dev = new_device();
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(drm_dev_publish(dev, 7), -EIO);
        EXPECT_FALSE(board_has("[drm] Initialized")) << board();
        EXPECT_TRUE(dev->unplugged);
        EXPECT_FALSE(dev->registered);
        EXPECT_FALSE(minor_visible(0));
        EXPECT_FALSE(minor_visible(128));
        int idx;
        // A refused entry has no section to leave, so idx stays unused and no drm_dev_exit_section
        // follows.
        EXPECT_FALSE(drm_dev_enter_section(dev, &idx));
        release_gpu_resources();
        EXPECT_EQ(hook_trace, std::vector<std::string>{"release"}) << "a failed load is not unloaded";
    });
}

TEST_F(DrmDevice, DetachWaitsForEntrySectionsAndRefusesLaterUsers)
{
    run_core([&] {
        drm_dev* dev = new_device();
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(drm_dev_publish(dev, 0), 0);

        std::vector<std::string> order;
        bool inside = false;
        // The thread stays in its section for a delay, so the detach below starts while the device
        // is in use. If detach did not wait, "detached" would come first in order.
        spawn(machine(), "user", [&] {
            int idx;
            ASSERT_TRUE(drm_dev_enter_section(dev, &idx));
            inside = true;
            Delay(5);
            order.push_back("user leaves");
            drm_dev_exit_section(idx);
        });
        // Without this wait the detach could run before the thread has entered, and the thread's
        // own entry would then be refused.
        wait_until(inside);
        drm_dev_detach(dev);
        order.push_back("detached");
        EXPECT_EQ(order, (std::vector<std::string>{"user leaves", "detached"}));

        int idx;
        EXPECT_FALSE(drm_dev_enter_section(dev, &idx));
        // Detach takes the registration back by itself, so no drm_dev_withdraw is needed before
        // the resources go.
        EXPECT_FALSE(dev->registered);
        EXPECT_FALSE(minor_visible(0));
        EXPECT_EQ(refs(dev), 1u) << "a refused lookup leaves the count as it found it";
        release_gpu_resources();
    });
}

// The final release: the driver's release hook, then the managed resources
// newest first (those added meanwhile before the older ones), then the
// record.
TEST_F(DrmDevice, FinalReleaseRunsTheHookThenResourcesNewestFirst)
{
    // The hooks are plain function pointers, so their lambdas cannot capture; statics are how they
    // reach the device. The two ints serve as tags: their addresses tell A from C.
    static drm_dev* device;
    static int data_a, data_c;
    desc.release = [](drm_dev* dev) {
        hook_trace.push_back("release");
        // Adding an action must still work while the device is being released. It is then the
        // newest one, so it runs ahead of C.
        ASSERT_EQ(drm_managed_add_action(
                      dev, [](drm_dev*, void*) { hook_trace.push_back("added by the release hook"); }, nullptr, "H"),
                  0);
    };
    // The mask is DRM_DBG_CAT_MANAGED in place of run_core's default, because the REL lines
    // checked below come from the board.
    run_core(
        [&] {
            device = new_device();
            ASSERT_NE(device, nullptr);
            // Every action finds the record whole: it is freed after the last.
            auto note = [](drm_dev* dev, void* data) {
                EXPECT_EQ(dev, device);
                EXPECT_EQ(container_of(dev, &test_device::drm)->canary, test_canary);
                hook_trace.push_back(data == &data_a ? "A" : data == &data_c ? "C" : "?");
            };
            // Added before A, B and C, so it runs after them and checks that the enclosing
            // test_device is still intact. It notes nothing in hook_trace and shows up just by its
            // name on the board.
            ASSERT_EQ(drm_managed_add_action(
                          device,
                          [](drm_dev* dev, void* data) {
                              EXPECT_EQ(data, nullptr);
                              EXPECT_EQ(container_of(dev, &test_device::drm)->canary, test_canary);
                          },
                          nullptr, "canary-check"),
                      0);
            ASSERT_EQ(drm_managed_add_action(device, note, &data_a, "A"), 0);
            // B adds N from inside its own call. The release has to look for the newest entry
            // again after each action: N then runs next, ahead of A, which was added before B.
            ASSERT_EQ(drm_managed_add_action(
                          device,
                          [](drm_dev* dev, void* data) {
                              EXPECT_EQ(data, nullptr);
                              hook_trace.push_back("B");
                              ASSERT_EQ(drm_managed_add_action(
                                            dev, [](drm_dev*, void*) { hook_trace.push_back("added by B"); },
                                            nullptr, "N"),
                                        0);
                          },
                          nullptr, "B"),
                      0);
            ASSERT_EQ(drm_managed_add_action(device, note, &data_c, "C"), 0);
            ASSERT_EQ(drm_dev_publish(device, 0), 0);
            // Drops the lines of set-up and registration, so that released_names reads the release
            // alone.
            machine().debug_board().clear();
            release_gpu_resources();
        },
        DRM_DBG_CAT_MANAGED);

    EXPECT_EQ(hook_trace,
              (std::vector<std::string>{"release", "added by the release hook", "C", "B", "added by B", "A"}));
    // The six names after canary-check belong to resources that new_device had already added, so
    // they go last, the oldest at the very end. Publication adds none, or its entry would stand
    // between H and C.
    EXPECT_EQ(released_names(board()),
              (std::vector<std::string>{"H", "C", "B", "N", "A", "canary-check", "kmalloc", "drm_minor_alloc_release",
                                        "kmalloc", "drm_minor_alloc_release", "kmalloc", "drm_dev_init_release"}))
        << board();
    EXPECT_TRUE(board_has("] drmres release begin\n"));
    EXPECT_TRUE(board_has("] drmres release end\n"));
}

// ---------------------------------------------------------------------------
// Apertures.

namespace {

platform_device* new_platform_device(const char* name)
{
    auto* p = static_cast<platform_device*>(kzalloc(sizeof(platform_device), ALLOC_KERNEL));
    device_init_record(&p->dev);
    // drm_aperture_acquire_managed accepts a device whose parent is on this bus; the one on the
    // PCI bus at the end of the test gets -EINVAL and a warning.
    p->dev.bus = &platform_bus_type;
    // Runs when the last reference goes and frees the whole record, stepping back from the
    // embedded dev to its start. The creator gives up the first reference with device_put_ref.
    p->dev.release = [](zuv_device* d) { kfree(container_of(d, &platform_device::dev)); };
    EXPECT_EQ(device_name_set(&p->dev, "%s", name), 0);
    return p;
}

}  // namespace

TEST_F(DrmDevice, AperturesConflictOnlyWhenTheyOverlap)
{
    run_core([&] {
        platform_device* fw = new_platform_device("simple-framebuffer.0");
        drm_dev* owner = drm_dev_alloc_plain(&desc, &fw->dev);
        ASSERT_FALSE(IS_ERR(owner));

        ASSERT_EQ(drm_aperture_acquire_managed(owner, 0xc0000000, 0x100000), 0);
        // The range held so far is 0xc0000000 up to, not including, 0xc0100000. The first two
        // cases succeed and stay held beside it. The third ends at 0xc0101000, the fourth at
        // 0xc0001000, so both cross an edge of the first range.
        const struct {
            u32 base, size;
            int result;
        } cases[] = {
            {0xc0100000, 0x1000, 0},       // begins where the first ends
            {0xbff00000, 0x100000, 0},     // ends where the first begins
            {0xc00ff000, 0x2000, -EBUSY},  // straddles the first's end
            {0xbffff000, 0x2000, -EBUSY},  // straddles its start
            {0xc0040000, 0x10, -EBUSY},    // inside
        };
        for (const auto& c : cases)
            EXPECT_EQ(drm_aperture_acquire_managed(owner, c.base, c.size), c.result) << std::hex << c.base;

        // A range inside one of the GPU's memory BARs loses its owner when
        // the GPU takes over, and is free again.
        u32 bar = pci_resource_start(gpu(), 2);
        ASSERT_TRUE(pci_resource_flags(gpu(), 2) & ioresource_mem);
        ASSERT_EQ(drm_aperture_acquire_managed(owner, bar + 0x1000, 0x1000), 0);
        // The range from bar + 0x1000 to bar + 0x2000 is taken, so 16 bytes at bar + 0x1800
        // collide with it. After the eviction the same request succeeds.
        EXPECT_EQ(drm_aperture_acquire_managed(owner, bar + 0x1800, 0x10), -EBUSY);
        EXPECT_EQ(drm_aperture_evict_pci_bars(gpu()), 0);
        EXPECT_EQ(drm_aperture_acquire_managed(owner, bar + 0x1800, 0x10), 0);
        EXPECT_EQ(drm_aperture_acquire_managed(owner, 0xc0040000, 0x10), -EBUSY) << "other owners stay";

        drm_dev* on_pci = new_device();
        ASSERT_NE(on_pci, nullptr);
        EXPECT_EQ(drm_aperture_acquire_managed(on_pci, 0x1000, 0x1000), -EINVAL);
        EXPECT_TRUE(board_has("WARNING: at drm_aperture:242")) << board();
        EXPECT_TRUE(board_has("drm_WARN_ON(!((dev->dev)->bus == &platform_bus_type))")) << board();

        // The claimed ranges go first, then the device, whose reference from drm_dev_alloc_plain
        // is dropped by hand, and last its parent, because putting fw frees the record. The PCI
        // device goes with the GPU's managed resources.
        devres_release_all(&fw->dev);
        drm_device_unref(owner);
        device_put_ref(&fw->dev);
        release_gpu_resources();
    });
}
