#!/usr/bin/env python3
"""End-to-end test of the in-band path.

Boots QEMU guests (TCG) and runs the shipped tool inside them through the
Linux IPMI driver (/dev/ipmi0), as it runs on a server: on KCS, BT and SSIF
system interfaces served by ipmi_sim on the host (the shared simulator
set-up of simulator/, with the OEM certificate command module), on QEMU's own
BMC, and without a usable device. Each scenario gets its own guest (and
ipmi_sim); the scenarios run in parallel, a few at a time. Each prints the
tool's run time in the guest and the upload's time on the wire.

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
import ctypes
import gzip
import hashlib
import lzma
import os
import re
import secrets
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib
from pathlib import Path

SKIP = 77
HERE = Path(__file__).resolve().parent
SIMULATOR_DIR = HERE.parent.parent / "simulator"
# Nothing is written into the source tree, compiled modules included.
sys.dont_write_bytecode = True
sys.path.insert(0, str(SIMULATOR_DIR))
import free_port  # noqa: E402  (the port rule shared by everything that starts ipmi_sim)

# Every module a scenario may load; their dependencies are found in them.
GUEST_MODULES = ["ipmi_msghandler", "ipmi_devintf", "ipmi_si", "ipmi_ssif", "i2c_piix4"]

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
    # Module names use "_" where some file names use "-" (i2c-piix4.ko).
    spellings = [name, name.replace("_", "-")]
    for spelling in spellings:
        for suffix in suffixes:
            candidate = preferred / (spelling + suffix)
            if candidate.is_file():
                return candidate
    for directory, _, files in os.walk(module_root):
        for spelling in spellings:
            for suffix in suffixes:
                if spelling + suffix in files:
                    return Path(directory) / (spelling + suffix)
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


def kernel_enables_landlock(bzimage):
    """True when the kernel's configuration (config-<release> beside it)
    builds Landlock in and names it in its default security modules, False
    when not, None without the configuration."""
    config = bzimage.parent / ("config-" + bzimage.name.split("vmlinuz-", 1)[-1])
    if not config.is_file():
        return None
    text = config.read_text(errors="replace")
    lsm = re.search(r'^CONFIG_LSM="([^"]*)"', text, re.M)
    return bool(re.search(r"^CONFIG_SECURITY_LANDLOCK=y$", text, re.M) and lsm
                and "landlock" in lsm.group(1).split(","))


def check_confinement(scenario, output, landlock_by_default, problems, measures):
    """The tool's debug line of what it applied: the Landlock ABI when the
    guest's kernel enables Landlock, else the fallback; the filter on."""
    line = re.search(r"^(?:\S+: )?confinement: (.*)$", output, re.M)
    if not line:
        problems.append("the tool printed no confinement line (VEKCERTPROV_DEBUG=1)")
        return
    words = line.group(1)
    abi = re.match(r"Landlock ABI (\d+), writes only at ", words)
    expect_landlock = scenario.landlock and landlock_by_default is not False
    if abi:
        measures.append(f"Landlock ABI {abi.group(1)}")
    else:
        measures.append("no Landlock: " + words.split(";")[0])
    if expect_landlock and landlock_by_default and not abi:
        problems.append(f"the guest's kernel enables Landlock, the tool did not use it: {words}")
    if not scenario.landlock and (abi or "Landlock not enabled in this kernel" not in words):
        problems.append(f"Landlock left out at boot, the tool says: {words}")
    if not words.endswith("; system call filter on"):
        problems.append(f"the system call filter is not on: {words}")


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
    """({name: bytes}, {name: [dependencies]}) of the guest's modules and what they need."""
    loaded = {}
    needs = {}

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
        needs[name] = [dependency.replace("-", "_") for dependency in module_dependencies(data)]
        for dependency in needs[name]:
            add(dependency, chain + [name])
        loaded[name] = data

    for name in GUEST_MODULES:
        add(name, [])
    return loaded, needs


def load_order(wanted, needs):
    """The modules in wanted and all they need, each after what it needs."""
    ordered = []

    def add(name):
        if name not in ordered:
            for dependency in needs[name]:
                add(dependency)
            ordered.append(name)

    for name in wanted:
        add(name)
    return ordered


def fill_template(path, values):
    text = path.read_text()
    for key, value in values.items():
        text = text.replace(f"@{key}@", value)
    leftover = re.search(r"@[A-Z_]+@", text)
    if leftover:
        raise Failure(f"{path}: no value for {leftover.group(0)}")
    return text


TEST_DATA_GUEST_DIR = "/usr/share/vek-test"
SEED_BUNDLE_GUEST_PATH = f"{TEST_DATA_GUEST_DIR}/earlier-bundle.p12"
EARLIER_INI_GUEST_PATH = f"{TEST_DATA_GUEST_DIR}/earlier.ini"
CROSS_CHECK_GUEST_PATH = f"{TEST_DATA_GUEST_DIR}/cross-check.pem"

# The agent's INI file as the guest starts with it: other sections and keys,
# a comment, and the flag not yet set. A run that sets the flag keeps all else.
EARLIER_INI = """; host agent settings
[General]
AgentName=vekagent
LogLevel=2

[Tavik TLS Capability]
TLSCapable=FALSE
Port=5989

[Paths]
Data=/var/lib/vek
"""
FLAG_SECTION, FLAG_KEY = "Tavik TLS Capability", "TLSCapable"


def build_initramfs(args, busybox, modules, ipmitool, test_data, destination):
    archive = Cpio()
    for guest_path, data in test_data.items():
        archive.file(guest_path, data, 0o600)
    for directory in ("bin", "sbin", "usr/bin", "usr/sbin", "lib", "lib64", "dev", "proc",
                      "sys", "tmp", "run", "etc", "lib/modules/vek"):
        archive.directory(directory)
    archive.char_device("dev/console", 5, 1)
    archive.char_device("dev/null", 1, 3)

    for name, data in modules.items():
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
        "IPMI_WAIT_TENTHS": "300",
        "BUNDLE_DIR": os.path.dirname(bundle_path),
        "BUNDLE_PATH": bundle_path,
        "SEED_BUNDLE": SEED_BUNDLE_GUEST_PATH,
        "EARLIER_INI": EARLIER_INI_GUEST_PATH,
        "CROSS_CHECK_TEXT": CROSS_CHECK_GUEST_PATH,
        "INI_PATH": f"{args.agent_dir}/ini/krvekdy32.ini",
        "TOOL": GUEST_TOOL_PATH if not args.smoke else "true",
        "TOOL_TIMEOUT": str(args.tool_timeout),
    })
    archive.file("/init", init.encode(), 0o755)
    partial = destination.with_suffix(".partial")
    partial.write_bytes(archive.finish())
    partial.replace(destination)


# --------------------------------------------------------------------------
# Processes of a scenario

LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def die_with_parent():
    """In the child before exec: ipmi_sim and QEMU never outlive the test."""
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# ipmi_sim's name for the system interface it reports; SSIF has none of its own.
SIMULATOR_CHANNEL = {"kcs": "kcs", "bt": "bt", "ssif": "15"}


def start_ipmi_sim(ipmi_sim, module, directory, module_options, interface):
    """Starts ipmi_sim from the shared template and emulator commands, serving
    the guest's system interface on a loopback TCP port (and LAN 2.0, unused
    here, on a UDP port), by the port rule of simulator/free_port.py.
    Returns (process, serial port, log path)."""
    state = directory / "ipmi_sim-state"
    state.mkdir(exist_ok=True)
    config_path = directory / "lan.conf"
    for attempt in range(5):
        lan_port = free_port.free_loopback_port("udp")
        serial_port = free_port.free_loopback_port("tcp")
        config = fill_template(SIMULATOR_DIR / "ipmi_sim.conf.in", {
            "LAN_PORT": str(lan_port),
            "SYSTEM_INTERFACE":
                f"serial {SIMULATOR_CHANNEL[interface]} 127.0.0.1 {serial_port} codec VM",
            "ADMIN_USER": "vekadmin",
            "ADMIN_PASSWORD": secrets.token_hex(8),
            "MODULE": module,
            "MODULE_OPTIONS": module_options,
        })
        config_path.unlink(missing_ok=True)
        descriptor = os.open(config_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(descriptor, "w") as config_file:
            config_file.write(config)
        log_path = directory / f"ipmi_sim.{attempt}.log"
        with open(log_path, "w") as output:
            process = subprocess.Popen(
                [ipmi_sim, "-n", "-c", str(config_path), "-f", str(SIMULATOR_DIR / "bmc.emu"),
                 "-s", str(state), "-p"],
                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                cwd=directory, preexec_fn=die_with_parent)
        for _ in range(200):
            if (free_port.owned_alone(process.pid, "tcp", serial_port)
                    and free_port.owned_alone(process.pid, "udp", lan_port)):
                return process, serial_port, log_path
            if process.poll() is not None:
                break
            time.sleep(0.05)
        stop(process)
    raise Failure(f"ipmi_sim did not start; its output:\n{log_path.read_text(errors='replace')}")


# QEMU's ipmi-bmc-extern and ipmi_sim talk the "VM" codec: a message ends with
# 0xA0, a control command with 0xA1, and 0xAA escapes the next byte (xor 0x10).
# A message is sequence number, network function and LUN, command, data, checksum.
VM_MESSAGE_END, VM_COMMAND_END, VM_ESCAPE = 0xA0, 0xA1, 0xAA
CERTIFICATE_NETFN, CERTIFICATE_COMMAND = 0x30, 0xDB


def vm_frames(buffer):
    """Complete frames at the front of buffer, which keeps what is left."""
    frames = []
    while True:
        ends = [at for at in (buffer.find(VM_MESSAGE_END), buffer.find(VM_COMMAND_END)) if at >= 0]
        if not ends:
            return frames
        end = min(ends)
        frames.append(bytes(buffer[:end + 1]))
        del buffer[:end + 1]


def vm_message(frame):
    """The unescaped content of a message frame, None for a control command."""
    if frame[-1] != VM_MESSAGE_END:
        return None
    content, escaped = bytearray(), False
    for byte in frame[:-1]:
        if escaped:
            content.append(byte ^ 0x10)
            escaped = False
        elif byte == VM_ESCAPE:
            escaped = True
        else:
            content.append(byte)
    return bytes(content)


class Relay:
    """Sits between QEMU's ipmi-bmc-extern and ipmi_sim's system interface,
    forwarding whole frames and noting the certificate commands and their
    answers. With silent_after=N it forwards nothing more, either way, from
    the guest's certificate command N+1 on: a controller that stops
    answering in mid-upload, while the connection stays up.

    Not used for SSIF: QEMU's smbus-ipmi keeps serving the previous answer
    until the next one arrives, and the kernel's SSIF driver reads a few
    milliseconds after its request, so every hop of latency risks a stale
    answer there.
    """

    def __init__(self, target_port, silent_after=None):
        self.target_port = target_port
        self.silent_after = silent_after
        self.requests = []  # (monotonic time, request data) of certificate commands
        self.answers = []  # (monotonic time, completion code)
        self.silent_since = None
        self.failure = None
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def close(self):
        self.done.set()
        self.thread.join(10)
        self.listener.close()

    def _run(self):
        try:
            self.listener.settimeout(0.2)
            while not self.done.is_set():
                try:
                    guest, _ = self.listener.accept()
                    break
                except socket.timeout:
                    continue
            else:
                return
            with guest, socket.create_connection(("127.0.0.1", self.target_port), 10) as bmc:
                # Small frames go out at once: the SSIF driver reads the answer
                # soon after the request, and QEMU hands it an old one meanwhile.
                for side in (guest, bmc):
                    side.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self._forward(guest, bmc)
        except OSError as reason:
            self.failure = f"relay: {reason}"

    def _forward(self, guest, bmc):
        pending = {guest: bytearray(), bmc: bytearray()}
        while not self.done.is_set():
            readable, _, _ = select.select([guest, bmc], [], [], 0.2)
            for side in readable:
                data = side.recv(4096)
                if not data:
                    return
                pending[side] += data
                for frame in vm_frames(pending[side]):
                    if side is guest:
                        self._note_request(frame)
                    else:
                        self._note_answer(frame)
                    if self.silent_since is None:
                        (bmc if side is guest else guest).sendall(frame)

    def _note_request(self, frame):
        content = vm_message(frame)
        if not content or len(content) < 4 or content[1] >> 2 != CERTIFICATE_NETFN \
                or content[2] != CERTIFICATE_COMMAND:
            return
        self.requests.append((time.monotonic(), content[3:-1]))
        if self.silent_after is not None and len(self.requests) > self.silent_after \
                and self.silent_since is None:
            self.silent_since = time.monotonic()

    def _note_answer(self, frame):
        content = vm_message(frame)
        if content and len(content) >= 5 and content[1] >> 2 == CERTIFICATE_NETFN + 1 \
                and content[2] == CERTIFICATE_COMMAND:
            self.answers.append((time.monotonic(), content[3]))

    def upload_summary(self):
        """The certificate upload as seen on the wire: from its first chunk
        (offset 0 of a text longer than the probe "test") to the last answer."""
        start = None
        chunks = 0
        for moment, data in self.requests:
            if len(data) >= 8 and data[0:2] == b"\x00\x01":
                total, offset = data[2] | data[3] << 8, data[6] | data[7] << 8
                if start is None and offset == 0 and total > 4:
                    start = moment
                if start is not None:
                    chunks += 1
        if start is None or not self.answers:
            return None
        return chunks, (self.answers[-1][0] - start) * 1000


INTERFACE_DEVICES = {
    "kcs": ["-device", "isa-ipmi-kcs,bmc=bmc0"],
    "bt": ["-device", "isa-ipmi-bt,bmc=bmc0"],
    # On the PIIX4 power management SMBus of the pc machine.
    "ssif": ["-device", "smbus-ipmi,bmc=bmc0,address=0x42"],
}


def qemu_command(qemu, args, kernel, initramfs, console, scenario, port, modules):
    # Words of the command line that the kernel does not know are left to init.
    append = ["console=ttyS0", "panic=-1", "oops=panic", "random.trust_cpu=on",
              f"vek_action={scenario.action}", f"vek_modules={','.join(modules)}",
              f"vek_device={scenario.device}"]
    if scenario.seed:
        append.append("vek_seed")
    append += scenario.kernel_args
    command = [
        qemu, "-accel", "tcg", "-machine", "pc", "-m", "256", "-smp", "1",
        "-nodefaults", "-nographic", "-no-reboot", "-monitor", "none",
        "-serial", f"file:{console}",
        "-kernel", str(kernel), "-initrd", str(initramfs),
        "-append", " ".join(append),
    ]
    if scenario.bmc == "extern":
        command += ["-chardev", f"socket,id=ipmichr0,host=127.0.0.1,port={port},reconnect=10",
                    "-device", "ipmi-bmc-extern,id=bmc0,chardev=ipmichr0"]
    elif scenario.bmc == "qemu":
        command += ["-device", "ipmi-bmc-sim,id=bmc0"]
    if scenario.interface:
        command += INTERFACE_DEVICES[scenario.interface]
    return command


def parse_console(text):
    text = text.replace("\r", "")
    report = {"status": None, "run_ms": None, "files": {}, "sha256": {}, "notes": [],
              "done": "@@VEK-DONE" in text}
    match = re.search(r"^@@VEK-STATUS (\d+)$", text, re.M)
    if match:
        report["status"] = int(match.group(1))
    match = re.search(r"^@@VEK-RUN-MS (\d+)$", text, re.M)
    if match:
        report["run_ms"] = int(match.group(1))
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


# --------------------------------------------------------------------------
# Expected outcomes


def password_environment():
    """The environment for openssl with the bundle password of the build
    (VEK_BUNDLE_PASSWORD, set by CTest) in it."""
    environment = dict(os.environ)
    environment.setdefault("VEK_BUNDLE_PASSWORD", "qupa")
    return environment


def make_seed_bundle(openssl, work_dir):
    """A bundle as an earlier provisioning left it, made with openssl, and its
    certificate's PEM text."""
    key, certificate, bundle = (work_dir / name for name in ("seed.key", "seed.crt", "seed.p12"))
    steps = [
        [openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
         "-subj", "/CN=earlier-client", "-keyout", str(key), "-out", str(certificate)],
        [openssl, "pkcs12", "-export", "-inkey", str(key), "-in", str(certificate),
         "-passout", "env:VEK_BUNDLE_PASSWORD", "-out", str(bundle)],
    ]
    for step in steps:
        result = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                env=password_environment(), timeout=60)
        if result.returncode != 0:
            raise Failure("making the earlier bundle failed:\n"
                          f"{result.stdout.decode(errors='replace')}")
    return bundle.read_bytes(), certificate.read_bytes()


def certificate_pem(bundle, directory, openssl):
    """The PEM text of the client certificate in a PKCS#12 bundle."""
    path = directory / "guest-bundle.p12"
    path.write_bytes(bundle)
    environment = password_environment()
    errors = ""
    for extra in ([], ["-legacy"]):
        result = subprocess.run(
            [openssl, "pkcs12", "-in", str(path), "-nokeys", "-clcerts",
             "-passin", "env:VEK_BUNDLE_PASSWORD"] + extra,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment, timeout=30)
        if result.returncode == 0:
            pem = subprocess.run([openssl, "x509", "-outform", "PEM"], input=result.stdout,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
            if pem.returncode == 0:
                return pem.stdout
            errors += pem.stderr.decode(errors="replace")
        errors += result.stderr.decode(errors="replace")
    raise Failure(f"the guest's bundle cannot be read with the bundle password:\n{errors}")


def ini_entries(text):
    """(section, key, value) of every key, and (section, None, line) of every
    comment, in file order; blank lines and spacing around "=" left out."""
    entries, section = [], None
    for line in text.splitlines():
        line = line.strip()
        if not line:
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1].strip()
            entries.append((section, None, None))
        elif line.startswith((";", "#")) or "=" not in line:
            entries.append((section, None, line))
        else:
            key, value = (part.strip() for part in line.split("=", 1))
            entries.append((section, key, value))
    return entries


def ini_with_flag(text):
    return [(section, key, "TRUE" if (section, key) == (FLAG_SECTION, FLAG_KEY) else value)
            for section, key, value in ini_entries(text)]


class Scenario:
    """One guest run and what it must leave behind.

    interface: "kcs", "bt", "ssif", or None (no IPMI device in the guest).
    bmc: "extern" (ipmi_sim with the certificate module, through the relay),
    "qemu" (QEMU's own ipmi-bmc-sim, which lacks the certificate command), or None.
    action: "-install", "-delete", or "ipmitool" (an upload of the
    cross-check text with ipmitool -I open instead of the tool).
    device: what the guest must see: "ready" (/dev/ipmi0), "no-node" (the
    driver found the controller, no device node), "none".
    seed: the guest starts with a bundle of an earlier provisioning.
    bundle: after the run, "new" (a bundle other than the seed), "seed" (the
    seed, byte for byte), "absent", or "seed-or-absent".
    stored: "certificate" (exactly the certificate text of the guest's bundle),
    "cross-check" (exactly the text ipmitool sent), or "nothing".
    ini: "flag" (the earlier INI with TLSCapable=TRUE, all else as it was) or
    "untouched" (byte for byte).
    own_time_limit: seconds the tool may take besides key generation, or None.
    """

    def __init__(self, name, description, interface="kcs", bmc="extern", action="-install",
                 modules=("ipmi_msghandler", "ipmi_devintf", "ipmi_si"), device="ready",
                 fault=None, silent_after=None, seed=True, status=0, bundle="new",
                 stored="certificate", ini="flag", own_time_limit=None, kernel_args=(),
                 landlock=True):
        self.name, self.description = name, description
        # Extra kernel command line words, and whether they leave Landlock on.
        self.kernel_args, self.landlock = list(kernel_args), landlock
        self.interface, self.bmc, self.action = interface, bmc, action
        self.modules, self.device = list(modules), device
        self.fault, self.silent_after, self.seed = fault, silent_after, seed
        self.status, self.bundle, self.stored, self.ini = status, bundle, stored, ini
        self.own_time_limit = own_time_limit


# The active security modules of a boot without Landlock (modules the kernel
# lacks are left out by it).
NO_LANDLOCK_LSM = "lockdown,yama,integrity,apparmor"
SSIF_MODULES = ("ipmi_msghandler", "ipmi_devintf", "i2c_piix4", "ipmi_ssif")
UNTOUCHED = dict(bundle="seed", stored="nothing", ini="untouched")
# Without a device the tool must give up at once (the IPMI library finds no
# device node); what it may spend besides key generation:
NO_DEVICE_LIMIT_S = 2.0
# A controller that goes silent: the kernel answers 0xC3 after about 4 s and
# the library's in-band retry is bounded to a few seconds.
SILENT_CONTROLLER_LIMIT_S = 15.0

SCENARIOS = [
    Scenario("kcs-install", "KCS, first provisioning", seed=False),
    Scenario("kcs-delete", "KCS, -delete over an earlier bundle", action="-delete"),
    Scenario("bt-install", "BT, first provisioning", interface="bt", seed=False),
    Scenario("bt-delete", "BT, -delete over an earlier bundle", interface="bt",
             action="-delete"),
    Scenario("ssif-install", "SSIF, first provisioning", interface="ssif",
             modules=SSIF_MODULES, seed=False),
    Scenario("ssif-delete", "SSIF, -delete over an earlier bundle", interface="ssif",
             modules=SSIF_MODULES, action="-delete"),
    Scenario("qemu-bmc-install", "QEMU's own BMC (no certificate command), -install",
             bmc="qemu", **UNTOUCHED),
    Scenario("qemu-bmc-delete", "QEMU's own BMC (no certificate command), -delete",
             bmc="qemu", action="-delete", status=255, bundle="seed-or-absent",
             stored="nothing", ini="untouched"),
    Scenario("unsupported-03", "the controller answers 0x03 (not supported)",
             fault="unsupported=0x03\n", **UNTOUCHED),
    Scenario("unsupported-c1", "the controller answers 0xC1 (command not supported)",
             fault="unsupported=0xC1\n", **UNTOUCHED),
    Scenario("refused-mid-upload", "the controller refuses the chunk at offset 500 with 0xD4",
             fault="upload_refuse_offset=500\nupload_refuse_code=0xD4\n", status=255,
             bundle="seed", stored="nothing", ini="untouched"),
    Scenario("no-device", "no IPMI device at all", interface=None, bmc=None, device="none",
             status=255, own_time_limit=NO_DEVICE_LIMIT_S, **UNTOUCHED),
    Scenario("no-devintf", "a KCS controller, ipmi_devintf not loaded",
             modules=("ipmi_msghandler", "ipmi_si"), device="no-node", status=255,
             own_time_limit=NO_DEVICE_LIMIT_S, **UNTOUCHED),
    # The probe and five chunks are answered, then nothing.
    Scenario("silent-mid-upload", "the controller stops answering after the fifth chunk",
             silent_after=6, status=255, bundle="seed", stored="nothing", ini="untouched",
             own_time_limit=SILENT_CONTROLLER_LIMIT_S),
    Scenario("ipmitool-open", "ipmitool -I open uploads the same chunks through /dev/ipmi0",
             action="ipmitool", seed=False, bundle="absent", stored="cross-check",
             ini="untouched"),
    # Landlock left out of the active security modules: the run goes on with
    # its writes unrestricted and the system call filter on.
    Scenario("kcs-without-landlock", "KCS, first provisioning, Landlock not enabled at boot",
             seed=False, kernel_args=[f"lsm={NO_LANDLOCK_LSM}"], landlock=False),
]


# --------------------------------------------------------------------------
# One scenario


def module_options_for(store, fault):
    """Options of the module: where it keeps the accepted certificate, and the
    fault file it reads on every request (no file: no faults)."""
    if any(re.search(r'[\s"]', str(path)) for path in (store, fault)):
        raise Failure(f"the module options cannot hold the path {store.parent}: "
                      "use a build directory without blanks or quotes")
    return f"store={store} faults={fault}"


def stage_timings(output):
    """{stage: ms} from the tool's "[ident: ]stage <name> took <ms> ms" lines."""
    return {match.group(1): int(match.group(2))
            for match in re.finditer(r"^(?:\S+: )?stage (.+?) took (\d+) ms$", output, re.M)}


def run_scenario(scenario, context):
    try:
        return run_scenario_checked(scenario, context)
    except (Failure, OSError, subprocess.SubprocessError) as reason:
        return False, f"[{scenario.name}] {scenario.description}: FAILED: {reason}"


def run_scenario_checked(scenario, context):
    args = context["args"]
    directory = Path(args.work_dir) / scenario.name
    if directory.exists():
        shutil.rmtree(directory)
    directory.mkdir(parents=True)
    store = directory / "stored-certificate.pem"
    fault = directory / "fault"
    if scenario.fault is not None:
        fault.write_text(scenario.fault)
    console = directory / "console.log"
    modules = load_order(scenario.modules, context["module_needs"])

    started = time.monotonic()
    simulator, relay, sim_log, sim_status, port = None, None, None, None, None
    timed_out = False
    try:
        if scenario.bmc == "extern":
            simulator, serial_port, sim_log = start_ipmi_sim(
                context["ipmi_sim"], args.module, directory, module_options_for(store, fault),
                scenario.interface)
            port = serial_port
            if scenario.interface != "ssif":
                relay = Relay(serial_port, scenario.silent_after)
                port = relay.port
        command = qemu_command(context["qemu"], args, context["kernel"], context["initramfs"],
                               console, scenario, port, modules)
        (directory / "qemu.command").write_text(" ".join(command) + "\n")
        with open(directory / "qemu.log", "w") as qemu_log:
            try:
                qemu = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=qemu_log,
                                      stderr=subprocess.STDOUT, timeout=args.boot_timeout,
                                      preexec_fn=die_with_parent)
                qemu_status = qemu.returncode
            except subprocess.TimeoutExpired:
                timed_out, qemu_status = True, None
    finally:
        if relay:
            relay.close()
        if simulator:
            sim_status = simulator.poll()
            stop(simulator)
    elapsed = time.monotonic() - started

    text = console.read_text(errors="replace") if console.exists() else ""
    report = parse_console(text)
    problems = []
    if sim_status is not None:
        problems.append(f"ipmi_sim ended during the run with status {sim_status}")
    if relay and relay.failure:
        problems.append(relay.failure)
    if timed_out:
        problems.append(f"the guest did not power off within {args.boot_timeout} s")
    elif qemu_status != 0:
        problems.append(f"QEMU exited with status {qemu_status} (see {directory}/qemu.log)")
    if not report["done"]:
        problems.append("the guest's init did not finish")
    problems += [note for note in report["notes"] if note.startswith("ERROR")]

    for name, digest in report["sha256"].items():
        data = report["files"].get(name)
        if data is None or hashlib.sha256(data).hexdigest() != digest:
            problems.append(f"the {name} file came garbled through the console")
            report["files"].pop(name, None)

    output = report["files"].pop("OUTPUT", b"").decode(errors="replace").strip()
    measures = []
    if report["run_ms"] is not None:
        measures.append(f"run {report['run_ms'] / 1000:.2f} s in the guest")
    stages = stage_timings(output)
    if relay:
        upload = relay.upload_summary()
        if upload:
            measures.append(f"upload {upload[1] / 1000:.2f} s on the wire ({upload[0]} chunks)")
    if stages:
        measures.append("stages " + ", ".join(f"{name} {ms} ms" for name, ms in stages.items()))
    if args.smoke:
        return finish_scenario(scenario, problems, report, measures, output, directory, text,
                               sim_log, elapsed)

    if report["status"] is None:
        problems.append("the guest reported no exit status")
    elif report["status"] != scenario.status:
        problems.append(f"exit status {report['status']}, expected {scenario.status}")

    if scenario.own_time_limit is not None and report["run_ms"] is not None:
        key_generation = [ms for name, ms in stages.items() if "key" in name]
        if not key_generation:
            problems.append("the tool printed no key generation stage timing "
                            "(VEKCERTPROV_DEBUG=1), so its own time cannot be told apart")
        else:
            own_s = (report["run_ms"] - sum(key_generation)) / 1000
            measures.append(f"{own_s:.2f} s besides key generation")
            if own_s > scenario.own_time_limit:
                problems.append(f"the tool took {own_s:.2f} s besides key generation, "
                                f"more than {scenario.own_time_limit} s")

    if scenario.action != "ipmitool":
        check_confinement(scenario, output, context["landlock"], problems, measures)
    check_bundle(scenario, report["files"].get("BUNDLE"), context["seed_bundle"], problems)
    stored = store.read_bytes() if store.exists() else None
    if scenario.stored == "nothing":
        if stored is not None:
            problems.append(f"the controller stored {len(stored)} bytes, expected nothing")
    else:
        if scenario.stored == "cross-check":
            expected = context["cross_check_text"]
        elif report["files"].get("BUNDLE") is not None:
            expected = certificate_pem(report["files"]["BUNDLE"], directory, context["openssl"])
        else:
            expected = None
        if stored is None:
            problems.append("the controller stored nothing")
        elif expected is not None and stored != expected:
            (directory / "expected-certificate.pem").write_bytes(expected)
            problems.append("the controller stored other text than expected "
                            f"(compare {store} with {directory}/expected-certificate.pem)")

    ini = report["files"].get("INI")
    if ini is None:
        problems.append("the INI file is gone")
    elif scenario.ini == "untouched" and ini != EARLIER_INI.encode():
        problems.append("the INI file was changed:\n" + ini.decode(errors="replace"))
    elif scenario.ini == "flag" and \
            ini_entries(ini.decode(errors="replace")) != ini_with_flag(EARLIER_INI):
        problems.append("the INI file is not the earlier one with TLSCapable=TRUE:\n"
                        + ini.decode(errors="replace"))
    return finish_scenario(scenario, problems, report, measures, output, directory, text,
                           sim_log, elapsed)


def check_bundle(scenario, bundle, seed_bundle, problems):
    expected = scenario.bundle
    if bundle is None:
        if expected not in ("absent", "seed-or-absent"):
            problems.append("no bundle file in the guest after the run")
    elif expected == "absent":
        problems.append("a bundle file was left in the guest")
    elif expected in ("seed", "seed-or-absent") and bundle != seed_bundle:
        problems.append("the earlier bundle is not back byte for byte")
    elif expected == "new" and bundle == seed_bundle:
        problems.append("the earlier bundle was kept instead of a new one")


def finish_scenario(scenario, problems, report, measures, output, directory, text, sim_log,
                    elapsed):
    lines = [f"[{scenario.name}] {scenario.description}: "
             f"{'ok' if not problems else 'FAILED'} ({elapsed:.1f} s)"]
    if measures:
        lines.append(f"[{scenario.name}]   measured: {'; '.join(measures)}")
    for note in report["notes"]:
        lines.append(f"[{scenario.name}]   guest: {note}")
    for problem in problems:
        lines.append(f"[{scenario.name}]   {problem}")
    if problems:
        for line in output.splitlines():
            lines.append(f"[{scenario.name}]   output: {line}")
        lines.append(f"[{scenario.name}]   files in {directory}; last console lines:")
        for line in text.replace("\r", "").splitlines()[-40:]:
            lines.append(f"[{scenario.name}]   | {line}")
        sim_text = sim_log.read_text(errors="replace") if sim_log and sim_log.exists() else ""
        for line in sim_text.splitlines()[-20:]:
            lines.append(f"[{scenario.name}]   ipmi_sim| {line}")
    return not problems, "\n".join(lines)


# --------------------------------------------------------------------------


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
    parser.add_argument("--scenario", action="append", choices=[s.name for s in SCENARIOS],
                        help="run only this scenario (repeatable)")
    parser.add_argument("--smoke", action="store_true",
                        help="check only that /dev/ipmi0 answers Get Device ID in a KCS guest")
    # Each TCG guest keeps one core busy; the cores this process may use count.
    parser.add_argument("--jobs", type=int, default=min(4, max(2, len(os.sched_getaffinity(0)))),
                        help="guests at a time")
    parser.add_argument("--boot-timeout", type=int, default=240,
                        help="seconds a guest may run from start to power-off")
    parser.add_argument("--tool-timeout", type=int, default=150,
                        help="seconds the tool may run in the guest")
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
        context = {"args": args}
        for key, name, explicit, package in (
                ("qemu", "qemu-system-x86_64", args.qemu, "qemu-system-x86"),
                ("ipmi_sim", "ipmi_sim", args.ipmi_sim, "openipmi"),
                ("openssl", "openssl", None, "openssl"),
                ("ipmitool", "ipmitool", None, "ipmitool")):
            context[key] = find_program(name, explicit)
            if not context[key]:
                raise Skip(f"{name} not found (Debian package {package})")
        busybox = args.busybox or "/bin/busybox"
        if not os.access(busybox, os.X_OK):
            raise Skip(f"{busybox} not found (Debian package busybox-static)")
        if not shutil.which("ldd"):
            raise Skip("ldd not found")
        for option in ("krsupt", "krvekkcs", "module") + (() if args.smoke else ("tool",)):
            if not getattr(args, option):
                parser.error(f"--{option.replace('_', '-')} is required")
        if args.smoke:
            args.tool = args.tool or "/bin/true"

        bzimage, module_root = choose_kernel(args.kernel, args.modules_dir)
        context["kernel"] = prepare_kernel(bzimage, work_dir)
        context["landlock"] = kernel_enables_landlock(bzimage)
        modules, context["module_needs"] = guest_modules(module_root)
        context["seed_bundle"], context["cross_check_text"] = make_seed_bundle(
            context["openssl"], work_dir)
        context["initramfs"] = work_dir / "initramfs.cpio"
        build_initramfs(args, busybox, modules, context["ipmitool"], {
            SEED_BUNDLE_GUEST_PATH: context["seed_bundle"],
            CROSS_CHECK_GUEST_PATH: context["cross_check_text"],
            EARLIER_INI_GUEST_PATH: EARLIER_INI.encode(),
        }, context["initramfs"])
        log(f"kernel {context['kernel']} (from {bzimage}), initramfs {context['initramfs']} "
            f"({context['initramfs'].stat().st_size // 1024} KiB), prepared in "
            f"{time.monotonic() - started:.1f} s; {args.jobs} guests at a time")

        scenarios = [s for s in SCENARIOS if not args.scenario or s.name in args.scenario]
        if args.smoke:
            scenarios = [Scenario("smoke", "a KCS guest boots and runs init", action="ipmitool",
                                  stored="cross-check", seed=False, bundle="absent",
                                  ini="untouched")]
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = [pool.submit(run_scenario, s, context) for s in scenarios]
            results = []
            for future in futures:
                results.append(future.result())
                log(results[-1][1])
    except Skip as reason:
        log(f"SKIP: {reason}")
        return SKIP
    except Failure as reason:
        log(f"FAILED: {reason}")
        return 1

    failed = [text.split(":", 1)[0] for ok, text in results if not ok]
    log(f"{len(results) - len(failed)} of {len(results)} scenarios passed in "
        f"{time.monotonic() - started:.1f} s" + (f"; failed: {' '.join(failed)}" if failed else ""))
    return 0 if not failed else 1


if __name__ == "__main__":
    sys.exit(main())
