// The wrapper the linker puts in front of the runtime's dma_sg_table_map
// in the GEM test program (the --wrap option in tests/CMakeLists.txt names
// the same symbol).
#include "dma_map_refusals.h"

#include <vantu/dma-mapping.h>
#include <vantu/errno.h>

#include <gtest/gtest.h>

#define DMA_TABLE_MAP_SYMBOL "_ZN4vmod16dma_sg_table_mapEPNS_10zuv_deviceEPNS_13sg_list_tableENS_18dma_data_directionEj"

int real_dma_table_map(vmod::zuv_device* dev, vmod::sg_list_table* table, vmod::dma_data_direction dir,
                       vmod::u32 attrs) __asm__("__real_" DMA_TABLE_MAP_SYMBOL);
int wrapped_dma_table_map(vmod::zuv_device* dev, vmod::sg_list_table* table, vmod::dma_data_direction dir,
                          vmod::u32 attrs) __asm__("__wrap_" DMA_TABLE_MAP_SYMBOL);

namespace gem_test {

dma_table_maps dma_maps;

}  // namespace gem_test

int wrapped_dma_table_map(vmod::zuv_device* dev, vmod::sg_list_table* table, vmod::dma_data_direction dir,
                          vmod::u32 attrs)
{
    gem_test::dma_maps.calls++;
    if (gem_test::dma_maps.refusals) {
        gem_test::dma_maps.refusals--;
        return -ENOMEM;
    }
    return real_dma_table_map(dev, table, dir, attrs);
}

namespace {

// A refusal a test left unused must not reach the next test.
class dma_map_reset : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { gem_test::dma_maps = {}; }
};

const bool dma_map_reset_installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new dma_map_reset);
    return true;
}();

}  // namespace
