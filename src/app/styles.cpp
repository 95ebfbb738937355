#include "styles.h"
#include "tarrow.h"

#include <QApplication>
#include <QFontInfo>
#include <QStyleFactory>
#include <QToolTip>

namespace {

constexpr char style_property[] = "themeStyle";

// The theme, on top of the flat Fusion style. Selectors name the styles by the
// property that set_theme_style() sets.
constexpr char style_sheet[] = R"(
QFrame[themeStyle="Custom.TFrame"] { background: #2b2b2b; border: none; }
QLabel[themeStyle="Title.TLabel"] { background: #2b2b2b; color: white; }
QLabel[themeStyle="Custom.TLabel"] { background: #2b2b2b; color: white; }
QLineEdit[themeStyle="Custom.TEntry"] {
    background: #3c3c3c; color: white; border: 1px solid #5a5a5a; padding: 3px;
    selection-background-color: #03A9F4;
}
QGroupBox[themeStyle="Custom.TLabelframe"] {
    background: #2b2b2b; color: white; border: 1px solid #5a5a5a; border-radius: 2px;
    margin-top: 10px;
}
QGroupBox[themeStyle="Custom.TLabelframe"]::title {
    background: #2b2b2b; color: white; subcontrol-origin: margin; left: 8px; padding: 0 4px;
}
QTreeView {
    background: #3c3c3c; color: white; border: 1px solid #5a5a5a; outline: none;
}
QTreeView::item { height: 25px; background: #3c3c3c; color: white; }
QTreeView::item:selected { background: #03A9F4; color: white; }
QHeaderView { background: #3c3c3c; }
QHeaderView::section {
    background: #4CAF50; color: white; border: none; border-right: 1px solid #3c3c3c;
    padding: 4px;
}
QPushButton[themeStyle="Download.TButton"],
QPushButton[themeStyle="Launch.TButton"],
QPushButton[themeStyle="Delete.TButton"] { color: white; border: 0; padding: 8px 10px; }
QPushButton[themeStyle="Download.TButton"] { background: #4CAF50; }
QPushButton[themeStyle="Download.TButton"]:hover { background: #388E3C; }
QPushButton[themeStyle="Download.TButton"]:disabled { background: #616161; color: #bdbdbd; }
QPushButton[themeStyle="Launch.TButton"] { background: #03A9F4; }
QPushButton[themeStyle="Launch.TButton"]:hover { background: #0288D1; }
QPushButton[themeStyle="Delete.TButton"] { background: #F44336; }
QPushButton[themeStyle="Delete.TButton"]:hover { background: #D32F2F; }
/* These two styles leave the disabled text to the base theme's grey. */
QPushButton[themeStyle="Launch.TButton"]:disabled,
QPushButton[themeStyle="Delete.TButton"]:disabled { background: #616161; color: #999999; }
QProgressBar {
    background: #3c3c3c; color: white; border: 1px solid #5a5a5a; text-align: center;
    min-height: 18px;
}
QProgressBar::chunk { background: #4CAF50; }
QScrollBar:vertical { background: #2b2b2b; width: 14px; }
QScrollBar::handle:vertical { background: #616161; min-height: 24px; }
QMessageBox { background: #2b2b2b; }
QMessageBox QLabel { color: white; }
QMessageBox QPushButton {
    background: #3c3c3c; color: white; border: 1px solid #5a5a5a; padding: 4px 16px;
    min-width: 64px;
}
QMessageBox QPushButton:hover { background: #4a4a4a; }
QMessageBox QPushButton:focus { border-color: #03A9F4; }
QMessageBox QTextEdit { background: #3c3c3c; color: white; border: 1px solid #5a5a5a; }
QMenu { background: #3c3c3c; color: white; border: 1px solid #5a5a5a; padding: 2px; }
QMenu::item { padding: 4px 20px 4px 20px; }
QMenu::item:selected { background: #03A9F4; }
QMenu::item:disabled { color: #999999; }
QMenu::separator { height: 1px; background: #5a5a5a; margin: 2px 6px; }
QDialog { background: #2b2b2b; }
QDialog QLabel { color: white; }
QDialog QLineEdit, QDialog QDoubleSpinBox {
    background: #3c3c3c; color: white; border: 1px solid #5a5a5a; padding: 3px;
}
QDialog QPushButton {
    background: #3c3c3c; color: white; border: 1px solid #5a5a5a; padding: 4px 16px;
    min-width: 64px;
}
QDialog QPushButton:hover { background: #4a4a4a; }
)";

// Chinese and emoji after the Latin face, named rather than left to the system's
// fallback: on Linux that picks Noto Sans CJK JP (Japanese glyph forms) for Han
// text and may pick DejaVu Sans for emoji.
void add_fallbacks(QStringList& families) {
#ifdef Q_OS_WIN
    families << QStringLiteral("Microsoft YaHei") << QStringLiteral("Segoe UI Emoji");
#else
    families << QStringLiteral("Noto Sans CJK SC") << QStringLiteral("Noto Color Emoji");
#endif
}

} // namespace

QFont theme_font(int point_size, bool bold) {
    QStringList families{QStringLiteral("Arial"), QStringLiteral("Liberation Sans")};
    add_fallbacks(families);
    QFont font;
    font.setFamilies(families);
    font.setPointSize(point_size);
    font.setBold(bold);
    return font;
}

void set_theme_style(QWidget* widget, const char* style) {
    widget->setProperty(style_property, QByteArray(style));
    const QByteArray name(style);
    if (name == "Title.TLabel")
        widget->setFont(theme_font(18, true));
    else if (name.endsWith(".TButton"))
        widget->setFont(theme_font(10, true));
}

void Tarrow::setup_styles() {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette = root->palette();
    palette.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    root->setPalette(palette);
    root->setAutoFillBackground(true);

    // On the application font, so that every widget and dialog has them: a style
    // sheet drops the families of a parent's font. The first family is the one
    // matched, since an alias such as "Sans Serif" is no family of its own and the
    // first real one of the list would win over it.
    QFont font = QApplication::font();
    QStringList families{QFontInfo(font).family()};
    add_fallbacks(families);
    font.setFamilies(families);
    QApplication::setFont(font);
    root->setStyleSheet(QString::fromLatin1(style_sheet));
    // Tooltips are windows of their own, outside the sheet: the palette darkens them.
    QPalette tips = QToolTip::palette();
    tips.setColor(QPalette::ToolTipBase, QColor(0x3c, 0x3c, 0x3c));
    tips.setColor(QPalette::ToolTipText, Qt::white);
    QToolTip::setPalette(tips);
}
