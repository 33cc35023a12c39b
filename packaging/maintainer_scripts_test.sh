#!/usr/bin/env bash
# The package's maintainer scripts against a table of dpkg operations: what each leaves of the
# helper socket unit's enablement, what it asks of a running systemd, and whether the environment
# check is then ready. Everything runs inside scripts/with-package's namespace (overlays over
# /usr /etc /opt /var, a fresh /run), where /run/systemd/system says that systemd runs but
# systemctl and deb-systemd-invoke are stand-ins: they record each call, act on unit files offline
# only and never reach a manager, so neither the machine's package nor its systemd is touched.
# Needs root and mount namespaces: exits 77 (skipped) without them.
# Arguments: build folder, application path, application id.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ ${1:-} != --inside ]]; then
  build=$1 app=$2 id=$3
  [[ $(id -u) == 0 ]] || { echo "skipped: the maintainer scripts test needs root" >&2; exit 77; }
  unshare --mount true 2>/dev/null || { echo "skipped: no mount namespaces here" >&2; exit 77; }
  work=$(mktemp -d /tmp/kvib-maintainer.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
  deb=$(ls "$work"/out/*.deb)
  # The package as earlier versions of this project shipped it: the same files, an older version,
  # and no scripts that enable anything.
  dpkg-deb -R "$deb" "$work/old"
  rm -f "$work/old/DEBIAN/postinst" "$work/old/DEBIAN/postrm" "$work/old/DEBIAN/prerm"
  sed -i 's/^Version: .*/Version: 0.0.1/' "$work/old/DEBIAN/control"
  dpkg-deb -b "$work/old" "$work/old.deb" >/dev/null
  "$here/../scripts/with-package" -- bash "$0" --inside "$work" "$deb" "$work/old.deb" "$app" "$id"
  exit
fi

shift
work=$1 deb=$2 old_deb=$3 app=$4 id=$5
socket=$id.helper.socket service=$id.helper.service
calls=$work/calls

# The stand-ins. Verbs that need a running manager are recorded and answered with success; the
# rest act on the unit files through the real systemctl, offline, without --now.
cp /usr/bin/systemctl "$work/systemctl.real"
cat >"$work/systemctl" <<EOF
#!/bin/sh
printf 'systemctl %s\n' "\$*" >>'$calls'
verb=
for a in "\$@"; do case \$a in -*) ;; *) verb=\$a; break ;; esac; done
case \$verb in
  start|stop|restart|try-restart|reload|reload-or-restart|try-reload-or-restart|daemon-reload|daemon-reexec|kill|reset-failed) exit 0 ;;
esac
args=
for a in "\$@"; do [ "\$a" = --now ] || args="\$args '\$a'"; done
eval "set -- \$args"
SYSTEMD_OFFLINE=1 exec '$work/systemctl.real' "\$@"
EOF
cat >"$work/deb-systemd-invoke" <<EOF
#!/bin/sh
printf 'deb-systemd-invoke %s\n' "\$*" >>'$calls'
EOF
chmod 755 "$work/systemctl" "$work/deb-systemd-invoke"
cp --remove-destination "$work/systemctl" /usr/bin/systemctl
cp --remove-destination "$work/deb-systemd-invoke" /usr/bin/deb-systemd-invoke

quiet() { DEBIAN_FRONTEND=noninteractive "$@" >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; exit 1; }; }
step() {
  case $1 in
    install) quiet dpkg -i "$deb" ;;
    install-old) quiet dpkg -i "$old_deb" ;;
    remove) quiet dpkg --remove zelkor-kvib ;;
    purge) quiet dpkg --purge zelkor-kvib ;;
    unregister) [[ $("$app" --sm-unregister) == '{"ok":true,"unregistered":true}' ]] || { echo "--sm-unregister failed" >&2; exit 1; } ;;
    mask) quiet systemctl mask "$socket" ;;
    no-systemd) rm -rf /run/systemd ;;
    *) echo "unknown step $1" >&2; exit 1 ;;
  esac
}
# What the calls asked of a running systemd: starts, stops, restarts, and an enable or disable
# with --now, which starts or stops too (daemon-reload is harmless). Each with the program that
# was asked: deb-systemd-invoke honours policy-rc.d and leaves a disabled unit alone, systemctl
# does neither.
acted() {
  { grep -E '^(systemctl|deb-systemd-invoke) ((.* )?(start|stop|restart|try-restart|reload|reload-or-restart|try-reload-or-restart|kill) |(.* )?--now( |$))' "$calls" || true; } |
    paste -sd ';' -
}
enablement() { systemctl is-enabled "$socket" 2>/dev/null | head -n1 || true; }
env_check() { if [[ -x $app ]]; then "$app" --env-check >/dev/null && echo ready || echo "not ready"; else echo "no app"; fi; }

started="deb-systemd-invoke start $socket"
stopped="deb-systemd-invoke stop $socket $service"
failures=0
# name | steps (the last one is judged) | is-enabled | what the last step asked of systemd | env check
while IFS='|' read -r name steps want_state want_acted want_env; do
  [[ -n $name ]] || continue
  # Each row starts where the package was never installed: no unit state, no administrator's mask.
  quiet dpkg --purge zelkor-kvib
  quiet systemctl unmask "$socket"
  mkdir -p /run/systemd/system
  read -ra list <<<"$steps"
  for s in "${list[@]:0:${#list[@]}-1}"; do step "$s"; done
  : >"$calls"
  step "${list[-1]}"
  got="$(enablement)|$(acted)|$(env_check)"
  want="$want_state|${want_acted//START/$started}|$want_env"
  want=${want//STOP/$stopped}
  if [[ $got == "$want" ]]; then
    echo "ok: $name"
  else
    echo "FAIL: $name: expected [$want], got [$got]; its calls:" >&2
    sed 's/^/  /' "$calls" >&2
    failures=$((failures + 1))
  fi
done <<'TABLE'
first install|install|enabled|START|ready
first install where systemd does not run|no-systemd install|enabled||ready
install again|install install|enabled|START|ready
unregistered, then installed again|install unregister install|disabled|START|not ready
masked, then installed again|install mask install|masked|START|not ready
remove|install remove||STOP|no app
remove, then install|install remove install|enabled|START|ready
unregistered, removed, then installed|install unregister remove install|disabled|START|not ready
purge, then install|install unregister purge install|enabled|START|ready
upgrade from a package without these scripts, helper disabled|install-old unregister install|enabled|START|ready
TABLE

if ((failures)); then exit 1; fi
echo "maintainer scripts ok"
