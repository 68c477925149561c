#!/bin/sh
# Whether an archive's programs run on any board of their architecture: each
# ELF file in touchdesk/ is for ARM with the architecture's float ABI, has no
# program interpreter and no NEEDED entry (linked statically), and keeps no
# symbol table or debug information (stripped). One line per fault; exit 1 if
# there was any.
#   deploy/check-archive.sh ARCHIVE armhf|armel
set -eu
[ $# -eq 2 ] || { echo "usage: $0 ARCHIVE armhf|armel" >&2; exit 2; }
archive=$1 arch=$2
case $arch in
  armhf) abi=hard-float ;;
  armel) abi=soft-float ;;
  *) echo "check-archive: no architecture '$arch' (armhf or armel)" >&2; exit 2 ;;
esac
command -v readelf >/dev/null || { echo "check-archive: readelf is missing (binutils)" >&2; exit 2; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
tar -xzf "$archive" -C "$dir"
faults=0 programs=0
fault() { echo "check-archive: $1"; faults=$((faults + 1)); }
for f in "$dir"/touchdesk/*; do
  [ -f "$f" ] && [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
  name=${f##*/}
  programs=$((programs + 1))
  header=$(readelf -hW "$f")
  echo "$header" | grep -q 'Machine:[[:space:]]*ARM$' || fault "$name is not a 32-bit ARM program"
  echo "$header" | grep -q "Flags:.*$abi ABI" || fault "$name is not built for the $abi ABI of $arch"
  readelf -lW "$f" | grep -q '^[[:space:]]*INTERP' && fault "$name has a program interpreter (linked dynamically)"
  needed=$(readelf -dW "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  [ -z "$needed" ] || fault "$name needs shared libraries: $needed"
  readelf -SW "$f" | grep -Eq '[[:space:]]\.(symtab|debug_[a-z_]*)[[:space:]]' && fault "$name is not stripped"
done
[ "$programs" -gt 0 ] || fault "no program in touchdesk/ of $archive"
[ "$faults" -eq 0 ] || exit 1
echo "check-archive: $programs programs in $archive, static and stripped ($arch, $abi)"
