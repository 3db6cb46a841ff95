"""The decisions the modules and the report share: whether a server runs the
tool, how a run is judged from its exit status and record together, when a
server fails, and how the report groups and counts servers."""

import pytest

from ansible_collections.quibro.vek.plugins.module_utils import vekcertprov as vek

RECORD_OLD = {"mode": "install", "started": "2026-01-01T10:00:00Z", "finished": "2026-01-01T10:00:05Z",
              "outcome": "success", "exit_status": 0, "failed_stage": None, "class": None, "reason": None,
              "bundle": "new"}
RUN_STARTED = vek.rfc3339_seconds("2026-06-01T12:00:00Z")
RECORD_NEW_FAILED = dict(RECORD_OLD, started="2026-06-01T12:00:00Z", finished="2026-06-01T12:00:09Z",
                         outcome="failed", exit_status=255, failed_stage="upload", reason="0xD4",
                         **{"class": "controller-refused", "bundle": "previous restored"})


def status(verdict="OK", last_run=None, days_left=3000, proof=None):
    return {"verdict": verdict, "summary": verdict.lower(), "problems": [], "last_run": last_run,
            "certificate": {"sha256": "ab", "not_after": "2036-01-01T00:00:00Z", "days_left": days_left},
            "proof": proof}


@pytest.mark.parametrize("state, force, renew_days, refused, expected", [
    (status(), False, 0, False, None),
    (status(), True, 0, False, "forced"),
    (status("WARNING"), False, 0, False, "verdict WARNING"),
    (status(days_left=20), False, 30, False, "the certificate expires in 20 days (renewal at 30)"),
    (status(days_left=30), False, 30, False, None),
    (status(days_left=20), False, 0, False, None),
    (status(), False, 0, True, "the controller refused the bundle"),
])
def test_run_decision(state, force, renew_days, refused, expected):
    assert vek.run_decision(state, force, renew_days, refused) == expected


CLOSING = ("vekcertprov: stage lock took 1 ms\n"
           "vekcertprov: run failed at lock: cannot create /etc/cim/x.lock: Read-only file system; "
           "bundle untouched; class fix-host\n")


@pytest.mark.parametrize("before, after, exit_status, errors, verdict, stage, failure_class, stale", [
    # The record is of this run: taken as it is.
    (status(last_run=RECORD_OLD), status("CRITICAL", RECORD_NEW_FAILED), 255, "", "CRITICAL", "upload",
     "controller-refused", False),
    # Exit 255 and the record is the earlier success: a failure, with the closing line.
    (status(last_run=RECORD_OLD), status("OK", RECORD_OLD), 255, CLOSING, "CRITICAL", "lock", "fix-host", True),
    # Exit 255, no record at all, no closing line: still a failure.
    (status("UNKNOWN"), status("UNKNOWN"), 255, "", "CRITICAL", None, "no-record", True),
    # Exit 0 and the record predates the run: never reported as this run.
    (status(last_run=RECORD_OLD), status("OK", dict(RECORD_OLD, finished="2026-01-01T10:00:06Z")), 0, "",
     "CRITICAL", None, "no-record", True),
])
def test_judge_run(before, after, exit_status, errors, verdict, stage, failure_class, stale):
    judged = vek.judge_run(before, after, exit_status, RUN_STARTED, errors)
    assert judged["verdict"] == verdict
    assert judged["last_run"]["failed_stage"] == stage
    assert judged["last_run"]["class"] == failure_class
    assert bool(judged["last_run"].get("stale_record")) == stale
    if stale:
        assert judged["last_run"]["exit_status"] == exit_status
        assert judged["last_run"]["outcome"] == "failed"
    if errors:
        assert "Read-only file system" in judged["last_run"]["reason"]


@pytest.mark.parametrize("hold, verdict, proof, expected", [
    (None, "WARNING", None, "WARNING"),
    ("probe", "WARNING", None, "CRITICAL"),
    ("new", "WARNING", None, "CRITICAL"),
    ("new", "WARNING", {"accepted": True, "current": True}, "WARNING"),
    ("probe", "CRITICAL", None, "CRITICAL"),
])
def test_escalate_where_the_controller_may_hold_another_certificate(hold, verdict, proof, expected):
    last_run = dict(RECORD_NEW_FAILED, controller_may_hold=hold)
    assert vek.escalate(status(verdict, last_run, proof=proof))["verdict"] == expected


def line(verdict="OK", outcome="success", forced=False, ran=True, would_run=True):
    return {"verdict": verdict, "outcome": outcome, "forced": forced, "ran": ran, "would_run": would_run,
            "failed_stage": "upload" if outcome == "failed" else None,
            "class": "controller-refused" if outcome == "failed" else None, "reason": "why", "summary": "s"}


@pytest.mark.parametrize("report_line, fail_on, check_mode, fails", [
    (line(), "critical", False, False),
    (line("CRITICAL", "failed"), "critical", False, True),
    (line("CRITICAL", "failed"), "never", False, False),
    (line("UNKNOWN", None), "critical", False, True),
    (line("WARNING", "unsupported"), "critical", False, False),
    (line("WARNING", "unsupported"), "warning", False, True),
    # A rotation that failed fails the server even where the previous bundle was put back.
    (line("WARNING", "failed", forced=True), "critical", False, True),
    (line("WARNING", "failed", forced=False), "critical", False, False),
    # In check mode the verdict before a run that would happen is no verdict on the rollout.
    (line("CRITICAL", "failed", ran=False), "critical", True, False),
    (line("CRITICAL", "failed", ran=False, would_run=False), "critical", True, True),
])
def test_failure_of(report_line, fail_on, check_mode, fails):
    assert (vek.failure_of(report_line, fail_on, check_mode) is not None) == fails


@pytest.mark.parametrize("names, expected", [
    (["web1", "web2", "web3", "db7"], ["db7", "web[1:3]"]),
    (["srv010", "srv009", "srv011", "srv100"], ["srv[009:011]", "srv100"]),
    (["a", "host2", "host10"], ["a", "host2", "host10"]),
    (["r1-b1", "r1-b2", "r2-b1"], ["r1-b[1:2]", "r2-b1"]),
    (["n1.example", "n2.example"], ["n[1:2].example"]),
])
def test_compact_names(names, expected):
    assert vek.compact_names(names) == expected


def test_report_is_in_natural_order_counts_every_failure_and_summarises_ok():
    lines = [dict(vek.missing_line("host10", "OK", None, None), verdict="OK"),
             dict(vek.missing_line("host2", "OK", None, None), verdict="OK"),
             dict(vek.missing_line("host3", "CRITICAL", "failed", None), outcome="failed",
                  **{"class": "retry-later"}),
             vek.missing_line("host4", "UNKNOWN", "install failed", "task-failed"),
             vek.missing_line("host5", vek.NOT_REACHED, "unreachable", "unreachable"),
             vek.missing_line("host6", vek.INTERRUPTED, "interrupted", "interrupted")]
    json_text, markdown, summary, counts = vek.build_report(lines, "interrupted")
    assert json_text.index('"host2"') < json_text.index('"host10"')
    assert counts["class"] == {"interrupted": 1, "retry-later": 1, "task-failed": 1, "unreachable": 1}
    rows = [row.split("|")[1].strip() for row in markdown.splitlines() if row.startswith("| host")]
    assert rows == ["host3", "host4", "host5", "host6"]
    assert "host2, host10" in markdown
    assert any("interrupted" in words for words in summary)


@pytest.mark.parametrize("proof, word", [
    (None, None),
    ({"accepted": True, "current": True, "outcome": "accepted"}, "yes"),
    ({"accepted": False, "current": True, "outcome": "refused", "alert": "unknown CA"}, "refused"),
    ({"accepted": False, "current": True, "outcome": "not verified", "reason": "connection refused"}, "unknown"),
    ({"accepted": True, "current": False, "outcome": "accepted"}, "stale"),
    # Without the outcome word: a TLS alert in the reason is a refusal.
    ({"accepted": False, "current": True, "reason": "the controller sent the TLS alert \"unknown CA\""}, "refused"),
])
def test_proof_word(proof, word):
    assert vek.proof_word(status(proof=proof)) == word
    assert vek.proof_refused(status(proof=proof)) == (word == "refused")


def test_unknown_variables():
    assert vek.unknown_variables(["vekcertprov_force", "vekcertprov_forse", "other", "vekcertprov_hosts"]) == [
        "vekcertprov_forse"]


def test_every_role_variable_is_known_and_documented():
    import os
    import yaml
    from conftest import COLLECTION
    with open(os.path.join(COLLECTION, "roles", "vekcertprov", "meta", "argument_specs.yml")) as specs:
        options = yaml.safe_load(specs)["argument_specs"]["main"]["options"]
    with open(os.path.join(COLLECTION, "roles", "vekcertprov", "defaults", "main.yml")) as defaults:
        default_names = set(yaml.safe_load(defaults))
    assert set(options) == vek.ROLE_VARIABLES == default_names
    assert all(options[name]["type"] == "list" and options[name]["elements"] == "str"
               for name in vek.LIST_VARIABLES if name != "vekcertprov_deb_files")


@pytest.mark.parametrize("run_tags, skip_tags, expected", [
    (["all"], [], (True, True)),
    (["vekcertprov_install"], [], (True, False)),
    (["vekcertprov_provision"], [], (False, True)),
    (["all"], ["vekcertprov_install"], (False, True)),
    (["always"], [], (True, True)),
])
def test_the_tags_choose_the_steps(run_tags, skip_tags, expected):
    from ansible_collections.quibro.vek.plugins.action.vekcertprov_provision import steps_selected
    assert steps_selected({"ansible_run_tags": run_tags, "ansible_skip_tags": skip_tags}) == expected


def test_the_action_reads_the_role_argument_specs():
    from ansible_collections.quibro.vek.plugins.action.vekcertprov_provision import role_options
    options = role_options()
    assert set(options) == vek.ROLE_VARIABLES
    assert all("description" not in option for option in options.values())
