// The main window's lists, commands, enabling rules, keys, status bar and
// closing, with real widgets on the offscreen platform and a real store in a
// temporary folder.
#include "MainWindowTestSupport.h"
#include "untProgressPanel.h"
#include "untResultPageControl.h"

#include <QClipboard>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTest>
#include <QToolBar>
#include <QTreeWidget>

namespace {

TEST_F(MainWindowTest, StatusBarTextsBeforeAndAfterTheFirstShowing)
{
    // Stores two databases before the window exists; they are loaded only when the window is
    // shown.
    StoreDatabases({QStringLiteral("A"), QStringLiteral("B")});
    TfrmMain window;
    // Before the first show, the panels hold their starting texts and the stored list is not
    // counted yet.
    EXPECT_EQ(window.StatusPanel0->text(), QStringLiteral("0 database(s)"));
    EXPECT_EQ(window.StatusPanel1->text(), QStringLiteral("Ready"));
    EXPECT_EQ(window.StatusPanel3->text(), QStringLiteral("0 SQL file(s)"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Orvexa"));
    window.show();
    QCoreApplication::processEvents();
    // Once shown, the loaded list is counted; the count text now starts with a space.
    EXPECT_EQ(window.StatusPanel0->text(), QStringLiteral(" 2 database(s)"));
    EXPECT_EQ(window.StatusPanel3->text(), QStringLiteral("0 SQL file(s)"));
    EXPECT_EQ(window.Status(), stReady);
    EXPECT_EQ(window.lvDatabases->topLevelItemCount(), 2);
    // Column 0 is the instance name and column 1 the database name.
    EXPECT_EQ(window.lvDatabases->topLevelItem(0)->text(0), QStringLiteral("SRV1"));
    EXPECT_EQ(window.lvDatabases->topLevelItem(1)->text(1), QStringLiteral("B"));
    EXPECT_FALSE(window.pnlBottom->isVisible());
    // At least their design widths; wider where the platform's font needs
    // it (MainWindowFirstUse checks that every text fits).
    EXPECT_GE(window.StatusPanel0->width(), 180);
    EXPECT_GE(window.StatusPanel1->width(), 280);
    // Unlike the other three panels, StatusPanel2 keeps exactly its design width.
    EXPECT_EQ(window.StatusPanel2->width(), 100);
    EXPECT_GE(window.StatusPanel3->width(), 180);
}

TEST_F(MainWindowTest, EnablingRulesFollowTheListsAndSelections)
{
    // The expected enabled state of each command at one moment, named for SCOPED_TRACE.
    struct TState {
        const char* Moment;
        bool ClearDB, ExportDBList, Run, DelDB, MoveUp, RemoveSQL, EditSQL;
    };
    TfrmMain& w = Window();
    auto check = [&](const TState& s) {
        SCOPED_TRACE(s.Moment);
        EXPECT_EQ(w.actClearDB->isEnabled(), s.ClearDB);
        EXPECT_EQ(w.actExportDBList->isEnabled(), s.ExportDBList);
        EXPECT_EQ(w.actRun->isEnabled(), s.Run);
        EXPECT_EQ(w.actDelDB->isEnabled(), s.DelDB);
        EXPECT_EQ(w.actMoveUp->isEnabled(), s.MoveUp);
        // MoveUp and MoveDown share one expected flag, because both follow the file selection.
        EXPECT_EQ(w.actMoveDown->isEnabled(), s.MoveUp);
        EXPECT_EQ(w.actRemoveSQLFile->isEnabled(), s.RemoveSQL);
        EXPECT_EQ(w.actEditSQLFile->isEnabled(), s.EditSQL);
        EXPECT_FALSE(w.actStop->isEnabled());
        EXPECT_TRUE(w.actAddDB->isEnabled());
        EXPECT_TRUE(w.actAddSQLFile->isEnabled());
        EXPECT_TRUE(w.actImportDBList->isEnabled());
    };
    check({"empty lists", false, false, false, false, false, false, false});
    AddFiles({QStringLiteral("a.sql")});
    // Files alone do not enable Run; it needs at least one database too.
    check({"files but no databases", false, false, false, false, false, false, false});
    StoreDatabases({QStringLiteral("A")});
    w.actAddDB->trigger();  // the dialog "closes with OK": the list is reloaded
    EXPECT_EQ(FAddDatabasesShown, 1);
    // With both lists filled, Run and the whole-list database commands are enabled. Delete and the
    // file commands still wait for a selection.
    check({"both lists", true, true, true, false, false, false, false});
    Select(w.lvSQLFiles, {0});
    check({"a file selected", true, true, true, false, true, true, true});
    Select(w.lvDatabases, {0});
    check({"a database selected too", true, true, true, true, true, true, true});
    w.actClearDB->trigger();
    // Clearing the database list disables Run and the database commands, while the selected file
    // keeps the file commands enabled.
    check({"database list cleared", false, false, false, false, true, true, true});
}

TEST_F(MainWindowTest, AddingAFileTwiceListsItTwice)
{
    TfrmMain& w = Window();
    // The same file added again is listed a second time, not merged with the first entry.
    AddFiles({QStringLiteral("a.sql"), QStringLiteral("b.txt")});
    AddFiles({QStringLiteral("a.sql")});
    EXPECT_EQ(Column(w.lvSQLFiles, 0), (QStringList{"a.sql", "b.txt", "a.sql"}));
    EXPECT_EQ(Column(w.lvSQLFiles, 1), (QStringList{"1", "2", "3"}));
    // Column 2 shows the folder with native separators and a trailing separator.
    const QString folder = QDir::toNativeSeparators(FTemp.path()) + QDir::separator();
    EXPECT_EQ(Column(w.lvSQLFiles, 2), (QStringList{folder, folder, folder}));
    // SQLFilePaths returns full paths in list order, including the duplicate.
    EXPECT_EQ(w.SQLFilePaths(), (QStringList{TempFile("a.sql"), TempFile("b.txt"), TempFile("a.sql")}));
    EXPECT_EQ(w.StatusPanel3->text(), QStringLiteral(" 3 SQL file(s)"));
    // The first file dialog is recorded with this caption.
    EXPECT_EQ(FPrompt.DialogCaptions.value(0), QStringLiteral("Select SQL Files"));

    // Cancel in the dialog changes nothing at all.
    w.actAddSQLFile->trigger();
    EXPECT_EQ(w.lvSQLFiles->topLevelItemCount(), 3);
}

TEST_F(MainWindowTest, MoveUpAndDown)
{
    struct TCase {
        const char* Name;
        QList<int> Selected;
        bool Up;
        QStringList Order;
        QList<int> SelectedAfter;
    };
    // Worked cases: with entries 2 and 4 selected, only entry 2 moves, and entry 4 stays in place
    // and stays selected. Moving up from the first entry or down from the last changes nothing.
    // Column 1 is renumbered by position after each move.
    const QList<TCase> cases = {
        {"up on the first entry", {0}, true, {"1", "2", "3", "4", "5"}, {0}},
        {"down on the last entry", {4}, false, {"1", "2", "3", "4", "5"}, {4}},
        {"up with 2 and 4 selected", {1, 3}, true, {"2", "1", "3", "4", "5"}, {0, 3}},
        {"down with 2 and 4 selected", {1, 3}, false, {"1", "3", "2", "4", "5"}, {2, 3}},
        {"down on the first entry", {0}, false, {"2", "1", "3", "4", "5"}, {1}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh window for each case, so each starts from files 1 to 5 in order.
        FWindow.reset();
        TfrmMain& w = Window();
        AddFiles({"1", "2", "3", "4", "5"});
        Select(w.lvSQLFiles, c.Selected);
        (c.Up ? w.actMoveUp : w.actMoveDown)->trigger();
        EXPECT_EQ(Column(w.lvSQLFiles, 0), c.Order);
        EXPECT_EQ(Column(w.lvSQLFiles, 1), (QStringList{"1", "2", "3", "4", "5"}));
        QList<int> selected;
        for (int i = 0; i < 5; ++i)
            if (w.lvSQLFiles->topLevelItem(i)->isSelected())
                selected << i;
        EXPECT_EQ(selected, c.SelectedAfter);
    }
}

TEST_F(MainWindowTest, RemovingThreeOfFiveRenumbers)
{
    TfrmMain& w = Window();
    AddFiles({"1", "2", "3", "4", "5"});
    // Removes entries 1, 3 and 5; the remaining 2 and 4 are renumbered 1 and 2.
    Select(w.lvSQLFiles, {0, 2, 4});
    w.actRemoveSQLFile->trigger();
    EXPECT_EQ(Column(w.lvSQLFiles, 0), (QStringList{"2", "4"}));
    EXPECT_EQ(Column(w.lvSQLFiles, 1), (QStringList{"1", "2"}));
    EXPECT_EQ(w.StatusPanel3->text(), QStringLiteral(" 2 SQL file(s)"));
}

TEST_F(MainWindowTest, DeleteKeyActsOnTheFocusedList)
{
    // The main block's Delete and the keypad's (Num Lock off) alike.
    for (const Qt::KeyboardModifiers modifiers : {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::KeypadModifier)}) {
        SCOPED_TRACE(modifiers == Qt::KeypadModifier ? "keypad Delete" : "Delete");
        // Rebuilds the store, the window and both lists, so each pass starts from three databases
        // and three files.
        FDm->ClearDBList();
        StoreDatabases({"A", "B", "C"});
        FWindow.reset();
        TfrmMain& w = Window();
        AddFiles({"1", "2", "3"});
        // Makes the window active, so the key clicks go to whichever list has focus.
        QApplication::setActiveWindow(&w);

        Select(w.lvDatabases, {1});
        w.lvDatabases->setFocus();
        QTest::keyClick(w.lvDatabases, Qt::Key_Delete, modifiers);
        EXPECT_EQ(Column(w.lvDatabases, 1), (QStringList{"A", "C"}));
        EXPECT_EQ(w.StatusPanel0->text(), QStringLiteral(" 2 database(s)"));
        EXPECT_EQ(w.lvSQLFiles->topLevelItemCount(), 3);
        // Deleting databases with the key asks nothing.
        EXPECT_TRUE(FPrompt.Shown.isEmpty());  // no question

        Select(w.lvSQLFiles, {0});
        w.lvSQLFiles->setFocus();
        QTest::keyClick(w.lvSQLFiles, Qt::Key_Delete, modifiers);
        EXPECT_EQ(Column(w.lvSQLFiles, 0), (QStringList{"2", "3"}));
        // Delete in the file list leaves the database list alone.
        EXPECT_EQ(w.lvDatabases->topLevelItemCount(), 2);

        // Shift+Delete is not Delete.
        Select(w.lvSQLFiles, {0});
        QTest::keyClick(w.lvSQLFiles, Qt::Key_Delete, modifiers | Qt::ShiftModifier);
        EXPECT_EQ(w.lvSQLFiles->topLevelItemCount(), 2);
    }
}

TEST_F(MainWindowTest, DeleteDatabasesRemovesEmptiedInstances)
{
    // SRV1 holds A, SRV2 holds B and C; the list shows A, B, C in that order.
    StoreDatabases({"A"}, QStringLiteral("SRV1"));
    StoreDatabases({"B", "C"}, QStringLiteral("SRV2"));
    TfrmMain& w = Window();
    // Rows 0 and 2 are A and C. Deleting them empties SRV1, so that instance leaves both the list
    // and the store.
    Select(w.lvDatabases, {0, 2});
    w.actDelDB->trigger();
    EXPECT_EQ(Column(w.lvDatabases, 0), (QStringList{"SRV2"}));
    EXPECT_EQ(Column(w.lvDatabases, 1), (QStringList{"B"}));
    EXPECT_EQ(FDm->GetDBListData().Instances.size(), 1);
}

TEST_F(MainWindowTest, SaveListDecidesWhetherTheListSurvivesAClose)
{
    for (bool saveList : {true, false}) {
        SCOPED_TRACE(saveList ? "SaveList on" : "SaveList off");
        FDm->ClearDBList();
        StoreDatabases({"A", "B"});
        CurrentConfig.SaveList = saveList;
        // Closing the window is where SaveList takes effect.
        Window().close();
        FWindow.reset();
        // A new start of the application on the same store.
        dmMain = nullptr;
        FDm.reset();
        FDm = std::make_unique<TdmMain>(&FPrompt);
        FDm->DataModuleCreate();
        dmMain = FDm.get();
        // The databases survive the restart only when SaveList was on.
        EXPECT_EQ(Window().lvDatabases->topLevelItemCount(), saveList ? 2 : 0);
        EXPECT_EQ(FDm->GetDBListData().Instances.size(), saveList ? 1 : 0);
        FWindow.reset();
    }
}

TEST_F(MainWindowTest, AStoreErrorInACommandIsShownAndTheListKept)
{
    StoreDatabases({"A", "B"});
    TfrmMain& w = Window();
    // Destroys the data module while the window still shows its list.
    FDm->DataModuleDestroy();  // the store goes away under the window
    Select(w.lvDatabases, {0});
    w.actClearDB->trigger();
    ASSERT_EQ(FPrompt.Shown.size(), 1);
    EXPECT_EQ(FPrompt.Shown[0].Icon, TMsgIcon::Error);
    EXPECT_FALSE(FPrompt.Shown[0].Text.isEmpty());
    // The failed command leaves the list as it was.
    EXPECT_EQ(w.lvDatabases->topLevelItemCount(), 2);  // not rebuilt
}

TEST_F(MainWindowTest, AFailedStartUpStillOpensTheWindow)
{
    FDm->DataModuleDestroy();
    // Overwrites the store file with bytes that are not a store, so creating the data module
    // fails.
    WriteAll(StoreFile(), QByteArray("this is not a database file at all, not even close......"));
    FDm = std::make_unique<TdmMain>(&FPrompt);
    dmMain = FDm.get();
    // The data module stays assigned to dmMain after throwing, so the window still has one to
    // call.
    EXPECT_THROW(FDm->DataModuleCreate(), EOrvexaError);
    // The window still opens, and its first list load reports the failure.
    TfrmMain& w = Window();
    EXPECT_TRUE(w.isVisible());
    // The first list load said why; every list command says why again.
    const int before = FPrompt.Shown.size();
    EXPECT_GE(before, 1);
    w.actImportDBList->trigger();  // answered Yes by default? no: OK is not Yes, so it stops
    FPrompt.Answers.enqueue(TMsgButton::Yes);
    FPrompt.Files.enqueue({TempFile("list.dat")});
    // A one-byte file that cannot be read as a list.
    WriteAll(TempFile("list.dat"), "x");
    w.actImportDBList->trigger();
    // With Yes and a file given, the command reaches the store and reports another error.
    EXPECT_GT(FPrompt.Shown.size(), before + 1);
    EXPECT_EQ(FPrompt.Shown.last().Icon, TMsgIcon::Error);
}

// Without a system keyring (tests never use the user's own) the store keeps
// the built-in key: the window's log says so in its first line.
TEST_F(MainWindowTest, TheLogsFirstLineSaysTheStoreKeepsTheBuiltInKey)
{
    // No keyring is available in the tests, so the store notice starts with this note.
    ASSERT_TRUE(FDm->StoreNotice().startsWith(QStringLiteral("Note: the local store keeps the built-in key")));
    // The log pane holds exactly the notice and nothing else.
    EXPECT_EQ(Window().mmLog->toPlainText(), FDm->StoreNotice());
}

TEST_F(MainWindowTest, ImportOfAFileThatIsNotAListKeepsTheList)
{
    StoreDatabases({"A", "B"});
    TfrmMain& w = Window();
    // An XML file that is not a database list.
    WriteAll(TempFile("notalist.xml"), "<html><body>hello</body></html>");
    FPrompt.Answers.enqueue(TMsgButton::Yes);
    FPrompt.Files.enqueue({TempFile("notalist.xml")});
    w.actImportDBList->trigger();
    // The first message is the question, and the last names the rejected file.
    ASSERT_GE(FPrompt.Shown.size(), 2);
    EXPECT_EQ(FPrompt.Shown[0].Text,
              QStringLiteral("Importing databse list will cause the existing list to be lost. Continue?"));
    EXPECT_EQ(FPrompt.Shown[0].Caption, QStringLiteral("Hint"));
    EXPECT_TRUE(FPrompt.Shown.last().Text.contains(QStringLiteral("notalist.xml")));
    EXPECT_EQ(w.lvDatabases->topLevelItemCount(), 2);
    EXPECT_EQ(FPrompt.DialogCaptions.value(0), QStringLiteral("Import database list"));

    // No at the question: no dialog at all.
    FPrompt.Answers.enqueue(TMsgButton::No);
    w.actImportDBList->trigger();
    EXPECT_EQ(FPrompt.DialogCaptions.size(), 1);
}

TEST_F(MainWindowTest, ExportAndImportRoundTrip)
{
    StoreDatabases({"A", "B"});
    TfrmMain& w = Window();
    FPrompt.Files.enqueue({TempFile("list.dat")});
    // Export asks for a file through the recorder and writes the list there.
    w.actExportDBList->trigger();
    EXPECT_EQ(FPrompt.DialogCaptions.value(0), QStringLiteral("Export database list"));
    ASSERT_TRUE(QFile::exists(TempFile("list.dat")));
    w.actClearDB->trigger();
    EXPECT_EQ(w.lvDatabases->topLevelItemCount(), 0);
    FPrompt.Answers.enqueue(TMsgButton::Yes);
    FPrompt.Files.enqueue({TempFile("list.dat")});
    // Yes answers the question about losing the list, then the exported file is read back.
    w.actImportDBList->trigger();
    EXPECT_EQ(Column(w.lvDatabases, 1), (QStringList{"A", "B"}));
    // Run stays disabled: databases are back, but there are still no script files.
    EXPECT_TRUE(w.actRun->isEnabled() == false);  // still no script files
    EXPECT_TRUE(w.actClearDB->isEnabled());
}

TEST_F(MainWindowTest, ExportToAFolderThatCannotBeWrittenSaysSo)
{
    StoreDatabases({"A"});
    TfrmMain& w = Window();
    // The path is inside a folder that does not exist under /proc, so writing fails.
    FPrompt.Files.enqueue({QStringLiteral("/proc/orvexa-cannot-write-here/list.dat")});
    w.actExportDBList->trigger();
    ASSERT_EQ(FPrompt.Shown.size(), 1);
    EXPECT_EQ(FPrompt.Shown[0].Icon, TMsgIcon::Error);
    EXPECT_TRUE(FPrompt.Shown[0].Text.contains(QStringLiteral("list.dat")));
    // A failed export leaves no file behind.
    EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/orvexa-cannot-write-here/list.dat")));
}

TEST_F(MainWindowTest, EmptyListExportSaysSoInAHint)
{
    TfrmMain& w = Window();
    // The command is disabled on an empty list; the handler's own check is
    // the one that answers when it is reached anyway (a list emptied by
    // another program).
    StoreDatabases({"A"});
    // Loading the list and updating the actions enables Export with one database listed.
    w.LoadDBList();
    w.WMUpdateListActions();
    // Empties both the store and the tree without updating the actions, so Export stays enabled
    // and its handler's own check is reached.
    FDm->ClearDBList();
    w.lvDatabases->clear();
    w.actExportDBList->trigger();
    ASSERT_EQ(FPrompt.Shown.size(), 1);
    EXPECT_EQ(FPrompt.Shown[0].Text, QStringLiteral("List of database is empty."));
    EXPECT_EQ(FPrompt.Shown[0].Caption, QStringLiteral("Hint"));
    EXPECT_EQ(FPrompt.Shown[0].Icon, TMsgIcon::Information);
}

TEST_F(MainWindowTest, ADisabledCommandDoesNothing)
{
    StoreDatabases({"A"});
    TfrmMain& w = Window();
    // Delete is disabled because no database is selected.
    ASSERT_FALSE(w.actDelDB->isEnabled());
    // Triggering a disabled QAction does nothing.
    w.actDelDB->trigger();
    w.lvDatabases->topLevelItem(0)->setSelected(false);
    EXPECT_EQ(w.lvDatabases->topLevelItemCount(), 1);
    ASSERT_FALSE(w.actRun->isEnabled());
    w.actRun->trigger();
    // Run is disabled with no script files, so no thread was started.
    EXPECT_FALSE(w.ExecThread);
}

TEST_F(MainWindowTest, MenusToolBarAndPopupsShareTheActions)
{
    TfrmMain& w = Window();
    QStringList menus;
    // The menu bar's top-level entries, in order.
    for (QAction* a : w.menuBar()->actions())
        menus << a->text();
    EXPECT_EQ(menus, (QStringList{"&Databases", "&SQL", "&Execute", "&Results", "&Help"}));
    QStringList tools;
    // Separators are recorded as | and actions without a tooltip as _, so the exact toolbar layout
    // is compared.
    for (QAction* a : w.ToolBar->actions())
        tools << (a->isSeparator() ? QStringLiteral("|") : a->toolTip().isEmpty() ? QStringLiteral("_") : a->toolTip());
    EXPECT_EQ(tools, (QStringList{"Add Databases...", "Delete Databases", "Import Database List...",
                                  "Export Database List...", "Clear Database List", "|", "Run", "Stop", "Options...",
                                  "|", "Add SQL Files...", "Remove SQL Files", "Move Up", "Move Down", "_",
                                  "Export Current Result", "Export All Results of Current Database",
                                  "Export All Results", "|", "Help", "About...", "_"}));
    QStringList sqlPopup;
    for (QAction* a : w.pmSQLPopup->actions())
        sqlPopup << a->toolTip();
    EXPECT_EQ(sqlPopup,
              (QStringList{"Add SQL Files...", "Remove SQL Files", "Move Up", "Move Down", "Edit SQL File"}));
    EXPECT_EQ(w.pmGrid->actions().value(0)->text(), QStringLiteral("Copy"));
    // Every toolbar action that has a tooltip must also have an icon.
    for (QAction* a : w.ToolBar->actions()) {
        if (!a->isSeparator() && !a->toolTip().isEmpty()) {
            EXPECT_FALSE(a->icon().isNull()) << a->toolTip().toStdString();
        }
    }
}

TEST_F(MainWindowTest, PopupDeleteFollowsTheSelection)
{
    StoreDatabases({"A"});
    TfrmMain& w = Window();
    // The popup's Delete entry is enabled when the menu is about to show, according to the
    // selection at that time.
    emit w.pmDBPopup->aboutToShow();
    EXPECT_FALSE(w.pmnDelDB->isEnabled());
    Select(w.lvDatabases, {0});
    emit w.pmDBPopup->aboutToShow();
    EXPECT_TRUE(w.pmnDelDB->isEnabled());
    w.pmnDelDB->trigger();
    EXPECT_EQ(w.lvDatabases->topLevelItemCount(), 0);
}

TEST_F(MainWindowTest, CtrlCAndCtrlAOnAResultGrid)
{
    TfrmMain& w = Window();
    // A page with one result set, as a run's notifications make it.
    TResultTable table;
    table.DefineColumns({{QStringLiteral("id"), ftInteger, 0, 0, false}, {QStringLiteral("name"), ftWideString, 20, 0, false}});
    table.AppendInteger(1);
    table.AppendText(u"one");
    table.Post();
    table.AppendInteger(2);
    table.AppendNull();
    table.Post();
    // Status is set to stConstruct before the first notification and to stOK afterwards, as a real
    // run would set them.
    w.SetStatus(stConstruct);
    // Opens the page for SRV/DB and then adds the table as its first result tab.
    ASSERT_EQ(w.WMExecNewDB(QStringLiteral("SRV"), QStringLiteral("DB")), 0);
    w.WMExecResult(table.Snapshot());
    w.SetStatus(stOK);
    TResultPageControl* page = w.Results->VisiblePageControl();
    ASSERT_NE(page, nullptr);
    // Index 1 is the first result tab; index 0 is the message tab.
    page->setCurrentIndex(1);
    TResultStringGrid* grid = page->ResultTab(1)->ResultGrid();
    QCoreApplication::processEvents();
    QApplication::setActiveWindow(&w);
    grid->setFocus();

    struct TCase {
        const char* Name;
        bool CopyTitle;
        Qt::KeyboardModifiers Modifiers;
        QString Clipboard;
    };
    // The NULL name of row 2 adds no tab, so that line is just "2". Ctrl+Shift+C copies the same
    // as Ctrl+C.
    const QList<TCase> cases = {
        {"Ctrl+C with titles", true, Qt::ControlModifier, "id\tname\r\n1\tone\r\n2\r\n"},
        {"Ctrl+C without titles", false, Qt::ControlModifier, "1\tone\r\n2\r\n"},
        {"Ctrl+Shift+C acts like Ctrl+C", true, Qt::ControlModifier | Qt::ShiftModifier,
         "id\tname\r\n1\tone\r\n2\r\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        grid->clearSelection();
        // The clipboard is preset, so a copy that did nothing would leave "before" and fail the
        // check.
        QApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::keyClick(grid, Qt::Key_A, Qt::ControlModifier);
        // CopyTitle is read when Ctrl+C is pressed, so each case sets it just before the key.
        CurrentConfig.CopyTitle = c.CopyTitle;
        QTest::keyClick(grid, Qt::Key_C, c.Modifiers);
        EXPECT_EQ(QApplication::clipboard()->text(), c.Clipboard);
    }

    // The grid menu's Copy acts on the grid it was opened on.
    CurrentConfig.CopyTitle = false;
    QApplication::clipboard()->setText(QStringLiteral("before"));
    // Focus leaves the grid and comes back, then SelectRow(1) selects the first data row, 1 and
    // "one".
    w.setFocus();
    grid->SelectRow(1);
    grid->setFocus();
    // The menu's Copy copies only that row, without titles because CopyTitle is off.
    w.pmnCopy->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("1\tone\r\n"));
}

TEST(ProgressPanel, FillWidthRoundsHalvesToEven)
{
    struct TCase {
        int Width;
        int Percent;
        int Fill;
    };
    // Worked fills: 98 at 50% is 49 exactly. 5 at 50% is 2.5, which rounds to 2; 7 at 50% is 3.5,
    // which rounds to 4; 3 at 50% is 1.5, which rounds to 2. 101 at 33% is 33.33, which gives 33.
    for (const TCase& c : std::initializer_list<TCase>{
             {100, 0, 0}, {100, 100, 100}, {98, 50, 49}, {5, 50, 2}, {7, 50, 4}, {3, 50, 2}, {101, 33, 33}}) {
        EXPECT_EQ(TProgressPanel::FillWidth(c.Width, IntPercent(c.Percent)), c.Fill)
            << c.Width << " x " << c.Percent;
    }
}

TEST(DbOutcome, ReadFromTheLogLinesOfOneDatabase)
{
    struct TCase {
        const char* Name;
        QStringList Lines;
        bool RunEnded;
        TDBOutcome Outcome;
        QString FirstError;
    };
    const QString begin = QStringLiteral("[S].[D] begin to execute ...");
    // Each case lists one database's log lines from the begin line on. The error text is the
    // indented line after the blank that follows a failed file, or after the begin line when the
    // connection failed.
    const QList<TCase> cases = {
        {"two files", {"", begin, "    a.sql was executed successfully.", "    b.sql was executed successfully."},
         false, TDBOutcome::Succeeded, ""},
        {"rolled back",
         {"", begin, "    a.sql Error occurred and transation rollback.", "", "    Invalid object name 'x'."},
         false, TDBOutcome::RolledBack, "Invalid object name 'x'."},
        {"failed without transaction", {"", begin, "    a.sql Error occurred.", "", "    Boom"}, false,
         TDBOutcome::Failed, "Boom"},
        {"connection failed", {"", begin, "", "    Login failed for user 'x'."}, false, TDBOutcome::Failed,
         "Login failed for user 'x'."},
        {"stopped",
         {"", begin, "    a.sql was executed successfully.", "", "    User has canceled current operation.", "",
          "=====Execution completed but errors occured====="},
         true, TDBOutcome::Stopped, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TDbOutcome o = ParseDbOutcome(c.Lines, c.RunEnded);
        EXPECT_EQ(o.Outcome, c.Outcome);
        EXPECT_EQ(o.FirstError, c.FirstError);
    }
}

} // namespace
