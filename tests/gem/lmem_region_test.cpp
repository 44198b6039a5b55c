// The local-memory region: no platform of the device table has one, on
// either path.
#include "gem_support.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_region_lmem.h"
#include "drivers/gpu/drm/vyra/vyra_pci_ids.h"

#include <set>

using namespace vmod;
using namespace gem_test;

namespace {

using LmemRegion = GemTest;

}  // namespace

// Writes each distinct info record of the PCI id table over the device's own and runs both
// local-memory setups and the probe on it. The setups have to return -ENODEV while the probe
// returns 0 and leaves the slot null, so a platform without the region still probes successfully.
TEST_F(LmemRegion, NoPlatformOfTheDeviceTableHasLocalMemory)
{
    run_gem([&](gem_device& g) {
        vyra_device* dev = g.dev.get();
        vyra_gt* gt = to_gt(dev);
        // A copy, because the loop overwrites dev->__info in place and the last check needs the
        // machine's own record again.
        const device_info_record kept = dev->__info;
        std::set<uptr> seen;
        for (usize i = 0; i < vyra_pci_id_count; i++) {
            // Ids may share a record; a failed insert means its address was already tried, so the
            // trace names the first id using it.
            if (!seen.insert(vyra_pci_id_table[i].driver_data).second)
                continue;
            const auto* info = reinterpret_cast<const device_info_record*>(vyra_pci_id_table[i].driver_data);
            SCOPED_TRACE(testing::Message() << "device 0x" << std::hex << vyra_pci_id_table[i].device);
            dev->__info = *info;
            EXPECT_EQ(intel_gt_lmem_region_setup(gt), ERR_PTR<gpu_memory_region>(-ENODEV));
            EXPECT_EQ(intel_gt_fake_lmem_setup(gt), ERR_PTR<gpu_memory_region>(-ENODEV));
            EXPECT_EQ(intel_gt_probe_local_memory(gt), 0);
            EXPECT_EQ(dev->mm.regions[INTEL_REGION_LMEM], nullptr);
        }
        // The emulation needs the local-memory bit as well as a start.
        dev->__info = kept;
        dev->params.fake_lmem_start = 0x10000000;
        EXPECT_EQ(intel_gt_fake_lmem_setup(gt), ERR_PTR<gpu_memory_region>(-ENODEV));
        dev->params.fake_lmem_start = 0;
    });
}
