# Sourced by the Windows test scripts. Wine shows every face of the host to
# Windows programs (through fontconfig); a player's Windows has none of them.
# windows_fonts_only hides the host's faces from Wine; windows_prefix makes a
# prefix whose fonts folder holds what Windows has: the stand-ins written by
# windows-fonts.py under Windows' names, and Wine's own Tahoma, Marlett, Symbol.
#   source scripts/wine-prefix.sh
#   chinese_locale                      (zh_CN.UTF-8 exists)
#   windows_fonts_only BUILD_DIR        (exports FONTCONFIG_FILE)
#   windows_prefix PREFIX BUILD_DIR     (exports WINEPREFIX, makes it when new,
#                                        starts its services)

# Wine takes the code page from the locale's name, but its file names from the C
# library's locale: both need zh_CN.UTF-8 to exist.
chinese_locale() {
  locale -a | grep -qix 'zh_CN.utf8' && return
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo 'zh_CN.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
  $sudo locale-gen >/dev/null
}

windows_fonts_only() {
  local build=$1
  mkdir -p "$build/fontconfig-cache"
  cat >"$build/no-host-fonts.conf" <<EOF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig><cachedir>$build/fontconfig-cache</cachedir></fontconfig>
EOF
  export FONTCONFIG_FILE=$build/no-host-fonts.conf
}

windows_prefix() {
  local prefix=$1 build=$2
  export WINEPREFIX=$prefix
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/windows-fonts.py" "$build/windows-fonts" >/dev/null
  # The prefix's services start here, not inside a test whose output they would hold.
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 </dev/null
  [ -f "$prefix/.tarrow-fonts" ] && return
  cp "$build"/windows-fonts/* /usr/share/wine/fonts/*.ttf "$prefix/drive_c/windows/Fonts/"
  # A crash prints its backtrace to the program's output instead of waiting on a dialog.
  /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD \
    /d 0 /f >/dev/null 2>&1 </dev/null
  touch "$prefix/.tarrow-fonts"
}
