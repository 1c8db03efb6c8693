// Names in the execution log: an instance, database or script file whose name
// holds a line break or another control character cannot write a line of its
// own into the log (a forged "Execution completed successfully" among them).
#include "EngineServer.h"
#include "ExecRecorder.h"

#include <QRegularExpression>

namespace {

class EngineNames : public ServerTest {};

QString Banner(const char* text)
{
    return CenterTitle(QString::fromLatin1(text));
}

} // namespace

TEST_P(EngineNames, ControlCharactersInNamesShowEscapedInEveryLogLine)
{
    const QString ok = Server->CreateDatabase(QStringLiteral("ok"));
    const QString bad = Server->CreateDatabase(QStringLiteral("bad"));
    Server->Exec(ok, QStringLiteral("CREATE TABLE t (a int)"));
    const QString forged = Banner("Execution completed successfully");
    // A file name may hold any character but '/'.
    const QString fileName = QStringLiteral("a\n") + forged + QStringLiteral("\n.sql");
    const QString shownFile = QStringLiteral("a\\n") + forged + QStringLiteral("\\n.sql");
    const QString file = WriteScript(fileName, QStringLiteral("SELECT a FROM t\r\n"));
    TInstanceAndDBInfo odd = Server->Database(QStringLiteral("x\r\nDatabase:\tforged"));
    const QString shownOdd = QStringLiteral("x\\r\\nDatabase:\\tforged");

    TExecRecorder r;
    RunToEnd(r, {file}, {Server->Database(ok), Server->Database(bad), odd}, RunConfig(true, true));
    const QStringList logs = r.Logs();
    const QString text = logs.join(QLatin1Char('\n'));
    const QString instance = Server->Instance();
    for (const QString& line : {
             shownFile + QStringLiteral(" is split successfully."),
             QStringLiteral("[%1].[ok] begin to execute ...").arg(instance),
             QStringLiteral("    ") + shownFile + QStringLiteral(" was executed successfully."),
             QStringLiteral("    ") + shownFile + QStringLiteral(" Error occurred and transation rollback."),
             QStringLiteral("[%1].[%2] begin to execute ...").arg(instance, shownOdd),
             QStringLiteral("SQL File:") + shownFile,
             QStringLiteral("Database:") + shownOdd,
         })
        EXPECT_TRUE(logs.contains(line)) << line.toStdString() << "\n" << text.toStdString();
    // No line of the log is the forged one, whichever way it is cut.
    EXPECT_FALSE(text.split(QRegularExpression(QStringLiteral("\r\n|\n|\r"))).contains(forged)) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("\nDatabase:\tforged")));
    EXPECT_EQ(r.Values(WM_EXEC_STATUS).last(), int(stFail));
    // The message tab's header names the file the same way.
    EXPECT_TRUE(r.Msgs().contains(QStringLiteral("------") + PrintableName(file) + QStringLiteral("------")));
}

TEST_P(EngineNames, TheUseWarningNamesTheFileEscaped)
{
    const QString db = Server->CreateDatabase(QStringLiteral("warned"));
    const QString file = WriteScript(QStringLiteral("use\nme.sql"), QStringLiteral("USE master\r\nSELECT 1\r\n"));
    TExecRecorder r;
    r.WarnReply = 1;  // declined
    RunToEnd(r, {file}, {Server->Database(db)}, RunConfig(true, true));
    const QStringList logs = r.Logs();
    EXPECT_TRUE(logs.contains(QStringLiteral("\r\n") + FDir.path() + QStringLiteral("/use\\nme.sql")))
        << logs.join(QLatin1Char('\n')).toStdString();
    // The question names it the same way.
    QString question;
    for (const TExecEvent& e : r.Events)
        if (e.Id == WM_EXEC_WARN)
            question = e.First;
    EXPECT_EQ(question, QStringLiteral("\r\n") + FDir.path() + QStringLiteral("/use\\nme.sql"));
}

INSTANTIATE_TEST_SUITE_P(Servers, EngineNames, ORVEXA_SERVER_KINDS);
