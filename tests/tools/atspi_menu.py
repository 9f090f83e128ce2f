#!/usr/bin/python3
"""Prints, as JSON, the items of the pop-up menu an application shows, as a screen reader reads
them: a list of {"role", "name", "checked"}; with --name-output, the menu's own name (read as it opens)
goes to that file.

Usage: atspi_menu.py APP_NAME [--timeout SECONDS] [--output FILE] [--name-output FILE]
Waits until a shown menu of the application APP_NAME is on the bus; exit status 2 when none
appears in time.
"""
import argparse
import json
import sys
import time

import pyatspi


def shown_menu(app_name):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None or app.name != app_name:
            continue
        for window in app:
            if window is None:
                continue
            for child in window:
                if child is not None and child.getRole() == pyatspi.ROLE_MENU and \
                        child.getState().contains(pyatspi.STATE_SHOWING):
                    return child
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("--timeout", type=float, default=10.0)
    parser.add_argument("--output")
    parser.add_argument("--name-output")
    args = parser.parse_args()
    deadline = time.monotonic() + args.timeout
    menu = shown_menu(args.app)
    while menu is None and time.monotonic() < deadline:
        time.sleep(0.1)
        menu = shown_menu(args.app)
    if menu is None:
        print(f"no menu of {args.app!r}", file=sys.stderr)
        return 2
    items = [{"role": item.getRoleName(), "name": item.name or "",
              "checked": item.getState().contains(pyatspi.STATE_CHECKED)} for item in menu if item is not None]
    if args.name_output:
        with open(args.name_output, "w", encoding="utf-8") as f:
            f.write(menu.name or "")
    text = json.dumps(items, ensure_ascii=False) + "\n"
    if args.output:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
