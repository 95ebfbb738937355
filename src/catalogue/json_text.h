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
