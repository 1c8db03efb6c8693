// What orvexa-cli run reports and leaves behind: a run that reaches no
// database, names that would forge lines, the output folder's run.json and
// when results.json is written.
#include "CliRunFixture.h"
#include "untCommon.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

namespace {

// Adds two helpers that read what a run left in its output folder.
class CliOutput : public TCliRunTest {
protected:
    // If the file cannot be opened, a test failure is recorded but the function still returns; a
    // missing or malformed file gives an empty object, so later lookups give undefined values
    // instead of stopping the test.
    QJsonObject ReadJson(const QString& path)
    {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        return QJsonDocument::fromJson(f.readAll()).object();
    }

    QStringList Entries(const QString& dir)
    {
        // Hidden entries are listed so that a stray dot-file would show up. Sorting by name makes
        // the result comparable with fixed lists such as {"1", "2", "3", "run.json"}.
        return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    }
};

// Builds the centred title line with the program's shared CenterTitle, so a name holding this text
// would match a genuine line of output if it were printed unescaped.
QString Banner(const char* text)
{
    return CenterTitle(QString::fromLatin1(text));
}

} // namespace

// A scheduled deployment that reached nothing must not look green.
TEST_F(CliOutput, ARunWithoutADatabaseIsRefused)
{
    const QString script = Script(QStringLiteral("s.sql"), "SELECT 1 AS one\r\n");
    // A list file with one instance and no database rows.
    const QString noDatabases = Script(QStringLiteral("empty.xml"), ListXml(FServer.Instance(), {}));
    const QString out = FDir.filePath(QStringLiteral("out"));
    const struct {
        const char* Case;
        QStringList Before;  // orvexa-cli commands first
        QStringList Args;
    } cases[] = {
        {"empty stored list", {}, {QStringLiteral("run"), script}},
        {"list file whose instance has no databases", {},
         {QStringLiteral("run"), QStringLiteral("--list"), noDatabases, QStringLiteral("--output-dir"), out, script}},
        {"stored instance without databases", {QStringLiteral("list"), QStringLiteral("import"), noDatabases},
         {QStringLiteral("run"), QStringLiteral("--output-dir"), out, script}},
    };
    // All cases share one store. The first finds it empty, and the third imports the list file
    // before running.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        if (!c.Before.isEmpty()) {
            // The import must succeed, so that the refusal comes from run and not from setting up
            // the case.
            ASSERT_EQ(FCli.Run(c.Before).ExitCode, 0);
        }
        const TCliResult r = FCli.Run(c.Args);
        EXPECT_EQ(r.ExitCode, 1);
        // The refusal is the last line; a note on the store's key may come first.
        EXPECT_TRUE(r.Err.endsWith(QStringLiteral("No database to run on.\n"))) << r.Err.toStdString();
        // Newlines on stderr are counted and any store-key notes subtracted; exactly one line must
        // remain, the refusal itself.
        EXPECT_EQ(r.Err.count(QLatin1Char('\n')) - r.Err.count(QStringLiteral("Note: the local store")), 1)
            << r.Err.toStdString();
        EXPECT_EQ(r.Out, QString());
        // The run is refused before the output folder is made, so nothing is left that could pass
        // for results.
        EXPECT_FALSE(QFileInfo::exists(out));
    }
}

// A script file or database named with line breaks cannot write a line of
// its own into the log, the list or the output folder.
TEST_F(CliOutput, NamesWithControlCharactersPrintEscaped)
{
    Prepare({QStringLiteral("ok")});
    const QString forged = Banner("Execution completed successfully");
    // The script's file name holds a line break before and after the banner; Linux allows both in
    // file names.
    const QString script = Script(QStringLiteral("x\n") + forged + QStringLiteral("\n.sql"), "SELECT 1 AS one\r\n");
    // How the name must appear in the output: each line break written as a backslash followed by
    // n.
    const QString shown = QStringLiteral("x\\n") + forged + QStringLiteral("\\n.sql");
    const QString out = FDir.filePath(QStringLiteral("out"));
    // The second database cannot be reached: its name holds a line break.
    const TCliResult r = Run({QStringLiteral("ok"), QStringLiteral("bad\nDatabase:\x1b[2Kfake")}, {script},
                             {QStringLiteral("--continue-on-error"), QStringLiteral("--output-dir"), out});
    // Status 1 because one of the two databases failed.
    EXPECT_EQ(r.ExitCode, 1) << r.Out.toStdString();
    const QStringList lines = r.Out.split(QLatin1Char('\n'));
    // The output is compared line by line, so the banner must never stand as a line of its own,
    // and no raw ESC byte may appear anywhere.
    EXPECT_FALSE(lines.contains(forged)) << r.Out.toStdString();
    EXPECT_FALSE(r.Out.contains(QChar(0x1b)));
    // Each expected line shows the control characters escaped: \n for a line break and \x1b for
    // ESC.
    for (const QString& line : {shown + QStringLiteral(" is split successfully."),
                                QStringLiteral("    ") + shown + QStringLiteral(" was executed successfully."),
                                QStringLiteral("[%1].[bad\\nDatabase:\\x1b[2Kfake] begin to execute ...")
                                    .arg(FServer.Instance()),
                                QStringLiteral("Database:bad\\nDatabase:\\x1b[2Kfake")})
        EXPECT_TRUE(lines.contains(line)) << line.toStdString() << "\n" << r.Out.toStdString();
    // The unreachable database still gets folder 2, its place in target order. Its target.txt
    // holds the instance and the escaped database name, one per line.
    QFile target(out + QStringLiteral("/2/target.txt"));
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(target.readAll()),
              FServer.Instance() + QStringLiteral("\nbad\\nDatabase:\\x1b[2Kfake\n"));

    // The stored list, one database a line.
    const QString list = Script(QStringLiteral("odd.xml"), ListXml(QStringLiteral("srv&#9;one"),
                                                                  {QStringLiteral("a&#10;Execution"),
                                                                   QStringLiteral("plain")}));
    // In the XML, &#9; and &#10; are character references, so the imported names hold a real tab
    // and a real line break.
    ASSERT_EQ(FCli.Run({QStringLiteral("list"), QStringLiteral("import"), list}).ExitCode, 0);
    // list show prints the instance, a real tab and the database on each line; the tab and line
    // break inside the names come out as \t and \n, so they cannot pass for the separator or for a
    // line end.
    EXPECT_EQ(FCli.Run({QStringLiteral("list"), QStringLiteral("show")}).Out,
              QStringLiteral("srv\\tone\ta\\nExecution\nsrv\\tone\tplain\n"));
}

// Three databases into a folder, then one: nothing of the first run is left
// to pass for the second's, and run.json says what the run was.
TEST_F(CliOutput, RunJsonRecordsTheRunAndReplacesTheEarlierRunsFolders)
{
    // Each of the three databases gets an empty table t, so the script's INSERT and COUNT work on
    // every one.
    Prepare({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}, "CREATE TABLE t (id int)\r\n");
    const QByteArray text = "INSERT INTO t VALUES (1)\r\nGO\r\nSELECT COUNT(*) AS n FROM t\r\n";
    const QString script = Script(QStringLiteral("s.sql"), text);
    const QString out = FDir.filePath(QStringLiteral("out"));
    // The first run uses --parallel 2 and --transaction, and run.json must record both options.
    const TCliResult first =
        Run({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}, {script},
            {QStringLiteral("--output-dir"), out, QStringLiteral("--transaction"), QStringLiteral("--parallel"),
             QStringLiteral("2")});
    ASSERT_EQ(first.ExitCode, 0) << first.Out.toStdString() << first.Err.toStdString();
    // One numbered folder per database, plus run.json.
    EXPECT_EQ(Entries(out), (QStringList{"1", "2", "3", "run.json"}));
    const QJsonObject firstRecord = ReadJson(out + QStringLiteral("/run.json"));
    EXPECT_EQ(firstRecord[QStringLiteral("databases")].toArray().size(), 3);
    EXPECT_EQ(firstRecord[QStringLiteral("options")][QStringLiteral("parallel")].toInt(), 2);
    EXPECT_TRUE(firstRecord[QStringLiteral("options")][QStringLiteral("transaction")].toBool());

    // The second run goes to the same folder with one database. Folders 2 and 3 from the first run
    // must be gone, and folder 1 now holds b's output.
    const TCliResult second = Run({QStringLiteral("b")}, {script}, {QStringLiteral("--output-dir"), out});
    ASSERT_EQ(second.ExitCode, 0) << second.Out.toStdString() << second.Err.toStdString();
    EXPECT_EQ(Entries(out), (QStringList{"1", "run.json"}));
    const QJsonObject record = ReadJson(out + QStringLiteral("/run.json"));
    // The timestamps are UTC with exactly three fractional digits and a trailing Z. In this
    // fixed-width form, comparing the strings orders them in time, which the EXPECT_LE below
    // relies on.
    const QRegularExpression utc(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
    EXPECT_TRUE(utc.match(record[QStringLiteral("started")].toString()).hasMatch());
    EXPECT_TRUE(utc.match(record[QStringLiteral("ended")].toString()).hasMatch());
    EXPECT_LE(record[QStringLiteral("started")].toString(), record[QStringLiteral("ended")].toString());
    EXPECT_EQ(record[QStringLiteral("exitStatus")].toInt(-1), 0);
    // With no --parallel given, the record shows 1.
    EXPECT_EQ(record[QStringLiteral("options")][QStringLiteral("parallel")].toInt(), 1);
    // Each script is recorded with its path as given and the SHA-256 of its bytes, so a later
    // change to the file can be found by comparing with the record.
    EXPECT_EQ(record[QStringLiteral("scripts")].toArray(),
              (QJsonArray{QJsonObject{
                  {QStringLiteral("path"), script},
                  {QStringLiteral("sha256"),
                   QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex())}}}));
    EXPECT_EQ(record[QStringLiteral("databases")].toArray(),
              (QJsonArray{QJsonObject{{QStringLiteral("folder"), 1},
                                      {QStringLiteral("instance"), FServer.Instance()},
                                      {QStringLiteral("database"), QStringLiteral("b")},
                                      {QStringLiteral("login"), QStringLiteral("sa")},
                                      {QStringLiteral("outcome"), QStringLiteral("succeeded")}}}));
    EXPECT_FALSE(QFile(out + QStringLiteral("/run.json")).readAll().contains(TSandboxServer::DefaultPassword));
}

TEST_F(CliOutput, RunJsonGivesEachDatabasesOutcomeAndTheExitStatus)
{
    // Table t is then dropped in "bad" alone, so the INSERT fails there with "Invalid object name
    // 't'." and works in the other two.
    Prepare({QStringLiteral("good"), QStringLiteral("bad"), QStringLiteral("later")}, "CREATE TABLE t (id int)\r\n");
    ASSERT_EQ(Run({QStringLiteral("bad")}, {Script(QStringLiteral("drop.sql"), "DROP TABLE t\r\n")}).ExitCode, 0);
    const QString script = Script(QStringLiteral("s.sql"), "INSERT INTO t VALUES (1)\r\n");
    const QString out = FDir.filePath(QStringLiteral("out"));
    // Turns each database entry into "folder database outcome", for example "2 bad rolled back".
    const auto outcomes = [&](const QJsonObject& record) {
        QStringList list;
        for (const QJsonValue& d : record[QStringLiteral("databases")].toArray())
            list << QStringLiteral("%1 %2 %3")
                        .arg(d[QStringLiteral("folder")].toInt())
                        .arg(d[QStringLiteral("database")].toString(), d[QStringLiteral("outcome")].toString());
        return list;
    };
    const QStringList targets{QStringLiteral("good"), QStringLiteral("bad"), QStringLiteral("later")};

    // With --transaction and --stop-on-error, the failed INSERT in bad is rolled back and "later"
    // never starts. That is why only folders 1 and 2 exist.
    const TCliResult stopped =
        Run(targets, {script}, {QStringLiteral("--output-dir"), out, QStringLiteral("--transaction"),
                                QStringLiteral("--stop-on-error")});
    EXPECT_EQ(stopped.ExitCode, 1);
    QJsonObject record = ReadJson(out + QStringLiteral("/run.json"));
    EXPECT_EQ(outcomes(record), (QStringList{"1 good succeeded", "2 bad rolled back", "3 later not run"}));
    EXPECT_EQ(record[QStringLiteral("exitStatus")].toInt(), 1);
    // The failing database's server message is stored under "error" in its entry.
    EXPECT_EQ(record[QStringLiteral("databases")][1][QStringLiteral("error")].toString(),
              QStringLiteral("Invalid object name 't'."));
    EXPECT_EQ(Entries(out), (QStringList{"1", "2", "run.json"}));

    // Without a transaction the failure is recorded as "failed", not "rolled back", and
    // --continue-on-error lets "later" run and succeed.
    const TCliResult goOn = Run(targets, {script}, {QStringLiteral("--output-dir"), out,
                                                    QStringLiteral("--no-transaction"),
                                                    QStringLiteral("--continue-on-error")});
    EXPECT_EQ(goOn.ExitCode, 1);
    record = ReadJson(out + QStringLiteral("/run.json"));
    EXPECT_EQ(outcomes(record), (QStringList{"1 good succeeded", "2 bad failed", "3 later succeeded"}));
    EXPECT_EQ(record[QStringLiteral("options")][QStringLiteral("continueOnError")].toBool(), true);

    // Two at a time, the first failing after a second: the second database
    // ran alongside it (and has no folder), the third never started.
    const TCliResult parallel =
        Run({QStringLiteral("bad"), QStringLiteral("good"), QStringLiteral("later")},
            {Script(QStringLiteral("slow.sql"), "WAITFOR DELAY '00:00:01'\r\nGO\r\nINSERT INTO t VALUES (1)\r\n")},
            {QStringLiteral("--output-dir"), out, QStringLiteral("--transaction"), QStringLiteral("--stop-on-error"),
             QStringLiteral("--parallel"), QStringLiteral("2")});
    // "bad" now comes first and fails after its one-second wait while "good" runs in the second
    // slot; --stop-on-error keeps "later" from starting. Only folder 1 is left from this run; the
    // others from the run before are removed.
    EXPECT_EQ(parallel.ExitCode, 1);
    record = ReadJson(out + QStringLiteral("/run.json"));
    EXPECT_EQ(outcomes(record), (QStringList{"1 bad rolled back", "2 good ran alongside", "3 later not run"}))
        << parallel.Out.toStdString();
    EXPECT_EQ(Entries(out), (QStringList{"1", "run.json"}));
}

// Someone's folder is never filled with a run's output, nor its files
// removed; a run.json that is not a run's record is not trusted either.
TEST_F(CliOutput, AFolderWithoutAnEarlierRunIsRefused)
{
    const QString script = Script(QStringLiteral("s.sql"), "SELECT 1 AS one\r\n");
    const QString out = FDir.filePath(QStringLiteral("mine"));
    // Subfolder "2" makes the folder non-empty; it would be removed if the folder were taken for
    // an earlier run's output.
    ASSERT_TRUE(QDir().mkpath(out + QStringLiteral("/2")));
    const struct {
        const char* Case;
        const char* RunJson;  // null: none
        QString Error;
    } cases[] = {
        {"no run.json", nullptr,
         QStringLiteral("Output folder %1 is not empty and holds no earlier run; choose an empty folder.\n").arg(out)},
        {"not a run's record", "{\"mine\": true}",
         QStringLiteral("Output folder %1 holds a run.json that is not the record of a run (no list of databases); "
                        "choose an empty folder.\n")
             .arg(out)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        // The remove() resets the folder between cases. The first case needs no run.json at all;
        // the second writes one that has no "databases" list.
        QFile::remove(out + QStringLiteral("/run.json"));
        if (c.RunJson) {
            QFile f(out + QStringLiteral("/run.json"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.RunJson);
        }
        const TCliResult r = Run({QStringLiteral("master")}, {script}, {QStringLiteral("--output-dir"), out});
        // Status 2 marks a refusal before anything runs, apart from status 1 for failed databases.
        EXPECT_EQ(r.ExitCode, 2);
        EXPECT_EQ(r.Err, c.Error);
        EXPECT_EQ(r.Out, QString());
        // The existing subfolder survives, and no folder 1 is created.
        EXPECT_TRUE(QFileInfo(out + QStringLiteral("/2")).isDir());
        EXPECT_FALSE(QFileInfo::exists(out + QStringLiteral("/1")));
    }
}

// results.json is written once, when its database is done, not after every
// result set (which made many result sets quadratic).
TEST_F(CliOutput, ResultsJsonIsWrittenWhenTheDatabaseIsDone)
{
    Prepare({QStringLiteral("slow")});
    const QString out = FDir.filePath(QStringLiteral("out"));
    // Two result sets two seconds apart, so the test can look at the folder between them.
    const QString script = Script(QStringLiteral("s.sql"), "SELECT 1 AS a\r\nGO\r\nWAITFOR DELAY '00:00:02'\r\nGO\r\n"
                                                           "SELECT 2 AS b\r\n");
    // Started with QProcess directly because FCli.Run returns only the result of a finished
    // process. The environment gives it the same store and password that FCli uses.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), FCli.Home() + QStringLiteral("/share"));
    env.insert(QStringLiteral("ORVEXA_PASSWORD"), QString::fromLatin1(TSandboxServer::DefaultPassword));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(ORVEXA_CLI_PATH), {QStringLiteral("run"), QStringLiteral("--user"), QStringLiteral("sa"),
                                              QStringLiteral("--encrypt"), QStringLiteral("optional"),
                                              QStringLiteral("--target"), Target(QStringLiteral("slow")),
                                              QStringLiteral("--output-dir"), out, script});
    ASSERT_TRUE(p.waitForStarted());
    const QString first = out + QStringLiteral("/1/Result1.csv");
    // Polls up to 200 times for the first CSV, waiting up to 10 ms each time, which is about two
    // seconds at most. waitForFinished serves as the pause between checks.
    for (int i = 0; i < 200 && !QFileInfo::exists(first); ++i)
        p.waitForFinished(10);
    ASSERT_TRUE(QFileInfo::exists(first));
    // The second result set is two seconds away.
    EXPECT_FALSE(QFileInfo::exists(out + QStringLiteral("/1/results.json")));
    EXPECT_EQ(ReadJson(out + QStringLiteral("/run.json"))[QStringLiteral("databases")][0][QStringLiteral("outcome")]
                  .toString(),
              QStringLiteral("pending"));
    // Allows up to 60 seconds for the rest of the script and for the final files.
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0);
    const QJsonArray results = ReadJson(out + QStringLiteral("/1/results.json"))[QStringLiteral("results")].toArray();
    // results.json holds both result sets in order: the second is Result2.csv, whose first column
    // is b.
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results[1][QStringLiteral("file")].toString(), QStringLiteral("Result2.csv"));
    EXPECT_EQ(results[1][QStringLiteral("columns")][0][QStringLiteral("name")].toString(), QStringLiteral("b"));
}
