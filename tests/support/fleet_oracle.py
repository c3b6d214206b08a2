"""An independent reading of the fleet and policy-sync blob formats, for known-answer tests.

Written from the formats' description alone (python3-cryptography); it shares nothing with
the product but the fixed derivation labels, so a changed label or layout breaks the tests.

Usage: fleet_oracle.py COMMAND ARGS...; bytes on the command line are hexadecimal, files
hold raw bytes, and answers go to standard output (hexadecimal for blobs).
"""
import base64
import hashlib
import hmac
import json
import os
import sys
import urllib.parse
import zlib

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

FLEET_MANIFEST_ID = b"trelm-fleet-manifest"
FLEET_MANIFEST_KEY = b"trelm-fleet-mfst-seal"
FLEET_STATUS = b"trelm-fleet-status"
FLEET_DIAG = b"trelm-fleet-diag"
FLEET_REPORT_KEY = b"trelm-fleet-rpt-key"

POLICY_SALT = b"trelm-rulesync"
POLICY_VERSION = b"v1"
POLICY_ID = b"blob-id"
POLICY_KEY = b"key"


def hkdf(secret, salt, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt or None, info=info).derive(secret)


def fleet_keys(member_key):
    return {
        "blob_id": hkdf(member_key, b"", FLEET_MANIFEST_ID, 16).hex(),
        "manifest_key": hkdf(member_key, b"", FLEET_MANIFEST_KEY, 32),
        "status_prefix": hkdf(member_key, b"", FLEET_STATUS, 8).hex(),
        "diag_prefix": hkdf(member_key, b"", FLEET_DIAG, 8).hex(),
        "report_key": hkdf(member_key, b"", FLEET_REPORT_KEY, 32),
    }


def seal(magic, key, blob_id, plaintext):
    nonce = os.urandom(12)
    return magic + b"1" + nonce + AESGCM(key).encrypt(nonce, plaintext, blob_id.encode())


def open_blob(magic, key, blob_id, blob):
    if len(blob) < 33 or blob[:5] != magic + b"1":
        raise SystemExit("foreign blob")
    try:
        return AESGCM(key).decrypt(blob[5:17], blob[17:], blob_id.encode())
    except InvalidTag:
        raise SystemExit("wrong key")


def raw_member(envelope_text, name):
    """The exact bytes of one top-level member's value, found by decoding step by step."""
    decoder = json.JSONDecoder()
    text = envelope_text.decode()
    pos = text.index("{") + 1
    found = None
    while True:
        while text[pos] in " \t\r\n,":
            pos += 1
        if text[pos] == "}":
            return found
        key, pos = decoder.raw_decode(text, pos)
        while text[pos] in " \t\r\n:":
            pos += 1
        _, end = decoder.raw_decode(text, pos)
        if key == name:
            found = text[pos:end].encode()
        pos = end


def cmd_fleet_keys(member_key_hex):
    keys = fleet_keys(bytes.fromhex(member_key_hex))
    print(json.dumps({k: (v.hex() if isinstance(v, bytes) else v) for k, v in keys.items()}))


def cmd_seal_manifest(seed_hex, member_key_hex, manifest_path):
    keys = fleet_keys(bytes.fromhex(member_key_hex))
    m = open(manifest_path, "rb").read()
    signature = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed_hex)).sign(m)
    envelope = b'{"m":' + m + b',"sig":"' + base64.b64encode(signature) + b'"}'
    print(seal(b"qzfl", keys["manifest_key"], keys["blob_id"], envelope).hex())


def cmd_open_manifest(public_hex, member_key_hex, blob_path):
    keys = fleet_keys(bytes.fromhex(member_key_hex))
    envelope = open_blob(b"qzfl", keys["manifest_key"], keys["blob_id"], open(blob_path, "rb").read())
    m = raw_member(envelope, "m")
    signature = base64.b64decode(json.loads(envelope)["sig"], validate=True)
    try:
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(public_hex)).verify(signature, m)
    except InvalidSignature:
        raise SystemExit("bad signature")
    sys.stdout.write(m.decode())


def cmd_seal_report(member_key_hex, blob_id, record_path):
    keys = fleet_keys(bytes.fromhex(member_key_hex))
    print(seal(b"qzfr", keys["report_key"], blob_id, open(record_path, "rb").read()).hex())


def cmd_open_report(member_key_hex, blob_id, blob_path):
    keys = fleet_keys(bytes.fromhex(member_key_hex))
    sys.stdout.write(open_blob(b"qzfr", keys["report_key"], blob_id, open(blob_path, "rb").read()).decode())


def cmd_open_backup(passphrase, blob_path):
    """The administrator backup: "qzfb1", salt, nonce, AES-256-GCM with the header as AAD."""
    blob = open(blob_path, "rb").read()
    if len(blob) < 49 or blob[:5] != b"qzfb1":
        raise SystemExit("not a backup")
    key = hashlib.scrypt(passphrase.encode(), salt=blob[5:21], n=2**17, r=8, p=1,
                         maxmem=256 * 1024 * 1024, dklen=32)
    try:
        plain = AESGCM(key).decrypt(blob[21:33], blob[33:], blob[:5])
    except InvalidTag:
        raise SystemExit("wrong passphrase")
    sys.stdout.write(plain.decode())


def cmd_decode_enrollment(code):
    """An enrollment code: "trelm://", unpadded base64url of 0x03 and the raw-deflated JSON."""
    if not code.startswith("trelm://"):
        raise SystemExit("not a trelm code")
    text = code[len("trelm://"):]
    payload = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if payload[:1] != b"\x03":
        raise SystemExit("not an enrollment")
    sys.stdout.write(zlib.decompress(payload[1:], -15).decode())


def links_of(link):
    link = link.strip()
    for scheme in ("trelm://", "trelmlink://"):
        if link.startswith(scheme):
            payload = link[len(scheme):]
            envelope = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
            return envelope["links"] if "links" in envelope else [envelope["link"]]
    return [link]


def policy_keys(link):
    vless = next(l for l in links_of(link) if l.startswith("vless://"))
    url = urllib.parse.urlsplit(vless)
    query = urllib.parse.parse_qs(url.query)
    uuid = urllib.parse.unquote(url.username)
    material = uuid.encode() + b"\0" + query["pbk"][0].encode() + b"\0" + query["sid"][0].encode()
    root = hkdf(material, POLICY_SALT, POLICY_VERSION, 32)
    blob_id = hmac.new(root, POLICY_ID, hashlib.sha256).digest()[:16].hex()
    return blob_id, hmac.new(root, POLICY_KEY, hashlib.sha256).digest()


def cmd_policy_keys(link):
    blob_id, key = policy_keys(link)
    print(json.dumps({"blob_id": blob_id, "key": key.hex()}))


def cmd_open_policy(link, blob_path):
    blob_id, key = policy_keys(link)
    sys.stdout.write(open_blob(b"qzps", key, blob_id, open(blob_path, "rb").read()).decode())


COMMANDS = {
    "fleet-keys": cmd_fleet_keys,
    "seal-manifest": cmd_seal_manifest,
    "open-manifest": cmd_open_manifest,
    "seal-report": cmd_seal_report,
    "open-report": cmd_open_report,
    "open-backup": cmd_open_backup,
    "decode-enrollment": cmd_decode_enrollment,
    "policy-keys": cmd_policy_keys,
    "open-policy": cmd_open_policy,
}

if __name__ == "__main__":
    COMMANDS[sys.argv[1]](*sys.argv[2:])
