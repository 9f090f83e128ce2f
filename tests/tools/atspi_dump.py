#!/usr/bin/python3
"""Prints, as JSON, what the accessibility bus shows of one application window: every list,
table or tree with the texts of its rows, its cursor row and selected rows, its height, and the names and
descriptions of its buttons, text fields and sliders (with a slider's value and value texts), the names of the buttons on the screen
(hidden ones are on the bus too, as screen readers skip them), and the texts of its shown labels and
text fields; the window's role and description, and every control (button, box, choice, field, list, slider, progress bar, page
tab) with its role, name, description and labels (a field with its placeholder), a radio button with its group's name as a screen reader finds it and what it
reads of the panels around it.

Usage: atspi_dump.py TITLE_PREFIX [--timeout SECONDS] [--output FILE]
Waits until a window whose name starts with TITLE_PREFIX is on the bus; exit status 2 when none
appears in time.
"""
import argparse
import json
import sys
import time

import pyatspi
from gi.repository import Atspi

LIST_ROLES = {
    pyatspi.ROLE_LIST: "list",
    pyatspi.ROLE_LIST_BOX: "list box",
    pyatspi.ROLE_TABLE: "table",
    pyatspi.ROLE_TREE: "tree",
    pyatspi.ROLE_TREE_TABLE: "tree table",
}
BUTTON_ROLES = {pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX,
                pyatspi.ROLE_RADIO_BUTTON}
TEXT_ROLES = {pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_PASSWORD_TEXT}
SLIDER_ROLES = {pyatspi.ROLE_SLIDER}
CONTROL_ROLES = (set(LIST_ROLES) | BUTTON_ROLES | TEXT_ROLES | SLIDER_ROLES |
                 {pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_SPIN_BUTTON, pyatspi.ROLE_PROGRESS_BAR, pyatspi.ROLE_PAGE_TAB})


def find_window(prefix):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None:
            continue
        try:
            windows = list(app)
        except Exception:
            continue
        for window in windows:
            if window is not None and (window.name or "").startswith(prefix):
                return window
    return None


def row_texts(obj):
    """One text per row: the cells of a row joined by a blank."""
    try:
        table = obj.queryTable()
    except NotImplementedError:
        table = None
    if table is not None:
        rows = []
        for r in range(table.nRows):
            cells = []
            for c in range(table.nColumns):
                cell = table.getAccessibleAt(r, c)
                if cell is not None and cell.name:
                    cells.append(cell.name)
            rows.append(" ".join(cells))
        return rows
    return [child.name for child in obj if child is not None]


def cursor_and_selection(obj):
    """The row whose cell has the focused state (-1: none) and the selected rows."""
    try:
        table = obj.queryTable()
    except NotImplementedError:
        return -1, []
    cursor = -1
    for r in range(table.nRows):
        cell = table.getAccessibleAt(r, 0)
        if cell is not None and cell.getState().contains(pyatspi.STATE_FOCUSED):
            cursor = r
            break
    return cursor, sorted(table.getSelectedRows())


def height(obj):
    """The height of the object on the screen, in pixels (-1: unknown)."""
    try:
        return obj.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).height
    except Exception:
        return -1


def describe(obj):
    try:
        focused = obj.getState().contains(pyatspi.STATE_FOCUSED)
    except Exception:
        focused = False
    return {"name": obj.name or "", "description": obj.description or "", "focused": focused}


def slider_value(obj):
    """The value, its text (the Value interface's, and the "valuetext" attribute Orca reads)."""
    out = {"value": None, "value_text": "", "valuetext": ""}
    try:
        value = obj.queryValue()
        out["value"] = value.currentValue
        out["value_text"] = Atspi.Value.get_text(obj) or ""
    except Exception:
        pass
    try:
        attributes = dict(a.split(":", 1) for a in obj.getAttributes())
        out["valuetext"] = attributes.get("valuetext", "")
    except Exception:
        pass
    return out


def showing(obj):
    try:
        return obj.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def text_of(obj):
    try:
        text = obj.queryText()
        return text.getText(0, text.characterCount)
    except Exception:
        return ""


def labelled_by(obj):
    """The names of the objects that label `obj`."""
    try:
        relations = obj.getRelationSet()
    except Exception:
        return []
    names = []
    for relation in relations:
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            for i in range(relation.getNTargets()):
                target = relation.getTarget(i)
                if target is not None and target.name:
                    names.append(target.name)
    return names


def radio_group(obj):
    """The group name read with a radio button: its labels, else the nearest named panel around it."""
    names = labelled_by(obj)
    if names:
        return " ".join(names)
    parent = obj.parent
    while parent is not None and parent.getRole() not in (pyatspi.ROLE_FRAME, pyatspi.ROLE_DIALOG):
        if parent.getRole() in (pyatspi.ROLE_PANEL, pyatspi.ROLE_FILLER):
            name = " ".join(labelled_by(parent) + ([parent.name] if parent.name else []))
            if name:
                return name
        parent = parent.parent
    return ""


def panels_around(obj):
    """What a screen reader reads of each named panel around `obj` as the focus comes into it, the
    nearest first: its labels, then its name."""
    names = []
    parent = obj.parent
    while parent is not None and parent.getRole() not in (pyatspi.ROLE_FRAME, pyatspi.ROLE_DIALOG):
        if parent.getRole() in (pyatspi.ROLE_PANEL, pyatspi.ROLE_FILLER):
            name = " ".join(labelled_by(parent) + ([parent.name] if parent.name else []))
            if name:
                names.append(name)
        parent = parent.parent
    return names


def placeholder(obj):
    """The placeholder text a screen reader reads in an empty field."""
    try:
        attributes = dict(a.split(":", 1) for a in obj.getAttributes())
    except Exception:
        return ""
    return attributes.get("placeholder-text", "") or attributes.get("placeholder", "")


def control(obj, role):
    entry = describe(obj)
    entry["role"] = obj.getRoleName()
    entry["showing"] = showing(obj)
    entry["labelled_by"] = labelled_by(obj)
    if role in TEXT_ROLES:
        entry["placeholder"] = placeholder(obj)
    if role == pyatspi.ROLE_RADIO_BUTTON:
        entry["group"] = radio_group(obj)
        entry["panels"] = panels_around(obj)
        try:
            entry["checked"] = obj.getState().contains(pyatspi.STATE_CHECKED)
        except Exception:
            entry["checked"] = False
    return entry


def walk(obj, out, depth=0):
    if obj is None or depth > 64:
        return
    role = obj.getRole()
    if role in CONTROL_ROLES:
        out["controls"].append(control(obj, role))
    if role in LIST_ROLES:
        entry = describe(obj)
        entry["role"] = LIST_ROLES[role]
        entry["rows"] = row_texts(obj)
        entry["cursor"], entry["selected"] = cursor_and_selection(obj)
        entry["height"] = height(obj)
        out["lists"].append(entry)
        return
    if role in BUTTON_ROLES:
        out["buttons"].append(describe(obj))
        if showing(obj):
            out["shown_buttons"].append(obj.name or "")
    elif role in TEXT_ROLES:
        out["text_fields"].append(describe(obj))
        if showing(obj):
            out["field_texts"].append(text_of(obj))
    elif role == pyatspi.ROLE_LABEL:
        if showing(obj):
            out["labels"].append(obj.name or "")
    elif role in SLIDER_ROLES:
        out["sliders"].append(dict(describe(obj), **slider_value(obj)))
    for child in obj:
        walk(child, out, depth + 1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("prefix")
    parser.add_argument("--timeout", type=float, default=10.0)
    parser.add_argument("--output", help="write the JSON here instead of to standard output")
    args = parser.parse_args()

    deadline = time.monotonic() + args.timeout
    window = find_window(args.prefix)
    while window is None and time.monotonic() < deadline:
        time.sleep(0.1)
        window = find_window(args.prefix)
    if window is None:
        print(f"no window named {args.prefix!r}...", file=sys.stderr)
        return 2
    out = {"window": window.name, "role": window.getRoleName(), "description": window.description or "", "controls": [], "lists": [], "buttons": [], "shown_buttons": [], "text_fields": [], "sliders": [],
           "labels": [], "field_texts": []}
    walk(window, out)
    text = json.dumps(out, ensure_ascii=False, indent=1) + "\n"
    if args.output:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
