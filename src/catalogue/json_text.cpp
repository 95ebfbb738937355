/*
 * Parses bytes into JSON that keeps its member order, turning the parser's exceptions into nullopt
 * and an optional message so that callers need no try block.
 */
#include "json_text.h"

std::optional<nlohmann::ordered_json> parse_json_document(const QByteArray& bytes, QString* error) {
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        if (error)
            *error = QStringLiteral("document starts with a UTF-8 byte-order mark");
        return std::nullopt;
    }
    try {
        return nlohmann::ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const nlohmann::json::exception& e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return std::nullopt;
    }
}
