#!/usr/bin/env python3
"""Runs several commands interleaved, round after round, and reports the
median wall time and peak resident size of each, and the ratio of each
median to the first command's.

    interleave.py --measure VEK_MEASURE --title TEXT --runs N [--warmup W] [--record FILE] \
        NAME[:STATUS]=COMMAND [NAME[:STATUS]=COMMAND ...]

COMMAND is split like a shell word list (no shell runs it); it must exit with
STATUS (default 0). Every round runs
each command once, the order rotating from round to round, so that slow and
fast phases of the machine fall on all of them alike. A command that exits
otherwise stops the measurement with its output. The peak resident size is
the largest of the command and the children it waited for (wait4's
ru_maxrss), both taken by the small launcher VEK_MEASURE (bench/measure.c):
a process forked from Python would count Python's own size. The command's
standard error is kept for failure reports. With --record, one JSON line per command is appended to FILE.
"""

import argparse
import json
import random
import shlex
import statistics
import subprocess
import sys


def run_once(measure, argv, expected_status):
    """Wall seconds and peak KiB of one run; exits on an unexpected status."""
    process = subprocess.run([measure] + argv, stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, check=False)
    fields = process.stdout.split()
    if process.returncode != 0 or len(fields) != 3 or int(fields[2]) != expected_status:
        sys.stderr.write(f"{shlex.join(argv)} did not exit with {expected_status}: "
                         f"{process.stdout.strip()}\n{process.stderr}")
        sys.exit(1)
    return int(fields[0]) / 1e9, int(fields[1])


def quantile(values, q):
    ordered = sorted(values)
    position = q * (len(ordered) - 1)
    low = int(position)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (position - low)


def ratio_interval(numerator, denominator, rounds=2000):
    """95 % bootstrap interval of median(numerator) / median(denominator)."""
    generator = random.Random(1)
    ratios = []
    for _ in range(rounds):
        a = [generator.choice(numerator) for _ in numerator]
        b = [generator.choice(denominator) for _ in denominator]
        ratios.append(statistics.median(a) / statistics.median(b))
    return quantile(ratios, 0.025), quantile(ratios, 0.975)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--measure", required=True)
    parser.add_argument("--title", required=True)
    parser.add_argument("--runs", type=int, required=True)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--record")
    parser.add_argument("commands", nargs="+", metavar="NAME[:STATUS]=COMMAND")
    arguments = parser.parse_args()

    names, argvs, statuses = [], [], []
    for item in arguments.commands:
        label, separator, command = item.partition("=")
        name, _, status = label.partition(":")
        if not separator or not command or not name or (status and not status.isdigit()):
            parser.error(f"not NAME[:STATUS]=COMMAND: {item}")
        names.append(name)
        argvs.append(shlex.split(command))
        statuses.append(int(status or 0))

    for _ in range(arguments.warmup):
        for argv, status in zip(argvs, statuses):
            run_once(arguments.measure, argv, status)
    times = [[] for _ in names]
    peaks = [[] for _ in names]
    for round_number in range(arguments.runs):
        for step in range(len(names)):
            index = (round_number + step) % len(names)
            elapsed, peak = run_once(arguments.measure, argvs[index], statuses[index])
            times[index].append(elapsed * 1000.0)
            peaks[index].append(peak)

    print(f"== {arguments.title}: {arguments.runs} interleaved runs each (peak: median)")
    print(f"   {'':<22} {'median ms':>10} {'p25':>9} {'p75':>9} {'min':>9} {'max':>9}"
          f" {'peak KiB':>9}  ratio to {names[0]} (95 % interval)")
    reference = times[0]
    for name, samples, peak in zip(names, times, peaks):
        ratio = statistics.median(samples) / statistics.median(reference)
        if samples is reference:
            ratio_text = "1"
        else:
            low, high = ratio_interval(samples, reference)
            ratio_text = f"{ratio:.3f} ({low:.3f} to {high:.3f})"
        print(f"   {name:<22} {statistics.median(samples):10.2f} {quantile(samples, 0.25):9.2f}"
              f" {quantile(samples, 0.75):9.2f} {min(samples):9.2f} {max(samples):9.2f}"
              f" {statistics.median(peak):9.0f}  {ratio_text}")
    # The inverse view: the first command against each other one.
    for name, samples in zip(names[1:], times[1:]):
        low, high = ratio_interval(reference, samples)
        ratio = statistics.median(reference) / statistics.median(samples)
        print(f"   {names[0]} / {name}: {ratio:.3f} (95 % interval {low:.3f} to {high:.3f})")
    sys.stdout.flush()

    if arguments.record:
        with open(arguments.record, "a", encoding="utf-8") as record:
            for name, argv, samples, peak in zip(names, argvs, times, peaks):
                record.write(json.dumps({
                    "title": arguments.title, "name": name, "command": shlex.join(argv),
                    "runs": len(samples), "median_ms": statistics.median(samples),
                    "p25_ms": quantile(samples, 0.25), "p75_ms": quantile(samples, 0.75),
                    "min_ms": min(samples), "max_ms": max(samples),
                    "peak_kib_median": statistics.median(peak), "peak_kib_max": max(peak),
                    "samples_ms": samples,
                }) + "\n")


if __name__ == "__main__":
    main()
