#!/usr/bin/env python3
"""Fleet benchmark driver (bench/fleet-benchmark.sh): the collection's rollout
against a minimal hand-written playbook (bench/fleet-peer.yml), side by side,
on N fresh overlay servers each with its own simulated controller, forks 50.
Uses the fleet test's set-up (tests/fleet/fleet_test.py) for servers and
controllers, so that both measure the same fleet.

For each N, on fresh servers: the peer; the collection's first rollout with
its default batches (a canary of 1, 10 %, the rest); the same in one batch;
then, on the servers the default rollout provisioned, a second rollout in
which every server is OK. Each run: wall time, CPU time of the run's
processes (control node and servers alike: here they share the machine) and
of ansible-playbook's main process alone, peak memory (proportional set
size) of ansible-playbook and everything below it, and the machine's load
average; the main process's CPU per server (the control node's floor).
--collection-only measures only the collection's two rollouts; --profile DIR
keeps a cProfile of the main process of each run. Prints one line per run and
the target ratios, and writes every figure to --output as JSON."""

import argparse
import json
import os
import platform
import resource
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fleet"))
import fleet_test  # noqa: E402

FORKS = 50
# Ansible's internal_poll_interval for the runs (--internal-poll-interval); empty: its default.
POLL_INTERVAL = ""
# Where to keep a cProfile of ansible-playbook's main process per run (--profile); empty: none.
PROFILE_DIRECTORY = ""


def descendants(root):
    """Process ids of `root` and everything below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def proportional_set_size(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1]) * 1024
                        break
        except OSError:
            pass
    return total


def own_cpu_seconds(pid):
    """User and system time of the process itself, not of its children."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Sampler(threading.Thread):
    """Every half second: the peak PSS of a process tree, and the CPU time of
    its root alone (ansible-playbook's main process, which runs the strategy
    for every server on one core)."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.main_cpu, self.done = pid, 0, 0.0, threading.Event()

    def run(self):
        while not self.done.wait(0.5):
            self.peak = max(self.peak, proportional_set_size(descendants(self.pid)))
            self.main_cpu = own_cpu_seconds(self.pid) or self.main_cpu


def timed_playbook(fleet, playbook, *extra):
    environment = fleet.ansible_environment(forks=FORKS)
    environment["ANSIBLE_STDOUT_CALLBACK"] = "ansible.posix.json"
    if POLL_INTERVAL:
        environment["ANSIBLE_INTERNAL_POLL_INTERVAL"] = POLL_INTERVAL
    load_before = os.getloadavg()[0]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    command = ["ansible-playbook"]
    if PROFILE_DIRECTORY:
        profile = os.path.join(PROFILE_DIRECTORY, "%s-%d.prof" % (os.path.basename(fleet.scratch), time.time()))
        playbook_program = shutil.which("ansible-playbook")
        with open(playbook_program) as program:
            interpreter = program.readline()[2:].split()
        command = interpreter + ["-m", "cProfile", "-o", profile, playbook_program]
    command += ["-i", fleet.write_inventory(), playbook, "-e", "vekcertprov_report_directory=" + fleet.scratch,
                "-e", "vekcertprov_max_fail_percentage=100"] + list(extra)
    process = subprocess.Popen(command, env=environment, cwd=fleet.scratch, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    sampler = Sampler(process.pid)
    sampler.start()
    output, _ = process.communicate()
    wall = time.monotonic() - started
    sampler.done.set()
    sampler.join()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    figures = {"wall_s": round(wall, 2), "exit_status": process.returncode,
               "cpu_s": round(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime, 1),
               "main_cpu_s": round(sampler.main_cpu, 1),
               "peak_pss_mib": round(sampler.peak / 2**20), "failed": None,
               # The machine's one-minute load average before and after: a
               # shared machine's other work shows here.
               "load_before": round(load_before, 1), "load_after": round(os.getloadavg()[0], 1)}
    try:
        result = json.loads(output[output.index("{"):output.rindex("}") + 1])
        figures["failed"] = sum(1 for host in result["stats"].values() if host.get("failures") or host.get("unreachable"))
    except (ValueError, KeyError):
        figures["log_tail"] = output[-2000:]
    with open(os.path.join(fleet.scratch, "%s.json" % os.path.basename(playbook).replace(".", "-")), "a") as log:
        log.write(output)
    return figures


# Scratch space one overlay server takes after a rollout: measured 2.7 MB
# (the packages, the dpkg database and debconf's templates copied up; the
# base root keeps apt from writing its 70 MB binary cache there).
SCRATCH_BYTES_PER_SERVER = 8 * 2**20


def check_scratch_space(directory, size):
    """Refuses a fleet that would fill the disk the build tree is on."""
    free = os.statvfs(directory)
    available = free.f_bavail * free.f_frsize
    needed = size * SCRATCH_BYTES_PER_SERVER
    if available < needed + 4 * 2**30:
        raise SystemExit("%d servers need about %d GiB of scratch space in %s; %d GiB are free (4 GiB are kept)"
                         % (size, needed // 2**30, directory, available // 2**30))


def fresh_fleet(arguments, size, what):
    check_scratch_space(arguments.build, size)
    fleet_test.FAULTS.clear()
    fleet_test.FAULTS.update(("server-%03d" % index, None) for index in range(size))
    options = argparse.Namespace(scratch=os.path.join(arguments.build, "test-scratch", "fleet-bench-" + what),
                                 base_root=os.path.join(arguments.build, "fleet", "base-root"),
                                 source_dir=arguments.source_dir,
                                 module=os.path.join(arguments.build, "simulator", "vek_ipmi_sim_module.so"),
                                 tls_endpoint=None,
                                 cpack="cpack", cpack_config=os.path.join(arguments.build, "CPackConfig.cmake"),
                                 parallel_starts=8)
    fleet = fleet_test.Fleet(options)
    try:
        fleet.set_up()
    except BaseException:
        fleet.tear_down()
        raise
    return fleet


def directory_bytes(path):
    total = 0
    for directory, _, names in os.walk(path):
        for name in names:
            try:
                total += os.lstat(os.path.join(directory, name)).st_blocks * 512
            except OSError:
                pass
    return total


def fleet_footprint(fleet):
    """The simulated controllers' memory (PSS) and one server's scratch space."""
    controllers = [controller.pid for controller in fleet.controllers.values() if controller.pid > 0]
    servers = sorted(os.listdir(os.path.join(fleet.scratch, "servers")))
    upper = os.path.join(fleet.scratch, "servers", servers[0], "upper") if servers else None
    return {"controllers_pss_mib": round(proportional_set_size(controllers) / 2**20),
            "server_scratch_mib": round(directory_bytes(upper) / 2**20, 1) if upper else None}


def on_fresh_fleet(arguments, size, what, runs):
    fleet = fresh_fleet(arguments, size, what)
    try:
        figures = []
        for playbook, extra in runs:
            run = timed_playbook(fleet, playbook, *extra)
            run.update(fleet_footprint(fleet))
            figures.append(run)
        return figures
    finally:
        fleet.tear_down()


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as meminfo:
        memory = int(meminfo.readline().split()[1]) * 1024
    ansible = subprocess.run(["ansible", "--version"], stdout=subprocess.PIPE, text=True,
                             check=False).stdout.splitlines()[0]
    return {"cpu": model, "cores": os.cpu_count(), "memory_gib": round(memory / 2**30, 1),
            "kernel": platform.release(), "python": platform.python_version(), "ansible": ansible,
            "load_average_at_start": os.getloadavg()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--collection-only", action="store_true",
                        help="only the collection's first and second rollout (no peer, no one-batch run)")
    parser.add_argument("--internal-poll-interval", default="",
                        help="ANSIBLE_INTERNAL_POLL_INTERVAL for the runs, in seconds (default: Ansible's, 0.001)")
    parser.add_argument("--profile", default="",
                        help="a directory: keep a cProfile of ansible-playbook's main process for each run there")
    parser.add_argument("sizes", nargs="+", type=int)
    arguments = parser.parse_args()
    global POLL_INTERVAL  # pylint: disable=global-statement
    POLL_INTERVAL = arguments.internal_poll_interval
    global PROFILE_DIRECTORY  # pylint: disable=global-statement
    PROFILE_DIRECTORY = arguments.profile
    peer = os.path.join(arguments.source_dir, "bench", "fleet-peer.yml")
    results = {"machine": machine(), "forks": FORKS, "internal_poll_interval": POLL_INTERVAL or None, "runs": {}}
    print(json.dumps(results["machine"]), flush=True)
    for size in arguments.sizes:
        figures = {}
        if not arguments.collection_only:
            figures["peer"], = on_fresh_fleet(arguments, size, "peer", [(peer, [])])
            figures["first_one_batch"], = on_fresh_fleet(
                arguments, size, "one-batch", [("quibro.vek.rollout", ["-e", '{"vekcertprov_serial": ["100%"]}'])])
        figures["first"], figures["second"] = on_fresh_fleet(
            arguments, size, "collection", [("quibro.vek.rollout", []), ("quibro.vek.rollout", [])])
        results["runs"][str(size)] = figures
        for name, run in figures.items():
            run["main_cpu_s_per_server"] = round(run["main_cpu_s"] / size, 3)
            print("N=%d %-15s %s" % (size, name, json.dumps(run)), flush=True)
        print("N=%d main process CPU per server: first %.3f s (target <= 0.10), second %.3f s (target <= 0.05)"
              % (size, figures["first"]["main_cpu_s_per_server"], figures["second"]["main_cpu_s_per_server"]),
              flush=True)
        if "peer" in figures:
            peer_wall = figures["peer"]["wall_s"]
            print("N=%d ratios: first/peer %.2f (target <= 1), one batch/peer %.2f, second/peer %.2f (target <= 0.5)"
                  % (size, figures["first"]["wall_s"] / peer_wall, figures["first_one_batch"]["wall_s"] / peer_wall,
                     figures["second"]["wall_s"] / peer_wall), flush=True)
        with open(arguments.output, "w") as output:
            json.dump(results, output, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
