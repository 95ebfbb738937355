// Released zips and programs given to `tarrow-publish brand`, and the zips a
// launcher updates itself from. An archive that reads must extract within bounds,
// rewriting an entry with its own content must give an archive that reads with the
// same entries and that content, and an entry name the launcher would unpack must
// stay inside its folder.
#include "common/brand_slots.h"
#include "common/release_zip.h"
#include "update/launcher_update.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray file(reinterpret_cast<const char*>(data), qsizetype(size));
    (void)brand::find_slots(file);
    const auto read = release_zip::read(file);
    const auto* archive = std::get_if<release_zip::Archive>(&read);
    if (!archive)
        return 0;
    (void)release_zip::program_entry(*archive);
    for (size_t i = 0; i < archive->entries.size(); ++i) {
        const QByteArray& name = archive->entries[i].name;
        if (launcher_update::entry_refusal(name).isEmpty() &&
            (name.startsWith('/') || name.contains('\\') || name.contains(':') ||
             ("/" + name + "/").contains("/../")))
            std::abort();
        const auto content = release_zip::extract(file, archive->entries[i], 1 << 20);
        const auto* bytes = std::get_if<QByteArray>(&content);
        if (!bytes)
            continue;
        const QByteArray rewritten = release_zip::replace(file, *archive, i, *bytes);
        const auto again = release_zip::read(rewritten);
        const auto* archive2 = std::get_if<release_zip::Archive>(&again);
        if (!archive2 || archive2->entries.size() != archive->entries.size())
            std::abort();
        const auto content2 = release_zip::extract(rewritten, archive2->entries[i], 1 << 20);
        if (!std::holds_alternative<QByteArray>(content2) ||
            std::get<QByteArray>(content2) != *bytes)
            std::abort();
    }
    return 0;
}
