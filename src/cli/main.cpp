// orvexa-cli: the headless runner. Runs the scripts of a run on databases
// without a window, and reads and writes the same local store as the desktop
// application.
#include "untCliCommon.h"
#include "untVersion.h"

#include <QCoreApplication>

namespace {

// The command table: main compares the first argument with Name exactly, and Overview lists the
// entries in this order.
const TCliCommand Commands[] = {
    {"run", "Run script files on databases.", CmdRun},
    {"split", "Show how script files are decoded and cut into batches, as JSON.", CmdSplit},
    {"databases", "List the databases a login can use on an instance.", CmdDatabases},
    {"check", "Test the connection to an instance.", CmdCheck},
    {"list", "Show, import, export or clear the stored database list.", CmdList},
};

QString Overview()
{
    QString text = QStringLiteral("Usage: orvexa-cli <command> [options]\n\nCommands:\n");
    for (const TCliCommand& c : Commands)
        text += QStringLiteral("  %1%2\n").arg(QString::fromLatin1(c.Name), -11).arg(QString::fromLatin1(c.Summary));
    text += QStringLiteral("\n'orvexa-cli <command> --help' describes a command.\n");
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvexa-cli"));
    QCoreApplication::setApplicationVersion(QLatin1String(OrvexaVersion));

    QStringList args = QCoreApplication::arguments();
    // arguments() starts with the program path. Once that is removed, args[0] is the command name,
    // and the whole list, command included, is handed to the command's Run.
    args.removeFirst();
    if (args.isEmpty()) {
        WriteErr(QStringLiteral("orvexa-cli: no command given; see 'orvexa-cli --help'\n"));
        return exitUsage;
    }
    const QString name = args.first();
    // Only the first argument is checked here, so "orvexa-cli run --help" reaches the run command
    // itself.
    if (name == QLatin1String("--help") || name == QLatin1String("-h") || name == QLatin1String("help")) {
        WriteOut(Overview());
        return exitOK;
    }
    if (name == QLatin1String("--version")) {
        WriteOut(QStringLiteral("orvexa-cli %1\n").arg(QCoreApplication::applicationVersion()));
        return exitOK;
    }
    for (const TCliCommand& c : Commands) {
        if (name != QLatin1String(c.Name))
            continue;
        try {
            // A usage error thrown by a command is reported with that command's name and gives
            // exitUsage. Any other exception leaves main.
            return c.Run(args);
        } catch (const ECliUsage& e) {
            WriteErr(QStringLiteral("orvexa-cli %1: %2; see 'orvexa-cli %1 --help'\n").arg(name, e.Message()));
            return exitUsage;
        }
    }
    WriteErr(QStringLiteral("orvexa-cli: unknown command '%1'; see 'orvexa-cli --help'\n").arg(name));
    return exitUsage;
}
