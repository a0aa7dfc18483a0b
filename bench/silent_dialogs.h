// Dialogs for benchmarks that drive the window: boxes are answered without a person (yes, the
// files set here), warnings and errors go to the standard error.
#pragma once

#include <QString>
#include <cstdio>
#include <vector>

#include "collector/ui/dialogs.h"

namespace tallyfern::bench {

class SilentDialogs : public Dialogs {
  public:
    QString open_file, save_file;
    void show_info(QWidget*, const QString&, const QString&) override {}
    void show_warning(QWidget*, const QString&, const QString& t) override {
        std::fprintf(stderr, "warning: %s\n", t.toUtf8().constData());
    }
    void show_error(QWidget*, const QString&, const QString& t) override {
        std::fprintf(stderr, "error: %s\n", t.toUtf8().constData());
    }
    bool ask_yes_no(QWidget*, const QString&, const QString&, BoxIcon) override { return true; }
    QString ask_open_file(QWidget*, const QString&, const QString&,
                          const std::vector<FileType>&) override {
        return open_file;
    }
    QString ask_save_file(QWidget*, const QString&, const QString&, const QString&, const QString&,
                          const std::vector<FileType>&) override {
        return save_file;
    }
};

}  // namespace tallyfern::bench
