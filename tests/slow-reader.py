# SPDX-License-Identifier: ISC
"""Runs a program with its standard output on a pipe that is already
full, and starts to drain it only after a delay, so that the program's
first write blocks for that long.  Prints what the program wrote."""

import os
import subprocess
import sys
import time

delay, command = float(sys.argv[1]), sys.argv[2:]

read_end, write_end = os.pipe()
os.set_blocking(write_end, False)
filler = 0
for chunk in (4096, 1):
    try:
        while True:
            filler += os.write(write_end, b"x" * chunk)
    except BlockingIOError:
        pass
os.set_blocking(write_end, True)

program = subprocess.Popen(command, stdout=write_end)
os.close(write_end)
time.sleep(delay)

with os.fdopen(read_end, "rb") as pipe:
    data = pipe.read()
program.wait()
sys.stdout.buffer.write(data[filler:])
sys.exit(program.returncode)
