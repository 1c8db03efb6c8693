// The desktop application's own command-line options, --help and --version.
// They are answered before Qt starts, so they work without a display (the
// build makes the manual page from them). Every other argument is left to
// Qt (-platform, -style, ...), as before.
#pragma once

#include <optional>

// When argv holds -h/--help or -v/--version, prints the help or the version
// on stdout and returns the exit status; otherwise returns nothing and the
// application starts.
std::optional<int> AnswerStartOptions(int argc, const char* const* argv);
