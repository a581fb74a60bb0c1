"""End-to-end: the encrypted online road over UDP. The real ValdrinControl
runs in a network of this test's own (its UDP ports are theirs alone); the
independent test client (Tests/Client) opens a channel over UDP from the
loopback interface and carries TLS records (Python's ssl module) behind the
secure header: the handshake with the device's self-signed certificate and
the identification over TLS."""

import itertools
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import blkdrvudp, securechannel, services, tags  # noqa: E402
from Client.blkdrvudp import Endpoint  # noqa: E402
from Client.channel import Channel, ChannelClosed, Node  # noqa: E402
import netns  # noqa: E402
from runtime import READY, TIMEOUT, RuntimeTestCase  # noqa: E402

PRIVATE = netns.enter_private_network()

NODE_NAME = "Udp-Kessel"
LOOPBACK = blkdrvudp.LOOPBACK
# The simulated adapters left out: the runtime's UDP interface is the
# loopback's; the TCP driver stays out of the way.
CONFIG = ("[CmpBlkDrvUdp]\n" + "".join(f"itf.{i}.AdapterName=et{i}\nitf.{i}.DoNotUse=1\n" for i in range(3)) +
          "[CmpBlkDrvTcp]\nEnableServer=0\nEnableClient=0\n"
          f"[SysFile]\nFilePath=/NAND/\n[CmpSettings]\nIsWriteProtected=0\n[SysTarget]\nNodeName={NODE_NAME}\n")
REASON_NO_SESSION = 396


def loopback_node(index):
    return blkdrvudp.node_address(blkdrvudp.net_address(LOOPBACK, index))


@unittest.skipIf(PRIVATE, f"needs a network of its own: {PRIVATE}")
class SecureChannelUdpTest(RuntimeTestCase):
    def test_the_tls_road_over_udp(self):
        self.write_config(CONFIG)
        runtime = self.start()
        self.assertTrue(runtime.wait_for(READY), runtime.console())
        self.assertTrue(runtime.wait_for("Self signed certificate created!"), runtime.console())
        # The context follows in the next cycles (later in a sanitized
        # build); a refused channel keeps its peer out for a while, so the
        # tries take turns on the other port indexes.
        deadline = time.monotonic() + TIMEOUT
        for attempt in itertools.count():
            if time.monotonic() > deadline:
                self.fail("no handshake over UDP")
            index = 1 + attempt % 3
            if attempt >= 3:
                time.sleep(0.5)
            with Endpoint(LOOPBACK, blkdrvudp.port(0), local=(LOOPBACK, blkdrvudp.port(index))) as client:
                ch = Channel.open(Node(client, loopback_node(0), loopback_node(index)))
                tls = securechannel.SecureSession(ch)
                try:
                    tls.handshake()
                except ChannelClosed as closed:
                    self.assertEqual(closed.reason, REASON_NO_SESSION)
                    continue
                reply = tags.Reply(tls.request(services.identification()))
                self.assertEqual(reply.group, services.GROUP_DEVICE | tags.REPLY_FLAG)
                self.assertEqual(services.utf16_name(services.find(reply.tags, 4)), NODE_NAME)
                self.assertGreater(len(tls.peer_certificate()), 0)
                ch.close()
                break
        self.assertEqual(runtime.stop(), 0, "\n".join(runtime.lines[-40:]))


if __name__ == "__main__":
    unittest.main()
