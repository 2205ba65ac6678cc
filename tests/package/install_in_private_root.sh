#!/usr/bin/env bash
# Installs the server package into a private view of this machine and serves from it.
# Run inside a new mount namespace (unshare --mount): /etc, /usr and /var become overlays whose
# changes land in SCRATCH, and /run an empty tmpfs, so neither the machine's files nor its
# service manager see anything. Usage: install_in_private_root.sh DEB PORT WEBPORT SCRATCH
set -euo pipefail
deb=$1 port=$2 web=$3 scratch=$4

# Exit status 77: this machine cannot make the private view (no overlay, no mounts allowed).
for d in etc usr var; do
  mkdir -p "$scratch/$d.upper" "$scratch/$d.work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$scratch/$d.upper,workdir=$scratch/$d.work" "/$d" || exit 77
  [ "$(findmnt -n -o FSTYPE "/$d")" = overlay ] || { echo "/$d is not private" >&2; exit 1; }
done
mount -t tmpfs tmpfs /run || exit 77
unset SENTRYD_REGISTRY SENTRYD_RUNDIR  # the package's own store, /etc/sentryd/registry

web_pid=
cleanup() {
  /usr/sbin/sentryd-svc stop sentryd >/dev/null 2>&1 || true
  if pid=$(fuser /run/sentryd/sentryd.ctl 2>/dev/null); then kill -9 $pid 2>/dev/null || true; fi
  [ -z "$web_pid" ] || kill "$web_pid" 2>/dev/null || true
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i"; }

# What the maintainer scripts made.
getent passwd sentryd >/dev/null || fail "no sentryd account"
[ "$(stat -c %U:%a /var/log/sentryd)" = sentryd:750 ] || fail "/var/log/sentryd: $(stat -c %U:%a /var/log/sentryd)"
grep -q '^auth 127.0.0.0/255.0.0.0 - null$' /etc/sentryd/sentryd.conf || fail "no sample policy"
reg=/usr/bin/sentryd-reg
server='SOFTWARE\Quorvane\Socks5\Server'
service='SYSTEM\CurrentControlSet\Services\sentryd'
[ "$($reg get "$server" 'Maximum Connections')" = 1024 ] || fail "Maximum Connections"
[ "$($reg get "$server" 'Configuration File')" = /etc/sentryd/sentryd.conf ] || fail "Configuration File"
[ "$($reg get "$service" Start)" = 3 ] || fail "the service starts by itself"
[ "$($reg get "$service" ObjectName)" = sentryd ] || fail "ObjectName"
[ "$($reg get "$service" WorkingDirectory)" = /etc/sentryd ] || fail "WorkingDirectory"
if [ -x /usr/lib/systemd/systemd ]; then
  unit=/etc/systemd/system/sentryd.service
  grep -qx 'User=sentryd' "$unit" || fail "unit: $(cat $unit)"
  grep -qx 'ExecStart="/usr/sbin/sentryd" "-start"' "$unit" || fail "unit ExecStart"
  [ ! -e /etc/systemd/system/multi-user.target.wants/sentryd.service ] || fail "unit enabled"
fi
[ "$(/usr/sbin/sentryd-svc query sentryd)" = "1 stopped" ] || fail "something started"

# Started from the package, on a loopback port, it serves the sample policy's clients.
mkdir -p "$scratch/www" && echo "served through the package" >"$scratch/www/index.html"
python3 -m http.server "$web" --bind 127.0.0.1 --directory "$scratch/www" >/dev/null 2>&1 &
web_pid=$!
$reg set "$server" Port dword "$port"
/usr/sbin/sentryd || fail "start: $(/usr/sbin/sentryd-svc query sentryd)"
[ "$(/usr/sbin/sentryd-svc query sentryd)" = "4 running" ] || fail "not running"
owner=$(stat -c %U /run/sentryd/sentryd.ctl)
[ "$owner" = sentryd ] || fail "the service runs as $owner, not as its account"
body=
for _ in $(seq 50); do
  body=$(curl -sf --max-time 5 --socks5-hostname "127.0.0.1:$port" "http://127.0.0.1:$web/") && break
  sleep 0.1
done
[ "$body" = "served through the package" ] || fail "curl through the installed server: '$body'"
/usr/sbin/sentryd config || fail "reconfigure"
/usr/sbin/sentryd-svc stop sentryd >/dev/null || fail "stop"

# Removing it deletes the service; purging the settings and logs.
dpkg -r sentryd >>"$scratch/dpkg.log" 2>&1 || fail "dpkg -r"
! $reg get "$service" ImagePath >/dev/null 2>&1 || fail "the service entry outlived the package"
[ ! -e /etc/systemd/system/sentryd.service ] || fail "the unit outlived the package"
dpkg -P sentryd >>"$scratch/dpkg.log" 2>&1 || fail "dpkg -P"
[ ! -e /var/log/sentryd ] || fail "purge left /var/log/sentryd"
echo "installed, served and removed"
