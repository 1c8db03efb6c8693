// Shared by the grid benchmarks (bench/results, bench/merged): the heap in
// use, a result of 6 typed columns, and the frames after jumps in a table
// view.
#pragma once

#include "untResultTable.h"

#include <QAbstractItemView>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <malloc.h>

#include <algorithm>
#include <vector>

// Bytes of heap in use (small blocks and mapped large blocks).
inline qint64 HeapBytes()
{
    const struct mallinfo2 mi = mallinfo2();
    return qint64(mi.uordblks) + qint64(mi.hblkhd);
}

inline double Ms(qint64 ns)
{
    return ns / 1e6;
}

// ROWS rows x 6 columns (int, bigint, nvarchar(40), decimal(18,2), datetime,
// bit), the values counting from `first`.
inline TResultSnapshot SixColumns(qint64 rows, qint64 first = 1)
{
    TResultTable table;
    table.DefineColumns({{QStringLiteral("id"), ftInteger, 0, 0, false},
                         {QStringLiteral("big"), ftLargeint, 0, 0, false},
                         {QStringLiteral("name"), ftWideString, 40, 0, false},
                         {QStringLiteral("amount"), ftBCD, 2, 18, false},
                         {QStringLiteral("stamp"), ftDateTime, 0, 0, false},
                         {QStringLiteral("flag"), ftSmallint, 0, 0, true}});
    const TTicks start = TicksFromParts(2020, 1, 1, 0, 0, 0, 0);
    QString name;
    for (qint64 i = first; i < first + rows; ++i) {
        table.AppendInteger(i);
        table.AppendInteger(i * 1000003);
        name = QStringLiteral("customer name number %1").arg(i);
        table.AppendText(name);
        if (i % 7 == 0) {
            table.AppendNull();
        } else {
            const QByteArray amount = QByteArray::number(i % 100000) + '.' + QByteArray::number(10 + i % 90);
            table.AppendDecimal(amount);
        }
        table.AppendTicks(start + i * TicksPerSecond * 61);
        table.AppendInteger(i % 2);
        table.Post();
    }
    return table.Snapshot();
}

// Frames painted after jumps: to the middle, to the end, to 50 random rows.
struct TJumpFigures {
    double MiddleMs = 0;
    double EndMs = 0;
    double RandomMaxMs = 0;
    double RandomMedianMs = 0;
};

inline TJumpFigures JumpFrames(QAbstractItemView* view, qint64 rows)
{
    TJumpFigures f;
    QElapsedTimer t;
    auto jumpTo = [&](int row) {
        t.start();
        view->scrollTo(view->model()->index(row, 0), QAbstractItemView::PositionAtTop);
        view->window()->repaint();
        return t.nsecsElapsed();
    };
    f.MiddleMs = Ms(jumpTo(int(rows / 2)));
    f.EndMs = Ms(jumpTo(int(rows - 1)));
    std::vector<qint64> random;
    QRandomGenerator gen(2026);
    for (int i = 0; i < 50; ++i)
        random.push_back(jumpTo(int(gen.bounded(rows))));
    std::sort(random.begin(), random.end());
    f.RandomMaxMs = Ms(random.back());
    f.RandomMedianMs = Ms(random[random.size() / 2]);
    jumpTo(0);
    return f;
}
