#!/usr/bin/python3
"""What a screen reader sees: the AT-SPI registry of the session bus given by
DBUS_SESSION_BUS_ADDRESS, where at-spi-bus-launcher runs.

  a11y_registry.py enable   waits for the launcher (org.a11y.Bus) and turns
                            accessibility on (its IsEnabled property), as a
                            desktop does when a screen reader starts
  a11y_registry.py apps     prints each application registered on the
                            accessibility bus: its name, a tab, and the names
                            of its top-level windows, separated by " | "

Exits 1 with a message on stderr when the bus or the registry never answers.
"""

import sys
import time

import dbus

A11Y_BUS = "org.a11y.Bus"
A11Y_PATH = "/org/a11y/bus"
ACCESSIBLE = "org.a11y.atspi.Accessible"
PROPERTIES = "org.freedesktop.DBus.Properties"


def wait_for(what, attempt, seconds=10):
    deadline = time.monotonic() + seconds
    while True:
        try:
            return attempt()
        except dbus.DBusException as e:
            if time.monotonic() > deadline:
                sys.stderr.write(f"{what}: {e}\n")
                sys.exit(1)
            time.sleep(0.1)


def enable(session):
    launcher = wait_for(A11Y_BUS, lambda: session.get_object(A11Y_BUS, A11Y_PATH))
    launcher.Set("org.a11y.Status", "IsEnabled", dbus.Boolean(True), dbus_interface=PROPERTIES)


def name_of(connection, bus_name, path):
    obj = connection.get_object(bus_name, path)
    return str(obj.Get(ACCESSIBLE, "Name", dbus_interface=PROPERTIES))


def apps(session):
    address = wait_for(A11Y_BUS, lambda: session.get_object(A11Y_BUS, A11Y_PATH).GetAddress(dbus_interface=A11Y_BUS))
    a11y = dbus.bus.BusConnection(str(address))
    root = wait_for("registry", lambda: a11y.get_object("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"))
    children = wait_for("registry", lambda: root.GetChildren(dbus_interface=ACCESSIBLE))
    for bus_name, path in children:
        app = a11y.get_object(bus_name, path)
        windows = [name_of(a11y, w_bus, w_path) for w_bus, w_path in app.GetChildren(dbus_interface=ACCESSIBLE)]
        print(name_of(a11y, bus_name, path) + "\t" + " | ".join(windows))


def main():
    session = dbus.SessionBus()
    if sys.argv[1:] == ["enable"]:
        enable(session)
    elif sys.argv[1:] == ["apps"]:
        apps(session)
    else:
        sys.stderr.write("uso: a11y_registry.py enable|apps\n")
        sys.exit(2)


if __name__ == "__main__":
    main()
