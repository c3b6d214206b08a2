#!/usr/bin/python3
"""A phone on the router's LAN, for end-to-end tests of the LAN API.

Written from the wire protocol alone: it pins the router's certificate by the router id (the
SHA-256 of its public key, first 10 bytes in lower-case base32), fetches a nonce, signs the
management text with its own P-256 key and posts the action. Every command prints one JSON
object on standard output.

  lan_client.py key PATH                      make a key; print its trust entry
  lan_client.py router ADDR ROUTER_ID         GET /lan/v1/router
  lan_client.py manage ADDR ROUTER_ID PATH ACTION [ARG] [--nonce N]
"""

import argparse
import base64
import hashlib
import http.client
import json
import socket
import ssl
import sys
from datetime import datetime, timezone

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec


def spki_der(public_key):
    return public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def router_id_of(spki):
    return base64.b32encode(hashlib.sha256(spki).digest()[:10]).decode().rstrip("=").lower()


def key_id_of(spki):
    return hashlib.sha256(spki).hexdigest()[:16]


class PinnedConnection(http.client.HTTPSConnection):
    """HTTPS whose only trust is the router id: the chain is not checked, the key is."""

    def __init__(self, addr, router_id):
        host, port = addr.rsplit(":", 1)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        super().__init__(host, int(port), context=context, timeout=10)
        self.router_id = router_id

    def connect(self):
        super().connect()
        cert = x509.load_der_x509_certificate(self.sock.getpeercert(binary_form=True))
        shown = router_id_of(spki_der(cert.public_key()))
        if shown != self.router_id:
            self.close()
            raise ssl.SSLError(f"router id {shown} is not {self.router_id}")


def call(addr, router_id, method, path, body=None):
    conn = PinnedConnection(addr, router_id)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=body, headers=headers)
        reply = conn.getresponse()
        text = reply.read().decode()
        try:
            parsed = json.loads(text)
        except ValueError:
            parsed = text
        return reply.status, parsed
    finally:
        conn.close()


def load_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def cmd_key(args):
    key = ec.generate_private_key(ec.SECP256R1())
    with open(args.path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    spki = spki_der(key.public_key())
    added = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return {"key_id": key_id_of(spki), "key": base64.b64encode(spki).decode(), "role": args.role,
            "source": "pairing", "name": args.name, "added_at": added}


def cmd_router(args):
    status, body = call(args.addr, args.router_id, "GET", "/lan/v1/router")
    return {"status": status, "body": body}


def cmd_manage(args):
    key = load_key(args.key)
    key_id = key_id_of(spki_der(key.public_key()))
    nonce = args.nonce
    if nonce is None:
        status, body = call(args.addr, args.router_id, "GET", "/lan/v1/nonce?key_id=" + key_id)
        if status != 200:
            return {"status": status, "body": body, "step": "nonce"}
        nonce = body["nonce"]
    text = "\n".join(["trelm-lan/1", args.router_id, nonce, args.action, args.arg]).encode()
    sig = base64.b64encode(key.sign(text, ec.ECDSA(hashes.SHA256()))).decode()
    request = {"action": args.action, "nonce": nonce, "key_id": key_id, "sig": sig}
    if args.arg:
        request["arg"] = args.arg
    status, body = call(args.addr, args.router_id, "POST", "/lan/v1/manage", json.dumps(request))
    return {"status": status, "body": body, "nonce": nonce}


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    key = sub.add_parser("key")
    key.add_argument("path")
    key.add_argument("--role", default="manager")
    key.add_argument("--name", default="test phone")
    key.set_defaults(run=cmd_key)
    router = sub.add_parser("router")
    router.add_argument("addr")
    router.add_argument("router_id")
    router.set_defaults(run=cmd_router)
    manage = sub.add_parser("manage")
    manage.add_argument("addr")
    manage.add_argument("router_id")
    manage.add_argument("key")
    manage.add_argument("action")
    manage.add_argument("arg", nargs="?", default="")
    manage.add_argument("--nonce")
    manage.set_defaults(run=cmd_manage)
    args = parser.parse_args()
    try:
        print(json.dumps(args.run(args)))
    except (OSError, ssl.SSLError) as e:
        print(json.dumps({"error": str(e)}))
        sys.exit(1)


if __name__ == "__main__":
    main()
