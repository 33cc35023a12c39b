#!/usr/bin/env bash
# The package installed, removed and purged by dpkg in a root of its own (dpkg --root), whose /opt
# is a plain folder as on a machine where nothing else lives there: what dpkg and the maintainer
# scripts (run chrooted into that root) leave of /opt and of the package. The root's /usr is an
# overlay over the machine's, so the scripts find their shell and deb-systemd-helper, with an
# empty unit folder over the machine's units; its /etc, /var and /run are its own. All of it lives
# in a private mount namespace (kvib_covered) on a tmpfs of its own. Needs root and mount
# namespaces: exits 77 (skipped) without them.
# Arguments: build folder, application id, unit folder.
set -euo pipefail

if [[ ${1:-} != --inside ]]; then
  build=$1 id=$2 units=$3
  [[ $(id -u) == 0 ]] || { echo "skipped: the dpkg root test needs root" >&2; exit 77; }
  work=$(mktemp -d /tmp/kvib-dpkg-root.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
  status=0
  "$build/tests/support/kvib_covered" -- bash "$0" --inside "$work" "$(ls "$work"/out/*.deb)" "$id" "$units" || status=$?
  exit "$status"
fi

shift
work=$1 deb=$2 id=$3 units=$4
package=$(dpkg-deb -f "$deb" Package)
mkdir "$work/t"
mount -t tmpfs tmpfs "$work/t"

# A root as base-files leaves it, /opt included, but no package known to its dpkg.
make_root() {
  local r=$work/t/$1
  mkdir -p "$r"/{usr,etc,tmp,run,dev,opt,var/lib/dpkg/{info,updates,triggers}} "$work/t/$1-upper" "$work/t/$1-work"
  chmod 1777 "$r/tmp"
  : >"$r/var/lib/dpkg/status"
  for link in bin sbin lib lib64; do [[ -L /$link ]] && ln -s "$(readlink "/$link")" "$r/$link"; done
  mount -t overlay overlay -o "lowerdir=/usr,upperdir=$work/t/$1-upper,workdir=$work/t/$1-work" "$r/usr"
  mount -t tmpfs tmpfs "$r$units"
  touch "$r/dev/null"
  mount --bind /dev/null "$r/dev/null"
  echo "$r"
}
# dpkg on that root, logging beside it, not in the machine's log. The package's dependencies are
# not in the root's database; they are not what is played here.
dpkg_in() {
  local r=$1
  shift
  DEBIAN_FRONTEND=noninteractive dpkg --root="$r" --log="$work/t/dpkg.log" --force-depends "$@" >>"$work/t/dpkg.out" 2>&1 ||
    { cat "$work/t/dpkg.out" >&2; exit 1; }
}
step() {
  case $2 in
    install) dpkg_in "$1" -i "$deb" ;;
    remove) dpkg_in "$1" --remove "$package" ;;
    purge) dpkg_in "$1" --purge "$package" ;;
    *) echo "unknown step $2" >&2; exit 1 ;;
  esac
}
# /opt: owner, mode and what it holds.
opt_state() {
  local r=$1
  [[ -d $r/opt ]] || { echo "no /opt"; return; }
  echo "$(stat -c '%U:%G %a' "$r/opt") [$(ls -A "$r/opt" | paste -sd ' ' -)]"
}
# What is there of the package in the folders that dpkg and deb-systemd-helper fill.
left() {
  local r=$1
  (cd "$r" && { find ".$units" ./etc/systemd/system ./var/lib/systemd/deb-systemd-helper-* -name "$id.*" 2>/dev/null || true; } |
    sed 's|^\./|/|' | sort | paste -sd ' ' -)
}

failures=0 row=0
# name | steps | /opt afterwards | what is left of the package
while IFS='|' read -r name steps want_opt want_left; do
  [[ -n $name ]] || continue
  row=$((row + 1))
  r=$(make_root "row$row")
  read -ra list <<<"$steps"
  for s in "${list[@]}"; do step "$r" "$s"; done
  want_left=${want_left//UNITS/$units}
  want_left=${want_left//ID/$id}
  got="$(opt_state "$r")|$(left "$r")"
  want="$want_opt|$want_left"
  if [[ $got == "$want" ]]; then
    echo "ok: $name"
  else
    echo "FAIL: $name: expected [$want], got [$got]" >&2
    failures=$((failures + 1))
  fi
done <<'TABLE'
installed|install|root:root 755 [zelkor-kvib]|/etc/systemd/system/sockets.target.wants/ID.helper.socket UNITS/ID.helper.service UNITS/ID.helper.socket /var/lib/systemd/deb-systemd-helper-enabled/ID.helper.socket.dsh-also /var/lib/systemd/deb-systemd-helper-enabled/sockets.target.wants/ID.helper.socket
removed: /opt stays, the enablement until purge|install remove|root:root 755 []|/etc/systemd/system/sockets.target.wants/ID.helper.socket /var/lib/systemd/deb-systemd-helper-enabled/ID.helper.socket.dsh-also /var/lib/systemd/deb-systemd-helper-enabled/sockets.target.wants/ID.helper.socket
purged: /opt stays, nothing of the package is left|install purge|root:root 755 []|
TABLE

if ((failures)); then exit 1; fi
echo "dpkg root ok"
