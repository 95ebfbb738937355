/*
 * Lets an install job run without a window by taking its UiPort calls and keeping just the last
 * status, the last non-empty caption and whether an error was shown. The caller starts the job,
 * then runs `loop`, which ends when the job reports that it is no longer busy; the fields are read
 * after that.
 */
#pragma once

#include "common/ui_port.h"

#include <QEventLoop>
#include <QObject>
#include <cstdio>

// What the install job would tell the window; here it only ends the wait.
class HeadlessUi : public QObject, public UiPort {
public:
    QString last_status;
    QString caption; // the last one that said something
    // Never cleared, so each install needs a fresh object.
    bool failed = false;
    QEventLoop loop;
    void set_status(const QString& text) override { last_status = text; }
    void show_message(MessageKind kind, const QString&, const QString& text,
                      const QString&) override {
        if (kind == MessageKind::Error) {
            failed = true;
            std::fprintf(stderr, "install failed: %s\n", qPrintable(text));
        }
    }
    // A quit before exec() has no effect, so this must arrive while the loop runs.
    void set_busy_state(bool busy) override {
        if (!busy)
            loop.quit();
    }
    void update_ui_state() override {}
    void check_cloud_config_async() override {}
    void apply_catalogue(std::shared_ptr<const CatalogueOutcome>) override {}
    void _show_update_dialog(const QString&, const std::optional<QString>&) override {}
    void offer_launcher_package(const LauncherPackage&, const std::optional<QString>&) override {}
    void show_progress(qint64, qint64) override {}
    void hide_progress() override {}
    void set_cancellable(bool) override {}
    void set_progress_caption(const QString& text) override {
        if (!text.isEmpty())
            caption = text;
    }
};
