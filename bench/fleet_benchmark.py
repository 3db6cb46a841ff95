#!/usr/bin/env python3
"""Fleet benchmark driver (bench/fleet-benchmark.sh): wall times of the
collection's rollout and of a minimal hand-written playbook, side by side,
on N fresh overlay servers each with its own simulated controller, forks 50.
Uses the fleet test's set-up (tests/fleet/fleet_test.py) for servers and
controllers, so both measure the same fleet. Prints one line per figure and
the target ratios."""

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fleet"))
import fleet_test  # noqa: E402


def timed_playbook(fleet, playbook, *extra):
    environment = dict(os.environ, HOME=os.path.join(fleet.scratch, "home"),
                       ANSIBLE_COLLECTIONS_PATH=os.path.join(fleet.scratch, "collections"),
                       ANSIBLE_FORKS="50", ANSIBLE_NOCOLOR="1", ANSIBLE_STDOUT_CALLBACK="ansible.posix.json")
    started = time.monotonic()
    finished = subprocess.run(["ansible-playbook", "-i", fleet.write_inventory(), playbook,
                               "-e", "vekcertprov_report_directory=" + fleet.scratch] + list(extra),
                              env=environment, cwd=fleet.scratch, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, check=False)
    wall = time.monotonic() - started
    plays = []
    try:
        for play in json.loads(finished.stdout[finished.stdout.index("{"):])["plays"]:
            duration = play["play"]["duration"]
            plays.append((play["play"]["name"], duration["start"], duration["end"]))
    except (ValueError, KeyError):
        pass
    return wall, finished.returncode, plays


def fresh_fleet(arguments, size, what):
    fleet_test.FAULTS.clear()
    fleet_test.FAULTS.update(("server-%03d" % index, None) for index in range(size))
    options = argparse.Namespace(scratch=os.path.join(arguments.build, "test-scratch", "fleet-bench-" + what),
                                 base_root=os.path.join(arguments.build, "fleet", "base-root"),
                                 source_dir=arguments.source_dir,
                                 module=os.path.join(arguments.build, "simulator", "vek_ipmi_sim_module.so"),
                                 cpack="cpack", cpack_config=os.path.join(arguments.build, "CPackConfig.cmake"))
    fleet = fleet_test.Fleet(options)
    fleet.set_up()
    return fleet


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("sizes", nargs="+", type=int)
    arguments = parser.parse_args()
    peer = os.path.join(arguments.source_dir, "bench", "fleet-peer.yml")
    for size in arguments.sizes:
        fleet = fresh_fleet(arguments, size, "peer")
        try:
            peer_wall, peer_rc, _ = timed_playbook(fleet, peer)
        finally:
            fleet.tear_down()
        fleet = fresh_fleet(arguments, size, "collection")
        try:
            first_wall, first_rc, _ = timed_playbook(fleet, "quibro.vek.rollout")
            second_wall, second_rc, plays = timed_playbook(fleet, "quibro.vek.rollout")
        finally:
            fleet.tear_down()
        print("N=%d peer %.1f s (exit %d), first rollout %.1f s (exit %d), second %.1f s (exit %d)"
              % (size, peer_wall, peer_rc, first_wall, first_rc, second_wall, second_rc))
        for name, start, end in plays:
            print("N=%d   play %r: %s .. %s" % (size, name, start, end))
        print("N=%d ratios: first/peer %.2f (target <= 1), second/peer %.2f (target <= 0.5)"
              % (size, first_wall / peer_wall, second_wall / peer_wall))
    return 0


if __name__ == "__main__":
    sys.exit(main())
