"""Makes the collection in ansible/ importable as ansible_collections.quibro.vek
(through a link in a temporary directory), as Ansible itself would load it."""

import atexit
import os
import shutil
import sys
import tempfile

COLLECTION = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "ansible"))
_ROOT = tempfile.mkdtemp(prefix="vek-fleet-unit-")
atexit.register(shutil.rmtree, _ROOT, True)
os.makedirs(os.path.join(_ROOT, "ansible_collections", "quibro"))
os.symlink(COLLECTION, os.path.join(_ROOT, "ansible_collections", "quibro", "vek"))
sys.path.insert(0, _ROOT)
