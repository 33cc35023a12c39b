#!/usr/bin/env bash
# The package built with cpack from this build folder, checked by Debian's own tools as an upload
# would be: hardening-check on both programs as shipped, the hardening flags in every unit of the
# unstripped build, and lintian on the package.
# Arguments: build folder, application path, helper path, the built (unstripped) application and
# helper.
set -euo pipefail
build=$1 app=$2 helper=$3 app_built=$4 helper_built=$5
# The checkers come with scripts/setup: without one this test fails, it does not skip.
for tool in hardening-check lintian readelf; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/kvib-debian-checks.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; exit 1; }
deb=$(ls "$work"/out/*.deb)
dpkg-deb -x "$deb" "$work/root"

# hardening-check passes both programs as shipped. CET cannot show in a program built on Debian 12,
# whose C start files carry no CET marking (--nocfprotection), and stack-clash protection leaves
# its probes only in functions with large frames: that these two reached every unit, with the
# stack protector, is read from each unit's DW_AT_producer in the unstripped build.
for program in "$app" "$helper"; do
  report=$(hardening-check --nocfprotection "$work/root$program" 2>&1) || fail "hardening-check $program:"$'\n'"$report"
done
for built in "$app_built" "$helper_built"; do
  units=$(readelf --debug-dump=info --dwarf-depth=1 "$built" | awk '
    /DW_TAG_compile_unit/ { units++ }
    /DW_AT_producer/ && /-fstack-protector-strong/ && /-fstack-clash-protection/ && /-fcf-protection/ { hardened++ }
    END { print (units > 0 && hardened == units) ? "every unit" : hardened + 0 " of " units + 0 " units" }')
  [[ $units == "every unit" ]] ||
    fail "$(basename "$built"): $units built with -fstack-protector-strong -fstack-clash-protection -fcf-protection"
done

# lintian: no tag but those that the package's overrides name with their reasons, info tags too,
# so that those mended stay mended.
report=$(lintian --display-info --fail-on error,warning,info "$deb" 2>&1) || fail "lintian:"$'\n'"$report"

if ((failures)); then exit 1; fi
echo "Debian checks ok"
