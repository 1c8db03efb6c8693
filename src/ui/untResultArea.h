// The main window's result area (pnlBottom): the title bar, the result list
// lvResults with one entry per database of the last run, the result pages
// (one TResultPageControl per database, one shown at a time), the page of
// "All databases" when the run merges its result sets (untMergedPage.h), the
// grid menu, and the three exports.
//
// The window owns the area and its commands: it creates the QActions (Copy
// and the three exports) and hands them over to make the grid menu and to
// be enabled by the run's status; the run's notifications reach the area
// through the window's handlers (NewDatabase, AddMsgs, AddResult,
// AddLogLines, MarkLastDatabase).
//
// GUI thread only.
#pragma once

#include "untCommon.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QTreeWidget;
class QTreeWidgetItem;
class TMergedPage;
class TResultPageControl;
class TResultSnapshot;
class TResultStringGrid;

class TResultArea : public QWidget {
public:
    // The commands of the grid menu, built by the window.
    struct TActions {
        QAction* Copy;
        QAction* ExportCurrentTab;
        QAction* ExportCurrentDB;
        QAction* ExportAll;
    };
    TResultArea(const TActions& actions, QWidget* parent);
    ~TResultArea() override;

    // ---- Controls
    QLabel* pnlBottomTitle = nullptr;
    QTreeWidget* lvResults = nullptr;
    QWidget* pnlBottomClient = nullptr;
    QLabel* lblNoResult = nullptr;  // pnlBottomClient's own caption
    QMenu* pmGrid = nullptr;

    // ---- State
    qint32 TagIndex = 0;
    // The result pages of the last run, in the order the run reached them.
    std::vector<std::unique_ptr<TResultPageControl>> PageControls;
    QString SaveDestDir;

    // The caption of the merged entry, and its key (pages count from 1).
    static QString AllDatabasesText();
    static constexpr qint32 MergedKey = 0;

    // ---- Runs
    // Removes every entry and page of the last run (freed a slice at a
    // time); with merge, this run's result sets are merged as well.
    void Clear(bool merge = false);
    // Adds a database's entry and page; the first entry is selected.
    void NewDatabase(const QString& instanceName, const QString& databaseName);
    void AddMsgs(const QStringList& lines);
    void AddResult(const TResultSnapshot& snapshot);
    // Log lines of the run: those since the current database began decide
    // its outcome.
    void AddLogLines(const QStringList& lines);
    void StartDatabaseLog() { FDBLog.clear(); }
    // Sets the icon and tool tip of the last database's entry from its log
    // lines (runEnded: the run ended with it); counts a failure on the
    // merged page.
    void MarkLastDatabase(bool runEnded);
    // The run ended: the merged grids show every row.
    void RunEnded();

    TResultPageControl* LastPageControl() const;
    qint32 NextTagIndex() { return TagIndex++; }
    TResultPageControl* VisiblePageControl() const;
    // The page of "All databases" (null unless the run merged result sets);
    // whether it is the one shown.
    TMergedPage* MergedPage() const { return FMergedPage; }
    bool MergedPageShown() const;
    // The grid a grid command acts on: the one the grid menu was opened on,
    // else the focused one; null when neither is a result grid.
    TResultStringGrid* GridOfContext() const;

    // ---- Commands
    void CopyClick();
    // 0: the current tab, 1: the database shown, 2: every database (and
    // the merged tables, in a workbook of their own).
    void ExportResults(int kind);

private:
    void lvResultsSelectItem();
    void AddMergedEntry();

    QTreeWidgetItem* FMergedItem = nullptr;
    TMergedPage* FMergedPage = nullptr;  // child of pnlBottomClient
    bool FMerge = false;
    bool FLastMarked = true;
    // The current database's log lines, for its outcome.
    QStringList FDBLog;
};
