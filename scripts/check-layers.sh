#!/usr/bin/env bash
# The C++ layering, checked from the includes (a stage of scripts/test.sh): each
# rule names a folder and the folders its files may include from ("" = the folder's
# own files by bare name). See host/DEVELOPING.md and service/DEVELOPING.md.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here" || exit 1

failed=0
# check FOLDER ALLOWED-PREFIX...: every quoted include of a file under FOLDER starts
# with one of the prefixes, or names a file in the same folder.
check() {
  local folder="$1"
  shift
  local file line target ok prefix
  while IFS= read -r file; do
    while IFS= read -r line; do
      target="${line#*\"}"
      target="${target%%\"*}"
      ok=0
      [[ "$target" != */* && -e "$(dirname "$file")/$target" ]] && ok=1
      for prefix in "$@"; do [[ "$target" == "$prefix"* ]] && ok=1; done
      if [ "$ok" = 0 ]; then
        echo "$file includes \"$target\": $folder may include only from: $*"
        failed=1
      fi
    done < <(grep -E '^#include "' "$file")
  done < <(git ls-files -- "$folder/*.cpp" "$folder/*.h")
}

check common common/
check host/base base/ common/
check host/update base/ common/ update/
check host/platform/audio platform/audio/ base/ common/
check host/platform/gtk platform/ base/ common/
check host/platform platform/ base/ common/ update/
check service/src/transcription common/

if [ "$failed" = 0 ]; then echo "The C++ layers hold."; fi
exit "$failed"
