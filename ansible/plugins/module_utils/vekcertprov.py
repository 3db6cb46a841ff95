# -*- coding: utf-8 -*-
# Copyright: Quibro Inc.
# Apache License 2.0 (see https://www.apache.org/licenses/LICENSE-2.0)
"""What the quibro.vek modules and the report callback share: the decision
whether a server runs the tool, the judgement of a run from its exit status
and its record together, the one report line of a server, and the report
built from those lines (counts, the Markdown table, the compact list of OK
servers)."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import calendar
import json
import re
import time

VERDICTS = ("OK", "WARNING", "CRITICAL", "UNKNOWN")
NOT_REACHED = "NOT REACHED"
INTERRUPTED = "INTERRUPTED"
# Worst first: what needs an administrator comes at the top of the counts.
VERDICT_ORDER = ("CRITICAL", "UNKNOWN", INTERRUPTED, NOT_REACHED, "WARNING", "OK")
FAIL_ON = ("critical", "warning", "never")

# Every variable of the role and of the rollout playbook; anything else named
# vekcertprov_* is a misspelling (checked by the provision action).
ROLE_VARIABLES = frozenset((
    "vekcertprov_deb_files", "vekcertprov_packages", "vekcertprov_package_cache",
    "vekcertprov_interface", "vekcertprov_lan_host", "vekcertprov_lan_user",
    "vekcertprov_lan_password", "vekcertprov_lan_cipher_suite", "vekcertprov_lan_session_timeout_ms",
    "vekcertprov_settings_file", "vekcertprov_password_file", "vekcertprov_force",
    "vekcertprov_fail_on", "vekcertprov_tool", "vekcertprov_status_command",
    "vekcertprov_renew_days", "vekcertprov_notify", "vekcertprov_verify_endpoint",
    "vekcertprov_verify",
))
PLAYBOOK_VARIABLES = frozenset((
    "vekcertprov_hosts", "vekcertprov_serial", "vekcertprov_max_fail_percentage",
    "vekcertprov_report_directory",
))
# What the role registers, the fact it sets, and the task variables of the
# role and the playbook.
INTERNAL_VARIABLES = frozenset((
    "vekcertprov_result", "vekcertprov_provision", "vekcertprov_batch", "vekcertprov_settings",
    "vekcertprov_failed",
))
# Role variables that must be lists (of strings), never a string that a loop
# would take apart.
LIST_VARIABLES = ("vekcertprov_deb_files", "vekcertprov_packages", "vekcertprov_notify")

# The tool's closing line, as it writes it to standard error with
# VEKCERTPROV_DEBUG set: "vekcertprov: run failed at STAGE: REASON; LEFT; class CLASS".
_CLOSING_FAILED = re.compile(r"^vekcertprov: run failed at ([^:]+): (.*); ([^;]*); class ([a-z-]+)$")


def unknown_variables(names):
    """The vekcertprov_* names that neither the role nor the playbook knows."""
    known = ROLE_VARIABLES | PLAYBOOK_VARIABLES | INTERNAL_VARIABLES
    return sorted(name for name in names if name.startswith("vekcertprov_") and name not in known)


def rfc3339_seconds(text):
    """Seconds since the epoch of an RFC 3339 UTC time as the tool writes it, or None."""
    try:
        return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))
    except (TypeError, ValueError):
        return None


def proof_word(status):
    """The "proven" column: yes (the controller accepted the bundle now at the
    path), refused (it ended the connection with a TLS alert), unknown (no
    answer either way), stale (a proof of another bundle), or None when the
    server was never verified."""
    proof = status.get("proof") if isinstance(status, dict) else None
    if not isinstance(proof, dict):
        return None
    if proof.get("current") is False:
        return "stale"
    if proof.get("accepted"):
        return "yes"
    outcome = proof.get("outcome")
    if outcome is not None:
        return "refused" if outcome == "refused" else "unknown"
    return "refused" if proof.get("alert") or "alert" in (proof.get("reason") or "").lower() else "unknown"


def proof_refused(status):
    """True when the controller refused the bundle now at the path: a reason
    to provision. An endpoint that did not answer is none."""
    return proof_word(status) == "refused"


def run_decision(status, force, renew_days, verify_refused):
    """Whether the tool runs, and why (None when it does not)."""
    if force:
        return "forced"
    if verify_refused:
        return "the controller refused the bundle"
    if status["verdict"] != "OK":
        return "verdict %s" % status["verdict"]
    certificate = status.get("certificate") or {}
    days_left = certificate.get("days_left")
    if renew_days and isinstance(days_left, int) and days_left < renew_days:
        return "the certificate expires in %d days (renewal at %d)" % (days_left, renew_days)
    return None


def closing_line(text):
    """Stage, reason, bundle left and class of a failed run from the tool's
    debug lines on standard error, or None."""
    for line in reversed((text or "").splitlines()):
        match = _CLOSING_FAILED.match(line.strip())
        if match:
            stage, reason, left, words = match.groups()
            return {"failed_stage": stage, "reason": reason, "bundle": left, "class": words}
    return None


def record_of_run(before, after, started):
    """True when the record after the run is the record of that run: newer
    than the run's start and not the record that was there before it."""
    last_run = (after or {}).get("last_run")
    if not isinstance(last_run, dict):
        return False
    if last_run == (before or {}).get("last_run"):
        return False
    record_started = rfc3339_seconds(last_run.get("started"))
    return record_started is not None and record_started >= int(started)


def judge_run(before, after, exit_status, started, errors):
    """The status to report for a run that just ended: `after` when its record
    is of this run; otherwise a CRITICAL one that says what the exit status
    and the tool's own closing line say, with no record facts taken over from
    an earlier run."""
    if record_of_run(before, after, started):
        return after
    closing = closing_line(errors) or {}
    if exit_status == 0:
        words = "vekcertprov -install exited 0 but left no record of this run"
    else:
        words = "vekcertprov -install exited %s and wrote no record of this run" % exit_status
    reason = closing.get("reason")
    judged = dict(after or {})
    judged.update(verdict="CRITICAL", exit_status=2, summary=words, problems=[words] + ([reason] if reason else []))
    judged["last_run"] = {
        "mode": "install", "started": None, "finished": None,
        "outcome": "failed", "exit_status": exit_status,
        "failed_stage": closing.get("failed_stage"), "class": closing.get("class") or "no-record",
        "reason": reason or words, "bundle": closing.get("bundle"),
        "controller_may_hold": None, "stale_record": True,
    }
    return judged


def controller_may_hold(status):
    last_run = status.get("last_run") or {}
    return last_run.get("controller_may_hold") if isinstance(last_run, dict) else None


def escalate(status):
    """A run that may have left the controller without a valid certificate is
    CRITICAL whatever an older status program says, unless a current proof
    was accepted."""
    hold = controller_may_hold(status)
    if hold not in ("new", "probe") or status["verdict"] == "CRITICAL" or proof_word(status) == "yes":
        return status
    words = ("the controller may hold the new certificate; run -install again" if hold == "new" else
             "the controller may hold no valid certificate (it took the probe); run -install again")
    raised = dict(status)
    raised.update(verdict="CRITICAL", exit_status=2, summary=words,
                  problems=[words] + list(status.get("problems") or []))
    return raised


def report_line(status, before, ran, would_run, why, provisioned, tool_exit_status, forced=False):
    """The one report line of a server: the fact vekcertprov_result, the row of
    the report."""
    last_run = status.get("last_run") or {}
    certificate = status.get("certificate") or {}
    problems = status.get("problems") or []
    reason = last_run.get("reason") if ran or status["verdict"] != "OK" else None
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
        "exit_status": tool_exit_status,
        "controller_may_hold": last_run.get("controller_may_hold"),
        "last_run_finished": last_run.get("finished"),
        "fingerprint": certificate.get("sha256"),
        "expiry": certificate.get("not_after"),
        "proven": proof_word(status),
        "verdict_before": before["verdict"],
        "ran": ran,
        "would_run": would_run,
        "why": why,
        "forced": forced,
        "provisioned": provisioned,
    }


def failure_of(line, fail_on, check_mode):
    """Why the server fails, or None. A forced run that did not provision
    fails the server (the rotation did not happen there), as does a verdict
    after the run at or beyond fail_on. In check mode a server that would run
    keeps its verdict from before that run and is not failed for it."""
    if fail_on == "never":
        return None
    if check_mode and line.get("would_run"):
        return None
    verdict = line["verdict"]
    words = " ".join(part for part in (
        ("at " + line["failed_stage"]) if line.get("failed_stage") else "",
        ("(" + line["class"] + ")") if line.get("class") else "",
        line.get("reason") or line.get("summary") or "") if part)
    if verdict in ("CRITICAL", "UNKNOWN") or (fail_on == "warning" and verdict == "WARNING"):
        return "vekcertprov %s: %s" % (verdict, words)
    if line.get("forced") and line.get("ran") and line.get("outcome") == "failed":
        return "vekcertprov rotation failed, %s: %s" % (verdict, words)
    return None


# --- the report ----------------------------------------------------------------

def natural_key(name):
    """host2 before host10."""
    return [(0, int(part), "") if part.isdigit() else (1, 0, part) for part in re.split(r"(\d+)", name) if part]


def compact_names(names):
    """Natural runs of names written short: web1, web2, web3, db7 -> db7, web[1:3].
    Numbers keep their width (srv[001:120])."""
    runs = []
    for name in sorted(names, key=natural_key):
        match = re.match(r"^(.*?)(\d+)(\D*)$", name)
        if not match:
            runs.append({"name": name})
            continue
        prefix, digits, suffix = match.groups()
        shape = (prefix, len(digits), suffix)
        number = int(digits)
        if runs and runs[-1].get("shape") == shape and runs[-1]["last"] + 1 == number:
            runs[-1]["last"] = number
        else:
            runs.append({"name": name, "shape": shape, "first": number, "last": number})
    words = []
    for run in runs:
        if "shape" not in run or run["first"] == run["last"]:
            words.append(run["name"])
        else:
            prefix, width, suffix = run["shape"]
            words.append("%s[%0*d:%0*d]%s" % (prefix, width, run["first"], width, run["last"], suffix))
    return words


def missing_line(server, verdict, reason, class_word):
    """The line of a server without a result of the provisioning step."""
    return {"server": server, "verdict": verdict, "summary": reason, "problems": [], "outcome": None,
            "failed_stage": None, "class": class_word, "reason": reason, "bundle": None,
            "exit_status": None, "controller_may_hold": None, "last_run_finished": None,
            "fingerprint": None, "expiry": None, "proven": None, "verdict_before": None,
            "ran": False, "would_run": False, "why": None, "forced": False, "provisioned": False}


def failure_class(line):
    """The class of a server in the class table: the tool's class for a failed
    run, else a word for why the server has no good result."""
    if line["verdict"] == "OK":
        return None
    if line.get("class"):
        return line["class"]
    if line["verdict"] in (NOT_REACHED, INTERRUPTED) or line.get("outcome") == "failed":
        return "unclassified"
    if line["verdict"] == "WARNING":
        return None
    return "unclassified"


def counts_of(lines):
    verdicts = dict((verdict, 0) for verdict in VERDICT_ORDER)
    classes = {}
    for line in lines:
        verdicts[line["verdict"]] = verdicts.get(line["verdict"], 0) + 1
        name = failure_class(line)
        if name:
            classes[name] = classes.get(name, 0) + 1
    return {"verdict": verdicts, "class": dict(sorted(classes.items()))}


COLUMNS = (("server", "Server"), ("verdict", "Verdict"), ("outcome", "Outcome"),
           ("failed_stage", "Stage"), ("class", "Class"), ("exit_status", "Exit"),
           ("bundle", "Bundle left"), ("proven", "Proven"), ("reason", "Reason"),
           ("fingerprint", "Fingerprint (SHA-256)"), ("expiry", "Expiry"))


def cell(value):
    if value is None or value == "":
        return "-"
    if value is True:
        return "yes"
    if value is False:
        return "no"
    return " ".join(str(value).split()).replace("\\", "\\\\").replace("|", "\\|")


def summary_lines(lines, counts, final=True):
    summary = ["%d servers" % len(lines)]
    summary.append("verdicts: " + ", ".join("%s %d" % item for item in counts["verdict"].items()))
    summary.append("not OK by class: " + (", ".join("%s %d" % item for item in counts["class"].items()) or "none"))
    ran = sum(1 for line in lines if line.get("ran"))
    would_run = sum(1 for line in lines if line.get("would_run") and not line.get("ran"))
    summary.append("vekcertprov -install ran on %d servers" % ran
                   + ("; would run on %d (check mode)" % would_run if would_run else ""))
    if not final:
        summary.append("the rollout was interrupted: this report is what was known then")
    return summary


def markdown(lines, counts, generated, state):
    out = ["# vekcertprov rollout report", "",
           "Generated %s, %d servers; the rollout %s." % (generated, len(lines), state), ""]
    out.append("| Verdict | Servers |")
    out.append("| --- | ---: |")
    out.extend("| %s | %d |" % (verdict, number) for verdict, number in counts["verdict"].items())
    out.append("")
    if counts["class"]:
        out.append("| Class (servers not OK) | Servers |")
        out.append("| --- | ---: |")
        out.extend("| %s | %d |" % (name, number) for name, number in counts["class"].items())
        out.append("")
    others = [line for line in lines if line["verdict"] != "OK"]
    if others:
        out.append("| " + " | ".join(title for _, title in COLUMNS) + " |")
        out.append("|" + " --- |" * len(COLUMNS))
        for line in others:
            out.append("| " + " | ".join(cell(line.get(key)) for key, _ in COLUMNS) + " |")
        out.append("")
    fine = [line["server"] for line in lines if line["verdict"] == "OK"]
    if fine:
        provisioned = [line["server"] for line in lines if line["verdict"] == "OK" and line.get("provisioned")]
        proven = sum(1 for line in lines if line["verdict"] == "OK" and line.get("proven") == "yes")
        out.append("OK: %d servers (%d provisioned in this rollout, %d proven at the controller; "
                   "details in the JSON report):" % (len(fine), len(provisioned), proven))
        out.append("")
        out.append(", ".join(compact_names(fine)))
        out.append("")
    return "\n".join(out)


def build_report(lines, state="finished"):
    """The JSON text, the Markdown text and the summary of the report; lines
    in natural host order."""
    lines = sorted(lines, key=lambda line: natural_key(line["server"]))
    counts = counts_of(lines)
    generated = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    report = {"format": 2, "generated": generated, "state": state, "total": len(lines),
              "counts": counts, "servers": lines}
    return (json.dumps(report, indent=1, sort_keys=True) + "\n", markdown(lines, counts, generated, state),
            summary_lines(lines, counts, state == "finished"), counts)
