// The local store and the connection data, as the commands of orvexa-cli use
// them.
#pragma once

#include "untDmMain.h"
#include "untMessageBox.h"

#include <QCommandLineParser>

// Message boxes of the data module, printed on stderr as "Caption: text".
// Questions get the answer set in Answer.
class TStderrMessageBox : public TMessageBox {
public:
    TMsgAnswer Answer = TMsgButton::Yes;
    TMsgAnswer Show(const QString& text, const QString& caption, TMsgIcon icon, TMsgButtons buttons) override;
};

// Opens (or creates) the local store. On failure prints the reason and
// returns false. A store left under the built-in key (no system keyring
// answered) is said on stderr in one line.
bool OpenStore(TdmMain& dm);

// The password for --user NAME: ORVEXA_PASSWORD, else asked on the terminal
// without echo. Throws EOrvexaError when neither is there.
QString PasswordFor(const QString& userName);

// The connection data from --instance and --user: Windows authentication
// without --user.
TInstanceInfo InstanceFromOptions(const QCommandLineParser& parser, const QCommandLineOption& instance,
                                  const QCommandLineOption& user);

struct TSecurityOptions;

// The connection-security flags of the commands that name their instance on
// the command line (run --target, databases, check), and --ca-file, which
// holds for every connection of the command.
struct TSecurityOptions {
    QCommandLineOption Encrypt{QStringLiteral("encrypt"),
                               QStringLiteral("Encryption of the named instances: optional (encrypted when the "
                                              "server offers it), mandatory (the default: never a login in "
                                              "clear) or strict (TDS 8)."),
                               QStringLiteral("optional|mandatory|strict")};
    QCommandLineOption Trust{QStringLiteral("trust-server-certificate"),
                             QStringLiteral("Accept the named instances' certificates without checking them.")};
    QCommandLineOption HostName{QStringLiteral("host-name-in-certificate"),
                                QStringLiteral("The name the certificate bears, when it is not the server name."),
                                QStringLiteral("NAME")};
    QCommandLineOption CaFile{QStringLiteral("ca-file"),
                              QStringLiteral("A PEM file of CAs trusted besides the system's, for every connection "
                                             "(instead of the stored option \"Extra trusted CA file\")."),
                              QStringLiteral("FILE")};

    QList<QCommandLineOption> All() const { return {Encrypt, Trust, HostName, CaFile}; }
    // Whether any of the per-instance flags is given.
    bool AnyInstanceFlag(const QCommandLineParser& parser) const
    {
        return parser.isSet(Encrypt) || parser.isSet(Trust) || parser.isSet(HostName);
    }
};

// The security the flags ask for: Mandatory with the certificate checked
// unless they say otherwise. Throws ECliUsage for a word that is not an
// encryption setting.
TConnectionSecurity SecurityFromOptions(const QCommandLineParser& parser, const TSecurityOptions& o);
// --ca-file into the options of the command; throws ECliUsage when the file
// cannot be read.
void ApplyCaFile(const QCommandLineParser& parser, const TSecurityOptions& o, TConfig& config);
