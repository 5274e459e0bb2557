# SPDX-License-Identifier: ISC
"""The two sides of a port reached across the network over RFC 2217. Each runs as
a relay's command, on the relay's first end (WIREPAIR_FIRST), and the two talk over
a Unix socket besides the port, so that one can ask what the other sees.

usage: far_port.py agent SOCKET        do what the driver asks on the port
       far_port.py portmanager SOCKET [BAUD]
                                       serve the first end, at BAUD (9600), over
                                       RFC 2217 with pyserial's PortManager on
                                       127.0.0.1, its port printed as "port P",
                                       and be the agent on the second
       far_port.py ser2net SOCKET      the same with ser2net
       far_port.py drive SOCKET joined|portmanager|ser2net
                                       from the calling side: settings (of a
                                       server's port), lines, breaks (both ways
                                       when joined) and 1 MB each way; prints
                                       "ok" or what differed
       far_port.py raw SOCKET HOST:PORT
                                       from a raw TCP client there: 1 MB each way

The agent answers one line for each line: "lines D R" sets DTR and RTS; "inputs"
says "DSR CD CTS"; "settings" says "BAUD BITS PARITY STOP" of the first end;
"read N" reads N bytes and says them in hex; "break" sends one; "bulk N SEED"
sends N bytes of Random(SEED) while it reads N of Random(SEED + 1); "quit" ends it.
"""
import os
import random
import socket
import subprocess
import sys
import termios
import threading
import time

import serial
from patience import PATIENCE, until

BULK = 1 << 20


def read_exactly(port, n):
    got = bytearray()
    deadline = time.monotonic() + PATIENCE
    while len(got) < n and time.monotonic() < deadline:
        got += port.read(n - len(got))
    return bytes(got)


def bulk(port, n, seed):
    """Sends Random(seed)'s n bytes while it reads Random(seed + 1)'s: whether they came whole."""
    sent = random.Random(seed).randbytes(n)
    writer = threading.Thread(target=port.write, args=(sent,))
    writer.start()
    got = read_exactly(port, n)
    writer.join(PATIENCE)
    return got == random.Random(seed + 1).randbytes(n)


def settings(path):
    """The port's settings as the kernel has them, whoever set them."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(fd)
    os.close(fd)
    baud = next((int(name[1:]) for name in dir(termios) if name[0] == "B" and name[1:].isdigit()
                 and getattr(termios, name) == ospeed), 0)
    bits = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[cflag & termios.CSIZE]
    parity = "N" if not cflag & termios.PARENB else "O" if cflag & termios.PARODD else "E"
    return f"{baud} {bits} {parity} {2 if cflag & termios.CSTOPB else 1}"


def answer(port, words):
    if words[0] == "lines":
        port.dtr, port.rts = words[1] == "1", words[2] == "1"
        return "done"
    if words[0] == "inputs":
        return " ".join(str(int(v)) for v in (port.dsr, port.cd, port.cts))
    if words[0] == "settings":
        return settings(os.environ["WIREPAIR_FIRST"])
    if words[0] == "read":
        return read_exactly(port, int(words[1])).hex() or "-"
    if words[0] == "break":
        port.send_break(0.25)
        return "done"
    if words[0] == "bulk":
        return "ok" if bulk(port, int(words[1]), int(words[2])) else "bad"
    return "?"


def agent(path, port):
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen(1)
    conn, _ = listener.accept()
    with conn, conn.makefile("rw") as f:
        for line in f:
            if line.strip() == "quit":
                return 0
            f.write(answer(port, line.split()) + "\n")
            f.flush()
    return 0


class Connection:
    """The socket as PortManager writes to it, from both of its threads."""

    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()

    def write(self, data):
        with self.lock:
            self.sock.sendall(data)


def forward(manager, port, data):
    """What the client sent, to the port: its example's join would write the bytes
    before a command only after the command had acted."""
    import serial.rfc2217
    out = bytearray()
    at = 0
    while at < len(data):
        if manager.mode == serial.rfc2217.M_NORMAL and manager.suboption is None:
            command = data.find(b"\xff", at)
            command = len(data) if command < 0 else command
            out += data[at:command]
            at = command
            if at == len(data):
                break
        port.write(out)
        out.clear()
        out += b"".join(manager.filter(data[at:at + 1]))
        at += 1
    port.write(out)


def portmanager(path, baud="9600"):
    """pyserial's own RFC 2217 server on the first end, one client, as its example runs it."""
    import serial.rfc2217
    port = serial.Serial(os.environ["WIREPAIR_FIRST"], baudrate=int(baud), timeout=0.05)
    listener = socket.create_server(("127.0.0.1", 0))
    print("port", listener.getsockname()[1], flush=True)

    def serve():
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        manager = serial.rfc2217.PortManager(port, Connection(conn))

        def to_client():
            while True:
                data = port.read(4096)
                if data:
                    manager.connection.write(b"".join(manager.escape(data)))
                manager.check_modem_lines()
        threading.Thread(target=to_client, daemon=True).start()
        while True:
            data = conn.recv(4096)
            if not data:
                return
            forward(manager, port, data)
    threading.Thread(target=serve, daemon=True).start()
    return agent(path, serial.Serial(os.environ["WIREPAIR_SECOND"], timeout=PATIENCE))


def free_port():
    with socket.create_server(("127.0.0.1", 0)) as s:
        return s.getsockname()[1]


def ser2net(path):
    """ser2net on the first end, under the same relay's command, so that its lines are served."""
    port = free_port()
    config = (f"connection: &far#  accepter: telnet(rfc2217),tcp,127.0.0.1,{port}#"
              f"  connector: serialdev,{os.environ['WIREPAIR_FIRST']},9600n81#")
    server = subprocess.Popen(["/usr/sbin/ser2net", "-n", "-u", "-P", path + ".pid", "-Y", config])
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            break
        except OSError:
            time.sleep(0.02)
    print("port", port, flush=True)
    try:
        return agent(path, serial.Serial(os.environ["WIREPAIR_SECOND"], timeout=PATIENCE))
    finally:
        server.terminate()
        server.wait()


class Far:
    def __init__(self, path):
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        self.f = self.sock.makefile("rw")

    def ask(self, line):
        self.f.write(line + "\n")
        self.f.flush()
        return self.f.readline().strip()



def drive(path, how):
    far = Far(path)
    local = serial.Serial(os.environ["WIREPAIR_FIRST"], baudrate=57600, parity="E", stopbits=2, timeout=PATIENCE)
    local.write(b"s")
    if far.ask("read 1") != "73":
        return "the first byte did not cross"
    # A pseudo-terminal keeps 8 data bits and no parity, whatever is asked of it.
    if how != "joined" and not until(lambda: far.ask("settings") == "57600 8 N 2"):
        return f"the far port is set to {far.ask('settings')}"
    for dtr, rts in ((False, True), (False, False), (True, False), (True, True)):
        local.dtr, local.rts = dtr, rts
        want = f"{int(dtr)} {int(dtr)} {int(rts)}"
        if not until(lambda: far.ask("inputs") == want):
            return f"the far port sees {far.ask('inputs')} for dtr {dtr} rts {rts}"
        far.ask(f"lines {int(dtr)} {int(rts)}")
        if not until(lambda: (local.dsr, local.cd, local.cts) == (dtr, dtr, rts)):
            return f"the local port sees dsr {local.dsr} cd {local.cd} cts {local.cts} for dtr {dtr} rts {rts}"
    problem = break_between(local, far, how)
    if problem:
        return problem
    if how == "joined":
        far.ask("break")
        if read_exactly(local, 1) != b"\0":
            return "the far port's break did not arrive"
    result = []
    reader = threading.Thread(target=lambda: result.append(far.ask(f"bulk {BULK} 2")))
    reader.start()
    mine = bulk_local(local)
    reader.join(PATIENCE * 3)
    far.ask("quit")
    if result != ["ok"]:
        return "the megabyte to the far port came wrong"
    return None if mine else "the megabyte from the far port came wrong"


def break_between(local, far, how):
    """ser2net acts on a break as it comes, before bytes it took in ahead of it: for
    it, the bytes before are read before the break is sent."""
    local.write(b"a\xff")
    if how == "ser2net" and far.ask("read 2") != "61ff":
        return "the bytes before the break did not cross"
    local.send_break(0.25)
    local.write(b"\xffb")
    got = far.ask("read 3" if how == "ser2net" else "read 5")
    if got != ("00ff62" if how == "ser2net" else "61ff00ff62"):
        return f"the break did not arrive between the bytes around it: {got}"
    return None


def bulk_local(local):
    sent = random.Random(3).randbytes(BULK)
    writer = threading.Thread(target=local.write, args=(sent,))
    writer.start()
    got = read_exactly(local, BULK)
    writer.join(PATIENCE)
    return got == random.Random(2).randbytes(BULK) and not writer.is_alive()


class Raw:
    """A raw TCP client, read and written as a port is."""

    def __init__(self, address):
        host, port = address.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=PATIENCE)

    def read(self, n):
        return self.sock.recv(n)

    def write(self, data):
        self.sock.sendall(data)


def raw(path, address):
    far = Far(path)
    result = []
    reader = threading.Thread(target=lambda: result.append(far.ask(f"bulk {BULK} 2")))
    reader.start()
    mine = bulk_local(Raw(address))
    reader.join(PATIENCE * 3)
    far.ask("quit")
    if result != ["ok"]:
        return "the megabyte to the far port came wrong"
    return None if mine else "the megabyte from the far port came wrong"


if __name__ == "__main__":
    if sys.argv[1] == "agent":
        sys.exit(agent(sys.argv[2], serial.Serial(os.environ["WIREPAIR_FIRST"], timeout=PATIENCE)))
    if sys.argv[1] in ("portmanager", "ser2net"):
        sys.exit({"portmanager": portmanager, "ser2net": ser2net}[sys.argv[1]](*sys.argv[2:]))
    problem = raw(sys.argv[2], sys.argv[3]) if sys.argv[1] == "raw" else drive(sys.argv[2], sys.argv[3])
    print(problem or "ok", flush=True)
    sys.exit(1 if problem else 0)
