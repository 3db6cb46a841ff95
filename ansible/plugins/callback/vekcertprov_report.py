# -*- coding: utf-8 -*-
# Copyright: Quibro Inc.
# Apache License 2.0 (see https://www.apache.org/licenses/LICENSE-2.0)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
name: vekcertprov_report
type: aggregate
short_description: The vekcertprov rollout report, written as results arrive
version_added: 1.0.0
description:
  - Keeps one line per server of the plays that use the C(quibro.vek.vekcertprov)
    role, from each server's result as it arrives, and writes
    C(vekcertprov-report.json), C(vekcertprov-report.md) and the journal
    C(vekcertprov-report.jsonl) (one JSON line per result) into the report
    directory.
  - A server without a result is C(NOT REACHED) (unreachable, or not reached
    before the rollout stopped); one whose task was under way when the
    rollout was interrupted is C(INTERRUPTED).
  - Prints the counts at the end, however the play stopped. On SIGINT or
    SIGTERM it writes the report and the counts first, then lets Ansible
    stop its workers (SIGTERM is handled like SIGINT).
  - The playbook C(quibro.vek.rollout) always uses it; other playbooks enable
    it with C(callbacks_enabled = quibro.vek.vekcertprov_report).
requirements:
  - enable in configuration (outside quibro.vek.rollout)
options:
  directory:
    description:
      - Where the report goes; the play variable C(vekcertprov_report_directory)
        takes precedence. Default is the current directory.
    type: path
    env:
      - name: VEKCERTPROV_REPORT_DIRECTORY
    ini:
      - section: vekcertprov_report
        key: directory
"""

import json
import os
import signal
import tempfile
import time

from ansible import context
from ansible.plugins.callback import CallbackBase
from ansible.template import Templar
from ansible_collections.quibro.vek.plugins.module_utils.vekcertprov import (
    INTERRUPTED, NOT_REACHED, build_report, missing_line)

ROLE_NAMES = ("quibro.vek.vekcertprov", "vekcertprov")
PROVISION_ACTIONS = ("quibro.vek.vekcertprov_provision", "vekcertprov_provision")


def write_atomically(path, text):
    directory = os.path.dirname(os.path.abspath(path))
    descriptor, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=directory)
    try:
        with os.fdopen(descriptor, "w") as output:
            output.write(text)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "quibro.vek.vekcertprov_report"
    CALLBACK_NEEDS_ENABLED = True
    # Every play's servers count, not only those of plays that use the role.
    ALL_PLAYS = False

    def __init__(self, *args, **kwargs):
        super(CallbackModule, self).__init__(*args, **kwargs)
        self._lines = {}         # server -> its report line; None: no result yet
        self._in_flight = {}     # server -> the task it is running
        self._play_hosts = []
        self._counting = False
        self._directory = None
        self._journal = None
        self._written_at = 0.0
        self._write_cost = 0.0
        self._done = False
        self._main_pid = os.getpid()
        self._previous_handlers = {}
        for number in (signal.SIGINT, signal.SIGTERM):
            try:
                self._previous_handlers[number] = signal.signal(number, self._on_signal)
            except (ValueError, OSError):
                pass

    # --- where it goes --------------------------------------------------------

    def _find_directory(self, play):
        directory = None
        try:
            variables = play.get_variable_manager().get_vars(play=play)
            if "vekcertprov_report_directory" in variables:
                directory = Templar(loader=play._loader, variables=variables).template(
                    variables["vekcertprov_report_directory"])
        except Exception:  # pylint: disable=broad-except
            directory = None
        if not directory:
            try:
                directory = self.get_option("directory")
            except KeyError:
                directory = os.environ.get("VEKCERTPROV_REPORT_DIRECTORY")
        return os.path.abspath(directory or os.getcwd())

    def _path(self, suffix):
        return os.path.join(self._directory, "vekcertprov-report" + suffix)

    # --- servers ----------------------------------------------------------------

    def _start_counting(self):
        if self._counting:
            return
        self._counting = True
        for name in self._play_hosts:
            self._lines.setdefault(name, None)

    def _set(self, name, line):
        line = dict(line, server=name)
        self._lines[name] = line
        self._in_flight.pop(name, None)
        if self._journal is not None:
            self._journal.write(json.dumps(line, sort_keys=True) + "\n")
            self._journal.flush()
        # Rewritten as results arrive, but at a pace that keeps the rewrites
        # a small share of the time even for a large fleet.
        now = time.time()
        if now - self._written_at >= max(2.0, 20 * self._write_cost):
            self._write("under way")

    def _lines_now(self, interrupted):
        lines = []
        for name, line in self._lines.items():
            if line is None:
                task = self._in_flight.get(name)
                if interrupted and task:
                    line = missing_line(name, INTERRUPTED, "interrupted during the task '%s': its outcome on the "
                                        "server is unknown (check with vekcertprov-status)" % task, "interrupted")
                elif task:
                    line = missing_line(name, NOT_REACHED, "running the task '%s'" % task, "not-reached")
                else:
                    line = missing_line(name, NOT_REACHED, "not reached: the rollout stopped before this "
                                        "server's turn", "not-reached")
            lines.append(line)
        return lines

    def _write(self, state):
        if self._directory is None or not self._lines:
            return None
        began = time.time()
        json_text, markdown_text, summary, _ = build_report(self._lines_now(state == "interrupted"), state)
        try:
            write_atomically(self._path(".json"), json_text)
            write_atomically(self._path(".md"), markdown_text)
        except (IOError, OSError) as error:
            self._display.warning("cannot write the vekcertprov report in %s: %s" % (self._directory, error))
        self._written_at = time.time()
        self._write_cost = self._written_at - began
        return summary

    def _finish(self, state):
        if self._done:
            return
        self._done = True
        summary = self._write(state)
        if summary:
            self._display.display("\n".join(["vekcertprov report (%s):" % state] + ["  " + line for line in summary]
                                            + ["  report: %s, %s" % (self._path(".json"), self._path(".md"))]))
        if self._journal is not None:
            self._journal.close()
            self._journal = None

    # --- events -----------------------------------------------------------------

    def v2_playbook_on_play_start(self, play):
        if self._directory is None:
            self._directory = self._find_directory(play)
            try:
                if not os.path.isdir(self._directory):
                    os.makedirs(self._directory)
                self._journal = open(self._path(".jsonl"), "w")
            except (IOError, OSError) as error:
                self._display.warning("cannot open the vekcertprov report journal: %s" % error)
        try:
            inventory = play.get_variable_manager()._inventory
            hosts = [host.name for host in inventory.get_hosts(play.hosts, ignore_restrictions=True)]
        except Exception:  # pylint: disable=broad-except
            hosts = []
        self._play_hosts = [name for name in hosts if name not in self._lines]
        self._counting = False
        if self.ALL_PLAYS:
            self._start_counting()

    def v2_playbook_on_task_start(self, task, is_conditional):
        role = getattr(task, "_role", None)
        if task.action in PROVISION_ACTIONS or (role is not None and role.get_name() in ROLE_NAMES):
            self._start_counting()

    def v2_runner_on_start(self, host, task):
        if host.name in self._lines and self._lines[host.name] is None:
            self._in_flight[host.name] = task.get_name()

    def _result_line(self, result):
        line = (result._result.get("ansible_facts") or {}).get("vekcertprov_result")
        return line if isinstance(line, dict) and line.get("verdict") else None

    def v2_runner_on_ok(self, result):
        name = result._host.name
        if name not in self._lines:
            return
        line = self._result_line(result)
        if line:
            self._set(name, line)
        else:
            self._in_flight.pop(name, None)

    def v2_runner_on_skipped(self, result):
        self._in_flight.pop(result._host.name, None)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        name = result._host.name
        if name not in self._lines:
            return
        line = self._result_line(result)
        if line:
            self._set(name, line)
            return
        if ignore_errors:
            self._in_flight.pop(name, None)
            return
        words = result._result.get("msg") or "failed"
        errors = result._result.get("stderr_lines") or []
        if errors:
            words += ": " + errors[-1]
        self._set(name, missing_line(name, "UNKNOWN", "%s: %s" % (result._task.get_name(), words), "task-failed"))

    def v2_runner_on_unreachable(self, result):
        name = result._host.name
        if name in self._lines:
            words = result._result.get("msg") or "unreachable"
            self._set(name, missing_line(name, NOT_REACHED, "unreachable: %s" % words, "unreachable"))

    def v2_playbook_on_stats(self, stats):
        self._finish("check mode" if context.CLIARGS.get("check") else "finished")

    def _on_signal(self, number, _frame):
        if os.getpid() != self._main_pid:
            # A worker (forked with this handler): it ends as it would have.
            previous = self._previous_handlers.get(number)
            signal.signal(number, previous if callable(previous) else signal.SIG_DFL)
            if number == signal.SIGINT:
                raise KeyboardInterrupt()
            os.kill(os.getpid(), number)
            return
        try:
            self._finish("interrupted")
        finally:
            # Ansible stops its workers on KeyboardInterrupt. A bare SIGTERM
            # would end this process alone and leave the workers blocked on
            # the result queue that nobody reads any more.
            raise KeyboardInterrupt()
