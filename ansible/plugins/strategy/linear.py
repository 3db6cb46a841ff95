# -*- coding: utf-8 -*-
# Copyright: Quibro Inc.
# Apache License 2.0 (see https://www.apache.org/licenses/LICENSE-2.0)
"""Ansible's linear strategy with less idle work in ansible-playbook's main
process, which runs the strategy for every server on one core:

- the implicit handler flushes that every play holds three of are passed
  over while no handler is notified (each costs the variables of every
  server twice, and the rollout notifies none);
- while every worker is busy, the main process sleeps until one ends
  instead of checking each worker every 0.1 ms;
- while it waits for results, the pause between checks grows from Ansible's
  poll interval up to 20 ms as long as none arrive.

Tasks, batches, failures, handlers and the order of results are the linear
strategy's."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = """
name: linear
short_description: The linear strategy, with less idle work on the control node
description:
  - Runs tasks in lockstep per batch as Ansible's C(linear) strategy does.
  - Passes over the implicit handler flushes while no handler is notified,
    sleeps while every worker is busy, and checks less often for results
    while none arrive, so that the control node's main process spends less
    CPU time per server. quibro.vek.rollout uses it.
version_added: "1.1.0"
author: Quibro Inc.
"""

import time
from multiprocessing.connection import wait

from ansible import constants as C
from ansible.errors import AnsibleError
from ansible.plugins.strategy.linear import StrategyModule as LinearStrategy

# The longest pause between checks for results while none arrive.
LONGEST_RESULT_PAUSE = 0.02
# How long to sleep at most before looking at the workers again while all are
# busy (a worker's end normally wakes the main process at once).
LONGEST_WORKER_WAIT = 0.05


def is_idle_flush(task):
    return (task is not None and task.implicit and task.action in C._ACTION_META
            and task.args.get("_raw_params") == "flush_handlers")


class StrategyModule(LinearStrategy):

    def _any_handler_notified(self, iterator):
        return any(handler.notified_hosts for block in iterator._play.handlers for handler in block.block)

    def _get_next_task_lockstep(self, hosts, iterator):
        while True:
            host_tasks = super(StrategyModule, self)._get_next_task_lockstep(hosts, iterator)
            tasks = [task for _, task in host_tasks if task is not None]
            # Every host is at an implicit flush (noops keep the others in
            # step) and no handler would run: the hosts' states have already
            # moved past it, so take the next task instead.
            if (not any(is_idle_flush(task) for task in tasks)
                    or any(not is_idle_flush(task) and task.args.get("_raw_params") != "noop" for task in tasks)
                    or self._any_handler_notified(iterator)):
                return host_tasks
            self._in_handlers = False

    def _wait_for_a_free_worker(self):
        while not self._tqm._terminated:
            workers = self._workers
            if not workers or any(worker is None or not worker.is_alive() for worker in workers):
                return
            wait([worker.sentinel for worker in workers], timeout=LONGEST_WORKER_WAIT)

    def _queue_task(self, host, task, task_vars, play_context):
        self._wait_for_a_free_worker()
        super(StrategyModule, self)._queue_task(host, task, task_vars, play_context)

    def _wait_on_pending_results(self, iterator):
        results = []
        shortest = C.config.get_config_value("DEFAULT_INTERNAL_POLL_INTERVAL")
        pause = shortest
        while self._pending_results > 0 and not self._tqm._terminated:
            if self._tqm.has_dead_workers():
                raise AnsibleError("A worker was found in a dead state")
            arrived = self._process_pending_results(iterator)
            results.extend(arrived)
            if self._pending_results > 0:
                pause = shortest if arrived else min(max(pause, shortest) * 2, LONGEST_RESULT_PAUSE)
                time.sleep(pause)
        return results
