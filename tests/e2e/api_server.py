"""Starts the local API test server (tests/support/api_server_main.cpp) and talks to it.

    with ApiServer() as api:                      # ApiServer(https=True) for https
        api.route("POST", "/telemetry/events", {"status": 204})
        env["PORDAVIX_API_URL"] = api.url
        ...
        api.wait(2)                               # at least two requests recorded
        bodies = [r["body"] for r in api.requests("/telemetry/events")]

Replies are JSON objects: {"status", "headers", "body" or "json", "redirect", "delay_ms",
"action": "answer" | "never" | "close"}. Requests come back as {"method", "target", "path",
"headers": [[name, value], ...], "body"}.
"""

import json
import os
import subprocess

TIMEOUT = 20.0


def api_server_binary():
    path = os.environ.get("PORDAVIX_API_SERVER")
    if not path:
        build = os.environ.get("PORDAVIX_BUILD_DIR", "build/debug")
        path = os.path.join(build, "tests", "api_server")
    return path


class ApiServer:
    def __init__(self, https=False, script=None):
        args = [api_server_binary()]
        if https:
            args.append("--https")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     encoding="utf-8", bufsize=1)
        first = json.loads(self.proc.stdout.readline())
        self.port = first["port"]
        self.url = first["url"]
        self.ca_file = first["ca_file"]
        for entry in (script or {}).get("routes", []):
            self.route(entry["method"], entry["path"], entry.get("reply", {}))

    def _control(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if not answer.get("ok") and command["op"] != "wait":
            raise RuntimeError(f"api_server: {answer.get('error')}")
        return answer

    def route(self, method, path, reply):
        self._control(op="route", method=method, path=path, reply=reply)

    def enqueue(self, method, path, reply):
        self._control(op="enqueue", method=method, path=path, reply=reply)

    def fallback(self, reply):
        self._control(op="fallback", reply=reply)

    def wait(self, count, timeout=TIMEOUT):
        """True once at least `count` requests have arrived; False after `timeout` seconds."""
        return self._control(op="wait", count=count, timeout_ms=int(timeout * 1000))["ok"]

    def requests(self, path=None):
        every = self._control(op="requests")["requests"]
        return [r for r in every if path is None or r["path"] == path]

    def clear(self):
        self._control(op="clear")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.proc.stdin.close()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
