#!/bin/bash
# Makes the base root of the fleet test's servers once and keeps it: a
# minimal Debian 12 made with debootstrap, holding what the role needs on a
# server (python3 and python3-apt for Ansible's modules) and what the tool's
# packages depend on (libssl3, libfreeipmi17), so that installing the packages
# there needs no download. Nothing of this project goes into it.
#
# apt keeps no binary package cache on the servers (as in Debian's container
# images): apt-get would otherwise write 70 MB of pkgcache.bin and
# srcpkgcache.bin into every server's overlay on its first install.
#
# usage: make_base_root.sh <directory>
# The root is made beside <directory> and renamed into place when complete, so
# a half-made one is never taken for the cache. Exits 77 when debootstrap is
# missing or cannot run here.
set -u -o pipefail

readonly root=$1
readonly suite=bookworm
readonly include=python3,python3-apt,libssl3,libfreeipmi17
readonly no_apt_cache=etc/apt/apt.conf.d/90no-binary-cache

keep_no_apt_cache() {
  printf '%s\n' 'Dir::Cache::pkgcache "";' 'Dir::Cache::srcpkgcache "";' >"$1/$no_apt_cache"
}

if [[ -d $root/usr/bin ]]; then
  # A root made before the setting came gets it now.
  [[ -f $root/$no_apt_cache ]] || keep_no_apt_cache "$root"
  exit 0
fi
command -v debootstrap >/dev/null || { echo "SKIP: debootstrap is not installed" >&2; exit 77; }
[[ $(id -u) -eq 0 ]] || { echo "SKIP: debootstrap needs root" >&2; exit 77; }

# The Debian mirror this host's apt uses, so that the test reaches no other.
mirror=$(grep -hoE '^(deb|URIs:) +(\[[^]]*\] +)?https?://[^ ]+/debian/?( |$)' \
           /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null \
         | grep -oE 'https?://[^ ]+' | head -n1)
mirror=${mirror:-http://deb.debian.org/debian}

partial=$root.partial
rm -rf -- "$partial"
mkdir -p -- "$(dirname "$root")"
if ! debootstrap --variant=minbase --include="$include" "$suite" "$partial" "$mirror" \
    >"$root.log" 2>&1; then
  tail -20 "$root.log" >&2
  rm -rf -- "$partial"
  echo "debootstrap of $suite from $mirror failed (log: $root.log)" >&2
  exit 1
fi
# Downloaded archives are of no use to the servers and only weigh on the cache.
rm -rf -- "$partial"/var/cache/apt/archives/*.deb "$partial"/var/cache/apt/*.bin
keep_no_apt_cache "$partial"
mv -- "$partial" "$root"
