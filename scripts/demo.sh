#!/usr/bin/env bash
# The main job end to end, as root: a "server" namespace with a real Shadowsocks server, a DNS
# server and a web server; a "client" namespace whose only way out is a veth to it. In the client,
# `trelm setup` with the server's trelm:// link checks the server, writes the link into the
# configuration and installs trelm and the Guardian's launchd unit; `trelm up` installs the
# Guardian (trelm guardian, the root daemon) as a launchd unit, has launchd (here the macOS
# stand-in) start it and turns protection on; `trelm status` shows it; one page is
# fetched by name through the tunnel and one directly, the Core is killed while a download runs
# and the Guardian brings protection back with no packet leaving outside the tunnel (a capture on
# the client's link shows it), `trelm down` turns protection off and the routing table is shown
# restored. Every process it started is ended and everything made is removed on
# exit, also when interrupted (then it says "interrupted").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
trelm=$build/trelm
# trelm runs the macOS commands through the stand-in beside it.
standin=$build/macos-standin
singbox=$build/tests/support/singbox-standin
# The first process of the Guardian's PID namespace: it reaps what is orphaned there, as init.
reaper=$build/tests/e2e/reaping-init
[[ $EUID -eq 0 ]] || { echo "run as root: sudo $0" >&2; exit 1; }
for f in "$trelm" "$standin" "$singbox" "$reaper"; do
  [[ -x $f ]] || { echo "missing $f: build first (cmake --build build -j3)" >&2; exit 1; }
done

tag=$$
client=trelm-demo-client-$tag
server=trelm-demo-server-$tag
work=$(mktemp -d /tmp/trelm-demo.XXXXXX)
net=10.234.$((tag % 250 + 1))
server_ip=$net.2
client_ip=$net.1
web_ip=93.184.216.34  # the web server's public address, behind the server
servers=()  # the servers' own PIDs (ip netns exec replaces itself with the program)
holder=     # unshare, whose child reaps the Guardian's PID namespace, while it runs
holder_pid= # that reaper's PID
capture=    # tcpdump on the client's link while it runs
interrupted=
made=()     # the machine's folders this demo had to make as mount points, removed again at the end

alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]
}

any_alive() {
  local pid
  for pid; do alive "$pid" && return 0; done
  return 1
}

# Sends the signal to the processes and gives them `tenths` tenths of a second to end, then
# SIGKILL. They are children of this script, so they are reaped too.
stop() {
  local signal=$1 tenths=$2 i
  shift 2
  (($#)) || return 0
  kill "-$signal" "$@" 2>/dev/null
  for ((i = 0; i < tenths; i++)); do
    any_alive "$@" || break
    sleep 0.1
  done
  kill -KILL "$@" 2>/dev/null
  wait "$@" 2>/dev/null
}

cleanup() {
  trap '' INT TERM HUP
  set +e
  exec 1>&"$demo_out" 2>&"$demo_err"
  # The Guardian's PID namespace first: its first process's end ends the Guardian and the Core
  # at once (what they changed lives in the client namespace, which goes below).
  if [[ -n $holder ]]; then
    [[ -n $holder_pid ]] || holder_pid=$(cat "/proc/$holder/task/$holder/children" 2>/dev/null | awk '{print $1}')
    kill -KILL ${holder_pid:+"$holder_pid"} "$holder" 2>/dev/null
    wait "$holder" 2>/dev/null
    for ((i = 0; i < 100; i++)); do
      [[ -n $holder_pid ]] && alive "$holder_pid" || break
      sleep 0.1
    done
  fi
  [[ -n $capture ]] && stop INT 30 "$capture"
  stop TERM 30 "${servers[@]}"
  # Anything else left inside the namespaces (the proxy core's children) goes too.
  for ns in "$client" "$server"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  done
  ip link del "tdc$tag" 2>/dev/null
  ip netns del "$client" 2>/dev/null
  ip netns del "$server" 2>/dev/null
  rm -rf "$work"
  # The mount points it made are empty once the Guardian's mount namespace is gone.
  local dir
  for dir in "${made[@]}"; do
    [[ -d $dir ]] && find "$dir" -depth -type d -empty -delete 2>/dev/null
  done
  [[ -z $interrupted ]] || echo "interrupted" >&2
}
# The demo's own output, for the clean-up: a trap runs inside whatever redirection the command
# it interrupted had (a function's, such as `in_client ... 2>/dev/null`, holds in this shell).
exec {demo_out}>&1 {demo_err}>&2
trap cleanup EXIT
trap 'interrupted=1; exit 130' INT
trap 'interrupted=1; exit 143' TERM
trap 'interrupted=1; exit 129' HUP

step() { printf '\n== %s\n' "$*"; }
in_client() { ip netns exec "$client" "$@"; }
# Inside the Guardian's PID and mount namespace (its /var/run/trelm is private).
# Run in the background and awaited, so that a Ctrl-C reaches the clean-up at once.
in_guardian() {
  nsenter --target "$holder_pid" --pid --mount --net \
    env TRELM_MACOS_STANDIN="$standin" TRELM_STANDIN_STATE_DIR="$work/standin" \
    TRELM_STANDIN_RESOLV_CONF="$work/resolv.conf" "$@" &
  wait $!
}
in_server() { ip netns exec "$server" "$@"; }
# Starts a server in the server namespace in the background, its output discarded.
serve() {
  ip netns exec "$server" "$@" >/dev/null 2>&1 &
  servers+=($!)
}

step "namespaces: client $client_ip -> server $server_ip"
ip netns add "$server"
ip netns add "$client"
ip link add "tdc$tag" type veth peer name "tds$tag"
ip link set "tdc$tag" netns "$client"
ip link set "tds$tag" netns "$server"
in_client ip addr add "$client_ip/24" dev "tdc$tag"
in_server ip addr add "$server_ip/24" dev "tds$tag"
for ns in "$client" "$server"; do
  ip netns exec "$ns" ip link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
done
in_client ip link set "tdc$tag" up
in_server ip link set "tds$tag" up
in_client ip route add default via "$server_ip"

step "server side: Shadowsocks, DNS, web and TLS servers"
mkdir -p "$work/www"
echo "hello through the tunnel" > "$work/www/web"
echo "hello direct" > "$work/www/direct"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=tls.demo \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
head -c 16000000 /dev/zero > "$work/www/big"
# The web server's public address and the Core's health probe target (1.1.1.1:443) live
# behind the server.
in_server ip addr add "$web_ip/32" dev lo
in_server ip addr add 1.1.1.1/32 dev lo
serve ss-server -s "$server_ip" -p 8388 -k demo-secret -m aes-256-gcm -d "$server_ip"
serve dnsmasq -k --no-resolv --no-hosts --bind-interfaces --listen-address="$server_ip" \
  --address=/web.demo/"$web_ip" --address=/direct.demo/"$server_ip" --pid-file=
ip netns exec "$server" python3 -u -m http.server 8080 --bind 0.0.0.0 \
  --directory "$work/www" 2>"$work/web.log" >/dev/null &
servers+=($!)
serve openssl s_server -quiet -accept 1.1.1.1:443 -cert "$work/cert.pem" -key "$work/key.pem"
for target in "$server_ip/8388" "$server_ip/8080" "$web_ip/8080"; do
  for ((i = 0; i < 100; i++)); do
    in_client bash -c "exec 3<>/dev/tcp/$target" 2>/dev/null && break
    sleep 0.1
  done
done
# The client closes each probe at once, but a busy server may close its half later: until then
# its FIN is still to come, and the capture below would count it as a leak.
for ((i = 0; i < 100; i++)); do
  [[ -z $(in_client ss -tanH state fin-wait-1 state fin-wait-2 state closing) ]] && break
  sleep 0.1
done

# What the server's owner hands out, and the settings this Mac keeps beside it (the core to
# run, the DNS and a rule); trelm setup writes the link in.
ss_link="ss://$(printf 'aes-256-gcm:demo-secret' | base64 -w0 | tr '+/' '-_' | tr -d '=')@$server_ip:8388"
cat > "$work/config.yaml" <<YAML
global: true
singbox_bin: $singbox
dns:
  china: "$server_ip:53"
rules:
  - direct: [direct.demo]
YAML
echo "nameserver $server_ip" > "$work/resolv.conf"

tables() { in_client ip route show table all; in_client ip -6 route show table all; in_client ip rule; }
tables > "$work/routes.before"
step "routing table and rules of the client before"
cat "$work/routes.before"

# Every packet on the client's only link, from before the Guardian starts until the end.
# Started straight through ip netns exec, which becomes tcpdump: its PID is the capture's own, so
# the clean-up's signal reaches tcpdump itself rather than a shell that waits for it.
ip netns exec "$client" tcpdump -i "tdc$tag" -n -U -w "$work/link.pcap" 2>"$work/tcpdump.log" &
capture=$!
for _ in $(seq 50); do grep -q listening "$work/tcpdump.log" && break; sleep 0.1; done
grep -q listening "$work/tcpdump.log" || { echo "tcpdump never listened: $(cat "$work/tcpdump.log")" >&2; exit 1; }

step "the client: trelm setup checks the server and installs trelm and its Guardian, then trelm up turns protection on"
# The system folders (launchd's units and the installed executable among them) and the resolver
# file are private to a mount namespace of the client's own; its PID namespace holds the Guardian
# and the Cores it starts, so no other trelm on this machine is mistaken for one, and ends with
# everything in it when unshare ends. Like a daemon launchd runs, the Guardian is in a session of
# its own: a Ctrl-C reaches this script, whose clean-up ends it. Should this script be killed
# outright (no clean-up runs), the kernel ends unshare with it, and so the Guardian.
ip netns exec "$client" setsid setpriv --pdeathsig KILL unshare --pid --fork --kill-child --mount-proc "$reaper" &
holder=$!
for _ in $(seq 50); do
  holder_pid=$(cat "/proc/$holder/task/$holder/children" 2>/dev/null | awk '{print $1}')
  [[ -n $holder_pid ]] && break
  sleep 0.1
done
# A mount point the machine lacks is made for the time of the demo (its topmost missing folder
# is removed again at the end); everything written there stays in the private tmpfs.
for d in /etc/trelm /var/run/trelm /var/lib/trelm /var/log /Library /usr/local/bin; do
  top=$d
  while [[ ! -e $(dirname "$top") ]]; do top=$(dirname "$top"); done
  [[ -e $top ]] || made+=("$top")
  in_guardian sh -c "mkdir -p $d && mount -t tmpfs -o mode=0755 tmpfs $d"
done
in_guardian mkdir -p /Library/LaunchDaemons /Library/Logs
in_guardian cp "$work/config.yaml" /etc/trelm/config.yaml
# The stand-in replaces the resolver file by a rename; the client follows the newest one.
follow_resolver() {
  in_guardian umount /etc/resolv.conf 2>/dev/null || true
  in_guardian mount --bind "$work/resolv.conf" /etc/resolv.conf
}
follow_resolver
link=$("$trelm" trelmlink "$ss_link")
echo "sudo trelm setup '$link'"
in_guardian "$trelm" setup "$link"
echo "trelm up"
in_guardian "$trelm" up
follow_resolver
echo "the client's resolver now: $(cat "$work/resolv.conf")"

step "trelm status (as root, then as the user nobody)"
in_guardian "$trelm" status
in_guardian runuser -u nobody -- "$trelm" status | head -2

step "fetching through trelm"
in_guardian curl -sS --max-time 20 http://web.demo:8080/web
in_guardian curl -sS --max-time 20 http://direct.demo:8080/direct

step "which path each request took (the web server's view of its peer)"
grep "GET /\(web\|direct\)" "$work/web.log" | while read -r peer _; do
  case "$peer" in
    "$client_ip") echo "$peer: direct (the client fetched it itself)";;
    *) echo "$peer: proxied (the Shadowsocks server fetched it)";;
  esac
done

step "the Core killed (kill -9) while a download runs"
in_guardian curl -sS -o /dev/null --limit-rate 1M --max-time 60 http://web.demo:8080/big 2>/dev/null &
download=$!
sleep 1
core_pid() { in_guardian pgrep -o -f "trelm run -c" || true; }
first=$(core_pid)
# trelm status --watch prints each status the Guardian publishes: a state held for a fraction of
# a second (the barrier while the Core restarts) shows too.
in_guardian "$trelm" status --watch > "$work/watch" 2>&1 &
watcher=$!
for _ in $(seq 50); do grep -q generation= "$work/watch" && break; sleep 0.1; done
in_guardian kill -9 "$first"
echo "killed the Core (PID $first)"
for _ in $(seq 120); do
  now=$(core_pid)
  [[ -n $now && $now != "$first" ]] &&
    in_guardian "$trelm" status --json | grep -q '"protection_state": "protected"' && break
  sleep 0.5
done
in_guardian pkill -INT -f "trelm status --watch"  # Ctrl-C, as a person ends it
wait "$watcher" || { echo "⚠ trelm status --watch ended with $?" >&2; exit 1; }
echo "trelm status --watch printed:"
cat "$work/watch"
# The status is recomputed at most every 3 s unless a request changes it, so a restart behind
# the barrier that is quicker than that shows only in the Guardian's log.
if in_guardian grep -q "guardian_core_exited_unexpectedly pid=$first" /var/log/trelm-guard.err.log; then
  echo "the Guardian saw the Core (PID $first) end and started it again (PID $(core_pid))"
else
  echo "⚠ the Guardian's log does not show the Core's exit" >&2
  exit 1
fi
in_guardian pkill -f "limit-rate" 2>/dev/null || true
wait "$download" 2>/dev/null || true

step "protection off: trelm down"
in_guardian "$trelm" down
follow_resolver
in_guardian "$trelm" status

step "stopping the Guardian: launchctl bootout system/com.orvane.trelm.guard"
in_guardian "$standin" launchctl bootout system/com.orvane.trelm.guard
if in_guardian pgrep -f "trelm guardian" >/dev/null; then
  echo "⚠ the Guardian still runs" >&2
  exit 1
fi
echo "the Guardian stopped"

stop INT 30 "$capture" || true
capture=
step "what the capture on the client's link saw"
# A capture that cannot be read, or that never saw the tunnel, proves nothing.
captured() { tcpdump -r "$work/link.pcap" -n "$@" 2>>"$work/tcpdump.log" || { echo "cannot read the capture" >&2; exit 1; }; }
# The Guardian holds the Core's utun device, so when the Core is killed the capture routes
# through it stay until the Guardian's barrier is in: any packet not to the proxy server, the
# moment of the kill included, is a leak.
captured -tt "ip and not host $server_ip" > "$work/leaks"
outside=$(wc -l < "$work/leaks")
tunnel=$(captured "host $server_ip and tcp port 8388" | wc -l)
echo "$tunnel packets to and from the proxy server, $outside to or from anything else"
if ((tunnel == 0)); then
  echo "⚠ the capture saw no tunnel traffic: $(cat "$work/tcpdump.log")" >&2
  exit 1
elif ((outside == 0)); then
  echo "✅ no packet left the client except to the proxy server"
else
  head -20 "$work/leaks"
  echo "⚠ packets left the client outside the tunnel" >&2
  exit 1
fi

tables > "$work/routes.after"
step "routing table and rules of the client after"
cat "$work/routes.after"
if diff -u "$work/routes.before" "$work/routes.after"; then
  echo "✅ the routing table and rules are exactly as they were"
else
  echo "⚠ the routing table or rules differ" >&2
  exit 1
fi
