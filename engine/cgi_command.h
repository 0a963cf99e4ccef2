// The argument vector of a CGI program: the interpreter's words, then the script path.
// Built directly, never through a shell, so a script or interpreter name holding quotes,
// "$(...)" or ';' is passed as the one argument it is.
#pragma once

#include <cstddef>

// Bytes of a path, an interpreter line.
static const size_t CGI_COMMAND_PATH_SIZE = 8192;
// Interpreter words at most ("/usr/bin/perl -w" has two).
static const int CGI_MAX_INTERPRETER_WORDS = 32;

struct CgiCommand {
    char storage[3 * CGI_COMMAND_PATH_SIZE];
    char* argv[CGI_MAX_INTERPRETER_WORDS + 2];  // the words, the script, the null
};

// Writes the absolute form of a path (joined to the engine's current directory when
// relative) into out of `size` bytes. Result: false when it does not fit.
bool absolute_utf8_path(const char* path, char* out, size_t size);

// Fills the command for `script` run by `interpreter` (null: the script runs itself).
// The interpreter is split at blanks; its first word and the script are made absolute.
// Result: false for an interpreter text without any word, more than
// CGI_MAX_INTERPRETER_WORDS words, or paths that do not fit.
bool build_cgi_command(const char* interpreter, const char* script, CgiCommand* command);

// The interpreter named by a script's first line: the text after "#!" without the line's
// end and trailing white space, into out of `size` bytes. Result: false when the line
// does not begin with "#!" (the script then runs itself).
bool interpreter_from_first_line(const char* line, char* out, size_t size);
