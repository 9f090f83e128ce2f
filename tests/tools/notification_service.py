#!/usr/bin/python3
"""A desktop notification service (org.freedesktop.Notifications) for tests, on the session bus
named by DBUS_SESSION_BUS_ADDRESS. Usage: notification_service.py LOG READY CAPS

CAPS is a comma-separated capability list (may be empty). Each Notify call is appended to LOG
as one JSON line; READY is written once the name is owned. Tests drive the user's side through
the org.lumorel.TestControl interface on the same object: Activate(u id) emits ActionInvoked
with "default", Reply(u id, s text) emits NotificationReplied."""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
CONTROL = "org.lumorel.TestControl"


def plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (list, dbus.Array)):
        return [plain(v) for v in value]
    if isinstance(value, (dict, dbus.Dictionary)):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)


class Service(dbus.service.Object):
    def __init__(self, bus, log, caps):
        super().__init__(bus, PATH)
        self.log = log
        self.caps = caps
        self.last_id = 0

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return self.caps

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("lumorel-test-notifications", "lumorel", "1.0", "1.2")

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        if replaces_id:
            nid = int(replaces_id)
        else:
            self.last_id += 1
            nid = self.last_id
        record = {"id": nid, "app_name": str(app_name), "replaces_id": int(replaces_id), "app_icon": str(app_icon),
                  "summary": str(summary), "body": str(body), "actions": plain(actions), "hints": plain(hints),
                  "expire_timeout": int(expire_timeout)}
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")
        return dbus.UInt32(nid)

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.NotificationClosed(nid, 3)

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, nid, action_key):
        pass

    @dbus.service.signal(NAME, signature="us")
    def NotificationReplied(self, nid, text):
        pass

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.method(CONTROL, in_signature="u", out_signature="")
    def Activate(self, nid):
        self.ActionInvoked(dbus.UInt32(nid), "default")

    @dbus.service.method(CONTROL, in_signature="us", out_signature="")
    def Reply(self, nid, text):
        self.NotificationReplied(dbus.UInt32(nid), text)


def main():
    log, ready, caps = sys.argv[1], sys.argv[2], sys.argv[3]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    Service(bus, log, [c for c in caps.split(",") if c])
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    with open(ready, "w", encoding="utf-8") as f:
        f.write("ready\n")
    loop = GLib.MainLoop()
    loop.run()
    del name


if __name__ == "__main__":
    main()
