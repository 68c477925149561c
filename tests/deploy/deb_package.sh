#!/bin/sh
# Checks of the board's Debian package, made with cpack from the build's own
# install rules:
#   deb_package.sh build     BUILD DIR   make DIR/touchdesk_*.deb
#   deb_package.sh contents  BUILD DIR   the same files as the archive, no code files,
#                                        computed runtime dependencies, the unit
#   deb_package.sh lintian   BUILD DIR   no errors
#   deb_package.sh scripts   BUILD DIR   the maintainer scripts parse with sh -n
#   deb_package.sh lifecycle BUILD DIR   install, upgrade, remove and purge with dpkg
#                                        into a scratch root: code files stay
#   deb_package.sh docs      BUILD DIR   docs/deploy.md shows the package's control
#                                        file and unit as they are
set -eu
[ $# -eq 3 ] || { echo "usage: $0 build|contents|lintian|scripts|lifecycle|docs BUILD DIR" >&2; exit 2; }
check=$1
build=$(cd "$2" && pwd)
dir=$3
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
finish() {
  [ "$failures" -eq 0 ] || { echo "$failures problem(s)" >&2; exit 1; }
  echo "ok"
}

package() {
  set -- "$dir"/touchdesk_*_armhf.deb
  [ -f "$1" ] && [ $# -eq 1 ] || { echo "no single package in $dir (Deb.Build first)" >&2; exit 1; }
  echo "$1"
}

# "mode owner path" of each entry below opt/touchdesk, from tar -tv or dpkg-deb -c
# listings, paths as installed (no leading ./).
listing() {
  awk '{ p = $6; sub(/^\.\//, "", p); print $1, $2, p }'
}

# The package's control field $1.
field() {
  dpkg-deb --field "$deb" "$1"
}

case $check in
build)
  rm -rf "$dir"
  mkdir -p "$dir"
  cpack --config "$build/CPackConfig.cmake" -B "$dir" >"$dir/cpack.log" 2>&1 || { cat "$dir/cpack.log" >&2; exit 1; }
  package >/dev/null
  echo "ok"
  ;;

contents)
  deb=$(package)
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  "$source_dir/deploy/dist-archive.sh" "$build" "$scratch/archive.tar.gz"
  tar -tvzf "$scratch/archive.tar.gz" | listing | sed 's| touchdesk/| opt/touchdesk/|' | sort >"$scratch/archive"
  dpkg-deb --contents "$deb" | listing | sort >"$scratch/deb"
  grep ' opt/touchdesk/' "$scratch/deb" >"$scratch/deb-opt" || true
  [ -s "$scratch/archive" ] || fail "the archive is empty"
  diff -u "$scratch/archive" "$scratch/deb-opt" >&2 || fail "the package's /opt/touchdesk is not the archive's touchdesk/ (modes, owners, names)"
  for program in touchdesk slidetrial gesturetrial boardcheck corridor3d touchdesk.sh touchdesk.init; do
    grep -qx -- "-rwxr-xr-x root/root opt/touchdesk/$program" "$scratch/deb" || fail "no executable opt/touchdesk/$program"
  done
  # Outside the folder only the unit, the udev rule and the package's own documents.
  grep -v ' opt/touchdesk/' "$scratch/deb" | grep -v '^d' | cut -d' ' -f3 >"$scratch/extra"
  printf '%s\n' lib/systemd/system/touchdesk.service lib/udev/rules.d/60-touchdesk.rules \
    usr/share/doc/touchdesk/changelog.gz usr/share/doc/touchdesk/copyright \
    usr/share/doc/touchdesk/examples/board-names.rules usr/share/lintian/overrides/touchdesk | sort >"$scratch/extra-want"
  diff -u "$scratch/extra-want" "$scratch/extra" >&2 || fail "files outside opt/touchdesk"
  # The learned codes are the user's: the package never ships one (the build's
  # run directory has some, for the simulator's remote).
  if grep -E 'ir_(send|recv)_[0-9]+\.txt' "$scratch/deb" "$scratch/archive" >&2; then
    fail "code files shipped"
  fi

  [ "$(field Package)" = touchdesk ] || fail "Package: $(field Package)"
  [ "$(field Architecture)" = armhf ] || fail "Architecture: $(field Architecture)"
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  [ -n "$version" ] && [ "$(field Version)" = "$version" ] || fail "Version: $(field Version), project $version"
  case $(basename "$deb") in
    "touchdesk_${version}_armhf.deb") ;;
    *) fail "file name $(basename "$deb")" ;;
  esac
  # The changelog's latest entry is this version.
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/touchdesk/changelog.gz | gzip -dc | head -n 1 >"$scratch/changelog"
  grep -q "^touchdesk ($version) " "$scratch/changelog" || fail "changelog starts with: $(cat "$scratch/changelog")"
  # Versions dpkg-shlibdeps found in the runtime's symbols files, not a bare name.
  depends=$(field Depends)
  for runtime in 'libc6' 'libstdc\+\+6'; do
    echo "$depends" | grep -Eq "(^|, )$runtime \(>= [0-9][0-9.]*\)(,|$)" || fail "Depends: $depends has no versioned $runtime"
  done
  echo "$depends" | grep -q -- '-cross\|:armhf' && fail "Depends names cross packages: $depends"

  # The unit starts the installed touchdesk in its folder.
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./lib/systemd/system/touchdesk.service >"$scratch/unit"
  grep -qx 'WorkingDirectory=/opt/touchdesk' "$scratch/unit" || fail "the unit's WorkingDirectory"
  grep -qx 'ExecStart=/opt/touchdesk/touchdesk' "$scratch/unit" || fail "the unit's ExecStart"
  grep -qx 'WantedBy=multi-user.target' "$scratch/unit" || fail "the unit's WantedBy"
  finish
  ;;

lintian)
  deb=$(package)
  # Every tag goes to the log; only errors fail (the package's overrides say
  # why it uses /opt).
  status=0
  lintian --fail-on error --info "$deb" >"$dir/lintian.log" 2>&1 || status=$?
  grep -v '^running with root privileges' "$dir/lintian.log" || true
  [ "$status" -eq 0 ] || fail "lintian: status $status"
  finish
  ;;

scripts)
  deb=$(package)
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  dpkg-deb --control "$deb" "$scratch/control"
  for script in postinst prerm postrm; do
    file=$scratch/control/$script
    [ -f "$file" ] || { fail "no $script"; continue; }
    [ "$(head -n 1 "$file")" = "#!/bin/sh" ] || fail "$script does not start with #!/bin/sh"
    [ -x "$file" ] || fail "$script is not executable"
    sh -n "$file" || fail "$script: sh -n"
  done
  finish
  ;;

lifecycle)
  deb=$(package)
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  # dpkg runs the scripts without a chroot, with DPKG_ROOT set to the scratch
  # root; the systemd helpers are stand-ins that log their arguments.
  mkdir -p "$scratch/bin"
  for helper in deb-systemd-helper deb-systemd-invoke systemctl; do
    printf '#!/bin/sh\necho "%s $*" >>"$DPKG_ROOT/helpers.log"\n' "$helper" >"$scratch/bin/$helper"
    chmod 755 "$scratch/bin/$helper"
  done
  as_root=""
  [ "$(id -u)" -eq 0 ] || as_root=fakeroot

  dpkg_root() {
    PATH="$scratch/bin:$PATH:/usr/sbin:/sbin" $as_root dpkg --root="$root" --force-script-chrootless \
      --force-depends --log=/dev/null "$@" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg $*"; }
  }
  # The helper calls since the last look: with systemd running each of the
  # given calls was made, without it none at all.
  systemd_calls() {
    phase=$1
    shift
    log=$(sort -u "$root/helpers.log" | tr '\n' ';')
    : >"$root/helpers.log"
    if [ $systemd = absent ]; then
      [ -z "$log" ] || fail "$systemd: $phase asked systemd: $log"
      return
    fi
    for call in "$@"; do
      case $log in *"$call;"*) ;; *) fail "$systemd: $phase did not run '$call': $log" ;; esac
    done
  }
  codes_kept() {
    [ "$(cat "$root/opt/touchdesk/ir_send_0.txt" 2>/dev/null)" = "0A 1B 2C" ] &&
      [ "$(cat "$root/opt/touchdesk/ir_recv_4.txt" 2>/dev/null)" = "00 FF 1C" ] || fail "$systemd: $1 lost a code file"
  }

  for systemd in running absent; do
    root=$scratch/root-$systemd
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    : >"$root/var/lib/dpkg/status"
    : >"$root/helpers.log"
    [ $systemd = absent ] || mkdir -p "$root/run/systemd/system"
    dpkg_root --add-architecture armhf

    dpkg_root --install "$deb"
    [ -x "$root/opt/touchdesk/touchdesk" ] || fail "$systemd: touchdesk not installed"
    [ -f "$root/lib/systemd/system/touchdesk.service" ] || fail "$systemd: unit not installed"
    systemd_calls install "deb-systemd-helper enable touchdesk.service" "deb-systemd-invoke start touchdesk.service"

    # Learned codes, as touchdesk writes them into its folder.
    printf '0A 1B 2C\n' >"$root/opt/touchdesk/ir_send_0.txt"
    printf '00 FF 1C\n' >"$root/opt/touchdesk/ir_recv_4.txt"

    dpkg_root --install "$deb"
    codes_kept upgrade
    systemd_calls upgrade "deb-systemd-invoke restart touchdesk.service"

    dpkg_root --remove touchdesk
    codes_kept removal
    [ ! -e "$root/opt/touchdesk/touchdesk" ] || fail "$systemd: removal left the program"
    [ ! -e "$root/lib/systemd/system/touchdesk.service" ] || fail "$systemd: removal left the unit"
    # The stand-in systemctl says yes to is-enabled: tty1's login comes back.
    systemd_calls removal "deb-systemd-invoke stop touchdesk.service" "deb-systemd-invoke start getty@tty1.service"

    dpkg_root --purge touchdesk
    codes_kept purge
    # Forgetting the unit's links needs no running systemd.
    grep -qx "deb-systemd-helper purge touchdesk.service" "$root/helpers.log" || fail "$systemd: purge left the unit's state"
    [ -z "$(find "$root/opt/touchdesk" ! -type d ! -name 'ir_*.txt')" ] || fail "$systemd: purge left package files"
  done
  finish
  ;;

docs)
  deb=$(package)
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  # The indented block after the line "<!-- NAME: ... -->" of the page, its
  # blank lines kept but for those after it.
  shown() {
    awk -v mark="<!-- $1:" 'index($0, mark) == 1 { on = 1; next }
      on && /^    / { sub(/^    /, ""); for (; blanks > 0; blanks--) print ""; print; seen = 1; next }
      on && seen && /^$/ { blanks++; next }
      on && seen { exit }' "$source_dir/docs/deploy.md"
  }
  # Installed-Size changes with every build; the page leaves it out.
  dpkg-deb --info "$deb" control | grep -v '^Installed-Size:' | awk '/^$/ { blanks++; next }
    { for (; blanks > 0; blanks--) print ""; print }' >"$scratch/control"
  shown control >"$scratch/control-shown"
  diff -u "$scratch/control-shown" "$scratch/control" >&2 || fail "docs/deploy.md's control file is not the package's"
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./lib/systemd/system/touchdesk.service >"$scratch/unit"
  shown unit >"$scratch/unit-shown"
  diff -u "$scratch/unit-shown" "$scratch/unit" >&2 || fail "docs/deploy.md's unit is not the package's"
  finish
  ;;

*)
  echo "$0: no check '$check'" >&2
  exit 2
  ;;
esac
