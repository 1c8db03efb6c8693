/*
 * Builds and runs the main window: a database list, an execution log and a script-file list above
 * a result area, with menus, a toolbar, popups and a four-panel status bar that all share one set
 * of actions. Every action runs its handler through RunGuarded, so an exception from a handler
 * ends in the error box and does not escape to the event loop. The database list mirrors the store
 * held by dmMain: each change goes to the store first, and LoadDBList then rebuilds the list.
 * Script files live only in their list widget, and SQLFilePaths reads them back as folder plus
 * name. A run reports back through TWindowReceiver, which forwards each notification to the
 * matching WM handler. Closing or destroying the window during a run cancels the thread and never
 * waits for it.
 */
#include "untMain.h"

#include "untDBListFile.h"

#include "untDbOutcome.h"
#include "untDmMain.h"
#include "untExecBridge.h"
#include "untIcons.h"
#include "untListViews.h"
#include "untProgressPanel.h"
#include "untPrompt.h"
#include "untResultArea.h"
#include "untResultPageControl.h"
#include "untResultStringGrid.h"
#include "untShell.h"
#include "untThread.h"

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Lays out a list whose updates are off, scroll bars included, so that
// turning its updates on paints it once. The scroll area shows or hides a
// scroll bar in a queued call, and each stretched column that the scroll bar
// narrows would ask for a repaint of its own on a zero timer: both happen
// here, with the header's signals held back (the one paint that follows
// covers every column).
void LayOutUnpainted(QTreeWidget* list)
{
    // The blocker lasts to the end of the function, so it covers both passes below.
    const QSignalBlocker columns(list->header());
    list->doItemsLayout();
    // Event type 0 delivers every kind of event posted to this list. A second pass delivers events
    // that were posted while the first pass was being handled, such as those that follow a scroll
    // bar appearing.
    for (int pass = 0; pass < 2; ++pass)
        QCoreApplication::sendPostedEvents(list, 0);
}

// A status panel at least `width` pixels wide and as wide as the longest of
// `texts` in its font. Its accessible name is the text it shows (a QLabel
// without a name of its own reads as its text, and announces each change);
// `description` says what the panel is.
QLabel* MakeStatusPanel(const QString& text, int width, const QStringList& texts, const QString& description,
                        QWidget* parent)
{
    auto* panel = new QLabel(text, parent);
    panel->setFrameShape(QFrame::NoFrame);
    panel->setAccessibleDescription(description);
    const QFontMetrics fm = panel->fontMetrics();
    const QMargins margins = panel->contentsMargins();
    // For each text, both the advance and the ink box are taken, because slanted or overhanging
    // glyphs can reach past the advance.
    int needed = 0;
    for (const QString& t : texts)
        needed = qMax(needed, qMax(fm.horizontalAdvance(t), fm.boundingRect(t).width()));
    // A blank's room on either side keeps it clear of the next panel.
    needed += margins.left() + margins.right() + 2 * panel->margin() + 2 * fm.horizontalAdvance(QLatin1Char(' '));
    // Example: a longest text 150 px wide, with no margins and two 4 px blanks, needs 158; that is
    // below the 180 asked for, so the panel is 180 wide.
    panel->setFixedWidth(qMax(width, needed));
    return panel;
}

} // namespace

// Hands each notification to the window's handler of that message.
class TfrmMain::TWindowReceiver final : public TExecReceiver {
public:
    // W is not owned; the window owns this receiver through FReceiver.
    explicit TWindowReceiver(TfrmMain* window) : W(window) {}
    void ExecStart() override { W->WMExecStart(); }
    void ExecLogs(const QStringList& lines) override { W->WMExecLogs(lines); }
    void ExecMsgs(const QStringList& lines) override { W->WMExecMsgs(lines); }
    void ExecStatus(TStatusType status) override { W->WMExecStatus(status); }
    void ExecPercent(IntPercent percent) override { W->WMExecPercent(percent); }
    // The int the window returns is the answer handed back to whoever sent the notification.
    int ExecNewDB(const QString& instanceName, const QString& databaseName) override
    {
        return W->WMExecNewDB(instanceName, databaseName);
    }
    void ExecResult(const TResultSnapshot& snapshot) override { W->WMExecResult(snapshot); }
    int ExecWarn(const QString& fileList) override { return W->WMExecWarn(fileList); }

private:
    TfrmMain* W;
};

// The receiver stays owned by the window, and the pointer is valid only as long as the window is.
TExecReceiver* TfrmMain::Receiver() const
{
    return FReceiver.get();
}

TfrmMain::TfrmMain(QWidget* parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Orvexa"));
    setWindowIcon(ApplicationIcon());
    setMinimumSize(640, 400);
    resize(1112, 586);
    FReceiver = std::make_unique<TWindowReceiver>(this);

    // The order matters: the result area built in CreateLayout takes pmnCopy and the export
    // actions from CreateActions, and CreateMenus hooks its popups onto the lists that
    // CreateLayout creates.
    CreateActions();
    CreateLayout();
    CreateMenus();
    CreateStatusBar();

    // A single-shot timer: each start calls FlushLog once, 30 ms later.
    FLogTimer = new QTimer(this);
    FLogTimer->setSingleShot(true);
    FLogTimer->setInterval(30);
    connect(FLogTimer, &QTimer::timeout, this, &TfrmMain::FlushLog);

    // Start-up's word on the store's key (no keyring answered) heads the log.
    if (dmMain && !dmMain->StoreNotice().isEmpty())
        mmLog->appendPlainText(dmMain->StoreNotice());

    // Key preview: the window sees keys before the focused control.
    qApp->installEventFilter(this);
}

TfrmMain::~TfrmMain()
{
    // The filter is removed first, so no key or double-click reaches a window that is being torn
    // down.
    qApp->removeEventFilter(this);
    // Detach cuts the bridge off from the window before the thread is told to cancel.
    if (FBridge)
        FBridge->Detach();
    // A run still going (the window is freed without being closed, as in a
    // test) gets its batch cancelled and no longer reaches this window: the
    // detached bridge answers its remaining notifications by itself, so it
    // lives until the thread, which frees itself when it ends, is gone.
    if (ExecThread) {
        ExecThread->Cancel();
        // The lambda takes over ownership of the bridge and deletes it when the thread object is
        // destroyed.
        QObject::connect(ExecThread, &QObject::destroyed, [bridge = FBridge.release()] { delete bridge; });
    }
    // The page controls are dropped while the result area that shows them still exists.
    Results->PageControls.clear();
}

void TfrmMain::SetDialogs(TDialogs dialogs)
{
    FDialogs = std::move(dialogs);
    // A dialog with no callable is hidden and disabled. Add Databases and Options are also
    // disabled while a run is being built or executing (stConstruct, stExec); About is enabled
    // whenever it is supplied.
    actAddDB->setVisible(bool(FDialogs.AddDatabases));
    actAddDB->setEnabled(bool(FDialogs.AddDatabases) && FStatus != stConstruct && FStatus != stExec);
    actOptions->setVisible(bool(FDialogs.Options));
    actOptions->setEnabled(bool(FDialogs.Options) && FStatus != stConstruct && FStatus != stExec);
    actAbout->setVisible(bool(FDialogs.About));
    actAbout->setEnabled(bool(FDialogs.About));
}

// ---------------------------------------------------------------- building

QAction* TfrmMain::MakeAction(const QString& caption, const QString& category, const QString& icon,
                              void (TfrmMain::*handler)(), bool enabled)
{
    auto* action = new QAction(AppIcon(icon), caption, this);
    QString hint = caption;
    // The hint drops the mnemonic marker, so "&Run" becomes "Run".
    hint.remove(QLatin1Char('&'));
    // The hint shows as the tool tip only: a status tip would hide the
    // status bar's panels while the mouse rests on a command.
    action->setToolTip(hint);
    action->setProperty("category", category);
    action->setEnabled(enabled);
    // A disabled action never triggers, whatever invokes it.
    connect(action, &QAction::triggered, this, [this, handler] { RunGuarded([this, handler] { (this->*handler)(); }); });
    // The action is added to the window as well, so its shortcut works anywhere in the window and
    // not only through a menu or the toolbar.
    addAction(action);
    return action;
}

void TfrmMain::CreateActions()
{
    const QString db = QStringLiteral("Databases"), sql = QStringLiteral("SQL"), exec = QStringLiteral("Execute"),
                  results = QStringLiteral("Results"), help = QStringLiteral("Help");
    // Commands that need a selection or a non-empty list start disabled; WMUpdateListActions and
    // WMUpdateSelActions enable them as the lists change.
    actAddDB = MakeAction(QStringLiteral("&Add Databases..."), db, QStringLiteral("list-add"),
                          &TfrmMain::actAddDBExecute, true);
    actDelDB = MakeAction(QStringLiteral("&Delete Databases"), db, QStringLiteral("list-remove"),
                          &TfrmMain::actDelDBExecute, false);
    actImportDBList = MakeAction(QStringLiteral("&Import Database List..."), db, QStringLiteral("document-import"),
                                 &TfrmMain::actImportDBListExecute, true);
    actExportDBList = MakeAction(QStringLiteral("&Export Database List..."), db, QStringLiteral("document-export"),
                                 &TfrmMain::actExportDBListExecute, false);
    actClearDB = MakeAction(QStringLiteral("&Clear Database List"), db, QStringLiteral("edit-clear-list"),
                            &TfrmMain::actClearDBExecute, false);
    actAddSQLFile = MakeAction(QStringLiteral("&Add SQL Files..."), sql, QStringLiteral("document-open"),
                               &TfrmMain::actAddSQLFileExecute, true);
    actEditSQLFile = MakeAction(QStringLiteral("&Edit SQL File"), sql, QStringLiteral("document-edit"),
                                &TfrmMain::actEditSQLFileExecute, false);
    actRemoveSQLFile = MakeAction(QStringLiteral("Remove SQL Files"), sql, QStringLiteral("edit-delete"),
                                  &TfrmMain::actRemoveSQLFileExecute, false);
    actMoveUp = MakeAction(QStringLiteral("&Move Up"), sql, QStringLiteral("go-up"), &TfrmMain::actMoveUpExecute, false);
    actMoveDown = MakeAction(QStringLiteral("M&ove Down"), sql, QStringLiteral("go-down"),
                             &TfrmMain::actMoveDownExecute, false);
    actRun = MakeAction(QStringLiteral("&Run"), exec, QStringLiteral("media-playback-start"), &TfrmMain::actRunExecute,
                        false);
    actStop = MakeAction(QStringLiteral("&Stop"), exec, QStringLiteral("media-playback-stop"),
                         &TfrmMain::actStopExecute, false);
    actOptions = MakeAction(QStringLiteral("&Options..."), exec, QStringLiteral("configure"),
                            &TfrmMain::actOptionsExecute, true);
    actExportCurrentTabResult = MakeAction(QStringLiteral("&Export Current Result"), results,
                                           QStringLiteral("document-export-table"),
                                           &TfrmMain::actExportCurrentTabResultExecute, true);
    actExportCurrentDBResults = MakeAction(QStringLiteral("E&xport All Results of Current Database"), results,
                                           QStringLiteral("document-save-as"),
                                           &TfrmMain::actExportCurrentDBResultsExecute, true);
    actExportAllResults = MakeAction(QStringLiteral("Ex&port All Results"), results,
                                     QStringLiteral("document-save-all"), &TfrmMain::actExportAllResultsExecute, true);
    actHelp = MakeAction(QStringLiteral("&Help"), help, QStringLiteral("help-contents"), &TfrmMain::actHelpExecute,
                         true);
    actAbout = MakeAction(QStringLiteral("&About..."), help, QStringLiteral("help-about"), &TfrmMain::actAboutExecute,
                          true);
    actHelp->setShortcut(QKeySequence::HelpContents);
    actRun->setShortcut(QKeySequence(Qt::Key_F5));
    actRun->setShortcutContext(Qt::WindowShortcut);

    // Copy is made here but not added to the window; it is handed to the result area in
    // CreateLayout.
    pmnCopy = new QAction(AppIcon(QStringLiteral("edit-copy")), QStringLiteral("Copy"), this);
    connect(pmnCopy, &QAction::triggered, this, [this] { RunGuarded([this] { pmnCopyClick(); }); });

    // The dialogs are offered once they are supplied (SetDialogs).
    for (QAction* action : {actAddDB, actOptions, actAbout}) {
        action->setVisible(false);
        action->setEnabled(false);
    }
}

void TfrmMain::CreateMenus()
{
    QMenuBar* bar = menuBar();
    QMenu* menu = bar->addMenu(QStringLiteral("&Databases"));
    menu->addActions({actAddDB, actDelDB, actImportDBList, actExportDBList, actClearDB});
    menu = bar->addMenu(QStringLiteral("&SQL"));
    menu->addActions({actAddSQLFile, actEditSQLFile, actRemoveSQLFile, actMoveUp, actMoveDown});
    menu = bar->addMenu(QStringLiteral("&Execute"));
    menu->addActions({actRun, actStop, actOptions});
    menu = bar->addMenu(QStringLiteral("&Results"));
    menu->addActions({actExportCurrentTabResult, actExportCurrentDBResults, actExportAllResults});
    menu = bar->addMenu(QStringLiteral("&Help"));
    menu->addActions({actHelp, actAbout});

    ToolBar = addToolBar(QStringLiteral("ToolBar"));
    ToolBar->setObjectName(QStringLiteral("ToolBar"));
    ToolBar->setMovable(false);
    ToolBar->setFloatable(false);
    ToolBar->setIconSize(QSize(32, 32));
    ToolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    ToolBar->setContextMenuPolicy(Qt::PreventContextMenu);
    // gap adds a blank 8 px wide instead of a separator line.
    auto gap = [this] {
        auto* space = new QWidget(ToolBar);
        space->setFixedWidth(8);
        ToolBar->addWidget(space);
    };
    ToolBar->addActions({actAddDB, actDelDB, actImportDBList, actExportDBList, actClearDB});
    ToolBar->addSeparator();
    ToolBar->addActions({actRun, actStop, actOptions});
    ToolBar->addSeparator();
    ToolBar->addActions({actAddSQLFile, actRemoveSQLFile, actMoveUp, actMoveDown});
    gap();
    ToolBar->addActions({actExportCurrentTabResult, actExportCurrentDBResults, actExportAllResults});
    ToolBar->addSeparator();
    ToolBar->addActions({actHelp, actAbout});
    gap();

    pmDBPopup = new QMenu(this);
    pmDBPopup->addAction(actAddDB);
    // The popup's own "Delete Databases": enabled by the selection each time
    // the popup opens, running the same command.
    pmnDelDB = new QAction(actDelDB->icon(), actDelDB->text(), pmDBPopup);
    connect(pmnDelDB, &QAction::triggered, actDelDB, &QAction::trigger);
    pmDBPopup->addAction(pmnDelDB);
    pmDBPopup->addSeparator();
    pmDBPopup->addActions({actImportDBList, actExportDBList});
    pmDBPopup->addSeparator();
    pmDBPopup->addAction(actClearDB);

    pmSQLPopup = new QMenu(this);
    pmSQLPopup->addActions({actAddSQLFile, actRemoveSQLFile, actMoveUp, actMoveDown, actEditSQLFile});

    for (QMenu* popup : {pmDBPopup, pmSQLPopup})
        connect(popup, &QMenu::aboutToShow, this,
                [this] { pmnDelDB->setEnabled(actDelDB->isEnabled() || !lvDatabases->selectedItems().isEmpty()); });

    lvDatabases->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(lvDatabases, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { pmDBPopup->popup(lvDatabases->viewport()->mapToGlobal(pos)); });
    lvSQLFiles->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(lvSQLFiles, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { pmSQLPopup->popup(lvSQLFiles->viewport()->mapToGlobal(pos)); });
}

void TfrmMain::CreateLayout()
{
    auto* central = new QWidget(this);
    auto* centralLayout = new QVBoxLayout(central);
    centralLayout->setContentsMargins(0, 0, 0, 0);
    setCentralWidget(central);

    // The vertical splitter puts the work area above the result area; neither pane can be
    // collapsed to nothing.
    splBottom = new QSplitter(Qt::Vertical, central);
    splBottom->setObjectName(QStringLiteral("splBottom"));
    splBottom->setHandleWidth(3);
    splBottom->setChildrenCollapsible(false);
    centralLayout->addWidget(splBottom);

    // Work area: databases | log | script files.
    auto* work = new QSplitter(Qt::Horizontal, splBottom);
    work->setObjectName(QStringLiteral("pnlMain"));
    work->setChildrenCollapsible(false);
    pnlMain = work;

    lvDatabases = MakeListView(work, {QStringLiteral("Instance"), QStringLiteral("Database")}, true,
                               QStringLiteral("Databases"));
    lvDatabases->setObjectName(QStringLiteral("lvDatabases"));
    // The left pane starts at 200 px or at the width SetUpInstanceColumn reports, whichever is
    // larger, so both columns show at first.
    const int leftWidth = qMax(200, SetUpInstanceColumn(lvDatabases));
    // The minimum is smaller than the starting width, so the splitter can still narrow the pane.
    lvDatabases->setMinimumWidth(120);

    auto* center = new QWidget(work);
    center->setObjectName(QStringLiteral("pnCenter"));
    auto* centerLayout = new QVBoxLayout(center);
    centerLayout->setContentsMargins(0, 0, 0, 0);
    centerLayout->setSpacing(0);
    pnlTitle = MakeTitleBar(QStringLiteral("Execution Log"), center);
    mmLog = new QPlainTextEdit(center);
    mmLog->setObjectName(QStringLiteral("mmLog"));
    mmLog->setReadOnly(true);
    // Long lines (server errors, paths) wrap at the pane's edge, within
    // words when a word is wider than the pane.
    mmLog->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    mmLog->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // With the scroll bar always shown, the text width stays the same, so lines do not rewrap when
    // the log first grows past the pane.
    mmLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mmLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mmLog->setAccessibleName(QStringLiteral("Execution Log"));
    // The log is read-only, so an undo stack would only grow with each appended line.
    mmLog->setUndoRedoEnabled(false);
    mmLog->setTabChangesFocus(true);
    mmLog->setPlaceholderText(QStringLiteral(
        "Add databases (Databases > Add Databases...) and SQL files (SQL > Add SQL Files...), then press Run."));
    centerLayout->addWidget(pnlTitle);
    centerLayout->addWidget(mmLog);

    lvSQLFiles = MakeListView(work, {QStringLiteral("SQL File"), QStringLiteral("Sequence"), QStringLiteral("Path")},
                              true, QStringLiteral("SQL Files"));
    lvSQLFiles->setObjectName(QStringLiteral("lvSQLFiles"));
    // Here the name column stretches instead of the last one, so Sequence and Path keep the widths
    // set below.
    lvSQLFiles->header()->setStretchLastSection(false);
    lvSQLFiles->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    lvSQLFiles->header()->setSectionResizeMode(1, QHeaderView::Interactive);
    lvSQLFiles->header()->setSectionResizeMode(2, QHeaderView::Interactive);
    // Wide enough for the titles in the platform's font.
    const QFontMetrics titles(lvSQLFiles->header()->font());
    // Example: a "Sequence" title 50 px wide gives 66, which beats the 38 px floor.
    lvSQLFiles->setColumnWidth(1, qMax(38, titles.horizontalAdvance(QStringLiteral("Sequence")) + 16));
    lvSQLFiles->setColumnWidth(2, qMax(50, titles.horizontalAdvance(QStringLiteral("Path")) + 16));
    lvSQLFiles->setMinimumWidth(120);
    // The pane starts wide enough to show a script name of a usual length
    // beside the other two columns.
    const int usualName = EntryWidth(lvSQLFiles, QStringLiteral("01-create-tables.sql"));
    const int rightWidth =
        qMax(225, ListWidthFor(lvSQLFiles, usualName + lvSQLFiles->columnWidth(1) + lvSQLFiles->columnWidth(2)));

    work->addWidget(lvDatabases);
    work->addWidget(center);
    work->addWidget(lvSQLFiles);
    work->setStretchFactor(0, 0);
    work->setStretchFactor(1, 1);
    work->setStretchFactor(2, 0);
    // The log gets what is left of the 1112 px starting width: with 250 on the left and 260 on the
    // right it starts at 602.
    work->setSizes({leftWidth, 1112 - leftWidth - rightWidth, rightWidth});

    // Result area, hidden until the first run.
    Results = new TResultArea({pmnCopy, actExportCurrentTabResult, actExportCurrentDBResults, actExportAllResults},
                              splBottom);
    // These fields are aliases of widgets that the result area owns.
    pnlBottom = Results;
    lvResults = Results->lvResults;
    pnlBottomTitle = Results->pnlBottomTitle;
    pnlBottomClient = Results->pnlBottomClient;
    lblNoResult = Results->lblNoResult;
    pmGrid = Results->pmGrid;
    splBottom->addWidget(work);
    splBottom->addWidget(pnlBottom);
    // Only the work area takes extra height when the window grows.
    splBottom->setStretchFactor(0, 1);
    splBottom->setStretchFactor(1, 0);
    pnlBottom->hide();

    connect(lvDatabases, &QTreeWidget::itemSelectionChanged, this, &TfrmMain::WMUpdateSelActions);
    connect(lvSQLFiles, &QTreeWidget::itemSelectionChanged, this, &TfrmMain::WMUpdateSelActions);
    // A double-click on a database entry opens Add Databases; one on a script entry opens that
    // file.
    connect(lvDatabases, &QTreeWidget::itemDoubleClicked, this, [this] { actAddDB->trigger(); });
    connect(lvSQLFiles, &QTreeWidget::itemDoubleClicked, this, [this] { actEditSQLFile->trigger(); });
}

void TfrmMain::CreateStatusBar()
{
    QStatusBar* bar = statusBar();
    bar->setObjectName(QStringLiteral("StatusBar"));
    bar->setSizeGripEnabled(true);
    // Each panel is wide enough for its longest text in the platform's font
    // (counts up to five digits).
    StatusPanel0 = MakeStatusPanel(QStringLiteral("0 database(s)"), 180, {QStringLiteral(" 99999 database(s)")},
                                   QStringLiteral("Database count"), bar);
    // The run-status panel is sized for every text it can show: the stopping text and the text of
    // each status.
    QStringList statusTexts{StoppingText()};
    for (TStatusType status : {stReady, stConstruct, stExec, stOK, stFail})
        statusTexts.append(RunStatusText(status));
    StatusPanel1 = MakeStatusPanel(RunStatusText(stReady), 280, statusTexts, QStringLiteral("Run status"), bar);
    StatusPanel2 = new TProgressPanel(bar);
    StatusPanel2->setFixedWidth(100);
    StatusPanel3 = MakeStatusPanel(QStringLiteral("0 SQL file(s)"), 180, {QStringLiteral(" 99999 SQL file(s)")},
                                   QStringLiteral("SQL file count"), bar);
    // The progress panel pulls its state through this callback: it shows as running only while
    // FStatus is stExec, together with ExecPercent.
    StatusPanel2->SetSource([this] { return std::pair<bool, IntPercent>(FStatus == stExec, ExecPercent); });
    // These are normal status-bar widgets, which a temporary status message can cover.
    bar->addWidget(StatusPanel0);
    bar->addWidget(StatusPanel1);
    bar->addWidget(StatusPanel2);
    bar->addWidget(StatusPanel3);
}

// ---------------------------------------------------------------- showing and closing

void TfrmMain::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // Only the first show maximises the window and loads the list; later shows, such as after a
    // minimise, just pass through.
    if (!FFirstShow)
        return;
    FFirstShow = false;
    setWindowState(windowState() | Qt::WindowMaximized);
    // Without a window manager (a bare X server, a kiosk session) nothing
    // maximises the window: it then takes the screen's free area itself.
    // (Qt reports the state as asked for, so the size tells.)
    QTimer::singleShot(300, this, [this] {
        if (!screen() || isFullScreen())
            return;
        const QRect available = screen()->availableGeometry();
        // Example: on a free area 1920 px wide, a frame narrower than 1728 px counts as not
        // maximised.
        if (frameGeometry().width() < available.width() * 9 / 10) {
            setWindowState(windowState() & ~Qt::WindowMaximized);
            setGeometry(available);
        }
    });
    // The status becomes ready only once the window is shown. A failure loading the list goes to
    // the error box and does not stop the show.
    FStatus = stReady;
    RunGuarded([this] { LoadDBList(); });
    WMUpdateListActions();
}

QString TfrmMain::CloseDuringRunText()
{
    return QStringLiteral("A run is in progress. Stop it and close?");
}

void TfrmMain::closeEvent(QCloseEvent* event)
{
    if (ExecThread) {
        // Never wait for the thread here: it may be blocked in a
        // notification that needs this thread. Ask it to stop (its running
        // batch cancelled and its file rolled back), keep the event loop
        // going, and close once it has ended.
        if (!FCloseWhenStopped
            && ShowMessage(CloseDuringRunText(), QStringLiteral("Hint"), TMsgIcon::Question,
                           TMsgButton::Yes | TMsgButton::No)
                   != TMsgButton::Yes) {
            // Answering No leaves the run going and the window open.
            event->ignore();
            return;
        }
        // The flag makes a repeated close skip the question and just cancel again.
        FCloseWhenStopped = true;
        // ShowMessage runs its own event loop, during which the run may end and ExecThread go
        // away, so it is tested again.
        if (ExecThread)
            ExecThread->Cancel();
        SetStatusText(StoppingText());
        event->ignore();
        return;
    }
    try {
        Results->PageControls.clear();
        // Without SaveList, the stored database list is wiped on a normal close, so the next start
        // begins with an empty list.
        if (!CurrentConfig.SaveList && dmMain && dmMain->IsStoreOpen())
            dmMain->ClearDBList();
    } catch (...) {
        // Errors while closing are discarded.
    }
    QMainWindow::closeEvent(event);
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonDblClick
        && (watched == lvDatabases->viewport() || watched == lvSQLFiles->viewport())) {
        // A double-click below the entries (on an empty list, the whole
        // list) adds to the list; one on an entry is the list's own.
        auto* mouse = static_cast<QMouseEvent*>(event);
        auto* list = watched == lvDatabases->viewport() ? lvDatabases : lvSQLFiles;
        if (mouse->button() == Qt::LeftButton && !list->itemAt(mouse->position().toPoint()))
            (list == lvDatabases ? actAddDB : actAddSQLFile)->trigger();
        // The event is passed on, so the list still handles it as well.
        return QMainWindow::eventFilter(watched, event);
    }
    // The filter sees events for every object in the application. Only key presses while this
    // window is active and aimed at its own widgets go further, so dialogs keep their keys.
    if (event->type() != QEvent::KeyPress || !isActiveWindow())
        return QMainWindow::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != this)
        return QMainWindow::eventFilter(watched, event);
    // Delete of the main block or of the keypad (Num Lock off).
    if (key->key() == Qt::Key_Delete && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        // Keypad Delete with Num Lock off carries KeypadModifier, which the mask drops;
        // Shift+Delete and Ctrl+Delete are left alone.
        if (widget == lvDatabases)
            actDelDB->trigger();
        else if (widget == lvSQLFiles)
            actRemoveSQLFile->trigger();
        // Delete is passed on after the command, so the list's own handling of it still runs.
        return QMainWindow::eventFilter(watched, event);
    }
    // The menu key or Shift+F10 opens the list's popup, and returning true stops the key here.
    if (key->key() == Qt::Key_Menu || (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier)) {
        QTreeWidget* list = widget == lvDatabases ? lvDatabases : widget == lvSQLFiles ? lvSQLFiles : nullptr;
        if (list) {
            QTreeWidgetItem* current = list->currentItem();
            // With no current entry, the popup opens near the top-left corner. The item rectangle
            // is in viewport coordinates, which matches the mapping below.
            QPoint at = current ? list->visualItemRect(current).center() : QPoint(8, 8);
            (list == lvDatabases ? pmDBPopup : pmSQLPopup)->popup(list->viewport()->mapToGlobal(at));
            return true;
        }
    }
    // Ctrl+A and Ctrl+C on a result grid (only Ctrl is looked at): the grid's
    // own select-all and copy, with titles as the options say. The grid's
    // built-in copy of the current cell must not run after it.
    if ((key->modifiers() & Qt::ControlModifier) && (key->key() == Qt::Key_A || key->key() == Qt::Key_C)) {
        TResultStringGrid* grid = nullptr;
        // The focus may be on a child of the grid, so the parents are walked up until the window
        // is reached.
        for (QWidget* w = widget; w && w != this; w = w->parentWidget())
            if ((grid = dynamic_cast<TResultStringGrid*>(w)))
                break;
        if (grid) {
            if (key->key() == Qt::Key_A)
                grid->SelectAll();
            else
                grid->CopySelection(CurrentConfig.CopyTitle);
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void TfrmMain::RunGuarded(const std::function<void()>& step)
{
    // What a handler raises is shown in the standard error box and ends it.
    try {
        // Only std::exception is caught; anything else still propagates.
        step();
    } catch (const std::exception& e) {
        ShowErrorReport(e);
    }
}

// ---------------------------------------------------------------- lists

void TfrmMain::LoadDBList()
{
    // This throws when there is no store; its callers run it under RunGuarded.
    if (!dmMain)
        throw EOrvexaError(QStringLiteral("The local store is not available."));
    const TInstanceAndDBArr list = dmMain->GetDBList();
    // Updates are off and signals blocked, so clear() neither repaints nor sends a selection
    // change for each item it drops.
    lvDatabases->setUpdatesEnabled(false);
    const QSignalBlocker blocker(lvDatabases);
    lvDatabases->clear();
    QList<QTreeWidgetItem*> items;
    items.reserve(list.size());
    const QIcon icon = AppIcon(QStringLiteral("server-database"));
    // The widest instance name, measured once per instance (the store lists
    // an instance's databases together).
    const QFontMetrics fm = lvDatabases->fontMetrics();
    QString widest;
    int widestAdvance = 0;
    // previous points into list, which outlives the loop, so each name is compared in place
    // without a copy.
    const QString* previous = nullptr;
    for (const TInstanceAndDBInfo& info : list) {
        auto* item = new QTreeWidgetItem(QStringList{info.InstanceName, info.DatabaseName});
        item->setIcon(0, icon);
        items.append(item);
        // Only a change of instance name is measured. Example: for the names A, A, B, A is
        // measured once, then B, and a later A would be measured again.
        if (!previous || *previous != info.InstanceName) {
            if (const int advance = fm.horizontalAdvance(info.InstanceName); advance > widestAdvance) {
                widest = info.InstanceName;
                widestAdvance = advance;
            }
        }
        previous = &info.InstanceName;
    }
    // The column gets its final width before the items go in, so the single layout below already
    // uses it.
    lvDatabases->setColumnWidth(0, qMax(InstanceColumnFloor(lvDatabases), EntryWidth(lvDatabases, widest)));
    lvDatabases->addTopLevelItems(items);
    LayOutUnpainted(lvDatabases);
    lvDatabases->setUpdatesEnabled(true);
    StatusPanel0->setText(QStringLiteral(" %1 database(s)").arg(list.size()));
    // Clearing dropped the selection while signals were blocked, so the selection-driven actions
    // are updated by hand.
    WMUpdateSelActions();
}

void TfrmMain::RenumberSQLFiles()
{
    // Sequence numbers start at 1 and follow list order; this runs after every removal or move.
    for (int i = 0; i < lvSQLFiles->topLevelItemCount(); ++i)
        lvSQLFiles->topLevelItem(i)->setText(1, QString::number(i + 1));
}

void TfrmMain::SetSQLFileCountText()
{
    StatusPanel3->setText(QStringLiteral(" %1 SQL file(s)").arg(lvSQLFiles->topLevelItemCount()));
}

void TfrmMain::WMUpdateListActions()
{
    const bool hasDB = lvDatabases->topLevelItemCount() > 0;
    actClearDB->setEnabled(hasDB);
    actExportDBList->setEnabled(hasDB);
    actRun->setEnabled(hasDB && lvSQLFiles->topLevelItemCount() > 0);
}

void TfrmMain::WMUpdateSelActions()
{
    const bool fileSelected = !lvSQLFiles->selectedItems().isEmpty();
    actMoveUp->setEnabled(fileSelected);
    actMoveDown->setEnabled(fileSelected);
    actEditSQLFile->setEnabled(fileSelected);
    actRemoveSQLFile->setEnabled(fileSelected);
    actDelDB->setEnabled(!lvDatabases->selectedItems().isEmpty());
}

QStringList TfrmMain::SQLFilePaths() const
{
    QStringList paths;
    for (int i = 0; i < lvSQLFiles->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = lvSQLFiles->topLevelItem(i);
        // The folder column always ends with a separator (AddSQLFiles sees to that), so
        // "/data/sql/" + "a.sql" gives the full path.
        paths.append(item->text(2) + item->text(0));
    }
    return paths;
}

void TfrmMain::AddSQLFiles(const QStringList& paths)
{
    lvSQLFiles->setUpdatesEnabled(false);
    QList<QTreeWidgetItem*> items;
    items.reserve(paths.size());
    const QIcon icon = AppIcon(QStringLiteral("text-x-sql"));
    // New entries carry on the numbering: with three files already listed, the first new one gets
    // 4.
    int sequence = lvSQLFiles->topLevelItemCount();
    for (const QString& path : paths) {
        const QString native = QDir::toNativeSeparators(path);
        const QFileInfo info(native);
        // A root folder already ends with a separator; every other folder gets one added.
        QString folder = QDir::toNativeSeparators(info.path());
        if (!folder.endsWith(QDir::separator()))
            folder += QDir::separator();
        auto* item = new QTreeWidgetItem(QStringList{info.fileName(), QString::number(++sequence), folder});
        item->setIcon(0, icon);
        // The tooltip shows the whole folder when the Path column is too narrow to show it.
        item->setToolTip(2, folder);
        items.append(item);
    }
    lvSQLFiles->addTopLevelItems(items);
    LayOutUnpainted(lvSQLFiles);
    lvSQLFiles->setUpdatesEnabled(true);
    SetSQLFileCountText();
    WMUpdateListActions();
}

void TfrmMain::actAddDBExecute()
{
    if (!FDialogs.AddDatabases)
        return;
    // A true return from the dialog means the store changed; only then is the list reloaded.
    if (FDialogs.AddDatabases()) {
        LoadDBList();
        WMUpdateListActions();
    }
}

void TfrmMain::actDelDBExecute()
{
    const QList<QTreeWidgetItem*> selected = lvDatabases->selectedItems();
    if (selected.isEmpty())
        return;
    TInstanceAndDBArr list;
    // Each selected row, in list order, becomes an instance and database pair taken from its two
    // texts.
    for (int i = 0; i < lvDatabases->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = lvDatabases->topLevelItem(i);
        if (!item->isSelected())
            continue;
        TInstanceAndDBInfo info;
        info.InstanceName = item->text(0);
        info.DatabaseName = item->text(1);
        list.push_back(info);
    }
    dmMain->DeleteDBList(list);
    LoadDBList();
    WMUpdateListActions();
}

void TfrmMain::actClearDBExecute()
{
    dmMain->ClearDBList();
    LoadDBList();
    WMUpdateListActions();
}

void TfrmMain::actImportDBListExecute()
{
    if (ShowMessage(QStringLiteral("Importing databse list will cause the existing list to be lost. Continue?"),
                    QStringLiteral("Hint"), TMsgIcon::Question, TMsgButton::Yes | TMsgButton::No)
        != TMsgButton::Yes)
        return;
    const QString file = Prompt().GetOpenFileName(
        this, QStringLiteral("Import database list"), QString(),
        QtFileFilter(QStringLiteral("XML Files(*.xml)|*.xml|Data Files(*.dat)|*.dat|All Files(*.*)|*")));
    if (file.isEmpty())
        return;
    // An import that fails has already said why and kept the lists; the
    // window shows the store as it is either way.
    dmMain->ImportDBList(file);
    LoadDBList();
    WMUpdateListActions();
}

void TfrmMain::actExportDBListExecute()
{
    // With an empty list, the user gets a hint and no file is written.
    if (lvDatabases->topLevelItemCount() == 0) {
        ShowMessage(QStringLiteral("List of database is empty."), QStringLiteral("Hint"), TMsgIcon::Information);
        return;
    }
    const QString file = Prompt().GetSaveFileName(
        this, QStringLiteral("Export database list"), QString(),
        QtFileFilter(QStringLiteral("XML Files(*.xml)|*.xml|Data Files(*.dat)|*.dat|All Files(*.*)|*")),
        QStringLiteral("dat"));
    if (file.isEmpty())
        return;
    dmMain->ExportDBList(file);
    // An empty note means there is nothing to add about the file just written.
    if (const QString note = DBListExportNote(file); !note.isEmpty())
        ShowMessage(note, QStringLiteral("Hint"), TMsgIcon::Information);
}

void TfrmMain::actAddSQLFileExecute()
{
    const QStringList files =
        Prompt().GetOpenFileNames(this, QStringLiteral("Select SQL Files"), QString(),
                                  QtFileFilter(QStringLiteral("SQL Files(*.sql)|*.sql|TEXT Files(*.txt)|*.txt")));
    if (files.isEmpty())
        return;
    AddSQLFiles(files);
}

void TfrmMain::actEditSQLFileExecute()
{
    // Only the first selected file, in list order, is opened.
    for (int i = 0; i < lvSQLFiles->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = lvSQLFiles->topLevelItem(i);
        if (item->isSelected()) {
            ShellOpenFile(item->text(2) + item->text(0));
            return;
        }
    }
}

void TfrmMain::actRemoveSQLFileExecute()
{
    lvSQLFiles->setUpdatesEnabled(false);
    if (!lvSQLFiles->selectedItems().isEmpty()) {
        // Working from the end keeps the indexes of the entries still to be checked valid as
        // entries are taken out.
        for (int i = lvSQLFiles->topLevelItemCount() - 1; i >= 0; --i)
            if (lvSQLFiles->topLevelItem(i)->isSelected())
                delete lvSQLFiles->takeTopLevelItem(i);
        RenumberSQLFiles();
        SetSQLFileCountText();
    }
    lvSQLFiles->setUpdatesEnabled(true);
    WMUpdateListActions();
}

void TfrmMain::MoveSQLFile(int step)
{
    // Only the first selected entry moves. Example: with four entries, the second and third
    // selected and a step of -1, the second goes to the top and the third stays where it is.
    int first = -1;
    for (int i = 0; i < lvSQLFiles->topLevelItemCount(); ++i)
        if (lvSQLFiles->topLevelItem(i)->isSelected()) {
            first = i;
            break;
        }
    const int target = first + step;
    // Nothing happens with no selection, or when the entry is already at the top (moving up) or
    // the bottom (moving down).
    if (first < 0 || target < 0 || target >= lvSQLFiles->topLevelItemCount())
        return;
    lvSQLFiles->setUpdatesEnabled(false);
    // The entry changes places with its neighbour; selections stay as they were.
    QTreeWidgetItem* item = lvSQLFiles->takeTopLevelItem(first);
    lvSQLFiles->insertTopLevelItem(target, item);
    // Taking the item out dropped its selection, so it is selected again; NoUpdate makes it
    // current without changing the other selections.
    item->setSelected(true);
    lvSQLFiles->setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
    RenumberSQLFiles();
    lvSQLFiles->setUpdatesEnabled(true);
    WMUpdateListActions();
}

void TfrmMain::actMoveUpExecute()
{
    MoveSQLFile(-1);
}

void TfrmMain::actMoveDownExecute()
{
    MoveSQLFile(1);
}

void TfrmMain::actOptionsExecute()
{
    if (FDialogs.Options)
        FDialogs.Options();
}

void TfrmMain::actAboutExecute()
{
    if (FDialogs.About)
        FDialogs.About();
}

void TfrmMain::actHelpExecute()
{
    // The help page installed beside the program (or its share folder).
    const QString dir = QCoreApplication::applicationDirPath();
    // The candidates are tried in order: beside the program, two share folders one level up, then
    // the working folder. If none exists, nothing happens.
    for (const QString& candidate :
         {dir + QStringLiteral("/Orvexa.html"), dir + QStringLiteral("/../share/doc/orvexa/Orvexa.html"),
          dir + QStringLiteral("/../share/orvexa/Orvexa.html"), QDir::currentPath() + QStringLiteral("/Orvexa.html")}) {
        if (QFileInfo::exists(candidate)) {
            ShellOpenFile(QFileInfo(candidate).absoluteFilePath());
            return;
        }
    }
}

