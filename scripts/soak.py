"""Kills the collector's window at random moments of a run and checks what each kill left behind
(see scripts/soak)."""
import argparse
import os
import random
import select
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

KEYWORDS = 400  # two modes: 800 values a project


def processes_naming(text):
    """Pids of processes whose command line contains text."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kills", nargs="?", type=int, default=20)
    parser.add_argument("seed", nargs="?", type=int, default=int(time.time()))
    parser.add_argument("--standin", required=True)
    parser.add_argument("--child", required=True)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="tallyfern-soak-")
    data = os.path.join(work, "data")
    standin = subprocess.Popen(
        [args.standin, "--batch-delay-ms", "150", "--rate-missing", "0.02", "--rate-429", "0.02",
         "--rate-validation", "0.05", "--seed", str(args.seed)],
        stdout=subprocess.PIPE, text=True)
    words = standin.stdout.readline().split()
    # The window keeps its configuration and browser profile in the soak's folder, never in
    # the user's.
    env = dict(os.environ, XDG_DATA_HOME=data, HOME=os.path.join(work, "home"),
               TALLYFERN_DIRECT_ORIGIN=words[1], TALLYFERN_ACCOUNT_ORIGIN=words[3],
               TALLYFERN_YANDEX_DOMAIN="127.0.0.1")
    env.setdefault("QT_QPA_PLATFORM", "offscreen")
    print(f"soak: seed {args.seed}, {args.kills} kills, work folder {work}")
    lost_total = 0
    bad_files = 0
    left_behind = 0
    project_no = 1
    kind = "pending"
    try:
        for kill_no in range(1, args.kills + 1):
            project = os.path.join(work, f"проект-{project_no}.tfproj")
            delay = rng.uniform(2.0, 20.0)
            run = subprocess.Popen([args.child, project, kind, str(KEYWORDS), "0"], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            reported = {}
            status = {"ended": False, "not_started": False}
            buffer = [b""]

            def take(chunk):
                buffer[0] += chunk
                *lines, buffer[0] = buffer[0].split(b"\n")
                for raw in lines:
                    line = raw.decode("utf-8", "replace").split("\t")
                    if line[0] == "STORED":
                        reported[(line[1], line[2])] = (line[3], line[4])
                    elif line[0] == "ENDED":
                        status["ended"] = True
                    elif line[0] == "NOT_STARTED":
                        status["not_started"] = True

            deadline = time.monotonic() + delay
            while time.monotonic() < deadline and not status["ended"]:
                ready, _, _ = select.select([run.stdout], [], [], max(0.0, deadline - time.monotonic()))
                if not ready:
                    continue
                chunk = os.read(run.stdout.fileno(), 65536)
                if not chunk:
                    break
                take(chunk)
            run.send_signal(signal.SIGKILL)
            run.wait()
            deadline = time.monotonic() + 15
            while processes_naming(data) and time.monotonic() < deadline:
                time.sleep(0.1)
            leftovers = len(processes_naming(data))
            # What the window showed between the last read and its death counts as reported too.
            while select.select([run.stdout], [], [], 5)[0]:
                chunk = os.read(run.stdout.fileno(), 65536)
                if not chunk:
                    break
                take(chunk)
            run.stdout.close()
            left_behind += leftovers
            ended = status["ended"]
            if status["not_started"]:
                print(f"kill {kill_no:2}: the window started no run (project {project_no}, {kind})")
                return 1
            if not os.path.exists(project):
                print(f"kill {kill_no:2}: after {delay:4.1f} s, before the window made project "
                      f"{project_no}, reported {len(reported)}, processes left {leftovers}")
                lost_total += len(reported)
                continue
            con = sqlite3.connect(project, timeout=30)
            integrity = con.execute("PRAGMA integrity_check").fetchone()[0]
            rows = {(k, m): (s, "" if v is None else str(v)) for k, m, s, v in con.execute(
                "SELECT keyword, mode, status, value FROM results")}
            state = con.execute("SELECT value FROM meta WHERE key = 'state'").fetchone()
            con.close()
            lost = sum(1 for key, want in reported.items() if rows.get(key) != want)
            lost_total += lost
            bad_files += integrity != "ok"
            done = sum(1 for s, _ in rows.values() if s == "ok")
            print(f"kill {kill_no:2}: after {delay:4.1f} s, project {project_no}, {kind:7}, shown "
                  f"{len(reported):3}, lost {lost}, integrity {integrity}, state "
                  f"{state[0] if state else '-'}, ok in file {done}/{2 * KEYWORDS}, "
                  f"processes left {leftovers}")
            if done >= 2 * KEYWORDS or ended:
                project_no += 1
                kind = "pending"
            else:
                kind = "resume"
    finally:
        standin.send_signal(signal.SIGTERM)
        standin.wait()
    print(f"soak: values lost {lost_total}; files failing the integrity check {bad_files} of "
          f"{args.kills}; processes left behind {left_behind}")
    return 0 if lost_total == 0 and bad_files == 0 and left_behind == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
