#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Quibro Inc.
# Apache License 2.0 (see https://www.apache.org/licenses/LICENSE-2.0)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: vekcertprov_provision
short_description: Provision the BMC's TLS client certificate where a server needs it
version_added: 1.0.0
description:
  - Writes the IPMI command library's settings file and the LAN password file
    when asked to.
  - Reads the server's state with C(vekcertprov-status --json), runs
    C(vekcertprov -install) when the verdict is not OK or I(force) asks for a
    new key, and reads the state again.
  - Sets the fact C(vekcertprov_result) with the verdict, the last run's
    outcome, failed stage, class and reason, and the certificate's
    fingerprint and expiry.
  - In check mode only reads the state and says what it would run; where the
    status program is not installed yet, the verdict is UNKNOWN and the run
    would happen.
  - Never returns or logs the password, a key or a bundle.
author:
  - Quibro Vek host agent team (@quibro)
options:
  force:
    description: Run C(vekcertprov -install) even when the verdict is OK (a key rotation).
    type: bool
    default: false
  tool:
    description: The provisioning tool on the server.
    type: path
    default: /usr/sbin/vekcertprov
  status_command:
    description: The status program on the server.
    type: path
    default: /usr/sbin/vekcertprov-status
  settings_file:
    description: The IPMI command library's settings file.
    type: path
    default: /etc/opt/quibro/krvekkcs.conf
  settings:
    description:
      - C(KRVEKKCS_*) names and values to keep in I(settings_file) (mode 0644).
        Omitted, the file is left as it is.
      - While the module manages the settings, C(KRVEKKCS_*) variables of its
        own environment do not reach the tool, so that its run uses the file
        exactly as the agent's later runs will.
    type: dict
  password_file:
    description: Where the LAN password is kept (mode 0600, owned by root).
    type: path
    default: /etc/opt/quibro/krvekkcs-lan-password
  lan_password:
    description:
      - The LAN password, written as the first line of I(password_file).
      - Omitted while I(settings) is given, a password file left there by
        earlier settings is removed.
    type: str
notes:
  - Supports check mode.
"""

EXAMPLES = r"""
- name: Provision where needed, over LAN 2.0
  quibro.vek.vekcertprov_provision:
    settings:
      KRVEKKCS_INTERFACE: lan
      KRVEKKCS_LAN_HOST: 10.20.30.40
      KRVEKKCS_LAN_USER: vekadmin
      KRVEKKCS_LAN_PASSWORD_FILE: /etc/opt/quibro/krvekkcs-lan-password
    lan_password: "{{ vault_bmc_password }}"
"""

RETURN = r"""
ran:
  description: Whether C(vekcertprov -install) ran.
  type: bool
  returned: always
would_run:
  description: Whether the verdict (or force) called for a run; in check mode nothing ran.
  type: bool
  returned: always
provisioned:
  description: The run succeeded and a new certificate is in place.
  type: bool
  returned: always
settings_changed:
  description: Whether the settings file or the password file was written or removed.
  type: bool
  returned: always
tool_output:
  description: What the tool printed (its bundle writer's messages), when it ran.
  type: str
  returned: when the tool ran
tool_exit_status:
  description: The tool's exit status (0 or 255), null when it did not run.
  type: int
  returned: always
before:
  description: C(vekcertprov-status --json) before the run.
  type: dict
  returned: always
after:
  description: C(vekcertprov-status --json) after the run (the same as I(before) when nothing ran).
  type: dict
  returned: always
ansible_facts:
  description: C(vekcertprov_result), the server's line of the rollout report.
  type: dict
  returned: always
"""

import json
import os
import stat
import subprocess
import tempfile

from ansible.module_utils.basic import AnsibleModule

VERDICTS = ("OK", "WARNING", "CRITICAL", "UNKNOWN")
SETTING_PREFIX = "KRVEKKCS_"


def settings_text(settings):
    lines = ["# IPMI command library settings, kept by the quibro.vek.vekcertprov role"]
    for name in sorted(settings):
        lines.append("%s=%s" % (name, settings[name]))
    return "\n".join(lines) + "\n"


def current_content(path):
    try:
        with open(path, "rb") as existing:
            return existing.read(), os.fstat(existing.fileno())
    except (IOError, OSError):
        return None, None


def write_file(module, path, content, mode):
    """Writes `content` to `path` atomically with `mode` and owner root;
    returns whether anything changed. The file never exists with looser
    permissions than `mode`, not even while it is written."""
    old, status = current_content(path)
    if (old == content and status is not None and stat.S_IMODE(status.st_mode) == mode
            and status.st_uid == 0):
        return False
    if module.check_mode:
        return True
    directory = os.path.dirname(path)
    if not os.path.isdir(directory):
        os.makedirs(directory, 0o755)
    descriptor, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=directory)
    try:
        os.fchmod(descriptor, mode)
        os.write(descriptor, content)
        os.fsync(descriptor)
        os.close(descriptor)
        descriptor = -1
        os.rename(temporary, path)
    except (IOError, OSError) as error:
        if descriptor >= 0:
            os.close(descriptor)
        if os.path.exists(temporary):
            os.unlink(temporary)
        module.fail_json(msg="cannot write %s: %s" % (path, error))
    return True


def remove_file(module, path):
    if not os.path.lexists(path):
        return False
    if not module.check_mode:
        try:
            os.unlink(path)
        except OSError as error:
            module.fail_json(msg="cannot remove %s: %s" % (path, error))
    return True


def read_status(module, command):
    if not os.path.exists(command) and module.check_mode:
        # A check-mode rollout installs nothing, so on a new server there is
        # no status program yet: what would run is then the whole rollout.
        words = "%s is not installed yet" % command
        return {"verdict": "UNKNOWN", "summary": words, "problems": [words], "record": "missing",
                "last_run": None, "certificate": None, "confirmed": None, "ini_flag": None}
    if not os.path.exists(command):
        module.fail_json(msg="%s is not installed; install the vekcertprov package first" % command)
    rc, out, err = module.run_command([command, "--json"], environ_update={"LC_ALL": "C"})
    try:
        status = json.loads(out)
    except ValueError:
        status = None
    if rc not in (0, 1, 2, 3) or not isinstance(status, dict) or status.get("verdict") not in VERDICTS:
        module.fail_json(msg="%s --json failed (exit status %d): %s" % (command, rc, (err or out).strip()[:500]))
    return status


def report_line(status, ran, would_run, provisioned, before):
    """The fact the rollout report is built from."""
    last_run = status.get("last_run") or {}
    certificate = status.get("certificate") or {}
    problems = status.get("problems") or []
    reason = last_run.get("reason")
    if status["verdict"] != "OK" and not reason:
        reason = problems[0] if problems else status.get("summary")
    return {
        "verdict": status["verdict"],
        "summary": status.get("summary"),
        "problems": problems,
        "outcome": last_run.get("outcome"),
        "failed_stage": last_run.get("failed_stage"),
        "class": last_run.get("class"),
        "reason": reason,
        "bundle": last_run.get("bundle"),
        "last_run_finished": last_run.get("finished"),
        "fingerprint": certificate.get("sha256"),
        "expiry": certificate.get("not_after"),
        "verdict_before": before["verdict"],
        "ran": ran,
        "would_run": would_run,
        "provisioned": provisioned,
    }


def main():
    module = AnsibleModule(
        argument_spec=dict(
            force=dict(type="bool", default=False),
            tool=dict(type="path", default="/usr/sbin/vekcertprov"),
            status_command=dict(type="path", default="/usr/sbin/vekcertprov-status"),
            settings_file=dict(type="path", default="/etc/opt/quibro/krvekkcs.conf"),
            settings=dict(type="dict"),
            password_file=dict(type="path", default="/etc/opt/quibro/krvekkcs-lan-password"),
            lan_password=dict(type="str", no_log=True),
        ),
        supports_check_mode=True,
    )
    params = module.params
    settings = params["settings"]
    password = params["lan_password"]

    settings_changed = False
    if settings is not None:
        for name, value in settings.items():
            value = "" if value is None else str(value)
            if not name.startswith(SETTING_PREFIX) or "\n" in value or "\r" in value or "\0" in value:
                module.fail_json(msg="setting %s cannot be kept in %s" % (name, params["settings_file"]))
            settings[name] = value
        if password is not None:
            # IPMI 2.0 passwords are at most 20 bytes; the message never holds it.
            encoded = password.encode("utf-8")
            if not encoded or len(encoded) > 20 or any(c in password for c in "\r\n\0"):
                module.fail_json(msg="the LAN password must be 1 to 20 bytes on one line")
            settings_changed |= write_file(module, params["password_file"], encoded + b"\n", 0o600)
        else:
            settings_changed |= remove_file(module, params["password_file"])
        settings_changed |= write_file(module, params["settings_file"],
                                       settings_text(settings).encode("utf-8"), 0o644)
    elif password is not None:
        module.fail_json(msg="lan_password is only kept together with settings")

    before = read_status(module, params["status_command"])
    would_run = params["force"] or before["verdict"] != "OK"
    command = [params["tool"], "-install"]
    result = dict(changed=settings_changed, settings_changed=settings_changed, would_run=would_run,
                  ran=False, provisioned=False, tool_exit_status=None, command=" ".join(command),
                  before=before, after=before)

    if would_run and module.check_mode:
        result["changed"] = True
        result["msg"] = "would run %s (verdict %s%s)" % (
            result["command"], before["verdict"], ", forced" if params["force"] else "")
    elif would_run:
        environment = dict(os.environ)
        if settings is not None:
            environment = dict((name, value) for name, value in environment.items()
                               if not name.startswith(SETTING_PREFIX))
        # run_command can add variables but not drop them, so the tool is
        # started here with exactly this environment.
        try:
            finished = subprocess.run(command, env=environment, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
        except OSError as error:
            module.fail_json(msg="cannot run %s: %s" % (params["tool"], error))
        rc = finished.returncode
        after = read_status(module, params["status_command"])
        last_run = after.get("last_run") or {}
        certificate_before = (before.get("certificate") or {}).get("sha256")
        certificate_after = (after.get("certificate") or {}).get("sha256")
        provisioned = (rc == 0 and last_run.get("outcome") == "success"
                       and certificate_after is not None and certificate_after != certificate_before)
        result.update(ran=True, provisioned=provisioned, tool_exit_status=rc, after=after,
                      tool_output=finished.stdout.decode("utf-8", "replace")[-2000:],
                      changed=settings_changed or provisioned)
        result["msg"] = "ran %s: exit status %d, verdict %s" % (result["command"], rc, after["verdict"])
    else:
        result["msg"] = "verdict OK, nothing to run"

    result["ansible_facts"] = dict(vekcertprov_result=report_line(
        result["after"], result["ran"], would_run, result["provisioned"], before))
    module.exit_json(**result)


if __name__ == "__main__":
    main()
