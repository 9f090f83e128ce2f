#!/usr/bin/python3
"""Records, as JSON, the accessibility events that screen readers follow (the active descendant,
focus and selection changes) of one application, until a stop file appears or time runs out.

Usage: atspi_events.py APP_NAME --output FILE --ready FILE --stop FILE [--timeout SECONDS]
       [--also EVENT_TYPE]... [--live FILE]
An empty APP_NAME takes every application; --also records one more type of event. Writes the ready file once it listens; each event
is {type, app, role, name, child}.
"""
import argparse
import json
import os
import sys

import pyatspi
from gi.repository import GLib

EVENTS = ["object:active-descendant-changed", "object:state-changed:focused", "object:selection-changed"]


def safe(fn, fallback=""):
    try:
        return fn()
    except Exception:
        return fallback


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("--output", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--stop", required=True)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--also", action="append", default=[])
    parser.add_argument("--live", help="also appends each event to this file as it comes, a line each")
    args = parser.parse_args()
    seen = []
    live = open(args.live, "a", encoding="utf-8") if args.live else None

    def on_event(event):
        source = event.source
        app = safe(lambda: source.getApplication().name)
        if args.app and app != args.app:
            return
        if event.type.startswith("object:state-changed") and not event.detail1:
            return
        child = event.any_data if event.type == "object:active-descendant-changed" else None
        seen.append({"type": str(event.type), "app": app, "role": safe(lambda: source.getRoleName()),
                     "name": safe(lambda: source.name or ""),
                     "child": safe(lambda: child.name or "") if child is not None else ""})
        if live:
            live.write(json.dumps(seen[-1], ensure_ascii=False) + "\n")
            live.flush()

    for e in EVENTS + args.also:
        pyatspi.Registry.registerEventListener(on_event, e)

    def tick():
        if os.path.exists(args.stop):
            pyatspi.Registry.stop()
            return False
        return True

    def give_up():
        pyatspi.Registry.stop()
        return False

    def ready():
        with open(args.ready, "w") as f:
            f.write("ready\n")
        return False

    GLib.timeout_add(50, tick)
    GLib.timeout_add(int(args.timeout * 1000), give_up)
    GLib.timeout_add(200, ready)
    pyatspi.Registry.start()
    with open(args.output, "w", encoding="utf-8") as f:
        json.dump(seen, f, ensure_ascii=False, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
