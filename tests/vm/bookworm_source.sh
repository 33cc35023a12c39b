#!/usr/bin/env bash
# bookworm_source.sh: prints the mirror of Debian 12 (bookworm) that the VM test's root is made
# from: KVIB_VM_MIRROR when set, else the first source of bookworm main that this machine's apt
# uses, as apt itself reports it. Fails naming what is missing.
set -euo pipefail
suite=bookworm
if [[ -n ${KVIB_VM_MIRROR:-} ]]; then
  echo "${KVIB_VM_MIRROR%/}"
  exit 0
fi

# apt's index targets, in apt's own order, with the fields of the Release file apt fetched and
# checked: the archive's own Origin and Codename decide, not what a sources line calls itself, so
# a vendor's repository that names its suite bookworm is passed over. Disabled sources are not
# among them.
# With --no-release-info: every source whose line names the suite (to say what is missing).
targets() {
  apt-get indextargets "$@" | awk -v suite="$suite" -v checked="$([[ $* == --no-release-info ]] || echo 1)" '
    function flush() {
      if (f["Target-Of"] == "deb" && f["Identifier"] == "Packages" && f["Component"] == "main" &&
          (checked ? f["Origin"] == "Debian" && f["Label"] == "Debian" && f["Codename"] == suite && f["Trusted"] == "yes" \
                   : f["Release"] == suite) &&
          !(f["Repo-URI"] in seen)) { seen[f["Repo-URI"]] = 1; print f["Repo-URI"] }
      delete f }
    /^$/ { flush(); next }
    { key = $0; sub(/:.*/, "", key); value = $0; sub(/^[^:]*: ?/, "", value); f[key] = value }
    END { flush() }'
}
uri=$(targets | head -n1)
if [[ -z $uri ]]; then
  named=$(targets --no-release-info | paste -sd' ')
  if [[ -n $named ]]; then
    echo "FAIL: apt's sources of $suite main ($named) include none whose Release file apt has fetched and checked as Debian's: run apt-get update, or name a mirror in KVIB_VM_MIRROR" >&2
  else
    echo "FAIL: this machine's apt has no source of Debian $suite main: add one (deb.debian.org/debian $suite main), or name a mirror in KVIB_VM_MIRROR" >&2
  fi
  exit 1
fi
uri=${uri%/}

# A mirror list (mirror+file:) is resolved by apt's mirror method while it downloads; debootstrap
# takes one mirror, the list's first.
case $uri in
  mirror+file:* | mirror:file:*)
    list=${uri#mirror+file:}
    list=${list#mirror:file:}
    first=$(awk '!/^[ \t]*(#|$)/ { print $1; exit }' "$list" 2>/dev/null) || true
    [[ -n $first ]] || { echo "FAIL: apt's source $uri: its mirror list $list names no mirror; name one in KVIB_VM_MIRROR" >&2; exit 1; }
    uri=${first%/}
    ;;
  mirror*)
    echo "FAIL: apt's source of $suite is the mirror list $uri, which debootstrap cannot read; name a mirror in KVIB_VM_MIRROR" >&2
    exit 1
    ;;
esac
echo "$uri"
