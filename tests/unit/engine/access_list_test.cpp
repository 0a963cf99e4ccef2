/*
 * Table-driven tests for the access-list checker, the subnet parser and the finder of items with
 * host bits below their prefix. Each AccessList row passes a comma-separated list of signed
 * subnets and a client address to check_access_list, and expects 1 to admit, 0 to refuse or -1 for
 * a malformed list. The rows show that the last matching item decides and that an item's address
 * is masked down to its network. The ParseSubnet tests check how many characters were consumed and
 * the network and mask written. LooseItems walks find_loose_access_item from item to item through
 * its rest pointer and compares each found item, rendered as text.
 */
#include "engine/access_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Packs four octets into one 32-bit value with a in the top byte, for example ip(192, 168, 1, 20)
// gives 0xC0A80114; the arguments are not checked against 255.
uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// One check_access_list case: name becomes the test name, a null list stands for no list at all,
// and expected is 1, 0 or -1.
struct AclRow {
    const char* name;
    const char* list;
    uint32_t client;
    int expected;
};

class AccessList : public ::testing::TestWithParam<AclRow> {};

TEST_P(AccessList, Row)
{
    const AclRow& row = GetParam();
    // The failure message shows the list, or "(unset)" when it is null, because a null char
    // pointer may not be streamed.
    EXPECT_EQ(row.expected, check_access_list(row.list, row.client)) << (row.list ? row.list : "(unset)");
}

// Besides matching, the rows fix the parse rules. A trailing comma is allowed, but an empty item
// in the middle is refused. A blank before the sign is refused, while one after it and text after
// the subnet are accepted. A '/' with no digit does not make the item malformed. Numbers that pass
// 32 bits or carry a minus are refused, not reduced. A malformed item anywhere gives -1, even when
// an earlier item matched the client.
INSTANTIATE_TEST_SUITE_P(Rows, AccessList, ::testing::Values(
    AclRow{"unset_allows", nullptr, ip(10, 0, 0, 1), 1},
    AclRow{"subnet_allows_inside", "+192.168.0.0/16", ip(192, 168, 1, 20), 1},
    AclRow{"subnet_denies_outside", "+192.168.0.0/16", ip(10, 0, 0, 1), 0},
    AclRow{"deny_only_denies_all", "-10.0.0.0/8", ip(192, 168, 1, 1), 0},
    AclRow{"all_but_ten_outside", "+0.0.0.0/0,-10.0.0.0/8", ip(8, 8, 8, 8), 1},
    AclRow{"all_but_ten_inside", "+0.0.0.0/0,-10.0.0.0/8", ip(10, 2, 3, 4), 0},
    AclRow{"last_match_wins_allowed", "-0.0.0.0/0,+127.0.0.1", ip(127, 0, 0, 1), 1},
    AclRow{"last_match_wins_other", "-0.0.0.0/0,+127.0.0.1", ip(127, 0, 0, 2), 0},
    // An item's address is taken as its network: bits below the prefix would otherwise
    // make an allow item admit nobody and a deny item deny nobody.
    AclRow{"allow_with_host_bits_admits_its_network", "+10.1.2.3/8", ip(10, 1, 2, 3), 1},
    AclRow{"allow_with_host_bits_admits_others_inside", "+10.1.2.3/8", ip(10, 9, 9, 9), 1},
    AclRow{"allow_with_host_bits_outside", "+10.1.2.3/8", ip(11, 1, 2, 3), 0},
    AclRow{"deny_with_host_bits_denies_written", "+0.0.0.0/0,-127.0.0.1/8", ip(127, 0, 0, 1), 0},
    AclRow{"deny_with_host_bits_denies_others_inside", "+0.0.0.0/0,-127.0.0.1/8", ip(127, 0, 0, 2), 0},
    AclRow{"deny_with_host_bits_outside", "+0.0.0.0/0,-127.0.0.1/8", ip(128, 0, 0, 1), 1},
    AclRow{"deny_network_without_host_bits", "+0.0.0.0/0,-127.0.0.0/8", ip(127, 0, 0, 2), 0},
    AclRow{"host_bits_under_prefix_zero", "-0.0.0.0/0,+1.2.3.4/0", ip(200, 1, 1, 1), 1},
    AclRow{"last_bit_under_prefix_31", "+0.0.0.0/0,-127.0.0.3/31", ip(127, 0, 0, 2), 0},
    AclRow{"outside_prefix_31", "+0.0.0.0/0,-127.0.0.3/31", ip(127, 0, 0, 4), 1},
    AclRow{"junk_item", "+127.0.0.1,junk", ip(127, 0, 0, 1), -1},
    AclRow{"octet_too_big", "+300.0.0.1", ip(127, 0, 0, 1), -1},
    AclRow{"prefix_too_big", "+1.2.3.4/33", ip(1, 2, 3, 4), -1},
    AclRow{"trailing_comma", "+127.0.0.1,", ip(127, 0, 0, 1), 1},
    AclRow{"empty_item", "+127.0.0.1,,-1.2.3.4", ip(127, 0, 0, 1), -1},
    AclRow{"space_before_sign", " +127.0.0.1", ip(127, 0, 0, 1), -1},
    AclRow{"space_after_sign", "+ 127.0.0.1", ip(127, 0, 0, 1), 1},
    AclRow{"text_after_subnet", "+127.0.0.1 trailing", ip(127, 0, 0, 1), 1},
    AclRow{"slash_without_number", "+127.0.0.1/x", ip(127, 0, 0, 1), 1},
    AclRow{"three_octets", "+127.0.0", ip(127, 0, 0, 0), -1},
    AclRow{"overflow_octet", "+4294967423.0.0.1", ip(127, 0, 0, 1), -1},
    AclRow{"overflow_octet_long", "+99999999999999999999999.0.0.1", ip(127, 0, 0, 1), -1},
    AclRow{"overflow_prefix", "+127.0.0.1/4294967328", ip(127, 0, 0, 1), -1},
    AclRow{"negative_octet", "+-1.0.0.1", ip(127, 0, 0, 1), -1},
    AclRow{"negative_prefix", "+127.0.0.1/-1", ip(127, 0, 0, 1), -1},
    AclRow{"prefix_zero_padded", "+127.0.0.0/0008", ip(127, 9, 9, 9), 1},
    AclRow{"late_malformed_item", "+127.0.0.1,-1.2.3.4,?", ip(127, 0, 0, 1), -1}),
    [](const ::testing::TestParamInfo<AclRow>& info) { return std::string(info.param.name); });

TEST(ParseSubnet, NetworkMaskAndLength)
{
    uint32_t network = 0;
    uint32_t mask = 0;
    EXPECT_EQ(14, parse_subnet("192.168.0.0/16,rest", &network, &mask));
    EXPECT_EQ(ip(192, 168, 0, 0), network);
    EXPECT_EQ(0xffff0000u, mask);
    EXPECT_EQ(7, parse_subnet("1.2.3.4", &network, &mask));
    EXPECT_EQ(0xffffffffu, mask);
    EXPECT_EQ(9, parse_subnet("1.2.3.4/0", &network, &mask));
    EXPECT_EQ(0u, mask);
    EXPECT_EQ(0, parse_subnet("1.2.3.", &network, &mask));
    EXPECT_EQ(0, parse_subnet("", &network, &mask));
}

// used is the expected return of parse_subnet; network and mask are the values it must write.
struct SubnetRow {
    const char* name;
    const char* text;
    int used;
    uint32_t network;
    uint32_t mask;
};

class ParseSubnetRows : public ::testing::TestWithParam<SubnetRow> {};

TEST_P(ParseSubnetRows, Row)
{
    const SubnetRow& row = GetParam();
    // Both outputs start at a value no row expects, so a call that leaves either unwritten fails
    // the checks below.
    uint32_t network = 0xdeadbeefu;
    uint32_t mask = 0xdeadbeefu;
    EXPECT_EQ(row.used, parse_subnet(row.text, &network, &mask)) << row.text;
    EXPECT_EQ(row.network, network) << row.text;
    EXPECT_EQ(row.mask, mask) << row.text;
}

INSTANTIATE_TEST_SUITE_P(Rows, ParseSubnetRows, ::testing::Values(
    SubnetRow{"network_as_is", "127.0.0.0/8", 11, ip(127, 0, 0, 0), 0xff000000u},
    SubnetRow{"host_bits_cleared", "127.0.0.1/8", 11, ip(127, 0, 0, 0), 0xff000000u},
    SubnetRow{"host_bits_cleared_mid_octet", "192.168.77.200/20", 17, ip(192, 168, 64, 0), 0xfffff000u},
    SubnetRow{"prefix_zero_clears_all", "10.1.2.3/0", 10, 0, 0},
    SubnetRow{"prefix_31", "127.0.0.3/31", 12, ip(127, 0, 0, 2), 0xfffffffeu},
    SubnetRow{"single_address_kept", "127.0.0.1", 9, ip(127, 0, 0, 1), 0xffffffffu},
    SubnetRow{"prefix_32_kept", "127.0.0.1/32", 12, ip(127, 0, 0, 1), 0xffffffffu},
    SubnetRow{"blank_before_prefix", "10.1.2.3/ 16", 12, ip(10, 1, 0, 0), 0xffff0000u}),
    [](const ::testing::TestParamInfo<SubnetRow>& info) { return std::string(info.param.name); });

// The items a start-up warning names: every item whose address has bits below its
// prefix, as written, with the network it is taken as.
struct LooseRow {
    const char* name;
    const char* list;
    std::vector<std::string> expected;  // "item -> sign network/prefix"
};

class LooseItems : public ::testing::TestWithParam<LooseRow> {};

TEST_P(LooseItems, Row)
{
    const LooseRow& row = GetParam();
    std::vector<std::string> found;
    LooseAccessItem loose;
    // Each found item's rest pointer becomes the next start, and the walk ends when the finder
    // returns 0; the cap of 10 bounds the loop even if the finder keeps returning items.
    for (const char* at = row.list; found.size() < 10 && find_loose_access_item(at, &loose) != 0; at = loose.rest) {
        char text[100];
        const uint32_t n = loose.network;
        // The sign is the item's first character as written, and the network is printed octet by
        // octet from the top byte down, with the prefix length the finder reports.
        std::snprintf(text, sizeof text, "%s -> %c%u.%u.%u.%u/%u", std::string(loose.item, loose.length).c_str(),
                      loose.item[0], n >> 24, (n >> 16) & 0xffu, (n >> 8) & 0xffu, n & 0xffu, loose.prefix_length);
        found.emplace_back(text);
    }
    EXPECT_EQ(row.expected, found) << (row.list ? row.list : "(unset)");
}

// Items whose address is already their network are passed over, and so is a bare address. Text
// after the subnet stays part of the item as written. The walk ends at the first malformed item,
// so a loose item after it is never reported.
INSTANTIATE_TEST_SUITE_P(Rows, LooseItems, ::testing::Values(
    LooseRow{"unset", nullptr, {}},
    LooseRow{"networks_only", "+0.0.0.0/0,-127.0.0.0/8,+127.0.0.1,+10.0.0.0/8", {}},
    LooseRow{"deny_item", "+0.0.0.0/0,-127.0.0.1/8", {"-127.0.0.1/8 -> -127.0.0.0/8"}},
    LooseRow{"allow_item_first", "+10.1.2.3/8,-10.0.0.0/8", {"+10.1.2.3/8 -> +10.0.0.0/8"}},
    LooseRow{"each_named", "+1.2.3.4/0,-127.0.0.0/8,-127.0.0.3/31,",
             {"+1.2.3.4/0 -> +0.0.0.0/0", "-127.0.0.3/31 -> -127.0.0.2/31"}},
    LooseRow{"text_after_subnet_kept", "-127.0.0.1/8 lab", {"-127.0.0.1/8 lab -> -127.0.0.0/8"}},
    LooseRow{"stops_at_malformed", "-127.0.0.1/8,junk,-10.0.0.1/8", {"-127.0.0.1/8 -> -127.0.0.0/8"}}),
    [](const ::testing::TestParamInfo<LooseRow>& info) { return std::string(info.param.name); });

}  // namespace
