/*
 * Drives orvexa-cli through TCli with bad or help arguments and checks only what the process
 * reports: exit code, stderr and stdout. Usage errors must exit 2 with exactly one stderr line
 * that names the fault and the right help command, and print nothing on stdout. Asking for help
 * must exit 0 and print a usage text that opens with the command it was asked for.
 */
#include "CliProcess.h"

#include <gtest/gtest.h>

// Every usage error exits 2 with one line on stderr that names what is wrong
// and points at the command's help, and runs nothing.
TEST(CliUsage, EachUsageErrorIsOneLineAndExitTwo)
{
    struct Case {
        QStringList args;
        const char* mentions;  // part of the one line
        const char* help;      // the help it points at
    };
    // Most cases name x.sql, l.xml or srv/db, none of which exist; with an empty stdout, that
    // shows the arguments were rejected before any file or server was touched. The --query-timeout
    // cases probe below the range (-1), just above it (65535) and non-numbers ('soon').
    const Case cases[] = {
        {{}, "no command", "orvexa-cli --help"},
        {{"frobnicate"}, "unknown command 'frobnicate'", "orvexa-cli --help"},
        {{"run", "--bogus", "x.sql"}, "bogus", "orvexa-cli run --help"},
        {{"run"}, "no script file", "orvexa-cli run --help"},
        {{"run", "--target", "nodatabase", "x.sql"}, "INSTANCE/DATABASE", "orvexa-cli run --help"},
        {{"run", "--target", "srv/db", "--list", "l.xml", "x.sql"}, "one kind of target", "orvexa-cli run --help"},
        {{"run", "--user", "sa", "x.sql"}, "--user", "orvexa-cli run --help"},
        {{"run", "--continue-on-error", "--stop-on-error", "x.sql"}, "--continue-on-error", "orvexa-cli run --help"},
        {{"run", "--transaction", "--no-transaction", "x.sql"}, "--transaction", "orvexa-cli run --help"},
        {{"run", "--results", "--no-results", "x.sql"}, "--results", "orvexa-cli run --help"},
        {{"run", "--query-timeout", "-1", "x.sql"}, "--query-timeout", "orvexa-cli run --help"},
        {{"run", "--query-timeout", "65535", "x.sql"}, "0 to 65534", "orvexa-cli run --help"},
        {{"run", "--query-timeout", "soon", "x.sql"}, "'soon'", "orvexa-cli run --help"},
        {{"split"}, "no script file", "orvexa-cli split --help"},
        {{"databases"}, "--instance", "orvexa-cli databases --help"},
        {{"check", "--instance"}, "instance", "orvexa-cli check --help"},
        {{"list"}, "show, import, export or clear", "orvexa-cli list --help"},
        {{"list", "shuffle"}, "shuffle", "orvexa-cli list --help"},
        {{"list", "import"}, "FILE", "orvexa-cli list --help"},
        {{"list", "show", "extra"}, "extra", "orvexa-cli list --help"},
    };
    // A single TCli is shared by every case, so each run must not depend on what an earlier one
    // left behind.
    const TCli cli;
    for (const Case& c : cases) {
        const TCliResult r = cli.Run(c.args);
        // The arguments and stderr go into every failure message, so a failing case can be found
        // in the table without a row number.
        const std::string what = c.args.join(QLatin1Char(' ')).toStdString() + " -> " + r.Err.toStdString();
        EXPECT_EQ(r.ExitCode, 2) << what;
        // Counting '\n' assumes the single line ends with a newline; a message without one, or one
        // with two lines, counts 0 or 2 and fails.
        EXPECT_EQ(r.Err.count(QLatin1Char('\n')), 1) << what;
        EXPECT_TRUE(r.Err.contains(QLatin1String(c.mentions))) << what;
        EXPECT_TRUE(r.Err.contains(QLatin1String(c.help))) << what;
        EXPECT_TRUE(r.Out.isEmpty()) << what;
    }
}

TEST(CliUsage, HelpOnEveryCommand)
{
    const TCli cli;
    for (const char* command : {"run", "split", "databases", "check", "list"}) {
        // The top-level --help is checked separately below, because its text starts with no
        // command name.
        const TCliResult r = cli.Run({QLatin1String(command), QStringLiteral("--help")});
        EXPECT_EQ(r.ExitCode, 0) << command;
        // Only run's help is also checked for an option, --query-timeout with its <N> placeholder.
        EXPECT_TRUE(r.Out.startsWith(QStringLiteral("Usage: orvexa-cli ") + QLatin1String(command))) << r.Out.toStdString();
        if (QLatin1String(command) == QLatin1String("run")) {
            EXPECT_TRUE(r.Out.contains(QStringLiteral("--query-timeout <N>"))) << r.Out.toStdString();
        }
    }
    const TCliResult top = cli.Run({QStringLiteral("--help")});
    EXPECT_EQ(top.ExitCode, 0);
    EXPECT_TRUE(top.Out.contains(QStringLiteral("databases")));
}
