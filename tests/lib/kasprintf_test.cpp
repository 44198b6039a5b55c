// Allocated printing.
#include "support/sim_test.h"

#include <vantu/kasprintf.h>
#include <vantu/slab.h>

#include <string>

using namespace vmod;

using AllocatedPrinting = SimTest;

TEST_F(AllocatedPrinting, TheBlockHoldsExactlyTheText)
{
    struct {
        const char* expected;
        char* (*print)();
    } cases[] = {
        {"gt-3", [] { return alloc_printf(ALLOC_KERNEL, "%s-%d", "gt", 3); }},
        {"", [] { return alloc_printf(ALLOC_KERNEL, "%s", ""); }},
        {"card0", [] { return alloc_printf(ALLOC_KERNEL, "card%u", 0u); }},
    };
    run([&] {
        for (const auto& c : cases) {
            char* text = c.print();
            ASSERT_NE(text, nullptr) << c.expected;
            EXPECT_STREQ(text, c.expected);
            kfree(text);
        }
        // The result is 5002 characters long plus its terminator, so the block has to be sized
        // from the formatted text, here with the argument's length included.
        std::string long_text(5000, 'x');
        char* text = alloc_printf(ALLOC_KERNEL, "<%s>", long_text.c_str());
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), "<" + long_text + ">");
        kfree(text);
        // Read after every block has been freed, so a message left by a bad allocation or free
        // would fail the test too.
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}

TEST_F(AllocatedPrinting, NoMemoryGivesNull)
{
    run([&] {
        kfree(kmalloc(16, ALLOC_KERNEL));  // the allocator's own tables
        // Both host allocation calls fail, so the outcome does not depend on which of them the
        // request would reach.
        machine().fail_calls("AllocPages");
        machine().fail_calls("KernelAlloc");
        // The width pads the single digit with 4999 spaces, so the block would need 5001 bytes
        // with the terminator.
        EXPECT_EQ(alloc_printf(ALLOC_KERNEL, "%5000d", 1), nullptr);
    });
}
