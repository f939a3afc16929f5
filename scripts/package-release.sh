#!/usr/bin/env bash
# Makes the release packages of the desktop from its installed tree (`cmake --install`):
#
#   vellumark_VERSION_ARCH.deb                          the Debian package (installs under /usr)
#   vellumark-desktop-VERSION-linux-MACHINE.tar.xz      the relocatable per-user archive
#   vellumark-desktop-VERSION-linux-MACHINE.tar.xz.minisig   its signature (vellumark-sign)
#
# Usage: scripts/package-release.sh --secret-key FILE [--build-dir DIR] [--out DIR]
#                                   [--version VERSION] [--archive-only]
#
# The secret key must be the one whose public key the build compiled in (its
# VM_UPDATE_PUBLIC_KEY, what `vellumark-sign keygen` printed; a build given none made a
# development key pair in BUILD_DIR/update-signing/), or the desktops it makes would
# refuse their own updates; the script checks that before packaging anything.
# --version stamps another release version into the built program (default: the
# build's own), so a release is made from the very program that was built and tested.
# --archive-only leaves the Debian package out.
# Publish the archive to the team service with
#   vellumark-team-service publish-release --archive ARCHIVE --signature ARCHIVE.minisig --version VERSION --data-dir DIR
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$here/build"
out_dir="$here/build/release"
secret_key="${VELLUMARK_SIGNING_KEY:-}"
version=""
make_deb=1
usage="usage: scripts/package-release.sh --secret-key FILE [--build-dir DIR] [--out DIR] [--version VERSION] [--archive-only]"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$(cd "$2" && pwd)"; shift 2 ;;
    --out) mkdir -p "$2"; out_dir="$(cd "$2" && pwd)"; shift 2 ;;
    --secret-key) secret_key="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --archive-only) make_deb=0; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
fail() { echo "package-release: $*" >&2; exit 1; }
[ -n "$secret_key" ] || { echo "package-release: --secret-key FILE is needed to sign the archive." >&2; exit 2; }
[ -r "$secret_key" ] || fail "cannot read the secret key $secret_key."
[ -f "$build_dir/CMakeCache.txt" ] || fail "$build_dir is not a configured build."

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt" | head -n 1; }
build_version="$(cache_value CMAKE_PROJECT_VERSION)"
[ -n "$build_version" ] || build_version="$(sed -n 's/^project(vellumark VERSION \([^ )]*\).*/\1/p' "$here/CMakeLists.txt")"
version="${version:-$build_version}"
# A release version: MAJOR.MINOR.PATCH with an optional pre-release and build part. It
# names folders and the package, so nothing else gets through.
[[ "$version" =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$ ]] ||
  fail "\"$version\" is not a release version such as 0.3.200."
machine="$(uname -m)"
deb_arch="$(dpkg --print-architecture)"

# What the installation holds (the programs, the web-process extension, the icons) and the signing tool.
cmake --build "$build_dir" --target vellumark-desktop vellumark-cmd vellumark-page-bytes vellumark_icons vellumark-sign >/dev/null
# The key compiled into the desktop: the build's VM_UPDATE_PUBLIC_KEY, or the development
# key vellumark-sign made for a build given none (tools/update_public_key.cmake).
public_key="$(cat "$build_dir/update-public-key.txt" 2>/dev/null || true)"
[ -n "$public_key" ] || fail "the build names no update public key ($build_dir/update-public-key.txt)."
sign_tool="$build_dir/tools/vellumark-sign"
mkdir -p "$out_dir"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The key pair must match before anything is packaged: the build's setting is the
# Base64 text of the public-key file.
printf '%s' "$public_key" | base64 -d >"$work/build-public.key" 2>/dev/null || fail "the build's update public key is not Base64 text."
printf 'vellumark key check\n' >"$work/key-check"
"$sign_tool" sign --secret-key "$secret_key" "$work/key-check" >/dev/null
"$sign_tool" verify --public-key "$work/build-public.key" "$work/key-check" >/dev/null 2>&1 ||
  fail "$secret_key is not the key this build trusts (update-public-key.txt); desktops from it would refuse this release."

# Writes the release version into an installed program's version section (a fixed,
# NUL-padded field; see host/app/build_version.cpp) and reads it back.
stamp_version() {
  local program="$1"
  [ "$version" = "$build_version" ] && return 0
  local size_hex
  size_hex="$(objdump -h "$program" | awk '$2 == ".vellumark_version" { print $3 }')"
  [ -n "$size_hex" ] || fail "$program has no version section to stamp."
  local size=$((16#$size_hex))
  [ "${#version}" -lt "$size" ] || fail "the version $version is longer than the program's version field."
  printf '%s' "$version" >"$work/stamp"
  truncate -s "$size" "$work/stamp"
  objcopy --update-section .vellumark_version="$work/stamp" "$program"
  objcopy -O binary --only-section=.vellumark_version "$program" "$work/stamp-read"
  cmp -s "$work/stamp" "$work/stamp-read" || fail "the version could not be stamped into $program."
}
# The metainfo names the release it describes.
stamp_metainfo() {
  local file
  for file in "$1"/share/metainfo/*.metainfo.xml; do
    [ -e "$file" ] && sed -i "s|<release version=\"[^\"]*\"|<release version=\"$version\"|" "$file"
  done
  return 0
}

# The per-user archive: one top folder holding the installed tree, the version and the
# script that installs it for the user.
name="vellumark-desktop-$version-linux-$machine"
tree="$work/$name"
cmake --install "$build_dir" --prefix "$tree" --strip >/dev/null
stamp_version "$tree/bin/vellumark-desktop"
stamp_metainfo "$tree"
printf '%s\n' "$version" >"$tree/VERSION"
cp "$here/packaging/linux/install-per-user.sh" "$tree/install-per-user.sh"
archive="$out_dir/$name.tar.xz"
rm -f "$archive" "$archive.minisig"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@${SOURCE_DATE_EPOCH:-$(date +%s)}" \
  -C "$work" -cJf "$archive" "$name"
"$sign_tool" sign --secret-key "$secret_key" "$archive" >/dev/null
"$sign_tool" verify --public-key "$work/build-public.key" "$archive" >/dev/null
echo "$archive"
echo "$archive.minisig"
[ "$make_deb" = 1 ] || exit 0

# The Debian package: the same build installed under /usr.
root="$work/deb"
DESTDIR="$root" cmake --install "$build_dir" --prefix /usr --strip >/dev/null
stamp_version "$root/usr/bin/vellumark-desktop"
stamp_metainfo "$root/usr"
mkdir -p "$root/DEBIAN" "$work/shlibs/debian"
echo "Source: vellumark" >"$work/shlibs/debian/control"
binaries=()
while IFS= read -r -d '' f; do binaries+=("-e$f"); done < <(find "$root/usr" -type f \( -perm -u+x -o -name '*.so' \) -print0)
depends="$(cd "$work/shlibs" && dpkg-shlibdeps -O --ignore-missing-info "${binaries[@]}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
size_kb="$(du -sk "$root/usr" | cut -f1)"
# Debian orders a pre-release before its release when it is written after "~".
deb_version="${version/-/\~}"
cat >"$root/DEBIAN/control" <<CONTROL
Package: vellumark
Version: $deb_version
Architecture: $deb_arch
Maintainer: ${VELLUMARK_MAINTAINER:-Vellumark release <release@vellumark.invalid>}
Installed-Size: $size_kb
Depends: $depends
Section: editors
Priority: optional
Description: Vellumark desktop app
 A local-first desktop notebook for theatre rehearsal notes: typed and spoken
 notes, department tags, shared with the production team.
CONTROL
deb="$out_dir/vellumark_${deb_version}_${deb_arch}.deb"
dpkg-deb --root-owner-group --build "$root" "$deb" >/dev/null
echo "$deb"
