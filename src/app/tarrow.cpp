#include "tarrow.h"

#include "../common/diagnostics.h"
#include "../common/files.h"
#include "../library/game_library.h"
#include "fitted_text.h"
#include "styles.h"

#include <QActionGroup>
#include <QClipboard>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>

namespace {

// Wraps a widget in outer padding, the way a grid cell pads what it holds.
QWidget* padded(QWidget* widget, int left, int top, int right, int bottom) {
    auto* cell = new QWidget;
    auto* layout = new QVBoxLayout(cell);
    layout->setContentsMargins(left, top, right, bottom);
    layout->addWidget(widget);
    return cell;
}

QGridLayout* grid(QWidget* owner, int padding) {
    auto* layout = new QGridLayout(owner);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(0);
    return layout;
}

constexpr int row_height = 25;

// 800 by 700 where that fits; on a small or scaled screen (1920 by 1080 at 150 %)
// no more than the room there, its title bar included.
QSize first_size(const QWidget* root) {
    const QSize wanted(800, 700);
    const QScreen* screen = root->screen();
    if (!screen)
        return wanted;
    QSize room = screen->availableGeometry().size();
    room.rheight() -= root->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, root);
    return wanted.boundedTo(room);
}

// Room left and right of the progress bar's text, so that it never touches the frame.
constexpr int BAR_TEXT_MARGIN = 8;

// The mod list: opens at ten rows and gives up height first when the window
// shrinks, down to two and a half, so that a cut row shows there is more.

class ModListView final : public QTreeWidget {
public:
    QSize sizeHint() const override { return {QTreeWidget::sizeHint().width(), rows_height(20)}; }
    QSize minimumSizeHint() const override {
        return {QTreeWidget::minimumSizeHint().width(), rows_height(5)};
    }

protected:
    void focusInEvent(QFocusEvent* event) override {
        const bool had_current = currentIndex().isValid();
        QTreeWidget::focusInEvent(event);
        // Qt makes the first row current, unhighlighted, when focus arrives (Tab, the
        // window activated again). Focus alone picks no row: the arrow keys then
        // start from the top.
        if (!had_current && currentIndex().isValid() &&
            !selectionModel()->isSelected(currentIndex()))
            selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    }

private:
    int rows_height(int half_rows) const {
        return header()->sizeHint().height() + half_rows * row_height / 2 + 2 * frameWidth();
    }
};

// The path entry asks for 50 characters but can be narrowed.
class PathEntry final : public QLineEdit {
public:
    using QLineEdit::QLineEdit;
    QSize sizeHint() const override {
        return {fontMetrics().averageCharWidth() * 50, QLineEdit::sizeHint().height()};
    }
};

} // namespace

namespace {
// Where no taskbar is given: nothing to show.
class NoTaskbar final : public Taskbar {
public:
    void set_state(State) override {}
    void set_value(qint64, qint64) override {}
    void alert() override {}
    void notify(const QString&, const QString&) override {}
};
} // namespace

Tarrow::Tarrow(QWidget* root_window, Dialogs& dialogs, Browser& browser, TarrowConfig config,
               Taskbar* taskbar)
    : VERSION_CHECK_URL(config.version_check_url),
      BUILT_IN_MODS(built_in_mods(config.builtin_mod_url)), root(root_window), dialogs_(dialogs),
      browser_(browser), taskbar_(taskbar), config_(std::move(config)) {
    static NoTaskbar no_taskbar;
    if (!taskbar_)
        taskbar_ = &no_taskbar;
    root->installEventFilter(this);
    proxy_login::forget(); // a start of its own
    root->setWindowTitle(
        QStringLiteral("Tarrow-%1-(版本%2)").arg(config_.credit, QLatin1String(LOCAL_VERSION)));
    // Under a key the catalogue's size and SHA-256 are what vouch for a package.
    config_.install.require_published_hash = !config_.catalogue_key.isEmpty();
    if (!config_.install.swarm)
        config_.install.swarm = &SwarmSession::program();
    sharing_ = new Sharing(*config_.install.swarm, this);
    root->setWindowIcon(QIcon(QStringLiteral(":/tarrow.png")));
    root->resize(first_size(root));
    setup_styles();
    const QString found_library = load_settings();
    load_mod_version();
    if (QFile file(QString::fromLatin1(SPEED_LIMIT_FILE)); file.open(QIODevice::ReadOnly)) {
        bool number = false;
        const double limit = file.readAll().trimmed().toDouble(&number);
        apply_speed_limit(number && limit > 0 && limit <= 10000 ? limit : 0);
    }
    load_sharing();
    // Records of an earlier launcher name no folder: they were placed in this one.
    placed_packages.load(steam_path.get().isEmpty() ? QString() : get_mods_path());
    setup_ui();
    if (!found_library.isEmpty()) {
        const QString found = QStringLiteral("🔎 已自动找到 SCUM: ") + found_library;
        print_diagnostic(found);
        status_var.set(found);
    }
    finish_launcher_update();
    next_check_ = new QTimer(this);
    next_check_->setSingleShot(true);
    connect(next_check_, &QTimer::timeout, this, [this] {
        if (!is_busy.get()) // a job checks at its end, and the next is planned then
            start_check(catalogue_current_);
    });
    // Each tick is set for the moment the shown number of seconds changes: a steady
    // one-second tick that fires a little early or late shows a number twice or skips one.
    recheck_countdown_ = new QTimer(this);
    recheck_countdown_->setSingleShot(true);
    recheck_countdown_->setTimerType(Qt::PreciseTimer);
    connect(recheck_countdown_, &QTimer::timeout, this, &Tarrow::show_recheck);
    connect(this, &Tarrow::catalogue_checked, this, &Tarrow::schedule_check);
    connect(this, &Tarrow::catalogue_checked, this, &Tarrow::offer_shares);
    check_cloud_config_async();
}

const nlohmann::ordered_json* Tarrow::cloud_mod_config() const {
    return catalogue_ ? &catalogue_->document : nullptr;
}

const StatusTable& Tarrow::mod_statuses() const {
    static const StatusTable empty;
    return catalogue_ ? catalogue_->table : empty;
}

QString Tarrow::get_mods_path() const {
    return game_library::mods_path(steam_path.get());
}

QString Tarrow::get_game_exe_path() const {
    return game_library::game_exe_path(steam_path.get());
}

QString Tarrow::load_settings() {
    const QString file = QString::fromLatin1(SETTINGS_FILE);
    if (QFileInfo::exists(file)) { // the player's own choice, even an empty one
        if (QString saved = game_library::load_settings(file); !saved.isEmpty())
            steam_path.set(std::move(saved));
        return {};
    }
    QString found = game_library::find_game_library(config_.steam_roots);
    if (!found.isEmpty()) {
        steam_path.set(found);
        save_settings();
    }
    return found;
}

void Tarrow::save_settings() {
    game_library::save_settings(QString::fromLatin1(SETTINGS_FILE), steam_path.get());
}

void Tarrow::load_mod_version() {
    local_mod_data.load();
}

void Tarrow::setup_ui() {
    auto* main_frame = styled(new QFrame, "Custom.TFrame");
    auto* window_grid = grid(root, 0);
    window_grid->addWidget(main_frame, 0, 0);
    window_grid->setRowStretch(0, 1);
    window_grid->setColumnStretch(0, 1);

    auto* layout = grid(main_frame, 20);
    layout->setColumnStretch(0, 1);
    auto* heading =
        styled(new QLabel(QStringLiteral("Tarrow (v%1)").arg(LOCAL_VERSION)), "Title.TLabel");
    layout->addWidget(padded(heading, 0, 0, 0, 20), 0, 0, 1, 2, Qt::AlignHCenter);
    layout->addWidget(padded(build_library_frame(), 0, 0, 0, 15), 1, 0, 1, 2);
    layout->addWidget(padded(build_mod_list_frame(), 0, 0, 0, 15), 2, 0, 1, 2);
    layout->addWidget(padded(build_button_frame(), 0, 15, 0, 15), 3, 0, 1, 2, Qt::AlignHCenter);
    layout->addWidget(padded(build_status_frame(), 0, 15, 0, 15), 4, 0, 1, 2);

    auto* path_line = styled(new QLabel, "Custom.TLabel");
    path_line->setFont(theme_font(9, false));
    path_line->setTextFormat(Qt::PlainText); // folder names come from the file system
    path_info_var.listen([path_line](const QString& text) { path_line->setText(text); });
    layout->addWidget(padded(path_line, 0, 5, 0, 0), 5, 0, 1, 2, Qt::AlignLeft);
    // Extra height stays below the rows; none of them grows.
    layout->setRowStretch(6, 1);

    steam_path.listen([this](const QString&) { update_ui_state(); });
    connect(mod_list_tree, &QTreeWidget::currentItemChanged, this, [this] { update_ui_state(); });
    connect(mod_list_tree, &QTreeWidget::itemSelectionChanged, this, [this] { update_ui_state(); });
    update_ui_state();
}

QWidget* Tarrow::build_library_frame() {
    auto* frame = styled(new QGroupBox(QStringLiteral("Steam库目录设置")), "Custom.TLabelframe");
    auto* layout = grid(frame, 15);
    layout->setColumnStretch(0, 1);
    auto* hint = styled(
        new QLabel(QStringLiteral("选择游戏所在的Steam库路径 (如 D:\\SteamLibrary\\steamapps):")),
        "Custom.TLabel");
    layout->addWidget(hint, 0, 0, Qt::AlignLeft);

    path_entry = styled(new PathEntry(steam_path.get()), "Custom.TEntry");
    connect(path_entry, &QLineEdit::textEdited, this,
            [this](const QString& text) { steam_path.set(text); });
    steam_path.listen([this](const QString& text) {
        if (path_entry->text() != text)
            path_entry->setText(text);
    });
    layout->addWidget(padded(path_entry, 0, 8, 0, 8), 1, 0);

    browse_btn = styled(new QPushButton(QStringLiteral("浏览目录")), "Download.TButton");
    connect(browse_btn, &QPushButton::clicked, this, &Tarrow::browse_steam_path);
    layout->addWidget(padded(browse_btn, 15, 0, 0, 0), 1, 1);
    return frame;
}

QWidget* Tarrow::build_mod_list_frame() {
    auto* frame =
        styled(new QGroupBox(QStringLiteral("服务器MOD列表与状态")), "Custom.TLabelframe");
    auto* layout = grid(frame, 15);
    layout->setColumnStretch(0, 1);

    mod_list_tree = new ModListView;
    mod_list_tree->setColumnCount(4);
    mod_list_tree->setHeaderLabels({QStringLiteral("MOD 名称"), QStringLiteral("最新版本"),
                                    QStringLiteral("本地版本"), QStringLiteral("状态")});
    mod_list_tree->setRootIsDecorated(false);
    mod_list_tree->setUniformRowHeights(true);
    mod_list_tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QHeaderView* header = mod_list_tree->header();
    header->setDefaultAlignment(Qt::AlignCenter);
    header->setFont(theme_font(10, true));
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < 4; ++column) {
        header->setSectionResizeMode(column, QHeaderView::Fixed);
        header->resizeSection(column, 100);
    }
    // Its height hint holds; only the window's shrinking takes rows away.
    mod_list_tree->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    layout->addWidget(mod_list_tree, 0, 0);
    return frame;
}

QWidget* Tarrow::build_button_frame() {
    auto* frame = styled(new QFrame, "Custom.TFrame");
    auto* layout = grid(frame, 0);
    const auto add = [&](const char* text, const char* style, int column) {
        auto* button = styled(new QPushButton(QString::fromUtf8(text)), style);
        button->setEnabled(false);
        layout->addWidget(padded(button, 8, 0, 8, 0), 0, column);
        return button;
    };
    download_btn = add("📥 下载/更新选中MOD", "Download.TButton", 0);
    sync_btn = add("🔄 一键同步", "Download.TButton", 1);
    delete_mod_btn = add("🗑️ 删除选中MOD", "Delete.TButton", 2);
    launch_btn = add("🎮 启动游戏", "Launch.TButton", 3);
    connect(download_btn, &QPushButton::clicked, this, &Tarrow::download_and_install_mod);
    connect(sync_btn, &QPushButton::clicked, this, &Tarrow::sync_all_mods);
    // A full check, for a player who suspects damage, is one right click away.
    show_speed_limit_tip();
    sync_btn->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(sync_btn, &QPushButton::customContextMenuRequested, this,
            [this](const QPoint& at) { sync_menu()->popup(sync_btn->mapToGlobal(at)); });
    connect(delete_mod_btn, &QPushButton::clicked, this, &Tarrow::delete_selected_mod);
    connect(launch_btn, &QPushButton::clicked, this, &Tarrow::launch_game);
    return frame;
}

QWidget* Tarrow::build_status_frame() {
    auto* frame = styled(new QFrame, "Custom.TFrame");
    auto* layout = grid(frame, 0);
    layout->setColumnStretch(0, 1);
    // A long name or file name ends in "…" (whole in the tooltip), never widening the window.
    auto* status_label = styled(new ElidedLabel, "Custom.TLabel");
    status_label->setObjectName(QStringLiteral("statusLabel"));
    status_label->setTextFormat(Qt::PlainText); // status texts carry names from the catalogue
    // Its own settings win over the style's.
    status_label->setStyleSheet(
        QStringLiteral("background: #3c3c3c; padding: 10px; border: 1px inset #5a5a5a;"));
    status_var.listen([status_label](const QString& text) { status_label->set_full_text(text); });
    status_var.set(QStringLiteral("🔵 就绪 - 请设置Steam库目录"));
    layout->addWidget(status_label, 0, 0);
    status_label_ = status_label;
    status_label->installEventFilter(this); // a click checks again at once
    auto* reason = new ElidedLabel;
    reason->setObjectName(QStringLiteral("reasonLabel"));
    reason->setTextFormat(Qt::PlainText); // a server's words
    reason->setStyleSheet(QStringLiteral("color: #9a9a9a; padding: 2px 10px;"));
    reason->setCursor(Qt::PointingHandCursor);
    reason->setVisible(false);
    reason->installEventFilter(this);
    reason_label = reason;
    // Beside the status, where the progress bar goes during a transfer: the window's
    // rows keep their heights.
    reason->setFixedWidth(320);
    layout->addWidget(reason, 0, 1, 1, 2);

    // Beside the status text, shown only while a package transfers.
    progress_bar = new QProgressBar;
    progress_bar->setFixedWidth(320);
    progress_bar->setVisible(false);
    progress_text.listen([this](const QString& text) { progress_bar->setFormat(text); });
    layout->setHorizontalSpacing(8); // only between visible cells
    layout->addWidget(progress_bar, 0, 1);
    cancel_btn = styled(new QPushButton(QStringLiteral("⏹ 取消")), "Delete.TButton");
    cancel_btn->setVisible(false);
    connect(cancel_btn, &QPushButton::clicked, this, &Tarrow::cancel_download);
    layout->addWidget(cancel_btn, 0, 2);
    return frame;
}

void Tarrow::update_ui_state() {
    const QString& base = steam_path.get();
    if (base.isEmpty()) {
        path_info_var.set(QStringLiteral("请设置Steam库目录以显示路径信息"));
        for (QPushButton* button : {download_btn, sync_btn, delete_mod_btn, launch_btn})
            button->setEnabled(false);
        return;
    }
    const QString mods = get_mods_path();
    const QString exe = get_game_exe_path();
    const bool game_found = QFileInfo::exists(exe);
    const auto mark = [](bool ok) { return ok ? QStringLiteral("✅") : QStringLiteral("❌"); };
    // The layout's own names, whatever their case on disk.
    path_info_var.set(QStringLiteral("MOD路径: %1 %2 | 游戏路径: %3 %4")
                          .arg(mark(QFileInfo(mods).isDir()),
                               QLatin1String(game_library::MODS_FOLDER_NAME), mark(game_found),
                               QLatin1String(game_library::GAME_EXE_NAME)));
    const bool ready = game_found && !is_busy.get();
    const bool selected = selected_row() != nullptr;
    const auto* config = cloud_mod_config();
    launch_btn->setEnabled(ready);
    download_btn->setEnabled(ready && selected && config && !config->empty());
    sync_btn->setEnabled(ready && config && !mod_statuses().entries().empty());
    delete_mod_btn->setEnabled(ready && selected);
}

void Tarrow::set_busy_state(bool busy) {
    if (busy) {
        // A caption that the last job posted after its bar was hidden is not this job's.
        progress_caption_.clear();
        job_failed_ = retry_pause_ = alerted_ = false;
        set_taskbar_state(Taskbar::State::None);
        sharing_->hold(); // the job may replace or remove what is shared
    } else if (is_busy.get()) {
        if (!job_failed_)
            set_taskbar_state(Taskbar::State::None);
        if (!alerted_ && !root->isActiveWindow())
            taskbar_->alert();
    }
    is_busy.set(busy);
    update_ui_state();
    if (!busy) {
        // A sync that "🎮 启动游戏" asked for has ended: in line, the game starts.
        const bool launch = std::exchange(launch_when_idle_, false);
        launch_after_sync_ = false;
        if (launch && !closing_)
            start_game();
    }
}

void Tarrow::set_status(const QString& text) {
    status_var.set(text);
    if (!is_busy.get() || job_failed_)
        return;
    const bool pause =
        text.startsWith(QStringLiteral("🔁")) || text.startsWith(QStringLiteral("⏸"));
    if (pause != retry_pause_)
        set_taskbar_state(pause ? Taskbar::State::Paused : Taskbar::State::Normal);
    retry_pause_ = pause;
}

void Tarrow::set_taskbar_state(Taskbar::State state) {
    if (state != taskbar_state_)
        taskbar_->set_state(state);
    taskbar_state_ = state;
}

void Tarrow::mod_installed(const QString& mod_id, const QString& version) {
    QTreeWidgetItem* row = mod_id.isEmpty() ? nullptr : row_of_.value(mod_id);
    if (row && row->text(1) == version) {
        row->setText(2, version);
        row->setText(3, QStringLiteral("最新"));
    }
}

void Tarrow::catalogue_check_failed(const QString& reason) {
    catalogue_current_ = false;
    show_reason(reason);
    // A proxy that wants a login gets it asked once, and the check goes again.
    if (const QString proxy = proxy_login::wanted(); !proxy.isEmpty() && !closing_) {
        std::optional<proxy_login::Login> login = dialogs_.ask_login(
            QStringLiteral("代理服务器登录"),
            QStringLiteral("代理服务器 %1 需要用户名和密码。它们只用于本次运行，不会保存。")
                .arg(proxy));
        const bool given = login.has_value();
        proxy_login::give(proxy, std::move(login));
        if (given)
            start_check(false);
    }
}

void Tarrow::show_reason(const QString& reason) {
    status_label_->set_note(reason);
    static_cast<ElidedLabel*>(reason_label)->set_full_text(reason);
    reason_label->setVisible(!reason.isEmpty() && progress_bar->isHidden());
}

bool Tarrow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == status_label_ && event->type() == QEvent::MouseButtonRelease &&
        next_check_->isActive() && !catalogue_current_ && !is_busy.get()) {
        next_check_->stop();
        start_check(false);
        return true;
    }
    if (watched == reason_label && event->type() == QEvent::MouseButtonRelease) {
        QGuiApplication::clipboard()->setText(static_cast<ElidedLabel*>(reason_label)->full_text());
        return true;
    }
    if (watched == root && event->type() == QEvent::WindowActivate && job_failed_ &&
        !is_busy.get()) {
        job_failed_ = false;
        set_taskbar_state(Taskbar::State::None);
    }
    return QObject::eventFilter(watched, event);
}

QTreeWidgetItem* Tarrow::selected_row() const {
    // The row the player clicked or moved to, and so highlighted; an entry whose id
    // is "" gives the empty key, which selects nothing.
    QTreeWidgetItem* row = mod_list_tree->currentItem();
    if (!row || !row->isSelected())
        return nullptr;
    const QVariant key = row->data(0, Qt::UserRole);
    return key.isValid() && key.toString().isEmpty() ? nullptr : row;
}

const StatusEntry* Tarrow::selected_entry() const {
    const QTreeWidgetItem* row = selected_row();
    const QVariant key = row ? row->data(0, Qt::UserRole) : QVariant();
    // A row made from an entry without an id has no key that the table knows.
    return key.isValid() ? mod_statuses().find(key.toString()) : nullptr;
}

void Tarrow::apply_catalogue(std::shared_ptr<const CatalogueOutcome> outcome) {
    catalogue_ = std::move(outcome);
    catalogue_current_ = true;
    show_reason({});
    same_file_as_ = same_file_owners(catalogue_->table.entries());
    populate_mod_list();
}

void Tarrow::populate_mod_list() {
    mod_list_tree->setUpdatesEnabled(false);
    mod_list_tree->clear();
    row_of_.clear();
    QList<QTreeWidgetItem*> rows;
    rows.reserve(qsizetype(mod_statuses().entries().size()));
    for (const StatusEntry& entry : mod_statuses().entries()) {
        auto* row = new QTreeWidgetItem(
            {entry.name, entry.cloud_version, entry.local_version, entry.status});
        if (entry.id) {
            row->setData(0, Qt::UserRole, *entry.id);
            row_of_.insert(*entry.id, row);
        }
        for (int column = 1; column < 4; ++column)
            row->setTextAlignment(column, Qt::AlignCenter);
        rows.append(row);
    }
    mod_list_tree->addTopLevelItems(rows);
    mod_list_tree->setUpdatesEnabled(true);
}

void Tarrow::show_message(MessageKind kind, const QString& title, const QString& text,
                          const QString& details) {
    if (closing_) // the window is gone
        return;
    // Every failure the player is shown is in the log, to hand to the server owner.
    if (kind != MessageKind::Information) {
        print_diagnostic(QStringLiteral("%1: %2").arg(title, QString(text).replace(u'\n', u' ')));
        for (const QString& line : details.split(u'\n', Qt::SkipEmptyParts))
            print_diagnostic(QStringLiteral("    ") + line);
    }
    if (is_busy.get() && kind != MessageKind::Information) {
        job_failed_ = true;
        set_taskbar_state(Taskbar::State::Error);
    }
    if (is_busy.get() && !root->isActiveWindow()) { // the answer waits for the player
        taskbar_->alert();
        alerted_ = true;
    }
    dialogs_.show(kind, title, text, details);
}

void Tarrow::show_progress(qint64 received, qint64 total) {
    shown_received_ = received;
    shown_total_ = total;
    if (show_bar())
        transfer_clock_.start();
    if (is_busy.get() && !job_failed_) {
        if (!retry_pause_)
            set_taskbar_state(total > 0 ? Taskbar::State::Normal : Taskbar::State::None);
        if (total > 0)
            taskbar_->set_value(received, total);
    }
    QStringList parts;
    if (!progress_caption_.isEmpty())
        parts << progress_caption_;
    const bool in_kb = (total > 0 ? total : received) < (1 << 20);
    parts << (total > 0
                  ? QStringLiteral("%1 / %2 %3")
                        .arg(amount(double(received), in_kb), amount(double(total), in_kb),
                             unit(in_kb))
                  : QStringLiteral("%1 %2").arg(amount(double(received), in_kb), unit(in_kb)));
    // Too early a rate says nothing; wait half a second for one.
    const qint64 elapsed_ms = transfer_clock_.elapsed();
    const double speed = elapsed_ms >= 500 ? received * 1000.0 / elapsed_ms : 0;
    if (speed > 0) {
        const bool slow = speed < (1 << 20);
        parts << QStringLiteral("%1 %2/s").arg(amount(speed, slow), unit(slow));
    }
    if (total > 0 && speed > 0)
        parts << QStringLiteral("剩余 ") + time_left(qint64((total - received) / speed));
    // The text first: whoever watches the value reads the text that goes with it.
    // What does not fit the bar goes, the time left first, then the speed.
    progress_text.set(fit_parts(parts, QStringLiteral("  ·  "), progress_bar->fontMetrics(),
                                progress_bar->contentsRect().width() - 2 * BAR_TEXT_MARGIN));
    if (total > 0) {
        progress_bar->setRange(0, 1000);
        progress_bar->setValue(int(received * 1000 / total));
    } else {
        progress_bar->setRange(0, 0); // size unknown: a busy indicator
    }
}

void Tarrow::add_limits(QMenu* menu, const QString& title, double current,
                        std::initializer_list<double> choices, const QString& ask_title,
                        const QString& ask_label, const std::function<void(double)>& set) {
    QMenu* limits = menu->addMenu(title);
    auto* group = new QActionGroup(limits);
    bool listed = false;
    for (const double limit : choices) {
        QAction* choice = limits->addAction(limit > 0 ? QStringLiteral("%1 MiB/s").arg(limit)
                                                      : QStringLiteral("不限速"));
        choice->setCheckable(true);
        choice->setChecked(limit == current);
        listed = listed || limit == current;
        group->addAction(choice);
        connect(choice, &QAction::triggered, this, [set, limit] { set(limit); });
    }
    QAction* own = limits->addAction(listed ? QStringLiteral("自定义…")
                                            : QStringLiteral("自定义 (%1 MiB/s)…").arg(current));
    own->setCheckable(true);
    own->setChecked(!listed);
    group->addAction(own);
    connect(own, &QAction::triggered, this, [this, set, current, ask_title, ask_label] {
        if (const auto limit =
                dialogs_.ask_number(ask_title, ask_label, current > 0 ? current : 5, 0.1, 10000))
            set(*limit);
    });
}

QMenu* Tarrow::sync_menu() {
    auto* menu = new QMenu(sync_btn);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* full = menu->addAction(QStringLiteral("🔍 完整校验"));
    full->setEnabled(sync_btn->isEnabled());
    connect(full, &QAction::triggered, this, &Tarrow::full_check_mods);
    // For every transfer together, at once: the rest of the house keeps its line.
    add_limits(menu,
               speed_limit_ > 0 ? QStringLiteral("⏱ 限速：%1 MiB/s").arg(speed_limit_)
                                : QStringLiteral("⏱ 限速：不限速"),
               speed_limit_, {0.0, 1.0, 2.0, 5.0, 10.0, 20.0}, QStringLiteral("限速"),
               QStringLiteral("下载速度上限 (MiB/s)："),
               [this](double limit) { set_speed_limit(limit); });
    menu->addSeparator();
    QAction* share = menu->addAction(QStringLiteral("🤝 分享给其他玩家"));
    share->setCheckable(true);
    share->setChecked(sharing_->enabled());
    connect(share, &QAction::toggled, this, &Tarrow::set_sharing);
    add_limits(menu,
               upload_limit_ > 0 ? QStringLiteral("⏫ 上传限速：%1 MiB/s").arg(upload_limit_)
                                 : QStringLiteral("⏫ 上传限速：不限速"),
               upload_limit_, {0.0, 0.5, 1.0, 2.0, 5.0}, QStringLiteral("上传限速"),
               QStringLiteral("分享给其他玩家的上传速度上限 (MiB/s)："),
               [this](double limit) { set_upload_limit(limit); });
    return menu;
}

void Tarrow::apply_speed_limit(double mb_per_second) {
    speed_limit_ = std::max(0.0, mb_per_second);
    rate_limit->set_bytes_per_second(qint64(speed_limit_ * (1 << 20)));
    show_speed_limit_tip();
}

void Tarrow::show_speed_limit_tip() {
    if (!sync_btn)
        return; // before the window is built: set with it
    sync_btn->setToolTip(
        QStringLiteral("右键可选择“🔍 完整校验”：读取并校验所有已安装的MOD文件\n%1\n%2")
            .arg(speed_limit_ > 0
                     ? QStringLiteral("⏱ 下载限速 %1 MiB/s（右键菜单可更改）").arg(speed_limit_)
                     : QStringLiteral("⏱ 下载不限速（右键菜单可设置限速）"),
                 sharing_text()));
}

void Tarrow::set_speed_limit(double mb_per_second) {
    apply_speed_limit(mb_per_second);
    const QString file = QString::fromLatin1(SPEED_LIMIT_FILE);
    if (speed_limit_ == 0)
        QFile::remove(file);
    else if (const QString error =
                 write_file_atomically(file, QByteArray::number(speed_limit_) + '\n');
             !error.isEmpty())
        print_diagnostic(QStringLiteral("保存限速失败: ") + error);
    show_speed_limit_tip();
    // A notice of updates stays: the limit is in the sync button's tooltip too.
    if (!status_var.get().startsWith(QStringLiteral("🔔")))
        status_var.set(speed_limit_ > 0 ? QStringLiteral("⏱ 下载限速 %1 MiB/s").arg(speed_limit_)
                                        : QStringLiteral("⏱ 下载不限速"));
}

QString Tarrow::sharing_text() const {
    if (!sharing_->enabled())
        return QStringLiteral("🤝 不分享给其他玩家");
    return upload_limit_ > 0 ? QStringLiteral("🤝 分享给其他玩家，上传限速 %1 MiB/s")
                                   .arg(upload_limit_)
                             : QStringLiteral("🤝 分享给其他玩家，上传不限速");
}

void Tarrow::load_sharing() {
    QFile file(QString::fromLatin1(SHARING_FILE));
    bool on = true;
    if (file.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> words = file.readAll().simplified().split(' ');
        on = words.value(0) != "off";
        bool number = false;
        const double limit = words.value(1).toDouble(&number);
        upload_limit_ = number && limit >= 0 && limit <= 10000 ? limit : DEFAULT_UPLOAD_LIMIT;
    }
    sharing_->set_upload_limit(qint64(upload_limit_ * (1 << 20)));
    sharing_->set_enabled(on);
}

void Tarrow::save_sharing() {
    const QByteArray line =
        (sharing_->enabled() ? "on " : "off ") + QByteArray::number(upload_limit_) + '\n';
    if (const QString error = write_file_atomically(QString::fromLatin1(SHARING_FILE), line);
        !error.isEmpty())
        print_diagnostic(QStringLiteral("保存分享设置失败: ") + error);
    show_speed_limit_tip();
}

void Tarrow::set_sharing(bool on) {
    sharing_->set_enabled(on);
    save_sharing();
    if (on)
        offer_shares();
    status_var.set(on ? QStringLiteral("🤝 已开启分享给其他玩家")
                      : QStringLiteral("🤝 已关闭分享给其他玩家"));
}

void Tarrow::set_upload_limit(double mb_per_second) {
    upload_limit_ = std::max(0.0, mb_per_second);
    sharing_->set_upload_limit(qint64(upload_limit_ * (1 << 20)));
    save_sharing();
    status_var.set(upload_limit_ > 0 ? QStringLiteral("⏫ 上传限速 %1 MiB/s").arg(upload_limit_)
                                     : QStringLiteral("⏫ 上传不限速"));
}

void Tarrow::offer_shares() {
    if (closing_ || is_busy.get() || !catalogue_current_ || steam_path.get().isEmpty())
        return;
    sharing_->offer(shareable(mod_statuses().entries(), get_mods_path(), placed_packages),
                    get_game_exe_path());
}

bool Tarrow::show_bar() {
    if (!progress_bar->isHidden())
        return false;
    reason_label->setVisible(false); // its place, while the job shows the bar
    progress_bar->setVisible(true);
    return true;
}

void Tarrow::show_waiting(const QString& caption) {
    show_bar();
    progress_bar->setRange(0, 0); // a busy indicator: nothing moves
    progress_text.set(caption);
    if (is_busy.get() && !job_failed_)
        set_taskbar_state(Taskbar::State::Paused);
}

void Tarrow::set_cancellable(bool cancellable) {
    cancel_btn->setVisible(cancellable);
}

void Tarrow::set_progress_caption(const QString& caption) {
    if (caption == progress_caption_)
        return;
    progress_caption_ = caption;
    // Shown at once: the next bytes may be a retry pause away.
    if (!progress_bar->isHidden())
        show_progress(shown_received_, shown_total_);
}

void Tarrow::cancel_download() {
    if (!cancel_btn->isHidden()) // a transfer runs
        cancel_switch_->cancel();
}

void Tarrow::shut_down() {
    closing_ = true;
    next_check_->stop();
    recheck_countdown_->stop();
    sharing_->stop();
    if (!is_busy.get())
        return;
    cancel_switch_->cancel(); // a sync that is still checking packages stops too
    // The job's posted tasks are events: the last of them lifts the busy state.
    while (is_busy.get())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void Tarrow::hide_progress() {
    progress_bar->setVisible(false);
    progress_bar->reset();
    progress_caption_.clear();
    reason_label->setVisible(!static_cast<ElidedLabel*>(reason_label)->full_text().isEmpty());
}
