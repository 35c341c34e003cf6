"""An independent mDNS browser for the discovery tests (python-zeroconf).

Browses "_pordavix._tcp.local." and writes one JSON object per line to standard output:
  {"event": "ready"}
  {"event": "added" | "updated", "name", "port", "server", "txt_keys", "txt", "addresses", "ttls"}
  {"event": "removed", "name"}
Commands on standard input, one per line:
  resolve <host>   asks the network for the host's A records and reports them ("resolved")
  cached <host>    reports the A records already heard, without asking ("cached")
  watch <host>     from now on reports every A record heard for the host, without asking:
                   {"event": "a_record", "host", "address", "ttl"}
  quit
Run it only inside a network namespace made by the test.
"""
import json
import queue
import socket
import sys
import threading
import time

from zeroconf import (DNSOutgoing, DNSQuestion, IPVersion, RecordUpdateListener,
                      ServiceBrowser, ServiceStateChange, Zeroconf, const,
                      current_time_millis)

SERVICE_TYPE = "_pordavix._tcp.local."

out_lock = threading.Lock()


def emit(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def txt_entries(raw):
    """The TXT strings in wire order, as (key, value) pairs."""
    entries = []
    i = 0
    while raw and i < len(raw):
        n = raw[i]
        item = raw[i + 1:i + 1 + n]
        i += 1 + n
        key, _, value = item.partition(b"=")
        entries.append((key.decode("utf-8", "replace"), value.decode("utf-8", "replace")))
    return entries


def a_records(zc, host):
    recs = zc.cache.get_all_by_details(host, const._TYPE_A, const._CLASS_IN)
    return sorted({socket.inet_ntoa(r.address) for r in recs if not r.is_expired(current_time_millis())})


def ttl_of(zc, name, type_):
    recs = zc.cache.get_all_by_details(name, type_, const._CLASS_IN)
    return max((r.ttl for r in recs), default=None)


class AddressWatch(RecordUpdateListener):
    """Reports A records for one host as they arrive (announced or answered)."""

    def __init__(self, host):
        self.host = host.lower()

    def async_update_records(self, zc, now, records):
        for update in records:
            r = update.new
            if r.type == const._TYPE_A and r.name.lower() == self.host:
                emit({"event": "a_record", "host": r.name, "address": socket.inet_ntoa(r.address),
                      "ttl": r.ttl})


def main():
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    work = queue.Queue()

    def on_change(zeroconf, service_type, name, state_change):
        work.put((state_change, name))

    def worker():
        while True:
            state, name = work.get()
            if state is None:
                return
            if state == ServiceStateChange.Removed:
                emit({"event": "removed", "name": name})
                continue
            info = zc.get_service_info(SERVICE_TYPE, name, timeout=3000)
            if info is None:
                emit({"event": "unresolved", "name": name})
                continue
            entries = txt_entries(info.text)
            ptrs = zc.cache.get_all_by_details(SERVICE_TYPE, const._TYPE_PTR, const._CLASS_IN)
            ptr_ttl = max((r.ttl for r in ptrs if r.alias == name), default=None)
            emit({
                "event": "added" if state == ServiceStateChange.Added else "updated",
                "name": name,
                "port": info.port,
                "server": info.server,
                "txt_keys": [k for k, _ in entries],
                "txt": {k: v for k, v in entries},
                "addresses": sorted(info.parsed_addresses()),
                "ttls": {
                    "ptr": ptr_ttl,
                    "srv": ttl_of(zc, name, const._TYPE_SRV),
                    "txt": ttl_of(zc, name, const._TYPE_TXT),
                    "a": ttl_of(zc, info.server, const._TYPE_A),
                },
            })

    threading.Thread(target=worker, daemon=True).start()
    ServiceBrowser(zc, SERVICE_TYPE, handlers=[on_change])
    emit({"event": "ready"})

    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "quit":
            break
        if parts[0] == "cached" and len(parts) == 2:
            emit({"event": "cached", "host": parts[1], "addresses": a_records(zc, parts[1])})
        elif parts[0] == "watch" and len(parts) == 2:
            zc.add_listener(AddressWatch(parts[1]), None)
            emit({"event": "watching", "host": parts[1]})
        elif parts[0] == "resolve" and len(parts) == 2:
            host = parts[1]
            out = DNSOutgoing(const._FLAGS_QR_QUERY)
            out.add_question(DNSQuestion(host, const._TYPE_A, const._CLASS_IN))
            zc.send(out)
            deadline = time.time() + 3
            found = []
            while time.time() < deadline:
                found = a_records(zc, host)
                if found:
                    break
                time.sleep(0.05)
            emit({"event": "resolved", "host": host, "addresses": found})
    work.put((None, None))
    zc.close()


if __name__ == "__main__":
    main()
