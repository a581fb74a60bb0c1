"""What the end-to-end tests of the online protocol share: a free loopback
port, and a test case whose runtime listens on it with the TCP block driver,
with nodes of the independent test client (Tests/Client) connected to it."""

import os
import random
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client.blkdrvtcp import Connection  # noqa: E402
from Client.channel import Node  # noqa: E402
from Client.router import tcp_address  # noqa: E402
from runtime import READY, TIMEOUT, RuntimeTestCase  # noqa: E402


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
    status 0) at the end of each test."""

    def start_node(self, settings="", env=None):
        self.port = free_port()
        self.write_config(f"[CmpBlkDrvTcp]\nListenPort={self.port}\nLocalAddress=127.0.0.1\n"
                          f"[CmpSettings]\nIsWriteProtected=0\n"
                          f"[CmpUserMgr]\nSECURITY.UserMgmtEnforce=NO\n{settings}")
        self.runtime = self.start(env=env)
        self.assertTrue(self.runtime.wait_for(READY), self.runtime.console())

    def setUp(self):
        super().setUp()
        self.connections = []
        self.runtime = None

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
