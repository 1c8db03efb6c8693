// Databases in parallel: the receiver sees exactly the notifications of a
// sequential run; stop, a failure without ContinueOnError and a dropped
// connection end a parallel run as a sequential one ends, with the
// databases that ran alongside listed; all against tds-sandbox servers with
// a network round trip of their own.
#include "ClearStandIn.h"
#include "EngineServer.h"
#include "ExecRecorder.h"

#include "TSandboxServer.h"
#include "untOdbcConnection.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <thread>

namespace {

// Four spaces that indent the per-file and per-database lines of the log; the alongside block is
// found by this indent followed by '['.
const QString Tab = QStringLiteral("    ");
// The text that marks a line in the block listing databases that ran alongside. It opens with "]"
// because each such line is built as Tab, "[instance].[database", then this text, then the
// outcome.
const QString Alongside = QStringLiteral("] ran alongside and ");

// A sandbox with a round trip of its own, and its databases.
class TServer {
public:
    // FSandbox is the only member, so the options must be built by a static helper before it is
    // constructed; each TServer owns its own sandbox with its own round-trip delay.
    explicit TServer(int latencyMs) : FSandbox(Options(latencyMs)) {}
    static TSandboxServer::TOptions Options(int latencyMs)
    {
        TSandboxServer::TOptions o;
        o.LatencyMs = latencyMs;
        return o;
    }
    // Connection data for a database on this sandbox with its default login; every Query, Exec and
    // Rows call builds it afresh from the name alone.
    TInstanceAndDBInfo Database(const QString& name) const
    {
        return {FSandbox.Instance(), QString::fromLatin1(TSandboxServer::DefaultUser),
                QString::fromLatin1(TSandboxServer::DefaultPassword), false, name, ClearStandIn()};
    }
    // A database holding table t (a int), or none when withTable is false.
    TInstanceAndDBInfo Create(const QString& name, bool withTable = true)
    {
        // Creating a database here means writing an empty "<name>.db" file into the sandbox's data
        // directory; the statement that follows then runs against that file by name.
        QFile file(QDir(FSandbox.DataDir()).filePath(name + QStringLiteral(".db")));
        // A file that cannot be created throws, which aborts the test rather than leaving a
        // database with no file behind.
        if (!file.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot create a database file");
        file.close();
        // Passing false leaves the database without table t, so any batch that touches t fails
        // there with "Invalid object name 't'".
        if (withTable)
            Exec(name, QStringLiteral("CREATE TABLE t (a int)"));
        return Database(name);
    }
    // Each call opens its own connection through QueryBatch or ExecBatch, apart from the
    // connections of the run under test.
    QStringList Query(const QString& db, const QString& sql) const { return QueryBatch(Database(db), sql); }
    void Exec(const QString& db, const QString& sql) const { ExecBatch(Database(db), sql); }
    // The values left in t, in ascending order as text; the tests compare these to learn which
    // inserts were committed or rolled back.
    QStringList Rows(const QString& db) const { return Query(db, QStringLiteral("SELECT a FROM t ORDER BY a")); }

private:
    TSandboxServer FSandbox;
};

// RunConfig with the number of databases run at a time; 1 gives the sequential run that the
// parallel ones are compared against.
TConfig Config(bool trans, bool continueOnError, int parallelism)
{
    TConfig c = RunConfig(trans, continueOnError);
    c.Parallelism = parallelism;
    return c;
}

// Everything a receiver sees, as text, notification by notification.
QStringList Transcript(const TExecRecorder& r)
{
    // One entry per notification, in the order received: the message name, then its payload. Ids
    // not handled below show only their name, so a difference in their order or count still shows.
    QStringList out;
    for (const TExecEvent& e : r.Events) {
        QString line = QString::fromLatin1(ExecMessageName(e.Id));
        switch (e.Id) {
        case WM_EXEC_LOGS:
        // The lines of one notification are joined with U+2029, so a notification carrying two
        // lines never reads the same as two notifications of one line each.
        case WM_EXEC_MSGS: line += QLatin1Char(' ') + e.Lines.join(QStringLiteral("\u2029")); break;
        case WM_EXEC_STATUS:
        case WM_EXEC_PERCENT: line += QLatin1Char(' ') + QString::number(e.Value); break;
        case WM_EXEC_NEWDB: line += QLatin1Char(' ') + e.First + QLatin1Char('/') + e.Second; break;
        case WM_EXEC_RESULT:
            // Result sets are flattened row by row, so a difference in a value or in row order
            // changes the text.
            for (qint64 row = 0; row < e.Snapshot.RowCount(); ++row)
                for (int col = 0; col < e.Snapshot.ColumnCount(); ++col)
                    line += QLatin1Char(' ') + e.Snapshot.DisplayText(row, col);
            break;
        default: break;
        }
        out << line;
    }
    return out;
}

class EngineParallel : public ::testing::Test {
protected:
    // Every connection in these tests goes through FreeTDS, and the temporary directory must exist
    // before WriteScript puts anything into it.
    void SetUp() override
    {
        SetOdbcDriverOverride(QStringLiteral("FreeTDS"));
        ASSERT_TRUE(FDir.isValid());
    }
    // Writes the script as UTF-8 into the temporary directory and returns the full path; the files
    // go away with FDir when the test ends.
    QString WriteScript(const QString& name, const QString& text)
    {
        const QString path = FDir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write a script");
        file.write(text.toUtf8());
        return path;
    }
    QTemporaryDir FDir;
};

// The lines that list the databases that ran alongside, and the log without them.
QStringList AlongsideLines(const QStringList& logs)
{
    // A line counts only when it starts with Tab and '[' and also contains Alongside; the order of
    // the log is kept.
    QStringList out;
    for (const QString& l : logs)
        if (l.startsWith(Tab + QLatin1Char('[')) && l.contains(Alongside))
            out << l;
    return out;
}

QStringList WithoutAlongside(QStringList logs)
{
    // Expects the alongside lines to form one contiguous block after a single empty line. For logs
    // [a, "", L1, L2, end], at is 2 and remove(1, 3) leaves [a, end].
    const QStringList lines = AlongsideLines(logs);
    // A log without the block comes back unchanged, so it compares directly with a sequential
    // run's log.
    if (lines.isEmpty())
        return logs;
    const qsizetype at = logs.indexOf(lines.first());
    logs.remove(at - 1, lines.size() + 1);  // the block and the empty line before it
    return logs;
}

} // namespace

// The parallel runs at 2, 8 and 64 must send the receiver the same notifications, in the same
// order, as the sequential run.
TEST_F(EngineParallel, TheReceiverSeesExactlyWhatASequentialRunSends)
{
    // 20 databases on two servers, taken in turns; the 7th fails in 02.sql.
    TServer near(2), far(8);
    TInstanceAndDBArr dbs;
    for (int i = 0; i < 20; ++i) {
        TServer& s = i % 2 ? far : near;
        const QString name = QStringLiteral("db%1").arg(i, 2, 10, QLatin1Char('0'));
        dbs << s.Create(name, true);
        // Only db06 (i == 6, the 7th database) lacks table u, so the INSERT INTO u in 02.sql fails
        // there and nowhere else.
        if (i != 6)
            s.Exec(name, QStringLiteral("CREATE TABLE u (b int)"));
    }
    const QStringList files = {
        WriteScript(QStringLiteral("01.sql"), QStringLiteral("PRINT 'one'\r\nINSERT INTO t VALUES (1)\r\nGO\r\n"
                                                             "SELECT a, DB_NAME() AS db FROM t\r\n")),
        WriteScript(QStringLiteral("02.sql"), QStringLiteral("INSERT INTO u VALUES (2)\r\nSELECT 1 AS x, 2 AS y\r\n"
                                                             "GO\r\nSELECT COUNT(*) AS n FROM t\r\n")),
    };
    // Empties t on every database between runs, so each run starts from the same rows and the row
    // checks do not count earlier runs.
    const auto reset = [&] {
        for (int i = 0; i < 20; ++i)
            (i % 2 ? far : near).Exec(dbs[i].DatabaseName, QStringLiteral("DELETE FROM t"));
    };

    TExecRecorder sequential;
    RunToEnd(sequential, files, dbs, Config(true, true, 1));
    const QStringList expected = Transcript(sequential);
    ASSERT_EQ(sequential.NewDatabases().size(), 20);
    // The baseline must contain exactly one error, the one from db06; otherwise the comparison
    // below would not exercise that failure.
    ASSERT_EQ(sequential.Logs().filter(QStringLiteral("Error Message:")).size(), 1);
    ASSERT_EQ(sequential.Values(WM_EXEC_STATUS).last(), int(stFail));

    // Parallelism larger than the database count included.
    for (const int n : {2, 8, 64}) {
        SCOPED_TRACE(n);
        reset();
        TExecRecorder parallel;
        RunToEnd(parallel, files, dbs, Config(true, true, n));
        const QStringList got = Transcript(parallel);
        // The counts are compared first, then entry by entry, so a failure reports the index of
        // the first notification that differs.
        ASSERT_EQ(got.size(), expected.size());
        for (qsizetype i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], expected[i]) << "notification " << i;
        EXPECT_EQ(parallel.Logs(), sequential.Logs());
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ((i % 2 ? far : near).Rows(dbs[i].DatabaseName), QStringList{"1"}) << i;
    }
}

TEST_F(EngineParallel, StopStartsNothingNewAndRollsRunningFilesBack)
{
    // A single server with a 5 ms round trip; twenty databases and four at a time, so most
    // databases are still waiting when the stop comes.
    TServer server(5);
    TInstanceAndDBArr dbs;
    for (int i = 0; i < 20; ++i)
        dbs << server.Create(QStringLiteral("stop%1").arg(i));
    const QString file = WriteScript(QStringLiteral("slow.sql"), QStringLiteral("INSERT INTO t VALUES (1)\r\nGO\r\n"
                                                                                "WAITFOR DELAY '00:00:01'\r\nGO\r\n"
                                                                                "INSERT INTO t VALUES (2)\r\n"));
    TExecRecorder r;
    // After 500 ms, with the first four inside their one-second WAITFOR batch, the run is told to
    // terminate.
    RunToEnd(r, {file}, dbs, Config(true, true, 4), [](TExecThread& thread) {
        // The first four are inside their long batch.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        thread.Terminate();
    });
    const QStringList logs = r.Logs();
    const QString dump = logs.join(QLatin1Char('\n'));
    // The log ends as a stopped run's does, the databases that were running
    // listed before the closing banner.
    EXPECT_EQ(logs.last(), CenterTitle(QStringLiteral("Execution completed but errors occured")));
    // Once the alongside block is removed, the cancel line must be third from the end, as it is in
    // a stopped sequential run.
    const QStringList plain = WithoutAlongside(logs);
    ASSERT_GE(plain.size(), 3);
    EXPECT_EQ(plain[plain.size() - 3], Tab + QStringLiteral("User has canceled current operation. transation rollback."))
        << dump.toStdString();
    EXPECT_EQ(r.Values(WM_EXEC_STATUS).last(), int(stFail));

    const QStringList delivered = r.NewDatabases();
    const QStringList alongside = AlongsideLines(logs);
    ASSERT_FALSE(alongside.isEmpty()) << dump.toStdString();
    // started begins after the delivered databases and advances once per alongside line, which
    // holds only if those lines follow run order right after the delivered ones.
    int started = int(delivered.size());
    for (const QString& line : alongside) {
        // In run order, right after the delivered ones.
        const TInstanceAndDBInfo& d = dbs[started++];
        ASSERT_TRUE(line.startsWith(Tab + QStringLiteral("[%1].[%2").arg(d.InstanceName, d.DatabaseName)))
            << line.toStdString();
        // A database listed as stopped must hold no rows, because its file's transaction was
        // rolled back; one that finished must hold both 1 and 2.
        if (line.contains(QStringLiteral("was stopped."))) {
            EXPECT_TRUE(line.endsWith(QStringLiteral(" Rolled back: slow.sql."))) << line.toStdString();
            EXPECT_TRUE(server.Rows(d.DatabaseName).isEmpty()) << line.toStdString();
        } else {
            EXPECT_TRUE(line.endsWith(QStringLiteral("ran alongside and was executed successfully.")))
                << line.toStdString();
            EXPECT_EQ(server.Rows(d.DatabaseName), (QStringList{"1", "2"}));
        }
    }
    // At most four at a time, none finished before the stop.
    EXPECT_LE(started, 4);
    // Nothing after them ever started.
    for (int i = started; i < 20; ++i)
        EXPECT_TRUE(server.Rows(dbs[i].DatabaseName).isEmpty()) << i;
    // The delivered ones: the last was stopped and rolled back, the others finished.
    for (qsizetype i = 0; i + 1 < delivered.size(); ++i)
        EXPECT_EQ(server.Rows(delivered[i]), (QStringList{"1", "2"})) << i;
    // The last delivered database is the one whose file was running at the stop and rolled back.
    EXPECT_TRUE(server.Rows(delivered.last()).isEmpty());
}

TEST_F(EngineParallel, AFailureWithoutContinueOnErrorEndsTheRunAsASequentialOneWithTheRestListed)
{
    // Database 3 of 20 fails at once. Databases 1, 2, 3 and 6 are on a slow
    // server, the rest on a fast one: 4, 5, 7 and 8 finish while 3 still
    // runs, 6 is stopped at its next batch.
    TServer slow(60), fast(0);
    // Indices 0, 1, 2 and 5 (databases 1, 2, 3 and 6) are on the server with a 60 ms round trip.
    const auto onSlow = [](int i) { return i <= 2 || i == 5; };
    TInstanceAndDBArr dbs;
    for (int i = 0; i < 20; ++i)
        dbs << (onSlow(i) ? slow : fast).Create(QStringLiteral("coe%1").arg(i), i != 2);
    QString text;
    // Six one-insert batches; with 60 ms per round trip, a slow database is still inside the file
    // when the failure is reported.
    for (int b = 1; b <= 6; ++b)
        text += QStringLiteral("INSERT INTO t VALUES (%1)\r\nGO\r\n").arg(b);
    const QString file = WriteScript(QStringLiteral("six.sql"), text);
    const QString error = QStringLiteral("Invalid object name 't'.");

    // The sequential run's log, for the same failure.
    TExecRecorder sequential;
    // A sequential run stops at the third database, so only the first three are needed for the
    // reference log. Rows are then cleared from the two databases that have t.
    RunToEnd(sequential, {file}, dbs.mid(0, 3), Config(true, false, 1));
    for (int i = 0; i < 2; ++i)
        slow.Exec(dbs[i].DatabaseName, QStringLiteral("DELETE FROM t"));

    TExecRecorder r;
    RunToEnd(r, {file}, dbs, Config(true, false, 8));
    const QStringList logs = r.Logs();
    const QString dump = logs.join(QLatin1Char('\n'));
    EXPECT_EQ(WithoutAlongside(logs), sequential.Logs()) << dump.toStdString();
    EXPECT_TRUE(logs.contains(Tab + error)) << dump.toStdString();
    // Only the first three databases get pages. The percentages go in steps of 100/20 = 5 per
    // database: 0, 5 and 10.
    EXPECT_EQ(r.NewDatabases(), (QStringList{dbs[0].DatabaseName, dbs[1].DatabaseName, dbs[2].DatabaseName}));
    EXPECT_EQ(r.Values(WM_EXEC_PERCENT), (QList<int>{0, 5, 10}));

    const auto line = [&](int i, const QString& outcome) {
        return Tab + QStringLiteral("[%1].[%2").arg(dbs[i].InstanceName, dbs[i].DatabaseName) + Alongside + outcome;
    };
    QStringList expected;
    // In run order: 3, 4, 6 and 7 finished on the fast server; 5, on the slow one, was stopped at
    // its next batch and rolled back.
    for (int i = 3; i < 8; ++i)
        expected << (i == 5 ? line(i, QStringLiteral("was stopped. Rolled back: six.sql."))
                            : line(i, QStringLiteral("was executed successfully.")));
    EXPECT_EQ(AlongsideLines(logs), expected) << dump.toStdString();

    const QStringList all = {"1", "2", "3", "4", "5", "6"};
    for (int i = 0; i < 20; ++i) {
        TServer& s = onSlow(i) ? slow : fast;
        if (i == 2)
            continue;
        // Databases 0 and 1 ran before the failure; 3, 4, 6 and 7 ran alongside it; 5 was rolled
        // back, and 8 onward never started.
        const bool ran = i < 2 || (i >= 3 && i < 8 && i != 5);
        EXPECT_EQ(s.Rows(dbs[i].DatabaseName), ran ? all : QStringList{}) << i;
    }
}

TEST_F(EngineParallel, AServerDroppingOneWorkersConnectionFailsOnlyThatDatabase)
{
    // The file runs without a transaction, so each session's @@SPID row is committed and visible
    // to the test's own connection.
    TServer server(2);
    TInstanceAndDBArr dbs;
    for (int i = 0; i < 6; ++i)
        dbs << server.Create(QStringLiteral("drop%1").arg(i));
    // Each session leaves its id behind (committed), then waits.
    const QString file = WriteScript(QStringLiteral("drop.sql"),
                                     QStringLiteral("INSERT INTO t SELECT @@SPID\r\nGO\r\n"
                                                    "WAITFOR DELAY '00:00:01'\r\nGO\r\nSELECT 1 AS done\r\n"));
    TExecRecorder r;
    // Polls every 10 ms, up to 400 times (about 4 s), for drop1's session id, then kills that
    // session from master while it sits in its WAITFOR.
    RunToEnd(r, {file}, dbs, Config(false, true, 3), [&](TExecThread&) {
        QStringList spid;
        for (int i = 0; i < 400 && spid.isEmpty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            spid = server.Rows(dbs[1].DatabaseName);
        }
        // Exactly one row means exactly one session ran drop.sql on drop1, so the KILL hits the
        // right connection.
        ASSERT_EQ(spid.size(), 1);
        server.Exec(QStringLiteral("master"), QStringLiteral("KILL ") + spid.first());
    });
    const QStringList logs = r.Logs();
    const QString dump = logs.join(QLatin1Char('\n'));
    // All six databases still get pages and only drop1 fails; the run goes on, so no alongside
    // block is written.
    EXPECT_EQ(r.NewDatabases().size(), 6);
    EXPECT_EQ(logs.count(Tab + QStringLiteral("drop.sql Error occurred.")), 1) << dump.toStdString();
    EXPECT_EQ(logs.count(Tab + QStringLiteral("drop.sql was executed successfully.")), 5) << dump.toStdString();
    EXPECT_EQ(logs.filter(QStringLiteral("Error Message:")).size(), 1);
    EXPECT_TRUE(logs.contains(QStringLiteral("Database:") + dbs[1].DatabaseName)) << dump.toStdString();
    EXPECT_TRUE(AlongsideLines(logs).isEmpty());
    EXPECT_EQ(r.Values(WM_EXEC_STATUS).last(), int(stFail));
}

TEST_F(EngineParallel, ASlowDatabaseHoldsBackAtMostTheDatabasesInFlight)
{
    // The first database takes a while; the others are quick. With four at a
    // time, only the three after it may run meanwhile: their output is all
    // that waits for it.
    TServer server(0);
    TInstanceAndDBArr dbs;
    for (int i = 0; i < 12; ++i)
        dbs << server.Create(QStringLiteral("held%1").arg(i));
    const QString file = WriteScript(QStringLiteral("held.sql"),
                                     QStringLiteral("INSERT INTO t VALUES (1)\r\nGO\r\n"
                                                    "IF DB_NAME() = 'held0' WAITFOR DELAY '00:00:02'\r\n"));
    TExecRecorder r;
    QStringList whileHeld;
    RunToEnd(r, {file}, dbs, Config(false, true, 4), [&](TExecThread&) {
        // At 1.2 s held0 is still in its two-second wait. Without a transaction each insert is
        // committed, so a row shows which databases have started.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        for (int i = 0; i < 12; ++i)
            whileHeld << QString::number(server.Rows(dbs[i].DatabaseName).size());
    });
    // Only held0 and the three databases in flight with it have run; nothing from held4 onward
    // starts while held0 holds a slot.
    EXPECT_EQ(whileHeld, QStringList({"1", "1", "1", "1", "0", "0", "0", "0", "0", "0", "0", "0"}));
    EXPECT_EQ(r.NewDatabases().size(), 12);
    EXPECT_EQ(r.Values(WM_EXEC_STATUS).last(), int(stOK));
}

TEST_F(EngineParallel, ARefusedPageEndsTheRunAndListsWhatRanAlongside)
{
    // Records the new-database notification like the base class, then returns 1 for the chosen
    // database; that return value is the refusal.
    class TRefusing : public TExecRecorder {
    public:
        QString Refused;
        int ExecNewDB(const QString& instanceName, const QString& databaseName) override
        {
            TExecRecorder::ExecNewDB(instanceName, databaseName);
            return databaseName == Refused ? 1 : 0;
        }
    };
    TServer server(0);
    TInstanceAndDBArr dbs;
    for (int i = 0; i < 6; ++i)
        dbs << server.Create(QStringLiteral("page%1").arg(i));
    const QString file = WriteScript(QStringLiteral("page.sql"), QStringLiteral("INSERT INTO t VALUES (1)\r\n"));

    // The sequential reference run, refusing the same database; t is then emptied everywhere
    // before the parallel run.
    TRefusing sequential;
    sequential.Refused = dbs[2].DatabaseName;
    RunToEnd(sequential, {file}, dbs, Config(true, true, 1));
    for (int i = 0; i < 6; ++i)
        server.Exec(dbs[i].DatabaseName, QStringLiteral("DELETE FROM t"));

    TRefusing r;
    r.Refused = dbs[2].DatabaseName;
    RunToEnd(r, {file}, dbs, Config(true, true, 3));
    const QStringList logs = r.Logs();
    const QString dump = logs.join(QLatin1Char('\n'));
    EXPECT_EQ(WithoutAlongside(logs), sequential.Logs()) << dump.toStdString();
    EXPECT_TRUE(logs.contains(Tab + QStringLiteral("Error: Can't append result page."))) << dump.toStdString();
    // The refused database itself ran on (its work is not hidden), and so may
    // the two after it; nothing later started.
    const QStringList alongside = AlongsideLines(logs);
    ASSERT_FALSE(alongside.isEmpty()) << dump.toStdString();
    // The refused database leads the block, since its work went on after its page was refused.
    EXPECT_TRUE(alongside.first().startsWith(Tab + QStringLiteral("[%1].[%2").arg(dbs[2].InstanceName, dbs[2].DatabaseName)))
        << dump.toStdString();
    // With three at a time, only the refused database and the two after it can have started.
    EXPECT_LE(alongside.size(), 3);
    // The k-th alongside line belongs to dbs[2 + k]; that database holds the row only if its line
    // reports success.
    for (qsizetype k = 0; k < alongside.size(); ++k) {
        const QString& db = dbs[2 + k].DatabaseName;
        EXPECT_EQ(server.Rows(db), alongside[k].contains(QStringLiteral("executed successfully")) ? QStringList{"1"}
                                                                                                   : QStringList{})
            << alongside[k].toStdString();
    }
    // With databases 2, 3 and 4 in flight, database 5 must never have started.
    for (int i = 5; i < 6; ++i)
        EXPECT_TRUE(server.Rows(dbs[i].DatabaseName).isEmpty());
    EXPECT_EQ(r.Values(WM_EXEC_STATUS).last(), int(stFail));
}
