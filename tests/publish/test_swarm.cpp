/*
 * Tests torrent publishing and the peer tracker at three levels: torrents written by a catalogue
 * build, a Tracker driven directly with query strings, and a running PackageServer reached over
 * HTTP or by aria2c. Announces are composed by query() and their bencoded answers flattened by
 * read_answer() into a Read that the tests compare. Folder supplies a package on disk and Serving
 * runs the server on a background thread. In the server tests Serving must start before Folder
 * builds, because the port chosen at start goes into the addresses the build writes. No state is
 * shared between tests.
 */
#include "catalogue_builder.h"
#include "package_server.h"
#include "package_torrent.h"
#include "support/nginx.h"
#include "support/window_fixture.h"
#include "tracker.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>
#include <httplib.h>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_info.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Repeats one byte 20 times, the length of a v1 info-hash. Seed 2 therefore reads in hex as "02"
// twenty times over, which the refusal rows below rely on.
QByteArray hash_bytes(int seed) {
    return QByteArray(20, char(seed));
}

// Bytes outside letters, digits and "-._~" become %XX, so the result is pure ASCII and Latin-1
// loses nothing. hash_bytes(1) turns into "%01" twenty times.
QString escaped(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toPercentEncoding());
}

// An announce's query as clients send it (built without arg(): the escapes hold '%').
QString query(const QByteArray& info_hash, int port, const QString& more = {}) {
    // The peer_id is a constant of 20 characters, so peers in these tests differ only by address
    // and port. `more` is appended as it stands and must begin with '&'.
    return "info_hash=" + escaped(info_hash) +
           "&peer_id=" + escaped(QByteArray("-TR3000-abcdefghijkl")) +
           "&port=" + QString::number(port) + "&uploaded=0&downloaded=0&compact=1" + more;
}

// The numbers start at -1 so that a key absent from the answer can be told from a real 0. An empty
// failure means the tracker accepted the announce.
struct Read {
    std::string failure;
    std::vector<std::string> peers; // "address:port"
    int64_t complete = -1, incomplete = -1, interval = -1;
};

// Decodes a tracker's answer. The decoded node only points into `body`, so what is kept gets
// copied into strings before returning. An answer that cannot be decoded is reported through
// `failure` too, so a test expecting an empty failure catches both refusals and garbage.
Read read_answer(const std::string& body) {
    Read read;
    lt::error_code error;
    const lt::bdecode_node answer = lt::bdecode(body, error);
    if (error || answer.type() != lt::bdecode_node::dict_t)
        return {"not a bencoded dictionary", {}};
    // dict_find_string_value gives an empty string when the key is missing, which is how success
    // ends up as an empty failure.
    read.failure = std::string(answer.dict_find_string_value("failure reason"));
    read.complete = answer.dict_find_int_value("complete", -1);
    read.incomplete = answer.dict_find_int_value("incomplete", -1);
    read.interval = answer.dict_find_int_value("interval", -1);
    // An IPv4 entry is 4 address bytes plus 2 port bytes, an IPv6 entry 16 plus 2. A missing key
    // yields an empty string, which passes the size check and adds no peers.
    for (const auto& [key, width] : {std::pair{"peers", 6}, std::pair{"peers6", 18}}) {
        const auto compact = answer.dict_find_string_value(key);
        if (compact.size() % size_t(width) != 0)
            return {"peers not compact", {}};
        for (size_t at = 0; at < compact.size(); at += size_t(width)) {
            // The bytes are read as unsigned because a plain char above 127 may be negative and
            // would spoil both address and port. The port is big-endian: bytes 26 and 225 give 26
            // * 256 + 225 = 6881.
            const auto* b = reinterpret_cast<const unsigned char*>(compact.data() + at);
            QString address;
            if (width == 6) {
                address = QStringLiteral("%1.%2.%3.%4").arg(b[0]).arg(b[1]).arg(b[2]).arg(b[3]);
            } else {
                Q_IPV6ADDR ip;
                std::copy(b, b + 16, ip.c);
                address = QHostAddress(ip).toString();
            }
            // IPv6 addresses get no brackets, so expected values look like "2001:db8::7:6883",
            // where the last group is the port.
            read.peers.push_back(QStringLiteral("%1:%2")
                                     .arg(address)
                                     .arg(b[width - 2] << 8 | b[width - 1])
                                     .toStdString());
        }
    }
    return read;
}

// A package folder as an owner keeps it, built with --swarm.
struct Folder {
    // Has to stay declared before `pub`, whose initializer calls it.
    WorkingDir dir;
    QString pub = dir.path("pub");
    QByteArray pak = random_bytes(3'000'000, 5);

    // Lays down the package and its sidecar only. There is no catalogue until build() succeeds.
    Folder() {
        write_file(QDir(pub).filePath("m1.pak"), pak);
        write_file(QDir(pub).filePath(SIDECAR_FILE),
                   R"([{"file":"m1.pak","id":"m1","name":"模组一","version":"1"}])");
    }
    // Runs the catalogue builder on the folder and publishes the document as catalogue.json, where
    // a server on the same folder finds it. On an error nothing is written here, so an earlier
    // catalogue stays. The torrent is the builder's own output; this helper does not write it.
    BuildResult build(const QString& base, bool swarm = true, std::vector<QString> trackers = {},
                      std::vector<QString> mirrors = {}) {
        BuildOptions options{pub, base, {}, {}};
        options.swarm = swarm;
        options.trackers = std::move(trackers);
        options.mirrors = std::move(mirrors);
        BuildResult result = build_catalogue(options);
        if (result.error.isEmpty())
            write_file(QDir(pub).filePath("catalogue.json"),
                       QByteArray::fromStdString(result.document));
        return result;
    }
};

// `serve` on a port of its own, its log kept.
struct Serving {
    // The log callback given to the server captures `this` and uses the mutex and log declared
    // further down. The destructor therefore has to end the server thread before those members go.
    PackageServer server;
    std::thread thread;
    std::mutex mutex;
    std::vector<std::string> log;

    explicit Serving(const QString& folder)
        : server(folder, [this](const std::string& line) {
              const std::lock_guard lock(mutex);
              log.push_back(line);
          }) {}
    // Port 0 lets the system choose a free port, so base() is of use only after this has
    // succeeded. bind() reports an error as text, an empty one meaning success. Binding happens
    // before the thread starts, so the port is known on return.
    bool start() {
        if (!server.bind("127.0.0.1", 0).isEmpty())
            return false;
        thread = std::thread([this] { server.run(); });
        return true;
    }
    // Destroying a std::thread that is still joinable terminates the program, hence stop and join.
    // After a failed start() there is no thread and nothing to stop.
    ~Serving() {
        if (thread.joinable()) {
            server.stop();
            thread.join();
        }
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1/down").arg(server.port()); }
    // Returns a copy made under the lock, so callers can walk it while the server thread goes on
    // logging.
    std::vector<std::string> lines() {
        const std::lock_guard lock(mutex);
        return log;
    }
};

bool aria2_installed() {
    return !QStandardPaths::findExecutable("aria2c").isEmpty();
}

// aria2c, with nothing but the torrent's own trackers and web seeds to find the bytes.
QProcess* aria2(const QString& torrent, const QString& into, int listen_port, bool seed = false) {
    // The caller owns the process and wraps it in a unique_ptr. Channels are merged so that
    // readAll() also shows what was written to stderr when a test fails. A downloader quits once
    // complete (seed time 0) or after 60 seconds without progress; a seeder has no ratio limit and
    // first checks the file already in `into`, so it serves it instead of fetching it.
    auto* process = new QProcess;
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start("aria2c",
                   {"--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                    "--enable-peer-exchange=false", "--bt-require-crypto=false",
                    QStringLiteral("--listen-port=%1").arg(listen_port),
                    seed ? "--seed-ratio=0.0" : "--seed-time=0",
                    seed ? "--check-integrity=true" : "--bt-stop-timeout=60",
                    "--console-log-level=warn", "--summary-interval=0", "-d", into, torrent});
    return process;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data fills the rows for the slot
// it is named after. The _data columns must match the QFETCH names and types.
class TestSwarm : public QObject {
    Q_OBJECT
private slots:
    void build_writes_torrents_data();
    void build_writes_torrents();
    void piece_length_suits_the_size_data();
    void piece_length_suits_the_size();
    void announce_refused_data();
    void announce_refused();
    void peers_meet();
    void peers_expire();
    void memory_is_bounded();
    void answers_take_turns();
    void serve_tracks_its_catalogues();
    void aria2_fetches_from_the_web_seed();
    void aria2_fetches_from_a_peer();
};

// BASE stands for the server address, which the test fills in before comparing. A row with an
// error expects the build to fail, and its `announced` is not looked at.
void TestSwarm::build_writes_torrents_data() {
    QTest::addColumn<bool>("swarm");
    QTest::addColumn<QStringList>("trackers");  // given
    QTest::addColumn<QStringList>("announced"); // in the torrent; empty: built with none
    QTest::addColumn<QString>("error");
    QTest::newRow("serve's own tracker")
        << true << QStringList() << QStringList{"BASE/announce"} << "";
    QTest::newRow("trackers given, in order")
        << true << QStringList{"http://t.example/announce", "udp://u.example:6969"}
        << QStringList{"http://t.example/announce", "udp://u.example:6969"} << "";
    QTest::newRow("without --swarm nothing new") << false << QStringList() << QStringList() << "";
    QTest::newRow("a tracker that is no address")
        << true << QStringList{"ftp://t.example/"} << QStringList()
        << "--tracker ftp://t.example/ 不是 http(s) 或 udp 地址";
}

// The torrent beside the package: named by its own hash, its info-hash in the
// signed catalogue, the package's own addresses its web seeds.
void TestSwarm::build_writes_torrents() {
    QFETCH(bool, swarm);
    QFETCH(QStringList, trackers);
    QFETCH(QStringList, announced);
    QFETCH(QString, error);
    Folder folder;
    const QString base = "http://h.example:8328/down";
    const BuildResult built = folder.build(base, swarm, {trackers.begin(), trackers.end()},
                                           {"http://mirror.example/pkgs"});
    const QString torrent_path = QDir(folder.pub).filePath("m1.pak.torrent");
    // A refused tracker must fail the build before any torrent reaches the folder.
    if (!error.isEmpty()) {
        QVERIFY2(built.error.contains(error), qPrintable(built.error));
        QVERIFY(!QFile::exists(torrent_path));
        return;
    }
    QCOMPARE(built.error, QString());
    const auto document = nlohmann::json::parse(built.document);
    const auto& mod = document["mods"][0];
    // With the option off, the catalogue entry must carry no swarm key at all, not merely an empty
    // one.
    if (!swarm) {
        QVERIFY(!mod.contains("swarm"));
        QVERIFY(!QFile::exists(torrent_path));
        QCOMPARE(built.torrents, 0);
        return;
    }
    QCOMPARE(built.torrents, 1);
    const QByteArray bytes = read_file(torrent_path);
    // The ?v= part is the start of the SHA-256 of the torrent file itself, cut to VERSION_DIGITS
    // hex digits, so a changed torrent gets a new address.
    const QString sha256 =
        QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(VERSION_DIGITS);
    QCOMPARE(QString::fromStdString(mod["swarm"]["torrent"]), base + "/m1.pak.torrent?v=" + sha256);
    const lt::torrent_info torrent(bytes.toStdString(), lt::from_span);
    // The catalogue holds the info-hash as hex while libtorrent holds raw bytes, hence the
    // conversion.
    QCOMPARE(QString::fromStdString(mod["swarm"]["info_hash"]),
             QString::fromStdString(lt::aux::to_hex(torrent.info_hashes().v1)));
    QVERIFY(!torrent.info_hashes().has_v2()); // every client reads v1
    QCOMPARE(torrent.num_files(), 1);
    QCOMPARE(std::string(torrent.files().file_name(lt::file_index_t(0))), std::string("m1.pak"));
    QCOMPARE(torrent.total_size(), folder.pak.size());
    QStringList seeds;
    for (const lt::web_seed_entry& seed : torrent.web_seeds())
        seeds << QString::fromStdString(seed.url);
    // Order counts as well: the package's own address comes first, then the mirror.
    QCOMPARE(seeds, (QStringList{QString::fromStdString(mod["url"]),
                                 QString::fromStdString(mod["mirrors"][0])}));
    QStringList in_torrent;
    for (const lt::announce_entry& tracker : torrent.trackers())
        in_torrent << QString::fromStdString(tracker.url);
    announced.replaceInStrings("BASE", base);
    QCOMPARE(in_torrent, announced);

    // Built again from the same package: the same bytes, so the same address.
    QVERIFY(
        folder
            .build(base, swarm, {trackers.begin(), trackers.end()}, {"http://mirror.example/pkgs"})
            .error.isEmpty());
    // Anything that varied between builds, such as a creation time, would change the digest and
    // with it the torrent's address.
    QCOMPARE(read_file(torrent_path), bytes);
}

// The sizes sit on the edges of the rule. 512 MiB is exactly 2048 pieces of 256 KiB, so one byte
// more must move to 512 KiB. 2 GiB fits exactly in 2048 pieces of 1 MiB. 200 GiB hits the 16 MiB
// ceiling and takes 12,800 pieces.
void TestSwarm::piece_length_suits_the_size_data() {
    QTest::addColumn<qint64>("size");
    QTest::newRow("1 byte") << qint64(1);
    QTest::newRow("64 MiB") << (qint64(64) << 20);
    QTest::newRow("512 MiB and a byte") << (qint64(512) << 20) + 1;
    QTest::newRow("2 GiB") << (qint64(2) << 30);
    QTest::newRow("7 GB, not a power of two") << qint64(7'000'000'000);
    QTest::newRow("200 GiB") << (qint64(200) << 30);
}

// Pieces of a power of two: never below 256 KiB, where pieces cost more than they
// share, and no more than about 2,048 of them until 16 MiB.
void TestSwarm::piece_length_suits_the_size() {
    QFETCH(qint64, size);
    const int length = torrent_piece_length(size);
    QVERIFY(length >= 256 << 10 && length <= 16 << 20);
    // A power of two has a single bit set, so it shares none with the number below it.
    QCOMPARE(length & (length - 1), 0);
    // Rounds up, since the last piece may be short: 1 byte still makes one piece.
    const qint64 pieces = (size + length - 1) / length;
    // The 2048 limit gives way only at the largest piece length. The check after it tries half the
    // length and expects that to need too many pieces: 7,000,000,000 bytes make 1669 pieces of 4
    // MiB, but 3338 of 2 MiB.
    QVERIFY2(pieces <= 2048 || length == 16 << 20, qPrintable(QString::number(pieces)));
    // And not larger than it need be.
    QVERIFY(length == 256 << 10 || (size + length / 2 - 1) / (length / 2) > 2048);
}

// Nearly every row has a single defect in an otherwise valid announce, so the reason shows which
// check refused it. The tracker in the test knows hash_bytes(1) only.
void TestSwarm::announce_refused_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("reason");
    const QByteArray tracked = hash_bytes(1);
    QTest::newRow("no info_hash") << "peer_id=-TR3000-abcdefghijkl&port=1"
                                  << "missing info_hash";
    QTest::newRow("a short info_hash") << "info_hash=%01%02&peer_id=-TR3000-abcdefghijkl&port=1"
                                       << "info_hash is not 20 bytes";
    // The hash is "%01" repeated, so the replacement puts a non-hex digit into its escapes and
    // touches nothing else in the query.
    QTest::newRow("a bad escape") << query(tracked, 1).replace("%01", "%G1")
                                  << "bad escape in info_hash";
    // info_hash comes last here so that the query ends in the middle of an escape, where a decoder
    // could read past the end.
    QTest::newRow("a cut escape") << "port=1&peer_id=-TR3000-abcdefghijkl&info_hash=%0"
                                  << "bad escape in info_hash";
    QTest::newRow("no peer_id") << "info_hash=" + escaped(tracked) + "&port=1"
                                << "missing peer_id";
    QTest::newRow("no port") << "info_hash=" + escaped(tracked) + "&peer_id=-TR3000-abcdefghijkl"
                             << "missing port";
    QTest::newRow("port 0") << query(tracked, 0) << "port is not a port number";
    // Cut to 16 bits, 70000 would pass as port 4464, so the range has to be checked on the full
    // number.
    QTest::newRow("port 70000") << query(tracked, 70000) << "port is not a port number";
    QTest::newRow("left below 0") << query(tracked, 1, "&left=-5") << "left is not a byte count";
    QTest::newRow("an unknown event") << query(tracked, 1, "&event=exploded") << "unknown event";
    QTest::newRow("a torrent of no catalogue")
        << query(hash_bytes(2), 1)
        << "info_hash 0202020202020202020202020202020202020202 is not a package of this server's "
           "catalogues";
    // Everything is missing, and the expected reason shows that info_hash is the one reported.
    QTest::newRow("nothing") << ""
                             << "missing info_hash";
}

// A bad announce gets its reason, as BEP 3 has it, and leaves nothing behind.
void TestSwarm::announce_refused() {
    QFETCH(QString, query);
    QFETCH(QString, reason);
    // The callback supplies the tracked info-hashes as raw 20-byte strings, not as hex.
    Tracker tracker([] { return std::set<std::string>{hash_bytes(1).toStdString()}; });
    const Tracker::Answer answer = tracker.announce(query.toStdString(), "10.0.0.1");
    QCOMPARE(QString::fromStdString(read_answer(answer.body).failure), reason);
    QCOMPARE(tracker.peers(), size_t(0));
}

// One swarm followed step by step; each announce changes what later ones see, so the order of the
// steps matters.
void TestSwarm::peers_meet() {
    const QByteArray hash = hash_bytes(1);
    Tracker tracker([&] { return std::set<std::string>{hash.toStdString()}; });
    // All peers send the same peer_id, so what keeps them apart here is the address passed in and
    // the port.
    const auto announce = [&](const char* address, int port, const QString& more = {}) {
        return read_answer(tracker.announce(query(hash, port, more).toStdString(), address).body);
    };
    Read a = announce("10.0.0.1", 6881, "&left=100&event=started");
    QCOMPARE(a.failure, std::string());
    QCOMPARE(a.peers, std::vector<std::string>{});
    QCOMPARE(a.interval, 300);
    // The address is the connection's, whatever the announce says.
    const Read b = announce("::ffff:10.0.0.2", 6882, "&left=100&event=started&ip=192.0.2.9");
    // The asker is not listed in its own answer: the second peer hears of the first alone.
    QCOMPARE(b.peers, std::vector<std::string>{"10.0.0.1:6881"});
    const Read v6 = announce("2001:db8::7", 6883, "&left=100");
    // An IPv6 client is told of the IPv4 peers too, and `incomplete` counts the asker along with
    // them.
    QCOMPARE(v6.peers.size(), size_t(2));
    QCOMPARE(v6.incomplete, 3);
    a = announce("10.0.0.1", 6881, "&left=100");
    std::sort(a.peers.begin(), a.peers.end());
    QCOMPARE(a.peers, (std::vector<std::string>{"10.0.0.2:6882", "2001:db8::7:6883"}));

    // A seeder hears of those that still need pieces only.
    QCOMPARE(announce("10.0.0.2", 6882, "&left=0&event=completed").complete, 1);
    const Read seeder = announce("10.0.0.3", 6884, "&left=0");
    QCOMPARE(seeder.complete, 2);
    QCOMPARE(seeder.peers.size(), size_t(2));
    QVERIFY(std::find(seeder.peers.begin(), seeder.peers.end(), "10.0.0.2:6882") ==
            seeder.peers.end());

    // A peer that stops is gone, and another's announce cannot stop it.
    announce("10.0.0.9", 6881, "&event=stopped");
    QCOMPARE(tracker.peers(), size_t(4));
    announce("10.0.0.1", 6881, "&event=stopped");
    QCOMPARE(tracker.peers(), size_t(3));
    const Read after = announce("10.0.0.3", 6884, "&left=0");
    QCOMPARE(after.peers, std::vector<std::string>{"2001:db8::7:6883"});
}

// A peer that stops announcing is forgotten after two intervals, its swarm with it.
void TestSwarm::peers_expire() {
    // Times are passed to announce() by hand, so expiry is tested without waiting. With an
    // interval of 60 s a peer lasts 120 s after its last announce.
    const QByteArray hash = hash_bytes(1);
    Tracker tracker(
        [&] {
            return std::set<std::string>{hash.toStdString(), hash_bytes(2).toStdString()};
        },
        Tracker::Limits{60s});
    const Tracker::Clock::time_point start{};
    tracker.announce(query(hash, 1).toStdString(), "10.0.0.1", start);
    tracker.announce(query(hash, 2).toStdString(), "10.0.0.2", start + 100s);
    QCOMPARE(tracker.peers(), size_t(2));
    // 1 went quiet 119 s ago: still here.
    Read read =
        read_answer(tracker.announce(query(hash, 3).toStdString(), "10.0.0.3", start + 119s).body);
    QCOMPARE(read.peers.size(), size_t(2));
    // At 121 s the first peer, last heard at 0 s, is past the 120 s, while the second, heard at
    // 100 s, is only 21 s old.
    read =
        read_answer(tracker.announce(query(hash, 3).toStdString(), "10.0.0.3", start + 121s).body);
    QCOMPARE(read.peers, std::vector<std::string>{"10.0.0.2:2"});
    // Long after, every peer is gone, even of swarms nobody asks about.
    tracker.announce(query(hash_bytes(2), 4).toStdString(), "10.0.0.4", start + 1000s);
    // Only the new peer is left, although it announced to the other torrent: clearing out is not
    // confined to the swarm being asked about.
    QCOMPARE(tracker.peers(), size_t(1));
}

// Many peers cost no more than the limits: those beyond are answered, not kept.
void TestSwarm::memory_is_bounded() {
    // Two torrents are needed to reach both limits, since one swarm stops at 3 and never gets to
    // the total of 5.
    const std::set<std::string> hashes{hash_bytes(1).toStdString(), hash_bytes(2).toStdString()};
    Tracker::Limits limits;
    limits.peers_per_torrent = 3;
    limits.peers = 5;
    Tracker tracker([&] { return hashes; }, limits);
    for (int i = 1; i <= 10; ++i) {
        const Read read = read_answer(
            tracker.announce(query(hash_bytes(1), i).toStdString(), "10.0.1." + std::to_string(i))
                .body);
        QCOMPARE(read.failure, std::string());
        // The first peer hears of none, the second of one, and from the fourth on of the 3 that
        // were kept. Being turned away is no failure: the client still learns whom to contact.
        QCOMPARE(read.peers.size(), size_t(std::min(i - 1, 3)));
    }
    QCOMPARE(tracker.peers(), size_t(3));
    for (int i = 1; i <= 10; ++i)
        tracker.announce(query(hash_bytes(2), i).toStdString(), "10.0.2." + std::to_string(i));
    // The first swarm holds 3 places, so the second gets just 2 although its own limit would allow
    // 3.
    QCOMPARE(tracker.peers(), size_t(5));
}

// No answer holds more than 50 peers, and successive answers hand out others, so
// that the swarm does not split into those who know the first 50.
void TestSwarm::answers_take_turns() {
    // The 120 peers share one address and differ by port, 1001 to 1120.
    const QByteArray hash = hash_bytes(1);
    Tracker tracker([&] { return std::set<std::string>{hash.toStdString()}; });
    for (int i = 1; i <= 120; ++i)
        tracker.announce(query(hash, 1000 + i).toStdString(), "10.0.0.1");
    std::set<std::string> seen;
    for (int round = 0; round < 3; ++round) {
        const Read read = read_answer(
            tracker.announce(query(hash, 1, "&numwant=200").toStdString(), "10.9.9.9").body);
        // numwant may lower the count but not raise it above 50.
        QCOMPARE(read.peers.size(), size_t(50));
        seen.insert(read.peers.begin(), read.peers.end());
    }
    // Three answers carry 150 entries, enough for 120 peers only if the tracker moves on through
    // the swarm instead of picking at random. The asker, itself in the swarm since its first
    // announce, must not turn up among them.
    QCOMPARE(seen.size(), size_t(120));
    const Read few =
        read_answer(tracker.announce(query(hash, 1, "&numwant=5").toStdString(), "10.9.9.9").body);
    QCOMPARE(few.peers.size(), size_t(5));
}

// `serve` tracks what its folder's catalogues name, a catalogue published or
// removed counting at the next announce, and logs an announce in words.
void TestSwarm::serve_tracks_its_catalogues() {
    Folder folder;
    // The server starts on a folder that has no catalogue yet, and the catalogues written later
    // must count without a restart.
    Serving serving(folder.pub);
    QVERIFY(serving.start());
    httplib::Client client("127.0.0.1", serving.server.port());
    // A failed request becomes a Read with a failure of its own, so the checks for an accepted
    // announce do not mistake it for success.
    const auto announce = [&](const QByteArray& hash) {
        const auto answer = client.Get(("/down/announce?" + query(hash, 7000)).toStdString());
        return answer ? read_answer(answer->body) : Read{"no answer", {}};
    };
    // This catalogue is valid but names no torrent.
    QVERIFY(folder.build(serving.base(), false).error.isEmpty());
    const QByteArray nothing = hash_bytes(9);
    QVERIFY(announce(nothing).failure.ends_with("is not a package of this server's catalogues"));

    QVERIFY(folder.build(serving.base()).error.isEmpty());
    const auto document =
        nlohmann::json::parse(read_file(QDir(folder.pub).filePath("catalogue.json")).toStdString());
    // The catalogue's hex is turned back into the raw 20 bytes that query() escapes.
    const QByteArray hash =
        QByteArray::fromHex(QByteArray::fromStdString(document["mods"][0]["swarm"]["info_hash"]));
    QCOMPARE(announce(hash).failure, std::string());
    // Under another name, a second server's catalogue, then none.
    QVERIFY(QFile::rename(QDir(folder.pub).filePath("catalogue.json"),
                          QDir(folder.pub).filePath("second.json")));
    QCOMPARE(announce(hash).failure, std::string());
    QVERIFY(QFile::remove(QDir(folder.pub).filePath("second.json")));
    QVERIFY(!announce(hash).failure.empty());

    // "update" is the log's word for an announce without an event. It counts 0 peers because the
    // client is alone in the swarm and is not told of itself.
    const std::vector<std::string> log = serving.lines();
    QVERIFY(std::find(log.begin(), log.end(),
                      "GET /down/announce (" + lt::aux::to_hex(hash.toStdString()) +
                          " update 0 peers) 200 74") != log.end());
    // Only ASCII survives the first comparison, since a UTF-8 sequence of several bytes shrinks to
    // one byte or '?' in Latin-1. The second rejects control characters: the raw hash_bytes(9)
    // would be twenty tabs, so hashes have to be logged as hex.
    for (const std::string& line : log)
        QVERIFY2(QString::fromStdString(line).toLatin1() == QByteArray::fromStdString(line) &&
                     std::all_of(line.begin(), line.end(), [](char c) { return c >= ' '; }),
                 line.c_str());
}

// A client nobody here wrote takes the package from the owner's host, through the
// torrent and the tracker that `build --swarm` and `serve` made.
void TestSwarm::aria2_fetches_from_the_web_seed() {
#ifdef Q_OS_WIN
    QSKIP("aria2c is a Linux program here");
#endif
    if (!aria2_installed())
        QSKIP("aria2c is not installed (Debian package aria2)");
    Folder folder;
    Serving serving(folder.pub);
    QVERIFY(serving.start());
    QVERIFY(folder.build(serving.base()).error.isEmpty());
    // The torrent is handed over as a local file, but the tracker and web seed inside it point at
    // the running server.
    std::unique_ptr<QProcess> client(
        aria2(QDir(folder.pub).filePath("m1.pak.torrent"), folder.dir.path("dl"), free_port()));
    QVERIFY(client->waitForFinished(60000));
    QVERIFY2(client->exitCode() == 0, client->readAll().constData());
    QVERIFY(read_file(folder.dir.path("dl/m1.pak")) == folder.pak);
    // The right bytes alone do not show the path they took. The log must hold both an announce
    // with the started event and a request for the package under its versioned address.
    const std::vector<std::string> log = serving.lines();
    QVERIFY(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.find(" started ") != std::string::npos;
    }));
    QVERIFY(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.starts_with("GET /down/m1.pak?v=");
    }));
}

// Two clients nobody here wrote meet through `serve`'s tracker alone: the owner's
// host no longer has the package, and the second player gets it from the first.
void TestSwarm::aria2_fetches_from_a_peer() {
#ifdef Q_OS_WIN
    QSKIP("aria2c is a Linux program here");
#endif
    if (!aria2_installed())
        QSKIP("aria2c is not installed (Debian package aria2)");
    Folder folder;
    Serving serving(folder.pub);
    QVERIFY(serving.start());
    QVERIFY(folder.build(serving.base()).error.isEmpty());
    // Kept outside the published folder, for both clients to use. The build has to come before the
    // package is removed, as it reads the package.
    const QString torrent = folder.dir.path("m1.pak.torrent");
    QVERIFY(QFile::copy(QDir(folder.pub).filePath("m1.pak.torrent"), torrent));
    // The copy bears the name given in the torrent, so the seeder's integrity check finds it
    // complete. With the package then gone from the published folder, the web seed has nothing to
    // give and the bytes can come only from the peer.
    write_file(folder.dir.path("seeder/m1.pak"), folder.pak);
    QVERIFY(QFile::remove(QDir(folder.pub).filePath("m1.pak")));

    std::unique_ptr<QProcess> seeder(aria2(torrent, folder.dir.path("seeder"), free_port(), true));
    // The seeder does not end by itself, and a failed QVERIFY returns early, so the guard stops it
    // on each way out. Declared after `seeder`, it runs while the process object still exists.
    const auto stop_seeder = qScopeGuard([&] {
        seeder->kill();
        seeder->waitForFinished(5000);
    });
    // The seeder must be known to the tracker before the second client asks. Otherwise that client
    // could be told of no peers and not ask again before its 60 seconds are up. The lambda is
    // called inside the macro, so each retry reads the log anew.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const auto log = serving.lines();
            return std::any_of(log.begin(), log.end(), [](const std::string& line) {
                return line.find("GET /down/announce") == 0;
            });
        }(),
        30000);
    std::unique_ptr<QProcess> leecher(aria2(torrent, folder.dir.path("leecher"), free_port()));
    QVERIFY(leecher->waitForFinished(60000));
    QVERIFY2(leecher->exitCode() == 0, leecher->readAll().constData());
    QVERIFY(read_file(folder.dir.path("leecher/m1.pak")) == folder.pak);
}

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include that follows
// is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestSwarm)
#include "test_swarm.moc"
