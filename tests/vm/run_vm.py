#!/usr/bin/env python3
"""run_vm.py ROOT_ENV DEB GUEST_CHECKS [NAME=VALUE...]

Boots the Debian 12 system that build_root.sh made (ROOT_ENV names its image, kernel and initrd)
under qemu with three USB disks on an xHCI controller, hands it the package DEB, two later
versions of it, the images to write and GUEST_CHECKS through a 9p share, and waits for the
guest's checks to power it off. The NAME=VALUE settings of the build (the media host, the
application's id and paths, the polkit action) reach the checks through config.sh. Meanwhile it answers the guest's requests on the share (pull a
stick out, through qemu's monitor). Afterwards it reads the guest's rows and checks the disks'
bytes itself. Fails naming each failed row, with the guest's log and the serial console.
"""
import fcntl
import hashlib
import json
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time

# The disks: a usb-storage stick, a UAS disk and a second stick, the one pulled out. Each is a
# sparse file larger than the smallest stick the purchaser's gate offers.
DISK_BYTES = 4 << 30
STICK_A = "KVIBVMSTICK0001"
DISK_B = "KVIBVMUAS000002"
STICK_C = "KVIBVMSTICK0003"
# Stick C writes slowly, so the guest sees its write under way before it asks for the hold that
# keeps it in progress for an upgrade or a pull: held, its writes crawl, the rest of an image
# taking minutes, yet each command ends, so a process stopped meanwhile can still end.
STICK_C_WRITE_BYTES_PER_SECOND = 2 << 20
STICK_C_HELD_BYTES_PER_SECOND = 256 << 10
# The images the guest writes: to A and B in the write row, to C during the upgrade and the pull,
# and to B after the pull.
IMAGES = {
    "vm-a.iso": 24 << 20,
    "vm-b.iso": 24 << 20,
    "vm-upgrade.iso": 32 << 20,
    "vm-pull.iso": 32 << 20,
    "vm-after-pull.iso": 16 << 20,
}
# The whole run, boot and every row, from qemu's start to its end.
RUN_LIMIT_SECONDS = 900
# The rows guest_checks.sh reports, each by its id, in order: each must report its own PASS.
EXPECTED_ROWS = ["install", "gate", "ping", "idle_end", "write", "refused", "upgrade_during_write",
                 "pings_after_upgrade", "pulled", "end"]
# The run folders, one a run, under /var/tmp; each driver holds a lock on its folder's OWNER
# while it runs. A lock, not a pid: each test runs in a pid namespace of its own.
RUN_PREFIX = "kvib-vm."
OWNER = "owner"


def log(message):
    print(f"vm: {message}", flush=True)


def read_env(path):
    values = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            values[key] = shlex.split(value)[0] if value else ""
    return values


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


def deb_name(deb, version=None):
    """The package's file name as dpkg-name would give it."""
    package, old, arch = run(["dpkg-deb", "-f", deb, "Package", "Version", "Architecture"]).stdout.split("\n")[:3]
    return f"{package.split(': ', 1)[1]}_{version or old.split(': ', 1)[1]}_{arch.split(': ', 1)[1]}.deb"


def repack(deb, version, out_dir):
    """The package again under a higher version, as an upgrade brings it."""
    tree = tempfile.mkdtemp(dir=out_dir)
    run(["dpkg-deb", "-R", deb, tree])
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        lines = [f"Version: {version}\n" if line.startswith("Version:") else line for line in f]
    with open(control, "w") as f:
        f.writelines(lines)
    name = deb_name(deb, version)
    out = os.path.join(out_dir, name)
    run(["dpkg-deb", "--root-owner-group", "-b", tree, out])
    shutil.rmtree(tree)
    return name


def make_tls(folder, media_host):
    """A certificate authority the guest trusts and the media host's certificate from it."""
    os.makedirs(folder)
    ca_key, ca, key, csr, cert = (os.path.join(folder, n) for n in ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem"))
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
         "-subj", "/CN=kvib VM test CA"])
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", f"/CN={media_host}"])
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{media_host}\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
         "-days", "2", "-extfile", ext])
    os.chmod(key, 0o644)


class Monitor:
    """qemu's QMP monitor: one command at a time, each with its own id, and a reply taken only
    for the command it answers (a late reply to one given up on is dropped); events kept for
    whoever waits for them."""

    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise RuntimeError("qemu's monitor socket did not open")
                time.sleep(0.1)
        self.sock.settimeout(30)
        self.buffer = b""
        self.events = []
        self.sent = 0
        self.read()  # the greeting
        self.command("qmp_capabilities")

    def read(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("qemu's monitor closed")
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return json.loads(line)

    def command(self, name, **arguments):
        self.sent += 1
        id = f"kvib-{self.sent}"
        self.sock.sendall(json.dumps({"execute": name, "arguments": arguments, "id": id}).encode() + b"\n")
        while True:
            message = self.read()
            if "event" in message:
                self.events.append(message)
                continue
            if message.get("id") != id:
                log(f"qmp: dropped a reply to an earlier command: {message}")
                continue
            if "error" in message:
                raise RuntimeError(f"{name}: {message['error']}")
            return message.get("return")

    def wait_event(self, name, device, seconds):
        end = time.monotonic() + seconds
        while True:
            for e in self.events:
                if e["event"] == name and e.get("data", {}).get("device") == device:
                    return
            left = end - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"no {name} for {device} within {seconds} s")
            self.sock.settimeout(left)
            try:
                message = self.read()
            except socket.timeout:
                continue
            finally:
                self.sock.settimeout(30)
            if "event" in message:
                self.events.append(message)


def throttle(monitor, drive, write_bytes_per_second):
    monitor.command("block_set_io_throttle", device=drive, bps=0, bps_rd=0, bps_wr=write_bytes_per_second,
                    iops=0, iops_rd=0, iops_wr=0)


def answer_requests(share, monitor, answered):
    """Each request file the guest left on the share, answered once in a file of the same name.
    A request is N-ACTION-TARGET (N keeps each one's name its own): pull-DEVICE takes a device out
    as a hand pulls a stick; hold-DRIVE slows the drive's writes to a crawl (a write in progress
    stays in progress for minutes however slow the machine is), release-DRIVE lets them go on."""
    requests = os.path.join(share, "requests")
    for name in sorted(os.listdir(requests)):
        if name in answered:
            continue
        answered.add(name)
        action, _, target = name.partition("-")[2].partition("-")
        try:
            if action == "pull":
                monitor.command("device_del", id=target)
                monitor.wait_event("DEVICE_DELETED", target, 30)
                reply = "ok"
            elif action == "hold":
                throttle(monitor, target, STICK_C_HELD_BYTES_PER_SECOND)
                reply = "ok"
            elif action == "release":
                throttle(monitor, target, STICK_C_WRITE_BYTES_PER_SECOND)
                reply = "ok"
            else:
                reply = f"error: unknown request {name}"
        except Exception as e:  # the guest's row reports it
            reply = f"error: {e}"
        log(f"request {name}: {reply}")
        with open(os.path.join(share, "answers", name + ".tmp"), "w") as f:
            f.write(reply + "\n")
        os.rename(os.path.join(share, "answers", name + ".tmp"), os.path.join(share, "answers", name))


def file_digest(path, length):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        left = length
        while left:
            chunk = f.read(min(left, 1 << 20))
            if not chunk:
                break
            h.update(chunk)
            left -= len(chunk)
    return h.hexdigest()


def untouched_after(path, offset):
    """The disk file holds nothing but zeros from offset on (its holes read as zeros)."""
    with open(path, "rb") as f:
        f.seek(offset)
        while True:
            try:
                data_at = os.lseek(f.fileno(), f.tell(), os.SEEK_DATA)
            except OSError:
                return True  # no data after the offset
            f.seek(data_at)
            hole_at = os.lseek(f.fileno(), data_at, os.SEEK_HOLE)
            f.seek(data_at)
            left = hole_at - data_at
            while left:
                chunk = f.read(min(left, 1 << 20))
                if chunk.strip(b"\0"):
                    return False
                left -= len(chunk)
            f.seek(hole_at)


# A kernel under KVM reaches its panic (no root given) in a few seconds; one that has not within
# this bound never will: nested KVM on some hosts stops every guest before its first line.
KVM_PROBE_SECONDS = 30


def accelerator(kernel, work):
    """KVM where /dev/kvm runs this kernel, else TCG on every host thread, saying why in one line
    (KVIB_VM_ACCEL=kvm|tcg chooses without the probe)."""
    kvm = ["-accel", "kvm", "-cpu", "host"]
    tcg = ["-accel", "tcg,thread=multi"]
    chosen = os.environ.get("KVIB_VM_ACCEL")
    if chosen in ("kvm", "tcg"):
        return kvm if chosen == "kvm" else tcg
    # Held by another hypervisor, denied by a device cgroup, or not a KVM device at all.
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR | os.O_CLOEXEC))
    except OSError as e:
        log(f"/dev/kvm cannot be opened ({e.strerror}): TCG")
        return tcg
    console = os.path.join(work, "kvm-probe.log")
    probe = subprocess.Popen(["qemu-system-x86_64", *kvm, "-m", "256", "-nic", "none", "-display", "none",
                              "-monitor", "none", "-serial", f"file:{console}", "-no-reboot", "-kernel", kernel,
                              "-append", "console=ttyS0 panic=-1"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        _, error = probe.communicate(timeout=KVM_PROBE_SECONDS)
    except subprocess.TimeoutExpired:
        probe.kill()
        _, error = probe.communicate()
    said = ""
    if os.path.exists(console):
        with open(console, errors="replace") as f:
            said = f.read()
    if "Kernel panic" in said:
        log("KVM")
        return kvm
    if probe.returncode not in (None, -9) and not said:
        first = (error.decode(errors="replace").strip().splitlines() or [f"status {probe.returncode}"])[0]
        log(f"qemu did not start with /dev/kvm ({first}): TCG")
    else:
        log(f"/dev/kvm did not boot the kernel to its panic within {KVM_PROBE_SECONDS} s: TCG")
    return tcg


def own_run_folder(work):
    """Locks the folder's OWNER for as long as this process runs: made and locked under another
    name first, so an OWNER that exists is always locked while its driver lives."""
    staged = os.path.join(work, OWNER + ".new")
    fd = os.open(staged, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    fcntl.flock(fd, fcntl.LOCK_EX)
    os.rename(staged, os.path.join(work, OWNER))
    return fd


def remove_dead_runs(parent):
    """Removes the run folders of drivers no longer running (one killed at its TIMEOUT leaves
    its folder): their OWNER's lock ended with them. A folder KVIB_VM_KEEP kept stays."""
    for name in os.listdir(parent):
        path = os.path.join(parent, name)
        if not name.startswith(RUN_PREFIX) or not os.path.isdir(path) or os.path.exists(os.path.join(path, "kept")):
            continue
        try:
            fd = os.open(os.path.join(path, OWNER), os.O_RDWR | os.O_CLOEXEC)
        except FileNotFoundError:
            # No owner yet: a run starting this moment, or one from before owners were locked.
            if time.time() - os.stat(path).st_mtime < 60:
                continue
            fd = None
        try:
            if fd is not None:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            continue
        finally:
            if fd is not None:
                os.close(fd)
        log(f"removing {path}, left by a run that no longer runs")
        shutil.rmtree(path, ignore_errors=True)


def hold_cache(lock_path):
    """The cache's lock held shared for the run: no build removes the image it boots meanwhile."""
    fd = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    end = time.monotonic() + 60
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            return fd
        except BlockingIOError:
            if time.monotonic() > end:
                raise RuntimeError(f"{lock_path}: held by another run's build for 60 s")
            time.sleep(1)


def main():
    root_env, deb, guest_checks = sys.argv[1:4]
    settings = dict(a.split("=", 1) for a in sys.argv[4:])
    media_host = settings["MEDIA_HOST"]
    env = read_env(root_env)
    remove_dead_runs("/var/tmp")
    work = tempfile.mkdtemp(prefix=RUN_PREFIX, dir="/var/tmp")
    owner = own_run_folder(work)
    keep = os.environ.get("KVIB_VM_KEEP") == "1"
    qemu = None
    try:
        hold_cache(env["lock"])
        if not os.path.exists(env["image"]):
            print(f"FAIL: {env['image']} is gone: another run's build replaced it; run VM.RootBuilt again", flush=True)
            return 1
        share = os.path.join(work, "share")
        for sub in ("packages", "images", "requests", "answers", "out"):
            os.makedirs(os.path.join(share, sub))
        packages = os.path.join(share, "packages")
        shutil.copy(deb, os.path.join(packages, deb_name(deb)))
        # Two upgrades: the package's version with a suffix that dpkg orders after it.
        version = run(["dpkg-deb", "-f", deb, "Version"]).stdout.strip()
        versions = [version, f"{version}+vm1", f"{version}+vm2"]
        debs = [deb_name(deb), repack(deb, versions[1], packages), repack(deb, versions[2], packages)]
        make_tls(os.path.join(share, "tls"), media_host)
        digests = {}
        for name, size in IMAGES.items():
            data = os.urandom(size)
            digests[name] = hashlib.sha256(data).hexdigest()
            with open(os.path.join(share, "images", name), "wb") as f:
                f.write(data)
        shutil.copy(guest_checks, os.path.join(share, "guest_checks.sh"))
        with open(os.path.join(share, "config.sh"), "w") as f:
            f.write(f"STICK_A={STICK_A}\nDISK_B={DISK_B}\nSTICK_C={STICK_C}\n")
            for name, value in settings.items():
                f.write(f"{name}={shlex.quote(value)}\n")
            f.write("DEBS=(" + " ".join(debs) + ")\n")
            f.write("VERSIONS=(" + " ".join(versions) + ")\n")
            for name, digest in digests.items():
                f.write(f"SHA_{name.replace('-', '_').replace('.', '_')}={digest}\n")
        disks = {}
        for serial in (STICK_A, DISK_B, STICK_C):
            disks[serial] = os.path.join(work, serial + ".img")
            with open(disks[serial], "wb") as f:
                f.truncate(DISK_BYTES)

        accel = accelerator(env["kernel"], work)
        console = os.path.join(work, "console.log")
        qmp = os.path.join(work, "qmp.sock")
        args = ["qemu-system-x86_64", "-machine", "q35", *accel, "-smp", str(min(4, os.cpu_count() or 1)), "-m", "3072", "-nic", "none",
                "-display", "none", "-monitor", "none", "-serial", f"file:{console}", "-no-reboot",
                "-qmp", f"unix:{qmp},server=on,wait=off",
                "-kernel", env["kernel"], "-initrd", env["initrd"],
                "-append", "root=/dev/vda rw console=ttyS0 panic=-1 systemd.show_status=1",
                # The cached image is never changed: the guest's writes go to a temporary overlay.
                "-drive", f"file={env['image']},format=raw,if=virtio,snapshot=on",
                "-virtfs", f"local,path={share},mount_tag=kvib,security_model=none,id=kvib",
                "-device", "qemu-xhci,id=xhci",
                "-drive", f"if=none,id=drive-a,format=raw,file={disks[STICK_A]}",
                "-device", f"usb-storage,bus=xhci.0,drive=drive-a,id=stick-a,serial={STICK_A},removable=on",
                "-device", f"usb-uas,bus=xhci.0,id=uas-b,serial={DISK_B}",
                "-drive", f"if=none,id=drive-b,format=raw,file={disks[DISK_B]}",
                "-device", f"scsi-hd,bus=uas-b.0,scsi-id=0,lun=0,drive=drive-b,id=disk-b,serial={DISK_B}",
                "-drive", f"if=none,id=drive-c,format=raw,file={disks[STICK_C]},"
                          f"throttling.bps-write={STICK_C_WRITE_BYTES_PER_SECOND}",
                "-device", f"usb-storage,bus=xhci.0,drive=drive-c,id=stick-c,serial={STICK_C},removable=on"]
        started = time.monotonic()
        deadline = started + RUN_LIMIT_SECONDS
        qemu = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        monitor = Monitor(qmp, started + 30)
        answered = set()
        timed_out = False
        while qemu.poll() is None:
            if time.monotonic() > deadline:
                timed_out = True
                qemu.kill()
                break
            answer_requests(share, monitor, answered)
            time.sleep(0.2)
        qemu.wait()
        qemu_output = qemu.stdout.read().decode(errors="replace")
        ran = time.monotonic() - started

        out = os.path.join(share, "out")
        failures = []
        if timed_out:
            failures.append(f"the guest did not power off within {RUN_LIMIT_SECONDS} s")
        if qemu.returncode not in (0, -9) or qemu_output.strip():
            log(f"qemu ended {qemu.returncode}: {qemu_output.strip()}")
        rows_file = os.path.join(out, "rows.tsv")
        rows = []
        if os.path.exists(rows_file):
            with open(rows_file) as f:
                rows = [(line.rstrip("\n").split("\t", 4) + [""] * 5)[:5] for line in f if line.strip()]
        boot = open(os.path.join(out, "boot-seconds")).read().strip() if os.path.exists(os.path.join(out, "boot-seconds")) else "?"
        log(f"booted to the checks in {boot} s (guest uptime); qemu ran {ran:.0f} s")
        # Every expected row by its own verdict, once: one that never reported fails, as does
        # one the host does not know.
        verdicts = {}
        for id, result, seconds, name, detail in rows:
            log(f"row {result}: {name} ({seconds} s){': ' + detail if detail else ''}")
            if id in verdicts or id not in EXPECTED_ROWS:
                failures.append(f"row '{id}': {'reported twice' if id in verdicts else 'not a row the host knows'}")
            verdicts.setdefault(id, (result, detail))
        for id in EXPECTED_ROWS:
            result, detail = verdicts.get(id, (None, ""))
            if result is None:
                failures.append(f"row '{id}': never reported" + (" (the guest's checks did not reach their end)" if id == "end" else ""))
            elif result != "PASS":
                failures.append(f"row '{id}': {detail}")

        # The disks as the host has them after the power-off: A holds what the write row wrote
        # (and the refused user left it so), B what was written after the pull; behind each image,
        # and behind what stick C had written when pulled, nothing was written.
        host_checks = [
            ("host: stick A holds the write row's image", file_digest(disks[STICK_A], IMAGES["vm-a.iso"]) == digests["vm-a.iso"]),
            ("host: disk B holds the image written after the pull",
             file_digest(disks[DISK_B], IMAGES["vm-after-pull.iso"]) == digests["vm-after-pull.iso"]),
            ("host: stick C has nothing beyond the pulled write's image", untouched_after(disks[STICK_C], IMAGES["vm-pull.iso"])),
        ]
        for name, ok in host_checks:
            log(f"row {'PASS' if ok else 'FAIL'}: {name}")
            if not ok:
                failures.append(f"row '{name}'")

        if failures:
            for name in ("guest.log", "helper-journal.txt"):
                path = os.path.join(out, name)
                if os.path.exists(path):
                    print(f"---- guest's {name}\n" + open(path, errors="replace").read(), flush=True)
                else:
                    print(f"---- no {name} from the guest", flush=True)
            if os.path.exists(console):
                print("---- serial console\n" + open(console, errors="replace").read()[-60000:], flush=True)
            for f in failures:
                print(f"FAIL: {f}", flush=True)
            return 1
        log("all rows passed")
        return 0
    finally:
        if qemu and qemu.poll() is None:
            qemu.kill()
            qemu.wait()
        if keep:
            open(os.path.join(work, "kept"), "w").close()
            os.unlink(os.path.join(work, OWNER))
            os.close(owner)
            log(f"kept {work} (remove it when done)")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
