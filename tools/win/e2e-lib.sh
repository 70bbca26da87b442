# shellcheck shell=bash
# Helpers of the Windows end-to-end scripts (tools/win/e2e-*), sourced by them.

# A Unix path as Wine's Z: drive shows it.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}
# Waits up to secs for text in file while pid lives, and no longer once the
# file holds the text fail (when given).
wait_text() {
  local file=$1 text=$2 secs=$3 pid=$4 fail=${5:-} end=$((SECONDS + $3))
  until grep -qF -- "$text" "$file" 2>/dev/null; do
    ((SECONDS < end)) || return 1
    [ -n "$fail" ] && grep -qF -- "$fail" "$file" 2>/dev/null && return 1
    alive "$pid" || { grep -qF -- "$text" "$file" 2>/dev/null; return; }
    sleep 0.2
  done
}
