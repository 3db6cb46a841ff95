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
    C(vekcertprov -install) when the verdict is not OK, the certificate
    expires within I(renew_days), the controller refused the bundle
    (I(verify_endpoint)), or I(force) asks for a new key; then reads the
    state again.
  - Judges a run by its exit status and its record together. A run that
    left no record of its own (a record older than the run, or none) is
    reported as a failed run with the tool's own closing line, never as the
    earlier run's outcome.
  - Sets the fact C(vekcertprov_result), the server's line of the rollout
    report, and fails the server whose verdict after the run is at or beyond
    I(fail_on), or whose forced run failed.
  - In check mode only reads the state and says what it would run; where the
    status program is not installed yet, the verdict is UNKNOWN and the run
    would happen.
  - Never returns or logs the password, a key or a bundle.
author:
  - Quibro Vek host agent team (@quibro)
options:
  deb_files:
    description:
      - C(.deb) files on the control node. Where the server lacks their
        package at that version, they are copied to I(package_cache) and
        installed with one C(apt-get install) before anything else (done by
        the module's action on the control node; not in check mode).
    type: list
    elements: path
    default: []
  packages:
    description: Without I(deb_files), package names installed from the server's apt repository first.
    type: list
    elements: str
    default: []
  package_cache:
    description: Where copied C(.deb) files are kept on the server.
    type: path
    default: /var/cache/vekcertprov
  force:
    description: Run C(vekcertprov -install) even when the verdict is OK (a key rotation).
    type: bool
    default: false
  renew_days:
    description:
      - Run C(vekcertprov -install) where the certificate expires within this
        many days. C(0) renews nothing early.
    type: int
    default: 0
  fail_on:
    description:
      - Fail the server when the verdict after the run is C(critical)
        (CRITICAL or UNKNOWN), C(warning) (WARNING too), or C(never).
      - A forced run that failed fails the server unless this is C(never).
    type: str
    choices: [critical, warning, never]
    default: critical
  verify_endpoint:
    description:
      - The controller's TLS endpoint, C(host) or C(host:port). When given
        (and I(verify) is not false), the state is read with
        C(vekcertprov-status --verify), the tool runs where the controller
        refuses the bundle, and the report's C(proven) says what the
        controller answered.
    type: str
    default: ""
  verify:
    description: Prove the bundle at the controller; default is true when I(verify_endpoint) is set.
    type: bool
  notify_command:
    description:
      - A command (program and arguments) run on the server after a run that
        put a new bundle in place, for example to restart the agent. Not run
        in check mode. Its failure fails the server.
    type: list
    elements: str
    default: []
  report_only:
    description: Only read the state for the report; never run the tool nor write the settings.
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
        Omitted, the file is left as it is. With C(--diff) its change is shown.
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
  - Supports check mode and diff mode (the settings file only; the password file is never shown).
  - >-
    The action on the control node also checks the server's C(vekcertprov_*)
    variables against the role's argument_specs (strictly: a string
    is no list) and fails on names the role does not know.
  - With C(--tags vekcertprov_install) only the packages are installed; with
    C(--tags vekcertprov_provision) only the provisioning runs.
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
    renew_days: 30
    notify_command: [systemctl, restart, vek-agent]
"""

RETURN = r"""
ran:
  description: Whether C(vekcertprov -install) ran.
  type: bool
  returned: always
would_run:
  description: Whether the verdict, the renewal, the proof or force called for a run; in check mode nothing ran.
  type: bool
  returned: always
why:
  description: Why the tool runs (or would), null when it does not.
  type: str
  returned: always
provisioned:
  description: The run succeeded and a new certificate is in place.
  type: bool
  returned: always
notified:
  description: Whether I(notify_command) ran (after a new bundle).
  type: bool
  returned: always
settings_changed:
  description: Whether the settings file or the password file was written or removed.
  type: bool
  returned: always
tool_output:
  description: What the tool printed on standard output (its bundle writer's messages), when it ran.
  type: str
  returned: when the tool ran
tool_exit_status:
  description: The tool's exit status (0 or 255), null when it did not run.
  type: int
  returned: always
before:
  description: C(vekcertprov-status --json) before the run.
  type: dict
  returned: at verbosity 1 or more (-v); a large fleet's results stay small without
after:
  description:
    - The state after the run (the same as I(before) when nothing ran).
    - C(vekcertprov-status --json), except after a run that left no record
      of its own, where it is a CRITICAL state built from the exit status and
      the tool's closing line.
  type: dict
  returned: at verbosity 1 or more (-v)
ansible_facts:
  description: C(vekcertprov_result), the server's line of the rollout report; in the result of a failed run too.
  type: dict
  returned: always
"""

import json
import os
import subprocess
import tempfile
import time

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.quibro.vek.plugins.module_utils.vekcertprov import (
    VERDICTS, escalate, failure_of, judge_run, proof_refused, report_line, run_decision)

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
    if (old == content and status is not None and (status.st_mode & 0o7777) == mode
            and status.st_uid == 0):
        return False
    if module.check_mode:
        return True
    directory = os.path.dirname(path)
    temporary = None
    try:
        if not os.path.isdir(directory):
            os.makedirs(directory, 0o755)
        descriptor, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=directory)
        with os.fdopen(descriptor, "wb") as output:
            os.fchmod(output.fileno(), mode)
            output.write(content)
            output.flush()
            os.fsync(output.fileno())
    except (IOError, OSError) as error:
        if temporary and os.path.exists(temporary):
            os.unlink(temporary)
        module.fail_json(msg="cannot write %s: %s" % (path, error))
    try:
        # atomic_move gives the new file the old one's mode and owner, and a
        # file it makes anew the umask's mode: make the old one root's with
        # `mode` first (an empty one where there is none), so that no file
        # is ever looser.
        if os.path.islink(path):
            os.unlink(path)
        if os.path.lexists(path):
            os.chown(path, 0, 0)
            os.chmod(path, mode)
        else:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode))
            os.chmod(path, mode)
    except OSError as error:
        os.unlink(temporary)
        module.fail_json(msg="cannot write %s: %s" % (path, error))
    module.atomic_move(temporary, path)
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


def missing_status(command):
    words = "%s is not installed yet" % command
    return {"verdict": "UNKNOWN", "summary": words, "problems": [words], "record": "missing",
            "last_run": None, "certificate": None, "confirmed": None, "ini_flag": None, "proof": None}


def run_status(module, command, endpoint):
    argv = [command, "--json"]
    if endpoint:
        argv[1:1] = ["--verify", "--endpoint", endpoint]
    rc, out, err = module.run_command(argv, environ_update={"LC_ALL": "C"})
    try:
        status = json.loads(out)
    except ValueError:
        status = None
    if rc not in (0, 1, 2, 3) or not isinstance(status, dict) or status.get("verdict") not in VERDICTS:
        return None, "%s failed (exit status %d): %s" % (" ".join(argv), rc, (err or out).strip()[:500])
    return status, None


def read_status(module, command, endpoint):
    """The status JSON; with an endpoint the live proof too. A status program
    that cannot prove (an older one) is read without it, and the proof is
    then null."""
    if not os.path.exists(command):
        if module.check_mode:
            # A check-mode rollout installs nothing, so on a new server there is
            # no status program yet: what would run is then the whole rollout.
            return missing_status(command)
        module.fail_json(msg="%s is not installed; install the vekcertprov package first" % command)
    status, error = run_status(module, command, endpoint)
    if status is None and endpoint:
        status, error = run_status(module, command, None)
    if status is None:
        module.fail_json(msg=error)
    return escalate(status)


def run_tool(module, command, settings):
    """Runs the tool with the agent's environment; returns exit status,
    standard output and its debug lines (standard error)."""
    environment = dict(os.environ)
    if settings is not None:
        environment = dict((name, value) for name, value in environment.items()
                           if not name.startswith(SETTING_PREFIX))
    # The debug copy of the log lines carries the closing line, which says
    # what happened where the run could not write its record.
    environment["VEKCERTPROV_DEBUG"] = "1"
    # run_command can add variables but not drop them, so the tool is
    # started here with exactly this environment.
    try:
        finished = subprocess.run(command, env=environment, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    except OSError as error:
        module.fail_json(msg="cannot run %s: %s" % (command[0], error))
    return (finished.returncode, finished.stdout.decode("utf-8", "replace"),
            finished.stderr.decode("utf-8", "replace"))


def keep_settings(module, params, result):
    settings = params["settings"]
    password = params["lan_password"]
    if settings is None:
        if password is not None:
            module.fail_json(msg="lan_password is only kept together with settings")
        return
    for name, value in settings.items():
        value = "" if value is None else str(value)
        if not name.startswith(SETTING_PREFIX) or "\n" in value or "\r" in value or "\0" in value:
            module.fail_json(msg="setting %s cannot be kept in %s" % (name, params["settings_file"]))
        settings[name] = value
    changed = False
    if password is not None:
        # IPMI 2.0 passwords are at most 20 bytes; the message never holds it.
        encoded = password.encode("utf-8")
        if not encoded or len(encoded) > 20 or any(c in password for c in "\r\n\0"):
            module.fail_json(msg="the LAN password must be 1 to 20 bytes on one line")
        changed |= write_file(module, params["password_file"], encoded + b"\n", 0o600)
    else:
        changed |= remove_file(module, params["password_file"])
    text = settings_text(settings)
    old, _ = current_content(params["settings_file"])
    old_text = old.decode("utf-8", "replace") if old is not None else ""
    if write_file(module, params["settings_file"], text.encode("utf-8"), 0o644):
        changed = True
        if old_text != text:
            result["diff"] = {"before": old_text, "after": text,
                              "before_header": params["settings_file"], "after_header": params["settings_file"]}
    result["settings_changed"] = changed
    result["changed"] = changed


def main():
    module = AnsibleModule(
        argument_spec=dict(
            # Installed by the action before the module runs.
            deb_files=dict(type="list", elements="path", default=[]),
            packages=dict(type="list", elements="str", default=[]),
            package_cache=dict(type="path", default="/var/cache/vekcertprov"),
            force=dict(type="bool", default=False),
            renew_days=dict(type="int", default=0),
            fail_on=dict(type="str", default="critical", choices=["critical", "warning", "never"]),
            verify_endpoint=dict(type="str", default=""),
            verify=dict(type="bool"),
            notify_command=dict(type="list", elements="str", default=[]),
            report_only=dict(type="bool", default=False),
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
    if params["renew_days"] < 0:
        module.fail_json(msg="renew_days must be 0 or more")
    verify = params["verify"] if params["verify"] is not None else bool(params["verify_endpoint"])
    if verify and not params["verify_endpoint"]:
        module.fail_json(msg="verify needs verify_endpoint")
    endpoint = params["verify_endpoint"] if verify else None

    result = dict(changed=False, settings_changed=False, ran=False, provisioned=False, notified=False,
                  tool_exit_status=None)
    if not params["report_only"]:
        keep_settings(module, params, result)

    before = read_status(module, params["status_command"], endpoint)
    refused = verify and proof_refused(before)
    why = None if params["report_only"] else run_decision(before, params["force"], params["renew_days"], refused)
    would_run = why is not None
    command = [params["tool"], "-install"]
    result.update(would_run=would_run, why=why, command=" ".join(command), before=before, after=before)

    if would_run and module.check_mode:
        result["changed"] = True
        result["msg"] = "would run %s (%s)" % (result["command"], why)
    elif would_run:
        started = time.time()
        rc, out, err = run_tool(module, command, params["settings"])
        after = judge_run(before, read_status(module, params["status_command"], endpoint), rc, started, err)
        last_run = after.get("last_run") or {}
        certificate_before = (before.get("certificate") or {}).get("sha256")
        certificate_after = (after.get("certificate") or {}).get("sha256")
        provisioned = (rc == 0 and last_run.get("outcome") == "success"
                       and certificate_after is not None and certificate_after != certificate_before)
        result.update(ran=True, provisioned=provisioned, tool_exit_status=rc, after=after,
                      tool_output=out[-2000:], changed=result["changed"] or provisioned)
        result["msg"] = "ran %s (%s): exit status %d, verdict %s" % (result["command"], why, rc, after["verdict"])
    else:
        result["msg"] = "verdict %s, nothing to run" % before["verdict"]

    line = report_line(result["after"], before, result["ran"], would_run, why, result["provisioned"],
                       result["tool_exit_status"], params["force"])
    failure = failure_of(line, params["fail_on"], module.check_mode)
    if result["provisioned"] and params["notify_command"] and not module.check_mode:
        rc, out, err = module.run_command(params["notify_command"])
        result["notified"] = True
        line["notified"] = rc == 0
        if rc != 0 and failure is None:
            failure = "the new bundle is in place, but %s exited %d: %s" % (
                " ".join(params["notify_command"]), rc, (err or out).strip()[-300:])
    result["ansible_facts"] = dict(vekcertprov_result=line)
    if module._verbosity < 1:
        del result["before"], result["after"]
    if failure:
        result["msg"] = failure
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
