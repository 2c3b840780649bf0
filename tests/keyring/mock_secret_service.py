#!/usr/bin/python3
"""A small Secret Service (org.freedesktop.secrets) for the paths gnome-keyring cannot take
without a person: prompts that are accepted or dismissed, locked collections, no default
collection, a service that does not answer. Runs on the session bus it is started on, prints
READY once it owns the name, and quits after MOCK_LIFETIME seconds.

Environment:
  MOCK_COLLECTION  none | unlocked | locked   (the "login" collection behind alias "default")
  MOCK_ITEMS       JSON list of {"attrs": {...}, "secret_hex": "..."} placed in that collection
  MOCK_PROMPT      accept | dismiss | never   (never: only the client's Dismiss ends the prompt)
  MOCK_PROMPT_MS   delay before Completed; 0 sends it before the Prompt call's own reply
  MOCK_HANG        a method name whose calls get their reply only after 3 s
  MOCK_FAIL        a method name whose calls fail at once with org.freedesktop.DBus.Error.Failed
  MOCK_UNLOCK      prompt | noresult | claim   (noresult: Unlock of a locked object answers no
                   prompt and an empty list, as a service does that refuses to unlock; claim: it
                   answers the objects as unlocked and leaves them locked, so that the reads and
                   writes after it fail with IsLocked)
  MOCK_STATE       a file that receives the collections and items as JSON after every change
  MOCK_LIFETIME    seconds until the service quits (default 30)
"""
import json
import os
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

ROOT = "/org/freedesktop/secrets"
S_IFACE = "org.freedesktop.Secret.Service"
C_IFACE = "org.freedesktop.Secret.Collection"
I_IFACE = "org.freedesktop.Secret.Item"
P_IFACE = "org.freedesktop.Secret.Prompt"
PROPS = "org.freedesktop.DBus.Properties"

PROMPT = os.environ.get("MOCK_PROMPT", "accept")
PROMPT_MS = int(os.environ.get("MOCK_PROMPT_MS", "20"))
HANG = os.environ.get("MOCK_HANG", "")
FAIL = os.environ.get("MOCK_FAIL", "")
UNLOCK = os.environ.get("MOCK_UNLOCK", "prompt")
STATE = os.environ.get("MOCK_STATE", "")


class SecretError(dbus.DBusException):
    def __init__(self, name, text):
        super().__init__(text)
        self._dbus_error_name = name


def maybe_hang(method):
    if method == HANG:
        time.sleep(3)
    if method == FAIL:
        raise SecretError("org.freedesktop.DBus.Error.Failed", "refused by the test service")


counter = [0]


def next_id():
    counter[0] += 1
    return counter[0]


class Item(dbus.service.Object):
    def __init__(self, bus, collection, attrs, label, secret):
        self.path = "%s/%d" % (collection.path, next_id())
        super().__init__(bus, self.path)
        self.collection, self.attrs, self.label, self.secret = collection, dict(attrs), label, secret

    @dbus.service.method(I_IFACE, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        maybe_hang("GetSecret")
        if self.collection.locked:
            raise SecretError("org.freedesktop.Secret.Error.IsLocked", "Cannot get secret of a locked object")
        return (session, dbus.ByteArray(b""), dbus.ByteArray(self.secret), "text/plain")

    @dbus.service.method(I_IFACE, in_signature="(oayays)", out_signature="")
    def SetSecret(self, secret):
        maybe_hang("SetSecret")
        if self.collection.locked:
            raise SecretError("org.freedesktop.Secret.Error.IsLocked", "Cannot set secret of a locked object")
        self.secret = bytes(secret[2])
        dump()

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        maybe_hang("Get")
        if name == "Locked":
            return dbus.Boolean(self.collection.locked)
        if name == "Label":
            return dbus.String(self.label)
        raise SecretError("org.freedesktop.DBus.Error.InvalidArgs", "no such property")


class Collection(dbus.service.Object):
    def __init__(self, bus, name, label, locked):
        self.path = ROOT + "/collection/" + name
        super().__init__(bus, self.path)
        self.bus, self.label, self.locked, self.items = bus, label, locked, []

    def matching(self, attrs):
        return [i for i in self.items if all(i.attrs.get(k) == v for k, v in attrs.items())]

    @dbus.service.method(C_IFACE, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attrs):
        maybe_hang("Collection.SearchItems")
        return dbus.Array([i.path for i in self.matching(attrs)], signature="o")

    @dbus.service.method(C_IFACE, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, props, secret, replace):
        maybe_hang("CreateItem")
        if self.locked:
            raise SecretError("org.freedesktop.Secret.Error.IsLocked", "Cannot create an item in a locked collection")
        attrs = dict(props.get("org.freedesktop.Secret.Item.Attributes", {}))
        label = str(props.get("org.freedesktop.Secret.Item.Label", ""))
        same = [i for i in self.items if i.attrs == attrs] if replace else []
        if same:
            same[0].secret, same[0].label = bytes(secret[2]), label
            item = same[0]
        else:
            item = Item(self.bus, self, attrs, label, bytes(secret[2]))
            self.items.append(item)
        dump()
        return (dbus.ObjectPath(item.path), dbus.ObjectPath("/"))

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        maybe_hang("Get")
        if name == "Locked":
            return dbus.Boolean(self.locked)
        if name == "Label":
            return dbus.String(self.label)
        raise SecretError("org.freedesktop.DBus.Error.InvalidArgs", "no such property")


class Prompt(dbus.service.Object):
    def __init__(self, bus, on_accept):
        super().__init__(bus, "%s/prompt/p%d" % (ROOT, next_id()))
        self.on_accept = on_accept

    @dbus.service.method(P_IFACE, in_signature="s", out_signature="")
    def Prompt(self, window_id):
        service.prompts_shown += 1
        dump()
        if PROMPT == "never":
            return
        if PROMPT_MS == 0:
            self.finish()
        else:
            GLib.timeout_add(PROMPT_MS, self.finish)

    def finish(self):
        if PROMPT == "accept":
            self.Completed(False, self.on_accept())
        else:
            self.Completed(True, dbus.String("", variant_level=1))
        return False

    @dbus.service.method(P_IFACE, in_signature="", out_signature="")
    def Dismiss(self):
        # As gnome-keyring does: the prompt goes away and completes as dismissed.
        service.prompts_dismissed += 1
        dump()
        self.Completed(True, dbus.String("", variant_level=1))

    @dbus.service.signal(P_IFACE, signature="bv")
    def Completed(self, dismissed, result):
        pass


class Service(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, ROOT)
        self.bus = bus
        self.collections = []
        self.aliases = {}
        self.prompts_shown = 0
        self.prompts_dismissed = 0

    def all_items(self):
        return [i for c in self.collections for i in c.items]

    @dbus.service.method(S_IFACE, in_signature="sv", out_signature="vo")
    def OpenSession(self, alg, inp):
        maybe_hang("OpenSession")
        if alg != "plain":
            raise SecretError("org.freedesktop.DBus.Error.NotSupported", "algorithm not supported")
        return (dbus.String("", variant_level=1), dbus.ObjectPath(ROOT + "/session/s1"))

    @dbus.service.method(S_IFACE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attrs):
        maybe_hang("SearchItems")
        found = [i for c in self.collections for i in c.matching(attrs)]
        return (dbus.Array([i.path for i in found if not i.collection.locked], signature="o"),
                dbus.Array([i.path for i in found if i.collection.locked], signature="o"))

    @dbus.service.method(S_IFACE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        maybe_hang("ReadAlias")
        c = self.aliases.get(name)
        return dbus.ObjectPath(c.path if c else "/")

    @dbus.service.method(S_IFACE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        maybe_hang("Unlock")
        cols = set()
        for o in objects:
            for c in self.collections:
                if o == c.path or any(i.path == o for i in c.items):
                    cols.add(c)
        if not any(c.locked for c in cols):
            return (dbus.Array(objects, signature="o"), dbus.ObjectPath("/"))
        if UNLOCK == "noresult":
            return (dbus.Array([], signature="o"), dbus.ObjectPath("/"))
        if UNLOCK == "claim":
            return (dbus.Array(objects, signature="o"), dbus.ObjectPath("/"))

        def accept():
            for c in cols:
                c.locked = False
            dump()
            return dbus.Array(objects, signature="o", variant_level=1)

        return (dbus.Array([], signature="o"), dbus.ObjectPath(Prompt(self.bus, accept)._object_path))

    @dbus.service.method(S_IFACE, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, props, alias):
        maybe_hang("CreateCollection")
        label = str(props.get("org.freedesktop.Secret.Collection.Label", ""))

        def accept():
            c = Collection(self.bus, "c%d" % next_id(), label, False)
            self.collections.append(c)
            if alias:
                self.aliases[alias] = c
            dump()
            return dbus.ObjectPath(c.path, variant_level=1)

        # gnome-keyring asks for the new collection's password, so creation always prompts.
        return (dbus.ObjectPath("/"), dbus.ObjectPath(Prompt(self.bus, accept)._object_path))


service = None


def dump():
    if not STATE:
        return
    out = {"aliases": {k: v.path for k, v in service.aliases.items()}, "collections": [],
           "prompts_shown": service.prompts_shown, "prompts_dismissed": service.prompts_dismissed}
    for c in service.collections:
        out["collections"].append({
            "path": c.path, "label": c.label, "locked": c.locked,
            "items": [{"path": i.path, "label": i.label, "attrs": i.attrs, "secret_hex": i.secret.hex()}
                      for i in c.items]})
    tmp = STATE + ".tmp"
    with open(tmp, "w") as f:
        json.dump(out, f)
    os.replace(tmp, STATE)


def main():
    global service
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = Service(bus)
    mode = os.environ.get("MOCK_COLLECTION", "unlocked")
    if mode != "none":
        login = Collection(bus, "login", "Login", mode == "locked")
        service.collections.append(login)
        service.aliases["default"] = login
        for preset in json.loads(os.environ.get("MOCK_ITEMS", "[]")):
            login.items.append(Item(bus, login, preset["attrs"], preset.get("label", "preset"),
                                    bytes.fromhex(preset.get("secret_hex", ""))))
    dump()
    name = dbus.service.BusName("org.freedesktop.secrets", bus, do_not_queue=True)  # released when collected
    loop = GLib.MainLoop()
    GLib.timeout_add_seconds(int(os.environ.get("MOCK_LIFETIME", "30")), loop.quit)
    print("READY", flush=True)
    loop.run()
    del name


if __name__ == "__main__":
    sys.exit(main())
