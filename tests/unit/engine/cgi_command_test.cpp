// The CGI program's argument vector: interpreter words, absolute names, no shell.
#include "engine/cgi_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Copies the argument strings up to the null entry that ends argv.
std::vector<std::string> argv_of(const CgiCommand& command)
{
    std::vector<std::string> out;
    for (int i = 0; command.argv[i] != nullptr; ++i)
        out.emplace_back(command.argv[i]);
    return out;
}

struct Row {
    const char* name;
    const char* interpreter;  // null: none
    const char* script;
    bool ok;
    std::vector<std::string> argv;  // "@/" stands for the current directory and a slash
};

// gtest calls this overload to print a parameter, so a failure names the row rather than dumping
// the struct's bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The rows show how the argument vector is built. Relative names are made absolute against the
// current directory. Blanks and tabs split interpreter words, with a run counting as one split.
// The script comes last and is never split, so shell characters in it reach the program as one
// argument. An interpreter that is empty or made only of blanks is refused.
const Row ROWS[] = {
    {"NoInterpreter", nullptr, "/www/a.cgi", true, {"/www/a.cgi"}},
    {"RelativeScript", nullptr, "www/a.cgi", true, {"@/www/a.cgi"}},
    {"InterpreterWithArgument", "/usr/bin/perl -w", "/www/a.pl", true,
     {"/usr/bin/perl", "-w", "/www/a.pl"}},
    {"LeadingBlanksAfterHashBang", "  \t/bin/sh", "/www/a.cgi", true, {"/bin/sh", "/www/a.cgi"}},
    {"RunsOfBlanksBetweenWords", "/usr/bin/env  -S\tpython3", "/w/x", true,
     {"/usr/bin/env", "-S", "python3", "/w/x"}},
    {"RelativeInterpreter", "bin/run", "/w/x", true, {"@/bin/run", "/w/x"}},
    {"ShellCharactersStayOneArgument", "/bin/sh", "/w/a\"; rm -rf $(x) ;.cgi", true,
     {"/bin/sh", "/w/a\"; rm -rf $(x) ;.cgi"}},
    {"EmptyInterpreter", "", "/w/x", false, {}},
    {"BlankInterpreter", " \t ", "/w/x", false, {}},
};

class CgiCommandTable : public ::testing::TestWithParam<Row> {};

TEST_P(CgiCommandTable, Builds)
{
    const Row& row = GetParam();
    std::string cwd = std::filesystem::current_path().string();
    // The root already ends in a slash, so none is added there; the result replaces each "@/"
    // below.
    if (cwd != "/")
        cwd += "/";
    auto command = std::make_unique<CgiCommand>();
    ASSERT_EQ(build_cgi_command(row.interpreter, row.script, command.get()), row.ok);
    if (!row.ok)
        return;
    std::vector<std::string> expected;
    for (const std::string& arg : row.argv)
        expected.push_back(arg.rfind("@/", 0) == 0 ? cwd + arg.substr(2) : arg);
    EXPECT_EQ(argv_of(*command), expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, CgiCommandTable, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// Three limits refuse a build: an interpreter path of CGI_COMMAND_PATH_SIZE + 1 characters, a
// script three times that size, and an interpreter of CGI_MAX_INTERPRETER_WORDS + 1 words.
TEST(CgiCommand, RefusesWhatDoesNotFit)
{
    auto command = std::make_unique<CgiCommand>();
    std::string long_name = "/" + std::string(CGI_COMMAND_PATH_SIZE, 'a');
    EXPECT_FALSE(build_cgi_command(long_name.c_str(), "/w/x", command.get()));
    std::string huge = "/" + std::string(3 * CGI_COMMAND_PATH_SIZE, 's');
    EXPECT_FALSE(build_cgi_command(nullptr, huge.c_str(), command.get()));
    std::string many = "/bin/x";
    for (int i = 0; i < CGI_MAX_INTERPRETER_WORDS; ++i)
        many += " a";
    EXPECT_FALSE(build_cgi_command(many.c_str(), "/w/x", command.get()));
}

// Returns the rest of the first line after "#!", with trailing blanks and the line end removed but
// leading blanks kept; "#!" alone gives an empty text. It returns false unless the text starts
// exactly with "#!", so a blank in front is enough to fail.
TEST(CgiCommand, InterpreterFromFirstLine)
{
    char out[64];
    EXPECT_TRUE(interpreter_from_first_line("#!/usr/bin/perl -w \r\n", out, sizeof out));
    EXPECT_STREQ(out, "/usr/bin/perl -w");
    EXPECT_TRUE(interpreter_from_first_line("#! /bin/sh\n", out, sizeof out));
    EXPECT_STREQ(out, " /bin/sh") << "leading blanks are the command builder's to skip";
    EXPECT_TRUE(interpreter_from_first_line("#!\n", out, sizeof out));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(interpreter_from_first_line("echo hi\n", out, sizeof out));
    EXPECT_FALSE(interpreter_from_first_line("", out, sizeof out));
    EXPECT_FALSE(interpreter_from_first_line(" #!/bin/sh", out, sizeof out));
}

} // namespace
