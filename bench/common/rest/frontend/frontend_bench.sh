#!/bin/bash
# Drives the front end's four targets with wrk, 10 s each at 1 and 8
# connections, all on the one nginx the driver starts, and prints each
# figure beside the one it is compared with. Target (d) sends the API key
# of a real user that the driver prints. With VRK_BENCH_SMOKE set (and not
# "0") each run takes wrk's shortest, 1 s, without the warm-up, each
# connection sends a request every 10 ms at most, so that the run costs
# little CPU, and no goal is judged on the figures.
#   frontend_bench.sh <frontend_bench_driver>
set -u

driver=${1:?usage: frontend_bench.sh <frontend_bench_driver>}
seconds=10
smoke=0
if [ -n "${VRK_BENCH_SMOKE:-}" ] && [ "$VRK_BENCH_SMOKE" != 0 ]; then
    smoke=1
    seconds=1
fi

skip() {
    echo "frontend_bench skipped: $1"
    exit 77
}
command -v wrk >/dev/null 2>&1 || skip "wrk is not installed"
[ -x /usr/sbin/nginx ] || skip "nginx is not installed"
[ -e /usr/lib/nginx/modules/ngx_http_lua_module.so ] || skip "nginx's Lua module is not installed"

work=$(mktemp -d)
pid=""
cleanup() {
    exec 3>&- 2>/dev/null
    if [ -n "$pid" ]; then
        # The driver stops nginx once its input closes.
        for _ in $(seq 1 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$pid" 2>/dev/null && kill "$pid"
        wait "$pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/control"
"$driver" <"$work/control" >"$work/driver.out" 2>"$work/driver.err" &
pid=$!
exec 3>"$work/control"

port=""
# PostgreSQL's first start comes before nginx's.
for _ in $(seq 1 600); do
    port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$work/driver.out")
    [ -n "$port" ] && break
    if grep -q '^error ' "$work/driver.out" || ! kill -0 "$pid" 2>/dev/null; then
        break
    fi
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "frontend_bench: the driver did not start"
    cat "$work/driver.out" "$work/driver.err"
    exit 1
fi
apikey=$(sed -n 's/^apikey \([0-9A-F]*\)$/\1/p' "$work/driver.out")
if [ -z "$apikey" ]; then
    echo "frontend_bench: the driver named no API key"
    exit 1
fi
# From a script rather than the command line, where every process listing
# would show the key.
printf 'wrk.headers["apikey"] = "%s"\n' "$apikey" >"$work/apikey.lua"
[ "$smoke" = 1 ] && printf 'function delay() return 10 end\n' >>"$work/apikey.lua"

# Latency as wrk prints it (35.00us, 1.20ms, 2.00s) in microseconds.
to_us() {
    awk -v v="$1" 'BEGIN {
        n = v + 0
        if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else if (v ~ /s$/) print n * 1000000; else print n
    }'
}

declare -A rate p50
measure() {
    local target=$1 path=$2 connections=$3 threads=$4 out
    out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -s "$work/apikey.lua" \
        "http://127.0.0.1:$port$path") || {
        echo "frontend_bench: wrk failed on $path"
        exit 1
    }
    if grep -q 'Non-2xx' <<<"$out" || ! grep -q 'Requests/sec' <<<"$out"; then
        echo "frontend_bench: $path did not answer 200 throughout"
        echo "$out"
        exit 1
    fi
    rate[$target,$connections]=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p50[$target,$connections]=$(to_us "$(awk '$1 == "50%" {print $2}' <<<"$out")")
}

declare -A paths=([a]=/bench/static [b]=/bench/run [c]=/bench/echo [d]=/admin/config/zone/1)
declare -A names=([a]="(a) nginx return 200" [b]="(b) one-block workflow" [c]="(c) Lua to framed echo"
    [d]="(d) API key + zone read")
targets="a b c d"

# Warms the Lua code cache and the back end's first run out of the figures.
if [ "$smoke" = 0 ]; then
    for target in $targets; do
        wrk -t1 -c1 -d1s -s "$work/apikey.lua" "http://127.0.0.1:$port${paths[$target]}" >/dev/null || exit 1
    done
fi
for connections in 1 8; do
    threads=$([ "$connections" = 1 ] && echo 1 || echo 2)
    for target in $targets; do
        measure "$target" "${paths[$target]}" "$connections" "$threads"
    done
done

[ "$smoke" = 1 ] && echo "smoke run (VRK_BENCH_SMOKE): few rounds, small loads; smoke figures, not measurements," \
    "and no goal is judged on them"
printf '%-26s %11s %12s\n' "target" "connections" "requests/s"
for connections in 1 8; do
    for target in $targets; do
        printf '%-26s %11s %12.0f   p50 %8.1f us\n' "${names[$target]}" "$connections" \
            "${rate[$target,$connections]}" "${p50[$target,$connections]}"
    done
done

awk -v smoke="$smoke" -v b8="${rate[b,8]}" -v a8="${rate[a,8]}" -v c8="${rate[c,8]}" -v d8="${rate[d,8]}" \
    -v b1="${p50[b,1]}" -v a1="${p50[a,1]}" -v c1="${p50[c,1]}" -v d1="${p50[d,1]}" '
function verdict(met) { return smoke ? "smoke figure" : (met ? "met" : "missed") }
BEGIN {
    r = b8 / a8; printf "(b)/(a) requests/s at 8 connections: %.3f (goal at least 0.06: %s)\n", r, verdict(r >= 0.06)
    p = b1 / a1; printf "(b)/(a) p50 at 1 connection:         %.2f (goal at most 8: %s)\n", p, verdict(p <= 8)
    e = b8 / c8; printf "(b)/(c) requests/s at 8 connections: %.3f (aim 0.5)\n", e
    printf "(d) beside (c): %.0f against %.0f requests/s at 8 connections, p50 %.1f against %.1f us at 1\n", d8, c8, d1, c1
    r = d8 / c8; printf "(d)/(c) requests/s at 8 connections: %.3f (goal at least 0.7: %s)\n", r, verdict(r >= 0.7)
    p = d1 / c1; printf "(d)/(c) p50 at 1 connection:         %.2f (goal at most 1.5: %s)\n", p, verdict(p <= 1.5)
}'
