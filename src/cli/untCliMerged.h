// The merged output of a run (orvexa-cli run --merge --output-dir DIR): the
// result sets of every database grouped by shape (the same column names and
// kinds, see untMergedResults.h), each group one table whose columns are
// "Instance", "Database" and the result's own, numbered as the shape first
// appears. Written beside the per-database folders, while the run goes:
//   csv   DIR/merged/Merged<k>.csv, one file per table (untCsvWriter.h's
//         form, the title line first)
//   xlsx  DIR/merged/Merged.xlsx, one sheet Merged<k> per table, laid out as
//         the desktop's export writes it (untExcelUtils.h)
// Each result set's rows go to disk when the runner receives it, that is in
// the run's database order, also under --parallel (the engine delivers the
// databases in order). A result set without rows still makes its table
// (title line only). A run without any result set makes no merged folder.
// Files stand under their names only when complete (Finish); after a
// failure (a full disk) nothing more is written and nothing is put in place.
// Used on the execution thread, from the runner's receiver; Finish on the
// main thread after the run.
#pragma once

#include "untCliOutput.h"
#include "untResultTable.h"

#include <QHash>
#include <QString>

#include <memory>
#include <vector>

class TMergedWorkbook;
class TOutputFile;

class TMergedOutput {
public:
    TMergedOutput(QString dir, TOutputFormat format);
    ~TMergedOutput();

    // Each throws EOrvexaError naming the file that could not be written.
    void NewDatabase(const QString& instanceName, const QString& databaseName);
    void AddResult(const TResultSnapshot& result);
    // Puts the files in place.
    void Finish();

private:
    struct TTable;
    QString MergedDir();
    void StartTable(TTable& table, const TResultSnapshot& shape);

    const QString FDir;
    const TOutputFormat FFormat;
    QString FInstanceName;
    QString FDatabaseName;
    QHash<QString, int> FTableOfShape;
    std::vector<std::unique_ptr<TTable>> FTables;
    std::unique_ptr<TMergedWorkbook> FBook;
    bool FBroken = false;
    bool FFinished = false;
};
