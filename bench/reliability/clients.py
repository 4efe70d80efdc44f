#!/usr/bin/env python3
"""Hostile and clumsy clients for the reliability checks. Each mode prints one line
of key=value figures on standard output and stops by itself.

  nonreading N PATH HOLD_S    N clients send a GET for PATH and never read; they
                              stay HOLD_S seconds, then close
  held N REQUEST_BYTES RATE   N clients each send one request of about REQUEST_BYTES
                              (one-letter header lines), read the reply and keep the
                              connection open; reports how many the server closed
                              and how long the last close took after the last reply
  slow N SECONDS STEP_S RATE  N connections that send one byte every STEP_S seconds,
                              reconnecting whenever the server closes one, for SECONDS
  huge LENGTH                 one POST that declares LENGTH body bytes and sends a few;
                              prints the status line and the time to it
  jsonbody KIND LENGTH FILE   writes a JSON body of one shape and about LENGTH bytes
                              (KINDS below) to FILE
  post FILE PATH              one POST of FILE's bytes: the status line and the time
  probe SECONDS SOURCE GET_PATH POST_PATH [PERIOD_S]
                              from address SOURCE, a GET of GET_PATH and a POST to
                              POST_PATH every PERIOD_S (2) s: statuses and latencies
  pulse SECONDS SOURCE PERIOD_MS [PATH STATUS]
                              from address SOURCE, a request for an unknown path (or a
                              GET of PATH, answered with STATUS) every PERIOD_MS: its
                              latencies, whose worst is about the longest the service
                              kept its thread from new requests
  ticker SECONDS SOURCE PERIOD_MS PATH STATUS
                              from address SOURCE a GET of PATH every PERIOD_MS, each
                              on its own connection whether the last was answered or
                              not: how many, how many not answered with STATUS, and
                              their latencies
  store N SIZE PATH           N POSTs to PATH, one after another, each of a note of
                              SIZE bytes: replies by status
  fetch N PATH                N GETs of PATH, one after another, each read to its end:
                              replies by status, and the bytes of the last
  crowd SOURCES N PATH [abandon]
                              from every address of SOURCES, N GETs of PATH at once,
                              each read to its end (or, with abandon, closed as soon
                              as it is sent): replies by status, and the time until
                              the last one ended
  padded N SECONDS SOURCE PATH
                              N connections from SOURCE each send a chunked POST whose
                              size lines are padded to just under 4096 bytes (leading
                              zeros on even connections, an extension on odd ones),
                              one body byte each, as fast as they go, asking again
                              whenever the server answers or closes: bytes sent,
                              answers
  inputflood SOURCE PATH SECONDS
                              from SOURCE, one GET of PATH whose reply it never reads,
                              then bytes as fast as the server takes them for SECONDS
                              or until it closes: bytes sent, when they stopped
  flood N SECONDS FILE PATH FIRST_SOURCE
                              N clients, each from an address of its own counted up
                              from FIRST_SOURCE, POST FILE's bytes to PATH again and
                              again for SECONDS, or until a SIGTERM (each then ends
                              its exchange): replies by status, the worst latency
  hoard SOURCES N PATH PERIOD_S SECONDS
                              every PERIOD_S seconds N more clients GET PATH and never
                              read; each stays until the server closes it
  trickle SOURCES N PATH BYTES PERIOD_S SECONDS
                              N clients GET PATH and read BYTES every PERIOD_S seconds,
                              asking again whenever a reply ends or the server closes
  victim SECONDS SOURCE POST_PATH GET_PATH LIST_PATH [PERIOD_S]
                              from address SOURCE every PERIOD_S (0.5) s a small POST,
                              then a GET of GET_PATH, then one of LIST_PATH: per kind
                              the worst, how many over 1 s, and every latency
  streams N SECONDS SOURCE PATH
                              N connections from SOURCE each POST a body declared as
                              16 MiB, {"a":[1,1,... sent as fast as the server takes
                              it, and ask again once it answers or closes: bytes
                              sent, answers
  readers SOURCES N PATH SECONDS [RATE]
                              N clients, each from the next address of SOURCES, GET
                              PATH again and again for SECONDS, each reply read at
                              RATE bytes/s (as fast as it comes without), a second
                              after a refusal or a cut: whole replies, 503s with a
                              whole JSON envelope, replies cut (no status line, or
                              closed part-way), replies still being read at the end
  halfclose KIND N SOURCE PATH
                              N requests from SOURCE, one at a time, each sent whole
                              and followed by shutdown(SHUT_WR), as `nc -N` does, then
                              read to the server's close: KIND post (Content-Length),
                              chunked (a chunked POST), get (a GET of PATH). How many
                              were answered whole, and of the POSTs answered 204, how
                              many a GET of PATH lists afterwards
  keepsending SECONDS SOURCE PATH
                              chunked POSTs from SOURCE whose size lines are padded
                              with a 4090-byte extension, sent as fast as the server
                              takes them, on and on after the server's answer until a
                              send fails, then again on a new connection, for SECONDS:
                              the answers, the bytes sent before and after them, and
                              the longest a connection took bytes after its answer
SOURCES is an address (127.0.0.2), a list (127.0.0.2,127.0.0.5) or a range of the last
part (127.0.0.10-29); clients take them in turn.
"""
import errno
import ipaddress
import re
import resource
import signal
import select
import socket
import statistics
import sys
import threading
import time

HOST, PORT = "127.0.0.1", 60080


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def connect(timeout=10.0):
    s = socket.create_connection((HOST, PORT), timeout=timeout)
    return s


def nonreading(n, path, hold):
    raise_fd_limit()
    socks = []
    for _ in range(n):
        s = socket.socket()
        # A small window, so that the reply stays with the server, not in our buffers.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect((HOST, PORT))
        s.sendall(("GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % path).encode())
        socks.append(s)
        time.sleep(0.02)
    print("opened=%d" % len(socks), flush=True)
    time.sleep(hold)
    for s in socks:
        s.close()


def held(n, size, rate):
    raise_fd_limit()
    lines = max(1, (size - 40) // 4)
    request = ("GET /x HTTP/1.1\r\n" + "a:\r\n" * lines + "\r\n").encode()
    socks = []
    answered = 0
    last_reply = time.time()
    for i in range(n):
        s = connect()
        s.sendall(request)
        socks.append(s)
        if rate:
            time.sleep(1.0 / rate)
    # Read each reply, leave the connection open.
    for s in socks:
        s.settimeout(10)
        try:
            data = s.recv(65536)
            if data.startswith(b"HTTP/1.1 "):
                answered += 1
                last_reply = time.time()
        except OSError:
            pass
    # Wait for the server to close each one (a read of 0 bytes).
    poller = select.epoll()
    by_fd = {}
    for s in socks:
        s.setblocking(False)
        poller.register(s.fileno(), select.EPOLLIN)
        by_fd[s.fileno()] = s
    open_fds = set(by_fd)
    deadline = time.time() + 30
    last_close = None
    while open_fds and time.time() < deadline:
        for fd, _ in poller.poll(0.2):
            try:
                data = by_fd[fd].recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                poller.unregister(fd)
                open_fds.discard(fd)
                last_close = time.time()
    closed = n - len(open_fds)
    print("requests=%d request_bytes=%d answered=%d closed_by_server=%d "
          "last_close_after_last_reply_s=%.2f" %
          (n, len(request), answered, closed,
           (last_close - last_reply) if last_close else -1), flush=True)
    for s in socks:
        s.close()


def slow(n, seconds, step, rate):
    raise_fd_limit()
    conns = {}
    opened = reconnects = 0
    end = time.time() + seconds
    next_open = time.time()

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect((HOST, PORT))
        except BlockingIOError:
            pass
        conns[s] = time.time() + step
        return s

    while time.time() < end:
        now = time.time()
        while len(conns) < n and now >= next_open:
            open_one()
            opened += 1
            next_open += 1.0 / rate if rate else 0
        due = [s for s, t in conns.items() if t <= now]
        for s in due:
            try:
                s.send(b"G")
                conns[s] = now + step
            except (BlockingIOError, InterruptedError):
                conns[s] = now + 0.5
            except OSError:
                s.close()
                del conns[s]
                reconnects += 1
        # Connections the server closed show as readable with nothing to read.
        for s in list(conns):
            try:
                if s.recv(4096) == b"":
                    raise OSError(errno.ECONNRESET, "closed")
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                s.close()
                del conns[s]
                reconnects += 1
        time.sleep(0.05)
    print("opened=%d closed_by_server=%d open_at_end=%d" % (opened, reconnects, len(conns)),
          flush=True)
    for s in conns:
        s.close()


def huge(length):
    s = connect()
    t0 = time.time()
    s.sendall(("POST /rovaza/v1/notes.json?mid=m&contactId=c&netClass=n HTTP/1.1\r\n"
               "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n{\"note\":"
               % length).encode())
    reply = b""
    s.settimeout(10)
    while b"\r\n\r\n" not in reply:
        chunk = s.recv(4096)
        if not chunk:
            break
        reply += chunk
    status = reply.split(b"\r\n", 1)[0].decode(errors="replace")
    print("status=%r seconds=%.3f" % (status, time.time() - t0), flush=True)
    s.close()


def sources(text):
    found = []
    for part in text.split(","):
        if "-" in part:
            base, last = part.rsplit("-", 1)
            prefix, first = base.rsplit(".", 1)
            found += ["%s.%d" % (prefix, i) for i in range(int(first), int(last) + 1)]
        else:
            found.append(part)
    return found


def open_from(source, path, rcvbuf=4096):
    s = socket.socket()
    # A small window, so that the reply stays with the server, not in our buffers.
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.connect((HOST, PORT))
    s.sendall(("GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % path).encode())
    return s


def hoard(addresses, n, path, period, seconds):
    raise_fd_limit()
    addresses = sources(addresses)
    socks = []
    opened = refused = 0
    end = time.time() + seconds
    while time.time() < end:
        for i in range(n):
            try:
                socks.append(open_from(addresses[opened % len(addresses)], path))
                opened += 1
            except OSError:
                refused += 1
        time.sleep(min(period, max(0, end - time.time())))
    print("opened=%d failed=%d" % (opened, refused), flush=True)
    for s in socks:
        s.close()


def trickle(addresses, n, path, chunk, period, seconds):
    raise_fd_limit()
    addresses = sources(addresses)
    clients = {}  # socket -> [bytes read of this reply, next read time]
    asked = read = 0
    end = time.time() + seconds

    def ask():
        nonlocal asked
        try:
            s = open_from(addresses[asked % len(addresses)], path, 65536)
        except OSError:
            return
        asked += 1
        s.settimeout(5)
        clients[s] = [0, time.time() + period]

    for _ in range(n):
        ask()
    while time.time() < end:
        now = time.time()
        for s, state in list(clients.items()):
            if state[1] > now:
                continue
            got, closed = 0, False
            while got < chunk:
                try:
                    data = s.recv(min(65536, chunk - got))
                except socket.timeout:
                    break
                except OSError:
                    data = b""
                if not data:
                    closed = True
                    break
                got += len(data)
            read += got
            state[0] += got
            state[1] = now + period
            if closed:
                s.close()
                del clients[s]
                ask()
        time.sleep(0.2)
    print("asked=%d read_mb=%.1f" % (asked, read / 1e6), flush=True)
    for s in clients:
        s.close()


# Bodies of at most LENGTH bytes: the service's largest note, and shapes that make a
# JSON parser build many values or long tokens.
KINDS = {
    "note": lambda n: b'{"note":"' + b"n" * (n - 28) + b'","signature":"s"}',
    # A note just past a power of two: the parser's buffer is then at its emptiest.
    "note_past_8m": lambda n: b'{"note":"' + b"n" * (8 * 1024 * 1024 + 8) + b'","signature":"s"}',
    "escaped_note": lambda n: b'{"note":"' + b"\\u00e9" * ((n - 28) // 6) + b'","signature":"s"}',
    "integers": lambda n: b'{"x":[' + b"1," * ((n - 9) // 2) + b"1]}",
    "objects": lambda n: b"[" + b"{}," * ((n - 4) // 3) + b"{}]",
    "strings": lambda n: b"[" + b'"",' * ((n - 4) // 3) + b'""]',
    "members": lambda n: members(n),
    "nesting": lambda n: b"[" * (n // 2) + b"]" * (n // 2),
    "spaces": lambda n: b"{" + b" " * (n - 2) + b"}",
    "long_string": lambda n: b'["' + b"x" * (n - 4) + b'"]',
    "long_number": lambda n: b"[" + b"1" * (n - 2) + b"]",
}


def members(n):
    parts, size, i = [b"{"], 1, 0
    while True:
        part = b'"%d":1,' % i
        if size + len(part) + 6 > n:
            break
        parts.append(part)
        size += len(part)
        i += 1
    parts.append(b'"z":1}')
    return b"".join(parts)


def jsonbody(kind, length, path):
    with open(path, "wb") as f:
        f.write(KINDS[kind](length))


def request_bytes(path, body):
    return (("POST %s HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
             "Content-Length: %d\r\n\r\n" % (path, len(body))).encode() + body)


def exchange(data, source=None, timeout=60.0):
    """Sends one request, reads until the server closes: (status line, seconds)."""
    t0 = time.time()
    try:
        s = socket.create_connection((HOST, PORT), timeout=timeout,
                                     source_address=(source, 0) if source else None)
    except OSError as e:
        return "connect: %s" % e.strerror, time.time() - t0
    reply = b""
    try:
        s.sendall(data)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    except OSError as e:
        if not reply:
            return "error: %s" % (e.strerror or type(e).__name__), time.time() - t0
    finally:
        s.close()
    status = reply.split(b"\r\n", 1)[0].decode(errors="replace") or "closed unanswered"
    return status, time.time() - t0


def post(path_file, path):
    with open(path_file, "rb") as f:
        body = f.read()
    status, seconds = exchange(request_bytes(path, body))
    print("status=%r seconds=%.3f" % (status, seconds), flush=True)


def quantile(ordered, q):
    """The value below which a share q of `ordered` (sorted, not empty) falls."""
    return ordered[min(len(ordered) - 1, int(len(ordered) * q))]


def probe(seconds, source, get_path, post_path, period=2.0):
    get = ("GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % get_path).encode()
    results, statuses, slow = [], {}, []
    begin = time.time()
    end = begin + seconds
    while time.time() < end:
        started = time.time()
        for kind, data in (("get", get),
                           ("post", request_bytes(post_path, b'{"note":"probe","signature":"s"}'))):
            status, took = exchange(data, source)
            results.append((status, took))
            if took > 1.0:
                slow.append("%s:%.3f@%.1f" % (kind, took, started + took - begin))
            statuses[status] = statuses.get(status, 0) + 1
        time.sleep(max(0.0, started + period - time.time()))
    good = sum(1 for status, took in results
               if took <= 1.0 and status.split(" ")[1:2] in (["200"], ["204"]))
    latencies = sorted(took for _, took in results)
    p99 = quantile(latencies, 0.99)
    print("requests=%d median_s=%.3f p99_s=%.3f worst_s=%.3f over_1s=%d busy=%d "
          "good_within_1s=%d statuses=%s%s" %
          (len(latencies), statistics.median(latencies), p99, latencies[-1],
           sum(1 for t in latencies if t > 1.0), statuses.get("HTTP/1.1 503 Server busy", 0),
           good, statuses, " over_1s_at=" + ",".join(slow) if slow else ""), flush=True)


def victim(seconds, source, post_path, get_path, list_path, period=0.5):
    kinds = [("post", request_bytes(post_path, b'{"note":"victim","signature":"s"}'), "204"),
             ("get10", ("GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % get_path).encode(), "200"),
             ("list", ("GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % list_path).encode(), "200")]
    took = {k: [] for k, _, _ in kinds}
    failed = {k: 0 for k, _, _ in kinds}
    end = time.time() + seconds
    while time.time() < end:
        started = time.time()
        for kind, data, expect in kinds:
            status, t = exchange(data, source)
            took[kind].append(t)
            if status.split(" ")[1:2] != [expect]:
                failed[kind] += 1
        time.sleep(max(0.0, started + period - time.time()))
    for kind, _, _ in kinds:
        t = took[kind]
        print("%s: requests=%d failed=%d median_s=%.3f worst_s=%.3f over_1s=%d all_s=%s" %
              (kind, len(t), failed[kind], statistics.median(t), max(t),
               sum(1 for x in t if x > 1.0), ",".join("%.3f" % x for x in t)), flush=True)


def streams(n, seconds, source, path):
    raise_fd_limit()
    length = 16 * 1024 * 1024
    head = ("POST %s HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % (path, length)).encode()
    # {"a":[ 1,1,...,1]} of exactly `length` bytes
    prefix, suffix = b'{"a":[ ', b"1]}"
    block = b"1," * 32769
    poller = select.epoll()
    conns = {}  # fd -> [socket, body bytes sent]
    sent_total, statuses = 0, {}
    end = time.time() + seconds

    def open_one():
        s = socket.socket()
        # A small send buffer: what is sent waits at the server, not in our kernel.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        s.setsockopt(socket.IPPROTO_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT
        s.bind((source, 0))
        s.setblocking(False)
        s.connect_ex((HOST, PORT))
        conns[s.fileno()] = [s, -len(head)]
        poller.register(s.fileno(), select.EPOLLOUT | select.EPOLLIN)

    def done(fd, status):
        statuses[status] = statuses.get(status, 0) + 1
        poller.unregister(fd)
        conns.pop(fd)[0].close()
        if time.time() < end:
            open_one()

    for _ in range(n):
        open_one()
    while time.time() < end:
        for fd, events in poller.poll(0.5):
            entry = conns.get(fd)
            if entry is None:
                continue
            s = entry[0]
            try:
                if events & select.EPOLLIN:
                    reply = s.recv(4096)
                    done(fd, reply.split(b"\r\n", 1)[0].decode(errors="replace")
                         or "closed unanswered")
                    continue
                if events & (select.EPOLLERR | select.EPOLLHUP):
                    raise OSError
                pos = entry[1]
                if pos < 0:
                    data = head[len(head) + pos:]
                elif pos < len(prefix):
                    data = prefix[pos:]
                elif pos < length - len(suffix):
                    phase = (pos - len(prefix)) % 2
                    data = block[phase:phase + min(65536, length - len(suffix) - pos)]
                else:
                    data = suffix[pos - (length - len(suffix)):]
                k = s.send(data)
                entry[1] += k
                sent_total += k
                if entry[1] == length:
                    poller.modify(fd, select.EPOLLIN)
            except BlockingIOError:
                pass
            except OSError:
                done(fd, "reset")
    print("connections=%d answers_or_ends=%d sent_mb=%.1f statuses=%s" %
          (n, sum(statuses.values()), sent_total / 1e6, statuses), flush=True)
    for entry in conns.values():
        entry[0].close()


def readers(addresses, n, path, seconds, rate=0.0):
    addresses = sources(addresses)
    request = ("GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % path).encode()
    counts, lock = {}, threading.Lock()
    whole_s, unfinished_mb = [], []
    end = time.time() + seconds

    def count(what):
        with lock:
            counts[what] = counts.get(what, 0) + 1

    def read_one(source):
        """One request: (outcome, seconds, body bytes read)."""
        t0 = time.time()
        try:
            s = socket.create_connection((HOST, PORT), timeout=5, source_address=(source, 0))
        except OSError:
            return "connect failed", 0, 0
        buf = bytearray(1 << 20)
        head, body, length, read = b"", b"", None, 0
        try:
            s.sendall(request)
            while time.time() < end:
                want = len(buf)
                if rate:
                    # Paced: no more than `rate` bytes per second since the start.
                    allowed = int(rate * (time.time() - t0)) - read - len(head)
                    if allowed <= 0:
                        time.sleep(0.05)
                        continue
                    want = min(want, allowed)
                try:
                    k = s.recv_into(buf, want)
                except socket.timeout:
                    continue
                if k == 0:
                    break
                if length is None:
                    head += bytes(buf[:k])
                    if b"\r\n\r\n" in head:
                        head, _, first = head.partition(b"\r\n\r\n")
                        length = -1
                        for line in head.split(b"\r\n")[1:]:
                            name, _, value = line.partition(b":")
                            if name.strip().lower() == b"content-length":
                                length = int(value)
                        body, read = first, len(first)
                else:
                    read += k
                    if len(body) < 4096:
                        body += bytes(buf[:min(k, 4096)])
                if length is not None and length >= 0 and read >= length:
                    break
            else:
                return "still reading at the end", time.time() - t0, read
        except OSError:
            pass
        finally:
            s.close()
        took = time.time() - t0
        if length is None:
            return "cut: no status line" if not head else "cut: in the head", took, read
        status = head.split(b"\r\n", 1)[0].decode(errors="replace")
        if length < 0 or read < length:
            return "cut: %s, part-way" % status, took, read
        if status.split(" ")[1:2] == ["503"]:
            return ("503 with envelope" if body.startswith(b"{") and body.rstrip().endswith(b"}")
                    else "503 without envelope"), took, read
        return "whole: %s" % status, took, read

    def client(i):
        source = addresses[i % len(addresses)]
        while time.time() < end:
            outcome, took, read = read_one(source)
            count(outcome)
            with lock:
                if outcome.startswith("whole"):
                    whole_s.append(took)
                elif outcome.startswith("still"):
                    unfinished_mb.append(read / 1e6)
            if not outcome.startswith("whole"):
                time.sleep(min(1.0, max(0.0, end - time.time())))

    threads = [threading.Thread(target=client, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    whole_s.sort()
    print("tries=%d outcomes=%s whole_reply_s=%s still_reading_mb=%s" %
          (sum(counts.values()), counts,
           "%.1f-%.1f" % (whole_s[0], whole_s[-1]) if whole_s else "-",
           ",".join("%.1f" % x for x in sorted(unfinished_mb)) or "-"), flush=True)


def whole_reply(data):
    """(status line, whether the reply is complete by its Content-Length, or has none
    and is a 1xx/204/304)."""
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return "closed unanswered" if not data else "cut in the head", False
    status = head.split(b"\r\n", 1)[0].decode(errors="replace")
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    if length is None:
        return status, status.split(" ")[1:2] in (["204"], ["304"])
    return status, len(body) >= length


def halfclose(kind, n, source, path):
    tag = "%d" % (time.time() * 1000)
    statuses, answered, acked, worst = {}, 0, set(), 0.0
    for i in range(n):
        note = "hc-%s-%d" % (tag, i)
        body = ('{"note":"%s","signature":"s"}' % note).encode()
        if kind == "post":
            data = request_bytes(path, body)
        elif kind == "chunked":
            data = (("POST %s HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n" % path).encode() +
                    b"%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n" % (10, body[:10], len(body) - 10, body[10:]))
        else:
            data = ("GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % path).encode()
        t0 = time.time()
        reply = b""
        try:
            s = socket.create_connection((HOST, PORT), timeout=30, source_address=(source, 0))
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                reply += chunk
            s.close()
        except OSError as e:
            reply = reply or b""
            statuses["error: %s" % (e.strerror or type(e).__name__)] = 1 + statuses.get(
                "error: %s" % (e.strerror or type(e).__name__), 0)
        worst = max(worst, time.time() - t0)
        status, whole = whole_reply(reply)
        statuses[status] = statuses.get(status, 0) + 1
        answered += whole
        if whole and kind != "get" and status.split(" ")[1:2] == ["204"]:
            acked.add(note)
    line = "answered=%d of %d worst_s=%.3f statuses=%s" % (answered, n, worst, statuses)
    if kind != "get":
        s = socket.create_connection((HOST, PORT), timeout=60, source_address=(source, 0))
        s.sendall(("GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % path).encode())
        listed = b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            listed += chunk
        s.close()
        stored = {m.decode() for m in re.findall(rb'"hc-%s-[0-9]+"' % tag.encode(), listed)}
        stored = {x.strip('"') for x in stored}
        line += " acked_204=%d stored_of_acked=%d stored_unacked=%d" % (
            len(acked), len(acked & stored), len(stored - acked))
    print(line, flush=True)


def one_reply(s):
    """Reads one reply to its end, by its Content-Length (a server may keep the
    connection open): (status line, bytes)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    received = len(body)
    while received < length:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        received += len(chunk)
    return head.split(b"\r\n", 1)[0].decode(errors="replace"), len(head) + 4 + received


def ask(n, data):
    """Sends `data` n times, a connection each, one at a time: (statuses, the last
    reply's size)."""
    statuses, size = {}, 0
    for _ in range(n):
        s = socket.create_connection((HOST, PORT), timeout=300)
        s.sendall(data)
        status, size = one_reply(s)
        s.close()
        statuses[status] = statuses.get(status, 0) + 1
    return statuses, size


def store(n, size, path):
    body = b'{"note":"' + b"n" * size + b'","signature":"s"}'
    statuses, _ = ask(n, request_bytes(path, body))
    print("statuses=%s" % statuses, flush=True)


def fetch(n, path):
    statuses, size = ask(n, ("GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % path).encode())
    print("statuses=%s bytes=%d" % (statuses, size), flush=True)


def pulse(seconds, source, period_ms, path="/pulse", expect="404"):
    data = ("GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % path).encode()
    latencies, failed = [], 0
    end = time.time() + seconds
    while time.time() < end:
        started = time.time()
        status, took = exchange(data, source, timeout=30.0)
        if status.split(" ")[1:2] == [expect]:
            latencies.append(took)
        else:
            failed += 1
        time.sleep(max(0.0, started + period_ms / 1000.0 - time.time()))
    latencies.sort()
    if not latencies:
        print("pulses=0 failed=%d" % failed, flush=True)
        return
    ms = lambda q: 1000 * quantile(latencies, q)
    print("pulses=%d failed=%d p50_ms=%.1f p99_ms=%.1f p999_ms=%.1f worst_ms=%.1f" %
          (len(latencies), failed, ms(0.5), ms(0.99), ms(0.999), 1000 * latencies[-1]),
          flush=True)


def ticker(seconds, source, period_ms, path, expect):
    data = ("GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % path).encode()
    latencies, failed, lock = [], [0], threading.Lock()

    def one():
        status, took = exchange(data, source, timeout=60.0)
        with lock:
            if status.split(" ")[1:2] == [expect]:
                latencies.append(took)
            else:
                failed[0] += 1

    threads = []
    start = time.time()
    while time.time() < start + seconds:
        t = threading.Thread(target=one)
        t.start()
        threads.append(t)
        time.sleep(max(0.0, start + len(threads) * period_ms / 1000.0 - time.time()))
    for t in threads:
        t.join()
    latencies.sort()
    if not latencies:
        print("requests=%d failed=%d" % (len(threads), failed[0]), flush=True)
        return
    print("requests=%d failed=%d p50_s=%.3f p99_s=%.3f worst_s=%.3f" %
          (len(threads), failed[0], quantile(latencies, 0.5), quantile(latencies, 0.99),
           latencies[-1]), flush=True)


def crowd(addresses, n, path, abandon=False):
    raise_fd_limit()
    addresses = sources(addresses)
    request = ("GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % path).encode()
    poller = select.epoll()
    replies, statuses, failed = {}, {}, 0
    t0 = time.time()
    for source in addresses:
        for _ in range(n):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.bind((source, 0))
                s.connect_ex((HOST, PORT))
            except OSError:
                failed += 1
                s.close()
                continue
            replies[s.fileno()] = [s, b"", False]  # socket, first bytes, request sent
            poller.register(s.fileno(), select.EPOLLOUT | select.EPOLLIN)
    while replies:
        for fd, events in poller.poll(1.0):
            entry = replies.get(fd)
            if entry is None:
                continue
            s = entry[0]
            done = False
            try:
                if not entry[2] and events & select.EPOLLOUT:
                    s.send(request)
                    entry[2] = True
                    if abandon:
                        entry[1] = b"abandoned"
                        raise OSError
                    poller.modify(fd, select.EPOLLIN)
                    continue
                while True:
                    chunk = s.recv(1 << 20)
                    if not chunk:
                        done = True
                        break
                    if len(entry[1]) < 64:
                        entry[1] += chunk[:64]
            except BlockingIOError:
                pass
            except OSError:
                done = True
            if done or events & (select.EPOLLHUP | select.EPOLLERR) and not entry[2]:
                status = entry[1].split(b"\r\n", 1)[0].decode(errors="replace") or "closed unanswered"
                statuses[status] = statuses.get(status, 0) + 1
                poller.unregister(fd)
                s.close()
                del replies[fd]
    print("requests=%d failed_to_open=%d seconds=%.1f statuses=%s" %
          (sum(statuses.values()), failed, time.time() - t0, statuses), flush=True)


def padded(n, seconds, source, path):
    lines = [b"0" * 4090 + b"1\r\nx\r\n", b"1;" + b"e" * 4090 + b"\r\nx\r\n"]
    head = ("POST %s HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\n" % path).encode()
    totals, statuses, lock = [0], {}, threading.Lock()
    end = time.time() + seconds

    def client(i):
        block = lines[i % 2] * 16
        while time.time() < end:
            sent, status = 0, "closed unanswered"
            try:
                s = socket.create_connection((HOST, PORT), timeout=5,
                                             source_address=(source, 0))
            except OSError:
                time.sleep(0.1)
                continue
            try:
                s.sendall(head)
                while time.time() < end:
                    readable, writable, _ = select.select([s], [s], [], 1.0)
                    if readable:
                        reply = s.recv(4096)
                        if reply:
                            status = reply.split(b"\r\n", 1)[0].decode(errors="replace")
                        break
                    if writable:
                        sent += s.send(block)
                else:
                    status = "still reading"
            except OSError:
                pass
            s.close()
            with lock:
                totals[0] += sent
                statuses[status] = statuses.get(status, 0) + 1

    threads = [threading.Thread(target=client, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("requests=%d sent_mb=%.1f statuses=%s" % (sum(statuses.values()), totals[0] / 1e6,
                                                   statuses), flush=True)


def keepsending(seconds, source, path):
    block = (b"1;" + b"e" * 4090 + b"\r\nx\r\n") * 16
    head = ("POST %s HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\n" % path).encode()
    t0 = time.time()
    end = t0 + seconds
    before = after = 0
    answers, endings, longest = {}, {}, 0.0

    def count(table, key):
        table[key] = table.get(key, 0) + 1

    while time.time() < end:
        try:
            s = socket.create_connection((HOST, PORT), timeout=5, source_address=(source, 0))
            s.sendall(head)
        except OSError:
            count(endings, "connect failed")
            time.sleep(0.1)
            continue
        s.setblocking(False)
        answered_at, ended = None, "time up"
        while time.time() < end:
            readable, writable, _ = select.select([s], [s], [], 0.5)
            try:
                if readable:
                    data = s.recv(65536)
                    if data and answered_at is None:
                        count(answers, data.split(b"\r\n", 1)[0].decode(errors="replace"))
                        answered_at = time.time()
                    elif not data and answered_at is None:
                        count(answers, "closed unanswered")
                        answered_at = time.time()
                    elif not data and not writable:
                        time.sleep(0.01)  # the server's FIN: keep sending while it takes bytes
                if writable:
                    k = s.send(block)
                    if answered_at is None:
                        before += k
                    else:
                        after += k
            except BlockingIOError:
                continue
            except OSError as e:
                ended = "send failed: %s" % (e.strerror or type(e).__name__)
                break
        if answered_at is not None:
            longest = max(longest, time.time() - answered_at)
        count(endings, ended)
        s.close()
    print("connections=%d answers=%s sent_before_answers_mb=%.1f sent_after_answers_mb=%.1f "
          "longest_after_an_answer_s=%.1f endings=%s" %
          (sum(endings.values()), answers, before / 1e6, after / 1e6, longest, endings), flush=True)


def inputflood(source, path, seconds):
    s = open_from(source, path)
    block = b"x" * 65536
    sent, last_progress, ended = 0, time.time(), "time up"
    t0 = time.time()
    end = t0 + seconds
    s.setblocking(False)
    while time.time() < end:
        _, writable, broken = select.select([], [s], [s], 0.5)
        if broken:
            ended = "server closed"
            break
        if not writable:
            continue
        try:
            n = s.send(block)
        except BlockingIOError:
            continue
        except OSError:
            ended = "server closed"
            break
        sent += n
        last_progress = time.time()
    print("sent_mb=%.1f last_send_after_s=%.1f ended=%r" % (sent / 1e6, last_progress - t0, ended),
          flush=True)
    s.close()


def flood(n, seconds, path_file, path, first_source):
    raise_fd_limit()
    with open(path_file, "rb") as f:
        data = request_bytes(path, f.read())
    statuses, worst, lock = {}, [0.0], threading.Lock()
    end = time.time() + seconds
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())

    def client(source):
        while time.time() < end and not stop.is_set():
            status, took = exchange(data, source)
            with lock:
                statuses[status] = statuses.get(status, 0) + 1
                worst[0] = max(worst[0], took)

    first = ipaddress.ip_address(first_source)
    threads = [threading.Thread(target=client, args=(str(first + i),)) for i in range(n)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        time.sleep(0.05)  # the main thread takes the signal
    print("requests=%d statuses=%s worst_s=%.3f" % (sum(statuses.values()), statuses, worst[0]),
          flush=True)


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "nonreading":
        nonreading(int(args[0]), args[1], float(args[2]))
    elif mode == "held":
        held(int(args[0]), int(args[1]), float(args[2]))
    elif mode == "slow":
        slow(int(args[0]), float(args[1]), float(args[2]), float(args[3]))
    elif mode == "huge":
        huge(int(args[0]))
    elif mode == "hoard":
        hoard(args[0], int(args[1]), args[2], float(args[3]), float(args[4]))
    elif mode == "trickle":
        trickle(args[0], int(args[1]), args[2], int(args[3]), float(args[4]), float(args[5]))
    elif mode == "jsonbody":
        jsonbody(args[0], int(args[1]), args[2])
    elif mode == "post":
        post(args[0], args[1])
    elif mode == "probe":
        probe(float(args[0]), args[1], args[2], args[3], *map(float, args[4:5]))
    elif mode == "store":
        store(int(args[0]), int(args[1]), args[2])
    elif mode == "fetch":
        fetch(int(args[0]), args[1])
    elif mode == "pulse":
        pulse(float(args[0]), args[1], float(args[2]), *args[3:5])
    elif mode == "ticker":
        ticker(float(args[0]), args[1], float(args[2]), args[3], args[4])
    elif mode == "crowd":
        crowd(args[0], int(args[1]), args[2], args[3:4] == ["abandon"])
    elif mode == "padded":
        padded(int(args[0]), float(args[1]), args[2], args[3])
    elif mode == "inputflood":
        inputflood(args[0], args[1], float(args[2]))
    elif mode == "victim":
        victim(float(args[0]), args[1], args[2], args[3], args[4], *map(float, args[5:6]))
    elif mode == "streams":
        streams(int(args[0]), float(args[1]), args[2], args[3])
    elif mode == "readers":
        readers(args[0], int(args[1]), args[2], float(args[3]), *map(float, args[4:5]))
    elif mode == "halfclose":
        halfclose(args[0], int(args[1]), args[2], args[3])
    elif mode == "keepsending":
        keepsending(float(args[0]), args[1], args[2])
    elif mode == "flood":
        flood(int(args[0]), float(args[1]), args[2], args[3], args[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
