/*
 * Holds the shared helpers of every unit: the error type, the options in force, display connection
 * strings, owner-only folders, and text formatting for banners, time stamps and escaped names. The
 * connection strings come from fixed formats whose %s placeholders FillFormat fills in order from
 * a record's fields. GetAppDataPath builds on MakeOwnerOnlyPath and SetOwnerOnly, so the store's
 * folder is made with, or tightened to, owner-only rights before it is returned. PrintableMessage
 * applies PrintableName to each line of a message, and ParseEncryptionWord matches against the
 * words EncryptionWord gives.
 */
#include "untCommon.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

// FMessage is declared before FUtf8, so it is initialised first and already holds the moved text
// when FUtf8 is built from it; swapping the declarations would convert a moved-from string.
EOrvexaError::EOrvexaError(QString message)
    : FMessage(std::move(message)), FUtf8(FMessage.toStdString())
{
}

TConfig CurrentConfig;

const char* const ConnStrNT =
    "Provider=SQLOLEDB.1;Persist Security Info=False;Data Source=%s;Integrated Security=SSPI";
const char* const ConnStrSQL =
    "Provider=SQLOLEDB.1;Data Source=%s;Persist Security Info=True;User ID=%s;Password=\"%s\"";
const char* const ConnStrCatalog = ";Initial Catalog=%s";

const char* const MakerWebSite = "https://orvexa.example.org/";
const char* const MakerSupportMail = "support@orvexa.example.org";

namespace {

// Fills the %s placeholders of a format in order. The values are inserted as
// they are: a value holding "%s" is never expanded again.
QString FillFormat(const QString& format, const QStringList& values)
{
    QString out;
    out.reserve(format.size() + 64);
    qsizetype from = 0;
    int next = 0;
    for (;;) {
        const qsizetype at = format.indexOf(QLatin1String("%s"), from);
        // Placeholders left over once the values run out stay as literal %s; for example
        // "A=%s;B=%s" with {"x"} gives "A=x;B=%s".
        if (at < 0 || next >= values.size()) {
            out += QStringView(format).mid(from);
            return out;
        }
        out += QStringView(format).mid(from, at - from);
        out += values[next++];
        // The search resumes after the placeholder just replaced, never inside an inserted value,
        // so a value such as "p%s" is copied literally.
        from = at + 2;
    }
}

QString WithTrailingSlash(QString path)
{
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    return path;
}

} // namespace

QString InstanceConnStr(const TInstanceInfo& info)
{
    if (info.NT)
        return FillFormat(QString::fromLatin1(ConnStrNT), {info.InstanceName});
    return FillFormat(QString::fromLatin1(ConnStrSQL), {info.InstanceName, info.UserName, info.UserPWD});
}

QString DatabaseConnStr(const TInstanceAndDBInfo& info)
{
    if (info.NT)
        return FillFormat(QString::fromLatin1(ConnStrNT) + QString::fromLatin1(ConnStrCatalog),
                          {info.InstanceName, info.DatabaseName});
    return FillFormat(QString::fromLatin1(ConnStrSQL) + QString::fromLatin1(ConnStrCatalog),
                      {info.InstanceName, info.UserName, info.UserPWD, info.DatabaseName});
}

QString GetAppDataPath()
{
    // The local (non-roaming) application-data folder: $XDG_DATA_HOME on Linux,
    // %LOCALAPPDATA% on Windows.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        throw EOrvexaError(QStringLiteral("Cannot locate the app data path."));
    const QString folder = WithTrailingSlash(base) + QStringLiteral("Velmora/");
    // A failure to create the folder surfaces when the store file is opened.
    MakeOwnerOnlyPath(folder);
    // MakeOwnerOnlyPath leaves a folder that already exists as it was, so this call tightens a
    // pre-existing folder to owner-only as well.
    SetOwnerOnly(folder);
    return folder;
}

bool SetOwnerOnly(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return false;
    QFileDevice::Permissions mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (info.isDir())
        mode |= QFileDevice::ExeOwner;
    return QFile::setPermissions(path, mode);
}

bool MakeOwnerOnlyPath(const QString& folder)
{
    // Cleaning the absolute path removes "." and ".." parts, so the recursion climbs real parents
    // only.
    const QString path = QDir::cleanPath(QDir(folder).absolutePath());
    if (QFileInfo(path).isDir())
        return true;
    const QString parent = QFileInfo(path).path();
    // At the root, path() returns the path itself, which ends the recursion.
    if (parent != path && !MakeOwnerOnlyPath(parent))
        return false;
    // Created with the mode at once: no moment in which others may look in.
    // Another process may have made it meanwhile.
    return QDir().mkdir(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)
        || QFileInfo(path).isDir();
}

QString GetDocumentsPath()
{
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (docs.isEmpty())
        return {};
    QDir().mkpath(docs);
    return WithTrailingSlash(docs);
}

QString CenterTitle(const QString& text)
{
    // For text longer than 60 characters d is negative; qMax below turns both runs into zero, and
    // the text is returned without '='.
    const qsizetype d = 60 - text.size();
    // The left run is d / 2 truncated toward zero; the right run takes the odd one.
    const qsizetype left = d / 2;
    // With 11 characters, d is 49, so the left run is 24 and the right run is 25. With 63
    // characters, d is -3: left is -1 and right is 0, and both clamp to 0.
    const qsizetype right = (d % 2 != 0) ? left + 1 : left;
    return QString(qMax<qsizetype>(left, 0), QLatin1Char('=')) + text
         + QString(qMax<qsizetype>(right, 0), QLatin1Char('='));
}

QString GetTimeStamp(const QDateTime& t)
{
    const QDate date = t.date();
    const QTime time = t.time();
    // The millisecond value gets a '0' in front, and its last two characters are kept: 5 gives
    // "05" and 123 gives "23".
    const QString ms = (QStringLiteral("0") + QString::number(time.msec())).right(2);
    return QString::number(date.year())
         + QStringLiteral("%1%2%3%4%5")
               .arg(date.month(), 2, 10, QLatin1Char('0'))
               .arg(date.day(), 2, 10, QLatin1Char('0'))
               .arg(time.hour(), 2, 10, QLatin1Char('0'))
               .arg(time.minute(), 2, 10, QLatin1Char('0'))
               .arg(time.second(), 2, 10, QLatin1Char('0'))
         + ms;
}

QString ExtractFileName(const QString& path)
{
    // lastIndexOf gives -1 when there is no separator, so mid(0) returns the whole path. Mixed
    // separators work: "C:\a/b.sql" gives "b.sql".
    const qsizetype at = qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(at + 1);
}

QString TrimBlanksAndControls(const QString& text)
{
    qsizetype from = 0, to = text.size();
    // The test is on single UTF-16 code units up to 32, so Unicode spaces such as U+00A0 are kept.
    while (from < to && text.at(from).unicode() <= 32)
        ++from;
    while (to > from && text.at(to - 1).unicode() <= 32)
        --to;
    return text.mid(from, to - from);
}

namespace {

bool NeedsEscape(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029
        || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

QString PrintableName(const QString& name)
{
    qsizetype i = 0;
    while (i < name.size() && !NeedsEscape(name.at(i).unicode()))
        ++i;
    // A name that needs no escape is returned as it is, without building a copy.
    if (i == name.size())
        return name;
    QString out = name.left(i);
    for (; i < name.size(); ++i) {
        const char16_t c = name.at(i).unicode();
        if (!NeedsEscape(c))
            out += QChar(c);
        else if (c == u'\n')
            out += QLatin1String("\\n");
        else if (c == u'\r')
            out += QLatin1String("\\r");
        else if (c == u'\t')
            out += QLatin1String("\\t");
        else if (c <= 0xFF)
            out += QStringLiteral("\\x%1").arg(int(c), 2, 16, QLatin1Char('0'));
        else
            out += QStringLiteral("\\u%1").arg(int(c), 4, 16, QLatin1Char('0'));
    }
    return out;
}

QString PrintableMessage(const QString& text, const QString& indent)
{
    // "\r\n" comes first among the alternatives, so a CRLF pair counts as one break, not two with
    // an empty line between them.
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\n|\r"));
    QStringList lines = text.split(lineBreak);
    for (QString& line : lines)
        line = PrintableName(line);
    return lines.join(QLatin1Char('\n') + indent);
}

QString ErrorText(const std::exception& e)
{
    // Own errors give their UTF-16 message directly; other exceptions are decoded from the local
    // 8-bit encoding.
    if (const auto* own = dynamic_cast<const EOrvexaError*>(&e))
        return own->Message();
    return QString::fromLocal8Bit(e.what());
}

QString EncryptionWord(TEncryption encryption)
{
    switch (encryption) {
    case TEncryption::Optional: return QStringLiteral("optional");
    case TEncryption::Strict: return QStringLiteral("strict");
    case TEncryption::Mandatory: break;
    }
    // Mandatory, and any value outside the three enumerators, falls through to this word.
    return QStringLiteral("mandatory");
}

bool ParseEncryptionWord(const QString& word, TEncryption& out)
{
    for (TEncryption e : {TEncryption::Optional, TEncryption::Mandatory, TEncryption::Strict})
        if (word.trimmed().compare(EncryptionWord(e), Qt::CaseInsensitive) == 0) {
            out = e;
            return true;
        }
    return false;
}
