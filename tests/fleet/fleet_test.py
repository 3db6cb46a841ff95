#!/usr/bin/env python3
"""Rolls the quibro.vek collection out to a fleet of servers and checks each.

Every server is an overlay mount over one cached Debian 12 root (made by
make_base_root.sh), reached with Ansible's community.general.chroot
connection, with a simulated controller of its own on a loopback port
(simulator/start-simulator.sh) and its TLS endpoint: four healthy, one
refusing mid-upload, one busy beyond the retries, one answering 0xC1 and one
with nothing listening. Later rollouts turn healthy ones into a controller
that stores whatever it receives, a read-only bundle directory, a controller
reset to an empty store, and a slow one during an interrupted rollout.

usage: fleet_test.py --scratch DIR --base-root DIR --source-dir DIR
                     --module PATH --tls-endpoint PATH --cpack PATH --cpack-config PATH
Exits 0 when every check passed, 1 when one failed, 77 when debootstrap or
overlay mounts cannot run here. Mounts and simulators are always cleaned up.
"""

import argparse
import concurrent.futures
import json
import os
import shutil
import signal
import subprocess
import sys
import time

SKIP = 77
BUNDLE = "etc/cim/quibro/quenlo/Vek/rceclient.p12"
RECORD = "var/lib/vekcertprov/last-run.json"
BUNDLE_PASSWORD = os.environ.get("VEK_BUNDLE_PASSWORD", "qupa")

# Server name -> fault file of its controller (None: healthy; SILENT: no
# controller listens on its port).
SILENT = object()
FAULTS = {
    "healthy-1": None,
    "healthy-2": None,
    "healthy-3": None,
    "healthy-4": None,
    "refusing": "upload_refuse_offset=500\nupload_refuse_code=0xD4\n",
    "busy": "busy=1000000\n",
    "unsupported": "unsupported=0xC1\n",
    "silent": SILENT,
}
HEALTHY = [name for name, fault in FAULTS.items() if fault is None]
# What the first rollout must report for the faulty ones: verdict, outcome,
# failed stage, class. Only 0xC1 or 0x03 to the probe stops a run, so the
# busy and the silent controller fail at the upload's first chunk; where no
# command of the run was ever answered, the library's bare "not completed"
# is taken for settings to fix.
FIRST_ROLLOUT = {
    "refusing": ("CRITICAL", "failed", "upload", "controller-refused"),
    "busy": ("CRITICAL", "failed", "upload", "retry-later"),
    "unsupported": ("WARNING", "unsupported", None, None),
    "silent": ("CRITICAL", "failed", "upload", "retry-later"),
}
# An older tool classed a controller that never answers as settings to fix.
SILENT_CLASSES = ("retry-later", "fix-settings")


class Skip(Exception):
    pass


class CheckFailed(Exception):
    pass


failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, file=sys.stderr)
    return condition


def run(argv, **kwargs):
    return subprocess.run(argv, check=False, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **kwargs)


class Controller:
    """One simulated controller, started through the shared shell set-up."""

    def __init__(self, directory, module, source_dir, tls_endpoint):
        self.directory = directory
        script = (". \"$1/simulator/start-simulator.sh\" && vek_start_simulator \"$2\" \"$3\" fleetadmin "
                  "&& echo \"$simulator_pid $simulator_port $tls_endpoint_port\"")
        # No endpoint program: a controller without its TLS endpoint.
        environment = dict(os.environ, VEK_TLS_ENDPOINT=tls_endpoint or "")
        started = run(["bash", "-c", script, "start", source_dir, directory, module], env=environment)
        if started.returncode != 0:
            raise CheckFailed("a simulated controller did not start: " + started.stdout)
        words = started.stdout.split()
        if tls_endpoint:
            pid, port, tls_port = words[-3:]
        else:
            (pid, port), tls_port = words[-2:], 0
        self.pid, self.port, self.tls_port = int(pid), int(port), int(tls_port)
        with open(os.path.join(directory, "password")) as password_file:
            self.password = password_file.read().strip()

    def write_faults(self, text):
        path = os.path.join(self.directory, "faults")
        if text is None:
            if os.path.exists(path):
                os.unlink(path)
            return
        with open(path + ".new", "w") as faults:
            faults.write(text)
        os.rename(path + ".new", path)

    def reset(self):
        """A controller reset to factory settings: nothing stored any more."""
        path = os.path.join(self.directory, "stored-client-certificate.pem")
        if os.path.exists(path):
            os.unlink(path)

    def stored(self):
        try:
            with open(os.path.join(self.directory, "stored-client-certificate.pem")) as stored:
                return stored.read()
        except FileNotFoundError:
            return None

    def stop(self):
        if self.pid > 0:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            self.pid = -1


class Fleet:
    def __init__(self, arguments):
        self.arguments = arguments
        self.scratch = arguments.scratch
        self.mounts = []
        self.controllers = {}
        self.outputs = []
        self.can_verify = False

    # --- set-up -------------------------------------------------------------

    def build_packages(self):
        out = os.path.join(self.scratch, "packages")
        made = run([self.arguments.cpack, "-G", "DEB", "--config", self.arguments.cpack_config, "-B", out,
                    "-D", "CPACK_CMAKE_GENERATOR=Ninja"])
        if made.returncode != 0:
            raise CheckFailed("cpack failed: " + made.stdout[-2000:])
        debs = sorted(os.path.join(out, name) for name in os.listdir(out)
                      if name.endswith(".deb") and "dbgsym" not in name)
        if len(debs) != 2:
            raise CheckFailed("expected two packages, cpack made %s" % debs)
        return debs

    def mount_server(self, name):
        base = os.path.join(self.scratch, "servers", name)
        upper, work, root = (os.path.join(base, part) for part in ("upper", "work", "root"))
        for directory in (upper, work, root):
            os.makedirs(directory, exist_ok=True)
        mounted = run(["mount", "-t", "overlay", "overlay", "-o",
                       "lowerdir=%s,upperdir=%s,workdir=%s" % (self.arguments.base_root, upper, work), root])
        if mounted.returncode != 0:
            raise Skip("overlay mounts cannot be made here: " + mounted.stdout.strip())
        self.mounts.append(root)
        return root

    def start_controller(self, name):
        directory = os.path.join(self.scratch, "controllers", name)
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        controller = Controller(directory, self.arguments.module, self.arguments.source_dir,
                                self.arguments.tls_endpoint)
        self.controllers[name] = controller
        return controller

    def set_up(self):
        if os.geteuid() != 0:
            raise Skip("overlay mounts and chroot need root")
        made = run(["bash", os.path.join(self.arguments.source_dir, "tests/fleet/make_base_root.sh"),
                    self.arguments.base_root])
        if made.returncode == SKIP:
            raise Skip(made.stdout.strip())
        if made.returncode != 0:
            raise CheckFailed("the base root could not be made: " + made.stdout[-2000:])
        if os.path.isdir(self.scratch):
            clean_stale_mounts(self.scratch)
            shutil.rmtree(self.scratch)
        os.makedirs(self.scratch)
        self.debs = self.build_packages()
        self.can_verify = bool(self.arguments.tls_endpoint) and supports_verify(self.arguments.cpack_config)
        self.roots = {name: self.mount_server(name) for name in FAULTS}
        self.silent_port = free_port(self.arguments.source_dir)
        with concurrent.futures.ThreadPoolExecutor(max_workers=self.arguments.parallel_starts) as pool:
            started = [pool.submit(self.start_controller, name)
                       for name, fault in FAULTS.items() if fault is not SILENT]
            for controller in started:
                controller.result()
        for name, fault in FAULTS.items():
            if fault is not SILENT:
                self.controllers[name].write_faults(fault)
        collections = os.path.join(self.scratch, "collections", "ansible_collections", "quibro")
        os.makedirs(collections)
        os.symlink(os.path.join(self.arguments.source_dir, "ansible"), os.path.join(collections, "vek"))
        os.makedirs(os.path.join(self.scratch, "home"))
        with open(os.path.join(self.scratch, "ansible.cfg"), "w") as configuration:
            configuration.write("[defaults]\n")
        os.makedirs(os.path.join(self.scratch, "report"))

    def write_inventory(self):
        hosts = {}
        for name, root in self.roots.items():
            controller = self.controllers.get(name)
            host = {"ansible_connection": "community.general.chroot", "ansible_host": root,
                    "ansible_python_interpreter": "/usr/bin/python3",
                    "vekcertprov_interface": "lan", "vekcertprov_lan_user": "fleetadmin",
                    # Nothing answers there: one short try instead of the default 20 s.
                    "vekcertprov_lan_session_timeout_ms": "1500"}
            if controller is not None:
                host.update(vekcertprov_lan_host="127.0.0.1:%d" % controller.port,
                            vekcertprov_lan_password=controller.password)
                # A controller without certificate provisioning has nothing to prove.
                if self.can_verify and name != "unsupported":
                    host.update(vekcertprov_verify_endpoint="127.0.0.1:%d" % controller.tls_port)
            else:
                host.update(vekcertprov_lan_host="127.0.0.1:%d" % self.silent_port,
                            vekcertprov_lan_password="nobody-listens")
            hosts[name] = host
        inventory = {"vekcertprov": {"hosts": hosts, "vars": {"vekcertprov_deb_files": self.debs}}}
        path = os.path.join(self.scratch, "inventory.json")
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "w") as output:
            json.dump(inventory, output)
        return path

    # --- a rollout ----------------------------------------------------------

    def ansible_environment(self, forks):
        # Only the test's own Ansible settings: no ANSIBLE_* of the caller, and a
        # configuration file of its own in place of /etc/ansible/ansible.cfg.
        environment = dict((name, value) for name, value in os.environ.items()
                           if not name.startswith(("ANSIBLE_", "KRVEKKCS_")))
        environment.update(HOME=os.path.join(self.scratch, "home"),
                           ANSIBLE_CONFIG=os.path.join(self.scratch, "ansible.cfg"),
                           ANSIBLE_COLLECTIONS_PATH=os.path.join(self.scratch, "collections"),
                           ANSIBLE_LOCAL_TEMP=os.path.join(self.scratch, "home", "tmp"),
                           # Where a module is copied when it is not piped: in
                           # the scratch directory here, inside the root for a
                           # server.
                           ANSIBLE_REMOTE_TEMP=os.path.join(self.scratch, "home", "remote-tmp"),
                           ANSIBLE_NOCOLOR="1", ANSIBLE_FORKS=str(forks), ANSIBLE_RETRY_FILES_ENABLED="0",
                           ANSIBLE_HOST_KEY_CHECKING="0")
        return environment

    def playbook_command(self, extra):
        # Every server is tried unless a run asks for the batch limit itself.
        limit = [] if any("vekcertprov_max_fail_percentage" in word for word in extra) else [
            "-e", "vekcertprov_max_fail_percentage=100"]
        return (["ansible-playbook", "-i", self.write_inventory(), "quibro.vek.rollout",
                 "-e", "vekcertprov_report_directory=" + os.path.join(self.scratch, "report")] + limit + list(extra))

    def keep_output(self, what, output):
        self.outputs.append(output)
        with open(os.path.join(self.scratch, "%s.log" % what.replace(" ", "-")), "w") as log:
            log.write(output)

    def report(self, what, output):
        try:
            with open(os.path.join(self.scratch, "report", "vekcertprov-report.json")) as report:
                self.last_report = json.load(report)
            return {line["server"]: line for line in self.last_report["servers"]}
        except (OSError, ValueError, KeyError) as error:
            raise CheckFailed("%s: no report (%s); ansible-playbook said:\n%s" % (what, error, output[-3000:]))

    def rollout(self, what, *extra):
        started = time.monotonic()
        finished = run(self.playbook_command(extra), env=self.ansible_environment(forks=8), cwd=self.scratch)
        self.keep_output(what, finished.stdout)
        servers = self.report(what, finished.stdout)
        print("%s: ansible-playbook exited %d in %.0f s" % (what, finished.returncode, time.monotonic() - started))
        return finished, servers

    def interrupted_rollout(self, what, *extra):
        """A rollout sent SIGTERM once its second batch is under way; returns
        the exit status, the report, and the worker processes that outlived
        ansible-playbook."""
        playbook = subprocess.Popen(self.playbook_command(extra), env=self.ansible_environment(forks=8),
                                    cwd=self.scratch, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        journal = os.path.join(self.scratch, "report", "vekcertprov-report.jsonl")
        deadline = time.monotonic() + 120
        workers = []
        while time.monotonic() < deadline and playbook.poll() is None:
            try:
                with open(journal) as lines:
                    done = sum(1 for _ in lines)
            except OSError:
                done = 0
            workers = children_of(playbook.pid)
            # The canary's line is in, and the second batch's workers run.
            if done >= 1 and len(workers) >= 2:
                break
            time.sleep(0.2)
        time.sleep(1.5)
        workers = sorted(set(workers) | set(children_of(playbook.pid)))
        playbook.send_signal(signal.SIGTERM)
        try:
            output, _ = playbook.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            playbook.kill()
            output, _ = playbook.communicate()
        time.sleep(1)
        left = [pid for pid in workers if is_ansible_process(pid)]
        self.keep_output(what, output)
        print("%s: ansible-playbook exited %d after SIGTERM" % (what, playbook.returncode))
        return playbook.returncode, output, self.report(what, output), left

    # --- what a server holds --------------------------------------------------

    def bundle(self, name):
        try:
            with open(os.path.join(self.roots[name], BUNDLE), "rb") as bundle:
                return bundle.read()
        except FileNotFoundError:
            return None

    def bundle_certificate(self, name):
        bundle = self.bundle(name)
        if bundle is None:
            return None
        extracted = subprocess.run(["openssl", "pkcs12", "-nokeys", "-clcerts", "-passin", "env:VEK_P12"],
                                   input=bundle, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   env=dict(os.environ, VEK_P12=BUNDLE_PASSWORD), check=False)
        pem = subprocess.run(["openssl", "x509"], input=extracted.stdout, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, check=False)
        return pem.stdout.decode() if pem.returncode == 0 else None

    def record(self, name):
        try:
            with open(os.path.join(self.roots[name], RECORD)) as record:
                return json.load(record)
        except FileNotFoundError:
            return None

    def stored(self, name):
        controller = self.controllers.get(name)
        return controller.stored() if controller else None

    def snapshot(self):
        return {name: (self.bundle(name), self.record(name), self.stored(name)) for name in FAULTS}

    # --- clean-up -----------------------------------------------------------

    def tear_down(self):
        for controller in self.controllers.values():
            controller.stop()
        for root in reversed(self.mounts):
            if run(["umount", root]).returncode != 0:
                run(["umount", "-l", root])
        self.mounts = []


def clean_stale_mounts(scratch):
    """Mounts a killed earlier run left below the scratch directory."""
    with open("/proc/self/mounts") as mounts:
        stale = [line.split()[1] for line in mounts if line.split()[1].startswith(scratch + "/")]
    for mount_point in reversed(stale):
        run(["umount", "-l", mount_point])


def supports_verify(cpack_config):
    """Whether this build's status program proves the bundle at the controller
    (its usage names --verify; read from the file, since it needs the IPMI
    library to start)."""
    status = os.path.join(os.path.dirname(cpack_config), "src", "vekcertprov-status")
    try:
        with open(status, "rb") as program:
            return b"--verify" in program.read()
    except OSError:
        return False


def children_of(pid):
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                children.append(int(entry))
    return children


def is_ansible_process(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            return b"ansible" in cmdline.read()
    except OSError:
        return False


def processes_in(root):
    """Processes whose root directory is `root` (a server's tool still running)."""
    inside = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/root" % entry) == root:
                    inside.append(int(entry))
            except OSError:
                continue
    return inside


def free_port(source_dir):
    return int(run(["python3", os.path.join(source_dir, "simulator/free_port.py"), "udp"]).stdout)


def check_healthy_hold_their_bundles(fleet, names, when):
    for name in names:
        certificate = fleet.bundle_certificate(name)
        check(certificate is not None and certificate == fleet.stored(name),
              "%s: %s: the controller does not hold exactly the server's bundle certificate" % (when, name))


def check_table(fleet, report, when):
    """The Markdown table lists exactly the servers that are not OK, in
    natural order, and the OK ones in the compact list."""
    with open(os.path.join(fleet.scratch, "report", "vekcertprov-report.md")) as table:
        text = table.read()
    rows = [row.split("|")[1].strip() for row in text.splitlines() if row.startswith("| ")]
    not_ok = [name for name in FAULTS if report[name]["verdict"] != "OK"]
    check([row for row in rows if row in FAULTS] == sorted(not_ok),
          "%s: the table does not list exactly the servers that are not OK: %s" % (when, rows))
    fine = sum(1 for line in report.values() if line["verdict"] == "OK")
    check(not fine or ("OK: %d servers" % fine) in text, "%s: the OK servers are not summarised" % when)
    return text


def read_only_mount(path):
    os.makedirs(path, exist_ok=True)
    for argv in (["mount", "--bind", path, path], ["mount", "-o", "remount,bind,ro", path]):
        if run(argv).returncode != 0:
            raise CheckFailed("cannot make %s read-only" % path)


def scenario(fleet):
    # 0. Check mode on the new fleet: nothing installed or changed, every
    #    server would run, and none is failed for the verdict it has before.
    before = fleet.snapshot()
    finished, report = fleet.rollout("check mode before the first rollout", "--check")
    check(finished.returncode == 0, "check mode on the new fleet: ansible-playbook exited %d" % finished.returncode)
    check(fleet.snapshot() == before, "check mode on the new fleet changed a server or a controller")
    check(not any(os.path.exists(os.path.join(root, "usr/sbin/vekcertprov")) for root in fleet.roots.values()),
          "check mode on the new fleet installed the tool")
    check(sorted(report) == sorted(FAULTS) and all(line.get("would_run") and not line.get("ran")
                                                   for line in report.values()),
          "check mode on the new fleet: the report does not say that every server would run: %s" % report)
    check("would run on %d (check mode)" % len(FAULTS) in finished.stdout,
          "check mode on the new fleet: the counts do not say what would run")

    # 1. First rollout, at -vvv, with --diff: healthy servers provisioned,
    #    faulty ones reported with their stage and class, holding no credential.
    finished, report = fleet.rollout("first rollout", "-vvv", "--diff")
    check(finished.returncode != 0, "first rollout: the CRITICAL servers did not fail the run")
    check(sorted(report) == sorted(FAULTS), "first rollout: the report lists %s" % sorted(report))
    check("+KRVEKKCS_LAN_HOST=127.0.0.1:" in finished.stdout, "first rollout: --diff shows no settings file")
    check_healthy_hold_their_bundles(fleet, HEALTHY, "first rollout")
    for name in HEALTHY:
        line = report.get(name, {})
        check(line.get("verdict") == "OK" and line.get("outcome") == "success" and line.get("provisioned")
              and line.get("exit_status") == 0,
              "first rollout: %s reported %s" % (name, line))
        check(line.get("fingerprint") and line.get("expiry"), "first rollout: %s has no fingerprint or expiry" % name)
    for name, expected in FIRST_ROLLOUT.items():
        line = report.get(name, {})
        got = (line.get("verdict"), line.get("outcome"), line.get("failed_stage"), line.get("class"))
        if name == "silent" and line.get("class") in SILENT_CLASSES:
            got = got[:3] + ("retry-later",)
        check(got == expected, "first rollout: %s reported %s, expected %s" % (name, got, expected))
        check(fleet.stored(name) is None, "first rollout: %s's controller stored a certificate" % name)
        check(fleet.bundle(name) is None, "first rollout: %s was left a bundle" % name)
        if expected[1] == "failed":
            check(line.get("reason") and line.get("exit_status") == 255,
                  "first rollout: %s has no reason or exit status" % name)
    check_table(fleet, report, "first rollout")
    check(fleet.last_report["counts"]["class"].get("controller-refused") == 1,
          "first rollout: the class table is %s" % fleet.last_report["counts"]["class"])
    check("vekcertprov report (finished)" in finished.stdout, "first rollout: no counts printed")

    # 2. Second rollout in batches of 5 and 3 with the default limit (10 %
    #    of a batch): the healthy servers are left alone, refusing is tried
    #    again and fails, which stops the rollout before the last batch;
    #    those servers are reported as not reached, and the counts printed.
    before = fleet.snapshot()
    finished, report = fleet.rollout("second rollout", "-e", '{"vekcertprov_serial": [5, 3]}',
                                     "-e", '{"vekcertprov_max_fail_percentage": 10}')
    for name in HEALTHY:
        check(fleet.snapshot()[name] == before[name], "second rollout: %s was touched" % name)
        check(report[name]["ran"] is False, "second rollout: %s ran the tool" % name)
        check(("changed: [%s]" % name) not in finished.stdout, "second rollout: %s reported changed" % name)
    check(report["refusing"]["ran"] is True and report["refusing"]["verdict"] == "CRITICAL",
          "second rollout: refusing was not tried again: %s" % report["refusing"])
    check(finished.returncode != 0 and "rollout stopped: 1 of 5 servers of this batch failed" in finished.stdout,
          "second rollout: the batch limit did not stop the rollout")
    for name in ("busy", "unsupported", "silent"):
        check(report[name]["verdict"] == "NOT REACHED" and report[name]["class"] == "not-reached",
              "second rollout: %s after the stop reported %s" % (name, report[name]))
    check("vekcertprov report (finished)" in finished.stdout, "second rollout: no counts printed after the stop")

    # 3. Faults cleared (a controller now answers for the silent one), and a
    #    notify command: all OK, the command run where a new bundle went in.
    for name in ("refusing", "busy", "unsupported"):
        fleet.controllers[name].write_faults(None)
    fleet.start_controller("silent")
    finished, report = fleet.rollout("third rollout", "-e", '{"vekcertprov_notify": ["touch", "/notified"]}')
    check(finished.returncode == 0, "third rollout: ansible-playbook exited %d" % finished.returncode)
    check(all(line["verdict"] == "OK" for line in report.values()),
          "third rollout: not every server is OK: %s" % {n: l["verdict"] for n, l in report.items()})
    check_healthy_hold_their_bundles(fleet, FAULTS, "third rollout")
    notified = sorted(name for name, root in fleet.roots.items() if os.path.exists(os.path.join(root, "notified")))
    check(notified == sorted(FIRST_ROLLOUT), "third rollout: notified %s, expected %s" % (notified, sorted(FIRST_ROLLOUT)))

    # 4. Check mode changes nothing and says what it would run: a renewal
    #    horizon beyond the certificates' lifetime would renew everywhere.
    before = fleet.snapshot()
    finished, report = fleet.rollout("renewal check", "--check", "-e", "vekcertprov_renew_days=100000")
    check(fleet.snapshot() == before, "check mode changed a server or a controller")
    check(all(line.get("would_run") and not line.get("ran") and "expires" in (line.get("why") or "")
              for line in report.values()),
          "renewal check: not every server would renew: %s" % {n: l.get("why") for n, l in report.items()})

    # 5. Force rotates every server: each controller holds a new certificate.
    before = fleet.snapshot()
    finished, report = fleet.rollout("rotation", "-e", "vekcertprov_force=true")
    check(finished.returncode == 0, "rotation: ansible-playbook exited %d" % finished.returncode)
    for name in FAULTS:
        check(fleet.stored(name) is not None and fleet.stored(name) != before[name][2],
              "rotation: %s's controller holds no new certificate" % name)
    check_healthy_hold_their_bundles(fleet, FAULTS, "rotation")

    # 6. A rotation that fails fails its servers: refused and busy keep the
    #    previous credential; a controller that stored the probe before
    #    refusing a chunk holds no valid certificate (CRITICAL); a read-only
    #    bundle directory stops the tool at the lock with no record, which is
    #    a failure, not the earlier run's success.
    fleet.controllers["refusing"].write_faults(FAULTS["refusing"])
    fleet.controllers["busy"].write_faults(FAULTS["busy"])
    fleet.controllers["healthy-3"].write_faults("store_anything=1\nupload_refuse_offset=500\n")
    read_only = os.path.join(fleet.roots["healthy-4"], "etc/cim")
    read_only_mount(read_only)
    fleet.mounts.append(read_only)
    before = fleet.snapshot()
    try:
        finished, report = fleet.rollout("failed rotation", "-e", "vekcertprov_force=true")
    finally:
        run(["umount", read_only])
        fleet.mounts.remove(read_only)
    check(finished.returncode != 0, "failed rotation: ansible-playbook exited 0")
    for name in ("refusing", "busy"):
        check(fleet.stored(name) == before[name][2], "failed rotation: %s's controller lost its certificate" % name)
        check(report[name]["outcome"] == "failed", "failed rotation: %s reported %s" % (name, report[name]))
        check(("fatal: [%s]" % name) in finished.stdout, "failed rotation: %s was not failed" % name)
    check(fleet.bundle("busy") == before["busy"][0], "failed rotation: busy's previous bundle was not kept")
    refusing_bundle = (fleet.record("refusing") or {}).get("bundle")
    check((refusing_bundle == "previous restored" and fleet.bundle("refusing") == before["refusing"][0])
          or (refusing_bundle == "none" and fleet.bundle("refusing") is None),
          "failed rotation: refusing's bundle does not match its record (%s)" % refusing_bundle)
    storing = report["healthy-3"]
    check(fleet.stored("healthy-3") == "test", "failed rotation: healthy-3's controller does not hold the probe")
    check(("fatal: [healthy-3]") in finished.stdout, "failed rotation: healthy-3 was not failed")
    if "controller_may_hold" in ((fleet.record("healthy-3") or {}).get("last_run") or fleet.record("healthy-3") or {}):
        check(storing["verdict"] == "CRITICAL" and storing["controller_may_hold"] == "probe",
              "failed rotation: healthy-3 (the controller took the probe) reported %s" % storing)
    else:
        print("note: this tool does not record what the controller may hold; healthy-3 reported %s"
              % storing["verdict"])
    locked = report["healthy-4"]
    check(locked["verdict"] == "CRITICAL" and locked["exit_status"] == 255 and locked["outcome"] == "failed"
          and locked["failed_stage"] and locked["class"] and "ead-only" in (locked["reason"] or ""),
          "failed rotation: healthy-4 (read-only bundle directory) reported %s" % locked)
    check(("fatal: [healthy-4]") in finished.stdout, "failed rotation: healthy-4 was not failed")
    failed_classes = sum(fleet.last_report["counts"]["class"].values())
    check(failed_classes == sum(1 for line in report.values() if line["verdict"] != "OK"),
          "failed rotation: the class table %s does not count every failure" % fleet.last_report["counts"]["class"])
    check_table(fleet, report, "failed rotation")

    # 7. Heal: faults cleared; a controller reset to an empty store is found
    #    by the proof and provisioned again where the status alone says OK.
    for name in ("refusing", "busy", "healthy-3"):
        fleet.controllers[name].write_faults(None)
    finished, report = fleet.rollout("healing rollout")
    check(finished.returncode == 0, "healing rollout: ansible-playbook exited %d" % finished.returncode)
    check_healthy_hold_their_bundles(fleet, FAULTS, "healing rollout")
    if fleet.can_verify:
        check(all(line.get("proven") == "yes" for name, line in report.items() if name != "unsupported"),
              "healing rollout: not every server proven: %s" % {n: l.get("proven") for n, l in report.items()})
        fleet.controllers["healthy-2"].reset()
        finished, report = fleet.rollout("rollout after a controller reset")
        check(report["healthy-2"]["ran"] and report["healthy-2"]["proven"] == "yes"
              and report["healthy-2"]["verdict"] == "OK",
              "after a controller reset: healthy-2 was not healed: %s" % report["healthy-2"])
        check(not report["healthy-1"]["ran"], "after a controller reset: healthy-1 ran")
        check_healthy_hold_their_bundles(fleet, ["healthy-2"], "after a controller reset")
    else:
        print("note: this status program cannot prove the bundle; the controller reset is not tried")

    # 8. An interrupted rollout: SIGTERM while the second batch runs (one slow
    #    controller). No worker outlives ansible-playbook, and the report
    #    names every server truthfully.
    fleet.controllers["healthy-2"].write_faults("delay_ms=150\n")
    os.unlink(os.path.join(fleet.scratch, "report", "vekcertprov-report.jsonl"))
    before = fleet.snapshot()
    status, output, report, left = fleet.interrupted_rollout(
        "interrupted rollout", "-e", "vekcertprov_force=true", "-e", '{"vekcertprov_serial": [1, "100%"]}')
    check(status != 0, "interrupted rollout: ansible-playbook exited 0")
    check(not left, "interrupted rollout: workers %s outlived ansible-playbook" % left)
    check(fleet.last_report.get("state") == "interrupted" and "vekcertprov report (interrupted)" in output,
          "interrupted rollout: the report does not say it was interrupted")
    check(sorted(report) == sorted(FAULTS), "interrupted rollout: the report lists %s" % sorted(report))
    check(report["healthy-2"]["verdict"] == "INTERRUPTED",
          "interrupted rollout: the slow server reported %s" % report["healthy-2"])
    for name, line in report.items():
        if line["verdict"] == "OK":
            check(line["provisioned"] and fleet.stored(name) != before[name][2]
                  and fleet.bundle_certificate(name) == fleet.stored(name),
                  "interrupted rollout: %s reported OK but holds no new credential" % name)
        else:
            check(line["verdict"] in ("INTERRUPTED", "NOT REACHED"),
                  "interrupted rollout: %s reported %s" % (name, line))
    # The tool that was interrupted goes on to its end on the server.
    deadline = time.monotonic() + 90
    while processes_in(fleet.roots["healthy-2"]) and time.monotonic() < deadline:
        time.sleep(0.5)
    fleet.controllers["healthy-2"].write_faults(None)

    # The LAN passwords appear in no output, at -vvv neither, nor in the report.
    reports = ""
    for name in ("vekcertprov-report.json", "vekcertprov-report.md", "vekcertprov-report.jsonl"):
        with open(os.path.join(fleet.scratch, "report", name)) as report_file:
            reports += report_file.read()
    for name, controller in fleet.controllers.items():
        for index, output in enumerate(fleet.outputs):
            check(controller.password not in output, "%s's LAN password is in the output of run %d" % (name, index + 1))
        check(controller.password not in reports, "%s's LAN password is in the report" % name)


def main():
    parser = argparse.ArgumentParser()
    for option in ("--scratch", "--base-root", "--source-dir", "--module", "--tls-endpoint", "--cpack",
                   "--cpack-config"):
        parser.add_argument(option, required=True)
    arguments = parser.parse_args()
    arguments.parallel_starts = 1
    for name in ("scratch", "base_root", "source_dir", "module", "tls_endpoint", "cpack_config"):
        setattr(arguments, name, os.path.abspath(getattr(arguments, name)))
    if "/test-scratch/" not in arguments.scratch + "/":
        print("the scratch directory must be below a test-scratch directory", file=sys.stderr)
        return 1
    for program in ("ansible-playbook", "ipmi_sim", "openssl"):
        if shutil.which(program) is None:
            print("FAIL: %s is needed (scripts/install-dependencies.sh --test)" % program, file=sys.stderr)
            return 1
    fleet = Fleet(arguments)
    try:
        fleet.set_up()
        scenario(fleet)
    except Skip as reason:
        print("SKIP: %s" % reason)
        return SKIP
    except CheckFailed as failure:
        failures.append(str(failure))
        print("FAIL: %s" % failure, file=sys.stderr)
    finally:
        fleet.tear_down()
    if failures:
        print("%d check(s) failed; logs in %s" % (len(failures), arguments.scratch), file=sys.stderr)
        return 1
    print("fleet of %d servers checked in %s" % (len(FAULTS), arguments.scratch))
    return 0


if __name__ == "__main__":
    sys.exit(main())
