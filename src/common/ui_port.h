#pragma once

#include <QString>
#include <memory>
#include <optional>

struct CatalogueOutcome;
struct LauncherPackage;
struct StaleFiles;

enum class MessageKind { Information, Warning, Error };

// What background jobs may ask of the window. Implemented by the application
// object; every call runs on the UI thread (jobs post them, see Worker::post).
class UiPort {
public:
    virtual ~UiPort() = default;
    virtual void set_status(const QString& text) = 0;
    // `details`, if any, are shown where they scroll, below the text.
    virtual void show_message(MessageKind kind, const QString& title, const QString& text,
                              const QString& details = {}) = 0;
    virtual void set_busy_state(bool busy) = 0;
    virtual void update_ui_state() = 0;
    virtual void check_cloud_config_async() = 0;
    // Makes the outcome's document and status table current and refills the list.
    virtual void apply_catalogue(std::shared_ptr<const CatalogueOutcome> outcome) = 0;
    virtual void _show_update_dialog(const QString& latest_version,
                                     const std::optional<QString>& update_url) = 0;
    // A signed catalogue names the zip of a newer launcher; where the program cannot
    // replace itself, the update dialog as without it.
    virtual void offer_launcher_package(const LauncherPackage& package,
                                        const std::optional<QString>& update_url) = 0;
    // The new launcher has confirmed that it works: this one ends.
    virtual void launcher_replaced(const QString& version) { (void)version; }
    // Transfer progress of the running download; total is -1 when unknown.
    virtual void show_progress(qint64 received, qint64 total) = 0;
    // Hides the bar and drops its caption.
    virtual void hide_progress() = 0;
    // Shown before the figures while the bar is visible, such as which package of a
    // sync is under way.
    virtual void set_progress_caption(const QString& caption) = 0;
    // Whether a transfer runs that the player can cancel.
    virtual void set_cancellable(bool cancellable) = 0;
    // The job waits, nothing moving: the bar shows `caption` alone, and the
    // taskbar button is paused. The next show_progress or hide_progress ends it.
    virtual void show_waiting(const QString& caption) { (void)caption; }
    // After a sync that ran to its end: packages Tarrow placed that the catalogue no
    // longer uses may be removed, if the player agrees.
    virtual void offer_stale_cleanup(const StaleFiles&) {}
    // A package is in place and recorded at `version`: its row says so at once, not
    // only after the job's check.
    virtual void mod_installed(const QString& mod_id, const QString& version) {
        (void)mod_id, (void)version;
    }
    // A catalogue check that could not use what it fetched, or reach the server;
    // `reason` is the line that says why.
    virtual void catalogue_check_failed(const QString& reason) { (void)reason; }
    // A sync ran to its end with every mod in line: nothing failed, nothing was left.
    virtual void sync_in_line() {}
    // The records changed without a check to follow: the rows say what they say now.
    virtual void rows_follow_records() {}
    // Whether the list shows this outcome's catalogue already.
    virtual bool shows(const CatalogueOutcome&) const { return false; }
    // A check of the window's own found updates: the player is called to them.
    virtual void updates_arrived() {}
};
