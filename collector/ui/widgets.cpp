/*
 * Styles a label as a link and reports a left press as clicked(); QLabel still gets the event,
 * whatever the button.
 */
#include "collector/ui/widgets.h"

namespace tallyfern {

LinkLabel::LinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    QFont f = font();
    f.setPointSize(8);
    f.setUnderline(true);
    setFont(f);
    setStyleSheet(QStringLiteral("color: #0563C1;"));
    setCursor(Qt::PointingHandCursor);
}

void LinkLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) emit clicked();
    QLabel::mousePressEvent(event);
}

}  // namespace tallyfern
