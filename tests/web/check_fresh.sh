#!/bin/sh
# Fails when the committed dashboard build (web/dist) is older than its
# sources: the digest of the sources must equal web/dist/sources.sha256.
set -eu
root="$(cd "$(dirname "$0")/../.." && pwd)"
want="$(sh "$root/scripts/web_sources_hash.sh")"
have="$(cat "$root/web/dist/sources.sha256" 2>/dev/null || echo none)"
if [ "$want" != "$have" ]; then
  echo "web/dist is stale: its sources hash to $want, the build was made from $have." >&2
  echo "Rebuild it: cd web && npm ci --ignore-scripts && npm run build" >&2
  exit 1
fi
echo "web/dist matches its sources ($want)"
