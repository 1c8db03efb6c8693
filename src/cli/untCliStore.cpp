// orvexa-cli databases, check and list, and the store helpers of every command.
#include "untCliStore.h"

#include "untCliCommon.h"
#include "untCliTerminal.h"
#include "untDBListFile.h"
#include "untKerberos.h"

#include <QFileInfo>
#include <QtGlobal>


// Answers a prompt without asking. The caption and text go to stderr, and the reply is Answer when
// the offered buttons include it, else OK when offered, else None. For example, with Answer set to
// No, a Yes/No prompt returns No and an OK-only prompt returns OK.
TMsgAnswer TStderrMessageBox::Show(const QString& text, const QString& caption, TMsgIcon, TMsgButtons buttons)
{
    WriteErr(caption + QStringLiteral(": ") + text + QLatin1Char('\n'));
    if (buttons & Answer)
        return Answer;
    return buttons.testFlag(TMsgButton::OK) ? TMsgButton::OK : TMsgButton::None;
}

// A store notice is only printed; only a thrown error makes this return false. The error is
// printed here, so callers need only check the result.
bool OpenStore(TdmMain& dm)
{
    try {
        dm.DataModuleCreate();
        if (!dm.StoreNotice().isEmpty())
            WriteErr(dm.StoreNotice() + QLatin1Char('\n'));
        return true;
    } catch (const EOrvexaError& e) {
        WriteErr(e.Message() + QLatin1Char('\n'));
        return false;
    }
}

// Only the variable's presence is tested, so a set but empty value is used as the password. When
// the variable is not set, the terminal prompt is tried next.
QString PasswordFor(const QString& userName)
{
    if (qEnvironmentVariableIsSet("ORVEXA_PASSWORD"))
        return qEnvironmentVariable("ORVEXA_PASSWORD");
    QString password;
    if (ReadPassword(QStringLiteral("Password for %1: ").arg(userName), password))
        return password;
    throw EOrvexaError(QStringLiteral("No password for login '%1': set ORVEXA_PASSWORD or run on a terminal.")
                           .arg(userName));
}

TInstanceInfo InstanceFromOptions(const QCommandLineParser& parser, const QCommandLineOption& instance,
                                  const QCommandLineOption& user)
{
    TInstanceInfo info;
    // Only the instance name is trimmed. A blank or all-space name is a usage error.
    info.InstanceName = parser.value(instance).trimmed();
    if (info.InstanceName.isEmpty())
        throw ECliUsage(QStringLiteral("--instance NAME is required"));
    // Leaving out --user means Windows authentication, and then no password is sought.
    info.NT = !parser.isSet(user);
    if (!info.NT) {
        info.UserName = parser.value(user);
        info.UserPWD = PasswordFor(info.UserName);
    }
    return info;
}

TConnectionSecurity SecurityFromOptions(const QCommandLineParser& parser, const TSecurityOptions& o)
{
    TConnectionSecurity security;
    // Without --encrypt the default encryption of a new TConnectionSecurity stays. A word the
    // parser rejects is a usage error that quotes the word.
    if (parser.isSet(o.Encrypt) && !ParseEncryptionWord(parser.value(o.Encrypt), security.Encryption))
        throw ECliUsage(QStringLiteral("--encrypt takes optional, mandatory or strict, not '%1'")
                            .arg(parser.value(o.Encrypt)));
    security.TrustServerCertificate = parser.isSet(o.Trust);
    security.HostNameInCertificate = parser.value(o.HostName).trimmed();
    return security;
}

void ApplyCaFile(const QCommandLineParser& parser, const TSecurityOptions& o, TConfig& config)
{
    if (!parser.isSet(o.CaFile))
        return;
    // The file is checked now and stored as an absolute path, resolved against the current folder.
    const QString file = parser.value(o.CaFile);
    const QFileInfo info(file);
    if (!info.isFile() || !info.isReadable())
        throw ECliUsage(QStringLiteral("--ca-file '%1' is not a readable file").arg(file));
    config.ExtraCAFile = info.absoluteFilePath();
}

namespace {

// Built fresh in each command and added to its parser; values are later read back through these
// same option objects.
struct TInstanceOptions {
    QCommandLineOption Instance{QStringLiteral("instance"),
                                QStringLiteral("The server instance, as host, host\\instance or host,port."),
                                QStringLiteral("NAME")};
    QCommandLineOption User{QStringLiteral("user"),
                            QStringLiteral("SQL Server login; the password comes from ORVEXA_PASSWORD or is asked "
                                           "on the terminal. Without it: Windows authentication."),
                            QStringLiteral("NAME")};
    TSecurityOptions Security;
};


// The command line of a command that talks to one instance. False when help
// was shown.
bool ParseInstanceCommand(QCommandLineParser& parser, const TInstanceOptions& o, const QString& command,
                          const QString& description, const QStringList& args)
{
    parser.addOption(o.Instance);
    parser.addOption(o.User);
    parser.addOptions(o.Security.All());
    if (!ParseCommandLine(parser, command, description, args))
        return false;
    if (!parser.positionalArguments().isEmpty())
        throw ECliUsage(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
    // The result is dropped: the command builds the security settings again once it needs them.
    SecurityFromOptions(parser, o.Security);  // usage errors before anything else
    // This changes the shared CurrentConfig before any connection is made, so the command's
    // connection uses the CA file.
    ApplyCaFile(parser, o.Security, CurrentConfig);
    return true;
}

} // namespace

// Names are collected first and written at once, so a failure during the listing prints no partial
// list.
int CmdDatabases(const QStringList& args)
{
    QCommandLineParser parser;
    const TInstanceOptions o;
    if (!ParseInstanceCommand(parser, o, QStringLiteral("databases"),
                              QStringLiteral("Lists the databases that the login can use on the instance, one a "
                                             "line (exec sp_MShasdbaccess)."),
                              args))
        return exitOK;
    // The data module gets the stderr message box, so its prompts are printed and answered without
    // a dialog.
    TStderrMessageBox messages;
    TdmMain dm(&messages);
    try {
        // This may prompt for a password, so it runs only after the command line has passed every
        // check.
        TInstanceInfo info = InstanceFromOptions(parser, o.Instance, o.User);
        info.Security = SecurityFromOptions(parser, o.Security);
        QString text;
        for (const QString& name : dm.GetDBListOfInstance(info))
            text += PrintableName(name) + QLatin1Char('\n');
        WriteOut(text);
        return exitOK;
    } catch (const EOrvexaError& e) {
        WriteErr(e.Message() + QLatin1Char('\n'));
        return exitFail;
    }
}

int CmdCheck(const QStringList& args)
{
    QCommandLineParser parser;
    const TInstanceOptions o;
    if (!ParseInstanceCommand(parser, o, QStringLiteral("check"),
                              QStringLiteral("Tests whether the instance accepts a connection with these "
                                             "credentials."),
                              args))
        return exitOK;
    // Unlike databases and list, this command gives the data module no message box.
    TdmMain dm;
    try {
        TInstanceInfo info = InstanceFromOptions(parser, o.Instance, o.User);
        info.Security = SecurityFromOptions(parser, o.Security);
        QString error;
        // A refused connection comes back as false with the reason in error. Other failures, such
        // as having no password, arrive as exceptions below.
        if (dm.ValidateConnInfo(info, error)) {
            if (info.NT)
                WriteOut(QStringLiteral("Connection to %1 succeeded (Windows authentication as %2).\n")
                             .arg(PrintableName(info.InstanceName), CurrentKerberosIdentity().Principal));
            else
                WriteOut(QStringLiteral("Connection to %1 succeeded.\n").arg(PrintableName(info.InstanceName)));
            return exitOK;
        }
        WriteErr(error + QLatin1Char('\n'));
        return exitFail;
    } catch (const EOrvexaError& e) {
        WriteErr(e.Message() + QLatin1Char('\n'));
        return exitFail;
    }
}

int CmdList(const QStringList& args)
{
    QCommandLineParser parser;
    parser.addPositionalArgument(QStringLiteral("ACTION"),
                                 QStringLiteral("show: the stored databases, instance TAB database a line "
                                                "(control characters in names shown escaped: \\n, \\t, \\xNN). "
                                                "import FILE: replace the stored list with an exchange file's. "
                                                "export FILE: write the stored list (XML for .xml, else binary). "
                                                "clear: delete the stored list."),
                                 QStringLiteral("show|import FILE|export FILE|clear"));
    if (!ParseCommandLine(parser, QStringLiteral("list"),
                          QStringLiteral("Shows, imports, exports or clears the stored database list, the one the "
                                         "desktop application keeps."),
                          args))
        return exitOK;
    // All the words are checked before the store is opened, so a usage error never touches the
    // store. For example, "import" alone fails with "import needs a FILE", and "show x" fails with
    // unexpected argument 'x'.
    const QStringList words = parser.positionalArguments();
    if (words.isEmpty())
        throw ECliUsage(QStringLiteral("say show, import, export or clear"));
    const QString action = words.first();
    const bool takesFile = action == QLatin1String("import") || action == QLatin1String("export");
    if (!takesFile && action != QLatin1String("show") && action != QLatin1String("clear"))
        throw ECliUsage(QStringLiteral("unknown action '%1': say show, import, export or clear").arg(action));
    if (takesFile && words.size() < 2)
        throw ECliUsage(QStringLiteral("%1 needs a FILE").arg(action));
    // This is the number of words allowed, counting the action itself.
    const qsizetype expected = takesFile ? 2 : 1;
    if (words.size() > expected)
        throw ECliUsage(QStringLiteral("unexpected argument '%1'").arg(words[expected]));

    TStderrMessageBox messages;
    TdmMain dm(&messages);
    // OpenStore has already printed why it failed.
    if (!OpenStore(dm))
        return exitFail;
    try {
        if (action == QLatin1String("show")) {
            QString text;
            for (const TInstanceAndDBInfo& db : dm.GetDBList())
                text += PrintableName(db.InstanceName) + QLatin1Char('\t') + PrintableName(db.DatabaseName)
                      + QLatin1Char('\n');
            WriteOut(text);
        } else if (action == QLatin1String("clear")) {
            dm.ClearDBList();
        } else if (action == QLatin1String("export")) {
            dm.ExportDBList(words[1]);
            // A note about the export goes to stderr and does not change the exit status.
            if (const QString note = DBListExportNote(words[1]); !note.isEmpty())
                WriteErr(QStringLiteral("Note: ") + note + QLatin1Char('\n'));
        } else if (!dm.ImportDBList(words[1])) {
            return exitFail;
        }
        return exitOK;
    } catch (const EOrvexaError& e) {
        WriteErr(e.Message() + QLatin1Char('\n'));
        return exitFail;
    }
}
