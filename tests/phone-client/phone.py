#!/usr/bin/python3
"""A phone on the router's LAN: pairs with the router over its HTTPS LAN API.

Usage: phone.py --router HOST:PORT --router-id ID --role manager|viewer --code CODE
               [--key-out FILE] [--session ID] [--name NAME] [--start-only] [--source ADDR]
               [--confirm-anyway]

Prints one JSON line per step ({"step": ..., "status": ..., "body": ...}) and exits 0 when
the router trusted the phone, 2 when the router's confirmation showed the code was wrong,
1 on any other refusal. The router's certificate is checked against the router id: the id is
the first 10 bytes of the SHA-256 of the certificate's SubjectPublicKeyInfo, base32, lower case.
"""

import argparse
import base64
import hashlib
import hmac
import http.client
import json
import ssl
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

import cpace


def router_id_of(cert_der):
    cert = x509.load_der_x509_certificate(cert_der)
    spki = cert.public_key().public_bytes(serialization.Encoding.DER,
                                          serialization.PublicFormat.SubjectPublicKeyInfo)
    digest = hashlib.sha256(spki).digest()
    return base64.b32encode(digest[:10]).decode().rstrip("=").lower()


class Router:
    def __init__(self, address, router_id, source=""):
        host, port = address.rsplit(":", 1)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE  # the self-signed certificate is checked by its key below
        self.conn = http.client.HTTPSConnection(host, int(port), context=ctx, timeout=30,
                                                source_address=(source, 0) if source else None)
        self.conn.connect()
        seen = router_id_of(self.conn.sock.getpeercert(binary_form=True))
        if router_id and seen != router_id:
            raise SystemExit(f"router id mismatch: certificate says {seen}, expected {router_id}")
        self.router_id = seen

    def post(self, path, body):
        self.conn.request("POST", path, body=json.dumps(body),
                          headers={"Content-Type": "application/json"})
        resp = self.conn.getresponse()
        data = resp.read()
        try:
            parsed = json.loads(data)
        except ValueError:
            parsed = data.decode(errors="replace")
        return resp.status, parsed


def report(step, status, body):
    print(json.dumps({"step": step, "status": status, "body": body}), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--router", required=True)
    ap.add_argument("--router-id", default="")
    ap.add_argument("--role", default="manager")
    ap.add_argument("--code", default="")
    ap.add_argument("--session", default="")
    ap.add_argument("--name", default="Test phone")
    ap.add_argument("--key-out", default="")
    ap.add_argument("--start-only", action="store_true")
    ap.add_argument("--source", default="", help="the local address to connect from")
    ap.add_argument("--confirm-anyway", action="store_true",
                    help="send the confirmation even when the router's did not match")
    args = ap.parse_args()

    router = Router(args.router, args.router_id, args.source)
    session = args.session
    if not session:
        status, body = router.post("/lan/v1/pair/start", {"role": args.role})
        report("start", status, body)
        if status != 200:
            return 1
        session = body["session"]
    if args.start_only:
        return 0

    key = ec.generate_private_key(ec.SECP256R1())
    phone_key = key.public_key().public_bytes(serialization.Encoding.DER,
                                              serialization.PublicFormat.SubjectPublicKeyInfo)
    exchange = cpace.PhoneExchange(args.code, router.router_id, session, args.role, phone_key)
    status, body = router.post("/lan/v1/pair/finish", {
        "session": session,
        "msg_a": base64.b64encode(exchange.msg_a).decode(),
        "phone_key": base64.b64encode(phone_key).decode(),
        "name": args.name,
    })
    report("finish", status, body)
    if status != 200:
        return 1
    shared = exchange.finish(base64.b64decode(body["msg_b"]))
    router_ok = hmac.compare_digest(cpace.confirm(shared, "router"),
                                    base64.b64decode(body["confirm_router"]))
    report("router_confirmation", 200 if router_ok else 0, {"matches": router_ok})
    if not router_ok and not args.confirm_anyway:
        return 2
    status, body = router.post("/lan/v1/pair/confirm", {
        "session": session,
        "confirm_phone": base64.b64encode(cpace.confirm(shared, "phone")).decode(),
    })
    report("confirm", status, body)
    if status != 200:
        return 2 if not router_ok else 1
    if args.key_out:
        with open(args.key_out, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
