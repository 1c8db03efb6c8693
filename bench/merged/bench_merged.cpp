// Benchmark of the merged results of a run, run by bench/bench-merged.sh on
// the offscreen platform.
//
// DBS databases each return one result of ROWS rows x 6 columns (int,
// bigint, nvarchar(40), decimal(18,2), datetime, bit). Side by side in the
// same run:
//   - the merged table (an index of the snapshots) in a result grid: heap
//     the index adds per result set, the GUI time the grid spends following
//     the run (a Grow every 25 databases, as the page's timer does), the first
//     frame of the grid after the run ends, frames after jumps;
//   - what a plain program does: copy every row, with its instance and
//     database, into one result table and show that: the copy's time and heap,
//     and its first frame (copy included).
//
// Usage: bench_merged [DBS [ROWS]]  (default 5,000 x 1,000)
#include "BenchGrid.h"
#include "untMergedResults.h"
#include "untResultStringGrid.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QVBoxLayout>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Every row of every snapshot, with its instance and database, copied into
// one table.
void CopyInto(TResultTable& table, const std::vector<TResultSnapshot>& parts, const QString& instance,
              const QStringList& databases)
{
    QList<TResultColumnDef> columns{{QStringLiteral("Instance"), ftWideString, 128, 0, false},
                                    {QStringLiteral("Database"), ftWideString, 128, 0, false}};
    for (int c = 0; c < parts.front().ColumnCount(); ++c)
        columns.append(parts.front().Column(c));
    table.DefineColumns(columns);
    for (size_t p = 0; p < parts.size(); ++p) {
        const TResultSnapshot& s = parts[p];
        for (qint64 r = 0; r < s.RowCount(); ++r) {
            table.AppendText(instance);
            table.AppendText(databases[qsizetype(p)]);
            for (int c = 0; c < s.ColumnCount(); ++c) {
                if (s.IsNull(r, c)) {
                    table.AppendNull();
                    continue;
                }
                switch (s.Column(c).Type) {
                case ftWideString: table.AppendText(s.AsText(r, c)); break;
                case ftBCD: table.AppendDecimal(s.AsDecimalText(r, c).toLatin1()); break;
                case ftDateTime: table.AppendTicks(s.AsTicks(r, c)); break;
                default: table.AppendInteger(s.AsInteger(r, c)); break;
                }
            }
            table.Post();
        }
    }
}

void Row(const char* what, const char* unit, double merged, double copy, const char* target)
{
    std::printf("%-38s %12.2f %12.2f %-3s %8.1fx   %s\n", what, merged, copy, unit, merged > 0 ? copy / merged : 0.0,
                target);
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    if (loadavg.open(QIODevice::ReadOnly))
        std::printf("machine load (1, 5, 15 min): %s\n",
                    loadavg.readAll().split(' ').mid(0, 3).join(", ").constData());
    const int dbs = argc > 1 ? QByteArray(argv[1]).toInt() : 5000;
    const qint64 rows = argc > 2 ? QByteArray(argv[2]).toLongLong() : 1000;

    QWidget host;
    host.resize(1000, 700);
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    host.show();
    QCoreApplication::processEvents();
    {
        // Warm-up: fonts, style, backing store.
        TMergedResults warm;
        warm.NewDatabase(QStringLiteral("warm"), QStringLiteral("warm"));
        warm.AddResult(SixColumns(100));
        auto* grid = new TResultStringGrid(&host);
        layout->addWidget(grid);
        grid->FillSource(&warm.Table(0));
        grid->show();
        QCoreApplication::processEvents();
        host.repaint();
        delete grid;
    }

    QElapsedTimer t;
    t.start();
    const QString instance = QStringLiteral("127.0.0.1,40503");
    QStringList databases;
    std::vector<TResultSnapshot> parts;
    const qint64 heapData0 = HeapBytes();
    for (int d = 0; d < dbs; ++d) {
        databases << QStringLiteral("db%1").arg(d + 1, 5, 10, QLatin1Char('0'));
        parts.push_back(SixColumns(rows, qint64(d) * rows + 1));
    }
    std::printf("%d databases x %lld rows x 6 columns: %.1f MB of results, built in %.0f ms (not counted)\n\n", dbs,
                (long long)rows, (HeapBytes() - heapData0) / 1048576.0, Ms(t.nsecsElapsed()));

    // The merged table alone: what its index adds per result set.
    qint64 indexBytes = 0;
    {
        const qint64 heap0 = HeapBytes();
        TMergedResults alone;
        for (int d = 0; d < dbs; ++d) {
            alone.NewDatabase(instance, databases[d]);
            alone.AddResult(parts[size_t(d)]);
        }
        indexBytes = HeapBytes() - heap0;
    }

    // The merged table as the run reports database after database, with the
    // grid following (shown, as when "All databases" is selected).
    auto merged = std::make_unique<TMergedResults>();
    auto* grid = new TResultStringGrid(&host);
    layout->addWidget(grid);
    grid->show();
    qint64 indexNs = 0, growNs = 0;
    qint64 growMaxNs = 0;
    for (int d = 0; d < dbs; ++d) {
        t.start();
        merged->NewDatabase(instance, databases[d]);
        merged->AddResult(parts[size_t(d)]);
        indexNs += t.nsecsElapsed();
        if (d == 0)
            grid->FillSource(&merged->Table(0));
        if (d % 25 == 24) {
            t.start();
            grid->Grow();
            QCoreApplication::processEvents();
            const qint64 ns = t.nsecsElapsed();
            growNs += ns;
            growMaxNs = qMax(growMaxNs, ns);
        }
    }
    // The run ends: the grid shows every row.
    t.start();
    grid->Grow();
    QCoreApplication::processEvents();
    host.repaint();
    const double endFrameMs = Ms(t.nsecsElapsed());
    const TJumpFigures mj = JumpFrames(grid, merged->Table(0).RowCount());
    delete grid;
    // A grid opened on the finished table (the page selected after the run).
    const qint64 heapGrid0 = HeapBytes();
    t.start();
    grid = new TResultStringGrid(&host);
    layout->addWidget(grid);
    grid->FillSource(&merged->Table(0));
    grid->show();
    QCoreApplication::processEvents();
    host.repaint();
    const double freshFrameMs = Ms(t.nsecsElapsed());
    const qint64 gridBytes = HeapBytes() - heapGrid0;
    delete grid;

    // What a plain program does: one table with every row copied.
    const qint64 heapCopy0 = HeapBytes();
    t.start();
    TResultTable copy;
    CopyInto(copy, parts, instance, databases);
    const double copyMs = Ms(t.nsecsElapsed());
    const qint64 copyBytes = HeapBytes() - heapCopy0;
    auto* copyGrid = new TResultStringGrid(&host);
    layout->addWidget(copyGrid);
    copyGrid->FillData(copy.Snapshot());
    copyGrid->show();
    QCoreApplication::processEvents();
    host.repaint();
    const double copyFrameMs = Ms(t.nsecsElapsed());
    const TJumpFigures cj = JumpFrames(copyGrid, copy.RowCount());
    delete copyGrid;

    const qint64 total = merged->Table(0).RowCount();
    std::printf("%-38s %12s %12s %-3s %8s   %s\n", "", "merged view", "copied rows", "", "ratio", "target (merged)");
    Row("first frame after the run ends", "ms", endFrameMs, copyFrameMs, "< 50 ms (copy: copy + frame)");
    Row("first frame, grid opened afterwards", "ms", freshFrameMs, copyFrameMs, "< 50 ms");
    Row("frame after a jump to the middle", "ms", mj.MiddleMs, cj.MiddleMs, "< 16 ms");
    Row("frame after a jump to the end", "ms", mj.EndMs, cj.EndMs, "< 16 ms");
    Row("frame after 50 random jumps, max", "ms", mj.RandomMaxMs, cj.RandomMaxMs, "< 16 ms");
    Row("frame after 50 random jumps, median", "ms", mj.RandomMedianMs, cj.RandomMedianMs, "");
    Row("heap added per result set", "B", double(indexBytes) / dbs, double(copyBytes) / dbs,
        "<= 64 B (index and databases; grid header apart)");
    std::printf("%-38s %12.2f %12.2f ms            (all %d result sets)\n", "building the table", Ms(indexNs), copyMs,
                dbs);
    std::printf("%-38s %12.2f %12s ms            (%d grows, the longest %.2f ms)\n",
                "grid following the run, GUI time", Ms(growNs), "", dbs / 25, Ms(growMaxNs));
    std::printf("%-38s %12.2f %12s MB            (Qt's row header, about 8 B per row of %lld)\n",
                "grid over the merged table, heap", gridBytes / 1048576.0, "", (long long)total);
    return 0;
}
