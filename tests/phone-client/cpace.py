"""The phone's half of the pairing exchange: CPace on ristretto255, initiator side.

Written from the router's description of the exchange alone; it shares nothing with the
router's code. ristretto255 comes from libsodium through ctypes (PyNaCl does not export it);
HKDF and HMAC come from the cryptography package.
"""

import ctypes
import ctypes.util
import hashlib
import hmac
import os
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

BINDING_LABEL = b"trelm-pair/1"
PHONE_IDENTITY = b"trelm-phone"
CPACE_LABEL = b"cpace-r255"
CONFIRM_PREFIX = b"trelm-pair/1 confirm "


def _load_sodium():
    import nacl.bindings  # noqa: F401  (makes sure the Debian libsodium is loaded and initialised)
    name = ctypes.util.find_library("sodium") or "libsodium.so.23"
    lib = ctypes.CDLL(name)
    if lib.sodium_init() < 0:
        raise RuntimeError("sodium_init failed")
    return lib


_sodium = _load_sodium()


def _buf(n):
    return ctypes.create_string_buffer(n)


def element_from_uniform(uniform64):
    out = _buf(32)
    _sodium.crypto_core_ristretto255_from_hash(out, uniform64)
    return out.raw


def scalar_from_uniform(uniform64):
    out = _buf(32)
    _sodium.crypto_core_ristretto255_scalar_reduce(out, uniform64)
    return out.raw


def multiply(scalar, element):
    out = _buf(32)
    if _sodium.crypto_scalarmult_ristretto255(out, scalar, element) != 0:
        raise ValueError("bad element or identity product")
    return out.raw


def length_prefixed(*items):
    out = b""
    for item in items:
        if len(item) > 0xFFFF:
            raise ValueError("item too long")
        out += struct.pack(">H", len(item)) + item
    return out


def associated_data(session, role, phone_key_der):
    return length_prefixed(BINDING_LABEL, session.encode(), role.encode(), phone_key_der)


def generator(code, salt, router_id, ad):
    info = length_prefixed(CPACE_LABEL, PHONE_IDENTITY, router_id.encode(), ad)
    uniform = HKDF(algorithm=hashes.SHA256(), length=64, salt=salt, info=info).derive(code.encode())
    return element_from_uniform(uniform)


class PhoneExchange:
    """One run of the phone's half: start() gives msg_a, finish(msg_b) the shared key."""

    def __init__(self, code, router_id, session, role, phone_key_der, salt=None, scalar_seed=None):
        self.salt = salt if salt is not None else os.urandom(16)
        seed = scalar_seed if scalar_seed is not None else os.urandom(64)
        self.scalar = scalar_from_uniform(seed)
        ad = associated_data(session, role, phone_key_der)
        self.g = generator(code, self.salt, router_id, ad)
        self.msg_a = self.salt + multiply(self.scalar, self.g)

    def finish(self, msg_b):
        if len(msg_b) != 32:
            raise ValueError("msg_b must be 32 bytes")
        shared_element = multiply(self.scalar, msg_b)
        key = hmac.new(self.msg_a + msg_b, shared_element, hashlib.sha256).digest()
        return key


def confirm(key, side):
    return hmac.new(key, CONFIRM_PREFIX + side.encode(), hashlib.sha256).digest()
