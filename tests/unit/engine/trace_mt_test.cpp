// Trace entries written by two threads at once stay whole.
#include <gtest/gtest.h>

#include "unit/engine/scratch_path.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "engine/socket_layer.h"

namespace {

const int ENTRIES_PER_THREAD = 200;

// Each thread traces the same buffer of RECV_PIECE_SIZE copies of its own fill byte,
// ENTRIES_PER_THREAD times, to one file.
void write_entries(const std::string& path, char fill)
{
    NetConnection conn{};
    conn.socket = NO_SOCKET;
    std::string bytes(RECV_PIECE_SIZE, fill);
    buffer_append(&conn.recv_buf, bytes.data(), bytes.size());
    for (int i = 0; i < ENTRIES_PER_THREAD; ++i)
        trace_connection(&conn, path.c_str(), RECV_PIECE_SIZE, NET_RECV);
    std::free(conn.recv_buf.data);
}

TEST(TraceFileThreads, EntriesOfTwoThreadsDoNotInterleave)
{
    std::string path = scratch_path("trace_mt_test.txt").string();
    // Starting without the file means only this run's entries are counted.
    std::filesystem::remove(path);
    std::thread a(write_entries, path, 'a');
    std::thread b(write_entries, path, 'b');
    a.join();
    b.join();

    std::ifstream in(path);
    std::string line;
    int entries = 0;
    while (std::getline(in, line)) {
        ASSERT_NE(line.find(" <- 0.0.0.0:0 2048"), std::string::npos) << line;
        // 2048 bytes: 128 dump lines of one byte value, then the blank line.
        char fill = 0;
        for (int i = 0; i < RECV_PIECE_SIZE / 16; ++i) {
            ASSERT_TRUE(std::getline(in, line));
            // Each dump line is 71 characters, the 16 bytes shown as text from column 55; every
            // line must carry the fill of the entry's first line, so bytes of both threads mixed
            // in one entry fail.
            ASSERT_EQ(line.size(), 71u) << line;
            char c = line.back();
            if (i == 0)
                fill = c;
            ASSERT_EQ(line.substr(55), std::string(16, fill));
        }
        ASSERT_TRUE(std::getline(in, line));
        ASSERT_EQ(line, "");
        ++entries;
    }
    // Every entry of both threads must be found whole.
    EXPECT_EQ(entries, 2 * ENTRIES_PER_THREAD);
    std::filesystem::remove(path);
}

}  // namespace
