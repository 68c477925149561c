#!/bin/sh
# The board's folder as one archive holding touchdesk/, owned by root: the
# build's install rules under the fixed prefix /opt, the same rules the
# Debian package is made from, with the programs stripped.
#   deploy/dist-archive.sh BUILD ARCHIVE
set -eu
[ $# -eq 2 ] || { echo "usage: $0 BUILD ARCHIVE" >&2; exit 2; }
build=$1
archive=$2

stage=$(mktemp -d "$build/dist.XXXXXX")
trap 'rm -rf "$stage"' EXIT
stage=$(cd "$stage" && pwd)
DESTDIR="$stage" cmake --install "$build" --prefix /opt --strip >/dev/null
tar -czf "$archive" --owner=0 --group=0 -C "$stage/opt" touchdesk
