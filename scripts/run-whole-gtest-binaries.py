#!/usr/bin/env python3
"""Runs every GoogleTest binary that CTest knows once whole, in a shuffled order.

CTest runs each case in a process of its own, which hides a case that leaves
the process changed (environment, working directory, a library's
once-per-process state) for the next one. This runs each binary as a user's
long-lived process would meet the code: all its cases in one process, in a
random order (the seed is printed, and --gtest_random_seed=N repeats it).

    scripts/run-whole-gtest-binaries.py [build directory] [--jobs N]

The binaries are the commands of the tests that gtest_discover_tests
registered (those with --gtest_filter), each run in that test's working
directory with its ENVIRONMENT. Exits 1 when any binary fails.
"""
import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import time


def gtest_binaries(build):
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True,
                             capture_output=True, text=True).stdout
    binaries = {}
    for test in json.loads(listing)["tests"]:
        command = test.get("command") or []
        if not any(argument.startswith("--gtest_filter=") for argument in command[1:]):
            continue
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        environment = dict(entry.split("=", 1) for entry in properties.get("ENVIRONMENT", []))
        binaries.setdefault(command[0], (properties.get("WORKING_DIRECTORY", build), environment))
    return binaries


def run_whole(binary, working_directory, environment, timeout):
    started = time.monotonic()
    try:
        run = subprocess.run([binary, "--gtest_shuffle"], cwd=working_directory,
                             env={**os.environ, **environment}, capture_output=True, text=True,
                             timeout=timeout)
        status, output = run.returncode, run.stdout + run.stderr
    except subprocess.TimeoutExpired as expired:
        status, output = "timeout", (expired.stdout or b"").decode(errors="replace")
    return binary, status, output, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/debug")
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--timeout", type=int, default=1200, help="seconds per binary")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    binaries = gtest_binaries(build)
    if not binaries:
        print(f"no GoogleTest binaries registered in {build}", file=sys.stderr)
        return 1
    failed = []
    with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
        runs = [pool.submit(run_whole, binary, directory, environment, arguments.timeout)
                for binary, (directory, environment) in sorted(binaries.items())]
        for finished in concurrent.futures.as_completed(runs):
            binary, status, output, seconds = finished.result()
            name = os.path.relpath(binary, build)
            verdict = "passed" if status == 0 else f"FAILED ({status})"
            print(f"{name}: {verdict} in {seconds:.1f} s", flush=True)
            if status != 0:
                failed.append(name)
                print(output, flush=True)
    print(f"{len(binaries) - len(failed)} of {len(binaries)} binaries passed whole and shuffled")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
