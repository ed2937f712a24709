#!/usr/bin/python3
"""The tool's scan in the flood lab (tests/lab, lab.py up --flood), and the same
through veltrane_devices: while the hostile host floods the probing round, and
forges multicast DNS and SSDP senders that no host of the lab has, the scan
still prints its final snapshot, every real device of the lab is in it with
what it announces, and no device sits at a forged address.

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
MODELS = {"printer": {"LP-2000 Series"}, "tv": {"AppleTV6,2"}, "mac": {"MacBookPro18,3"},
          "nas": {"Xserve"}, "camera": {"IPC-123"}}
SOURCES = {"router": {"SSDP", "Default route"}, "printer": {"Bonjour"}, "tv": {"Bonjour"},
           "mac": {"Bonjour"}, "smarthome": {"Bonjour"}, "nas": {"Bonjour"},
           "windows": {"WS-Discovery"}, "mediaserver": {"SSDP"}, "camera": {"WS-Discovery"}}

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
    if host["name"] in MODELS:
        check(MODELS[host["name"]] <= set(device.get("models", [])),
              f"{host['name']} models {device.get('models')}")
    if host["name"] in SOURCES:
        check(SOURCES[host["name"]] <= set(device.get("sources", [])),
              f"{host['name']} sources {device.get('sources')}")
nas = [d for d in final["devices"] if d["name"] == "Family NAS"]
check(len(nas) == 1, f"the NAS, announcing over IPv6 only, found {len(nas)} times")
forged = set(lab["forged"])
check(len(forged) == 10 + 7 + 12, f"the lab names {len(forged)} forged addresses")
for d in final["devices"]:
    check(not forged & set(d["addresses"]), f"a device at a forged address: {d['id']} {d['addresses']}")

# The view shows the same devices; its table has a row per device.
view = subprocess.run([VIEW, "scan"], capture_output=True, text=True, timeout=60,
                      env=dict(os.environ, VELTRANE_LOCAL_DEVICES=TOOL))
check(view.returncode == 0, f"the view ended with {view.returncode}: {view.stderr}")
for name in NAMES.values():
    check(name in view.stdout, f"{name} not in the view's table")

sys.exit(1 if failures else 0)
