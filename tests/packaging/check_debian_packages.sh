#!/bin/bash
# Builds the Debian packages of a build tree with cpack, unpacks both into a
# scratch root and checks what a host installing them would get: the files and
# where they land, the dependency fields, that the tool's run-time search path
# finds the platform libraries inside that root, that lintian accepts both
# packages and that every binary is hardened. Then, as root, installs both with
# dpkg into a second scratch root, runs the installed tool there against the
# simulated controller (the first run on a fresh install must succeed) and
# purges the tool's package.
#
# usage: check_debian_packages.sh <cpack> <CPackConfig.cmake> <scratch dir>
#                                 <run-time search path> <platform libdir>
#                                 <source dir> <bundle path> <agent dir> <sanitizers>
#                                 <state dir> <TLS endpoint program>
# The bundle's password comes in VEK_BUNDLE_PASSWORD.
set -u -o pipefail

readonly cpack=$1 cpack_config=$2 scratch=$3 expected_runpath=$4 platform_libdir=$5
readonly source_dir=$6 bundle_path=$7 agent_dir=$8 sanitizers=${9:-} state_dir=${10} tls_endpoint=${11:-}
readonly tool_package=vekcertprov standins_package=vekcertprov-standins
readonly platform_sonames=(libkrsupt.so.3 libkrvekkcs.so.3)

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
die() { echo "FAIL: $*" >&2; exit 1; }

# Only this test's own scratch directory is ever removed.
[[ $scratch == */test-scratch/* ]] || die "scratch directory $scratch is not below a test-scratch directory"
rm -rf -- "$scratch" && mkdir -p -- "$scratch/out" "$scratch/root" || die "cannot prepare $scratch"

# Package what the build tree holds. With a Makefile build tree cpack would
# first build the whole tree (its "preinstall" step), under the feet of the
# tests running alongside; it runs no such step when told the tree is Ninja's,
# and installs from the tree's install scripts all the same.
"$cpack" -G DEB --config "$cpack_config" -B "$scratch/out" -D CPACK_CMAKE_GENERATOR=Ninja \
  >"$scratch/cpack.log" 2>&1 \
  || { cat "$scratch/cpack.log" >&2; die "cpack failed (is the whole tree built?)"; }

declare -A deb_of
for deb in "$scratch"/out/*.deb "$scratch"/out/*.ddeb; do
  [[ -e $deb ]] || continue
  deb_of[$(dpkg-deb -f "$deb" Package)]=$deb
done
[[ ${#deb_of[@]} -eq 4 && -n ${deb_of[$tool_package]:-} && -n ${deb_of[$standins_package]:-} ]] \
  || die "expected the packages $tool_package and $standins_package and their -dbgsym, cpack made: ${!deb_of[*]}"
for package in "$tool_package" "$standins_package"; do
  [[ -n ${deb_of[$package-dbgsym]:-} ]] || die "cpack made no $package-dbgsym"
  [[ $(dpkg-deb -f "${deb_of[$package-dbgsym]}" Depends) == "$package (= $(dpkg-deb -f "${deb_of[$package]}" Version))" ]] \
    || fail "$package-dbgsym does not depend on exactly this $package"
done

field() { dpkg-deb -f "${deb_of[$1]}" "$2"; }
# Lists the regular files and symbolic links of a package, without the leading "./".
package_files() { dpkg-deb --fsys-tarfile "${deb_of[$1]}" | tar -t | sed -e 's|^\./||' -e '/\/$/d' -e '/^$/d'; }

for package in "$tool_package" "$standins_package"; do
  mkdir -p "$scratch/$package"
  dpkg-deb -x "${deb_of[$package]}" "$scratch/$package" || die "cannot unpack $package"
  dpkg-deb -x "${deb_of[$package]}" "$scratch/root" || die "cannot unpack $package into the root"
  [[ $(field "$package" Architecture) == "$(dpkg --print-architecture)" ]] \
    || fail "$package: Architecture is '$(field "$package" Architecture)'"
done

# --- Contents -----------------------------------------------------------------

tool_files=$(package_files "$tool_package")
standins_files=$(package_files "$standins_package")
libdir=${platform_libdir#/}

grep -qx 'usr/sbin/vekcertprov' <<<"$tool_files" || fail "$tool_package lacks usr/sbin/vekcertprov"
[[ -x $scratch/root/usr/sbin/vekcertprov ]] || fail "usr/sbin/vekcertprov is not executable"
for program in vekcertprov vekcertprov-status; do
  grep -qx "usr/sbin/$program" <<<"$tool_files" || fail "$tool_package lacks usr/sbin/$program"
  grep -qx "usr/share/man/man8/$program.8.gz" <<<"$tool_files" \
    || fail "$tool_package lacks usr/share/man/man8/$program.8.gz"
done
# The tool package carries the programs, their documentation, the monitoring
# files and its lintian overrides, nothing else.
stray=$(grep -vE '^(usr/(sbin|share/man|share/doc|share/lintian/overrides|share/vekcertprov)|lib/systemd/system)/' <<<"$tool_files")
[[ -z $stray ]] || fail "$tool_package ships unexpected files: $stray"
for file in lib/systemd/system/vekcertprov-status.service lib/systemd/system/vekcertprov-status.timer \
            lib/systemd/system/vekcertprov-verify.service lib/systemd/system/vekcertprov-verify.timer \
            usr/share/vekcertprov/prometheus/vekcertprov.rules.yml usr/share/doc/vekcertprov/README.md \
            usr/share/doc/vekcertprov/examples/{icinga2-vekcertprov.conf,nagios-vekcertprov.cfg,sudoers,status.conf}; do
  grep -qx "$file" <<<"$tool_files" || fail "$tool_package lacks $file"
done
# The simulated controller starts from the stand-ins' package alone.
for file in usr/share/vekcertprov-standins/simulator/{start-simulator.sh,ipmi_sim.conf.in,bmc.emu,free_port.py} \
            usr/share/vekcertprov-standins/simulator/tls-endpoint/start-tls-endpoint.sh \
            usr/share/doc/vekcertprov-standins/examples/krvekkcs.conf; do
  grep -qx "$file" <<<"$standins_files" || fail "$standins_package lacks $file"
done

# --- systemd units ---------------------------------------------------------------

# systemd-analyze checks copies whose program path points into the unpacked
# root (the host has no /usr/sbin/vekcertprov-status); every service rates
# at most 2.0 ("OK") offline.
units=$scratch/units
mkdir -p "$units"
for unit in "$scratch/root"/lib/systemd/system/vekcertprov-*; do
  sed "s|^ExecStart=/|ExecStart=$scratch/root/|" "$unit" >"$units/$(basename "$unit")"
done
if command -v systemd-analyze >/dev/null; then
  verified=$(cd "$units" && systemd-analyze verify --man=no ./*.service ./*.timer 2>&1) \
    || fail "systemd-analyze verify rejects the units: $verified"
  [[ -z $verified ]] || fail "systemd-analyze verify warns about the units: $verified"
  for service in vekcertprov-status.service vekcertprov-verify.service; do
    exposure=$(systemd-analyze security --offline=yes --root="$scratch/root" "$service" 2>&1 \
      | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    if [[ -z $exposure ]]; then
      fail "systemd-analyze security rates no $service"
    elif ! awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
      fail "$service: exposure $exposure, above 2.0"
    fi
    echo "$service: exposure $exposure"
  done
else
  fail "systemd-analyze is not installed"
fi
# The status timer runs at boot and every few minutes, and is enabled at install.
grep -qx 'OnBootSec=.*' "$units/vekcertprov-status.timer" && grep -qxF 'OnCalendar=*:0/5' "$units/vekcertprov-status.timer" \
  || fail "vekcertprov-status.timer does not run at boot and every 5 minutes"
postinst=$(dpkg-deb --ctrl-tarfile "${deb_of[$tool_package]}" | tar -xO ./postinst 2>/dev/null)
grep -q 'deb-systemd-helper enable vekcertprov-status.timer' <<<"$postinst" \
  || fail "$tool_package's postinst does not enable vekcertprov-status.timer"
grep -q 'enable vekcertprov-verify' <<<"$postinst" && fail "$tool_package's postinst enables vekcertprov-verify.timer"

# --- Alert rules ---------------------------------------------------------------

# The installed rules pass promtool's checks and the source tree's rule tests.
if promtool=$(command -v promtool); then
  mkdir -p "$scratch/rules"
  sed "s|^  - .*vekcertprov.rules.yml\$|  - $scratch/root/usr/share/vekcertprov/prometheus/vekcertprov.rules.yml|" \
    "$source_dir/tests/status/vekcertprov.rules.test.yml" >"$scratch/rules/test.yml"
  "$promtool" check rules "$scratch/root/usr/share/vekcertprov/prometheus/vekcertprov.rules.yml" \
    >"$scratch/promtool.log" 2>&1 && "$promtool" test rules "$scratch/rules/test.yml" >>"$scratch/promtool.log" 2>&1 \
    || fail "promtool rejects the installed alert rules: $(cat "$scratch/promtool.log")"
else
  fail "promtool is not installed (Debian's prometheus)"
fi

# --- sudoers example ------------------------------------------------------------

if visudo=$(command -v visudo); then
  "$visudo" -cf "$scratch/root/usr/share/doc/vekcertprov/examples/sudoers" >"$scratch/visudo.log" 2>&1 \
    || fail "visudo rejects the sudoers example: $(cat "$scratch/visudo.log")"
else
  fail "visudo is not installed (Debian's sudo)"
fi

# Directories the packages ship, with owner and mode: the bundle's directory is
# root's alone; the agent's ini directory must exist for the flag to be set.
bundle_directory=$(dirname "$bundle_path")
# Prints "mode owner/group" of a directory in a package, as tar lists it.
package_directory() {
  dpkg-deb --fsys-tarfile "${deb_of[$1]}" | tar -tv | awk -v d="./${2#/}/" '$NF == d { print $1, $2 }'
}
[[ $(package_directory "$tool_package" "$bundle_directory") == "drwx------ root/root" ]] \
  || fail "$tool_package does not ship $bundle_directory as drwx------ root/root: '$(package_directory "$tool_package" "$bundle_directory")'"
# The run record's directory is readable by monitoring.
[[ $(package_directory "$tool_package" "$state_dir") == "drwxr-xr-x root/root" ]] \
  || fail "$tool_package does not ship $state_dir as drwxr-xr-x root/root: '$(package_directory "$tool_package" "$state_dir")'"
[[ $(package_directory "$standins_package" "$agent_dir/ini") == "drwxr-xr-x root/root" ]] \
  || fail "$standins_package does not ship $agent_dir/ini as drwxr-xr-x root/root"

for package in "$tool_package" "$standins_package"; do
  files=$(package_files "$package")
  for doc in copyright changelog.Debian.gz; do
    grep -qx "usr/share/doc/$package/$doc" <<<"$files" || fail "$package lacks usr/share/doc/$package/$doc"
  done
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    <<<"$(head -n1 "$scratch/$package/usr/share/doc/$package/copyright" 2>/dev/null)" \
    || fail "$package: the copyright file is not in the machine-readable format"
  grep -q "^vekcertprov ($(field "$package" Version)) " \
    <<<"$(zcat "$scratch/$package/usr/share/doc/$package/changelog.Debian.gz" 2>/dev/null)" \
    || fail "$package: the changelog's first entry is not for version $(field "$package" Version)"
  # Libraries outside the loader's configured directories need no ldconfig.
  grep -q ldconfig <<<"$(dpkg-deb --ctrl-tarfile "${deb_of[$package]}" | tar -xO 2>/dev/null)" \
    && fail "$package: a maintainer script calls ldconfig"
done

# Each man page: its header, its sections, and no complaint from groff.
check_man_page() {
  local page=$1 title=$2
  shift 2
  local man_page=$scratch/root/usr/share/man/man8/$page.8.gz section warnings
  if ! gzip -t "$man_page" 2>/dev/null; then
    fail "the man page $page.8 is not a valid gzip file"
    return
  fi
  # Read once: grep -q at the end of a pipe may close it early, and under
  # pipefail the writer's SIGPIPE would read as a missing line.
  local text
  text=$(zcat "$man_page")
  grep -q "^\.TH $title 8 " <<<"$text" || fail "the man page $page.8 has no .TH $title 8 header"
  for section in "$@"; do
    grep -qx "\.SH \"\{0,1\}$section\"\{0,1\}" <<<"$text" || fail "the man page $page.8 has no $section section"
  done
  # groff reports every malformed request with -ww; a clean page prints nothing.
  warnings=$(zcat "$man_page" | groff -t -man -ww -z 2>&1)
  [[ -z $warnings ]] || fail "groff warns about the man page $page.8: $warnings"
}
check_man_page vekcertprov VEKCERTPROV SYNOPSIS MODES 'THE PROBE' 'EXIT STATUS' FILES ENVIRONMENT 'RUN RECORD'
check_man_page vekcertprov-status VEKCERTPROV-STATUS SYNOPSIS VERDICTS OUTPUT 'EXIT STATUS' FILES MONITORING
# Both pages carry the one shared EXIT STATUS section, word for word.
exit_status_section() {
  zcat "$scratch/root/usr/share/man/man8/$1.8.gz" | awk '/^\.SH / { inside = ($2 == "EXIT") } inside'
}
[[ -n $(exit_status_section vekcertprov) && $(exit_status_section vekcertprov) == "$(exit_status_section vekcertprov-status)" ]] \
  || fail "the man pages do not share one EXIT STATUS section"

for soname in "${platform_sonames[@]}"; do
  grep -qx "$libdir/$soname" <<<"$standins_files" || fail "$standins_package lacks $libdir/$soname"
  grep -qx "$libdir/${soname%.so.*}.so" <<<"$standins_files" \
    && fail "$standins_package ships the development link $libdir/${soname%.so.*}.so"
done
# The simulator module is no platform library: it stays out of their directory.
grep -qE '^usr/lib/(.+/)?vek_ipmi_sim_module\.so$' <<<"$standins_files" \
  || fail "$standins_package lacks the simulator module vek_ipmi_sim_module.so below usr/lib"
stray=$(grep -E '^usr/(s?bin|include)/' <<<"$standins_files")
[[ -z $stray ]] || fail "$standins_package ships unexpected files: $stray"
overlap=$(comm -12 <(sort <<<"$tool_files") <(sort <<<"$standins_files"))
[[ -z $overlap ]] || fail "both packages ship: $overlap"

# A link must resolve to the same place in any root, so it must be relative.
while IFS= read -r link; do
  [[ -z $link ]] && continue
  target=$(readlink "$link")
  [[ $target == /* ]] && fail "${link#"$scratch/root/"} is an absolute link to $target"
done < <(find "$scratch/root" -type l)

# --- Dependencies -------------------------------------------------------------

# The names of a package's dependencies, one a line, alternatives included.
dependency_names() {
  tr ',|' '\n\n' <<<"$1" | sed -E -e 's/^ *//' -e 's/[ (:].*$//' -e '/^$/d'
}

# Prints the host's package that owns the file a soname resolves to.
host_package_of_soname() {
  local soname=$1 path candidate owner
  path=$(ldconfig -p | awk -v s="$soname" -v arch="$(uname -m | tr _ -)" \
    '$1 == s && index($0, arch) { print $NF; exit }')
  [[ -n $path ]] || return 1
  # With a merged /usr the library may be registered under either spelling.
  for candidate in "$path" "/usr$path" "${path#/usr}" "$(realpath "$path")"; do
    owner=$(dpkg-query -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1) || continue
    [[ -n $owner ]] && { echo "$owner"; return 0; }
  done
  return 1
}

elf_files() { find "$1" -type f -exec sh -c 'readelf -h "$1" >/dev/null 2>&1' sh {} \; -print; }
needed_of() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
soname_of() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }

# Every library that a package's programs need comes from a dependency, unless
# the package ships it itself (the platform libraries are checked separately).
check_needed_are_depended_on() {
  local package=$1 depends=$2 file soname owner
  local -A own_sonames=()
  for file in $(elf_files "$scratch/$package"); do
    soname=$(soname_of "$file")
    [[ -n $soname ]] && own_sonames[$soname]=1
  done
  for file in $(elf_files "$scratch/$package"); do
    for soname in $(needed_of "$file"); do
      [[ -n ${own_sonames[$soname]:-} ]] && continue
      [[ " ${platform_sonames[*]} " == *" $soname "* ]] && continue
      if ! owner=$(host_package_of_soname "$soname"); then
        fail "$package: no host package provides $soname, needed by ${file#"$scratch/$package/"}"
        continue
      fi
      grep -qx "$owner" <<<"$(dependency_names "$depends")" \
        || fail "$package: ${file#"$scratch/$package/"} needs $soname from $owner, Depends lacks it: $depends"
    done
  done
}

# Debian names a library's package after its soname: libfoo.so.3 is libfoo3.
debian_name_of_soname() { local s=$1; echo "${s%%.so.*}${s##*.so.}"; }

tool_depends=$(field "$tool_package" Depends)
standins_depends=$(field "$standins_package" Depends)
standins_provides=$(field "$standins_package" Provides)
standins_conflicts=$(field "$standins_package" Conflicts)

for name in libc6 libssl3; do
  grep -qx "$name" <<<"$(dependency_names "$tool_depends")" || fail "$tool_package: Depends lacks $name: $tool_depends"
done
check_needed_are_depended_on "$tool_package" "$tool_depends"
check_needed_are_depended_on "$standins_package" "$standins_depends"
grep -qx "$standins_package" <<<"$(dependency_names "$tool_depends")" \
  && fail "$tool_package depends on the stand-ins themselves instead of the platform libraries: $tool_depends"
grep -qx "$tool_package" <<<"$(dependency_names "$standins_depends")" \
  && fail "$standins_package depends on $tool_package: $standins_depends"

standins_version=$(field "$standins_package" Version)
for soname in "${platform_sonames[@]}"; do
  name=$(debian_name_of_soname "$soname")
  grep -qx "$name" <<<"$(dependency_names "$tool_depends")" || fail "$tool_package: Depends lacks $name: $tool_depends"
  grep -q "\(^\|, \)$name\( (= [^)]*)\)\?\(,\|$\)" <<<"$standins_provides" \
    || fail "$standins_package: Provides lacks $name: $standins_provides"
  grep -qx "$name" <<<"$(dependency_names "$standins_conflicts")" \
    || fail "$standins_package: Conflicts lacks $name: $standins_conflicts"
  # The name's number must be the soname's major version of the library shipped.
  shipped=$(soname_of "$scratch/root/$libdir/$soname" 2>/dev/null)
  [[ $shipped == "$soname" ]] || fail "$libdir/$soname has the soname '$shipped'"
done

# A version constraint "(op version)" holds for a version.
version_satisfies() {
  local version=$1 constraint=$2 op want
  [[ -z $constraint ]] && return 0
  read -r op want <<<"${constraint//[()]/}"
  case $op in
    '>=') op=ge ;; '<=') op=le ;; '=') op=eq ;; '>>') op=gt ;; '<<') op=lt ;;
    *) return 1 ;;
  esac
  dpkg --compare-versions "$version" "$op" "$want"
}

# Both packages installed together on this host: every dependency is met by the
# other package (its name or what it provides) or by an installed package.
check_installable() {
  local package=$1 depends=$2 group alternative name constraint met status version
  local -A offered=([$tool_package]=$(field "$tool_package" Version)
                    [$standins_package]=$standins_version)
  local entry
  while IFS= read -r entry; do
    [[ -z $entry ]] && continue
    offered[${entry%% *}]=$(sed -n 's/.*(= \(.*\))/\1/p' <<<"$entry")
  done < <(tr ',' '\n' <<<"$standins_provides" | sed 's/^ *//')
  while IFS= read -r group; do
    [[ -z $group ]] && continue
    met=0
    while IFS= read -r alternative; do
      alternative=$(sed -E 's/^ *//; s/ *$//' <<<"$alternative")
      name=$(sed -E 's/[ (:].*$//' <<<"$alternative")
      constraint=$(sed -n -E 's/^[^(]*(\(.*\))$/\1/p' <<<"$alternative")
      if [[ -v offered[$name] ]]; then
        version_satisfies "${offered[$name]}" "$constraint" && { met=1; break; }
        [[ -z ${offered[$name]} && -z $constraint ]] && { met=1; break; }
      fi
      status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null)
      version=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null)
      if [[ $status == ii* ]] && version_satisfies "$version" "$constraint"; then met=1; break; fi
    done < <(tr '|' '\n' <<<"$group")
    [[ $met -eq 1 ]] || fail "$package: dependency '$group' is met neither by the packages nor by this host"
  done < <(tr ',' '\n' <<<"$depends")
}
check_installable "$tool_package" "$tool_depends"
check_installable "$standins_package" "$standins_depends"

# --- Run-time search path -----------------------------------------------------

tool=$scratch/root/usr/sbin/vekcertprov
dynamic=$(readelf -d "$tool")
runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<<"$dynamic")
[[ $runpath == "$expected_runpath" ]] || fail "the installed tool's RUNPATH is '$runpath', not '$expected_runpath'"
grep -q '(RPATH)' <<<"$dynamic" && fail "the installed tool has an RPATH entry besides its RUNPATH"

# Follows a path inside the root: absolute link targets are taken from the root.
resolve_in_root() {
  local path=$1 hops=0 target
  while [[ -L $path ]]; do
    ((hops++ < 16)) || return 1
    target=$(readlink "$path")
    if [[ $target == /* ]]; then path=$scratch/root$target; else path=$(dirname "$path")/$target; fi
  done
  [[ -f $path ]] && realpath "$path"
}

tool_class=$(readelf -h "$tool" | sed -n 's/^ *Class: *//p')
tool_machine=$(readelf -h "$tool" | sed -n 's/^ *Machine: *//p')
for soname in "${platform_sonames[@]}"; do
  grep -qx "$soname" <<<"$(needed_of "$tool")" || { fail "the tool does not need $soname"; continue; }
  found=
  IFS=: read -r -a search_dirs <<<"$runpath"
  for dir in "${search_dirs[@]}"; do
    if library=$(resolve_in_root "$scratch/root$dir/$soname"); then found=$dir; break; fi
  done
  if [[ $found != "$platform_libdir" ]]; then
    fail "inside the root, $soname resolves to '${found:-nothing}' instead of $platform_libdir"
    continue
  fi
  [[ $library == "$scratch/root/"* ]] || fail "$soname resolves outside the root: $library"
  [[ $(soname_of "$library") == "$soname" ]] || fail "$library does not carry the soname $soname"
  [[ $(readelf -h "$library" | sed -n 's/^ *Class: *//p') == "$tool_class" &&
     $(readelf -h "$library" | sed -n 's/^ *Machine: *//p') == "$tool_machine" ]] \
    || fail "$library is not a $tool_class $tool_machine object like the tool"
done

# The unpacked tool starts and binds every symbol it imports against the
# unpacked libraries. Without an argument it stops before touching anything.
loader=$(readelf -l "$tool" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
if [[ -x $loader ]]; then
  LD_BIND_NOW=1 "$loader" --library-path "$scratch/root$platform_libdir" "$tool" >"$scratch/run.log" 2>&1
  status=$?
  [[ $status -eq 255 ]] || { cat "$scratch/run.log" >&2; fail "the unpacked tool without an argument exited with $status, not 255"; }
else
  fail "the tool's program interpreter '$loader' is not on this host"
fi

# --- Policy: lintian ----------------------------------------------------------

# Every error and warning fails, unless the package overrides it with a
# reason; the -dbgsym packages are held to the same.
if command -v lintian >/dev/null; then
  lintian_options=(--pedantic -I -E --fail-on error,warning)
  # A sanitizer build leaves fortification out (see cmake/Hardening.cmake).
  [[ -n $sanitizers ]] && lintian_options+=(--suppress-tags hardening-no-fortify-functions)
  lintian "${lintian_options[@]}" "${deb_of[$tool_package]}" "${deb_of[$standins_package]}" \
    "${deb_of[$tool_package-dbgsym]}" "${deb_of[$standins_package-dbgsym]}" \
    >"$scratch/lintian.log" 2>&1 \
    || fail "lintian rejects the packages:"$'\n'"$(grep -v '^I: ' "$scratch/lintian.log")"
else
  fail "lintian is not installed (scripts/install-dependencies.sh --test installs it)"
fi

# --- Hardening ----------------------------------------------------------------

# C library functions that _FORTIFY_SOURCE replaces by a checked __*_chk variant.
readonly fortifiable='memcpy|memmove|memset|mempcpy|stpcpy|stpncpy|strcpy|strncpy|strcat|strncat|sprintf|snprintf|vsprintf|vsnprintf|printf|fprintf|vprintf|vfprintf|dprintf|vdprintf|fgets|fgets_unlocked|fread|fread_unlocked|read|pread|pread64|readlink|readlinkat|realpath|getcwd|gets|wcscpy|wcsncpy|wcscat|wcsncat|wmemcpy|wmemmove|wmemset|wcrtomb|mbstowcs|wcstombs|swprintf|vswprintf|confstr|getgroups|ttyname_r|getlogin_r|gethostname|getdomainname|poll|ppoll|recv|recvfrom|syslog|vsyslog'

# Checks what hardening-check checks: stack protector, fortified calls, full
# RELRO with immediate binding, and a position-independent executable.
check_hardened() {
  local file=$1 name=$2 imports dynamic
  imports=$(readelf --dyn-syms -W "$file" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
  dynamic=$(readelf -d -W "$file")
  grep -qx '__stack_chk_fail' <<<"$imports" || fail "$name: no stack protector (__stack_chk_fail)"
  if [[ -z $sanitizers ]] && ! grep -qE '^__.*_chk$' <<<"$imports"; then
    local unprotected
    unprotected=$(grep -xE "$fortifiable" <<<"$imports" | tr '\n' ' ')
    [[ -z $unprotected ]] || fail "$name: not fortified, calls unchecked $unprotected"
  fi
  grep -q 'GNU_RELRO' <<<"$(readelf -l -W "$file")" || fail "$name: no RELRO segment"
  grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "$name: not linked with -z now"
  if [[ $(readelf -h "$file" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p') != DYN ]]; then
    fail "$name: not position-independent"
  elif grep -q 'INTERP' <<<"$(readelf -l -W "$file")"; then
    grep -qE '\(FLAGS_1\).*PIE' <<<"$dynamic" || fail "$name: an executable that is not PIE"
  fi
}
for package in "$tool_package" "$standins_package"; do
  for file in $(elf_files "$scratch/$package"); do
    check_hardened "$file" "$package: ${file#"$scratch/$package/"}"
    # Stripped: the debug information is in the -dbgsym package.
    grep -qE ' \.(symtab|debug_info) ' <<<"$(readelf -S -W "$file")" \
      && fail "$package: ${file#"$scratch/$package/"} is not stripped"
  done
done

# --- Installed with dpkg, run against the simulated controller, purged ---------

# vekcertprov-status.service's ExecStart, run in the installed root as the
# unit runs it (umask, no network; the root has no systemd), then the file
# scraped by a real node_exporter.
check_status_refresh() {
  local unit=$installed/lib/systemd/system/vekcertprov-status.service command textfile port page _
  command=$(sed -n 's/^ExecStart=//p' "$unit")
  read -r -a command <<<"$command"
  textfile=${command[-1]}
  mkdir -p "$installed$(dirname "$textfile")"
  local sandbox=()
  unshare --net true 2>/dev/null && sandbox=(unshare --net)
  (umask 077 && env -i PATH=/bin ${sanitizers:+ASAN_OPTIONS=detect_leaks=0} \
    "${sandbox[@]}" "${run_in_root[@]}" "${command[@]}") >"$scratch/refresh.log" 2>&1
  status=$?
  # SuccessExitStatus=1 2 3: every verdict is a success of the unit.
  [[ $status -eq 0 ]] || fail "the unit's ExecStart exited with $status on a healthy host: $(cat "$scratch/refresh.log")"
  [[ $(stat -c '%a %U' "$installed$textfile" 2>/dev/null) == "644 root" ]] \
    || fail "the unit's ExecStart left no $textfile of mode 644"
  if ! node_exporter=$(command -v prometheus-node-exporter); then
    fail "prometheus-node-exporter is not installed"
    return
  fi
  port=$(python3 "$source_dir/simulator/free_port.py" tcp)
  "$node_exporter" --web.listen-address="127.0.0.1:$port" --collector.disable-defaults \
    --collector.textfile --collector.textfile.directory="$installed$(dirname "$textfile")" \
    >"$scratch/node-exporter.log" 2>&1 &
  local exporter_pid=$!
  for _ in $(seq 100); do
    page=$(curl -sf "http://127.0.0.1:$port/metrics") && break
    kill -0 "$exporter_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$exporter_pid" 2>/dev/null; wait "$exporter_pid" 2>/dev/null
  local series
  for series in 'vekcertprov_verdict{verdict="ok"} 1' 'vekcertprov_verdict{verdict="critical"} 0' \
                'vekcertprov_run_in_progress 0' 'vekcertprov_last_run_success 1' 'node_textfile_scrape_error 0'; do
    grep -qxF "$series" <<<"$page" || fail "node_exporter does not serve '$series' from the unit's file: $(grep -E '^(vekcertprov|node_textfile)' <<<"$page")"
  done
  grep -qE "^node_textfile_mtime_seconds\{file=\"([^\"]*/)?$(basename "$textfile")\"\} " <<<"$page" \
    || fail "node_exporter serves no node_textfile_mtime_seconds for $(basename "$textfile")"
}

# vekcertprov-verify.service's ExecStart, run in the installed root as the
# unit runs it, with the settings files an administrator writes: the IPMI
# library's (LAN to the simulated controller, which serves its server
# certificate) and the status program's (the TLS endpoint). The proof lands
# in the state directory and in the textfile.
check_verify_refresh() {
  local unit=$installed/lib/systemd/system/vekcertprov-verify.service command textfile page
  command=$(sed -n 's/^ExecStart=//p' "$unit")
  read -r -a command <<<"$command"
  textfile=${command[-1]}
  mkdir -p "$installed/etc/opt/quibro" "$installed/etc/vekcertprov"
  printf 'KRVEKKCS_INTERFACE=lan\nKRVEKKCS_LAN_HOST=127.0.0.1:%s\nKRVEKKCS_LAN_USER=packager\nKRVEKKCS_LAN_PASSWORD_FILE=/tmp/controller-password\n' \
    "$simulator_port" >"$installed/etc/opt/quibro/krvekkcs.conf"
  printf 'endpoint=127.0.0.1:%s\n' "$tls_endpoint_port" >"$installed/etc/vekcertprov/status.conf"
  (umask 077 && env -i PATH=/bin ${sanitizers:+ASAN_OPTIONS=detect_leaks=0} \
    "${run_in_root[@]}" "${command[@]}") >"$scratch/verify.log" 2>&1
  status=$?
  [[ $status -eq 0 ]] || fail "the verify unit's ExecStart exited with $status on a healthy host: $(cat "$scratch/verify.log")"
  page=$(cat "$installed$textfile" 2>/dev/null)
  grep -qx 'vekcertprov_verified 1' <<<"$page" \
    || fail "the verify unit's file does not say vekcertprov_verified 1: $(grep '^vekcertprov' <<<"$page")"
  [[ -s $installed$state_dir/last-proof.json ]] || fail "the verify unit's ExecStart kept no proof in $state_dir"
  grep -E '^vekcertprov_(verified|last_verify)' <<<"$page" | sed 's/^/vekcertprov-verify.service: /'
  rm -f "$installed/etc/opt/quibro/krvekkcs.conf" "$installed/etc/vekcertprov/status.conf"
}

# The sudoers example in the installed root: the monitoring user runs the
# status program through sudo with the check commands' arguments, and
# nothing else (--output would let it replace any file as root).
check_sudoers_example() {
  if ! sudo=$(command -v sudo); then
    fail "sudo is not installed"
    return
  fi
  local file
  for file in "$sudo" /usr/libexec/sudo/sudoers.so /usr/libexec/sudo/libsudo_util.so.0 \
              /lib/*/security/pam_permit.so; do
    cp -L --parents "$file" "$installed/" 2>/dev/null
  done
  for file in $(ldd "$installed$sudo" "$installed"/usr/libexec/sudo/sudoers.so "$installed"/lib/*/security/pam_permit.so 2>/dev/null \
                  | grep -oE '/[^ ]+' | grep -v "^$installed" | grep -v ':$' | sort -u); do
    [[ -e $installed$file ]] || cp -L --parents "$file" "$installed/"
  done
  chmod 4755 "$installed$sudo"
  mkdir -p "$installed/etc/pam.d"
  printf 'root:x:0:0:root:/root:/bin/sh\nnagios:x:64010:64010::/nonexistent:/bin/sh\n' >"$installed/etc/passwd"
  printf 'root:x:0:\nnagios:x:64010:\n' >"$installed/etc/group"
  printf '127.0.0.1 localhost %s\n' "$(uname -n)" >"$installed/etc/hosts"
  printf 'passwd: files\ngroup: files\nhosts: files\n' >"$installed/etc/nsswitch.conf"
  printf 'auth required pam_permit.so\naccount required pam_permit.so\nsession required pam_permit.so\n' \
    >"$installed/etc/pam.d/sudo"
  install -m 0440 "$installed/usr/share/doc/vekcertprov/examples/sudoers" "$installed/etc/sudoers"
  [[ -e $installed/dev/null ]] || mknod -m 666 "$installed/dev/null" c 1 3
  local arguments expected output
  while IFS='|' read -r arguments expected; do
    output=$(env -i PATH=/bin ${sanitizers:+ASAN_OPTIONS=detect_leaks=0} \
      "${run_in_root[@]:0:${#run_in_root[@]}-2}" "$(command -v chroot)" --userspec=64010:64010 "$installed" \
      "$sudo" -n /usr/sbin/vekcertprov-status $arguments 2>&1)
    status=$?
    case $expected in
      allowed) [[ $status -eq 0 && $output != *"password is required"* ]] \
                 || fail "sudo -n vekcertprov-status $arguments as the monitoring user: status $status, '$output'" ;;
      refused) [[ $status -eq 1 && $output == *"password is required"* ]] \
                 || fail "sudo let the monitoring user run vekcertprov-status $arguments: status $status, '$output'" ;;
    esac
  done <<'EOF_CASES'
|allowed
--warn-days 30|allowed
--json|allowed
--prometheus|refused
--output /etc/passwd|refused
--warn-days 30 --output /etc/passwd|refused
--json --output /etc/passwd|refused
EOF_CASES
  [[ $(cat "$installed/etc/passwd") == root:* ]] || fail "a refused sudo run wrote /etc/passwd"
  rm -f "$installed/etc/sudoers" "$installed/etc/pam.d/sudo" "$installed/etc/nsswitch.conf"
}

# Every example of the man pages' EXAMPLES sections, run as written in the
# installed root (no network, no IPMI device): none may lose the working bundle.
run_man_page_examples() {
  local page example before
  before=$(sha256sum <"$installed$bundle_path")
  local sandbox=()
  unshare --net true 2>/dev/null && sandbox=(unshare --net)
  for page in vekcertprov vekcertprov-status; do
    mkdir -p "$scratch/examples/$page"
    zcat "$installed/usr/share/man/man8/$page.8.gz" | awk -v directory="$scratch/examples/$page" '
      /^\.SH / { in_examples = ($2 == "EXAMPLES") }
      in_examples && /^\.nf/ { file = directory "/" ++count; collecting = 1; next }
      in_examples && /^\.fi/ { close(file); collecting = 0; next }
      collecting { gsub(/\\-/, "-"); gsub(/\\e/, "\\"); print > file }'
    for example in "$scratch/examples/$page"/*; do
      [[ -f $example ]] || { fail "$page(8) has no examples"; continue; }
      env -i PATH=/usr/sbin:/usr/bin:/bin ${sanitizers:+ASAN_OPTIONS=detect_leaks=0} \
        "${sandbox[@]}" "${run_in_root[@]}" /bin/sh -c "$(cat "$example")" >>"$scratch/examples.log" 2>&1
      [[ $(sha256sum <"$installed$bundle_path" 2>/dev/null) == "$before" ]] \
        || fail "the example of $page(8) changed or lost the working bundle: $(cat "$example")"
    done
  done
}

installed=$scratch/installed
bundle_name=$(basename "$bundle_path")
if [[ $(id -u) -ne 0 ]]; then
  echo "note: not root, so the packages are not installed with dpkg and run" >&2
elif ! command -v chroot >/dev/null || ! busybox=$(command -v busybox); then
  fail "installing into a scratch root needs chroot and busybox (busybox-static)"
else
  mkdir -p "$installed"/var/lib/dpkg/{info,updates,triggers} "$installed"/{bin,proc,tmp,dev}
  : >"$installed/var/lib/dpkg/status"
  # A shell for the maintainer scripts, which dpkg runs inside the root.
  cp "$busybox" "$installed/bin/busybox"
  for applet in sh rm rmdir dirname; do ln -s busybox "$installed/bin/$applet"; done
  # The installed programs' libraries from this host, at the same paths.
  # (The platform libraries come from the stand-ins' package.)
  tool_in_root=$installed/usr/sbin/vekcertprov
  install_packages() {
    dpkg --root="$installed" --force-depends --log="$scratch/dpkg.log" \
      -i "${deb_of[$standins_package]}" "${deb_of[$tool_package]}" >>"$scratch/dpkg.out" 2>&1
  }
  install_packages || fail "dpkg could not install the packages: $(tail -5 "$scratch/dpkg.out")"

  # dpkg knows every file of the -dbgsym packages by its sum: a damaged
  # .debug file shows in dpkg --verify.
  for package in "$tool_package" "$standins_package"; do
    dpkg --root="$installed" --log="$scratch/dpkg.log" -i "${deb_of[$package-dbgsym]}" \
      >>"$scratch/dpkg.out" 2>&1 || fail "dpkg could not install $package-dbgsym: $(tail -5 "$scratch/dpkg.out")"
    verified=$(dpkg --root="$installed" --verify "$package-dbgsym" 2>&1)
    [[ -z $verified ]] || fail "dpkg --verify $package-dbgsym on a fresh install: $verified"
    debug_file=$(dpkg-deb -c "${deb_of[$package-dbgsym]}" | awk '$NF ~ /\.debug$/ { sub(/^\./, "", $NF); print $NF; exit }')
    printf 'damaged' | dd of="$installed$debug_file" bs=1 seek=64 conv=notrunc status=none
    verified=$(dpkg --root="$installed" --verify "$package-dbgsym" 2>&1)
    grep -qE "^..5.* $debug_file\$" <<<"$verified" \
      || fail "dpkg --verify $package-dbgsym misses the damaged $debug_file: '$verified'"
    dpkg --root="$installed" --log="$scratch/dpkg.log" --purge "$package-dbgsym" >>"$scratch/dpkg.out" 2>&1 \
      || fail "dpkg could not remove $package-dbgsym"
  done
  for library in $(LD_LIBRARY_PATH="$installed$platform_libdir" ldd "$tool_in_root" "$installed/usr/sbin/vekcertprov-status" \
                     "$installed$platform_libdir"/lib*.so.* 2>/dev/null \
                     | grep -oE '/[^ ]+' | grep -v "^$installed" | grep -v ':$' | sort -u); do
    [[ -e $installed$library ]] || cp -L --parents "$library" "$installed/"
  done

  # The fresh install: the directories come from the packages, nothing is made by hand.
  [[ $(stat -c '%a %U' "$installed$bundle_directory") == "700 root" ]] \
    || fail "installed: $bundle_directory is $(stat -c '%a %U' "$installed$bundle_directory")"
  [[ -d $installed$agent_dir/ini ]] || fail "installed: $agent_dir/ini is missing"

  # The simulated controller from the stand-ins' package: its start script,
  # templates and module, nothing from the source tree.
  . "$installed/usr/share/vekcertprov-standins/simulator/start-simulator.sh"
  simulator_module=$(find "$installed/usr/lib" -name vek_ipmi_sim_module.so | head -n1)
  trap 'kill -TERM "$simulator_pid" 2>/dev/null; wait "$simulator_pid" 2>/dev/null' EXIT
  if VEK_TLS_ENDPOINT=$tls_endpoint vek_start_simulator "$scratch/controller" "$simulator_module" packager; then
    cp "$simulator_password_file" "$installed/tmp/controller-password"
    # FreeIPMI reads its session numbers from /dev/urandom; random bytes in a
    # file stand in for the device in the scratch root.
    head -c 65536 /dev/urandom >"$installed/dev/urandom"
    # Sanitizer runtimes read /proc: where a mount namespace can be made, the
    # run gets a /proc of its own that goes away with it. Log lines go to the
    # run log too; a sanitizer build's leak report is no concern of the package's.
    run_in_root=("$(command -v chroot)" "$installed")
    if unshare --mount --pid --fork --mount-proc="$installed/proc" true 2>/dev/null; then
      run_in_root=("$(command -v unshare)" --mount --pid --fork --mount-proc="$installed/proc" "${run_in_root[@]}")
    fi
    if [[ -n $sanitizers && ${run_in_root[0]} != */unshare ]]; then
      echo "note: no mount namespace here for the sanitizer runtime's /proc: the installed tool is not run" >&2
      status=skipped
    else
      env -i PATH=/bin VEKCERTPROV_DEBUG=1 ${sanitizers:+ASAN_OPTIONS=detect_leaks=0} \
        KRVEKKCS_INTERFACE=lan KRVEKKCS_LAN_HOST="127.0.0.1:$simulator_port" \
        KRVEKKCS_LAN_USER=packager KRVEKKCS_LAN_PASSWORD_FILE=/tmp/controller-password \
        KRVEKKCS_LAN_CIPHER_SUITE=3 \
        "${run_in_root[@]}" /usr/sbin/vekcertprov -install >"$scratch/installed-run.log" 2>&1
      status=$?
    fi
    if [[ $status != skipped ]]; then
      [[ $status -eq 0 ]] || fail "the installed tool's first run exited with $status: $(cat "$scratch/installed-run.log")"
      [[ -s $installed$bundle_path ]] || fail "the installed tool wrote no bundle at $bundle_path"
      grep -qx 'TLSCapable=TRUE' "$installed$agent_dir/ini/krvekdy32.ini" 2>/dev/null \
        || fail "the installed tool did not set TLSCapable=TRUE in $agent_dir/ini/krvekdy32.ini"
      bundle_certificate=$(openssl pkcs12 -in "$installed$bundle_path" -nokeys -clcerts \
        -passin env:VEK_BUNDLE_PASSWORD 2>/dev/null | openssl x509 2>/dev/null)
      [[ -n $bundle_certificate && $bundle_certificate == "$(cat "$simulator_stored" 2>/dev/null)" ]] \
        || fail "the controller does not hold the certificate of the installed tool's bundle"
      [[ $(stat -c '%a %U' "$installed$state_dir/last-run.json" 2>/dev/null) == "644 root" ]] \
        || fail "the installed tool left no run record $state_dir/last-run.json of mode 644"
      # The installed status program finds the record, the bundle and the flag.
      env -i PATH=/bin ${sanitizers:+ASAN_OPTIONS=detect_leaks=0} \
        "${run_in_root[@]}" /usr/sbin/vekcertprov-status >"$scratch/installed-status.log" 2>&1
      status=$?
      [[ $status -eq 0 ]] || fail "the installed vekcertprov-status exited with $status: $(cat "$scratch/installed-status.log")"
      check_status_refresh
      check_verify_refresh
      check_sudoers_example
      run_man_page_examples
    fi
    kill -TERM "$simulator_pid" 2>/dev/null; wait "$simulator_pid" 2>/dev/null
  else
    fail "the simulated controller did not start with the packaged module"
  fi

  # Purge removes the bundle and the tool's leftovers beside it, nothing else;
  # the directory stays while something else is in it...
  for leftover in ".$bundle_name.tmp.1a2b" ".$bundle_name.bak" ".$bundle_name.lock"; do
    : >"$installed$bundle_directory/$leftover"
  done
  : >"$installed$bundle_directory/unrelated"
  dpkg --root="$installed" --force-depends --log="$scratch/dpkg.log" --purge "$tool_package" \
    >>"$scratch/dpkg.out" 2>&1 || fail "dpkg could not purge $tool_package: $(tail -5 "$scratch/dpkg.out")"
  left=$(cd "$installed$bundle_directory" 2>/dev/null && ls -A)
  [[ $left == unrelated ]] || fail "after purge $bundle_directory holds '$left', not just 'unrelated'"
  # ...and goes when it is empty.
  rm -f "$installed$bundle_directory/unrelated"
  install_packages || fail "dpkg could not install the packages again"
  : >"$installed$bundle_path"
  dpkg --root="$installed" --force-depends --log="$scratch/dpkg.log" --purge "$tool_package" \
    >>"$scratch/dpkg.out" 2>&1 || fail "dpkg could not purge $tool_package again"
  [[ -e $installed$bundle_directory ]] && fail "after purge the empty $bundle_directory is still there"
  [[ -e $installed$state_dir ]] && fail "after purge $state_dir is still there"
  [[ -d $installed$agent_dir/ini ]] || fail "purging $tool_package removed the stand-ins' $agent_dir/ini"
fi

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed; packages and unpacked root in $scratch" >&2
  exit 1
fi
echo "packages $tool_package and $standins_package checked in $scratch"
