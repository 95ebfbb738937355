/*
 * Rebuilds a package from the installed old file and the byte ranges it lacks, and reports Done
 * once the whole result has the expected SHA-256. start() fetches the chunk index while a thread
 * cuts the old file; plan() goes on when both are in. Then one thread copies reused chunks and
 * another hashes the file in order, while network answers are checked and written chunk by chunk.
 * `ready_`, under its mutex, joins them: a chunk is marked after its bytes are written, and the
 * hash waits for that mark. A finer index can split changed chunks further; where it does not
 * help, they are fetched whole.
 */
#include "delta_download.h"

#include "../common/file_name.h"
#include "../common/sha256.h"

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace {
// An index this long shows the line's rate, not only its round trip.
constexpr qint64 RATE_SAMPLE_BYTES = 64 << 10;
constexpr qint64 progress_interval_ms = 200;
// The most of the old file read again to be cut finer.
constexpr qint64 MAX_FINE_READ = 256 << 20;
} // namespace

using delta::MAX_REQUESTS;

DeltaDownload::DeltaDownload(Source source, QString file_path, TransferLimits limits,
                             QNetworkAccessManager* network, QObject* parent, Hosts* hosts)
    : QObject(parent), source_(std::move(source)), file_path_(std::move(file_path)),
      limits_(std::move(limits)), network_(network), policy_(limits_.retry_delays_ms),
      hosts_(hosts) {
    std::vector<QUrl> urls{source_.package};
    urls.insert(urls.end(), source_.mirrors.begin(), source_.mirrors.end());
    if (hosts_)
        urls = hosts_->order(urls);
    // A head that no fine index of this package can have: none is asked for.
    const qint64 most_chunks = source_.size / chunks::MIN_LENGTH + 1;
    // Clearing the fine source turns the finer path off: its empty URL gives places without one,
    // and fetch_fine_head() then asks for nothing.
    if (source_.fine.head < fine_index::HEADER_BYTES ||
        source_.fine.head > fine_index::head_bytes(size_t(most_chunks)))
        source_.fine = {};
    // Only the path gets the suffix, so a query in the URL stays where it was. The package's main
    // address has index URLs of its own; a mirror is expected to hold them beside the package.
    const auto beside = [](QUrl url, const char* suffix) {
        url.setPath(url.path() + QLatin1String(suffix));
        return url;
    };
    for (const QUrl& url : urls) {
        const bool main = url == source_.package;
        places_.push_back({url, main ? source_.index : beside(url, CHUNK_INDEX_SUFFIX),
                           source_.fine.url.isEmpty() ? QUrl()
                           : main                     ? source_.fine.url
                                                      : beside(url, FINE_INDEX_SUFFIX)});
    }
    // `places_` is never left empty, since the code indexes it without a test.
    if (places_.empty())
        places_.push_back({source_.package, source_.index, source_.fine.url});
}

// Moves `place`, the caller's own index_place_ or package_place_, to the next host. The failure is
// reported even when no host is left, and then `place` stays as it was.
bool DeltaDownload::next_host(size_t& place) {
    if (hosts_)
        hosts_->failed(places_[place].package);
    if (place + 1 >= places_.size())
        return false;
    ++place;
    return true;
}

DeltaDownload::~DeltaDownload() {
    stop_work();
}

void DeltaDownload::stop_work() {
    {
        // Under the lock, so that the hash cannot miss it between its test and its wait.
        std::lock_guard lock(ready_mutex_);
        stop_ = true;
    }
    // The hash may be asleep waiting for a chunk that will now never come, so it is woken before
    // the threads are waited for. This may run twice, from end() and from the destructor: finished
    // threads are waited for at no cost.
    ready_changed_.notify_all();
    for (const auto& thread : threads_)
        thread->wait();
}

// Runs `work` on a thread of its own, then `done` on this object's thread. `done` may touch
// members freely; `work` must watch `stop_` if it is long, because stop_work() waits for it.
void DeltaDownload::off_thread(std::function<void()> work, std::function<void()> done) {
    threads_.emplace_back(QThread::create([this, work = std::move(work), done = std::move(done)] {
        work();
        QMetaObject::invokeMethod(
            this,
            [this, done] {
                // The call was queued and may arrive after end(), when there is nothing left to go
                // on with.
                if (!ended_)
                    done();
            },
            Qt::QueuedConnection);
    }));
    threads_.back()->start();
}

// Runs on its own thread with its own handles, since `file_` and its position belong to the
// network side. A failure goes into `error`, which is read after this has returned; a stop leaves
// it empty.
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
            // Tested at each block of at most 1 MiB, so that a large copy does not hold up
            // stop_work().
            if (stop_)
                return;
            const qint64 got = from.read(buffer.data(), qMin<qint64>(left, buffer.size()));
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
        // Marked after the whole copy is written. The handle is unbuffered, so the bytes are
        // already visible to the hash's own handle.
        mark_ready(copy.first, copy.last);
    }
}

// Marks the half-open run [first, last). It is called from the copying thread as well as the
// object's own, hence the lock.
void DeltaDownload::mark_ready(size_t first, size_t last) {
    {
        std::lock_guard lock(ready_mutex_);
        std::fill(ready_.begin() + qsizetype(first), ready_.begin() + qsizetype(last), char(true));
    }
    ready_changed_.notify_all();
}

// `digest` is set only when the last chunk has been added. Each early return leaves it empty.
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
            // Takes the whole run that is ready. With marks 1,1,0,1 it hashes chunks 0 and 1,
            // sleeps until chunk 2 comes, and then takes 2 and 3 together.
            while (upto < ready_.size() && ready_[upto])
                ++upto;
        }
        // Read outside the lock, so that disk time does not hold up whoever marks chunks. No seek
        // is needed: the runs follow one another from the start of the file.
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

void DeltaDownload::start() {
    fetch_index();
    // The old file is cut while the index is on its way.
    off_thread([this] { local_ = chunks::cut_file(source_.old_file, &stop_); },
               [this] {
                   // A flag apart from `local_`, because a failed cut leaves `local_` empty too,
                   // and plan() must tell "not yet" from "could not be read".
                   cut_done_ = true;
                   plan();
               });
}

void DeltaDownload::cancel() {
    end(Outcome::Cancelled, {});
}

// Also the target of the retry timer, which can fire after the end.
void DeltaDownload::fetch_index() {
    if (ended_)
        return;
    transfer::Ask ask;
    ask.url = places_[index_place_].index;
    // No index of this package is larger, nor any index at all: whatever comes is not one.
    ask.max_bytes = std::min(chunks::MAX_INDEX_BYTES, chunks::max_index_size(source_.size));
    // The clock starts anew with each try, so that time lost on a failed one does not count in the
    // estimate of the line.
    index_sink_.first_ms = -1;
    index_sink_.clock.start();
    index_request_ =
        new transfer::Request(std::move(ask), index_version_, index_sink_, limits_, network_, this);
    connect(index_request_, &transfer::Request::finished, this, &DeltaDownload::on_index_finished);
    index_request_->start();
    // A short head travels alongside the index and costs no extra round trip. For a longer one
    // plan_fine() decides.
    if (source_.fine.head <= source_.fine.with_index)
        fetch_fine_head();
}

void DeltaDownload::fetch_fine_head() {
    // Once for each host the index comes from: the head goes with that index.
    if (fine_place_ == index_place_ && (fine_request_ || !fine_head_bytes_.isEmpty()))
        return;
    // The last host's head ends by itself, unread: that host has just failed, and
    // aborting a reply whose failure Qt may already be reporting reports it twice.
    if (fine_request_) {
        // Cut off from this object first: its end must not reach on_fine_head_finished(), which
        // would take it for the new request's.
        disconnect(fine_request_, nullptr, this, nullptr);
        transfer::Request* last = std::exchange(fine_request_, nullptr);
        // The old request can still write to its sink, so the lambda takes the sink over and both
        // live until that request ends.
        connect(
            last, &transfer::Request::finished, last,
            [last, sink = std::shared_ptr(std::move(fine_head_sink_))] { last->deleteLater(); });
    }
    fine_head_bytes_.clear();
    fine_place_ = index_place_;
    Place& place = places_[fine_place_];
    if (place.fine.isEmpty())
        return;
    transfer::Ask ask;
    ask.url = place.fine;
    // Ranges include their last byte: a head of 100 bytes is 0 to 99.
    ask.ranges = {{0, source_.fine.head - 1}};
    ask.max_bytes = source_.fine.head;
    fine_head_sink_ = std::make_unique<transfer::BytesSink>();
    fine_request_ = new transfer::Request(std::move(ask), place.fine_version, *fine_head_sink_,
                                          limits_, network_, this);
    connect(fine_request_, &transfer::Request::finished, this,
            &DeltaDownload::on_fine_head_finished);
    fine_request_->start();
}

void DeltaDownload::on_fine_head_finished(const transfer::Result& result) {
    // Set to null before plan() is called below, as plan() waits for as long as a head is under
    // way.
    std::exchange(fine_request_, nullptr)->deleteLater();
    // Whatever else went wrong, the chunks come whole, as without a fine index.
    if (result.end == transfer::End::Complete)
        fine_head_bytes_ = std::exchange(fine_head_sink_->bytes, {});
    // Before the plan the head is only kept, and plan_fine() reads it. After the plan this is a
    // long head that plan_fine() itself asked for.
    if (!planned_)
        return plan();
    // A head that waited for the plan: the chunks planned fine wait for it.
    if (read_fine_head())
        return fetch_records();
    fetch_whole_chunks(std::exchange(awaiting_records_, {}));
    launch();
}

void DeltaDownload::on_index_finished(const transfer::Result& result) {
    std::exchange(index_request_, nullptr)->deleteLater();
    using transfer::End;
    if (result.end == End::TooLarge)
        return fall_back(QStringLiteral("块索引过大"));
    if (result.end != End::Complete) {
        const transfer::Decision decision = policy_.decide(result, another_place(index_place_));
        if (decision.kind == transfer::Decision::Retry) {
            emit retrying(policy_.made(), policy_.allowed(), decision.delay_ms);
            QTimer::singleShot(decision.delay_ms, this, &DeltaDownload::fetch_index);
            return;
        }
        // The order matters: next_host() moves to another host, so it runs only when the decision
        // was not to give up.
        if (decision.kind == transfer::Decision::GiveUp || !next_host(index_place_))
            return fall_back(QStringLiteral("块索引无法获取: %1").arg(decision.reason));
        // The next host's index, and its ranges after it.
        index_version_ = {};
        package_place_ = index_place_;
        policy_.moved_on();
        return fetch_index();
    }
    // The host that served the index serves the ranges: it has answered.
    policy_.answered();
    // What the line is like, to judge whether the ranges pay.
    const qint64 took_ms = index_sink_.clock.elapsed() - index_sink_.first_ms;
    line_.round_trip_ms = index_sink_.first_ms;
    // Counted from the first byte, so that the wait before it is not taken for slowness. An index
    // of 131072 bytes whose first byte came at 50 ms and whose end came at 114 ms gives 131072 /
    // 64 = 2048 bytes per ms. A shorter index leaves the rate unset.
    if (index_sink_.bytes.size() >= RATE_SAMPLE_BYTES && took_ms > 0)
        line_.bytes_per_ms = double(index_sink_.bytes.size()) / double(took_ms);
    index_ = chunks::read_index(index_sink_.bytes, source_.size);
    index_sink_.bytes = {};
    if (!index_)
        return fall_back(QStringLiteral("块索引无法读取"));
    plan();
}

// Called when the cut, the index or a head is done; whichever comes last passes this test.
void DeltaDownload::plan() {
    if (!index_ || !cut_done_ || fine_request_ || ended_)
        return;
    planned_ = true;
    if (!local_)
        return fall_back(QStringLiteral("无法读取已安装的文件"));
    delta::Plan plan = delta::match(*index_, *local_);
    // The old file's chunk list is not needed after the match, and its memory is freed before the
    // download.
    local_.reset();
    copies_ = std::move(plan.copies);
    queue_ = std::move(plan.fetches);
    offsets_ = std::move(plan.offsets);
    copied_ = std::move(plan.copied);
    for (const auto& [repeat, source] : plan.repeats)
        repeats_.emplace(source, repeat);
    const qint64 reused = plan.reused;
    ready_.assign(index_->size(), false);
    // Repeats are chunks equal to another one that is fetched, so they cost no traffic. Of 1000
    // bytes with 600 reused and 100 repeated, 300 are to come.
    to_fetch_ = source_.size - reused - plan.repeated;
    if (reused == 0)
        return fall_back(QStringLiteral("已安装的文件中没有可复用的块"));
    // Goes first, since it takes chunks out of `queue_`: the ranges that remain are then joined,
    // and their number and bytes judged.
    plan_fine(plan.unused);
    delta::join_close(queue_, delta::PART_BYTES);
    if (delta::slower_than_whole(line_, source_.size, to_fetch_, queue_.size(),
                                 ranges_per_request()))
        return fall_back(QStringLiteral("按块更新不会比整个下载更快"));

    // Made anew: whatever lies at the path (a planted link) is not written through.
    QFile::remove(file_path_);
    file_.setFileName(file_path_);
    if (!file_.open(QIODevice::ReadWrite | QIODevice::NewOnly))
        return fall_back(file_.errorString());
    file_created_ = true;
    // Full length from the start, so that the copy and the network can write at any offset in any
    // order. A chunk's place holds no valid data until it is marked.
    if (!file_.resize(source_.size))
        return fall_back(file_.errorString());
    emit planned(reused + plan.repeated, to_fetch_);
    emit progress(0, to_fetch_);
    // Before the ranges: the records are few bytes, and their round trip runs while
    // the chunks come.
    fetch_records();

    // The chunks found are copied off this thread while the others come over the
    // network: the two write different bytes of the file. The whole file's hash
    // follows them on a third thread, so it is done soon after the last chunk.
    auto error = std::make_shared<QString>();
    // Shared by both lambdas, because plan() has long returned when they run.
    off_thread([this, error] { copy_found_chunks(*error); },
               [this, error] {
                   if (!error->isEmpty())
                       fall_back(*error);
               });
    auto digest = std::make_shared<QByteArray>();
    off_thread([this, digest] { hash_in_order(*digest); },
               [this, digest] {
                   // Whatever route the chunks took, Done is given after this comparison of the
                   // whole file.
                   if (QFileInfo(file_path_).size() != source_.size || *digest != source_.sha256)
                       return fall_back(QStringLiteral("拼合的文件与目录所写的 SHA-256 不符"));
                   end(Outcome::Done, {});
               });
    launch();
}

bool DeltaDownload::read_fine_head() {
    // The bytes are moved out, so a head is read once. `fine_head_` stays empty when it is
    // refused.
    fine_head_ = fine_index::read_head(std::exchange(fine_head_bytes_, {}), *index_, source_.size,
                                       QByteArray::fromHex(source_.sha256));
    return fine_head_.has_value();
}

// Decides which chunks of the queue are worth splitting by the fine index. Candidates are tried at
// once; middles, which are less likely to pay, are first judged by a sample. Each early return
// leaves the queue as it was, so those chunks simply come whole.
void DeltaDownload::plan_fine(const std::vector<delta::Span>& unused) {
    // A long head is fetched only once the plan shows it pays, a round trip later.
    const bool late =
        source_.fine.head > source_.fine.with_index && !places_[package_place_].fine.isEmpty();
    if (!late) {
        // A head from another host than the one that serves the ranges is not used, since the
        // records are asked of that host.
        if (fine_head_bytes_.isEmpty() || fine_place_ != package_place_ || !read_fine_head())
            return;
    }
    // The old bytes that no chunk took are read again to be cut finer, once or twice.
    qint64 unused_bytes = 0;
    for (const delta::Span& span : unused)
        unused_bytes += span.length;
    if (unused_bytes > MAX_FINE_READ)
        return;
    const std::vector<size_t> candidates = delta::fine_candidates(queue_, *index_);
    std::vector<size_t> middles =
        delta::fine_middles(queue_, *index_, candidates, delta::round_trip_bytes(line_));
    const auto length = [this](size_t chunk) { return (*index_)[chunk].length; };
    // Before a late head has come, the number of fine chunks is unknown and is estimated from the
    // average length. Otherwise the head gives the exact count.
    const auto records_of = [&](size_t chunk) {
        return late ? length(chunk) / fine_index::FINE.average * fine_index::RECORD_BYTES
                    : fine_head_->counts[chunk] * fine_index::RECORD_BYTES;
    };
    qint64 middle_bytes = 0;
    for (const size_t chunk : middles)
        middle_bytes += length(chunk);
    // Only old bytes that no chunk took can be in them.
    if (unused_bytes * qint64(delta::SAMPLE_EVERY) < middle_bytes) {
        middles.clear();
        middle_bytes = 0;
    }
    std::vector<size_t> sample;
    // The first middle is always taken, so the sample is empty only when there are no middles.
    // on_records_finished() and on_fine_matched() rely on that to know whether a decision is due.
    for (size_t i = 0; i < middles.size(); i += delta::SAMPLE_EVERY)
        sample.push_back(middles[i]);
    qint64 candidate_bytes = 0, records = 0;
    for (const size_t chunk : candidates) {
        candidate_bytes += length(chunk);
        records += records_of(chunk);
    }
    qint64 sample_records = 0;
    for (const size_t chunk : sample)
        sample_records += records_of(chunk);
    const qint64 head = late ? source_.fine.head : 0;
    // A late head costs one round trip for itself and another for the records it points to.
    const int round_trips = late ? 2 : 1;
    const bool edges_pay = delta::fine_pays(line_, candidate_bytes, records + head,
                                            to_fetch_ - candidate_bytes, round_trips);
    // Two chances: the candidates alone, or together with the middles. Middles are counted with
    // all their bytes but only the sample's records, as the rest are fetched only if the sample
    // does well.
    if (!edges_pay &&
        (middles.empty() ||
         !delta::fine_pays(line_, candidate_bytes + middle_bytes, records + sample_records + head,
                           to_fetch_ - candidate_bytes - middle_bytes, round_trips)))
        return;
    std::vector<size_t> taken = candidates;
    taken.insert(taken.end(), middles.begin(), middles.end());
    std::sort(taken.begin(), taken.end());
    // From here these chunks are in no range. Each must come back by way of its records, `held_`
    // or fetch_whole_chunks(), or the hash would wait for it without end.
    delta::remove_chunks(queue_, taken, offsets_);
    awaiting_records_ = candidates;
    awaiting_records_.insert(awaiting_records_.end(), sample.begin(), sample.end());
    std::sort(awaiting_records_.begin(), awaiting_records_.end());
    // set_difference needs both lists in ascending order; the sample keeps the order of the
    // middles it was taken from.
    std::set_difference(middles.begin(), middles.end(), sample.begin(), sample.end(),
                        std::back_inserter(held_));
    sample_ = std::move(sample);
    unused_ = unused;
    if (late)
        fetch_fine_head();
}

void DeltaDownload::fetch_records() {
    // With a late head the call from plan() stops here, and on_fine_head_finished() calls again
    // once the head is read.
    if (awaiting_records_.empty() || !fine_head_)
        return;
    // The records of neighbouring chunks are one range.
    std::vector<transfer::ByteRange> spans;
    for (const size_t chunk : awaiting_records_) {
        // A chunk's records end where the next one's begin. With offsets 100, 140, 200, chunk 0
        // has bytes 100 to 139 and chunk 1 has 140 to 199, which join into one range, 100 to 199.
        const qint64 from = fine_head_->records[chunk], to = fine_head_->records[chunk + 1];
        if (!spans.empty() && spans.back().last + 1 == from)
            spans.back().last = to - 1;
        else
            spans.push_back({from, to - 1});
    }
    // The parts are laid out before any request starts. They are in ascending order, as the chunks
    // are, and part_at() searches them by that order.
    records_sink_.parts.clear();
    for (const transfer::ByteRange& span : spans)
        records_sink_.parts.push_back({span.first, span.last + 1 - span.first, {}});
    // Judged by the end of the records, the highest offset that can be asked for.
    const size_t most = size_t(delta::ranges_in_header(fine_head_->records.back()));
    Place& place = places_[package_place_];
    for (size_t i = 0; i < spans.size(); i += most) {
        transfer::Ask ask;
        ask.url = place.fine;
        ask.ranges.assign(spans.begin() + qsizetype(i),
                          spans.begin() + qsizetype(std::min(i + most, spans.size())));
        auto* request = new transfer::Request(std::move(ask), place.fine_version, records_sink_,
                                              limits_, network_, this);
        records_requests_.push_back(request);
        connect(request, &transfer::Request::finished, this,
                [this, request](const transfer::Result& result) {
                    on_records_finished(request, result);
                });
        request->start();
    }
}

// A whole answer would start at the head of the index, not at the records, so it is refused before
// any byte is taken.
bool DeltaDownload::RecordsSink::begin(bool whole) {
    if (whole)
        error = QStringLiteral("服务器未按范围返回细块索引");
    return !whole;
}

// The last part that starts at or before `offset`, or -1. With parts at 100 and 300, offset 250
// gives 0, 300 gives 1 and 50 gives -1. The offset may still lie past that part's end: the callers
// test this.
qsizetype DeltaDownload::RecordsSink::part_at(qint64 offset) const {
    const auto after =
        std::upper_bound(parts.begin(), parts.end(), offset,
                         [](qint64 at, const Part& part) { return at < part.offset; });
    return qsizetype(after - parts.begin()) - 1;
}

bool DeltaDownload::RecordsSink::write(qint64 offset, const char* data, qint64 size) {
    const qsizetype i = part_at(offset);
    Part* part = i < 0 ? nullptr : &parts[size_t(i)];
    // Bytes must go on exactly where the part stopped and stay within its length, so what has
    // arrived is always an unbroken beginning.
    if (!part || offset != part->offset + part->bytes.size() ||
        part->bytes.size() + size > part->length)
        return error = QStringLiteral("服务器返回了无法使用的部分内容"), false;
    part->bytes.append(data, qsizetype(size));
    return true;
}

// Null when the records did not arrive in full. The pointer is into the part's own bytes and holds
// until `parts` is cleared.
const char* DeltaDownload::RecordsSink::find(qint64 offset, qint64 length) const {
    const qsizetype i = part_at(offset);
    if (i < 0)
        return nullptr;
    const Part& part = parts[size_t(i)];
    return offset + length <= part.offset + part.bytes.size()
               ? part.bytes.constData() + (offset - part.offset)
               : nullptr;
}

void DeltaDownload::on_records_finished(transfer::Request* request,
                                        const transfer::Result& result) {
    (void)result; // whatever did not come, its chunks come whole
    request->deleteLater();
    std::erase(records_requests_, request);
    // One round may take several requests that share the sink; the last to end goes on for all.
    if (!records_requests_.empty() || ended_)
        return;
    std::vector<size_t> whole;
    for (const size_t chunk : awaiting_records_) {
        const int count = fine_head_->counts[chunk];
        const qint64 length = count * fine_index::RECORD_BYTES;
        const char* records = records_sink_.find(fine_head_->records[chunk], length);
        auto fine = records
                        ? fine_index::read_records(records, length, count, (*index_)[chunk].length)
                        : std::nullopt;
        if (fine) {
            finer_[chunk].fine = std::move(*fine);
            matching_.push_back(chunk);
        } else {
            whole.push_back(chunk);
        }
    }
    awaiting_records_.clear();
    records_sink_.parts.clear();
    fetch_whole_chunks(whole);
    // Nothing to look up in the old file. A sample without a result still has to release the
    // middles held back for it, which decide_middles() does when given null.
    if (matching_.empty()) {
        if (!sample_.empty())
            decide_middles(nullptr);
        return launch();
    }
    auto match = std::make_shared<FineMatch>();
    off_thread([this, match] { match_fine(*match); }, [this, match] { on_fine_matched(*match); });
}

// Runs on a thread of its own: cuts the unused old bytes finely, looks up each fine chunk there
// and writes those found straight into the new file. It marks nothing ready, and on_fine_matched()
// applies the outcome.
void DeltaDownload::match_fine(FineMatch& match) {
    // Every fine chunk of the old bytes around the changes, by its hash and length.
    struct Piece {
        quint64 key;
        qint64 offset;
        bool operator<(const Piece& other) const { return key < other.key; }
    };
    const auto key = [](const chunks::Chunk& fine) {
        // Hash and length in one number, so that a single comparison tests both. The length has
        // the low 16 bits: hash 5 and length 1000 give 5 * 65536 + 1000 = 328680. Fine lengths
        // must therefore stay below 65536.
        return fine.hash << 16 | quint64(fine.length);
    };
    std::vector<Piece> pieces;
    QFile from(source_.old_file);
    QFile to(file_path_);
    if (!from.open(QIODevice::ReadOnly) || !to.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        match.error = from.isOpen() ? to.errorString() : from.errorString();
        return;
    }
    for (const delta::Span& span : unused_) {
        QByteArray bytes;
        if (stop_ || !from.seek(span.offset) ||
            (bytes = from.read(span.length)).size() != span.length) {
            match.error = QStringLiteral("已安装的文件无法读取");
            return;
        }
        qint64 at = span.offset;
        for (const chunks::Chunk& fine :
             fine_index::cut_chunk(bytes.constData(), qint64(bytes.size()))) {
            pieces.push_back({key(fine), at});
            at += fine.length;
        }
    }
    std::sort(pieces.begin(), pieces.end());
    QByteArray bytes;
    for (const size_t chunk : matching_) {
        const Finer& finer = finer_.at(chunk);
        qint64 at = offsets_[chunk];
        bool any = false;
        std::vector<Range> missing;
        for (size_t i = 0; i < finer.fine.size(); ++i) {
            const chunks::Chunk& fine = finer.fine[i];
            const auto it = std::lower_bound(pieces.begin(), pieces.end(), Piece{key(fine), 0});
            // A short read or a failed write counts as not found, so the piece is fetched over the
            // network instead.
            const bool copied = it != pieces.end() && it->key == key(fine) &&
                                from.seek(it->offset) &&
                                (bytes = from.read(fine.length)).size() == fine.length &&
                                to.seek(at) && to.write(bytes) == fine.length;
            if (copied) {
                any = true;
            } else if (!missing.empty() && missing.back().last == i) {
                // `last` is one past the range's final fine chunk, so equality with `i` means a
                // direct neighbour. With 0 and 1 missing, 2 found and 3 missing, the ranges are
                // [0, 2) and [3, 4).
                missing.back().end += fine.length;
                missing.back().last = i + 1;
            } else {
                missing.push_back({at, at + fine.length, i, i + 1, qint64(chunk)});
            }
            at += fine.length;
        }
        if (!any) {
            // With nothing found, the fine route would save no bytes, so the chunk goes back to be
            // fetched whole.
            match.whole.push_back(chunk);
            continue;
        }
        // Fine chunks found between two that come close are fetched with them.
        std::deque<Range> joined(missing.begin(), missing.end());
        delta::join_close(joined, delta::PART_BYTES);
        qint64 fetched = 0;
        for (const Range& range : joined)
            fetched += range.end - range.begin;
        // What the old file really saves, after joining. In a chunk of 1000 bytes with 200
        // missing, where joining adds 50 already found, 250 are fetched and 750 count as found.
        match.found[chunk] = at - offsets_[chunk] - fetched;
        match.ranges.insert(match.ranges.end(), joined.begin(), joined.end());
    }
}

void DeltaDownload::on_fine_matched(const FineMatch& match) {
    std::vector<size_t> whole = match.whole;
    const std::vector<size_t> matched = std::exchange(matching_, {});
    if (!match.error.isEmpty()) // each chunk whole, as without a fine index
        whole = matched;
    // Their entries go before the chunks are queued whole: `finer_` keeps only chunks that still
    // come in pieces.
    for (const size_t chunk : whole)
        finer_.erase(chunk);
    fetch_whole_chunks(whole);
    if (match.error.isEmpty()) {
        // Counts the fine chunks still to come over all ranges of the chunk, including found ones
        // that joining brought in. take() counts down by the same measure.
        for (const Range& range : match.ranges)
            finer_[size_t(range.fine_of)].left += range.last - range.first;
        requeue(match.ranges);
        qint64 found = 0;
        for (const auto& [chunk, bytes] : match.found) {
            finer_[chunk].found = bytes;
            found += bytes;
        }
        // plan() counted these chunks as fetched in full, so the total shrinks now and both
        // signals are sent again.
        to_fetch_ -= found;
        emit planned(source_.size - to_fetch_, to_fetch_);
        emit progress(received_, to_fetch_);
        // A chunk whose every fine chunk the old file had is whole already.
        for (const size_t chunk : matched)
            if (const auto it = finer_.find(chunk); it != finer_.end() && it->second.left == 0)
                fine_chunk_done(chunk);
    }
    if (!sample_.empty())
        decide_middles(match.error.isEmpty() ? &match : nullptr);
    launch();
}

// Uses the sample to judge the middles held back. If 3000 of 4000 sampled bytes were found, the
// share is 0.75. Without a match, nothing is known and they come whole.
void DeltaDownload::decide_middles(const FineMatch* match) {
    qint64 sampled = 0, found = 0;
    for (const size_t chunk : std::exchange(sample_, {})) {
        sampled += (*index_)[chunk].length;
        if (match)
            if (const auto it = match->found.find(chunk); it != match->found.end())
                found += it->second;
    }
    // This may be fewer than plan_fine() held back: launch() takes some from the front while the
    // line would idle.
    std::vector<size_t> rest = std::exchange(held_, {});
    qint64 bytes = 0, records = 0;
    for (const size_t chunk : rest) {
        bytes += (*index_)[chunk].length;
        records += fine_head_->counts[chunk] * fine_index::RECORD_BYTES;
    }
    if (!rest.empty() && match &&
        delta::middles_pay(line_, bytes, records, double(found) / double(sampled))) {
        // The same route as the first round. `sample_` is empty by now, so this round does not
        // lead back here.
        awaiting_records_ = std::move(rest);
        return fetch_records();
    }
    fetch_whole_chunks(rest);
}

// Reads the finished chunk back and checks it against the main index, since its pieces were so far
// matched only by their fine hashes. Only then may the hash thread see it.
void DeltaDownload::fine_chunk_done(size_t chunk) {
    const qint64 length = (*index_)[chunk].length;
    QByteArray bytes;
    if (file_.seek(offsets_[chunk]) && (bytes = file_.read(length)).size() == length &&
        chunks::chunk_hash(bytes.constData(), length) == (*index_)[chunk].hash) {
        finer_.erase(chunk);
        mark_ready(chunk, chunk + 1);
        if (QString error; !copy_repeats(chunk, bytes, error))
            fall_back(error);
        return;
    }
    // A fine index that does not match its chunk.
    fine_failed(chunk);
}

// Writes a fetched chunk to the other places where the package has the same content.
bool DeltaDownload::copy_repeats(size_t chunk, const QByteArray& bytes, QString& error) {
    const auto [first, last] = repeats_.equal_range(chunk);
    for (auto it = first; it != last; ++it)
        if (!file_.seek(offsets_[it->second]) || file_.write(bytes) != bytes.size()) {
            error = file_.errorString();
            return false;
        }
    if (first == last)
        return true;
    // Flushed before the marks, in a loop of their own: the hash reads through another handle and
    // would miss bytes still in this one's buffer.
    if (!file_.flush()) {
        error = file_.errorString();
        return false;
    }
    for (auto it = first; it != last; ++it)
        mark_ready(it->second, it->second + 1);
    repeats_.erase(first, last);
    return true;
}

void DeltaDownload::fine_failed(size_t chunk) {
    Finer& finer = finer_.at(chunk);
    // Several ranges of one chunk can fail; only the first failure queues it. The entry stays,
    // marked failed, so that take() passes over pieces still arriving.
    if (std::exchange(finer.failed, true))
        return;
    // The bytes saved for this chunk now come over the network after all, so they go back into the
    // total.
    to_fetch_ += finer.found;
    fetch_whole_chunks({chunk});
    // This can run inside take(), in the middle of an answer, so new requests wait for the event
    // loop.
    QMetaObject::invokeMethod(this, &DeltaDownload::launch, Qt::QueuedConnection);
}

void DeltaDownload::fetch_whole_chunks(const std::vector<size_t>& whole) {
    std::vector<Range> ranges;
    for (const size_t chunk : whole) {
        // Joins only when `whole` is ascending: chunks 3, 4 and 7 become [3, 5) and [7, 8). Out of
        // order, they would still all come, in more ranges.
        if (!ranges.empty() && ranges.back().last == chunk) { // neighbours: one range
            ranges.back().end = offsets_[chunk + 1];
            ranges.back().last = chunk + 1;
        } else {
            ranges.push_back({offsets_[chunk], offsets_[chunk + 1], chunk, chunk + 1});
        }
    }
    requeue(ranges);
}

qsizetype DeltaDownload::ranges_per_request() const {
    if (one_range_each_)
        return 1;
    const qsizetype fit = delta::ranges_in_header(source_.size);
    // Zero means that no answer has shown a bound yet, so only the length of the header limits the
    // request.
    return most_ranges_ > 0 ? std::min(fit, most_ranges_) : fit;
}

void DeltaDownload::launch() {
    // While the sample is looked for, middles go whole where the line would idle:
    // a round trip's bytes at a time.
    if (qint64 budget = delta::round_trip_bytes(line_);
        budget > 0 && !held_.empty() && queue_.empty() && batches_.empty()) {
        std::vector<size_t> slice;
        while (!held_.empty() && budget > 0) {
            // The budget may drop below zero on the last chunk, so at least one is taken. With 100
            // bytes and chunks of 60, two go.
            budget -= (*index_)[held_.front()].length;
            slice.push_back(held_.front());
            held_.erase(held_.begin());
        }
        fetch_whole_chunks(slice);
    }
    const qsizetype most = ranges_per_request();
    // The first answer's version guards every later range: until it has come, one
    // request alone.
    Place& place = places_[package_place_];
    // Requests still running at a former host do not count: they say nothing about the version the
    // present one serves.
    const auto alone = [this] {
        return std::all_of(batches_.begin(), batches_.end(),
                           [this](const Batch& b) { return b.place != package_place_; });
    };
    while (!ended_ && !queue_.empty() && int(batches_.size()) < MAX_REQUESTS &&
           (place.answered || alone())) {
        // The ranges spread over the requests that may go at once, so that they all work.
        const qsizetype free = MAX_REQUESTS - qsizetype(batches_.size());
        // Rounded up over the free requests. With 10 ranges and 4 free, the requests get 3, 3, 2
        // and 2, unless `most` is smaller.
        const qsizetype count =
            std::min<qsizetype>(most, (qsizetype(queue_.size()) + free - 1) / free);
        // The request and the lambda below keep this batch's address, so `batches_` must not move
        // its elements when others are added or erased.
        Batch& batch = batches_.emplace_back();
        batch.owner = this;
        batch.place = package_place_;
        transfer::Ask ask;
        ask.url = place.package;
        for (qsizetype i = 0; i < count; ++i) {
            const Range& range = queue_.front();
            batch.ranges.push_back(range);
            // Ranges close together are one part of the answer, whatever chunks
            // they hold: the bytes between are passed over.
            if (!ask.ranges.empty() &&
                range.begin - (ask.ranges.back().last + 1) < delta::PART_BYTES)
                ask.ranges.back().last = range.end - 1;
            else
                ask.ranges.push_back({range.begin, range.end - 1});
            queue_.pop_front();
        }
        batch.request =
            new transfer::Request(std::move(ask), place.version, batch, limits_, network_, this);
        if (hosts_)
            hosts_->started(place.package);
        connect(batch.request, &transfer::Request::finished, this,
                [this, batch = &batch](const transfer::Result& result) {
                    on_batch_finished(batch, result);
                });
        batch.request->start();
    }
}

bool DeltaDownload::Batch::begin(bool) {
    // The first answer of this place lifts the limit of one request. launch() is queued, as this
    // runs inside the request's own handling.
    if (!std::exchange(owner->places_[place].answered, true))
        QMetaObject::invokeMethod(owner, &DeltaDownload::launch, Qt::QueuedConnection);
    return true;
}

// Sorts the bytes of an answer into the batch's ranges, across parts and across the gaps between
// joined ranges. take() moves `begin` past each checked chunk, so the next byte expected is
// `begin` plus what is pending.
bool DeltaDownload::Batch::write(qint64 offset, const char* data, qint64 size) {
    while (size > 0) {
        Range* range = current < ranges.size() ? &ranges[current] : nullptr;
        if (!range || range->first == range->last ||
            offset != range->begin + qint64(pending.size())) {
            // The answer jumps elsewhere while a chunk is half held: the missing half cannot
            // follow.
            if (!pending.isEmpty()) {
                error = QStringLiteral("下载的块不完整");
                return false;
            }
            // A range begins: a part of its own, or the next within a part that
            // joins several.
            const auto next = std::find_if(ranges.begin(), ranges.end(), [offset](const Range& r) {
                return r.first < r.last && r.end > offset;
            });
            if (next != ranges.end() && next->begin <= offset) {
                // Starting inside a range would lose the chunk's start, and no chunk could be
                // checked from there.
                if (next->begin != offset) {
                    error = QStringLiteral("服务器返回了无法使用的部分内容");
                    return false;
                }
                current = size_t(next - ranges.begin());
                range = &*next;
            } else { // between two ranges: bytes not asked for
                // Drops bytes up to the next unfinished range, or the rest of the data when no
                // such range lies ahead.
                const qint64 skip =
                    next == ranges.end() ? size : std::min(size, next->begin - offset);
                offset += skip, data += skip, size -= skip;
                continue;
            }
        }
        const qint64 n = std::min(size, range->end - offset);
        if (!take(*range, data, n))
            return false;
        offset += n, data += n, size -= n;
    }
    return true;
}

// Collects bytes until a chunk is whole, then checks, writes and marks it. The range's `begin` and
// `first` move along, so at any moment it describes just what is still missing.
bool DeltaDownload::Batch::take(Range& range, const char* data, qint64 size) {
    DeltaDownload& d = *owner;
    d.received_ += size;
    if (d.hosts_)
        d.hosts_->delivered(d.places_[place].package, size);
    pending.append(data, qsizetype(size));
    // Each chunk is checked as soon as it is whole, and written where it belongs.
    const bool fine = range.fine_of >= 0;
    Finer* finer = fine ? &d.finer_.at(size_t(range.fine_of)) : nullptr;
    // The rest of a chunk whose fine index failed comes with the chunk, whole.
    const auto pass_over = [&] {
        // The range now counts as finished, so write() skips whatever else arrives for it like a
        // gap, and rest() does not ask for it again.
        pending.clear();
        range.begin = range.end;
        range.first = range.last;
        return true;
    };
    if (finer && finer->failed)
        return pass_over();
    // The numbers `first` and `last` count in one of two lists: the chunk's own fine chunks, or
    // the package's index.
    const std::vector<chunks::Chunk>& list = fine ? finer->fine : *d.index_;
    const size_t first = range.first;
    qsizetype used = 0;
    while (range.first < range.last) {
        const chunks::Chunk& chunk = list[range.first];
        if (pending.size() - used < chunk.length)
            break;
        const char* bytes = pending.constData() + used;
        const quint64 hash = chunks::chunk_hash(bytes, chunk.length);
        // A mismatch here costs only this chunk, which is then fetched whole. For a chunk of the
        // main index, below, it ends the answer.
        if (fine && fine_index::fine_hash(hash) != chunk.hash) {
            d.fine_failed(size_t(range.fine_of));
            return pass_over();
        }
        if (!fine && hash != chunk.hash) {
            error = QStringLiteral("下载的块与块索引不符");
            return false;
        }
        // A chunk of the old file that came with its neighbours is copied from there.
        if ((fine || !d.copied_[range.first]) &&
            (!d.file_.seek(range.begin) || d.file_.write(bytes, chunk.length) != chunk.length)) {
            error = d.file_.errorString();
            return false;
        }
        if (!fine && !d.copied_[range.first] &&
            !d.copy_repeats(range.first, QByteArray(bytes, qsizetype(chunk.length)), error))
            return false;
        used += qsizetype(chunk.length);
        range.begin += chunk.length;
        ++range.first;
    }
    // The start of an unfinished chunk stays. With chunks of 400 and 700 bytes and 600 pending,
    // the first is written and 200 bytes are kept.
    pending.remove(0, used);
    if (range.first > first) {
        // Must come before any mark, because the hash reads the file through a handle of its own.
        if (!d.file_.flush()) {
            error = d.file_.errorString();
            return false;
        }
        if (fine) {
            // `finer` points into `finer_`, and fine_chunk_done() may erase that entry: nothing
            // after this call may use it.
            finer->left -= range.first - first;
            if (finer->left == 0)
                d.fine_chunk_done(size_t(range.fine_of));
        }
        for (size_t i = first; i < range.first && !fine;) {
            size_t run = i;
            // Chunks copied from the old file are marked by the copying thread alone, which may
            // not have written them yet. For chunks 2 to 5 with 4 copied, this marks [2, 4) and
            // [5, 6).
            while (run < range.first && !d.copied_[run])
                ++run;
            if (run > i)
                d.mark_ready(i, run);
            i = run + 1;
        }
    }
    if (!d.since_progress_.isValid() || d.since_progress_.elapsed() >= progress_interval_ms) {
        d.since_progress_.restart();
        emit d.progress(d.received_, d.to_fetch_);
    }
    return true;
}

std::vector<DeltaDownload::Range> DeltaDownload::rest(const Batch& batch) {
    // The chunks already checked stay; the rest comes again.
    received_ -= batch.pending.size();
    // Bytes of a half-received chunk were taken off `received_` above because they will be counted
    // again when they return. A range with some chunks done goes back shortened to the others.
    std::vector<Range> left;
    for (const Range& range : batch.ranges)
        if (range.first < range.last)
            left.push_back(range);
    return left;
}

void DeltaDownload::requeue(const std::vector<Range>& ranges) {
    queue_.insert(queue_.begin(), ranges.begin(), ranges.end());
    // launch() joins a range to the one before it by the gap between them, which needs ascending
    // order.
    std::sort(queue_.begin(), queue_.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
}

void DeltaDownload::on_batch_finished(Batch* batch, const transfer::Result& result) {
    batch->request->deleteLater();
    const auto it = std::find_if(batches_.begin(), batches_.end(),
                                 [batch](const Batch& b) { return &b == batch; });
    // Taken before the batch is erased below, which destroys its ranges. This also corrects
    // `received_` when the download has already ended.
    const std::vector<Range> left = rest(*batch);
    const size_t asked = batch->ranges.size();
    const size_t from = batch->place;
    batches_.erase(it);
    if (hosts_)
        hosts_->stopped(places_[from].package);
    if (ended_)
        return;
    using transfer::End;
    switch (result.end) {
    case End::Complete:
        if (left.empty()) {
            emit progress(received_, to_fetch_);
            return launch();
        }
        // A well-formed answer of fewer parts than asked shows the host's bound on
        // ranges to a request: the rest come in requests of that size, with no retry
        // spent. One that answered none of them is a failure.
        if (left.size() < asked) {
            // If 20 ranges were asked for and 12 are left, the host answers 8 at a time.
            most_ranges_ = qsizetype(asked - left.size());
            requeue(left);
            return launch();
        }
        return follow(
            policy_.decide({End::Cut, QStringLiteral("传输不完整")}, another_place(package_place_)),
            left);
    case End::Cut:
    case End::Busy:
    case End::ServerError:
    case End::Missing:
    case End::Refused:
        // A batch of a host already left only hands its ranges on.
        if (from != package_place_) {
            requeue(left);
            return launch();
        }
        if (retrying_) {
            // A retry is already waiting. These ranges join it, so that several requests failing
            // together spend one try, not one each.
            retrying_->insert(retrying_->end(), left.begin(), left.end());
            return;
        }
        return follow(policy_.decide(result, another_place(package_place_)), left);
    case End::RangeRefused:
        if (asked > 1) {
            // This server answers one range at a time: then each costs a round trip,
            // and ranges that lie closer than a round trip's bytes are one.
            one_range_each_ = true;
            requeue(left);
            // At 2000 bytes per ms and 40 ms, a round trip is worth 80000 bytes, shared among the
            // requests that run at once. Without a measured line nothing is joined.
            if (line_.round_trip_ms > 0 && line_.bytes_per_ms > 0)
                delta::join_close(queue_, qint64(line_.bytes_per_ms * double(line_.round_trip_ms)) /
                                              MAX_REQUESTS);
            // Counted anew, since joining may have added bytes between ranges, and one range per
            // request changes the cost too.
            qint64 to_come = 0;
            for (const Range& range : queue_)
                to_come += range.end - range.begin;
            if (delta::slower_than_whole(line_, source_.size, to_come, queue_.size(),
                                         ranges_per_request()))
                return fall_back(QStringLiteral("按块更新不会比整个下载更快"));
            return launch();
        }
        return fall_back(result.reason);
    case End::Changed:
    case End::TooLarge:
    // The batch itself refused the bytes, for a chunk that does not match or a failed write. The
    // whole update is given up and no other host is tried.
    case End::SinkFailed:
    case End::NotModified: // never asked so here
        return fall_back(result.reason);
    case End::Cancelled:
        return;
    }
}

void DeltaDownload::follow(const transfer::Decision& decision, const std::vector<Range>& left) {
    switch (decision.kind) {
    case transfer::Decision::Retry:
        emit retrying(policy_.made(), policy_.allowed(), decision.delay_ms);
        // While this is set, on_batch_finished() adds the ranges of other failed batches to it.
        // Other requests may go on in the meantime.
        retrying_ = left;
        QTimer::singleShot(decision.delay_ms, this, [this] {
            if (ended_)
                return;
            // Emptied as it is taken, so that a later failure is judged by the policy again.
            requeue(*std::exchange(retrying_, std::nullopt));
            launch();
        });
        return;
    case transfer::Decision::NextHost:
        // The next host serves them under its own version: every chunk is checked
        // whoever serves it.
        next_host(package_place_);
        // Requests at the old host are left to run: what they deliver is used, and if they fail
        // their ranges are queued for the new host.
        policy_.moved_on();
        requeue(left);
        return launch();
    case transfer::Decision::GiveUp:
        return fall_back(decision.reason);
    }
}

void DeltaDownload::end(Outcome outcome, const QString& description) {
    if (ended_)
        return;
    // Set before anything is torn down, so that timers and queued calls arriving from now on do
    // nothing.
    ended_ = true;
    std::vector<transfer::Request*> requests = std::exchange(records_requests_, {});
    if (index_request_)
        requests.push_back(std::exchange(index_request_, nullptr));
    if (fine_request_)
        requests.push_back(std::exchange(fine_request_, nullptr));
    for (const Batch& batch : batches_)
        requests.push_back(batch.request);
    for (transfer::Request* request : requests) {
        // Disconnected before the cancel, so that no handler runs for a request whose batch is
        // about to go.
        disconnect(request, nullptr, this, nullptr);
        request->cancel();
        request->deleteLater();
    }
    // After the cancels, because the batches are where their requests write.
    batches_.clear();
    queue_.clear();
    // The file is the caller's again once nothing writes to it.
    stop_work();
    file_.close();
    // Sent last, when the threads have ended and the file is closed, so the receiver may move or
    // delete it at once.
    emit finished(outcome, description);
}
