#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a Linux desktop reads
# from it: the programs, the web-process extension, the desktop entry with its link
# schemes, the icons and the metainfo, each passing the freedesktop validators.
#
#   check_install.sh BUILD_DIR APP_IDENTIFIER
set -euo pipefail
build_dir="$1"
app_id="$2"
prefix="$(mktemp -d /tmp/vellumark-install.XXXXXX)"
trap 'rm -rf "$prefix"' EXIT

problems=0
problem() { echo "PROBLEM: $*"; problems=$((problems + 1)); }
need() { [ -e "$prefix/$1" ] || problem "$1 is not installed"; }

cmake --install "$build_dir" --prefix "$prefix" >/dev/null

need bin/vellumark-desktop
need bin/vellumark-cmd
extension="$(find "$prefix/lib"* -name libvellumark-page-bytes.so 2>/dev/null | head -n 1)"
[ -n "$extension" ] || problem "the web-process extension is not installed"
case "$extension" in */vellumark/webkit-extensions/libvellumark-page-bytes.so | "") ;; *) problem "extension in $extension" ;; esac

entry="share/applications/$app_id.desktop"
need "$entry"
if [ -e "$prefix/$entry" ]; then
  desktop-file-validate "$prefix/$entry" || problem "desktop-file-validate refused $entry"
  grep -qx "Exec=$prefix/bin/vellumark-desktop %u" "$prefix/$entry" || problem "Exec line: $(grep '^Exec=' "$prefix/$entry")"
  grep -qx 'MimeType=x-scheme-handler/vellumark;x-scheme-handler/tallowbook;' "$prefix/$entry" ||
    problem "MimeType line: $(grep '^MimeType=' "$prefix/$entry")"
  grep -qx "Icon=$app_id" "$prefix/$entry" || problem "Icon line: $(grep '^Icon=' "$prefix/$entry")"
fi

metainfo="share/metainfo/$app_id.metainfo.xml"
need "$metainfo"
if [ -e "$prefix/$metainfo" ]; then
  appstreamcli validate --no-net --explain "$prefix/$metainfo" || problem "appstreamcli refused $metainfo"
fi

need "share/icons/hicolor/scalable/apps/$app_id.svg"
for size in 16 24 32 48 64 128 256 512; do
  icon="share/icons/hicolor/${size}x${size}/apps/$app_id.png"
  need "$icon"
  if [ -e "$prefix/$icon" ]; then
    # PNG width and height are the big-endian words at bytes 16 and 20.
    read -r w h < <(od -An -tu1 -j16 -N8 "$prefix/$icon" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
    [ "$w" = "$size" ] && [ "$h" = "$size" ] || problem "$icon is ${w}x${h}"
  fi
done

# The installed tree must not point back into the build tree.
if grep -rl "$build_dir" "$prefix/share" >/dev/null 2>&1; then problem "a data file names the build folder"; fi

if [ "$problems" -gt 0 ]; then
  echo "$problems problem(s) with the installation"
  exit 1
fi
echo "installation under a temporary prefix is complete and valid"
