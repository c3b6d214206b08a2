#!/usr/bin/python3
"""Drives the deep test on the leak-check page in headless Chromium over its DevTools protocol:
opens the URL, presses "Run the check", then the deep test's button once the check is done,
and waits for the deep test to end. Prints what the deep panel shows as one JSON object: for
every row its id, class and summary, the closing card's text, the restore commands and the
panel's whole text. Once the file given as the close signal exists, the page is closed
instead, and the driver ends."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket

STATE = """JSON.stringify({
  status: document.getElementById('status').textContent,
  started: !!document.querySelector('#deep-offer button'),
  done: !!document.querySelector('#deep-buttons button') && !document.querySelector('#deep-buttons button').hidden,
  step: (document.querySelector('#deep-progress .note') || {textContent: ''}).textContent,
  rows: Array.from(document.querySelectorAll('#deep .row')).map(r => ({
    id: r.id.replace(/^deep-/, ''), cls: r.className,
    summary: r.querySelector('.summary').textContent, text: r.innerText})),
  closing: Array.from(document.querySelectorAll('#deep .card .card')).map(c => c.innerText).join('\\n'),
  restore: Array.from(document.querySelectorAll('#deep pre.restore')).map(p => p.textContent),
  panel: document.getElementById('deep').innerText})"""


def main():
    url, port, limit = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    close_signal = sys.argv[4] if len(sys.argv) > 4 else None
    # Written when the deep test's button has been pressed: the caller times from there.
    pressed = sys.argv[5] if len(sys.argv) > 5 else None
    profile = tempfile.mkdtemp(prefix="trelm-leakcheck-chromium-")
    browser = subprocess.Popen(
        ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         f"--remote-debugging-port={port}", f"--user-data-dir={profile}", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        page = None
        deadline = time.time() + 30
        while page is None and time.time() < deadline:
            try:
                tabs = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json", timeout=2))
                page = next(t for t in tabs if t["type"] == "page")
            except Exception:
                time.sleep(0.2)
        ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=30)
        counter = [0]

        def call(method, **params):
            counter[0] += 1
            ws.send(json.dumps({"id": counter[0], "method": method, "params": params}))
            while True:
                message = json.loads(ws.recv())
                if message.get("id") == counter[0]:
                    return message

        def evaluate(expression):
            answer = call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
            return answer["result"]["result"].get("value")

        def state():
            return json.loads(evaluate(STATE))

        call("Page.enable")
        call("Page.navigate", url=url)
        deadline = time.time() + 30
        while not evaluate("document.readyState === 'complete' && !!document.getElementById('run')") \
                and time.time() < deadline:
            time.sleep(0.1)
        evaluate("document.getElementById('run').click()")
        deadline = time.time() + 90
        while not state()["started"] and time.time() < deadline:
            time.sleep(0.25)
        evaluate("document.querySelector('#deep-offer button').click()")
        pressed_at = time.time()
        if pressed:
            with open(pressed, "w") as marker:
                marker.write("pressed\n")
        deadline = pressed_at + limit
        now = state()
        while not now["done"] and time.time() < deadline:
            if close_signal and os.path.exists(close_signal):
                call("Page.close")
                print(json.dumps({"closed": True, "step": now["step"]}, ensure_ascii=False))
                return
            time.sleep(0.5)
            now = state()
        print(json.dumps(now, ensure_ascii=False))
    finally:
        browser.kill()
        browser.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
