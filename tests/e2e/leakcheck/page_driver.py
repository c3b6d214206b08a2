#!/usr/bin/python3
"""Drives the leak-check page in headless Chromium over its DevTools protocol: opens the URL,
presses "Run the check", waits for the page to finish and prints what it shows as one JSON
object: title, status line, head, and for every row its id, class, badge and summary."""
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
  title: document.title,
  status: document.getElementById('status').textContent,
  head: document.getElementById('head').innerText,
  tail: document.getElementById('tail').innerText,
  rows: Array.from(document.querySelectorAll('#rows .row')).map(r => ({
    id: r.id.replace(/^row-/, ''), cls: r.className, badge: r.querySelector('.badge').textContent,
    summary: r.querySelector('.summary').textContent}))})"""


def main():
    url, port, limit = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    # Seconds to wait on the loaded page before pressing the button, or "after:FILE" to wait
    # until FILE exists (within the limit): a late press.
    delay = sys.argv[4] if len(sys.argv) > 4 else "0"
    # A file written once the page is loaded, before the press: the caller looks at what the
    # page has contacted so far while the delay runs.
    loaded = sys.argv[5] if len(sys.argv) > 5 else None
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

        call("Page.enable")
        call("Page.navigate", url=url)
        deadline = time.time() + 30
        # The page is there once its button is; the old document may still answer before that.
        while not evaluate("document.readyState === 'complete' && !!document.getElementById('run')") \
                and time.time() < deadline:
            time.sleep(0.1)
        before = json.loads(evaluate(STATE))
        if loaded:
            with open(loaded, "w") as marker:
                marker.write("loaded\n")
        if delay.startswith("after:"):
            deadline = time.time() + limit
            while not os.path.exists(delay[len("after:"):]) and time.time() < deadline:
                time.sleep(0.1)
        else:
            time.sleep(float(delay))
        evaluate("document.getElementById('run').click()")
        deadline = time.time() + limit
        state = json.loads(evaluate(STATE))
        while state["status"] in ("", "Checking…", "正在检测…") and time.time() < deadline:
            time.sleep(0.25)
            state = json.loads(evaluate(STATE))
        state["rows_before"] = len(before["rows"])
        print(json.dumps(state, ensure_ascii=False))
    finally:
        browser.kill()
        browser.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
