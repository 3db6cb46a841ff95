#!/bin/bash
# The collection's own checks, as CI runs them (tests/fleet:
# fleet.collection_checks): ansible-doc for every module, callback, strategy and the
# role; the built collection holds LICENSE, changelogs/changelog.yaml and
# meta/runtime.yml; ansible-test sanity with the tests that need no download,
# over the built collection; Debian's pycodestyle, pylint and yamllint over
# the collection.
#
# usage: check_collection.sh <collection directory> <scratch directory>
set -u -o pipefail
readonly collection=$1 scratch=$2 here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[[ $scratch == */test-scratch/* ]] || { echo "scratch $scratch is not below test-scratch" >&2; exit 1; }
for program in ansible-doc ansible-galaxy ansible-test git pycodestyle pylint yamllint; do
  command -v "$program" >/dev/null || { echo "FAIL: $program is needed (scripts/install-dependencies.sh --test)" >&2; exit 1; }
done
rm -rf -- "$scratch" && mkdir -p -- "$scratch/linked/ansible_collections/quibro" "$scratch/home" || exit 1
ln -s "$collection" "$scratch/linked/ansible_collections/quibro/vek"
while IFS= read -r name; do unset "$name"; done < <(compgen -e | grep '^ANSIBLE_')
: >"$scratch/ansible.cfg"
export ANSIBLE_CONFIG=$scratch/ansible.cfg HOME=$scratch/home XDG_CACHE_HOME=$scratch/home/.cache \
  ANSIBLE_COLLECTIONS_PATH=$scratch/linked ANSIBLE_LOCAL_TEMP=$scratch/home/tmp NO_COLOR=1 PYTHONDONTWRITEBYTECODE=1
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# Every plugin's documentation parses.
for module in "$collection"/plugins/modules/*.py; do
  name=quibro.vek.$(basename "$module" .py)
  ansible-doc "$name" >"$scratch/doc.txt" 2>&1 || { cat "$scratch/doc.txt" >&2; fail "ansible-doc $name"; }
done
for callback in "$collection"/plugins/callback/*.py; do
  name=quibro.vek.$(basename "$callback" .py)
  ansible-doc -t callback "$name" >"$scratch/doc.txt" 2>&1 || { cat "$scratch/doc.txt" >&2; fail "ansible-doc -t callback $name"; }
done
for strategy in "$collection"/plugins/strategy/*.py; do
  name=quibro.vek.$(basename "$strategy" .py)
  ansible-doc -t strategy "$name" >"$scratch/doc.txt" 2>&1 || { cat "$scratch/doc.txt" >&2; fail "ansible-doc -t strategy $name"; }
done
ansible-doc -t role quibro.vek.vekcertprov >"$scratch/doc.txt" 2>&1 || { cat "$scratch/doc.txt" >&2; fail "ansible-doc -t role"; }

# The built collection and what it must hold.
(cd "$scratch" && ansible-galaxy collection build "$collection" >build.log 2>&1) || { cat "$scratch/build.log" >&2; fail "ansible-galaxy collection build"; }
archive=$(ls "$scratch"/quibro-vek-*.tar.gz 2>/dev/null | head -n1)
if [[ -n $archive ]]; then
  listing=$(tar tzf "$archive")
  for file in LICENSE changelogs/changelog.yaml meta/runtime.yml README.md plugins/module_utils/vekcertprov.py; do
    grep -qx "$file" <<<"$listing" || fail "the built collection has no $file"
  done
  if grep -q '__pycache__\|\.tar\.gz$' <<<"$listing"; then fail "the built collection holds caches or archives"; fi
  mkdir -p "$scratch/installed/ansible_collections/quibro/vek"
  tar xzf "$archive" -C "$scratch/installed/ansible_collections/quibro/vek"
  # ansible-test takes its files from git; the sanity tests that install
  # their own requirements with pip (pep8, pylint, yamllint, validate-modules,
  # import, ansible-doc) are replaced by the Debian tools below.
  (
    cd "$scratch/installed/ansible_collections/quibro/vek" &&
      git init -q . && git add -A &&
      ansible-test sanity --python "$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')" \
        --test action-plugin-docs --test changelog --test compile --test empty-init \
        --test future-import-boilerplate --test line-endings --test metaclass-boilerplate --test no-assert \
        --test no-basestring --test no-dict-iteritems --test no-dict-iterkeys --test no-dict-itervalues \
        --test no-get-exception --test no-illegal-filenames --test no-main-display --test no-smart-quotes \
        --test no-unicode-literals --test replace-urlopen --test shebang --test symlinks \
        --test use-argspec-type-path --test use-compat-six
  ) >"$scratch/sanity.log" 2>&1 || { cat "$scratch/sanity.log" >&2; fail "ansible-test sanity"; }
else
  fail "no collection archive"
fi

# Style, over the collection and its tests. E402: the documentation strings
# come before the imports in every plugin.
pycodestyle --max-line-length 160 --ignore E402,W503,W504,E741 "$collection" "$here" || fail "pycodestyle"
mapfile -t sources < <(cd "$scratch/linked/ansible_collections/quibro/vek" && find plugins playbooks -name '*.py' | sort)
(cd "$scratch/linked/ansible_collections/quibro/vek" && PYTHONPATH=$scratch/linked pylint --rcfile "$here/pylintrc" \
  "${sources[@]}") || fail "pylint"
yamllint -s -c "$collection/.yamllint" "$collection" || fail "yamllint"
exit "$failed"
