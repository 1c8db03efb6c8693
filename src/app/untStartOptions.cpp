/*
 * Scans the arguments for the desktop program's help and version flags before any Qt object
 * exists, and prints either the fixed help text or the version to stdout. The first matching flag
 * wins and the scan stops there, so "--version --help" prints only the version. The exit status
 * depends on whether stdout could be flushed.
 */
#include "untStartOptions.h"

#include "untVersion.h"

#include <cstdio>
#include <cstring>

namespace {

// The same layout as orvexa-cli's help, which the manual pages are made from.
const char* const HelpText =
    "Usage: orvexa [options]\n"
    "Runs the same SQL scripts against many SQL Server databases. The window keeps a list of server "
    "instances with the databases chosen on each, and an ordered list of script files; Run executes "
    "every script, in order, against every database, with an execution log, progress, each database's "
    "messages and every result set.\n"
    "\n"
    "Options:\n"
    "  -h, --help     Show this help and exit.\n"
    "  -v, --version  Show the version and exit.\n"
    "\n"
    "Qt's own options are accepted too, for example -platform NAME or -style NAME.\n"
    "The database list and the options are kept in $XDG_DATA_HOME/Velmora/Data.db "
    "(~/.local/share/Velmora/Data.db by default); orvexa-cli runs the same scripts without a window.\n";

} // namespace

std::optional<int> AnswerStartOptions(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            std::fputs(HelpText, stdout);
            // A flush that fails, for example on a closed pipe, gives exit status 1 instead of 0.
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (std::strcmp(arg, "-v") == 0 || std::strcmp(arg, "--version") == 0) {
            std::printf("orvexa %s\n", OrvexaVersion);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    // Without a help or version flag the caller goes on to build QApplication, with argv
    // untouched.
    return std::nullopt;
}
