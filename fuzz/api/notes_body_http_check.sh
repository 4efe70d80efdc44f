#!/usr/bin/env bash
# Runs notes_body_http_check against a service of its own: in a private network
# namespace (the port is fixed), on a fresh data folder, with the service's memory
# and descriptors sampled meanwhile. Exits with the checker's status, or 1 when the
# service did not stop cleanly.
# Usage: fuzz/api/notes_body_http_check.sh SERVICE CHECKER [checker options...]
# Environment: DATA_ROOT (default /tmp) for the data folder.
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 SERVICE CHECKER [checker options...]" >&2
  exit 2
fi
if [ "${QOR_CHECK_IN_NETNS:-}" != 1 ]; then
  ns=(-n)
  [ "$(id -u)" = 0 ] || ns=(-rn)
  exec unshare "${ns[@]}" -- env QOR_CHECK_IN_NETNS=1 bash "$0" "$@"
fi
service=$(realpath "$1")
checker=$(realpath "$2")
shift 2
ip link set lo up

data=$(mktemp -d "${DATA_ROOT:-/tmp}/qor-http-check.XXXXXX")
env -u NOTIFY_SOCKET STATE_DIRECTORY="$data" "$service" >"$data/service-output.txt" 2>&1 &
service_pid=$!
sampler_pid=
trap '[ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null; kill "$service_pid" 2>/dev/null; rm -rf "$data"' EXIT

# Resident memory (kB) and descriptors, every 5 s.
(
  while sleep 5 && kill -0 "$service_pid" 2>/dev/null; do
    rss=$(awk '$1 == "VmRSS:" {print $2}' "/proc/$service_pid/status" 2>/dev/null)
    fds=$(ls "/proc/$service_pid/fd" 2>/dev/null | wc -l)
    echo "${rss:-0} $fds" >>"$data/samples.txt"
  done
) &
sampler_pid=$!

"$checker" --await 15 "$@"
status=$?

kill "$sampler_pid" 2>/dev/null
wait "$sampler_pid" 2>/dev/null
sampler_pid=
[ -s "$data/samples.txt" ] && awk 'NR == 1 {r1 = $1; f1 = $2} {if ($1 > r) r = $1; if ($2 > f) f = $2}
     END {printf "service: resident %d kB after 5 s, %d kB at most; descriptors %d, %d at most\n",
          r1, r, f1, f}' "$data/samples.txt"
kill -TERM "$service_pid"
wait "$service_pid"
service_status=$?
if [ "$service_status" != 0 ]; then
  echo "the service ended with $service_status; its output:" >&2
  sed 's/^/  /' "$data/service-output.txt" >&2
  status=1
fi
exit "$status"
