#!/usr/bin/env bash
# Makes the release packages of the desktop from its installed tree (`cmake --install`):
#
#   vellumark_VERSION_ARCH.deb                          the Debian package (installs under /usr)
#   vellumark-desktop-VERSION-linux-MACHINE.tar.xz      the relocatable per-user archive
#   vellumark-desktop-VERSION-linux-MACHINE.tar.xz.minisig   its signature (vellumark-sign)
#
# Usage: scripts/package-release.sh --secret-key FILE [--build-dir DIR] [--out DIR]
#
# The build must have been configured with the matching VM_UPDATE_PUBLIC_KEY (what
# `vellumark-sign keygen` printed), or the desktops it makes would refuse their own updates.
# Publish the archive to the team service with
#   vellumark-team-service publish-release --archive ARCHIVE --signature ARCHIVE.minisig --version VERSION --data-dir DIR
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$here/build"
out_dir="$here/build/release"
secret_key="${VELLUMARK_SIGNING_KEY:-}"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$(cd "$2" && pwd)"; shift 2 ;;
    --out) mkdir -p "$2"; out_dir="$(cd "$2" && pwd)"; shift 2 ;;
    --secret-key) secret_key="$2"; shift 2 ;;
    *) echo "usage: scripts/package-release.sh --secret-key FILE [--build-dir DIR] [--out DIR]" >&2; exit 2 ;;
  esac
done
[ -n "$secret_key" ] || { echo "package-release: --secret-key FILE is needed to sign the archive." >&2; exit 2; }
[ -r "$secret_key" ] || { echo "package-release: cannot read the secret key $secret_key." >&2; exit 1; }
[ -f "$build_dir/CMakeCache.txt" ] || { echo "package-release: $build_dir is not a configured build." >&2; exit 1; }

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt" | head -n 1; }
version="$(cache_value CMAKE_PROJECT_VERSION)"
[ -n "$version" ] || version="$(sed -n 's/^project(vellumark VERSION \([^ )]*\).*/\1/p' "$here/CMakeLists.txt")"
public_key="$(cache_value VM_UPDATE_PUBLIC_KEY)"
[ -n "$public_key" ] || { echo "package-release: the build has no VM_UPDATE_PUBLIC_KEY; its desktops could not verify updates." >&2; exit 1; }
machine="$(uname -m)"
deb_arch="$(dpkg --print-architecture)"

cmake --build "$build_dir" --target vellumark-desktop vellumark-cmd vellumark-sign >/dev/null
sign_tool="$build_dir/tools/vellumark-sign"
mkdir -p "$out_dir"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The per-user archive: one top folder holding the installed tree, the version and the
# script that installs it for the user.
name="vellumark-desktop-$version-linux-$machine"
tree="$work/$name"
cmake --install "$build_dir" --prefix "$tree" --strip >/dev/null
printf '%s\n' "$version" >"$tree/VERSION"
cp "$here/packaging/linux/install-per-user.sh" "$tree/install-per-user.sh"
archive="$out_dir/$name.tar.xz"
rm -f "$archive" "$archive.minisig"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@${SOURCE_DATE_EPOCH:-$(date +%s)}" \
  -C "$work" -cJf "$archive" "$name"
"$sign_tool" sign --secret-key "$secret_key" "$archive" >/dev/null

# The Debian package: the same build installed under /usr.
root="$work/deb"
DESTDIR="$root" cmake --install "$build_dir" --prefix /usr --strip >/dev/null
mkdir -p "$root/DEBIAN" "$work/shlibs/debian"
echo "Source: vellumark" >"$work/shlibs/debian/control"
binaries=()
while IFS= read -r -d '' f; do binaries+=("-e$f"); done < <(find "$root/usr" -type f \( -perm -u+x -o -name '*.so' \) -print0)
depends="$(cd "$work/shlibs" && dpkg-shlibdeps -O --ignore-missing-info "${binaries[@]}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
size_kb="$(du -sk "$root/usr" | cut -f1)"
cat >"$root/DEBIAN/control" <<CONTROL
Package: vellumark
Version: $version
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
deb="$out_dir/vellumark_${version}_${deb_arch}.deb"
dpkg-deb --root-owner-group --build "$root" "$deb" >/dev/null

echo "$archive"
echo "$archive.minisig"
echo "$deb"
