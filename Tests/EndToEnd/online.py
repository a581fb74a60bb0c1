"""What the end-to-end tests of the online protocol share: a free loopback
port, and a test case whose runtime listens on it with the TCP block driver,
with nodes of the independent test client (Tests/Client) connected to it."""

import os
import random
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client.blkdrvtcp import Connection  # noqa: E402
from Client import services, users  # noqa: E402
from Client.channel import Channel, ChannelError, Node  # noqa: E402
from Client.router import tcp_address  # noqa: E402
from runtime import READY, TIMEOUT, RuntimeTestCase  # noqa: E402

# The first user that the sessions of services.open_session create on a
# fresh runtime and log in as: the controller's administrator.
ADMIN = ("admin", "Adm1n-e2e-Pw")


def free_port():
    """A TCP port where nothing listens, drawn below the host's ephemeral
    ports (which the kernel hands to every process's outgoing connections)."""
    while True:
        port = random.randint(20000, 32767)
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("0.0.0.0", port))
                s.listen(1)
            except OSError:
                continue
            return port


class OnlineTestCase(RuntimeTestCase):
    """A runtime started by start_node() on a free loopback port, with
    further settings (and variables added to its environment); its connections closed and the runtime stopped (exit
    status 0) at the end of each test. start_node() makes ADMIN the runtime's
    first user (on a channel of its own, closed again), and the sessions of
    services.open_session log in as ADMIN; a test case with first_user False
    starts without users."""

    first_user = True

    def start_node(self, settings="", env=None):
        self.port = free_port()
        # The runtime's files (the user database's among them) on the flash
        # drive, unless the test places them itself.
        files = "" if "[SysFile]" in settings else "[SysFile]\nFilePath=/NAND/\n"
        self.write_config(f"[CmpBlkDrvTcp]\nListenPort={self.port}\nLocalAddress=127.0.0.1\n"
                          f"[CmpSettings]\nIsWriteProtected=0\n{files}{settings}")
        self.runtime = self.start(env=env)
        self.assertTrue(self.runtime.wait_for(READY), self.runtime.console())
        if self.first_user:
            self.create_admin()

    def create_admin(self):
        """ADMIN as the first user of the runtime, unless the device has users
        already (a test's second start) or the runtime refuses plain
        channels."""
        with Connection("127.0.0.1", self.port) as c:
            ip, port = c.local
            try:
                ch = Channel.open(Node(c, tcp_address(self.port, "127.0.0.1"), tcp_address(port, ip)))
                result = users.create_first_user(ch, *ADMIN)
                ch.close()
            except ChannelError:
                return
        self.assertIn(result, (users.ERR_OK, users.ERR_NO_ACCESS_RIGHTS), "the first user")

    def setUp(self):
        super().setUp()
        self.connections = []
        self.runtime = None
        services.login_as = ADMIN

    def tearDown(self):
        for c in self.connections:
            c.close()
        if self.runtime is not None:
            status = self.runtime.stop()
            self.assertEqual(status, 0, "\n".join(self.runtime.lines[-40:]))
        super().tearDown()

    def node(self):
        """A client node on a new connection to the runtime."""
        c = Connection("127.0.0.1", self.port)
        self.connections.append(c)
        ip, port = c.local
        return Node(c, tcp_address(self.port, "127.0.0.1"), tcp_address(port, ip))

    def logged(self, text, timeout=TIMEOUT):
        return any(text in line for line in self.runtime.lines) or self.runtime.wait_for(text, timeout)
