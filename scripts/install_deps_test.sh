#!/usr/bin/env bash
# Tests scripts/install-deps.sh against stand-ins for id, dpkg-query, sudo and
# apt-get: what it runs as root, with sudo, without either, and with nothing
# missing. Each stand-in logs its call; the PATH holds nothing else but grep
# and env.
set -euo pipefail
script="$(cd "$(dirname "$0")" && pwd)/install-deps.sh"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
  echo "FAIL [$1]: $2" >&2
  failures=$((failures + 1))
}

# setup <uid> <with sudo: yes|no> <missing package or "">
setup() {
  rm -rf "$tmp/bin" "$tmp/log"
  mkdir -p "$tmp/bin"
  : >"$tmp/log"
  for tool in grep env; do ln -s "$(command -v "$tool")" "$tmp/bin/$tool"; done
  printf '#!%s\necho %s\n' "$BASH" "$1" >"$tmp/bin/id"
  # Every package named is installed but the missing one; options are skipped.
  printf '#!%s\nfor a in "$@"; do case "$a" in -*|"%s") ;; *) echo "$a install ok installed" ;; esac; done\n' \
    "$BASH" "${3:-(none)}" >"$tmp/bin/dpkg-query"
  printf '#!%s\necho "apt-get $*" >>%s\n' "$BASH" "$tmp/log" >"$tmp/bin/apt-get"
  if [ "$2" = yes ]; then
    printf '#!%s\necho "sudo $1" >>%s\nexec "$@"\n' "$BASH" "$tmp/log" >"$tmp/bin/sudo"
  fi
  chmod +x "$tmp/bin"/*
}

# run: the script's status, its output in $tmp/out
run() {
  set +e
  PATH="$tmp/bin" "$BASH" "$script" >"$tmp/out" 2>&1
  status=$?
  set -e
}

# Not root, no sudo: names the missing package and the command, installs nothing.
setup 1000 no libfmt-dev
run
[ "$status" -ne 0 ] || fail nosudo "exit status 0"
grep -q 'missing: libfmt-dev$' "$tmp/out" || fail nosudo "does not name the package: $(cat "$tmp/out")"
grep -q 'apt-get install .*libfmt-dev' "$tmp/out" || fail nosudo "does not say how: $(cat "$tmp/out")"
grep -q 'not found' "$tmp/out" && fail nosudo "ran a missing command: $(cat "$tmp/out")"
[ -s "$tmp/log" ] && fail nosudo "ran: $(cat "$tmp/log")"

# Not root, with sudo: installs through sudo.
setup 1000 yes libfmt-dev
run
[ "$status" -eq 0 ] || fail sudo "exit status $status: $(cat "$tmp/out")"
grep -q '^apt-get install .*libfmt-dev$' "$tmp/log" || fail sudo "no install: $(cat "$tmp/log")"
grep -q '^sudo ' "$tmp/log" || fail sudo "not through sudo: $(cat "$tmp/log")"

# Root: installs directly.
setup 0 no libfmt-dev
run
[ "$status" -eq 0 ] || fail root "exit status $status: $(cat "$tmp/out")"
grep -q '^apt-get update' "$tmp/log" || fail root "no update: $(cat "$tmp/log")"
grep -q '^apt-get install .*libfmt-dev$' "$tmp/log" || fail root "no install: $(cat "$tmp/log")"

# Nothing missing: silent, and apt is not consulted.
setup 1000 no ""
run
[ "$status" -eq 0 ] || fail none "exit status $status"
[ -s "$tmp/out" ] && fail none "printed: $(cat "$tmp/out")"
[ -s "$tmp/log" ] && fail none "ran: $(cat "$tmp/log")"

[ "$failures" -eq 0 ] && echo "install-deps: all cases pass"
exit "$failures"
