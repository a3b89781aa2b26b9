#!/bin/sh
# Prints the SHA-256 digest of the dashboard's sources: every file of web/
# that goes into the build, as "digest  path" lines in path order, hashed.
# The build writes it to web/dist/sources.sha256; the freshness test compares.
set -eu
cd "$(dirname "$0")/../web"
{
  ls index.html package.json package-lock.json vite.config.js postcss.config.js tailwind.config.js
  find src -type f
} | LC_ALL=C sort | while IFS= read -r f; do sha256sum "$f"; done | sha256sum | cut -d' ' -f1
