#include "engine/precondition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/http_records.h"

namespace {

// The resource every row is weighed against: Sat, 10 Dec 2016 13:29:24 GMT, 100 bytes.
const int64_t MTIME = 1481376564;
const char TAG[] = "\"584c0334.100\"";

const char NOW[] = "Sat, 10 Dec 2016 13:29:24 GMT";
const char NOW_RFC850[] = "Saturday, 10-Dec-16 13:29:24 GMT";
const char NOW_ASCTIME[] = "Sat Dec 10 13:29:24 2016";
const char BEFORE[] = "Sat, 10 Dec 2016 13:29:23 GMT";
const char AFTER[] = "Sat, 10 Dec 2016 13:29:25 GMT";
// The server's clock: a day after the resource's time.
const int64_t CLOCK = MTIME + 86400;
const char LATER_THAN_THE_CLOCK[] = "Sun, 11 Dec 2016 13:29:25 GMT";

// A request's method and header lines, held for the RequestInfo that points into them.
class Request {
public:
    Request(const char* method, std::vector<std::pair<std::string, std::string>> headers)
        : method_(method), headers_(std::move(headers))
    {
        info_.request_method = &method_[0];
        for (auto& h : headers_) {
            info_.headers[info_.num_headers++] = {&h.first[0], &h.second[0]};
        }
    }
    const RequestInfo* info() const { return &info_; }

private:
    std::string method_;
    std::vector<std::pair<std::string, std::string>> headers_;
    RequestInfo info_{};
};

struct ConditionCase {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int exists;
    PreconditionResult result;
    const char* own = TAG;   // the resource's own tag as the engine sends it
    int dated = 1;           // 0: the resource has no modification date
};

const PreconditionResult GO = PRECONDITION_PROCEED;
const PreconditionResult NOT_MODIFIED = PRECONDITION_NOT_MODIFIED;
const PreconditionResult FAILED = PRECONDITION_FAILED;

const ConditionCase CASES[] = {
    {"no_conditions", "GET", {}, 1, GO},
    {"no_conditions_put", "PUT", {}, 0, GO},

    // If-None-Match: weak comparison, lists, "*".
    {"none_match_tag", "GET", {{"If-None-Match", TAG}}, 1, NOT_MODIFIED},
    {"none_match_tag_other_case", "GET", {{"If-None-Match", "\"584C0334.100\""}}, 1, NOT_MODIFIED},
    // The tag as a compressing proxy passes it on still names the version.
    {"none_match_weak_tag", "GET", {{"If-None-Match", std::string("W/") + TAG}}, 1, NOT_MODIFIED},
    {"none_match_list", "HEAD", {{"If-None-Match", std::string("\"a\", W/\"b\",") + TAG}}, 1, NOT_MODIFIED},
    {"none_match_list_blanks", "GET", {{"If-None-Match", std::string(" \"a\" ,\t") + TAG + " "}}, 1,
     NOT_MODIFIED},
    {"none_match_second_line", "GET", {{"If-None-Match", "\"a\""}, {"if-none-match", TAG}}, 1, NOT_MODIFIED},
    {"none_match_star", "GET", {{"If-None-Match", "*"}}, 1, NOT_MODIFIED},
    {"none_match_other", "GET", {{"If-None-Match", "\"a\", \"b\""}}, 1, GO},
    {"none_match_tag_prefix", "GET", {{"If-None-Match", "\"584c0334.10\""}}, 1, GO},
    {"none_match_unquoted", "GET", {{"If-None-Match", "584c0334.100"}}, 1, GO},
    {"none_match_lower_w", "GET", {{"If-None-Match", std::string("w/") + TAG}}, 1, GO},
    {"none_match_after_garbage", "GET", {{"If-None-Match", std::string("x, ") + TAG}}, 1, GO},
    {"none_match_star_absent", "GET", {{"If-None-Match", "*"}}, 0, GO},
    {"none_match_put", "PUT", {{"If-None-Match", TAG}}, 1, FAILED},
    {"none_match_star_put_existing", "PUT", {{"If-None-Match", "*"}}, 1, FAILED},
    {"none_match_star_put_new", "PUT", {{"If-None-Match", "*"}}, 0, GO},
    {"none_match_post", "POST", {{"If-None-Match", TAG}}, 1, FAILED},
    {"none_match_delete_weak", "DELETE", {{"If-None-Match", std::string("W/") + TAG}}, 1, FAILED},

    // If-Match: strong comparison, lists, "*".
    {"match_tag", "PUT", {{"If-Match", TAG}}, 1, GO},
    {"match_list", "PUT", {{"If-Match", std::string("\"a\", ") + TAG}}, 1, GO},
    {"match_other", "PUT", {{"If-Match", "\"nope\""}}, 1, FAILED},
    {"match_weak_tag", "PUT", {{"If-Match", std::string("W/") + TAG}}, 1, FAILED},
    {"match_star", "DELETE", {{"If-Match", "*"}}, 1, GO},
    {"match_star_absent", "PUT", {{"If-Match", "*"}}, 0, FAILED},
    {"match_tag_absent", "PUT", {{"If-Match", TAG}}, 0, FAILED},
    {"match_empty", "PUT", {{"If-Match", ""}}, 1, FAILED},
    {"match_get_other", "GET", {{"If-Match", "\"nope\""}}, 1, FAILED},
    {"match_get_tag", "GET", {{"If-Match", TAG}}, 1, GO},

    // If-Unmodified-Since: ignored under If-Match, without a date, or for nothing there.
    {"unmodified_old", "PUT", {{"If-Unmodified-Since", BEFORE}}, 1, FAILED},
    {"unmodified_same", "PUT", {{"If-Unmodified-Since", NOW}}, 1, GO},
    {"unmodified_later", "DELETE", {{"If-Unmodified-Since", AFTER}}, 1, GO},
    {"unmodified_old_get", "GET", {{"If-Unmodified-Since", BEFORE}}, 1, FAILED},
    {"unmodified_rfc850", "PUT", {{"If-Unmodified-Since", "Saturday, 10-Dec-16 13:29:23 GMT"}}, 1,
     FAILED},
    {"unmodified_asctime", "PUT", {{"If-Unmodified-Since", "Sat Dec 10 13:29:23 2016"}}, 1,
     FAILED},
    {"unmodified_not_a_date", "PUT", {{"If-Unmodified-Since", "yesterday"}}, 1, GO},
    {"unmodified_absent", "PUT", {{"If-Unmodified-Since", BEFORE}}, 0, GO},
    {"unmodified_under_match", "PUT", {{"If-Match", TAG}, {"If-Unmodified-Since", BEFORE}}, 1, GO},

    // If-Modified-Since: GET and HEAD only, and only without If-None-Match.
    {"modified_same", "GET", {{"If-Modified-Since", NOW}}, 1, NOT_MODIFIED},
    {"modified_later", "HEAD", {{"If-Modified-Since", AFTER}}, 1, NOT_MODIFIED},
    {"modified_before", "GET", {{"If-Modified-Since", BEFORE}}, 1, GO},
    // A date later than the server's clock is none it gave out: left out.
    {"modified_later_than_the_clock", "GET", {{"If-Modified-Since", LATER_THAN_THE_CLOCK}}, 1, GO},
    {"modified_rfc850", "GET", {{"If-Modified-Since", NOW_RFC850}}, 1, NOT_MODIFIED},
    {"modified_asctime", "GET", {{"If-Modified-Since", NOW_ASCTIME}}, 1, NOT_MODIFIED},
    {"modified_not_a_date", "GET", {{"If-Modified-Since", "not a date"}}, 1, GO},
    {"modified_post", "POST", {{"If-Modified-Since", NOW}}, 1, GO},
    {"modified_put", "PUT", {{"If-Modified-Since", NOW}}, 1, GO},
    {"modified_under_none_match", "GET", {{"If-None-Match", "\"a\""}, {"If-Modified-Since", NOW}}, 1, GO},

    // Precedence: the first failing step decides.
    {"match_fails_before_none_match", "GET", {{"If-Match", "\"a\""}, {"If-None-Match", TAG}}, 1, FAILED},
    {"unmodified_fails_before_none_match", "GET", {{"If-Unmodified-Since", BEFORE}, {"If-None-Match", TAG}}, 1,
     FAILED},
    {"match_then_none_match", "GET", {{"If-Match", TAG}, {"If-None-Match", TAG}}, 1, NOT_MODIFIED},
    {"match_then_modified", "GET", {{"If-Match", "*"}, {"If-Modified-Since", NOW}}, 1, NOT_MODIFIED},
    {"none_match_other_then_modified_old", "GET", {{"If-None-Match", "\"a\""}, {"If-Modified-Since", BEFORE}}, 1,
     GO},
};

class EvaluatePreconditions : public ::testing::TestWithParam<ConditionCase> {};

TEST_P(EvaluatePreconditions, Table)
{
    const ConditionCase& c = GetParam();
    const Request request(c.method, c.headers);
    const ResourceState resource{c.exists, c.own, MTIME, c.dated, CLOCK};
    EXPECT_EQ(evaluate_preconditions(request.info(), &resource), c.result);
}

INSTANTIATE_TEST_SUITE_P(Cases, EvaluatePreconditions, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ConditionCase>& info) { return info.param.name; });

// The resource may still be written again within its second: its own tag is unsettled,
// and a client's tag or date cannot tell whether it saw this version or one written
// earlier in the same second. Nothing lets a write through, nothing keeps a copy that may
// be stale.
const char UNSETTLED_TAG[] = "\"584c0334.100.5\"";
const char UNSETTLED_WEAKENED[] = "W/\"584c0334.100.5\"";

const ConditionCase UNSETTLED_CASES[] = {
    {"match_own_tag", "PUT", {{"If-Match", UNSETTLED_TAG}}, 1, FAILED, UNSETTLED_TAG},
    {"match_own_tag_in_list", "PUT", {{"If-Match", std::string("\"a\", ") + UNSETTLED_TAG}}, 1, FAILED,
     UNSETTLED_TAG},
    {"match_settled_form", "PUT", {{"If-Match", TAG}}, 1, FAILED, UNSETTLED_TAG},
    {"match_weakened", "PUT", {{"If-Match", UNSETTLED_WEAKENED}}, 1, FAILED, UNSETTLED_TAG},
    {"match_star", "PUT", {{"If-Match", "*"}}, 1, GO, UNSETTLED_TAG},
    {"match_other_get", "GET", {{"If-Match", "\"a\""}}, 1, FAILED, UNSETTLED_TAG},
    {"unmodified_same", "PUT", {{"If-Unmodified-Since", NOW}}, 1, FAILED, UNSETTLED_TAG},
    {"unmodified_later", "DELETE", {{"If-Unmodified-Since", AFTER}}, 1, FAILED, UNSETTLED_TAG},
    {"unmodified_not_a_date", "PUT", {{"If-Unmodified-Since", "yesterday"}}, 1, GO, UNSETTLED_TAG},
    {"none_match_own_tag_get", "GET", {{"If-None-Match", UNSETTLED_TAG}}, 1, GO, UNSETTLED_TAG},
    {"none_match_weakened_get", "HEAD", {{"If-None-Match", UNSETTLED_WEAKENED}}, 1, GO, UNSETTLED_TAG},
    {"none_match_settled_form_get", "GET", {{"If-None-Match", TAG}}, 1, GO, UNSETTLED_TAG},
    {"none_match_star_get", "GET", {{"If-None-Match", "*"}}, 1, NOT_MODIFIED, UNSETTLED_TAG},
    {"none_match_own_tag_put", "PUT", {{"If-None-Match", UNSETTLED_TAG}}, 1, FAILED, UNSETTLED_TAG},
    {"none_match_weakened_delete", "DELETE", {{"If-None-Match", UNSETTLED_WEAKENED}}, 1, FAILED, UNSETTLED_TAG},
    {"none_match_other_put", "PUT", {{"If-None-Match", "\"a\""}}, 1, GO, UNSETTLED_TAG},
    {"modified_same", "GET", {{"If-Modified-Since", NOW}}, 1, GO, UNSETTLED_TAG},
    {"modified_later", "GET", {{"If-Modified-Since", AFTER}}, 1, GO, UNSETTLED_TAG},
};

INSTANTIATE_TEST_SUITE_P(Unsettled, EvaluatePreconditions, ::testing::ValuesIn(UNSETTLED_CASES),
                         [](const ::testing::TestParamInfo<ConditionCase>& info) { return info.param.name; });

// A representation without a modification date (a listing made afresh for each request,
// no tag of its own): the date conditions are left out, the tag conditions still hold.
const ConditionCase UNDATED_CASES[] = {
    {"modified_later", "GET", {{"If-Modified-Since", AFTER}}, 1, GO, "", 0},
    {"unmodified_earlier", "PUT", {{"If-Unmodified-Since", BEFORE}}, 1, GO, "", 0},
    {"none_match_star", "GET", {{"If-None-Match", "*"}}, 1, NOT_MODIFIED, "", 0},
    {"match_tag", "GET", {{"If-Match", TAG}}, 1, FAILED, "", 0},
};

INSTANTIATE_TEST_SUITE_P(Undated, EvaluatePreconditions, ::testing::ValuesIn(UNDATED_CASES),
                         [](const ::testing::TestParamInfo<ConditionCase>& info) { return info.param.name; });

// A file dated ahead of the clock (unpacked from a machine whose clock ran ahead): its own
// Last-Modified, echoed back, revalidates it like any other file's; another date later
// than the clock is left out.
TEST(ResourceDatedAhead, RevalidatesByItsOwnDate)
{
    const struct {
        const char* method;
        const char* field;
        const char* value;
        PreconditionResult result;
    } cases[] = {
        {"GET", "If-Modified-Since", NOW, NOT_MODIFIED},
        {"HEAD", "If-Modified-Since", NOW_RFC850, NOT_MODIFIED},
        {"GET", "If-Modified-Since", AFTER, GO},
        {"GET", "If-Modified-Since", BEFORE, GO},
        {"GET", "If-None-Match", TAG, NOT_MODIFIED},
        {"PUT", "If-Match", TAG, GO},
        {"PUT", "If-Unmodified-Since", NOW, GO},
    };
    const ResourceState resource{1, TAG, MTIME, 1, MTIME - 2 * 86400};
    for (const auto& c : cases) {
        const Request request(c.method, {{c.field, c.value}});
        EXPECT_EQ(evaluate_preconditions(request.info(), &resource), c.result) << c.method << " " << c.field << ": "
                                                                               << c.value;
    }
    EXPECT_EQ(if_range_holds(NOW, &resource), 1);
}

struct IfRangeCase {
    const char* name;
    const char* value;   // null: no If-Range
    int holds;
};

const IfRangeCase IF_RANGE_CASES[] = {
    {"absent", nullptr, 1},
    {"current_tag", TAG, 1},
    {"current_tag_blanks", " \"584c0334.100\" ", 1},
    {"current_date", NOW, 1},
    {"current_date_asctime", NOW_ASCTIME, 1},
    {"stale_tag", "\"584c0333.100\"", 0},
    {"weak_current_tag", "W/\"584c0334.100\"", 0},
    {"older_date", BEFORE, 0},
    {"later_date", AFTER, 0},
    {"tag_list", "\"a\", \"584c0334.100\"", 0},
    {"neither", "yesterday", 0},
    {"empty", "", 0},
};

class IfRangeHolds : public ::testing::TestWithParam<IfRangeCase> {};

TEST_P(IfRangeHolds, Table)
{
    const ResourceState resource{1, TAG, MTIME, 1, CLOCK};
    EXPECT_EQ(if_range_holds(GetParam().value, &resource), GetParam().holds);
}

INSTANTIATE_TEST_SUITE_P(Cases, IfRangeHolds, ::testing::ValuesIn(IF_RANGE_CASES),
                         [](const ::testing::TestParamInfo<IfRangeCase>& info) { return info.param.name; });

// A partial copy fetched in the second the file changed may be of an earlier version of
// that second: neither its tag nor its date lets a range be spliced onto it.
TEST(IfRangeHolds, NeverWhileTheResourcesTagIsUnsettled)
{
    const ResourceState resource{1, UNSETTLED_TAG, MTIME, 1, MTIME};
    for (const char* value : {TAG, UNSETTLED_TAG, UNSETTLED_WEAKENED, NOW})
        EXPECT_EQ(if_range_holds(value, &resource), 0) << value;
    EXPECT_EQ(if_range_holds(nullptr, &resource), 1);
}

}  // namespace
