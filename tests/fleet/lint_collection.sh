#!/bin/bash
# ansible-lint over the quibro.vek collection with its own settings
# (ansible/.ansible-lint: the production profile, offline). The collection is
# reached through a collections path in the scratch directory, and
# ansible-lint's caches go there too.
#
# usage: lint_collection.sh <collection directory> <scratch directory>
set -u -o pipefail
readonly collection=$1 scratch=$2
[[ $scratch == */test-scratch/* ]] || { echo "scratch $scratch is not below test-scratch" >&2; exit 1; }
command -v ansible-lint >/dev/null || { echo "FAIL: ansible-lint is needed (scripts/install-dependencies.sh --test)" >&2; exit 1; }
rm -rf -- "$scratch" && mkdir -p -- "$scratch/collections/ansible_collections/quibro" "$scratch/home" || exit 1
ln -s "$collection" "$scratch/collections/ansible_collections/quibro/vek"
cd "$collection" || exit 1
# Only these settings: none of the caller's ANSIBLE_*, no /etc/ansible/ansible.cfg.
while IFS= read -r name; do unset "$name"; done < <(compgen -e | grep '^ANSIBLE_')
: >"$scratch/ansible.cfg"
ANSIBLE_CONFIG=$scratch/ansible.cfg HOME=$scratch/home XDG_CACHE_HOME=$scratch/home/.cache ANSIBLE_COLLECTIONS_PATH=$scratch/collections \
  ANSIBLE_LOCAL_TEMP=$scratch/home/tmp NO_COLOR=1 ansible-lint --nocolor
