/*
 * Puts given values into named slots of a program's bytes, whether the program stands alone or
 * sits inside a zip. The disk work is done in brand_file, which hands the bytes to brand_release;
 * that unpacks a zip's program when there is one, and both routes end in brand_program. All edits
 * happen in memory and a failure travels back in the result's error, so the output is opened only
 * after every given value has been accepted.
 */
#include "brand.h"

#include "common/brand_slots.h"
#include "common/http.h"
#include "common/minisign.h"
#include "common/release_zip.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>

namespace {

// A released program is far smaller; this only keeps a hostile zip from filling memory.
constexpr qint64 max_program_size = 512 << 20;

// Empty text means the address is fine. StrictMode makes QUrl refuse malformed text that its
// default mode would quietly repair.
QString address_error(const QString& text) {
    if (!http::is_web_url(QUrl(text, QUrl::StrictMode)))
        return QStringLiteral("不是 http 或 https 地址 (not an http or https address): %1")
            .arg(text);
    return {};
}

} // namespace

BrandResult brand_program(QByteArray& original, const BrandValues& values) {
    QByteArray program = original; // written back only when every value fits
    auto found = brand::find_slots(program);
    if (const QString* error = std::get_if<QString>(&found))
        return {*error, {}};
    auto& slots_by_name = std::get<0>(found);
    // One row per slot, used both to write and to report. The value is held by reference, so the
    // table must not outlive `values`.
    struct Field {
        const char* slot;
        const std::optional<QString>& value;
        bool address;
    };
    const Field fields[] = {{brand::CATALOGUE_URL, values.catalogue_url, true},
                            {brand::BUILTIN_MOD_URL, values.builtin_mod_url, true},
                            {brand::CREDIT, values.credit, false},
                            {brand::CATALOGUE_KEY, values.catalogue_key, false}};
    // An empty key passes this check and can be written like other text; only a non-empty one must
    // parse.
    if (values.catalogue_key && !values.catalogue_key->isEmpty() &&
        !minisign::read_public_key(values.catalogue_key->toLatin1()))
        return {QStringLiteral("不是 minisign 公钥 (not a minisign public key)"), {}};
    for (const Field& field : fields) {
        // An absent value leaves its slot alone, while a present but empty one goes on to be
        // written.
        if (!field.value)
            continue;
        if (field.address)
            if (const QString error = address_error(*field.value); !error.isEmpty())
                return {error, {}};
        if (!field.address && field.value->contains(u'\n'))
            return {QStringLiteral("%1 不能含有换行 (must be one line)").arg(field.slot), {}};
        brand::Found& slot = slots_by_name.at(field.slot);
        if (const QString error = brand::write_slot(program, slot, field.value->toUtf8());
            !error.isEmpty())
            return {QStringLiteral("%1: %2").arg(QLatin1String(field.slot), error), {}};
        // The slots were read before the write, so the new value is recorded here or the report
        // below would show the old one.
        slot.value = field.value->toUtf8();
    }
    original = std::move(program);
    BrandResult result;
    // Untouched slots are listed too, with the value they already had.
    for (const Field& field : fields)
        result.lines << QStringLiteral("%1: %2").arg(
            QLatin1String(field.slot), QString::fromUtf8(slots_by_name.at(field.slot).value));
    return result;
}

BrandResult brand_release(QByteArray& file, const BrandValues& values) {
    // These four bytes open a zip's first entry. Anything else is treated as a bare program.
    if (!file.startsWith("PK\x03\x04"))
        return brand_program(file, values);
    auto read = release_zip::read(file);
    if (const QString* error = std::get_if<QString>(&read))
        return {*error, {}};
    const release_zip::Archive& archive = std::get<release_zip::Archive>(read);
    const auto entry = release_zip::program_entry(archive);
    if (const QString* error = std::get_if<QString>(&entry))
        return {*error, {}};
    const size_t program_index = std::get<size_t>(entry);
    auto content = release_zip::extract(file, archive.entries[program_index], max_program_size);
    if (const QString* error = std::get_if<QString>(&content))
        return {*error, {}};
    QByteArray& program = std::get<QByteArray>(content);
    BrandResult result = brand_program(program, values);
    // The zip is rebuilt only on success, so a refused value leaves the caller's bytes as they
    // were.
    if (result.error.isEmpty())
        file = release_zip::replace(file, archive, program_index, program);
    return result;
}

BrandResult brand_file(const QString& input, const QString& output, const BrandValues& values) {
    const QFileInfo in(input), out(output);
    // Canonical paths resolve links and relative parts, so two spellings of one file are caught.
    // They are empty for a missing file, hence both existence checks first.
    if (out.exists() && in.exists() && in.canonicalFilePath() == out.canonicalFilePath())
        return {
            QStringLiteral("输出会覆盖输入 (the output would overwrite the input): %1").arg(output),
            {}};
    QFile file(input);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("无法读取 %1: %2").arg(input, file.errorString()), {}};
    // Checked before readAll, so an oversized input is never loaded.
    if (file.size() > max_program_size)
        return {QStringLiteral("不是 Tarrow 启动器或其 zip (not a Tarrow program or zip): %1")
                    .arg(input),
                {}};
    QByteArray bytes = file.readAll();
    BrandResult result = brand_release(bytes, values);
    if (!result.error.isEmpty())
        return result;
    // QSaveFile writes to a temporary file and puts it in place at commit, so a failed write
    // leaves an earlier output intact.
    QSaveFile save(output);
    if (!save.open(QIODevice::WriteOnly) || save.write(bytes) != bytes.size() || !save.commit())
        return {QStringLiteral("无法写入 %1: %2").arg(output, save.errorString()), {}};
    // A branded Linux program stays runnable.
    QFile::setPermissions(output, file.permissions());
    return result;
}
