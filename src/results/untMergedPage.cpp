/*
 * Shows a run's merged result tables as tabs after a message tab and keeps them current cheaply.
 * NewDatabase, AddResult and MarkFailed update the tables or counts at once, set FDirty and start
 * a single-shot timer. Refresh then grows every grid and rewrites the summary only when something
 * changed. It runs on that timer or when called directly.
 */
#include "untMergedPage.h"

#include <QPlainTextEdit>
#include <QTimer>

namespace {
constexpr int RefreshMs = 200;
}

TMergedPage::TMergedPage(QWidget* AParent) : QTabWidget(AParent)
{
    setAccessibleName(QStringLiteral("All databases"));
    FMsgTab = new TMsgTabSheet(this);
    addTab(FMsgTab, QStringLiteral("Message"));
    FTimer = new QTimer(this);
    FTimer->setInterval(RefreshMs);
    FTimer->setSingleShot(true);
    connect(FTimer, &QTimer::timeout, this, &TMergedPage::Refresh);
    // The message tab's document starts empty, so this fills in the summary at once.
    Refresh();
}

TMergedPage::~TMergedPage()
{
    // The grids read the tables: they go first.
    for (TResultStringGrid* grid : FGrids)
        delete grid;
    FGrids.clear();
}

void TMergedPage::NewDatabase(const QString& instanceName, const QString& databaseName)
{
    FMerged.NewDatabase(instanceName, databaseName);
    FDirty = true;
    // The timer starts only when idle, so steady changes still get a refresh every RefreshMs
    // instead of postponing it forever.
    if (!FTimer->isActive())
        FTimer->start();
}

bool TMergedPage::AddResult(const TResultSnapshot& Data)
{
    const int before = FMerged.TableCount();
    // A negative result means the set was not taken, so nothing is marked dirty.
    if (FMerged.AddResult(Data) < 0)
        return false;
    FDirty = true;
    if (!FTimer->isActive())
        FTimer->start();
    // An unchanged count means the rows joined an existing table; Refresh shows them through Grow.
    if (FMerged.TableCount() == before)
        return false;
    const TMergedTable& table = FMerged.Table(FMerged.TableCount() - 1);
    auto* grid = new TResultStringGrid(this);
    grid->setAccessibleName(table.Name());
    grid->FillSource(&table);
    grid->SetPopupMenu(FGridMenu);
    FGrids.push_back(grid);
    addTab(grid, table.Name());
    return true;
}

void TMergedPage::MarkFailed()
{
    ++FFailed;
    FDirty = true;
    if (!FTimer->isActive())
        FTimer->start();
}

QString TMergedPage::Summary() const
{
    QString text = QStringLiteral("Databases: %1\nMerged rows: %2 in %3 %4\nFailed databases: %5")
                       .arg(FMerged.DatabaseCount())
                       .arg(FMerged.RowCount())
                       .arg(FMerged.TableCount())
                       .arg(FMerged.TableCount() == 1 ? QStringLiteral("table") : QStringLiteral("tables"))
                       .arg(FFailed);
    for (int i = 0; i < FMerged.TableCount(); ++i)
        text += QStringLiteral("\n%1: %2 rows").arg(FMerged.Table(i).Name()).arg(FMerged.Table(i).RowCount());
    return text;
}

void TMergedPage::Refresh()
{
    // Stopping the timer lets a direct call replace a pending tick.
    FTimer->stop();
    for (TResultStringGrid* grid : FGrids)
        grid->Grow();
    if (FDirty || FMsgTab->MsgLog->document()->isEmpty()) {
        FMsgTab->MsgLog->setPlainText(Summary());
        FDirty = false;
    }
}

TResultStringGrid* TMergedPage::Grid(int k) const
{
    // Tab 0 is the message tab, so Grid(1) is FGrids[0] and Grid(0) is null.
    return k >= 1 && size_t(k) <= FGrids.size() ? FGrids[size_t(k - 1)] : nullptr;
}

const TMergedTable* TMergedPage::CurrentTable() const
{
    // Tab 2 maps to Table(1); tab 0, or an index past the tables, gives null.
    const int index = currentIndex();
    if (index < 1 || index > FMerged.TableCount())
        return nullptr;
    return &FMerged.Table(index - 1);
}
