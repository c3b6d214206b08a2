#!/usr/bin/python3
"""A phone on the router's LAN: pairs with the router and manages it over its HTTPS LAN API.

Written from the wire protocol alone. Every connection pins the router by its id: the first
10 bytes of the SHA-256 of the certificate's SubjectPublicKeyInfo, base32, lower case; the
certificate chain itself is not checked, the key is.

  phone.py pair   --router HOST:PORT [--router-id ID] [--source ADDR] --role manager|viewer
                  [--code CODE] [--session ID] [--name NAME] [--key-out FILE] [--start-only]
                  [--confirm-anyway]
  phone.py key    FILE [--role ROLE] [--name NAME]
  phone.py router --router HOST:PORT --router-id ID [--source ADDR]
  phone.py manage --router HOST:PORT --router-id ID [--source ADDR] --key FILE ACTION [ARG]
                  [--nonce N]

Prints one JSON line per step ({"step": ..., "status": ..., "body": ..., "ms": ...}; "ms" is how
long the router took to answer, the first request's counted from the start of connecting; a
step that could not be made carries "error" instead). "pair" exits 0 when the router trusted the phone, 2 when the
router's confirmation showed the code was wrong, 1 on any other refusal; "router" and "manage"
exit 0 on a 200 answer, 1 otherwise. "key" makes a key and prints the trust entry pairing would
leave for it.
"""

import argparse
import base64
import hashlib
import hmac
import http.client
import json
import ssl
import sys
import time
from datetime import datetime, timezone

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

import cpace


class Refused(Exception):
    """A step the phone could not make: the router was unreachable or not the pinned one."""


def spki_der(public_key):
    return public_key.public_bytes(serialization.Encoding.DER,
                                   serialization.PublicFormat.SubjectPublicKeyInfo)


def router_id_of(cert_der):
    spki = spki_der(x509.load_der_x509_certificate(cert_der).public_key())
    return base64.b32encode(hashlib.sha256(spki).digest()[:10]).decode().rstrip("=").lower()


def key_id_of(spki):
    return hashlib.sha256(spki).hexdigest()[:16]


def report(step, status, body, **extra):
    print(json.dumps({"step": step, "status": status, "body": body, **extra}), flush=True)


class Router:
    """One TLS connection to the router, kept open for every request of a command."""

    def __init__(self, address, router_id, source=""):
        self.started = time.monotonic()
        self.ms = 0
        host, port = address.rsplit(":", 1)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE  # the self-signed certificate is checked by its key below
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        self.conn = http.client.HTTPSConnection(host, int(port), context=ctx, timeout=20,
                                                source_address=(source, 0) if source else None)
        try:
            self.conn.connect()
        except OSError as e:
            raise Refused(str(e)) from e
        seen = router_id_of(self.conn.sock.getpeercert(binary_form=True))
        if router_id and seen != router_id:
            self.conn.close()
            raise Refused(f"router id mismatch: certificate says {seen}, expected {router_id}")
        self.router_id = seen

    def request(self, method, path, body=None):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        started, self.started = self.started or time.monotonic(), None
        try:
            self.conn.request(method, path, body=None if body is None else json.dumps(body),
                              headers=headers)
            resp = self.conn.getresponse()
            data = resp.read()
        except OSError as e:
            raise Refused(str(e)) from e
        self.ms = round((time.monotonic() - started) * 1000)
        try:
            parsed = json.loads(data)
        except ValueError:
            parsed = data.decode(errors="replace")
        return resp.status, parsed

    def post(self, path, body):
        return self.request("POST", path, body)


def write_key(path, key):
    with open(path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def load_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def cmd_pair(args):
    router = Router(args.router, args.router_id, args.source)
    session = args.session
    if not session:
        status, body = router.post("/lan/v1/pair/start", {"role": args.role})
        report("start", status, body, ms=router.ms)
        if status != 200:
            return 1
        session = body["session"]
    if args.start_only:
        return 0

    key = ec.generate_private_key(ec.SECP256R1())
    phone_key = spki_der(key.public_key())
    exchange = cpace.PhoneExchange(args.code, router.router_id, session, args.role, phone_key)
    status, body = router.post("/lan/v1/pair/finish", {
        "session": session,
        "msg_a": base64.b64encode(exchange.msg_a).decode(),
        "phone_key": base64.b64encode(phone_key).decode(),
        "name": args.name,
    })
    report("finish", status, body, ms=router.ms)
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
    report("confirm", status, body, ms=router.ms)
    if status != 200:
        return 2 if not router_ok else 1
    if args.key_out:
        write_key(args.key_out, key)
    return 0


def cmd_key(args):
    key = ec.generate_private_key(ec.SECP256R1())
    write_key(args.path, key)
    spki = spki_der(key.public_key())
    added = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    entry = {"key_id": key_id_of(spki), "key": base64.b64encode(spki).decode(),
             "role": args.role, "source": "pairing", "name": args.name, "added_at": added}
    print(json.dumps({"step": "key", "body": entry}), flush=True)
    return 0


def cmd_router(args):
    router = Router(args.router, args.router_id, args.source)
    status, body = router.request("GET", "/lan/v1/router")
    report("router", status, body, ms=router.ms)
    return 0 if status == 200 else 1


def signed_text(router_id, nonce, action, arg):
    return "\n".join(["trelm-lan/1", router_id, nonce, action, arg]).encode()


def cmd_manage(args):
    key = load_key(args.key)
    key_id = key_id_of(spki_der(key.public_key()))
    router = Router(args.router, args.router_id, args.source)
    nonce = args.nonce
    if nonce is None:
        # The nonce is asked for under the key's own id, so other peers cannot push it out.
        status, body = router.request("GET", "/lan/v1/nonce?key_id=" + key_id)
        report("nonce", status, body, ms=router.ms)
        if status != 200:
            return 1
        nonce = body["nonce"]
    sig = key.sign(signed_text(router.router_id, nonce, args.action, args.arg),
                   ec.ECDSA(hashes.SHA256()))
    request = {"action": args.action}
    if args.arg:
        request["arg"] = args.arg
    request.update({"nonce": nonce, "key_id": key_id, "sig": base64.b64encode(sig).decode()})
    status, body = router.post("/lan/v1/manage", request)
    report("manage", status, body, nonce=nonce, ms=router.ms)
    return 0 if status == 200 else 1


def parser():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="command", required=True)

    def on_router(name, run, id_required):
        p = sub.add_parser(name)
        p.add_argument("--router", required=True)
        p.add_argument("--router-id", required=id_required, default="")
        p.add_argument("--source", default="", help="the local address to connect from")
        p.set_defaults(run=run)
        return p

    pair = on_router("pair", cmd_pair, False)
    pair.add_argument("--role", default="manager")
    pair.add_argument("--code", default="")
    pair.add_argument("--session", default="")
    pair.add_argument("--name", default="Test phone")
    pair.add_argument("--key-out", default="")
    pair.add_argument("--start-only", action="store_true")
    pair.add_argument("--confirm-anyway", action="store_true",
                      help="send the confirmation even when the router's did not match")

    key = sub.add_parser("key")
    key.add_argument("path")
    key.add_argument("--role", default="manager")
    key.add_argument("--name", default="Test phone")
    key.set_defaults(run=cmd_key)

    on_router("router", cmd_router, True)

    manage = on_router("manage", cmd_manage, True)
    manage.add_argument("--key", required=True)
    manage.add_argument("action")
    manage.add_argument("arg", nargs="?", default="")
    manage.add_argument("--nonce", help="send this nonce instead of fetching a fresh one")
    return ap


def main():
    args = parser().parse_args()
    try:
        return args.run(args)
    except Refused as e:
        print(json.dumps({"step": "connect", "error": str(e)}), flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
