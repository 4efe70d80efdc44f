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
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
