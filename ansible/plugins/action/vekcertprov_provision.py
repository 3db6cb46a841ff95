# -*- coding: utf-8 -*-
# Copyright: Quibro Inc.
# Apache License 2.0 (see https://www.apache.org/licenses/LICENSE-2.0)
"""Runs the vekcertprov_provision module after checking the server's
vekcertprov_* variables: a misspelt name, or a string where the role wants a
list, fails the server with a message instead of being ignored or taken
apart by a loop. Runs on the control node in the task's worker."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible.module_utils.six import string_types
from ansible.plugins.action import ActionBase
from ansible_collections.quibro.vek.plugins.module_utils.vekcertprov import LIST_VARIABLES, unknown_variables


class ActionModule(ActionBase):

    def run(self, tmp=None, task_vars=None):
        task_vars = task_vars or {}
        result = super(ActionModule, self).run(tmp, task_vars)
        problems = []
        unknown = unknown_variables(task_vars.keys())
        if unknown:
            problems.append("unknown variable%s %s (misspelt?)" % ("s" if len(unknown) > 1 else "", ", ".join(unknown)))
        for name in LIST_VARIABLES:
            if name not in task_vars:
                continue
            value = self._templar.template(task_vars[name])
            if not isinstance(value, list) or not all(isinstance(item, string_types) for item in value):
                problems.append("%s must be a list of strings, not %r" % (name, value))
        if problems:
            result.update(failed=True, msg="quibro.vek.vekcertprov: " + "; ".join(problems))
            return result
        result.update(self._execute_module(module_name="quibro.vek.vekcertprov_provision",
                                           module_args=self._task.args, task_vars=task_vars))
        return result
