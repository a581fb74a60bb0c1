"""Networks of the test's own, for tests on fixed ports (the UDP block
driver's 1740 to 1743) or with addresses the host does not have.

enter_private_network() moves the whole test process, and every runtime it
starts later, into a network namespace of its own with only its loopback
up: no other process holds its ports, and nothing it sends leaves it. Root
gets a network namespace; another user gets one inside a user namespace of
its own where the kernel allows that. Call it before the process starts a
thread. add_loopback_address() gives that loopback a further address (a
simulated adapter's, with the broadcast address of its network).

Host is a further namespace with a name (root and iproute2's ip only),
linked to the test process's namespace by a veth pair: a host of a test
network, whose sockets the test opens inside it (with Host.inside())."""

import contextlib
import ctypes
import fcntl
import os
import shutil
import socket
import struct
import subprocess

CLONE_NEWNET = 0x40000000
CLONE_NEWUSER = 0x10000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
SIOCSIFADDR = 0x8916
SIOCSIFNETMASK = 0x891C
IFF_UP = 0x1
IFF_RUNNING = 0x40

_libc = ctypes.CDLL(None, use_errno=True)


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sh14x", b"lo", 0)
        flags = struct.unpack("16sh14x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh14x", b"lo", flags | IFF_UP | IFF_RUNNING))


def add_loopback_address(address, label=1):
    """Puts address ("a.b.c.d/prefix") on the loopback of the process's own
    network, as its alias lo:<label>; with it the network's broadcast
    address. Empty when done, else why not."""
    ip, _, prefix = address.partition("/")
    bits = int(prefix or 32)
    mask = socket.inet_ntoa(struct.pack(">I", (0xFFFFFFFF << (32 - bits)) & 0xFFFFFFFF))
    name = f"lo:{label}".encode()
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for request, value in ((SIOCSIFADDR, ip), (SIOCSIFNETMASK, mask)):
                fcntl.ioctl(s, request, struct.pack("16sH2s4s16x", name, socket.AF_INET, b"", socket.inet_aton(value)))
    except OSError as e:
        return f"{address} could not be put on the loopback: {e}"
    return ""


def enter_private_network():
    """Empty when the process has its network of its own now, else why not."""
    if _libc.unshare(CLONE_NEWNET) != 0:
        as_root = ctypes.get_errno()
        uid, gid = os.getuid(), os.getgid()
        if _libc.unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0:
            return (f"no network namespace of its own: {os.strerror(as_root)} (as root), "
                    f"{os.strerror(ctypes.get_errno())} (in a user namespace)")
        try:
            _write("/proc/self/setgroups", "deny")
            _write("/proc/self/uid_map", f"0 {uid} 1")
            _write("/proc/self/gid_map", f"0 {gid} 1")
        except OSError as e:
            return f"the user namespace's ids could not be mapped: {e}"
    try:
        _loopback_up()
    except OSError as e:
        return f"the loopback of the private network could not be set up: {e}"
    return ""


def ip_command():
    return shutil.which("ip") or ("/usr/sbin/ip" if os.access("/usr/sbin/ip", os.X_OK) else None)


def hosts_unavailable():
    """Why named hosts cannot be made here; empty when they can."""
    if os.geteuid() != 0:
        return "named network namespaces need root"
    if ip_command() is None:
        return "iproute2's ip is not installed"
    return ""


class Host:
    """A named network namespace linked to the test process's namespace by a
    veth pair: the near end (in the process's namespace) gets near_address,
    the far end (in the host) far_address, both "a.b.c.d/prefix"."""

    def __init__(self, name, near_address, far_address):
        self.name = name
        self.ip = ip_command()
        self.near = f"{name[:10]}-n"
        self._run("netns", "add", name)
        try:
            self._run("link", "add", self.near, "type", "veth", "peer", "name", "far0", "netns", name)
            self._run("addr", "add", near_address, "dev", self.near)
            self._run("link", "set", self.near, "up")
            self._run("-n", name, "link", "set", "lo", "up")
            self._run("-n", name, "addr", "add", far_address, "dev", "far0")
            self._run("-n", name, "link", "set", "far0", "up")
        except Exception:
            self.delete()
            raise

    def _run(self, *args):
        subprocess.run([self.ip, *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    @contextlib.contextmanager
    def inside(self):
        """The calling thread in the host's namespace: sockets it opens belong
        to the host, and stay there."""
        own = os.open("/proc/self/ns/net", os.O_RDONLY)
        there = os.open(f"/var/run/netns/{self.name}", os.O_RDONLY)
        try:
            if _libc.setns(there, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into the host")
            try:
                yield
            finally:
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(there)
            os.close(own)

    def delete(self):
        subprocess.run([self.ip, "link", "del", self.near], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([self.ip, "netns", "del", self.name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
