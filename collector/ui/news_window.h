// "Новости и обновления": a non-modal window showing one manifest's update, notice and feed.
// It is built once from a snapshot and not rebuilt when a later check finishes.
#pragma once

#include <QUrl>
#include <QWidget>
#include <functional>

#include "collector/remote/manifest.h"

class QPushButton;

namespace tallyfern {

class NewsWindow : public QWidget {
    Q_OBJECT
  public:
    // open_url: what a "Подробнее" button does with its address; refresh: "Обновить".
    NewsWindow(const NewsView& view, std::function<void(const QUrl&)> open_url,
               std::function<void()> refresh, QWidget* parent = nullptr);

    QPushButton* refresh_btn = nullptr;

  private:
    QPushButton* more_button(const std::string& url, QWidget* parent);

    std::function<void(const QUrl&)> open_url_;
};

}  // namespace tallyfern
