#!/bin/bash
# The VM test's checks, run by the booted Debian's unit kvib-vm-checks.service from the share
# (/mnt/kvib) that run_vm.py fills: the package and its later versions, the images, the media
# host's certificates, config.sh. Each row writes one line to out/rows.tsv (name, PASS or FAIL,
# seconds, why); everything said goes to out/guest.log. The unit powers the machine off after.
# Every wait has its own deadline, and every run of the application its own limit.
set -uo pipefail
share=/mnt/kvib
. "$share/config.sh"
out=$share/out
exec >>"$out/guest.log" 2>&1
cut -d' ' -f1 /proc/uptime >"$out/boot-seconds"
echo "guest: checks start at uptime $(cat "$out/boot-seconds") s, kernel $(uname -r), $(systemctl --version | head -n1)"

id=$APP_ID
app=$APP
helper=$HELPER
socket_unit=$id.helper.socket
service=$id.helper.service
socket_path=/run/$id.helper.sock
media=/srv/media/Zelkor/download

# ---- the rows' frame ----
why=""
fail() { echo "FAIL: $*"; why+="$*; "; }
# A row whose premise did not hold has tested nothing: it fails, saying so.
inconclusive() { fail "inconclusive: $*"; }
expect_eq() { [[ "$2" == "$3" ]] || fail "$1: expected [$3], got [$2]"; }
# The clock in microseconds, and a span of it in seconds for people.
now_us() { local t=$EPOCHREALTIME; echo "${t//[!0-9]/}"; }
seconds() { printf '%d.%01d' $(($1 / 1000000)) $(($1 % 1000000 / 100000)); }
# Sleeps until the clock reads US; not at all when it is already past.
sleep_until() {
  local left=$(($1 - $(now_us)))
  ((left <= 0)) || sleep "$(printf '%d.%06d' $((left / 1000000)) $((left % 1000000)))"
}
# wait_until SECONDS COMMAND...: true once COMMAND is, false when the time is up.
wait_until() {
  local end=$(($(now_us) + $1 * 1000000)); shift
  until "$@"; do
    (($(now_us) < end)) || return 1
    sleep 0.2
  done
}
# The helper's journal so far, where the host finds it even if a later row never ends.
save_journal() { journalctl -b -u "$service" -u "$socket_unit" --no-pager >"$out/helper-journal.txt" 2>&1; }
# row ID NAME: runs row_ID and writes its verdict to out/rows.tsv (id, PASS or FAIL, seconds,
# name, why). A row whose function is missing, or fails without saying why, fails.
row() {
  local row_id=$1 row_name=$2
  why=""
  local start
  start=$(now_us)
  echo "== row $row_id: $row_name"
  if ! declare -F "row_$row_id" >/dev/null; then
    fail "no function row_$row_id: the row did not run"
  else
    local rc=0
    "row_$row_id" || rc=$?
    [[ $rc == 0 || -n $why ]] || fail "row_$row_id ended with status $rc without saying why"
  fi
  local took result=PASS
  took=$(seconds $(($(now_us) - start)))
  [[ -z $why ]] || result=FAIL
  echo "== row $result: $row_id ($took s) $why"
  printf '%s\t%s\t%s\t%s\t%s\n' "$row_id" "$result" "$took" "$row_name" "$why" >>"$out/rows.tsv"
  save_journal
}

# ---- the users, the media host, polkit ----
# buyer: the person who writes sticks, whom the administrator's rule lets write; stranger: an
# ordinary user with no rule, no session and no agent. Neither logs in: setpriv runs each
# without PAM, so no session exists.
for user in buyer stranger; do useradd -m -s /bin/bash "$user"; done
# as USER COMMAND...: COMMAND as USER, ended after $limit seconds (120 unless set).
as() {
  local user=$1; shift
  timeout "${limit:-120}" setpriv --reuid="$user" --regid="$user" --init-groups -- env -i HOME=/home/"$user" USER="$user" \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
cat >/etc/polkit-1/rules.d/50-kvib-vm-test.rules <<RULES
// The VM test's administrator lets buyer write sticks with the tool, without a password.
polkit.addRule(function(action, subject) {
  if (action.id == "$WRITE_ACTION" && subject.user == "buyer") return polkit.Result.YES;
});
RULES
echo "127.0.0.1 $MEDIA_HOST" >>/etc/hosts
mkdir -p /etc/ssl/certs "$media"
cat "$share/tls/ca.pem" >>/etc/ssl/certs/ca-certificates.crt
cp "$share/tls/server.pem" "$share/tls/server.key" /srv/
systemd-run --quiet --unit=kvib-media --working-directory=/srv/media \
  openssl s_server -quiet -WWW -accept 443 -cert /srv/server.pem -key /srv/server.key
# publish NAME: the manifest names image NAME; it is also put in USER's cache as a download
# would have left it (the write writes only what is cached).
publish() {
  local name=$1 user=${2:-buyer}
  local var=SHA_${name//[-.]/_}
  local size
  size=$(stat -c %s "$share/images/$name")
  jq -n --arg f "$name" --arg s "${!var}" --argjson n "$size" --arg u "https://$MEDIA_HOST/Zelkor/download/$name" \
    '{artifacts: {iso: {filename: $f, media_id: "37-N", sha256: $s, size: $n, url: $u}}}' >"$media/MANIFEST.json.tmp"
  mv "$media/MANIFEST.json.tmp" "$media/MANIFEST.json"
  local cache=/home/$user/.cache/$id
  as "$user" mkdir -p -m 0700 "$cache"
  cp "$share/images/$name" "$cache/$name"
  chown "$user:" "$cache/$name"
}
size_of() { stat -c %s "$share/images/$1"; }

# The disk (sdX) whose USB serial is SERIAL, as udev has it.
disk_of() {
  local d
  for d in /sys/block/sd*; do
    [[ -e $d ]] || continue
    [[ $(udevadm info --query=property --property=ID_SERIAL_SHORT --value --name="/dev/${d##*/}") == "$1" ]] &&
      { echo "${d##*/}"; return 0; }
  done
  return 1
}
# The kernel waits this long for a command of the disk before it resets the device: long
# enough for any hold of its writes.
patient() { echo 600 >"/sys/block/$1/device/timeout"; }
sectors_written() { awk '{ print $7 }' "/sys/block/$1/stat"; }
helper_pid() { systemctl show -p MainPID --value "$service"; }
# ask ACTION-TARGET: the host does it (run_vm.py: pull-stick-c, hold-drive-c, release-drive-c);
# false, saying why, unless it answers ok within 60 s.
asked=0
ask() {
  asked=$((asked + 1))
  local name=$asked-$1
  touch "$share/requests/$name"
  if ! wait_until 60 test -e "$share/answers/$name"; then fail "the host did not answer $1 within 60 s"; return 1; fi
  [[ $(cat "$share/answers/$name") == ok ]] || { fail "the host's answer to $1: $(cat "$share/answers/$name")"; return 1; }
}
ping_as() { as "${1:-buyer}" "$app" --elevate-ping >/tmp/ping.json 2>/tmp/ping.err; }

# ---- the rows ----

row_install() {
  if ! dpkg -i "$share/packages/${DEBS[0]}" >/tmp/dpkg.log 2>&1; then
    fail "dpkg -i: $(tail -n 5 /tmp/dpkg.log | tr '\n' ' ')"
    return
  fi
  expect_eq "the version installed" "$(dpkg-query -W -f '${Version}' "$PACKAGE")" "${VERSIONS[0]}"
  expect_eq "socket enabled" "$(systemctl is-enabled "$socket_unit")" enabled
  expect_eq "socket active" "$(systemctl is-active "$socket_unit")" active
  # Listening (__SO_ACCEPTCON) on the path, and PID 1 holds it.
  local inode
  inode=$(awk -v p="$socket_path" '$8 == p && $4 == "00010000" { print $7 }' /proc/net/unix)
  if [[ -z $inode ]]; then
    fail "nothing listens on $socket_path"
  elif ! ls -l /proc/1/fd | grep -qF "socket:[$inode]"; then
    fail "the listener on $socket_path is not PID 1's"
  fi
  expect_eq "service before any connection" "$(systemctl is-active "$service")" inactive
  local check rc=0
  check=$(as buyer "$app" --env-check 2>&1) || rc=$?
  expect_eq "--env-check exit" "$rc" 0
  expect_eq "--env-check ready" "$(jq -r .ready <<<"$check" 2>&1)" true
}

row_gate() {
  local gate rc=0
  gate=$(as buyer "$app" --confirm-gate --select-serial "$STICK_A" 2>/tmp/gate.err) || rc=$?
  echo "$gate"
  expect_eq "--confirm-gate exit" "$rc" 0
  expect_eq "disks listed" "$(jq -r '[.usb[].serial] | sort | join(" ")' <<<"$gate")" \
    "$(printf '%s\n' "$STICK_A" "$DISK_B" "$STICK_C" | sort | tr '\n' ' ' | sed 's/ $//')"
  expect_eq "the system disk offered" "$(jq -r '[.usb[] | select(.disk_name == "vda")] | length' <<<"$gate")" 0
  expect_eq "selected" "$(jq -r '.selected.serial // "none"' <<<"$gate")" "$STICK_A"
  expect_eq "can confirm" "$(jq -r .can_confirm <<<"$gate")" true
  local serial
  for serial in "$STICK_A" "$DISK_B" "$STICK_C"; do
    local listed disk
    listed=$(jq -c --arg s "$serial" '.usb[] | select(.serial == $s)' <<<"$gate")
    disk=$(jq -r .disk_name <<<"$listed")
    # udev's own reading of the disk: vendor and model as the INQUIRY data gave them (the _ENC
    # forms keep the blanks, which the kernel pads with), the USB serial, the bus.
    local -A p=()
    local key value
    while IFS='=' read -r key value; do p[$key]=$value; done < <(udevadm info --query=property --name="/dev/$disk")
    decode() { printf '%b' "$1" | sed 's/[[:space:]]*$//'; }
    expect_eq "$serial: bus" "${p[ID_BUS]:-}" usb
    expect_eq "$serial: serial" "${p[ID_SERIAL_SHORT]:-}" "$serial"
    expect_eq "$serial: vendor" "$(jq -r .vendor <<<"$listed")" "$(decode "${p[ID_VENDOR_ENC]:-}")"
    expect_eq "$serial: model" "$(jq -r .product <<<"$listed")" "$(decode "${p[ID_MODEL_ENC]:-}")"
    expect_eq "$serial: size" "$(jq -r .size <<<"$listed")" "$(blockdev --getsize64 "/dev/$disk")"
    expect_eq "$serial: eligible" "$(jq -r .eligible <<<"$listed")" true
  done
}

# The ping row's helper, when its ping was sent and had returned, and the last time it was seen
# running: the idle-end row's bounds.
ping_pid="" ping_sent=0 ping_returned=0 ping_seen_running=0
row_ping() {
  local rc=0
  ping_sent=$(now_us)
  ping_as buyer || rc=$?
  ping_returned=$(now_us)
  expect_eq "--elevate-ping exit" "$rc" 0
  expect_eq "--elevate-ping ok" "$(jq -r .ok /tmp/ping.json 2>&1)" true
  local pid
  pid=$(helper_pid)
  if [[ -z $pid || $pid == 0 ]]; then fail "no helper runs after the ping"; return; fi
  ping_pid=$pid
  expect_eq "helper started by" "$(systemctl show -p TriggeredBy --value "$service")" "$socket_unit"
  expect_eq "helper program" "$(readlink "/proc/$pid/exe")" "$helper"
  local -A s=()
  local key value
  while IFS=$':\t' read -r key value; do s[$key]=$(echo $value); done <"/proc/$pid/status"
  expect_eq "NoNewPrivs" "${s[NoNewPrivs]}" 1
  expect_eq "Seccomp" "${s[Seccomp]}" 2
  expect_eq "Umask" "${s[Umask]}" 0077
  # CAP_DAC_READ_SEARCH, CAP_SETGID, CAP_SETUID, CAP_SYS_PTRACE, CAP_SYS_ADMIN and no other.
  expect_eq "CapBnd" "${s[CapBnd]}" 00000000002800c4
  expect_eq "CapAmb" "${s[CapAmb]}" 0000000000000000
  [[ $(readlink "/proc/$pid/ns/net") != "$(readlink /proc/1/ns/net)" ]] || fail "the helper shares PID 1's network"
  expect_eq "mount namespace (PID 1's, for the unmount)" "$(readlink "/proc/$pid/ns/mnt")" "$(readlink /proc/1/ns/mnt)"
  expect_eq "uid" "$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")" 0
  local t
  t=$(now_us)
  [[ $(helper_pid) != "$pid" ]] || ping_seen_running=$t
}

# The helper's idle time, and how late after it the end may be seen: its last look and exit,
# systemd's bookkeeping, and this row's polls.
idle_seconds=30
idle_margin_seconds=3
row_idle_end() {
  [[ -n $ping_pid ]] || { fail "no helper from the ping row"; return; }
  # Polled: each poll's start while the helper still ran, and the end of the first that found
  # it ended.
  local state polled ended=0
  while true; do
    polled=$(now_us)
    state=$(systemctl is-active "$service")
    [[ $state == active || $state == deactivating ]] || { ended=$(now_us); break; }
    ping_seen_running=$polled
    ((polled - ping_returned < 120 * 1000000)) || break
    sleep 0.2
  done
  ((ended)) || { fail "the helper still runs 120 s after the ping"; return; }
  echo "idle end seen $(seconds $((ended - ping_sent))) s after the ping was sent, last seen running $(seconds $((ping_seen_running - ping_returned))) s after it returned"
  # It cannot end sooner than its idle time after the ping was sent (less the clock's reads).
  ((ended - ping_sent >= idle_seconds * 1000000 - 200000)) ||
    fail "the helper ended $(seconds $((ended - ping_sent))) s after the ping was sent, before its idle time of $idle_seconds s"
  # Nor later than the idle time and the margin after the ping returned: sure when it still ran
  # then, sure not when it was seen ended by then; between the two the polls were too slow to tell.
  local late=$(((idle_seconds + idle_margin_seconds) * 1000000))
  if ((ping_seen_running - ping_returned > late)); then
    fail "the helper still ran $(seconds $((ping_seen_running - ping_returned))) s after the ping returned, past its idle time of $idle_seconds s and $idle_margin_seconds s"
  elif ((ended - ping_returned > late)); then
    inconclusive "the helper was last seen running $(seconds $((ping_seen_running - ping_returned))) s and first seen ended $(seconds $((ended - ping_returned))) s after the ping returned"
  fi
  expect_eq "state after the idle end" "$state" inactive
  expect_eq "Result" "$(systemctl show -p Result --value "$service")" success
  expect_eq "ExecMainStatus" "$(systemctl show -p ExecMainStatus --value "$service")" 0
  local rc=0
  ping_as buyer || rc=$?
  expect_eq "ping after the idle end" "$rc" 0
  local pid
  pid=$(helper_pid)
  [[ $pid != 0 && $pid != "$ping_pid" ]] || fail "the next connection met pid $pid, not a new helper"
}

# write SERIAL IMAGE [USER]: the purchaser's write of the cached IMAGE to the disk of SERIAL;
# leaves the exit status in write_rc, the answer in /tmp/write.out and /tmp/write.err.
write_rc=0
write() {
  write_rc=0
  limit=300 as "${3:-buyer}" "$app" --write-once --select-serial "$1" >/tmp/write.out 2>/tmp/write.err || write_rc=$?
  echo "write-once $1 $2 as ${3:-buyer}: exit $write_rc: $(cat /tmp/write.out /tmp/write.err)"
}
# The disk holds IMAGE from its first byte, as read by the guest.
holds() { cmp -s -n "$(size_of "$2")" "/dev/$1" "$share/images/$2"; }

row_write() {
  local serial image
  for serial in "$STICK_A" "$DISK_B"; do
    image=vm-a.iso
    [[ $serial == "$DISK_B" ]] && image=vm-b.iso
    local disk
    disk=$(disk_of "$serial") || { fail "$serial: no disk"; continue; }
    # A mounted file system on it, which the helper must unmount first.
    mkfs.ext4 -q -F "/dev/$disk" && mkdir -p "/mnt/$serial" && mount "/dev/$disk" "/mnt/$serial" &&
      echo old >"/mnt/$serial/old.txt" || { fail "$serial: mkfs or mount"; continue; }
    publish "$image"
    write "$serial" "$image"
    expect_eq "$serial: --write-once exit" "$write_rc" 0
    local var=SHA_${image//[-.]/_}
    expect_eq "$serial: read back" "$(jq -r .usb_sha256 /tmp/write.out 2>&1)" "${!var}"
    findmnt -rn "/dev/$disk" >/dev/null && fail "$serial: still mounted"
    holds "$disk" "$image" || fail "$serial: the disk does not hold $image"
  done
}

row_refused() {
  local disk before after
  disk=$(disk_of "$STICK_A") || { fail "no disk $STICK_A"; return; }
  before=$(head -c 64M "/dev/$disk" | sha256sum)
  publish vm-b.iso stranger
  write "$STICK_A" vm-b.iso stranger
  [[ $write_rc != 0 ]] || fail "the ordinary user's write succeeded"
  grep -q "administrator permission was denied\|elevation_denied" /tmp/write.err /tmp/write.out ||
    fail "not refused by polkit: $(cat /tmp/write.err)"
  after=$(head -c 64M "/dev/$disk" | sha256sum)
  expect_eq "$STICK_A unchanged" "$after" "$before"
}

# start_write SERIAL IMAGE: the write in the background; its pid in writer.
writer=""
start_write() {
  ( write "$@"; echo "$write_rc" >/tmp/write.rc ) &
  writer=$!
}
# Waits for the background write; false when it has not ended within SECONDS.
finish_write() {
  if ! wait_until "$1" bash -c "! kill -0 $writer 2>/dev/null"; then
    kill "$writer" 2>/dev/null
    return 1
  fi
  wait "$writer"
  write_rc=$(cat /tmp/write.rc)
}

# Starts writing IMAGE to stick C (disk DISK) and, once SECTORS have gone, has the host hold the
# stick's writes, so what comes next meets the write in progress; false, saying why, when the
# write does not start.
start_held_write() {
  local disk=$1 image=$2 sectors=$3 base
  patient "$disk"
  publish "$image"
  base=$(sectors_written "$disk")
  start_write "$STICK_C" "$image"
  if ! wait_until 60 bash -c "(( \$(awk '{ print \$7 }' /sys/block/$disk/stat) > $base + $sectors ))"; then
    fail "the write did not start within 60 s"
    finish_write 5
    return 1
  fi
  ask hold-drive-c
  return 0
}

# After an upgrade no new connection may meet the program it replaced: PID runs the helper file
# installed now (NEW, its device:inode), and is not OLD, the helper from before the upgrade.
meets_new_program() {
  local what=$1 pid=$2 old=$3 new=$4
  if [[ -z $pid || $pid == 0 ]]; then
    fail "$what: no helper runs"
  elif [[ $pid == "$old" || $(stat -L -c %d:%i "/proc/$pid/exe" 2>/dev/null) != "$new" ]]; then
    fail "$what met pid $pid, which runs $(readlink "/proc/$pid/exe"), not the new file"
  fi
}
upgrade() {
  if ! dpkg -i "$share/packages/$1" >/tmp/dpkg.log 2>&1; then
    fail "dpkg -i $1: $(tail -n 5 /tmp/dpkg.log | tr '\n' ' ')"
    return 1
  fi
}

row_upgrade_during_write() {
  local disk
  disk=$(disk_of "$STICK_C") || { fail "no disk $STICK_C"; return; }
  start_held_write "$disk" vm-upgrade.iso 2048 || return
  local old
  old=$(helper_pid)
  upgrade "${DEBS[1]}"
  local new
  new=$(stat -c %d:%i "$helper")
  # The premise: the write, held, still runs in the helper from before the upgrade. One that
  # ended meanwhile either was cut short (a fault) or outran the hold (nothing tested).
  local running=yes
  kill -0 "$writer" 2>/dev/null || running=no
  expect_eq "the helper during the upgrade" "$(helper_pid)" "$old"
  ask release-drive-c
  if ! finish_write 300; then fail "the write did not end within 300 s"; return; fi
  local write_ended
  write_ended=$(now_us)
  if [[ $running == no ]]; then
    if [[ $write_rc == 0 ]]; then inconclusive "the write had ended before the upgrade did"; else fail "the write ended during the upgrade"; fi
  fi
  expect_eq "the write over the upgrade: exit" "$write_rc" 0
  expect_eq "read back" "$(jq -r .usb_sha256 /tmp/write.out 2>&1)" "$SHA_vm_upgrade_iso"
  expect_eq "the version installed" "$(dpkg-query -W -f '${Version}' "$PACKAGE")" "${VERSIONS[1]}"
  expect_eq "socket after the upgrade" "$(systemctl is-active "$socket_unit")" active
  local rc=0 sent
  sent=$(now_us)
  ping_as buyer || rc=$?
  expect_eq "ping after the write" "$rc" 0
  meets_new_program "the next connection" "$(helper_pid)" "$old" "$new"
  # Only a ping well within the idle time of the write's end shows that: later, an old helper
  # would have ended idle anyway (the margin is for the application's own end after its answer).
  ((sent - write_ended < (idle_seconds - 10) * 1000000)) ||
    inconclusive "the ping was sent $(seconds $((sent - write_ended))) s after the write ended"
}

# The stranger's write to stick A whose polkit question waits: stranger has no rule, so polkit
# asks an authentication agent, and the one registered for the writer's process (pkttyagent on a
# terminal of script's) reads its answer from a pipe nobody writes. The helper stays busy with
# it however long anything else takes. Its pid in question_writer, its end in /tmp/question.rc.
question_writer="" question_agent=""
ask_question() {
  publish vm-b.iso stranger
  rm -f /tmp/question.pid /tmp/question.go /tmp/agent.pid /tmp/agent.registered /tmp/agent.in /tmp/agent.out
  mkfifo -m 0644 /tmp/question.go
  mkfifo -m 0600 /tmp/agent.registered /tmp/agent.in
  # The writer waits on the fifo until its agent is registered, then becomes the application.
  ( limit=600 as stranger bash -c 'echo $$ >/tmp/question.pid; read -r _ </tmp/question.go; exec "$@"' write \
      "$app" --write-once --select-serial "$STICK_A" >/tmp/question.out 2>/tmp/question.err
    echo $? >/tmp/question.rc ) &
  question_writer=$!
  wait_until 30 test -s /tmp/question.pid || { fail "the stranger's writer did not start within 30 s"; return 1; }
  local pid
  pid=$(cat /tmp/question.pid)
  # The agent's input: a pipe held open here and never written.
  exec 7<>/tmp/agent.in
  script -qfec "echo \$\$ >/tmp/agent.pid; exec pkttyagent --process $pid --notify-fd 3 3>/tmp/agent.registered" /dev/null \
    </tmp/agent.in >/tmp/agent.out 2>&1 &
  # pkttyagent closes its notify descriptor once registered: the fifo's end of file.
  timeout 30 cat /tmp/agent.registered >/dev/null
  question_agent=$(cat /tmp/agent.pid 2>/dev/null)
  [[ -n $question_agent ]] && kill -0 "$question_agent" 2>/dev/null ||
    { fail "pkttyagent did not register for process $pid: $(cat /tmp/agent.out)"; return 1; }
  timeout 10 bash -c 'echo go >/tmp/question.go' || { fail "the stranger's writer did not take its start"; return 1; }
  wait_until 60 grep -q AUTHENTICATING /tmp/agent.out ||
    { fail "polkit did not ask the agent within 60 s: $(cat /tmp/agent.out /tmp/question.err)"; return 1; }
}
# The question waits still: the agent runs and the writer has no answer yet.
question_waits() { kill -0 "$question_agent" 2>/dev/null && kill -0 "$question_writer" 2>/dev/null; }
# Ends the question as a person closing the dialog would (the agent goes away): the write is
# refused. Waits for the writer; false when it has not ended within 60 s.
end_question() {
  [[ -z $question_agent ]] || kill -KILL "$question_agent" 2>/dev/null
  question_agent=""
  exec 7>&-
  local writer=$question_writer
  question_writer=""
  [[ -n $writer ]] || return 0
  wait_until 60 bash -c "! kill -0 $writer 2>/dev/null" || { kill "$writer" 2>/dev/null; return 1; }
  wait "$writer"
}

# The question holds the helper from before the upgrade, however long the upgrade takes; once it
# is over, each connection must meet the new program, at once and at pings 20 s apart (within the
# idle time, so an old helper left serving would never end idle between them).
row_pings_after_upgrade() {
  local disk before
  disk=$(disk_of "$STICK_A") || { fail "no disk $STICK_A"; return; }
  before=$(head -c 64M "/dev/$disk" | sha256sum)
  ask_question || { end_question; return 1; }
  local old
  old=$(helper_pid)
  upgrade "${DEBS[2]}"
  local new
  new=$(stat -c %d:%i "$helper")
  # The premise, right before the question ends: the helper that served before the upgrade is
  # still the unit's main process, with the question waiting, and the upgrade replaced its file.
  local now_pid
  now_pid=$(helper_pid)
  if ! question_waits; then
    inconclusive "the question no longer waited after the upgrade: $(cat /tmp/question.err)"
  elif [[ $now_pid != "$old" ]]; then
    inconclusive "the helper from before the upgrade (pid $old) is no longer the unit's main process (pid $now_pid)"
  elif [[ $(stat -L -c %d:%i "/proc/$old/exe" 2>/dev/null) == "$new" ]]; then
    inconclusive "the upgrade left the helper's file in place"
  fi
  local ended
  ended=$(now_us)
  end_question || fail "the stranger's write did not end within 60 s of its question"
  expect_eq "the stranger's write after its question: exit" "$(cat /tmp/question.rc 2>/dev/null)" 2
  grep -q "administrator permission was denied\|elevation_denied" /tmp/question.err /tmp/question.out ||
    fail "not refused: $(cat /tmp/question.err)"
  expect_eq "$STICK_A unchanged" "$(head -c 64M "/dev/$disk" | sha256sum)" "$before"
  [[ -z $why ]] || return
  local i rc pid sent=0 previous
  for i in 1 2 3; do
    previous=$sent
    ((i == 1)) || sleep_until $((previous + 20 * 1000000))
    sent=$(now_us)
    rc=0
    ping_as buyer || rc=$?
    pid=$(helper_pid)
    if ((i == 1)); then
      echo "ping 1, $(seconds $((sent - ended))) s after the question ended: exit $rc, pid $pid, $(readlink "/proc/$pid/exe")"
      # Sooner than the idle time after the question ended, as only then an old helper could not
      # have ended idle before it.
      ((sent - ended < idle_seconds * 1000000 - 200000)) ||
        { inconclusive "ping 1 was sent $(seconds $((sent - ended))) s after the question ended"; return; }
    else
      echo "ping $i, $(seconds $((sent - previous))) s after the last: exit $rc, pid $pid, $(readlink "/proc/$pid/exe")"
    fi
    expect_eq "ping $i: exit" "$rc" 0
    meets_new_program "ping $i" "$pid" "$old" "$new"
    [[ -z $why ]] || return
  done
}

row_pulled() {
  local c b
  c=$(disk_of "$STICK_C") || { fail "no disk $STICK_C"; return; }
  b=$(disk_of "$DISK_B") || { fail "no disk $DISK_B"; return; }
  start_held_write "$c" vm-pull.iso 4096 || return
  kill -0 "$writer" 2>/dev/null || fail "the write had ended before the pull"
  ask pull-stick-c
  if ! finish_write 180; then fail "the write did not end within 180 s of the pull"; return; fi
  expect_eq "the pulled write: exit" "$write_rc" 2
  grep -Eq "write failed: .*(I/O|Input/output|No such device|disappeared)" /tmp/write.err ||
    fail "no clear I/O failure: $(cat /tmp/write.err)"
  [[ ! -e /sys/block/$c ]] || fail "$c is still there"
  publish vm-after-pull.iso
  write "$DISK_B" vm-after-pull.iso
  expect_eq "the other disk's write: exit" "$write_rc" 0
  expect_eq "the other disk's read back" "$(jq -r .usb_sha256 /tmp/write.out 2>&1)" "$SHA_vm_after_pull_iso"
  holds "$b" vm-after-pull.iso || fail "$DISK_B does not hold the image"
}

row install "install: socket enabled and listening, service inactive, env check ready"
row gate "gate: the USB disks as udev reports them, the system disk not offered"
row ping "ping: socket-activated helper with the unit's protections"
row idle_end "idle end: between its idle time after the ping and a few seconds more, Result=success, the next connection a new helper"
row write "write: purchaser write of a cached image over a mounted ext4, each disk"
row refused "refused: an ordinary user without session or agent, disk unchanged"
row upgrade_during_write "upgrade during a write: it finishes, the next connection runs the new file"
row pings_after_upgrade "pings every 20 s after an upgrade held by a question: each runs the new file"
row pulled "pulled: a stick pulled out mid-write fails clearly, the other disk then written"
printf 'end\tPASS\t0\tthe checks reached their end\t\n' >>"$out/rows.tsv"
sync
