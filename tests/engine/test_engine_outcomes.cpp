// What a file's outcome rests on beyond its batches' own errors: an error
// that arrives after rows or between result sets, the transactions a script
// leaves behind, and the query time-out, in sequential and parallel runs.
#include "EngineServer.h"
#include "ExecRecorder.h"

#include <QElapsedTimer>

namespace {

const QString Tab = QStringLiteral("    ");

QString FileLine(const QString& file, bool trans)
{
    return Tab + file
         + (trans ? QStringLiteral(" Error occurred and transation rollback.") : QStringLiteral(" Error occurred."));
}

class EngineOutcome : public ServerTest {
protected:
    // A database whose table t holds 599, 600 and 601 under a primary key, so
    // that "ORDER BY a" streams the rows in that order and 1/(a-600) fails on
    // the second.
    QString DatabaseWithRows(const QString& name)
    {
        const QString db = Server->CreateDatabase(name);
        Server->Exec(db, QStringLiteral("CREATE TABLE t (a int PRIMARY KEY)"));
        Server->Exec(db, QStringLiteral("INSERT INTO t VALUES (599), (600), (601)"));
        return db;
    }
    QString DatabaseWithTable(const QString& name)
    {
        const QString db = Server->CreateDatabase(name);
        Server->Exec(db, QStringLiteral("CREATE TABLE t (a int)"));
        return db;
    }
    QStringList Rows(const QString& db) { return Server->Query(db, QStringLiteral("SELECT a FROM t ORDER BY a")); }
    static QString Trace(const TExecRecorder& r)
    {
        return (r.Logs() + QStringList{QStringLiteral("-- messages:")} + r.Msgs()).join(QLatin1Char('\n'));
    }
};

} // namespace

// An error that the server sends after rows of a result set, or between two
// result sets, fails the batch like one before the first row: the file is
// rolled back and listed, while the rows that came before it stay on the page
// and the error follows them in the messages.
TEST_P(EngineOutcome, AnErrorAfterRowsOrBetweenResultSetsFailsTheFile)
{
    const QString divide = QStringLiteral("Divide by zero error encountered.");
    struct TCase {
        const char* Name;
        const char* Sql;
        bool Trans;
        QList<int> RowsPerResult;  // the result sets that reach the page
        QString Error;
    };
    const TCase cases[] = {
        {"mid-stream", "select a, 1/(a-600) from t order by a; insert into t values (700)", true, {1}, divide},
        {"mid-stream without transaction", "select a, 1/(a-600) AS q from t order by a", false, {1}, divide},
        {"mid-stream before a second result", "select a, 1/(a-600) from t order by a; select 9 as z", true, {1},
         divide},
        {"in the second result", "select a from t order by a; select a, 1/(a-600) from t order by a", true, {3, 1},
         divide},
        {"between two results", "select a from t order by a; raiserror('between', 16, 1); select 2 as b", true,
         {3}, QStringLiteral("between")},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString db = DatabaseWithRows(QStringLiteral("rows%1").arg(++n));
        const QString file = WriteScript(QStringLiteral("f%1.sql").arg(n), QString::fromLatin1(c.Sql) + "\r\n");
        const QString after = WriteScript(QStringLiteral("after%1.sql").arg(n), QStringLiteral("insert into t values (800)\r\n"));
        TExecRecorder r;
        RunToEnd(r, {file, after}, {Server->Database(db)}, RunConfig(c.Trans, true));
        const QStringList logs = r.Logs();
        const QString name = QStringLiteral("f%1.sql").arg(n);
        EXPECT_TRUE(logs.contains(FileLine(name, c.Trans))) << Trace(r).toStdString();
        EXPECT_TRUE(logs.contains(QStringLiteral("Error Message:") + c.Error)) << Trace(r).toStdString();
        EXPECT_FALSE(logs.contains(Tab + name + QStringLiteral(" was executed successfully.")));
        EXPECT_EQ(r.Values(WM_EXEC_STATUS).last(), int(stFail));

        QList<int> rowsPerResult;
        for (const TResultSnapshot& s : r.Results())
            rowsPerResult << int(s.RowCount());
        EXPECT_EQ(rowsPerResult, c.RowsPerResult);
        const QStringList msgs = r.Msgs();
        const qsizetype error = msgs.lastIndexOf(c.Error);
        ASSERT_GE(error, 2) << Trace(r).toStdString();
        EXPECT_EQ(msgs[error - 1], QString());
        EXPECT_EQ(msgs[error - 2], QStringLiteral("(retrieved %1 rows)").arg(c.RowsPerResult.last()));
        if (c.RowsPerResult == QList<int>{1}) {
            EXPECT_EQ(r.Results()[0].DisplayText(0, 0), QStringLiteral("599"));
            EXPECT_EQ(r.Results()[0].DisplayText(0, 1), QStringLiteral("-1"));
        }
        // The file after the failing one never ran; under the file's
        // transaction nothing of the failing one stays (row 700 included).
        const QStringList rows = Rows(db);
        EXPECT_FALSE(rows.contains(QStringLiteral("800")));
        if (c.Trans) {
            EXPECT_EQ(rows, (QStringList{"599", "600", "601"}));
        }
    }
}

// Without results fetched the same error still fails the file.
TEST_P(EngineOutcome, AnErrorAfterRowsFailsTheFileWithoutFetchingToo)
{
    const QString db = DatabaseWithRows(QStringLiteral("unfetched"));
    const QString file = WriteScript(QStringLiteral("f.sql"),
                                     QStringLiteral("select a, 1/(a-600) from t order by a; insert into t values (700)\r\n"));
    TExecRecorder r;
    RunToEnd(r, {file}, {Server->Database(db)}, RunConfig(true, true, false));
    EXPECT_TRUE(r.Logs().contains(FileLine(QStringLiteral("f.sql"), true))) << Trace(r).toStdString();
    EXPECT_TRUE(r.Results().isEmpty());
    EXPECT_EQ(Rows(db), (QStringList{"599", "600", "601"}));
}

// After each file the server's transaction count is asked: a file that
// leaves a transaction open, or ends the file's own, fails; what it left
// open is rolled back.
TEST_P(EngineOutcome, AFileMustLeaveTheTransactionCountAsItFoundIt)
{
    struct TCase {
        const char* Name;
        const char* Sql;
        bool Trans;
        const char* Error;  // after the file name; null: the file succeeds
        QStringList Rows;   // left in t
    };
    const TCase cases[] = {
        {"left open", "BEGIN TRAN\r\nINSERT INTO t VALUES (1)\r\n", false,
         " left a transaction open; it was rolled back.", {}},
        {"left open in a later batch", "INSERT INTO t VALUES (1)\r\nGO\r\nBEGIN TRANSACTION\r\nGO\r\n"
                                       "INSERT INTO t VALUES (2)\r\n",
         false, " left a transaction open; it was rolled back.", {"1"}},
        {"nested and closed", "BEGIN TRAN\r\nBEGIN TRAN\r\nINSERT INTO t VALUES (1)\r\nCOMMIT\r\nCOMMIT\r\n",
         false, nullptr, {"1"}},
        {"left open inside the file's", "BEGIN TRAN\r\nINSERT INTO t VALUES (1)\r\n", true,
         " left a transaction open; it was rolled back with the file's transaction.", {}},
        {"closed inside the file's", "BEGIN TRAN\r\nINSERT INTO t VALUES (1)\r\nCOMMIT\r\n", true, nullptr, {"1"}},
        {"committed the file's", "INSERT INTO t VALUES (1)\r\nGO\r\nCOMMIT\r\nGO\r\nINSERT INTO t VALUES (2)\r\n",
         true,
         " committed or rolled back the file's transaction itself; what it committed and what ran after that could "
         "not be rolled back.",
         {"1", "2"}},
        {"rolled back the file's", "INSERT INTO t VALUES (1)\r\nGO\r\nROLLBACK\r\nGO\r\nINSERT INTO t VALUES (2)\r\n",
         true,
         " committed or rolled back the file's transaction itself; what it committed and what ran after that could "
         "not be rolled back.",
         {"2"}},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString db = DatabaseWithTable(QStringLiteral("count%1").arg(++n));
        const QString next = DatabaseWithTable(QStringLiteral("next%1").arg(n));
        const QString name = QStringLiteral("f%1.sql").arg(n);
        const QStringList files = {WriteScript(name, QString::fromLatin1(c.Sql)),
                                   WriteScript(QStringLiteral("second%1.sql").arg(n), QStringLiteral("INSERT INTO t VALUES (9)\r\n"))};
        TExecRecorder r;
        RunToEnd(r, files, {Server->Database(db), Server->Database(next)}, RunConfig(c.Trans, true));
        const QStringList logs = r.Logs();
        if (!c.Error) {
            EXPECT_TRUE(logs.contains(Tab + name + QStringLiteral(" was executed successfully."))) << Trace(r).toStdString();
            EXPECT_EQ(r.Values(WM_EXEC_STATUS).last(), int(stOK)) << Trace(r).toStdString();
            EXPECT_EQ(Rows(db), c.Rows + QStringList{"9"});
        } else {
            const QString error = name + QLatin1String(c.Error);
            EXPECT_TRUE(logs.contains(FileLine(name, c.Trans))) << Trace(r).toStdString();
            EXPECT_TRUE(logs.contains(QStringLiteral("Error Message:") + error)) << Trace(r).toStdString();
            EXPECT_EQ(logs.count(QStringLiteral("Error Message:") + error), 2);
            EXPECT_EQ(r.Msgs().filter(error).size(), 2) << Trace(r).toStdString();
            EXPECT_EQ(r.Values(WM_EXEC_STATUS).last(), int(stFail));
            EXPECT_EQ(Rows(db), c.Rows);
        }
        // After the rollback the run went on to the next database, where the
        // same happened.
        EXPECT_EQ(Rows(next), Rows(db)) << Trace(r).toStdString();
    }
}

// A batch that runs past the query time-out is cancelled on the server and
// fails its file, which is rolled back under its transaction; the run goes
// on with the next database, one after another or several at a time.
TEST_P(EngineOutcome, ABatchPastTheQueryTimeoutIsCancelledAndFailsItsFile)
{
    const QString stalled = WriteScript(QStringLiteral("stalled.sql"),
                                        QStringLiteral("INSERT INTO t VALUES (1)\r\nGO\r\n"
                                                       "WAITFOR DELAY '00:00:30'\r\nGO\r\nINSERT INTO t VALUES (2)\r\n"));
    // Rows, sent at once (WITH NOWAIT), then a server that stalls before the
    // next result set.
    const QString midResult = WriteScript(QStringLiteral("midresult.sql"),
                                          QStringLiteral("INSERT INTO t VALUES (1)\r\nGO\r\nSELECT 5 AS five\r\n"
                                                         "RAISERROR('first rows sent', 0, 1) WITH NOWAIT\r\n"
                                                         "WAITFOR DELAY '00:00:30'\r\nSELECT 6 AS six\r\n"));
    const QString after = WriteScript(QStringLiteral("after.sql"), QStringLiteral("INSERT INTO t VALUES (9)\r\n"));
    struct TCase {
        const char* Name;
        QString File;
        bool Trans;
        int Parallelism;
        int Databases;
        QStringList Rows;  // left in t on each database
        int Results;       // result sets on the pages, all databases together
    };
    const TCase cases[] = {
        {"one after another, in a transaction", stalled, true, 1, 2, {}, 0},
        {"one after another, without", stalled, false, 1, 2, {"1"}, 0},
        {"in the middle of the results", midResult, true, 1, 2, {}, 2},
        {"three at a time", stalled, true, 3, 3, {}, 0},
    };
    const QString error = QStringLiteral("Query timeout expired after 1 second.");
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TInstanceAndDBArr dbs;
        QStringList names;
        for (int i = 0; i < c.Databases; ++i) {
            names << DatabaseWithTable(QStringLiteral("timeout%1_%2").arg(++n).arg(i));
            dbs << Server->Database(names.last());
        }
        TConfig config = RunConfig(c.Trans, true);
        config.QueryTimeout = 1;
        config.Parallelism = c.Parallelism;
        const QString file = ExtractFileName(c.File);
        TExecRecorder r;
        QElapsedTimer t;
        t.start();
        RunToEnd(r, {c.File, after}, dbs, config);
        // Each 30-second batch ended after its second, well before its end.
        EXPECT_LT(t.elapsed(), 15000);
        const QStringList logs = r.Logs();
        EXPECT_EQ(logs.count(FileLine(file, c.Trans)), c.Databases) << Trace(r).toStdString();
        EXPECT_EQ(logs.count(QStringLiteral("Error Message:") + error), c.Databases) << Trace(r).toStdString();
        EXPECT_EQ(r.Msgs().count(error), c.Databases);
        EXPECT_EQ(r.Results().size(), c.Results);
        EXPECT_EQ(r.Values(WM_EXEC_STATUS).last(), int(stFail));
        for (const QString& db : names)
            EXPECT_EQ(Rows(db), c.Rows) << db.toStdString();
    }
}

// The limit holds per batch: a file of batches that each end in time runs
// to its end however long the file takes, and so does a file without limit.
TEST_P(EngineOutcome, TheQueryTimeoutCountsEachBatchOnItsOwn)
{
    const QString db = DatabaseWithTable(QStringLiteral("in_time"));
    const QString file = WriteScript(QStringLiteral("steps.sql"),
                                     QStringLiteral("WAITFOR DELAY '00:00:00.600'\r\nINSERT INTO t VALUES (1)\r\nGO\r\n"
                                                    "WAITFOR DELAY '00:00:00.600'\r\nINSERT INTO t VALUES (2)\r\nGO\r\n"
                                                    "SELECT a FROM t ORDER BY a\r\n"));
    for (const int seconds : {1, 0}) {
        SCOPED_TRACE(seconds);
        Server->Exec(db, QStringLiteral("DELETE FROM t"));
        TConfig config = RunConfig(true, true);
        config.QueryTimeout = seconds;
        TExecRecorder r;
        RunToEnd(r, {file}, {Server->Database(db)}, config);
        EXPECT_EQ(r.Values(WM_EXEC_STATUS).last(), int(stOK)) << Trace(r).toStdString();
        EXPECT_EQ(Rows(db), (QStringList{"1", "2"}));
        ASSERT_EQ(r.Results().size(), 1);
        EXPECT_EQ(r.Results()[0].RowCount(), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, EngineOutcome, ORVEXA_SERVER_KINDS);
