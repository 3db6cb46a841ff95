"""The provision module's run decision, its judgement of a run, check mode,
renewal, the notify command and the settings diff, with the status program
and the tool replaced by canned answers (run_command and subprocess.run)."""

import json
import os
import subprocess

import pytest

from ansible.module_utils import basic
from ansible.module_utils.common.text.converters import to_bytes
from ansible_collections.quibro.vek.plugins.modules import vekcertprov_provision as provision

SUCCESS = {"mode": "install", "started": "2099-01-01T00:00:00Z", "finished": "2099-01-01T00:00:09Z",
           "outcome": "success", "exit_status": 0, "failed_stage": None, "class": None, "reason": None,
           "bundle": "new"}
OLD_SUCCESS = dict(SUCCESS, started="2020-01-01T00:00:00Z", finished="2020-01-01T00:00:09Z")
REFUSED = dict(SUCCESS, outcome="failed", exit_status=255, failed_stage="upload", reason="0xD4 refused",
               bundle="removed", **{"class": "controller-refused"})


def status(verdict, last_run=None, sha="aa", days_left=3000):
    return {"verdict": verdict, "summary": verdict, "problems": [], "last_run": last_run,
            "certificate": {"sha256": sha, "not_after": "2036-01-01T00:00:00Z", "days_left": days_left}
            if sha else None}


class Exit(Exception):
    pass


class Failed(Exception):
    pass


def set_module_args(args):
    basic._ANSIBLE_ARGS = to_bytes(json.dumps({"ANSIBLE_MODULE_ARGS": args}))


@pytest.fixture
def server(monkeypatch, tmp_path):
    """Canned status answers (before, after), the tool's exit status and
    debug lines, and what was run."""
    state = {"statuses": [], "tool": (0, ""), "ran": [], "commands": []}
    status_program = tmp_path / "vekcertprov-status"
    status_program.write_text("")

    def run_command(self, argv, **kwargs):
        state["commands"].append(list(argv))
        if argv[0] == str(status_program):
            answer = state["statuses"].pop(0) if len(state["statuses"]) > 1 else state["statuses"][0]
            return answer["exit_status"] if "exit_status" in answer else 0, json.dumps(answer), ""
        return 0, "", ""

    def run_tool(argv, env=None, **kwargs):
        state["ran"].append((list(argv), env))
        rc, errors = state["tool"]
        return subprocess.CompletedProcess(argv, rc, b"bundle written\n", errors.encode())

    def exit_json(self, **result):
        raise Exit(result)

    def fail_json(self, **result):
        raise Failed(result)

    monkeypatch.setattr(basic.AnsibleModule, "run_command", run_command)
    monkeypatch.setattr(basic.AnsibleModule, "exit_json", exit_json)
    monkeypatch.setattr(basic.AnsibleModule, "fail_json", fail_json)
    monkeypatch.setattr(provision.subprocess, "run", run_tool)
    state["args"] = {"status_command": str(status_program), "tool": "/usr/sbin/vekcertprov"}
    state["tmp"] = tmp_path
    return state


def run_module(server, **args):
    set_module_args(dict(server["args"], **args))
    with pytest.raises((Exit, Failed)) as ended:
        provision.main()
    return ended.type is Failed, ended.value.args[0]


CASES = [
    # name, statuses (before, after), tool (exit, stderr), args, ran, failed, verdict, provisioned
    ("ok, nothing to run", [status("OK", OLD_SUCCESS)], (0, ""), {}, False, False, "OK", False),
    ("critical, run succeeds", [status("CRITICAL", None, None), status("OK", SUCCESS, "bb")], (0, ""), {},
     True, False, "OK", True),
    ("run refused", [status("CRITICAL", None, None), status("CRITICAL", REFUSED, None)], (255, ""), {},
     True, True, "CRITICAL", False),
    ("exit 255 with the earlier record", [status("WARNING", OLD_SUCCESS), status("OK", OLD_SUCCESS)],
     (255, "vekcertprov: run failed at lock: cannot lock: Read-only file system; bundle untouched; class fix-host\n"),
     {}, True, True, "CRITICAL", False),
    ("forced rotation", [status("OK", OLD_SUCCESS), status("OK", SUCCESS, "bb")], (0, ""), {"force": True},
     True, False, "OK", True),
    ("forced rotation restored the previous bundle",
     [status("OK", OLD_SUCCESS), status("WARNING", dict(REFUSED, bundle="previous restored"))], (255, ""),
     {"force": True}, True, True, "WARNING", False),
    ("renewal", [status("OK", OLD_SUCCESS, days_left=10), status("OK", SUCCESS, "bb")], (0, ""),
     {"renew_days": 30}, True, False, "OK", True),
    ("no renewal yet", [status("OK", OLD_SUCCESS, days_left=40)], (0, ""), {"renew_days": 30},
     False, False, "OK", False),
    ("check mode runs nothing", [status("CRITICAL", None, None)], (0, ""), {"_ansible_check_mode": True},
     False, False, "CRITICAL", False),
    ("warning passes", [status("CRITICAL", None, None), status("WARNING", dict(SUCCESS, outcome="unsupported"))],
     (0, ""), {}, True, False, "WARNING", False),
    ("warning fails with fail_on warning",
     [status("CRITICAL", None, None), status("WARNING", dict(SUCCESS, outcome="unsupported"))],
     (0, ""), {"fail_on": "warning"}, True, True, "WARNING", False),
]


@pytest.mark.parametrize("name, statuses, tool, args, ran, failed, verdict, provisioned", CASES,
                         ids=[case[0] for case in CASES])
def test_run_decision_and_judgement(server, name, statuses, tool, args, ran, failed, verdict, provisioned):
    server["statuses"] = statuses
    server["tool"] = tool
    got_failed, result = run_module(server, **args)
    assert bool(server["ran"]) == ran
    assert got_failed == failed, result.get("msg")
    line = result["ansible_facts"]["vekcertprov_result"]
    assert line["verdict"] == verdict
    assert line["provisioned"] == provisioned
    assert line["exit_status"] == (tool[0] if ran else None)
    if ran:
        # The tool gets the debug copy of its log lines on standard error.
        assert server["ran"][0][1]["VEKCERTPROV_DEBUG"] == "1"
    if name == "exit 255 with the earlier record":
        assert (line["failed_stage"], line["class"]) == ("lock", "fix-host")
        assert "Read-only file system" in line["reason"]


def test_notify_runs_only_after_a_new_bundle(server):
    server["statuses"] = [status("CRITICAL", None, None), status("OK", SUCCESS, "bb")]
    _, result = run_module(server, notify_command=["systemctl", "restart", "agent"])
    assert result["notified"] and ["systemctl", "restart", "agent"] in server["commands"]

    server["commands"].clear()
    server["statuses"] = [status("OK", OLD_SUCCESS)]
    _, result = run_module(server, notify_command=["systemctl", "restart", "agent"])
    assert not result["notified"] and ["systemctl", "restart", "agent"] not in server["commands"]


def test_settings_are_written_with_a_diff_and_the_password_never_shown(server):
    server["statuses"] = [status("OK", OLD_SUCCESS)]
    settings_file = server["tmp"] / "etc" / "krvekkcs.conf"
    password_file = server["tmp"] / "etc" / "password"
    args = {"settings_file": str(settings_file), "password_file": str(password_file),
            "settings": {"KRVEKKCS_INTERFACE": "lan", "KRVEKKCS_LAN_HOST": "10.0.0.1"},
            "lan_password": "s3cret-pw"}
    _, result = run_module(server, **args)
    assert result["changed"] and result["settings_changed"]
    assert "+KRVEKKCS_LAN_HOST=10.0.0.1" not in result["diff"]["before"]
    assert "KRVEKKCS_LAN_HOST=10.0.0.1" in result["diff"]["after"]
    assert "s3cret-pw" not in json.dumps(result)
    assert os.stat(str(password_file)).st_mode & 0o777 == 0o600
    assert password_file.read_text() == "s3cret-pw\n"

    _, result = run_module(server, **args)
    assert not result["changed"] and "diff" not in result

    # In check mode nothing is written, and the change is still said.
    _, result = run_module(server, _ansible_check_mode=True,
                           **dict(args, settings={"KRVEKKCS_INTERFACE": "inband"}))
    assert result["changed"] and "KRVEKKCS_LAN_HOST" in settings_file.read_text()


def test_a_status_program_without_the_proof_is_read_without_it(server):
    server["statuses"] = [{"not": "json"}]

    def run_command(self, argv, **kwargs):
        server["commands"].append(list(argv))
        if "--verify" in argv:
            return 3, "", "usage: vekcertprov-status [--json]"
        return 0, json.dumps(status("OK", OLD_SUCCESS)), ""

    basic.AnsibleModule.run_command = run_command
    _, result = run_module(server, verify_endpoint="bmc:443")
    assert result["ansible_facts"]["vekcertprov_result"]["verdict"] == "OK"
    assert result["ansible_facts"]["vekcertprov_result"]["proven"] is None


def test_the_proof_refused_provisions(server):
    refused = dict(status("OK", OLD_SUCCESS),
                   proof={"accepted": False, "current": True, "outcome": "refused", "alert": "unknown CA"})
    proven = dict(status("OK", SUCCESS, "bb"), proof={"accepted": True, "current": True, "outcome": "accepted"})
    server["statuses"] = [refused, proven]
    _, result = run_module(server, verify_endpoint="bmc:443")
    line = result["ansible_facts"]["vekcertprov_result"]
    assert line["ran"] and line["why"] == "the controller refused the bundle" and line["proven"] == "yes"
    assert all("--verify" in argv for argv in server["commands"] if argv[0].endswith("vekcertprov-status"))
