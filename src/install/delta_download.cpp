/*
 * Assembles a package in place from three strands that run side by side: chunks copied out of the
 * old file, chunks fetched with range requests, and a SHA-256 over the result. start() fetches the
 * index while a thread cuts the old file, and plan() goes on once both are there. From then on
 * ready_, under ready_mutex_, tells the hash which chunks may be read; the network side and the
 * download's own state stay on the object's thread. Success, fallback and cancellation all leave
 * through end(), which joins the threads before it reports.
 */
#include "delta_download.h"

#include "../common/http.h"
#include "../common/sha256.h"

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTimer>
#include <algorithm>

namespace {
// Range requests in flight at once: a few round trips' worth of ranges, no more
// connections than a browser opens to one host.
constexpr int MAX_REQUESTS = 4;
// A reply stops taking data from the network once this much lies unread, so memory stays bounded
// if the object's thread falls behind.
constexpr qint64 read_buffer_bytes = 1 << 20;
// The least time between two progress signals while data comes in; a range that completes emits
// one regardless, so its last bytes show.
constexpr qint64 progress_interval_ms = 200;

QString unusable_answer(int status) {
    return status == 200 ? QStringLiteral("服务器没有按范围回答（HTTP 200）")
                         : QStringLiteral("服务器返回了无法使用的部分内容 (HTTP %1)").arg(status);
}

} // namespace

// The slow-transfer timer is only set up here; launch() starts it once a request is under way. The
// network manager is borrowed and has to outlive the transfers.
DeltaDownload::DeltaDownload(Source source, QString file_path, TransferLimits limits,
                             QNetworkAccessManager* network, QObject* parent)
    : QObject(parent), source_(std::move(source)), file_path_(std::move(file_path)),
      limits_(std::move(limits)), network_(network), slow_timer_(new QTimer(this)) {
    slow_timer_->setInterval(limits_.slow_window_ms);
    connect(slow_timer_, &QTimer::timeout, this, &DeltaDownload::on_slow_check);
}

// The threads use this object's members, so they must have ended before those are destroyed. No
// finished signal comes from here.
DeltaDownload::~DeltaDownload() {
    stop_work();
}

// Blocks until every thread has returned, so it must not be called from one of them. A second
// call, as when the destructor follows end(), finds the threads finished and returns at once.
// stop_ is never cleared: an object serves for one download.
void DeltaDownload::stop_work() {
    {
        // Under the lock, so that the hash cannot miss it between its test and its wait.
        std::lock_guard lock(ready_mutex_);
        stop_ = true;
    }
    ready_changed_.notify_all();
    for (const auto& thread : threads_)
        thread->wait();
}

// What `work` leaves behind, such as local_ or a shared error text, needs no lock: `done` is
// queued only after `work` has returned. ended_ is tested on this object's thread, where it is
// also set, so a result that arrives after the end is dropped.
void DeltaDownload::off_thread(std::function<void()> work, std::function<void()> done) {
    threads_.emplace_back(QThread::create([this, work = std::move(work), done = std::move(done)] {
        work();
        QMetaObject::invokeMethod(
            this,
            [this, done] {
                if (!ended_)
                    done();
            },
            Qt::QueuedConnection);
    }));
    threads_.back()->start();
}

// To be called once. The index and the cut may finish in either order; each calls plan(), and the
// first of the two calls returns without effect.
void DeltaDownload::start() {
    index_reply_ = network_->get(http::get_request(source_.index, limits_.stall_timeout_ms));
    index_reply_->setReadBufferSize(read_buffer_bytes);
    http::watch(index_reply_);
    connect(index_reply_, &QNetworkReply::readyRead, this, &DeltaDownload::on_index_data);
    connect(index_reply_, &QNetworkReply::finished, this, &DeltaDownload::on_index_finished);
    // The old file is cut while the index is on its way.
    off_thread([this] { local_ = chunks::cut_file(source_.old_file, &stop_); },
               [this] {
                   cut_done_ = true;
                   plan();
               });
}

void DeltaDownload::cancel() {
    end(Outcome::Cancelled, {});
}

void DeltaDownload::on_index_data() {
    index_bytes_ += index_reply_->readAll();
    // No index of this package is larger, nor any index at all: whatever comes is not one.
    if (index_bytes_.size() >
        std::min(chunks::MAX_INDEX_BYTES, chunks::max_index_size(source_.size)))
        fall_back(QStringLiteral("块索引过大"));
}

// index_reply_ is emptied first, so that a fallback from here does not make end() abort and delete
// a reply that is already finished.
void DeltaDownload::on_index_finished() {
    QNetworkReply* reply = std::exchange(index_reply_, nullptr);
    reply->deleteLater();
    // Bytes may have come since the last readyRead; without them the index would be cut short.
    if (reply->isOpen())
        index_bytes_ += reply->readAll();
    if (http::failure(reply) != http::Failure::None)
        return fall_back(QStringLiteral("块索引无法获取: %1").arg(http::reason(reply)));
    if (http::status(reply) != 200)
        return fall_back(QStringLiteral("块索引无法获取: HTTP %1").arg(http::status(reply)));
    index_ = chunks::read_index(index_bytes_, source_.size);
    index_bytes_ = {};
    if (!index_)
        return fall_back(QStringLiteral("块索引无法读取"));
    plan();
}

// Splits the new package into runs to copy and runs to fetch. Say the index has chunks of 10, 20,
// 30 and 40 bytes and the old file holds the first two side by side at its start: copies_ gets one
// entry of 30 bytes for chunks [0, 2), queue_ one range of bytes [30, 100) for chunks [2, 4),
// offsets_ becomes 0, 10, 30, 60, 100, and 70 bytes are left to fetch.
void DeltaDownload::plan() {
    if (!index_ || !cut_done_)
        return;
    if (!local_)
        return fall_back(QStringLiteral("无法读取已安装的文件"));
    // Where each chunk of the old file lies, by its hash.
    struct Local {
        quint64 hash;
        qint64 offset, length;
        bool operator<(const Local& other) const { return hash < other.hash; }
    };
    std::vector<Local> local;
    local.reserve(local_->size());
    qint64 at = 0;
    for (const chunks::Chunk& chunk : *local_) {
        local.push_back({chunk.hash, at, chunk.length});
        at += chunk.length;
    }
    local_.reset();
    std::sort(local.begin(), local.end());
    const std::vector<chunks::Chunk>& index = *index_;
    qint64 reused = 0;
    at = 0;
    offsets_.resize(index.size() + 1);
    for (size_t i = 0; i < index.size(); ++i) {
        offsets_[i] = at;
        const qint64 length = index[i].length;
        // Of several old chunks with the same hash the first in sorted order is taken. If its
        // length differs, the chunk counts as missing and is fetched, which costs traffic but not
        // correctness.
        const auto found = std::lower_bound(local.begin(), local.end(), Local{index[i].hash, 0, 0});
        if (found != local.end() && found->hash == index[i].hash && found->length == length) {
            const qint64 from = found->offset;
            // A copy is extended only if the chunks adjoin in both files, since it is read and
            // written in one go. A range to fetch needs them adjacent in the new package alone.
            if (!copies_.empty() && copies_.back().from + copies_.back().length == from &&
                copies_.back().last == i) {
                copies_.back().length += length;
                copies_.back().last = i + 1;
            } else {
                copies_.push_back({from, at, length, i, i + 1});
            }
            reused += length;
        } else if (!queue_.empty() && queue_.back().last == i) {
            queue_.back().end += length; // adjacent missing chunks: one range
            queue_.back().last = i + 1;
        } else {
            queue_.push_back({at, at + length, i, i + 1});
        }
        at += length;
    }
    // The extra entry is the end of the last chunk, so offsets_[last] is valid for a run that
    // reaches the end of the index.
    offsets_[index.size()] = at;
    // Sized before the threads start; afterwards only the flags change, and only from false to
    // true.
    ready_.assign(index.size(), false);
    to_fetch_ = source_.size - reused;
    if (reused == 0)
        return fall_back(QStringLiteral("已安装的文件中没有可复用的块"));

    // Made anew: whatever lies at the path (a planted link) is not written through.
    QFile::remove(file_path_);
    file_.setFileName(file_path_);
    if (!file_.open(QIODevice::ReadWrite | QIODevice::NewOnly))
        return fall_back(file_.errorString());
    // Set only after NewOnly has succeeded, so file_created() speaks of a file made here and not
    // of one that was at the path before.
    file_created_ = true;
    // At full length from the start, so that copies and ranges can be written at their offsets in
    // whatever order they come.
    if (!file_.resize(source_.size))
        return fall_back(file_.errorString());
    emit planned(reused, to_fetch_);
    emit progress(0, to_fetch_);

    // The chunks found are copied off this thread while the others come over the
    // network: the two write different bytes of the file. The whole file's hash
    // follows them on a third thread, so it is done soon after the last chunk.
    auto error = std::make_shared<QString>();
    // After a failed copy the remaining chunks are never marked, and the hash would wait for them
    // forever; the fallback stops it.
    off_thread([this, error] { copy_found_chunks(*error); },
               [this, error] {
                   if (!error->isEmpty())
                       fall_back(*error);
               });
    // The one way to Done. A hash that broke off leaves the digest empty, which matches no hex
    // digest and so ends in a fallback.
    auto digest = std::make_shared<QByteArray>();
    off_thread([this, digest] { hash_in_order(*digest); },
               [this, digest] {
                   if (QFileInfo(file_path_).size() != source_.size || *digest != source_.sha256)
                       return fall_back(QStringLiteral("拼合的文件与目录所写的 SHA-256 不符"));
                   end(Outcome::Done, {});
               });
    launch();
}

// Runs on its own thread with its own file handles, since file_ belongs to the object's thread.
// Writing is unbuffered so that the bytes are visible to the hash's handle before the chunks are
// marked.
void DeltaDownload::copy_found_chunks(QString& error) {
    QFile from(source_.old_file);
    QFile to(file_path_);
    if (!from.open(QIODevice::ReadOnly) || !to.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        error = from.isOpen() ? to.errorString() : from.errorString();
        return;
    }
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (const Copy& copy : copies_) {
        if (!from.seek(copy.from) || !to.seek(copy.to)) {
            error = QStringLiteral("已安装的文件无法读取");
            return;
        }
        for (qint64 left = copy.length; left > 0;) {
            if (stop_)
                return;
            const qint64 got = from.read(buffer.data(), qMin<qint64>(left, buffer.size()));
            // Zero means that the old file ended early, for instance because it was shortened
            // after it was cut.
            if (got <= 0) {
                error = QStringLiteral("已安装的文件无法读取");
                return;
            }
            if (to.write(buffer.constData(), got) != got) {
                error = to.errorString();
                return;
            }
            left -= got;
        }
        mark_ready(copy.first, copy.last);
    }
}

// Called from the copying thread and from the object's thread. The bytes must have left any QFile
// buffer before this, because the hash reads them through another handle as soon as it wakes.
void DeltaDownload::mark_ready(size_t first, size_t last) {
    {
        std::lock_guard lock(ready_mutex_);
        std::fill(ready_.begin() + qsizetype(first), ready_.begin() + qsizetype(last), char(true));
    }
    ready_changed_.notify_all();
}

// SHA-256 takes the bytes in order, so this reads straight through and never seeks. With chunks 0,
// 1 and 3 ready it hashes 0 and 1, waits for 2, then takes 2 and 3 together.
void DeltaDownload::hash_in_order(QByteArray& digest) {
    // Unbuffered: a read-ahead would take bytes that are not written yet.
    QFile file(file_path_);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return;
    Sha256 whole;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (size_t next = 0; next < ready_.size();) {
        size_t upto = next;
        {
            std::unique_lock lock(ready_mutex_);
            ready_changed_.wait(lock, [&] { return stop_ || ready_[next]; });
            if (stop_)
                return;
            // Takes the whole ready run under one lock. The reading then happens without it, which
            // holds because a ready chunk is not written again.
            while (upto < ready_.size() && ready_[upto])
                ++upto;
        }
        for (qint64 at = offsets_[next], end = offsets_[upto]; at < end;) {
            const qint64 got = file.read(buffer.data(), qMin<qint64>(end - at, buffer.size()));
            if (got <= 0 || stop_)
                return;
            whole.add(buffer.constData(), got);
            at += got;
        }
        next = upto;
    }
    digest = whole.hex();
}

// Fills the free request slots from queue_. It is called again whenever a slot or a range may have
// become available: after the first answer, a completed range or a retry's delay.
void DeltaDownload::launch() {
    // The first answer's validator guards every later range: until it has come,
    // one request alone.
    while (!ended_ && !queue_.empty() && int(requests_.size()) < MAX_REQUESTS &&
           (answered_ || requests_.empty())) {
        request(queue_.front());
        queue_.pop_front();
    }
    // A running timer is left alone, or each new request would restart the window. With nothing in
    // flight, as during a retry's delay, it stops, so that the pause does not count as slowness.
    if (requests_.empty())
        slow_timer_->stop();
    else if (!slow_timer_->isActive()) {
        window_bytes_ = 0;
        slow_timer_->start();
    }
}

void DeltaDownload::request(const Range& range) {
    QNetworkRequest request = http::get_request(source_.package, limits_.stall_timeout_ms);
    request.setRawHeader("Accept-Encoding", "identity"); // byte ranges of the file as stored
    // `end` is exclusive but HTTP names the last byte: [30, 100) is asked for as bytes=30-99.
    request.setRawHeader("Range", "bytes=" + QByteArray::number(range.begin) + "-" +
                                      QByteArray::number(range.end - 1));
    // If the package no longer matches the validator, the server sends all of it with a 200
    // instead of a part, and begin_answer() turns that down.
    if (!validator_.isEmpty())
        request.setRawHeader("If-Range", validator_);
    QNetworkReply* reply = network_->get(request);
    reply->setReadBufferSize(read_buffer_bytes);
    http::watch(reply);
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { on_data(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { on_finished(reply); });
    requests_.push_back({range, range.first, range.begin, {}, reply});
}

std::list<DeltaDownload::Request>::iterator DeltaDownload::find(QNetworkReply* reply) {
    return std::find_if(requests_.begin(), requests_.end(),
                        [reply](const Request& r) { return r.reply == reply; });
}

// Judges the headers once per request, when its first body bytes arrive. False means that the
// download has ended and `request` no longer exists.
bool DeltaDownload::begin_answer(Request& request) {
    request.begun = true;
    const int status = http::status(request.reply);
    const auto range = http::content_range(request.reply);
    // A 200 is the whole package instead of the range: the server ignores ranges,
    // or the package has changed since the first answer.
    if (status != 206 || !range || range->first != request.range.begin ||
        range->last != request.range.end - 1 || range->total != source_.size) {
        fall_back(unusable_answer(status));
        return false;
    }
    const QByteArray validator = http::validator(request.reply);
    if (!answered_) {
        answered_ = true;
        validator_ = validator;
        QMetaObject::invokeMethod(this, &DeltaDownload::launch, Qt::QueuedConnection);
    } else if (validator != validator_) {
        fall_back(QStringLiteral("服务器上的文件已更改"));
        return false;
    }
    return true;
}

// Serves both readyRead and the last bytes in on_finished(). Incomplete chunks wait in `pending`:
// with 50 bytes there and chunks of 20 each, two are checked and written and 10 bytes stay for the
// next call.
void DeltaDownload::on_data(QNetworkReply* reply) {
    const auto it = find(reply);
    if (ended_ || it == requests_.end())
        return;
    // The reference dies when a fallback clears requests_, hence the immediate return after each
    // one.
    Request& request = *it;
    const int status = http::status(reply);
    if (status < 200 || status >= 300)
        return; // an error's body: judged when it ends
    const QByteArray data = reply->readAll();
    if (data.isEmpty() || (!request.begun && !begin_answer(request)))
        return;
    received_ += data.size();
    window_bytes_ += data.size();
    request.pending += data;
    // Each chunk is checked as soon as it is whole, and written where it belongs.
    const std::vector<chunks::Chunk>& index = *index_;
    const size_t first = request.chunk;
    qsizetype used = 0;
    while (request.chunk < request.range.last) {
        const chunks::Chunk& chunk = index[request.chunk];
        if (request.pending.size() - used < chunk.length)
            break;
        const char* bytes = request.pending.constData() + used;
        if (chunks::chunk_hash(bytes, chunk.length) != chunk.hash)
            return fall_back(QStringLiteral("下载的块与块索引不符"));
        // The requests share file_, so its position may be where another range last wrote.
        if (!file_.seek(request.offset) || file_.write(bytes, chunk.length) != chunk.length)
            return fall_back(file_.errorString());
        used += chunk.length;
        request.offset += chunk.length;
        ++request.chunk;
    }
    request.pending.remove(0, used);
    if (request.chunk > first) {
        // Pushes the bytes out of QFile's buffer before the chunks are marked, or the hash could
        // read the file's old content.
        if (!file_.flush())
            return fall_back(file_.errorString());
        mark_ready(first, request.chunk);
    }
    // The range is complete, yet the server sent more than was asked for.
    if (request.chunk == request.range.last && !request.pending.isEmpty())
        return fall_back(unusable_answer(status));
    if (!since_progress_.isValid() || since_progress_.elapsed() >= progress_interval_ms) {
        since_progress_.restart();
        emit progress(received_, to_fetch_);
    }
}

// on_data() may end the download and empty requests_, so the request is looked up only after the
// rest of the body has been handled.
void DeltaDownload::on_finished(QNetworkReply* reply) {
    reply->deleteLater();
    if (reply->isOpen())
        on_data(reply);
    const auto it = find(reply);
    if (ended_ || it == requests_.end())
        return;
    const Request request = std::move(*it);
    requests_.erase(it);
    const http::Failure failure = http::failure(reply);
    const int status = http::status(reply);
    if (failure == http::Failure::None && status == 206 && request.chunk == request.range.last) {
        emit progress(received_, to_fetch_);
        return launch();
    }
    // Tested before the kind of failure, since the abort() of the slow check also ends the reply
    // with an error.
    if (request.too_slow)
        return retry_or_fall_back(request, QStringLiteral("传输过慢：%1 秒内收到不足 %2 字节")
                                               .arg(limits_.slow_window_ms / 1000.0)
                                               .arg(limits_.slow_bytes));
    if (failure == http::Failure::Broken || status >= 500 ||
        (failure == http::Failure::None && status == 206))
        // Cut off or stalled: the rest of the range is asked for again.
        return retry_or_fall_back(request, failure == http::Failure::None
                                               ? QStringLiteral("传输不完整")
                                               : http::reason(reply));
    if (failure != http::Failure::None)
        return fall_back(http::reason(reply));
    fall_back(unusable_answer(status));
}

// The retries are one budget for the whole download, not for each range: with three delays, the
// fourth failure falls back, whichever ranges were hit.
void DeltaDownload::retry_or_fall_back(const Request& request, const QString& why) {
    if (retries_ >= int(limits_.retry_delays_ms.size()))
        return fall_back(why);
    const int delay = limits_.retry_delays_ms[size_t(retries_++)];
    emit retrying(retries_, int(limits_.retry_delays_ms.size()), delay);
    // The chunks already checked stay; the rest of the range comes again.
    received_ -= request.pending.size();
    Range rest = request.range;
    rest.begin = request.offset;
    rest.first = request.chunk;
    QTimer::singleShot(delay, this, [this, rest] {
        if (ended_)
            return;
        queue_.push_front(rest);
        launch();
    });
}

// Measures all requests together: less than slow_bytes in one window aborts every one of them.
void DeltaDownload::on_slow_check() {
    if (window_bytes_ < limits_.slow_bytes && !requests_.empty()) {
        // abort() emits finished at once, and on_finished() erases from requests_; looping over a
        // copy keeps that from invalidating the iteration.
        std::vector<QNetworkReply*> replies;
        for (Request& request : requests_) {
            request.too_slow = true;
            replies.push_back(request.reply);
        }
        for (QNetworkReply* reply : replies)
            reply->abort(); // on_finished tries again
    }
    window_bytes_ = 0;
}

// The first call decides the outcome and later ones do nothing. finished is emitted last, when the
// threads have returned and file_ is closed, so the receiver may use or delete the file, which is
// left at its path whatever the outcome.
void DeltaDownload::end(Outcome outcome, const QString& description) {
    if (ended_)
        return;
    ended_ = true;
    slow_timer_->stop();
    std::vector<QNetworkReply*> replies;
    if (index_reply_)
        replies.push_back(std::exchange(index_reply_, nullptr));
    for (const Request& request : requests_)
        replies.push_back(request.reply);
    requests_.clear();
    queue_.clear();
    for (QNetworkReply* reply : replies) {
        // Disconnected first, because abort() emits finished synchronously and would call back
        // into this object.
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
    // The file is the caller's again once nothing writes to it.
    stop_work();
    file_.close();
    emit finished(outcome, description);
}
