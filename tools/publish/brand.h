#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

// The values a server owner gives a released launcher; what is not given stays.
struct BrandValues {
    std::optional<QString> catalogue_url;
    std::optional<QString> builtin_mod_url;
    std::optional<QString> credit;
    std::optional<QString> catalogue_key; // the public key's base64 line
};

struct BrandResult {
    QString error;     // set on failure; nothing was written then
    QStringList lines; // what the program's slots now hold, one "name: value" a line
};

// Rewrites the slots of a Tarrow program in place; everything else stays.
BrandResult brand_program(QByteArray& program, const BrandValues& values);

// A released zip (its tarrow.exe or tarrow is branded, every other entry copied
// byte for byte), or a bare program.
BrandResult brand_release(QByteArray& file, const BrandValues& values);

// The whole command: reads `input`, writes the branded copy to `output`, which
// must not be the input.
BrandResult brand_file(const QString& input, const QString& output, const BrandValues& values);
