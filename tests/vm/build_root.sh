#!/usr/bin/env bash
# build_root.sh DEB CACHE OUT
# The Debian 12 system the VM test boots: a bookworm root made by debootstrap from the mirror
# apt uses (bookworm_source.sh), through apt's proxy, with the kernel, systemd, udev, dbus,
# polkitd, the package's Depends as DEB names them and the few programs the guest's checks use;
# then an ext4 image of it with the unit that runs the checks. Each is kept in CACHE under a key
# of everything that goes into it, so a second run reuses it; each is made in a temporary folder
# and renamed into place only once complete. One run at a time builds (CACHE/lock), and it
# removes every other root and image first. Writes OUT, a file of shell assignments naming the
# image, kernel, initrd and the lock.
set -euo pipefail
deb=$1 cache=$2 out=$3
suite=bookworm
[[ $(id -u) == 0 ]] || { echo "build_root: needs root (debootstrap, chroot)" >&2; exit 1; }
for tool in debootstrap mkfs.ext4 dpkg-deb unshare; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

# The mirror from apt itself (or KVIB_VM_MIRROR); debootstrap checks its Release file with
# Debian's keyring, which apt itself depends on.
mirror=$(bash "$(dirname "$0")/bookworm_source.sh") || exit 1
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[[ -f $keyring ]] || { echo "FAIL: $keyring is missing (package debian-archive-keyring)" >&2; exit 1; }
# apt's own proxy, for debootstrap's downloads and the chroot's apt alike; else the environment's.
eval "$(apt-config shell apt_http_proxy Acquire::http::Proxy apt_https_proxy Acquire::https::Proxy)"
# As in apt, its setting wins over the environment's and DIRECT means none.
case ${apt_http_proxy:-} in "") ;; DIRECT) unset http_proxy ;; *) http_proxy=$apt_http_proxy ;; esac
case ${apt_https_proxy:-} in "") ;; DIRECT) unset https_proxy ;; *) https_proxy=$apt_https_proxy ;; esac
proxy_env=(${http_proxy:+http_proxy="$http_proxy"} ${https_proxy:+https_proxy="$https_proxy"})
[[ ${#proxy_env[@]} == 0 ]] || echo "build_root: through the proxy ${proxy_env[*]}"

# The package's Depends as the package states them: apt resolves them in the root (apt-get
# satisfy), as it would for a user's install. Then what the checks use besides: the kernel and
# init, mkfs and mount for the sticks' filesystems, kmod for the share's modules, openssl's small
# server playing the media host, jq reading the application's JSON.
depends=$(dpkg-deb -f "$deb" Depends)
packages="linux-image-amd64 systemd systemd-sysv udev dbus polkitd kmod e2fsprogs util-linux openssl jq"

digest() { sha256sum | cut -c1-16; }
root_key=$(printf '%s\n' "$(sed -n '/^# --- root ---$/,/^# --- end root ---$/p' "$0" | sha256sum)" \
  "$suite" "$mirror" "$keyring" "$packages" "$depends" | digest)
root=$cache/root-$suite-$root_key
image_key=$(printf '%s\n' "$root_key" "$(sed -n '/^# --- image ---$/,/^# --- end image ---$/p' "$0" | sha256sum)" | digest)
image=$cache/image-$suite-$image_key

# One build at a time in a cache folder: a second run waits here, then finds the root and image
# made. The boot holds the lock shared while it runs its image.
mkdir -p "$cache"
exec 9>>"$cache/lock"
if ! flock -n 9; then
  echo "build_root: another run holds $cache/lock: waiting for it"
  flock -w 1000 9 || { echo "FAIL: $cache/lock still held after 1000 s" >&2; exit 1; }
fi
# The cache keeps one root and one image: older keys and what killed builds left go.
for old in "$cache"/root-* "$cache"/image-* "$cache"/.root.* "$cache"/.image.*; do
  [[ -e $old && $old != "$root" && $old != "$image" ]] || continue
  echo "build_root: removing ${old#"$cache"/} from the cache"
  rm -rf "$old"
done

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
      "${proxy_env[@]}" suite="$suite" root="$tmp/root" mirror="$mirror" keyring="$keyring" packages="$packages" depends="$depends" \
      bash -euo pipefail -c '
    debootstrap --variant=minbase --keyring="$keyring" "$suite" "$root" "$mirror"
    printf "#!/bin/sh\nexit 101\n" >"$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
    # The proxy for the chroot'"'"'s apt while the root is made, not kept in it.
    : >"$root/etc/apt/apt.conf.d/00kvib-proxy"
    [[ -z ${http_proxy:-} ]] || echo "Acquire::http::Proxy \"$http_proxy\";" >>"$root/etc/apt/apt.conf.d/00kvib-proxy"
    [[ -z ${https_proxy:-} ]] || echo "Acquire::https::Proxy \"$https_proxy\";" >>"$root/etc/apt/apt.conf.d/00kvib-proxy"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    mount -t proc proc "$root/proc"
    # A /dev of its own: the chroot'"'"'s maintainer scripts change owners and modes of device
    # nodes, and through the machine'"'"'s own /dev they changed the machine'"'"'s /dev/null.
    mount -t tmpfs -o mode=0755,nosuid tmpfs "$root/dev"
    for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
      IFS=: read -r name major minor <<<"$node"
      mknod -m 0666 "$root/dev/$name" c "$major" "$minor"
    done
    mkdir "$root/dev/pts" "$root/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
    ln -s pts/ptmx "$root/dev/ptmx"
    ln -s /proc/self/fd "$root/dev/fd"
    for n in 0:stdin 1:stdout 2:stderr; do ln -s "/proc/self/fd/${n%%:*}" "$root/dev/${n#*:}"; done
    mount -t sysfs sysfs "$root/sys"
    export DEBIAN_FRONTEND=noninteractive
    chroot "$root" apt-get update -qq
    chroot "$root" apt-get install -y -qq --no-install-recommends $packages
    chroot "$root" apt-get satisfy -y -qq --no-install-recommends "$depends"
    chroot "$root" apt-get clean
    rm -f "$root/usr/sbin/policy-rc.d" "$root/etc/resolv.conf" "$root/etc/apt/apt.conf.d/00kvib-proxy"
  ' >"$tmp/build.log" 2>&1; then
    tail -n 60 "$tmp/build.log" >&2
    exit 1
  fi
  rm -rf "$tmp/root/var/cache/apt/archives/"*.deb "$tmp/root/var/lib/apt/lists/"*_Packages
  ls "$tmp"/root/boot/vmlinuz-* "$tmp"/root/boot/initrd.img-* >/dev/null
  # Renamed as a whole into a name nothing holds (the lock): never into another copy.
  mv -T "$tmp/root" "$root" || exit 1
  rm -rf "$tmp"
  trap - EXIT
  echo "build_root: root built in $((SECONDS - started)) s"
fi
# --- end root ---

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
  mv -T "$tmp" "$image" || exit 1
  trap - EXIT
  echo "build_root: image made in $((SECONDS - started)) s"
fi
# --- end image ---

printf 'image=%q\nkernel=%q\ninitrd=%q\nlock=%q\n' "$image/root.ext4" "$image/vmlinuz" "$image/initrd.img" "$cache/lock" >"$out"
