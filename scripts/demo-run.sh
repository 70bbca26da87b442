#!/usr/bin/env bash
# The demo: the sandbox platform on loopback, the agent booting a server against
# it, and a live view of what the platform receives. Builds nothing; ./scripts/demo
# builds first and then runs this.
#
#   ORV_DEMO_UNTIL=STATE     end by itself once the platform saw that lifecycle report
#                            (e.g. operational); exit 0 only then
#   ORV_DEMO_TIMEOUT=SECS    with ORV_DEMO_UNTIL: give up after this long (default 120)
#   ORV_DEMO_BUILD=DIR       where ostrevo and qx-sandbox are (default build/)
#   ORV_DEMO_CONFIG=FILE     another sandbox config (default tools/sandbox/demo.json)
#   ORV_DEMO_KEEP=1          keep the scratch directory, the agent's log with it
#   ORV_DEMO_ALL=1           also show the audit entry that carries the agent's own log
#   ORV_DEMO_DOCKER=1        start a private podman engine (root; podman, runc,
#                            busybox-static) and show the Docker tags follow a container
#   ORV_DEMO_DOCKER_HOST=URL switch Docker on against that engine instead (an engine at
#                            /var/run/docker.sock is used when it answers)
#   ORV_DEMO_UCA=ID          make the instance a UCA server with this keep-alive id: the
#                            agent then sends alive requests to the sandbox's keep-alive service
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ORV_DEMO_BUILD:-$root/build}
agent=$build/ostrevo
sandbox=$build/qx-sandbox
config=${ORV_DEMO_CONFIG:-$root/tools/sandbox/demo.json}
cookbook_src=$root/tools/sandbox/demo-cookbook
until_state=${ORV_DEMO_UNTIL:-}
timeout=${ORV_DEMO_TIMEOUT:-120}

say() { printf 'demo: %s\n' "$*"; }

for f in "$agent" "$sandbox"; do
  if [ ! -x "$f" ]; then
    say "$f is missing; ./scripts/demo builds it" >&2
    exit 1
  fi
done
case $timeout in
'' | *[!0-9]*)
  say "ORV_DEMO_TIMEOUT must be a number of seconds, not '$timeout'" >&2
  exit 2
  ;;
esac

scratch=$(mktemp -d "${TMPDIR:-/tmp}/ostrevo-demo.XXXXXX") || exit 1
sandbox_pid=
agent_pid=
viewer_pid=
podman_pid=
podman_cmd=()
stopping=0
cleaned=0
status=0
code=0
bold=
plain=
if [ -t 1 ]; then
  bold=$(printf '\033[1m')
  plain=$(printf '\033[0m')
fi

# Whether a child of ours still runs (a zombie does not).
alive() {
  local stat
  [ -n "$1" ] || return 1
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}

# The live view: the sandbox's account of what it received, the agent's own
# log entry folded away (its text is in the log file).
declare -A hidden=()
show() {
  local line=$1
  if [[ -z ${ORV_DEMO_ALL:-} && $line =~ \[audit\]\ entry\ ([0-9]+)\ opened:\ (.*\ log\ pid\ [0-9]+)$ ]]; then
    hidden[${BASH_REMATCH[1]}]=1
    printf '%s  (the agent'\''s own log; not shown here, it is in %s)\n' "$line" "$scratch/agent.log"
    return
  fi
  if [[ $line =~ ^[0-9:]+\ +audit\ ([0-9]+)\ \| ]] && [ -n "${hidden[${BASH_REMATCH[1]}]:-}" ]; then
    return
  fi
  if [[ $line == *"[state] "* ]]; then
    printf '%s%s%s\n' "$bold" "$line" "$plain"
  else
    printf '%s\n' "$line"
  fi
}

# Shows what the sandbox printed meanwhile, for at most the given seconds.
pending=
drain() {
  local line rc end=$((SECONDS + $1))
  while ((SECONDS <= end)); do
    line=
    IFS= read -r -t 0.2 line <&3
    rc=$?
    if [ $rc -eq 0 ]; then
      show "$pending$line"
      pending=
    elif [ $rc -gt 128 ]; then
      pending+=$line
      return 0
    else
      [ -n "$pending$line" ] && show "$pending$line"
      pending=
      return 1
    fi
  done
}

# The local interface's port and secret, as scripts read them from the secret file.
secret_file=$scratch/programdata/Quorvex/Ostrevo/secret
read_secret() {
  port=$(sed -n 's/^QX_ORV_PORT=\([0-9]*\)$/\1/p' "$secret_file" 2>/dev/null)
  secret=$(sed -n 's/^QX_ORV_SECRET=\([0-9a-f]*\)$/\1/p' "$secret_file" 2>/dev/null)
  if [ -z "$port" ] || [ -z "$secret" ]; then
    say "no usable secret file at $secret_file"
    status=1
    return 1
  fi
}

# What a script on the server does: with nothing but the secret file it asks the
# agent's local interface to run a Quillet now, and prints the output as it arrives.
local_run() {
  local file=$secret_file port secret rc
  read_secret || return
  say "a local run: curl to 127.0.0.1:$port/orv/run/quillet with the secret from $file"
  curl -sS -N --max-time 60 -X POST -H "X-ORV-Secret: $secret" \
    "http://127.0.0.1:$port/orv/run/quillet?name=local-check" |
    while IFS= read -r line; do printf '    local run | %s\n' "${line%$'\r'}"; done
  rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ]; then
    say "the local run failed (curl status $rc)"
    status=1
  else
    say "the local run ended"
  fi
}

# Monitoring switched on the way a script does it; from then on the sandbox shows
# what each 20 s post carried.
monitoring_on() {
  local port secret answer
  read_secret || return
  say "monitoring on: curl -X PUT 127.0.0.1:$port/orv/tss/control?enable_monitoring=all"
  if ! answer=$(curl -sS --max-time 30 -o /dev/null -w '%{http_code}' -X PUT \
    -H "X-ORV-Secret: $secret" "http://127.0.0.1:$port/orv/tss/control?enable_monitoring=all"); then
    say "switching monitoring on failed"
    status=1
  elif [ "$answer" != 200 ]; then
    say "switching monitoring on was answered $answer"
    status=1
  else
    say "monitoring is on: a time-series line every 20 s (cpu, memory, C: free, receive rate)"
  fi
}

# A private engine for the Docker step: podman's Docker-compatible API on a socket
# in the scratch directory, its own storage, a busybox image from a local root
# file system (no registry). Sets docker_host; fails when podman cannot run here.
podman_start() {
  local dir=$scratch/podman
  [ "$(id -u)" -eq 0 ] || { say "the private engine needs root"; return 1; }
  for f in /usr/bin/podman /usr/sbin/runc /bin/busybox; do
    [ -x "$f" ] || { say "$f is missing (podman, runc, busybox-static)"; return 1; }
  done
  mkdir -p "$dir/tmp" "$dir/rootfs/bin" || return 1
  printf '%s\n' '[containers]' 'netns = "none"' \
    'default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]' '[engine]' 'runtime = "runc"' \
    'events_logger = "file"' 'cgroup_manager = "cgroupfs"' >"$dir/containers.conf"
  podman_cmd=(env "CONTAINERS_CONF=$dir/containers.conf" "TMPDIR=$dir/tmp" /usr/bin/podman
    --root "$dir/root" --runroot "$dir/run" --storage-driver vfs --tmpdir "$dir/tmp")
  cp /bin/busybox "$dir/rootfs/bin/" && ln -s busybox "$dir/rootfs/bin/sleep" &&
    tar -C "$dir/rootfs" -cf "$dir/rootfs.tar" . || return 1
  "${podman_cmd[@]}" import -q "$dir/rootfs.tar" localhost/demo:1 >/dev/null 2>&1 || {
    say "podman import failed"
    return 1
  }
  setsid "${podman_cmd[@]}" system service --time=0 "unix://$dir/docker.sock" \
    >"$dir/service.log" 2>&1 &
  podman_pid=$!
  local i
  for ((i = 0; i < 100; i++)); do
    [ -S "$dir/docker.sock" ] && break
    sleep 0.1
  done
  [ -S "$dir/docker.sock" ] || { say "the engine did not start"; return 1; }
  docker_host=unix://$dir/docker.sock
  say "a private podman engine (pid $podman_pid) serves $docker_host"
}

# Docker switched on the way a script does it, when an engine is reachable; with
# the private engine a container starts and stops, and the sandbox shows the
# "qx_docker:" tags follow.
docker_host=
docker_on() {
  local port secret answer
  if [ -n "${ORV_DEMO_DOCKER:-}" ]; then
    podman_start || return 0
  elif [ -n "${ORV_DEMO_DOCKER_HOST:-}" ]; then
    docker_host=$ORV_DEMO_DOCKER_HOST
  elif [ -S /var/run/docker.sock ] &&
    curl -s --max-time 5 --unix-socket /var/run/docker.sock -o /dev/null http://localhost/info; then
    docker_host=unix:///var/run/docker.sock
  else
    return 0
  fi
  read_secret || return
  say "docker on: curl -X PUT 127.0.0.1:$port/orv/docker/control?enable_docker=tags&docker_host=$docker_host"
  if ! answer=$(curl -sS --max-time 30 -o /dev/null -w '%{http_code}' -X PUT -G \
    -H "X-ORV-Secret: $secret" --data-urlencode "enable_docker=tags" \
    --data-urlencode "docker_host=$docker_host" "http://127.0.0.1:$port/orv/docker/control"); then
    say "switching Docker on failed"
    status=1
    return
  elif [ "$answer" != 200 ]; then
    say "switching Docker on was answered $answer"
    status=1
    return
  fi
  say "Docker is on: the qx_docker: tags mirror the engine's images and running containers"
  [ -n "$podman_pid" ] || return 0
  (
    sleep 3
    say "starting container demo-web"
    "${podman_cmd[@]}" run -d --network none --name demo-web localhost/demo:1 sleep 600 >/dev/null 2>&1
    sleep 4
    say "stopping container demo-web"
    "${podman_cmd[@]}" stop -t 0 demo-web >/dev/null 2>&1
  ) &
}

# shellcheck disable=SC2317  # run from the EXIT trap
podman_stop() {
  [ -n "$podman_pid" ] || return 0
  "${podman_cmd[@]}" rm -f -t 0 -a >/dev/null 2>&1
  stop_child "$podman_pid" "the podman engine" 10
}

# SIGTERM, then up to secs seconds (showing the view meanwhile), then SIGKILL.
# shellcheck disable=SC2317  # run from the EXIT trap
stop_child() {
  local pid=$1 name=$2 secs=$3 end
  [ -n "$pid" ] || return 0
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null
    end=$((SECONDS + secs))
    while alive "$pid" && ((SECONDS < end)); do
      drain 0 || sleep 0.1
    done
    if alive "$pid"; then
      say "$name did not stop within $secs s; killing it"
      kill -KILL "$pid" 2>/dev/null
    fi
  fi
  wait "$pid" 2>/dev/null
}

# shellcheck disable=SC2317  # run from the EXIT trap
cleanup() {
  ((cleaned)) && return
  cleaned=1
  trap '' INT TERM
  local agent_status=
  if [ -n "$agent_pid" ]; then
    say "stopping the agent (SIGTERM), then the sandbox"
    stop_child "$agent_pid" "the agent" 45
    agent_status=$?
  fi
  # The sandbox goes second so that it still takes the agent's last audit text.
  stop_child "$sandbox_pid" "the sandbox" 10
  podman_stop
  if [ -n "$viewer_pid" ]; then
    local i
    for ((i = 0; i < 5; i++)); do drain 1 || break; done
    stop_child "$viewer_pid" "the viewer" 2
  fi
  exec 3<&-
  echo
  if [ -n "$agent_status" ]; then
    say "the agent exited with status $agent_status"
    [ "$agent_status" -eq 0 ] || status=1
  fi
  if [ -s "$scratch/agent.log" ]; then
    say "the last lines of the agent's log ($scratch/agent.log):"
    tail -n 12 "$scratch/agent.log" | sed 's/^/    /'
  elif [ -s "$scratch/agent.out" ]; then
    say "the agent wrote, before it had a log file:"
    tail -n 12 "$scratch/agent.out" | sed 's/^/    /'
  fi
  if [ -n "${ORV_DEMO_KEEP:-}" ]; then
    say "kept $scratch (the agent's log is $scratch/agent.log)"
  else
    rm -rf "$scratch"
    say "removed the scratch directory $scratch"
  fi
}

trap 'stopping=1' INT TERM
trap 'code=$?; cleanup; ((status)) && code=1; exit $code' EXIT

say "scratch directory $scratch"
mkdir -p "$scratch/temp" "$scratch/programdata" || exit 1
cp "$config" "$scratch/demo.json" || exit 1
# The cookbook the boot runlist's recipe comes from, served by the storage host.
tar -cf "$scratch/demo-cookbook.tar" -C "$cookbook_src" . || exit 1

# Every program gets its own session: Ctrl-C reaches only this script, which
# then stops the agent first and the platform after it.
sandbox_args=(--config "$scratch/demo.json" --env-file "$scratch/sandbox.env")
[ -n "${ORV_DEMO_UCA:-}" ] && sandbox_args+=(--uca "$ORV_DEMO_UCA")
TMPDIR=$scratch/temp setsid "$sandbox" "${sandbox_args[@]}" >"$scratch/sandbox.out" 2>&1 &
sandbox_pid=$!
say "sandbox pid $sandbox_pid"

until grep -qx ready "$scratch/sandbox.out" 2>/dev/null; do
  ((stopping)) && exit 1
  if ! alive "$sandbox_pid"; then
    say "the sandbox did not start:"
    sed 's/^/    /' "$scratch/sandbox.out"
    exit 1
  fi
  sleep 0.1
done

mkfifo "$scratch/view" || exit 1
setsid tail -n +1 -F --pid="$sandbox_pid" "$scratch/sandbox.out" >"$scratch/view" 2>/dev/null &
viewer_pid=$!
exec 3<"$scratch/view"

# shellcheck source=/dev/null
. "$scratch/sandbox.env" || exit 1
case $ORV_METADATA_URL in
http://127.0.0.1:* | http://localhost:* | http://\[::1\]:*) ;;
*)
  say "the sandbox gave a metadata address off loopback: $ORV_METADATA_URL" >&2
  exit 1
  ;;
esac

# A small, fixed environment: the stand-ins first on PATH, every file of the
# agent inside the scratch directory, the sandbox's CA as the only trust.
agent_env=(
  "PATH=$root/tools/standins:/usr/local/bin:/usr/bin:/bin"
  "HOME=$scratch" "LANG=C.UTF-8"
  "TEMP=$scratch/temp" "TMPDIR=$scratch/temp" "ProgramData=$scratch/programdata"
  "SSL_CERT_FILE=$SSL_CERT_FILE" "ORV_METADATA_URL=$ORV_METADATA_URL"
  "api_hostname=$api_hostname" "account=$account"
  "client_id=$client_id" "client_secret=$client_secret"
)
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [ -n "${!v:-}" ] && agent_env+=("$v=${!v}")
done
setsid env -i "${agent_env[@]}" "$agent" -logfile "$scratch/agent.log" 3<&- \
  >"$scratch/agent.out" 2>&1 &
agent_pid=$!
say "agent pid $agent_pid, its log: $scratch/agent.log"
if [ -n "$until_state" ]; then
  say "watching until the platform hears '$until_state' (at most $timeout s)"
else
  say "press Ctrl-C to stop the agent and the sandbox"
fi
echo

# A config with a websocket step schedules a bundle once the server is up; the
# watch then lasts until its audit text has arrived.
ws_step=0
seen_state=0
grep -q '"websocket"' "$scratch/demo.json" && ws_step=1
deadline=$((SECONDS + timeout))
local_run_done=0
while ((!stopping)); do
  line=
  IFS= read -r -t 1 line <&3
  rc=$?
  if [ $rc -gt 128 ]; then
    pending+=$line
  elif [ $rc -ne 0 ]; then
    [ -n "$pending$line" ] && show "$pending$line"
    say "the sandbox ended"
    status=1
    break
  else
    line=$pending$line
    pending=
    show "$line"
    if [[ $line == *"[state] lifecycle state: operational" ]] && ((!local_run_done)); then
      local_run_done=1
      local_run
      monitoring_on
      docker_on
    fi
    if [ -n "$until_state" ]; then
      if [[ $line == *"[state] lifecycle state: $until_state" ]]; then
        if ((ws_step)); then
          say "the platform saw '$until_state'; waiting for the websocket step"
          seen_state=1
        else
          say "the platform saw '$until_state'; stopping"
          break
        fi
      fi
      if ((seen_state)) && [[ $line == *"[demo] websocket step done"* ]]; then
        say "the scheduled bundle ran; stopping"
        break
      fi
      if [[ $line == *"[state] lifecycle state: stranded" ]]; then
        say "the server was stranded"
        status=1
        break
      fi
    fi
    continue
  fi
  if ! alive "$agent_pid"; then
    drain 2
    say "the agent ended by itself"
    status=1
    break
  fi
  if [ -n "$until_state" ] && ((SECONDS >= deadline)); then
    say "no '$until_state' report within $timeout s"
    status=1
    break
  fi
done
exit $status
