# Shared by scripts/test and scripts/demo: install the Debian packages the
# build needs (only when one is missing), then configure and build.
set -euo pipefail

ORV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ORV_PACKAGES=(
  cmake g++ clang ninja-build ccache pkg-config git
  libcurl4-openssl-dev libboost1.81-dev libboost-program-options1.81-dev libboost-filesystem1.81-dev libssl-dev
  nlohmann-json3-dev libre2-dev libarchive-dev zlib1g-dev libfmt-dev
  googletest libgmock-dev libgtest-dev libbenchmark-dev
  tinyproxy curl openssl ca-certificates
  collectd-core libyajl2
  podman runc busybox-static
)

orv_install_packages() {
  local missing=()
  for p in "${ORV_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# orv_build DIR [cmake args...]
orv_build() {
  local dir=$1
  shift
  cmake -S "$ORV_ROOT" -B "$ORV_ROOT/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$ORV_ROOT/$dir" -- -k 0
}
