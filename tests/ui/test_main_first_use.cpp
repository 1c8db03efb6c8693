// The main window as a first-time user and a screen reader meet it: what
// the status bar says to assistive technology and keeps showing while the
// mouse moves over commands, texts that fit their places in the platform's
// font, the log's wrapping, double-clicks on empty lists, the file dialogs'
// filters. Real widgets on the offscreen platform, a real store.
#include "MainWindowTestSupport.h"
#include "untProgressPanel.h"

#include <QAccessible>
#include <QAction>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolBar>
#include <QTreeWidget>

// Readable QStrings in test failures.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Fixture that adds two helpers to MainWindowTest: one reads what assistive technology is told
// about a widget, and one waits for a file dialog's listing to settle.
class MainWindowFirstUse : public MainWindowTest {
protected:
    // What assistive technology reads from a widget.
    static QString AccessibleText(QWidget* widget, QAccessible::Text kind)
    {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
        // When Qt gives no accessible interface, the placeholder text makes every later comparison
        // fail with a readable value instead of dereferencing null.
        return face ? face->text(kind) : QStringLiteral("<no accessible interface>");
    }

    // The names a file dialog lists in `dir` under its selected filter,
    // sorted, once they are `expected` (the model lists and filters on a
    // thread of its own) or after five seconds.
    static QStringList Listed(QFileDialog& dialog, const QString& dir, const QStringList& expected)
    {
        // The listing is read from the dialog's own QFileSystemModel child, so the callers use the
        // widget-based dialog rather than a native one.
        auto* model = dialog.findChild<QFileSystemModel*>();
        QStringList names;
        PumpUntil(
            [&] {
                // The names are rebuilt on each poll, so rows from an earlier, partial pass never
                // linger; after a timeout the last listing seen is returned, and the caller's
                // comparison then shows it.
                names.clear();
                const QModelIndex root = model->index(dir);
                for (int r = 0; r < model->rowCount(root); ++r)
                    names << model->index(r, 0, root).data().toString();
                // Sorting makes the comparison independent of the order in which the model yields
                // rows.
                names.sort();
                return names == expected;
            },
            5000);
        return names;
    }
};

// Each status panel's accessible Name must follow its visible text, and its Description must stay
// fixed, through every status the window can show.
TEST_F(MainWindowFirstUse, StatusPanelsReadAsTheyShow)
{
    // Two stored databases and one added file give the counts " 2 database(s)" and " 1 SQL
    // file(s)" checked below, leading space included.
    StoreDatabases({"A", "B"});
    TfrmMain& w = Window();
    AddFiles({"a.sql"});
    struct TPanel {
        QLabel* Panel;
        const char* Description;
    };
    const QList<TPanel> panels = {{w.StatusPanel0, "Database count"},
                                  {w.StatusPanel1, "Run status"},
                                  {w.StatusPanel3, "SQL file count"}};
    // check walks all three panels; SCOPED_TRACE tags any failure with the moment, so failures
    // under different statuses can be told apart.
    auto check = [&](const char* moment) {
        SCOPED_TRACE(moment);
        for (const TPanel& p : panels) {
            EXPECT_EQ(AccessibleText(p.Panel, QAccessible::Name), p.Panel->text());
            EXPECT_EQ(AccessibleText(p.Panel, QAccessible::Description), QLatin1String(p.Description));
        }
    };
    check("after the first load");
    EXPECT_EQ(AccessibleText(w.StatusPanel0, QAccessible::Name), QStringLiteral(" 2 database(s)"));
    EXPECT_EQ(AccessibleText(w.StatusPanel3, QAccessible::Name), QStringLiteral(" 1 SQL file(s)"));

    // Each status is paired with the run-status text expected for it; stReady comes last, so the
    // window ends idle.
    const struct {
        TStatusType Status;
        const char* Text;
    } statuses[] = {{stConstruct, "Constructing task list..."},
                    {stExec, "Executing..."},
                    {stOK, "Execution completed successfully"},
                    {stFail, "Execution failed. Please check the detailed log."},
                    {stReady, "Ready"}};
    for (const auto& s : statuses) {
        w.SetStatus(s.Status);
        EXPECT_EQ(AccessibleText(w.StatusPanel1, QAccessible::Name), QLatin1String(s.Text));
        check(s.Text);
    }

    // The progress panel reads as the percentage it paints, and as nothing
    // while it paints nothing.
    w.SetStatus(stConstruct);
    // The window enters stExec through stConstruct before a percentage is sent, as in the other
    // tests here.
    w.SetStatus(stExec);
    // With 60 sent, the panel's accessible name must read "60%", the text it paints.
    w.WMExecPercent(60);
    EXPECT_EQ(AccessibleText(w.StatusPanel2, QAccessible::Name), QStringLiteral("60%"));
    EXPECT_EQ(AccessibleText(w.StatusPanel2, QAccessible::Description), QStringLiteral("Progress"));
    w.SetStatus(stOK);
    // After stOK the progress panel paints nothing, so its accessible name must be empty.
    EXPECT_EQ(AccessibleText(w.StatusPanel2, QAccessible::Name), QString());
}

// Hovering Run or Stop, on the tool bar or in the Execute menu, idle or during a run, must leave
// the status bar showing its panels and no message.
TEST_F(MainWindowFirstUse, HoveringACommandKeepsTheStatusPanels)
{
    StoreDatabases({"A"});
    TfrmMain& w = Window();
    AddFiles({"a.sql"});
    // The menu is found by its exact text, mnemonic ampersand included; no match stops the test at
    // the assertion below.
    QMenu* executeMenu = nullptr;
    for (QAction* a : w.menuBar()->actions())
        if (a->text() == QStringLiteral("&Execute"))
            executeMenu = a->menu();
    ASSERT_NE(executeMenu, nullptr);

    enum TWhere { ToolButton, MenuEntry };
    const struct {
        const char* Name;
        bool DuringRun;
        TWhere Where;
    } cases[] = {{"tool button, idle", false, ToolButton},
                 {"menu entry, idle", false, MenuEntry},
                 {"tool button, during a run", true, ToolButton},
                 {"menu entry, during a run", true, MenuEntry}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Any message left by an earlier case is cleared, so the empty-message check reflects only
        // this hover.
        w.statusBar()->clearMessage();
        if (c.DuringRun) {
            w.SetStatus(stConstruct);
            w.SetStatus(stExec);
        }
        // During a run Stop is the enabled command and when idle Run is; the assertion confirms
        // the hovered action is enabled.
        QAction* command = c.DuringRun ? w.actStop : w.actRun;
        ASSERT_TRUE(command->isEnabled());
        if (c.Where == ToolButton) {
            QWidget* button = w.ToolBar->widgetForAction(command);
            ASSERT_NE(button, nullptr);
            // The mouse first moves to the window's corner, then a synthetic QEnterEvent carries
            // the same point (4,4) in button, window and global coordinates to the button.
            QTest::mouseMove(&w, QPoint(1, 1));
            QEnterEvent enter(QPointF(4, 4), button->mapTo(&w, QPointF(4, 4)), button->mapToGlobal(QPointF(4, 4)));
            QCoreApplication::sendEvent(button, &enter);
        } else {
            // The menu pops up at window point (10,10) and must be exposed before the mouse move
            // reaches it; activeAction then confirms the hover landed on the command.
            executeMenu->popup(w.mapToGlobal(QPoint(10, 10)));
            ASSERT_TRUE(QTest::qWaitForWindowExposed(executeMenu));
            QTest::mouseMove(executeMenu, executeMenu->actionGeometry(command).center());
            EXPECT_EQ(executeMenu->activeAction(), command);
        }
        // Pending events are delivered so any status tip raised by the hover is in place before
        // the message is read.
        QCoreApplication::processEvents();
        EXPECT_EQ(w.statusBar()->currentMessage(), QString());
        for (QWidget* panel : {static_cast<QWidget*>(w.StatusPanel0), static_cast<QWidget*>(w.StatusPanel1),
                               static_cast<QWidget*>(w.StatusPanel2), static_cast<QWidget*>(w.StatusPanel3)})
            EXPECT_TRUE(panel->isVisible());
        EXPECT_EQ(w.StatusPanel1->text(), c.DuringRun ? QStringLiteral("Executing...") : QStringLiteral("Ready"));
        // The hint is still there, as the tool tip.
        EXPECT_EQ(command->toolTip(), c.DuringRun ? QStringLiteral("Stop") : QStringLiteral("Run"));
        // The menu is hidden after every case, tool-button cases too, and a run is ended with
        // stOK, so the next case starts idle with no popup.
        executeMenu->hide();
        if (c.DuringRun)
            w.SetStatus(stOK);
    }
}

// Every status text, the stopping text and five-digit counts must fit their panels in the
// platform's font, with all four panels inside the bar.
TEST_F(MainWindowFirstUse, StatusPanelsAreWideEnoughForTheirTexts)
{
    TfrmMain& w = Window();
    QStatusBar* bar = w.statusBar();
    // The width is checked against both the text advance plus left and right content margins and
    // the glyph bounding rectangle, since either may be larger for a given text.
    auto fits = [](QLabel* panel, const QString& text) {
        SCOPED_TRACE(text.toStdString());
        const QFontMetrics fm = panel->fontMetrics();
        EXPECT_GE(panel->width(), fm.horizontalAdvance(text) + panel->contentsMargins().left()
                                      + panel->contentsMargins().right());
        EXPECT_GE(panel->width(), fm.boundingRect(text).width());
    };
    for (TStatusType status : {stReady, stConstruct, stExec, stOK, stFail}) {
        w.SetStatus(status);
        // Pending events let the layout resize the panel for the new text before its width is
        // read.
        QCoreApplication::processEvents();
        fits(w.StatusPanel1, w.StatusPanel1->text());
        // As wide as the label itself asks for with that text.
        EXPECT_GE(w.StatusPanel1->width(), w.StatusPanel1->sizeHint().width()) << w.StatusPanel1->text().toStdString();
    }
    // Stop is enabled by hand so it can be triggered with no run going; the expected text is the
    // window's own, character for character.
    w.actStop->setEnabled(true);
    w.actStop->trigger();
    EXPECT_EQ(w.StatusPanel1->text(), QStringLiteral("Stoping ..."));
    fits(w.StatusPanel1, w.StatusPanel1->text());
    // The counts, up to five digits.
    fits(w.StatusPanel0, QStringLiteral(" 99999 database(s)"));
    fits(w.StatusPanel3, QStringLiteral(" 99999 SQL file(s)"));
    // All four panels side by side inside the status bar.
    EXPECT_LE(w.StatusPanel3->geometry().right(), bar->width());
    // The run-status panel's right edge must lie left of the progress panel's left edge: side by
    // side, in order, not overlapping.
    EXPECT_LT(w.StatusPanel1->geometry().right(), w.StatusPanel2->geometry().left());
}

// A long sentence and a 400-character run with no spaces must both wrap inside the log, leaving no
// horizontal scrolling.
TEST_F(MainWindowFirstUse, TheLogWrapsLongLines)
{
    TfrmMain& w = Window();
    const QString sentence =
        QStringLiteral("    Msg 8152: String or binary data would be truncated in table 'Sales.dbo.Customers', "
                       "column 'Name'. Truncated value: 'a customer name that is a good deal longer than the column "
                       "allows and longer than the pane is wide'.");
    // The test expects even this line to span several lines, so the log must break inside a word
    // when it finds no space.
    const QString unbroken = QStringLiteral("    ") + QString(400, QLatin1Char('x'));
    w.WMExecStart();
    w.WMExecLogs({sentence, unbroken});
    // The log text may take up to five seconds to appear; the assertion stops the test if it never
    // does.
    ASSERT_TRUE(PumpUntil([&] { return !w.mmLog->toPlainText().isEmpty(); }, 5000));
    QCoreApplication::processEvents();
    // The sentence must be wider than the viewport, or the wrapping checks below would pass
    // without any wrapping.
    ASSERT_GT(w.mmLog->fontMetrics().horizontalAdvance(sentence), w.mmLog->viewport()->width());
    EXPECT_FALSE(w.mmLog->horizontalScrollBar()->isVisible());
    EXPECT_EQ(w.mmLog->horizontalScrollBar()->maximum(), 0);
    EXPECT_TRUE(w.mmLog->verticalScrollBar()->isVisible());
    int blocks = 0;
    // Every block is walked: exactly two, one per logged line, each laid out over more than one
    // line.
    for (QTextBlock block = w.mmLog->document()->firstBlock(); block.isValid(); block = block.next(), ++blocks) {
        SCOPED_TRACE(blocks);
        ASSERT_NE(block.layout(), nullptr);
        EXPECT_GT(block.layout()->lineCount(), 1);
    }
    EXPECT_EQ(blocks, 2);
}

// A left double-click below a list's last row opens that list's add command, but not with the
// right button, not during a run, and also on an empty list.
TEST_F(MainWindowFirstUse, DoubleClickOnTheEmptyPartOfAListAddsToIt)
{
    StoreDatabases({"A"});
    TfrmMain& w = Window();
    AddFiles({"a.sql"});
    // The dialog count is taken after AddFiles, so only dialogs opened by the double-clicks below
    // are counted.
    const int filesDialogs = FPrompt.DialogCaptions.size();
    // emptyPart picks a point 10 pixels right of the last row's left edge and 5 above the
    // viewport's bottom, and checks that it lies below that row and hits no item.
    auto emptyPart = [](QTreeWidget* list) {
        const QRect last = list->visualItemRect(list->topLevelItem(list->topLevelItemCount() - 1));
        const QPoint below(last.left() + 10, list->viewport()->height() - 5);
        EXPECT_GT(below.y(), last.bottom());
        EXPECT_EQ(list->itemAt(below), nullptr);
        return below;
    };

    QTest::mouseDClick(w.lvDatabases->viewport(), Qt::LeftButton, {}, emptyPart(w.lvDatabases));
    EXPECT_EQ(FAddDatabasesShown, 1);
    QTest::mouseDClick(w.lvSQLFiles->viewport(), Qt::LeftButton, {}, emptyPart(w.lvSQLFiles));
    ASSERT_EQ(FPrompt.DialogCaptions.size(), filesDialogs + 1);
    EXPECT_EQ(FPrompt.DialogCaptions.last(), QStringLiteral("Select SQL Files"));

    // A right-button double-click is no command.
    QTest::mouseDClick(w.lvDatabases->viewport(), Qt::RightButton, {}, emptyPart(w.lvDatabases));
    EXPECT_EQ(FAddDatabasesShown, 1);

    // During a run the lists take no double-click.
    w.SetStatus(stConstruct);
    // Under stConstruct the window is in a run, so neither list may open its command.
    QTest::mouseDClick(w.lvDatabases->viewport(), Qt::LeftButton, {}, emptyPart(w.lvDatabases));
    QTest::mouseDClick(w.lvSQLFiles->viewport(), Qt::LeftButton, {}, emptyPart(w.lvSQLFiles));
    EXPECT_EQ(FAddDatabasesShown, 1);
    EXPECT_EQ(FPrompt.DialogCaptions.size(), filesDialogs + 1);
    w.SetStatus(stOK);

    // An empty database list, as a new user first sees it.
    w.actClearDB->trigger();
    ASSERT_EQ(w.lvDatabases->topLevelItemCount(), 0);
    // With no rows, (20,20) hits nothing; emptyPart cannot be used here, since it needs a last
    // row.
    QTest::mouseDClick(w.lvDatabases->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(FAddDatabasesShown, 2);
}

// The filter strings recorded from the import and export list dialogs must give an All Files
// choice that also lists a file with no extension.
TEST_F(MainWindowFirstUse, AllFilesInTheListDialogsShowsFilesWithoutAnExtension)
{
    StoreDatabases({"A"});
    TfrmMain& w = Window();
    // A Yes answer is queued for a prompt the import command may raise before its file dialog.
    FPrompt.Answers.enqueue(TMsgButton::Yes);
    w.actImportDBList->trigger();  // the dialog is cancelled
    w.actExportDBList->trigger();
    // The two commands must have recorded one filter string each.
    ASSERT_EQ(FPrompt.DialogFilters.size(), 2);

    const QString dir = FTemp.filePath(QStringLiteral("lists"));
    ASSERT_TRUE(QDir().mkpath(dir));
    // One file of each kind: no extension, .xml, .dat and .txt, each holding "x".
    for (const char* name : {"servers", "list.xml", "list.dat", "notes.txt"})
        WriteAll(dir + QLatin1Char('/') + QLatin1String(name), "x");
    for (const QString& filter : FPrompt.DialogFilters) {
        SCOPED_TRACE(filter.toStdString());
        // Each recorded filter string goes into a fresh widget-based dialog, so its listing can be
        // read from the model.
        QFileDialog dialog(nullptr, QStringLiteral("list"), dir, filter);
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        const QStringList filters = dialog.nameFilters();
        ASSERT_EQ(filters.size(), 3);
        EXPECT_TRUE(filters[0].startsWith(QStringLiteral("XML Files")));
        EXPECT_TRUE(filters[2].startsWith(QStringLiteral("All Files")));
        dialog.show();
        // expected[f] belongs to filters[f]: the first filter shows list.xml only, the second
        // list.dat only, and All Files every file, servers included.
        const QList<QStringList> expected = {
            {"list.xml"}, {"list.dat"}, {"list.dat", "list.xml", "notes.txt", "servers"}};
        for (int f = 0; f < 3; ++f) {
            dialog.selectNameFilter(filters[f]);
            EXPECT_EQ(Listed(dialog, dir, expected[f]), expected[f]) << filters[f].toStdString();
        }
        dialog.hide();
    }
}

// The instance and database columns must be at least as wide as Qt's size hint for the first row's
// entries, and typical names must fit the pane together.
TEST_F(MainWindowFirstUse, InstanceColumnsShowInstanceNamesWhole)
{
    const struct {
        QString Instance;
        bool FitsThePane;  // a typical name: both columns show without scrolling sideways
    } cases[] = {{QStringLiteral("127.0.0.1,12345"), true},
                 {QStringLiteral("SQLPROD01\\SALES"), true},
                 {QStringLiteral("db-reporting-02.corp.example.com\\REPORTS"), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Instance.toStdString());
        // The store is cleared and the window rebuilt, so each case sees only its own two
        // databases.
        FDm->ClearDBList();
        StoreDatabases({QStringLiteral("Archive"), QStringLiteral("Sales")}, c.Instance);
        FWindow.reset();
        TfrmMain& w = Window();
        w.SetStatus(stConstruct);
        // WMExecNewDB is expected to return 0 inside a run, after which both lists must hold at
        // least one row.
        ASSERT_EQ(w.WMExecNewDB(c.Instance, QStringLiteral("Archive")), 0);
        w.SetStatus(stOK);
        QCoreApplication::processEvents();
        for (QTreeWidget* list : {w.lvDatabases, w.lvResults}) {
            SCOPED_TRACE(list->objectName().toStdString());
            ASSERT_GE(list->topLevelItemCount(), 1);
            const QModelIndex name = list->model()->index(0, 0);
            const QModelIndex database = list->model()->index(0, 1);
            ASSERT_EQ(name.data().toString(), c.Instance);
            // Qt's own measure of what each entry needs.
            EXPECT_GE(list->columnWidth(0), list->sizeHintForIndex(name).width());
            EXPECT_GE(list->columnWidth(1), list->sizeHintForIndex(database).width());
            // The third, long instance name may need sideways scrolling, so only the size-hint
            // checks apply to it.
            if (c.FitsThePane) {
                EXPECT_LE(list->columnWidth(0) + list->columnWidth(1), list->viewport()->width());
                EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
            }
        }
    }

    // Script names of a usual length show whole beside Sequence and Path.
    FWindow.reset();
    TfrmMain& w = Window();
    AddFiles({QStringLiteral("01-add-loyalty.sql"), QStringLiteral("02-report.sql")});
    QCoreApplication::processEvents();
    for (int r = 0; r < 2; ++r) {
        const QModelIndex file = w.lvSQLFiles->model()->index(r, 0);
        // The row number is streamed with a failure, so the entry that does not fit is named.
        EXPECT_GE(w.lvSQLFiles->columnWidth(0), w.lvSQLFiles->sizeHintForIndex(file).width()) << r;
    }
}

} // namespace
