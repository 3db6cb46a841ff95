#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Quibro Inc.
# Apache License 2.0 (see https://www.apache.org/licenses/LICENSE-2.0)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: vekcertprov_report
short_description: Write a vekcertprov report from the servers' results
version_added: 1.0.0
description:
  - Runs on the control node (delegated to localhost). Takes each server's
    C(vekcertprov_result) fact and writes the same JSON report and Markdown
    table as the C(quibro.vek.vekcertprov_report) callback, which
    C(quibro.vek.rollout) uses and which writes them as results arrive.
  - A server without a result is listed with the verdict C(NOT REACHED).
  - The report holds no secret, only the facts that the status program gives.
author:
  - Quibro Vek host agent team (@quibro)
options:
  results:
    description: Server name to its C(vekcertprov_result) fact, or null.
    type: dict
    required: true
  json_path:
    description: Where the JSON report goes.
    type: path
    required: true
  markdown_path:
    description: Where the Markdown table goes.
    type: path
    required: true
notes:
  - Writes the report in check mode too (it answers what would run) and reports C(changed) when a file's content changed.
"""

EXAMPLES = r"""
- name: Write the report
  quibro.vek.vekcertprov_report:
    results: "{{ dict(ansible_play_hosts_all | zip(ansible_play_hosts_all | map('extract', hostvars, 'vekcertprov_result'))) }}"
    json_path: vekcertprov-report.json
    markdown_path: vekcertprov-report.md
  delegate_to: localhost
  run_once: true
"""

RETURN = r"""
counts:
  description: Servers per verdict (C(verdict)) and servers not OK per class (C(class)).
  type: dict
  returned: always
total:
  description: Number of servers in the report.
  type: int
  returned: always
summary:
  description: The counts as one line each, for printing.
  type: list
  elements: str
  returned: always
"""

import os
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.quibro.vek.plugins.module_utils.vekcertprov import NOT_REACHED, build_report, missing_line


def write_report_file(module, path, text):
    """Writes `text` atomically; returns whether the content changed."""
    try:
        with open(path) as existing:
            if existing.read() == text:
                return False
    except (IOError, OSError):
        pass
    directory = os.path.dirname(os.path.abspath(path))
    temporary = None
    try:
        if not os.path.isdir(directory):
            os.makedirs(directory)
        descriptor, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=directory)
        with os.fdopen(descriptor, "w") as output:
            output.write(text)
        os.chmod(temporary, 0o644)
    except (IOError, OSError) as error:
        if temporary and os.path.exists(temporary):
            os.unlink(temporary)
        module.fail_json(msg="cannot write the report %s: %s" % (path, error))
    module.atomic_move(temporary, os.path.abspath(path))
    return True


def main():
    module = AnsibleModule(
        argument_spec=dict(
            results=dict(type="dict", required=True),
            json_path=dict(type="path", required=True),
            markdown_path=dict(type="path", required=True),
        ),
        supports_check_mode=True,
    )
    lines = []
    for server, result in module.params["results"].items():
        if isinstance(result, dict) and result.get("verdict"):
            lines.append(dict(result, server=server))
        else:
            lines.append(missing_line(server, NOT_REACHED, "no result from this server (unreachable, failed "
                                      "before provisioning, or not reached)", "not-reached"))
    json_text, markdown_text, summary, counts = build_report(lines, "check mode" if module.check_mode else "finished")
    changed = write_report_file(module, module.params["json_path"], json_text)
    changed = write_report_file(module, module.params["markdown_path"], markdown_text) or changed
    module.exit_json(changed=changed, counts=counts, total=len(lines), summary=summary,
                     json_path=module.params["json_path"], markdown_path=module.params["markdown_path"])


if __name__ == "__main__":
    main()
