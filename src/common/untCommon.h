// Shared records, the options in force, connection strings and small helpers.
// Nothing here depends on any other unit of the program; every unit may use it.
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <exception>
#include <string>

// Every expected failure is an exception with a message text that names what
// failed. The message is kept as UTF-16 text; what() gives it as UTF-8.
class EOrvexaError : public std::exception {
public:
    explicit EOrvexaError(QString message);
    const QString& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FUtf8.c_str(); }

private:
    QString FMessage;
    std::string FUtf8;
};

// The text of any error: an EOrvexaError's message, else what() in the
// local encoding.
QString ErrorText(const std::exception& e);

// The options of a run and of the windows; one row of the store's Options table.
struct TConfig {
    bool ReceiveResults = false;
    bool MergeResults = false;
    bool ContinueOnError = false;
    bool SaveList = false;
    bool TransExecution = false;
    bool CopyTitle = false;
    // Databases a run keeps in flight at a time, each on its own connection;
    // 1 runs them one after another. The log is the same either way.
    int Parallelism = 1;
    // Scripts are read as SQL Server's tools read them in SQLCMD mode
    // (variables, includes, GO N, GO only outside comments and literals).
    bool SqlcmdMode = false;
    // Seconds a batch may run (its results read to the end included) before
    // it is cancelled and fails its file; 0: no limit.
    int QueryTimeout = 0;
    // A PEM file of CAs trusted besides the system's, for every connection
    // that checks the server's certificate; empty: the system's CAs only.
    QString ExtraCAFile = {};

    bool operator==(const TConfig&) const = default;
};

// The options in force for the whole process. All false until the store's
// options loader runs; only that loader writes it, on the GUI thread.
extern TConfig CurrentConfig;

// How a connection to an instance is protected.
//   Optional:  encrypted when the server offers it; the login may go in clear.
//   Mandatory: never sends the login to a server that does not encrypt.
//   Strict:    TLS before any TDS (TDS 8); needs a driver that speaks it.
// Mandatory and Strict check the server's certificate against the system's
// CAs plus the extra CA file, and its name against the server name (or
// HostNameInCertificate), unless TrustServerCertificate is set.
enum class TEncryption : std::uint8_t { Optional = 0, Mandatory = 1, Strict = 2 };

struct TConnectionSecurity {
    TEncryption Encryption = TEncryption::Mandatory;
    bool TrustServerCertificate = false;
    QString HostNameInCertificate = {};  // empty: the host of the server name

    // What instances stored or exported without these settings get: no
    // login in clear, certificates accepted as they were.
    static TConnectionSecurity Unrecorded() { return {TEncryption::Mandatory, true, {}}; }
    bool operator==(const TConnectionSecurity&) const = default;
};

// "optional", "mandatory", "strict"; parsing ignores letter case and returns
// false for any other word.
QString EncryptionWord(TEncryption encryption);
bool ParseEncryptionWord(const QString& word, TEncryption& out);

// Connection data of one SQL Server instance.
struct TInstanceInfo {
    QString InstanceName;
    QString UserName;  // SQL Server authentication only
    QString UserPWD;   // plain text; SQL Server authentication only
    bool NT = false;   // true: Windows authentication of the current user
    TConnectionSecurity Security = {};

    bool operator==(const TInstanceInfo&) const = default;
};

// One target database of a run: its instance's connection data and its name.
struct TInstanceAndDBInfo {
    QString InstanceName;
    QString UserName;
    QString UserPWD;
    bool NT = false;
    QString DatabaseName;
    TConnectionSecurity Security = {};  // the instance's

    TInstanceInfo Instance() const { return {InstanceName, UserName, UserPWD, NT, Security}; }
    bool operator==(const TInstanceAndDBInfo&) const = default;
};

// The target databases of a run, in run order.
using TInstanceAndDBArr = QList<TInstanceAndDBInfo>;

// Run status; the ordinals travel as numbers between the run and the window.
enum TStatusType : std::uint8_t { stReady = 0, stConstruct = 1, stExec = 2, stOK = 3, stFail = 4 };

// Progress of a run in whole percent, 0..100.
using IntPercent = std::uint8_t;

// Result data handed from the result pages to the export: each element holds
// one result snapshot (a QVariant of TResultSnapshot, see untResultTable.h);
// an array whose only element is a null QVariant means there is nothing to
// export.
using TVariantArr = QList<QVariant>;

// Connection-string formats, filled in order by the helpers below. Values go
// in as stored, without quoting: these strings are for display. Connections
// are opened from the records themselves, with every value quoted properly.
extern const char* const ConnStrNT;
extern const char* const ConnStrSQL;
extern const char* const ConnStrCatalog;

QString InstanceConnStr(const TInstanceInfo& info);
QString DatabaseConnStr(const TInstanceAndDBInfo& info);

// The maker folder under the user's local application-data folder, created if
// missing, with a trailing '/'. It holds the local store: it is made (or
// tightened to) mode 0700. Throws "Cannot locate the app data path." when
// the platform reports no such folder.
QString GetAppDataPath();

// Files that hold credentials or results are for their owner alone: folders
// 0700, files 0600, whatever the umask. SetOwnerOnly() sets a file's or a
// folder's mode (an existing one is tightened); false when it cannot.
// MakeOwnerOnlyPath() creates the folder and every missing folder above it
// with mode 0700 (folders that exist keep theirs); false when it cannot.
bool SetOwnerOnly(const QString& path);
bool MakeOwnerOnlyPath(const QString& folder);

// The user's documents folder with a trailing '/', or empty when there is none.
QString GetDocumentsPath();

// A 60-column banner of '=' with the text in the middle.
QString CenterTitle(const QString& text);

// The file name without its folder ('/' or '\' separated).
QString ExtractFileName(const QString& path);
// Removes characters of code 32 or less (blanks, line breaks, control
// characters) from both ends.
QString TrimBlanksAndControls(const QString& text);

// A name (instance, database, script file) as the log and the runner print
// it: characters that would break or disguise a line are shown escaped, so a
// name can never start a line of its own or pass for another text. Line
// feed, carriage return and tab read \n, \r and \t; every other control
// character (C0, DEL, C1) reads \xNN; the line and paragraph separators and
// the bidirectional controls (U+200E, U+200F, U+202A..U+202E, U+2066..U+2069)
// read \uNNNN (hex digits in lower case). Everything else, backslashes
// included, is left as it is: an ordinary name prints unchanged.
QString PrintableName(const QString& name);
// A message (an error's text, which may quote a name) as the log prints it
// after a prefix: its lines stay lines, each shown as PrintableName shows a
// name, and every line after the first starts with `indent`, so that no
// line of a message can pass for a line of the log's own (a banner, an
// error-list entry).
QString PrintableMessage(const QString& text, const QString& indent);

// yyyyMMddhhmmss followed by the last two digits of the milliseconds.
QString GetTimeStamp(const QDateTime& t);

// The maker's web site and support address (the desktop opens them through
// the platform: untShell.h).
extern const char* const MakerWebSite;
extern const char* const MakerSupportMail;
