#!/bin/sh
# Installs this unpacked Vellumark release for the current user only, without
# administrator rights, in the layout the desktop updates itself in:
#
#   ${XDG_DATA_HOME:-~/.local/share}/vellumark/desktop/versions/VERSION/   this release
#   .../desktop/current -> versions/VERSION                               the version that runs
#   ~/.local/bin/vellumark-desktop -> .../desktop/current/bin/vellumark-desktop   the launcher
#
# plus the desktop entry (which starts the launcher, so it survives updates) and the
# icons under the user's data folder. Run it again with a newer release to update by hand.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
version="$(cat "$here/VERSION")"
case "$version" in *[!0-9A-Za-z.+-]* | "") echo "This release has no valid VERSION file." >&2; exit 1 ;; esac
[ -x "$here/bin/vellumark-desktop" ] || { echo "This folder is not a Vellumark release." >&2; exit 1; }

data="${XDG_DATA_HOME:-$HOME/.local/share}"
root="$data/vellumark/desktop"
bindir="${VELLUMARK_LAUNCHER_DIR:-$HOME/.local/bin}"
mkdir -p "$root/versions" "$bindir"

# Copied beside the other versions under a temporary name, then renamed into place and
# made current with one rename of the link: a desktop starting meanwhile runs the old
# version or the new one, never half of one.
staging="$root/versions/.incoming-$version-$$"
rm -rf "$staging"
mkdir "$staging"
for part in bin lib lib64 share; do
  [ -e "$here/$part" ] && cp -R "$here/$part" "$staging/"
done
cp "$here/VERSION" "$staging/"
current="$(readlink "$root/current" 2>/dev/null || true)"
if [ "$current" = "versions/$version" ]; then
  echo "Vellumark $version is already the installed version."
  rm -rf "$staging"
  exit 0
fi
rm -rf "$root/versions/$version"
mv "$staging" "$root/versions/$version"
ln -sfn "versions/$version" "$root/.current.$$"
mv -T "$root/.current.$$" "$root/current"
if [ -n "$current" ]; then
  ln -sfn "$current" "$root/.previous.$$"
  mv -T "$root/.previous.$$" "$root/previous"
fi

ln -sfn "$root/current/bin/vellumark-desktop" "$bindir/vellumark-desktop"

if [ -d "$here/share/applications" ]; then
  mkdir -p "$data/applications"
  for entry in "$here"/share/applications/*.desktop; do
    [ -e "$entry" ] || continue
    sed -e "s|^Exec=.*|Exec=$bindir/vellumark-desktop %u|" -e "s|^TryExec=.*|TryExec=$bindir/vellumark-desktop|" \
      "$entry" >"$data/applications/$(basename "$entry")"
  done
  command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database "$data/applications" 2>/dev/null || true
fi
if [ -d "$here/share/icons" ]; then
  mkdir -p "$data/icons"
  cp -R "$here/share/icons/." "$data/icons/"
fi

echo "Vellumark $version is installed for $(id -un): $bindir/vellumark-desktop"
