#pragma once

#include <QString>

// White space as the catalogue and settings formats understand it: the Unicode
// spaces plus the information separators U+001C..U+001F, which QChar::isSpace lacks.
bool is_blank(char32_t c);

// The text without blanks at either end.
QString strip_blanks(const QString& text);
