#pragma once

#include <QString>
#include <string>
#include <vector>

// A version text as a sequence of whole numbers. Each element is kept as its
// ASCII digits without leading zeros ("0" for zero), so pieces of any length
// compare exactly: a longer digit string is the greater number.
using VersionKey = std::vector<std::string>;

// "未安装" and its two older spellings give the key 0.
VersionKey version_key(const QString& version);

// Element by element; a key that is a proper beginning of another is the smaller.
bool version_greater(const VersionKey& a, const VersionKey& b);
