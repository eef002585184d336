#!/usr/bin/env bash
# The README's commands on any Debian 12, even one with nothing installed:
# brings make (and the rest through `make deps`), then runs make.
#   ./make.sh run    builds and runs the driver on the default machine
#   ./make.sh test   builds from scratch and runs every test
set -euo pipefail
cd "$(dirname "$0")"
if ! command -v make >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends make
fi
exec make "$@"
