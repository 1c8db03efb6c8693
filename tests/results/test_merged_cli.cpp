// orvexa-cli run --merge end to end: a tds-sandbox of the test's own, the
// real binary, the merged files under DIR/merged read back (workbooks with
// openpyxl).
#include "CliRunFixture.h"
#include "test_excel_support.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

namespace {

// Each test that needs the four databases calls Prepare itself. The test of flags runs against
// master alone and skips it.
class MergedCli : public TCliRunTest {
protected:
    // m1 (two rows), m2 (an empty table), m3 (no table: its second file
    // fails and is rolled back), m4 (one row).
    void Prepare()
    {
        // Creates the four databases from master with --no-transaction, one GO batch each. A
        // nonzero exit stops Prepare before setup runs.
        ASSERT_EQ(Run({QStringLiteral("master")},
                      {Script(QStringLiteral("create.sql"), "CREATE DATABASE m1\r\nGO\r\nCREATE DATABASE m2\r\nGO\r\n"
                                                            "CREATE DATABASE m3\r\nGO\r\nCREATE DATABASE m4\r\nGO\r\n")},
                      {QStringLiteral("--no-transaction")})
                      .ExitCode,
                  0);
        // The same setup runs in every database, and DB_NAME() picks what each one gets. m3 gets
        // no table, so 02.sql fails there. m2 gets a table but no rows. m1 gets rows 1 and 2, and
        // m4 gets row 3.
        const QString setup = Script(QStringLiteral("setup.sql"),
                                     "IF DB_NAME() <> 'm3' CREATE TABLE t (id int)\r\nGO\r\n"
                                     "IF DB_NAME() = 'm1' INSERT INTO t VALUES (1)\r\n"
                                     "IF DB_NAME() = 'm1' INSERT INTO t VALUES (2)\r\n"
                                     "IF DB_NAME() = 'm4' INSERT INTO t VALUES (3)\r\n");
        ASSERT_EQ(Run(Databases, {setup}, {}).ExitCode, 0);
        // 01.sql gives one row per database and 02.sql gives the rows of t. Both 02.sql and 03.sql
        // name their column id, but the kinds differ (int against varchar), so they land in
        // Merged2 and Merged3.
        Scripts = {Script(QStringLiteral("01.sql"), "SELECT DB_NAME() AS name\r\n"),
                   Script(QStringLiteral("02.sql"), "SELECT id FROM t ORDER BY id\r\n"),
                   // The same column name with another kind: a table of its own.
                   Script(QStringLiteral("03.sql"), "SELECT CAST('v' AS varchar(5)) AS id\r\n")};
    }

    // Every file under dir with its contents, "relative/path:contents".
    static QStringList Tree(const QString& dir)
    {
        // Each entry is "relative path:contents", so trees under different roots compare equal
        // when their files match.
        QStringList files;
        QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile f(path);
            // EXPECT rather than ASSERT: a file that cannot be opened is still listed, with empty
            // contents, so the comparison shows it.
            EXPECT_TRUE(f.open(QIODevice::ReadOnly));
            files << QDir(dir).relativeFilePath(path) + QLatin1Char(':') + QString::fromUtf8(f.readAll());
        }
        // Sorting makes the list independent of the order in which the iterator visits files.
        files.sort();
        return files;
    }

    static QString Read(const QString& path)
    {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        return QString::fromUtf8(f.readAll());
    }

    // The order here is the row order expected in every merged file.
    const QStringList Databases{QStringLiteral("m1"), QStringLiteral("m2"), QStringLiteral("m3"), QStringLiteral("m4")};
    QStringList Scripts;
};

TEST_F(MergedCli, CsvTablesByShapeInDatabaseOrderAlsoInParallel)
{
    Prepare();
    // The instance holds a comma: quoted.
    const QString inst = QLatin1Char('"') + FServer.Instance() + QLatin1Char('"');
    // Sequential run first. --continue-on-error lets the other databases go on after m3 fails.
    const QString sequential = FDir.filePath(QStringLiteral("seq"));
    const TCliResult r = Run(Databases, Scripts,
                             {QStringLiteral("--merge"), QStringLiteral("--continue-on-error"),
                              QStringLiteral("--output-dir"), sequential});
    // Only m3 fails, on 02.sql, and that is enough for exit code 1.
    EXPECT_EQ(r.ExitCode, 1) << r.Out.toStdString() << r.Err.toStdString();  // m3 failed
    // Three result shapes give three CSV files, numbered in order of first appearance.
    EXPECT_EQ(QDir(sequential + QStringLiteral("/merged")).entryList(QDir::Files),
              (QStringList{"Merged1.csv", "Merged2.csv", "Merged3.csv"}));
    // m3 keeps the result of its first file, as its own folder does.
    EXPECT_EQ(Read(sequential + QStringLiteral("/merged/Merged1.csv")),
              "Instance,Database,name\r\n" + inst + ",m1,m1\r\n" + inst + ",m2,m2\r\n" + inst + ",m3,m3\r\n" + inst
                  + ",m4,m4\r\n");
    // m2's empty table adds no rows, and m3 never produced a result here, so only m1's two rows
    // and m4's one remain.
    EXPECT_EQ(Read(sequential + QStringLiteral("/merged/Merged2.csv")),
              "Instance,Database,id\r\n" + inst + ",m1,1\r\n" + inst + ",m1,2\r\n" + inst + ",m4,3\r\n");
    // m3 is absent because its run stopped at the failing second file. The other three each give
    // one text row.
    EXPECT_EQ(Read(sequential + QStringLiteral("/merged/Merged3.csv")),
              "Instance,Database,id\r\n" + inst + ",m1,v\r\n" + inst + ",m2,v\r\n" + inst + ",m4,v\r\n");

    // Three databases at a time: the same files, byte for byte.
    const QString parallel = FDir.filePath(QStringLiteral("par"));
    // Parallel run without --continue-on-error. Whichever database finishes first, rows must still
    // follow database order for the files to match.
    const TCliResult p = Run(Databases, Scripts,
                             {QStringLiteral("--merge"), QStringLiteral("--parallel"), QStringLiteral("3"),
                              QStringLiteral("--output-dir"), parallel});
    EXPECT_EQ(p.ExitCode, 1);
    // Compares names and contents of every merged file at once.
    EXPECT_EQ(Tree(parallel + QStringLiteral("/merged")), Tree(sequential + QStringLiteral("/merged")));

    // Without --merge (the stored option is off): no merged folder.
    const QString plain = FDir.filePath(QStringLiteral("plain"));
    // The exit code is not checked; only which folders exist matters here.
    Run(Databases, Scripts, {QStringLiteral("--output-dir"), plain});
    EXPECT_TRUE(QDir(plain + QStringLiteral("/1")).exists());
    EXPECT_FALSE(QDir(plain + QStringLiteral("/merged")).exists());
}

TEST_F(MergedCli, NothingReturnedMakesNoMergedFolderAndTheFlagsExcludeEachOther)
{
    // PRINT sends a message but no result set, so there is nothing to merge.
    const QString script = Script(QStringLiteral("p.sql"), "PRINT 'no rows here'\r\n");
    const QString out = FDir.filePath(QStringLiteral("out"));
    const TCliResult r = Run({QStringLiteral("master")}, {script}, {QStringLiteral("--merge"), QStringLiteral("--output-dir"), out});
    EXPECT_EQ(r.ExitCode, 0) << r.Err.toStdString();
    EXPECT_TRUE(QDir(out + QStringLiteral("/1")).exists());
    EXPECT_FALSE(QDir(out + QStringLiteral("/merged")).exists());

    // Passing both flags is a usage error, exit code 2, and nothing is run.
    const TCliResult both = Run({QStringLiteral("master")}, {script},
                                {QStringLiteral("--merge"), QStringLiteral("--no-merge"), QStringLiteral("--output-dir"), out});
    EXPECT_EQ(both.ExitCode, 2);
    EXPECT_TRUE(both.Err.contains(QStringLiteral("--merge and --no-merge exclude each other"))) << both.Err.toStdString();
    // The merged tables exist only as files.
    const TCliResult alone = Run({QStringLiteral("master")}, {script}, {QStringLiteral("--merge")});
    EXPECT_EQ(alone.ExitCode, 2);
    EXPECT_TRUE(alone.Err.contains(QStringLiteral("--merge goes with --output-dir"))) << alone.Err.toStdString();
}

TEST_F(MergedCli, OneWorkbookWithASheetPerTable)
{
    Prepare();
    const QString out = FDir.filePath(QStringLiteral("xlsx"));
    // xlsx with two databases at a time. All merged tables go into a single workbook instead of
    // one file per table.
    const TCliResult r = Run(Databases, Scripts,
                             {QStringLiteral("--merge"), QStringLiteral("--output-dir"), out, QStringLiteral("--format"),
                              QStringLiteral("xlsx"), QStringLiteral("--parallel"), QStringLiteral("2")});
    EXPECT_EQ(r.ExitCode, 1) << r.Err.toStdString();
    EXPECT_EQ(QDir(out + QStringLiteral("/merged")).entryList(QDir::Files), (QStringList{"Merged.xlsx"}));
    // The read-back cells carry a kind prefix: "s:" for text and "n:" for numbers. This shows
    // whether values keep their type.
    const auto sheets = ReadWorkbook(out + QStringLiteral("/merged/Merged.xlsx"));
    ASSERT_EQ(SheetNames(sheets), (QStringList{"Merged1", "Merged2", "Merged3"}));
    const QString inst = QStringLiteral("s:") + FServer.Instance();
    // Sheet two is Merged2. id comes back as a number, while instance and database stay text.
    EXPECT_EQ(sheets[1].Rows, (QList<QStringList>{{"s:Instance", "s:Database", "s:id"},
                                                  {inst, "s:m1", "n:1"},
                                                  {inst, "s:m1", "n:2"},
                                                  {inst, "s:m4", "n:3"}}));
    // Header plus one row for each of the four databases. Row 3 is the fourth line, m3's, kept
    // from its first file.
    EXPECT_EQ(sheets[0].Rows.size(), 5);
    EXPECT_EQ(sheets[0].Rows[3], (QStringList{inst, "s:m3", "s:m3"}));
    // The header row is frozen, with panes split at A2.
    EXPECT_EQ(sheets[1].FreezePanes, QStringLiteral("A2"));
}

} // namespace
