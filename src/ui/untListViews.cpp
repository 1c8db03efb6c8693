/*
 * Builds the main window's report lists and title bars, and works out column and list widths from
 * each list's own style, so the numbers follow the platform's font and theme. EntryWidth is the
 * single measure: it asks the style for the size of an entry with the server icon and a given
 * text. InstanceColumnFloor, SetUpInstanceColumn and FitInstanceColumn all size the first column
 * from that measure, and ListWidthFor turns column widths into a whole list width.
 * SetUpInstanceColumn gives the starting width, and FitInstanceColumn only ever grows it
 * afterwards.
 */
#include "untListViews.h"

#include "untIcons.h"

#include <QHeaderView>
#include <QLabel>
#include <QPalette>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTreeWidget>

int EntryWidth(const QTreeWidget* list, const QString& text)
{
    QStyleOptionViewItem option;
    option.initFrom(list);
    option.font = list->font();
    option.fontMetrics = list->fontMetrics();
    option.features = QStyleOptionViewItem::HasDisplay;
    option.text = text;
    option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    // px is the style's small icon size, used only when the list has no valid icon size of its
    // own.
    const int px = list->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, list);
    option.features |= QStyleOptionViewItem::HasDecoration;
    option.decorationSize = list->iconSize().isValid() ? list->iconSize() : QSize(px, px);
    option.icon = AppIcon(QStringLiteral("server-database"));
    // An empty size hint leaves the style to work out the width from the text, the icon and its
    // own padding.
    return list->style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), list).width();
}

int InstanceColumnFloor(const QTreeWidget* list)
{
    // Both samples are measured, since which one is wider depends on the font.
    return qMax(EntryWidth(list, QStringLiteral("127.0.0.1,12345")),
                EntryWidth(list, QStringLiteral("SQLPROD01\\SALES")));
}

int SetUpInstanceColumn(QTreeWidget* list)
{
    QHeaderView* header = list->header();
    header->setStretchLastSection(true);
    header->setSectionResizeMode(QHeaderView::Interactive);
    const int instance = InstanceColumnFloor(list);
    // Column 0 starts at the floor, which may later be widened but is never narrowed by
    // FitInstanceColumn.
    list->setColumnWidth(0, instance);
    // The stretched last column never gets narrower than the width it had
    // before stretching (the header's default, wider than its title here),
    // which would scroll a list that has the room.
    list->setColumnWidth(1, header->sectionSizeHint(1));
    // Example: a floor of 150 and a second-column hint of 100 give 250, plus the frame and the
    // scroll bar.
    return ListWidthFor(list, instance + header->sectionSizeHint(1));
}

int ListWidthFor(const QTreeWidget* list, int columns)
{
    const int frame = 2 * list->frameWidth();
    const int scrollBar = list->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list);
    // The scroll bar's width is counted whether or not it shows, so the columns still fit once the
    // list fills and the bar appears.
    return columns + frame + scrollBar;
}

void FitInstanceColumn(QTreeWidget* list, const QString& widest)
{
    const int needed = EntryWidth(list, widest);
    // Comparing first keeps any width that an earlier call or the user has already made larger.
    if (needed > list->columnWidth(0))
        list->setColumnWidth(0, needed);
}

// A report-style list: header, whole-row selection, no editing, no tree
// decoration; the selection stays visible without the focus.
QTreeWidget* MakeListView(QWidget* parent, const QStringList& headers, bool multiSelect,
                          const QString& accessibleName)
{
    auto* list = new QTreeWidget(parent);
    list->setHeaderLabels(headers);
    list->setRootIsDecorated(false);
    list->setItemsExpandable(false);
    list->setUniformRowHeights(true);
    list->setAllColumnsShowFocus(true);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(multiSelect ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setAccessibleName(accessibleName);
    list->header()->setSectionsMovable(false);
    // Inactive selections keep the active colours.
    QPalette palette = list->palette();
    palette.setColor(QPalette::Inactive, QPalette::Highlight, palette.color(QPalette::Active, QPalette::Highlight));
    palette.setColor(QPalette::Inactive, QPalette::HighlightedText,
                     palette.color(QPalette::Active, QPalette::HighlightedText));
    list->setPalette(palette);
    return list;
}

// A title bar: single border, highlight-coloured background.
QLabel* MakeTitleBar(const QString& caption, QWidget* parent)
{
    auto* title = new QLabel(caption, parent);
    title->setFrameShape(QFrame::Box);
    title->setAutoFillBackground(true);
    title->setBackgroundRole(QPalette::Highlight);
    title->setForegroundRole(QPalette::HighlightedText);
    title->setFixedHeight(23);
    title->setContentsMargins(4, 0, 4, 0);
    return title;
}

