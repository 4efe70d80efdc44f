#!/usr/bin/env bash
# Work whose cost grows with the data, beside a probe from an address of its own that
# sends a GET of 10 notes and a small POST every 0.5 s (target: every answer within 1 s),
# and a pulse from another that asks for an unknown path every 5 ms (its worst latency
# is about the longest the thread was kept from new requests):
#   biglist    one client GETs the list of 40 notes of 15 MiB (a 629 MB reply) again
#              and again: the time of each, and the service's peak RSS over its start
#   bigposts   twenty addresses (127.0.0.10-29) each POST a 15 MiB note, one after
#              another
#   manylists  two thousand addresses (127.0.1-8.x) each GET a 10 MB list twice at once
# Arguments: the checks to run (all three by default). Environment: PROBE_SECONDS=40
# and those of common.sh.
set -uo pipefail
source "$(dirname "$0")/common.sh"
enter_netns "$@"

CLIENTS="python3 $(dirname "$0")/clients.py"
PROBE_SECONDS=${PROBE_SECONDS:-40}
PROBE=127.0.0.3
PULSE=127.0.0.4
CHECKS=("$@")
[ ${#CHECKS[@]} -gt 0 ] || CHECKS=(biglist bigposts manylists)
use_data_folder work

# The notes, written straight into the file while the service is stopped: 10 notes
# for the probe, 40 of 15 MiB for "huge", 5000 of 2000 characters (a 10 MB list) for
# "big".
seed() {
  start_service "$DATA" || exit 1
  seed_probe
  stop_service
  sqlite3 "$DATA/vovEdavidu.db" "
    BEGIN;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
      INSERT INTO notes (machineId, contactId, netClass, note, timestamp, signature)
      SELECT 0, 'huge', 'n1', replace(hex(zeroblob(7864320)), '0', 'h'), 1700000000 + i, 's' FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
      INSERT INTO notes (machineId, contactId, netClass, note, timestamp, signature)
      SELECT 0, 'big', 'n1', replace(hex(zeroblob(1000)), '0', 'n'), 1700000000 + i, 's' || i FROM n;
    COMMIT;" || exit 1
}

# Samples the service's RSS into $DATA/peak.txt until stopped.
sample_peak() {
  local peak=0 rss
  while :; do
    rss=$(rss_kib)
    [ "${rss:-0}" -gt "$peak" ] && peak=$rss && echo "$peak" >"$DATA/peak.txt"
    sleep 0.2
  done
}

listen_drops() { nstat -az TcpExtListenDrops | awk '/ListenDrops/ {print $2}'; }

# run_check TITLE COMMAND...: the command beside the probe; the verdicts.
run_check() {
  local title=$1 rss0 cpu0 drops0 sampler off
  shift
  echo "== $title"
  start_service "$DATA" || exit 1
  off=$(output_mark)
  drops0=$(listen_drops)
  rss0=$(rss_kib)
  cpu0=$(cpu_ticks)
  echo "$rss0" >"$DATA/peak.txt"
  sample_peak &
  sampler=$!
  $CLIENTS probe "$PROBE_SECONDS" $PROBE "$(q c10)" "$(q probe)" 0.5 >"$DATA/probe.out" &
  local prober=$!
  $CLIENTS pulse "$PROBE_SECONDS" $PULSE 5 >"$DATA/pulse.out" &
  local pulser=$!
  sleep 0.5
  "$@" "$prober"
  wait "$prober" "$pulser"
  kill "$sampler" 2>/dev/null
  wait "$sampler" 2>/dev/null
  local out over peak
  out=$(cat "$DATA/probe.out")
  echo "  probe: $out"
  echo "  pulse (a 404 every 5 ms from $PULSE): $(cat "$DATA/pulse.out")"
  over=$(echo "$out" | sed -n 's/.*over_1s=\([0-9]*\).*/\1/p')
  peak=$(cat "$DATA/peak.txt")
  echo "  service CPU $(ticks_to_s $(( $(cpu_ticks) - cpu0 ))) s; RSS at start $rss0 KiB, peak $peak KiB (+$(( (peak - rss0) / 1024 )) MiB)"
  echo "  connections dropped by a full accept queue: $(( $(listen_drops) - drops0 ))"
  verdict "probe answered within 1 s" $([ "${over:-1}" = 0 ] && echo 1 || echo 0) "$over over 1 s"
  stop_service
  call_times "$off"
}

# Each runs while the probe (its argument) does.
lists_of_huge() {
  local took
  while kill -0 "$1" 2>/dev/null; do
    took=$(curl -s -o /dev/null --max-time 300 -w '%{http_code} %{size_download} %{time_total}' \
      "http://127.0.0.1:$PORT$(q huge)")
    echo "  list of huge: status, bytes, seconds: $took"
  done
}
posts_of_big_notes() {
  { printf '{"note":"'; head -c $((15 * 1024 * 1024)) /dev/zero | tr '\0' 'h'; printf '","signature":"s"}'; } \
    >"$DATA/note.json"
  echo "  posters: $($CLIENTS flood 20 $((PROBE_SECONDS - 1)) "$DATA/note.json" "$(q posted)" 127.0.0.10)"
  rm -f "$DATA/note.json"
}
crowd_of_lists() {
  local ranges=127.0.1.1-250
  for i in 2 3 4 5 6 7 8; do ranges+=",127.0.$i.1-250"; done
  echo "  crowd: $($CLIENTS crowd "$ranges" 2 "$(q big)")"
}

check_biglist() { run_check "one client lists 40 notes of 15 MiB again and again" lists_of_huge; }
check_bigposts() { run_check "twenty addresses post 15 MiB notes one after another" posts_of_big_notes; }
check_manylists() { run_check "2000 addresses list 10 MB twice at once" crowd_of_lists; }

seed
echo "data: $(du -sh "$DATA/vovEdavidu.db" | cut -f1) in the notes file"
for c in "${CHECKS[@]}"; do "check_$c"; done
exit $FAILED
