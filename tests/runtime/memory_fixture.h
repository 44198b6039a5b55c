// A machine whose test bodies run after the memory start-up: the page
// records and the page tree's nodes.
#pragma once

#include "support/sim_test.h"

#include <vantu/mm.h>
#include <vantu/radix-tree.h>

#include <functional>

class MemoryTest : public SimTest {
protected:
    void run_mm(const std::function<void()>& body)
    {
        run([&] {
            ASSERT_EQ(vmod::zuv_mm_init(), 0);
            vmod::radix_tree_setup();
            body();
        });
    }
};
