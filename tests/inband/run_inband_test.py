#!/usr/bin/env python3
"""End-to-end test of the in-band path.

Boots QEMU guests (TCG) whose ISA KCS interface is served by ipmi_sim on the
host, with the OEM certificate command module loaded, and runs the shipped
tool inside them through the Linux IPMI driver (/dev/ipmi0). Each scenario
gets its own ipmi_sim and guest; the scenarios run in parallel.

Everything generated (the uncompressed kernel, the initramfs, ipmi_sim's
configuration and state, the consoles) goes below --work-dir.

Exit status: 0 when every scenario behaved, 1 when one did not, 77 when the
machine lacks what the test needs (QEMU, a kernel with its IPMI modules,
busybox, ipmi_sim, openssl).
"""

import argparse
import base64
import bz2
import concurrent.futures
import gzip
import hashlib
import lzma
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

SKIP = 77
HERE = Path(__file__).resolve().parent

# Loaded in this order; dependencies found in the modules are checked too.
GUEST_MODULES = ["ipmi_msghandler", "ipmi_devintf", "ipmi_si"]

GUEST_TOOL_PATH = "/usr/sbin/vekcertprov"


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def log(message):
    print(message, flush=True)


# --------------------------------------------------------------------------
# Host prerequisites


def find_program(name, explicit=None):
    if explicit:
        if os.access(explicit, os.X_OK):
            return explicit
        raise Skip(f"{explicit} is not an executable")
    found = shutil.which(name)
    if not found:
        # Administrative tools often live outside a normal user's PATH.
        for directory in ("/usr/sbin", "/sbin", "/usr/bin", "/bin"):
            candidate = os.path.join(directory, name)
            if os.access(candidate, os.X_OK):
                return candidate
    return found


def version_key(text):
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", text)]


def find_module_file(module_root, name):
    """Path of a kernel module below module_root, compressed or not."""
    preferred = module_root / "kernel" / "drivers" / "char" / "ipmi"
    suffixes = [".ko", ".ko.xz", ".ko.gz", ".ko.zst"]
    for suffix in suffixes:
        candidate = preferred / (name + suffix)
        if candidate.is_file():
            return candidate
    for directory, _, files in os.walk(module_root):
        for suffix in suffixes:
            if name + suffix in files:
                return Path(directory) / (name + suffix)
    return None


def choose_kernel(explicit_kernel, explicit_modules):
    """The kernel image and module tree to boot: the newest installed kernel
    that has the IPMI modules, unless given."""
    if explicit_kernel:
        kernel = Path(explicit_kernel)
        if not kernel.is_file():
            raise Skip(f"kernel {kernel} not found")
        if explicit_modules:
            modules = Path(explicit_modules)
        else:
            release = kernel.name.split("vmlinuz-", 1)[-1]
            modules = Path("/lib/modules") / release
        return kernel, modules
    candidates = []
    for kernel in Path("/boot").glob("vmlinuz-*"):
        release = kernel.name[len("vmlinuz-"):]
        modules = Path("/lib/modules") / release
        if kernel.is_file() and find_module_file(modules, "ipmi_si"):
            candidates.append((version_key(release), kernel, modules))
    if not candidates:
        raise Skip("no kernel in /boot with IPMI modules in /lib/modules "
                   "(Debian package linux-image-amd64)")
    candidates.sort()
    return candidates[-1][1], candidates[-1][2]


# --------------------------------------------------------------------------
# Kernel image


def decompress_xz(data):
    return lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data)


def decompress_lzma(data):
    return lzma.LZMADecompressor(format=lzma.FORMAT_ALONE).decompress(data)


def decompress_gzip(data):
    return zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(data)


def decompress_bzip2(data):
    return bz2.BZ2Decompressor().decompress(data)


def decompress_with(program):
    def run(data):
        tool = shutil.which(program)
        if not tool:
            raise ValueError(f"{program} not installed")
        result = subprocess.run(["timeout", "60", tool, "-dc"], input=data,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        # Trailing data after the stream makes the decompressor complain;
        # what it wrote before that is still the kernel.
        return result.stdout
    return run


# Compression magics of the payload inside a bzImage, as the kernel source's
# extract-vmlinux script looks for them.
KERNEL_COMPRESSIONS = [
    (b"\xfd7zXZ\x00", decompress_xz),
    (b"\x1f\x8b\x08", decompress_gzip),
    (b"\x28\xb5\x2f\xfd", decompress_with("zstd")),
    (b"\x5d\x00\x00\x00", decompress_lzma),
    (b"BZh", decompress_bzip2),
    (b"\x89\x4c\x5a", decompress_with("lzop")),
    (b"\x02\x21\x4c\x18", decompress_with("lz4")),
]


def extract_vmlinux(bzimage):
    data = bzimage.read_bytes()
    if data.startswith(b"\x7fELF"):
        return data
    for magic, decompress in KERNEL_COMPRESSIONS:
        offset = data.find(magic)
        while offset >= 0:
            try:
                out = decompress(data[offset:])
            except (lzma.LZMAError, zlib.error, OSError, EOFError, ValueError):
                out = b""
            if out.startswith(b"\x7fELF"):
                return out
            offset = data.find(magic, offset + 1)
    return None


def has_pvh_note(elf):
    """True when the ELF kernel carries the PVH entry note QEMU boots by."""
    if elf[4] != 2 or elf[5] != 1:  # 64-bit little-endian only
        return False
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    for index in range(phnum):
        header = phoff + index * phentsize
        p_type, = struct.unpack_from("<I", elf, header)
        if p_type != 4:  # PT_NOTE
            continue
        offset, = struct.unpack_from("<Q", elf, header + 8)
        size, = struct.unpack_from("<Q", elf, header + 32)
        position, end = offset, offset + size
        while position + 12 <= end:
            namesz, descsz, note_type = struct.unpack_from("<III", elf, position)
            name = elf[position + 12:position + 12 + namesz]
            if name.rstrip(b"\0") == b"Xen" and note_type == 18:  # XEN_ELFNOTE_PHYS32_ENTRY
                return True
            position += 12 + (namesz + 3) // 4 * 4 + (descsz + 3) // 4 * 4
    return False


def prepare_kernel(bzimage, work_dir):
    """The image to boot: the uncompressed ELF kernel when it can be booted
    by PVH (no decompression under TCG), else the bzImage itself."""
    stat = bzimage.stat()
    stamp = f"{bzimage} {stat.st_size} {int(stat.st_mtime)}\n"
    vmlinux = work_dir / "vmlinux"
    stamp_file = work_dir / "vmlinux.source"
    if vmlinux.is_file() and stamp_file.is_file() and stamp_file.read_text() == stamp:
        return vmlinux
    elf = extract_vmlinux(bzimage)
    if elf is None or not has_pvh_note(elf):
        log(f"note: no PVH-bootable kernel inside {bzimage}; booting it compressed")
        return bzimage
    partial = work_dir / "vmlinux.partial"
    partial.write_bytes(elf)
    partial.replace(vmlinux)
    stamp_file.write_text(stamp)
    return vmlinux


# --------------------------------------------------------------------------
# Initramfs


class Cpio:
    """Writer of a "newc" cpio archive, the format the kernel unpacks."""

    def __init__(self):
        self.parts = []
        self.inode = 1000
        self.names = set()

    def _entry(self, name, mode, data=b"", rdev=(0, 0)):
        name = name.lstrip("/")
        if name in self.names:
            return
        self.names.add(name)
        encoded = name.encode() + b"\0"
        self.inode += 1
        header = "070701" + "".join(f"{value:08x}" for value in (
            self.inode, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(encoded), 0))
        self.parts.append(header.encode() + encoded)
        self._pad()
        self.parts.append(data)
        self._pad()

    def _pad(self):
        length = sum(len(part) for part in self.parts)
        self.parts.append(b"\0" * (-length % 4))

    def directory(self, name):
        parts = name.strip("/").split("/")
        for depth in range(1, len(parts) + 1):
            self._entry("/".join(parts[:depth]), 0o040755)

    def file(self, name, data, mode=0o755):
        self.directory(os.path.dirname(name.strip("/")) or ".")
        self._entry(name, 0o100000 | mode, data)

    def symlink(self, name, target):
        self.directory(os.path.dirname(name.strip("/")) or ".")
        self._entry(name, 0o120777, target.encode())

    def char_device(self, name, major, minor):
        self._entry(name, 0o020600, rdev=(major, minor))

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return b"".join(self.parts)


def shared_libraries(binary, placed_sonames):
    """(path as the dynamic loader found it, real file) of every shared
    library the binary needs, its interpreter included. Libraries in
    placed_sonames are put into the guest by the caller."""
    result = subprocess.run(["timeout", "30", "ldd", str(binary)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    if "not a dynamic executable" in result.stdout:
        return []
    if result.returncode != 0:
        raise Failure(f"ldd {binary} failed:\n{result.stdout}")
    libraries = []
    for line in result.stdout.splitlines():
        line = line.strip()
        match = re.match(r"(\S+) => (\S+) \(0x[0-9a-f]+\)$", line)
        if match:
            # A copy installed on this machine must not stand in for the built one.
            if match.group(1) not in placed_sonames:
                libraries.append(match.group(2))
            continue
        match = re.match(r"(\S+) => not found$", line)
        if match:
            if match.group(1) not in placed_sonames:
                raise Failure(f"{binary} needs {match.group(1)}, which is not installed")
            continue
        match = re.match(r"(/\S+) \(0x[0-9a-f]+\)$", line)
        if match:
            libraries.append(match.group(1))
    return [(path, os.path.realpath(path)) for path in libraries]


def module_dependencies(data):
    match = re.search(rb"(?:^|\0)depends=([^\0]*)\0", data)
    if not match or not match.group(1):
        return []
    return match.group(1).decode().split(",")


def read_module(path):
    data = path.read_bytes()
    name = path.name
    if name.endswith(".xz"):
        data = decompress_xz(data)
    elif name.endswith(".gz"):
        data = gzip.decompress(data)
    elif name.endswith(".zst"):
        data = decompress_with("zstd")(data)
    if not data.startswith(b"\x7fELF"):
        raise Failure(f"cannot unpack kernel module {path}")
    return data


def guest_modules(module_root):
    """[(name, bytes)] of the IPMI modules and their dependencies, in load order."""
    ordered = []
    loaded = {}

    def add(name, chain):
        name = name.replace("-", "_")
        if name in loaded:
            return
        if name in chain:
            raise Failure(f"module dependency loop at {name}")
        path = find_module_file(module_root, name)
        if path is None:
            raise Skip(f"kernel module {name} not found below {module_root}")
        data = read_module(path)
        for dependency in module_dependencies(data):
            add(dependency, chain + [name])
        loaded[name] = data
        ordered.append(name)

    for name in GUEST_MODULES:
        add(name, [])
    return [(name, loaded[name]) for name in ordered]


def fill_template(path, values):
    text = path.read_text()
    for key, value in values.items():
        text = text.replace(f"@{key}@", value)
    leftover = re.search(r"@[A-Z_]+@", text)
    if leftover:
        raise Failure(f"{path}: no value for {leftover.group(0)}")
    return text


SEED_BUNDLE_GUEST_PATH = "/usr/share/vek-test/earlier-bundle.p12"


def build_initramfs(args, busybox, module_root, ipmitool, seed_bundle, destination):
    archive = Cpio()
    archive.file(SEED_BUNDLE_GUEST_PATH, seed_bundle, 0o600)
    for directory in ("bin", "sbin", "usr/bin", "usr/sbin", "lib", "lib64", "dev", "proc",
                      "sys", "tmp", "run", "etc", "lib/modules/vek"):
        archive.directory(directory)
    archive.char_device("dev/console", 5, 1)
    archive.char_device("dev/null", 1, 3)

    modules = guest_modules(module_root)
    for name, data in modules:
        archive.file(f"/lib/modules/vek/{name}.ko", data, 0o644)

    platform_libraries = {}
    for library in (args.krsupt, args.krvekkcs):
        if library is None:  # smoke run without the tool
            continue
        path = Path(library)
        if not path.is_file():
            raise Failure(f"{path} not found: build the stand-in libraries first")
        # The file under its soname, as the tool's run-time search path looks for it.
        soname = path.name if re.search(r"\.so\.\d+$", path.name) else re.sub(
            r"(\.so\.\d+)(\.\d+)*$", r"\1", path.name)
        platform_libraries[soname] = path

    binaries = [(GUEST_TOOL_PATH, Path(args.tool)), ("/bin/busybox", Path(busybox))]
    for soname, path in platform_libraries.items():
        binaries.append((f"{args.platform_libdir}/{soname}", path))
    if ipmitool:
        binaries.append(("/usr/bin/ipmitool", Path(ipmitool)))
    for guest_path, host_path in binaries:
        if not host_path.is_file():
            raise Failure(f"{host_path} not found")
        archive.file(guest_path, host_path.read_bytes(), 0o755)
        for loader_path, real_path in shared_libraries(host_path, platform_libraries):
            archive.file(loader_path, Path(real_path).read_bytes(), 0o755)

    bundle_path = args.bundle_path
    init = fill_template(HERE / "guest_init.sh.in", {
        "MODULES": " ".join(name for name, _ in modules),
        "IPMI_WAIT_TENTHS": "300",
        "BUNDLE_DIR": os.path.dirname(bundle_path),
        "BUNDLE_PATH": bundle_path,
        "SEED_BUNDLE": SEED_BUNDLE_GUEST_PATH,
        "AGENT_DIR": args.agent_dir,
        "INI_PATH": f"{args.agent_dir}/ini/krvekdy32.ini",
        "TOOL": GUEST_TOOL_PATH if not args.smoke else "true",
        "TOOL_ARGUMENT": "-install",
        "TOOL_TIMEOUT": str(args.tool_timeout),
    })
    archive.file("/init", init.encode(), 0o755)
    partial = destination.with_suffix(".partial")
    partial.write_bytes(archive.finish())
    partial.replace(destination)


# --------------------------------------------------------------------------
# One scenario: ipmi_sim and a guest


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    wanted = f"0100007F:{port:04X}"
    try:
        with open("/proc/net/tcp") as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                if fields[1] == wanted and fields[3] == "0A":
                    return True
    except OSError:
        pass
    return False


class Scenario:
    """One guest run and what it must leave behind.

    seed: the guest starts with a bundle from an earlier provisioning.
    bundle: "new" (a bundle other than the seed), "seed" (the seed, byte for
    byte) or "absent", in the guest after the run.
    stored: "certificate" (the controller keeps exactly the certificate text of
    the guest's bundle) or "nothing".
    """

    def __init__(self, name, description, fault, seed, status, bundle, stored, flag):
        self.name = name
        self.description = description
        self.fault = fault  # fault file text, None for no fault file
        self.seed = seed
        self.status = status
        self.bundle = bundle
        self.stored = stored
        self.flag = flag


def start_ipmi_sim(ipmi_sim, args, directory, module_options, deadline):
    """Starts ipmi_sim on a free loopback port; returns (process, port) once it listens."""
    for attempt in range(5):
        port = free_loopback_port()
        loadlib = ""
        if args.module:
            loadlib = f'loadlib "{args.module}" "{module_options}"'
        config = fill_template(HERE / "lan.conf.in", {"PORT": str(port), "LOADLIB": loadlib})
        (directory / "lan.conf").write_text(config)
        state = directory / "ipmi_sim-state"
        state.mkdir(exist_ok=True)
        output = open(directory / f"ipmi_sim.{attempt}.log", "w")
        process = subprocess.Popen(
            ["timeout", "-k", "5", str(deadline), ipmi_sim, "-n",
             "-c", str(directory / "lan.conf"), "-f", str(HERE / "bmc.emu"), "-s", str(state)],
            stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT, cwd=directory)
        output.close()
        for _ in range(100):
            if listening(port):
                return process, port, directory / f"ipmi_sim.{attempt}.log"
            if process.poll() is not None:
                break
            time.sleep(0.05)
        stop(process)
        # The port may have been taken between the probe and ipmi_sim's bind.
    last_log = (directory / f"ipmi_sim.{attempt}.log").read_text(errors="replace")
    raise Failure(f"ipmi_sim did not start listening; its output:\n{last_log}")


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def qemu_command(qemu, args, kernel, initramfs, port, console, seed):
    # Words of the command line that the kernel does not know are left to init.
    append = "console=ttyS0 panic=-1 oops=panic random.trust_cpu=on"
    if seed:
        append += " vek_seed_bundle"
    return [
        "timeout", "-k", "5", str(args.boot_timeout), qemu,
        "-accel", "tcg", "-machine", "pc", "-m", "256", "-smp", "1",
        "-nodefaults", "-nographic", "-no-reboot", "-monitor", "none",
        "-serial", f"file:{console}",
        "-kernel", str(kernel), "-initrd", str(initramfs),
        "-append", append,
        "-chardev", f"socket,id=ipmichr0,host=127.0.0.1,port={port},reconnect=10",
        "-device", "ipmi-bmc-extern,id=bmc0,chardev=ipmichr0",
        "-device", "isa-ipmi-kcs,bmc=bmc0",
    ]


def parse_console(text):
    text = text.replace("\r", "")
    report = {"status": None, "files": {}, "sha256": {}, "notes": [], "done": "@@VEK-DONE" in text}
    match = re.search(r"^@@VEK-STATUS (\d+)$", text, re.M)
    if match:
        report["status"] = int(match.group(1))
    for match in re.finditer(r"^@@VEK-(\w+)-SHA256 ([0-9a-f]{64})$", text, re.M):
        report["sha256"][match.group(1)] = match.group(2)
    for match in re.finditer(r"^@@VEK-(\w+)-BEGIN$\n(.*?)^@@VEK-\1-END$", text, re.M | re.S):
        name, body = match.group(1), match.group(2)
        if name in report["sha256"]:
            lines = [line for line in body.splitlines()
                     if re.fullmatch(r"[A-Za-z0-9+/=]+", line)]
            report["files"][name] = base64.b64decode("".join(lines))
        else:
            report["files"][name] = body.encode()
    for match in re.finditer(r"^@@VEK (.*)$", text, re.M):
        report["notes"].append(match.group(1))
    return report


def password_environment():
    """The environment for openssl with the bundle password of the build
    (VEK_BUNDLE_PASSWORD, set by CTest) in it."""
    environment = dict(os.environ)
    environment.setdefault("VEK_BUNDLE_PASSWORD", "qupa")
    return environment


def make_seed_bundle(openssl, work_dir):
    """A bundle as an earlier provisioning left it, made with openssl."""
    key, certificate, bundle = (work_dir / name for name in ("seed.key", "seed.crt", "seed.p12"))
    steps = [
        [openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
         "-subj", "/CN=earlier-client", "-keyout", str(key), "-out", str(certificate)],
        [openssl, "pkcs12", "-export", "-inkey", str(key), "-in", str(certificate),
         "-passout", "env:VEK_BUNDLE_PASSWORD", "-out", str(bundle)],
    ]
    for step in steps:
        result = subprocess.run(["timeout", "60"] + step, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=password_environment())
        if result.returncode != 0:
            raise Failure(f"making the earlier bundle failed:\n{result.stdout.decode(errors='replace')}")
    return bundle.read_bytes()


def certificate_pem(bundle, directory, openssl):
    """The PEM text of the client certificate in a PKCS#12 bundle."""
    path = directory / "guest-bundle.p12"
    path.write_bytes(bundle)
    environment = password_environment()
    errors = ""
    for extra in ([], ["-legacy"]):
        result = subprocess.run(
            ["timeout", "30", openssl, "pkcs12", "-in", str(path), "-nokeys", "-clcerts",
             "-passin", "env:VEK_BUNDLE_PASSWORD"] + extra,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
        if result.returncode == 0:
            pem = subprocess.run(["timeout", "30", openssl, "x509", "-outform", "PEM"],
                                 input=result.stdout, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
            if pem.returncode == 0:
                return pem.stdout
            errors += pem.stderr.decode(errors="replace")
        errors += result.stderr.decode(errors="replace")
    raise Failure(f"the guest's bundle cannot be read with the bundle password:\n{errors}")


def ini_has_flag(text):
    section = None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1].strip()
            continue
        if section == "Tavik TLS Capability" and "=" in line:
            key, value = (part.strip() for part in line.split("=", 1))
            if key == "TLSCapable" and value == "TRUE":
                return True
    return False


def run_scenario(scenario, args, tools, kernel, initramfs, seed_bundle):
    try:
        return run_scenario_checked(scenario, args, tools, kernel, initramfs, seed_bundle)
    except (Failure, OSError, subprocess.SubprocessError) as reason:
        return False, f"[{scenario.name}] {scenario.description}: FAILED: {reason}"


def run_scenario_checked(scenario, args, tools, kernel, initramfs, seed_bundle):
    directory = Path(args.work_dir) / scenario.name
    if directory.exists():
        shutil.rmtree(directory)
    directory.mkdir(parents=True)
    store = directory / "stored-certificate.pem"
    fault = directory / "fault"
    if scenario.fault is not None:
        fault.write_text(scenario.fault)
    module_options = module_options_for(store, fault)
    console = directory / "console.log"

    started = time.monotonic()
    process, port, sim_log = start_ipmi_sim(tools["ipmi_sim"], args, directory, module_options,
                                            args.boot_timeout + 30)
    try:
        command = qemu_command(tools["qemu"], args, kernel, initramfs, port, console,
                               scenario.seed)
        (directory / "qemu.command").write_text(" ".join(command) + "\n")
        with open(directory / "qemu.log", "w") as qemu_log:
            qemu = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=qemu_log,
                                  stderr=subprocess.STDOUT, timeout=args.boot_timeout + 20)
    finally:
        sim_status = process.poll()
        stop(process)
    elapsed = time.monotonic() - started

    text = console.read_text(errors="replace") if console.exists() else ""
    report = parse_console(text)
    problems = []
    if sim_status is not None:
        problems.append(f"ipmi_sim ended during the run with status {sim_status}")
    if qemu.returncode == 124:
        problems.append(f"the guest did not power off within {args.boot_timeout} s")
    elif qemu.returncode != 0:
        problems.append(f"QEMU exited with status {qemu.returncode} (see {directory}/qemu.log)")
    if not report["done"]:
        problems.append("the guest's init did not finish")

    for name, digest in report["sha256"].items():
        data = report["files"].get(name)
        if data is None or hashlib.sha256(data).hexdigest() != digest:
            problems.append(f"the {name} file came garbled through the console")
            report["files"].pop(name, None)

    if args.smoke:
        if not any(note.startswith("device id: ") and re.search(r"\b[0-9a-f]{2}\b", note)
                   for note in report["notes"]):
            problems.append("no Get Device ID answer through /dev/ipmi0")
        return finish_scenario(scenario, problems, report, directory, text, sim_log, elapsed)

    output = report["files"].pop("OUTPUT", b"").decode(errors="replace").strip()
    if output:
        report["notes"].extend(f"tool: {line}" for line in output.splitlines())
    # A sanitizer build reports undefined behaviour without failing the run.
    if re.search(r"runtime error:|(Address|Leak|UndefinedBehavior)Sanitizer", output):
        problems.append("a sanitizer reported an error in the tool")
    if report["status"] is None:
        problems.append("the guest reported no exit status of the tool")
    elif report["status"] != scenario.status:
        problems.append(f"tool exit status {report['status']}, expected {scenario.status}")

    stored = store.read_bytes() if store.exists() else b""
    bundle = report["files"].get("BUNDLE")
    if scenario.bundle == "absent" and bundle is not None:
        problems.append("a bundle file was left in the guest")
    elif scenario.bundle != "absent" and bundle is None:
        problems.append("no bundle file in the guest after the run")
    elif scenario.bundle == "seed" and bundle != seed_bundle:
        problems.append("the earlier bundle was changed")
    elif scenario.bundle == "new" and bundle == seed_bundle:
        problems.append("the earlier bundle was kept instead of a new one")

    if scenario.stored == "certificate":
        if not stored:
            problems.append("the controller stored no certificate")
        elif bundle is not None:
            pem = certificate_pem(bundle, directory, tools["openssl"])
            if stored != pem:
                (directory / "expected-certificate.pem").write_bytes(pem)
                problems.append("the controller stored other text than the bundle's certificate "
                                f"(compare {store} with {directory}/expected-certificate.pem)")
    elif stored:
        problems.append(f"the controller stored {len(stored)} bytes, expected nothing")

    ini = report["files"].get("INI", b"").decode(errors="replace")
    if scenario.flag and not ini_has_flag(ini):
        problems.append("the INI file lacks TLSCapable=TRUE in [Tavik TLS Capability]")
    if not scenario.flag and ini_has_flag(ini):
        problems.append("the INI file has the TLS flag although the run did not provision")
    return finish_scenario(scenario, problems, report, directory, text, sim_log, elapsed)


def finish_scenario(scenario, problems, report, directory, text, sim_log, elapsed):
    lines = [f"[{scenario.name}] {scenario.description}: "
             f"{'ok' if not problems else 'FAILED'} ({elapsed:.1f} s)"]
    for note in report["notes"]:
        lines.append(f"[{scenario.name}]   guest: {note}")
    for problem in problems:
        lines.append(f"[{scenario.name}]   {problem}")
    if problems:
        lines.append(f"[{scenario.name}]   files in {directory}; last console lines:")
        for line in text.replace("\r", "").splitlines()[-40:]:
            lines.append(f"[{scenario.name}]   | {line}")
        sim_text = sim_log.read_text(errors="replace") if sim_log.exists() else ""
        for line in sim_text.splitlines()[-20:]:
            lines.append(f"[{scenario.name}]   ipmi_sim| {line}")
    return not problems, "\n".join(lines)


# --------------------------------------------------------------------------
# The simulator module's options and fault files


def module_options_for(store, fault):
    """Options of the module: where it keeps the accepted certificate, and the
    fault file it reads on every request (no file: no faults)."""
    if any(re.search(r'[\s"]', str(path)) for path in (store, fault)):
        raise Failure(f"the module options cannot hold the path {store.parent}: "
                      "use a build directory without blanks or quotes")
    return f"store={store} faults={fault}"


SCENARIOS = [
    Scenario("success", "first provisioning, the controller accepts the certificate",
             fault=None, seed=False,
             status=0, bundle="new", stored="certificate", flag=True),
    Scenario("unsupported", "the controller answers 0xC1 (command not supported)",
             fault="unsupported=0xC1\n", seed=True,
             status=0, bundle="seed", stored="nothing", flag=False),
    Scenario("refused", "the controller refuses a chunk in mid-upload",
             fault="upload_refuse_offset=500\nupload_refuse_code=0xD4\n", seed=True,
             status=255, bundle="absent", stored="nothing", flag=False),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", help="the shipped vekcertprov executable")
    parser.add_argument("--krsupt", help="libkrsupt.so.3 stand-in")
    parser.add_argument("--krvekkcs", help="libkrvekkcs.so.3 stand-in")
    parser.add_argument("--module", help="ipmi_sim module of the OEM certificate command")
    parser.add_argument("--work-dir", required=True, help="directory for everything generated")
    parser.add_argument("--bundle-path", default="/etc/cim/quibro/quenlo/Vek/rceclient.p12")
    parser.add_argument("--agent-dir", default="/opt/quibro/quenlo/Vek")
    parser.add_argument("--platform-libdir", default="/opt/quibro/quenlo/Vek/lib")
    parser.add_argument("--kernel", help="kernel image (default: newest /boot/vmlinuz-*)")
    parser.add_argument("--modules-dir", help="module tree of that kernel")
    parser.add_argument("--qemu", help="qemu-system-x86_64")
    parser.add_argument("--busybox", help="static busybox")
    parser.add_argument("--ipmi-sim", help="ipmi_sim")
    parser.add_argument("--no-ipmitool", action="store_true",
                        help="leave ipmitool's Get Device ID out of the guest")
    parser.add_argument("--scenario", action="append", choices=[s.name for s in SCENARIOS],
                        help="run only this scenario (repeatable)")
    parser.add_argument("--smoke", action="store_true",
                        help="check only that /dev/ipmi0 answers Get Device ID in the guest")
    parser.add_argument("--boot-timeout", type=int, default=150)
    parser.add_argument("--tool-timeout", type=int, default=100)
    args = parser.parse_args()

    started = time.monotonic()
    try:
        work_dir = Path(args.work_dir).resolve()
        args.work_dir = str(work_dir)
        # ipmi_sim and QEMU run in the scenarios' directories.
        for option in ("tool", "krsupt", "krvekkcs", "module"):
            if getattr(args, option):
                setattr(args, option, os.path.abspath(getattr(args, option)))
        work_dir.mkdir(parents=True, exist_ok=True)
        tools = {}
        for key, name, explicit, package in (
                ("qemu", "qemu-system-x86_64", args.qemu, "qemu-system-x86"),
                ("ipmi_sim", "ipmi_sim", args.ipmi_sim, "openipmi"),
                ("openssl", "openssl", None, "openssl")):
            tools[key] = find_program(name, explicit)
            if not tools[key]:
                raise Skip(f"{name} not found (Debian package {package})")
        busybox = args.busybox or "/bin/busybox"
        if not os.access(busybox, os.X_OK):
            raise Skip(f"{busybox} not found (Debian package busybox-static)")
        if not shutil.which("ldd"):
            raise Skip("ldd not found")
        ipmitool = None if args.no_ipmitool else find_program("ipmitool")
        if args.smoke and not ipmitool:
            raise Skip("ipmitool not found (Debian package ipmitool)")
        if not args.smoke:
            for option in ("tool", "krsupt", "krvekkcs", "module"):
                if not getattr(args, option):
                    parser.error(f"--{option.replace('_', '-')} is required")
        else:
            args.tool = args.tool or "/bin/true"

        bzimage, module_root = choose_kernel(args.kernel, args.modules_dir)
        kernel = prepare_kernel(bzimage, work_dir)
        initramfs = work_dir / "initramfs.cpio"
        seed_bundle = make_seed_bundle(tools["openssl"], work_dir)
        build_initramfs(args, busybox, module_root, ipmitool, seed_bundle, initramfs)
        log(f"kernel {kernel} (from {bzimage}), initramfs {initramfs} "
            f"({initramfs.stat().st_size // 1024} KiB), prepared in "
            f"{time.monotonic() - started:.1f} s")

        scenarios = [s for s in SCENARIOS if not args.scenario or s.name in args.scenario]
        if args.smoke:
            scenarios = [Scenario("smoke", "Get Device ID through /dev/ipmi0", None, False,
                                  0, "absent", "nothing", False)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(scenarios)) as pool:
            futures = [pool.submit(run_scenario, s, args, tools, kernel, initramfs, seed_bundle)
                       for s in scenarios]
            results = [future.result() for future in futures]
    except Skip as reason:
        log(f"SKIP: {reason}")
        return SKIP
    except Failure as reason:
        log(f"FAILED: {reason}")
        return 1

    for _, text in results:
        log(text)
    passed = all(ok for ok, _ in results)
    log(f"{'all scenarios passed' if passed else 'FAILED'} in {time.monotonic() - started:.1f} s")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
