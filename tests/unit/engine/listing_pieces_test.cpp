// How a listing reaches the send buffer: its entries are read, sorted and made into rows
// a bounded number of pieces per poll pass, and rows only while the queue is short. A
// connection without a socket never drains, so the buffer shows what each pass added.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/directory_listing.h"
#include "engine/engine.h"
#include "unit/engine/scratch_path.h"
#include "unit/engine/socketless_client.h"

namespace {

// Enough entries for several passes of reading and of sorting.
const size_t ENTRIES = 4000;
const size_t MAX_PASSES = 1000;

class ListingPieces : public ::testing::Test, protected DocumentRootClient {
protected:
    void SetUp() override
    {
        root = scratch_path("listing_pieces");
        std::filesystem::create_directories(root / "d");
        // Written in descending order, so that the directory's order is not the page's.
        for (size_t i = ENTRIES; i-- > 0;)
            std::ofstream(root / "d" / name(i)) << i;
        ASSERT_EQ(serve_root(), "");
    }
    void TearDown() override { leave_root(); }
    static std::string name(size_t i)
    {
        char text[16];
        snprintf(text, sizeof text, "f%05zu", i);
        return text;
    }
    DirectoryReply* reply() const
    {
        return hc()->endpoint_kind == ENDPOINT_DIRECTORY ? hc()->endpoint.directory : nullptr;
    }
    // Takes what is queued, as a socket with room would.
    std::string drain()
    {
        std::string taken = sent();
        conn->send_buf.length = 0;
        return taken;
    }

};

TEST_F(ListingPieces, EveryPassDoesABoundedShareAndTheQueueWaitsForRoom)
{
    feed("GET /d/ HTTP/1.1\r\n\r\n");
    ASSERT_NE(reply(), nullptr);

    // Reading: at most a pass's pieces of entries each pass, and the next pass wanted at once.
    size_t passes = 0;
    for (size_t read = 0; reply()->dir != nullptr && passes < MAX_PASSES; ++passes) {
        EXPECT_LE(reply()->entries.count - read, static_cast<size_t>(DIRECTORY_PIECES_PER_PASS));
        EXPECT_TRUE(conn->flags & CONN_AWAIT_ROOM);
        read = reply()->entries.count;
        poll();
    }
    EXPECT_GE(passes, ENTRIES / DIRECTORY_PIECES_PER_PASS);
    ASSERT_EQ(reply()->entries.count, ENTRIES);

    // Sorting takes passes of its own; the first row follows it.
    std::string page = drain();
    for (passes = 0; sent().find("<tr><td>") == std::string::npos && passes < MAX_PASSES; ++passes)
        poll();
    EXPECT_GE(passes, 2u);

    // Rows while the queue is short; a full queue waits for the socket's room.
    for (int i = 0; i < 3; ++i)
        poll();
    ASSERT_NE(reply(), nullptr);
    EXPECT_GT(sent().size(), DIRECTORY_QUEUE_LIMIT);
    EXPECT_LT(sent().size(), 2 * DIRECTORY_QUEUE_LIMIT);
    EXPECT_FALSE(conn->flags & CONN_AWAIT_ROOM);

    for (passes = 0; reply() != nullptr && passes < MAX_PASSES; ++passes) {
        page += drain();
        poll();
    }
    page += drain();
    ASSERT_EQ(reply(), nullptr);
    size_t at = 0;
    for (size_t i = 0; i < ENTRIES; ++i) {
        at = page.find("<a href=\"" + name(i) + "\">", at);
        ASSERT_NE(at, std::string::npos) << name(i);
    }
    EXPECT_EQ(page.substr(page.size() - 5), "0\r\n\r\n");
}

}  // namespace
