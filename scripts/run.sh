#!/usr/bin/env bash
# Builds OrlaNet as a development build and starts it beside the demo control plane.
#
# The development build (-DORLA_DEV_BUILD=ON) has every built-in host on loopback: its API base is the demo
# control plane on 127.0.0.1 (tools/demo-control-plane, accounts in memory), its seeds, probe and trace
# addresses and update mirrors are loopback addresses, so nothing it does leaves this machine. The demo prints
# its demo account and, for new accounts, the e-mail verification codes.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

build=${ORLA_BUILD_DIR:-build}
port=${ORLA_DEMO_PORT:-47180}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLA_DEV_BUILD=ON -DORLA_DEMO_CONTROL_PLANE_PORT="$port"
cmake --build "$build" -j "$(nproc)"

# A taken port is told before anything starts (the demo would refuse it too, but a check of the port below
# could meet the other program and start the client against it).
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "run.sh: 127.0.0.1:$port is in use (another demo control plane?); set ORLA_DEMO_PORT to another port" >&2
  exit 1
fi

# Ctrl-C (or a stop signal to this script) and the end of OrlaNet both stop the demo, and OrlaNet with it.
demo=
client=
stop() {
  trap - EXIT INT TERM HUP
  [ -z "$client" ] || kill "$client" 2>/dev/null || true
  [ -z "$demo" ] || kill "$demo" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The demo also serves the update mirror (the port after its own): no newer version by default;
# ORLA_DEMO_OFFER_UPDATE=1 makes it offer one, signed with this build folder's development key.
offer=()
[ "${ORLA_DEMO_OFFER_UPDATE:-0}" = 1 ] && offer=(--offer-update)
"$build/bin/demo-control-plane" --port "$port" --update-port "$((port + 1))" "${offer[@]}" &
demo=$!
# The client starts once the demo answers (or gives up when the demo could not start).
for _ in $(seq 100); do
  if ! kill -0 "$demo" 2>/dev/null; then
    echo "run.sh: the demo control plane did not start (is 127.0.0.1:$port in use? set ORLA_DEMO_PORT)" >&2
    exit 1
  fi
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
# In the background, so that this script takes Ctrl-C at once and passes the stop on (OrlaNet leaves through
# its usual exit path on SIGTERM: the core stops and the proxy settings go back).
"$build/bin/orlanet" "$@" &
client=$!
status=0
wait "$client" || status=$?
client=
exit "$status"
