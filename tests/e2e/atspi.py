#!/usr/bin/python3
"""Drives the GTK widgets of a running app through the accessibility bus, on X11 and on Wayland
alike: buttons through their action, entries through their editable text (no keystrokes, which
cannot be sent on Wayland). PID is the app's process, or 0 for whichever shows the dialog. Used by
tests/e2e/lib.mjs:

  atspi.py press PID NAME          clicks the showing button NAME of the app's windows
  atspi.py choose PID TITLE PATH   chooses PATH in the file dialog TITLE and accepts it
  atspi.py accept PID TITLE        accepts the file dialog TITLE as it stands
  atspi.py cancel PID TITLE        cancels the file dialog TITLE
  atspi.py tree PID TITLE          prints what the dialog holds (for writing a test)

Each waits at most VAREK_ATSPI_TIMEOUT seconds (default 30) for what it needs, and for a dialog
it answered to leave the screen; it exits 1 with the reason when that does not happen.
"""
import os
import sys
import time
import warnings

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402

# Action names are read through the call that this libatspi marks as deprecated.
warnings.filterwarnings('ignore', category=DeprecationWarning)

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


def path_bar(top):
    """The path bar's folder buttons, outermost first, with the folder each one opens."""
    bar = wait('the path bar', lambda: find(top, lambda n: n.get_role() == Atspi.Role.PUSH_BUTTON and
                                             n.get_name() == 'Up Path'))
    panel = bar.get_parent()
    names = [panel.get_child_at_index(i) for i in range(panel.get_child_count())]
    buttons = [b for b in names if b is not None and b.get_role() == Atspi.Role.TOGGLE_BUTTON]
    buttons.reverse()
    out, folder = [], '/'
    for i, b in enumerate(buttons):
        if i > 0:
            folder = os.path.join(folder, b.get_name())
        out.append((folder, b))
    return out


def open_folder(top, path):
    """Opens `path` in the file dialog as a user with a mouse would: the nearest folder of the path
    bar, then each folder below it in the file list. No path can be typed there: GTK shows its
    location entry only for keystrokes, which cannot be sent on Wayland."""
    path = os.path.normpath(path)
    nearest = None
    for folder, b in path_bar(top):
        if path == folder or path.startswith(folder.rstrip('/') + '/'):
            nearest = (folder, b)
    if nearest is None:
        fail(f'no folder of the path bar holds {path}')
    folder, b = nearest
    click(b)
    rest = [p for p in os.path.relpath(path, folder).split('/') if p not in ('', '.')]
    for name in rest:
        table = wait('the file list', lambda: find(top, lambda n: n.get_role() == Atspi.Role.TABLE and
                                                   n.get_name() == 'Files'))
        cell = wait(f'"{name}" in the file list', lambda: find(
            table, lambda n: n.get_role() == Atspi.Role.TABLE_CELL and n.get_name() == name))
        activate(cell)
        time.sleep(0.3)


def activate(node):
    for i in range(Atspi.Action.get_n_actions(node)):
        if Atspi.Action.get_action_name(node, i) == 'activate':
            Atspi.Action.do_action(node, i)
            return
    fail(f'"{node.get_name()}" cannot be activated')


def entry_in(top):
    return wait('an entry', lambda: find(top, entry))


def gone(top, title):
    """Waits until this dialog (not a next one of the same title) has left the screen."""
    def left():
        try:
            states = top.get_state_set()
        except gi.repository.GLib.Error:
            return True
        return states.contains(Atspi.StateType.DEFUNCT) or not states.contains(Atspi.StateType.SHOWING)
    wait(f'dialog "{title}" to close', left)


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
    if command == 'tree':
        def dump(node, depth):
            for i in range(node.get_child_count()):
                c = node.get_child_at_index(i)
                if c is None:
                    continue
                print('  ' * depth + f'{c.get_role_name()} "{c.get_name()}" showing={showing(c)}')
                dump(c, depth + 1)
        dump(top, 0)
        return
    if command == 'accept':
        click(wait('the accept button', lambda: find(top, button(ACCEPT))))
        gone(top, title)
        return
    if command == 'cancel':
        click(wait('the cancel button', lambda: find(top, button(CANCEL))))
        gone(top, title)
        return
    if command == 'choose':
        path = argv[3]
        if find(top, button(('Save', '保存'))) is not None:
            # The save dialog's name entry takes a whole path.
            Atspi.EditableText.set_text_contents(entry_in(top), path)
        else:
            open_folder(top, path)
        click(wait('the accept button', lambda: find(top, button(ACCEPT))))
        gone(top, title)
        return
    fail(f'unknown command {command}')


if __name__ == '__main__':
    main(sys.argv[1:])
