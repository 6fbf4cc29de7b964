#!/usr/bin/env python3
"""Clients that pipeline faster than they read, end to end: quorind laid out from a build (the
end-to-end suite's Node) in front of the recording origin (tests/fixtures/recording_origin.py),
with seven 1 KB objects stored in its memory cache, and raw sockets as clients.

  e2e_slow_clients.py --build DIR --source DIR --plugin FILE

- never-reading: 8 connections each write up to 100,000 pipelined hits and read nothing. Once
  the node has stopped reading every one of them, its resident memory has grown by at most a few
  MB per connection, and another client is answered meanwhile; after the 8 close, the node's
  resident memory comes back within a few MB of where it started.
- slow-reader: one connection writes 20,000 pipelined hits and reads the answers at 1 MB/s: all
  20,000 arrive, in order, and the connection stays.
Exit 0 when every case passes, 1 otherwise, 77 when a tool it needs is missing.
"""
import os
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
import e2e_suite as suite  # noqa: E402
from e2e_http11 import CONFIG, Connection, RecordingFixtures, request  # noqa: E402
from recording_origin import body_of  # noqa: E402

PATIENCE = suite.PATIENCE
OBJECTS = ["/r/slow-%d?size=1024&age=600" % n for n in range(7)]
KEEP = ("Connection: keep-alive",)
MB = 1 << 20
SILENT_CLIENTS = 8
SILENT_REQUESTS = 100000
# Growth of the node's resident memory allowed per never-reading connection, and what may stay
# once they have gone (pool pages are kept once made).
GROWTH_PER_CLIENT = 4 * MB
LEFT_AFTER = 12 * MB
SLOW_REQUESTS = 20000
SLOW_RATE = MB  # bytes a second


def settled_rss(node):
    """The node's resident memory once two readings half a second apart agree within 256 KB
    (at most 10 s)."""
    readings = [node.resident()]
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        time.sleep(0.5)
        readings.append(node.resident())
        if abs(readings[-1] - readings[-2]) < 256 * 1024:
            break
    return readings[-1]


def store_objects(node):
    """Asks for every object until the memory cache answers it."""
    def hit(target):
        conn = Connection(node.port)
        try:
            conn.send(request(target, "1.1", ("Connection: close",)))
            answer = conn.answer()
            return suite.header(answer.head, "X-Cache") == ["HIT"] and answer.body == body_of(target, 1024)
        except (OSError, EOFError, ValueError):
            return False
        finally:
            conn.close()
    return all(suite.wait_for(lambda target=target: hit(target), step=0.1) for target in OBJECTS)


def pipelined(count):
    """count pipelined requests over the objects in turn."""
    return b"".join(request(OBJECTS[k % len(OBJECTS)], "1.1", KEEP) for k in range(count))


def receive_queue(node, port):
    """Bytes waiting unread in the node's socket of the client on local port port, or None."""
    out = subprocess.run(["ss", "-Htn", "state", "established", "( sport = :%d and dport = :%d )" % (node.port, port)],
                         capture_output=True, timeout=PATIENCE).stdout.decode("latin-1").split()
    return int(out[0]) if out else None


class SilentClient:
    """A connection that writes its pipelined requests as fast as the node takes them and reads
    nothing."""

    def __init__(self, node, data):
        self.sock = socket.create_connection(("127.0.0.1", node.port), timeout=PATIENCE)
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.data = data
        self.sent = 0
        self.cut = None  # how the node ended the connection, if it did

    def done(self):
        return self.cut is not None or self.sent == len(self.data)

    def push(self):
        """Writes what the kernel takes now; True when something was written."""
        before = self.sent
        while not self.done():
            try:
                n = self.sock.send(self.data[self.sent:self.sent + 262144])
            except BlockingIOError:
                break
            except OSError as error:
                self.cut = "%s after %d request bytes" % (error, self.sent)
                break
            self.sent += n
        return self.sent > before


def all_held(node, clients):
    """True once the node has stopped reading every client: for three readings in a row each one
    is blocked with requests left to write, and the node leaves the same bytes unread in its
    socket. A node that still reads a client keeps changing that count, so a loaded machine only
    takes longer to get here. Also true when every client wrote all it had (the node read it all)
    or was cut: the memory figures and the cuts then tell."""
    steady = 0
    last = None
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        moved = [c.push() for c in clients]
        if all(c.done() for c in clients):
            return True
        queues = [receive_queue(node, c.port) for c in clients]
        blocked = not any(moved) and all(q for q in queues)
        steady = steady + 1 if blocked and queues == last else 0
        last = queues
        if steady >= 3:
            return True
        time.sleep(0.2)
    return False


def fetch_one(node):
    """One hit on a connection of its own: None when answered whole, else what went wrong."""
    conn = Connection(node.port)
    try:
        conn.send(request(OBJECTS[0], "1.1", ("Connection: close",)))
        answer = conn.answer()
        if answer.status != 200 or answer.body != body_of(OBJECTS[0], 1024):
            return "status %d, %d body bytes" % (answer.status, len(answer.body))
        return None
    except (OSError, EOFError, ValueError) as error:
        return "%s: %s" % (type(error).__name__, error)
    finally:
        conn.close()


def never_reading(node):
    failures = []
    start = settled_rss(node)
    data = pipelined(SILENT_REQUESTS)
    clients = [SilentClient(node, data) for _ in range(SILENT_CLIENTS)]
    try:
        if not all_held(node, clients):
            failures.append("the node neither stopped reading the silent clients nor read all they wrote")
        during = node.resident()
        error = fetch_one(node)
        if error:
            failures.append("another client beside the silent ones: " + error)
        during = max(during, node.resident())
        failures += ["the node cut a silent client: " + c.cut for c in clients if c.cut]
        sent = sum(c.sent for c in clients) // SILENT_CLIENTS
        print("silent clients: %d of %d request bytes each taken; resident %.1f MB at the start, %.1f MB while they"
              " wait" % (sent, len(data), start / MB, during / MB), flush=True)
        if during - start > SILENT_CLIENTS * GROWTH_PER_CLIENT:
            failures.append("resident memory grew by %.1f MB for %d silent clients (at most %d MB each)" % (
                (during - start) / MB, SILENT_CLIENTS, GROWTH_PER_CLIENT // MB))
    finally:
        for c in clients:
            c.sock.close()
    if not suite.wait_for(lambda: all(receive_queue(node, c.port) is None for c in clients)):
        failures.append("the silent clients' connections stayed open on the node")
    back = suite.wait_for(lambda: node.resident() - start <= LEFT_AFTER, step=0.5)
    print("after they closed: resident %.1f MB" % (node.resident() / MB), flush=True)
    if not back:
        failures.append("resident memory %.1f MB after the silent clients closed, %.1f MB before" % (
            node.resident() / MB, start / MB))
    return failures


def slow_reader(node):
    """20,000 pipelined hits read at 1 MB/s: the faults, none when all arrive in order."""
    error = read_slowly(node)
    return [error] if error else []


def read_slowly(node):
    """The fault, or None when every answer arrived in order and the connection stayed."""
    conn = Connection(node.port)
    data = pipelined(SLOW_REQUESTS)
    writer = threading.Thread(target=lambda: conn.sock.sendall(data), daemon=True)
    started = time.monotonic()
    writer.start()
    received = [0]

    def more():
        """Reads within a budget of SLOW_RATE bytes a second since the start."""
        while True:
            allowed = int(SLOW_RATE * (time.monotonic() - started)) - received[0]
            if allowed > 0:
                break
            time.sleep(0.005)
        got = conn.sock.recv(min(allowed, 65536))
        received[0] += len(got)
        conn.got += got
        conn.buffered += got
        return bool(got)

    conn.more = more
    try:
        for k in range(SLOW_REQUESTS):
            target = OBJECTS[k % len(OBJECTS)]
            answer = conn.answer()
            if answer.status != 200 or answer.body != body_of(target, 1024):
                return "answer %d: status %d, a body that is not %s's" % (k, answer.status, target)
            conn.got = b""
        writer.join(PATIENCE)
        print("slow reader: %d answers in %.1f s" % (SLOW_REQUESTS, time.monotonic() - started), flush=True)
        conn.send(request(OBJECTS[1], "1.1", ("Connection: close",)))
        return None if conn.answer().status == 200 else "the connection did not stay for a later request"
    except (OSError, EOFError, ValueError) as error:
        return "after %.1f s: %s: %s" % (time.monotonic() - started, type(error).__name__, error)
    finally:
        conn.close()


def body(args, work):
    fixtures = RecordingFixtures(work, args.source)
    try:
        if not fixtures.ready:
            return ["the origin did not start"]
        node = suite.Node(args, fixtures, "slow-clients", CONFIG)
        failures = []
        if not node.ready:
            failures.append("the node did not start: %s" % suite.read(node.out)[-2000:].decode("latin-1"))
        elif not store_objects(node):
            failures.append("the objects never came from the memory cache")
        else:
            for name, case in (("never-reading", never_reading), ("slow-reader", slow_reader)):
                suite.stage(name)
                found = case(node)
                print("%-4s %s" % ("ok" if not found else "FAIL", name), flush=True)
                failures += ["%s: %s" % (name, fault) for fault in found]
        failures += node.stop()
        return failures
    finally:
        fixtures.stop()


if __name__ == "__main__":
    sys.exit(suite.script_main("quorin-e2e-slow-clients-", ("sqlite3", "ss"), body))
