// Lays groups of controls out in lines, wrapping to a new line when the width runs out, so a
// row of buttons or parameters never gets cut off in a narrow window. The last group can be held
// at the right edge of its line (the toolbar's right-hand group).
#pragma once

#include <QLayout>
#include <QList>

namespace tallyfern {

class FlowLayout : public QLayout {
  public:
    FlowLayout(int horizontal_spacing, int vertical_spacing, bool last_to_right,
               QWidget* parent = nullptr);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

  private:
    // Places the items in rect (when apply) and gives the height used.
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    int hspace_;
    int vspace_;
    bool last_to_right_;
};

}  // namespace tallyfern
