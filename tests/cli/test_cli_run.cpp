// orvexa-cli run end to end against a tds-sandbox of the test's own.
#include "CliRunFixture.h"
#include "ExpectedRunLog.h"
#include "SilentServer.h"
#include "TSandboxServer.h"
#include "untCommon.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

namespace {

// Adds two helpers to the run fixture: one starts a run as a separate process that the test can
// signal, the other reads back one query result through the CLI itself.
class CliRun : public TCliRunTest {
protected:
    // Starts `orvexa-cli run --transaction` of the script on the database as
    // a process of its own and waits until the run has reached the database;
    // returns what it printed so far.
    QString StartRunIntoItsFirstDatabase(QProcess& p, const QString& database, const QString& script)
    {
        // The child gets the fixture's own data home, so it uses the same local store as FCli, and
        // it gets the sandbox password through ORVEXA_PASSWORD rather than a command-line
        // argument.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), FCli.Home() + QStringLiteral("/share"));
        env.insert(QStringLiteral("ORVEXA_PASSWORD"), QString::fromLatin1(TSandboxServer::DefaultPassword));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(ORVEXA_CLI_PATH), {QStringLiteral("run"), QStringLiteral("--transaction"),
                                                  QStringLiteral("--user"), QStringLiteral("sa"),
                                                  QStringLiteral("--encrypt"), QStringLiteral("optional"),
                                                  QStringLiteral("--target"), Target(database), script});
        // EXPECT rather than ASSERT, because a fatal assertion cannot return a value from this
        // helper; a failed start still fails the test, and the read loop below then returns at
        // once.
        EXPECT_TRUE(p.waitForStarted());
        QString out;
        // Polls stdout for up to 100 rounds of 100 ms, about ten seconds, until the "begin to
        // execute" line shows that the child has connected to its first database; the caller times
        // its SIGINT from that point.
        for (int i = 0; i < 100 && !out.contains(QStringLiteral("begin to execute")); ++i) {
            p.waitForReadyRead(100);
            out += QString::fromUtf8(p.readAllStandardOutput());
        }
        return out;
    }

    // The first result set of a query on one database, as CSV text.
    QString Query(const QString& database, const QByteArray& sql)
    {
        // Each call reuses one fixed folder and empties it first, so a Result1.csv left by an
        // earlier query cannot be read as this query's answer.
        const QString out = FDir.filePath(QStringLiteral("query-out"));
        QDir(out).removeRecursively();
        const TCliResult r =
            Run({database}, {Script(QStringLiteral("query.sql"), sql)}, {QStringLiteral("--output-dir"), out});
        EXPECT_EQ(r.ExitCode, 0) << r.Out.toStdString();
        // A run with one target writes its files under the subfolder "1", and the first result set
        // goes to Result1.csv.
        QFile f(out + QStringLiteral("/1/Result1.csv"));
        // A missing file gives an empty string, which then fails the caller's comparison instead
        // of crashing.
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
};

QString Banner(const char* text)
{
    // The closing lines of a run log are centred titles, and this builds one so the tests can
    // compare it whole.
    return CenterTitle(QString::fromLatin1(text));
}

} // namespace

TEST_F(CliRun, LogOfTwoDatabasesWithAnErrorIsTheDesktopLogLineForLine)
{
    // Both databases get table t; the extra script below adds table m on db1 only, so 02.sql's
    // second batch can succeed on db1 and fail on db2.
    Prepare({QStringLiteral("db1"), QStringLiteral("db2")}, "CREATE TABLE t (id int)\r\n");
    ASSERT_EQ(Run({QStringLiteral("db1")}, {Script(QStringLiteral("extra.sql"), "CREATE TABLE m (id int)\r\n")}).ExitCode, 0);
    const QString s1 = Script(QStringLiteral("01.sql"), "INSERT INTO t VALUES (1)\r\nGO\r\nPRINT 'one'\r\n");
    const QString s2 = Script(QStringLiteral("02.sql"), "INSERT INTO t VALUES (2)\r\nGO\r\nINSERT INTO m VALUES (2)\r\n");

    // With --continue-on-error the run goes on after db2's failure and ends with exit code 1;
    // --transaction makes each file one transaction per database.
    const TCliResult r = Run({QStringLiteral("db1"), QStringLiteral("db2")}, {s1, s2},
                             {QStringLiteral("--transaction"), QStringLiteral("--continue-on-error")});
    EXPECT_EQ(r.ExitCode, 1);
    const QString instance = FServer.Instance();
    const QStringList expected =
        TwoDatabaseRunLog(instance, QStringLiteral("db1"), QStringLiteral("db2"), QStringLiteral("Invalid object name 'm'."), true);
    EXPECT_EQ(r.Out, expected.join(QLatin1Char('\n')) + QLatin1Char('\n'));

    // 02.sql was rolled back on db2 and only there.
    EXPECT_EQ(Query(QStringLiteral("db1"), "SELECT COUNT(*) AS n FROM t"), QStringLiteral("n\r\n2\r\n"));
    // The count on db1 is 2 (one row from each file). The count on db2 is 1, because 02.sql's
    // first insert was rolled back with the failed batch.
    EXPECT_EQ(Query(QStringLiteral("db2"), "SELECT COUNT(*) AS n FROM t"), QStringLiteral("n\r\n1\r\n"));
}

TEST_F(CliRun, StopOnErrorEndsTheRunAtTheFirstError)
{
    Prepare({QStringLiteral("a"), QStringLiteral("b")});
    // Without a transaction, and with --stop-on-error, the first failing file on database a ends
    // the run; database b is never started, so its "[b]" header never appears.
    const TCliResult r = Run({QStringLiteral("a"), QStringLiteral("b")},
                             {Script(QStringLiteral("bad.sql"), "SELECT * FROM nowhere\r\n")},
                             {QStringLiteral("--stop-on-error"), QStringLiteral("--no-transaction")});
    EXPECT_EQ(r.ExitCode, 1);
    // The log ends with the file's error block followed by the closing banner.
    EXPECT_TRUE(r.Out.endsWith(QStringLiteral("    bad.sql Error occurred.\n\n    Invalid object name 'nowhere'.\n\n")
                               + Banner("Execution completed but errors occured") + QLatin1Char('\n')))
        << r.Out.toStdString();
    EXPECT_FALSE(r.Out.contains(QStringLiteral("[b]")));
}

TEST_F(CliRun, UseOrGoNWithoutATerminalIsDeclined)
{
    Prepare({QStringLiteral("a")});
    const QString script = Script(QStringLiteral("use.sql"), "USE master\r\nSELECT 1\r\n");
    // USE or GO N in a script asks for confirmation; without a terminal to answer, the run is
    // cancelled before any database is touched, with exit code 1.
    const TCliResult declined = Run({QStringLiteral("a")}, {script});
    EXPECT_EQ(declined.ExitCode, 1);
    EXPECT_TRUE(declined.Out.contains(QStringLiteral("Warning: the following SQL files use \"use\" or \"go N\" "
                                                     "statements:\n\n")
                                      + script + QLatin1Char('\n')))
        << declined.Out.toStdString();
    EXPECT_TRUE(declined.Out.contains(QStringLiteral("\n    User has canceled current operation.\n")));
    EXPECT_FALSE(declined.Out.contains(QStringLiteral("begin to execute")));

    // --yes answers the question in advance, so the same script runs and exits 0.
    const TCliResult accepted =
        Run({QStringLiteral("a")}, {script}, {QStringLiteral("--yes"), QStringLiteral("--no-transaction")});
    EXPECT_EQ(accepted.ExitCode, 0) << accepted.Out.toStdString();
}

TEST_F(CliRun, OutputFolderHoldsTargetMessagesCsvAndColumns)
{
    // The rows cover the CSV edge cases: NULL, an empty string, a comma with quotes, an embedded
    // CRLF, leading and trailing blanks, a negative decimal, and a NULL bit.
    Prepare({QStringLiteral("out")},
            "CREATE TABLE q (id int NOT NULL, a nvarchar(10) NULL, b varchar(20) NULL, c decimal(18,2) NULL, "
            "f bit NULL)\r\nGO\r\n"
            "INSERT INTO q VALUES (1, NULL, '', 1.50, 1)\r\n"
            "INSERT INTO q VALUES (2, N'x,\"y\"', 'plain', NULL, 0)\r\n"
            "INSERT INTO q VALUES (3, N'two\r\nlines', ' pad ', -2.00, NULL)\r\n");
    const QString outDir = FDir.filePath(QStringLiteral("results"));
    // The script produces two result sets (SELECT * and SELECT 7). PRINT and the UPDATE add only
    // messages, and the UPDATE touches all 3 rows.
    const TCliResult r = Run({QStringLiteral("out")},
                             {Script(QStringLiteral("r.sql"), "PRINT 'hello'\r\nSELECT * FROM q ORDER BY id\r\n"
                                                              "SELECT 7 AS seven\r\nUPDATE q SET f = 1\r\n")},
                             {QStringLiteral("--output-dir"), outDir});
    ASSERT_EQ(r.ExitCode, 0) << r.Out.toStdString() << r.Err.toStdString();

    // A file that fails to open is reported by name and read as empty, so the comparisons that
    // follow fail instead of stopping the test.
    const auto read = [&](const char* name) {
        QFile f(outDir + QStringLiteral("/1/") + QLatin1String(name));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
        return QString::fromUtf8(f.readAll());
    };
    // target.txt holds the instance on one line and the database on the next.
    EXPECT_EQ(read("target.txt"), FServer.Instance() + QStringLiteral("\nout\n"));
    // Shows the quoting rules. NULL becomes an empty field, while an empty string becomes "". A
    // field with a comma, quote or line break is quoted, with inner quotes doubled (x,"y" becomes
    // "x,""y"""). Blanks are kept unquoted, decimals keep their scale (1.50), and rows end in
    // CRLF.
    EXPECT_EQ(read("Result1.csv"), QStringLiteral("id,a,b,c,f\r\n"
                                                  "1,,\"\",1.50,1\r\n"
                                                  "2,\"x,\"\"y\"\"\",plain,,0\r\n"
                                                  "3,\"two\r\nlines\", pad ,-2.00,\r\n"));
    EXPECT_EQ(read("Result2.csv"), QStringLiteral("seven\r\n7\r\n"));
    const QString messages = read("messages.txt");
    // messages.txt starts with the script's full path between dashes, followed by the PRINT text.
    EXPECT_TRUE(messages.startsWith(QStringLiteral("------") + FDir.filePath(QStringLiteral("r.sql"))
                                    + QStringLiteral("------\nhello\n")))
        << messages.toStdString();
    // The first line comes from the 3-row SELECT; the second comes from the UPDATE, which set f on
    // all 3 rows.
    EXPECT_TRUE(messages.contains(QStringLiteral("(retrieved 3 rows)\n")));
    EXPECT_TRUE(messages.contains(QStringLiteral("( 3 rows were affected.)\n")));

    // results.json lists only the two result sets, not the PRINT or the UPDATE.
    const QJsonArray results = QJsonDocument::fromJson(read("results.json").toUtf8())[QStringLiteral("results")].toArray();
    ASSERT_EQ(results.size(), 2);
    const QJsonArray columns = results[0].toObject()[QStringLiteral("columns")].toArray();
    ASSERT_EQ(columns.size(), 5);
    const auto column = [&](int i, const char* key) -> QJsonValue {
        return columns[i].toObject().value(QLatin1String(key));
    };
    // Column metadata: nvarchar(10) reports size 10. decimal(18,2) reports precision 18 and puts
    // its scale, 2, in size. The bit column is flagged by "truth".
    EXPECT_EQ(column(0, "kind").toString(), QStringLiteral("ftInteger"));
    EXPECT_EQ(column(1, "kind").toString(), QStringLiteral("ftWideString"));
    EXPECT_EQ(column(1, "size").toInt(), 10);
    EXPECT_EQ(column(2, "kind").toString(), QStringLiteral("ftString"));
    EXPECT_EQ(column(3, "kind").toString(), QStringLiteral("ftBCD"));
    EXPECT_EQ(column(3, "precision").toInt(), 18);
    EXPECT_EQ(column(3, "size").toInt(), 2);
    EXPECT_TRUE(column(4, "truth").toBool());
    EXPECT_EQ(results[0].toObject()[QStringLiteral("rows")].toInt(), 3);
}

// Results, exported lists and the store hold what others must not read:
// under the usual umask 022 every folder orvexa-cli makes is 0700 and every
// file 0600, and folders it reuses are tightened. Without a keyring the
// store keeps the built-in key, which stderr says once per run.
TEST_F(CliRun, OutputListAndStoreAreTheOwnersAloneWhateverTheUmask)
{
    // Fixes the umask at 022 so the expected modes do not depend on the runner's umask; the
    // previous mask is put back at the end.
    const mode_t previous = ::umask(022);
    Prepare({QStringLiteral("m")}, "CREATE TABLE t (a int)\r\nGO\r\nINSERT INTO t VALUES (1)\r\n");
    // Masks the owner, user, group and other bits of Qt's permission flags, so a folder must equal
    // exactly 0x7700 and a file 0x6600, that is 0700 and 0600; any group or other bit makes the
    // comparison fail.
    const auto mode = [](const QString& path) { return QFileInfo(path).permissions() & 0x7777; };
    const QFileDevice::Permissions folder = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser;
    const QFileDevice::Permissions file = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                                        | QFileDevice::WriteUser;

    const QString script = Script(QStringLiteral("s.sql"), "PRINT 'x'\r\nSELECT * FROM t\r\n");
    for (const char* format : {"csv", "xlsx"}) {
        SCOPED_TRACE(format);
        // Each format gets its own parent folder that does not yet exist, so the run has to create
        // both the parent and the results folder.
        const QString parent = FDir.filePath(QStringLiteral("made-") + QLatin1String(format));
        const QString out = parent + QStringLiteral("/results");
        const TCliResult r = Run({QStringLiteral("m")}, {script},
                                 {QStringLiteral("--output-dir"), out, QStringLiteral("--format"), QLatin1String(format)});
        ASSERT_EQ(r.ExitCode, 0) << r.Out.toStdString() << r.Err.toStdString();
        // The built-in-key note must appear exactly once on stderr per run and never on stdout, so
        // scripted callers that read stdout do not see it.
        EXPECT_EQ(r.Err.count(QStringLiteral("Note: the local store keeps the built-in key")), 1) << r.Err.toStdString();
        EXPECT_FALSE(r.Out.contains(QStringLiteral("built-in key")));
        if (QLatin1String(format) == QLatin1String("csv")) {
            EXPECT_EQ(mode(parent), folder);
            EXPECT_EQ(mode(out), folder);
        }
        EXPECT_EQ(mode(out + QStringLiteral("/1")), folder);
        EXPECT_EQ(mode(out + QStringLiteral("/run.json")), file);
        // Every file the run left in the target folder must be 0600, and the count pins it to
        // four, so no unexpected file escapes the check.
        const QStringList files = QDir(out + QStringLiteral("/1")).entryList(QDir::Files);
        EXPECT_EQ(files.size(), 4) << files.join(QLatin1Char(' ')).toStdString();
        for (const QString& name : files)
            EXPECT_EQ(mode(out + QStringLiteral("/1/") + name), file) << name.toStdString();
    }

    // The store, its folder and its lock file.
    const QString store = FCli.StorePath();
    // The store's folder, the store and its .lock file must all be owner-only.
    EXPECT_EQ(mode(QFileInfo(store).path()), folder);
    EXPECT_EQ(mode(store), file);
    EXPECT_EQ(mode(store + QStringLiteral(".lock")), file);

    // Exported lists hold passwords, also when they replace a readable file.
    ASSERT_EQ(FCli.Run({QStringLiteral("list"), QStringLiteral("import"),
                        Script(QStringLiteral("l.xml"), ListXml(FServer.Instance(), {QStringLiteral("m")}))})
                  .ExitCode,
              0);
    for (const char* name : {"new.xml", "new.dat", "old.xml"}) {
        const QString path = FDir.filePath(QLatin1String(name));
        // old.xml is written first, so the export must replace an existing file and still leave it
        // at 0600, whatever mode it had before.
        if (QLatin1String(name) == QLatin1String("old.xml"))
            Script(QLatin1String(name), "was readable by everyone");
        const TCliResult r = FCli.Run({QStringLiteral("list"), QStringLiteral("export"), path});
        ASSERT_EQ(r.ExitCode, 0) << r.Err.toStdString();
        EXPECT_EQ(mode(path), file) << name;
    }
    ::umask(previous);
}

TEST_F(CliRun, AnOutputFolderThatCannotBeWrittenFailsTheRun)
{
    Prepare({QStringLiteral("w")});
    // A folder cannot be made below a plain file, not even by root.
    const QString blocker = Script(QStringLiteral("blocker"), "x");
    const TCliResult r = Run({QStringLiteral("w")}, {Script(QStringLiteral("s.sql"), "SELECT 1 AS one\r\n")},
                             {QStringLiteral("--output-dir"), blocker + QStringLiteral("/out")});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_TRUE(r.Err.contains(blocker + QStringLiteral("/out/1"))) << r.Err.toStdString();
}

TEST_F(CliRun, InterruptStopsAtTheNextBatchAndRollsBack)
{
    Prepare({QStringLiteral("slow")}, "CREATE TABLE t (id int)\r\n");
    // The two-second WAITFOR sits between two inserts, so the interrupt can arrive while the
    // middle batch is running.
    const QString script = Script(QStringLiteral("slow.sql"), "INSERT INTO t VALUES (1)\r\nGO\r\n"
                                                              "WAITFOR DELAY '00:00:02'\r\nGO\r\n"
                                                              "INSERT INTO t VALUES (2)\r\n");
    QProcess p;
    // Returns once the run has begun on "slow", so the 500 ms sleep starts from a known point.
    // That point falls after the first insert and during the WAITFOR.
    QString out = StartRunIntoItsFirstDatabase(p, QStringLiteral("slow"), script);
    QThread::msleep(500);
    ::kill(pid_t(p.processId()), SIGINT);
    ASSERT_TRUE(p.waitForFinished(30000));
    out += QString::fromUtf8(p.readAllStandardOutput());
    // 130 is 128 plus SIGINT's number, 2.
    EXPECT_EQ(p.exitCode(), 130);
    EXPECT_TRUE(out.contains(QStringLiteral("    User has canceled current operation. transation rollback.\n")))
        << out.toStdString();
    // Neither insert survives: the first one was rolled back with the transaction, and the second
    // never ran.
    EXPECT_EQ(Query(QStringLiteral("slow"), "SELECT COUNT(*) AS n FROM t"), QStringLiteral("n\r\n0\r\n"));
}

TEST_F(CliRun, ASecondInterruptCancelsTheRunningBatch)
{
    Prepare({QStringLiteral("long")}, "CREATE TABLE t (id int)\r\n");
    const QString script = Script(QStringLiteral("long.sql"), "INSERT INTO t VALUES (1)\r\nGO\r\n"
                                                              "WAITFOR DELAY '00:00:30'\r\nGO\r\n"
                                                              "INSERT INTO t VALUES (2)\r\n");
    QProcess p;
    QString out = StartRunIntoItsFirstDatabase(p, QStringLiteral("long"), script);
    // The first SIGINT asks the run to stop after the current batch; the second, 300 ms later,
    // must cancel the 30-second WAITFOR on the server.
    QThread::msleep(700);
    ::kill(pid_t(p.processId()), SIGINT);
    QThread::msleep(300);
    ::kill(pid_t(p.processId()), SIGINT);
    // Well before the 30 seconds of the batch: it was cancelled on the server.
    ASSERT_TRUE(p.waitForFinished(10000));
    out += QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_EQ(p.exitCode(), 130);
    EXPECT_TRUE(out.contains(QStringLiteral("    User has canceled current operation. The running batch of long.sql "
                                            "was cancelled. transation rollback.\n")))
        << out.toStdString();
    // As with a single interrupt, the transaction is rolled back and t stays empty.
    EXPECT_EQ(Query(QStringLiteral("long"), "SELECT COUNT(*) AS n FROM t"), QStringLiteral("n\r\n0\r\n"));
}

// An error the server sends after rows, or between two result sets, fails
// the run as an error before the first row does: rolled back, listed, exit
// 1; the rows received before it are in the output folder, the error in the
// messages after them.
TEST_F(CliRun, AnErrorAfterRowsOrBetweenResultSetsFailsTheRun)
{
    // The rows 599, 600 and 601, ordered by a, make 1/(a-600) yield -1 for 599 and then fail on
    // 600. In the first case, exactly one row reaches the client before the error.
    Prepare({QStringLiteral("mid")}, "CREATE TABLE t (a int PRIMARY KEY)\r\nGO\r\nINSERT INTO t VALUES (599), (600), (601)\r\n");
    const struct {
        const char* Name;
        QByteArray Sql;
        QString Csv;  // the last result set's file
        QString Error;
    } cases[] = {
        {"mid-stream", "select a, 1/(a-600) from t order by a; insert into t values (700)\r\n",
         QStringLiteral("a,COLUMN1\r\n599,-1\r\n"), QStringLiteral("Divide by zero error encountered.")},
        {"between two result sets",
         "select a from t order by a; raiserror('between', 16, 1); insert into t values (700); select 2 as b\r\n",
         QStringLiteral("a\r\n599\r\n600\r\n601\r\n"), QStringLiteral("between")},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case writes to its own folder (mid1, mid2), so files from the first case cannot
        // satisfy the second.
        const QString out = FDir.filePath(QStringLiteral("mid%1").arg(++n));
        const TCliResult r = Run({QStringLiteral("mid")}, {Script(QStringLiteral("f.sql"), c.Sql)},
                                 {QStringLiteral("--transaction"), QStringLiteral("--output-dir"), out});
        EXPECT_EQ(r.ExitCode, 1) << r.Out.toStdString();
        EXPECT_TRUE(r.Out.contains(QStringLiteral("    f.sql Error occurred and transation rollback.\n")))
            << r.Out.toStdString();
        EXPECT_TRUE(r.Out.endsWith(QStringLiteral("Error Message:") + c.Error + QStringLiteral("\n\n")
                                   + Banner("Error list end") + QLatin1Char('\n')))
            << r.Out.toStdString();
        QFile csv(out + QStringLiteral("/1/Result1.csv"));
        ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(csv.readAll()), c.Csv);
        // No Result2.csv may exist, because nothing after the error produced a result set that was
        // kept.
        EXPECT_FALSE(QFile::exists(out + QStringLiteral("/1/Result2.csv")));
        QFile messages(out + QStringLiteral("/1/messages.txt"));
        ASSERT_TRUE(messages.open(QIODevice::ReadOnly));
        // The messages file ends with the row count of the last result and then the server's error
        // text.
        EXPECT_TRUE(QString::fromUtf8(messages.readAll()).endsWith(QStringLiteral("rows)\n\n") + c.Error + QLatin1Char('\n')));
        // Row 700, which the server inserted after the error, was rolled back.
        EXPECT_EQ(Query(QStringLiteral("mid"), "SELECT COUNT(*) AS n FROM t"), QStringLiteral("n\r\n3\r\n"));
    }
}

// A script that leaves a transaction open, or ends the file's own, fails the
// run; what it left open is rolled back.
TEST_F(CliRun, AScriptThatLeavesTheTransactionCountChangedFailsTheRun)
{
    Prepare({QStringLiteral("tc")}, "CREATE TABLE t (id int)\r\n");
    const struct {
        const char* Option;
        QByteArray Sql;
        QString Error;
        const char* Count;  // rows left in t
    } cases[] = {
        {"--no-transaction", "BEGIN TRAN\r\nINSERT INTO t VALUES (1)\r\n",
         QStringLiteral("open.sql left a transaction open; it was rolled back."), "0"},
        {"--transaction", "INSERT INTO t VALUES (1)\r\nGO\r\nCOMMIT\r\n",
         QStringLiteral("open.sql committed or rolled back the file's transaction itself; what it committed and "
                        "what ran after that could not be rolled back."),
         "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Option);
        const TCliResult r = Run({QStringLiteral("tc")}, {Script(QStringLiteral("open.sql"), c.Sql)},
                                 {QLatin1String(c.Option)});
        EXPECT_EQ(r.ExitCode, 1) << r.Out.toStdString();
        EXPECT_TRUE(r.Out.contains(QStringLiteral("Error Message:") + c.Error + QLatin1Char('\n')))
            << r.Out.toStdString();
        EXPECT_EQ(Query(QStringLiteral("tc"), "SELECT COUNT(*) AS n FROM t"),
                  QStringLiteral("n\r\n%1\r\n").arg(QLatin1String(c.Count)));
        // Empties t between cases so each case's count starts from zero; the DELETE runs as a file
        // of its own and must succeed.
        ASSERT_EQ(Run({QStringLiteral("tc")}, {Script(QStringLiteral("empty.sql"), "DELETE FROM t\r\n")}).ExitCode, 0);
    }
}

// --query-timeout cancels a batch past its limit on the server: the file
// fails and is rolled back, the run goes on with the next database, one
// after another or several at a time.
TEST_F(CliRun, QueryTimeoutCancelsALongBatchAndFailsItsFile)
{
    const QStringList dbs{QStringLiteral("qt1"), QStringLiteral("qt2")};
    Prepare(dbs, "CREATE TABLE t (id int)\r\n");
    // Each database would wait 30 seconds. Without the 2-second limit the pass with one database
    // at a time would take at least 60 seconds, which is why the pass must finish under the
    // 20-second bound checked below.
    const QString script = Script(QStringLiteral("long.sql"), "INSERT INTO t VALUES (1)\r\nGO\r\n"
                                                              "WAITFOR DELAY '00:00:30'\r\nGO\r\n"
                                                              "INSERT INTO t VALUES (2)\r\n");
    // "1" runs the two databases one after the other, and "2" runs them at the same time; both
    // must give the same failures.
    for (const char* parallel : {"1", "2"}) {
        SCOPED_TRACE(parallel);
        QElapsedTimer t;
        t.start();
        const TCliResult r = Run(dbs, {script},
                                 {QStringLiteral("--transaction"), QStringLiteral("--continue-on-error"),
                                  QStringLiteral("--query-timeout"), QStringLiteral("2"), QStringLiteral("--parallel"),
                                  QLatin1String(parallel)});
        EXPECT_LT(t.elapsed(), 20000);
        EXPECT_EQ(r.ExitCode, 1) << r.Out.toStdString();
        // Each database fails with its own timeout message, so each message appears exactly twice.
        EXPECT_EQ(r.Out.count(QStringLiteral("    long.sql Error occurred and transation rollback.\n")), 2)
            << r.Out.toStdString();
        EXPECT_EQ(r.Out.count(QStringLiteral("Error Message:Query timeout expired after 2 seconds.\n")), 2)
            << r.Out.toStdString();
        for (const QString& db : dbs)
            EXPECT_EQ(Query(db, "SELECT COUNT(*) AS n FROM t"), QStringLiteral("n\r\n0\r\n"));
    }
}

TEST_F(CliRun, ParallelPrintsTheSequentialLogAndChecksItsValue)
{
    QStringList dbs;
    for (int i = 1; i <= 5; ++i)
        dbs << QStringLiteral("par%1").arg(i);
    Prepare(dbs, "CREATE TABLE t (id int)\r\n");
    const QString s1 = Script(QStringLiteral("01.sql"), "INSERT INTO t VALUES (1)\r\nGO\r\nSELECT COUNT(*) AS n FROM t\r\n");
    const QString s2 = Script(QStringLiteral("02.sql"), "PRINT 'two'\r\nSELECT id FROM t\r\n");
    // The same files run one database at a time and three at a time; the parallel output must be
    // identical to the sequential log, in the same order.
    const TCliResult one = Run(dbs, {s1, s2}, {QStringLiteral("--parallel"), QStringLiteral("1")});
    const TCliResult three = Run(dbs, {s1, s2}, {QStringLiteral("--parallel"), QStringLiteral("3")});
    EXPECT_EQ(one.ExitCode, 0) << one.Out.toStdString();
    EXPECT_EQ(three.ExitCode, 0) << three.Out.toStdString();
    EXPECT_EQ(three.Out, one.Out);
    // 01.sql inserted one row in each of the two runs, so par5 ends with 2 rows.
    EXPECT_EQ(Query(QStringLiteral("par5"), "SELECT COUNT(*) AS n FROM t"), QStringLiteral("n\r\n2\r\n"));
    // 0 and 65 lie outside the accepted range, and "many" is not a number; each is refused as a
    // usage error with exit code 2, naming the option on stderr.
    for (const char* bad : {"0", "65", "many"}) {
        const TCliResult r = Run(dbs, {s1}, {QStringLiteral("--parallel"), QString::fromLatin1(bad)});
        EXPECT_EQ(r.ExitCode, 2) << bad;
        EXPECT_TRUE(r.Err.contains(QStringLiteral("--parallel"))) << r.Err.toStdString();
    }
}

TEST_F(CliRun, SqlcmdModeAndVariablesFromTheCommandLine)
{
    Prepare({QStringLiteral("vars1"), QStringLiteral("vars2")}, "CREATE TABLE t (v varchar(100))\r\n");
    const QStringList dbs{QStringLiteral("vars1"), QStringLiteral("vars2")};
    // GO 2 repeats the insert, so each database gets two rows. SQLCMDDBNAME takes the name of the
    // database the file is running on.
    const QString script = Script(QStringLiteral("vars.sql"), "INSERT INTO t VALUES ('$(Who)|$(SQLCMDDBNAME)')\r\nGO 2\r\n");

    // Two definitions whose names differ only in case: the later one, "Who=a=b c", wins. Its value
    // is everything after the first '=', so it is "a=b c", blank included.
    const TCliResult r = Run(dbs, {script}, {QStringLiteral("--sqlcmd"), QStringLiteral("--var"),
                                             QStringLiteral("who=first"), QStringLiteral("--var"),
                                             QStringLiteral("Who=a=b c")});
    EXPECT_EQ(r.ExitCode, 0) << r.Out.toStdString() << r.Err.toStdString();
    // In SQLCMD mode, GO N is a command rather than a statement, so no confirmation is asked.
    EXPECT_FALSE(r.Out.contains(QStringLiteral("Warning:"))) << "GO N asks nothing in SQLCMD mode";
    // vars2 holds two identical rows, "a=b c|vars2", one for each repeat of the batch.
    EXPECT_EQ(Query(QStringLiteral("vars2"), "SELECT v FROM t"), QStringLiteral("v\r\na=b c|vars2\r\na=b c|vars2\r\n"));

    // A variable that nothing defines ends the run before any database.
    const TCliResult undefined = Run(dbs, {script}, {QStringLiteral("--sqlcmd")});
    EXPECT_EQ(undefined.ExitCode, 1);
    EXPECT_TRUE(undefined.Out.contains(QStringLiteral("    ") + script +
                                       QStringLiteral(" line 1: 'Who' scripting variable not defined.\n")))
        << undefined.Out.toStdString();
    EXPECT_FALSE(undefined.Out.contains(QStringLiteral("begin to execute")));

    // Without the mode GO 2 is text, flagged, and declined without a terminal.
    const TCliResult plain = Run(dbs, {script}, {QStringLiteral("--no-sqlcmd")});
    EXPECT_EQ(plain.ExitCode, 1);
    EXPECT_TRUE(plain.Out.contains(QStringLiteral("\"go N\""))) << plain.Out.toStdString();

    struct Usage {
        QStringList Options;
        const char* Says;
    };
    // Each pair is an option combination and a phrase its usage error must contain; all of them
    // end with exit code 2 before anything runs.
    const Usage usages[] = {
        {{QStringLiteral("--var"), QStringLiteral("Who=x")}, "--var needs SQLCMD mode"},
        {{QStringLiteral("--no-sqlcmd"), QStringLiteral("--var"), QStringLiteral("Who=x")}, "--var needs SQLCMD mode"},
        {{QStringLiteral("--sqlcmd"), QStringLiteral("--no-sqlcmd")}, "exclude each other"},
        {{QStringLiteral("--sqlcmd"), QStringLiteral("--var"), QStringLiteral("Who")}, "is not NAME=VALUE"},
        {{QStringLiteral("--sqlcmd"), QStringLiteral("--var"), QStringLiteral("W ho=1")}, "holds 'a blank'"},
        {{QStringLiteral("--sqlcmd"), QStringLiteral("--var"), QStringLiteral("sqlcmdserver=1")},
         "takes its value from each database"},
    };
    for (const Usage& u : usages) {
        const TCliResult bad = Run(dbs, {script}, u.Options);
        EXPECT_EQ(bad.ExitCode, 2) << u.Says;
        EXPECT_TRUE(bad.Err.contains(QLatin1String(u.Says))) << bad.Err.toStdString();
    }
}

TEST_F(CliRun, ListRoundTripsThroughBothFileForms)
{
    // The XML escapes its values: &#092; is a backslash, giving SRV\SQL, and &quot; is a quote, so
    // the password is p;w"d. The user name carries an apostrophe; together these exercise quoting
    // in both file forms.
    const QString xml = Script(
        QStringLiteral("list.xml"),
        ListXmlHead
            + "<ROW InstanceID=\"2\" InstanceName=\"SRV&#092;SQL\" UserName=\"\" UserPWD=\"\" NT=\"TRUE\">"
              "<fdtDatabases><ROWfdtDatabases DataBaseID=\"5\" InstanceID=\"2\" DataBaseName=\"Sales\"/>"
              "<ROWfdtDatabases DataBaseID=\"6\" InstanceID=\"2\" DataBaseName=\"HR\"/></fdtDatabases></ROW>"
              "<ROW InstanceID=\"1\" InstanceName=\"db1,1433\" UserName=\"o'neil\" UserPWD=\"p;w&quot;d\" NT=\"FALSE\">"
              "<fdtDatabases><ROWfdtDatabases DataBaseID=\"1\" InstanceID=\"1\" DataBaseName=\"Z\"/></fdtDatabases></ROW>"
              "</ROWDATA></DATAPACKET>");
    // show prints one line per database as instance, tab, database, in an order that is not the
    // file's row order, and this order must survive every round trip.
    const QString shown = QStringLiteral("db1,1433\tZ\nSRV\\SQL\tHR\nSRV\\SQL\tSales\n");
    const auto list = [&](const QStringList& args) { return FCli.Run(QStringList{QStringLiteral("list")} + args); };

    ASSERT_EQ(list({QStringLiteral("import"), xml}).ExitCode, 0);
    EXPECT_EQ(list({QStringLiteral("show")}).Out, shown);
    // Each round exports to one file form, clears the store, confirms it is empty, re-imports, and
    // expects the same listing.
    for (const char* name : {"copy.dat", "copy.xml"}) {
        const QString file = FDir.filePath(QLatin1String(name));
        ASSERT_EQ(list({QStringLiteral("export"), file}).ExitCode, 0) << name;
        ASSERT_EQ(list({QStringLiteral("clear")}).ExitCode, 0);
        EXPECT_EQ(list({QStringLiteral("show")}).Out, QString());
        const TCliResult imported = list({QStringLiteral("import"), file});
        ASSERT_EQ(imported.ExitCode, 0) << imported.Err.toStdString();
        EXPECT_EQ(list({QStringLiteral("show")}).Out, shown) << name;
    }

    // A damaged file names itself, fails, and leaves the stored list alone.
    const QString bad = Script(QStringLiteral("bad.xml"), "<DATAPACKET Version=\"2.0\"><METADATA>");
    // A truncated file must fail with exit code 1 and name its path, and the list stored before it
    // must be unchanged.
    const TCliResult refused = list({QStringLiteral("import"), bad});
    EXPECT_EQ(refused.ExitCode, 1);
    EXPECT_TRUE(refused.Err.contains(bad)) << refused.Err.toStdString();
    EXPECT_EQ(list({QStringLiteral("show")}).Out, shown);
}

TEST_F(CliRun, TargetsFromAListFileOrTheStoredListRunInListOrder)
{
    Prepare({QStringLiteral("Zeta"), QStringLiteral("alpha")});
    // The list names Zeta before alpha, but the expected output below has alpha execute first.
    const QString list = Script(QStringLiteral("targets.xml"), ListXml(FServer.Instance(), {"Zeta", "alpha"}));
    const QString script = Script(QStringLiteral("s.sql"), "SELECT DB_NAME() AS db\r\n");
    const QString order = QStringLiteral("[%1].[alpha] begin to execute ...\n    s.sql was executed successfully.\n\n"
                                         "[%1].[Zeta] begin to execute ...")
                              .arg(FServer.Instance());

    // Targets come from the --list file here, and from the imported stored list further down; both
    // must give the same order.
    const TCliResult fromFile = FCli.Run({QStringLiteral("run"), QStringLiteral("--list"), list, script});
    EXPECT_EQ(fromFile.ExitCode, 0) << fromFile.Out.toStdString() << fromFile.Err.toStdString();
    EXPECT_TRUE(fromFile.Out.contains(order)) << fromFile.Out.toStdString();

    ASSERT_EQ(FCli.Run({QStringLiteral("list"), QStringLiteral("import"), list}).ExitCode, 0);
    const TCliResult stored = FCli.Run({QStringLiteral("run"), script});
    EXPECT_EQ(stored.ExitCode, 0) << stored.Out.toStdString() << stored.Err.toStdString();
    EXPECT_TRUE(stored.Out.contains(order)) << stored.Out.toStdString();
}

TEST_F(CliRun, DatabasesAndCheckAgainstTheServer)
{
    // "Pay|Roll" is one database: one line, never "Pay" and "Roll".
    Prepare({QStringLiteral("alpha"), QStringLiteral("[Pay|Roll]")});
    const QStringList login{QStringLiteral("--instance"), FServer.Instance(), QStringLiteral("--user"),
                            QStringLiteral("sa"), QStringLiteral("--encrypt"), QStringLiteral("optional")};
    const TCliResult dbs = FCli.Run(QStringList{QStringLiteral("databases")} + login);
    EXPECT_EQ(dbs.ExitCode, 0) << dbs.Err.toStdString();
    const QStringList lines = dbs.Out.split(QLatin1Char('\n'));
    EXPECT_TRUE(lines.contains(QStringLiteral("alpha")) && lines.contains(QStringLiteral("Pay|Roll")))
        << dbs.Out.toStdString();
    EXPECT_FALSE(lines.contains(QStringLiteral("Pay"))) << dbs.Out.toStdString();
    EXPECT_EQ(FCli.Run(QStringList{QStringLiteral("check")} + login).ExitCode, 0);

    // A separate TCli with a wrong password in its environment; check must fail with the server's
    // login error on stderr and exit code 1.
    TCli wrong;
    wrong.SetEnv(QStringLiteral("ORVEXA_PASSWORD"), QStringLiteral("not-it"));
    const TCliResult refused = wrong.Run(QStringList{QStringLiteral("check")} + login);
    EXPECT_EQ(refused.ExitCode, 1);
    EXPECT_TRUE(refused.Err.contains(QStringLiteral("Login failed for user 'sa'."))) << refused.Err.toStdString();
}

// A server that accepts the connection and never answers ends check,
// databases and run at the login time-out, with a text naming the instance.
TEST_F(CliRun, ASilentServerFailsEachCommandAtTheLoginTimeout)
{
    TSilentServer silent;
    // Shortens the login time-out to 2 seconds, so each command against the server that never
    // answers fails quickly; the expected text names the instance and that time.
    FCli.SetEnv(QStringLiteral("ORVEXA_TEST_LOGIN_TIMEOUT"), QStringLiteral("2"));
    const QString expected =
        QStringLiteral("Login timeout expired: %1 did not answer within 2 seconds.").arg(silent.Instance());
    const QStringList login{QStringLiteral("--instance"), silent.Instance(), QStringLiteral("--user"),
                            QStringLiteral("sa")};
    for (const char* command : {"check", "databases"}) {
        SCOPED_TRACE(command);
        // Both check and databases report the time-out on stderr with exit code 1.
        const TCliResult r = FCli.Run(QStringList{QLatin1String(command)} + login, {}, 60000);
        EXPECT_EQ(r.ExitCode, 1) << r.Err.toStdString();
        EXPECT_TRUE(r.Err.contains(expected)) << r.Err.toStdString();
    }
    // run reports the same text in its log on stdout, as the error of that target, rather than on
    // stderr.
    const TCliResult run =
        FCli.Run({QStringLiteral("run"), QStringLiteral("--user"), QStringLiteral("sa"), QStringLiteral("--target"),
                  silent.Instance() + QStringLiteral("/master"), Script(QStringLiteral("s.sql"), "SELECT 1\r\n")},
                 {}, 60000);
    EXPECT_EQ(run.ExitCode, 1) << run.Err.toStdString();
    EXPECT_TRUE(run.Out.contains(QStringLiteral("Error Message:") + expected)) << run.Out.toStdString();
}

// The desktop and a scheduled import, or two imports, write the store at
// once: each waits for the other's lock instead of failing.
TEST_F(CliRun, TwoProcessesImportingAtOnceWaitForEachOther)
{
    const QString list = Script(QStringLiteral("two.xml"), ListXml(FServer.Instance(), {"a", "b", "c"}));
    // The store exists, as it does once the desktop has started.
    ASSERT_EQ(FCli.Run({QStringLiteral("list"), QStringLiteral("clear")}).ExitCode, 0);
    // Each thread records its failures in its own list, so the two threads never write to the same
    // list.
    QStringList failures[2];
    std::thread importers[2];
    for (int k = 0; k < 2; ++k)
        importers[k] = std::thread([&, k] {
            // 20 imports per thread, 40 in all, overlapping at random.
            for (int i = 0; i < 20; ++i) {
                const TCliResult r = FCli.Run({QStringLiteral("list"), QStringLiteral("import"), list});
                if (r.ExitCode != 0)
                    failures[k] << QStringLiteral("import %1 of process %2: %3").arg(i + 1).arg(k + 1).arg(r.Err);
            }
        });
    for (std::thread& t : importers)
        t.join();
    EXPECT_EQ(failures[0] + failures[1], QStringList()) << (failures[0] + failures[1]).join('\n').toStdString();
    const QString instance = FServer.Instance();
    // After 40 imports of the same three databases each database is listed once, so an import
    // replaces the stored list rather than adding to it.
    EXPECT_EQ(FCli.Run({QStringLiteral("list"), QStringLiteral("show")}).Out,
              QStringLiteral("%1\ta\n%1\tb\n%1\tc\n").arg(instance));
}

// Two programs started at once on a machine without a store (the desktop
// and a scheduled job): one creates the store, the other waits and opens it.
TEST_F(CliRun, TwoProcessesCreatingTheStoreAtOnceBothSucceed)
{
    QStringList failures;
    // Ten rounds, each with a fresh data home (fresh0 to fresh9), so no store exists when both
    // programs start.
    for (int round = 0; round < 10; ++round) {
        TCli clis[2];
        const QString home = FDir.filePath(QStringLiteral("fresh%1").arg(round));
        for (TCli& cli : clis)
            cli.SetEnv(QStringLiteral("XDG_DATA_HOME"), home);
        std::thread starters[2];
        TCliResult results[2];
        for (int k = 0; k < 2; ++k)
            starters[k] = std::thread([&, k] { results[k] = clis[k].Run({QStringLiteral("list"), QStringLiteral("show")}); });
        for (std::thread& t : starters)
            t.join();
        for (int k = 0; k < 2; ++k)
            if (results[k].ExitCode != 0)
                failures << QStringLiteral("round %1, process %2: %3").arg(round).arg(k + 1).arg(results[k].Err);
    }
    EXPECT_EQ(failures, QStringList()) << failures.join('\n').toStdString();
}

// A file system of its own, of a few hundred kilobytes, mounted on a folder
// for the life of the object: a disk that fills up. Mounting a tmpfs needs
// root; where that is missing the test says so and is skipped.
class TSmallDisk {
public:
    // The folder is created first because mount needs an existing mount point.
    TSmallDisk(const QString& dir, int kilobytes) : FDir(dir)
    {
        QDir().mkpath(dir);
        // The size is in kilobytes, and mode 0755 applies to the root of the new file system.
        // nosuid, nodev and noexec keep the mount to plain data.
        const QByteArray options = "size=" + QByteArray::number(kilobytes) + "k,mode=0755";
        // When mounting fails, FMounted stays false and FError keeps the system's reason for the
        // skip message.
        if (::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    options.constData())
            == 0)
            FMounted = true;
        else
            FError = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~TSmallDisk()
    {
        // MNT_DETACH unmounts lazily, so it still succeeds if something holds a file open on the
        // disk.
        if (FMounted)
            ::umount2(QFile::encodeName(FDir).constData(), MNT_DETACH);
    }
    bool Mounted() const { return FMounted; }
    const QString& Error() const { return FError; }
    // Takes every free byte with one file.
    void Fill() const
    {
        QFile filler(FDir + QStringLiteral("/filler"));
        // Unbuffered, so every write goes straight to the file system and the loop sees the full
        // disk at once.
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'f');
        // Writes 4096-byte blocks until a write returns 0 or -1; on a 256-kilobyte disk that is at
        // most 64 blocks.
        while (filler.write(block) > 0) {
        }
    }

private:
    QString FDir;
    bool FMounted = false;
    QString FError;
};

// A full disk under --output-dir fails the run with the file and the
// system's reason, and no file that could not be written stands under its
// name, not even empty.
TEST_F(CliRun, AFullDiskFailsTheRunAndLeavesNoBrokenFile)
{
    const struct {
        const char* Name;
        bool FullFromTheStart;
        QByteArray Sql;
        const char* FailingFile;
        QStringList Left;  // files that stand, whole, afterwards
    } cases[] = {
        {"full from the start", true, "SELECT 1 AS one\r\n", "target.txt", {}},
        {"full during a result", false,
         "WITH n AS (SELECT 1 AS i UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
         "SELECT i, REPLICATE('x', 100) AS pad FROM n\r\n",
         "Result1.csv", {QStringLiteral("target.txt")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString mountPoint = FDir.filePath(QStringLiteral("disk-%1").arg(c.FullFromTheStart));
        TSmallDisk disk(mountPoint, 256);
        // GTEST_SKIP returns from the whole test, so when mounting fails neither case runs.
        if (!disk.Mounted())
            GTEST_SKIP() << "cannot mount a small tmpfs to fill (" << disk.Error().toStdString()
                         << "); this needs root";
        const QString out = mountPoint + QStringLiteral("/out");
        ASSERT_TRUE(QDir().mkpath(out));
        if (c.FullFromTheStart)
            disk.Fill();
        // Runs against master, which needs no Prepare; only the output side is under test.
        const TCliResult r = Run({QStringLiteral("master")}, {Script(QStringLiteral("full.sql"), c.Sql)},
                                 {QStringLiteral("--output-dir"), out});
        EXPECT_EQ(r.ExitCode, 1) << r.Out.toStdString();
        const QString file = out + QStringLiteral("/1/") + QLatin1String(c.FailingFile);
        // stderr must name the exact file and the system's text for a full disk, followed by a
        // newline.
        EXPECT_TRUE(r.Err.contains(QStringLiteral("Cannot write %1: No space left on device\n").arg(file)))
            << r.Err.toStdString();
        // Hidden files are listed too and sorted by name, so the list equals Left only if no
        // partial or temporary file was left beside the good ones.
        EXPECT_EQ(QDir(out + QStringLiteral("/1")).entryList(QDir::Files | QDir::Hidden, QDir::Name), c.Left);
        if (c.Left.contains(QStringLiteral("target.txt"))) {
            QFile target(out + QStringLiteral("/1/target.txt"));
            ASSERT_TRUE(target.open(QIODevice::ReadOnly));
            // The file that was left must hold its full contents, the instance followed by master,
            // not a truncated copy.
            EXPECT_EQ(QString::fromUtf8(target.readAll()), FServer.Instance() + QStringLiteral("\nmaster\n"));
        }
    }
}
