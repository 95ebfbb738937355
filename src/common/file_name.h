#pragma once

#include <QString>

// Why `name` is not one plain file name that every system can hold, empty when it
// is: empty, "." or "..", a path separator or another character Windows forbids,
// a control character, or a reserved device name. The launcher places packages
// under such names only, and the publisher publishes no other.
QString file_name_refusal(const QString& name);
