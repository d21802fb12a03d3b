"""The service's Ed25519 signing key and the deliberately wrong signatures
(SIG_VARIANTS) with which tests check that the agent refuses them."""

import hashlib

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519


_P = 2 ** 255 - 19
_L = 2 ** 252 + 27742317777372353535851937790883648493
_D = -121665 * pow(121666, _P - 2, _P) % _P
_SQRT_M1 = pow(2, (_P - 1) // 4, _P)


def _recover_x(y, sign):
    x2 = (y * y - 1) * pow(_D * y * y + 1, _P - 2, _P) % _P
    x = pow(x2, (_P + 3) // 8, _P)
    if (x * x - x2) % _P:
        x = x * _SQRT_M1 % _P
    if x & 1 != sign:
        x = _P - x
    return x


_BY = 4 * pow(5, _P - 2, _P) % _P
_BX = _recover_x(_BY, 0)
_BASE = (_BX, _BY, 1, _BX * _BY % _P)


def _point_add(p, q):
    a = (p[1] - p[0]) * (q[1] - q[0]) % _P
    b = (p[1] + p[0]) * (q[1] + q[0]) % _P
    c = 2 * p[3] * q[3] * _D % _P
    d = 2 * p[2] * q[2] % _P
    e, f, g, h = b - a, d - c, d + c, b + a
    return (e * f % _P, g * h % _P, f * g % _P, e * h % _P)


def _point_mul(s, p):
    q = (0, 1, 1, 0)
    while s:
        if s & 1:
            q = _point_add(q, p)
        p = _point_add(p, p)
        s >>= 1
    return q


def _point_encode(p):
    zi = pow(p[2], _P - 2, _P)
    x, y = p[0] * zi % _P, p[1] * zi % _P
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


def eddsa_sign(seed, message, flavour="pure", context=b""):
    """Ed25519 (RFC 8032) signing in plain integers, for the variants that the
    library does not offer: Ed25519ctx ("ctx") and Ed25519ph ("ph")."""
    h = hashlib.sha512(seed).digest()
    a = int.from_bytes(h[:32], "little")
    a &= (1 << 254) - 8
    a |= 1 << 254
    public = _point_encode(_point_mul(a, _BASE))
    if flavour == "pure":
        dom = b""
    elif flavour in ("ctx", "ph"):
        if len(context) > 255:
            raise ValueError("context longer than 255 bytes")
        dom = (b"SigEd25519 no Ed25519 collisions" +
               bytes([1 if flavour == "ph" else 0, len(context)]) + context)
        if flavour == "ph":
            message = hashlib.sha512(message).digest()
    else:
        raise ValueError("unknown flavour %r" % flavour)
    r = int.from_bytes(hashlib.sha512(dom + h[32:] + message).digest(), "little") % _L
    big_r = _point_encode(_point_mul(r, _BASE))
    k = int.from_bytes(hashlib.sha512(dom + big_r + public + message).digest(), "little") % _L
    s = (r + k * a) % _L
    return big_r + s.to_bytes(32, "little")


SIG_VARIANTS = ("ed25519", "wrong_key", "ctx", "ph", "s_plus_l", "high_bits",
                "flip_bit", "upper_hex", "truncated")


class Signer:
    def __init__(self, seed=None):
        if seed is None:
            self._key = ed25519.Ed25519PrivateKey.generate()
        else:
            self._key = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
        self.seed = self._key.private_bytes(
            serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
            serialization.NoEncryption())
        pub = self._key.public_key()
        self.public_raw = pub.public_bytes(serialization.Encoding.Raw,
                                           serialization.PublicFormat.Raw)
        self.public_pem = pub.public_bytes(
            serialization.Encoding.PEM,
            serialization.PublicFormat.SubjectPublicKeyInfo).decode("ascii")

    def sign_hex(self, data, variant="ed25519", context=b"foo"):
        """Signature text for data; variants other than ed25519 must fail."""
        if variant in ("ed25519", "upper_hex", "truncated", "s_plus_l",
                       "high_bits", "flip_bit"):
            sig = bytearray(self._key.sign(data))
        elif variant == "wrong_key":
            sig = bytearray(ed25519.Ed25519PrivateKey.generate().sign(data))
        elif variant in ("ctx", "ph"):
            sig = bytearray(eddsa_sign(self.seed, data, variant, context))
        else:
            raise ValueError("unknown signature variant %r" % variant)
        if variant == "s_plus_l":
            s = int.from_bytes(sig[32:], "little") + _L
            sig[32:] = s.to_bytes(32, "little")
        elif variant == "high_bits":
            sig[63] |= 0xE0
        elif variant == "flip_bit":
            sig[0] ^= 0x01
        text = bytes(sig).hex()
        if variant == "upper_hex":
            text = text.upper()
        elif variant == "truncated":
            text = text[:126]
        return text
