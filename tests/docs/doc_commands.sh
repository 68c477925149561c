#!/usr/bin/env bash
# Every make target and every project script that a doc shows as a command
# (a code span or an indented block line starting with it) must exist, so a
# reader on a fresh clone does not meet "No rule to make target".
# make -q exits non-zero when something is out of date: only its database
# of rules is wanted here.
#   tests/docs/doc_commands.sh SOURCE_DIR
set -euo pipefail
cd "${1:?usage: tests/docs/doc_commands.sh SOURCE_DIR}"
docs=(README.md CONTRIBUTING.md ARCHITECTURE.md docs/*.md)
targets=" $({ make -qpR -f Makefile 2>/dev/null || true; } |
  awk -F: '/^[a-zA-Z0-9][^$#\/\t=%]*:([^=]|$)/ { print $1 }' | sort -u | tr '\n' ' ') "
commands() { # the command lines the docs show, one a line
  grep -ohE '`[^`]+`' "${docs[@]}" | tr -d '`'
  grep -hE '^ {4,}[^ ]' "${docs[@]}" | sed -E 's/^ +//; s/ +#.*//'
}
problems=0
while read -r first rest; do
  case "$first" in
    make)
      for word in $rest; do
        case "$word" in *=* | -*) continue ;; [a-z]*) ;; *) break ;; esac
        [[ "$targets" == *" $word "* ]] ||
          { echo "FAIL: make $word: no such target"; problems=$((problems + 1)); }
      done
      ;;
    tests/* | sim/vm/* | .ci/* | deploy/* | bench/*)
      [ -x "$first" ] || { echo "FAIL: $first: not an executable of the project"; problems=$((problems + 1)); }
      ;;
  esac
done < <(commands | grep -E '^(make [a-z]|(tests|sim/vm|\.ci|deploy|bench)/[^ ]+ )' | sort -u)
[ "$problems" -eq 0 ] || { echo "$problems problem(s)"; exit 1; }
