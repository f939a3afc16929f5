#!/usr/bin/env bash
# Makes the release packages of the build with scripts/package-release.sh and checks
# them as a user, a package manager and the updater meet them: the signature verifies
# with the reference tool (minisign) against the key the build compiled in, the archive
# is one folder holding the stamped program, its version, the installer script and the
# desktop files; the Debian package installs under /usr with its dependencies named;
# install-per-user.sh lays out the versioned per-user installation. A key the build
# does not trust and a version that is not one are refused before anything is packaged.
#
#   check_release.sh BUILD_DIR APP_IDENTIFIER
# The signing key is BUILD_DIR/update-signing/secret.key (the development key the build
# made) unless VELLUMARK_SIGNING_KEY names the release key of a build given its own.
set -euo pipefail
build_dir="$1"
app_id="$2"
here="$(cd "$(dirname "$0")/../.." && pwd)"
secret="${VELLUMARK_SIGNING_KEY:-$build_dir/update-signing/secret.key}"
if [ ! -r "$secret" ]; then
  echo "cannot run: no signing key at $secret (a build given VM_UPDATE_PUBLIC_KEY keeps its secret key elsewhere: set VELLUMARK_SIGNING_KEY)"
  exit 1
fi
if [ -z "${VELLUMARK_SIGNING_KEY:-}" ] &&
  ! grep -qxF "VM_UPDATE_PUBLIC_KEY=$(cat "$build_dir/update-public-key.txt" 2>/dev/null)" "$build_dir/update-signing/keygen.txt" 2>/dev/null; then
  echo "cannot run: the build trusts the key it was given (VM_UPDATE_PUBLIC_KEY), not its development key; set VELLUMARK_SIGNING_KEY to the matching secret key"
  exit 1
fi
work="$(mktemp -d /tmp/vellumark-release.XXXXXX)"
trap 'rm -rf "$work"' EXIT

problems=0
problem() { echo "PROBLEM: $*"; problems=$((problems + 1)); }
package() { "$here/scripts/package-release.sh" --build-dir "$build_dir" "$@"; }

build_version="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build_dir/CMakeCache.txt")"
IFS=. read -r major minor patch <<<"$build_version"
version="$major.$minor.$((patch + 1))"
machine="$(uname -m)"
name="vellumark-desktop-$version-linux-$machine"
base64 -d <"$build_dir/update-public-key.txt" >"$work/public.key"

# Refusals, each before anything is packaged.
"$build_dir/tools/vellumark-sign" keygen --secret-key "$work/other.key" --public-key "$work/other.pub" >/dev/null
if package --secret-key "$work/other.key" --archive-only --out "$work/refused" >"$work/refused.log" 2>&1; then
  problem "a key the build does not trust was accepted"
elif ! grep -q "is not the key this build trusts" "$work/refused.log"; then
  problem "another key was refused with: $(cat "$work/refused.log")"
fi
if package --secret-key "$secret" --version 1.2 --archive-only --out "$work/refused" >"$work/refused.log" 2>&1; then
  problem "the version 1.2 was accepted"
fi
[ -z "$(ls -A "$work/refused" 2>/dev/null)" ] || problem "a refused run left packages: $(ls "$work/refused")"

# The release, stamped with the next version.
package --secret-key "$secret" --version "$version" --out "$work/out" >"$work/made.txt"
archive="$work/out/$name.tar.xz"
deb="$(grep '\.deb$' "$work/made.txt" || true)"
[ -f "$archive" ] || problem "no archive $archive (made: $(tr '\n' ' ' <"$work/made.txt"))"
[ -f "$archive.minisig" ] || problem "no signature beside the archive"
[ -n "$deb" ] && [ -f "$deb" ] || problem "no Debian package"
[ "$problems" -eq 0 ] || { echo "$problems problem(s) with the release"; exit 1; }

minisign -V -q -p "$work/public.key" -m "$archive" || problem "minisign does not verify the archive with the build's key"

# The archive: one top folder, nothing outside it.
outside="$(tar -tJf "$archive" | grep -v "^$name/" || true)"
[ -z "$outside" ] || problem "entries outside $name/: $outside"
mkdir "$work/unpacked"
tar -xJf "$archive" -C "$work/unpacked"
tree="$work/unpacked/$name"
for f in bin/vellumark-desktop bin/vellumark-cmd VERSION install-per-user.sh "share/applications/$app_id.desktop" \
  "share/metainfo/$app_id.metainfo.xml" "share/icons/hicolor/scalable/apps/$app_id.svg"; do
  [ -e "$tree/$f" ] || problem "$f is not in the archive"
done
[ "$(cat "$tree/VERSION" 2>/dev/null)" = "$version" ] || problem "VERSION reads $(cat "$tree/VERSION" 2>/dev/null)"
stamped() { objcopy -O binary --only-section=.vellumark_version "$1" "$work/stamp" && tr -d '\0' <"$work/stamp"; }
[ "$(stamped "$tree/bin/vellumark-desktop")" = "$version" ] || problem "the program is stamped $(stamped "$tree/bin/vellumark-desktop")"
grep -q "<release version=\"$version\"" "$tree/share/metainfo/$app_id.metainfo.xml" || problem "the metainfo names another release"
appstreamcli validate --no-net "$tree/share/metainfo/$app_id.metainfo.xml" >/dev/null || problem "appstreamcli refuses the stamped metainfo"
if grep -rl "$build_dir" "$tree/share" >/dev/null 2>&1; then problem "a data file names the build folder"; fi

# The Debian package.
[ "$(dpkg-deb -f "$deb" Package)" = vellumark ] || problem "package name $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || problem "package version $(dpkg-deb -f "$deb" Version)"
grep -q 'libwebkit2gtk-4.1-0' <<<"$(dpkg-deb -f "$deb" Depends)" || problem "Depends does not name WebKitGTK: $(dpkg-deb -f "$deb" Depends)"
contents="$(dpkg-deb -c "$deb")"
grep -q ' \./usr/bin/vellumark-desktop$' <<<"$contents" || problem "the package has no /usr/bin/vellumark-desktop"
mkdir "$work/deb"
dpkg-deb -x "$deb" "$work/deb"
grep -qx 'Exec=/usr/bin/vellumark-desktop %u' "$work/deb/usr/share/applications/$app_id.desktop" ||
  problem "the package's desktop entry: $(grep '^Exec=' "$work/deb/usr/share/applications/$app_id.desktop" 2>/dev/null)"
[ "$(stamped "$work/deb/usr/bin/vellumark-desktop")" = "$version" ] || problem "the packaged program is not stamped $version"

# Installed for one user: the versioned layout, the launcher and the desktop entry.
home="$work/home"
mkdir -p "$home"
install_for_user() { HOME="$home" XDG_DATA_HOME="$home/data" VELLUMARK_LAUNCHER_DIR="$home/bin" sh "$1/install-per-user.sh"; }
root="$home/data/vellumark/desktop"
install_for_user "$tree" >/dev/null
[ "$(readlink "$root/current")" = "versions/$version" ] || problem "current -> $(readlink "$root/current")"
[ -x "$root/current/bin/vellumark-desktop" ] || problem "the current version has no program"
[ "$(readlink -f "$home/bin/vellumark-desktop")" = "$(readlink -f "$root/versions/$version/bin/vellumark-desktop")" ] ||
  problem "the launcher leads to $(readlink -f "$home/bin/vellumark-desktop")"
entry="$home/data/applications/$app_id.desktop"
grep -qx "Exec=$home/bin/vellumark-desktop %u" "$entry" || problem "the user's desktop entry: $(grep '^Exec=' "$entry" 2>/dev/null)"
desktop-file-validate "$entry" || problem "desktop-file-validate refuses the user's desktop entry"
[ -e "$home/data/icons/hicolor/scalable/apps/$app_id.svg" ] || problem "the icons are not installed for the user"
grep -q "already the installed version" <<<"$(install_for_user "$tree")" || problem "installing the same version again did something"
# A later release (the same tree under another version) keeps this one as previous.
cp -R "$tree" "$work/later"
echo "$major.$minor.$((patch + 2))" >"$work/later/VERSION"
install_for_user "$work/later" >/dev/null
[ "$(readlink "$root/current")" = "versions/$major.$minor.$((patch + 2))" ] || problem "after a later release current -> $(readlink "$root/current")"
[ "$(readlink "$root/previous")" = "versions/$version" ] || problem "after a later release previous -> $(readlink "$root/previous")"

if [ "$problems" -gt 0 ]; then
  echo "$problems problem(s) with the release"
  exit 1
fi
echo "release $version: signed archive, Debian package and per-user installation are complete and valid"
