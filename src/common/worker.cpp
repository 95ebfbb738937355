#include "worker.h"

#include <QThread>
#include <deque>

void Worker::start_detached(Worker* job) {
    auto* thread = new QThread;
    job->moveToThread(thread);
    QObject::connect(thread, &QThread::started, job, &Worker::run);
    QObject::connect(job, &Worker::finished, thread, &QThread::quit);
    QObject::connect(thread, &QThread::finished, job, &QObject::deleteLater);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

namespace {
// The tasks of every job, run on the UI thread one at a time. A task that shows a
// modal box spins an event loop of its own, in which the tasks posted after it
// would otherwise run before it returns: the busy state lifted under the summary,
// or the clean-up question stacked on it.
class UiTasks : public QObject {
public:
    static UiTasks* of(QObject* context) {
        // Found by name: without a meta-object of its own, any child would pass for it.
        static const QString name = QStringLiteral("tarrow-ui-tasks");
        if (auto* tasks = context->findChild<QObject*>(name, Qt::FindDirectChildrenOnly))
            return static_cast<UiTasks*>(tasks);
        auto* tasks = new UiTasks(context);
        tasks->setObjectName(name);
        return tasks;
    }
    void run(std::function<void()> task) {
        queue_.push_back(std::move(task));
        if (running_)
            return; // the running task's caller runs it once that task returns
        running_ = true;
        const QPointer<UiTasks> alive(this);
        while (!queue_.empty()) {
            const std::function<void()> next = std::move(queue_.front());
            queue_.pop_front();
            next();
            if (!alive) // the window went during the task
                return;
        }
        running_ = false;
    }

private:
    using QObject::QObject;
    std::deque<std::function<void()>> queue_;
    bool running_ = false;
};
} // namespace

void Worker::post(std::function<void(UiPort*)> task) {
    // A window that is gone takes no more tasks; queued ones die with it.
    if (QObject* context = ui_context_.data())
        QMetaObject::invokeMethod(
            context,
            [context, ui = ui_, task = std::move(task)] {
                UiTasks::of(context)->run([ui, task] { task(ui); });
            },
            Qt::QueuedConnection);
}

void Worker::post_status(const QString& text) {
    post([text](UiPort* ui) { ui->set_status(text); });
}
