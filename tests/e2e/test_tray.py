"""The tray on a real (virtual) display: its menu switches stores and start at login, and
quits."""
import json
import os
import subprocess
import time

import pytest

from conftest import server_config

WIDTH, HEIGHT = 640, 400

# GTK and GLib come uninstrumented: ThreadSanitizer misreads their locking and the toolkit
# stalls under it. Every other test covers our threads under ThreadSanitizer.
pytestmark = pytest.mark.skipif(os.environ.get("VANDREL_TSAN") == "1",
                                reason="the desktop toolkit cannot run under ThreadSanitizer")


@pytest.fixture
def display():
    """An Xvfb display with a system tray (trayer) in its upper right corner."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp",
                             "-screen", "0", f"{WIDTH}x{HEIGHT}x24"],
                            pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        name = ":" + f.readline().strip()
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                             "--width", "120", "--height", "40"],
                            env={**os.environ, "DISPLAY": name},
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    yield name
    tray.kill()
    xvfb.kill()
    tray.wait()
    xvfb.wait()


def visible_windows(display):
    """The ids of the process's windows that are on screen: the icon, and the menu while open."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "vandrel"],
                           env={**os.environ, "DISPLAY": display}, capture_output=True, text=True)
    return set(found.stdout.split())


def wait_for_windows(display, condition, what, timeout=20):
    deadline = time.time() + timeout
    while not condition(visible_windows(display)):
        assert time.time() < deadline, what
        time.sleep(0.05)


def choose(display, downs):
    """Opens the tray menu with a click on the icon and picks the item `downs` steps down."""
    env = {**os.environ, "DISPLAY": display}
    before = visible_windows(display)
    subprocess.run(["xdotool", "mousemove", str(WIDTH - 17), "20", "click", "1"], env=env, check=True)
    wait_for_windows(display, lambda now: now - before, "the menu did not open")
    subprocess.run(["xdotool", "key", *(["Down"] * downs), "Return"], env=env, check=True)
    wait_for_windows(display, lambda now: not now - before, "the menu did not close")


def test_tray_menu_switches_stores_and_start_at_login_and_quits(server_factory, display):
    server = server_factory(server_config(stores=("main", "second")), DISPLAY=display,
                            # GTK keeps its caches until the process ends.
                            ASAN_OPTIONS="detect_leaks=0")
    browsers = [server.ws(), server.ws()]
    # The icon is on screen once the tray host has embedded it.
    wait_for_windows(display, bool, "no tray icon")

    # Items: Open Vandrel, store folder, import folder, configuration, log, main, second, start
    # at login, Quit.
    choose(display, 7)
    for ws in browsers:
        assert json.loads(ws.recv()) == {"transactionNr": 0, "message": "INSTANCE_SWITCH"}
    settings = server.request(("setting", "RETRIEVE", {}))["responses"][0]["payload"]["settings"]
    assert settings["instanceActive"] == "second"

    choose(display, 5)  # the log file, handed to the desktop's opener
    deadline = time.time() + 5
    while str(server.sandbox.work / "application.log") not in server.sandbox.opened_paths():
        assert time.time() < deadline, server.sandbox.opened_paths()
        time.sleep(0.1)

    # Start at login, switched from the menu and from the page: the menu follows the page.
    entry = server.sandbox.home / ".config/autostart/vandrel.desktop"
    switch = ("autostart", "UPDATE", {"enabled": False})
    for turn in range(2):
        choose(display, 8)
        deadline = time.time() + 5
        while not entry.exists():
            assert time.time() < deadline, f"no entry after turn {turn}:\n{server.output()}"
            time.sleep(0.1)
        assert server.request(switch)["responses"][0]["payload"] == {"enabled": False}
        assert not entry.exists()

    choose(display, 9)
    assert server.proc.wait(timeout=10) == 0
    assert server.log().endswith(
        "INFO application: ### Vandrel environment unloaded, stopping now ###\n\n")
