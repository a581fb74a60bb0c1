"""End-to-end: the runtime's MD5 digest against Python's hashlib.md5. A
driver built beside the runtime (Components/CmpCryptMD5/tests/driver) prints
the runtime's digest of files; hashlib computes the same inputs."""

import hashlib
import os
import random
import subprocess
import unittest

from runtime import RuntimeTestCase


class Md5Test(RuntimeTestCase):
    def test_digests_match_hashlib(self):
        driver = self.tool("VALDRIN_MD5_DRIVER")
        rng = random.Random(24)
        inputs = {
            "empty": b"",
            "one": b"a",
            "55": bytes(rng.randrange(256) for _ in range(55)),  # the bit count still fits the block
            "56": bytes(rng.randrange(256) for _ in range(56)),  # padding needs a second block
            "63": b"x" * 63,
            "64": bytes(range(64)),
            "65": bytes(range(65)),
            "1MiB": rng.randbytes(1 << 20),
            "1MiB+1": rng.randbytes((1 << 20) + 1),
        }
        paths = []
        for name, data in inputs.items():
            path = self.path(name)
            with open(path, "wb") as f:
                f.write(data)
            paths.append(path)
        out = subprocess.run([driver, *paths], capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = out.stdout.splitlines()
        self.assertEqual(len(lines), len(inputs))
        for (name, data), line in zip(inputs.items(), lines):
            self.assertEqual(line, hashlib.md5(data).hexdigest() + " 0", name)


if __name__ == "__main__":
    unittest.main()
