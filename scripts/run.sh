#!/usr/bin/env bash
# Sets up the machine, builds the node and runs it headless on
# http://127.0.0.1:9000/ with its configuration and models under ./local.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target corvel
bash scripts/prepare_local_models.sh local/models
exec build/release/corvel --service --addr 127.0.0.1:9000 \
  --config local/node.config --models local/models "$@"
