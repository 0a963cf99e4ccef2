// Byte buffers and the queueing rule built on them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "engine/socket_layer.h"

namespace {

// Builds a string of exactly `length` bytes, so embedded zero bytes count; a fresh buffer's null
// `data` is swapped for an empty literal so that no null pointer reaches std::string.
std::string contents(const IoBuffer& b) { return std::string(b.data ? b.data : "", b.length); }

// One operation of a table case; after every step, append or consume, the whole contents and the
// exact capacity are checked.
struct BufferStep {
    bool append;          // append `bytes`, or consume `count`
    const char* bytes;
    size_t count;
    size_t expect_result;  // appends only
    const char* expect_contents;
    // Checked exactly, so the cases pin the growth rule: appending "de" to "abc" of capacity 3
    // gives capacity 5, the sum of the lengths, with no extra room.
    size_t expect_capacity;
};

struct BufferCase {
    const char* name;
    std::vector<BufferStep> steps;
};

class BufferTable : public ::testing::TestWithParam<BufferCase> {};

TEST_P(BufferTable, AppendAndConsume)
{
    IoBuffer b = {nullptr, 0, 0};
    for (const BufferStep& s : GetParam().steps) {
        if (s.append) {
            EXPECT_EQ(buffer_append(&b, s.bytes, s.count), s.expect_result);
        } else {
            buffer_consume(&b, s.count);
        }
        EXPECT_EQ(contents(b), s.expect_contents);
        EXPECT_EQ(b.capacity, s.expect_capacity);
    }
    // The table's cases leave the block with the test, which releases it here; cases that never
    // allocated pass null.
    std::free(b.data);
}

// In AppendAfterConsumeReusesRoom, "abcd" fills 4 bytes and consuming 2 moves "cd" to the front,
// so "ef" fits and capacity stays 4; in ConsumeTooMuchChangesNothing, consuming 4 of 3 bytes is
// not clamped but ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferTable,
    ::testing::Values(
        BufferCase{"EmptyAppendAllocatesNothing", {{true, "", 0, 0, "", 0}}},
        BufferCase{"FirstAppendIsExact", {{true, "abc", 3, 3, "abc", 3}}},
        BufferCase{"GrowsToExactSize", {{true, "abc", 3, 3, "abc", 3}, {true, "de", 2, 2, "abcde", 5}}},
        BufferCase{"ConsumeMovesRestDown", {{true, "abcde", 5, 5, "abcde", 5}, {false, nullptr, 2, 0, "cde", 5}}},
        BufferCase{"ConsumeAllKeepsBlock", {{true, "abc", 3, 3, "abc", 3}, {false, nullptr, 3, 0, "", 3}}},
        BufferCase{"ConsumeTooMuchChangesNothing", {{true, "abc", 3, 3, "abc", 3}, {false, nullptr, 4, 0, "abc", 3}}},
        BufferCase{"ConsumeZeroChangesNothing", {{true, "abc", 3, 3, "abc", 3}, {false, nullptr, 0, 0, "abc", 3}}},
        BufferCase{"AppendAfterConsumeReusesRoom",
                   {{true, "abcd", 4, 4, "abcd", 4}, {false, nullptr, 2, 0, "cd", 4}, {true, "ef", 2, 2, "cdef", 4}}}),
    [](const ::testing::TestParamInfo<BufferCase>& info) { return std::string(info.param.name); });

TEST(IoBuffer, AppendThatWouldWrapTheLengthIsRefused)
{
    // A 4-byte stack array stands behind a length that claims far more; the append must neither
    // write into it nor reallocate it.
    char held[4] = {'a', 'b', 'c', 'd'};
    // A length near the top of size_t: a wrapped sum would pass a plain fits-test.
    IoBuffer b = {held, SIZE_MAX - 2, SIZE_MAX - 2};
    EXPECT_EQ(buffer_append(&b, "xyz", 3), 0u);
    EXPECT_EQ(b.length, SIZE_MAX - 2);
    // The same pointer shows the append left the block alone and never tried to grow or free the
    // stack array.
    EXPECT_EQ(b.data, held);
}

struct ShrinkRow {
    const char* name;
    size_t appended;
    size_t consumed;
    size_t keep;
    size_t expect_capacity;
};

// The rows give the rule: a block larger than `keep` whose remaining bytes number at most `keep`
// is cut to their length, or freed at zero. With 100 appended and 95 consumed, 5 ≤ 10 remain, so
// capacity becomes 5; with 89 consumed, 11 remain and capacity stays 100; a block of exactly 10 is
// kept even when empty.
TEST(IoBuffer, ShrinkGivesBackOnlyALargeBlockThatHoldsLittle)
{
    const ShrinkRow rows[] = {
        {"empty_large_block_freed", 100, 100, 10, 0},
        {"little_left_cut_to_its_length", 100, 95, 10, 5},
        {"exactly_keep_left_cut", 100, 90, 10, 10},
        {"more_than_keep_left_stays", 100, 89, 10, 100},
        {"block_of_keep_size_stays", 10, 10, 10, 10},
        {"new_buffer_stays_empty", 0, 0, 10, 0},
    };
    for (const ShrinkRow& row : rows) {
        IoBuffer b = {nullptr, 0, 0};
        std::string all(row.appended, 'x');
        for (size_t i = 0; i < row.appended; i++)
            all[i] = static_cast<char>('a' + i % 26);
        buffer_append(&b, all.data(), all.size());
        buffer_consume(&b, row.consumed);
        buffer_shrink(&b, row.keep);
        EXPECT_EQ(b.capacity, row.expect_capacity) << row.name;
        EXPECT_EQ(contents(b), all.substr(row.consumed)) << row.name;
        // A capacity of zero must come with a null pointer, so a freed block is never left
        // dangling.
        EXPECT_EQ(b.data == nullptr, row.expect_capacity == 0) << row.name;
        std::free(b.data);
    }
}

TEST(IoBuffer, RandomOperationsMatchAStringModel)
{
    // A fixed seed makes every failing step reproducible.
    std::mt19937 rng(12345);
    IoBuffer b = {nullptr, 0, 0};
    std::string model;
    std::string source(5000, '\0');
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<char>(rng());
    for (int step = 0; step < 5000; ++step) {
        size_t n = rng() % 700;
        if (rng() % 2) {
            // With n below 700 and `from` below 5000 - n, the copied range always stays inside
            // `source`.
            size_t from = rng() % (source.size() - n);
            EXPECT_EQ(buffer_append(&b, source.data() + from, n), n);
            model.append(source, from, n);
        } else {
            buffer_consume(&b, n);
            // The model mirrors the rule that consuming more than is held changes nothing.
            if (n <= model.size())
                model.erase(0, n);
        }
        ASSERT_EQ(contents(b), model) << "step " << step;
        ASSERT_GE(b.capacity, b.length);
    }
    std::free(b.data);
}

TEST(QueueBytes, AppendsToSendBufferOfAStreamRecord)
{
    NetConnection conn{};
    queue_bytes(&conn, "hello", 5);
    queue_bytes(&conn, " world", 6);
    EXPECT_EQ(contents(conn.send_buf), "hello world");
    // A successful queue leaves the close flag clear.
    EXPECT_EQ(conn.flags & CONN_CLOSE_NOW, 0u);
    std::free(conn.send_buf.data);
}

TEST(QueueBytes, RefusedAppendClosesTheConnectionRatherThanLeaveAHole)
{
    char held[4] = {'a', 'b', 'c', 'd'};
    NetConnection conn{};
    // A near-maximal length makes the append inside queue_bytes fail; the record must then be
    // marked to close, since dropping the bytes would corrupt the stream.
    conn.send_buf = {held, SIZE_MAX - 2, SIZE_MAX - 2};
    queue_bytes(&conn, "xyz", 3);
    EXPECT_NE(conn.flags & CONN_CLOSE_NOW, 0u);
    EXPECT_EQ(conn.send_buf.length, SIZE_MAX - 2);
}

TEST(ForwardBuffer, MovesEverythingOnceAndKeepsTheSourceBlock)
{
    NetConnection source{};
    NetConnection target{};
    // Forwarding an empty receive buffer allocates nothing on the target.
    forward_buffer(&source, &target);
    EXPECT_EQ(target.send_buf.length, 0u);
    EXPECT_EQ(target.send_buf.data, nullptr);

    buffer_append(&source.recv_buf, "payload", 7);
    forward_buffer(&source, &target);
    EXPECT_EQ(contents(target.send_buf), "payload");
    // The source is emptied but keeps its 7-byte block for later reads.
    EXPECT_EQ(source.recv_buf.length, 0u);
    EXPECT_EQ(source.recv_buf.capacity, 7u);
    // A second forward adds nothing, so each byte moves only once.
    forward_buffer(&source, &target);
    EXPECT_EQ(contents(target.send_buf), "payload");
    std::free(source.recv_buf.data);
    std::free(target.send_buf.data);
}

}  // namespace
