#!/usr/bin/env bash
# A long mixed load (default 10 minutes): POSTs, GETs of 10 and of 1000 notes and
# 404s side by side. Every request must succeed, and the service's resident memory
# must stay within 10% once warm (sampled every SAMPLE seconds after the first
# minute). Not for CI: it takes as long as it says.
# Environment: MINUTES=10 SAMPLE=10, and those of common.sh.
set -uo pipefail
source "$(dirname "$0")/common.sh"
enter_netns "$@"

MINUTES=${MINUTES:-10}
SAMPLE=${SAMPLE:-10}
SECONDS_TOTAL=$(awk -v m="$MINUTES" 'BEGIN{printf "%d", m * 60}')
WARM=$(( SECONDS_TOTAL / 10 < 60 ? SECONDS_TOTAL / 10 : 60 ))
use_data_folder soak

start_service "$DATA" || exit 1
for spec in "c10 10" "c1000 1000"; do
  set -- $spec
  load --label "seed_$1" --requests "$2" --conns 4 --expect 204 --method POST --path "$(q "$1")" \
    --header "$CT" --body "$BODY" >/dev/null 2>&1
done
echo "seeded; RSS $(rss_kib) KiB; running ${SECONDS_TOTAL} s of mixed load"

common=(--port $PORT --duration "$SECONDS_TOTAL" --timeout 5000)
"$LOAD" "${common[@]}" --label post --conns 2 --expect 204 --method POST --path "$(q csoak)" \
  --header "$CT" --body "$BODY" >"$DATA/post.out" 2>"$DATA/post.err" &
BACKGROUND+=($!)
"$LOAD" "${common[@]}" --label get10 --conns 2 --expect 200 --path "$(q c10)" >"$DATA/get10.out" 2>"$DATA/get10.err" &
BACKGROUND+=($!)
"$LOAD" "${common[@]}" --label get1000 --conns 1 --expect 200 --path "$(q c1000)" \
  >"$DATA/get1000.out" 2>"$DATA/get1000.err" &
BACKGROUND+=($!)
"$LOAD" "${common[@]}" --label 404 --conns 2 --expect 404 --path "$OTHER" >"$DATA/404.out" 2>"$DATA/404.err" &
BACKGROUND+=($!)

start=$(date +%s)
samples=()
while :; do
  sleep "$SAMPLE"
  t=$(( $(date +%s) - start ))
  [ "$t" -ge "$SECONDS_TOTAL" ] && break
  kill -0 "$SVC_PID" 2>/dev/null || { verdict "service alive" 0 "ended after ${t} s"; exit 1; }
  r=$(rss_kib)
  echo "  t=${t}s RSS ${r} KiB, $(fd_count) descriptors"
  [ "$t" -ge "$WARM" ] && samples+=("$r")
done
for p in "${BACKGROUND[@]}"; do wait "$p"; done
BACKGROUND=()

errors=0
for s in post get10 get1000 404; do
  line=$(cat "$DATA/$s.out")
  echo "  $line   ($(sed 's/^# [^:]*: //' "$DATA/$s.err"))"
  errors=$(( errors + $(echo "$line" | awk '{print $5}') ))
done
verdict "errors under mixed load" $([ "$errors" = 0 ] && echo 1 || echo 0) "$errors in ${SECONDS_TOTAL} s"
if [ ${#samples[@]} -ge 2 ]; then
  printf '%s\n' "${samples[@]}" | awk '
    NR == 1 {min = max = $1} {if ($1 < min) min = $1; if ($1 > max) max = $1}
    END {printf "%d %d %.1f\n", min, max, (max - min) * 100 / min}' >"$DATA/rss"
  read -r min max pct <"$DATA/rss"
  verdict "RSS stable once warm" $(awk -v p="$pct" 'BEGIN{print (p <= 10) ? 1 : 0}') \
    "${min}..${max} KiB over ${#samples[@]} samples after ${WARM} s, spread ${pct}% (target at most 10%)"
fi
echo "peak RSS $(status_kib VmHWM) KiB"
exit $FAILED
