/*
 * Merges result sets from many databases into one table per column shape. NewDatabase gives each
 * announced database an index and reuses one index per instance name. AddResult puts each snapshot
 * in the table whose shape key matches, making a new table when none does, and credits its rows to
 * the latest database. A merged table keeps parts (snapshot, first row, database), shows Instance
 * and Database columns before the snapshot's own, and finds a row's part by binary search.
 */
#include "untMergedResults.h"

#include <algorithm>

namespace {
const QString TitleInstance = QStringLiteral("Instance");
const QString TitleDatabase = QStringLiteral("Database");
}

TMergedTable::TMergedTable(const TMergedResults& owner, int number, const TResultSnapshot& shape)
    : FOwner(owner), FNumber(number), FShape(shape)
{
}

QString TMergedTable::Name() const
{
    return QStringLiteral("Merged%1").arg(FNumber);
}

int TMergedTable::ColumnCount() const
{
    // The two extra columns are Instance and Database, placed before the shape's own columns.
    return FShape.ColumnCount() + 2;
}

QString TMergedTable::ColumnName(int column) const
{
    if (column == 0)
        return TitleInstance;
    if (column == 1)
        return TitleDatabase;
    return FShape.Column(column - 2).Name;
}

void TMergedTable::Append(const TResultSnapshot& snapshot, int database)
{
    const qint64 rows = snapshot.RowCount();
    if (rows == 0)
        return;  // the shape is fixed; nothing to find rows in
    FParts.PushBack(TPart{snapshot, FRows, database});
    FRows += rows;
}

TMergedTable::TRowRef TMergedTable::Locate(qint64 row) const
{
    Q_ASSERT(row >= 0 && row < FRows);
    // The last part whose first row is at most row.
    size_t lo = 0;
    size_t hi = FParts.Size();
    while (hi - lo > 1) {
        const size_t mid = lo + (hi - lo) / 2;
        if (FParts[mid].FirstRow <= row)
            lo = mid;
        else
            hi = mid;
    }
    const TPart& part = FParts[lo];
    return TRowRef{&part.Snapshot, row - part.FirstRow, part.Database};
}

bool TMergedTable::IsNull(qint64 row, int column) const
{
    // The Instance and Database columns are never null.
    if (column < 2)
        return false;
    const TRowRef ref = Locate(row);
    return ref.Snapshot->IsNull(ref.Row, column - 2);
}

QString TMergedTable::DisplayText(qint64 row, int column) const
{
    const TRowRef ref = Locate(row);
    if (column == 0)
        return FOwner.InstanceName(ref.Database);
    if (column == 1)
        return FOwner.DatabaseName(ref.Database);
    return ref.Snapshot->DisplayText(ref.Row, column - 2);
}

// ---------------------------------------------------------------------------

TMergedResults::TMergedResults() = default;
TMergedResults::~TMergedResults() = default;

void TMergedResults::NewDatabase(const QString& instanceName, const QString& databaseName)
{
    auto it = FInstanceIndex.constFind(instanceName);
    int instance = 0;
    if (it == FInstanceIndex.cend()) {
        // Instances are numbered in first-seen order, so databases on the same instance share an
        // index.
        instance = int(FInstances.size());
        FInstances.append(instanceName);
        FInstanceIndex.insert(instanceName, instance);
    } else {
        instance = it.value();
    }
    FDatabaseNames.PushBack(databaseName);
    FDatabaseInstances.PushBack(instance);
}

QString TMergedResults::ShapeKey(const TResultView& view)
{
    QString key;
    for (int c = 0; c < view.ColumnCount(); ++c) {
        const TResultColumnDef& def = view.Column(c);
        // A truth column reads 1 and 0 where a smallint reads any number:
        // kinds of their own.
        key += QString::number(int(def.Type)) + (def.IsTruth ? QLatin1Char('t') : QLatin1Char(':'))
               + QString::number(def.Name.size()) + QLatin1Char(':') + def.Name;
    }
    return key;
}

int TMergedResults::AddResult(const TResultSnapshot& snapshot)
{
    // Without a prior NewDatabase no database could own the rows, so the result is refused with
    // -1.
    if (snapshot.IsNullSnapshot() || FDatabaseNames.Size() == 0)
        return -1;
    const QString key = ShapeKey(snapshot);
    int index = FTableOfShape.value(key, -1);
    if (index < 0) {
        index = int(FTables.size());
        // Tables are numbered from 1, so the first shape is named Merged1.
        FTables.push_back(std::make_unique<TMergedTable>(*this, index + 1, snapshot));
        FTableOfShape.insert(key, index);
    }
    // Rows are credited to the most recently announced database.
    FTables[size_t(index)]->Append(snapshot, int(FDatabaseNames.Size()) - 1);
    return index;
}

void TMergedResults::Clear()
{
    FTables.clear();
    FTableOfShape.clear();
    FDatabaseNames.Clear();
    FDatabaseInstances.Clear();
    FInstances.clear();
    FInstanceIndex.clear();
}

QString TMergedResults::InstanceName(int database) const
{
    return FInstances.at(FDatabaseInstances[size_t(database)]);
}

QString TMergedResults::DatabaseName(int database) const
{
    return FDatabaseNames[size_t(database)];
}

qint64 TMergedResults::RowCount() const
{
    qint64 rows = 0;
    for (const auto& table : FTables)
        rows += table->RowCount();
    return rows;
}
