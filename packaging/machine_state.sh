#!/usr/bin/env bash
# machine_state.sh record|compare STATE_FILE PACKAGE APP_ID APP_PROGRAM UNIT_DIR ACTION_DIR
#
# The part of this machine that the package and the tests could touch, as text: the package's
# status and every file it installed (owner, mode, digest), the helper socket unit's state as
# systemctl says it, the unit links named after the application and what deb-systemd-helper
# recorded of them, the polkit action folder and the programs' folder. `record` writes it to STATE_FILE before the other tests (ctest's
# FIXTURES_SETUP); `compare` checks after all of them (FIXTURES_CLEANUP) that it is unchanged.
set -euo pipefail
mode=$1 file=$2 package=$3 id=$4 app=$5 units=$6 actions=$7

describe() {  # one line for a path: what it is, owner, mode, content
  local f=$1
  if [[ -L $f ]]; then
    echo "link $f -> $(readlink "$f")"
  elif [[ -f $f ]]; then
    echo "file $(stat -c '%U:%G %a' "$f") $(sha256sum <"$f" | cut -d' ' -f1) $f"
  elif [[ -d $f ]]; then
    echo "folder $(stat -c '%U:%G %a' "$f") $f"
  elif [[ -e $f ]]; then
    echo "other $f"
  else
    echo "missing $f"
  fi
}

state() {
  if dpkg-query -W "$package" >/dev/null 2>&1; then
    echo "package $package: $(dpkg-query -W -f='${db:Status-Abbrev}${Version}' "$package")"
    dpkg-query -L "$package" | sort | while IFS= read -r f; do
      [[ -d $f && ! -L $f ]] || describe "$f"
    done
  else
    echo "package $package: not installed"
  fi
  echo "is-enabled $id.helper.socket: $(systemctl is-enabled "$id.helper.socket" 2>&1 || true)"
  local top
  top=$(dirname "$(dirname "$app")")
  {
    find /etc/systemd /run/systemd/system "$units" /var/lib/systemd/deb-systemd-helper-enabled \
      /var/lib/systemd/deb-systemd-helper-masked -name "$id.*" 2>/dev/null || true
    find "$actions" -mindepth 1 2>/dev/null || true
    find "$top" 2>/dev/null || true
  } | sort -u | while IFS= read -r f; do describe "$f"; done
}

case $mode in
  record)
    state >"$file"
    echo "recorded $(wc -l <"$file") lines of machine state in $file"
    ;;
  compare)
    [[ -f $file ]] || { echo "no machine state was recorded in $file" >&2; exit 1; }
    if ! changes=$(diff -u "$file" <(state)); then
      echo "the tests changed this machine (- before, + after):" >&2
      echo "$changes" >&2
      exit 1
    fi
    echo "machine state unchanged: $(wc -l <"$file") lines"
    ;;
  *)
    echo "usage: machine_state.sh record|compare STATE_FILE PACKAGE APP_ID APP_PROGRAM UNIT_DIR ACTION_DIR" >&2
    exit 2
    ;;
esac
