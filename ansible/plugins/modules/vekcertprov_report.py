#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Quibro Inc.
# Apache License 2.0 (see https://www.apache.org/licenses/LICENSE-2.0)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: vekcertprov_report
short_description: Write the rollout report of vekcertprov across a fleet
version_added: 1.0.0
description:
  - Runs on the control node (C(delegate_to: localhost)). Takes each
    server's C(vekcertprov_result) fact and writes a JSON report and a
    Markdown table, failures first, with counts per verdict and per failure
    class.
  - A server without a result (not reached, or stopped before its turn) is
    listed with the verdict C(NOT REACHED).
  - The report holds no secret: only the facts that the status program gives.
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
  - Reports C(changed) never; the report is output, not state.
"""

EXAMPLES = r"""
- name: Write the report
  quibro.vek.vekcertprov_report:
    results: "{{ dict(servers | zip(servers | map('extract', hostvars, 'vekcertprov_result'))) }}"
    json_path: vekcertprov-report.json
    markdown_path: vekcertprov-report.md
  delegate_to: localhost
  run_once: true
"""

RETURN = r"""
counts:
  description: Servers per verdict (C(verdict)) and failed runs per class (C(class)).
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

import json
import os
import tempfile
import time

from ansible.module_utils.basic import AnsibleModule

NOT_REACHED = "NOT REACHED"
# Worst first: what needs an administrator comes at the top.
VERDICT_ORDER = ("CRITICAL", "UNKNOWN", NOT_REACHED, "WARNING", "OK")
COLUMNS = (("server", "Server"), ("verdict", "Verdict"), ("outcome", "Outcome"),
           ("failed_stage", "Stage"), ("class", "Class"), ("reason", "Reason"),
           ("fingerprint", "Fingerprint (SHA-256)"), ("expiry", "Expiry"))


def server_line(server, result):
    if not isinstance(result, dict) or not result.get("verdict"):
        return {"server": server, "verdict": NOT_REACHED, "outcome": None, "failed_stage": None,
                "class": None, "reason": "no result from this server (unreachable, failed "
                "before provisioning, or not reached before the rollout stopped)",
                "fingerprint": None, "expiry": None, "ran": False, "would_run": False,
                "provisioned": False}
    line = {"server": server}
    for key in ("verdict", "outcome", "failed_stage", "class", "reason", "fingerprint", "expiry",
                "summary", "bundle", "verdict_before", "ran", "would_run", "provisioned"):
        line[key] = result.get(key)
    return line


def rank(line):
    verdict = line["verdict"]
    position = VERDICT_ORDER.index(verdict) if verdict in VERDICT_ORDER else 0
    return (position, line["server"])


def counts_of(lines):
    verdicts = dict((verdict, 0) for verdict in VERDICT_ORDER)
    classes = {}
    for line in lines:
        verdicts[line["verdict"]] = verdicts.get(line["verdict"], 0) + 1
        if line.get("outcome") == "failed":
            name = line.get("class") or "unclassified"
            classes[name] = classes.get(name, 0) + 1
    return {"verdict": verdicts, "class": dict(sorted(classes.items()))}


def cell(value):
    if value is None or value == "":
        return "-"
    return " ".join(str(value).split()).replace("\\", "\\\\").replace("|", "\\|")


def markdown(lines, counts, generated):
    out = ["# vekcertprov rollout report", "", "Generated %s, %d servers." % (generated, len(lines)), ""]
    out.append("| Verdict | Servers |")
    out.append("| --- | ---: |")
    out.extend("| %s | %d |" % (verdict, number) for verdict, number in counts["verdict"].items())
    out.append("")
    if counts["class"]:
        out.append("| Failure class | Servers |")
        out.append("| --- | ---: |")
        out.extend("| %s | %d |" % (name, number) for name, number in counts["class"].items())
        out.append("")
    out.append("| " + " | ".join(title for _, title in COLUMNS) + " |")
    out.append("|" + " --- |" * len(COLUMNS))
    for line in lines:
        out.append("| " + " | ".join(cell(line.get(key)) for key, _ in COLUMNS) + " |")
    return "\n".join(out) + "\n"


def write_atomically(module, path, text):
    directory = os.path.dirname(os.path.abspath(path))
    try:
        if not os.path.isdir(directory):
            os.makedirs(directory)
        descriptor, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=directory)
        with os.fdopen(descriptor, "w") as output:
            output.write(text)
        os.chmod(temporary, 0o644)
        os.rename(temporary, path)
    except (IOError, OSError) as error:
        module.fail_json(msg="cannot write the report %s: %s" % (path, error))


def main():
    module = AnsibleModule(
        argument_spec=dict(
            results=dict(type="dict", required=True),
            json_path=dict(type="path", required=True),
            markdown_path=dict(type="path", required=True),
        ),
        supports_check_mode=True,
    )
    lines = sorted((server_line(server, result) for server, result in module.params["results"].items()),
                   key=rank)
    counts = counts_of(lines)
    generated = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    report = {"format": 1, "generated": generated, "total": len(lines), "counts": counts, "servers": lines}
    # Check mode still writes the report: it is the answer to "what would run".
    write_atomically(module, module.params["json_path"], json.dumps(report, indent=2, sort_keys=True) + "\n")
    write_atomically(module, module.params["markdown_path"], markdown(lines, counts, generated))
    summary = ["%d servers" % len(lines)]
    summary.append("verdicts: " + ", ".join("%s %d" % item for item in counts["verdict"].items()))
    summary.append("failed runs by class: " + (", ".join("%s %d" % item for item in counts["class"].items())
                                               or "none"))
    would_run = sum(1 for line in lines if line.get("would_run") and not line.get("ran"))
    summary.append("vekcertprov -install ran on %d servers" % sum(1 for line in lines if line.get("ran"))
                   + ("; would run on %d (check mode)" % would_run if would_run else ""))
    module.exit_json(changed=False, counts=counts, total=len(lines), summary=summary,
                     json_path=module.params["json_path"], markdown_path=module.params["markdown_path"])


if __name__ == "__main__":
    main()
