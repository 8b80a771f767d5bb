#!/usr/bin/env python3
"""Runs the in-VM test program on Debian's own kernel under QEMU.

The host has neither /dev/uinput nor input devices, so the tests boot a small
machine: Debian's kernel image, an initramfs with busybox, the evdev and
uinput modules, the helper binary with the shared libraries ldd names, and
the statically linked test program. The guest's first serial line is its
console (copied to our standard output); its second serial line is the host
channel, over which the tests ask us to press keys on qemu's emulated PS/2
keyboard and the guest's /init reports the tests' exit status.

Exit status: that of the tests; 77 when the machine cannot run here (nothing
to boot with and no way to install it), except under CI=true, where that is a
failure.
"""

import argparse
import fcntl
import glob
import gzip
import json
import lzma
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGES = {"qemu-system-x86": "qemu-system-x86_64", "busybox-static": "/bin/busybox"}
MODULES = {
    "evdev": "kernel/drivers/input/evdev.ko",
    "uinput": "kernel/drivers/input/misc/uinput.ko",
}
GUEST_HELPER = "/opt/orlune/orlune-linux-input"
GUEST_TESTS = "/opt/orlune/vm-tests"
GUEST_FILES = "/opt/orlune"  # where --file puts a file, under its own name
# The desktop's view of the devices, packed only for a run that asks for it
# (--desktop): Debian's udevd with its rules and hwdb, libinput's device
# quirks and its list-devices and debug-events tools, each program with the
# shared libraries ldd lists for it. /init starts udevd when they are there.
DESKTOP_PACKAGES = {"udev": "/bin/udevadm", "libinput-tools": "/usr/bin/libinput"}
DESKTOP_PROGRAMS = [
    "/bin/udevadm",
    "/usr/bin/libinput",
    "/usr/libexec/libinput/libinput-list-devices",
    "/usr/libexec/libinput/libinput-debug-events",
    "/lib/udev/libinput-device-group",
    "/lib/udev/libinput-fuzz-extract",
    "/lib/udev/libinput-fuzz-to-zero",
]
DESKTOP_LINKS = {"/lib/systemd/systemd-udevd": "/bin/udevadm"}
# (host files, the directory they go to in the machine)
DESKTOP_DATA = [
    ("/lib/udev/rules.d/*.rules", "/usr/lib/udev/rules.d"),
    ("/lib/udev/hwdb.bin", "/lib/udev"),
    ("/etc/udev/udev.conf", "/etc/udev"),
    ("/usr/share/libinput/*.quirks", "/usr/share/libinput"),
]
DESKTOP_GROUPS = ("input", "kvm", "video", "render", "audio", "tty", "disk", "dialout")
# Debian's X server and two of its applications, packed only for a run that
# asks for them (--xorg, which brings the desktop's view too): Xorg with the
# dummy video driver and the libinput input driver, which adds the devices
# udev announces; xkbcomp and setxkbmap, xinput and xclip; Tk's wish and the
# terminal st, with the data each reads at run time.
XORG_PACKAGES = {
    "xserver-xorg-core": "/usr/lib/xorg/Xorg",
    "xserver-xorg-video-dummy": "/usr/lib/xorg/modules/drivers/dummy_drv.so",
    "xserver-xorg-input-libinput": "/usr/lib/xorg/modules/input/libinput_drv.so",
    "x11-xkb-utils": "/usr/bin/setxkbmap",
    "xkb-data": "/usr/share/X11/xkb/rules/evdev",
    "xinput": "/usr/bin/xinput",
    "xclip": "/usr/bin/xclip",
    "tk": "/usr/bin/wish",
    "stterm": "/usr/bin/st",
    "fonts-dejavu-core": "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
}
XORG_PROGRAMS = [
    "/usr/lib/xorg/Xorg",
    "/usr/lib/xorg/modules/drivers/dummy_drv.so",
    "/usr/lib/xorg/modules/input/libinput_drv.so",
    "/usr/bin/xkbcomp",
    "/usr/bin/setxkbmap",
    "/usr/bin/xinput",
    "/usr/bin/xclip",
    "/usr/bin/wish",
    "/usr/bin/st",
]
# (host directory or file pattern, where it goes in the machine)
XORG_TREES = [
    ("/usr/share/X11/xkb", "/usr/share/X11/xkb"),
    ("/usr/share/X11/locale", "/usr/share/X11/locale"),
    ("/usr/share/tcltk/tcl8.6", "/usr/share/tcltk/tcl8.6"),
    ("/usr/share/tcltk/tk8.6", "/usr/share/tcltk/tk8.6"),
    ("/etc/fonts", "/etc/fonts"),
]
XORG_DATA = [
    # Tcl's threads end through pthread_exit, which loads it.
    ("/lib/x86_64-linux-gnu/libgcc_s.so.1", "/lib/x86_64-linux-gnu"),
    ("/usr/share/X11/xorg.conf.d/*.conf", "/usr/share/X11/xorg.conf.d"),
    ("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/truetype/dejavu"),
    ("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", "/usr/share/fonts/truetype/dejavu"),
]
# Debian's Wayland compositor and two of its clients, packed only for a run
# that asks for them (--wayland, which brings the desktop's view too): sway
# with its headless output and libinput input backend, seatd for its seat,
# swaymsg, the key-event client wev, the terminal foot and wl-clipboard's
# wl-copy, with the data each reads at run time. wev writes to a pipe only
# when its buffer fills: coreutils' stdbuf library, preloaded, makes its
# output line-buffered.
WAYLAND_PACKAGES = {
    "sway": "/usr/bin/sway",
    "seatd": "/usr/sbin/seatd",
    "wev": "/usr/bin/wev",
    "foot": "/usr/bin/foot",
    "wl-clipboard": "/usr/bin/wl-copy",
    "xkb-data": "/usr/share/X11/xkb/rules/evdev",
    "coreutils": "/usr/libexec/coreutils/libstdbuf.so",
    "fonts-dejavu-core": "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
}
WAYLAND_PROGRAMS = [
    "/usr/bin/sway",
    "/usr/bin/swaymsg",
    "/usr/sbin/seatd",
    "/usr/bin/wev",
    "/usr/bin/foot",
    "/usr/bin/wl-copy",
    "/usr/bin/wl-paste",
    "/usr/libexec/coreutils/libstdbuf.so",
]
# (host directory, where it goes in the machine)
WAYLAND_TREES = [
    ("/usr/share/X11/xkb", "/usr/share/X11/xkb"),
    ("/usr/lib/locale/C.utf8", "/usr/lib/locale/C.utf8"),  # foot wants a UTF-8 locale
    ("/etc/fonts", "/etc/fonts"),
]
WAYLAND_DATA = [
    ("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/truetype/dejavu"),
    ("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", "/usr/share/fonts/truetype/dejavu"),
]
SANITIZER_ENV = {
    # A report makes the helper exit non-zero, and it is written to the
    # helper's standard error, which the harness copies into the test log.
    "ASAN_OPTIONS": "halt_on_error=1:abort_on_error=0:detect_leaks=1:exitcode=23",
    "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1:exitcode=23",
    "TSAN_OPTIONS": "halt_on_error=1:exitcode=66:second_deadlock_stack=1",
}


class CannotRun(Exception):
    """The machine cannot be started here; the run counts as skipped."""


log_file = sys.stdout  # in console mode standard output is the helper's: sys.stderr


def log(message):
    print(f"run_vm: {message}", file=log_file, flush=True)


def locked(cache):
    """An exclusive lock on the cache, so parallel runs install and fetch once."""
    os.makedirs(cache, exist_ok=True)
    handle = open(os.path.join(cache, ".lock"), "w")
    fcntl.flock(handle, fcntl.LOCK_EX)
    return handle


# --- host packages -----------------------------------------------------------

def package_installed(name):
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name],
                             capture_output=True, text=True).stdout
    except FileNotFoundError:
        return False
    return out.strip() == "install ok installed"


def missing_packages(packages=None):
    missing = []
    for package, path in (packages or PACKAGES).items():
        present = os.path.exists(path) if path.startswith("/") else shutil.which(path)
        if not (present and package_installed(package)):
            missing.append(package)
    return missing


def apt_get(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return subprocess.run(["apt-get", *args], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def ensure_packages(packages=None):
    missing = missing_packages(packages)
    if not missing:
        return
    if os.geteuid() != 0:
        raise CannotRun(f"{', '.join(missing)} not installed, and only root can install them")
    log(f"installing {' '.join(missing)}")
    result = apt_get("install", "-y", "--no-install-recommends", *missing)
    if result.returncode != 0:
        log("apt-get install failed; updating the package lists and trying again")
        apt_get("update")
        result = apt_get("install", "-y", "--no-install-recommends", *missing)
    if result.returncode != 0 or missing_packages(packages):
        sys.stdout.write(result.stdout[-4000:])
        raise CannotRun(f"could not install {' '.join(missing)}")


# --- kernel --------------------------------------------------------------------

def version_key(version):
    return int(re.match(r"6\.1\.0-(\d+)-amd64", version).group(1))


def offered_kernels():
    try:
        out = subprocess.run(["apt-cache", "search", "--names-only",
                              r"^linux-image-6\.1\.0-[0-9]+-amd64$"],
                             capture_output=True, text=True).stdout
    except FileNotFoundError:
        return []
    return re.findall(r"^linux-image-(6\.1\.0-\d+-amd64) ", out, re.M)


def cached_kernels(cache):
    kernels = os.path.join(cache, "kernels")
    if not os.path.isdir(kernels):
        return []
    return [v for v in os.listdir(kernels)
            if re.fullmatch(r"6\.1\.0-\d+-amd64", v)
            and os.path.exists(os.path.join(kernels, v, "complete"))]


def decompress_module(source, target):
    if source.endswith(".ko"):
        shutil.copyfile(source, target)
        return
    with open(source, "rb") as f:
        data = f.read()
    if source.endswith(".xz"):
        data = lzma.decompress(data)
    elif source.endswith(".gz"):
        data = gzip.decompress(data)
    elif source.endswith(".zst"):
        data = subprocess.run(["zstd", "-dc", source], check=True, capture_output=True).stdout
    else:
        raise CannotRun(f"unknown module compression: {source}")
    with open(target, "wb") as f:
        f.write(data)


def fetch_kernel(cache, version):
    """Downloads linux-image-VERSION and keeps only what the machine boots with."""
    target = os.path.join(cache, "kernels", version)
    staging = tempfile.mkdtemp(prefix="fetch-", dir=cache)
    try:
        log(f"downloading linux-image-{version}")
        result = subprocess.run(["apt-get", "download", f"linux-image-{version}"], cwd=staging,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        debs = [f for f in os.listdir(staging) if f.endswith(".deb")]
        if result.returncode != 0 or not debs:
            sys.stdout.write(result.stdout[-4000:])
            raise CannotRun(f"could not download linux-image-{version}")
        deb = os.path.join(staging, debs[0])
        tree = os.path.join(staging, "tree")
        os.mkdir(tree)
        members = [f"./boot/vmlinuz-{version}"] + [
            f"./lib/modules/{version}/{path}*" for path in MODULES.values()]
        tar = subprocess.Popen(["tar", "-x", "-C", tree, "--wildcards", *members],
                               stdin=subprocess.PIPE)
        subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], stdout=tar.stdin, check=True)
        tar.stdin.close()
        if tar.wait() != 0:
            raise CannotRun(f"could not unpack {debs[0]}")
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(target)
        shutil.move(os.path.join(tree, "boot", f"vmlinuz-{version}"),
                    os.path.join(target, "vmlinuz"))
        for name, path in MODULES.items():
            base = os.path.join(tree, "lib", "modules", version, path)
            found = [base + ext for ext in ("", ".xz", ".zst", ".gz") if os.path.exists(base + ext)]
            if not found:
                raise CannotRun(f"{path} is not in linux-image-{version}")
            decompress_module(found[0], os.path.join(target, name + ".ko"))
        open(os.path.join(target, "complete"), "w").close()
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return target


def ensure_kernel(cache, wanted):
    """The kernel to boot: `wanted`, or the newest apt offers, fetched once."""
    for attempt in (1, 2):
        version = wanted or max(offered_kernels() or cached_kernels(cache) or [""],
                                key=lambda v: version_key(v) if v else -1)
        try:
            if not version:
                raise CannotRun("apt offers no linux-image-6.1.0-*-amd64 and none is cached")
            if version not in cached_kernels(cache):
                fetch_kernel(cache, version)
            return version, os.path.join(cache, "kernels", version)
        except CannotRun:
            # Package lists that are missing or older than the archive.
            if attempt == 2 or os.geteuid() != 0:
                raise
            log("updating the package lists")
            apt_get("update")


# --- initramfs -------------------------------------------------------------------

class Cpio:
    """A cpio archive in the kernel's "newc" format."""

    def __init__(self):
        self.chunks = []
        self.inode = 1
        self.seen = set()

    def _entry(self, name, mode, data=b"", rdev=(0, 0)):
        name = name.lstrip("/")
        header = "070701" + "".join(f"{v:08x}" for v in (
            self.inode, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1],
            len(name) + 1, 0))
        self.inode += 1
        blob = header.encode() + name.encode() + b"\0"
        blob += b"\0" * (-len(blob) % 4)
        blob += data + b"\0" * (-len(data) % 4)
        self.chunks.append(blob)

    def directory(self, path):
        parts = path.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            sub = "/".join(parts[:i])
            if sub and sub not in self.seen:
                self.seen.add(sub)
                self._entry(sub, stat.S_IFDIR | (0o1777 if sub == "tmp" else 0o755))

    def file(self, path, data, mode=0o644):
        self.directory(os.path.dirname(path))
        self.seen.add(path.strip("/"))
        self._entry(path, stat.S_IFREG | mode, data)

    def copy(self, path, source, mode=0o755):
        with open(source, "rb") as f:
            self.file(path, f.read(), mode)

    def symlink(self, path, target):
        self.directory(os.path.dirname(path))
        self.seen.add(path.strip("/"))
        self._entry(path, stat.S_IFLNK | 0o777, target.encode())

    def char_device(self, path, major, minor):
        self.directory(os.path.dirname(path))
        self._entry(path, stat.S_IFCHR | 0o600, rdev=(major, minor))

    def has(self, path):
        return path.strip("/") in self.seen

    def data(self):
        self._entry("TRAILER!!!", 0)
        return b"".join(self.chunks)


def shared_libraries(binary):
    """The files the dynamic loader maps for `binary`, as ldd lists them."""
    result = subprocess.run(["ldd", binary], capture_output=True, text=True)
    if result.returncode != 0:
        if "not a dynamic executable" in result.stdout + result.stderr:
            return []
        raise CannotRun(f"ldd {binary} failed: {result.stderr.strip()}")
    libraries = []
    for line in result.stdout.splitlines():
        line = line.strip()
        if "not found" in line:
            raise RuntimeError(f"{binary}: a shared library is missing: {line}")
        match = re.match(r"(?:\S+ => )?(/\S+) \(0x", line)
        if match:
            libraries.append(match.group(1))
    return libraries


def pack_programs(archive, programs, packages):
    """Adds each program with the shared libraries ldd lists for it."""
    for program in programs:
        if not os.path.exists(program):
            raise CannotRun(f"{program} is missing (packages {' '.join(packages)})")
        archive.copy(program, program)
        for library in shared_libraries(program):
            if not archive.has(library):
                archive.copy(library, library)


def pack_data(archive, data, packages):
    """Adds the files each (pattern, directory) of `data` matches to its
    directory; a file already packed stays as it is."""
    for pattern, directory in data:
        found = sorted(glob.glob(pattern))
        if not found:
            raise CannotRun(f"nothing matches {pattern} (packages {' '.join(packages)})")
        for source in found:
            target = os.path.join(directory, os.path.basename(source))
            if not archive.has(target):
                archive.copy(target, source, 0o644)


def pack_desktop(archive):
    """Adds udevd, libinput's tools and their data; returns the group lines."""
    pack_programs(archive, DESKTOP_PROGRAMS, DESKTOP_PACKAGES)
    for link, target in DESKTOP_LINKS.items():
        archive.symlink(link, target)
    pack_data(archive, DESKTOP_DATA, DESKTOP_PACKAGES)
    archive.file("/etc/vm-run/desktop", b"")
    return "".join(f"{name}:x:{100 + i}:\n" for i, name in enumerate(DESKTOP_GROUPS)).encode()


def pack_tree(archive, source, target):
    """Copies the files under `source` to `target`, a file behind a symlink as
    a file; a symlink to a directory (xkb's "compiled") is left out."""
    for root, _, files in os.walk(source):
        for name in files:
            path = os.path.join(root, name)
            if os.path.isfile(path):
                relative = os.path.relpath(path, source)
                archive.copy(os.path.join(target, relative), path, 0o644)


def pack_xorg(archive):
    """Adds the X server, its applications and their data."""
    pack_programs(archive, XORG_PROGRAMS, XORG_PACKAGES)
    for source, target in XORG_TREES:
        pack_tree(archive, source, target)
    pack_data(archive, XORG_DATA, XORG_PACKAGES)
    archive.copy("/etc/X11/xorg.conf", os.path.join(HERE, "xorg.conf"), 0o644)
    archive.directory("/var/lib/xkb")
    archive.file("/etc/vm-run/xorg", b"")


def pack_wayland(archive):
    """Adds the compositor, its clients and their data, and sway's
    configuration (sway.config here)."""
    pack_programs(archive, WAYLAND_PROGRAMS, WAYLAND_PACKAGES)
    for source, target in WAYLAND_TREES:
        pack_tree(archive, source, target)
    pack_data(archive, WAYLAND_DATA, WAYLAND_PACKAGES)
    archive.copy("/etc/sway/config", os.path.join(HERE, "sway.config"), 0o644)
    archive.file("/etc/vm-run/wayland", b"")


def build_initramfs(path, kernel_dir, helper, tests, mode, args, env, files=(), desktop=False,
                    xorg=False, wayland=False):
    archive = Cpio()
    archive.char_device("/dev/console", 5, 1)
    for directory in ("/proc", "/sys", "/tmp", "/root", "/sbin", "/usr/bin", "/usr/sbin"):
        archive.directory(directory)
    archive.copy("/bin/busybox", "/bin/busybox")
    archive.copy("/init", os.path.join(HERE, "init.sh"))
    for name in MODULES:
        archive.copy(f"/lib/modules/{name}.ko", os.path.join(kernel_dir, f"{name}.ko"), 0o644)
    archive.copy(GUEST_HELPER, helper)
    archive.copy(GUEST_TESTS, tests)
    for extra in files:
        archive.copy(os.path.join(GUEST_FILES, os.path.basename(extra)), extra)
    for binary in (helper, tests, *files):
        for library in shared_libraries(binary):
            if not archive.has(library):
                archive.copy(library, library)
    archive.file("/etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n"
                                b"tester:x:1000:1000:tester:/tmp:/bin/sh\n")
    groups = pack_desktop(archive) if desktop or xorg or wayland else b""
    if xorg:
        pack_xorg(archive)
    if wayland:
        pack_wayland(archive)
    archive.file("/etc/group", b"root:x:0:\ntester:x:1000:\n" + groups)
    archive.file("/etc/vm-run/mode", mode.encode() + b"\n")
    archive.file("/etc/vm-run/args", "".join(a + "\n" for a in args).encode())
    archive.file("/etc/vm-run/env", "".join(f"{k}={v}\n" for k, v in env.items()).encode())
    with open(path, "wb") as f:
        f.write(gzip.compress(archive.data(), compresslevel=1))


# --- the machine -------------------------------------------------------------------

class Qmp:
    def __init__(self, path, deadline):
        self.sock = connect_unix(path, deadline)
        self.reader = self.sock.makefile("r")
        self.lock = threading.Lock()
        self._read()  # greeting
        self.call("qmp_capabilities")

    def _read(self):
        while True:
            line = self.reader.readline()
            if not line:
                raise RuntimeError("QMP connection closed")
            message = json.loads(line)
            if "event" not in message:
                return message

    def call(self, command, **arguments):
        with self.lock:
            request = {"execute": command}
            if arguments:
                request["arguments"] = arguments
            self.sock.sendall(json.dumps(request).encode() + b"\n")
            reply = self._read()
        if "error" in reply:
            raise RuntimeError(reply["error"].get("desc", str(reply["error"])))
        return reply.get("return")

    def hmp(self, command_line):
        return self.call("human-monitor-command", **{"command-line": command_line})


def connect_unix(path, deadline, alive=lambda: True):
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
            if time.monotonic() > deadline or not alive():
                raise
            time.sleep(0.02)


class HostChannel(threading.Thread):
    """Answers the guest's requests on its second serial line.

    "sendkey KEYS [HOLD_MS]" presses KEYS (the monitor's sendkey syntax, e.g.
    ctrl-spc) on the emulated PS/2 keyboard and answers "ok" once qemu has
    queued them, or "err TEXT". "press NAME..." and "release NAME..." put the
    keys of qemu's key names down, or up, in that order and nothing else (an
    unknown name fails the whole request). "exit N" carries the tests' exit
    status.
    """

    def __init__(self, sock, qmp_path):
        super().__init__(daemon=True)
        self.sock = sock
        self.qmp_path = qmp_path
        self.qmp = None
        self.qmp_lock = threading.Lock()
        self.names = None
        self.status = None

    def monitor(self):
        """The QMP connection, made once; qemu takes one client at a time."""
        with self.qmp_lock:
            if self.qmp is None:
                self.qmp = Qmp(self.qmp_path, time.monotonic() + 10)
            return self.qmp

    def key_names(self):
        """qemu's key names (its QKeyCode values), from its QMP schema; the
        one that stands for no key is left out."""
        if self.names is None:
            schema = self.monitor().call("query-qmp-schema")
            for entry in schema:
                values = entry.get("values", [])
                if entry.get("meta-type") == "enum" and {"spc", "ctrl", "a"} <= set(values):
                    self.names = set(values) - {"unmapped"}
                    break
            else:
                raise RuntimeError("qemu's QMP schema has no key names")
        return self.names

    def send_keys(self, down, names):
        events = [{"type": "key", "data": {"down": down, "key": {"type": "qcode", "data": name}}}
                  for name in names]
        self.monitor().call("input-send-event", events=events)

    def answer(self, text):
        self.sock.sendall(text.encode() + b"\n")

    def handle(self, line):
        words = line.split()
        if not words:
            return
        if words[0] == "exit" and len(words) == 2 and words[1].lstrip("-").isdigit():
            self.status = int(words[1])
            return
        try:
            if words[0] == "sendkey" and len(words) in (2, 3):
                out = self.monitor().hmp(" ".join(words))
                self.answer(f"err {out.strip()}" if out and out.strip() else "ok")
            elif words[0] in ("press", "release") and len(words) > 1:
                self.send_keys(words[0] == "press", words[1:])
                self.answer("ok")
            else:
                self.answer(f"err unknown request: {line}")
        except (OSError, RuntimeError) as e:
            self.answer(f"err {e}")

    def run(self):
        buffer = b""
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                return
            if not data:
                return
            buffer += data
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                self.handle(line.decode(errors="replace").strip("\r\0 "))


def qemu_command(kernel_dir, initrd, append, memory, smp, workdir, interactive):
    console = "stdio,id=con,signal=off" + (",mux=on" if interactive else "")
    command = [
        "qemu-system-x86_64", "-accel", "tcg", "-cpu", "max", "-m", str(memory),
        "-smp", str(smp), "-nodefaults", "-nographic", "-no-reboot", "-nic", "none",
        "-kernel", os.path.join(kernel_dir, "vmlinuz"), "-initrd", initrd,
        "-append", " ".join(["console=ttyS0", "quiet", "panic=-1", *append]),
        "-chardev", console, "-serial", "chardev:con",
        "-chardev", f"socket,id=host,path={workdir}/host.sock,server=on,wait=on",
        "-serial", "chardev:host",
        "-qmp", f"unix:{workdir}/qmp.sock,server=on,wait=off",
    ]
    if interactive:
        command += ["-mon", "chardev=con,mode=readline"]
    return command


# --- console mode: the helper attached to this terminal ----------------------------

CONSOLE_LINE = "/dev/ttyS2"  # the guest's third serial line, joined to our stdin and stdout
END_OF_INPUT = b"\x04\n"  # the relay (console.cpp) then closes the helper's input
CONSOLE_HINT = ("lines go to the helper (PING, SHORTCUT 57 1 0 0 0, PASTE, EXIT); a line "
                "':KEYS [HOLD]' presses keys of the machine's PS/2 keyboard (qemu's key names) "
                "and buttons of its mouse (left, right, middle, side, extra), joined by '-', holds "
                "them HOLD ms (default 100) and lets them up (:ctrl-spc 500, :ctrl-side); "
                "':move DX DY' and ':wheel N' move the mouse and turn its wheel; ':unplug "
                "keyboard', ':plug mouse' take a device away and bring it back; EXIT or the end "
                "of input ends the machine")
BAD_LINE = 2  # the exit status when a bad key line ended console mode
HOLD = re.compile(r"\d+(\.\d*)?|\.\d+")
WHOLE = re.compile(r"-?\d+")
LONGEST_HOLD_MS = 86400e3  # the relay's bound too
LARGEST_MOTION = 2**31 - 1  # an input event's value is a signed 32-bit number
# The relay's mouse, by the names key lines give its buttons; `left` and
# `right` are qemu's names of the arrow keys too, and mean the buttons here.
MOUSE_BUTTONS = ("left", "right", "middle", "side", "extra")
DEVICES = ("keyboard", "mouse")
# What is wrong with a line beginning with ':', one kind at a time; the
# README lists the same kinds.
BAD_LINE_KINDS = {
    "empty": "no keys after ':' (e.g. :ctrl-spc 500)",
    "fields": "more than keys and a hold (e.g. :ctrl-spc 500)",
    "name": ("unknown key name {name!r} (qemu's key names, e.g. ctrl, ctrl_r, alt, shift, "
             "meta_l, spc, ret, a, f1, or the mouse's buttons left, right, middle, side, "
             "extra, joined by '-')"),
    "hold": "the hold {hold!r} is not a number of milliseconds from 0 to a day",
    "move": ":move takes two whole numbers, DX and DY (e.g. :move 10 -5)",
    "wheel": ":wheel takes one whole number, N (e.g. :wheel -1)",
    "plug": ":plug and :unplug take keyboard or mouse (e.g. :unplug keyboard)",
}


def whole_numbers(fields, count):
    return len(fields) == count and all(
        WHOLE.fullmatch(f) and abs(int(f)) <= LARGEST_MOTION for f in fields)


def key_line_fault(text, names):
    """The kind of problem of the line ':' + `text` (a key of BAD_LINE_KINDS)
    and what the kind's text names, or None. `names` are qemu's key names
    (None: not known, so not checked)."""
    fields = text.split()
    if not fields:
        return "empty", {}
    if fields[0] == "move":
        return None if whole_numbers(fields[1:], 2) else ("move", {})
    if fields[0] == "wheel":
        return None if whole_numbers(fields[1:], 1) else ("wheel", {})
    if fields[0] in ("plug", "unplug"):
        return None if len(fields) == 2 and fields[1] in DEVICES else ("plug", {})
    if len(fields) > 2:
        return "fields", {}
    for name in fields[0].split("-"):
        if not name or (names is not None and name not in names and name not in MOUSE_BUTTONS):
            return "name", {"name": name}
    if len(fields) == 2 and not (HOLD.fullmatch(fields[1])
                                 and float(fields[1]) <= LONGEST_HOLD_MS):
        return "hold", {"hold": fields[1]}
    return None


def key_line_problem(text, names):
    """What is wrong with the line ':' + `text`, in words, or None."""
    fault = key_line_fault(text, names)
    return None if fault is None else BAD_LINE_KINDS[fault[0]].format(**fault[1])


def console_serial(workdir):
    return ["-chardev", f"socket,id=term,path={workdir}/term.sock,server=on,wait=on",
            "-serial", "chardev:term"]


def attach_terminal(workdir, qemu, channel, ended):
    """Joins our standard input and output to the relay's serial line.

    Our input goes there line by line, and an EOT line at its end; what comes
    back is the helper's output. Input waits for the first line back (the
    banner): until the relay has made the guest's line raw, the guest's tty
    would echo it and take EOT for its end-of-file character. A bad key line
    goes no further: it is named on standard error, the lines before it keep
    their effect, the input ends there and `ended["bad_line"]` is set. The
    threads end with the machine.
    """
    sock = connect_unix(os.path.join(workdir, "term.sock"), time.monotonic() + 30,
                        lambda: qemu.poll() is None)
    relay_ready = threading.Event()

    def copy_output():
        try:
            for data in iter(lambda: sock.recv(4096), b""):
                relay_ready.set()
                sys.stdout.buffer.write(data.replace(b"\r", b""))
                sys.stdout.buffer.flush()
        except OSError:
            pass  # the machine or our standard output has ended
        relay_ready.set()

    def names():
        try:
            return channel.key_names()
        except (OSError, RuntimeError) as e:
            log(f"qemu's key names are unknown ({e}); key lines go unchecked")
            return None

    def refused(line):
        text = line.decode(errors="replace").rstrip("\r")
        if not text.startswith(":"):
            return False
        problem = key_line_problem(text[1:], names())
        if problem:
            ended["bad_line"] = True
            log(f"bad key line {text!r}: {problem}; console mode ends (status {BAD_LINE})")
        return bool(problem)

    def copy_input():
        # Unbuffered reads: a thread blocked in one does not hold up our exit.
        relay_ready.wait()
        pending = b""
        try:
            for data in iter(lambda: os.read(0, 4096), b""):
                *lines, pending = (pending + data).split(b"\n")
                for line in lines:
                    if refused(line):
                        sock.sendall(END_OF_INPUT)
                        return
                    sock.sendall(line + b"\n")
            if pending and refused(pending):
                pending = b""
            sock.sendall((pending + b"\n" if pending else b"") + END_OF_INPUT)
        except OSError:
            pass  # the machine has ended

    print(f"run_vm: {CONSOLE_HINT}", file=sys.stderr, flush=True)
    output = threading.Thread(target=copy_output, daemon=True)
    output.start()
    threading.Thread(target=copy_input, daemon=True).start()
    return output


def die_with_parent():
    """Ends qemu with the runner, whatever ends the runner."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def boot(command, workdir, timeout, interactive, terminal=False):
    """Runs the machine; returns the tests' status (None when none came back).

    With `terminal`, the console goes to our standard error and the relay's
    serial line to our standard input and output (console mode)."""
    deadline = time.monotonic() + timeout
    qemu = subprocess.Popen(command,
                            stdin=None if interactive else subprocess.DEVNULL,
                            stdout=None if interactive else subprocess.PIPE,
                            stderr=None if interactive else subprocess.STDOUT,
                            preexec_fn=die_with_parent)
    summary = {"passed": None, "skipped": 0, "ran": None, "bad_line": False}
    console = None
    if not interactive:
        console = threading.Thread(target=copy_console, daemon=True, args=(
            qemu.stdout, summary, sys.stderr if terminal else sys.stdout))
        console.start()
    try:
        try:
            host_sock = connect_unix(os.path.join(workdir, "host.sock"), time.monotonic() + 30,
                                     lambda: qemu.poll() is None)
        except OSError:
            if console:
                console.join(timeout=5)
            log(f"qemu did not start the machine (status {qemu.poll()})")
            return None, summary
        channel = HostChannel(host_sock, os.path.join(workdir, "qmp.sock"))
        channel.start()
        output = attach_terminal(workdir, qemu, channel, summary) if terminal else None
        if interactive:
            qemu.wait()
            return channel.status, summary
        try:
            qemu.wait(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            log(f"the machine did not finish within {timeout} s; stopping it")
            return None, summary
        console.join(timeout=5)
        channel.join(timeout=5)
        if output:
            output.join(timeout=5)
        if channel.status is None:
            log(f"qemu exited with status {qemu.returncode}")
        return channel.status, summary
    finally:
        if qemu.poll() is None:
            qemu.terminate()
            try:
                qemu.wait(timeout=5)
            except subprocess.TimeoutExpired:
                qemu.kill()
                qemu.wait()
        # qemu's last words ("terminating on signal 2") come before our own.
        if console:
            console.join(timeout=5)


ESCAPES = re.compile(r"\x1b(\[[0-9;?]*[A-Za-z]|[@-Z\\-_c])")  # ESC c: the BIOS's reset


def copy_console(stream, summary, out):
    for raw in iter(stream.readline, b""):
        line = ESCAPES.sub("", raw.decode(errors="replace")).rstrip("\r\n")
        if "info: QEMU waiting for connection" in line:
            continue
        out.write(line + "\n")
        out.flush()
        match = re.search(r"\[==========\] (\d+) tests? from .* ran\.", line)
        if match:
            summary["ran"] = int(match.group(1))
        match = re.search(r"\[  PASSED  \] (\d+) tests?", line)
        if match:
            summary["passed"] = int(match.group(1))
        match = re.search(r"\[  SKIPPED \] (\d+) tests?", line)
        if match:
            summary["skipped"] = int(match.group(1))


def make_workdir():
    """The run's directory, with qemu's sockets, whose paths must stay short."""
    workdir = tempfile.mkdtemp(prefix="orlune-vm-")
    if len(workdir) > 80:
        os.rmdir(workdir)
        workdir = tempfile.mkdtemp(prefix="orlune-vm-", dir="/tmp")
    return workdir


def console_status(status, summary):
    """Console mode's exit status, and its closing line."""
    if status is None:
        log("the machine ended without the helper's exit status")
        return 1
    if summary["bad_line"]:
        log(f"the helper exited with status {status}; exit status {BAD_LINE}: a bad key line")
        return BAD_LINE
    log(f"the helper exited with status {status}")
    return status


# The runner ends on these with the status beside each, its machine stopped
# and its directory removed: SIGTERM as before, a hang-up and Ctrl-C as a
# shell gives them (128 + the signal). Its last line then says so.
ENDING_SIGNALS = {signal.SIGTERM: 1, signal.SIGHUP: 128 + signal.SIGHUP,
                  signal.SIGINT: 128 + signal.SIGINT}
ENDED = "ended by {signal}: the machine is stopped; exit status {status}"


class EndedBySignal(Exception):
    """One of ENDING_SIGNALS came; the clean-up runs as this unwinds."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


def end_on_signals():
    def handler(number, _frame):
        # Once: the clean-up that follows is not cut short by another.
        for other in ENDING_SIGNALS:
            signal.signal(other, signal.SIG_IGN)
        raise EndedBySignal(number)

    for number in ENDING_SIGNALS:
        signal.signal(number, handler)


def run_to_the_end():
    """main()'s status; on an ending signal, once the machine is stopped and
    its directory removed, that signal's status, named in the last line."""
    try:
        return main()
    except EndedBySignal as ended:
        status = ENDING_SIGNALS[ended.number]
        log(ENDED.format(signal=signal.Signals(ended.number).name, status=status))
        return status


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cache", required=True,
                        help="directory for the kernel (in the build tree)")
    parser.add_argument("--tests", help="the statically linked in-VM test program")
    parser.add_argument("--helper", help="the orlune-linux-input binary to test "
                        "(the environment's ORLUNE_VM_HELPER, when set, takes its place)")
    parser.add_argument("--filter", help="GoogleTest filter of the tests to run")
    parser.add_argument("--append", action="append", default=[], metavar="ARG",
                        help="an extra kernel argument, e.g. i8042.nokbd (repeatable)")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="an extra variable for the test program and the helper")
    parser.add_argument("--file", action="append", default=[], metavar="PATH",
                        help="another file for the machine, as /opt/orlune/NAME, with the "
                        "shared libraries ldd lists for it (repeatable)")
    parser.add_argument("--desktop", action="store_true",
                        help="also pack Debian's udevd (rules, hwdb) and libinput's tools; "
                        "the machine starts udevd and applies the rules to every device")
    parser.add_argument("--xorg", action="store_true",
                        help="also pack Debian's X server (dummy video, libinput input), "
                        "xkbcomp, setxkbmap, xinput, xclip, Tk's wish and st; implies --desktop")
    parser.add_argument("--wayland", action="store_true",
                        help="also pack Debian's sway (headless output, libinput input), seatd, "
                        "swaymsg, wev, foot and wl-clipboard; implies --desktop")
    parser.add_argument("--kernel-version", default=os.environ.get("ORLUNE_VM_KERNEL", ""),
                        help="e.g. 6.1.0-59-amd64; default: the newest apt offers")
    parser.add_argument("--timeout", type=float, default=600, help="seconds for the whole run")
    parser.add_argument("--memory", type=int, default=512, help="MiB of guest memory")
    parser.add_argument("--smp", type=int, default=2, help="guest processors")
    parser.add_argument("--shell", action="store_true",
                        help="boot to an interactive shell instead of running the tests")
    parser.add_argument("--console", metavar="PROGRAM",
                        help="attach the helper to this terminal through PROGRAM (the "
                        "orlune_vm_console relay) instead of running tests")
    parser.add_argument("--prepare", action="store_true",
                        help="only install the packages and fetch the kernel")
    parser.add_argument("--keep", action="store_true", help="keep the run's directory")
    parser.add_argument("test_args", nargs="*", help="more arguments for the test program")
    options = parser.parse_args()
    if options.console:
        global log_file
        log_file = sys.stderr
        options.tests = options.console
    in_ci = os.environ.get("CI") == "true"
    options.helper = os.environ.get("ORLUNE_VM_HELPER") or options.helper
    cache = os.path.abspath(options.cache)

    try:
        with locked(cache):
            ensure_packages()
            if options.desktop or options.xorg or options.wayland:
                ensure_packages(DESKTOP_PACKAGES)
            if options.xorg:
                ensure_packages(XORG_PACKAGES)
            if options.wayland:
                ensure_packages(WAYLAND_PACKAGES)
            version, kernel_dir = ensure_kernel(cache, options.kernel_version)
    except CannotRun as e:
        if in_ci:
            log(f"cannot start the machine: {e}; under CI that is a failure")
            return 1
        log(f"{'' if options.console else 'SKIPPED: '}cannot start the machine: {e}")
        return SKIP
    if options.prepare:
        log(f"ready: qemu, busybox and kernel {version}")
        return 0
    if not options.tests or not options.helper:
        parser.error("--tests and --helper are needed to boot")

    args = list(options.test_args)
    if options.filter:
        args.insert(0, f"--gtest_filter={options.filter}")
    env = dict(SANITIZER_ENV, GTEST_COLOR="no")
    env.update(ORLUNE_HELPER=GUEST_HELPER, ORLUNE_VM_TESTS=GUEST_TESTS,
               ORLUNE_VM_HOST_CHANNEL="/dev/ttyS1",
               ORLUNE_VM_KERNEL_ARGS=" ".join(options.append))
    if options.console:
        env["ORLUNE_VM_CONSOLE_LINE"] = CONSOLE_LINE
    for item in options.env:
        name, _, value = item.partition("=")
        env[name] = value

    workdir = None
    try:
        workdir = make_workdir()
        initrd = os.path.join(workdir, "initrd.gz")
        build_initramfs(initrd, kernel_dir, os.path.abspath(options.helper),
                        os.path.abspath(options.tests), "shell" if options.shell else "test",
                        args, env, [os.path.abspath(f) for f in options.file], options.desktop,
                        options.xorg, options.wayland)
        command = qemu_command(kernel_dir, initrd, options.append, options.memory, options.smp,
                               workdir, options.shell)
        if options.console:
            command += console_serial(workdir)
        log(f"kernel {version}, helper {options.helper}"
            + (f", kernel arguments {' '.join(options.append)}" if options.append else ""))
        started = time.monotonic()
        status, summary = boot(command, workdir, options.timeout, options.shell,
                               bool(options.console))
        log(f"the machine ran {time.monotonic() - started:.1f} s")
    finally:
        if options.keep and workdir:
            log(f"run files kept in {workdir}")
        elif workdir:
            shutil.rmtree(workdir, ignore_errors=True)

    if options.shell:
        return 0
    if options.console:
        return console_status(status, summary)
    if status is None:
        log("FAILED: the machine ended without reporting the tests' status")
        return 1
    if status == 0 and summary["ran"] == 0:
        log("FAILED: the filter matched no test")
        return 1
    if status == 0 and summary["passed"] == 0 and summary["skipped"]:
        if in_ci:
            log("FAILED: every test skipped itself; under CI that is a failure")
            return 1
        log("SKIPPED: every test skipped itself")
        return SKIP
    if status == SKIP:
        return 1
    return status


if __name__ == "__main__":
    end_on_signals()
    sys.exit(run_to_the_end())
