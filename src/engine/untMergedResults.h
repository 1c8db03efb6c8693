// Merged results: the result sets of every database of a run, grouped by
// shape (the same column count, names and kinds), each group one table whose
// first two columns are "Instance" and "Database", then the result's own.
// Groups are numbered as their shape first appears ("Merged1", "Merged2",
// ...); a result set without rows still fixes its group. Rows stand in the
// order the databases were added, then the order of their result sets.
//
// A merged table is a view over the snapshots, not a copy: it keeps, per
// result set with rows, the shared snapshot, the number of its first row in
// the table and its database (32 bytes), and finds a row's result set by
// binary search. Databases keep their names (shared texts) and instances,
// 28 bytes each.
// Cell texts are made when asked for, with TResultView::DisplayText, so the
// merged grid, the copy and the exports show what the result grid shows.
//
// Threads: one thread adds and reads (the GUI thread in the window, the
// runner's receiver in orvexa-cli).
#pragma once

#include "untResultTable.h"

#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <vector>

// An append-only list in small chunks: growing never moves what is stored
// and wastes at most one chunk.
template <typename T>
class TChunkList {
public:
    static constexpr size_t Bits = 8;
    static constexpr size_t ChunkSize = size_t(1) << Bits;

    void PushBack(T value)
    {
        if ((FSize & (ChunkSize - 1)) == 0)
            FChunks.push_back(std::make_unique<T[]>(ChunkSize));
        FChunks[FSize >> Bits][FSize & (ChunkSize - 1)] = std::move(value);
        ++FSize;
    }
    const T& operator[](size_t i) const { return FChunks[i >> Bits][i & (ChunkSize - 1)]; }
    size_t Size() const { return FSize; }
    void Clear()
    {
        FChunks.clear();
        FSize = 0;
    }

private:
    std::vector<std::unique_ptr<T[]>> FChunks;
    size_t FSize = 0;
};

class TMergedResults;

// Rows and titles of a grid, read when painted or copied.
class TTableSource {
public:
    virtual ~TTableSource() = default;
    virtual int ColumnCount() const = 0;
    virtual QString ColumnName(int column) const = 0;
    virtual qint64 RowCount() const = 0;
    virtual bool IsNull(qint64 row, int column) const = 0;
    virtual QString DisplayText(qint64 row, int column) const = 0;
};

class TMergedTable final : public TTableSource {
public:
    // Where a row of the table comes from.
    struct TRowRef {
        const TResultSnapshot* Snapshot = nullptr;
        qint64 Row = 0;    // within the snapshot
        int Database = 0;  // TMergedResults::InstanceName / DatabaseName
    };
    // One result set with rows.
    struct TPart {
        TResultSnapshot Snapshot;
        qint64 FirstRow = 0;
        qint32 Database = 0;
    };

    TMergedTable(const TMergedResults& owner, int number, const TResultSnapshot& shape);

    // "Merged<n>".
    QString Name() const;
    int Number() const { return FNumber; }
    // The result columns (without Instance and Database).
    const TResultView& Shape() const { return FShape; }

    // TTableSource: column 0 "Instance", 1 "Database", then the result's.
    int ColumnCount() const override;
    QString ColumnName(int column) const override;
    qint64 RowCount() const override { return FRows; }
    bool IsNull(qint64 row, int column) const override;
    QString DisplayText(qint64 row, int column) const override;

    TRowRef Locate(qint64 row) const;
    size_t PartCount() const { return FParts.Size(); }
    const TPart& Part(size_t i) const { return FParts[i]; }
    const TMergedResults& Owner() const { return FOwner; }

private:
    friend class TMergedResults;
    void Append(const TResultSnapshot& snapshot, int database);

    const TMergedResults& FOwner;
    const int FNumber;
    TResultSnapshot FShape;  // the first result set of the shape
    TChunkList<TPart> FParts;
    qint64 FRows = 0;
};

class TMergedResults {
public:
    TMergedResults();
    ~TMergedResults();
    TMergedResults(const TMergedResults&) = delete;
    TMergedResults& operator=(const TMergedResults&) = delete;

    // The next database of the run; its result sets follow.
    void NewDatabase(const QString& instanceName, const QString& databaseName);
    // A result set of the last database added. Returns its table's index
    // (a new table when the shape is new). Null snapshots are ignored (-1).
    int AddResult(const TResultSnapshot& snapshot);
    // Forgets everything (the next run).
    void Clear();

    int TableCount() const { return int(FTables.size()); }
    const TMergedTable& Table(int index) const { return *FTables[size_t(index)]; }
    int DatabaseCount() const { return int(FDatabaseNames.Size()); }
    QString InstanceName(int database) const;
    QString DatabaseName(int database) const;
    // Rows of all tables together.
    qint64 RowCount() const;

    // The key of a result set's shape: its columns' names and kinds.
    static QString ShapeKey(const TResultView& view);

private:
    std::vector<std::unique_ptr<TMergedTable>> FTables;
    QHash<QString, int> FTableOfShape;
    // Per database: its name (the text shared with the caller's) and the
    // index of its instance; two lists, so that neither pads.
    TChunkList<QString> FDatabaseNames;
    TChunkList<qint32> FDatabaseInstances;
    QList<QString> FInstances;  // distinct instance names
    QHash<QString, int> FInstanceIndex;
};
