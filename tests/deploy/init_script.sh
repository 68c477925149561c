#!/bin/sh
# deploy/touchdesk.init under SHELL (sh, or busybox sh as on the board), with
# PROBE standing in for touchdesk in a scratch folder: start, status, stop and
# restart keep one process and its pid file; a stale pid file is not trusted,
# nor one naming another touchdesk; a program that ignores SIGTERM is killed;
# an upgrade that replaced the program's file still finds it; the game it
# started ends with it.
#   init_script.sh INIT_SCRIPT PROBE SHELL_WORD...
set -u
script=$1 probe=$2
shift 2
d=$(mktemp -d)
# Whatever a failure leaves running is ended with the folder.
end_left() {
  for f in "$d"/*.pid "$d"/run/*.pid; do
    [ -f "$f" ] && read -r p _ < "$f" && [ "$p" != $$ ] && kill -KILL "$p" 2> /dev/null
  done
  rm -rf "$d"
}
trap end_left EXIT
mkdir "$d/dir"
cp "$probe" "$d/dir/touchdesk"
export TOUCHDESK_DIR="$d/dir" TOUCHDESK_PIDFILE="$d/run/touchdesk.pid" TOUCHDESK_LOG="$d/log/touchdesk.log"
fail() { echo "FAIL: $*"; [ -f "$TOUCHDESK_LOG" ] && sed 's/^/log: /' "$TOUCHDESK_LOG"; exit 1; }
shell_words="$*"
run_in() {  # run_in COMMAND STATUS: the script's output in $d/out
  # shellcheck disable=SC2086 # the shell's words, e.g. "busybox sh"
  status=$($shell_words "$script" "$1" > "$d/out" 2>&1; echo $?)
  [ "$status" = "$2" ] || fail "$1: status $status, not $2: $(cat "$d/out")"
}
alive() { readlink "/proc/$1/exe" > /dev/null 2>&1; }
# The pid file's pid (its first word; the process's start time follows).
pid_now() { read -r p _ < "$TOUCHDESK_PIDFILE" 2>/dev/null && echo "$p"; }
# The probe's line in the log: it runs in the folder with that pid.
wait_started() {
  for _ in $(seq 600); do
    grep -qx "rc_probe $1 $d/dir" "$TOUCHDESK_LOG" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "no line of pid $1 in the log"
}

run_in status 3
run_in stop 0
run_in start 0
p1=$(pid_now)
wait_started "$p1"
run_in start 0
grep -q "already running (pid $p1)" "$d/out" || fail "a second start: $(cat "$d/out")"
[ "$(pid_now)" = "$p1" ] || fail "a second start wrote pid $(pid_now)"
run_in status 0
grep -q "running (pid $p1)" "$d/out" || fail "status: $(cat "$d/out")"
run_in restart 0
p2=$(pid_now)
[ "$p2" != "$p1" ] || fail "restart kept pid $p1"
alive "$p1" && fail "restart left pid $p1 running"
wait_started "$p2"
run_in stop 0
alive "$p2" && fail "stop left pid $p2 running"
[ -e "$TOUCHDESK_PIDFILE" ] && fail "stop left the pid file"

# A pid file naming another program (here this shell) is stale.
echo $$ > "$TOUCHDESK_PIDFILE"
run_in status 3
run_in start 0
p3=$(pid_now)
[ "$p3" != $$ ] || fail "start trusted a stale pid file"
wait_started "$p3"
run_in stop 0
kill -0 $$ || fail "stop signalled the pid file's other program"

# An upgrade unpacked over the folder: the running program's file is gone
# (its /proc exe ends in " (deleted)"), and restart still ends it first.
run_in start 0
p5=$(pid_now)
wait_started "$p5"
rm "$d/dir/touchdesk" && cp "$probe" "$d/dir/touchdesk"
case $(readlink "/proc/$p5/exe") in *" (deleted)") ;; *) fail "the replaced program is not deleted" ;; esac
run_in status 0
grep -q "running (pid $p5)" "$d/out" || fail "status after the upgrade: $(cat "$d/out")"
run_in restart 0
alive "$p5" && fail "restart after the upgrade left pid $p5 running"
p6=$(pid_now)
wait_started "$p6"
run_in stop 0

# Another touchdesk (run by hand from another folder) under the pid of the
# pid file, which did not start when the pid file's did: not ours.
mkdir "$d/other"
cp "$probe" "$d/other/touchdesk"
(cd "$d/other" && exec ./touchdesk > /dev/null) &
other=$!
echo "$other" > "$d/other.pid"
echo "$other 1" > "$TOUCHDESK_PIDFILE"
run_in status 3
run_in stop 0
alive "$other" || fail "stop ended another touchdesk that reused the pid"
kill -KILL "$other"

# The game it started through the shell ends with it: at once when both obey
# SIGTERM, after the wait when both ignore it. touchdesk's group holds it.
game_pid() {
  for _ in $(seq 600); do
    [ -s "$d/game.pid" ] && { cat "$d/game.pid"; return 0; }
    sleep 0.05
  done
  fail "the game did not start"
}
# The game says its pid; a game that ignores SIGTERM passes that on to sleep.
game_script() {
  cat > "$d/dir/game" <<EOF
#!/bin/sh
$1
echo \$\$ > "$d/game.pid.new" && mv "$d/game.pid.new" "$d/game.pid"
exec sleep 600
EOF
  chmod +x "$d/dir/game"
}
for ignoring in no yes; do
  rm -f "$d/game.pid"
  if [ $ignoring = yes ]; then
    : > "$d/dir/ignore-term"
    game_script "trap '' TERM"
  else
    game_script ""
  fi
  run_in start 0
  p4=$(pid_now)
  wait_started "$p4"
  game=$(game_pid)
  alive "$game" || fail "the game is not running"
  run_in stop 0
  alive "$p4" && fail "stop left pid $p4 running (ignoring SIGTERM: $ignoring)"
  alive "$game" && fail "stop left the game (pid $game) running (ignoring SIGTERM: $ignoring)"
done
rm "$d/dir/game"

TOUCHDESK_DIR=$d/none run_in start 1
grep -q "no program in $d/none" "$d/out" || fail "start without a folder: $(cat "$d/out")"
run_in bogus 2
echo "ok: $shell_words"
