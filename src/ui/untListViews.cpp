#include "untListViews.h"

#include "untIcons.h"

#include <QHeaderView>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTreeWidget>

QString InstanceSample()
{
    return QStringLiteral("127.0.0.1,12345");
}

int EntryWidth(const QTreeWidget* list, const QString& text)
{
    QStyleOptionViewItem option;
    option.initFrom(list);
    option.font = list->font();
    option.fontMetrics = list->fontMetrics();
    option.features = QStyleOptionViewItem::HasDisplay;
    option.text = text;
    option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    const int px = list->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, list);
    option.features |= QStyleOptionViewItem::HasDecoration;
    option.decorationSize = list->iconSize().isValid() ? list->iconSize() : QSize(px, px);
    option.icon = AppIcon(QStringLiteral("server-database"));
    return list->style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), list).width();
}

int SetUpInstanceColumn(QTreeWidget* list)
{
    QHeaderView* header = list->header();
    header->setStretchLastSection(true);
    header->setSectionResizeMode(QHeaderView::Interactive);
    const int instance = EntryWidth(list, InstanceSample());
    list->setColumnWidth(0, instance);
    const int frame = 2 * list->frameWidth();
    const int scrollBar = list->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list);
    return instance + header->sectionSizeHint(1) + frame + scrollBar;
}

void FitInstanceColumn(QTreeWidget* list, const QString& widest)
{
    const int needed = EntryWidth(list, widest);
    if (needed > list->columnWidth(0))
        list->setColumnWidth(0, needed);
}
