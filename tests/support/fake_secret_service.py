#!/usr/bin/python3
"""Stand-in for the desktop's Secret Service (org.freedesktop.secrets).

Implements the part of the freedesktop Secret Service D-Bus API that libsecret's
password calls use, on the session bus given by DBUS_SESSION_BUS_ADDRESS:
  org.freedesktop.Secret.Service  OpenSession ("plain" only; other algorithms
      answer NotSupported, as the real services do, so libsecret falls back),
      SearchItems, GetSecrets, ReadAlias, CreateCollection, Unlock, Lock
  org.freedesktop.Secret.Collection  CreateItem (with replace), SearchItems
  org.freedesktop.Secret.Item  GetSecret, Delete
  org.freedesktop.DBus.Properties  Get/GetAll of the members above
One collection, "login", unlocked, also reachable as the "default" alias. With --store FILE the
items are kept in that JSON file, so a restarted service still has them (a test
stops the service to stand for a session without a keyring).

Prints "READY" on stdout once it owns the bus name; ends on SIGTERM or when
stdin closes.
"""

import argparse
import json
import os
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.secrets"
SERVICE_PATH = "/org/freedesktop/secrets"
COLLECTION_PATH = "/org/freedesktop/secrets/collection/login"
# libsecret addresses the default collection through its alias path.
DEFAULT_ALIAS_PATH = "/org/freedesktop/secrets/aliases/default"
SERVICE_IFACE = "org.freedesktop.Secret.Service"
COLLECTION_IFACE = "org.freedesktop.Secret.Collection"
ITEM_IFACE = "org.freedesktop.Secret.Item"
PROPS_IFACE = "org.freedesktop.DBus.Properties"


class NotSupported(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.NotSupported"


class NoSuchObject(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.NoSuchObject"


class NoSession(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.NoSession"


class Store:
    """Items by number: {"label", "attributes", "secret" (bytes), "content_type"}."""

    def __init__(self, path):
        self.path = path
        self.items = {}
        self.next_id = 1
        if path and os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
            for key, item in data["items"].items():
                item["secret"] = bytes.fromhex(item["secret"])
                self.items[int(key)] = item
            self.next_id = data["next_id"]

    def save(self):
        if not self.path:
            return
        data = {"next_id": self.next_id,
                "items": {str(k): dict(v, secret=v["secret"].hex()) for k, v in self.items.items()}}
        tmp = self.path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(data, f)
        os.replace(tmp, self.path)


def item_path(number):
    return "%s/%d" % (COLLECTION_PATH, number)


def matches(item, attributes):
    return all(item["attributes"].get(k) == v for k, v in attributes.items())


class Service(dbus.service.Object):
    def __init__(self, bus_name, store):
        super().__init__(bus_name, SERVICE_PATH)
        self.bus_name = bus_name
        self.store = store
        self.sessions = set()
        self.session_count = 0
        self.collections = [Collection(bus_name, self, COLLECTION_PATH), Collection(bus_name, self, DEFAULT_ALIAS_PATH)]
        self.item_objects = {}
        for number in store.items:
            self.export_item(number)

    def export_item(self, number):
        if number not in self.item_objects:
            self.item_objects[number] = Item(self.bus_name, self, number)

    def secret_struct(self, number, session):
        item = self.store.items[number]
        return dbus.Struct((dbus.ObjectPath(session), dbus.ByteArray(b""), dbus.ByteArray(item["secret"]),
                            item["content_type"]), signature="oayays")

    def check_session(self, session):
        if str(session) not in self.sessions:
            raise NoSession("sessão desconhecida")

    @dbus.service.method(SERVICE_IFACE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, _input):
        if algorithm != "plain":
            raise NotSupported("only the plain algorithm is offered")
        self.session_count += 1
        path = "%s/session/%d" % (SERVICE_PATH, self.session_count)
        self.sessions.add(path)
        return dbus.String("", variant_level=1), dbus.ObjectPath(path)

    @dbus.service.method(SERVICE_IFACE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        found = [dbus.ObjectPath(item_path(n)) for n, it in sorted(self.store.items.items()) if matches(it, attributes)]
        return dbus.Array(found, signature="o"), dbus.Array([], signature="o")

    @dbus.service.method(SERVICE_IFACE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        self.check_session(session)
        out = dbus.Dictionary({}, signature="o(oayays)")
        for path in items:
            number = int(str(path).rsplit("/", 1)[1])
            if number in self.store.items:
                out[path] = self.secret_struct(number, session)
        return out

    @dbus.service.method(SERVICE_IFACE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        return dbus.ObjectPath(COLLECTION_PATH if name == "default" else "/")

    @dbus.service.method(SERVICE_IFACE, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, _properties, _alias):
        # libsecret asks for the default collection this way before it stores;
        # there is one collection, and it already exists.
        return dbus.ObjectPath(COLLECTION_PATH), dbus.ObjectPath("/")

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        return dbus.Array(objects, signature="o"), dbus.ObjectPath("/")

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo")
    def Lock(self, _objects):
        return dbus.Array([], signature="o"), dbus.ObjectPath("/")

    def properties(self):
        return {"Collections": dbus.Array([dbus.ObjectPath(COLLECTION_PATH)], signature="o")}

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, _iface, name):
        return self.properties()[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, _iface):
        return dbus.Dictionary(self.properties(), signature="sv")


class Collection(dbus.service.Object):
    def __init__(self, bus_name, service, path):
        super().__init__(bus_name, path)
        self.service = service

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        store = self.service.store
        self.service.check_session(secret[0])
        label = str(properties.get(ITEM_IFACE + ".Label", ""))
        attributes = {str(k): str(v) for k, v in properties.get(ITEM_IFACE + ".Attributes", {}).items()}
        number = None
        if replace:
            for n, item in store.items.items():
                if item["attributes"] == attributes:
                    number = n
        if number is None:
            number = store.next_id
            store.next_id += 1
        store.items[number] = {"label": label, "attributes": attributes, "secret": bytes(secret[2]),
                               "content_type": str(secret[3])}
        store.save()
        self.service.export_item(number)
        return dbus.ObjectPath(item_path(number)), dbus.ObjectPath("/")

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        return self.service.SearchItems(attributes)[0]

    def properties(self):
        return {
            "Items": dbus.Array([dbus.ObjectPath(item_path(n)) for n in sorted(self.service.store.items)],
                                signature="o"),
            "Label": "login", "Locked": False, "Created": dbus.UInt64(0), "Modified": dbus.UInt64(0),
        }

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, _iface, name):
        return self.properties()[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, _iface):
        return dbus.Dictionary(self.properties(), signature="sv")


class Item(dbus.service.Object):
    def __init__(self, bus_name, service, number):
        super().__init__(bus_name, item_path(number))
        self.service = service
        self.number = number

    def item(self):
        item = self.service.store.items.get(self.number)
        if item is None:
            raise NoSuchObject("o item foi apagado")
        return item

    @dbus.service.method(ITEM_IFACE, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        self.service.check_session(session)
        self.item()
        return self.service.secret_struct(self.number, session)

    @dbus.service.method(ITEM_IFACE, in_signature="", out_signature="o")
    def Delete(self):
        self.item()
        del self.service.store.items[self.number]
        self.service.store.save()
        return dbus.ObjectPath("/")

    def properties(self):
        item = self.item()
        return {"Label": item["label"], "Attributes": dbus.Dictionary(item["attributes"], signature="ss"),
                "Locked": False, "Created": dbus.UInt64(0), "Modified": dbus.UInt64(0)}

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, _iface, name):
        return self.properties()[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, _iface):
        return dbus.Dictionary(self.properties(), signature="sv")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--store", help="JSON file that keeps the items between runs")
    args = parser.parse_args()

    DBusGMainLoop(set_as_default=True)
    loop = GLib.MainLoop()
    bus = dbus.SessionBus()
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    Service(name, Store(args.store))

    signal.signal(signal.SIGTERM, lambda *_: loop.quit())
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP,
                      lambda fd, cond: (os.read(fd, 4096) != b"" and not cond & GLib.IO_HUP) or loop.quit())
    print("READY", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
