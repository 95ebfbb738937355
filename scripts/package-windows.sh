#!/usr/bin/env bash
# Makes BUILD_DIR/tarrow-VERSION-win64.zip from a Windows build: tarrow.exe with
# the Qt and MinGW runtime DLLs it loads and the plugins it needs. Unpack, run.
# Beside it tarrow-publish-VERSION-win64.zip: tarrow-publish.exe and its DLLs.
#   bash scripts/package-windows.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-windows}")
exe=$build/src/tarrow.exe
[ -f "$exe" ] || { echo "no $exe: run scripts/build-windows.sh first" >&2; exit 1; }
qt=$(sed -n 's/^TARROW_QT_WIN:[A-Z]*=//p' "$build/CMakeCache.txt")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
runtime_dirs=("$qt/bin" /usr/lib/gcc/x86_64-w64-mingw32/12-posix /usr/x86_64-w64-mingw32/lib)

stage=$build/package
rm -rf "$stage"
mkdir -p "$stage/platforms" "$stage/tls" "$stage/translations"
cp "$exe" "$stage/"
cp "$build/src/translations/qtbase_zh_CN.qm" "$stage/translations/" # Qt's buttons in Chinese
cp "$qt/plugins/platforms/qwindows.dll" "$stage/platforms/"
cp "$qt/plugins/tls/qschannelbackend.dll" "$stage/tls/" # https catalogues

# Every DLL that the given files load, found among ours, copied into the stage; the
# rest are Windows'.
add_dlls() { # stage, files...
  local stage=$1 file dll dir
  shift
  local queue=("$@")
  while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    for dll in $(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^\s*DLL Name: //p'); do
      [ -f "$stage/$dll" ] && continue
      for dir in "${runtime_dirs[@]}"; do
        if [ -f "$dir/$dll" ]; then
          cp "$dir/$dll" "$stage/"
          queue+=("$stage/$dll")
          break
        fi
      done
    done
  done
}
add_dlls "$stage" "$stage/tarrow.exe" "$stage/platforms/qwindows.dll" "$stage/tls/qschannelbackend.dll"
# The players' guide, in UTF-8 with a byte-order mark and CRLF, so that Notepad shows it.
{ printf '\xEF\xBB\xBF'; sed 's/$/\r/' docs/players-zh.txt; } >"$stage/使用说明.txt"
find "$stage" -name '*.exe' -o -name '*.dll' | xargs x86_64-w64-mingw32-strip --strip-unneeded
rm -f "$build/tarrow-$version-win64.zip"
python3 scripts/zip-folder.py "$stage" "$build/tarrow-$version-win64.zip"
echo "$build/tarrow-$version-win64.zip"

# The publisher for server owners on Windows: build, serve, keygen, brand. A build
# of the launcher alone (TARROW_BUILD_TOOLS=OFF) has none.
[ -f "$build/tools/publish/tarrow-publish.exe" ] || exit 0
publish_stage=$build/package-publish
rm -rf "$publish_stage"
mkdir -p "$publish_stage"
cp "$build/tools/publish/tarrow-publish.exe" "$publish_stage/"
add_dlls "$publish_stage" "$publish_stage/tarrow-publish.exe"
# How to use it, in UTF-8 with a byte-order mark and CRLF, so that Notepad shows it.
{ printf '\xEF\xBB\xBF'; sed 's/$/\r/' tools/publish/usage-zh.txt; } >"$publish_stage/使用说明.txt"
find "$publish_stage" -name '*.exe' -o -name '*.dll' | xargs x86_64-w64-mingw32-strip --strip-unneeded
rm -f "$build/tarrow-publish-$version-win64.zip"
python3 scripts/zip-folder.py "$publish_stage" "$build/tarrow-publish-$version-win64.zip"
echo "$build/tarrow-publish-$version-win64.zip"
