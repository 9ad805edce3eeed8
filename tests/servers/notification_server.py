#!/usr/bin/python3
"""A desktop notification server (org.freedesktop.Notifications) for the tests, on the
session bus it is started in (a private one, from dbus-run-session). It answers as a
notification daemon does and records each notification it is sent.

  --record FILE   append each notification as one JSON line: app_name, replaces_id,
                  app_icon, summary, body, actions, hints, expire_timeout
  --silent        own the name but never answer Notify (a daemon that hangs)

Prints "READY" on standard output once it owns the name, and ends by itself after
--lifetime seconds.
"""
import argparse
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


def plain(value):
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Byte, dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, dbus.String):
        return str(value)
    return value


class Server(dbus.service.Object):
    def __init__(self, bus, record, silent):
        super().__init__(bus, PATH)
        self.record = record
        self.silent = silent
        self.next_id = 1

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("tolvane-test", "tolvane", "1.0", "1.2")

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints,
               expire_timeout, reply, error):
        with open(self.record, "a") as f:
            f.write(json.dumps({
                "app_name": str(app_name), "replaces_id": int(replaces_id),
                "app_icon": str(app_icon), "summary": str(summary), "body": str(body),
                "actions": plain(actions), "hints": plain(hints),
                "expire_timeout": int(expire_timeout)}) + "\n")
        if self.silent:
            return  # never answered
        nid = int(replaces_id) or self.next_id
        self.next_id += 1
        reply(dbus.UInt32(nid))

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--lifetime", type=float, default=300)
    args = parser.parse_args()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    server = Server(bus, args.record, args.silent)
    loop = GLib.MainLoop()
    GLib.timeout_add(int(args.lifetime * 1000), loop.quit)
    print("READY", flush=True)
    try:
        loop.run()
    except KeyboardInterrupt:
        pass
    del server, name


if __name__ == "__main__":
    sys.exit(main())
