#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

// Parses a strictly UTF-8 JSON document. A leading byte-order mark is refused
// (the parser would skip it silently). On failure returns nullopt and, when
// given, sets *error to a description.
std::optional<nlohmann::ordered_json> parse_json_document(const QByteArray& bytes,
                                                          QString* error = nullptr);

// A string member as text; empty when it is missing or not a string.
template <class Json> QString string_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string()
               ? QString::fromStdString(it->template get<std::string>())
               : QString();
}

// An integer member; -1 when it is missing or not an integer (a number such as 2e36
// has no value as one).
template <class Json> qint64 integer_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->template get<qint64>() : -1;
}
