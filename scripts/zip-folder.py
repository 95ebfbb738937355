#!/usr/bin/env python3
# Zips a folder's contents, as Windows' own unzip and 7-Zip read them on a Chinese
# system: every name is stored in UTF-8 with the zip's UTF-8 flag (bit 11), so that
# 使用说明.txt does not turn into 浣跨敤璇存槑.txt under code page 936.
#   python3 scripts/zip-folder.py FOLDER OUT.zip
import os
import sys
import zipfile

folder, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            archive.write(path, os.path.relpath(path, folder))
