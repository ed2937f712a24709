#!/usr/bin/python3
"""The tool's scan in the flood lab (tests/lab, lab.py up --flood), and the same
through veltrane_devices: while the hostile host floods the probing round, the
scan still prints its final snapshot, and every real device of the lab is in
it with what it announces.

  scan_flood_lab_test.py TOOL VIEW
"""

import json
import os
import subprocess
import sys

TOOL, VIEW = sys.argv[1], sys.argv[2]
if subprocess.run([os.environ.get("VELTRANE_LAB_GUARD", "/bin/false")]).returncode != 0:
    sys.exit(77)
lab = json.load(open(os.environ["VELTRANE_LAB_FILE"]))
if not any(h["name"] == "hostile" for h in lab["hosts"]):
    print("not a lab with the hostile host (lab.py up --flood); skipped")
    sys.exit(77)

failures = 0


def check(ok, what):
    global failures
    if not ok:
        failures += 1
        print(f"FAIL {what}")


# What a scan of the quiet lab shows for the hosts that announce themselves.
NAMES = {"router": "Router", "printer": "Office Printer", "tv": "Living Room",
         "mac": "Office\u2019s MacBook Pro", "smarthome": "Hallway Thermostat", "camera": "Front Door"}
IDENTITIES = {"router": "Router", "printer": "Printer", "windows": "Windows PC",
              "mediaserver": "Media device", "camera": "Network camera"}

run = subprocess.run([TOOL, "scan"], capture_output=True, text=True, timeout=60)
check(run.returncode == 0, f"scan ended with {run.returncode}: {run.stdout[-300:]}")
final = json.loads(run.stdout.splitlines()[-1])
check(final.get("initial") is False, "the last line is not the final snapshot")
devices = {d["mac"]: d for d in final.get("devices", []) if d["mac"]}
for host in lab["hosts"]:
    if not host["onSubnet"]:
        continue
    device = devices.get(host["hardware"])
    check(device is not None, f"{host['name']} ({host['hardware']}) missing")
    if device is None:
        continue
    if host["name"] in NAMES:
        check(device["name"] == NAMES[host["name"]], f"{host['name']} named {device['name']!r}")
    if host["name"] in IDENTITIES:
        check(device["identity"]["label"] == IDENTITIES[host["name"]],
              f"{host['name']} identified as {device['identity']['label']!r}")
nas = [d for d in final["devices"] if d["name"] == "Family NAS"]
check(len(nas) == 1, f"the NAS, announcing over IPv6 only, found {len(nas)} times")
phantoms = {f"{lab['subnet'].rsplit('.', 1)[0]}.{o}" for o in range(200, 210)}
check(not any(a in phantoms for d in final["devices"] for a in d["addresses"]),
      "a device at an address the hostile host forged echo replies from")

# The view shows the same devices; its table has a row per device.
view = subprocess.run([VIEW, "scan"], capture_output=True, text=True, timeout=60,
                      env=dict(os.environ, VELTRANE_LOCAL_DEVICES=TOOL))
check(view.returncode == 0, f"the view ended with {view.returncode}: {view.stderr}")
for name in NAMES.values():
    check(name in view.stdout, f"{name} not in the view's table")

sys.exit(1 if failures else 0)
