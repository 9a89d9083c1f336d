#!/bin/sh
# to_utf16le.sh IN OUT [bom]: converts a UTF-8 file to UTF-16LE, with a
# byte-order mark when asked, for embedding as a Windows resource.
set -eu
in=$1
out=$2
{
  if [ "${3:-}" = bom ]; then printf '\377\376'; fi
  iconv -f UTF-8 -t UTF-16LE "$in"
} >"$out.tmp"
mv "$out.tmp" "$out"
