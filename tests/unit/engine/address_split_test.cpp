// Address texts of listeners and outgoing connections, and socket address texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/socket_layer.h"
#include "platform/net_socket.h"

namespace {

struct SpecCase {
    const char* name;
    const char* spec;
    const char* ip;
    unsigned port;
    int type;
    int tls;
    const char* cert;
    const char* ca;
    int result;
};

class SplitAddressSpec : public ::testing::TestWithParam<SpecCase> {};

TEST_P(SplitAddressSpec, Parses)
{
    const SpecCase& c = GetParam();
    SocketAddress a;
    // The outputs are preset to values no row expects. Every row, refused ones included, names a
    // type, a TLS flag and both certificate strings, so the call must write all of them on every
    // path.
    int type = -1;
    int tls = -1;
    char cert[CERT_NAME_SIZE];
    char ca[CERT_NAME_SIZE];
    std::memset(cert, 'x', sizeof cert);
    std::memset(ca, 'x', sizeof ca);
    int result = split_address_spec(c.spec, &a, &type, &tls, cert, ca);
    char ip[32];
    ip_text(a.ip, ip, sizeof ip);
    // Every row expects the IPv4 family, whatever the result.
    EXPECT_EQ(a.family, ipv4_family());
    EXPECT_STREQ(ip, c.ip);
    EXPECT_EQ(port_from_network(a.port), c.port);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(tls, c.tls);
    EXPECT_STREQ(cert, c.cert);
    EXPECT_STREQ(ca, c.ca);
    EXPECT_EQ(result, c.result);
}

// The long-certificate row expects a 150-character name to come back as its first 99 characters,
// with result 0.
const std::string long_name(150, 'c');
const std::string long_spec = "ssl://443:" + long_name;
const std::string cut_name(99, 'c');

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitAddressSpec,
    ::testing::Values(
        SpecCase{"PortAlone", "80", "0.0.0.0", 80, 1, 0, "", "", 2},
        SpecCase{"LoopbackAndPort", "127.0.0.1:80", "127.0.0.1", 80, 1, 0, "", "", 12},
        SpecCase{"PortZero", "0", "0.0.0.0", 0, 1, 0, "", "", 1},
        SpecCase{"Udp", "udp://53", "0.0.0.0", 53, 2, 0, "", "", 2},
        SpecCase{"TcpIsPlain", "tcp://80", "0.0.0.0", 80, 1, 0, "", "", 2},
        SpecCase{"SslWithoutCert", "ssl://443", "0.0.0.0", 443, 1, 1, "", "", 3},
        SpecCase{"SslCert", "ssl://443:cert.pem", "0.0.0.0", 443, 1, 1, "cert.pem", "", 12},
        SpecCase{"SslCertAndCa", "ssl://443:cert.pem:ca.pem", "0.0.0.0", 443, 1, 1, "cert.pem", "ca.pem", 19},
        SpecCase{"SslCertEndsAtComma", "ssl://443:cert.pem,80", "0.0.0.0", 443, 1, 1, "cert.pem", "", 0},
        SpecCase{"SslLongCertIsCut", long_spec.c_str(), "0.0.0.0", 443, 1, 1, cut_name.c_str(), "", 0},
        SpecCase{"CertIgnoredWithoutSsl", "443:cert.pem", "0.0.0.0", 443, 1, 0, "", "", 0},
        SpecCase{"Localhost", "localhost:80", "127.0.0.1", 80, 1, 0, "", "", 12},
        SpecCase{"CommaDoesNotEndAName", "90,localhost:80", "0.0.0.0", 80, 1, 0, "", "", -1},
        SpecCase{"DottedWithoutPort", "1.2.3.4", "0.0.0.0", 1, 1, 0, "", "", 0},
        SpecCase{"PortOver16BitsIsRefused", "65616", "0.0.0.0", 80, 1, 0, "", "", -1},
        SpecCase{"DottedPortOver16BitsIsRefused", "127.0.0.1:65536", "127.0.0.1", 0, 1, 0, "", "", -1},
        SpecCase{"Port65535", "65535", "0.0.0.0", 65535, 1, 0, "", "", 5},
        SpecCase{"UnresolvedNameIsRefused", "no-such-host.invalid:80", "0.0.0.0", 80, 1, 0, "", "", -1},
        SpecCase{"TrailingCharacters", "80abc", "0.0.0.0", 80, 1, 0, "", "", 0},
        SpecCase{"Garbage", "abc", "0.0.0.0", 0, 1, 0, "", "", 0},
        SpecCase{"Empty", "", "0.0.0.0", 0, 1, 0, "", "", 0},
        SpecCase{"UpperCaseSchemeIsNoScheme", "UDP://53", "0.0.0.0", 0, 1, 0, "", "", 0},
        // An address is four decimal numbers of 0 to 255. Anything else made of digits and
        // dots is refused, never combined into some other address or handed to the
        // resolver, which reads octal, hex and fewer numbers.
        SpecCase{"HighestOctets", "255.255.255.255:80", "255.255.255.255", 80, 1, 0, "", "", 18},
        SpecCase{"SpaceBeforeDotted", " 127.0.0.1:80", "127.0.0.1", 80, 1, 0, "", "", 13},
        SpecCase{"LastOctetOver255IsRefused", "127.0.0.256:0", "0.0.0.0", 0, 1, 0, "", "", -1},
        SpecCase{"FirstOctetOver255IsRefused", "383.0.0.1:80", "0.0.0.0", 0, 1, 0, "", "", -1},
        SpecCase{"OctetOver255BehindSchemeIsRefused", "tcp://1.2.3.999:80", "0.0.0.0", 0, 1, 0, "", "", -1},
        SpecCase{"UdpOctetOver255IsRefused", "udp://10.0.0.300:53", "0.0.0.0", 0, 2, 0, "", "", -1},
        SpecCase{"OctetOver255WithoutPortIsRefused", "1.2.3.999", "0.0.0.0", 0, 1, 0, "", "", -1},
        SpecCase{"OctetOfFourDigitsIsRefused", "1.2.3.0004:80", "0.0.0.0", 0, 1, 0, "", "", -1},
        SpecCase{"LeadingZeroIsRefused", "127.0.0.010:80", "0.0.0.0", 0, 1, 0, "", "", -1},
        SpecCase{"ThreeNumbersAreRefused", "127.0.1:80", "0.0.0.0", 0, 1, 0, "", "", -1},
        SpecCase{"FiveNumbersAreRefused", "1.2.3.4.5:80", "0.0.0.0", 0, 1, 0, "", "", -1},
        SpecCase{"EmptyNumberIsRefused", "1..3.4:80", "0.0.0.0", 0, 1, 0, "", "", -1},
        SpecCase{"TrailingDotIsRefused", "127.0.0.1.:80", "0.0.0.0", 0, 1, 0, "", "", -1},
        SpecCase{"PortWithADotIsRefused", "80.", "0.0.0.0", 0, 1, 0, "", "", -1},
        SpecCase{"HexNumberIsRefused", "0x7f.0.0.1:80", "0.0.0.0", 80, 1, 0, "", "", -1},
        SpecCase{"OneNumberAsHostIsRefused", "2130706433:80", "0.0.0.0", 80, 1, 0, "", "", -1}),
    [](const ::testing::TestParamInfo<SpecCase>& info) { return std::string(info.param.name); });

// A host name of 300 characters before ":80" is not taken as a name: the result is 0. The address
// and port must come back zero from the call itself, because a is not initialised here.
TEST(SplitAddressSpec, OverlongHostNameIsNotAName)
{
    std::string spec(300, 'h');
    spec += ":80";
    SocketAddress a;
    int type;
    int tls;
    char cert[CERT_NAME_SIZE];
    char ca[CERT_NAME_SIZE];
    EXPECT_EQ(split_address_spec(spec.c_str(), &a, &type, &tls, cert, ca), 0);
    EXPECT_EQ(a.ip, 0u);
    EXPECT_EQ(port_from_network(a.port), 0u);
}

class SocketAddressText : public ::testing::Test {
protected:
    void SetUp() override
    {
        SocketAddress a{};
        a.family = ipv4_family();
        a.ip = ip_to_network(0x7f000001);
        listener = net_socket(NET_STREAM, 0);
        ASSERT_GE(listener, 0);
        ASSERT_EQ(net_bind(listener, &a), 0);
        ASSERT_EQ(net_listen(listener), 0);
        ASSERT_EQ(net_local_address(listener, &a), 0);
        port = port_from_network(a.port);
        client = net_socket(NET_STREAM, 0);
        ASSERT_EQ(net_connect(client, &a), 0);
    }
    void TearDown() override
    {
        net_close(client);
        net_close(listener);
    }
    // The buffer is filled with '#' first, so a size-0 call can be seen to write nothing; for size
    // 0 only the first byte is returned, since no NUL is promised there.
    std::string text(int s, int size, int flags)
    {
        char buf[64];
        std::memset(buf, '#', sizeof buf);
        socket_address_text(s, buf, size, flags);
        return size == 0 ? std::string(buf, 1) : std::string(buf);
    }
    int listener = -1;
    int client = -1;
    unsigned port = 0;
};

TEST_F(SocketAddressText, RendersLocalPeerAndPortForms)
{
    std::string p = std::to_string(port);
    EXPECT_EQ(text(listener, 50, TEXT_IP | TEXT_PORT), "127.0.0.1:" + p);
    EXPECT_EQ(text(listener, 50, TEXT_PORT), p);
    EXPECT_EQ(text(listener, 50, TEXT_IP), "127.0.0.1");
    EXPECT_EQ(text(client, 50, TEXT_IP | TEXT_PORT | TEXT_PEER), "127.0.0.1:" + p);
}

TEST_F(SocketAddressText, CutsToTheBufferSize)
{
    EXPECT_EQ(text(listener, 0, TEXT_IP | TEXT_PORT), "#");
    EXPECT_EQ(text(listener, 1, TEXT_IP | TEXT_PORT), "");
    EXPECT_EQ(text(listener, 5, TEXT_IP | TEXT_PORT), "127.");
    EXPECT_EQ(text(listener, 11, TEXT_IP | TEXT_PORT), "127.0.0.1:");
}

TEST_F(SocketAddressText, UnreadableAddressIsZero)
{
    EXPECT_EQ(text(NO_SOCKET, 50, TEXT_IP | TEXT_PORT), "0.0.0.0:0");
    EXPECT_EQ(text(listener, 50, TEXT_IP | TEXT_PORT | TEXT_PEER), "0.0.0.0:0");
}

}  // namespace
