#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need, when
# any is missing. Safe to run again; does nothing when all are present.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
packages=(
  cmake ninja-build g++ pkg-config git
  libsdl2-dev libimgui-dev libtomlplusplus-dev libstb-dev
  libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers vulkan-tools
  libshaderc-dev glslang-dev spirv-tools glslc
  clang-14 lld-14 llvm-14
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth x11-utils x11-apps imagemagick libx11-dev xdotool coreutils procps
  sox fonts-dejavu-core iproute2
  libasan8 libtsan2
)
# dpkg's database changes with every install and removal: while it is older
# than the last check that found everything (and this script is older too),
# nothing can have gone missing since.
stamp="$root/build/.deps-complete"
if [ -f "$stamp" ] && [ "$stamp" -nt /var/lib/dpkg/status ] && [ "$stamp" -nt "${BASH_SOURCE[0]}" ]; then
  exit 0
fi
# One query for the whole list.
declare -A installed=()
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
mkdir -p "$root/build"
touch "$stamp"
