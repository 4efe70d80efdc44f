#!/usr/bin/env bash
# Clients that send their whole request and then shut down their sending side, as
# `printf ... | nc -N` does (also HTTP/1.0 scripts and some proxies): COUNT of each
# from 127.0.0.3, one at a time, each read to the service's close:
#   post     a POST with Content-Length
#   chunked  a chunked POST
#   get10    a GET of 10 notes
#   list     a GET of a list of many slices (1000 notes of 2000 characters, 2 MB)
# each with the service idle, then while another client (127.0.0.5) loops GETs of a
# 5 MB list (2500 notes of 2000 characters). Figures per row: answered whole, and of
# the POSTs answered 204, how many the contact's list holds afterwards.
# Run time: about 10 s, more when requests wait for their time-out (30 s each).
# Environment: COUNT=20 and those of common.sh.
set -uo pipefail
source "$(dirname "$0")/common.sh"
enter_netns "$@"

CLIENTS="python3 $(dirname "$0")/clients.py"
COUNT=${COUNT:-20}
use_data_folder halfclose

machine_note
start_service "$DATA" || exit 1
seed_probe
stop_service
seed_rows "$DATA/vovEdavidu.db" list2m 1000 2000 && seed_rows "$DATA/vovEdavidu.db" l5m 2500 2000 || exit 1
start_service "$DATA" || exit 1

for busy in idle busy; do
  loader=
  if [ $busy = busy ]; then
    "$LOAD" --port $PORT --label lists --source 127.0.0.5 --conns 1 --duration 3600 --timeout 60000 \
      --path "$(q l5m)" --expect 200 >"$DATA/lists.out" 2>"$DATA/lists.err" &
    loader=$!
    BACKGROUND+=("$loader")
    sleep 1
  fi
  echo "== half-closed requests, the service $([ $busy = idle ] && echo idle || echo "beside a client looping 5 MB lists"); load average $(cut -d' ' -f1-3 /proc/loadavg)"
  for row in "post hc-post-$busy" "chunked hc-chunked-$busy" "get c10" "get list2m"; do
    set -- $row
    echo "  $1 $2: $($CLIENTS halfclose "$1" "$COUNT" 127.0.0.3 "$(q "$2")")"
  done
  if [ -n "$loader" ]; then
    end_background "$loader"
    echo "  the lists meanwhile: $(cat "$DATA/lists.out"); $(sed -n 's/.*\(status\[.*\)/\1/p' "$DATA/lists.err")"
  fi
done
