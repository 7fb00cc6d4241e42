#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need, when
# any is missing. Safe to run again; does nothing when all are present.
set -euo pipefail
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
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
