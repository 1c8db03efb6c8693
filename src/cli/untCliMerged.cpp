/*
 * Writes the merged tables of a run. AddResult looks up each result set's shape key and makes a
 * table the first time a shape is seen, numbered 1, 2, ... in that order. It then appends the
 * rows, each prefixed with the instance and database from the latest NewDatabase. A CSV table owns
 * one output file that starts with a title line; an XLSX table is a sheet in a single workbook,
 * created when the first table needs it. Any exception marks the output broken: later AddResult
 * calls throw and Finish puts nothing in place. Finish acts only once.
 */
#include "untCliMerged.h"

#include "untCsvWriter.h"
#include "untExcelUtils.h"
#include "untMergedResults.h"
#include "untOutputFile.h"

#include <QDir>

struct TMergedOutput::TTable {
    int Number = 0;
    std::unique_ptr<TOutputFile> Csv;  // csv
    int Sheet = -1;                    // xlsx
};

TMergedOutput::TMergedOutput(QString dir, TOutputFormat format) : FDir(std::move(dir)), FFormat(format) {}

TMergedOutput::~TMergedOutput() = default;

QString TMergedOutput::MergedDir()
{
    // The folder is made only when a table first needs it, so a run that delivers no result set
    // leaves no merged folder.
    const QString dir = FDir + QStringLiteral("/merged");
    if (!QDir().mkpath(dir))
        throw EOrvexaError(QStringLiteral("Cannot write %1: the folder cannot be created").arg(QDir::toNativeSeparators(dir)));
    return dir;
}

void TMergedOutput::NewDatabase(const QString& instanceName, const QString& databaseName)
{
    FInstanceName = instanceName;
    FDatabaseName = databaseName;
}

void TMergedOutput::StartTable(TTable& table, const TResultSnapshot& shape)
{
    const QString name = QStringLiteral("Merged%1").arg(table.Number);
    if (FFormat == TOutputFormat::Xlsx) {
        if (!FBook)
            FBook = std::make_unique<TMergedWorkbook>(MergedDir() + QStringLiteral("/Merged.xlsx"));
        table.Sheet = FBook->AddSheet(name, shape);
        return;
    }
    table.Csv = std::make_unique<TOutputFile>(MergedDir() + QLatin1Char('/') + name + QStringLiteral(".csv"));
    QString line = QStringLiteral("Instance,Database");
    for (int c = 0; c < shape.ColumnCount(); ++c) {
        line += QLatin1Char(',');
        AppendCsvField(line, shape.Column(c).Name);
    }
    line += QLatin1String("\r\n");
    table.Csv->Write(line.toUtf8());
}

void TMergedOutput::AddResult(const TResultSnapshot& result)
{
    if (FBroken)
        throw EOrvexaError(QStringLiteral("The merged output failed before."));
    if (result.IsNullSnapshot())
        return;
    try {
        const QString key = TMergedResults::ShapeKey(result);
        int index = FTableOfShape.value(key, -1);
        if (index < 0) {
            index = int(FTables.size());
            FTables.push_back(std::make_unique<TTable>());
            // Number is the table's position plus one, so the third new shape writes Merged3.
            FTables.back()->Number = index + 1;
            FTableOfShape.insert(key, index);
            StartTable(*FTables.back(), result);
        }
        TTable& table = *FTables[size_t(index)];
        if (FFormat == TOutputFormat::Xlsx) {
            FBook->AddRows(table.Sheet, result, FInstanceName, FDatabaseName);
            return;
        }
        // The instance and database fields are the same on every row.
        QString prefix;
        AppendCsvField(prefix, FInstanceName);
        prefix += QLatin1Char(',');
        AppendCsvField(prefix, FDatabaseName);
        const int columns = result.ColumnCount();
        QString block;
        for (qint64 r = 0; r < result.RowCount(); ++r) {
            block += prefix;
            for (int c = 0; c < columns; ++c) {
                block += QLatin1Char(',');
                if (!result.IsNull(r, c))
                    AppendCsvField(block, result.DisplayText(r, c));
            }
            block += QLatin1String("\r\n");
            // The text is flushed after about 256 Ki characters, always at the end of a row, so a
            // large result set never builds one huge string.
            if (block.size() > 256 * 1024) {
                table.Csv->Write(block.toUtf8());
                block.clear();
            }
        }
        if (!block.isEmpty())
            table.Csv->Write(block.toUtf8());
    } catch (...) {
        FBroken = true;
        throw;
    }
}

void TMergedOutput::Finish()
{
    // A second call does nothing, also after the first call threw.
    if (FFinished)
        return;
    FFinished = true;
    if (FBroken)
        return;
    try {
        if (FBook)
            FBook->Save();
        for (const auto& table : FTables)
            if (table->Csv)
                table->Csv->Commit();
    } catch (...) {
        FBroken = true;
        throw;
    }
}
