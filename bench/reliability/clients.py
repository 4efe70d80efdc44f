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
  hoard SOURCES N PATH PERIOD_S SECONDS
                              every PERIOD_S seconds N more clients GET PATH and never
                              read; each stays until the server closes it
  trickle SOURCES N PATH BYTES PERIOD_S SECONDS
                              N clients GET PATH and read BYTES every PERIOD_S seconds,
                              asking again whenever a reply ends or the server closes
  probe SOURCE SECONDS GET_PATH POST_PATH
                              every 2 s a GET of GET_PATH and a POST to POST_PATH, each
                              on a connection of its own; statuses and latencies
SOURCES is an address (127.0.0.2), a list (127.0.0.2,127.0.0.5) or a range of the last
part (127.0.0.10-29); clients take them in turn.
"""
import errno
import resource
import select
import socket
import sys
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


def exchange(source, request):
    t0 = time.time()
    try:
        s = socket.socket()
        s.settimeout(30)
        s.bind((source, 0))
        s.connect((HOST, PORT))
        s.sendall(request)
        reply = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            reply += data
        s.close()
        status = int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/") else 0
    except (OSError, ValueError):
        status = 0
    return status, time.time() - t0


def probe(source, seconds, get_path, post_path):
    body = b'{"note":"probe","signature":"s"}'
    get = ("GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % get_path).encode()
    post = ("POST %s HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % (post_path, len(body))).encode() + body
    results = []
    end = time.time() + seconds
    while time.time() < end:
        t0 = time.time()
        results.append(exchange(source, get))
        results.append(exchange(source, post))
        time.sleep(max(0, 2 - (time.time() - t0)))
    times = sorted(t for _, t in results)

    def pct(p):
        return times[min(len(times) - 1, int(p * len(times)))] * 1000

    good = sum(1 for status, t in results if status in (200, 204) and t <= 1.0)
    print("requests=%d busy=%d failed=%d good_within_1s=%d p50_ms=%.1f p99_ms=%.1f max_ms=%.1f" %
          (len(results), sum(1 for status, _ in results if status == 503),
           sum(1 for status, _ in results if status not in (200, 204, 503)), good,
           pct(0.5), pct(0.99), times[-1] * 1000), flush=True)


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
    elif mode == "probe":
        probe(args[0], float(args[1]), args[2], args[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
