// Runs in SQLCMD mode against a real peer: each database's own values of the
// built-in variables, GO N, :on error both ways, a refused command ending the
// run before any database, and the default mode left as it was.
#include "EngineServer.h"
#include "ExecRecorder.h"

namespace {

const QString Tab = QStringLiteral("    ");

TConfig SqlcmdConfig(bool trans, bool continueOnError, int parallelism = 1)
{
    TConfig c = RunConfig(trans, continueOnError);
    c.SqlcmdMode = true;
    c.Parallelism = parallelism;
    return c;
}

// The variables must be set before Start. r.Thread points at the thread only while it runs and is
// reset once Wait returns, so the recorder never holds the address of this stack object after it
// is gone.
void RunSqlcmd(TExecRecorder& r, const QStringList& files, const TInstanceAndDBArr& dbs, const TConfig& config,
               const TSqlcmdVariables& variables = {})
{
    TExecThread thread(&r, files, dbs, config);
    thread.SetSqlcmdVariables(variables);
    r.Thread = &thread;
    thread.Start();
    thread.Wait();
    r.Thread = nullptr;
}

// Joins every log line with newlines. The tests stream the result as the failure message, so a
// broken run shows its whole log.
QString AllLogs(const TExecRecorder& r)
{
    return r.Logs().join(QLatin1Char('\n'));
}

class EngineSqlcmd : public ServerTest {
protected:
    // Creates the database and its table t, which has one int column a unless other columns are
    // given. It returns the name CreateDatabase gave, and the tests use that name from then on,
    // both for Server->Database and in expected rows.
    QString DatabaseWithTable(const QString& name, const QString& columns = QStringLiteral("a int"))
    {
        const QString db = Server->CreateDatabase(name);
        Server->Exec(db, QStringLiteral("CREATE TABLE t (%1)").arg(columns));
        return db;
    }
    // Query results come back one string per row, so a single-column SELECT compares directly with
    // a QStringList.
    QStringList Rows(const QString& db, const QString& sql) { return Server->Query(db, sql); }
};

} // namespace

// The script sets Tag and hides a GO line inside a block comment, which must not split the batch.
// It uses $(Cli) while the run passes the name CLI, and GO 2 runs the INSERT batch twice.
TEST_P(EngineSqlcmd, EachDatabaseGetsItsOwnNamesAndGoNRepeats)
{
    const QString file = WriteScript(
        QStringLiteral("names.sql"),
        QStringLiteral(":setvar Tag \"from the script\"\r\n"
                       "/* GO\r\nGO */\r\n"
                       "INSERT INTO t VALUES ('$(SQLCMDDBNAME)|$(SQLCMDSERVER)|$(Tag)|$(Cli)')\r\n"
                       "GO 2\r\n"));
    // Parallelism 1 and 2 both go through the same script, with fresh databases each time.
    for (const int parallelism : {1, 2}) {
        SCOPED_TRACE(parallelism);
        // A database of its own each time: a sandbox database is a file that
        // a new one of the same name would overwrite under the server.
        const QString db1 = DatabaseWithTable(QStringLiteral("first%1").arg(parallelism), QStringLiteral("v varchar(200)"));
        const QString db2 = DatabaseWithTable(QStringLiteral("second%1").arg(parallelism), QStringLiteral("v varchar(200)"));
        TExecRecorder r;
        RunSqlcmd(r, {file}, {Server->Database(db1), Server->Database(db2)}, SqlcmdConfig(true, false, parallelism),
                  {{QStringLiteral("CLI"), QStringLiteral("from --var")}});
        // ASSERT rather than EXPECT: if the run did not end in stOK, this iteration stops before
        // the row checks.
        ASSERT_EQ(r.Values(WM_EXEC_STATUS).last(), int(stOK)) << AllLogs(r).toStdString();
        // GO N asks nothing in SQLCMD mode.
        EXPECT_TRUE(r.Values(WM_EXEC_WARN).isEmpty());
        for (const QString& db : {db1, db2}) {
            // The expected row is the database's own name, the instance, the script's Tag and the
            // value given as CLI. It matches $(Cli), so variable names are matched regardless of
            // case.
            const QString row = db + QLatin1Char('|') + Server->Instance() + QStringLiteral("|from the script|from --var");
            // Two equal rows: one per repetition of GO 2, and none extra from the GO inside the
            // comment.
            EXPECT_EQ(Rows(db, QStringLiteral("SELECT v FROM t")), (QStringList{row, row}));
        }
    }
}

TEST_P(EngineSqlcmd, OnErrorIgnoreLogsAndGoesOn)
{
    const QString file = WriteScript(QStringLiteral("ignore.sql"),
                                      QStringLiteral(":on error ignore\r\nINSERT INTO t VALUES (1)\r\nGO\r\n"
                                                     "SELECT * FROM missing_table\r\nGO\r\nINSERT INTO t VALUES (2)\r\n"));
    // The same script runs with and without a transaction around the file.
    for (const bool trans : {true, false}) {
        SCOPED_TRACE(trans);
        const QString db = DatabaseWithTable(trans ? QStringLiteral("ignore_trans") : QStringLiteral("ignore"));
        TExecRecorder r;
        RunSqlcmd(r, {file}, {Server->Database(db)}, SqlcmdConfig(trans, false));
        // The run ends in stOK even though the middle batch failed.
        EXPECT_EQ(r.Values(WM_EXEC_STATUS).last(), int(stOK)) << AllLogs(r).toStdString();
        EXPECT_TRUE(r.Logs().contains(Tab + QStringLiteral("ignore.sql was executed successfully.")));
        // Rows 1 and 2 are both present, so the batch after the failing one still ran.
        EXPECT_EQ(Rows(db, QStringLiteral("SELECT a FROM t ORDER BY a")), (QStringList{"1", "2"}));
        const QStringList msgs = r.Msgs();
        EXPECT_TRUE(msgs.contains(QStringLiteral("Invalid object name 'missing_table'."))) << msgs.join('\n').toStdString();
        EXPECT_TRUE(msgs.contains(QStringLiteral("(the error is ignored: :on error ignore)")));
    }

    // An error after which the server rolled the file's transaction back
    // cannot be ignored: the batches before it are gone.
    const QString aborted = WriteScript(
        QStringLiteral("aborted.sql"),
        QStringLiteral(":on error ignore\r\nINSERT INTO t VALUES (1)\r\nGO\r\nSET XACT_ABORT ON\r\n"
                       "THROW 50001, 'boom', 1;\r\nGO\r\nINSERT INTO t VALUES (2)\r\n"));
    // continueOnError is true here, yet the status must be stFail: the rollback happened on the
    // server, so ignoring the error cannot bring back row 1.
    const QString db = DatabaseWithTable(QStringLiteral("aborted"));
    TExecRecorder r;
    RunSqlcmd(r, {aborted}, {Server->Database(db)}, SqlcmdConfig(true, true));
    EXPECT_EQ(r.Values(WM_EXEC_STATUS).last(), int(stFail));
    EXPECT_TRUE(r.Logs().contains(Tab + QStringLiteral("aborted.sql Error occurred and transation rollback.")))
        << AllLogs(r).toStdString();
    EXPECT_TRUE(AllLogs(r).contains(QStringLiteral("Error Message:The error ended the transaction of aborted.sql on "
                                                   "the server")));
    // The table is empty. Row 1 went with the rolled-back transaction, and row 2 was never
    // inserted.
    EXPECT_EQ(Rows(db, QStringLiteral("SELECT a FROM t ORDER BY a")), QStringList{});
}

// a.sql inserts 1 and then fails under :on error exit, and b.sql would insert 2. The config runs
// without a transaction and asks to go on to the next database, but exit must end the whole run.
TEST_P(EngineSqlcmd, OnErrorExitEndsTheRunDespiteSkipToNextDatabase)
{
    const QStringList files = {
        WriteScript(QStringLiteral("a.sql"), QStringLiteral("INSERT INTO t VALUES (1)\r\nGO\r\n:on error exit\r\n"
                                                            "SELECT * FROM missing_table\r\n")),
        WriteScript(QStringLiteral("b.sql"), QStringLiteral("INSERT INTO t VALUES (2)\r\n")),
    };
    for (const int parallelism : {1, 2}) {
        SCOPED_TRACE(parallelism);
        const QString db1 = DatabaseWithTable(QStringLiteral("one%1").arg(parallelism));
        const QString db2 = DatabaseWithTable(QStringLiteral("two%1").arg(parallelism));
        TExecRecorder r;
        RunSqlcmd(r, files, {Server->Database(db1), Server->Database(db2)}, SqlcmdConfig(false, true, parallelism));
        EXPECT_EQ(r.Values(WM_EXEC_STATUS).last(), int(stFail));
        // Only db1 was ever started, at both parallelism levels.
        EXPECT_EQ(r.NewDatabases(), QStringList{db1});
        const QStringList logs = r.Logs();
        EXPECT_TRUE(logs.contains(Tab + QStringLiteral("a.sql Error occurred."))) << logs.join('\n').toStdString();
        EXPECT_TRUE(logs.contains(Tab + QStringLiteral("Invalid object name 'missing_table'.")));
        // No error-list section is written for a run ended by :on error exit.
        EXPECT_FALSE(logs.contains(CenterTitle(QStringLiteral("Error list begin"))));
        // db1 keeps row 1 because there was no transaction, and b.sql never ran there.
        EXPECT_EQ(Rows(db1, QStringLiteral("SELECT a FROM t")), QStringList{"1"});
        // The emptiness of db2 is checked only at parallelism 1.
        if (parallelism == 1) {
            EXPECT_EQ(Rows(db2, QStringLiteral("SELECT a FROM t")), QStringList{});
        }
    }
}

TEST_P(EngineSqlcmd, ARefusedCommandEndsTheRunBeforeAnyDatabase)
{
    const QString file = WriteScript(QStringLiteral("refused.sql"),
                                     QStringLiteral("INSERT INTO t VALUES (1)\r\nGO\r\n:connect elsewhere\r\n"));
    const QString db = DatabaseWithTable(QStringLiteral("refused"));
    TExecRecorder r;
    RunSqlcmd(r, {file}, {Server->Database(db)}, SqlcmdConfig(true, true));
    // The only statuses are stConstruct and stFail, and no database is started.
    EXPECT_EQ(r.Values(WM_EXEC_STATUS), (QList<int>{stConstruct, stFail}));
    EXPECT_TRUE(r.NewDatabases().isEmpty());
    // The log names the full file path and the line of the refused command.
    EXPECT_TRUE(r.Logs().contains(Tab + file + QStringLiteral(" line 3: the SQLCMD command :connect is not supported.")))
        << AllLogs(r).toStdString();
    EXPECT_EQ(Rows(db, QStringLiteral("SELECT a FROM t")), QStringList{});
}

// Without SQLCMD mode the :setvar line is sent to the server as SQL and fails. With the mode on,
// $(V) becomes 7 and the row is inserted.
TEST_P(EngineSqlcmd, WithoutTheModeASetvarLineReachesTheServer)
{
    const QString file =
        WriteScript(QStringLiteral("setvar.sql"), QStringLiteral(":setvar V 7\r\nINSERT INTO t VALUES ($(V))\r\n"));
    for (const bool sqlcmd : {false, true}) {
        SCOPED_TRACE(sqlcmd);
        const QString db = DatabaseWithTable(sqlcmd ? QStringLiteral("sqlcmd") : QStringLiteral("plain"));
        // RunConfig is used directly so that SqlcmdMode can be switched off as well as on.
        TConfig config = RunConfig(true, true);
        config.SqlcmdMode = sqlcmd;
        TExecRecorder r;
        RunSqlcmd(r, {file}, {Server->Database(db)}, config);
        EXPECT_EQ(r.Values(WM_EXEC_STATUS).last(), int(sqlcmd ? stOK : stFail));
        EXPECT_EQ(r.Logs().contains(Tab + QStringLiteral("setvar.sql Error occurred and transation rollback.")), !sqlcmd);
        EXPECT_EQ(Rows(db, QStringLiteral("SELECT a FROM t")), sqlcmd ? QStringList{"7"} : QStringList{});
    }
}

// Every test in the suite runs once per server kind listed in ORVEXA_SERVER_KINDS.
INSTANTIATE_TEST_SUITE_P(Servers, EngineSqlcmd, ORVEXA_SERVER_KINDS);
