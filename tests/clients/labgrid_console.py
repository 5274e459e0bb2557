# SPDX-License-Identifier: ISC
"""labgrid's own RFC 2217 client on a served end, run as the relay's command with
the end's URL in WIREPAIR_SECOND: its SerialDriver opens the port at 115200,
writes a line the first end's client reads, and expects the prompt that client
writes back. With "take", a second target's driver then takes the port over
and is heard; with "share", it joins the first, both see the next prompt, and
it is heard. Prints "ok" or what went wrong."""
import os
import sys
import tempfile

import serial
from labgrid import Environment

from patience import PATIENCE

CONFIG = """targets:
  {name}:
    resources:
      NetworkSerialPort:
        host: {host}
        port: {port}
        speed: 115200
    drivers:
      SerialDriver:
        timeout: {timeout}
"""


def console(host, port, name, folder):
    path = os.path.join(folder, name + ".yaml")
    with open(path, "w", encoding="utf-8") as config:
        config.write(CONFIG.format(name=name, host=host, port=port, timeout=float(PATIENCE)))
    target = Environment(path).get_target(name)
    driver = target.get_driver("SerialDriver")
    target.activate(driver)
    return driver


def heard(local, driver, line):
    driver.write(line)
    return local.read(len(line)) == line


def main(mode):
    host, port = os.environ["WIREPAIR_SECOND"].split("://")[1].rsplit(":", 1)
    local = serial.Serial(os.environ["WIREPAIR_FIRST"], timeout=PATIENCE)
    with tempfile.TemporaryDirectory() as folder:
        first = console(host, port, "board", folder)
        if not heard(local, first, b"root\n"):
            return "the first end did not read the console's line"
        local.write(b"board login: ")
        first.expect("login: ", timeout=PATIENCE)
        if mode not in ("take", "share"):
            return None
        second = console(host, port, "other", folder)
        if not heard(local, second, b"again\n"):
            return "the second console was not heard"
        local.write(b"$ ")
        second.expect(r"\$ ", timeout=PATIENCE)
        if mode == "share":
            first.expect(r"\$ ", timeout=PATIENCE)
    return None


if __name__ == "__main__":
    problem = main(sys.argv[1] if len(sys.argv) > 1 else "")
    print(problem or "ok", flush=True)
    sys.exit(1 if problem else 0)
