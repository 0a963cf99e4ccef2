// How a file reply's body reaches the send buffer through the dispatcher: the first
// piece together with the head, in the read that brought the request, then one piece per
// poll event while the queue is short. A connection without a socket keeps everything
// queued, so the buffer shows exactly what each step added.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/engine.h"
#include "engine/file_reply.h"
#include "unit/engine/socketless_client.h"

namespace {

struct PieceRow {
    const char* name;
    size_t file_size;
    size_t body_after_request;  // body bytes queued by the read that brought the request
    size_t body_after_poll;     // and after one poll event more
    bool finished_after_request;
};

class FilePieces : public ::testing::TestWithParam<PieceRow>, protected DocumentRootClient {
protected:
    void SetUp() override
    {
        // A fresh directory per test: test processes run in parallel, and an address of
        // this process is no name that another process cannot also have.
        std::string pattern = (std::filesystem::path(::testing::TempDir()) / "file_pieces_XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        root = pattern;
        ASSERT_EQ(serve_root(), "");
    }
    void TearDown() override { leave_root(); }
    void write_file(const char* name, const std::string& bytes)
    {
        std::ofstream out(root / name, std::ios::binary);
        out << bytes;
    }
    // The body bytes queued so far: what follows the head.
    std::string body() const
    {
        std::string all = sent();
        size_t end = all.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : all.substr(end + 4);
    }

};

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i * 7 % 26);
    return s;
}

TEST_P(FilePieces, FirstPieceJoinsTheHead)
{
    const PieceRow& row = GetParam();
    std::string content = pattern(row.file_size);
    write_file("f.bin", content);
    feed("GET /f.bin HTTP/1.1\r\n\r\n");
    ASSERT_EQ(sent().compare(0, 15, "HTTP/1.1 200 OK"), 0) << sent();
    EXPECT_EQ(body(), content.substr(0, row.body_after_request));
    EXPECT_EQ(hc()->endpoint_kind == ENDPOINT_NONE, row.finished_after_request);
    poll();
    EXPECT_EQ(body(), content.substr(0, row.body_after_poll));
    EXPECT_FALSE(conn->flags & (CONN_CLOSE_NOW | CONN_CLOSE_WHEN_SENT)) << "kept alive";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FilePieces,
    ::testing::Values(PieceRow{"Empty", 0, 0, 0, true},
                      PieceRow{"OneKiB", 1024, 1024, 1024, true},
                      PieceRow{"OnePieceLessOne", FILE_PIECE_SIZE - 1, FILE_PIECE_SIZE - 1, FILE_PIECE_SIZE - 1, true},
                      PieceRow{"OnePiece", FILE_PIECE_SIZE, FILE_PIECE_SIZE, FILE_PIECE_SIZE, true},
                      PieceRow{"OnePiecePlusOne", FILE_PIECE_SIZE + 1, FILE_PIECE_SIZE, FILE_PIECE_SIZE + 1, false},
                      // The queue limit stops a third piece until the socket drains.
                      PieceRow{"Large", 4 * FILE_PIECE_SIZE, FILE_PIECE_SIZE, 2 * FILE_PIECE_SIZE, false}),
    [](const ::testing::TestParamInfo<PieceRow>& info) { return std::string(info.param.name); });

TEST_F(FilePieces, HeadRequestQueuesNoBody)
{
    write_file("f.bin", pattern(1024));
    feed("HEAD /f.bin HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body(), "");
    EXPECT_EQ(hc()->endpoint_kind, ENDPOINT_NONE);
}

TEST_F(FilePieces, PipelinedRequestsEachGetTheirWholeReplyInOrder)
{
    write_file("a.bin", pattern(100));
    write_file("b.bin", pattern(200));
    feed("GET /a.bin HTTP/1.1\r\n\r\nGET /b.bin HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 3; ++i)
        poll();
    std::string all = sent();
    size_t first = all.find("Content-Length: 100\r\n");
    size_t second = all.find("Content-Length: 200\r\n");
    ASSERT_NE(first, std::string::npos) << all;
    ASSERT_NE(second, std::string::npos) << all;
    EXPECT_LT(first, second);
    std::string head_end = "\r\n\r\n";
    size_t body_a = all.find(head_end, first) + 4;
    EXPECT_EQ(all.substr(body_a, 100), pattern(100));
    size_t body_b = all.find(head_end, second) + 4;
    EXPECT_EQ(all.substr(body_b), pattern(200));
}

}  // namespace
