// The start-up area's services with fixed results, and the bounded read
// from a buffer at a position.
#include <gtest/gtest.h>

#include <vantu/errno.h>
#include <vantu/runtime.h>

#include <cstring>
#include <string>

using namespace vmod;

TEST(FixedResults, QueriesAnswerWhatTheirCallersRelyOn)
{
    // A plain int serves as the node, so the answers cannot depend on any node fields.
    int node = 0;
    EXPECT_EQ(fwnode_parent_count_stub(&node), 0u);
    EXPECT_EQ(fwnode_nth_parent_stub(&node, 1), nullptr);
    EXPECT_STREQ(fwnode_name_stub(&node), "");
    EXPECT_STREQ(fwnode_name_prefix_stub(&node), "");
    fwnode_release_nop(&node);

    char buf[16] = "untouched";
    char* path = file_path_name_stub(nullptr, buf, sizeof buf);
    // The error travels inside the returned pointer, so a null check would miss it.
    ASSERT_TRUE(IS_ERR(path));
    EXPECT_EQ(PTR_ERR(path), -ENAMETOOLONG);
    path = dentry_name_stub(nullptr, buf, sizeof buf);
    ASSERT_TRUE(IS_ERR(path));
    EXPECT_EQ(PTR_ERR(path), -ENAMETOOLONG);

    EXPECT_EQ(task_cmdline_read_stub(nullptr, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "untouched");

    // Starts with a stale value to show that the lookup writes null when it finds no option.
    const char* option = "stale";
    EXPECT_EQ(video_option_lookup("DP-1", &option), 0);
    EXPECT_EQ(option, nullptr);
}

TEST(FixedResults, BufferReadStaysInsideWhatIsAvailable)
{
    const char source[] = "0123456789abcdefghij";  // 20 bytes are offered below
    struct read_case {
        s64 position;
        usize count;
        usize available;
        s64 result;
        s64 position_after;
        const char* copied;
    };
    // The copy is the smaller of the count and what is left after the position. In the first row
    // 12 - 10 leaves 2 of the 8 bytes, and the position moves to 12. At or past the end the result
    // is 0, and a negative position gives -EINVAL; both leave the position as it was.
    const read_case cases[] = {
        {10, 8, 12, 2, 12, "ab"},
        {0, 4, 20, 4, 4, "0123"},
        {16, 4, 20, 4, 20, "ghij"},
        {0, 0, 20, 0, 0, ""},
        {12, 8, 12, 0, 12, ""},
        {50, 8, 12, 0, 50, ""},
        {-1, 8, 12, -EINVAL, -1, ""},
        {INT64_MIN, 8, 12, -EINVAL, INT64_MIN, ""},
    };
    for (const auto& c : cases) {
        char out[32];
        // The fill character does not occur in the source, so the first byte after the copied ones
        // reveals a write too far.
        std::memset(out, '#', sizeof out);
        s64 pos = c.position;
        s64 r = buffer_read_at_pos(out, c.count, &pos, source, c.available);
        EXPECT_EQ(r, c.result) << "position " << c.position << " count " << c.count;
        EXPECT_EQ(pos, c.position_after) << "position " << c.position;
        size_t n = std::strlen(c.copied);
        EXPECT_EQ(std::string(out, n), c.copied);
        EXPECT_EQ(out[n], '#') << "nothing past the count copied";
    }
}
