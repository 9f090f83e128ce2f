#!/usr/bin/python3
"""Records, as JSON, the accessibility events that screen readers follow (the active descendant,
focus and selection changes) of one application, until a stop file appears or time runs out.

Usage: atspi_events.py APP_NAME --output FILE --ready FILE --stop FILE [--timeout SECONDS]
       [--also EVENT_TYPE]... [--live FILE]
An empty APP_NAME takes every application; --also records one more type of event. Writes the ready file once it listens; each event
is {type, app, role, name, child}.
--as-screen-reader reads the focus as a screen reader does: it also listens to the events a screen reader
reads objects at (windows, children, text and showing changes), asks the source's states as each event
comes (so that they are kept as the client library keeps them), records window:activate too, and reads
each event once the events before it are handled; a focus event then also gives `focused` (whether its
source's states say so then), `description`, `text` (a text object's whole text) and the `window` it is in
with its `window_role` and `window_description`.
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
    parser.add_argument("--as-screen-reader", action="store_true")
    args = parser.parse_args()
    seen = []
    live = open(args.live, "a", encoding="utf-8") if args.live else None
    recorded = EVENTS + args.also + (["window:activate"] if args.as_screen_reader else [])
    pending = []

    def record(event):
        source = event.source
        app = safe(lambda: source.getApplication().name)
        if args.app and app != args.app:
            return
        if event.type.startswith("object:state-changed") and not event.detail1:
            return
        child = event.any_data if event.type == "object:active-descendant-changed" else None
        entry = {"type": str(event.type), "app": app, "role": safe(lambda: source.getRoleName()),
                 "name": safe(lambda: source.name or ""),
                 "child": safe(lambda: child.name or "") if child is not None else ""}
        if args.as_screen_reader and event.type == "object:state-changed:focused":
            entry["focused"] = safe(lambda: source.getState().contains(pyatspi.STATE_FOCUSED), False)
            entry["description"] = safe(lambda: source.description or "")
            entry["text"] = safe(lambda: source.queryText().getText(0, -1))
            window = source
            while window is not None and safe(lambda: window.getRole(), None) not in (
                    pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT, pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW, None):
                window = safe(lambda: window.parent, None)
            entry["window"] = safe(lambda: window.name or "") if window is not None else ""
            entry["window_role"] = safe(lambda: window.getRoleName()) if window is not None else ""
            entry["window_description"] = safe(lambda: window.description or "") if window is not None else ""
        seen.append(entry)
        if live:
            live.write(json.dumps(seen[-1], ensure_ascii=False) + "\n")
            live.flush()

    def handle_pending():
        while pending:
            record(pending.pop(0))
        return False

    def on_event(event):
        if not args.as_screen_reader:
            record(event)
            return
        # As a screen reader: the states are asked as the event comes, the event read later.
        safe(lambda: event.source.getState())
        if event.type in recorded or any(event.type.startswith(t) for t in recorded if t.endswith(":")):
            if not pending:
                GLib.idle_add(handle_pending)
            pending.append(event)

    for e in recorded:
        pyatspi.Registry.registerEventListener(on_event, e)
    if args.as_screen_reader:
        for e in ["object:children-changed", "object:text-changed:insert", "object:state-changed:showing"]:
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
