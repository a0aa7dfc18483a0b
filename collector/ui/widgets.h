// Small widgets the window needs that Qt does not have as such.
#pragma once

#include <QLabel>
#include <QMouseEvent>

namespace tallyfern {

// A label that acts as a link: underlined, link-coloured, hand cursor, emits clicked() on a
// left click.
class LinkLabel : public QLabel {
    Q_OBJECT
  public:
    explicit LinkLabel(const QString& text, QWidget* parent = nullptr);

  signals:
    void clicked();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
};

}  // namespace tallyfern
