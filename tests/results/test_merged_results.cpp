// Merged results: result sets of every database grouped by shape into
// tables that read their rows from the snapshots, and the result grid
// showing such a table as it grows.
#include "untCommon.h"
#include "untMergedResults.h"
#include "untResultStringGrid.h"

#include "ResultGridSupport.h"

#include <QClipboard>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

// Lets gtest print QString values in failure messages as quoted text.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// A result set of one column of the given kind, with these integer values.
TResultSnapshot Typed(const QString& name, TFieldType type, const std::vector<qint64>& values)
{
    // The column is wide string with size 50 when that kind is asked for, otherwise size 0. Values
    // are then stored as text or as integers to match.
    TResultTable table;
    table.DefineColumns({{name, type, type == ftWideString ? 50 : 0, 0, false}});
    for (qint64 v : values) {
        if (type == ftWideString)
            table.AppendText(QString::number(v));
        else
            table.AppendInteger(v);
        // Post closes each row before the next value is appended.
        table.Post();
    }
    return table.Snapshot();
}

// Every row of a table as "instance|database|value|...".
QStringList Rows(const TTableSource& t)
{
    // Nulls print as <null> so that they differ from empty text.
    QStringList rows;
    for (qint64 r = 0; r < t.RowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < t.ColumnCount(); ++c)
            cells << (t.IsNull(r, c) ? QStringLiteral("<null>") : t.DisplayText(r, c));
        rows << cells.join(QLatin1Char('|'));
    }
    return rows;
}

// Shape means column names with their kinds. AddResult returns the index of the table the result
// went to, creating a new table when the shape is new.
TEST(MergedResults, GroupsByShapeInFirstAppearanceOrder)
{
    TMergedResults merged;
    merged.NewDatabase(QStringLiteral("srv1"), QStringLiteral("Sales"));
    EXPECT_EQ(merged.AddResult(CountingResult(2)), 0);                                   // n int
    EXPECT_EQ(merged.AddResult(Typed(QStringLiteral("n"), ftWideString, {7})), 1);       // same name, other kind
    EXPECT_EQ(merged.AddResult(CountingResult(1, QStringLiteral("m"))), 2);              // other name
    merged.NewDatabase(QStringLiteral("srv2"), QStringLiteral("HR"));
    // HR's text result joins table 1, made by Sales, even though HR added it before its integer
    // result.
    EXPECT_EQ(merged.AddResult(Typed(QStringLiteral("n"), ftWideString, {8, 9})), 1);
    EXPECT_EQ(merged.AddResult(CountingResult(3)), 0);
    // An empty snapshot has no shape, so it gets -1 and creates no table.
    EXPECT_EQ(merged.AddResult(TResultSnapshot()), -1);  // nothing to merge

    ASSERT_EQ(merged.TableCount(), 3);
    EXPECT_EQ(merged.Table(0).Name(), QStringLiteral("Merged1"));
    EXPECT_EQ(merged.Table(1).Name(), QStringLiteral("Merged2"));
    EXPECT_EQ(merged.Table(2).Name(), QStringLiteral("Merged3"));
    EXPECT_EQ(merged.Table(0).ColumnCount(), 3);
    EXPECT_EQ(merged.Table(0).ColumnName(0), QStringLiteral("Instance"));
    EXPECT_EQ(merged.Table(0).ColumnName(1), QStringLiteral("Database"));
    EXPECT_EQ(merged.Table(0).ColumnName(2), QStringLiteral("n"));
    // Each part gets the instance and database that were current when it was added. Here that is
    // Sales' rows 1 and 2, then HR's 1, 2 and 3.
    EXPECT_EQ(Rows(merged.Table(0)), QStringList({"srv1|Sales|1", "srv1|Sales|2", "srv2|HR|1", "srv2|HR|2",
                                                  "srv2|HR|3"}));
    EXPECT_EQ(Rows(merged.Table(1)), QStringList({"srv1|Sales|7", "srv2|HR|8", "srv2|HR|9"}));
    EXPECT_EQ(Rows(merged.Table(2)), QStringList({"srv1|Sales|1"}));
    // 9 is the sum over all tables: 5 + 3 + 1.
    EXPECT_EQ(merged.RowCount(), 9);
    EXPECT_EQ(merged.DatabaseCount(), 2);
}

// A result with no rows still creates its table and takes its number. The x,y table stays Merged1
// even though its only rows come later.
TEST(MergedResults, ResultWithoutRowsFixesItsShapeAndNumber)
{
    TMergedResults merged;
    merged.NewDatabase(QStringLiteral("srv"), QStringLiteral("A"));
    merged.AddResult(TextResult({QStringLiteral("x"), QStringLiteral("y")}, {}));
    merged.AddResult(CountingResult(0));
    merged.NewDatabase(QStringLiteral("srv"), QStringLiteral("B"));
    merged.NewDatabase(QStringLiteral("srv"), QStringLiteral("C"));
    merged.AddResult(CountingResult(2));
    // Database B adds nothing, so every row shown belongs to C.
    merged.AddResult(TextResult({QStringLiteral("x"), QStringLiteral("y")}, {{QStringLiteral("a"), Null}}));

    ASSERT_EQ(merged.TableCount(), 2);
    EXPECT_EQ(merged.Table(0).ColumnName(3), QStringLiteral("y"));
    EXPECT_EQ(Rows(merged.Table(0)), QStringList({"srv|C|a|<null>"}));
    EXPECT_EQ(Rows(merged.Table(1)), QStringList({"srv|C|1", "srv|C|2"}));
    // Only result sets with rows are kept in the index.
    EXPECT_EQ(merged.Table(0).PartCount(), 1u);
}

// 600 databases with db % 8 rows each: 75 cycles of 0+1+…+7 = 28 rows, so 2100 rows in one table.
TEST(MergedResults, LocatesRowsAcrossManySnapshots)
{
    // Parts of 1 to 7 rows over 600 databases, beyond a chunk of the index.
    TMergedResults merged;
    std::vector<std::pair<int, qint64>> expected;  // database, value
    for (int db = 0; db < 600; ++db) {
        merged.NewDatabase(QStringLiteral("i%1").arg(db % 3), QStringLiteral("d%1").arg(db));
        const int rows = db % 8;  // 0 .. 7; zero rows on every 8th
        merged.AddResult(CountingResult(rows));
        for (int r = 1; r <= rows; ++r)
            expected.emplace_back(db, r);
    }
    const TMergedTable& t = merged.Table(0);
    ASSERT_EQ(t.RowCount(), qint64(expected.size()));
    // Every row is checked, so each lookup must find the right part, instance and database.
    for (qint64 r = 0; r < t.RowCount(); ++r) {
        const auto [db, value] = expected[size_t(r)];
        ASSERT_EQ(t.DisplayText(r, 1), QStringLiteral("d%1").arg(db)) << r;
        ASSERT_EQ(t.DisplayText(r, 0), QStringLiteral("i%1").arg(db % 3)) << r;
        ASSERT_EQ(t.DisplayText(r, 2), QString::number(value)) << r;
    }
    // Clear drops both the tables and the database list.
    merged.Clear();
    EXPECT_EQ(merged.TableCount(), 0);
    EXPECT_EQ(merged.DatabaseCount(), 0);
}

TEST(MergedResults, IndexKeepsAtMost32BytesPerResultSet)
{
    // Bounds the index cost per stored result set.
    EXPECT_LE(sizeof(TMergedTable::TPart), 32u);
}

class MergedGrid : public ::testing::Test {
protected:
    void SetUp() override { TestApp(); }
};

TEST_F(MergedGrid, ShowsGrowsAndCopiesWithTitles)
{
    TMergedResults merged;
    merged.NewDatabase(QStringLiteral("srv1"), QStringLiteral("Sales"));
    merged.AddResult(TextResult({QStringLiteral("name")}, {{QStringLiteral("a")}, {QStringLiteral("b")}}));

    TResultStringGrid grid;
    // FillSource shows the merged table directly, so the grid holds no snapshot of its own.
    grid.FillSource(&merged.Table(0));
    grid.resize(500, 300);
    grid.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
    EXPECT_EQ(grid.model()->rowCount(), 2);
    EXPECT_EQ(grid.model()->columnCount(), 3);
    EXPECT_EQ(grid.model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Instance"));
    EXPECT_TRUE(grid.GetData().IsNullSnapshot());

    // Selects the row that holds b, as SelectionText below shows.
    grid.SelectRow(2);
    merged.NewDatabase(QStringLiteral("srv2"), QStringLiteral("HR"));
    merged.AddResult(TextResult({QStringLiteral("name")}, {{QStringLiteral("c")}}));
    // The grid does not notice new rows by itself. Grow returns true when it took rows in, and
    // false once nothing is new.
    EXPECT_EQ(grid.model()->rowCount(), 2);  // until told
    EXPECT_TRUE(grid.Grow());
    EXPECT_FALSE(grid.Grow());
    EXPECT_EQ(grid.model()->rowCount(), 3);
    // The selection stays where it was.
    EXPECT_EQ(grid.SelectionText(false), QStringLiteral("srv1\tSales\tb\r\n"));

    grid.SelectAll();
    grid.CopySelection(true);
    EXPECT_EQ(QApplication::clipboard()->text(),
              QStringLiteral("Instance\tDatabase\tname\r\nsrv1\tSales\ta\r\nsrv1\tSales\tb\r\nsrv2\tHR\tc\r\n"));

    // Back to a result of its own.
    grid.FillData(CountingResult(1));
    EXPECT_EQ(grid.model()->columnCount(), 1);
    EXPECT_EQ(grid.model()->data(grid.model()->index(0, 0)).toString(), QStringLiteral("1"));
}

TEST_F(MergedGrid, StartsEmptyAndGrowsFromNothing)
{
    TMergedResults merged;
    merged.NewDatabase(QStringLiteral("srv"), QStringLiteral("A"));
    // A zero-row result still creates the table, so the grid can be attached before any row
    // exists.
    merged.AddResult(CountingResult(0));
    TResultStringGrid grid;
    grid.FillSource(&merged.Table(0));
    EXPECT_EQ(grid.model()->rowCount(), 0);
    merged.NewDatabase(QStringLiteral("srv"), QStringLiteral("B"));
    merged.AddResult(CountingResult(12000));
    EXPECT_TRUE(grid.Grow());
    EXPECT_EQ(grid.model()->rowCount(), 12000);
    // Row 11999 is the last of B's 12000 rows, and column 2 holds its value.
    EXPECT_EQ(grid.model()->data(grid.model()->index(11999, 2)).toString(), QStringLiteral("12000"));
    // Growing from nothing leaves a current cell set.
    EXPECT_TRUE(grid.currentIndex().isValid());
}

}  // namespace
