// The main window's lists and title bars, shared by the window and its
// result area: how they are made, and their widths: the Instance column of the database
// and result lists, wide enough for a typical instance name from the start
// and fitted to the names a list holds, and the width a list needs for its
// columns.
#pragma once

#include <QString>
#include <QStringList>

class QLabel;
class QWidget;

class QTreeWidget;

// The width an entry of `list` needs to show `text` whole, with an icon
// beside it, as the list's style measures an entry.
int EntryWidth(const QTreeWidget* list, const QString& text);

// The width an Instance column of `list` has at least: enough for an
// address with a port ("127.0.0.1,12345") or a typical host\instance name.
int InstanceColumnFloor(const QTreeWidget* list);

// Sets up a list whose first column holds instance names with an icon and
// whose second, the last, fills the rest: the first column starts at
// InstanceColumnFloor. Returns the width the list needs to show that
// column and a second column as wide as its title without scrolling
// sideways (frame and vertical scroll bar included).
int SetUpInstanceColumn(QTreeWidget* list);

// Widens the first column of `list` to show `widest` whole; never narrows it
// (other entries may need the width).
void FitInstanceColumn(QTreeWidget* list, const QString& widest);

// The width `list` needs to show columns `columns` pixels wide in all
// without scrolling sideways: its frame and a vertical scroll bar added.
int ListWidthFor(const QTreeWidget* list, int columns);

// A report-style list: header, whole-row selection, no editing, no tree
// decoration; the selection stays visible without the focus.
QTreeWidget* MakeListView(QWidget* parent, const QStringList& headers, bool multiSelect,
                          const QString& accessibleName);

// A title bar: single border, highlight-coloured background.
QLabel* MakeTitleBar(const QString& caption, QWidget* parent);
