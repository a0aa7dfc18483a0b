#!/usr/bin/env python3
"""Drives the collector's window on an X display the way a user would (xdotool, xclip): waits
for the window by its title, accepts the first-start notice, pastes a keyword list from the
clipboard, saves it as a project, exports XLSX, takes a screenshot and closes the window as the
window system's close button does. Works for the Windows program under Wine and for the Linux
program alike; what it finds is checked by the caller.

usage: drive_collector.py --title T --project-name N --export-name N --shot PNG
"""
import argparse
import ctypes
import ctypes.util
import os
import subprocess
import sys
import time

KEYWORDS = ["купить диван", "ремонт холодильника москва", "доставка цветов спб"]


def xdotool(*args, check=True):
    run = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=30)
    if check and run.returncode != 0:
        raise RuntimeError("xdotool %s: %s" % (" ".join(args), run.stderr.strip()))
    return run.stdout.strip()


def visible_windows():
    out = xdotool("search", "--onlyvisible", "--name", ".", check=False)
    result = {}
    for line in out.splitlines():
        wid = line.strip()
        if not wid:
            continue
        name = xdotool("getwindowname", wid, check=False)
        geometry = xdotool("getwindowgeometry", wid, check=False)
        if name and "Geometry: 1x1" not in geometry:
            result[wid] = name
    return result


def wait_for(what, predicate, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        found = predicate()
        if found:
            return found
        time.sleep(0.5)
    raise RuntimeError("timed out waiting for " + what + "; windows: %r" % visible_windows())


def window_pid(wid):
    pid = xdotool("getwindowpid", wid, check=False)
    return pid if pid.isdigit() else None


# The collector's dialogs are the other windows of its process (_NET_WM_PID, which Wine and Qt
# both set): a first-start notice can open in the same instant as the main window, so "new
# since the main window appeared" would miss it. Without a process id, the windows present
# when the main window was found (Wine's own, for one) are taken for someone else's.
_owner = {}
_others = set()


def main_window(title):
    found = wait_for("the window titled " + title,
                     lambda: next((w for w, n in visible_windows().items() if n == title), None),
                     240)
    _owner[found] = window_pid(found)
    if _owner[found] is None:
        _others.update(w for w in visible_windows() if w != found)
    return found


def dialogs(main):
    pid = _owner.get(main)
    if pid is None:
        return {w: n for w, n in visible_windows().items() if w != main and w not in _others}
    return {w: n for w, n in visible_windows().items() if w != main and window_pid(w) == pid}


def focus(wid):
    xdotool("windowfocus", "--sync", wid, check=False)
    time.sleep(0.3)


def key(wid, *keys):
    focus(wid)
    xdotool("key", "--clearmodifiers", *keys)
    time.sleep(0.4)


def wait_dialog(main, title_part, timeout=60):
    return wait_for("a dialog titled like " + title_part,
                    lambda: next((w for w, n in dialogs(main).items() if title_part in n), None),
                    timeout)


def wait_gone(wid, timeout=30):
    wait_for("window %s to close" % wid, lambda: wid not in visible_windows(), timeout)


def dismiss_messages(main, seconds):
    """Accepts message boxes (Return on the default button) that appear within seconds."""
    end = time.monotonic() + seconds
    seen = []
    while time.monotonic() < end:
        for wid, name in dialogs(main).items():
            seen.append(name)
            key(wid, "Return")
            wait_gone(wid)
        time.sleep(0.5)
    return seen


def send_delete_window(wid):
    """What a window manager's close button sends: WM_DELETE_WINDOW."""
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the X display")

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                    ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                    ("l", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = int(wid)
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.l[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.l[1] = 0  # CurrentTime
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XSendEvent(display, int(wid), 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def tab(main, presses):
    focus(main)
    for _ in range(abs(presses)):
        xdotool("key", "--clearmodifiers", "Tab" if presses > 0 else "shift+Tab")
        time.sleep(0.15)


def press_button(main, tabs):
    """Moves the focus `tabs` buttons along the toolbar (negative: back) and presses it."""
    tab(main, tabs)
    key(main, "space")


def save_through_dialog(main, title, name):
    dialog = wait_dialog(main, title)
    print("dialog: %r" % visible_windows().get(dialog), flush=True)
    time.sleep(2)  # the dialog fills its folder view first
    # The file name box has the focus and holds the suggested name; a Win32 edit box (Wine's
    # dialog) has no select-all key, so the name is selected from its end.
    key(dialog, "End", "shift+Home")
    xdotool("type", "--delay", "80", name)
    time.sleep(0.5)
    key(dialog, "Return")
    wait_gone(dialog)


def paste_save_export(main, project_name, export_name):
    clip = subprocess.Popen(["xclip", "-selection", "clipboard", "-i", "-loops", "3"],
                            stdin=subprocess.PIPE)
    clip.stdin.write("\n".join(KEYWORDS).encode("utf-8"))
    clip.stdin.close()
    time.sleep(0.5)
    try:
        # Tab follows the toolbar's buttons as they stand, focus starting on the first: "Новый /
        # очистить проект", "Открыть проект", "Сохранить", "Сохранить как…", "Аккаунт Яндекса",
        # "Добавить запросы из буфера", "Загрузить TXT / CSV / XLSX", "Очистить список",
        # "История запусков", "Экспорт диагностики", "Выгрузить XLSX".
        press_button(main, 5)  # paste
        print("after paste: %r" % dismiss_messages(main, 3), flush=True)
        # The phrases are added on the loader, which disables the toolbar's project and list
        # buttons meanwhile; the window gives the focus back to the paste button after, so
        # "Сохранить как…" is two back.
        press_button(main, -2)  # save as
        save_through_dialog(main, "Сохранить проект", project_name)
        print("after save: %r" % dismiss_messages(main, 3), flush=True)
        press_button(main, 7)  # export
        save_through_dialog(main, "Выгрузить результаты", export_name)
        print("after export: %r" % dismiss_messages(main, 4), flush=True)
    finally:
        if clip.poll() is None:
            clip.kill()
        clip.wait()


def close(main):
    send_delete_window(main)
    wait_gone(main, 60)
    print("closed", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--title", required=True)
    parser.add_argument("--project-name", required=True)
    parser.add_argument("--export-name", required=True)
    parser.add_argument("--shot", required=True)
    args = parser.parse_args()

    main = main_window(args.title)
    print("window: %s %r" % (main, args.title), flush=True)
    # The first start shows the legal notice once the remote check has answered or given up.
    print("first-start messages: %r" % dismiss_messages(main, 12), flush=True)
    paste_save_export(main, args.project_name, args.export_name)
    subprocess.run(["import", "-window", "root", args.shot], check=True)
    print("screenshot: " + args.shot, flush=True)
    close(main)
    return 0


if __name__ == "__main__":
    sys.exit(main())
