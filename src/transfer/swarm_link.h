#pragma once

#include "swarm.h"

#include <QMetaObject>
#include <mutex>

// How the session, on its own thread, reaches a download on a job's thread: posted
// calls, dropped once the download is gone.
struct SwarmLink {
    std::mutex mutex;
    SwarmDownload* download; // null once it is gone

    // Runs `call` on the download's thread, unless it is gone by then.
    template <class Call> void post(Call call) {
        const std::lock_guard lock(mutex);
        if (download)
            QMetaObject::invokeMethod(
                download, [download = download, call = std::move(call)] { call(*download); },
                Qt::QueuedConnection);
    }
};
