/*
 * Finds the "steamapps" folder that holds the game, from Steam's own records or from a folder
 * someone chose. A small recursive reader turns KeyValues text into a tree of pairs,
 * steam_libraries() picks the library paths out of that tree, and find_game_library() gathers the
 * paths of the given roots and tests them on disk with has_game_folder(). A record that is absent,
 * too large or malformed yields no libraries rather than an error, so the root's own "steamapps"
 * is still tried. implied_library() needs no record: it works from the shape of the path alone and
 * the same test on disk.
 */
#include "steam_libraries.h"

#include "game_library.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSettings>

namespace game_library {

const KeyValue* KeyValue::child(QStringView name) const {
    // The result points into `children`, so it holds only while that vector is neither changed nor
    // destroyed.
    for (const KeyValue& pair : children)
        if (pair.key.compare(name, Qt::CaseInsensitive) == 0)
            return &pair;
    return nullptr;
}

namespace {

// Steam's files nest three deep; anything far deeper is not one of them.
constexpr int MOST_DEPTH = 32;
// A libraryfolders.vdf is a few KiB.
constexpr qint64 MOST_VDF_BYTES = 1 << 20;

// Recursive descent over a borrowed view: the bytes must outlive the reader. `at_` only moves
// forward and is shared by the nested calls of pairs(), so a block's caller goes on right after
// the closing brace.
class KeyValuesReader {
public:
    explicit KeyValuesReader(QByteArrayView text) : text_(text) {}

    // The pairs up to the end of the text at the top, or up to the closing brace.
    bool pairs(std::vector<KeyValue>& out, int depth) {
        for (;;) {
            const Token key = next();
            // The text may end only at the top: inside a block a closing brace is still owed. The
            // test below is its mirror, refusing a brace that closes nothing.
            if (key.kind == Kind::End)
                return depth == 0;
            if (key.kind == Kind::Close)
                return depth > 0;
            if (key.kind != Kind::Text)
                return false;
            KeyValue pair;
            pair.key = key.text;
            const Token value = next();
            if (value.kind == Kind::Text) {
                pair.value = value.text;
            } else if (value.kind == Kind::Open && depth < MOST_DEPTH) {
                // A block may open at depths 0 to 31, so the deepest call runs at 32. One more
                // opening brace falls to the refusal below, which bounds the recursion whatever
                // the text holds.
                pair.block = true;
                if (!pairs(pair.children, depth + 1))
                    return false;
            } else {
                return false;
            }
            out.push_back(std::move(pair));
        }
    }

private:
    // Bad is a quoted text that never closes; pairs() accepts it neither as a key nor as a value.
    enum class Kind { Text, Open, Close, End, Bad };
    struct Token {
        Kind kind;
        QString text = {};
    };

    QByteArrayView text_;
    qsizetype at_ = 0;

    bool more() const { return at_ < text_.size(); }
    // Reads without a check: call it only after more() has said yes.
    char peek() const { return text_[at_]; }
    static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    void skip_blanks_and_comments() {
        while (more()) {
            if (blank(peek())) {
                ++at_;
            } else if (peek() == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '/') {
                while (more() && peek() != '\n')
                    ++at_;
            } else {
                return;
            }
        }
    }

    Token next() {
        for (;;) {
            skip_blanks_and_comments();
            if (!more())
                return {Kind::End};
            const char c = peek();
            if (c == '{' || c == '}') {
                ++at_;
                return {c == '{' ? Kind::Open : Kind::Close};
            }
            if (c == '"')
                return quoted();
            // A bare token ends at a blank, a quote or a brace, so `apps{` gives the text "apps"
            // and then Open. "//" starts a comment only between tokens: `a//b` is one text.
            const qsizetype start = at_;
            while (more() && !blank(peek()) && peek() != '"' && peek() != '{' && peek() != '}')
                ++at_;
            const QByteArrayView bare = text_.sliced(start, at_ - start);
            // A platform condition such as "[$WIN32]" applies to the pair before it.
            if (bare.startsWith('[') && bare.endsWith(']'))
                continue;
            return {Kind::Text, QString::fromUtf8(bare)};
        }
    }

    // Entered with `at_` on the opening quote and left with it just past the closing one. Line
    // breaks between the quotes are kept as part of the text.
    Token quoted() {
        QByteArray bytes;
        for (++at_; more(); ++at_) {
            char c = peek();
            if (c == '"') {
                ++at_;
                return {Kind::Text, QString::fromUtf8(bytes)};
            }
            // In a record `D:\\Games` becomes `D:\Games`, and `\"` gives a quote without ending
            // the text. An unknown pair such as `\S` keeps both characters.
            if (c == '\\' && at_ + 1 < text_.size()) {
                const char escaped = text_[++at_];
                switch (escaped) {
                case 'n':
                    c = '\n';
                    break;
                case 't':
                    c = '\t';
                    break;
                case '\\':
                case '"':
                    c = escaped;
                    break;
                default:
                    bytes += '\\';
                    c = escaped; // not an escape: kept as written
                }
            }
            bytes += c;
        }
        return {Kind::Bad};
    }
};

// ASCII digits alone count, which QChar::isDigit() would not ensure, and an empty key is not a
// number.
bool all_digits(const QString& text) {
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

QString native_clean(const QString& path) {
    return QDir::toNativeSeparators(QDir::cleanPath(path));
}

std::vector<SteamLibrary> libraries_in(const QString& vdf) {
    QFile file(vdf);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MOST_VDF_BYTES)
        return {};
    // The size was tested first, so this reads a bounded amount into memory.
    const auto document = parse_key_values(file.readAll());
    return document ? steam_libraries(*document) : std::vector<SteamLibrary>{};
}

} // namespace

// Empty text is well formed and gives an empty list, which is not the same as nullopt.
std::optional<std::vector<KeyValue>> parse_key_values(QByteArrayView text) {
    std::vector<KeyValue> pairs;
    if (!KeyValuesReader(text).pairs(pairs, 0))
        return std::nullopt;
    return pairs;
}

std::vector<SteamLibrary> steam_libraries(const std::vector<KeyValue>& document) {
    std::vector<SteamLibrary> found;
    for (const KeyValue& top : document) {
        if (!top.block || top.key.compare(u"libraryfolders", Qt::CaseInsensitive) != 0)
            continue;
        for (const KeyValue& entry : top.children) {
            QString path;
            // Stays empty unless the entry has a block of apps; find_game_library() ranks empty
            // like false, behind the libraries that list the game.
            std::optional<bool> lists_game;
            if (entry.block) {
                if (const KeyValue* named = entry.child(u"path"); named && !named->block)
                    path = named->value;
                if (const KeyValue* apps = entry.child(u"apps"); apps && apps->block)
                    lists_game = apps->child(QString::fromLatin1(SCUM_STEAM_APP_ID)) != nullptr;
            } else if (all_digits(entry.key)) {
                path = entry.value; // the older form: "1" "D:\\SteamLibrary"
            }
            if (!path.isEmpty())
                found.push_back({native_clean(path + QStringLiteral("/steamapps")), lists_game});
        }
    }
    return found;
}

QStringList steam_roots() {
    QStringList candidates;
#ifdef Q_OS_WIN
    const std::pair<const char*, const char*> keys[] = {
        {"HKEY_CURRENT_USER\\Software\\Valve\\Steam", "SteamPath"},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Valve\\Steam", "InstallPath"},
    };
    for (const auto& [key, name] : keys)
        candidates << QSettings(QLatin1String(key), QSettings::NativeFormat)
                          .value(QLatin1String(name))
                          .toString();
#else
    const QDir home = QDir::home();
    for (const char* place : {".steam/steam", ".local/share/Steam",
                              ".var/app/com.valvesoftware.Steam/.local/share/Steam"})
        candidates << home.filePath(QLatin1String(place));
#endif
    QStringList roots;
    QSet<QString> seen; // ~/.steam/steam is usually a link to the second
    for (const QString& candidate : candidates) {
        // Empty for a path that does not exist, and the same for two links to one folder, so this
        // one value serves both to drop and to deduplicate.
        const QString real = QFileInfo(candidate).canonicalFilePath();
        if (!real.isEmpty() && QFileInfo(real).isDir() && !seen.contains(real)) {
            seen.insert(real);
            // The path is returned as it was looked up, not resolved: only the comparison uses the
            // real one.
            roots << native_clean(candidate);
        }
    }
    return roots;
}

QString find_game_library(const QStringList& steam_roots) {
    // Two lists keep the order of search: libraries that claim the game are tested before the
    // others, whichever root they came from. A folder may appear twice, which costs only another
    // test.
    QStringList listing, others;
    for (const QString& root : steam_roots) {
        // Newer Steam keeps a copy under "config"; either may be the only one.
        for (const char* vdf : {"steamapps/libraryfolders.vdf", "config/libraryfolders.vdf"})
            for (const SteamLibrary& library :
                 libraries_in(QDir(root).filePath(QLatin1String(vdf))))
                (library.lists_game.value_or(false) ? listing : others) << library.steamapps;
        others << native_clean(root + QStringLiteral("/steamapps"));
    }
    // A list of apps can be stale: a library that holds the game counts in the end.
    for (const QString& library : listing + others)
        if (has_game_folder(library))
            return library;
    return {};
}

QString implied_library(const QString& folder) {
    if (folder.isEmpty())
        return {};
    if (has_game_folder(folder))
        return folder;
    // Forward slashes and no trailing one: fileName() below would be empty for a path that ends in
    // a slash.
    const QString path = QDir::cleanPath(QDir::fromNativeSeparators(folder));
    if (const QString inside = path + QStringLiteral("/steamapps"); has_game_folder(inside))
        return QDir::toNativeSeparators(inside);
    const auto named = [](const QString& at, const char* name) {
        return QFileInfo(at).fileName().compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
    };
    // The "common" folder itself was chosen, so the library is one level up.
    if (const QString parent = QFileInfo(path).path();
        named(path, "common") && has_game_folder(parent))
        return QDir::toNativeSeparators(parent);
    // Within the game: "…/common/SCUM" or below it.
    for (QString at = path;;) {
        // Climbs one folder at a time. From "/g/steamapps/common/SCUM/Content" the first step
        // finds no match, the second stands at "SCUM" below "common", and the library is
        // "/g/steamapps".
        const QString parent = QFileInfo(at).path();
        // The path of a root is the root itself, so the climb ends here instead of looping.
        if (parent == at)
            break;
        if (named(at, "SCUM") && named(parent, "common")) {
            const QString library = QFileInfo(parent).path();
            // The innermost match decides: if its library lacks the game, no folder further up is
            // tried.
            return has_game_folder(library) ? QDir::toNativeSeparators(library) : QString();
        }
        at = parent;
    }
    return {};
}

} // namespace game_library
