"""The rollout's strategy (quibro.vek.linear) keeps the linear strategy's
behaviour where it passes over work: notified handlers still run at the
implicit and explicit flushes, a failed host stops in its batch, and every
host runs every task while there are more hosts than forks."""

import json
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from conftest import _ROOT  # noqa: E402  pylint: disable=wrong-import-position

PLAYBOOK = """
- hosts: all
  strategy: quibro.vek.linear
  gather_facts: false
  tasks:
    - name: Notify on one host only
      ansible.builtin.command: "true"
      changed_when: inventory_hostname == 'host-2'
      notify: mark
    - name: Flush the handlers now
      ansible.builtin.meta: flush_handlers
    - name: Look for the handler's mark
      ansible.builtin.stat:
        path: "{{ marks }}/{{ inventory_hostname }}"
      register: mark
    - name: The handler has run before this task on the notified host only
      ansible.builtin.assert:
        that: mark.stat.exists == (inventory_hostname == 'host-2')
    - name: Fail one host
      ansible.builtin.fail:
      when: inventory_hostname == 'host-4'
    - name: Notify on another host, flushed at the end of the play
      ansible.builtin.command: "true"
      changed_when: inventory_hostname == 'host-3'
      notify: mark late
  handlers:
    - name: mark
      ansible.builtin.file:
        path: "{{ marks }}/{{ inventory_hostname }}"
        state: touch
        mode: "0600"
    - name: mark late
      ansible.builtin.file:
        path: "{{ marks }}/{{ inventory_hostname }}-late"
        state: touch
        mode: "0600"
"""


@pytest.fixture(name="run_playbook")
def run_playbook_fixture(tmp_path):
    marks = tmp_path / "marks"
    marks.mkdir()
    (tmp_path / "play.yml").write_text(PLAYBOOK)
    hosts = dict(("host-%d" % number, {"ansible_connection": "local", "ansible_python_interpreter": sys.executable})
                 for number in range(1, 6))
    (tmp_path / "inventory.json").write_text(json.dumps({"all": {"hosts": hosts, "vars": {"marks": str(marks)}}}))
    (tmp_path / "ansible.cfg").write_text("[defaults]\n")
    environment = dict((name, value) for name, value in os.environ.items() if not name.startswith("ANSIBLE_"))
    environment.update(ANSIBLE_CONFIG=str(tmp_path / "ansible.cfg"), ANSIBLE_COLLECTIONS_PATH=_ROOT,
                       HOME=str(tmp_path), ANSIBLE_LOCAL_TEMP=str(tmp_path / "tmp"),
                       ANSIBLE_STDOUT_CALLBACK="ansible.posix.json", ANSIBLE_NOCOLOR="1")

    def run(forks):
        finished = subprocess.run(["ansible-playbook", "-i", str(tmp_path / "inventory.json"), "--forks", str(forks),
                                   str(tmp_path / "play.yml")], cwd=str(tmp_path), env=environment,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                                  check=False, timeout=240)
        output = finished.stdout
        try:
            stats = json.loads(output[output.index("{"):output.rindex("}") + 1])["stats"]
        except ValueError:
            pytest.fail("no JSON result from ansible-playbook:\n" + output[-3000:])
        return finished.returncode, stats, sorted(os.listdir(str(marks)))
    return run


def test_handlers_failures_and_every_host(run_playbook):
    # Five hosts on two forks: the strategy waits for free workers.
    status, stats, marks = run_playbook(forks=2)
    assert status == 2  # one failed host
    assert marks == ["host-2", "host-3-late"]
    # What Ansible's linear strategy counts for this play.
    expected = {"host-1": (4, 0, 0), "host-2": (5, 2, 0), "host-3": (5, 2, 0), "host-4": (3, 0, 1), "host-5": (4, 0, 0)}
    assert dict((name, (host["ok"], host["changed"], host["failures"])) for name, host in stats.items()) == expected
