#pragma once

#include "../catalogue/catalogue.h"
#include "../catalogue/mod_records.h"
#include "../common/ui_port.h"
#include "../common/version.h"
#include "../install/install_job.h"
#include "../install/sharing.h"
#include "../library/steam_libraries.h"
#include "../update/launcher_update.h"
#include "constants.h"
#include "observable.h"
#include "ports.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <vector>

class ElidedLabel;
class QTimer;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QMenu;
class QTreeWidgetItem;
class QWidget;

// Deployment values, the program's constants (see constants.h); tests pass their own.
struct TarrowConfig {
    QString version_check_url = constants::catalogue_url();
    QString builtin_mod_url = constants::builtin_mod_url();
    QString credit = constants::credit();
    // The catalogue's public key; empty: catalogues are not signed.
    QString catalogue_key = constants::catalogue_key();
    int check_timeout_ms = 8000;
    InstallSettings install;
    // Whether a signed catalogue's newer launcher replaces this program in place;
    // elsewhere than on Windows the update dialog only tells of it.
#ifdef Q_OS_WIN
    bool self_update = true;
#else
    bool self_update = false;
#endif
    // The running program; empty: this process's own.
    QString program_path = {};
    // How long a new launcher has to confirm that it works.
    int update_confirm_ms = launcher_update::CONFIRM_MS;
    // After a failed check the window checks again by itself: after each of these,
    // the last one repeated. While it is open and idle, once every check_interval_ms.
    std::vector<int> recheck_ms = {5000, 15000, 60000, 300000};
    int check_interval_ms = 600000;
    // Where Steam is installed, to find the game's library when none is saved.
    QStringList steam_roots = game_library::steam_roots();
};

// The one application object: all state of the launcher, the window's
// contents, and the commands behind its buttons.
class Tarrow : public QObject, public UiPort {
    Q_OBJECT
public:
    static constexpr const char* LOCAL_VERSION = TARROW_VERSION;
    static constexpr char MOD_VERSION_FILE[] = "mod_version.json";
    static constexpr char SETTINGS_FILE[] = "settings.txt";
    // The newest signing time of a catalogue accepted, against replays of older ones.
    static constexpr char SIGNED_TIME_FILE[] = "catalogue_signed_time.txt";

    // `taskbar`, if given, shows the progress of jobs on the window's taskbar button.
    Tarrow(QWidget* root, Dialogs& dialogs, Browser& browser, TarrowConfig config = {},
           Taskbar* taskbar = nullptr);

    const QString VERSION_CHECK_URL;
    const nlohmann::ordered_json BUILT_IN_MODS;

    QWidget* const root;
    Observable<QString> steam_path;
    Observable<bool> is_busy{false};
    Observable<QString> status_var;
    Observable<QString> path_info_var;
    Observable<QString> progress_text; // the bar's, each time it is written
    ModRecords local_mod_data{QString::fromLatin1(MOD_VERSION_FILE)};
    // What Tarrow itself placed in the mods folder.
    static constexpr char PLACED_FILE[] = "placed_packages.json";
    // The speed limit in MB/s (of 2^20 bytes, as the bar shows them), kept across
    // starts; no file or 0: none.
    static constexpr char SPEED_LIMIT_FILE[] = "speed_limit.txt";
    // One limit for every transfer together, changed at once also for those under way.
    std::shared_ptr<transfer::RateLimit> rate_limit = std::make_shared<transfer::RateLimit>();
    // The sync button's context menu: the full check and the speed limit.
    QMenu* sync_menu();
    // 0: none. Kept in SPEED_LIMIT_FILE.
    void set_speed_limit(double mb_per_second);
    double speed_limit() const { return speed_limit_; }
    // Sharing placed packages with other players ("🤝 分享给其他玩家"), on by default,
    // and its upload limit in MiB/s (0: none), kept across starts in SHARING_FILE as
    // "on" or "off" and the limit.
    static constexpr char SHARING_FILE[] = "sharing.txt";
    static constexpr double DEFAULT_UPLOAD_LIMIT = 0.5;
    void set_sharing(bool on);
    void set_upload_limit(double mb_per_second);
    bool sharing_on() const { return sharing_->enabled(); }
    double upload_limit() const { return upload_limit_; }
    int packages_shared() const { return sharing_->shared(); }
    PlacedPackages placed_packages{QString::fromLatin1(PLACED_FILE)};

    QTreeWidget* mod_list_tree = nullptr;
    QPushButton* download_btn = nullptr;
    QPushButton* sync_btn = nullptr;
    QPushButton* delete_mod_btn = nullptr;
    QPushButton* launch_btn = nullptr;
    QPushButton* browse_btn = nullptr;
    QLineEdit* path_entry = nullptr;
    QProgressBar* progress_bar = nullptr;
    QPushButton* cancel_btn = nullptr; // beside the progress bar while a transfer runs
    // Under the status, while the last check failed: why, in a muted colour; a click
    // copies it.
    QLabel* reason_label = nullptr;

    // The last catalogue received whole; absent until the first good check.
    const nlohmann::ordered_json* cloud_mod_config() const;
    const StatusTable& mod_statuses() const;

    QString get_mods_path() const;
    QString get_game_exe_path() const;
    // The saved library, or at a first start the one Steam's records name; returns
    // the library found so, if any.
    QString load_settings();
    void save_settings();
    void load_mod_version();
    void browse_steam_path();
    void launch_game();
    void download_and_install_mod();
    // Installs every mod that is missing or older and repairs damaged packages.
    void sync_all_mods();
    // The same, reading every installed package whose hash the catalogue gives, even
    // one whose size and time are as Tarrow placed it ("🔍 完整校验", the sync
    // button's context menu).
    void full_check_mods();
    void delete_selected_mod();
    void populate_mod_list();
    // The rows by the records and the placed packages as they stand now, in place
    // (the selection stays): after a switch, or a job that moved nothing.
    void mark_placed_rows();
    void rows_follow_records() override { mark_placed_rows(); }
    // Stops the running transfer; the mod keeps its old package and record.
    void cancel_download();
    // On closing: cancels a transfer, lets a placement that has begun finish (so a
    // placed package has its record) and returns when the job has ended. Nothing
    // is shown and no check starts after it.
    void shut_down();

    // The row that has the list's focus, and its status entry.
    QTreeWidgetItem* selected_row() const;
    const StatusEntry* selected_entry() const;

    // UiPort: what jobs post back to the window.
    void set_status(const QString& text) override;
    void show_message(MessageKind kind, const QString& title, const QString& text,
                      const QString& details = {}) override;
    void set_busy_state(bool busy) override;
    void update_ui_state() override;
    void check_cloud_config_async() override;
    void apply_catalogue(std::shared_ptr<const CatalogueOutcome> outcome) override;
    void _show_update_dialog(const QString& latest_version,
                             const std::optional<QString>& update_url) override;
    void offer_launcher_package(const LauncherPackage& package,
                                const std::optional<QString>& update_url) override;
    void launcher_replaced(const QString& version) override;
    void show_progress(qint64 received, qint64 total) override;
    void hide_progress() override;
    void set_cancellable(bool cancellable) override;
    void set_progress_caption(const QString& caption) override;
    void show_waiting(const QString& caption) override;
    void offer_stale_cleanup(const StaleFiles& stale) override;
    void catalogue_check_failed(const QString& reason) override;
    void mod_installed(const QString& mod_id, const QString& version) override;
    void sync_in_line() override;
    bool shows(const CatalogueOutcome& outcome) const override;
    void updates_arrived() override;

    // Catalogue checks started whose posted tasks have not all run yet.
    int checks_running() const { return checks_running_; }

protected:
    // A failure stays on the taskbar button until the player comes back to the window.
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    // A check has ended and everything it posted has taken effect.
    void catalogue_checked();
    // The new launcher works: the program ends, leaving it to the player.
    void replaced_by_update();

private:
    void setup_styles();
    void start_job(Worker* job);
    // Where the launcher's own update keeps its journal and puts its files.
    launcher_update::Paths update_paths() const;
    // What an update left at start, and the new program's confirmation after its
    // first check.
    void finish_launcher_update();
    QString declined_launcher_; // the version whose update the player said no to
    void start_sync(bool full_check);
    // Starts SCUM as it is, whatever the state of its mods; `switched`: the status of
    // the switch of the mods folder that came just before.
    void start_game(const QString& switched = {});
    // The store of the game's packages, held by this launcher, or null (said why in
    // `held_elsewhere`) when another launcher holds it for `wait_ms` or it cannot be made.
    std::unique_ptr<ModStore> open_store(int wait_ms, bool* held_elsewhere = nullptr) const;
    ModStore::Server store_server() const;
    // Files taken from the mods folder leave this server's set in the store.
    // The mods a sync would fetch: not 最新 by the last check, or placed and changed
    // since (a stat each).
    int mods_out_of_line() const;
    // Where and how the catalogue is read, for a check and for the jobs.
    CheckSettings check_settings() const;
    InstallSettings install_settings() const;
    void setup_ui();
    QWidget* build_library_frame();
    QWidget* build_mod_list_frame();
    QWidget* build_button_frame();
    QWidget* build_status_frame();
    // Why the last check failed, under the status and in its tooltip; empty hides it.
    void show_reason(const QString& reason);
    ElidedLabel* status_label_ = nullptr;

    Dialogs& dialogs_;
    Browser& browser_;
    Taskbar* taskbar_;
    bool job_failed_ = false;  // a failure was shown during the running job
    bool retry_pause_ = false; // the running transfer waits before trying again
    bool alerted_ = false;
    Taskbar::State taskbar_state_ = Taskbar::State::None;
    void set_taskbar_state(Taskbar::State state);
    TarrowConfig config_;
    std::shared_ptr<const CatalogueOutcome> catalogue_;
    // Whether the last check's catalogue stands: nothing is cleaned up after a failed one.
    bool catalogue_current_ = false;
    // The list's rows by mod id, for a row to change without a search.
    QHash<QString, QTreeWidgetItem*> row_of_;
    // For each entry of the table, the earlier entry whose package has its file name.
    std::vector<QString> same_file_as_;
    QElapsedTimer transfer_clock_;
    QString progress_caption_;
    qint64 shown_received_ = 0, shown_total_ = -1; // what the bar shows, for a new caption
    bool closing_ = false;
    double speed_limit_ = 0;
    double upload_limit_ = DEFAULT_UPLOAD_LIMIT;
    Sharing* sharing_ = nullptr;
    void load_sharing();
    QString sharing_text() const;
    // A submenu of limits in MiB/s: the choices (0: none) and one of the player's own.
    void add_limits(QMenu* menu, const QString& title, double current,
                    std::initializer_list<double> choices, const QString& ask_title,
                    const QString& ask_label, const std::function<void(double)>& set);
    void save_sharing();
    // What stands placed of the catalogue that stands, while nothing runs.
    void offer_shares();
    // The limit in force, not yet kept.
    void apply_speed_limit(double mb_per_second);
    // The sync button's tooltip names the limit.
    void show_speed_limit_tip();
    // Shows the progress bar in the reason's place; false when it already showed.
    bool show_bar();
    // "🎮 启动游戏" asked for a sync first: the game starts when it ends in line.
    bool launch_after_sync_ = false, launch_when_idle_ = false;
    CancelSwitch* cancel_switch_ = new CancelSwitch(this);
    int checks_running_ = 0;
    // The window's own next check: again after a failure, or now and then while idle.
    void start_check(bool quiet);
    void schedule_check();
    void show_recheck();
    QTimer* next_check_ = nullptr;
    QTimer* recheck_countdown_ = nullptr;
    int failed_checks_ = 0;
    QString failed_status_; // the failure's status, before the countdown
    QElapsedTimer recheck_clock_;
    int recheck_in_ms_ = 0;
};
