#!/usr/bin/env bash
# Runs CMD... in a private test world: its own network (loopback only), its
# own mounts, a fresh test PKI, /etc/hosts pointing the station's host names at
# the loopback, and a CA bundle that trusts the test CA. Nothing outside the
# namespace changes; the world directory is removed afterwards unless
# KELVO_KEEP_WORLD=1.
#
#   tests/e2e/in-namespace.sh /usr/bin/python3 -m unittest tests/e2e/test_window.py
#
# Inside, the environment carries:
#   KELVO_WORLD_DIR      the world's temp dir (pki/, hosts, ca-bundle.crt, home/, ...)
#   KELVO_STREAM_ADDR    the address stream.radiokelvo.it resolves to (127.0.0.2)
#   KELVO_RELAY_ADDR     the address relay.radiokelvo.it resolves to (127.0.0.3)
#   KELVO_PAGES_ADDR     the address the web hosts resolve to (127.0.0.1)
# and HOME, XDG_*_HOME, XDG_RUNTIME_DIR point into the world dir.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi

if [ "${KELVO_IN_NAMESPACE:-}" != "$$" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "$0: must run as root (it creates mount and network namespaces)" >&2
    exit 2
  fi
  self="$(readlink -f "$0")"
  # unshare execs the script directly, so the inner bash keeps this PID.
  export KELVO_IN_NAMESPACE=$$
  exec unshare --mount --net --propagation private "$self" "$@"
fi
unset KELVO_IN_NAMESPACE

stream_addr=127.0.0.2
relay_addr=127.0.0.3
pages_addr=127.0.0.1
hosts_web=(www.radiokelvo.it www.facebook.com)
hosts_all=(stream.radiokelvo.it relay.radiokelvo.it "${hosts_web[@]}")

# --- network: loopback plus one non-loopback address --------------------------
# glibc's getaddrinfo with AI_ADDRCONFIG (GLib uses it) returns nothing for
# IPv4 names while the only IPv4 addresses are loopback ones.
ip link set lo up
ip addr add 192.0.2.1/32 dev lo

# --- X sockets: private, so display numbers do not clash with other runs -----
# Xvfb's lock files (/tmp/.X<n>-lock) stay in the shared /tmp; world/x.py picks a
# free display number for that reason.
mkdir -p /tmp/.X11-unix
mount -t tmpfs -o mode=1777,size=1m kelvo-x11 /tmp/.X11-unix

# --- world dir ---------------------------------------------------------------
world="$(mktemp -d "${TMPDIR:-/tmp}/kelvo-world.XXXXXX")"
chmod 0755 "$world"   # the servers' unprivileged workers read below it

kill_leftovers() {
  # Every process still in this network namespace was started by this run.
  local me pid ns
  me="$(readlink /proc/$$/ns/net)"
  for sig in TERM KILL; do
    for pid in $(ls /proc | grep -E '^[0-9]+$'); do
      [ "$pid" = "$$" ] && continue
      ns="$(readlink "/proc/$pid/ns/net" 2>/dev/null)" || continue
      if [ "$ns" = "$me" ]; then kill -s "$sig" "$pid" 2>/dev/null || true; fi
    done
    if [ "$sig" = TERM ]; then sleep 0.2; fi
  done
  return 0
}

cleanup() {
  set +e
  kill_leftovers
  if [ "${KELVO_KEEP_WORLD:-0}" = 1 ]; then
    echo "$0: world kept in $world" >&2
  else
    rm -rf "$world"
  fi
}
trap cleanup EXIT

# --- PKI: a test CA, a rogue CA, and a cert from each for every host ---------
pki="$world/pki"
mkdir -p "$pki/good" "$pki/rogue"
new_ca() {  # name subject
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$pki/$1.key" -out "$pki/$1.pem" -days 30 -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
new_leaf() {  # ca dir host
  local key="$pki/$2/$3.key" csr="$pki/$2/$3.csr" crt="$pki/$2/$3.crt"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$key" -out "$csr" -subj "/CN=$3" 2>/dev/null
  openssl x509 -req -in "$csr" -CA "$pki/$1.pem" -CAkey "$pki/$1.key" \
    -CAcreateserial -days 30 -out "$crt" \
    -extfile <(printf '%s\n' "subjectAltName=DNS:$3" \
      "basicConstraints=critical,CA:FALSE" \
      "keyUsage=critical,digitalSignature,keyEncipherment" \
      "extendedKeyUsage=serverAuth") 2>/dev/null
  rm -f "$csr"
  cat "$crt" "$key" >"$pki/$2/$3.pem"   # cert and key in one file, for Icecast
}
new_ca ca "/O=Kelvo Test/CN=Kelvo Test CA"
new_ca rogue-ca "/O=Kelvo Rogue/CN=Kelvo Rogue CA"
for h in "${hosts_all[@]}"; do
  new_leaf ca good "$h"
  new_leaf rogue-ca rogue "$h"
done
chmod -R a+rX "$pki"

# --- name resolution and trust -----------------------------------------------
{
  echo "127.0.0.1 localhost"
  echo "::1 localhost ip6-localhost ip6-loopback"
  echo "$stream_addr stream.radiokelvo.it"
  echo "$relay_addr relay.radiokelvo.it"
  echo "$pages_addr ${hosts_web[*]}"
} >"$world/hosts"
mount --bind "$world/hosts" /etc/hosts

bundle=/etc/ssl/certs/ca-certificates.crt
cat "$bundle" "$pki/ca.pem" >"$world/ca-bundle.crt"
mount --bind "$world/ca-bundle.crt" "$bundle"

# --- a private home for everything started from here -------------------------
mkdir -p "$world/home" "$world/home/.config" "$world/home/.cache" \
  "$world/home/.local/share" "$world/run"
chmod 0700 "$world/run"
export HOME="$world/home"
export XDG_CONFIG_HOME="$world/home/.config"
export XDG_CACHE_HOME="$world/home/.cache"
export XDG_DATA_HOME="$world/home/.local/share"
export XDG_RUNTIME_DIR="$world/run"
# No session bus unless world/x.py starts one: GLib then gives up at once
# instead of autolaunching a daemon that would outlive the test.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$world/run/no-bus"
# Nor the machine's system bus: a test that wants one starts its own (world/desktop.py).
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$world/run/no-system-bus"
export NO_AT_BRIDGE=1
unset DISPLAY WAYLAND_DISPLAY PULSE_SERVER
# Nothing here may leave the machine: no proxies either.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

export KELVO_WORLD_DIR="$world"
export KELVO_STREAM_ADDR="$stream_addr"
export KELVO_RELAY_ADDR="$relay_addr"
export KELVO_PAGES_ADDR="$pages_addr"

status=0
"$@" || status=$?
exit "$status"
