// The page of "All databases": the result sets of every database of a run
// merged by shape (untMergedResults.h), one tab per merged table ("Merged1",
// "Merged2", ...) after a "Message" tab that counts the databases, the
// merged rows and the databases that failed.
//
// The window hands the page each database and result set as the run
// reports them (NewDatabase, AddResult, MarkFailed); the tables grow at once
// (an index entry per result set), while the grids and the message tab catch
// up on a timer, a few times a second, so that a run of thousands of
// databases costs the GUI thread a few row insertions per tick and never a
// reset. Refresh() brings them up to date at once (the end of a run, tests).
//
// The grids read the page's tables: the page owns both and frees the grids
// first. GUI thread only.
#pragma once

#include "untMergedResults.h"
#include "untResultPageControl.h"

#include <QMenu>
#include <QPointer>
#include <QTabWidget>

#include <memory>
#include <vector>

class QTimer;

class TMergedPage : public QTabWidget {
public:
    explicit TMergedPage(QWidget* AParent);
    ~TMergedPage() override;

    void NewDatabase(const QString& instanceName, const QString& databaseName);
    // Returns true when the result set made a new merged table (and tab).
    bool AddResult(const TResultSnapshot& Data);
    // The last database added ended with a failure.
    void MarkFailed();
    // Grids and the message tab show every row and count added so far.
    void Refresh();

    const TMergedResults& Merged() const { return FMerged; }
    int TableCount() const { return FMerged.TableCount(); }
    // The grid of merged table k (1-based), else null.
    TResultStringGrid* Grid(int k) const;
    TMsgTabSheet* MsgTab() const { return FMsgTab; }
    // The merged table of the selected tab; null for the message tab.
    const TMergedTable* CurrentTable() const;
    // The counts the message tab shows.
    QString Summary() const;

    QPointer<QMenu> FGridMenu;  // given to every grid; not owned

private:
    TMergedResults FMerged;
    TMsgTabSheet* FMsgTab = nullptr;
    std::vector<TResultStringGrid*> FGrids;  // children; freed before FMerged
    QTimer* FTimer = nullptr;
    int FFailed = 0;
    bool FDirty = false;
};
