"""End-to-end: the real ValdrinControl runs its application manager; the
independent test client asks the PLC shell (group 17) about the
applications over TCP, and the runtime ends cleanly."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import services, tags  # noqa: E402
from Client.channel import Channel  # noqa: E402
from online import OnlineTestCase  # noqa: E402

NOT_PRESENT = "<application manager not present>"


class ApplicationsTest(OnlineTestCase):

    def shell(self, ch, session, command):
        text = ""
        for page in range(100):
            page_text, last = services.shell_page(tags.Reply(ch.request(services.shell(session, command, page=page))))
            self.assertIsNotNone(page_text, command)
            text += page_text
            if last:
                return text
        self.fail(f"{command}: no last page")

    def test_the_shell_sees_the_application_manager_without_applications(self):
        self.start_node()
        ch = Channel.open(self.node())
        session = services.open_session(ch)
        self.assertEqual(self.shell(ch, session, "applist"), "No Application loaded\r\n")
        self.assertEqual(self.shell(ch, session, "getprgstat"), "Application Status:\r\n\r\n")
        self.assertEqual(self.shell(ch, session, "pid"), "Project Identification:\r\n\r\n")
        for command in ("applist", "getprgstat", "pid"):
            self.assertNotIn(NOT_PRESENT, self.shell(ch, session, command))
        self.assertFalse(self.logged("SupervisorOperationRegister failed", timeout=0.5))


if __name__ == "__main__":
    unittest.main()
