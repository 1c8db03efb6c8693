/*
 * Fills the bottom result panel during a run: one list entry and one hidden result page for each
 * database, stacked in a single grid cell, plus a merged page and its "All databases" entry when
 * merging. NewDatabase starts a database; AddMsgs, AddResult and AddLogLines feed only the latest
 * page, and MarkLastDatabase turns that database's log lines into its outcome icon. Selecting an
 * entry shows the page whose Tag matches the entry's key. Clear hides everything and frees it
 * gradually, and ExportResults gathers sources and writes workbooks on a worker behind a progress
 * dialog.
 */
#include "untResultArea.h"

#include "untDbOutcome.h"
#include "untExcelUtils.h"
#include "untExportProgress.h"
#include "untIcons.h"
#include "untListViews.h"
#include "untMergedPage.h"
#include "untPrompt.h"
#include "untResultPageControl.h"
#include "untResultStringGrid.h"
#include "untThread.h"

#include <QAction>
#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QSplitter>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Frees result pages a slice at a time, one slice per pass of the event
// loop, earliest first: Qt takes a page apart in about a tenth of a
// millisecond, so freeing the pages of a run over thousands of databases in
// one go would hold the window for a noticeable time when the next run
// starts. The pages are hidden already; one still waiting when its parent
// goes is freed with the parent.
void FreeInSlices(std::vector<QPointer<QWidget>> latestFirst, QObject* context)
{
    // Example: 60 pages are freed as 25, 25 and 10 over three passes of the event loop.
    constexpr std::size_t slice = 25;
    for (std::size_t i = 0; i < slice && !latestFirst.empty(); ++i) {
        // A page already deleted with its parent leaves a null QPointer, and deleting null does
        // nothing.
        delete latestFirst.back().data();
        latestFirst.pop_back();
    }
    if (!latestFirst.empty())
        QTimer::singleShot(0, context, [pages = std::move(latestFirst), context] { FreeInSlices(pages, context); });
}

bool IsFailure(TDBOutcome outcome)
{
    // Both a plain failure and a rolled-back one count as failures for the merged page.
    return outcome == TDBOutcome::Failed || outcome == TDBOutcome::RolledBack;
}

} // namespace

QString TResultArea::AllDatabasesText()
{
    return QStringLiteral("All databases");
}

TResultArea::TResultArea(const TActions& actions, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("pnlBottom"));
    // Exports start in the documents folder; SelectDestDir may change it.
    SaveDestDir = GetDocumentsPath();
    auto* bottomLayout = new QVBoxLayout(this);
    bottomLayout->setContentsMargins(0, 0, 0, 0);
    bottomLayout->setSpacing(0);
    pnlBottomTitle = MakeTitleBar(QStringLiteral("Execution Result"), this);
    bottomLayout->addWidget(pnlBottomTitle);
    auto* resultSplit = new QSplitter(Qt::Horizontal, this);
    resultSplit->setObjectName(QStringLiteral("Splitter4"));
    resultSplit->setChildrenCollapsible(false);
    lvResults = MakeListView(resultSplit, {QStringLiteral("Instance"), QStringLiteral("Database")}, false,
                             QStringLiteral("Results"));
    lvResults->setObjectName(QStringLiteral("lvResults"));
    // The list keeps at least 198 pixels, or more if the instance column needs it.
    const int resultsWidth = qMax(198, SetUpInstanceColumn(lvResults));
    pnlBottomClient = new QWidget(resultSplit);
    pnlBottomClient->setObjectName(QStringLiteral("pnlBottomClient"));
    pnlBottomClient->setAccessibleName(QStringLiteral("Execution Result"));
    auto* clientLayout = new QGridLayout(pnlBottomClient);
    clientLayout->setContentsMargins(0, 0, 0, 0);
    lblNoResult = new QLabel(QStringLiteral("No result or no result set is chose"), pnlBottomClient);
    lblNoResult->setAlignment(Qt::AlignCenter);
    clientLayout->addWidget(lblNoResult, 0, 0);
    resultSplit->addWidget(lvResults);
    resultSplit->addWidget(pnlBottomClient);
    // The page area takes the extra width when the splitter grows.
    resultSplit->setStretchFactor(1, 1);
    resultSplit->setSizes({resultsWidth, 900});
    bottomLayout->addWidget(resultSplit);

    // One context menu is shared by every result page and the merged page through FGridMenu.
    pmGrid = new QMenu(this);
    pmGrid->addAction(actions.Copy);
    pmGrid->addActions({actions.ExportCurrentTab, actions.ExportCurrentDB, actions.ExportAll});

    connect(lvResults, &QTreeWidget::itemSelectionChanged, this, &TResultArea::lvResultsSelectItem);
}

TResultArea::~TResultArea()
{
    // The pages are held by unique_ptrs and are also children of pnlBottomClient. Deleting them
    // here removes them from their parent before QWidget's destructor deletes the remaining
    // children.
    PageControls.clear();
}

void TResultArea::Clear(bool merge)
{
    // Keys start again from the beginning for the new run.
    TagIndex = 1;
    lvResults->clear();
    FMergedItem = nullptr;
    std::vector<QPointer<QWidget>> pages;
    // Ownership moves from the unique_ptrs into QPointers, latest page first, and each page is
    // hidden at once; FreeInSlices frees the vector from its end, so the merged page appended last
    // goes first.
    for (auto it = PageControls.rbegin(); it != PageControls.rend(); ++it) {
        (*it)->hide();
        pages.emplace_back(it->release());
    }
    PageControls.clear();
    if (FMergedPage) {
        FMergedPage->hide();
        pages.emplace_back(FMergedPage);
        FMergedPage = nullptr;
    }
    FreeInSlices(std::move(pages), this);
    // The merge setting applies to the databases added from now on.
    FMerge = merge;
    FDBLog.clear();
    lblNoResult->show();
}

void TResultArea::NewDatabase(const QString& instanceName, const QString& databaseName)
{
    // FDBLog holds the log lines of the current database only, so it starts empty for each new
    // one.
    FDBLog.clear();
    auto* item = new QTreeWidgetItem(QStringList{instanceName, databaseName});
    // The same key goes on the list item and on the page's Tag; lvResultsSelectItem matches them.
    const qint32 key = NextTagIndex();
    item->setData(0, Qt::UserRole, key);
    item->setIcon(0, AppIcon(QStringLiteral("media-playback-start")));
    const int count = lvResults->topLevelItemCount();
    // The instance column is refitted only when the instance differs from the previous entry's.
    if (count == 0 || lvResults->topLevelItem(count - 1)->text(0) != instanceName)
        FitInstanceColumn(lvResults, instanceName);
    lvResults->addTopLevelItem(item);

    auto page = std::make_unique<TResultPageControl>(pnlBottomClient, pnlBottomClient);
    // Every page shares cell (0, 0) with the "no result" label; at most one of them is visible.
    static_cast<QGridLayout*>(pnlBottomClient->layout())->addWidget(page.get(), 0, 0);
    page->hide();
    page->Tag = key;
    page->FInstanceName = instanceName;
    page->FDBName = databaseName;
    page->FGridMenu = pmGrid;
    PageControls.push_back(std::move(page));
    if (FMerge) {
        // The merged page is created the first time a database is added in merge mode and then
        // reused for the run.
        if (!FMergedPage) {
            FMergedPage = new TMergedPage(pnlBottomClient);
            static_cast<QGridLayout*>(pnlBottomClient->layout())->addWidget(FMergedPage, 0, 0);
            FMergedPage->hide();
            FMergedPage->FGridMenu = pmGrid;
        }
        FMergedPage->NewDatabase(instanceName, databaseName);
    }
    // The first database is selected automatically, which shows its page through
    // lvResultsSelectItem.
    if (lvResults->topLevelItemCount() == 1)
        lvResults->setCurrentItem(item);
}

void TResultArea::AddMsgs(const QStringList& lines)
{
    // Messages that arrive before any database are dropped.
    if (TResultPageControl* page = LastPageControl())
        page->AddMsgs(lines);
}

void TResultArea::AddResult(const TResultSnapshot& snapshot)
{
    TResultPageControl* page = LastPageControl();
    if (!page)
        return;
    page->AddResult(snapshot);
    // The "All databases" entry is added the first time the merged page accepts a result, and
    // never twice.
    if (FMergedPage && FMergedPage->AddResult(snapshot) && !FMergedItem)
        AddMergedEntry();
}

void TResultArea::AddMergedEntry()
{
    // First in the list; the entry selected stays selected.
    FMergedItem = new QTreeWidgetItem(QStringList{AllDatabasesText(), QString()});
    FMergedItem->setData(0, Qt::UserRole, MergedKey);
    FMergedItem->setIcon(0, AppIcon(QStringLiteral("view-list-details")));
    FMergedItem->setToolTip(0, QStringLiteral("The result sets of all databases, merged by their columns"));
    FMergedItem->setFirstColumnSpanned(true);
    // Signals are blocked so that inserting the entry and restoring the current item do not re-run
    // lvResultsSelectItem.
    const QSignalBlocker quiet(lvResults);
    QTreeWidgetItem* current = lvResults->currentItem();
    lvResults->insertTopLevelItem(0, FMergedItem);
    if (current)
        lvResults->setCurrentItem(current);
}

void TResultArea::AddLogLines(const QStringList& lines)
{
    // Log lines that arrive before any database are dropped.
    if (!PageControls.empty())
        FDBLog.append(lines);
}

void TResultArea::MarkLastDatabase(bool runEnded)
{
    // The database the run has left (or ended with): its outcome from the
    // log lines it wrote.
    QTreeWidgetItem* item = lvResults->topLevelItem(lvResults->topLevelItemCount() - 1);
    if (PageControls.empty() || !item || item == FMergedItem)
        return;
    const TDbOutcome parsed = ParseDbOutcome(FDBLog, runEnded);
    const TDBOutcome outcome = parsed.Outcome;
    const QString& firstError = parsed.FirstError;
    QString icon, tip;
    switch (outcome) {
    case TDBOutcome::Running: icon = QStringLiteral("media-playback-start"); tip = QStringLiteral("Running"); break;
    case TDBOutcome::Succeeded: icon = QStringLiteral("dialog-ok-apply"); tip = QStringLiteral("Succeeded"); break;
    case TDBOutcome::RolledBack:
        icon = QStringLiteral("dialog-warning");
        tip = QStringLiteral("Failed and rolled back");
        break;
    case TDBOutcome::Failed: icon = QStringLiteral("dialog-error"); tip = QStringLiteral("Failed"); break;
    case TDBOutcome::Stopped: icon = QStringLiteral("process-stop"); tip = QStringLiteral("Stopped"); break;
    }
    if (!firstError.isEmpty())
        tip += QStringLiteral(": ") + firstError;
    // The previous outcome is kept in column 1's user data. MarkFailed is called only on a change
    // into failure: Running to Failed calls it, Failed to RolledBack does not.
    const QVariant before = item->data(1, Qt::UserRole);
    const bool failedBefore = before.isValid() && IsFailure(TDBOutcome(before.toInt()));
    if (FMergedPage && IsFailure(outcome) && !failedBefore)
        FMergedPage->MarkFailed();
    item->setIcon(0, AppIcon(icon));
    item->setToolTip(0, tip);
    item->setToolTip(1, tip);
    item->setData(1, Qt::UserRole, int(outcome));
}

void TResultArea::RunEnded()
{
    // The merged page is refreshed once more when the run ends.
    if (FMergedPage)
        FMergedPage->Refresh();
}

TResultPageControl* TResultArea::LastPageControl() const
{
    return PageControls.empty() ? nullptr : PageControls.back().get();
}

TResultPageControl* TResultArea::VisiblePageControl() const
{
    // Visibility is judged relative to pnlBottomClient, so it holds even while the area itself is
    // hidden.
    for (auto it = PageControls.rbegin(); it != PageControls.rend(); ++it)
        if ((*it)->isVisibleTo(pnlBottomClient))
            return it->get();
    return nullptr;
}

bool TResultArea::MergedPageShown() const
{
    return FMergedPage && FMergedPage->isVisibleTo(pnlBottomClient);
}

void TResultArea::lvResultsSelectItem()
{
    QTreeWidgetItem* item = lvResults->currentItem();
    if (!item)
        return;
    const bool merged = item == FMergedItem;
    const qint32 key = item->data(0, Qt::UserRole).toInt();
    for (auto it = PageControls.rbegin(); it != PageControls.rend(); ++it)
        (*it)->setVisible(!merged && (*it)->Tag == key);
    if (FMergedPage) {
        // The merged page is refreshed before it is shown.
        if (merged)
            FMergedPage->Refresh();
        FMergedPage->setVisible(merged);
    }
    if (merged)
        pnlBottomTitle->setText(QStringLiteral("Execution Result   [ ") + AllDatabasesText() + QStringLiteral(" ]"));
    else
        pnlBottomTitle->setText(QStringLiteral("Execution Result   [ Instance:") + item->text(0)
                                + QStringLiteral("   Database:") + item->text(1) + QStringLiteral(" ]"));
    // The "no result" label shows only when neither a database page nor the merged page is
    // visible.
    lblNoResult->setVisible(VisiblePageControl() == nullptr && !MergedPageShown());
}

TResultStringGrid* TResultArea::GridOfContext() const
{
    // The grid under the open context menu comes first, then the focused widget or its nearest
    // grid ancestor.
    if (TResultStringGrid* grid = TResultStringGrid::MenuGrid(pmGrid))
        return grid;
    for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget())
        if (auto* grid = dynamic_cast<TResultStringGrid*>(w))
            return grid;
    return nullptr;
}

void TResultArea::CopyClick()
{
    if (TResultStringGrid* grid = GridOfContext())
        grid->CopySelection(CurrentConfig.CopyTitle);
}

// ---------------------------------------------------------------- exports

void TResultArea::ExportResults(int kind)
{
    // Kind 2 exports every page and every merged table. Otherwise the export comes from what is
    // shown: kind 0 takes its current tab, and any other value takes the whole database or all
    // merged tables.
    const auto info = [](const QString& text) {
        ShowMessage(text, QStringLiteral("Information"), TMsgIcon::Information);
    };
    const auto hasResults = [](const TVariantArr& data) {
        // A result is present when the first element is valid and not null.
        return !data.isEmpty() && data.first().isValid() && !data.first().isNull();
    };
    const TFolderChooser chooseFolder = [this](const QString& caption, const QString& start) {
        return Prompt().GetExistingDirectory(window(), caption, start);
    };
    // What to export: one source per database (all of them, or the page
    // shown), or the tab selected on the page shown; and merged tables.
    QList<TExportSource> sources;
    QList<const TMergedTable*> merged;
    int tabIndex = -1;
    if (kind == 2) {
        // For kind 2, only an empty run stops the export early; pages without results are kept as
        // sources, and their rows are skipped in the count.
        if (PageControls.empty()) {
            info(QStringLiteral("There are no database results."));
            return;
        }
        if (!SelectDestDir(SaveDestDir, Prompt(), chooseFolder))
            return;
        for (const auto& page : PageControls)
            sources.append({page->FInstanceName, page->FDBName, page->GetCurrentDBDataArr()});
        if (FMergedPage)
            for (int i = 0; i < FMergedPage->TableCount(); ++i)
                merged.append(&FMergedPage->Merged().Table(i));
    } else if (MergedPageShown()) {
        // The merged tables are refreshed before they are gathered, so the export has the latest
        // rows.
        FMergedPage->Refresh();
        if (kind == 0) {
            if (const TMergedTable* table = FMergedPage->CurrentTable())
                merged.append(table);
        } else {
            for (int i = 0; i < FMergedPage->TableCount(); ++i)
                merged.append(&FMergedPage->Merged().Table(i));
        }
        if (merged.isEmpty()) {
            info(kind == 0 ? QStringLiteral("Current tab is message tab or has no results.")
                           : QStringLiteral("Current database has no results."));
            return;
        }
        if (!SelectDestDir(SaveDestDir, Prompt(), chooseFolder))
            return;
    } else {
        TResultPageControl* page = VisiblePageControl();
        if (!page) {
            info(QStringLiteral("There are no database results."));
            return;
        }
        const TVariantArr data = kind == 0 ? page->GetCurrentTabDataArr() : page->GetCurrentDBDataArr();
        if (!hasResults(data)) {
            info(kind == 0 ? QStringLiteral("Current tab is message tab or has no results.")
                           : QStringLiteral("Current database has no results."));
            return;
        }
        if (!SelectDestDir(SaveDestDir, Prompt(), chooseFolder))
            return;
        sources.append({page->FInstanceName, page->FDBName, data});
        if (kind == 0)
            tabIndex = page->GetCurrentTabIndex();
    }

    // The workbooks are written on a worker behind a progress dialog that
    // can cancel; message boxes the export asks for show here, on the GUI
    // thread. Errors reach the standard error box.
    TGuiThreadMessageBox messages(Prompt());
    // The worker gets its own copy of the destination folder.
    const QString destDir = SaveDestDir;
    bool ok = true;
    try {
        ok = RunWithProgress(window(), QStringLiteral("Exporting results..."), [&](const TExportProgress& progress) {
            if (tabIndex >= 0) {
                const TExportSource& s = sources.first();
                return ExportToExcel(ExportFileName(destDir, s.DBName), s.InstanceName, s.DBName, s.Data, tabIndex,
                                     messages, progress);
            }
            // The total counts database rows and merged rows together, so one progress bar spans
            // both phases.
            qint64 databaseRows = 0;
            for (const TExportSource& s : sources)
                if (hasResults(s.Data))
                    for (const QVariant& v : s.Data)
                        databaseRows += v.value<TResultSnapshot>().RowCount();
            qint64 mergedRows = 0;
            for (const TMergedTable* table : merged)
                mergedRows += table->RowCount();
            const qint64 total = databaseRows + mergedRows;
            bool done = ExportDatabases(sources, destDir, messages, [&](qint64 rows, qint64) {
                // Without a progress callback the export keeps going; otherwise the callback's
                // result decides whether it goes on.
                return !progress || progress(rows, total);
            });
            // Merged tables are written only after every database workbook has been written.
            if (done && !merged.isEmpty())
                done = ExportMergedToExcel(ExportFileName(destDir, QStringLiteral("Merged")), merged, messages,
                                           [&](qint64 rows, qint64) {
                                               // Merged rows are counted on top of the database
                                               // rows. Example: with 300 database rows and 100
                                               // merged rows, merged row 50 reports 350 of 400.
                                               return !progress || progress(databaseRows + rows, total);
                                           });
            return done;
        });
    } catch (const UserCancelException&) {
        // Cancelled in the progress dialog: the partial workbook is gone and
        // the user knows why.
        return;
    }
    // A false result gets the error box instead of the success message.
    if (ok)
        info(QStringLiteral("Export successfully completed."));
    else
        ShowMessage(QStringLiteral("Some error occured when exporting."), QStringLiteral("Error"), TMsgIcon::Error);
}
