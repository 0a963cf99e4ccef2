// The trace file's dump format and its entries for a real connection.
#include <gtest/gtest.h>

#include "unit/engine/scratch_path.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/socket_layer.h"
#include "platform/net_socket.h"

namespace {

// Whether text has the shape given: in the shape, '#' stands for a run of digits and
// '~' for a run of characters other than white space; every other character is itself.
bool matches_shape(const std::string& text, const std::string& shape)
{
    // t is the read position in text; each shape character must consume at least one text
    // character. For example, shape "#:#" against "12:345" goes like this: '#' takes "12", ':'
    // matches, '#' takes "345", and t ends at 6, the full size.
    size_t t = 0;
    for (char c : shape) {
        size_t start = t;
        if (c == '#') {
            while (t < text.size() && text[t] >= '0' && text[t] <= '9')
                ++t;
        } else if (c == '~') {
            while (t < text.size() && !std::isspace(static_cast<unsigned char>(text[t])))
                ++t;
        } else if (t < text.size() && text[t] == c) {
            ++t;
        } else {
            return false;
        }
        // A '#' or '~' that took nothing fails here, so each stands for one or more characters,
        // never zero.
        if (t == start)
            return false;
    }
    // Text left over after the shape is used up is a mismatch, not a prefix match.
    return t == text.size();
}

std::string dump(const std::string& bytes)
{
    // Five characters per input byte plus 100 leaves room for the whole dump in these tests; a
    // smaller buffer would cut it, as SmallOutputIsCutAndTerminated shows.
    std::vector<char> out(5 * bytes.size() + 100);
    int n = hexdump_format(bytes.data(), static_cast<int>(bytes.size()), out.data(),
                           static_cast<int>(out.size()));
    // The returned count must equal the length up to the terminator, so the count never includes
    // the NUL.
    EXPECT_EQ(static_cast<size_t>(n), std::string(out.data()).size());
    return std::string(out.data(), static_cast<size_t>(n));
}

std::string alphabet(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('a' + i % 26);
    return s;
}

TEST(HexdumpFormat, GoldenCases)
{
    EXPECT_EQ(dump(""), "  \n\n");
    // The hex column is padded to the width of a full 16-byte line, 47 characters: 7 bytes take
    // 20, plus 27 spaces. CR and LF print as '.'.
    EXPECT_EQ(dump("GET /\r\n"),
              "0000  47 45 54 20 2f 0d 0a" + std::string(27, ' ') + "  GET /..\n\n");
    EXPECT_EQ(dump(alphabet(16)),
              "0000  61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70  abcdefghijklmnop\n\n");
    // The 17th byte starts a new line at hex offset 0010; its one pair takes 2 characters, plus 45
    // spaces, making 47.
    EXPECT_EQ(dump(alphabet(17)),
              "0000  61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70  abcdefghijklmnop\n"
              "0010  71" + std::string(45, ' ') + "  q\n\n");
    // Bytes below 0x20, 0x7f and 0xff print as '.', while 0x7e prints as itself; 5 pairs take 14
    // characters, plus 33 spaces.
    EXPECT_EQ(dump(std::string("\x00\x1f\x7e\x7f\xff", 5)),
              "0000  00 1f 7e 7f ff" + std::string(33, ' ') + "  ..~..\n\n");
}

TEST(HexdumpFormat, OffsetsPastFourDigitsWiden)
{
    // With 0x10001 bytes, the last line starts at offset 0x10000 and holds one byte; its offset is
    // printed with five digits.
    std::string bytes(0x10001, 'A');
    std::string out = dump(bytes);
    EXPECT_NE(out.find("\nfff0  41"), std::string::npos);
    EXPECT_NE(out.find("\n10000  41" + std::string(45, ' ') + "  A\n\n"), std::string::npos);
}

TEST(HexdumpFormat, SmallOutputIsCutAndTerminated)
{
    char out[10];
    std::memset(out, '#', sizeof out);
    // With 10 bytes of room the formatter writes 9 characters and a terminator, and returns the
    // count actually written.
    int n = hexdump_format("GET /\r\n", 7, out, sizeof out);
    EXPECT_EQ(n, 9);
    EXPECT_STREQ(out, "0000  47 ");
    // A zero-size output gets nothing written and returns 0.
    EXPECT_EQ(hexdump_format("x", 1, out, 0), 0);
}

// The callback receives no test pointer, because nullptr is passed as user data, so it records
// through this global.
std::vector<NetEvent>* seen;

void recording(NetConnection*, int event, void*) { seen->push_back(static_cast<NetEvent>(event)); }

TEST(TraceFile, EntriesOfAConnectionLife)
{
    std::string path = scratch_path("trace_test.txt").string();
    std::filesystem::remove(path);
    std::vector<NetEvent> events;
    seen = &events;
    SocketManager m;
    init_socket_manager(&m, nullptr);
    m.hexdump_file = path.c_str();
    // Port 0 leaves the choice to the system; the real port is read back from listener->address
    // below.
    NetConnection* listener = bind_listener(&m, "127.0.0.1:0", recording, nullptr);
    ASSERT_NE(listener, nullptr);

    int client = net_socket(NET_STREAM, 0);
    ASSERT_EQ(net_connect(client, &listener->address), 0);
    ASSERT_EQ(net_send(client, "GET /\r\n", 7), 7);
    net_close(client);
    // Polls in 100 ms passes, at most 50 of them, until the close event has been seen.
    for (int pass = 0; pass < 50 && (events.empty() || events.back() != NET_CLOSE); ++pass)
        poll_loop(&m, 100);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), NET_CLOSE);

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string port = std::to_string(port_from_network(listener->address.port));
    // Each entry starts with a number and a non-space token that vary from run to run; the peer's
    // port is matched by '#'. Only the 7-byte receive is followed by a dump.
    std::string head = "# ~ ";
    std::string expected =
        head + "127.0.0.1:" + port + " <A 127.0.0.1:# 0\n" +
        head + "127.0.0.1:" + port + " <- 127.0.0.1:# 7\n" +
        "0000  47 45 54 20 2f 0d 0a" + std::string(27, ' ') + "  GET /..\n\n" +
        head + "127.0.0.1:" + port + " XX ~ 0\n";
    EXPECT_TRUE(matches_shape(text.str(), expected)) << text.str();

    unlink_connection(listener);
    destroy_connection(listener);
    // Closes both ends of the manager's control pair, which the test opened through
    // init_socket_manager.
    net_close(m.control[0]);
    net_close(m.control[1]);
    std::filesystem::remove(path);
}

TEST(TraceFile, UnopenablePathIsSkipped)
{
    NetConnection conn{};
    conn.socket = NO_SOCKET;
    // Passes if the call returns without crashing when the file cannot be opened.
    trace_connection(&conn, "/nonexistent-directory/trace.txt", 0, NET_CLOSE);
}

}  // namespace
