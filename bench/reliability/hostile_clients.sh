#!/usr/bin/env bash
# Hostile and clumsy clients against the service, with the figures they leave:
#   nonreading  60 clients GET a list of about 10 MB and never read: peak RSS, and the
#               time until RSS is back under 16 MiB
#   held        2000 clients send a 16 KB request, read the reply and keep the
#               connection open: RSS growth, and how soon the service closed them all
#   slow        3000 connections sending a byte every 4 s against a limit of 1000
#               descriptors: when a fresh POST is answered during and after the attack
#   huge        a POST declaring 2 GiB: the answer, its time, and RSS before and after
#   json        one POST of each JSON shape of up to 16 MiB (clients.py KINDS), three
#               times on a fresh service: the answer, the service's CPU time and its
#               peak RSS growth
#   jsonflood   2 and then 16 clients, each from an address of its own, POST 16 MiB of
#               small values again and again while a probe from another address sends
#               a GET of 10 notes and a POST every 2 s: the probe's latencies, and
#               the service's CPU time per attacking request
# Arguments: the checks to run (the first four by default). Environment: those of
# common.sh, and FLOOD_SECONDS=60 FLOOD_CLIENTS="2 16".
set -uo pipefail
source "$(dirname "$0")/common.sh"
enter_netns "$@"

CLIENTS="python3 $(dirname "$0")/clients.py"
CHECKS=("$@")
[ ${#CHECKS[@]} -gt 0 ] || CHECKS=(nonreading held slow huge)
use_data_folder hostile

# sample_rss SECONDS FILE: the service's RSS in KiB every 0.5 s into FILE, as
# "elapsed-ms rss" lines.
sample_rss() {
  local t0 end
  t0=$(date +%s%N)
  end=$(( t0 + $1 * 1000000000 ))
  while [ "$(date +%s%N)" -lt "$end" ] && kill -0 "$SVC_PID" 2>/dev/null; do
    echo "$(( ($(date +%s%N) - t0) / 1000000 )) $(rss_kib)" >>"$2"
    sleep 0.5
  done
}

check_nonreading() {
  echo "== 60 clients that never read a list of about 10 MB"
  local note body
  note=$(head -c 2000 /dev/zero | tr '\0' 'n')
  body="{\"note\":\"$note\",\"signature\":\"s{seq}\"}"
  load --label seed --requests 5000 --conns 4 --method POST --path "$(q big)" --header "$CT" \
    --body "$body" --expect 204 >/dev/null 2>&1
  load --requests 1 --path "$(q big)" --expect 200 --dump "$DATA/list.bin" >/dev/null 2>&1
  echo "  list reply: $(stat -c %s "$DATA/list.bin") bytes; RSS before $(rss_kib) KiB"
  $CLIENTS nonreading 60 "$(q big)" 160 >"$DATA/nonreading.out" &
  BACKGROUND+=($!)
  # The service builds the replies one after another, so the last client stops
  # getting bytes only when RSS peaks: the time back under 16 MiB counts from there,
  # once the replies have taken RSS above it (large ones wait in files, not memory).
  local t0 under=-1 peak=0 peak_at=0 now rss
  t0=$(date +%s%N)
  while [ $(( ($(date +%s%N) - t0) / 1000000000 )) -lt 150 ]; do
    rss=$(rss_kib)
    now=$(( ($(date +%s%N) - t0) / 1000000 ))
    if [ "$rss" -gt "$peak" ]; then peak=$rss; peak_at=$now; fi
    if [ "$rss" -lt 16384 ] && [ "$now" -gt $((peak_at + 1000)) ] && [ "$peak" -gt 16384 ]; then
      under=$now
      break
    fi
    sleep 0.5
  done
  verdict "peak RSS with 60 non-reading clients" $([ "$peak" -lt 524288 ] && echo 1 || echo 0) \
    "$peak KiB, $peak_at ms after the requests (target under 524288)"
  local since=$(( under - peak_at ))
  if [ "$peak" -le 16384 ]; then
    verdict "RSS under 16 MiB throughout" 1 "for 150 s"
  else
    verdict "RSS back under 16 MiB" $([ "$under" -ge 0 ] && [ "$since" -le 70000 ] && echo 1 || echo 0) \
      "$under ms after the requests, $since ms after the peak (target within 70000 of the peak; -1: not within 150 s)"
  fi
  # From an address of its own: the non-readers' address is over its share while
  # their replies wait.
  local served
  served=$(curl -s -o /dev/null -w '%{http_code} %{size_header} %{size_download}' \
    --interface 127.0.0.2 "http://127.0.0.1:$PORT$(q big)" | awk '{print $1, $2 + $3}')
  verdict "a reading client of another address is served" \
    $([ "$served" = "200 $(stat -c %s "$DATA/list.bin")" ] && echo 1 || echo 0) \
    "status and bytes: ${served:-?} (target: 200 $(stat -c %s "$DATA/list.bin"))"
  end_background "${BACKGROUND[@]}"
}

check_held() {
  echo "== 2000 answered connections held open by their clients (16 KB requests)"
  sleep 6  # earlier connections gone
  local base peak=0 rss out
  base=$(rss_kib)
  : >"$DATA/held.rss"
  sample_rss 40 "$DATA/held.rss" &
  local sampler=$!
  out=$($CLIENTS held 2000 16384 500)
  kill "$sampler" 2>/dev/null
  wait "$sampler" 2>/dev/null
  peak=$(awk 'BEGIN{m=0} {if ($2 > m) m = $2} END{print m}' "$DATA/held.rss")
  echo "  $out"
  verdict "RSS growth with 2000 answered connections" $([ $((peak - base)) -lt 16384 ] && echo 1 || echo 0) \
    "$base -> peak $peak KiB (target growth under 16384)"
  local closed after
  closed=$(echo "$out" | sed -n 's/.*closed_by_server=\([0-9]*\).*/\1/p')
  after=$(echo "$out" | sed -n 's/.*last_close_after_last_reply_s=\([-0-9.]*\).*/\1/p')
  verdict "held connections closed by the service" \
    $([ "$closed" = 2000 ] && awk -v a="$after" 'BEGIN{exit !(a >= 0 && a <= 10)}' && echo 1 || echo 0) \
    "$closed of 2000, the last $after s after the last reply (target within 10 s)"
}

fresh_post() {
  curl -s -o /dev/null -w '%{http_code}' --max-time 75 -X POST -H "$CT" \
    -d '{"note":"fresh","signature":"s"}' "http://127.0.0.1:$PORT$(q fresh)"
}

check_slow() {
  echo "== 3000 slow connections against 1000 descriptors"
  stop_service
  start_service "$DATA" prlimit --nofile=1000:1000 -- || return
  local t0 t1 answered_in after
  t0=$(date +%s%N)
  $CLIENTS slow 3000 80 4 500 >"$DATA/slow.out" &
  local attacker=$!
  BACKGROUND+=("$attacker")
  sleep 8
  code=$(fresh_post)
  t1=$(date +%s%N)
  answered_in=$(( (t1 - t0) / 1000000 ))
  echo "  service descriptors during the attack: $(fd_count)"
  verdict "fresh POST during the attack" $([ "$code" = 204 ] && [ "$answered_in" -le 70000 ] && echo 1 || echo 0) \
    "status $code, answered ${answered_in} ms after the attack started (target within 70000)"
  wait "$attacker"
  t0=$(date +%s%N)
  code=$(fresh_post)
  after=$(( ($(date +%s%N) - t0) / 1000000 ))
  echo "  attacker: $(cat "$DATA/slow.out")"
  verdict "fresh POST after the attack" $([ "$code" = 204 ] && [ "$after" -le 1000 ] && echo 1 || echo 0) \
    "status $code in ${after} ms after the attack stopped (target within 1000)"
  stop_service
  start_service "$DATA" || return
}

# json_check KIND EXPECTED-STATUS: one body three times on a fresh service; the worst
# CPU time of the three, and the peak RSS over the RSS the service started with.
json_check() {
  local kind=$1 expected=$2 file="$DATA/$1.json" i cpu0 cpu1 rss0 out worst_cpu=0
  local statuses=()
  $CLIENTS jsonbody "$kind" $((16 * 1024 * 1024)) "$file"
  stop_service
  start_service "$DATA" || return
  rss0=$(rss_kib)
  for i in 1 2 3; do
    cpu0=$(cpu_ticks)
    out=$($CLIENTS post "$file" "$(q "json-$kind")")
    cpu1=$(cpu_ticks)
    statuses+=("$(echo "$out" | sed -n "s/status='HTTP\/1.1 \([0-9]*\).*/\1/p")")
    [ $((cpu1 - cpu0)) -gt "$worst_cpu" ] && worst_cpu=$((cpu1 - cpu0))
  done
  local cpu growth=$(( $(status_kib VmHWM) - rss0 ))
  cpu=$(ticks_to_s "$worst_cpu")
  verdict "$(printf '%-12s' "$kind") $(stat -c %s "$file") bytes" \
    $([ "${statuses[*]}" = "$expected $expected $expected" ] &&
      awk -v c="$cpu" 'BEGIN{exit !(c <= 0.25)}' && [ "$growth" -le 131072 ] && echo 1 || echo 0) \
    "status ${statuses[*]}, CPU ${cpu} s, peak RSS +$growth KiB (target: $expected, CPU <= 0.25 s, RSS <= +131072 KiB)"
  rm -f "$file"
}

check_json() {
  echo "== one POST of each JSON shape, 16 MiB at most"
  json_check note 204
  json_check note_past_8m 204
  json_check escaped_note 204
  local kind
  for kind in integers objects strings members; do json_check $kind 413; done
  for kind in nesting spaces long_string long_number; do json_check $kind 400; done
}

# Connections the kernel has refused so far because the accept queue was full: their
# clients try again after a second or more.
listen_overflows() {
  awk '$1 == "TcpExt:" { if (!n) { split($0, names); n = 1 } else
    for (i = 2; i <= NF; i++) if (names[i] == "ListenOverflows") print $i }' /proc/net/netstat
}

check_jsonflood() {
  echo "== 16 MiB of small values, POSTed again and again, and a probe"
  local body="$DATA/integers.json" n cpu0 cpu1 attack probe requests
  $CLIENTS jsonbody integers $((16 * 1024 * 1024)) "$body"
  load --requests 10 --conns 1 --method POST --path "$(q probe10)" --header "$CT" \
    --body "$BODY" --expect 204 >/dev/null 2>&1
  for n in ${FLOOD_CLIENTS:-2 16}; do
    local overflows0
    overflows0=$(listen_overflows)
    cpu0=$(cpu_ticks)
    $CLIENTS flood "$n" "${FLOOD_SECONDS:-60}" "$body" "$(q flood)" 127.0.0.10 >"$DATA/flood.out" &
    local attacker=$!
    BACKGROUND+=("$attacker")
    sleep 1
    probe=$($CLIENTS probe $((${FLOOD_SECONDS:-60} - 2)) 127.0.0.2 "$(q probe10)" "$(q probe)")
    wait "$attacker"
    cpu1=$(cpu_ticks)
    attack=$(cat "$DATA/flood.out")
    requests=$(echo "$attack" | sed -n 's/^requests=\([0-9]*\).*/\1/p')
    echo "  $n attackers: $attack"
    echo "  probe: $probe"
    echo "  service CPU: $(ticks_to_s $((cpu1 - cpu0))) s in all, $(awk -v t=$((cpu1 - cpu0)) \
      -v n="$requests" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.3f", n ? t / hz / n : 0}') s per attacking request"
    echo "  connections refused for a full accept queue: $(( $(listen_overflows) - overflows0 ))"
    local worst errors
    worst=$(echo "$probe" | sed -n 's/.*worst_s=\([0-9.]*\).*/\1/p')
    errors=$(echo "$probe" | grep -o "'[^']*'" | grep -vc "HTTP/1.1 20[04]")
    verdict "probe beside $n attackers" \
      $([ "$errors" = 0 ] && awk -v w="$worst" 'BEGIN{exit !(w <= 1)}' && echo 1 || echo 0) \
      "worst ${worst} s, $errors kinds of answer other than 200 and 204 (target: every answer a 200 or 204 within 1 s)"
  done
}

check_huge() {
  echo "== a POST that declares 2 GiB"
  local before after out
  before=$(rss_kib)
  out=$($CLIENTS huge 2147483647)
  sleep 0.5
  after=$(rss_kib)
  echo "  $out"
  verdict "2 GiB declared" $(echo "$out" | grep -q "413 Content too large" && [ $((after - before)) -le 256 ] && echo 1 || echo 0) \
    "RSS $before -> $after KiB (target: 413 at once, RSS unchanged within 256 KiB)"
}

start_service "$DATA" || exit 1
echo "service ready after ${READY_MS} ms; RSS $(rss_kib) KiB"
for c in "${CHECKS[@]}"; do "check_$c"; done
exit $FAILED
