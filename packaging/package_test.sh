#!/usr/bin/env bash
# The Debian package as a user receives it: built with cpack from this build folder, unpacked with
# dpkg-deb -x, every file's owner and mode checked against the table below, the control fields
# and maintainer scripts, the documentation, the menu entry and the icon; then the units verified
# by systemd-analyze with the package's files in their places, inside a private mount namespace so
# the machine's own folders are never touched. Needs root (owners are kept only for root, and the
# namespace): exits 77 (skipped) without it.
# Arguments: build folder, application path, helper path, unit folder, application id, polkit
# action folder, documentation folder.
set -euo pipefail
build=$1 app=$2 helper=$3 units=$4 id=$5 actions=$6 docs=$7
[[ $(id -u) == 0 ]] || { echo "skipped: the package test needs root" >&2; exit 77; }
# The readers of Debian's formats come with scripts/setup: without one this test fails, it does not
# skip.
for tool in dpkg-parsechangelog /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import debian.copyright' 2>/dev/null ||
  { echo "FAIL: python3-debian is missing (scripts/setup installs it)" >&2; exit 1; }
work=$(mktemp -d /tmp/kvib-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_eq() { [[ "$2" == "$3" ]] || fail "$1: expected [$3], got [$2]"; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; exit 1; }
deb=$(ls "$work"/out/*.deb)
expect_eq "package file" "$(basename "$deb")" "zelkor-kvib_0.1.0_amd64.deb"

# Control fields.
expect_eq "Package" "$(dpkg-deb -f "$deb" Package)" "zelkor-kvib"
expect_eq "Version" "$(dpkg-deb -f "$deb" Version)" "0.1.0"
depends=$(dpkg-deb -f "$deb" Depends)
for d in curl mount systemd polkitd libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libssl3; do
  [[ ", $depends," == *", $d"[\ ,]* ]] || fail "Depends lacks $d: $depends"
done

# Owners and modes: nothing but these files, all root's, none writable by anyone else.
root=$work/root
dpkg-deb -x "$deb" "$root"
expected=$(sort <<TABLE
root:root 755 $app
root:root 755 $helper
root:root 644 $units/$id.helper.socket
root:root 644 $units/$id.helper.service
root:root 644 $actions/$id.policy
root:root 644 /usr/share/applications/$id.desktop
root:root 644 /usr/share/icons/hicolor/512x512/apps/$id.png
root:root 644 $docs/README.md.gz
root:root 644 $docs/changelog.gz
root:root 644 $docs/copyright
root:root 644 /usr/share/lintian/overrides/zelkor-kvib
TABLE
)
actual=$(cd "$root" && find . -type f -printf '%u:%g %m /%P\n' | sort)
expect_eq "files, owners and modes" "$actual" "$expected"
dirs=$(cd "$root" && find . -type d \( ! -user root -o ! -group root -o -perm /022 \) -printf '/%P ')
expect_eq "folders not root's or writable by others" "$dirs" ""

control=$work/control
dpkg-deb -e "$deb" "$control"
for script in postinst prerm postrm; do
  expect_eq "$script" "$(stat -c '%a' "$control/$script" 2>&1)" "755"
done

# The documentation: the changelog's newest entry is this version's, and the copyright file is in
# Debian's machine-readable format, every licence with its text, the JSON library compiled into
# both programs under its own holders and licence.
expect_eq "changelog's newest version" "$(zcat "$root$docs/changelog.gz" | dpkg-parsechangelog -l - -S Version 2>&1)" \
  "$(dpkg-deb -f "$deb" Version)"
copyright=$(/usr/bin/python3 - "$root$docs/copyright" <<'PY' 2>&1
import sys
from debian import copyright
with open(sys.argv[1], encoding="utf-8") as f:
    c = copyright.Copyright(f, strict=True)
texts = {p.license.synopsis for p in c.all_license_paragraphs() if p.license.text}
for p in c.all_files_paragraphs():
    if not p.license.text and p.license.synopsis not in texts:
        print(f"{p.files}: licence {p.license.synopsis} has no text")
json = c.find_files_paragraph("usr/include/nlohmann/json.hpp")
if json is None or json.license.synopsis != "Expat":
    print("the JSON library's files are not stated under its licence")
PY
) || true
expect_eq "copyright file" "$copyright" ""
zcat "$root$docs/README.md.gz" | cmp -s - "$(dirname "$0")/../README.md" || fail "README.md.gz is not the README"

# The menu entry and its icon.
entry=$root/usr/share/applications/$id.desktop
for line in "Type=Application" "Name=Zelkor 起動USB作成ツール" "Exec=$app" "Icon=$id" "Categories=System;"; do
  grep -qxF "$line" "$entry" || fail "menu entry lacks '$line'"
done
desktop-file-validate "$entry" || fail "menu entry does not validate"
icon=$root/usr/share/icons/hicolor/512x512/apps/$id.png
expect_eq "icon signature and size" "$(od -An -tx1 -j0 -N8 "$icon" | tr -d ' \n') $(od -An -tu4 --endian=big -j16 -N8 "$icon" | tr -s ' ')" \
  "89504e470d0a1a0a  512 512"

# The units with the programs in their places: valid, and not enabled by unpacking alone (the
# postinst enables them; maintainer_scripts_test.sh runs it). The unit folder is an overlay, so
# the system's own units (sysinit.target, ...) stay visible and nothing reaches them.
mkdir -p "$work/upper" "$work/overlay-work"
top=/$(echo "$app" | cut -d/ -f2)
verify=$("$build/tests/support/kvib_covered" "$top" /run /etc/systemd/system -- \
  env ROOT="$root" APP="$app" UNITS="$units" ID="$id" W="$work" top="$top" bash -c '
  set -e
  mount -t overlay overlay -o "lowerdir=$UNITS,upperdir=$W/upper,workdir=$W/overlay-work" "$UNITS"
  cp -a "$ROOT$top/." "$top/"
  cp -a "$ROOT$UNITS/." "$UNITS/"
  systemd-analyze verify "$UNITS/$ID.helper.socket" "$UNITS/$ID.helper.service" 2>&1 && echo "verify ok"
  systemctl is-enabled "$ID.helper.socket" || true
')
expect_eq "systemd-analyze verify, then is-enabled" "$verify" $'verify ok\ndisabled'

if ((failures)); then exit 1; fi
echo "package ok: $(stat -c %s "$deb") bytes"
