#!/usr/bin/python3
# Drives the GTK widgets of a running app (PID, or 0 for whichever shows the dialog) through the accessibility bus, on X11 and on Wayland
# alike: buttons through their action, entries through their editable text (no keystrokes, which
# cannot be sent on Wayland). Used by tests/e2e/lib.mjs:
#
#   atspi.py press PID NAME                   clicks the showing button NAME
#   atspi.py dialog PID TITLE                 waits until the dialog TITLE is showing
#   atspi.py choose PID TITLE PATH            types PATH into the file dialog TITLE and accepts it
#   atspi.py cancel PID TITLE                 cancels the file dialog TITLE
#   atspi.py text PID TITLE                   prints the text of the dialog's first showing entry
#
# Each waits at most VAREK_ATSPI_TIMEOUT seconds (default 30) for what it needs, and for a dialog
# it answered to leave the screen; it exits 1 with the reason when that does not happen.
import os
import sys
import time

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402

TIMEOUT = float(os.environ.get('VAREK_ATSPI_TIMEOUT', '30'))
ACCEPT = ('Select', 'Open', 'Save', '选择', '打开', '保存')
CANCEL = ('Cancel', '取消')
# The page and long lists hold nothing a test drives here, and walking them costs a bus call each.
SKIPPED_ROLES = {Atspi.Role.DOCUMENT_WEB, Atspi.Role.EMBEDDED, Atspi.Role.TABLE,
                 Atspi.Role.TREE_TABLE, Atspi.Role.TREE}


def fail(why):
    print(why, file=sys.stderr)
    sys.exit(1)


def wait(what, probe):
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            found = probe()
        except gi.repository.GLib.Error:
            found = None  # the object went away while we looked
        if found:
            return found
        if time.monotonic() > deadline:
            fail(f'timed out waiting for {what}')
        time.sleep(0.1)


def apps(pid):
    """The applications of process `pid` on the bus (of every process for 0)."""
    desktop = Atspi.get_desktop(0)
    out = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and (pid == 0 or app.get_process_id() == pid):
            out.append(app)
    return out


def app_of(pid):
    found = apps(pid)
    return found[0] if found else None


def showing(node):
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def find(node, match, depth=0):
    if depth > 40:
        return None
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        if match(child):
            return child
        if child.get_role() in SKIPPED_ROLES:
            continue
        found = find(child, match, depth + 1)
        if found is not None:
            return found
    return None


def dialog(pid, title):
    def probe():
        for app in apps(pid):
            for i in range(app.get_child_count()):
                top = app.get_child_at_index(i)
                if top is not None and top.get_name() == title and showing(top):
                    return top
        return None
    return probe


def button(names):
    return lambda n: (n.get_role() == Atspi.Role.PUSH_BUTTON and n.get_name() in names and
                      showing(n) and n.get_state_set().contains(Atspi.StateType.SENSITIVE))


def entry(n):
    return (n.get_role() == Atspi.Role.TEXT and showing(n) and
            n.get_state_set().contains(Atspi.StateType.EDITABLE))


def click(node):
    Atspi.Action.do_action(node, 0)


def location_entry(top):
    """The entry a path can be typed in: the save dialog's name, or the folder dialog's location,
    which its header's unnamed toggle ("type a file name") shows."""
    found = find(top, entry)
    if found is None:
        toggle = find(top, lambda n: n.get_role() == Atspi.Role.TOGGLE_BUTTON and
                      n.get_name() == '' and showing(n))
        if toggle is not None:
            click(toggle)
    return wait('an entry', lambda: find(top, entry))


def gone(pid, title):
    wait(f'dialog "{title}" to close', lambda: not dialog(pid, title)())


def main(argv):
    if len(argv) < 3:
        fail(__doc__)
    command, pid = argv[0], int(argv[1])
    wait(f'process {pid} on the accessibility bus', lambda: apps(pid))
    if command == 'press':
        name = argv[2]
        click(wait(f'button "{name}"', lambda: find(app_of(pid), button((name,)))))
        return
    title = argv[2]
    top = wait(f'dialog "{title}"', dialog(pid, title))
    if command == 'dialog':
        return
    if command == 'tree':  # for a test being written: what the dialog holds
        def dump(node, depth):
            for i in range(node.get_child_count()):
                c = node.get_child_at_index(i)
                if c is None:
                    continue
                print('  ' * depth + f'{c.get_role_name()} "{c.get_name()}" showing={showing(c)}')
                dump(c, depth + 1)
        dump(top, 0)
        return
    if command == 'text':
        field = wait('an entry', lambda: find(top, entry))
        print(Atspi.Text.get_text(field, 0, -1))
        return
    if command == 'cancel':
        click(wait('the cancel button', lambda: find(top, button(CANCEL))))
        gone(pid, title)
        return
    if command == 'choose':
        path = argv[3]
        field = location_entry(top)
        Atspi.EditableText.set_text_contents(field, path)
        click(wait('the accept button', lambda: find(top, button(ACCEPT))))
        gone(pid, title)
        return
    fail(f'unknown command {command}')


if __name__ == '__main__':
    main(sys.argv[1:])
