#!/usr/bin/env python3
"""A running "watch" survives its registry changing under it, and cmake --install.

usage: vendor_reinstall_lab_test.py BUILD_DIR   (inside the lab; exit 77 elsewhere)

Installs the tool from BUILD_DIR into a folder of its own, starts its "watch",
then under it truncates the installed registry, rewrites it in place (as cp
does) with another maker for the lab printer's prefix, and runs cmake
--install again. After each step the next snapshot must come from the same
process with the vendors it gave at first: it answers from what it read when
it started.
"""
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PRINTER_VENDOR = "Brother Industries, LTD."


def lab_guard():
    guard = os.environ.get("VELTRANE_LAB_GUARD")
    if not guard or subprocess.run(["sh", guard]).returncode != 0:
        print("skipped: not inside the lab")
        sys.exit(77)


class Watch:
    def __init__(self, tool, data):
        env = dict(os.environ, XDG_DATA_HOME=data)
        self.process = subprocess.Popen([tool, "watch"], stdout=subprocess.PIPE, env=env)
        self.buffer = b""

    def snapshot(self, after, timeout=20):
        """The first final snapshot of a pass that started after `after`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                document = json.loads(line)
                if not document.get("initial") and document["scannedAt"] > after:
                    return document
            if self.process.poll() is not None:
                raise AssertionError(f"watch ended with status {self.process.returncode}")
            ready, _, _ = select.select([self.process.stdout], [], [], 0.5)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    raise AssertionError(f"watch closed its output (status {self.process.wait()})")
                self.buffer += chunk
        raise AssertionError("no snapshot within the time allowed")

    def end(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        self.process.wait()


def vendors(snapshot):
    return {device["mac"]: device["vendor"] for device in snapshot["devices"] if device["mac"]}


def install(build, prefix):
    result = subprocess.run(["cmake", "--install", build, "--prefix", prefix, "--component", "tool"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert result.returncode == 0, result.stdout
    return result.stdout


def main():
    lab_guard()
    build = sys.argv[1]
    printer = os.environ["VELTRANE_LAB_PRINTER_HARDWARE"]
    work = tempfile.mkdtemp(prefix="veltrane-reinstall-")
    watch = None
    try:
        prefix = os.path.join(work, "prefix")
        install(build, prefix)
        registry = os.path.join(prefix, "lib", "veltrane", "VeltraneMACVendors.txt")
        original = open(registry, "rb").read()
        assert PRINTER_VENDOR.encode() in original
        other = original.replace(PRINTER_VENDOR.encode(), b"Brother Industries, LTX.")

        data = os.path.join(work, "data")
        os.mkdir(data)
        watch = Watch(os.path.join(prefix, "bin", "veltrane_local_devices"), data)
        first = watch.snapshot(0)
        seen = vendors(first)
        assert seen.get(printer) == PRINTER_VENDOR, seen
        print(f"watch {watch.process.pid}: {len(seen)} devices, the printer's vendor {seen[printer]!r}")

        def truncate():
            os.truncate(registry, 0)

        def rewrite():
            inode = os.stat(registry).st_ino
            with open(registry, "wb") as f:  # in place, as cp does
                f.write(other)
            assert os.stat(registry).st_ino == inode

        def reinstall():
            # Timestamps that differ from the build's make cmake copy both again.
            for path in (registry, os.path.join(prefix, "lib", "veltrane", "bin", "veltrane_local_devices")):
                os.utime(path, (946684800, 946684800))
            output = install(build, prefix)
            assert "Installing: " + registry in output, output

        for step, change in (("truncated", truncate), ("rewritten in place", rewrite),
                             ("installed again", reinstall)):
            changed = time.time()
            change()
            snapshot = watch.snapshot(changed)
            now = vendors(snapshot)
            assert watch.process.poll() is None, f"watch ended after the registry was {step}"
            assert now.get(printer) == PRINTER_VENDOR, (step, now)
            assert all(now[mac] == vendor for mac, vendor in seen.items() if mac in now), (step, now)
            assert snapshot["vendorInfo"] == first["vendorInfo"], (step, snapshot["vendorInfo"])
            print(f"registry {step}: watch {watch.process.pid} goes on, the printer's vendor {now[printer]!r}")
    finally:
        if watch:
            watch.end()
        shutil.rmtree(work, ignore_errors=True)
    print("watch survives its registry changing under it and cmake --install")


if __name__ == "__main__":
    main()
