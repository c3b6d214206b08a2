#!/usr/bin/env bash
# The main job end to end, as root: a "server" namespace with a real Shadowsocks server, a DNS
# server and a web server; a "client" namespace whose only way out is a veth to it; trelm run in
# the client takes over its routes, one page is fetched through the tunnel and one directly, the
# Core is stopped and the routing table is shown restored. Every process it started is ended and
# everything made is removed on exit, also when interrupted (then it says "interrupted").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
trelm=$build/trelm
# trelm runs the macOS commands through the stand-in beside it.
standin=$build/macos-standin
singbox=$build/tests/support/singbox-standin
[[ $EUID -eq 0 ]] || { echo "run as root: sudo $0" >&2; exit 1; }
for f in "$trelm" "$standin" "$singbox"; do
  [[ -x $f ]] || { echo "missing $f: build first (cmake --build build -j3)" >&2; exit 1; }
done

tag=$$
client=trelm-demo-client-$tag
server=trelm-demo-server-$tag
work=$(mktemp -d /tmp/trelm-demo.XXXXXX)
net=10.234.$((tag % 250 + 1))
server_ip=$net.2
client_ip=$net.1
servers=()  # the servers' own PIDs (ip netns exec replaces itself with the program)
core=       # trelm's own PID while it runs
interrupted=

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
  # The Core first: it restores what it changed (its own watchdog ends it within 15 s).
  [[ -n $core ]] && stop TERM 200 "$core"
  stop TERM 30 "${servers[@]}"
  # Anything else left inside the namespaces (the proxy core's children) goes too.
  for ns in "$client" "$server"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  done
  ip link del "tdc$tag" 2>/dev/null
  ip netns del "$client" 2>/dev/null
  ip netns del "$server" 2>/dev/null
  rm -rf "$work"
  [[ -z $interrupted ]] || echo "interrupted" >&2
}
trap cleanup EXIT
trap 'interrupted=1; exit 130' INT
trap 'interrupted=1; exit 143' TERM
trap 'interrupted=1; exit 129' HUP

step() { printf '\n== %s\n' "$*"; }
in_client() { ip netns exec "$client" "$@"; }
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
serve ss-server -s "$server_ip" -p 8388 -k demo-secret -m aes-256-gcm -d "$server_ip"
serve dnsmasq -k --no-resolv --no-hosts --bind-interfaces --listen-address="$server_ip" \
  --address=/web.demo/"$server_ip" --address=/direct.demo/"$server_ip" --pid-file=
ip netns exec "$server" python3 -u -m http.server 8080 --bind "$server_ip" \
  --directory "$work/www" 2>"$work/web.log" >/dev/null &
servers+=($!)
serve openssl s_server -quiet -accept "$server_ip:8443" -cert "$work/cert.pem" \
  -key "$work/key.pem"
for port in 8388 8080 8443; do
  for ((i = 0; i < 100; i++)); do
    in_client bash -c "exec 3<>/dev/tcp/$server_ip/$port" 2>/dev/null && break
    sleep 0.1
  done
done

cat > "$work/config.yaml" <<YAML
server: "ss://$(printf 'aes-256-gcm:demo-secret' | base64 -w0 | tr '+/' '-_' | tr -d '=')@$server_ip:8388"
global: true
singbox_bin: $singbox
dns:
  china: "$server_ip:53"
rules:
  - direct: [direct.demo]
YAML

tables() { in_client ip route show table all; in_client ip rule; }
tables > "$work/routes.before"
step "routing table and rules of the client before"
cat "$work/routes.before"

step "trelm run in the client"
# The Core's system folders are private to its own mount namespace; each program execs the
# next, so $! is trelm's own PID.
ip netns exec "$client" unshare -m sh -c '
  for d in /etc/trelm /var/run/trelm /var/lib/trelm; do mkdir -p $d; mount -t tmpfs tmpfs $d; done
  exec "$@"' sh env TRELM_DEBUG=1 \
  "$trelm" run -c "$work/config.yaml" --probe "$server_ip:8443" \
  >"$work/core.log" 2>&1 &
core=$!
for _ in $(seq 120); do
  grep -q "has taken over this machine" "$work/core.log" && break
  alive "$core" || break
  sleep 0.25
done
grep "routing brain\|tunnel healthy\|hijacked\|taken over" "$work/core.log" || { cat "$work/core.log"; exit 1; }

fetch() {
  local name=$1 path=$2 fake
  fake=$(in_client dig +short +tries=2 +time=3 @198.51.100.2 "$name")
  echo "$name -> $fake (the Core's DNS answer)"
  in_client curl -sS --max-time 20 --resolve "$name:8080:$fake" "http://$name:8080$path"
}
step "fetching through trelm"
fetch web.demo /web
fetch direct.demo /direct

step "which path each request took (the web server's view of its peer)"
grep "GET" "$work/web.log" | while read -r peer _; do
  case "$peer" in
    "$server_ip") echo "$peer: proxied (the Shadowsocks server fetched it)";;
    "$client_ip") echo "$peer: direct (the client fetched it itself)";;
  esac
done
grep "GET" "$work/web.log"

step "stopping the Core (SIGTERM)"
kill -TERM "$core"
if wait "$core"; then
  echo "trelm exited 0"
else
  echo "trelm exited $?" >&2
  cat "$work/core.log"
  exit 1
fi
core=
grep "restoring\|restored" "$work/core.log"

tables > "$work/routes.after"
step "routing table and rules of the client after"
cat "$work/routes.after"
if diff -u "$work/routes.before" "$work/routes.after"; then
  echo "✅ the routing table and rules are exactly as they were"
else
  echo "⚠ the routing table or rules differ" >&2
  exit 1
fi
