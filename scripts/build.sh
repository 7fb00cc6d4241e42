#!/usr/bin/env bash
# Configures and builds into build/ with Ninja. Extra arguments go to cmake's
# configure step (for example -DKESTREL_SUPPORTED_XBE_SHA1=...).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build" -G Ninja "$@"
cmake --build "$root/build" --parallel "$(nproc)"
