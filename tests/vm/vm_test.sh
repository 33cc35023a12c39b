#!/usr/bin/env bash
# vm_test.sh root|boot BUILD [NAME=VALUE...]
# The package in a booted Debian 12 under qemu (ctest label vm).
#   root: packs this build's package (cpack, as scripts/package does) into BUILD/vm/package and
#         makes or reuses the Debian root and image for its Depends (build_root.sh) in the cache
#         folder, KVIB_VM_CACHE or /var/cache/zelkor-kvib-vm, outside the checkout.
#   boot: boots that image with that package and runs the rows (run_vm.py, guest_checks.sh),
#         which the build's settings NAME=VALUE reach.
# Needs root (debootstrap, chroot, the image's files): exits 77 (skipped) without it.
set -euo pipefail
mode=$1 build=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
[[ $(id -u) == 0 ]] || { echo "skipped: the VM test needs root" >&2; exit 77; }
for tool in qemu-system-x86_64 /usr/bin/python3 cpack; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
cache=${KVIB_VM_CACHE:-/var/cache/zelkor-kvib-vm}
vm=$build/vm
case $mode in
  root)
    started=$SECONDS
    rm -rf "$vm"
    mkdir -p "$vm"
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$vm/package" >"$vm/cpack.log" 2>&1 || { cat "$vm/cpack.log" >&2; exit 1; }
    echo "vm: package $(ls "$vm"/package/*.deb) made in $((SECONDS - started)) s"
    bash "$here/build_root.sh" "$(ls "$vm"/package/*.deb)" "$cache" "$vm/root.env"
    cat "$vm/root.env"
    ;;
  boot)
    [[ -f $vm/root.env ]] || { echo "FAIL: no root: VM.RootBuilt did not run or failed" >&2; exit 1; }
    # Debian's own interpreter, whatever else PATH offers, and no bytecode left in the checkout.
    exec /usr/bin/python3 -B "$here/run_vm.py" "$vm/root.env" "$(ls "$vm"/package/*.deb)" "$here/guest_checks.sh" "$@"
    ;;
  *) echo "usage: vm_test.sh root|boot BUILD" >&2; exit 2 ;;
esac
