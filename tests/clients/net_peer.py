# SPDX-License-Identifier: ISC
"""Clients of a network end, as pyserial's socket:// URLs reach one. Prints "ok" or
what differed; the first word says what to do:
  serve URL END    a client of the served end at URL and one of the pseudo-terminal
                   END: every byte value both ways; a second client turned away
                   while the first flows; bytes sent while no client is connected
                   reach the next one
  joined A B       1 MB each way at once between the pseudo-terminals A and B of
                   two relays joined over TCP, whole and in order"""
import os
import sys
import threading
import time
import tty

import serial

PATIENCE = 20


def pty_end(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    return fd


def read_exactly(read, n):
    got = bytearray()
    deadline = time.monotonic() + PATIENCE
    while len(got) < n and time.monotonic() < deadline:
        got += read(n - len(got))
    return bytes(got)


def client(url):
    return serial.serial_for_url("socket://" + url[len("tcp://"):], timeout=PATIENCE)


def serve(url, end):
    fd = pty_end(end)
    first = client(url)
    every = bytes(range(256)) * 4
    first.write(every)
    if read_exactly(lambda n: os.read(fd, n), len(every)) != every:
        return "bytes from the network client came wrong"
    os.write(fd, every)
    if read_exactly(first.read, len(every)) != every:
        return "bytes to the network client came wrong"
    second = client(url)
    try:
        second.read(1)
        return "a second client was served"
    except serial.SerialException:
        pass  # closed at once
    first.write(b"still")
    if read_exactly(lambda n: os.read(fd, n), 5) != b"still":
        return "the first client stopped with the second"
    first.close()
    time.sleep(0.2)  # the relay sees the client go
    os.write(fd, b"kept for the next")
    later = client(url)
    got = read_exactly(later.read, 17)
    return None if got == b"kept for the next" else f"the next client got {got!r}"


def joined(a_path, b_path):
    a, b = pty_end(a_path), pty_end(b_path)
    sent = {a: os.urandom(1 << 20), b: os.urandom(1 << 20)}
    got = {}
    readers = [threading.Thread(target=lambda fd=fd, n=len(sent[other]): got.__setitem__(
        fd, read_exactly(lambda k: os.read(fd, k), n))) for fd, other in ((a, b), (b, a))]
    for r in readers:
        r.start()
    writers = [threading.Thread(target=os.write, args=(fd, sent[fd])) for fd in (a, b)]
    for w in writers:
        w.start()
    for t in writers + readers:
        t.join(PATIENCE * 2)
    if got.get(b) != sent[a]:
        return f"{len(got.get(b, b''))} of {len(sent[a])} bytes from the first relay's end came whole"
    return None if got.get(a) == sent[b] else "the bytes back came wrong"


CASES = {"serve": serve, "joined": joined}

if __name__ == "__main__":
    problem = CASES[sys.argv[1]](*sys.argv[2:])
    print(problem or "ok", flush=True)
    sys.exit(1 if problem else 0)
