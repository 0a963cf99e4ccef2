#include "engine/access_list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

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
    EXPECT_EQ(row.expected, check_access_list(row.list, row.client)) << (row.list ? row.list : "(unset)");
}

INSTANTIATE_TEST_SUITE_P(Rows, AccessList, ::testing::Values(
    AclRow{"unset_allows", nullptr, ip(10, 0, 0, 1), 1},
    AclRow{"subnet_allows_inside", "+192.168.0.0/16", ip(192, 168, 1, 20), 1},
    AclRow{"subnet_denies_outside", "+192.168.0.0/16", ip(10, 0, 0, 1), 0},
    AclRow{"deny_only_denies_all", "-10.0.0.0/8", ip(192, 168, 1, 1), 0},
    AclRow{"all_but_ten_outside", "+0.0.0.0/0,-10.0.0.0/8", ip(8, 8, 8, 8), 1},
    AclRow{"all_but_ten_inside", "+0.0.0.0/0,-10.0.0.0/8", ip(10, 2, 3, 4), 0},
    AclRow{"last_match_wins_allowed", "-0.0.0.0/0,+127.0.0.1", ip(127, 0, 0, 1), 1},
    AclRow{"last_match_wins_other", "-0.0.0.0/0,+127.0.0.1", ip(127, 0, 0, 2), 0},
    AclRow{"network_as_written", "+10.1.2.3/8", ip(10, 1, 2, 3), 0},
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

}  // namespace
