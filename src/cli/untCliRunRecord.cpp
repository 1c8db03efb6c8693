/*
 * Keeps the run.json record of a run in an output folder, and clears an earlier run out of that
 * folder before a new one starts. InspectOutputFolder reads the folder and its run.json and
 * returns the names to delete. RemoveEarlierRun then deletes them, with the record last.
 * TRunRecord hashes the scripts when it is built and collects each target's outcome by index
 * through SetOutcome. Write builds the whole JSON again from those fields each time, so the start
 * write and the end write differ only in the outcomes set between them and in the end fields.
 */
#include "untCliRunRecord.h"

#include "untOutputFile.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>

#include <utility>

namespace {

// The one name that marks a folder as holding an earlier run, and also the name the record is
// written under.
const QString RecordName = QStringLiteral("run.json");

// Used for both started and ended, so the two timestamps are always in the same form and time
// zone.
QString Now()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// Paths in messages are shown with the platform's separators, backslashes on Windows.
QString Native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

} // namespace

TEarlierRun InspectOutputFolder(const QString& dir)
{
    // Entries starts empty, so each early return means there is nothing to remove.
    TEarlierRun earlier{dir, {}};
    const QFileInfo info(dir);
    // A folder still to be made is empty; a path that cannot be one fails
    // when the run makes its first folder, naming it.
    if (!info.exists() || !info.isDir())
        return earlier;
    const QDir folder(dir);
    // Hidden and system entries count, so a folder holding only dot files is not empty and is
    // refused.
    const QStringList entries =
        folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    if (entries.isEmpty())
        return earlier;
    // Past this point other entries beside run.json are left in place; only the names the record
    // lists, and the record itself, are collected.
    if (!entries.contains(RecordName))
        throw EOutputFolderRefused(
            QStringLiteral("Output folder %1 is not empty and holds no earlier run; choose an empty folder.")
                .arg(Native(dir)));

    QFile file(folder.filePath(RecordName));
    QJsonParseError parseError{};
    QJsonDocument document;
    // A file that cannot be opened leaves the document null, so it fails the check below just as
    // bad JSON does. The message then names the file error before the parse error.
    if (file.open(QIODevice::ReadOnly))
        document = QJsonDocument::fromJson(file.readAll(), &parseError);
    const QJsonValue databases = document.object().value(QStringLiteral("databases"));
    if (!document.isObject() || !databases.isArray())
        throw EOutputFolderRefused(
            QStringLiteral("Output folder %1 holds a run.json that is not the record of a run (%2); choose an "
                           "empty folder.")
                .arg(Native(dir), file.error() != QFileDevice::NoError ? file.errorString()
                                  : parseError.error != QJsonParseError::NoError
                                      ? parseError.errorString()
                                      : QStringLiteral("no list of databases")));
    for (const QJsonValue& database : databases.toArray()) {
        // A missing or non-numeric folder gives 0 and is skipped. For example, folder 3 yields the
        // name "3", which is collected only if DIR/3 exists and has not been listed already.
        const int number = database.toObject().value(QStringLiteral("folder")).toInt(0);
        const QString name = QString::number(number);
        if (number > 0 && entries.contains(name) && !earlier.Entries.contains(name))
            earlier.Entries << name;
    }
    // The record itself, and what a write of it that was cut short left.
    static const QRegularExpression partial(QStringLiteral("^run\\.json\\.[a-z0-9]{6}$"));
    for (const QString& entry : entries)
        if (entry == RecordName || partial.match(entry).hasMatch())
            earlier.Entries << entry;
    return earlier;
}

void RemoveEarlierRun(const TEarlierRun& earlier)
{
    const QDir folder(earlier.Dir);
    // The record goes last: a removal cut short leaves it naming what is left.
    QStringList entries = earlier.Entries;
    // removeAll reports how many copies it dropped, and one copy is then added back at the end.
    // For example, [run.json, 1, 2] becomes [1, 2, run.json].
    if (entries.removeAll(RecordName) > 0)
        entries << RecordName;
    for (const QString& entry : entries) {
        const QString path = folder.filePath(entry);
        const QFileInfo info(path);
        // A link is removed, never what it points to.
        const bool removed = info.isDir() && !info.isSymLink() ? QDir(path).removeRecursively() : QFile::remove(path);
        // A failed removal of something already gone is not an error. Only a path that still
        // exists stops the loop, which leaves the later entries and the record in place.
        if (!removed && QFileInfo::exists(path))
            throw EOrvexaError(QStringLiteral("Cannot remove %1, output of the earlier run in %2.")
                                   .arg(Native(path), Native(earlier.Dir)));
    }
}

// FDatabases gets one entry per target, each starting as pending. The start time is taken once
// here and reused by every write.
TRunRecord::TRunRecord(QString dir, const QStringList& scripts, const TInstanceAndDBArr& targets,
                       QJsonObject options)
    : FDir(std::move(dir)), FTargets(targets), FOptions(std::move(options)), FDatabases(size_t(targets.size())),
      FStarted(Now())
{
    for (const QString& path : scripts) {
        QJsonObject script{{QStringLiteral("path"), path}};
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        // The error check after addData catches a read that failed partway. A script that cannot
        // be read is noted in the record rather than stopping it.
        if (file.open(QIODevice::ReadOnly) && hash.addData(&file) && file.error() == QFileDevice::NoError) {
            script.insert(QStringLiteral("sha256"), QString::fromLatin1(hash.result().toHex()));
        } else {
            script.insert(QStringLiteral("sha256"), QJsonValue::Null);
            script.insert(QStringLiteral("error"), file.errorString());
        }
        FScripts.append(script);
    }
}

void TRunRecord::SetOutcome(int index, const QString& outcome, const QString& error)
{
    // An index out of range is ignored without a message.
    if (index < 0 || size_t(index) >= FDatabases.size())
        return;
    FDatabases[size_t(index)] = {outcome, error};
}

void TRunRecord::Write(std::optional<int> exitStatus)
{
    QJsonArray databases;
    // Targets and outcomes are paired by index, and folder numbers are 1-based, so the first
    // target's folder is 1.
    for (qsizetype i = 0; i < FTargets.size(); ++i) {
        const TInstanceAndDBInfo& target = FTargets[i];
        const TDatabase& d = FDatabases[size_t(i)];
        // A run that ended without reaching a database never ran it.
        const QString outcome = exitStatus && d.Outcome == QLatin1String("pending") ? QStringLiteral("not run")
                                                                                     : d.Outcome;
        QJsonObject database{
            {QStringLiteral("folder"), int(i + 1)},
            {QStringLiteral("instance"), target.InstanceName},
            {QStringLiteral("database"), target.DatabaseName},
            {QStringLiteral("login"), target.NT ? QStringLiteral("Windows authentication") : target.UserName},
            {QStringLiteral("outcome"), outcome},
        };
        if (!d.Error.isEmpty())
            database.insert(QStringLiteral("error"), d.Error);
        databases.append(database);
    }
    const QJsonObject record{
        {QStringLiteral("started"), FStarted},
        {QStringLiteral("ended"), exitStatus ? QJsonValue(Now()) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("exitStatus"), exitStatus ? QJsonValue(*exitStatus) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("options"), FOptions},
        {QStringLiteral("scripts"), FScripts},
        {QStringLiteral("databases"), databases},
    };
    // mkpath also succeeds when the folder already exists, so this fails only when the folder
    // cannot be made.
    if (!QDir().mkpath(FDir))
        throw EOrvexaError(QStringLiteral("Cannot write %1: the folder cannot be created")
                               .arg(Native(FDir + QLatin1Char('/') + RecordName)));
    // Each write replaces the whole record, so the end write carries every outcome, not only those
    // changed since the start write.
    TOutputFile file(FDir + QLatin1Char('/') + RecordName);
    file.Write(QJsonDocument(record).toJson(QJsonDocument::Indented));
    file.Commit();
}
