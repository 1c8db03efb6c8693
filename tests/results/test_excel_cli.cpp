// orvexa-cli run --format xlsx end to end: a tds-sandbox of the test's own,
// the real binary, and the workbooks read back with openpyxl.
#include "CliRunTest.h"
#include "test_excel_support.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

using ExcelCli = TCliRunTest;

// Three databases, the second without a result set: two workbooks, named
// and laid out as the desktop's "Export All Results" writes them.
TEST_F(ExcelCli, OneWorkbookPerDatabaseWithResults)
{
    // The databases are created from master first, in a run of their own and without a
    // transaction, since SQL Server refuses CREATE DATABASE inside one.
    ASSERT_EQ(Run({QStringLiteral("master")},
                  {Script(QStringLiteral("create.sql"), "CREATE DATABASE one\r\nGO\r\nCREATE DATABASE two\r\nGO\r\n"
                                                        "CREATE DATABASE three\r\nGO\r\n")},
                  {QStringLiteral("--no-transaction")})
                  .ExitCode,
              0);
    // In database two the script only prints, so that database has no result set and must get no
    // workbook. Elsewhere it gives two result sets, the first with values a workbook easily
    // spoils: leading zeros, a 16-digit bigint, a 38-digit decimal, a leap-day datetime and a
    // NULL.
    const QString script = Script(QStringLiteral("q.sql"),
                                  "IF DB_NAME() = 'two'\r\n  PRINT 'nothing here'\r\nELSE\r\nBEGIN\r\n"
                                  "  SELECT CAST('00123' AS varchar(10)) AS code, CAST(1234567890123456 AS bigint) AS k16,"
                                  " CAST(42 AS int) AS n,"
                                  " CAST('1234567890123456789012345678.1234567891' AS decimal(38,10)) AS d38,"
                                  " CAST('2024-02-29 13:14:15' AS datetime) AS stamp, NULL AS nothing\r\n"
                                  "  SELECT DB_NAME() AS db\r\nEND\r\n");
    const QString out = FDir.filePath(QStringLiteral("out"));
    // One run over the three databases; the workbooks are expected under out/1, out/2 and out/3,
    // one numbered folder per target in the order given.
    const TCliResult r = Run({QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")}, {script},
                             {QStringLiteral("--results"), QStringLiteral("--output-dir"), out,
                              QStringLiteral("--format"), QStringLiteral("xlsx")});
    ASSERT_EQ(r.ExitCode, 0) << r.Out.toStdString() << r.Err.toStdString();

    // The database name, "ExportResult" and sixteen digits of time stamp, with the .xlsx
    // extension.
    const QRegularExpression name(QStringLiteral("^(one|three)ExportResult\\d{16}\\.xlsx$"));
    const QStringList workbooks[] = {
        QDir(out + QStringLiteral("/1")).entryList({QStringLiteral("*.xlsx")}, QDir::Files),
        QDir(out + QStringLiteral("/2")).entryList({QStringLiteral("*.xlsx")}, QDir::Files),
        QDir(out + QStringLiteral("/3")).entryList({QStringLiteral("*.xlsx")}, QDir::Files),
    };
    ASSERT_EQ(workbooks[0].size(), 1);
    EXPECT_TRUE(workbooks[0][0].startsWith(QStringLiteral("oneExportResult"))) << workbooks[0][0].toStdString();
    EXPECT_TRUE(name.match(workbooks[0][0]).hasMatch());
    // The database that only printed gets no workbook and no folder content.
    EXPECT_TRUE(workbooks[1].isEmpty());
    ASSERT_EQ(workbooks[2].size(), 1);
    EXPECT_TRUE(workbooks[2][0].startsWith(QStringLiteral("threeExportResult"))) << workbooks[2][0].toStdString();
    // With --format xlsx no CSV file is written beside the workbook.
    EXPECT_TRUE(QDir(out + QStringLiteral("/1")).entryList({QStringLiteral("*.csv")}, QDir::Files).isEmpty());

    // Only the third workbook is read back; the first holds the same rows under another database
    // name.
    const auto sheets = ReadWorkbook(out + QStringLiteral("/3/") + workbooks[2][0]);
    ASSERT_EQ(SheetNames(sheets), (QStringList{"Result1", "Result2"}));
    const QString instance = QStringLiteral("s:") + FServer.Instance();
    // The Instance and Database columns come before the script's own. 42 is read back as a number,
    // while the 16-digit bigint and the 38-digit decimal are kept as text, so no digit is lost.
    // NULL reads back as an empty cell.
    EXPECT_EQ(sheets[0].Rows,
              (QList<QStringList>{
                  {"s:Instance", "s:Database", "s:code", "s:k16", "s:n", "s:d38", "s:stamp", "s:nothing"},
                  {instance, "s:three", "s:00123", "s:1234567890123456", "n:42",
                   "s:1234567890123456789012345678.1234567891", "d:2024-02-29T13:14:15", ""},
              }));
    EXPECT_EQ(sheets[1].Rows, (QList<QStringList>{{"s:Instance", "s:Database", "s:db"}, {instance, "s:three", "s:three"}}));
}

// Each bad option is refused with exit code 2 and an error naming it: ods is no known format, and
// xlsx without --output-dir has nowhere to go.
TEST_F(ExcelCli, FormatIsCheckedBeforeTheRun)
{
    const QString script = Script(QStringLiteral("q.sql"), "SELECT 1 AS one\r\n");
    const struct {
        QStringList Options;
        const char* Error;
    } cases[] = {
        {{QStringLiteral("--format"), QStringLiteral("ods"), QStringLiteral("--output-dir"), FDir.path()},
         "--format 'ods' is neither csv nor xlsx"},
        {{QStringLiteral("--format"), QStringLiteral("xlsx")}, "--format goes with --output-dir"},
    };
    for (const auto& c : cases) {
        const TCliResult r = Run({QStringLiteral("master")}, {script}, c.Options);
        EXPECT_EQ(r.ExitCode, 2) << r.Err.toStdString();
        EXPECT_TRUE(r.Err.contains(QLatin1String(c.Error))) << r.Err.toStdString();
    }
}

} // namespace
