# -*- coding: utf-8 -*-
# Copyright: Quibro Inc.
# Apache License 2.0 (see https://www.apache.org/licenses/LICENSE-2.0)
"""The report callback of quibro.vek.vekcertprov_report, always on for the
playbooks of this folder (quibro.vek.rollout): Ansible loads callbacks
beside a playbook without configuration when they do not ask to be enabled."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible_collections.quibro.vek.plugins.callback.vekcertprov_report import CallbackModule as ReportCallback


class CallbackModule(ReportCallback):
    CALLBACK_NAME = "vekcertprov_rollout_report"
    CALLBACK_NEEDS_ENABLED = False
    ALL_PLAYS = True
