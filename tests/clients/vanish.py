# SPDX-License-Identifier: ISC
"""A served end whose client vanishes: its link cut, so that it sends nothing
more, not even a reset. Prints a line for each step.

usage: vanish.py hold HOST PORT     connect, send "x" and stay, saying nothing
       vanish.py after END HOST PORT CUT idle|busy
                                    on the first end END: read the holder's "x" and
                                    say "ready" (busy: then write to END without
                                    end); once the file CUT exists, call HOST:PORT
                                    until a newcomer is served, and say "served
                                    after S s"
       vanish.py answer END N       answer each of N questions "PING k" on END
                                    with "PONG k"
       vanish.py ask HOST PORT N    N clients one after another, each sending
                                    "PING k", shutting its side down and reading
                                    its answer: "ok" or how many got a wrong one
"""
import os
import socket
import sys
import termios
import threading
import time
import tty

from patience import PATIENCE

GIVE_UP_S = 60


def hold(host, port):
    conn = socket.create_connection((host, int(port)), timeout=PATIENCE)
    conn.sendall(b"x")
    time.sleep(GIVE_UP_S * 2)
    conn.close()


def read_byte(fd, want, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            if want in os.read(fd, 4096):
                return True
        except BlockingIOError:
            time.sleep(0.01)
    return False


def flood(fd):
    chunk = b"z" * 4096
    while True:
        try:
            os.write(fd, chunk)
        except BlockingIOError:
            time.sleep(0.01)


def newcomer_served(host, port, fd):
    """A newcomer is refused by being closed at once; one served carries its byte."""
    try:
        with socket.create_connection((host, int(port)), timeout=1) as conn:
            conn.sendall(b"y")
            return read_byte(fd, b"y", 1.0)
    except OSError:
        return False


def after(end, host, port, cut, mode):
    fd = os.open(end, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd, termios.TCSANOW)  # the holder's byte may be in already
    if not read_byte(fd, b"x", PATIENCE):
        print("the holder's byte did not come", flush=True)
        return
    print("ready", flush=True)
    if mode == "busy":
        threading.Thread(target=flood, args=(fd,), daemon=True).start()
    while not os.path.exists(cut):
        time.sleep(0.05)
    start = time.monotonic()
    while time.monotonic() - start < GIVE_UP_S:
        if newcomer_served(host, port, fd):
            print(f"served after {time.monotonic() - start:.0f} s", flush=True)
            return
        time.sleep(0.5)
    print(f"no newcomer served in {GIVE_UP_S} s", flush=True)


def answer(end, n):
    fd = os.open(end, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd, termios.TCSANOW)  # a question may be in already
    pending = b""
    for _ in range(int(n)):
        while b"\n" not in pending:
            pending += os.read(fd, 64)
        question, pending = pending.split(b"\n", 1)
        os.write(fd, question.replace(b"PING", b"PONG") + b"\n")


def wrong_answers(host, port, n):
    """Asks N questions, a client each, as nc -N asks: the answers that were not
    the client's own, as "k: answer"."""
    wrong = []
    for k in range(int(n)):
        with socket.create_connection((host, int(port)), timeout=PATIENCE) as conn:
            conn.sendall(b"PING %d\n" % k)
            conn.shutdown(socket.SHUT_WR)
            got = b""
            while not got.endswith(b"\n"):
                more = conn.recv(64)
                if not more:
                    break
                got += more
        if got != b"PONG %d\n" % k:
            wrong.append(f"{k}: {got!r}")
    return wrong


def ask(host, port, n):
    wrong = wrong_answers(host, port, n)
    print(f"{len(wrong)} of {n} got a wrong answer: {', '.join(wrong[:5])}" if wrong else "ok", flush=True)


if __name__ == "__main__":
    {"hold": hold, "after": after, "answer": answer, "ask": ask}[sys.argv[1]](*sys.argv[2:])
