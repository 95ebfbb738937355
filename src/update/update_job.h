#pragma once

#include "../catalogue/catalogue.h"
#include "../common/worker.h"
#include "../transfer/package_fetch.h"
#include "launcher_update.h"
#include "new_program.h"

#include <QElapsedTimer>
#include <memory>

class QTimer;

struct UpdateSettings : TransferLimits {
    launcher_update::Paths paths;
    QString download_path;    // the zip, in the working folder
    QString working_dir;      // where the new program starts, as this one did
    brand::OwnerValues owner; // the running program's
    int confirm_ms = launcher_update::CONFIRM_MS;
};

// The launcher's own update, once the player said yes: downloads the zip through the
// request core (resumed, retried, from mirrors), checks its size and SHA-256, unpacks
// it beside the program, swaps the files, starts the new program and waits for it to
// confirm; ends with UiPort::launcher_replaced(), or with everything put back.
class LauncherUpdateJob : public Worker {
    Q_OBJECT
public:
    LauncherUpdateJob(LauncherPackage package, UpdateSettings settings, UiPort* ui,
                      QObject* ui_context, const CancelSwitch* cancel);

protected:
    void run() override;

private:
    void downloaded(PackageFetch::Outcome outcome, const QString& description);
    void install();
    void wait_tick();
    // Puts the old program back (after the swap) and says why, then ends.
    void fail(const QString& reason);
    void end();

    LauncherPackage package_;
    UpdateSettings settings_;
    const CancelSwitch* cancel_;
    PackageFetch* fetch_ = nullptr;
    bool swapped_ = false;
    std::unique_ptr<NewProgram> program_;
    QTimer* wait_ = nullptr;
    QElapsedTimer waited_;
};
