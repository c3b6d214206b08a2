#!/usr/bin/python3
"""Drives the server's share page in headless Chromium over its DevTools protocol, as a person
at the page would: types a name and presses "Create link", presses "Show link" on the new row,
then "Revoke" and accepts the question. Prints what the page showed at each step as one JSON
object."""
import json
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket

STATE = """JSON.stringify({
  status: document.getElementById('status').textContent,
  link: document.getElementById('link').textContent,
  shown: document.getElementById('result').style.display === 'block',
  list: document.getElementById('list').innerText})"""


def main():
    url, port, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    profile = tempfile.mkdtemp(prefix="trelm-share-chromium-")
    browser = subprocess.Popen(
        ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         f"--remote-debugging-port={port}", f"--user-data-dir={profile}", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        page = None
        deadline = time.time() + 60
        while page is None and time.time() < deadline:
            try:
                tabs = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json", timeout=2))
                page = next(t for t in tabs if t["type"] == "page")
            except Exception:
                time.sleep(0.2)
        ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=60)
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

        def wait(condition, limit=60):
            deadline = time.time() + limit
            current = state()
            while not condition(current) and time.time() < deadline:
                time.sleep(0.2)
                current = state()
            return current

        call("Page.enable")
        call("Page.navigate", url=url)
        deadline = time.time() + 30
        while not evaluate("document.readyState === 'complete' && !!document.getElementById('create')") \
                and time.time() < deadline:
            time.sleep(0.1)
        steps = {"loaded": wait(lambda s: s["list"] != "")}

        evaluate(f"document.getElementById('create').elements.name.value = {json.dumps(name)};"
                 "document.getElementById('create').requestSubmit()")
        steps["created"] = wait(lambda s: s["status"] != "" and name in s["list"])

        evaluate("document.getElementById('result').style.display = 'none';"
                 "document.getElementById('link').textContent = ''")
        evaluate(f"Array.from(document.querySelectorAll('#list button'))"
                 f".find(b => b.dataset.key === 'Show link:' + {json.dumps(name)}).click()")
        steps["shown"] = wait(lambda s: s["shown"] and s["link"] != "")

        evaluate("window.confirm = () => true")
        evaluate(f"Array.from(document.querySelectorAll('#list button'))"
                 f".find(b => b.dataset.key === 'Revoke:' + {json.dumps(name)}).click()")
        steps["revoked"] = wait(lambda s: s["status"].startswith("Revoked") and name not in s["list"])
        print(json.dumps(steps))
    finally:
        browser.kill()
        browser.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
