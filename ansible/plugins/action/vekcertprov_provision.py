# -*- coding: utf-8 -*-
# Copyright: Quibro Inc.
# Apache License 2.0 (see https://www.apache.org/licenses/LICENSE-2.0)
"""The provisioning step of the role as one task per server, run in the
task's worker on the control node:

- checks the server's vekcertprov_* variables against the role's
  argument_specs.yml, strictly (a string is no list), and fails on names the role
  does not know;
- installs the packages where they are missing (the .deb files copied and
  installed with one apt-get, or the package names through the apt module),
  unless the tags select provisioning only;
- then runs the vekcertprov_provision module, unless the tags select
  installing only.

One task instead of one per step keeps the work of ansible-playbook's main
process per server small."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import shlex
import subprocess

import yaml

from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
from ansible.module_utils.six import string_types
from ansible.plugins.action import ActionBase
from ansible_collections.quibro.vek.plugins.module_utils.vekcertprov import LIST_VARIABLES, unknown_variables

ARGUMENT_SPECS = os.path.join(os.path.dirname(__file__), "..", "..", "roles", "vekcertprov", "meta",
                              "argument_specs.yml")
INSTALL_ARGUMENTS = ("deb_files", "packages", "package_cache")
INSTALL_TAG, PROVISION_TAG = "vekcertprov_install", "vekcertprov_provision"


def role_options():
    with open(ARGUMENT_SPECS) as argument_specs:
        options = yaml.safe_load(argument_specs)["argument_specs"]["main"]["options"]
    return dict((name, dict((key, value) for key, value in option.items() if key != "description"))
                for name, option in options.items())


def steps_selected(task_vars):
    """Which of installing and provisioning the tags ask for."""
    run_tags = set(task_vars.get("ansible_run_tags") or ["all"])
    skip_tags = set(task_vars.get("ansible_skip_tags") or [])

    def selected(tag):
        chosen = "all" in run_tags or tag in run_tags or "tagged" in run_tags
        return chosen and tag not in skip_tags

    install, provision = selected(INSTALL_TAG), selected(PROVISION_TAG)
    if not install and not provision:
        # The task ran for a tag of its own neither names (always, say).
        return True, True
    return install, provision


class ActionModule(ActionBase):

    def _check_variables(self, task_vars):
        problems = []
        unknown = unknown_variables(task_vars.keys())
        if unknown:
            problems.append("unknown variable%s %s (misspelt?)" % ("s" if len(unknown) > 1 else "", ", ".join(unknown)))
        options = role_options()
        values = {}
        for name in options:
            if name in task_vars:
                values[name] = self._templar.template(task_vars[name])
        for name in LIST_VARIABLES:
            value = values.get(name, [])
            if not isinstance(value, list) or not all(isinstance(item, string_types) for item in value):
                problems.append("%s must be a list of strings, not %r" % (name, value))
        if not problems:
            checked = ArgumentSpecValidator(options).validate(values)
            problems.extend(checked.error_messages)
        return problems

    def _remote(self, argv, environment=None):
        command = " ".join(shlex.quote(word) for word in argv)
        if environment:
            command = " ".join("%s=%s" % (name, shlex.quote(value)) for name, value in environment.items()) \
                + " " + command
        return self._low_level_execute_command(command, sudoable=True)

    def _install_deb_files(self, files, cache, check_mode):
        wanted = []
        for path in files:
            try:
                fields = subprocess.run(["dpkg-deb", "--showformat=${Package} ${Version}", "--show", path],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True,
                                        universal_newlines=True).stdout.split()
            except (OSError, subprocess.CalledProcessError) as error:
                return {"failed": True, "msg": "cannot read the package %s: %s" % (path, error)}
            wanted.append((path, fields[0], fields[1]))
        query = self._remote(["dpkg-query", "--showformat=${Package} ${Version} ${db:Status-Abbrev}\n", "--show"]
                             + [name for _, name, _ in wanted])
        if query["rc"] not in (0, 1):
            return {"failed": True, "msg": "dpkg-query failed: %s" % query["stderr"].strip()[-500:]}
        installed = set(line.strip() for line in query["stdout"].splitlines())
        missing = [(path, name, version) for path, name, version in wanted
                   if "%s %s ii" % (name, version) not in installed]
        result = {"changed": bool(missing), "installed": ["%s %s" % (name, version) for _, name, version in missing]}
        if not missing or check_mode:
            return result
        made = self._remote(["mkdir", "-p", "-m", "0755", cache])
        if made["rc"] != 0:
            return {"failed": True, "msg": "cannot make %s: %s" % (cache, made["stderr"].strip()[-500:])}
        copies = []
        for path, _, _ in missing:
            copy = cache.rstrip("/") + "/" + os.path.basename(path)
            self._transfer_file(path, copy)
            copies.append(copy)
        installing = self._remote(["apt-get", "install", "--yes", "--no-install-recommends"] + copies,
                                  {"DEBIAN_FRONTEND": "noninteractive"})
        if installing["rc"] != 0:
            errors = [line for line in (installing["stderr"] or installing["stdout"]).splitlines() if line.strip()]
            return {"failed": True, "msg": "apt-get install failed (exit status %d)%s" % (
                installing["rc"], (": " + errors[-1]) if errors else "")}
        return result

    def _install(self, arguments, task_vars):
        files = arguments.get("deb_files") or []
        if files:
            return self._install_deb_files(files, arguments.get("package_cache") or "/var/cache/vekcertprov",
                                           self._play_context.check_mode)
        packages = arguments.get("packages") or []
        if not packages:
            return {"changed": False}
        return self._execute_module(module_name="ansible.builtin.apt",
                                    module_args={"name": packages, "state": "present"}, task_vars=task_vars)

    def run(self, tmp=None, task_vars=None):
        task_vars = task_vars or {}
        result = super(ActionModule, self).run(tmp, task_vars)
        problems = self._check_variables(task_vars) if any(
            name.startswith("vekcertprov_") for name in task_vars) else []
        if problems:
            result.update(failed=True, msg="quibro.vek.vekcertprov: " + "; ".join(problems))
            return result
        arguments = dict(self._task.args)
        install_arguments = dict((name, arguments.pop(name)) for name in INSTALL_ARGUMENTS if name in arguments)
        install, provision = steps_selected(task_vars)
        if install and install_arguments:
            installed = self._install(install_arguments, task_vars)
            if installed.get("failed"):
                result.update(failed=True, msg="installing the packages: %s" % installed.get("msg", "failed"))
                return result
            result["installed"] = installed.get("installed", [])
            result["changed"] = bool(installed.get("changed"))
        if not provision:
            return result
        provisioned = self._execute_module(module_name="quibro.vek.vekcertprov_provision",
                                           module_args=arguments, task_vars=task_vars)
        provisioned["changed"] = bool(provisioned.get("changed")) or result.get("changed", False)
        result.update(provisioned)
        return result
