#include "worker.h"

#include <QThread>

void Worker::start_detached(Worker* job) {
    auto* thread = new QThread;
    job->moveToThread(thread);
    QObject::connect(thread, &QThread::started, job, &Worker::run);
    QObject::connect(job, &Worker::finished, thread, &QThread::quit);
    QObject::connect(thread, &QThread::finished, job, &QObject::deleteLater);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

void Worker::post(std::function<void(UiPort*)> task) {
    // A window that is gone takes no more tasks; queued ones die with it.
    if (QObject* context = ui_context_.data())
        QMetaObject::invokeMethod(
            context, [ui = ui_, task = std::move(task)] { task(ui); }, Qt::QueuedConnection);
}

void Worker::post_status(const QString& text) {
    post([text](UiPort* ui) { ui->set_status(text); });
}
