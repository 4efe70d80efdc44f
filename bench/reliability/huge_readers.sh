#!/usr/bin/env bash
# Readers of one very large list at once: 40 notes of 15 MiB, a 629 MB reply, more
# than half the reply files' budget of 1 GiB. READERS (2, then 20) clients, each from
# an address of its own (127.0.0.10 on), GET it again and again for SECONDS_EACH, first
# reading as fast as it comes, then at 50 KB/s (RATE): whole replies, 503s with
# their envelope, replies cut (no status line, or closed part-way), replies still
# being read when the time is up, and the service's CPU time. A client waits a second
# after a refusal or a cut before it asks again.
# Run time: about 4.5 minutes (4 x SECONDS_EACH and the seeding).
# Environment: SECONDS_EACH=60 READERS="2 20" RATE=50000 and those of common.sh.
set -uo pipefail
source "$(dirname "$0")/common.sh"
enter_netns "$@"

CLIENTS="python3 $(dirname "$0")/clients.py"
SECONDS_EACH=${SECONDS_EACH:-60}
READERS=${READERS:-"2 20"}
RATE=${RATE:-50000}
use_data_folder readers

machine_note
start_service "$DATA" || exit 1
stop_service
seed_rows "$DATA/vovEdavidu.db" huge 40 15728640 || exit 1
for rate in 0 "$RATE"; do
  for n in $READERS; do
    echo "== $n readers of the 629 MB list $([ "$rate" = 0 ] && echo "at full speed" || echo "at $rate bytes/s"); load average $(cut -d' ' -f1-3 /proc/loadavg)"
    start_service "$DATA" || exit 1
    cpu0=$(cpu_ticks)
    echo "  readers: $($CLIENTS readers 127.0.0.10-29 "$n" "$(q huge)" "$SECONDS_EACH" "$rate")"
    echo "  service CPU $(ticks_to_s $(( $(cpu_ticks) - cpu0 ))) s in ${SECONDS_EACH} s; RSS $(rss_kib) KiB"
    stop_service
  done
done
