#pragma once

#include "ui_port.h"

#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>

// One background job on a thread of its own, with its own event loop. The job
// talks to the window only by posting tasks, which run on the UI thread one at
// a time in the order they were posted.
class Worker : public QObject {
    Q_OBJECT
public:
    Worker(UiPort* ui, QObject* ui_context) : ui_(ui), ui_context_(ui_context) {}

    // Starts the job on a new thread and forgets it: the thread and the job
    // delete themselves when the job calls finish(). Nothing waits for them.
    static void start_detached(Worker* job);

protected:
    // Runs on the job's thread once it has started.
    virtual void run() = 0;
    void post(std::function<void(UiPort*)> task);
    void post_status(const QString& text);
    void finish() { emit finished(); }

signals:
    void finished();

private:
    UiPort* ui_;
    QPointer<QObject> ui_context_;
};

// Lives on the UI thread. A job connects what it can stop to cancelled(); the
// connection crosses threads safely and ends with whichever side goes first.
// Work that does not wait on events (hashing a file) looks at requested().
class CancelSwitch : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Before each job starts.
    void arm() { requested_ = false; }
    void cancel() {
        requested_ = true;
        emit cancelled();
    }
    const std::atomic<bool>& requested() const { return requested_; }

signals:
    void cancelled();

private:
    std::atomic<bool> requested_{false};
};
