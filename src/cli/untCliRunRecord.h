// DIR/run.json, the record of a run with --output-dir:
//   started, ended    UTC, ISO 8601 with milliseconds; ended is null while
//                     the run is under way (or when it was killed)
//   exitStatus        orvexa-cli's exit status, null while under way
//   options           the options the run ran with
//   scripts           each script's full path and the SHA-256 of its bytes
//                     (null, with "error", when it could not be read)
//   databases         each target in run order: its folder number n (its
//                     output is DIR/<n>/), instance, database, login (no
//                     password), outcome and, after an error, the first one
// Outcomes: "pending" (the run is under way), "succeeded", "rolled back"
// (failed, its file rolled back), "failed", "stopped", "ran alongside" (a
// parallel run ended before its turn; "error" then says how it ended; it has
// no folder), "not run".
// It is written whole or not at all (untOutputFile.h): once when the run has
// made its first database folder, every database "pending", and again when
// the run has ended.
//
// Before a run the output folder is looked at: a folder that holds an
// earlier run.json loses that run's numbered folders and its run.json, so
// that nothing of the earlier run passes for this one's; a folder that is
// not empty and holds no run.json is refused, so that nobody's files are
// mixed with (or taken for) a run's output.
#pragma once

#include "untCommon.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// The output folder cannot take the run; the message says why (exit 2).
class EOutputFolderRefused : public EOrvexaError {
public:
    using EOrvexaError::EOrvexaError;
};

// What an earlier run left in an output folder: the entries to remove.
struct TEarlierRun {
    QString Dir;
    QStringList Entries;  // names in Dir
};

// Looks at the output folder before a run (a folder that does not exist yet
// is empty). Throws EOutputFolderRefused when it is not empty and holds no
// run.json, or its run.json is not one this program wrote.
TEarlierRun InspectOutputFolder(const QString& dir);
// Removes the earlier run's entries; throws EOrvexaError naming the first
// that cannot be removed.
void RemoveEarlierRun(const TEarlierRun& earlier);

class TRunRecord {
public:
    // Takes the start time and reads the scripts for their SHA-256.
    TRunRecord(QString dir, const QStringList& scripts, const TInstanceAndDBArr& targets, QJsonObject options);

    // The outcome of the database at index (0-based, run order).
    void SetOutcome(int index, const QString& outcome, const QString& error = QString());
    // Writes the record of the run under way; throws EOrvexaError naming
    // run.json when it cannot.
    void WriteStart() { Write(std::nullopt); }
    // Takes the end time and writes the record of the ended run.
    void WriteEnd(int exitStatus) { Write(exitStatus); }

private:
    struct TDatabase {
        QString Outcome = QStringLiteral("pending");
        QString Error;
    };
    void Write(std::optional<int> exitStatus);

    const QString FDir;
    const TInstanceAndDBArr FTargets;
    const QJsonObject FOptions;
    QJsonArray FScripts;
    std::vector<TDatabase> FDatabases;
    QString FStarted;
};
