#pragma once

// Catalogues for tests, built entry by entry rather than as JSON by hand.

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

// A package's SHA-256 as a catalogue writes it: lower-case hex.
inline QByteArray sha256(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// One entry of "mods"; what is left empty is left out.
struct CatalogueMod {
    QString id, name, version;
    QString url = {};
    std::optional<qint64> size = {};
    QByteArray sha256 = {};
    QString chunks = {};
    std::vector<QString> mirrors = {};
    // The fine index's address and the length of its head.
    std::optional<std::pair<QString, qint64>> fine_chunks = {};

    // The size and SHA-256 of `bytes`.
    CatalogueMod& checked(const QByteArray& bytes) {
        size = bytes.size();
        sha256 = ::sha256(bytes);
        return *this;
    }
    nlohmann::ordered_json json() const {
        nlohmann::ordered_json entry = {{"id", id.toStdString()},
                                        {"name", name.toStdString()},
                                        {"version", version.toStdString()}};
        if (!url.isEmpty())
            entry["url"] = url.toStdString();
        if (size)
            entry["size"] = *size;
        if (!sha256.isEmpty())
            entry["sha256"] = sha256.toStdString();
        if (!chunks.isEmpty())
            entry["chunks"] = chunks.toStdString();
        for (const QString& mirror : mirrors)
            entry["mirrors"].push_back(mirror.toStdString());
        if (fine_chunks)
            entry["fine_chunks"] = {{"url", fine_chunks->first.toStdString()},
                                    {"head", fine_chunks->second}};
        return entry;
    }
};

// {"mods":[...]}, with `more` members after it.
inline std::string
catalogue_json(const std::vector<CatalogueMod>& mods,
               const nlohmann::ordered_json& more = nlohmann::ordered_json::object()) {
    nlohmann::ordered_json document = {{"mods", nlohmann::ordered_json::array()}};
    for (const CatalogueMod& mod : mods)
        document["mods"].push_back(mod.json());
    for (const auto& [key, value] : more.items())
        document[key] = value;
    return document.dump();
}
