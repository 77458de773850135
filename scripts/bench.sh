#!/usr/bin/env bash
# Runs every benchmark of the suite (built by scripts/build.sh into build/bin)
# and prints one table: the figure, the limit or peer measured in the same
# run, their ratio, the goal and whether it was met. A benchmark that is not
# built shows "not built"; one that fails shows "failed". Each benchmark's own
# output is kept in build/bench-logs/.
#
#   scripts/bench.sh [bin directory]
# Run it on a quiet machine: the figures are times and CPU shares.
set -uo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/bin}
logs=build/bench-logs
mkdir -p "$logs"

rows=()
row() { rows+=("$1|$2|$3|$4|$5|$6"); }  # figure|measured|peer or limit|ratio|goal|met

# run NAME ARGS...: runs a benchmark into its log; false when absent or failed.
run() {
  local name=$1
  shift
  if [ ! -x "$bin/$name" ]; then
    echo "$name: not built" >&2
    row "$name" "not built" "" "" "" ""
    return 1
  fi
  echo "running $name $*" >&2
  if ! "$bin/$name" "$@" >"$logs/$name.txt" 2>&1; then
    row "$name" "failed (see $logs/$name.txt)" "" "" "" ""
    return 1
  fi
}
# field LOG AWK-PROGRAM: the first value the program prints from the log.
field() { awk "$2" "$logs/$1.txt" | head -n 1; }
met() { awk -v v="$1" "BEGIN { exit !(v $2) }" && echo yes || echo NO; }

if run perf_usb_roundtrip; then
  us=$(field perf_usb_roundtrip '/^bare round trip/ { for (i = 1; i <= NF; i++) if ($i == "median") print $(i+1) }')
  row "bare libusb round trip (median)" "${us} us" "" "" "" ""
fi

if run loadtool_transfer; then
  ratio=$(field loadtool_transfer '/^image transfer rate:/ { for (i = 1; i <= NF; i++) if ($i == "rounds") print $(i+1) }')
  # The rates beside the median ratio are those of the round that gave it
  # (with an even number of rounds: the round nearest to the median).
  read -r rate bare pick rounds < <(awk -v m="$ratio" '
    /^round / {
      n++
      for (i = 1; i <= NF; i++) {
        if ($i == "lines/s" && r == "") { r = $(i-1); q = $(i+1); gsub(/[(]/, "", q) }
        if ($i ~ /^\([0-9.]+\/s\);$/) { b = $i; gsub(/[(\/s);]/, "", b) }
      }
      d = q - m; if (d < 0) d = -d
      if (best == "" || d < best) { best = d; rate = r; bare = b; pick = n }
      r = ""
    }
    END { print rate, bare, pick, n }' "$logs/loadtool_transfer.txt")
  row "image transfer, lines/s (round $pick of $rounds)" "$rate" "bare round trips $bare/s" "$ratio" ">= 0.90" \
    "$(met "$ratio" '>= 0.9')"
  small=$(field loadtool_transfer '/sample image/ { print $(NF-1) }')
  big=$(field loadtool_transfer '/100 MB image/ { print $(NF-1) }')
  r=$(awk -v a="$big" -v b="$small" 'BEGIN { if (b > 0) printf "%.2f", a / b }')
  row "load tool peak RSS, 100 MB image" "${big} kB" "sample image ${small} kB" "$r" "flat (<= 1.5x small)" "$(met "$r" '<= 1.5')"
fi

if run can_rate; then
  lib=$(field can_rate '/libcan event-driven build:/ { print $(NF-1) }')
  raw=$(field can_rate '/raw asynchronous transfers:/ { print $(NF-1) }')
  ratio=$(field can_rate '/^  ratio:/ { print $2 }')
  row "event-driven CAN rate, frames/s" "$lib" "raw async libusb $raw" "$ratio" ">= 0.80" "$(met "$ratio" '>= 0.80')"
fi

if run can_tx_schedule; then
  err=$(field can_tx_schedule '/^schedule accuracy:/ { print $5 }')
  row "brisk_can_tx schedule error (worst)" "${err} ms" "1000 x 2 ms" "" "<= 5 ms" "$(met "$err" '<= 5')"
  stop=$(field can_tx_schedule '/^stop latency:/ { for (i = 1; i <= NF; i++) if ($i == "end") { print $(i+5); exit } }')
  row "brisk_can_tx SIGINT to end (worst)" "${stop} ms" "" "" "<= 100 ms" "$(met "$stop" '<= 100')"
fi

if run can_tx_parse_rate; then
  mbs=$(field can_tx_parse_rate '/^parse rate:/ { for (i = 1; i <= NF; i++) if ($i == "median") print $(i+1) }')
  row "message description parse rate" "${mbs} MB/s" "" "" ">= 50 MB/s" "$(met "$mbs" '>= 50')"
fi

if run daemons_idle; then
  while read -r name pct; do
    row "idle CPU, $name" "${pct} %" "one core" "" "< 1 %" "$(met "$pct" '< 1')"
  done < <(awk '/% of one core/ && !/goal/ { for (i = 1; i <= NF; i++) if ($i == "%") { print $1 "(" $3 ")", $(i-1); break } }' \
           "$logs/daemons_idle.txt")
fi

if run selftest_idle; then
  while read -r name pct; do
    row "idle CPU, $name" "${pct} %" "one core" "" "< 1 %" "$(met "$pct" '< 1')"
  done < <(awk -F: '/% of one core/ && !/goal/ { split($2, a, " "); gsub(/ +$/, "", $1); gsub(/ /, "_", $1); print $1, a[1] }' \
           "$logs/selftest_idle.txt")
fi

if run selftest_latency; then
  req=$(field selftest_latency '/^request 35 -> answer 36/ { for (i = 1; i <= NF; i++) if ($i == "median") print $(i+1) }')
  pty=$(field selftest_latency '/^bare pty write and echo/ { for (i = 1; i <= NF; i++) if ($i == "median") print $(i+1) }')
  ratio=$(field selftest_latency '/^ratio of the medians:/ { print $5 }')
  ok=$( [ "$(met "$req" '<= 2000')" = yes ] && [ "$(met "$ratio" '<= 1.5')" = yes ] && echo yes || echo NO)
  row "request 35 -> answer 36 (median)" "${req} us" "bare pty echo ${pty} us" "$ratio" "<= 2 ms, <= 1.5x" "$ok"
fi

if run golden_run; then
  read -r wall waits < <(awk '/^Golden test run/ { for (i = 1; i <= NF; i++) { if ($i == "wall,") w = $(i-2); if ($i == "waits") p = $(i+1) } } END { print w, p }' \
                         "$logs/golden_run.txt")
  r=$(awk -v a="$wall" -v b="$waits" 'BEGIN { if (b > 0) printf "%.2f", a / b }')
  row "Golden test run wall time" "${wall} s" "prescribed waits ${waits} s" "$r" "<= 1.10" "$(met "$r" '<= 1.1')"
fi

# The line store on an SQLite file and on a throwaway PostgreSQL cluster
# (fsync on): runs stored per second, then a million runs made in the
# database (in SQL, one transaction) and their yield summaries, a unit's
# history, and yield over them: from the summaries (as the yield command and
# /api/yield answer: the whole store, the last 14 days, partial days at
# both ends, one station; the slowest of 5 of each) and, as before the
# summaries, from every run of the window; the peak memory of each.
store_rows() {  # KIND LOG
  local rate hist worst yield fill fast fast_mb slow_mb each
  rate=$(awk '/runs stored:/ { print $(NF-1) }' "$2" | head -n 1)
  queued=$(awk '/runs stored through the queue:/ { print $(NF-1) }' "$2" | head -n 1)
  read -r hist worst < <(awk '/history of one unit/ { for (i = 1; i <= NF; i++) { if ($i == "median") m = $(i+1); if ($i == "worst") w = $(i+1) } } END { print m, w }' "$2")
  yield=$(awk '/yield over/ { for (i = 1; i <= NF; i++) if ($i == "runs:") print $(i+1) }' "$2" | head -n 1)
  slow_mb=$(awk '/yield over/ { for (i = 1; i <= NF; i++) if ($i == "memory") print $(i+1) }' "$2" | head -n 1)
  fill=$(awk '/yield summaries of/ { for (i = 1; i <= NF; i++) if ($i == "in") print $(i+1) }' "$2" | head -n 1)
  read -r fast fast_mb < <(awk '/worst window:/ { for (i = 1; i <= NF; i++) { if ($i == "window:") w = $(i+1); if ($i == "memory") m = $(i+1) } } END { print w, m }' "$2")
  each=$(awk '/yield from the summaries, / && !/worst window/ { n = $0; sub(/.*summaries, /, "", n); sub(/ \(.*/, "", n); for (i = 1; i <= NF; i++) if ($i == "runs):") v = $(i+1); printf "%s%s %s ms", sep, n, v; sep = ", " }' "$2")
  row "line store ($1): runs stored/s" "$rate" "one writer, 9 steps + 30 lines each" "" ">= 200" "$(met "$rate" '>= 200')"
  row "line store ($1): runs stored/s through run's queue" "$queued" "a writer thread per run: its connection, head, 30 lines one by one, the run" "" ">= 200" "$(met "$queued" '>= 200')"
  row "line store ($1): history, 1M runs" "${hist} ms" "worst of 50 ${worst} ms" "" "<= 20 ms" "$(met "$worst" '<= 20')"
  row "line store ($1): yield summaries made of 1M runs" "${fill} s" "what an upgraded store does once" "" "" ""
  row "line store ($1): yield over 1M runs, summaries (any window)" "${fast} ms" "${each}" "" "<= 300 ms" "$(met "$fast" '<= 300')"
  row "line store ($1): yield over 1M runs, from the runs (before)" "${yield} s" "" "" "" ""
  row "line store ($1): yield memory (peak RSS)" "${fast_mb} MB" "from the runs ${slow_mb} MB" "" "" ""
}
if [ -x "$bin/store_perf" ]; then
  store_dir=$(mktemp -d /tmp/storeperf.XXXXXX)
  echo "running store_perf (SQLite)" >&2
  if "$bin/store_perf" "$store_dir/line.db" 1000 >"$logs/store_perf_sqlite.txt" 2>&1; then
    store_rows SQLite "$logs/store_perf_sqlite.txt"
  else
    row "line store (SQLite)" "failed (see $logs/store_perf_sqlite.txt)" "" "" "" ""
  fi
  rm -rf "$store_dir"
  echo "running store_perf (PostgreSQL)" >&2
  pg_state="$logs/pg"
  if scripts/pg-throwaway.sh start "$pg_state" --durable >"$logs/store_perf_pg.txt" 2>&1 &&
     "$bin/store_perf" "$(cat "$pg_state/url")" 1000 >>"$logs/store_perf_pg.txt" 2>&1; then
    store_rows PostgreSQL "$logs/store_perf_pg.txt"
  else
    row "line store (PostgreSQL)" "failed (see $logs/store_perf_pg.txt)" "" "" "" ""
  fi
  scripts/pg-throwaway.sh stop "$pg_state" >/dev/null 2>&1 || true
else
  row "store_perf" "not built" "" "" "" ""
fi

# The station view's server: a run's lines to open pages (events clients,
# and a page in headless Chromium) over an SQLite file and over a throwaway
# PostgreSQL cluster; CPU and resident memory with 50 pages open and no run.
view_rows() {  # KIND LOG
  local p50 p95 cpu rss
  read -r p50 p95 < <(awk '/^line to page latency:/ { for (i = 1; i <= NF; i++) { if ($i == "p50" && a == "") a = $(i+1); if ($i == "p95" && b == "") b = $(i+1) } } END { print a, b }' "$2")
  cpu=$(awk '/^serve CPU,/ { for (i = 1; i <= NF; i++) if ($i == "%") { print $(i-1); exit } }' "$2")
  rss=$(awk '/^serve resident memory,/ { print $(NF-1) }' "$2")
  row "station view ($1): line to page, p95" "${p95} ms" "p50 ${p50} ms" "" "<= 300 ms" "$(met "${p95:-999999}" '<= 300')"
  read -r p50 p95 < <(awk '/^line to Chromium page latency:/ { for (i = 1; i <= NF; i++) { if ($i == "p50" && a == "") a = $(i+1); if ($i == "p95" && b == "") b = $(i+1) } } END { print a, b }' "$2")
  if [ -n "$p95" ]; then
    row "station view ($1): line to Chromium page, p95" "${p95} ms" "p50 ${p50} ms" "" "<= 300 ms" "$(met "$p95" '<= 300')"
  fi
  row "station view ($1): serve CPU, 50 pages, no run" "${cpu} %" "one core, 60 s" "" "< 1 %" "$(met "${cpu:-100}" '< 1')"
  row "station view ($1): serve RSS, 50 pages" "${rss} kB" "" "" "" ""
}
if run perf_station_view; then
  view_rows SQLite "$logs/perf_station_view.txt"
  view_state="$logs/pg-view"
  echo "running perf_station_view (PostgreSQL)" >&2
  if scripts/pg-throwaway.sh start "$view_state" >"$logs/perf_station_view_pg.txt" 2>&1 &&
     "$bin/perf_station_view" --db "$(cat "$view_state/url")" >>"$logs/perf_station_view_pg.txt" 2>&1; then
    view_rows PostgreSQL "$logs/perf_station_view_pg.txt"
  else
    row "station view (PostgreSQL)" "failed (see $logs/perf_station_view_pg.txt)" "" "" "" ""
  fi
  scripts/pg-throwaway.sh stop "$view_state" >/dev/null 2>&1 || true
fi

# A line of 20 stations: 20 runs at once, fed by stand-in relays replaying a
# recorded production run at its pace, with 60 pages open (events and the
# page's own fetches), over an SQLite file and a throwaway PostgreSQL cluster.
line20_rows() {  # KIND LOG GOAL-MS
  local p50 p95 p99 fetches busy refused shown ends by_event ev_of cpu over peak
  read -r p50 p95 p99 < <(awk '/^line to page latency:/ { for (i = 1; i <= NF; i++) { if ($i == "p50" && a == "") a = $(i+1); if ($i == "p95" && b == "") b = $(i+1); if ($i == "p99" && c == "") c = $(i+1) } } END { print a, b, c }' "$2")
  read -r fetches busy < <(awk -F'[:,]' '/^page fetches:/ { gsub(/ /, "", $2); gsub(/ /, "", $4); print $2, $4 }' "$2")
  refused=$(awk '/^event streams:/ { for (i = 1; i <= NF; i++) if ($i == "refused") { v = $(i+1); gsub(/,/, "", v); print v; exit } }' "$2")
  read -r shown ends by_event ev_of < <(awk '/^run ends on pages:/ { print $5, $7, $9, $11 }' "$2")
  read -r cpu over < <(awk '/^serve CPU,/ { for (i = 1; i <= NF; i++) { if ($i == "%") c = $(i-1); if ($i == "over") o = $(i+1) } } END { print c, o }' "$2")
  peak=$(awk '/^serve peak resident memory:/ { print $5 }' "$2")
  row "line of 20 ($1): line to page, p95" "${p95} ms" "p50 ${p50} ms, p99 ${p99} ms" "" "<= $3 ms" "$(met "${p95:-999999}" "<= $3")"
  row "line of 20 ($1): page fetches answered 503" "${busy}" "of ${fetches} fetches; streams refused ${refused}" "" "0" "$(met "${busy:-1}" '== 0')"
  row "line of 20 ($1): run ends shown on pages" "${shown} of ${ends}" "by event: ${by_event} of ${ev_of} (own clients)" "" "all" "$(met "${shown:-0}" "== ${ends:-1}")"
  row "line of 20 ($1): serve CPU" "${cpu} %" "one core, ${over} s" "" "" ""
  row "line of 20 ($1): serve peak RSS" "${peak} kB" "" "" "" ""
}
if run perf_line20; then
  line20_rows SQLite "$logs/perf_line20.txt" 300
  line20_state="$logs/pg-line20"
  echo "running perf_line20 (PostgreSQL)" >&2
  if scripts/pg-throwaway.sh start "$line20_state" >"$logs/perf_line20_pg.txt" 2>&1 &&
     "$bin/perf_line20" --db "$(cat "$line20_state/url")" >>"$logs/perf_line20_pg.txt" 2>&1; then
    line20_rows PostgreSQL "$logs/perf_line20_pg.txt" 100
  else
    row "line of 20 (PostgreSQL)" "failed (see $logs/perf_line20_pg.txt)" "" "" "" ""
  fi
  scripts/pg-throwaway.sh stop "$line20_state" >/dev/null 2>&1 || true
fi

# The station view's answers: /api/stations while four yields over a
# million runs (made by store_perf) run, and serve's memory under a hostile
# load (400 dripping clients, 256 live pages, 8 never-ending requests).
serve_rows() {  # KIND LOG
  local alone loaded before peak after
  alone=$(awk '/^\/api\/stations alone:/ { for (i = 1; i <= NF; i++) if ($i == "p95") print $(i+1) }' "$2")
  loaded=$(awk '/^\/api\/stations while 4 yields run:/ { for (i = 1; i <= NF; i++) if ($i == "p95") print $(i+1) }' "$2")
  read -r before peak after < <(awk '/^serve resident memory under a hostile load:/ { for (i = 1; i <= NF; i++) { if ($i == "before") b = $(i+1); if ($i == "peak") p = $(i+1); if ($i == "after") a = $(i+1) } } END { print b, p, a }' "$2")
  row "station view ($1): /api/stations p95, 4 yields running" "${loaded} ms" "alone ${alone} ms" "" "<= 50 ms" "$(met "${loaded:-999999}" '<= 50')"
  row "station view ($1): serve RSS, hostile load" "${peak} kB" "before ${before} kB, after ${after} kB" "" "< 100 MB" "$(met "${peak:-999999999}" '< 102400')"
}
if [ -x "$bin/perf_serve_api" ] && [ -x "$bin/store_perf" ]; then
  serve_dir=$(mktemp -d /tmp/serveperf.XXXXXX)
  echo "running perf_serve_api (SQLite)" >&2
  if "$bin/store_perf" "$serve_dir/line.db" 0 >"$logs/perf_serve_api.txt" 2>&1 &&
     "$bin/perf_serve_api" "$serve_dir/line.db" >>"$logs/perf_serve_api.txt" 2>&1; then
    serve_rows SQLite "$logs/perf_serve_api.txt"
  else
    row "station view (SQLite) under load" "failed (see $logs/perf_serve_api.txt)" "" "" "" ""
  fi
  rm -rf "$serve_dir"
  serve_state="$logs/pg-serve"
  echo "running perf_serve_api (PostgreSQL)" >&2
  if scripts/pg-throwaway.sh start "$serve_state" >"$logs/perf_serve_api_pg.txt" 2>&1 &&
     "$bin/store_perf" "$(cat "$serve_state/url")" 0 >>"$logs/perf_serve_api_pg.txt" 2>&1 &&
     "$bin/perf_serve_api" "$(cat "$serve_state/url")" >>"$logs/perf_serve_api_pg.txt" 2>&1; then
    serve_rows PostgreSQL "$logs/perf_serve_api_pg.txt"
  else
    row "station view (PostgreSQL) under load" "failed (see $logs/perf_serve_api_pg.txt)" "" "" "" ""
  fi
  scripts/pg-throwaway.sh stop "$serve_state" >/dev/null 2>&1 || true
else
  row "perf_serve_api" "not built" "" "" "" ""
fi

echo
echo "Benchmarks on $(uname -m), $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), load $(cut -d' ' -f1-3 /proc/loadavg)"
{
  echo "figure|measured|limit or peer (same run)|ratio|goal|met"
  for r in "${rows[@]}"; do echo "$r"; done
} | column -t -s '|'
