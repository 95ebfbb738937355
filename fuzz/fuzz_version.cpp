// Version texts: keys never fail, and "greater" is a strict order on the
// keys it sees (irreflexive, asymmetric, transitive).
#include "catalogue/version_key.h"

#include <QList>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A zero byte separates the texts, so "1.2", a zero byte and "1.3" give two keys from one
    // input.
    const QList<QByteArray> parts =
        QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).split('\0');
    std::vector<VersionKey> keys;
    // Three keys are enough to test transitivity, and they hold the triple loop below to 27
    // passes.
    for (qsizetype i = 0; i < std::min<qsizetype>(parts.size(), 3); ++i)
        keys.push_back(version_key(QString::fromUtf8(parts[i])));
    for (const VersionKey& key : keys) {
        if (version_greater(key, key))
            std::abort();
        // An element must be decimal digits without a leading zero: "0" and "10" pass, while ""
        // and "07" abort.
        for (const std::string& element : key)
            if (element.empty() || (element.size() > 1 && element[0] == '0') ||
                element.find_first_not_of("0123456789") != std::string::npos)
                std::abort();
    }
    for (const VersionKey& a : keys)
        for (const VersionKey& b : keys) {
            if (version_greater(a, b) && version_greater(b, a))
                std::abort();
            for (const VersionKey& c : keys)
                if (version_greater(a, b) && version_greater(b, c) && !version_greater(a, c))
                    std::abort();
        }
    return 0;
}
