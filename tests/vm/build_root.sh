#!/usr/bin/env bash
# build_root.sh DEB CACHE OUT
# The Debian 12 system the VM test boots: a bookworm root made by debootstrap from this machine's
# own apt sources, with the kernel, systemd, udev, dbus, polkitd, the package's Depends as DEB
# names them and the few programs the guest's checks use; then an ext4 image of it with the unit
# that runs the checks. Each is kept in CACHE under a key of everything that goes into it, so a
# second run reuses it; each is made in a temporary folder and renamed into place only once
# complete. Writes OUT, a file of shell assignments naming the image, kernel and initrd.
set -euo pipefail
deb=$1 cache=$2 out=$3
suite=bookworm
[[ $(id -u) == 0 ]] || { echo "build_root: needs root (debootstrap, chroot)" >&2; exit 1; }
for tool in debootstrap mkfs.ext4 dpkg-deb unshare; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

# The first deb source of the suite's main component, from sources.list and the deb822 .sources
# files, as apt reads them now.
mirror_and_keyring() {
  {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [[ -f $f ]] || continue
      awk -v suite="$suite" '$1 == "deb" {
          i = 2; key = ""
          if ($2 ~ /^\[/) { for (; i <= NF && $i !~ /\]$/; i++) if ($i ~ /signed-by=/) key = $i; if ($i ~ /signed-by=/) key = $i; i++ }
          sub(/.*signed-by=/, "", key); sub(/\]$/, "", key)
          if ($(i + 1) == suite) for (j = i + 2; j <= NF; j++) if ($j == "main") { print $i, key; exit } }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -f $f ]] || continue
      awk -v suite="$suite" 'function flush() {
            if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && (" " comps " ") ~ / main /) {
              split(uris, u, " "); print u[1], key; found = 1; exit }
            types = uris = suites = comps = key = "" }
          /^[ \t]*#/ { next }
          /^[ \t]*$/ { flush(); next }
          { field = tolower($1); sub(/:$/, "", field); value = $0; sub(/^[^:]*:[ \t]*/, "", value)
            if (field == "types") types = value; else if (field == "uris") uris = value
            else if (field == "suites") suites = value; else if (field == "components") comps = value
            else if (field == "signed-by") key = value }
          END { if (!found) flush() }' "$f"
    done
  } | head -n1
}
read -r mirror keyring < <(mirror_and_keyring) || true
[[ -n ${mirror:-} ]] || { echo "FAIL: no apt source of $suite main on this machine" >&2; exit 1; }

# The package's Depends as the package states them: apt resolves them in the root (apt-get
# satisfy), as it would for a user's install. Then what the checks use besides: the kernel and
# init, mkfs and mount for the sticks' filesystems, kmod for the share's modules, openssl's small
# server playing the media host, jq reading the application's JSON.
depends=$(dpkg-deb -f "$deb" Depends)
packages="linux-image-amd64 systemd systemd-sysv udev dbus polkitd kmod e2fsprogs util-linux openssl jq"

digest() { sha256sum | cut -c1-16; }
root_key=$(printf '%s\n' "$(sed -n '/^# --- root ---$/,/^# --- end root ---$/p' "$0" | sha256sum)" \
  "$suite" "$mirror" "${keyring:-}" "$packages" "$depends" | digest)
mkdir -p "$cache"
root=$cache/root-$suite-$root_key

# --- root ---
if [[ ! -d $root ]]; then
  started=$SECONDS
  tmp=$(mktemp -d "$cache/.root.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  echo "build_root: debootstrap $suite from $mirror into $tmp, then apt: $packages; the package's Depends"
  # Its own pid namespace with its own /proc and private mounts: the chroot's maintainer scripts
  # stop daemons by executable path (start-stop-daemon --stop --exec), which with the machine's
  # /proc would end every matching process of the machine. policy-rc.d keeps them from starting
  # any while the root is made.
  if ! unshare --pid --fork --mount-proc --mount --propagation private env \
      suite="$suite" root="$tmp/root" mirror="$mirror" keyring="${keyring:-}" packages="$packages" depends="$depends" \
      bash -euo pipefail -c '
    debootstrap --variant=minbase ${keyring:+--keyring="$keyring"} "$suite" "$root" "$mirror"
    printf "#!/bin/sh\nexit 101\n" >"$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t sysfs sysfs "$root/sys"
    export DEBIAN_FRONTEND=noninteractive
    chroot "$root" apt-get update -qq
    chroot "$root" apt-get install -y -qq --no-install-recommends $packages
    chroot "$root" apt-get satisfy -y -qq --no-install-recommends "$depends"
    chroot "$root" apt-get clean
    rm -f "$root/usr/sbin/policy-rc.d" "$root/etc/resolv.conf"
  ' >"$tmp/build.log" 2>&1; then
    tail -n 60 "$tmp/build.log" >&2
    exit 1
  fi
  rm -rf "$tmp/root/var/cache/apt/archives/"*.deb "$tmp/root/var/lib/apt/lists/"*_Packages
  ls "$tmp"/root/boot/vmlinuz-* "$tmp"/root/boot/initrd.img-* >/dev/null
  mv "$tmp/root" "$root"
  rm -rf "$tmp"
  trap - EXIT
  echo "build_root: root built in $((SECONDS - started)) s"
fi
# --- end root ---

image_key=$(printf '%s\n' "$root_key" "$(sed -n '/^# --- image ---$/,/^# --- end image ---$/p' "$0" | sha256sum)" | digest)
image=$cache/image-$suite-$image_key

# --- image ---
if [[ ! -d $image ]]; then
  started=$SECONDS
  tmp=$(mktemp -d "$cache/.image.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  cp -a "$root" "$tmp/root"
  r=$tmp/root
  echo kvib-vm >"$r/etc/hostname"
  printf '/dev/vda / ext4 rw,errors=remount-ro 0 1\n' >"$r/etc/fstab"
  # The checks come through the share (tag kvib) and end by powering the machine off.
  cat >"$r/etc/systemd/system/kvib-vm-checks.service" <<'UNIT'
[Unit]
Description=The VM test's checks from the share
After=multi-user.target

[Service]
Type=oneshot
ExecStartPre=/bin/mkdir -p /mnt/kvib
ExecStartPre=/bin/mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 kvib /mnt/kvib
ExecStart=/bin/bash /mnt/kvib/guest_checks.sh
ExecStopPost=/bin/systemctl --no-block poweroff
TimeoutStartSec=1200
StandardOutput=journal+console
StandardError=journal+console

[Install]
WantedBy=multi-user.target
UNIT
  mkdir -p "$r/etc/systemd/system/multi-user.target.wants"
  ln -sf /etc/systemd/system/kvib-vm-checks.service "$r/etc/systemd/system/multi-user.target.wants/"
  # Nothing else runs meanwhile: no timers of apt or the file-system scrubber, no login prompt.
  for unit in apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer serial-getty@ttyS0.service getty@tty1.service; do
    ln -sf /dev/null "$r/etc/systemd/system/$unit"
  done
  used=$(du -sm "$r" | cut -f1)
  mkfs.ext4 -q -F -L kvib-root -d "$r" "$tmp/root.ext4" "$((used + 2048))M"
  cp "$r"/boot/vmlinuz-* "$tmp/vmlinuz"
  cp "$r"/boot/initrd.img-* "$tmp/initrd.img"
  rm -rf "$r"
  mv "$tmp" "$image"
  trap - EXIT
  echo "build_root: image made in $((SECONDS - started)) s"
fi
# --- end image ---

printf 'image=%q\nkernel=%q\ninitrd=%q\n' "$image/root.ext4" "$image/vmlinuz" "$image/initrd.img" >"$out"
