#!/bin/sh
# What the systemd unit runs once touchdesk has ended, as systemd would run
# its ExecStopPost lines ("$$" for "$", SERVICE_RESULT set): the console goes
# back to text (on the simulated board, through the preloaded INTERPOSER),
# and tty1's getty is started after a stop, not after a failure that
# Restart= follows (systemctl is a stand-in that logs its arguments).
#   unit_stop.sh UNIT_IN INTERPOSER
set -u
unit=$1 interposer=$2
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The unit's ExecStopPost command lines, in order, as systemd passes them on.
sed -n 's/^ExecStopPost=-//p' "$unit" | sed 's/\$\$/$/g' > "$d/lines"
[ "$(wc -l < "$d/lines")" -eq 2 ] || fail "ExecStopPost lines: $(cat "$d/lines")"
console=$(sed -n 1p "$d/lines")
getty=$(sed -n 2p "$d/lines")

# A console that a killed touchdesk left in graphics mode.
mkdir -p "$d/root/dev"
printf 'graphics\n' > "$d/root/dev/tty0"
command -v perl > /dev/null || fail "no perl to run the console's line"
# A sanitized interposer brings its runtime along, after perl's libraries.
(export LD_PRELOAD="$interposer" BOARDSIM_ROOT="$d/root" ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0
  eval "$console") || fail "the console's line: status $?"
[ "$(cat "$d/root/dev/tty0")" = "$(printf 'graphics\ntext')" ] || fail "the console after: $(cat "$d/root/dev/tty0")"

mkdir "$d/bin"
printf '#!/bin/sh\necho "$*" >> "%s/calls"\n' "$d" > "$d/bin/systemctl"
chmod +x "$d/bin/systemctl"
for case in success:start timeout:start exit-code: signal: core-dump: watchdog:; do
  result=${case%%:*} want=${case#*:}
  : > "$d/calls"
  (export PATH="$d/bin:$PATH" SERVICE_RESULT="$result"; eval "$getty") || fail "$result: status $?"
  if [ -n "$want" ]; then
    [ "$(cat "$d/calls")" = "--no-block --job-mode=fail start getty@tty1.service" ] || fail "$result: $(cat "$d/calls")"
  else
    [ ! -s "$d/calls" ] || fail "$result started the getty: $(cat "$d/calls")"
  fi
done
echo ok
