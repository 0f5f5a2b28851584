#!/bin/sh
# The real window's self-check runs, each in fresh folders under Xvfb with its own
# session bus and runtime folder (CI has neither):
#   window_runs.sh PROGRAM HARNESS CASE
# CASE: auth-gate | ordinary-deny | ordinary-deny-twice | watchdog | normal-run | core-preflight |
#       native-webview | start-failures | fatal-signals
set -eu
PROGRAM=$1
HARNESS=$2
CASE=$3

T=$(mktemp -d "${TMPDIR:-/tmp}/nivra-window-XXXXXX")
# A web process may still be finishing its cache writes as the program exits; the
# clean-up must not turn a passed case into a failure.
trap 'rm -rf "$T" 2>/dev/null || true' EXIT
mkdir -p "$T/home" "$T/run"
chmod 700 "$T/run"
export HOME="$T/home" XDG_DATA_HOME="$T/home/data" XDG_CONFIG_HOME="$T/home/config"
export XDG_CACHE_HOME="$T/home/cache" XDG_RUNTIME_DIR="$T/run" NO_AT_BRIDGE=1 GTK_A11Y=none
unset DBUS_SESSION_BUS_ADDRESS || true

# Runs a command on this test's display and session bus; prints nothing of theirs.
on_display() {
  dbus-run-session -- xvfb-run -a "$@" 2>"$T/stderr.txt"
}

fail() {
  echo "FAIL: $*" >&2
  sed -n '1,40p' "$T/stderr.txt" >&2 2>/dev/null || true
  exit 1
}

# Nothing may be written under the test's HOME (which holds its XDG folders).
home_untouched() {
  left=$(find "$T/home" -type f | head -5)
  [ -z "$left" ] || fail "written outside the self-check folder: $left"
}

check_json() {
  python3 - "$@" <<'PY' || fail "result file: $*"
import json, sys
path, check = sys.argv[1], sys.argv[2]
text = open(path, encoding="utf-8").read()
data = json.loads(text)
d = data.get("details", {})
def nonempty_all_one(m):
    return len(m) > 0 and all(v == 1 for v in m.values())
checks = {
  "auth-gate": lambda: data["ok"] is True and d["kind"] == "native-auth-gate"
      and nonempty_all_one(d["nativeAuthGate"]["nativeRejected"])
      and set(d["nativeAuthGate"]["nativeRejected"]) == set(d["nativeAuthGate"]["targetCommands"])
      and d["nativeAuthGate"]["admitted"] == 0 and d["nativeAuthGate"]["unexpected"] == 0
      and d["webviewVisible"] is False and d["webviewFocused"] is False
      and d["webviewProfileDir"] == sys.argv[3] + "/webview-profile"
      and not text.endswith("\n") and text.startswith('{\n  "ok": true,'),
  "ordinary-deny": lambda: data["ok"] is True and d["kind"] == "ordinary-auth-deny-observer"
      and d["ordinaryAuthGate"]["reportRejected"] == 1 and d["ordinaryAuthGate"]["admitted"] == 0
      and d["ordinaryAuthGate"]["unexpected"] == 0 and nonempty_all_one(d["ordinaryAuthGate"]["nativeRejected"])
      and d["webviewProfileDir"] == sys.argv[3] + "/webview-profile",
  "ordinary-deny-failed": lambda: data == {"ok": False, "details": {"kind": "ordinary-auth-deny-observer", "error": "ORDINARY_DENY_INVALID"}},
  "core-preflight": lambda: data["ok"] is True and d["kind"] == "core-preflight-synthetic-ui"
      and len(d["checks"]) > 0 and all(v is True for v in d["checks"].values())
      and d["executionAllowed"] is False
      and d["webviewProfileDir"] == sys.argv[3] + "/webview-profile",
  "preservation": lambda: data["ok"] is True and data["before"] == data["after"]
      and data["migrationExecuted"] is False and data["unexpectedSidecars"] == [],
  "native-webview": lambda: data["ok"] is True and "error" not in d and d["mode"] != ""
      and sum(1 for v in d.values() if v is True) >= 30
      and d["nativeListPerformance"]["rows"] == 10000
      and d["webviewProfileDir"] == sys.argv[3] + "/webview-profile",
  "timeout": lambda: text == '{\n  "details": {\n    "error": "WebView selfcheck timed out"\n  },\n  "ok": false\n}',
}
sys.exit(0 if checks[check]() else 1)
PY
}

run_selfcheck() {  # expected-exit program args...
  expected=$1
  shift
  set +e
  on_display "$@"
  code=$?
  set -e
  [ "$code" = "$expected" ] || fail "exit code $code, expected $expected"
}

case "$CASE" in
  auth-gate)
    run_selfcheck 0 "$PROGRAM" --selfcheck-native-auth-gate "$T/x"
    check_json "$T/x/webview-result.json" auth-gate "$T/x"
    home_untouched ;;
  ordinary-deny)
    run_selfcheck 0 "$PROGRAM" --selfcheck-native-ordinary-deny "$T/x"
    check_json "$T/x/webview-result.json" ordinary-deny "$T/x"
    home_untouched ;;
  ordinary-deny-twice)
    run_selfcheck 1 "$HARNESS" --selfcheck-native-ordinary-deny "$T/x" --call-first-target-early
    check_json "$T/x/webview-result.json" ordinary-deny-failed ;;
  core-preflight)
    run_selfcheck 0 "$PROGRAM" --selfcheck-core-preflight "$T/x"
    check_json "$T/x/webview-result.json" core-preflight "$T/x"
    check_json "$T/x/core-preflight-preservation.json" preservation
    home_untouched ;;
  watchdog)
    run_selfcheck 1 "$HARNESS" --selfcheck-native-auth-gate "$T/x" --watchdog-ms 0
    check_json "$T/x/webview-result.json" timeout
    home_untouched ;;
  normal-run)
    # One bus and display for both starts, so the second finds the first.
    dbus-run-session -- xvfb-run -a sh -c '
      "$1" --normal-run > "$2/first.txt" 2>"$2/first-err.txt" &
      first=$!
      n=0
      until grep -q "^ready" "$2/first.txt" 2>/dev/null; do
        n=$((n + 1)); [ $n -le 600 ] || { kill $first; exit 3; }
        kill -0 $first 2>/dev/null || exit 4
        sleep 0.1
      done
      "$3" > "$2/second.txt" 2>&1 || exit 5
      wait $first || exit 6
    ' run "$HARNESS" "$T" "$PROGRAM" 2>"$T/stderr.txt" || fail "normal run step $?: $(cat "$T/first-err.txt" 2>/dev/null)"
    colours=$(sed -n 's/^snapshot-colours //p' "$T/first.txt")
    [ "${colours:-0}" -gt 1 ] || fail "the window shows nothing (colours: ${colours:-none})"
    grep -qx raised "$T/first.txt" || fail "the second start did not raise the window"
    [ "$(grep -cx shutdown "$T/first.txt")" = 1 ] || fail "shutdown ran $(grep -cx shutdown "$T/first.txt") times"
    [ ! -s "$T/second.txt" ] || fail "the second start printed: $(cat "$T/second.txt")" ;;
  native-webview)
    # The native self-check page runs to its report, hidden and shown.
    run_selfcheck 0 "$PROGRAM" --selfcheck-native-webview "$T/x"
    check_json "$T/x/webview-result.json" native-webview "$T/x"
    run_selfcheck 0 "$PROGRAM" --selfcheck-native-webview-visible "$T/y"
    check_json "$T/y/webview-result.json" native-webview "$T/y"
    home_untouched ;;
  start-failures)
    # A normal run whose start fails ends with 101, says why, and leaves a crash record.
    crashes="$XDG_DATA_HOME/app.nivra.stoneleaf.lab/crash-log"
    records() { find "$crashes" -name 'crash-*.json' 2>/dev/null | wc -l; }
    export NIVRA_VENDOR_ORIGIN=http://vendor.example.com
    run_selfcheck 101 "$PROGRAM"
    unset NIVRA_VENDOR_ORIGIN
    grep -q "^Failed to setup app: NIVRA_VENDOR_ORIGIN must be an https origin" "$T/stderr.txt" || fail "no set-up failure line"
    [ "$(records)" = 1 ] || fail "set-up failure: $(records) crash records"
    # The single-instance slot cannot be claimed in a folder others may write to.
    chmod 755 "$T/run"
    run_selfcheck 101 "$PROGRAM"
    chmod 700 "$T/run"
    grep -q "^Failed to start app: single instance: " "$T/stderr.txt" || fail "no single-instance failure line"
    [ "$(records)" = 2 ] || fail "single-instance failure: $(records) crash records" ;;
  fatal-signals)
    # The running window gets a SIGSEGV, then (a fresh start) a SIGBUS: each
    # writes one crash record and the process ends by that very signal.
    for pair in SEGV:11 BUS:7; do
      sig=${pair%:*}
      rm -rf "$T/home/data"
      dbus-run-session -- xvfb-run -a sh -c '
        ulimit -c 0
        "$1" --normal-run --crash-log > "$2/out.txt" 2>"$2/err.txt" &
        pid=$!
        n=0
        until grep -q "^ready" "$2/out.txt" 2>/dev/null; do
          n=$((n + 1)); [ $n -le 600 ] || { kill -KILL $pid; exit 3; }
          kill -0 $pid 2>/dev/null || exit 4
          sleep 0.1
        done
        kill -s "$3" $pid
        # A process that keeps running after the signal is the fault itself.
        n=0
        while kill -0 $pid 2>/dev/null && [ "$(cut -d" " -f3 /proc/$pid/stat 2>/dev/null)" != Z ]; do
          n=$((n + 1)); [ $n -le 300 ] || { kill -KILL $pid; wait $pid; exit 5; }
          sleep 0.1
        done
        wait $pid
        echo $? > "$2/status.txt"
      ' run "$HARNESS" "$T" "$sig" 2>"$T/stderr.txt" || fail "SIG$sig run step $?: $(sed -n 1,5p "$T/err.txt" 2>/dev/null)"
      expected=$((128 + ${pair#*:}))
      [ "$(cat "$T/status.txt")" = "$expected" ] || fail "SIG$sig: exit status $(cat "$T/status.txt"), expected $expected"
      records=$(find "$T/home/data" -path '*/crash-log/crash-*.json' | wc -l)
      [ "$records" = 1 ] || fail "SIG$sig: $records crash records, expected 1"
    done ;;
  *) fail "unknown case $CASE" ;;
esac
echo "ok $CASE"
