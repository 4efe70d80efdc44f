#!/usr/bin/env bash
# The time limits of the Windows service under Wine while a steady load runs: a
# header that trickles a byte every 5 s, a body that stalls after 10 of its 100
# bytes and a client that sends nothing must each be closed by 62 s (the limits are
# 60 s, the sweep runs every second), not only once the load stops. The service runs
# as a Windows service in a Wine prefix of its own; the load (CONNS connections of
# GET 10 notes, for DURATION seconds) and the slow clients come from the Linux side.
# Environment: SERVICE_EXE=<qor-service.exe> (built into build-windows/ when
# missing) CONNS=32 DURATION=90, and those of common.sh.
set -uo pipefail
source "$(dirname "$0")/windows_common.sh"
enter_netns "$@"

CONNS=${CONNS:-32}
DURATION=${DURATION:-90}
use_data_folder wine
start_wine_service "$SERVICE_EXE"
load --await 30 --path "$OTHER" >/dev/null || { echo "the service gave no answer within 30 s"; exit 1; }
seed_notes || { echo "seeding the notes failed"; exit 1; }

# Prints "trickle=S stalled_body=S idle=S": seconds from each client's connect to the
# service's close, -1 when it was still open after CAP seconds.
slow_clients() {
  python3 - "$PORT" "$(q c10)" "$1" <<'EOF'
import socket, sys, threading, time

port, path, cap = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
closed = {}

def watch(name, first, trickle):
    s = socket.create_connection(("127.0.0.1", port))
    t0 = time.time()
    s.settimeout(0.2)
    closed[name] = -1
    try:
        if first:
            s.sendall(first)
        next_byte = t0 + 5
        while time.time() - t0 < cap:
            if trickle and time.time() >= next_byte:
                s.sendall(b"a")
                next_byte += 5
            try:
                if s.recv(4096) == b"":
                    break
            except socket.timeout:
                continue
    except OSError:
        pass
    if time.time() - t0 < cap:
        closed[name] = time.time() - t0
    s.close()

post = ("POST %s HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
        % path).encode() + b'{"note":"x'
clients = [("trickle", ("GET %s HTTP/1.1\r\nX: " % path).encode(), True),
           ("stalled_body", post, False),
           ("idle", b"", False)]
threads = [threading.Thread(target=watch, args=c) for c in clients]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(" ".join("%s=%.1f" % (c[0], closed[c[0]]) for c in clients), flush=True)
EOF
}

echo "== $CONNS connections of GET 10 notes for $DURATION s, and three slow clients"
scenario_args get10
"$LOAD" --port $PORT --label load --conns "$CONNS" --duration "$DURATION" --timeout 10000 \
  "${ARGS[@]}" >"$DATA/load.out" 2>&1 &
LOADER=$!
BACKGROUND+=("$LOADER")
sleep 2
result=$(slow_clients $((DURATION + 20)))
wait "$LOADER"
BACKGROUND=()
echo "  load: $(cat "$DATA/load.out")"
echo "  closed after (s): $result"
for name in trickle stalled_body idle; do
  s=$(echo "$result" | sed -n "s/.*$name=\([-0-9.]*\).*/\1/p")
  verdict "$name closed under load" $(awk -v s="$s" 'BEGIN{exit !(s >= 0 && s <= 62)}' && echo 1 || echo 0) \
    "after $s s (target by 62 s, while the load runs for $DURATION s)"
done
$wine/wine64 net stop vezevuraduvi </dev/null >/dev/null
exit $FAILED
