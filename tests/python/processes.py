"""Helpers of the tests that start programs and share the multicast bus."""
import os
import socket
import subprocess
import time

import pytest


def free_port():
    """A free port of the kernel's choice, never python-can's default 43113."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("", 0))
            port = s.getsockname()[1]
        if port != 43113:
            return port


_group_counter = [0]


def unique_group():
    _group_counter[0] += 1
    pid = os.getpid()
    return f"239.194.{(pid >> 8) & 0xFF}.{(pid + 16 * _group_counter[0]) & 0xFF}"


class Process:
    """A program under test, always stopped at the end."""

    def __init__(self, args, ready_text, log_path):
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([str(a) for a in args], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if ready_text in self.text():
                return
            if self.proc.poll() is not None:
                self.stop()
                pytest.fail(f"{args[0]} ended early:\n{self.text()}")
            time.sleep(0.05)
        self.stop()
        pytest.fail(f"{args[0]} did not get ready:\n{self.text()}")

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.log.close()
        return self.proc.returncode
