/*
 * Arranges items left to right and starts a new line when the next one does not fit. One routine,
 * arrange, does both jobs: heightForWidth runs it without moving anything, and setGeometry runs it
 * again to place the items, so the measured height and the placement follow the same rules. Items
 * that report themselves empty, such as hidden widgets, get no place. The layout owns its items
 * until takeAt hands them out.
 */
#include "collector/ui/flow_layout.h"

#include <QWidget>
#include <algorithm>

namespace tallyfern {

FlowLayout::FlowLayout(int horizontal_spacing, int vertical_spacing, bool last_to_right,
                       QWidget* parent)
    : QLayout(parent),
      hspace_(horizontal_spacing),
      vspace_(vertical_spacing),
      last_to_right_(last_to_right) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
    items_.append(item);
}

int FlowLayout::count() const {
    return static_cast<int>(items_.size());
}

QLayoutItem* FlowLayout::itemAt(int index) const {
    // Qt walks a layout by raising the index until it gets null, so an index past the end must not
    // assert.
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const {
    return {};
}

bool FlowLayout::hasHeightForWidth() const {
    // Without this the parent layout would not ask heightForWidth and would reserve the height of
    // one line.
    return true;
}

int FlowLayout::heightForWidth(int width) const {
    return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const {
    // The widest group decides; everything else can move to a line of its own.
    QSize size;
    for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    // Everything on one line.
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        width += (width ? hspace_ : 0) + item->sizeHint().width();
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    int x = area.x();
    int y = area.y();
    int line_height = 0;
    QList<QLayoutItem*> visible;
    for (QLayoutItem* item : items_)
        if (!item->isEmpty()) visible.append(item);
    for (int i = 0; i < visible.size(); ++i) {
        QLayoutItem* item = visible[i];
        const QSize hint = item->sizeHint();
        // QRect::right() is x + width - 1, hence the + 1. In a width of 200 with a gap of 8, items
        // of 120 and 90 wrap: 128 + 90 is 218. The first test keeps an item wider than the line
        // from leaving an empty line above it.
        if (x > area.x() && x + hint.width() > area.right() + 1) {
            x = area.x();
            y += line_height + vspace_;
            line_height = 0;
        }
        int left = x;
        // The max keeps the held item from sliding over its neighbour.
        if (last_to_right_ && i == visible.size() - 1)
            left = std::max(x, area.right() + 1 - hint.width());
        const int width = std::min(hint.width(), std::max(0, area.right() + 1 - left));
        if (apply) item->setGeometry(QRect(QPoint(left, y), QSize(width, hint.height())));
        x = left + hint.width() + hspace_;
        line_height = std::max(line_height, hint.height());
    }
    const QMargins m = contentsMargins();
    // y already includes the top margin, so only the bottom one is added.
    return y + line_height - rect.y() + m.bottom();
}

}  // namespace tallyfern
