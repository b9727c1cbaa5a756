#!/usr/bin/python3
"""The desktop program as a screen reader and a keyboard-only user meet it.

Runs the built `obrisk` under tests/a11y/with-atspi (Xvfb, the AT-SPI bus)
against the development server on the build's server address, reads the
accessibility tree with pyatspi, presses controls through their accessible
action and walks pairing, adding a folder, pause and unpair with keys only.
Usage: screens_a11y.py BUILD_DIR SERVER_URL
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from urllib.parse import urlparse

import pyatspi

BUILD, SERVER_URL = sys.argv[1], sys.argv[2]
CODE = "2345-6789"

# X keysyms and the keycodes of Xvfb's default map (Shift needs holding).
TAB, RETURN, SPACE, ESCAPE = 0xFF09, 0xFF0D, 0x20, 0xFF1B
SHIFT_KEYCODE, TAB_KEYCODE = 50, 23

CONTROL_ROLES = {pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_CHECK_BOX,
                 pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_LINK}


def wait_for(what, timeout=20.0, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        try:
            found = what()
        except Exception:  # the tree changes under us while pages switch
            found = None
        if found or time.monotonic() > deadline:
            return found
        time.sleep(step)


def walk(node, into_pages=True):
    """Every showing node under `node`, in tree order; without the web
    pages' content unless `into_pages`."""
    if node is None:
        return
    try:
        if not node.getState().contains(pyatspi.STATE_SHOWING) and node.getRole() != pyatspi.ROLE_APPLICATION:
            return
        yield node
        if node.getRole() == pyatspi.ROLE_DOCUMENT_WEB and not into_pages:
            return
        for child in node:
            yield from walk(child, into_pages)
    except Exception:
        return


# Keys are only sent: each caller waits for what the key should bring about
# (the focus on a named control, a screen, a field's text) and asserts it.
def key(keysym):
    pyatspi.Registry.generateKeyboardEvent(keysym, None, pyatspi.KEY_SYM)


def shift_tab():
    pyatspi.Registry.generateKeyboardEvent(SHIFT_KEYCODE, None, pyatspi.KEY_PRESS)
    pyatspi.Registry.generateKeyboardEvent(TAB_KEYCODE, None, pyatspi.KEY_PRESSRELEASE)
    pyatspi.Registry.generateKeyboardEvent(SHIFT_KEYCODE, None, pyatspi.KEY_RELEASE)


def type_text(text):
    for char in text:
        key(ord(char))


def free_home():
    home = tempfile.mkdtemp(prefix="obrisk-a11y-")
    for sub in ("Pictures", ".config", ".local/share", ".cache", "run"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    os.chmod(os.path.join(home, "run"), 0o700)
    return home


class Program:
    """The built desktop program in a private home, as the user starts it."""

    def __init__(self, home, **extra_env):
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
                   XDG_CACHE_HOME=f"{home}/.cache", XDG_RUNTIME_DIR=f"{home}/run", QTWEBENGINE_DISABLE_SANDBOX="1",
                   QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --disable-dev-shm-usage")
        env.update(extra_env)
        self.process = subprocess.Popen([f"{BUILD}/src/host/obrisk"], env=env, stderr=subprocess.DEVNULL)
        self.app = wait_for(self._find_app, 30)
        if not self.app:
            raise RuntimeError("obrisk did not appear on the accessibility bus")
        if not wait_for(lambda: self.find(pyatspi.ROLE_PUSH_BUTTON, None), 30):
            raise RuntimeError("obrisk showed no button")
        # Keys go to the active window. The window manager activates a new
        # one; asked again through it (as a task bar would), so the walk never
        # depends on when the window mapped.
        frame = self.app[0]
        for _ in range(10):
            subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(self.process.pid),
                            "windowactivate", "--sync", "%@"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=10)
            if wait_for(lambda: frame.getState().contains(pyatspi.STATE_ACTIVE), 2):
                break
        else:
            raise RuntimeError("the window never became active")

    def _find_app(self):
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == "obrisk" and app.get_process_id() == self.process.pid:
                return app
        return None

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def nodes(self, into_pages=True):
        return list(walk(self.app, into_pages))

    def find(self, role, name):
        """The showing node with that role whose name matches (a regex), or None."""
        for node in walk(self.app):
            if node.getRole() == role and (name is None or re.fullmatch(name, node.name or "")):
                return node
        return None

    def wait(self, role, name, timeout=20.0):
        return wait_for(lambda: self.find(role, name), timeout)

    def focused(self):
        """The innermost showing node with the focus (containers report it too)."""
        found = None
        for node in walk(self.app):
            if node.getState().contains(pyatspi.STATE_FOCUSED) and node.getRole() not in (
                    pyatspi.ROLE_FRAME, pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_LAYERED_PANE):
                found = node
        return found

    def focus_name(self):
        node = wait_for(self.focused, 3)
        return node.name if node else None

    def _focus_mark(self):
        node = self.focused()
        return (node.getRoleName(), node.name, node.description) if node else None

    def wait_focus(self, name, timeout=5.0):
        """Waits until the control named `name` (a regex) has the focus; gives
        the focused control's name then, or at the time-out."""
        seen = [None]

        def reached():
            seen[0] = self.focus_name()
            return seen[0] is not None and re.fullmatch(name, seen[0])
        wait_for(reached, timeout)
        return seen[0]

    def tab_until(self, name, limit=25):
        """Tab until the control named `name` has the focus; the names passed on the way."""
        passed = []
        for _ in range(limit):
            before = self._focus_mark()
            key(TAB)
            # The focus has moved on (or, with one control to stop at, stayed).
            wait_for(lambda: self._focus_mark() not in (None, before), 2)
            now = self.focus_name()
            node = self.focused()
            passed.append(f"{node.getRoleName() if node else None}:{now}")
            if now is not None and re.fullmatch(name, now):
                return passed
        raise AssertionError(f"Tab never reached {name!r}; passed {passed}")


def act(node, name):
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    assert name in names, names
    return action.doAction(names.index(name))


def press(node):
    return act(node, "Press")


class DevServer:
    def __init__(self):
        url = urlparse(SERVER_URL)
        self.process = subprocess.Popen([f"{BUILD}/tools/devserver/obrisk-devserver", "--port", str(url.port),
                                         "--code", CODE], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def up():
            try:
                socket.create_connection((url.hostname, url.port), 0.5).close()
                return True
            except OSError:
                return False
        if not wait_for(up, 20):
            raise RuntimeError("the development server did not start")

    def close(self):
        self.process.terminate()
        self.process.wait(10)


class Screens(unittest.TestCase):
    def setUp(self):
        self.home = free_home()
        self.server = DevServer()
        self.addCleanup(shutil.rmtree, self.home, True)
        self.addCleanup(self.server.close)

    def start(self, **env):
        program = Program(self.home, **env)
        self.addCleanup(program.close)
        return program

    def assertNamed(self, program, where):
        """Every control showing has a name; decorative labels are no stops of their own.
        The web app's page is the server's, as it comes."""
        for node in program.nodes(into_pages=False):
            if node.getRole() in CONTROL_ROLES:
                self.assertTrue(node.name, f"{where}: a {node.getRoleName()} without a name")
            if node.getRole() == pyatspi.ROLE_PUSH_BUTTON:
                inner = [c.getRoleName() for c in node if c.getRole() == pyatspi.ROLE_LABEL]
                self.assertEqual(inner, [], f"{where}: labels inside the button {node.name!r}")
            if node.getRole() == pyatspi.ROLE_LABEL:
                self.assertTrue(node.name, f"{where}: a label without a name")

    def test_press_navigates_and_every_control_is_named(self):
        program = self.start()
        connect = program.find(pyatspi.ROLE_PUSH_BUTTON, "Connect")
        self.assertIsNotNone(connect)
        self.assertEqual(connect.description, "Connect this computer to your Zenthra account")
        status = program.find(pyatspi.ROLE_STATUS_BAR, None)
        self.assertEqual(status.name, "Connect this computer to your Zenthra account")
        self.assertNamed(program, "start screen")

        # Press goes where a click goes; Back comes home again.
        self.assertTrue(press(connect))
        self.assertIsNotNone(program.wait(pyatspi.ROLE_TEXT, "Pairing code"), "Press on Connect did not navigate")
        self.assertNamed(program, "pair screen")
        self.assertTrue(press(program.find(pyatspi.ROLE_PUSH_BUTTON, "Back")))
        self.assertTrue(wait_for(lambda: program.find(pyatspi.ROLE_TEXT, "Pairing code") is None),
                        "Press on Back did not leave the pair screen")
        self.assertIsNotNone(program.wait(pyatspi.ROLE_PUSH_BUTTON, "Dashboard"))

        # The dashboard opens by Press and goes back the same way.
        press(program.find(pyatspi.ROLE_PUSH_BUTTON, "Dashboard"))
        self.assertIsNotNone(program.wait(pyatspi.ROLE_PUSH_BUTTON, "Reload", 40), "the dashboard did not open")
        self.assertNamed(program, "dashboard")
        self.assertTrue(press(program.find(pyatspi.ROLE_PUSH_BUTTON, "Back")))
        self.assertIsNotNone(program.wait(pyatspi.ROLE_PUSH_BUTTON, "Connect"))
        self.assertIsNone(program.find(pyatspi.ROLE_PUSH_BUTTON, "Reload"), "Back did not close the dashboard")

        # A wrong code: the failure reaches the field as its description.
        press(program.find(pyatspi.ROLE_PUSH_BUTTON, "Connect"))
        self.assertIsNotNone(program.wait(pyatspi.ROLE_TEXT, "Pairing code"))
        self.assertTrue(press(program.wait(pyatspi.ROLE_PUSH_BUTTON, "Pair this device")))
        self.assertEqual(wait_for(lambda: program.find(pyatspi.ROLE_TEXT, "Pairing code").description, 5),
                         "Enter the 8-character code")
        # And is said as an alert of its own.
        self.assertIsNotNone(program.wait(pyatspi.ROLE_ALERT, "Enter the 8-character code", 5),
                             [(n.getRoleName(), n.name) for n in program.nodes()])

    def test_dashboard_pairs_and_its_message_bar_offers_choose(self):
        program = self.start()
        press(program.find(pyatspi.ROLE_PUSH_BUTTON, "Dashboard"))
        # The web app's own button, reached through the same tree.
        connect = program.wait(pyatspi.ROLE_PUSH_BUTTON, "Connect this computer", 60)
        self.assertIsNotNone(connect, "the web app's button is not in the accessibility tree")
        # The engine gives the page's controls no Press action, only
        # SetFocus: focus it that way, then Enter, as a screen reader does.
        act(connect, "SetFocus")
        key(RETURN)
        bar = program.wait(pyatspi.ROLE_ALERT, "Connected. Now choose which folders Zenthra may see.", 30)
        self.assertIsNotNone(bar, [(n.getRoleName(), n.name) for n in program.nodes()][-12:])
        self.assertNamed(program, "dashboard with its message bar")
        self.assertIsNotNone(program.find(pyatspi.ROLE_PUSH_BUTTON, "Dismiss"))
        # Press on Choose does what a click does: on to choosing folders.
        self.assertTrue(press(program.find(pyatspi.ROLE_PUSH_BUTTON, "Choose")))
        self.assertIsNotNone(program.wait(pyatspi.ROLE_PUSH_BUTTON, "Add folder", 30), "Choose did not navigate")
        self.assertIsNone(program.find(pyatspi.ROLE_PUSH_BUTTON, "Reload"))

    def test_keyboard_only_pair_share_pause_unpair(self):
        program = self.start()
        # Reading order on the start screen, both ways round.
        program.tab_until("Connect")
        key(TAB)
        self.assertEqual(program.wait_focus("Dashboard"), "Dashboard")
        shift_tab()
        self.assertEqual(program.wait_focus("Connect"), "Connect")

        key(SPACE)
        self.assertIsNotNone(program.wait(pyatspi.ROLE_TEXT, "Pairing code"))
        # The code field takes the focus; then the name, the button, and back round.
        self.assertEqual(program.wait_focus("Pairing code"), "Pairing code")
        key(TAB)
        self.assertEqual(program.wait_focus("Device name"), "Device name")
        key(TAB)
        self.assertEqual(program.wait_focus("Pair this device"), "Pair this device")
        shift_tab()
        self.assertEqual(program.wait_focus("Device name"), "Device name")
        shift_tab()
        self.assertEqual(program.wait_focus("Pairing code"), "Pairing code")

        type_text(CODE)
        code = program.find(pyatspi.ROLE_TEXT, "Pairing code")
        wait_for(lambda: code.queryText().getText(0, -1) == CODE, 10)
        self.assertEqual(code.queryText().getText(0, -1), CODE)
        key(RETURN)
        if not program.wait(pyatspi.ROLE_PUSH_BUTTON, "Unpair", 30):
            code = program.find(pyatspi.ROLE_TEXT, "Pairing code")
            self.fail(f"pairing did not finish; code field {code.queryText().getText(0, -1) if code else None!r}, "
                      f"{[(n.getRoleName(), n.name, n.description) for n in program.nodes()]}")
        self.assertNamed(program, "home screen")

        # Share a suggested folder with the keyboard.
        program.tab_until(r"Share .+")
        key(SPACE)
        self.assertIsNotNone(program.wait(pyatspi.ROLE_LIST_ITEM, r".+"), "the folder was not added")

        # Pause, then resume, by keys; the button's name follows.
        program.tab_until("Pause")
        key(SPACE)
        self.assertIsNotNone(program.wait(pyatspi.ROLE_PUSH_BUTTON, "Resume"))
        self.assertIsNotNone(program.wait(pyatspi.ROLE_STATUS_BAR, r"Paused.*"),
                             [(n.getRoleName(), n.name) for n in program.nodes()])

        # Unpair: the dialog takes the focus, Escape gives it back, then confirm.
        program.tab_until("Unpair")
        key(SPACE)
        self.assertIsNotNone(program.wait(pyatspi.ROLE_PUSH_BUTTON, "Cancel"), "the dialog did not open")
        # The dialog takes the focus on its Cancel button.
        self.assertEqual(program.wait_focus("Cancel"), "Cancel")
        key(ESCAPE)
        self.assertTrue(wait_for(lambda: program.find(pyatspi.ROLE_PUSH_BUTTON, "Cancel") is None, 5),
                        "Escape did not close the dialog")
        # The focus goes back to the button that opened it.
        self.assertEqual(program.wait_focus("Unpair"), "Unpair")
        key(SPACE)
        self.assertIsNotNone(program.wait(pyatspi.ROLE_PUSH_BUTTON, "Cancel"), "the dialog did not open again")
        self.assertEqual(program.wait_focus("Cancel"), "Cancel")
        program.tab_until("Unpair")
        # Focus is on the dialog's confirm button now (the title bar's is behind the dialog).
        self.assertIsNotNone(program.find(pyatspi.ROLE_PUSH_BUTTON, "Cancel"))
        key(SPACE)
        self.assertIsNotNone(program.wait(pyatspi.ROLE_TEXT, "Pairing code", 30), "unpairing did not finish")

    def test_german_desktop(self):
        program = self.start(LANGUAGE="de", LANG="de_DE.UTF-8", LC_ALL="")
        self.assertIsNotNone(program.find(pyatspi.ROLE_PUSH_BUTTON, "Verbinden"))
        self.assertEqual(program.find(pyatspi.ROLE_STATUS_BAR, None).name,
                         "Diesen Computer mit deinem Zenthra-Konto verbinden")
        press(program.find(pyatspi.ROLE_PUSH_BUTTON, "Verbinden"))
        self.assertIsNotNone(program.wait(pyatspi.ROLE_TEXT, "Kopplungscode"))
        self.assertIsNotNone(program.find(pyatspi.ROLE_PUSH_BUTTON, "Zurück"))
        self.assertIsNotNone(program.find(pyatspi.ROLE_PUSH_BUTTON, "Dieses Gerät koppeln"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
