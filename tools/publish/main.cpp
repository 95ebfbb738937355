// tarrow-publish: builds the catalogue document for a folder of mod packages,
// and serves that folder over HTTP.
#include "brand.h"
#include "catalogue_builder.h"
#include "cdn_check.h"
#include "common/minisign.h"
#include "package_server.h"
#include "signing.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkInterface>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Set by the signal handlers, the console handler and serve() itself, and polled by serve()'s
// watcher thread. These flags live at namespace scope because the handlers are plain function
// pointers, whose lambdas can capture nothing.
std::atomic<bool> stop_requested{false};
// Set once the server has ended and the watcher is joined; the Windows console handler waits for
// it before it returns.
std::atomic<bool> server_stopped{false};

// Returns 1 so that a command can end with "return fail(...)". Messages go to stderr, which keeps
// stdout free for the catalogue that build writes there.
int fail(const QString& message) {
    std::fprintf(stderr, "tarrow-publish: %s\n", message.toUtf8().constData());
    return 1;
}

// A command's own -h/--help, in the commands' languages; --help-all too, which owners
// type from other tools' habits (Qt's would list Qt's own options, in English).
void add_help(QCommandLineParser& parser) {
    // The options are registered by hand because the commands call parse(), which neither prints
    // help nor exits as process() would.
    parser.addOption({{"h", "help"}, "显示此帮助 (show this help)"});
    QCommandLineOption all("help-all");
    // Hidden from the list but still registered: an unknown option would make parse() fail before
    // wants_help() is asked.
    all.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(all);
}

// Asked after parse() and before the required arguments are checked, so "build --help" works
// without a FOLDER. A misspelt option beside --help is still reported as an error.
bool wants_help(const QCommandLineParser& parser) {
    return parser.isSet("help") || parser.isSet("help-all");
}

// The value goes into the help text only. The default that the parser uses is the last field of
// the option, so the two must be changed together.
QString with_default(const char* description, const char* value) {
    return QStringLiteral("%1，默认 %2 (default %2)")
        .arg(QString::fromUtf8(description), QLatin1String(value));
}

// Takes Qt's generated help and rewrites its fixed English parts, so that descriptions stay in one
// place, at the options themselves. Returns 0, since help that was asked for is no failure.
int help(const QCommandLineParser& parser, const char* command) {
    QStringList lines = parser.helpText().split(u'\n');
    // Qt's first line names the program by its path and leaves the command out.
    if (!lines.isEmpty()) {
        const QString& first = lines.front();
        // The 9 added below is the length of "[options]". From "Usage: path [options] FOLDER" the
        // part kept is " FOLDER", set after the command's name; if the marker is not found,
        // nothing is added.
        const qsizetype options = first.indexOf(QLatin1String("[options]"));
        lines.front() =
            QStringLiteral("用法 (usage): tarrow-publish %1 [选项 options]%2")
                .arg(QLatin1String(command), options < 0 ? QString() : first.mid(options + 9));
    }
    for (QString& line : lines) {
        // Whole lines are compared, so a description that merely contains one of these words is
        // left as it is.
        if (line == u"Options:")
            line = QStringLiteral("选项 (options):");
        else if (line == u"Arguments:")
            line = QStringLiteral("参数 (arguments):");
    }
    std::printf("%s", lines.join(u'\n').toUtf8().constData());
    return 0;
}

int bad_options(const QCommandLineParser& parser) {
    return fail(QStringLiteral("选项有误 (bad option): %1").arg(parser.errorText()));
}

// Parses and checks the options before any package is read, then takes one of two ways: with --out
// the result goes through publish_catalogue(), without it the document goes to stdout. Either way
// the first error ends the command with 1.
int build(const QStringList& arguments) {
    constexpr char COMMAND[] = "build";
    QCommandLineParser parser;
    add_help(parser);
    parser.addPositionalArgument("FOLDER",
                                 "MOD 包文件夹，含 tarrow-mods.json (folder of .pak files)");
    parser.addOption(
        {"base-url", "必填：MOD 包的下载地址前缀 (required: address the packages are served under)",
         "URL"});
    parser.addOption({"launcher-version", "最新启动器版本 (newest launcher version)", "V"});
    parser.addOption(
        {"launcher-update-url", "最新启动器的下载页面 (page of the newest launcher)", "U"});
    parser.addOption({"launcher-package",
                      "文件夹中的启动器 zip，玩家的启动器据此自动更新；版本取自其中的程序 "
                      "(a released launcher zip in the folder, for launchers to update "
                      "themselves; its version is read from its program)",
                      "ZIP"});
    parser.addOption({"out", "写入此文件而非标准输出 (write the catalogue here)", "FILE"});
    parser.addOption(
        {"sign", "用此私钥签名，写入 FILE.minisig (sign with this secret key)", "KEYFILE"});
    parser.addOption({"mirror",
                      "镜像的下载地址前缀，可重复 (another host serving the folder; repeatable)",
                      "BASE_URL"});
    parser.addOption(
        {"keep-signature", "不签名时保留旧的 FILE.minisig (keep FILE.minisig when not signing)"});
    parser.addOption(
        {"swarm",
         "为每个 MOD 包生成种子 FILE.pak.torrent，玩家之间互相传输，本机和镜像作为网络种子 "
         "(a torrent beside each package: players fetch from each other, your hosts "
         "seed over HTTP)"});
    parser.addOption({"tracker",
                      "种子的 Tracker 地址，可重复；默认为 serve 自带的 BASE_URL/announce "
                      "(a tracker for the torrents; repeatable; default: serve's own)",
                      "URL"});
    if (!parser.parse(arguments))
        return bad_options(parser);
    if (wants_help(parser))
        return help(parser, COMMAND);
    if (parser.positionalArguments().size() != 1 || !parser.isSet("base-url"))
        return fail("usage: tarrow-publish build FOLDER --base-url URL [--mirror BASE_URL ...] "
                    "[--launcher-version V | --launcher-package ZIP] [--launcher-update-url U] "
                    "[--swarm [--tracker URL ...]] [--out FILE [--sign KEYFILE]]");
    // Trackers are written only into torrents, so a tracker without --swarm is refused rather than
    // dropped in silence.
    if (parser.isSet("tracker") && !parser.isSet("swarm"))
        return fail("--tracker 需要 --swarm (--tracker needs --swarm)");
    // The signature's file name is made from the --out name, so there is nowhere to put one when
    // the catalogue goes to stdout.
    if (parser.isSet("sign") && !parser.isSet("out"))
        return fail("--sign 需要 --out FILE：签名写在 FILE.minisig (--sign needs --out)");
    // The optional fields stay unset unless their option was given, which lets the builder tell an
    // absent option from an empty value.
    BuildOptions options{parser.positionalArguments()[0], parser.value("base-url"), {}, {}};
    if (parser.isSet("launcher-version"))
        options.launcher_version = parser.value("launcher-version");
    if (parser.isSet("launcher-update-url"))
        options.launcher_update_url = parser.value("launcher-update-url");
    if (parser.isSet("launcher-package"))
        options.launcher_package = parser.value("launcher-package");
    // values() keeps the order of the command line, and the order of mirrors is the order in which
    // they are named in the catalogue.
    const QStringList mirrors = parser.values("mirror");
    options.mirrors.assign(mirrors.begin(), mirrors.end());
    options.swarm = parser.isSet("swarm");
    const QStringList trackers = parser.values("tracker");
    options.trackers.assign(trackers.begin(), trackers.end());
    if (!parser.isSet("out")) {
        // build_catalogue() also writes the chunk indexes beside the packages, so this way changes
        // the folder even though the document itself only goes to stdout.
        const BuildResult result = build_catalogue(options);
        if (!result.error.isEmpty())
            return fail(result.error);
        // Written as it is, with no newline added, so redirected output holds exactly the
        // document's bytes.
        std::cout << result.document;
        return 0;
    }
    // prepare_catalogue() writes nothing; the files it made travel in its result, and so does its
    // error. That is why only the error of the publication is looked at here.
    const Publication done =
        publish_catalogue(prepare_catalogue(options), parser.value("out"),
                          parser.isSet("sign") ? std::optional(parser.value("sign")) : std::nullopt,
                          parser.isSet("keep-signature"));
    if (!done.error.isEmpty())
        return fail(done.error);
    for (const QString& line : done.said)
        std::printf("%s\n", line.toUtf8().constData());
    return 0;
}

int keygen(const QStringList& arguments) {
    constexpr char COMMAND[] = "keygen";
    QCommandLineParser parser;
    add_help(parser);
    parser.addPositionalArgument("KEYFILE",
                                 "要写入的私钥文件，公钥写入 KEYFILE.pub (secret key file)");
    if (!parser.parse(arguments))
        return bad_options(parser);
    if (wants_help(parser))
        return help(parser, COMMAND);
    if (parser.positionalArguments().size() != 1)
        return fail("用法 (usage): tarrow-publish keygen KEYFILE");
    const QString path = parser.positionalArguments()[0];
    // The error string is the whole result: empty means success. The same form is used by
    // sign_file() and the server's bind().
    if (const QString error = generate_key_files(path); !error.isEmpty())
        return fail(error);
    std::printf("私钥 (secret key, keep it private): %s\n公钥 (public key): %s.pub\n",
                path.toUtf8().constData(), path.toUtf8().constData());
    return 0;
}

// A catalogue edited by hand, signed again without a build.
int sign(const QStringList& arguments) {
    constexpr char COMMAND[] = "sign";
    QCommandLineParser parser;
    add_help(parser);
    parser.addPositionalArgument("FILE", "要签名的目录文件，签名写入 FILE.minisig (the catalogue)");
    parser.addOption({"key", "必填：私钥文件 (required: the secret key file)", "KEYFILE"});
    if (!parser.parse(arguments))
        return bad_options(parser);
    if (wants_help(parser))
        return help(parser, COMMAND);
    if (parser.positionalArguments().size() != 1 || !parser.isSet("key"))
        return fail("用法 (usage): tarrow-publish sign FILE --key KEYFILE");
    const QString file = parser.positionalArguments()[0];
    // Only a file that opens is checked here; one that does not is left for sign_file() to report.
    // The QFile lives in the if statement, so it is closed again before sign_file() gets the path.
    if (QFile text(file); text.open(QIODevice::ReadOnly)) {
        // With exceptions off, broken JSON gives a discarded value, for which is_object() is
        // false. One test thus refuses both malformed text and valid JSON of another kind, such as
        // an array.
        const auto document =
            nlohmann::ordered_json::parse(text.readAll().toStdString(), nullptr, false);
        if (!document.is_object())
            return fail(
                QStringLiteral("%1 不是 JSON 目录，未签名 (is not a JSON catalogue: not signed)")
                    .arg(file));
    }
    if (const QString error =
            sign_file(file, parser.value("key"), QDateTime::currentSecsSinceEpoch());
        !error.isEmpty())
        return fail(error);
    std::printf("已签名 (signed): %s.minisig\n", file.toUtf8().constData());
    return 0;
}

// Collects the values to write into a copy of a launcher and leaves the writing to brand_file().
// The output's existence and the public key are checked first, so those mistakes end the command
// before brand_file() is called.
int brand(const QStringList& arguments) {
    constexpr char COMMAND[] = "brand";
    QCommandLineParser parser;
    add_help(parser);
    parser.addPositionalArgument(
        "INPUT", "发布的 tarrow-*-win64.zip、tarrow.exe 或 tarrow (a released launcher)");
    parser.addOption({"catalogue-url", "服务器目录的地址 (address of the catalogue)", "URL"});
    parser.addOption(
        {"builtin-mod-url",
         "后备 MOD 包的地址：目录没有 \"mods\" 时启动器列出的那一个包，可填服务器上任意一个 .pak "
         "的地址 (the one package a launcher lists when a catalogue has no \"mods\"; any .pak "
         "address on your server will do)",
         "URL"});
    parser.addOption(
        {"credit", "窗口标题中的文字，如服务器名称 (text in the window title)", "TEXT"});
    parser.addOption({"public-key", "签名目录的 minisign 公钥文件 (public key file)", "FILE"});
    parser.addOption({"out", "写入的启动器副本 (the branded copy)", "OUTPUT"});
    parser.addOption({"force", "覆盖已有的 OUTPUT (overwrite an existing OUTPUT)"});
    if (!parser.parse(arguments))
        return bad_options(parser);
    if (wants_help(parser))
        return help(parser, COMMAND);
    if (parser.positionalArguments().size() != 1 || !parser.isSet("out") ||
        !parser.isSet("catalogue-url") || !parser.isSet("builtin-mod-url"))
        return fail(
            "用法 (usage): tarrow-publish brand INPUT --catalogue-url URL --builtin-mod-url URL "
            "[--credit TEXT] [--public-key FILE.pub] --out OUTPUT");
    // Checked here because brand_file() is not told about --force: it gets only the input, the
    // output and the values.
    if (QFileInfo::exists(parser.value("out")) && !parser.isSet("force"))
        return fail(
            QStringLiteral("%1 已存在，要覆盖请加 --force (exists: add --force to overwrite it)")
                .arg(parser.value("out")));
    BrandValues values{parser.value("catalogue-url"), parser.value("builtin-mod-url"), {}, {}};
    if (parser.isSet("credit"))
        values.credit = parser.value("credit");
    if (parser.isSet("public-key")) {
        QFile key(parser.value("public-key"));
        if (!key.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("无法读取公钥 (cannot read the public key) %1: %2")
                            .arg(key.fileName(), key.errorString()));
        // At most 4096 bytes are read, so a large file named by mistake is not loaded whole.
        const auto parsed = minisign::read_public_key(key.read(4096));
        if (!parsed)
            return fail(QStringLiteral("%1 不是 minisign 公钥 (not a minisign public key)")
                            .arg(key.fileName()));
        // The line is made anew from the parsed key rather than copied from the file, so other
        // text in the key file does not reach the launcher.
        values.catalogue_key = QString::fromLatin1(minisign::public_key_line(*parsed));
    }
    const BrandResult result =
        brand_file(parser.positionalArguments()[0], parser.value("out"), values);
    if (!result.error.isEmpty())
        return fail(result.error);
    std::printf("已写入 (written): %s\n", parser.value("out").toUtf8().constData());
    for (const QString& line : result.lines)
        std::printf("  %s\n", line.toUtf8().constData());
    return 0;
}

// Binds, prints the addresses, then blocks in run() until a signal, the console handler or the
// server's own end stops it. A second thread does the stopping, because this one is busy in run().
int serve(const QStringList& arguments) {
    constexpr char COMMAND[] = "serve";
    QCommandLineParser parser;
    add_help(parser);
    parser.addPositionalArgument("FOLDER",
                                 "在 /down/ 下提供的文件夹 (folder to serve under /down/)");
    parser.addOption({"bind",
                      with_default("监听地址；要让玩家连上，用 0.0.0.0 (address to listen on; "
                                   "0.0.0.0 for players to reach it)",
                                   "127.0.0.1"),
                      "ADDRESS", "127.0.0.1"});
    parser.addOption({"port", with_default("端口 (port)", "8328"), "PORT", "8328"});
    parser.addOption({"max-rate",
                      with_default("每个传输的限速 MiB/s，0 为不限 (limit per transfer)", "0"),
                      "MIB", "0"});
    if (!parser.parse(arguments))
        return bad_options(parser);
    if (wants_help(parser))
        return help(parser, COMMAND);
    if (parser.positionalArguments().size() != 1)
        return fail("usage: tarrow-publish serve FOLDER [--bind 127.0.0.1] [--port 8328] "
                    "[--max-rate MIB]");
    bool ok = false;
    const int port = parser.value("port").toInt(&ok);
    // ok is needed because toInt() gives 0 for text that is no number, and 0 itself is accepted.
    // The addresses below therefore print server.port() and not this value.
    if (!ok || port < 0 || port > 65535)
        return fail(QStringLiteral("不是端口号 (not a port): %1").arg(parser.value("port")));
    // Fractions are allowed: 1.5 MiB/s becomes 1572864 bytes a second below. 0 means no limit, and
    // negative values are refused.
    const double rate = parser.value("max-rate").toDouble(&ok);
    if (!ok || rate < 0)
        return fail(QStringLiteral("不是限速值 (not a rate): %1").arg(parser.value("max-rate")));
    PackageServer server(
        parser.positionalArguments()[0],
        [](const std::string& line) {
            // Each line is flushed at once; stdout to a file or pipe is buffered, and log lines
            // would otherwise show up late.
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        },
        qint64(rate * 1024 * 1024));
    // Binding comes before anything is printed, so a port already in use gives an error and no
    // addresses.
    if (const QString error = server.bind(parser.value("bind"), port); !error.isEmpty())
        return fail(error);
    std::printf("正在提供 (serving) %s  (Ctrl+C 停止 / to stop)\n",
                parser.positionalArguments()[0].toUtf8().constData());
    // "0.0.0.0" is no address to give players: the machine's own are.
    QStringList hosts{parser.value("bind")};
    if (const QHostAddress bound(parser.value("bind"));
        bound == QHostAddress::AnyIPv4 || bound == QHostAddress::Any) {
        hosts.clear();
        for (const QHostAddress& address : QNetworkInterface::allAddresses())
            if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
                hosts << address.toString();
        hosts << QStringLiteral("127.0.0.1");
    }
    for (const QString& host : hosts)
        std::printf("  http://%s:%d/down/\n", host.toUtf8().constData(), server.port());
    std::printf("玩家用的 --base-url 是服务器的公网 IP 或域名（不在上面时，以主机商给的为准），"
                "并在防火墙中放行 TCP %d 端口 (players need the public address or name, and TCP "
                "port %d open in the firewall)\n",
                server.port(), server.port());
    // run() below blocks for as long as the server lives, so text still in the buffer would not be
    // seen until the end.
    std::fflush(stdout);
    // A signal handler may do very little, so it only sets the flag; the watcher thread makes the
    // real call to stop().
    std::signal(SIGINT, [](int) { stop_requested = true; });
    std::signal(SIGTERM, [](int) { stop_requested = true; });
#ifdef _WIN32
    // Closing the console window stops the server too; Windows waits for the
    // handler to return, so it waits until the server has stopped.
    SetConsoleCtrlHandler(
        [](DWORD) -> BOOL {
            // Windows runs this handler on a thread of its own, so waiting here does not hold up
            // the shutdown. Returning ends the wait that Windows grants on closing, which is why
            // server_stopped is set last of all.
            stop_requested = true;
            while (stop_requested.load() && !server_stopped.load())
                Sleep(20);
            return TRUE;
        },
        TRUE);
#endif
    // Polls every 50 milliseconds, since a signal handler cannot safely wake a condition variable.
    // It holds a reference to server and must be joined before server goes out of scope.
    std::thread watcher([&server] {
        while (!stop_requested)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        server.stop();
    });
    server.run();
    // run() can also return by itself, with no signal. Without this line the watcher would then
    // loop for ever and join() would hang. It also means that stop() is called in that case too,
    // possibly after run() has ended.
    stop_requested = true;
    watcher.join();
    server_stopped = true;
    return 0;
}

int check(const QStringList& arguments) {
    constexpr char COMMAND[] = "check";
    QCommandLineParser parser;
    add_help(parser);
    parser.addPositionalArgument("URL", "玩家启动器中的目录地址，如 CDN 的 (the catalogue address "
                                        "the launchers are given, a CDN's)");
    parser.addOption({"origin",
                      "源站上同一目录的地址，用于对照 (the same catalogue at the owner's own host, "
                      "to compare with)",
                      "URL"});
    if (!parser.parse(arguments))
        return bad_options(parser);
    if (wants_help(parser))
        return help(parser, COMMAND);
    if (parser.positionalArguments().size() != 1)
        return fail("usage: tarrow-publish check URL [--origin URL]");
    // Without --origin an empty QUrl is passed, which check_cdn() takes as having no origin to
    // compare with. The address itself is checked there as well.
    const CdnReport report =
        check_cdn(QUrl(parser.positionalArguments()[0]),
                  parser.isSet("origin") ? QUrl(parser.value("origin")) : QUrl());
    for (const QString& line : report.lines)
        std::printf("%s\n", line.toUtf8().constData());
    // Warnings alone still give 0; only counted problems give 1, so a script can act on the exit
    // code.
    return report.problems == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[]) {
#ifdef _WIN32
    // The messages are UTF-8 (Chinese among them), whatever the console's code page.
    SetConsoleOutputCP(CP_UTF8);
#endif
    // Must exist before any command runs: the event loops and network requests of check need it,
    // and arguments() reads the command line through it.
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments();
    // takeAt(1) removes the command but leaves the program's name in front, since
    // QCommandLineParser::parse() skips the first element. "tarrow-publish build F" is thus parsed
    // as "tarrow-publish F".
    const QString command = arguments.size() > 1 ? arguments.takeAt(1) : QString();
    if (command == u"build")
        return build(arguments);
    if (command == u"serve")
        return serve(arguments);
    if (command == u"keygen")
        return keygen(arguments);
    if (command == u"brand")
        return brand(arguments);
    if (command == u"sign")
        return sign(arguments);
    if (command == u"check")
        return check(arguments);
    if (command.isEmpty() || command == u"--help" || command == u"-h" || command == u"help" ||
        command == u"--help-all") {
        std::printf(
            "%s",
            QStringLiteral(
                "用法 (usage): tarrow-publish 命令 [选项]\n"
                "  build   生成服务器目录（可签名） (build the catalogue, --sign to sign it)\n"
                "  serve   通过 HTTP 提供文件夹 (serve the folder over HTTP)\n"
                "  keygen  生成签名密钥 (make a signing key)\n"
                "  sign    为手工修改过的目录重新签名 (sign a catalogue edited by hand)\n"
                "  brand   为发布的启动器写入服务器地址 (brand a released launcher)\n"
                "  check   经 CDN 检查目录与 MOD 包是否为最新 (check what players get through a "
                "CDN)\n"
                "每个命令的选项: tarrow-publish 命令 --help (a command's options)\n")
                .toUtf8()
                .constData());
        // The same text is printed in both cases, but a call with no command counts as a mistake
        // and gives 1, while help that was asked for gives 0.
        return command.isEmpty() ? 1 : 0;
    }
    return fail("用法 (usage): tarrow-publish build|serve|keygen|sign|brand|check ... (--help)");
}
