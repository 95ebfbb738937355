#pragma once

#include <QFont>
#include <QWidget>

// Fonts of the theme: Arial where it exists, with fallbacks that can show
// Chinese text and colour emoji.
QFont theme_font(int point_size, bool bold);

// Gives a widget one of the theme's named styles (and that style's font).
void set_theme_style(QWidget* widget, const char* style);

template <class W> W* styled(W* widget, const char* style) {
    set_theme_style(widget, style);
    return widget;
}
