// The server-side-include tag machine as a table: input bytes -> what reaches the sink.
// Every row is fed whole, byte by byte, and split at every offset (short rows).
#include "engine/ssi_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct Recorder {
    std::string out;
    size_t largest_text = 0;
};

void on_text(void* context, const char* bytes, size_t n)
{
    auto* r = static_cast<Recorder*>(context);
    r->out.append(bytes, n);
    if (n > r->largest_text)
        r->largest_text = n;
}

// The parser must hand each tag NUL-terminated at tag[n], besides giving its length.
void on_tag(void* context, const char* tag, size_t n)
{
    auto* r = static_cast<Recorder*>(context);
    EXPECT_EQ(tag[n], '\0');
    r->out += "[TAG:" + std::string(tag, n) + "]";
}

void on_too_large(void* context)
{
    static_cast<Recorder*>(context)->out += "[TOO LARGE]";
}

// Feeds a piece whole: the machine stops after each tag, and the rest is fed again.
void feed(SsiParser* parser, const char* bytes, size_t n, const SsiSink* sink)
{
    // ssi_scan may stop short after a tag, so the rest is fed again; a return of zero would loop
    // forever, hence the ASSERT_GT, which returns from feed on failure.
    while (n > 0) {
        const size_t taken = ssi_scan(parser, bytes, n, sink);
        ASSERT_GT(taken, 0u);
        ASSERT_LE(taken, n);
        bytes += taken;
        n -= taken;
    }
}

// Feeds `input` in pieces of `piece` bytes (0: whole).
Recorder scan(const std::string& input, size_t piece)
{
    Recorder r;
    SsiSink sink = {&r, on_text, on_tag, on_too_large};
    auto parser = std::make_unique<SsiParser>();
    ssi_parser_init(parser.get());
    // With piece 0 and empty input the step is 0, but the loop test 0 < 0 fails at once, so
    // nothing is fed.
    size_t step = piece == 0 ? input.size() : piece;
    for (size_t at = 0; at < input.size(); at += step)
        feed(parser.get(), input.data() + at, std::min(step, input.size() - at), &sink);
    // Held-back bytes such as the trailing '<' of "end <" reach the sink only through
    // ssi_scan_end.
    ssi_scan_end(parser.get(), &sink);
    return r;
}

// A split at 0 or at the input's size makes one feed empty, which feed's loop skips.
Recorder scan_split(const std::string& input, size_t split)
{
    Recorder r;
    SsiSink sink = {&r, on_text, on_tag, on_too_large};
    auto parser = std::make_unique<SsiParser>();
    ssi_parser_init(parser.get());
    feed(parser.get(), input.data(), split, &sink);
    feed(parser.get(), input.data() + split, input.size() - split, &sink);
    ssi_scan_end(parser.get(), &sink);
    return r;
}

struct Row {
    const char* name;
    std::string input;
    std::string expected;
};

std::string tag(const std::string& t) { return "[TAG:" + t + "]"; }

// The 5-byte opener, these 8184 bytes and the closing '>' make an 8190-byte tag; the rows below
// add one and two bytes for 8191 and 8192.
const std::string X8184(8184, 'x');

// The rows expect an 8191-byte tag to pass and an 8192-byte one to be dropped once 8191 bytes are
// reached without a '>', the byte that overflowed being scanned again: "x>z" goes out as text, and
// in the next row the '<' opens a new tag. A tag ends at its first '>', even inside quotes, and
// "<!-->" has no '#', so it is plain text.
const Row ROWS[] = {
    {"NoTags", "plain text\nline two\n", "plain text\nline two\n"},
    {"Empty", "", ""},
    {"HtmlTag", "a <b>bold</b> c", "a <b>bold</b> c"},
    {"Comment", "<!-- note -->x", "<!-- note -->x"},
    {"LessThanAtEnd", "end <", "end <"},
    {"Include", "a<!--#include virtual=\"/f\" -->b", "a" + tag("<!--#include virtual=\"/f\" -->") + "b"},
    {"IncludeWithoutBlank", "<!--#includefile=\"x\"-->", tag("<!--#includefile=\"x\"-->")},
    {"EchoIsStillATag", "<!--#echo var=\"DATE_LOCAL\" -->", tag("<!--#echo var=\"DATE_LOCAL\" -->")},
    {"ShortestCommand", "<!--#>", tag("<!--#>")},
    {"FiveBytesAndClose", "<!-->", "<!-->"},
    {"UnfinishedTagAtEnd", "x<!--#exec \"ls\"", "x<!--#exec \"ls\""},
    {"UnfinishedShortTagAtEnd", "x<!-", "x<!-"},
    {"LessThanInsidePendingTag", "<<!--#x>y", "<<!--#x>y"},
    {"TagEndsAtFirstCloseEvenInQuotes", "<!--#exec \">\" -->", tag("<!--#exec \">") + "\" -->"},
    {"TwoTagsInARow", "<!--#a><!--#b>", tag("<!--#a>") + tag("<!--#b>")},
    {"TagOf8190Bytes", "<!--#" + X8184 + ">", tag("<!--#" + X8184 + ">")},
    {"TagOf8191Bytes", "<!--#" + X8184 + "x>", tag("<!--#" + X8184 + "x>")},
    {"TagOf8192BytesIsTooLarge", "<!--#" + X8184 + "xx>z", "[TOO LARGE]x>z"},
    {"TooLargeRestRestartsAsTag", "<!--#" + X8184 + "x<!--#a>", "[TOO LARGE]" + tag("<!--#a>")},
    {"TagAcrossTheTextBoundary", std::string(8190, 't') + "<!--#t>" + std::string(8190, 'u'),
     std::string(8190, 't') + tag("<!--#t>") + std::string(8190, 'u')},
};

// gtest prints a failing row by its name instead of dumping the long inputs.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class SsiParserTable : public ::testing::TestWithParam<Row> {};

TEST_P(SsiParserTable, WholeAndInPieces)
{
    const Row& row = GetParam();
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
        Recorder r = scan(row.input, piece);
        EXPECT_EQ(r.out, row.expected) << "piece size " << piece;
        // No single text callback may carry more than SSI_BUFFER_SIZE bytes, whatever the piece
        // size.
        EXPECT_LE(r.largest_text, SSI_BUFFER_SIZE);
    }
    // Each split is a separate scan, size plus one of them, so only rows under 64 bytes get them.
    if (row.input.size() < 64) {
        for (size_t split = 0; split <= row.input.size(); ++split)
            EXPECT_EQ(scan_split(row.input, split).out, row.expected) << "split at " << split;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SsiParserTable, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

TEST(SsiParser, LongTextGoesOutInPiecesOfTheBufferSize)
{
    std::string input(20000, 'a');
    Recorder r = scan(input, 0);
    EXPECT_EQ(r.out, input);
    // A 20000-byte run with no tag must leave in pieces of exactly SSI_BUFFER_SIZE at most, and
    // one of them full.
    EXPECT_EQ(r.largest_text, SSI_BUFFER_SIZE);
}

// Whatever a tag brings in must go out before the bytes behind it, so a scan ends with
// each tag; text before a tag still goes out in the same call.
TEST(SsiParser, ScanStopsRightAfterEachTag)
{
    const std::string input = "a<!--#x>b<!-- c --><!--#y>";
    Recorder r;
    SsiSink sink = {&r, on_text, on_tag, on_too_large};
    auto parser = std::make_unique<SsiParser>();
    ssi_parser_init(parser.get());
    // "a<!--#x>" is 8 bytes, so the first scan returns 8 with the text before the tag and the tag
    // already sent.
    EXPECT_EQ(ssi_scan(parser.get(), input.data(), input.size(), &sink), 8u);
    EXPECT_EQ(r.out, "a" + tag("<!--#x>"));
    // The rest ends with a tag, so this scan consumes all of it, the comment going out as text.
    EXPECT_EQ(ssi_scan(parser.get(), input.data() + 8, input.size() - 8, &sink), input.size() - 8);
    EXPECT_EQ(r.out, "a" + tag("<!--#x>") + "b<!-- c -->" + tag("<!--#y>"));
    // An empty scan returns 0; feed never makes one, since its loop requires n > 0.
    EXPECT_EQ(ssi_scan(parser.get(), "", 0, &sink), 0u);
}

} // namespace
