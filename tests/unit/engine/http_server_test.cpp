/*
 * Checks the HTTP server object: option defaults, option lookup by name, setting and unsetting
 * values, refusal of bad values, and listening_port. That option opens listeners and rewrites its
 * stored value to the addresses actually bound. Servers come from make_server and are never freed,
 * so tests open real sockets on port 0 and read the chosen port back. apply_option returns nullptr
 * on success and an error text otherwise.
 */
#include "engine/http_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

// Stands in for the connection dispatcher when the library does not provide it.
__attribute__((weak)) void http_event_dispatch(NetConnection*, int, void*) {}

namespace {

// Servers live until the process ends, as in the program itself; keeping them
// reachable here tells the leak checker so.
std::vector<HttpServer*>& all_servers = *new std::vector<HttpServer*>;

HttpServer* make_server(void* server_data)
{
    // Each server is kept in all_servers.
    HttpServer* server = new_http_server(server_data, nullptr);
    all_servers.push_back(server);
    return server;
}

std::vector<NetConnection*> listeners_of(HttpServer* server)
{
    std::vector<NetConnection*> found;
    // Walks the connection list through next and keeps only the entries flagged CONN_LISTENING.
    for (NetConnection* c = server->manager.connections; c != nullptr; c = c->next)
        if (c->flags & CONN_LISTENING)
            found.push_back(c);
    return found;
}

std::string option(HttpServer* server, int index)
{
    const char* v = server->options[index];
    // An unset option reads as "<unset>", so std::string comparisons never meet a null pointer.
    return v == nullptr ? "<unset>" : v;
}

// The port the system chose for the newest listener.
int newest_port(HttpServer* server)
{
    char text[16];
    // The head of the list is the newest listener, as the reversed order in the later tests shows.
    // With TEXT_PORT alone the text is just the port number.
    socket_address_text(listeners_of(server).front()->socket, text, sizeof text, TEXT_PORT);
    return atoi(text);
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // marker's address becomes the server data, which FreshServerDefaults checks is kept as
        // given.
        server = make_server(&marker);
        ASSERT_NE(nullptr, server);
    }
    // Servers are never freed by design; the listeners stay open until the test ends.
    int marker = 0;
    HttpServer* server = nullptr;
};

TEST_F(ServerTest, FreshServerDefaults)
{
    EXPECT_EQ(&marker, server->manager.server_data);
    EXPECT_EQ(nullptr, server->handler);
    // Every option starts at its table default. The table ends with an entry whose name is null.
    for (int i = 0; i < NUM_OPTIONS; i++) {
        const char* def = option_table[i].default_value;
        EXPECT_EQ(def ? def : "<unset>", option(server, i)) << option_table[i].name;
    }
    EXPECT_EQ("yes", option(server, OPTION_ENABLE_DIRECTORY_LISTING));
    EXPECT_EQ("**.cgi$|**.pl$|**.php$", option(server, OPTION_CGI_PATTERN));
    EXPECT_EQ("**.shtml$|**.shtm$", option(server, OPTION_SSI_PATTERN));
    EXPECT_EQ("index.html,index.htm,index.shtml,index.cgi,index.php", option(server, OPTION_INDEX_FILES));
    EXPECT_NE("<unset>", option(server, OPTION_AUTH_DOMAIN));
    EXPECT_EQ(nullptr, option_table[NUM_OPTIONS].name);
}

TEST_F(ServerTest, OptionIndexIsExact)
{
    EXPECT_EQ(0, option_index("access_control_list"));
    // Indices follow option_table order, so 15 and 17 change whenever entries are added or moved.
    EXPECT_EQ(15, option_index("listening_port"));
    EXPECT_EQ(17, option_index("url_rewrites"));
    EXPECT_EQ(-1, option_index("Listening_port"));
    EXPECT_EQ(-1, option_index("listening_por"));
    EXPECT_EQ(-1, option_index(""));
}

TEST_F(ServerTest, SetUnsetAndUnknown)
{
    EXPECT_STREQ("No such option", apply_option(server, "no_such", "x"));
    EXPECT_EQ(nullptr, apply_option(server, "document_root", "/srv/www"));
    EXPECT_EQ("/srv/www", option(server, OPTION_DOCUMENT_ROOT));
    char* stored = server->options[OPTION_DOCUMENT_ROOT];
    EXPECT_EQ(nullptr, apply_option(server, "document_root", "/srv/www"));
    // Setting the same value again leaves the stored pointer unchanged.
    EXPECT_EQ(stored, server->options[OPTION_DOCUMENT_ROOT]);
    // An empty or null value unsets the option, even one that has a default.
    EXPECT_EQ(nullptr, apply_option(server, "document_root", ""));
    EXPECT_EQ("<unset>", option(server, OPTION_DOCUMENT_ROOT));
    EXPECT_EQ(nullptr, apply_option(server, "document_root", nullptr));
    EXPECT_EQ(nullptr, apply_option(server, "enable_directory_listing", nullptr));
    EXPECT_EQ("<unset>", option(server, OPTION_ENABLE_DIRECTORY_LISTING));
}

TEST_F(ServerTest, ValueIsCopied)
{
    char value[] = "/a";
    apply_option(server, "dav_root", value);
    value[1] = 'b';
    EXPECT_EQ("/a", option(server, OPTION_DAV_ROOT));
}

TEST_F(ServerTest, HexdumpFileFollowsTheOption)
{
    apply_option(server, "hexdump_file", "/tmp/trace.txt");
    // The manager's hexdump_file is the stored option's own pointer, so it follows each change,
    // down to null.
    EXPECT_EQ(server->options[OPTION_HEXDUMP_FILE], server->manager.hexdump_file);
    apply_option(server, "hexdump_file", "/tmp/other.txt");
    EXPECT_STREQ("/tmp/other.txt", server->manager.hexdump_file);
    apply_option(server, "hexdump_file", nullptr);
    EXPECT_EQ(nullptr, server->manager.hexdump_file);
}

TEST_F(ServerTest, MalformedAccessListIsRefused)
{
    EXPECT_EQ(nullptr, apply_option(server, "access_control_list", "+127.0.0.1"));
    // A list with a bad item is refused, and the earlier list stays stored.
    EXPECT_STREQ(OPTION_ERROR_BAD_ACCESS_LIST, apply_option(server, "access_control_list", "+127.0.0.1,junk"));
    EXPECT_EQ("+127.0.0.1", option(server, OPTION_ACCESS_CONTROL_LIST));
    // An address part above 255 is refused too; only a non-null result is checked.
    EXPECT_NE(nullptr, apply_option(server, "access_control_list", "+300.0.0.1"));
    EXPECT_EQ(nullptr, apply_option(server, "access_control_list", ""));
    EXPECT_EQ("<unset>", option(server, OPTION_ACCESS_CONTROL_LIST));
}

// Values written into a reply's head are refused when they could break out of their
// place there; the stored value stays as it was.
TEST_F(ServerTest, ValuesThatWouldBreakAHeaderAreRefused)
{
    // auth_domain refuses a double quote, backslash, CR, LF or tab but takes commas, colons and
    // spaces. url_rewrites and extra_mime_types refuse line breaks.
    struct Row {
        const char* option;
        const char* value;
        const char* const* refusal;
    } rows[] = {
        {"auth_domain", "example.org", nullptr},
        {"auth_domain", "my realm, with: marks", nullptr},
        {"auth_domain", "a\"b", &OPTION_ERROR_BAD_REALM},
        {"auth_domain", "a\\b", &OPTION_ERROR_BAD_REALM},
        {"auth_domain", "a\r\nX-Injected: 1", &OPTION_ERROR_BAD_REALM},
        {"auth_domain", "a\nb", &OPTION_ERROR_BAD_REALM},
        {"auth_domain", "a\tb", &OPTION_ERROR_BAD_REALM},
        {"url_rewrites", "/old=/new,404=/e.html", nullptr},
        {"url_rewrites", "404=/e\r\nSet-Cookie: x=1", &OPTION_ERROR_BAD_HEADER_TEXT},
        {"extra_mime_types", ".x=text/x", nullptr},
        {"extra_mime_types", ".x=text/x\r\nX: 1", &OPTION_ERROR_BAD_HEADER_TEXT},
    };
    for (const Row& row : rows) {
        const int index = option_index(row.option);
        // Each row starts from "before", so a refusal can be seen to leave that value in place.
        apply_option(server, row.option, "before");
        const char* result = apply_option(server, row.option, row.value);
        if (row.refusal == nullptr) {
            EXPECT_EQ(result, nullptr) << row.value;
            EXPECT_EQ(option(server, index), row.value);
        } else {
            EXPECT_STREQ(result, *row.refusal) << row.value;
            EXPECT_EQ(option(server, index), "before") << row.value;
        }
    }
    apply_option(server, "url_rewrites", nullptr);
    apply_option(server, "extra_mime_types", nullptr);
}

TEST_F(ServerTest, ListeningPortRewrittenToWhatWasBound)
{
    // Port 0 lets the system pick a free port, and the option is rewritten with the number bound.
    EXPECT_EQ(nullptr, apply_option(server, "listening_port", "127.0.0.1:0"));
    ASSERT_EQ(1u, listeners_of(server).size());
    int port = newest_port(server);
    EXPECT_GT(port, 0);
    EXPECT_EQ("127.0.0.1:" + std::to_string(port), option(server, OPTION_LISTENING_PORT));

    // The same value again opens nothing more.
    std::string same = option(server, OPTION_LISTENING_PORT);
    // Applying the stored text again keeps the existing listener and adds none.
    EXPECT_EQ(nullptr, apply_option(server, "listening_port", same.c_str()));
    EXPECT_EQ(1u, listeners_of(server).size());

    // That port is taken now, for this server and for another.
    HttpServer* other = make_server(nullptr);
    ASSERT_NE(nullptr, other);
    // The second server cannot bind the port the first holds. Its option then reads as empty text,
    // not unset.
    EXPECT_STREQ("Cannot bind to port", apply_option(other, "listening_port", same.c_str()));
    EXPECT_EQ("", option(other, OPTION_LISTENING_PORT));
}

TEST_F(ServerTest, PortOnlyItemKeepsPortOnly)
{
    EXPECT_EQ(nullptr, apply_option(server, "listening_port", "0"));
    // A port-only item is written back as a port alone.
    EXPECT_EQ(std::to_string(newest_port(server)), option(server, OPTION_LISTENING_PORT));
}

TEST_F(ServerTest, HostNameItemIsWrittenAsItsAddress)
{
    // localhost is resolved and stored as 127.0.0.1.
    EXPECT_EQ(nullptr, apply_option(server, "listening_port", "localhost:0"));
    EXPECT_EQ("127.0.0.1:" + std::to_string(newest_port(server)), option(server, OPTION_LISTENING_PORT));
}

TEST_F(ServerTest, TwoItemsAndSslAndDatagram)
{
    EXPECT_EQ(nullptr, apply_option(server, "listening_port", "127.0.0.1:0,ssl://127.0.0.1:0:cert.pem:ca.pem,udp://127.0.0.1:0"));
    std::vector<NetConnection*> ls = listeners_of(server);
    ASSERT_EQ(3u, ls.size());
    char text[3][32];
    // ls lists the newest first, so ls[2 - i] puts the texts in item order. The ssl item keeps its
    // certificate names in the rewritten value.
    for (int i = 0; i < 3; i++)
        socket_address_text(ls[2 - i]->socket, text[i], sizeof text[i], TEXT_IP | TEXT_PORT);
    EXPECT_EQ(std::string(text[0]) + ",ssl://" + text[1] + ":cert.pem:ca.pem," + text[2],
              option(server, OPTION_LISTENING_PORT));
    // The udp listener was made last, so it comes first in the list and is flagged CONN_DATAGRAM.
    EXPECT_TRUE(ls[0]->flags & CONN_DATAGRAM);
    EXPECT_FALSE(ls[1]->flags & CONN_DATAGRAM);
}

TEST_F(ServerTest, FailureKeepsEarlierItemsAndStops)
{
    // The ssl item alone fails here, so nothing is opened and the option reads as empty.
    EXPECT_STREQ("Cannot bind to port", apply_option(server, "listening_port", "ssl://127.0.0.1:0"));
    EXPECT_EQ("", option(server, OPTION_LISTENING_PORT));
    EXPECT_EQ(0u, listeners_of(server).size());

    // The first item binds before the second fails, so the third is never tried and the stored
    // value holds only the first.
    EXPECT_STREQ("Cannot bind to port", apply_option(server, "listening_port", "127.0.0.1:0,ssl://0,127.0.0.1:0"));
    ASSERT_EQ(1u, listeners_of(server).size());
    EXPECT_EQ("127.0.0.1:" + std::to_string(newest_port(server)), option(server, OPTION_LISTENING_PORT));
}

// An item that cannot name the intended address must not listen on another one.
TEST_F(ServerTest, ItemsThatNameNoUsableAddressAreRefused)
{
    // These are a name that cannot resolve, in plain and udp form, and ports beyond 65535, bare,
    // with an address and over udp.
    for (const char* item : {"no-such-host.invalid:0", "udp://no-such-host.invalid:0", "65616", "127.0.0.1:65536",
                             "udp://127.0.0.1:70000"}) {
        EXPECT_STREQ("Cannot bind to port", apply_option(server, "listening_port", item)) << item;
        EXPECT_EQ(0u, listeners_of(server).size()) << item;
    }
}

TEST_F(ServerTest, ShareListenersCopiesEveryListener)
{
    HttpServer* second = make_server(nullptr);
    ASSERT_NE(nullptr, second);
    // With no listeners yet, nothing is copied.
    share_listeners(server, second);
    EXPECT_EQ(nullptr, second->manager.connections);

    ASSERT_EQ(nullptr, apply_option(server, "listening_port", "127.0.0.1:0,127.0.0.1:0"));
    share_listeners(server, second);
    std::vector<NetConnection*> from = listeners_of(server);
    std::vector<NetConnection*> to = listeners_of(second);
    ASSERT_EQ(2u, to.size());
    // Copied in list order, each linked at the head: the order reverses.
    EXPECT_EQ(from[1]->socket, to[0]->socket);
    EXPECT_EQ(from[0]->socket, to[1]->socket);
    for (NetConnection* c : to) {
        EXPECT_EQ(&second->manager, c->manager);
        // Copies get the second server's manager and an empty send buffer, and they keep the first
        // server's sockets.
        EXPECT_EQ(nullptr, c->send_buf.data);
    }
    // The copies are linked through prev as well, and the head has none.
    EXPECT_EQ(nullptr, to[0]->prev);
    EXPECT_EQ(to[0], to[1]->prev);
}

}  // namespace
