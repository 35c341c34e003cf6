#!/usr/bin/python3
"""The agent harness with another program in its way. The first time the benchmark starts it on a
fixed port, this takes that port before the harness starts, as another program on the machine
may in between: bound only (as an outgoing connection holds its port) or listening, as
PORDAVIX_BENCH_TAKE_PORT says. The harness's start then fails on the port. Every other start is
the harness itself (PORDAVIX_AGENT_HARNESS).

Usage: port_taken_harness.py <config.json>
"""

import json
import os
import socket
import subprocess
import sys

harness = os.environ["PORDAVIX_AGENT_HARNESS"]
config = sys.argv[1]
with open(config) as f:
    port = json.load(f).get("port", 0)
# One taken port per benchmark run: the marker is in the run's own folder.
marker = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(config))), "port-taken")
if not port or os.path.exists(marker):
    os.execv(harness, [harness, config])
open(marker, "w").close()
with socket.socket() as taker:
    taker.bind(("127.0.0.1", port))
    listening = os.environ["PORDAVIX_BENCH_TAKE_PORT"] == "listening"
    if listening:
        taker.listen()
    code = subprocess.call([harness, config])
    if listening:
        # The benchmark's first connection reaches this program, not the harness.
        taker.accept()[0].close()
    sys.exit(code)
