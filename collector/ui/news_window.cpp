/*
 * Builds the whole news window in its constructor from a NewsView: heading and refresh button,
 * version line, optional update and notice frames, and a scrolling column of cards. Addresses go
 * through more_button, which makes a button only for one it accepts and hands it to the open_url
 * callback when pressed. The window itself fetches and opens nothing; both actions are left to the
 * two callbacks.
 */
#include "collector/ui/news_window.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "collector/ui/ui_util.h"

namespace tallyfern {

namespace {

QFont face(int point_size, bool bold = false) {
    QFont f(QStringLiteral("Segoe UI"), point_size);
    f.setBold(bold);
    return f;
}

// Remote texts are shown as written: never as markup, never as links.
QLabel* plain_label(const std::string& text, QWidget* parent, int wrap_width = 0) {
    auto* label = new QLabel(qs(text), parent);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Zero leaves the text unwrapped. With a limit, long text grows downwards instead of forcing
    // its container wider.
    if (wrap_width > 0) {
        label->setWordWrap(true);
        label->setMaximumWidth(wrap_width);
    }
    return label;
}

}  // namespace

NewsWindow::NewsWindow(const NewsView& view, std::function<void(const QUrl&)> open_url,
                       std::function<void()> refresh, QWidget* parent)
    : QWidget(parent, Qt::Window), open_url_(std::move(open_url)) {
    // Closing destroys the window, so it must be created with new, and a plain pointer to it must
    // not be used afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Tallyfern — Новости и обновления"));
    resize(780, 620);
    setMinimumSize(620, 440);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(10, 10, 10, 10);

    auto* top = new QHBoxLayout;
    auto* heading = plain_label("Новости и обновления Tallyfern", this);
    heading->setFont(face(15, true));
    refresh_btn = new QPushButton(QStringLiteral("Обновить"), this);
    // The callback is moved into the connection and lives as long as it does; an empty one makes
    // the press do nothing.
    connect(refresh_btn, &QPushButton::clicked, this, [refresh = std::move(refresh)] {
        if (refresh) refresh();
    });
    top->addWidget(heading);
    top->addStretch(1);
    top->addWidget(refresh_btn, 0, Qt::AlignTop);
    outer->addLayout(top);

    auto* version_line = plain_label(view.version_line, this);
    version_line->setFont(face(9, true));
    outer->addWidget(version_line);

    if (!view.update_text.empty()) {
        auto* frame = new QGroupBox(QStringLiteral("Обновление"), this);
        auto* row = new QHBoxLayout(frame);
        row->addWidget(plain_label(view.update_text, frame));
        row->addStretch(1);
        // A null here means the address was not accepted, and the frame then shows its text alone.
        if (auto* more = more_button(view.update_url, frame)) row->addWidget(more);
        outer->addWidget(frame);
    }

    if (!view.notice_text.empty()) {
        auto* frame = new QGroupBox(QStringLiteral("Важное сообщение"), this);
        auto* box = new QVBoxLayout(frame);
        box->addWidget(plain_label(view.notice_text, frame, 720));
        outer->addWidget(frame);
    }

    auto* scroll = new QScrollArea(this);
    // The feed follows the width of the visible area. With the horizontal bar off, anything wider
    // would be cut, which is why the long texts are given a wrap width.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* feed = new QWidget(scroll);
    auto* cards = new QVBoxLayout(feed);
    if (view.cards.empty()) {
        cards->addWidget(plain_label(
            "Пока нет опубликованных сообщений. Если сайт временно недоступен, программа "
            "продолжает работать локально.",
            feed, 700));
    }
    for (const auto& item : view.cards) {
        auto* card = new QGroupBox(qs(item.title), feed);
        auto* box = new QVBoxLayout(card);
        auto* meta = plain_label(item.meta, card);
        meta->setFont(face(8));
        box->addWidget(meta);
        box->addWidget(plain_label(item.text, card, 690));
        if (auto* more = more_button(item.url, card)) {
            auto* row = new QHBoxLayout;
            row->addStretch(1);
            row->addWidget(more);
            box->addLayout(row);
        }
        cards->addWidget(card);
    }
    // Takes up the spare height, so a few cards stay at the top at their natural size instead of
    // being stretched.
    cards->addStretch(1);
    // The feed gets its layout before this call, as QScrollArea requires; otherwise it would not
    // be visible. The scroll area then owns it.
    scroll->setWidget(feed);
    outer->addWidget(scroll, 1);
}

QPushButton* NewsWindow::more_button(const std::string& url, QWidget* parent) {
    // Only an absolute web address ever becomes a button; nothing opens without a press.
    if (!is_web_address(url)) return nullptr;
    // Strict parsing refuses a malformed address instead of repairing it as the default mode does.
    // An address that parses but has no host is refused as well.
    const QUrl target(qs(url), QUrl::StrictMode);
    if (!target.isValid() || target.host().isEmpty()) return nullptr;
    auto* button = new QPushButton(QStringLiteral("Подробнее"), parent);
    // The address is captured by value, because the view it came from may be gone when the button
    // is pressed. With this as context, the connection ends with the window.
    connect(button, &QPushButton::clicked, this, [this, target] {
        if (open_url_) open_url_(target);
    });
    return button;
}

}  // namespace tallyfern
