// Runs from the main window against a real server: Run, the notifications
// on the GUI thread, the status texts and locks, the result list and pages,
// Stop, the USE / GO N question, a second run, and closing during a run.
#include "EngineServer.h"
#include "ExpectedRunLog.h"
#include "test_excel_support.h"
#include "PromptRecorder.h"
#include "UiTestSupport.h"
#include "untDmMain.h"
#include "untMain.h"
#include "untResultArea.h"
#include "untMergedPage.h"
#include "untResultPageControl.h"
#include "untResultStringGrid.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QTreeWidget>

#include <thread>

namespace {

// Fixture for every run test. Each test gets its own data module in the test's temporary folder
// and a window opened lazily through Window(). Every status text the window announces is recorded
// in order, and the fixture notes whether the controls were locked at the moment "Executing..."
// was announced. The suite is instantiated once per server kind at the end of the file.
class MainRun : public ServerTest {
protected:
    // Order matters here: the base SetUp decides whether a server is available, and only then are
    // the application, the data folder and the data module set up.
    void SetUp() override
    {
        ServerTest::SetUp();
        // A skipped test returns with FDm still empty and dmMain untouched. TearDown copes with
        // that because resetting an empty unique_ptr does nothing.
        if (IsSkipped())
            return;
        TestApp();
        // Set before the data module is created, so that any data location derived from
        // XDG_DATA_HOME points into this test's temporary folder.
        qputenv("XDG_DATA_HOME", FDir.path().toUtf8());
        FDm = std::make_unique<TdmMain>(&FPrompt);
        FDm->DataModuleCreate();
        // The window reaches the data module through this global, so it is set only after
        // DataModuleCreate has returned without throwing.
        dmMain = FDm.get();
        // These options hold for every run in the suite. Each database runs in a transaction, a
        // failing database does not stop the others, and result sets are kept so pages and entries
        // can be checked.
        CurrentConfig.TransExecution = true;
        CurrentConfig.ContinueOnError = true;
        CurrentConfig.ReceiveResults = true;
    }
    // Teardown runs in reverse order. The window may still use dmMain, so it goes first. The
    // global is cleared before the data module it points to is freed.
    void TearDown() override
    {
        FWindow.reset();
        dmMain = nullptr;
        FDm.reset();
        ServerTest::TearDown();
    }

    // Stores the databases (on the test server, with its login) as the list.
    void StoreDatabases(const QStringList& names)
    {
        // Builds one instance packet from the server's login, with fresh ids from the data module;
        // each database entry carries the instance's id. An ASSERT failure here ends only this
        // helper, not the test that called it.
        const TInstanceInfo login = Server->Login();
        const qint32 id = FDm->GetNextInstanceID();
        TPacketInstance inst{id, login.InstanceName, login.UserName, login.UserPWD, login.NT, {}, login.Security};
        for (const QString& name : names)
            inst.Databases.append({FDm->GetNextDatabaseID(), id, name});
        TDBListPacket packet;
        packet.Instances.append(inst);
        ASSERT_TRUE(FDm->UpdateDBListData(packet));
    }

    // The window is created on first use. The StatusTextChanged connection is made before show(),
    // so the "Ready" text announced while showing is already recorded.
    TfrmMain& Window()
    {
        if (!FWindow) {
            FWindow = std::make_unique<TfrmMain>();
            QObject::connect(FWindow.get(), &TfrmMain::StatusTextChanged, [this](const QString& text) {
                FStatusTexts << text;
                // The lock check happens only at the instant "Executing..." is announced. Both
                // lists, Run, Add SQL File and Export All must be disabled there and Stop enabled.
                // The result is kept in FLockedWhileExecuting for the test to assert after the
                // run.
                if (text == QStringLiteral("Executing..."))
                    FLockedWhileExecuting = !FWindow->lvDatabases->isEnabled() && !FWindow->lvSQLFiles->isEnabled()
                                            && !FWindow->actRun->isEnabled() && FWindow->actStop->isEnabled()
                                            && !FWindow->actAddSQLFile->isEnabled()
                                            && !FWindow->actExportAllResults->isEnabled();
            });
            FWindow->show();
            // Lets the events queued by showing the window run before the test goes on, so the
            // list load and first status texts are in place.
            QCoreApplication::processEvents();
        }
        return *FWindow;
    }

    // Queues the paths as the recorder's answer to the next file dialog, then triggers the add
    // command; this also opens the window if it is not open yet.
    void AddFiles(const QStringList& paths)
    {
        FPrompt.Files.enqueue(paths);
        Window().actAddSQLFile->trigger();
    }

    // Presses Run and lets the event loop run until the thread has ended.
    void RunToEnd()
    {
        // ExecThread is null before a run as well as after one. Without this check, a disabled Run
        // would start nothing and the wait below would succeed at once.
        TfrmMain& w = Window();
        ASSERT_TRUE(w.actRun->isEnabled());
        w.actRun->trigger();
        // Waits up to 60 seconds for ExecThread to become null, which is how the window shows that
        // the run's thread has ended.
        ASSERT_TRUE(PumpUntil([&] { return !w.ExecThread; }, 60000)) << "the run did not end";
    }

    QStringList LogLines() const
    {
        QStringList lines = FWindow->mmLog->toPlainText().split(QLatin1Char('\n'));
        // The log pane starts with the run's first line; appendPlainText adds
        // no trailing line.
        return lines;
    }

    // Collects the given column's text from each top-level entry of the result list, in list
    // order.
    QStringList ResultColumn(int column) const
    {
        QStringList texts;
        for (int i = 0; i < FWindow->lvResults->topLevelItemCount(); ++i)
            texts << FWindow->lvResults->topLevelItem(i)->text(column);
        return texts;
    }

    // Handed to the data module; it answers the message boxes and file dialogs from its queues and
    // records each one shown.
    TPromptRecorder FPrompt;
    std::unique_ptr<TdmMain> FDm;
    std::unique_ptr<TfrmMain> FWindow;
    // Each status text in the order announced; a test clears it to look only at a later run.
    QStringList FStatusTexts;
    bool FLockedWhileExecuting = false;
};

// Only db1 ends up with the table only_here. 01.sql therefore gives a result set on both
// databases, while 02.sql succeeds on db1 and fails on db2 with the error checked below. Because
// the fixture turns on transactions and ContinueOnError, db2 is rolled back and the run still ends
// normally.
TEST_P(MainRun, AWholeRunOverThreeDatabasesOneFailing)
{
    const QString db1 = Server->CreateDatabase(QStringLiteral("first"));
    const QString db2 = Server->CreateDatabase(QStringLiteral("second"));
    Server->Exec(db1, QStringLiteral("CREATE TABLE only_here (a int)"));
    Server->Exec(db2, QStringLiteral("CREATE TABLE marks (a int)"));
    StoreDatabases({db1, db2});
    TfrmMain& w = Window();
    // Two files, run in this order on each database.
    AddFiles({WriteScript(QStringLiteral("01.sql"), QStringLiteral("SELECT 1 AS one\r\n")),
              WriteScript(QStringLiteral("02.sql"), QStringLiteral("SELECT a FROM only_here\r\n"))});
    // Only one database selected: the run still uses all of them.
    w.lvDatabases->topLevelItem(1)->setSelected(true);
    RunToEnd();

    const QString error = QStringLiteral("Invalid object name 'only_here'.");
    // The whole log pane must match the expected lines built for this instance, these two
    // databases and this error.
    EXPECT_EQ(LogLines(), TwoDatabaseRunLog(Server->Instance(), db1, db2, error, true));
    // "Ready" comes from showing the window, before Run is pressed.
    EXPECT_EQ(FStatusTexts, (QStringList{"Ready", "Constructing task list...", "Executing...",
                                         "Execution failed. Please check the detailed log."}));
    EXPECT_TRUE(FLockedWhileExecuting);
    EXPECT_EQ(w.Status(), stFail);
    EXPECT_EQ(w.ExecPercent, 100);
    // Unlocked afterwards, by the rules of the lists.
    EXPECT_TRUE(w.lvDatabases->isEnabled());
    EXPECT_TRUE(w.actRun->isEnabled());
    EXPECT_FALSE(w.actStop->isEnabled());
    // Entry 1 of the database list is still selected, so Delete stays enabled; no SQL file is
    // selected, so Move Up stays disabled.
    EXPECT_TRUE(w.actDelDB->isEnabled());  // the selection is still there
    EXPECT_FALSE(w.actMoveUp->isEnabled());
    EXPECT_TRUE(w.actExportAllResults->isEnabled());

    // One entry and page per database, keys from 1, the first page shown.
    EXPECT_EQ(ResultColumn(1), (QStringList{db1, db2}));
    // One page per database, tagged with its key; keys count from 1 in run order.
    ASSERT_EQ(w.Results->PageControls.size(), 2u);
    EXPECT_EQ(w.Results->PageControls[0]->Tag, 1);
    EXPECT_EQ(w.Results->PageControls[1]->Tag, 2);
    EXPECT_EQ(w.Results->VisiblePageControl(), w.Results->PageControls[0].get());
    EXPECT_TRUE(w.pnlBottom->isVisible());
    EXPECT_FALSE(w.lblNoResult->isVisible());
    EXPECT_EQ(w.pnlBottomTitle->text(), QStringLiteral("Execution Result   [ Instance:") + Server->Instance()
                                            + QStringLiteral("   Database:") + db1 + QStringLiteral(" ]"));
    EXPECT_EQ(w.Results->PageControls[0]->ResultCount(), 2);  // both files returned a result set on the first
    // On db2 only 01.sql gave a result set, because 02.sql failed there.
    EXPECT_EQ(w.Results->PageControls[1]->ResultCount(), 1);
    // Tab 0 is always the message tab, and result tabs follow it numbered from 1, so Result2 sits
    // at index 2.
    EXPECT_EQ(w.Results->PageControls[0]->tabText(0), QStringLiteral("Message"));
    EXPECT_EQ(w.Results->PageControls[0]->tabText(2), QStringLiteral("Result2"));
    // Each entry tells how its database ended.
    EXPECT_EQ(w.lvResults->topLevelItem(0)->data(1, Qt::UserRole).toInt(), int(TDBOutcome::Succeeded));
    // The outcome is kept as an int under Qt::UserRole in column 1, and the tooltip of a failed
    // entry carries its first error.
    EXPECT_EQ(w.lvResults->topLevelItem(1)->data(1, Qt::UserRole).toInt(), int(TDBOutcome::RolledBack));
    EXPECT_TRUE(w.lvResults->topLevelItem(1)->toolTip(0).contains(error));

    // Selecting the second entry shows its page only.
    w.lvResults->setCurrentItem(w.lvResults->topLevelItem(1));
    EXPECT_EQ(w.Results->VisiblePageControl(), w.Results->PageControls[1].get());
    // The first page stays a child of the bottom panel but is hidden there.
    EXPECT_FALSE(w.Results->PageControls[0]->isVisibleTo(w.pnlBottomClient));

    // A second run starts over: entries and pages of the first go at once,
    // keys from 1 again.
    FStatusTexts.clear();
    // FStatusTexts was cleared, so its first value is the first text of this run; the run starts
    // again from "Ready".
    RunToEnd();
    EXPECT_EQ(ResultColumn(1), (QStringList{db1, db2}));
    ASSERT_EQ(w.Results->PageControls.size(), 2u);
    EXPECT_EQ(w.Results->PageControls[0]->Tag, 1);
    EXPECT_EQ(FStatusTexts.value(0), QStringLiteral("Ready"));
    EXPECT_EQ(LogLines(), TwoDatabaseRunLog(Server->Instance(), db1, db2, error, true));
}

TEST_P(MainRun, StopDuringALongBatchThenASecondStopCancelsIt)
{
    // The script inserts a row, waits a whole minute in its own batch, then would insert another
    // row.
    const QString db = Server->CreateDatabase(QStringLiteral("stopped"));
    Server->Exec(db, QStringLiteral("CREATE TABLE t (a int)"));
    StoreDatabases({db});
    TfrmMain& w = Window();
    AddFiles({WriteScript(QStringLiteral("slow.sql"),
                          QStringLiteral("INSERT INTO t VALUES (1)\r\nGO\r\nWAITFOR DELAY '00:01:00'\r\nGO\r\n"
                                         "INSERT INTO t VALUES (2)\r\n"))});
    w.actRun->trigger();
    ASSERT_TRUE(PumpUntil([&] { return w.Status() == stExec; }));
    // Gives the thread time to finish the first batch and enter the minute-long delay before Stop
    // is pressed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    w.actStop->trigger();
    // The first Stop does not end the batch; it only changes the status text at once.
    EXPECT_EQ(w.StatusPanel1->text(), QStringLiteral("Stoping ..."));
    // The minute-long batch is not waited for: the second Stop cancels it.
    QCoreApplication::processEvents();
    w.actStop->trigger();
    // 20 seconds is far below the minute of the delay, so ending in time shows the batch was
    // cancelled rather than waited out.
    ASSERT_TRUE(PumpUntil([&] { return !w.ExecThread; }, 20000)) << "the cancel did not end the batch";
    EXPECT_EQ(w.StatusPanel1->text(), QStringLiteral("Execution failed. Please check the detailed log."));
    // The insert of 1 ran inside the database's transaction, so the stop rolls it back and the
    // table stays empty.
    EXPECT_EQ(Server->Query(db, QStringLiteral("SELECT a FROM t")), QStringList{});  // rolled back
    EXPECT_EQ(w.lvResults->topLevelItem(0)->data(1, Qt::UserRole).toInt(), int(TDBOutcome::Stopped));
}

// An error the server sends after the first rows, or between two result
// sets, fails the database like an error before the first row: rolled back,
// its entry marked so, while the rows received before it stay on its page
// and its message tab shows the error after them.
TEST_P(MainRun, AnErrorAfterRowsOrBetweenResultSetsFailsTheDatabaseAndKeepsItsRows)
{
    // Worked rows: ordered by a, the first case gets 599 and then divides by zero at a = 600, so
    // its only tab holds one row and the later insert of 700 never stays. The second case receives
    // all three rows, then raiserror with severity 16 ends the script before the third statement,
    // so there is again one tab, holding three rows.
    const QString divide = QStringLiteral("Divide by zero error encountered.");
    const struct {
        const char* Name;
        const char* Sql;
        QList<int> Rows;  // per result tab
        QString Error;
    } cases[] = {
        {"mid-stream", "select a, 1/(a-600) from t order by a; insert into t values (700)", {1}, divide},
        {"between two result sets", "select a from t order by a; raiserror('between', 16, 1); select 2 as b", {3},
         QStringLiteral("between")},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The counter gives each case its own database and script name, f1.sql and f2.sql.
        const QString db = Server->CreateDatabase(QStringLiteral("rows%1").arg(++n));
        Server->Exec(db, QStringLiteral("CREATE TABLE t (a int PRIMARY KEY)"));
        Server->Exec(db, QStringLiteral("INSERT INTO t VALUES (599), (600), (601)"));
        StoreDatabases({db});
        FWindow.reset();  // a window of its own for each case: its list, its script
        TfrmMain& w = Window();
        AddFiles({WriteScript(QStringLiteral("f%1.sql").arg(n), QString::fromLatin1(c.Sql) + "\r\n")});
        RunToEnd();

        EXPECT_EQ(w.Status(), stFail);
        const QStringList log = LogLines();
        // The log line names this case's script; the full log is printed when the check fails.
        EXPECT_TRUE(log.contains(QStringLiteral("    f%1.sql Error occurred and transation rollback.").arg(n)))
            << log.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("Error Message:") + c.Error));
        ASSERT_EQ(w.Results->PageControls.size(), 1u);
        const TResultPageControl& page = *w.Results->PageControls[0];
        QList<int> rows;
        // Result tabs are numbered from 1 up to ResultCount, matching the tab indexes after the
        // message tab.
        for (int k = 1; k <= page.ResultCount(); ++k)
            rows << int(page.ResultTab(k)->GetData().RowCount());
        EXPECT_EQ(rows, c.Rows);
        const QStringList messages = page.MsgTab()->MsgLog->toPlainText().split(QLatin1Char('\n'));
        ASSERT_GE(messages.size(), 3);
        // The message tab ends with the last tab's row count, a blank line, and the error.
        EXPECT_EQ(messages.mid(messages.size() - 3),
                  (QStringList{QStringLiteral("(retrieved %1 rows)").arg(c.Rows.last()), QString(), c.Error}));
        EXPECT_EQ(w.lvResults->topLevelItem(0)->data(1, Qt::UserRole).toInt(), int(TDBOutcome::RolledBack));
        EXPECT_TRUE(w.lvResults->topLevelItem(0)->toolTip(0).contains(c.Error));
        // The table still holds exactly its three starting rows: nothing the script did was kept.
        EXPECT_EQ(Server->Query(db, QStringLiteral("SELECT a FROM t ORDER BY a")), (QStringList{"599", "600", "601"}));
    }
}

TEST_P(MainRun, TheUseAndGoNQuestion)
{
    const QString db = Server->CreateDatabase(QStringLiteral("warned"));
    Server->Exec(db, QStringLiteral("CREATE TABLE t (a int)"));
    StoreDatabases({db});
    TfrmMain& w = Window();
    // The script opens with a use statement naming the database, which makes the run ask before it
    // starts.
    const QString flagged =
        WriteScript(QStringLiteral("flagged.sql"), QStringLiteral("use ") + db + QStringLiteral("\r\nINSERT INTO t VALUES (2)\r\n"));
    AddFiles({flagged});
    // The same file is run twice: first answered No, then Yes.
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        // Each run asks exactly once, so the recorder is cleared and given one answer per
        // iteration.
        FPrompt.Shown.clear();
        FPrompt.Answers.enqueue(yes ? TMsgButton::Yes : TMsgButton::No);
        RunToEnd();
        ASSERT_EQ(FPrompt.Shown.size(), 1);
        EXPECT_EQ(FPrompt.Shown[0].Caption, QStringLiteral("Warn"));
        EXPECT_EQ(FPrompt.Shown[0].Icon, TMsgIcon::Warning);
        EXPECT_EQ(FPrompt.Shown[0].Buttons, TMsgButton::Yes | TMsgButton::No);
        EXPECT_TRUE(FPrompt.Shown[0].Text.startsWith(QStringLiteral(
            "There are some SQL files includes \"use\" or \"go N\" statements. \"use\" statement may cause "
            "unpredictable results and \"go N\" statement could only be correctly recognized by SQL Server "
            "Management Studio. \r\nIt is highly recommend that modifying scripts before proceed. Do you want "
            "to proceed anyway?\r\n\r\n")));
        // After the question text, the message ends with the flagged file's path.
        EXPECT_TRUE(FPrompt.Shown[0].Text.endsWith(flagged));
        EXPECT_EQ(w.Status(), yes ? stOK : stFail);
        // No aborts the run before any database gets an entry; Yes runs it to one entry and stOK.
        EXPECT_EQ(w.lvResults->topLevelItemCount(), yes ? 1 : 0);
    }
    // Only the run answered Yes inserted, so the table holds a single row.
    EXPECT_EQ(Server->Query(db, QStringLiteral("SELECT a FROM t")), QStringList{"2"});
}

TEST_P(MainRun, TheWindowRunsInSqlcmdModeWhenTheOptionIsOn)
{
    const QStringList dbs = {Server->CreateDatabase(QStringLiteral("mode1")), Server->CreateDatabase(QStringLiteral("mode2"))};
    for (const QString& db : dbs)
        Server->Exec(db, QStringLiteral("CREATE TABLE t (v varchar(100))"));
    StoreDatabases(dbs);
    // In SQLCMD mode, :setvar defines Tag and $(SQLCMDDBNAME) is the current database. The GO
    // inside the block comment does not split the script, and GO 2 runs the batch twice. Hence two
    // "<db> tagged" rows in each database.
    AddFiles({WriteScript(QStringLiteral("mode.sql"),
                          QStringLiteral(":setvar Tag tagged\r\nINSERT INTO t VALUES ('$(SQLCMDDBNAME) $(Tag)')\r\n"
                                         "/*\r\nGO\r\n*/\r\nGO 2\r\n"))});
    // The option as the options dialog saves it: the run takes CurrentConfig.
    FDm->dsOptions.SetValue(TOptionField::SqlcmdMode, true);
    FDm->dsOptions.Post();
    FDm->RefreshOptions();
    // Set after RefreshOptions, so the run uses transactions whatever the stored options hold.
    CurrentConfig.TransExecution = true;
    RunToEnd();
    EXPECT_EQ(Window().Status(), stOK) << LogLines().join(QLatin1Char('\n')).toStdString();
    // Unlike the previous test, no question is recorded for GO N here.
    EXPECT_TRUE(FPrompt.Shown.isEmpty()) << "GO N asks nothing in SQLCMD mode";
    for (const QString& db : dbs)
        EXPECT_EQ(Server->Query(db, QStringLiteral("SELECT v FROM t")),
                  (QStringList{db + QStringLiteral(" tagged"), db + QStringLiteral(" tagged")}));
}

TEST_P(MainRun, ClosingDuringARunStopsItAndRollsBack)
{
    const QString db = Server->CreateDatabase(QStringLiteral("closing"));
    Server->Exec(db, QStringLiteral("CREATE TABLE t (a int)"));
    StoreDatabases({db});
    TfrmMain& w = Window();
    AddFiles({WriteScript(QStringLiteral("slow.sql"),
                          QStringLiteral("INSERT INTO t VALUES (1)\r\nGO\r\nWAITFOR DELAY '00:01:00'\r\nGO\r\n"))});
    // Same slow script as the Stop test: an insert, then a minute-long delay.
    w.actRun->trigger();
    ASSERT_TRUE(PumpUntil([&] { return w.Status() == stExec; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // No at the question: the window stays, the run goes on.
    FPrompt.Answers.enqueue(TMsgButton::No);
    w.close();
    // After No, the close is refused: the window stays and its thread is still there.
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.ExecThread);
    ASSERT_EQ(FPrompt.Shown.size(), 1);
    EXPECT_EQ(FPrompt.Shown[0].Text, TfrmMain::CloseDuringRunText());

    // Yes: the batch is cancelled, the file rolled back, and the window
    // closes once the thread has ended; the event loop never stops.
    FPrompt.Answers.enqueue(TMsgButton::Yes);
    w.close();
    // Even after Yes the window does not close at once; it waits for the cancelled thread to end.
    EXPECT_TRUE(w.isVisible());
    ASSERT_TRUE(PumpUntil([&] { return !w.isVisible(); }, 20000)) << "the window did not close";
    EXPECT_FALSE(w.ExecThread);
    // The first insert was inside the transaction, so closing rolls it back.
    EXPECT_EQ(Server->Query(db, QStringLiteral("SELECT a FROM t")), QStringList{});
}

TEST_P(MainRun, AWindowFreedDuringARunCancelsItAndTheRunEndsOnItsOwn)
{
    const QString db = Server->CreateDatabase(QStringLiteral("freed"));
    Server->Exec(db, QStringLiteral("CREATE TABLE t (a int)"));
    StoreDatabases({db});
    TfrmMain& w = Window();
    AddFiles({WriteScript(QStringLiteral("slow.sql"),
                          QStringLiteral("INSERT INTO t VALUES (1)\r\nGO\r\nWAITFOR DELAY '00:01:00'\r\nGO\r\n"))});
    w.actRun->trigger();
    ASSERT_TRUE(PumpUntil([&] { return w.Status() == stExec; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A QPointer becomes null when the thread object is deleted, so the test can watch the thread
    // end after the window is gone.
    const QPointer<TExecThread> thread = w.ExecThread;
    ASSERT_TRUE(thread);

    // The thread outlives the window; the notifications still under way are
    // answered without it, and the thread (with what it used) is freed when
    // the cancelled batch has ended, not a minute later.
    FWindow.reset();
    ASSERT_TRUE(PumpUntil([&] { return !thread; }, 20000)) << "the run did not end";
    // The cancelled batch ran in a transaction, so the first insert is gone.
    EXPECT_EQ(Server->Query(db, QStringLiteral("SELECT a FROM t")), QStringList{});
}

TEST_P(MainRun, TheThreeExportCommands)
{
    // Three databases; the second returns no result set.
    const QStringList dbs = {Server->CreateDatabase(QStringLiteral("ex1")), Server->CreateDatabase(QStringLiteral("ex2")),
                             Server->CreateDatabase(QStringLiteral("ex3"))};
    for (const QString& db : dbs)
        Server->Exec(db, QStringLiteral("CREATE TABLE t (code varchar(10), n int NULL)"));
    // dbs[0] holds '00123' with a NULL n, dbs[2] holds 'x' with 5, and dbs[1]'s table stays empty.
    Server->Exec(dbs[0], QStringLiteral("INSERT INTO t VALUES ('00123', NULL)"));
    Server->Exec(dbs[2], QStringLiteral("INSERT INTO t VALUES ('x', 5)"));
    StoreDatabases(dbs);
    TfrmMain& w = Window();
    // Both batches select only when DB_NAME() is not dbs[1], so dbs[1] gets no result set and the
    // other two get two each.
    AddFiles({WriteScript(QStringLiteral("r.sql"),
                          QStringLiteral("IF DB_NAME() <> '") + dbs[1]
                              + QStringLiteral("' SELECT code, n FROM t\r\nGO\r\nIF DB_NAME() <> '") + dbs[1]
                              + QStringLiteral("' SELECT n FROM t\r\n"))});
    RunToEnd();
    ASSERT_EQ(w.Results->PageControls.size(), 3u);
    ASSERT_EQ(w.Results->PageControls[0]->ResultCount(), 2);
    ASSERT_EQ(w.Results->PageControls[1]->ResultCount(), 0);
    // Cleared so the first folder dialog of the export checks is the one at index 0.
    FPrompt.DialogCaptions.clear();
    const QString out = FDir.filePath(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(out));
    // Lists only the .xlsx files in the output folder, sorted by name.
    const auto files = [&] { return QDir(out).entryList({QStringLiteral("*.xlsx")}, QDir::Files, QDir::Name); };
    // Returns an empty string when no message has been shown yet.
    const auto lastText = [&] { return FPrompt.Shown.isEmpty() ? QString() : FPrompt.Shown.last().Text; };

    // The first page is shown with its message tab selected: nothing to
    // export, and no folder is asked for.
    w.actExportCurrentTabResult->trigger();
    EXPECT_EQ(lastText(), QStringLiteral("Current tab is message tab or has no results."));
    EXPECT_EQ(FPrompt.Shown.last().Caption, QStringLiteral("Information"));
    EXPECT_TRUE(FPrompt.DialogCaptions.isEmpty());

    // Result2 of the first database.
    w.Results->PageControls[0]->setCurrentIndex(2);
    FPrompt.Files.enqueue({out});
    w.actExportCurrentTabResult->trigger();
    EXPECT_EQ(lastText(), QStringLiteral("Export successfully completed."));
    EXPECT_EQ(FPrompt.DialogCaptions.value(0), QStringLiteral("Select a directory"));
    ASSERT_EQ(files().size(), 1);
    // The workbook name starts with the database's name followed by ExportResult.
    EXPECT_TRUE(files()[0].startsWith(dbs[0] + QStringLiteral("ExportResult")));
    QList<TSheetReadBack> sheets = ReadWorkbook(out + QLatin1Char('/') + files()[0]);
    ASSERT_EQ(sheets.size(), 1);
    EXPECT_EQ(sheets[0].Name, QStringLiteral("Result2"));
    // The chosen folder is remembered with a trailing slash.
    EXPECT_EQ(w.Results->SaveDestDir, out + QLatin1Char('/'));

    // The database shown: two sheets, in order, no Sheet1.
    QDir(out).removeRecursively();
    QDir().mkpath(out);
    FPrompt.Files.enqueue({out});
    w.actExportCurrentDBResults->trigger();
    ASSERT_EQ(files().size(), 1);
    sheets = ReadWorkbook(out + QLatin1Char('/') + files()[0]);
    ASSERT_EQ(sheets.size(), 2);
    EXPECT_EQ(sheets[0].Name, QStringLiteral("Result1"));
    EXPECT_EQ(sheets[1].Name, QStringLiteral("Result2"));
    ASSERT_EQ(sheets[0].Rows.size(), 2);
    // Row 0 is the header. Each data row starts with the instance and database, then the result's
    // columns. Cells read back as type-prefixed text, and the NULL in n reads back as an empty
    // cell.
    EXPECT_EQ(sheets[0].Rows[1], (QStringList{"s:" + Server->Instance(), "s:" + dbs[0], "s:00123", ""}));

    // Everything: two workbooks, the database without results left out.
    QDir(out).removeRecursively();
    QDir().mkpath(out);
    FPrompt.Files.enqueue({out});
    w.actExportAllResults->trigger();
    EXPECT_EQ(lastText(), QStringLiteral("Export successfully completed."));
    const QStringList all = files();
    ASSERT_EQ(all.size(), 2);
    // dbs[1] returned no result set, so of three databases only two workbooks are written.
    EXPECT_EQ(all.filter(dbs[1] + QStringLiteral("ExportResult")).size(), 0);

    // No page shown: nothing to export from the shown page.
    w.lvResults->clearSelection();
    for (const auto& page : w.Results->PageControls)
        page->hide();
    w.actExportCurrentDBResults->trigger();
    EXPECT_EQ(lastText(), QStringLiteral("There are no database results."));

    // A folder that cannot be written, then Cancel: SaveDestDir unchanged.
    w.lvResults->setCurrentItem(w.lvResults->topLevelItem(0));
    const QString before = w.Results->SaveDestDir;
    FPrompt.Shown.clear();
    // /proc cannot be written by the test, so the folder is refused.
    FPrompt.Files.enqueue({QStringLiteral("/proc")});
    w.actExportCurrentDBResults->trigger();
    ASSERT_EQ(FPrompt.Shown.size(), 1);
    EXPECT_EQ(FPrompt.Shown[0].Text, QStringLiteral("This directory is not writable, please select another one."));
    EXPECT_EQ(FPrompt.Shown[0].Caption, QStringLiteral("Error"));
    // A refused folder does not replace the folder remembered from the earlier export.
    EXPECT_EQ(w.Results->SaveDestDir, before);
}

TEST_P(MainRun, MergedResultsOfAllDatabases)
{
    const QStringList dbs = {Server->CreateDatabase(QStringLiteral("mg1")), Server->CreateDatabase(QStringLiteral("mg2")),
                             Server->CreateDatabase(QStringLiteral("mg3"))};
    // Only dbs[0] and dbs[2] get the table t, so 01.sql fails on dbs[1].
    Server->Exec(dbs[0], QStringLiteral("CREATE TABLE t (code varchar(10), n int NULL)"));
    Server->Exec(dbs[0], QStringLiteral("INSERT INTO t VALUES ('00123', NULL)"));
    Server->Exec(dbs[0], QStringLiteral("INSERT INTO t VALUES ('a', 1)"));
    Server->Exec(dbs[2], QStringLiteral("CREATE TABLE t (code varchar(10), n int NULL)"));
    Server->Exec(dbs[2], QStringLiteral("INSERT INTO t VALUES ('x', 5)"));
    StoreDatabases(dbs);
    TfrmMain& w = Window();
    // Every database answers the first file; the second fails on mg2, whose
    // page keeps the first file's result.
    AddFiles({WriteScript(QStringLiteral("00.sql"), QStringLiteral("SELECT DB_NAME() AS name\r\n")),
              WriteScript(QStringLiteral("01.sql"), QStringLiteral("SELECT code, n FROM t\r\n"))});
    // Set before the run, which builds the merged page from the results as they arrive.
    CurrentConfig.MergeResults = true;
    RunToEnd();

    // "All databases" first; the first database's page is still the one shown.
    EXPECT_EQ(ResultColumn(0), (QStringList{TResultArea::AllDatabasesText(), Server->Instance(), Server->Instance(),
                                            Server->Instance()}));
    EXPECT_EQ(w.Results->VisiblePageControl(), w.Results->PageControls[0].get());
    TMergedPage* merged = w.Results->MergedPage();
    ASSERT_NE(merged, nullptr);
    // After the run the first database's page is shown, not the merged one.
    EXPECT_FALSE(w.Results->MergedPageShown());
    w.lvResults->setCurrentItem(w.lvResults->topLevelItem(0));
    EXPECT_TRUE(w.Results->MergedPageShown());
    // While the merged page is shown, no database page counts as visible.
    EXPECT_EQ(w.Results->VisiblePageControl(), nullptr);
    EXPECT_FALSE(w.lblNoResult->isVisible());
    EXPECT_EQ(w.pnlBottomTitle->text(), QStringLiteral("Execution Result   [ All databases ]"));
    // Worked count: 00.sql gives a row from each of the 3 databases (Merged1). 01.sql gives 2 rows
    // from dbs[0] and 1 from dbs[2] (Merged2). That makes 6 rows in 2 tables, with dbs[1] the one
    // failed database.
    ASSERT_EQ(merged->count(), 3);
    EXPECT_EQ(merged->tabText(0), QStringLiteral("Message"));
    EXPECT_EQ(merged->tabText(1), QStringLiteral("Merged1"));
    EXPECT_EQ(merged->tabText(2), QStringLiteral("Merged2"));
    const QString summary = merged->MsgTab()->MsgLog->toPlainText();
    EXPECT_TRUE(summary.contains(QStringLiteral("Databases: 3"))) << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("Merged rows: 6 in 2 tables"))) << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("Failed databases: 1"))) << summary.toStdString();

    // The grid of Merged2, copied with its titles through the window's keys.
    merged->setCurrentIndex(2);
    TResultStringGrid* grid = merged->Grid(2);
    ASSERT_NE(grid, nullptr);
    // The merged grids use the window's grid menu, like the database pages' grids.
    EXPECT_EQ(grid->PopupMenu(), w.pmGrid);
    ASSERT_EQ(grid->model()->rowCount(), 3);
    // Activates the window and focuses the grid, so the key clicks reach the grid's shortcuts.
    w.activateWindow();
    grid->setFocus();
    QApplication::clipboard()->clear();
    QTest::keyClick(grid, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier);
    const QString inst = Server->Instance();
    // The title row comes first and every line ends in CRLF. The NULL n of 00123 adds no tab, so
    // that line ends right after the code.
    EXPECT_EQ(QApplication::clipboard()->text(),
              QStringLiteral("Instance\tDatabase\tcode\tn\r\n") + inst + "\t" + dbs[0] + "\t00123\r\n" + inst + "\t"
                  + dbs[0] + "\ta\t1\r\n" + inst + "\t" + dbs[2] + "\tx\t5\r\n");

    // The exports: the tab, the merged page, and everything.
    const QString out = FDir.filePath(QStringLiteral("merged-out"));
    // Empties the output folder and queues its path as the answer to the next folder dialog.
    const auto fresh = [&] {
        QDir(out).removeRecursively();
        QDir().mkpath(out);
        FPrompt.Files.enqueue({out});
    };
    const auto files = [&] { return QDir(out).entryList({QStringLiteral("*.xlsx")}, QDir::Files, QDir::Name); };
    fresh();
    w.actExportCurrentTabResult->trigger();
    EXPECT_EQ(FPrompt.Shown.last().Text, QStringLiteral("Export successfully completed."));
    ASSERT_EQ(files().size(), 1);
    // A merged export is named with the Merged prefix instead of a database name.
    EXPECT_TRUE(files()[0].startsWith(QStringLiteral("MergedExportResult")));
    QList<TSheetReadBack> sheets = ReadWorkbook(out + QLatin1Char('/') + files()[0]);
    ASSERT_EQ(sheets.size(), 1);
    EXPECT_EQ(sheets[0].Name, QStringLiteral("Merged2"));
    // Four rows: the header plus the three merged rows.
    ASSERT_EQ(sheets[0].Rows.size(), 4);
    EXPECT_EQ(sheets[0].Rows[0], (QStringList{"s:Instance", "s:Database", "s:code", "s:n"}));
    EXPECT_EQ(sheets[0].Rows[1], (QStringList{"s:" + inst, "s:" + dbs[0], "s:00123", ""}));
    // Cells read back with a type prefix: numbers as n:, text as s:.
    EXPECT_EQ(sheets[0].Rows[3], (QStringList{"s:" + inst, "s:" + dbs[2], "s:x", "n:5"}));

    fresh();
    w.actExportCurrentDBResults->trigger();
    ASSERT_EQ(files().size(), 1);
    sheets = ReadWorkbook(out + QLatin1Char('/') + files()[0]);
    EXPECT_EQ(SheetNames(sheets), (QStringList{"Merged1", "Merged2"}));
    ASSERT_EQ(sheets[0].Rows.size(), 4);
    // Rows[2] is the second data row, from dbs[1]. Its one column, name, is the database's own
    // name.
    EXPECT_EQ(sheets[0].Rows[2], (QStringList{"s:" + inst, "s:" + dbs[1], "s:" + dbs[1]}));

    fresh();
    w.actExportAllResults->trigger();
    EXPECT_EQ(FPrompt.Shown.last().Text, QStringLiteral("Export successfully completed."));
    const QStringList all = files();
    // Worked count: every database answered 00.sql, so each gets a workbook, 3 in all, plus one
    // merged workbook: 4.
    ASSERT_EQ(all.size(), 4) << all.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(all.filter(QRegularExpression(QStringLiteral("^MergedExportResult"))).size(), 1);

    // The message tab of the merged page has nothing to export by itself.
    merged->setCurrentIndex(0);
    w.actExportCurrentTabResult->trigger();
    EXPECT_EQ(FPrompt.Shown.last().Text, QStringLiteral("Current tab is message tab or has no results."));

    // A run where nothing returns a result set: no merged entry.
    FPrompt.Files.clear();
    w.lvSQLFiles->clear();
    AddFiles({WriteScript(QStringLiteral("02.sql"), QStringLiteral("CREATE TABLE made_here (a int)\r\n"))});
    RunToEnd();
    // CREATE TABLE returns no result set anywhere, so the list holds only the three database
    // entries and no merged entry.
    EXPECT_EQ(ResultColumn(1), dbs);
    EXPECT_FALSE(w.Results->MergedPageShown());

    // With the option off, nothing changes.
    CurrentConfig.MergeResults = false;
    w.lvSQLFiles->clear();
    AddFiles({WriteScript(QStringLiteral("03.sql"), QStringLiteral("SELECT DB_NAME() AS name\r\n"))});
    RunToEnd();
    EXPECT_EQ(ResultColumn(1), dbs);
    // With MergeResults off, no merged page exists at all after the run.
    EXPECT_EQ(w.Results->MergedPage(), nullptr);
}

// Runs every MainRun test once for each server kind in ORVEXA_SERVER_KINDS.
INSTANTIATE_TEST_SUITE_P(Servers, MainRun, ORVEXA_SERVER_KINDS);

} // namespace
