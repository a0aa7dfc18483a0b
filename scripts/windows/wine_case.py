#!/usr/bin/env python3
"""One run of the packaged launcher under Wine (inside an X display): a fresh Wine prefix, the
launcher's work folder prepared with the stand-in Python runtime and browser the launcher's Wine
tests use, the launcher started, the real collector's window driven (drive_collector.py) and
everything it wrote checked.

The collector's check-in goes to a local HTTPS endpoint whose own certificate the Wine prefix
trusts (in the machine's root store, as Windows keeps it), which records what it was sent: the
User-Agent must be the product's, as WinHTTP sends it.

usage: wine_case.py --launcher EXE --collector EXE --fakes DIR --title T --user-agent UA
                    --shot PNG
                    [--russian]   (system locale ru_RU: ANSI code page 1251, a Cyrillic account)
"""
import argparse
import hashlib
import http.server
import json
import os
import shutil
import sqlite3
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drive_collector  # noqa: E402

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
ACCOUNT = "Иван Петров"
CHROME_VERSION = "151.0.7922.34"


def fail(message):
    print("test-windows: FAILED: " + message, flush=True)
    sys.exit(1)


def wine_env(prefix, extra):
    env = dict(os.environ)
    env.update({"WINEPREFIX": prefix, "WINEDLLOVERRIDES": "mscoree,mshtml=", "WINEDEBUG": "-all"})
    env.update(extra)
    return env


class CheckInEndpoint:
    """The maker's check-in endpoint on 127.0.0.1 over HTTPS, with a certificate of its own;
    records every request's method, path and headers and answers a manifest of our product."""

    def __init__(self, folder):
        self.cert = os.path.join(folder, "check-in.crt")
        key = os.path.join(folder, "check-in.key")
        # The address also as a DNS name: Wine's SSL policy matches the host against those only.
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        key, "-out", self.cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=DNS:127.0.0.1,IP:127.0.0.1,DNS:localhost"],
                       check=True, capture_output=True)
        self.requests = []
        self.refused = []  # connections whose TLS handshake failed, and why
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                endpoint.requests.append({"method": "POST", "path": self.path,
                                          "headers": self.headers.items(),
                                          "body": body.decode("utf-8", "replace")})
                answer = json.dumps({"product": "kavo_collector"}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            def get_request(self):
                try:
                    return super().get_request()
                except (OSError, ssl.SSLError) as error:
                    endpoint.refused.append(repr(error))
                    raise

        self.server = Server(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def origin(self):
        return "https://127.0.0.1:%d" % self.server.server_address[1]

    def trust_in(self, env):
        """Puts the certificate into the prefix's machine root store, where crypt32 keeps it: a
        key named by the certificate's SHA-1 holding the serialized certificate (property 32,
        the encoded certificate)."""
        der = ssl.PEM_cert_to_DER_cert(open(self.cert, encoding="ascii").read())
        thumbprint = hashlib.sha1(der).hexdigest().upper()
        blob = struct.pack("<III", 32, 1, len(der)) + der
        subprocess.run([WINE, "reg", "add",
                        "HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\"
                        + thumbprint, "/v", "Blob", "/t", "REG_BINARY", "/d", blob.hex(), "/f"],
                       env=env, check=True, capture_output=True, timeout=120)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def unix_path(prefix, windows):
    assert windows[:3].upper() == "C:\\", windows
    return os.path.join(prefix, "drive_c", *windows[3:].split("\\"))


def windows_path(prefix, unix):
    rel = os.path.relpath(unix, os.path.join(prefix, "drive_c"))
    return "C:\\" + rel.replace("/", "\\")


def use_plain_ui_face(env):
    """Names Wine's own dialog faces after DejaVu Sans. Without that Wine stands in
    "DejaVu Math TeX Gyre" (wherever fonts-dejavu-extra is installed) for them, and its glyph
    boxes under Qt's GDI font engine are four lines tall: QLineEdit centres a line that tall in its
    box and its text and cursor land outside, so every field is drawn empty."""
    for face in ("MS Shell Dlg", "MS Shell Dlg 2", "Tahoma"):
        subprocess.run([WINE, "reg", "add", "HKCU\\Software\\Wine\\Fonts\\Replacements",
                        "/v", face, "/d", "DejaVu Sans", "/f"],
                       env=env, check=True, capture_output=True, timeout=120)


def check_commands(env, prefix, launcher, project, keywords):
    """The launcher's commands on a console under code pages 1251 and 65001: `status` and
    `export` of the project the window saved, their output read back in that code page."""
    folder = os.path.join(prefix, "drive_c", "проекты")
    os.makedirs(folder, exist_ok=True)
    shutil.copy(project, os.path.join(folder, "проверка.tfproj"))
    project_win = "C:\\проекты\\проверка.tfproj"
    launcher_win = "Z:" + os.path.abspath(launcher).replace("/", "\\")
    for page, codec in (("1251", "cp1251"), ("65001", "utf-8")):
        book_win = "C:\\проекты\\выгрузка_%s.xlsx" % page
        for name, command in (("status", '"%s"' % project_win),
                              ("export", '"%s" "%s"' % (project_win, book_win))):
            out_win = "C:\\проекты\\%s_%s.txt" % (name, page)
            # A batch file, as a scheduled task would run it (`wine cmd /c` would escape the
            # quotes of a command line); Wine's cmd reads it in the OEM code page.
            batch = "C:\\run_%s_%s.bat" % (name, page)
            with open(unix_path(prefix, batch), "wb") as f:
                f.write(('@echo off\r\nchcp %s >nul\r\n"%s" %s %s >"%s" 2>&1\r\n'
                         'exit /b %%errorlevel%%\r\n' % (page, launcher_win, name, command,
                                                         out_win)).encode("cp866"))
            # Under a terminal, so Wine gives cmd a console whose code page chcp sets.
            done = subprocess.run(["script", "-qec", "%s cmd /c %s" % (WINE, batch), "/dev/null"],
                                  env=env, capture_output=True, timeout=600)
            out_unix = unix_path(prefix, out_win)
            raw = open(out_unix, "rb").read() if os.path.exists(out_unix) else b""
            text = raw.decode(codec, "replace")
            print("%s under code page %s (exit %d): %r" % (name, page, done.returncode, text),
                  flush=True)
            if done.returncode != 0:
                fail("%s ended with %d: %r %r" % (name, done.returncode, done.stdout,
                                                   done.stderr))
            want = ("Запросов: %d" % len(keywords)) if name == "status" else "Выгружен один XLSX-файл"
            if want not in text or "\ufffd" in text:
                fail("%s under code page %s printed %r" % (name, page, raw))
        import openpyxl
        sheet = openpyxl.load_workbook(unix_path(prefix, book_win)).worksheets[0]
        rows = [r[0] for r in sheet.iter_rows(values_only=True) if r[0] is not None]
        if sorted(rows[1:]) != sorted(keywords):
            fail("the exported workbook holds %r" % rows)
    print("status and export print Cyrillic under code pages 1251 and 65001", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--collector", required=True)
    parser.add_argument("--fakes", required=True)
    parser.add_argument("--title", required=True)
    parser.add_argument("--user-agent", required=True)
    parser.add_argument("--shot", required=True)
    parser.add_argument("--russian", action="store_true")
    args = parser.parse_args()

    temp = tempfile.mkdtemp(prefix="tallyfern-wine-")
    prefix = os.path.join(temp, "prefix")
    extra = {}
    if args.russian:
        locales = os.path.join(temp, "locales")
        os.makedirs(locales)
        subprocess.run(["localedef", "-i", "ru_RU", "-f", "UTF-8",
                        os.path.join(locales, "ru_RU.UTF-8")], check=False)
        # Wine takes the ANSI code page from the Unix locale and names the account after USER.
        extra = {"LOCPATH": locales, "LC_ALL": "ru_RU.UTF-8", "LANG": "ru_RU.UTF-8",
                 "USER": ACCOUNT, "LOGNAME": ACCOUNT}
    env = wine_env(prefix, extra)
    endpoint = CheckInEndpoint(temp)
    try:
        # cmd writes in the ANSI code page.
        out = subprocess.run([WINE, "cmd", "/c", "echo %LOCALAPPDATA%"], env=env,
                             capture_output=True, timeout=600).stdout.decode(
                                 "cp1251" if args.russian else "latin-1")
        local = out[out.rfind("C:\\"):].strip()
        if not local.startswith("C:\\"):
            fail("Wine did not report LOCALAPPDATA: " + out)
        if args.russian:
            page = subprocess.run([WINE, "reg", "query",
                                   "HKLM\\System\\CurrentControlSet\\Control\\Nls\\CodePage",
                                   "/v", "ACP"], env=env, capture_output=True, timeout=120)
            if b"1251" not in page.stdout:
                fail("the Wine prefix is not on code page 1251: %r" % page.stdout)
            if ACCOUNT not in local:
                fail("LOCALAPPDATA is not the Cyrillic account's: " + local)
        print("LOCALAPPDATA=" + local, flush=True)

        # The launcher's work folder, as a previous start leaves it: a usable runtime and browser.
        work = os.path.join(unix_path(prefix, local), "Tallyfern")
        scripts = os.path.join(work, ".venv", "Scripts")
        os.makedirs(os.path.join(scripts, "driver"))
        shutil.copy(os.path.join(args.fakes, "tallyfern-fake-python.exe"),
                    os.path.join(scripts, "python.exe"))
        chrome = os.path.join(work, "runtime", "chromium", CHROME_VERSION, "chrome-win64",
                              "chrome.exe")
        os.makedirs(os.path.dirname(chrome))
        shutil.copy(os.path.join(args.fakes, "tallyfern-fake-chrome.exe"), chrome)
        os.truncate(chrome, 3 << 19)  # past the smallest plausible browser

        endpoint.trust_in(env)
        use_plain_ui_face(env)
        launcher_env = dict(env)
        launcher_env["TALLYFERN_REMOTE_CONTROL_URL"] = endpoint.origin()
        started = time.monotonic()
        # Its output goes to a file: the collector it starts inherits the handles, and a pipe
        # would stay open until the collector's window closes.
        with tempfile.TemporaryFile() as output:
            launched = subprocess.run([WINE, args.launcher], env=launcher_env, stdout=output,
                                      stderr=subprocess.STDOUT, timeout=600)
            output.seek(0)
            launcher_output = output.read()
        print("launcher exit %d after %.1f s" % (launched.returncode, time.monotonic() - started),
              flush=True)
        log = os.path.join(work, "logs", "bootstrap.log")
        log_text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
        if launched.returncode != 0 or "collector launched:" not in log_text:
            fail("the launcher did not hand off:\n%s\n%s" % (log_text, launcher_output.decode(
                "utf-8", "replace")))
        version = os.path.basename(args.collector)
        with open(os.path.join(work, version), "rb") as a, open(args.collector, "rb") as b:
            if a.read() != b.read():
                fail("the collector written out is not the one built")

        os.environ.update(env)
        main = drive_collector.main_window(args.title)
        print("window: %r" % args.title, flush=True)
        print("first-start messages: %r" % drive_collector.dismiss_messages(main, 15), flush=True)
        check_ins = [r for r in endpoint.requests
                     if r["path"] == "/wp-json/tallyfern-control/v1/checkin/kavo_collector"]
        if not check_ins:
            fail("no check-in reached the endpoint; it saw %r, refused handshakes %r"
                 % (endpoint.requests, endpoint.refused))
        agents = [[v for k, v in r["headers"] if k.lower() == "user-agent"] for r in check_ins]
        if any(a != [args.user_agent] for a in agents):
            fail("the check-in's User-Agent headers are %r, not [%r]" % (agents, args.user_agent))
        print("check-in: %d request(s), User-Agent %r" % (len(check_ins), args.user_agent),
              flush=True)
        drive_collector.paste_save_export(main, "wine-check", "wine-check-export")
        subprocess.run(["import", "-window", "root", args.shot], check=True)
        drive_collector.close(main)
        waited = subprocess.run([WINESERVER, "-w"], env=env, timeout=120)
        print("all Wine processes ended (%d)" % waited.returncode, flush=True)

        found = {}
        for root, _dirs, files in os.walk(os.path.join(prefix, "drive_c")):
            for name in files:
                if name in ("wine-check.tfproj", "wine-check-export.xlsx"):
                    found[name] = os.path.join(root, name)
        if len(found) != 2:
            fail("project or workbook missing; found %r" % found)
        print("files: %r" % found, flush=True)
        db = sqlite3.connect(found["wine-check.tfproj"])
        saved = [row[0] for row in db.execute("SELECT keyword FROM keywords ORDER BY 1")]
        db.close()
        if saved != sorted(drive_collector.KEYWORDS):
            fail("the project holds %r" % saved)
        import openpyxl
        sheet = openpyxl.load_workbook(found["wine-check-export.xlsx"]).worksheets[0]
        rows = [r for r in sheet.iter_rows(values_only=True) if r[0] is not None]
        if rows[0][0] != "keyword" or sorted(r[0] for r in rows[1:]) != sorted(
                drive_collector.KEYWORDS):
            fail("the workbook holds %r" % rows)
        print("project and workbook hold the pasted keywords", flush=True)
        if args.russian:
            check_commands(launcher_env, prefix, args.launcher, found["wine-check.tfproj"],
                           drive_collector.KEYWORDS)
    finally:
        endpoint.close()
        subprocess.run([WINESERVER, "-k"], env=env, capture_output=True)
        shutil.rmtree(temp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
