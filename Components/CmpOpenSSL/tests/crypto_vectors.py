"""Known answers for the crypto component's tests, computed by Python's own
hashlib and hmac (never by the library under test). Each request is one line
on standard input; each answer, lower-case hex, one line on standard output.

    hash <name> <file>                        digest of the file's bytes
    hmac <name> <key hex> <file>              HMAC of the file's bytes
    scrypt <N> <r> <p> <length> <password hex> <salt hex>
    phash <name> <length> <secret hex> <seed hex>
                                              P_hash of RFC 5246 section 5
"""
import hashlib
import hmac
import sys


def p_hash(name, secret, seed, length):
    # P_hash(secret, seed) = HMAC(secret, A(1) + seed) + HMAC(secret, A(2) + seed) + ...
    # with A(0) = seed and A(i) = HMAC(secret, A(i-1)).
    out = b""
    a = seed
    while len(out) < length:
        a = hmac.new(secret, a, name).digest()
        out += hmac.new(secret, a + seed, name).digest()
    return out[:length]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def answer(argv):
    kind = argv[0]
    if kind == "hash":
        return hashlib.new(argv[1], read(argv[2])).hexdigest()
    if kind == "hmac":
        return hmac.new(bytes.fromhex(argv[2]), read(argv[3]), argv[1]).hexdigest()
    if kind == "scrypt":
        n, r, p, length = (int(v) for v in argv[1:5])
        return hashlib.scrypt(bytes.fromhex(argv[5]), salt=bytes.fromhex(argv[6]), n=n, r=r, p=p, dklen=length,
                              maxmem=256 * 1024 * 1024).hex()
    if kind == "phash":
        return p_hash(argv[1], bytes.fromhex(argv[3]), bytes.fromhex(argv[4]), int(argv[2])).hex()
    sys.exit(__doc__)


if __name__ == "__main__":
    for line in sys.stdin:
        if line.strip():
            print(answer(line.split()))
