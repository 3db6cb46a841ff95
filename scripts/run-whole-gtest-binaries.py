#!/usr/bin/env python3
"""Runs every GoogleTest binary that CTest knows once whole, in a shuffled order.

CTest runs each case in a process of its own, which hides a case that leaves
the process changed (environment, working directory, a library's
once-per-process state) for the next one. This runs each binary as a user's
long-lived process would meet the code: all its cases in one process, in a
random order (the seed is printed, and --gtest_random_seed=N repeats it).
With --shards N each binary's cases are split over N such processes
(GoogleTest's sharding), so that the largest binary does not run alone.

    scripts/run-whole-gtest-binaries.py [build directory] [--jobs N]
    scripts/run-whole-gtest-binaries.py [build directory] --others-regex

The binaries are the commands of the tests that gtest_discover_tests
registered (those with --gtest_filter), each run in that test's working
directory with its ENVIRONMENT. Exits 1 when any binary fails.

With --others-regex it runs nothing and prints a `ctest -R` expression that
matches exactly the tests this leaves out (scripts, packages, guests), so
that CI runs each test once: those through CTest, the cases of the GoogleTest
binaries here.
"""
import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import time


def registered_tests(build):
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True,
                             capture_output=True, text=True).stdout
    return json.loads(listing)["tests"]


def is_gtest_case(test):
    command = test.get("command") or []
    return any(argument.startswith("--gtest_filter=") for argument in command[1:])


def others_regex(build):
    names = [test["name"] for test in registered_tests(build) if not is_gtest_case(test)]
    return "^(" + "|".join(re.escape(name) for name in names) + ")$"


def gtest_binaries(build):
    binaries = {}
    for test in registered_tests(build):
        command = test.get("command") or []
        if not is_gtest_case(test):
            continue
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        environment = dict(entry.split("=", 1) for entry in properties.get("ENVIRONMENT", []))
        directory, _, cases = binaries.get(
            command[0], (properties.get("WORKING_DIRECTORY", build), environment, 0))
        binaries[command[0]] = (directory, environment, cases + 1)
    return binaries


def run_whole(binary, working_directory, environment, timeout, shard, shards):
    started = time.monotonic()
    sharding = {"GTEST_TOTAL_SHARDS": str(shards), "GTEST_SHARD_INDEX": str(shard)}
    try:
        run = subprocess.run([binary, "--gtest_shuffle"], cwd=working_directory,
                             env={**os.environ, **environment, **sharding}, capture_output=True,
                             text=True, timeout=timeout)
        status, output = run.returncode, run.stdout + run.stderr
    except subprocess.TimeoutExpired as expired:
        status, output = "timeout", (expired.stdout or b"").decode(errors="replace")
    return binary, shard, status, output, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/debug")
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--timeout", type=int, default=1200, help="seconds per binary")
    parser.add_argument("--shards", type=int, default=1,
                        help="split each binary's cases over N processes, each still many cases")
    parser.add_argument("--others-regex", action="store_true",
                        help="print a ctest -R expression of the other tests and exit")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    if arguments.others_regex:
        print(others_regex(build))
        return 0
    binaries = gtest_binaries(build)
    if not binaries:
        print(f"no GoogleTest binaries registered in {build}", file=sys.stderr)
        return 1
    failed = []
    with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
        runs = [pool.submit(run_whole, binary, directory, environment, arguments.timeout, shard,
                            arguments.shards)
                # The binaries with most cases first, so that none is left to run alone.
                for binary, (directory, environment, _) in sorted(
                    binaries.items(), key=lambda item: (-item[1][2], item[0]))
                for shard in range(arguments.shards)]
        for finished in concurrent.futures.as_completed(runs):
            binary, shard, status, output, seconds = finished.result()
            name = os.path.relpath(binary, build)
            if arguments.shards > 1:
                name += f" (shard {shard + 1} of {arguments.shards})"
            verdict = "passed" if status == 0 else f"FAILED ({status})"
            print(f"{name}: {verdict} in {seconds:.1f} s", flush=True)
            if status != 0:
                failed.append(name)
                print(output, flush=True)
    print(f"{len(runs) - len(failed)} of {len(runs)} runs of {len(binaries)} binaries passed "
          "whole and shuffled")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
