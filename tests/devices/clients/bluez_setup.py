#!/usr/bin/python3
"""Fills python3-dbusmock's bluez5 mock (already started on the bus that
DBUS_SYSTEM_BUS_ADDRESS names) with one adapter and three devices:
a connected printer with its class, a device whose name is empty, and a bare
object with an address only.  Waits (up to 10 s) until the mock owns its name,
prints "READY" and exits."""
import sys
import time

import dbus

bus = dbus.SystemBus()
deadline = time.monotonic() + 10
while not bus.name_has_owner("org.bluez"):
    if time.monotonic() > deadline:
        sys.exit("org.bluez did not appear")
    time.sleep(0.02)

mock = dbus.Interface(bus.get_object("org.bluez", "/org/bluez"), "org.bluez.Mock")
mock.AddAdapter("hci0", "tavrel-test")
mock.AddDevice("hci0", "11:22:33:44:55:66", "Label printer")
mock.ConnectDevice("hci0", "11:22:33:44:55:66")
props = dbus.Interface(bus.get_object("org.bluez", "/org/bluez/hci0/dev_11_22_33_44_55_66"),
                       "org.freedesktop.DBus.Properties")
props.Set("org.bluez.Device1", "Class", dbus.UInt32(1664, variant_level=1))
path = mock.AddDevice("hci0", "AA:BB:CC:DD:EE:FF", "")
generic = dbus.Interface(bus.get_object("org.bluez", "/"), "org.freedesktop.DBus.Mock")
generic.AddObject("/org/bluez/hci0/dev_01_02_03_04_05_06", "org.bluez.Device1",
                  {"Address": dbus.String("01:02:03:04:05:06", variant_level=1)}, [])
print("READY", flush=True)
