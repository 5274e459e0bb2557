# SPDX-License-Identifier: ISC
"""A pymodbus RTU master on the first end and a pymodbus slave on the second,
run as wirepair's command over a noisy line. The master does not time the gaps
between bytes (strict=False), as for a USB adapter: paced bytes come a slice at a
time. The master the master writes and reads back
holding registers REQUESTS times, trying each request again while its reply
fails (a bad CRC, or none), and checks every value. Prints "ok N retried R",
R being the tries that failed, or what went wrong. With "reads", once the
slave answers, the master reads REQUESTS times, trying none again, and prints
"ok N".

usage: modbus_pair.py REQUESTS SPEED [reads]
"""
import os
import subprocess
import sys
import time

from pymodbus.client import ModbusSerialClient
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.exceptions import ModbusException
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from patience import PATIENCE

TRIES = 40


def serve(speed):
    from pymodbus.server import StartSerialServer
    store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [0] * 100))
    StartSerialServer(context=ModbusServerContext(slaves=store, single=True), framer=ModbusRtuFramer,
                      port=os.environ["WIREPAIR_SECOND"], baudrate=speed)


def answered(reply):
    return reply is not None and not isinstance(reply, ModbusException) and not reply.isError()


def tries(request):
    """How many tries failed before one was answered; None if none was."""
    for failed in range(TRIES):
        try:
            reply = request()
        except ModbusException:
            reply = None
        if answered(reply):
            return failed, reply
    return None, None


def main():
    requests, speed = int(sys.argv[1]), int(sys.argv[2])
    slave = subprocess.Popen([sys.executable, __file__, "serve", str(speed)])
    master = ModbusSerialClient(os.environ["WIREPAIR_FIRST"], framer=ModbusRtuFramer, baudrate=speed,
                                timeout=1, retries=0, strict=False)
    master.connect()
    deadline = time.monotonic() + PATIENCE
    while not answered(master.read_holding_registers(0, 1, slave=1)) and time.monotonic() < deadline:
        pass  # the slave is starting
    if sys.argv[3:4] == ["reads"]:
        read_only(master, requests)
    else:
        write_and_read(master, requests)
    slave.kill()
    slave.wait()


def read_only(master, requests):
    for k in range(requests):
        if not answered(master.read_holding_registers(k, 10, slave=1)):
            print("read %d: no answer" % k)
            return
    print("ok %d" % requests, flush=True)


def write_and_read(master, requests):
    retried = 0
    for k in range(requests):
        address, value = k % 90, (k * 7919) & 0xffff
        failed, _ = tries(lambda: master.write_register(address, value, slave=1))
        if failed is None:
            print("request %d: no answer to a write" % k)
            break
        retried += failed
        failed, reply = tries(lambda: master.read_holding_registers(address, 10, slave=1))
        if failed is None or reply.registers[0] != value:
            print("request %d: %s" % (k, "no answer" if failed is None else reply.registers))
            break
        retried += failed
    else:
        print("ok %d retried %d" % (requests, retried), flush=True)


if sys.argv[1:2] == ["serve"]:
    serve(int(sys.argv[2]))
else:
    main()
