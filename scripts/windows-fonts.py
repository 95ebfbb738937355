#!/usr/bin/python3
"""Writes stand-ins for the faces a Chinese Windows 10 has, under the file and
family names Windows gives them, made from Debian's free fonts.

    python3 scripts/windows-fonts.py OUT_DIR

A Wine prefix that holds only these (and Wine's own faces) lets a program pick
its fonts as it would on Windows, whatever fonts the host has.
"""
import os
import sys

from fontTools.ttLib import TTCollection, TTFont

LIBERATION = "/usr/share/fonts/truetype/liberation2/"
NOTO_CJK = "/usr/share/fonts/opentype/noto/"
SYMBOLA = "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"
SIMPLIFIED_CHINESE = 0x804  # Windows language id of zh-CN names

# file name: (source, collection index or None, [(family, Chinese family or None)], bold)
STAND_INS = {
    "segoeui.ttf": (LIBERATION + "LiberationSans-Regular.ttf", None, [("Segoe UI", None)], False),
    "segoeuib.ttf": (LIBERATION + "LiberationSans-Bold.ttf", None, [("Segoe UI", None)], True),
    "arial.ttf": (LIBERATION + "LiberationSans-Regular.ttf", None, [("Arial", None)], False),
    "arialbd.ttf": (LIBERATION + "LiberationSans-Bold.ttf", None, [("Arial", None)], True),
    "msyh.ttc": (NOTO_CJK + "NotoSansCJK-Regular.ttc", "SC",
                 [("Microsoft YaHei", "微软雅黑"), ("Microsoft YaHei UI", None)], False),
    "msyhbd.ttc": (NOTO_CJK + "NotoSansCJK-Bold.ttc", "SC",
                   [("Microsoft YaHei", "微软雅黑"), ("Microsoft YaHei UI", None)], True),
    "simsun.ttc": (NOTO_CJK + "NotoSansCJK-Regular.ttc", "SC",
                   [("SimSun", "宋体"), ("NSimSun", "新宋体")], False),
    "seguiemj.ttf": (SYMBOLA, None, [("Segoe UI Emoji", None)], False),
    "seguisym.ttf": (SYMBOLA, None, [("Segoe UI Symbol", None)], False),
}


def load(source, which):
    if which is None:
        return TTFont(source, lazy=True)
    # The face of a collection whose family name ends with WHICH (e.g. "Noto Sans CJK SC").
    for index in range(len(TTCollection(source, lazy=True).fonts)):
        font = TTFont(source, fontNumber=index, lazy=True)
        if font["name"].getDebugName(1).endswith(" " + which):
            return font
    raise SystemExit(f"no face {which} in {source}")


def rename(font, family, chinese, bold):
    style = "Bold" if bold else "Regular"
    full = family if not bold else f"{family} Bold"
    postscript = full.replace(" ", "") if not bold else family.replace(" ", "") + "-Bold"
    # Only the name table changes; Windows' GDI takes the family from it, and every
    # other table is copied as it stands.
    table = font["name"]
    table.names = []  # no name of the source's left over, in any language
    for name_id, text in ((1, family), (2, style), (3, f"Tarrow stand-in: {full}"), (4, full),
                          (6, postscript)):
        table.setName(text, name_id, 3, 1, 0x409)  # Windows, Unicode, en-US
        table.setName(text, name_id, 1, 0, 0)  # Macintosh, Roman
    if chinese:
        table.setName(chinese, 1, 3, 1, SIMPLIFIED_CHINESE)
        table.setName(chinese if not bold else f"{chinese} Bold", 4, 3, 1, SIMPLIFIED_CHINESE)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for file_name, (source, which, families, bold) in STAND_INS.items():
        target = os.path.join(out, file_name)
        if os.path.exists(target):
            continue
        faces = []
        for family, chinese in families:
            font = load(source, which)
            rename(font, family, chinese, bold)
            faces.append(font)
        if len(faces) == 1:
            faces[0].save(target + ".part")
        else:
            collection = TTCollection()
            collection.fonts = faces
            collection.save(target + ".part", shareTables=True)
        os.replace(target + ".part", target)
        print(f"{file_name}: {', '.join(family for family, _ in families)}")


if __name__ == "__main__":
    main()
