/*
 * Paints a run's progress from a source callback that reports whether a run executes and its
 * percentage. Refresh re-queries it for the accessible name and schedules a repaint, and
 * paintEvent asks the source again when it draws.
 */
#include "untProgressPanel.h"

#include <QPainter>

#include <cmath>

TProgressPanel::TProgressPanel(QWidget* parent) : QWidget(parent)
{
    setAccessibleDescription(QStringLiteral("Progress"));
    setMinimumHeight(16);
}

int TProgressPanel::FillWidth(int width, IntPercent percent)
{
    // The product in integers, the division in floating point, then banker's
    // rounding (nearbyint under the default rounding mode).
    return int(std::nearbyint(double(width * int(percent)) / 100.0));
}

QString TProgressPanel::Text() const
{
    if (!FSource)
        return {};
    const auto [executing, percent] = FSource();
    return executing ? QString::number(percent) + QLatin1Char('%') : QString();
}

void TProgressPanel::Refresh()
{
    const QString text = Text();
    // The name is set only when the text differs, not on every refresh.
    if (accessibleName() != text)
        setAccessibleName(text);
    update();
}

void TProgressPanel::paintEvent(QPaintEvent*)
{
    if (!FSource)
        return;
    const auto [executing, percent] = FSource();
    // Outside a run nothing is painted, so only the widget's background shows.
    if (!executing)
        return;
    QPainter painter(this);
    const QRect area = rect();
    painter.fillRect(area, palette().color(QPalette::Button));
    painter.fillRect(QRect(area.left(), area.top(), FillWidth(area.width(), percent), area.height()),
                     QColor(0, 0, 255));
    painter.setPen(QColor(255, 0, 0));
    // The percentage is drawn over the bar and the rest of the panel alike.
    painter.drawText(area, Qt::AlignHCenter | Qt::AlignTop, Text());
}
