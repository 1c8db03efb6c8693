// The main window's run control: the run status and what it locks, Run and
// Stop, and the handlers of the run's notifications (the part of TfrmMain
// that follows a run; the window's frame, lists and commands are in
// untMain.cpp, the result area in untResultArea.cpp).
#include "untMain.h"

#include "untDmMain.h"
#include "untExecBridge.h"
#include "untExecNotify.h"
#include "untProgressPanel.h"
#include "untPrompt.h"
#include "untResultArea.h"
#include "untThread.h"

#include <QAction>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>

// Status panel 1's text for each run status, and while a run stops.
QString TfrmMain::RunStatusText(TStatusType status)
{
    switch (status) {
    case stReady: return QStringLiteral("Ready");
    case stConstruct: return QStringLiteral("Constructing task list...");
    case stExec: return QStringLiteral("Executing...");
    case stOK: return QStringLiteral("Execution completed successfully");
    case stFail: return QStringLiteral("Execution failed. Please check the detailed log.");
    }
    return {};
}

QString TfrmMain::StoppingText()
{
    return QStringLiteral("Stoping ...");
}

// ---------------------------------------------------------------- status and results

void TfrmMain::SetStatus(TStatusType value)
{
    switch (value) {
    case stReady:
        Results->Clear();
        SetStatusText(RunStatusText(value));
        break;
    case stConstruct:
        lvDatabases->setEnabled(false);
        lvSQLFiles->setEnabled(false);
        for (QAction* action : {actAddDB, actDelDB, actClearDB, actImportDBList, actAddSQLFile, actRemoveSQLFile,
                                actMoveUp, actMoveDown, actRun})
            action->setEnabled(false);
        actStop->setEnabled(true);
        for (QAction* action : {actOptions, actExportCurrentTabResult, actExportCurrentDBResults, actExportAllResults})
            action->setEnabled(false);
        if (!pnlBottom->isVisible()) {
            pnlBottom->show();
            const int total = splBottom->height();
            splBottom->setSizes({qMax(total - 250, 100), 250});
        }
        SetStatusText(RunStatusText(value));
        break;
    case stExec:
        SetStatusText(RunStatusText(value));
        break;
    case stOK:
    case stFail:
        lvDatabases->setEnabled(true);
        lvSQLFiles->setEnabled(true);
        actAddDB->setEnabled(bool(FDialogs.AddDatabases));
        actImportDBList->setEnabled(true);
        actAddSQLFile->setEnabled(true);
        WMUpdateSelActions();
        WMUpdateListActions();
        actRun->setEnabled(true);
        actStop->setEnabled(false);
        actOptions->setEnabled(bool(FDialogs.Options));
        for (QAction* action : {actExportCurrentTabResult, actExportCurrentDBResults, actExportAllResults})
            action->setEnabled(true);
        SetStatusText(RunStatusText(value));
        break;
    }
    FStatus = value;
    RepaintStatusBar();
}

void TfrmMain::SetStatusText(const QString& text)
{
    StatusPanel1->setText(text);
    emit StatusTextChanged(text);
}

void TfrmMain::RepaintStatusBar()
{
    StatusPanel2->Refresh();
    statusBar()->update();
}

void TfrmMain::pmnCopyClick()
{
    Results->CopyClick();
}

// ---------------------------------------------------------------- runs

void TfrmMain::actRunExecute()
{
    // One run at a time: a thread that is still set (between Run and its
    // first status, or finishing) blocks another.
    if (ExecThread)
        return;
    if (lvDatabases->topLevelItemCount() == 0 || lvSQLFiles->topLevelItemCount() == 0)
        return;
    SetStatus(stReady);
    // The thread copies the options now; the result area follows the same.
    Results->Clear(CurrentConfig.MergeResults);
    const QStringList paths = SQLFilePaths();
    const TInstanceAndDBArr databases = dmMain->GetDBList();

    FBridge = std::make_unique<TExecReceiverBridge>(Receiver(), this);
    auto* thread = new TExecThread(FBridge.get(), paths, databases);
    ExecThread = thread;
    thread->SetFreeOnTerminate(true);
    connect(thread, &QThread::finished, this, &TfrmMain::ExecThreadTerminated, Qt::QueuedConnection);
    actRun->setEnabled(false);
    thread->Start();
}

void TfrmMain::actStopExecute()
{
    if (ExecThread) {
        // The first Stop is honoured before the next batch; a second one
        // cancels the batch that is running.
        if (ExecThread->Terminated())
            ExecThread->Cancel();
        else
            ExecThread->Terminate();
    }
    SetStatusText(StoppingText());
}

void TfrmMain::ExecThreadTerminated()
{
    FlushLog();
    ExecThread = nullptr;
    // The bridge outlives every call the thread made: it has finished.
    FBridge.reset();
    if (FStatus == stConstruct || FStatus == stExec || FStatus == stReady) {
        // A run that ended without its final status (a receiver failure)
        // still unlocks the window.
        if (FStatus != stReady)
            SetStatus(stFail);
        else
            actRun->setEnabled(lvDatabases->topLevelItemCount() > 0 && lvSQLFiles->topLevelItemCount() > 0);
    }
    if (FCloseWhenStopped)
        QTimer::singleShot(0, this, &QWidget::close);
}

void TfrmMain::WMExecStart()
{
    FPendingLog.clear();
    Results->StartDatabaseLog();
    mmLog->clear();
}

void TfrmMain::WMExecLogs(const QStringList& lines)
{
    FPendingLog.append(lines);
    Results->AddLogLines(lines);
    if (!FLogTimer->isActive())
        FLogTimer->start();
}

void TfrmMain::FlushLog()
{
    if (FPendingLog.isEmpty())
        return;
    QScrollBar* bar = mmLog->verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum() - 2;
    const int keep = bar->value();
    // One append for the whole batch: a single layout pass. Entries may hold
    // line breaks of their own.
    QString text = FPendingLog.join(QLatin1Char('\n'));
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    FPendingLog.clear();
    mmLog->appendPlainText(text);
    if (atEnd)
        bar->setValue(bar->maximum());
    else
        bar->setValue(keep);
}

void TfrmMain::WMExecMsgs(const QStringList& lines)
{
    Results->AddMsgs(lines);
}

void TfrmMain::WMExecStatus(TStatusType status)
{
    if (status == stOK || status == stFail) {
        FlushLog();
        Results->MarkLastDatabase(status == stFail);
        Results->RunEnded();
    }
    SetStatus(status);
}

void TfrmMain::WMExecPercent(IntPercent percent)
{
    ExecPercent = percent;
    RepaintStatusBar();
}

int TfrmMain::WMExecNewDB(const QString& instanceName, const QString& databaseName)
{
    int result = 1;
    try {
        Results->MarkLastDatabase(false);
        // Copies: the payload is the thread's.
        Results->NewDatabase(QString(instanceName), QString(databaseName));
        result = 0;
    } catch (const std::exception& e) {
        ShowErrorReport(e);
    }
    return result;
}

void TfrmMain::WMExecResult(const TResultSnapshot& snapshot)
{
    Results->AddResult(snapshot);
}

int TfrmMain::WMExecWarn(const QString& fileList)
{
    if (ShowMessage(UseGoNQuestion(fileList), QStringLiteral("Warn"), TMsgIcon::Warning,
                    TMsgButton::Yes | TMsgButton::No)
        == TMsgButton::Yes)
        return 0;
    if (ExecThread)
        ExecThread->Terminate();
    return 1;
}

// ---------------------------------------------------------------- exports

void TfrmMain::actExportCurrentTabResultExecute()
{
    Results->ExportResults(0);
}

void TfrmMain::actExportCurrentDBResultsExecute()
{
    Results->ExportResults(1);
}

void TfrmMain::actExportAllResultsExecute()
{
    Results->ExportResults(2);
}
