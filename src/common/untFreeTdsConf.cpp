/*
 * Keeps one private freetds.conf per process in a temporary folder made on first use, with all of
 * its state guarded by ConfMutex. PointFreeTdsAtPrivateConf writes the file and sets FREETDSCONF.
 * For each checked connection, FreeTdsSectionBody builds the settings, FreeTdsSectionName names
 * them by hash, and EnsureFreeTdsSection appends them, refusing unless FREETDSCONF still names the
 * private file. The CA bundles and anchors that bodies name are written to the same folder under
 * names taken from a SHA-256 of their contents, so equal contents share one file. Text mirrors the
 * file, and every write replaces the file whole.
 */
#include "untFreeTdsConf.h"

#include "untDBAccess.h"
#include "untOdbcConnection.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QSet>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

const char* const SystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

namespace {

// Every read or change of Conf() happens with this held, including the Bundles lookup in
// FreeTdsCaFile.
QMutex ConfMutex;

// Guarded by ConfMutex.
struct TPrivateConf {
    // Null until Prepared succeeds; QTemporaryDir removes the folder when destroyed, here when the
    // function static ends at process exit.
    std::unique_ptr<QTemporaryDir> Dir;
    QString File;
    QString Inherited;  // the user's own FREETDSCONF file, copied first
    // Names already written, so a second EnsureFreeTdsSection with the same name appends nothing.
    QSet<QString> Sections;
    QHash<QString, QString> Bundles;  // the two files' names, times and sizes -> the bundle
    // The whole file as last written: the user's settings, then each appended section; each new
    // write starts from it.
    QByteArray Text;
};

// Built on first call; callers still need ConfMutex held.
TPrivateConf& Conf()
{
    static TPrivateConf conf;
    return conf;
}

// The private folder, made on first use. ConfMutex held.
TPrivateConf& Prepared()
{
    TPrivateConf& conf = Conf();
    // A non-null Dir means an earlier call finished, so every later call gets the same folder and
    // file.
    if (conf.Dir)
        return conf;
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/orvexa-freetds-XXXXXX"));
    if (!dir->isValid())
        throw EDBError(QStringLiteral("Cannot make a private folder for the FreeTDS settings: %1.").arg(dir->errorString()));
    conf.File = dir->filePath(QStringLiteral("freetds.conf"));
    // A FREETDSCONF of the user's own keeps its sections and global settings.
    const QByteArray inherited = qgetenv("FREETDSCONF");
    // An unset or unreadable FREETDSCONF is not an error: the private file then starts empty.
    if (!inherited.isEmpty()) {
        QFile own(QString::fromLocal8Bit(inherited));
        // The added newline puts the first private section header on its own line even when the
        // user's file has no final newline.
        if (own.open(QIODevice::ReadOnly))
            conf.Text = own.readAll() + '\n';
    }
    // Dir is set only after nothing else can throw, so a failed attempt leaves it null and the
    // next call retries.
    conf.Dir = std::move(dir);
    return conf;
}

void WriteWhole(const QString& path, const QByteArray& data, const QString& what);

} // namespace

void PointFreeTdsAtPrivateConf()
{
    QMutexLocker lock(&ConfMutex);
    TPrivateConf& conf = Prepared();
    // The file is written before the variable is set, so FREETDSCONF never names a file that does
    // not exist yet.
    WriteWhole(conf.File, conf.Text, QStringLiteral("the FreeTDS settings"));
    // EnsureFreeTdsSection compares the variable against this same encodeName form.
    qputenv("FREETDSCONF", QFile::encodeName(conf.File));
}

namespace {

void WriteWhole(const QString& path, const QByteArray& data, const QString& what)
{
    QSaveFile file(path);
    // QSaveFile writes a temporary file and renames it only on commit, so a failed or short write
    // leaves the old file intact.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
        throw EDBError(QStringLiteral("Cannot write %1 \"%2\": %3.").arg(what, path, file.errorString()));
}

// A value of a freetds.conf line: one line, no comment characters.
QString ConfValue(const QString& value, const QString& what)
{
    // Characters below 32 (newline and tab included), the comment signs, the brackets and the
    // space are all refused; a host named "db host" throws because of its space.
    for (QChar c : value)
        if (c.unicode() < 32 || c == QLatin1Char(';') || c == QLatin1Char('#') || c == QLatin1Char('[')
            || c == QLatin1Char(']') || c == QLatin1Char(' '))
            throw EDBError(QStringLiteral("The %1 \"%2\" cannot be given to the FreeTDS driver.").arg(what, value));
    return value;
}

} // namespace

QString FreeTdsSectionBody(const TDBConnectionData& data, const QString& caFile)
{
    const TServerAddress address = ParseServerName(data.InstanceName);
    // FreeTDS checks the certificate against the name it connects to.
    const QString host = data.Security.HostNameInCertificate.trimmed().isEmpty()
                             ? address.Host
                             : data.Security.HostNameInCertificate.trimmed();
    QStringList lines;
    lines << QStringLiteral("\thost = ") + ConfValue(host, QStringLiteral("host name"));
    // A port wins over an instance name; with neither, only the host line names the server.
    if (address.Port > 0)
        lines << QStringLiteral("\tport = %1").arg(address.Port);
    else if (!address.Instance.isEmpty())
        lines << QStringLiteral("\tinstance = ") + ConfValue(address.Instance, QStringLiteral("instance name"));
    lines << QStringLiteral("\ttds version = 7.4");
    // Every section asks for encryption: "strict" for TEncryption::Strict, "require" for any other
    // value.
    lines << QStringLiteral("\tencryption = ")
                 + (data.Security.Encryption == TEncryption::Strict ? QStringLiteral("strict") : QStringLiteral("require"));
    // Written as given; the paths FreeTdsCaFile and FreeTdsAnchorFile return have already passed
    // ConfValue.
    lines << QStringLiteral("\tca file = ") + caFile;
    lines << QStringLiteral("\tcheck certificate hostname = yes");
    // The final newline, together with the one EnsureFreeTdsSection adds, leaves a blank line
    // between sections.
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString FreeTdsSectionName(const QString& body)
{
    // The name is "orvexa-" plus the first 24 hex digits of the SHA-256 of the UTF-8 body, so
    // equal bodies map to one section.
    return QStringLiteral("orvexa-")
           + QString::fromLatin1(QCryptographicHash::hash(body.toUtf8(), QCryptographicHash::Sha256).toHex().left(24));
}

QString FreeTdsCaFile(const QString& extraCAFile)
{
    // Empty or whitespace-only input gives the value a section uses for the system's own CAs.
    if (extraCAFile.trimmed().isEmpty())
        return QStringLiteral("system");
    // The bundle is made again only when one of its two files has changed.
    const QFileInfo extraInfo(extraCAFile), systemInfo(QString::fromLatin1(SystemCaBundle));
    // The stamp holds the extra file's absolute path, modification time and size, and the system
    // bundle's time; editing either file changes the stamp, so the cache misses and the bundle is
    // rebuilt.
    const QString stamp = extraInfo.absoluteFilePath() + QLatin1Char('|')
                          + QString::number(extraInfo.lastModified().toMSecsSinceEpoch()) + QLatin1Char('|')
                          + QString::number(extraInfo.size()) + QLatin1Char('|')
                          + QString::number(systemInfo.lastModified().toMSecsSinceEpoch());
    {
        // The lock covers only the lookup, so the files are read without holding it; two threads
        // building the same bundle end at the same content-named file.
        QMutexLocker lock(&ConfMutex);
        if (const auto it = Conf().Bundles.constFind(stamp); it != Conf().Bundles.cend())
            return *it;
    }
    QFile extra(extraCAFile);
    if (!extra.open(QIODevice::ReadOnly))
        throw EDBError(QStringLiteral("The extra trusted CA file \"%1\" cannot be read: %2.")
                           .arg(extraCAFile, extra.errorString()));
    const QByteArray extraPem = extra.readAll();
    // Only a PEM header is looked for; a DER file is refused here.
    if (!extraPem.contains("-----BEGIN CERTIFICATE-----"))
        throw EDBError(QStringLiteral("The extra trusted CA file \"%1\" holds no certificate in PEM form "
                                      "(-----BEGIN CERTIFICATE-----).")
                           .arg(extraCAFile));
    QByteArray bundle;
    QFile system(QString::fromLatin1(SystemCaBundle));
    // A missing system bundle is not an error: the bundle is then the extra file alone.
    if (system.open(QIODevice::ReadOnly))
        bundle = system.readAll();
    // Keeps the extra file's first BEGIN line from joining the system bundle's last END line.
    if (!bundle.isEmpty() && !bundle.endsWith('\n'))
        bundle += '\n';
    bundle += extraPem;
    const QString name = QStringLiteral("ca-%1.pem").arg(
        QString::fromLatin1(QCryptographicHash::hash(bundle, QCryptographicHash::Sha256).toHex().left(24)));
    QMutexLocker lock(&ConfMutex);
    TPrivateConf& conf = Prepared();
    const QString path = conf.Dir->filePath(name);
    // A file of that name already holds these exact bytes, so it is not written again.
    if (!QFile::exists(path))
        WriteWhole(path, bundle, QStringLiteral("the CA bundle"));
    // Throws when the temporary folder's path holds a space or another character the settings file
    // cannot take.
    const QString value = ConfValue(path, QStringLiteral("CA bundle path"));
    // Cached only after the file exists and its path passed the check.
    conf.Bundles.insert(stamp, value);
    return value;
}

QString FreeTdsAnchorFile(const QByteArray& pem)
{
    // Same content-named scheme with an "anchor-" prefix; no stamp cache is needed because the
    // bytes are given.
    const QString name = QStringLiteral("anchor-%1.pem").arg(
        QString::fromLatin1(QCryptographicHash::hash(pem, QCryptographicHash::Sha256).toHex().left(24)));
    QMutexLocker lock(&ConfMutex);
    TPrivateConf& conf = Prepared();
    const QString path = conf.Dir->filePath(name);
    if (!QFile::exists(path))
        WriteWhole(path, pem, QStringLiteral("the CA file"));
    return ConfValue(path, QStringLiteral("CA file path"));
}

void EnsureFreeTdsSection(const QString& name, const QString& body)
{
    QMutexLocker lock(&ConfMutex);
    TPrivateConf& conf = Prepared();
    // Throws before adding anything when FREETDSCONF no longer names the private file, since the
    // driver would not read the section.
    if (qgetenv("FREETDSCONF") != QFile::encodeName(conf.File))
        throw EDBError(QStringLiteral("The FreeTDS settings of this program are not in force (FREETDSCONF does not "
                                      "point at \"%1\"), so the server's certificate cannot be checked; the login was "
                                      "not sent.")
                           .arg(conf.File));
    if (conf.Sections.contains(name))
        return;
    // Built from the whole current Text, so earlier sections and the user's settings are kept.
    QByteArray text = conf.Text + '[' + name.toUtf8() + "]\n" + body.toUtf8() + '\n';
    // Replaced whole: a driver reading the file meanwhile sees the old or the new one.
    WriteWhole(conf.File, text, QStringLiteral("the FreeTDS settings"));
    // Memory is updated only after the write succeeded, so a failed write leaves Text and Sections
    // matching the file on disk.
    conf.Text = text;
    conf.Sections.insert(name);
}
