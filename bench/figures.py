"""Figures every transport's benchmark shares: series of times taken in turns, their ratios,
the runs through the three cases of an export's file, and the tables and targets made of them."""

import os
import statistics
import subprocess
import tempfile
import textwrap
import time

import files
from files import say
# The report's prose, wrapped as the rest of the documents are.
WIDTH = 100


def para(*sentences):
    """One paragraph of the report, wrapped, with the blank line that ends it."""
    return textwrap.fill(" ".join(sentences), WIDTH, break_long_words=False,
                         break_on_hyphens=False) + "\n"


class Series:
    """Seconds (or bytes) per program, one value a round."""

    def __init__(self):
        self.values = {}

    def add(self, name, value):
        self.values.setdefault(name, []).append(value)

    def median(self, name):
        return statistics.median(self.values[name])

    def ratio(self, name, peer):
        """Median, min and max of the per-round ratios name / peer."""
        rounds = [a / b for a, b in zip(self.values[name], self.values[peer])]
        return statistics.median(rounds), min(rounds), max(rounds)

    def spread(self, name):
        v = self.values[name]
        return statistics.median(v), min(v), max(v)


def fmt_ratio(r):
    return f"{r[0]:.2f} ({r[1]:.2f}–{r[2]:.2f})"


def fmt_ms(s):
    return f"{s[0] * 1000:.1f} ({s[1] * 1000:.1f}–{s[2] * 1000:.1f})"


def verdict(value, limit):
    return "met" if value <= limit else "**missed**"


RUNPEAK = None


def use_runpeak(peers):
    global RUNPEAK
    RUNPEAK = os.path.join(os.path.abspath(peers), "runpeak")


def timed(argv, env, cwd=None, stdout=None):
    """Runs argv to its end through runpeak: seconds from exec to exit, its peak RSS in kB, its
    CPU seconds and minor faults. stdout is a path for its standard output, or None."""
    command = [RUNPEAK] + (["-o", stdout] if stdout else []) + argv
    answer = subprocess.run(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    figures = answer.stderr.strip().splitlines()[-1].split() if answer.stderr.strip() else []
    if answer.returncode != 0 or len(figures) != 5:
        raise files.Failed(f"{argv[0]} failed: {answer.stderr.strip()}")
    return float(figures[0]), int(figures[1]), float(figures[2]), int(figures[3])


def take_turns(runs, source, rounds, label, settled=False):
    """Runs each of runs (see Bench.runners) through its cases, the runners taking turns,
    each round in another order so that none always follows the same one; one warm-up round
    first, in which every file is compared with its source. A Series keyed by (runner, case).
    Settled: see files.before_run."""
    names = list(runs)
    series = Series()
    for r in range(rounds + 1):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            modes, path, run, full = runs[name]
            for mode in modes:
                if path:
                    files.before_run(path, mode, settled)
                seconds = run(path)
                if path:
                    files.after_run(path, mode, source, full or r == 0)
                if r > 0:
                    series.add((name, mode), seconds)
            if path:
                files.remove_run(path)
        if r > 0:
            say(f"{label} round {r}:", ", ".join(
                f"{n} {'/'.join(str(round(series.values[(n, m)][-1] * 1000)) for m in runs[n][0])}"
                " ms" for n in names))
    return series


# A press with the format absent: the dialog and its box alone, nothing fetched or written.
ABSENT = "format absent"
CASES = {"new file": "new file", "existing file": "existing file",
         "in place": "in place (2nd link)", ABSENT: "format absent (the box alone)"}


def export_targets(rows, transport, limits):
    """For each row and case, program / peer against its limit: limits maps a case to pairs
    (peer, limit)."""
    targets = []
    for label, size_mib, s in rows:
        for mode in files.MODES:
            for peer, limit in limits[mode]:
                if (peer, mode) not in s.values:
                    continue
                r = s.ratio(("program", mode), (peer, mode))[0]
                targets.append((f"{transport}, {label}, {size_mib} MiB, {CASES[mode]}: ≤ "
                                f"{limit} × {peer}", f"{r:.2f}", verdict(r, limit)))
    return targets


def today_label(name):
    """How the report names the program the work measured replaces (bench/build's BENCH_TODAY,
    "REF, commit HASH"): by its commit, since what today's program is moves on."""
    commit = name.rsplit(" ", 1)[-1] if name else ""
    return f"today's program ({commit})" if commit else "today's program"


def small_report(small, transport, floor, how, press, today):
    """The 1 MiB export against today's program (named today), beside floor, and its targets,
    for each transport alike; how says what was timed and how, press what starts the clock."""
    out = [f"## {transport}: a 1 MiB export, against {today}\n",
           para(f"{how} {len(small.values[('program', 'new file')])} rounds after a warm-up.",
                f"{press} to box, milliseconds."),
           f"| case | program | {today} | {floor} | program / today's |",
           "|---|---|---|---|---|"]
    targets = []
    for mode in files.MODES + (ABSENT,):
        r = small.ratio(("program", mode), (today, mode))
        peer = fmt_ms(small.spread((floor, mode))) if (floor, mode) in small.values else ""
        out.append(f"| {CASES[mode]} | {fmt_ms(small.spread(('program', mode)))} | "
                   f"{fmt_ms(small.spread((today, mode)))} | {peer} | {fmt_ratio(r)} |")
        if mode != ABSENT:
            targets.append((f"{transport}, 1 MiB export, {CASES[mode]}: ≤ 1.05 × {today}",
                            f"{r[0]:.2f}", verdict(r[0], 1.05)))
    out.append("")
    return out, targets


def memory_report(memory, transport):
    """The memory table and its targets, for each transport alike."""
    if not memory["sizes"]:
        return [], []
    out = [f"## {transport}: memory of an export\n"]
    out.append(para(
        f"One program, written to {memory['place']} (the disk), after a first 4 KiB export (a",
        "process's first box costs what any first box costs). Before each export its peak",
        "resident set is reset to its resident set (`/proc/PID/clear_refs`); growth is the peak",
        "after the export less that. RSS is read while the success box is up (the clipboard",
        "closed) and 0.2 s after it is dismissed, against RSS before the export. The floor (the",
        "transport's, into the same folder) runs right after each, as a measure of what the size",
        "costs here."))
    out.append("| block | growth of the peak | RSS before | with the box up | after | "
               "export ms | floor ms | CPU ms | minor faults |")
    out.append("|---|---|---|---|---|---|---|---|---|")
    targets = []
    for m in memory["sizes"]:
        growth = (m["box"]["VmHWM"] - m["before"]["VmHWM"]) / 1024
        kept = (m["box"]["VmRSS"] - m["before"]["VmRSS"]) / 1024
        later = (m["later"]["VmRSS"] - m["before"]["VmRSS"]) / 1024
        out.append(f"| {m['size_mib']} MiB | {growth:.1f} MiB | "
                   f"{m['before']['VmRSS'] / 1024:.1f} MiB | {kept:+.2f} MiB | {later:+.2f} MiB | "
                   f"{m['seconds'] * 1000:.0f} | {m['floor'] * 1000:.0f} | {m['cpu'] * 1000:.0f} | "
                   f"{m['faults']} |")
        targets.append((f"{transport}: peak growth of a {m['size_mib']} MiB export ≤ 8 MiB",
                        f"{growth:.1f} MiB", verdict(growth, 8)))
        worst = max(abs(kept), abs(later))
        targets.append((f"{transport}: RSS back within 2 MiB after a {m['size_mib']} MiB export",
                        f"{kept:+.2f} / {later:+.2f} MiB", verdict(worst, 2)))
    out.append("")
    first = memory["sizes"][0]
    peers = first.get("peers", [])
    if peers:
        out.append(para(f"Peers' peak resident sets at {first['size_mib']} MiB (whole runs):",
                        "; ".join(f"{name} {run[1] / 1024:.1f} MiB" for name, run in peers)
                        + "."))
    return out, targets


def export_table(rows, columns, peers):
    """Markdown rows: each file system, size and case, the median (min–max) milliseconds of each
    of columns (the program first), then program / peer for each of peers; a cell is empty
    where that runner does not take that case."""
    out = ["| file system | size | case | " + " | ".join(columns) + " | " +
           " | ".join(f"program / {p}" for p in peers) + " |",
           "|---|---|---|" + "---|" * (len(columns) + len(peers))]
    for label, size_mib, series in rows:
        v = series.values
        for mode in files.MODES:
            cells = [fmt_ms(series.spread((n, mode))) if (n, mode) in v else ""
                     for n in columns]
            cells += [fmt_ratio(series.ratio(("program", mode), (p, mode)))
                      if (p, mode) in v else "" for p in peers]
            out.append(f"| {label} | {size_mib} MiB | {CASES[mode]} | " + " | ".join(cells) +
                       " |")
    out.append("")
    return out


def syscall_times(pid, run):
    """run() with strace attached to the running process pid (all its threads): run's result,
    and the time spent in each system call, {name: (calls, seconds)}, as strace -T gives it (a
    call that waits counts its wait)."""
    log = tempfile.NamedTemporaryFile(prefix="clipexport-strace.", suffix=".log", delete=False)
    log.close()
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-T", "-p", str(pid), "-o", log.name],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        def traced():
            with open(f"/proc/{pid}/status") as f:
                return any(line.startswith("TracerPid:") and line.split()[1] != "0"
                           for line in f)
        deadline = time.monotonic() + 10
        while not traced():
            if time.monotonic() > deadline or tracer.poll() is not None:
                raise files.Failed("strace did not attach")
            time.sleep(0.01)
        time.sleep(0.2)
        result = run()
    finally:
        tracer.send_signal(2)
        try:
            tracer.wait(30)
        except subprocess.TimeoutExpired:
            tracer.kill()
            tracer.wait()
    sums = {}
    with open(log.name) as f:
        for line in f:
            # "PID name(args) = ret <0.000012>", or a call resumed: "PID <... name resumed> ..."
            if not line.rstrip().endswith(">") or "<unfinished" in line:
                continue
            words = line.split(None, 1)
            if len(words) < 2:
                continue
            rest = words[1]
            if rest.startswith("<... "):
                name = rest[5:].split(" ", 1)[0]
            else:
                name = rest.split("(", 1)[0]
            try:
                seconds = float(line.rstrip()[line.rindex("<") + 1:-1])
            except ValueError:
                continue
            calls, total = sums.get(name, (0, 0.0))
            sums[name] = (calls + 1, total + seconds)
    os.unlink(log.name)
    return result, sums


def traced_cases(runs, source, pid):
    """The program's run (runs["program"]) once more through each of its cases under strace:
    {case: (seconds, {syscall: (calls, seconds)})}."""
    modes, path, run, _ = runs["program"]
    found = {}
    for mode in modes:
        files.before_run(path, mode)
        found[mode] = syscall_times(pid, lambda: run(path))
        files.after_run(path, mode, source)
    files.remove_run(path)
    return found


# Calls that wait (for the owner, the X server, another thread): shown apart, since the calls
# of all threads overlap there.
WAITS = {"poll", "ppoll", "select", "pselect6", "epoll_wait", "epoll_pwait", "futex",
         "restart_syscall", "nanosleep", "clock_nanosleep", "wait4"}


def trace_table(rows, top=6):
    """Where the time of a traced export goes: rows of (file system, MiB, traced_cases())."""
    if not rows:
        return []
    out = [para("The program's export once more in each case, under `strace -f -T` attached to",
                "it (so slower than above): its time; the calls that wait (poll, futex, ...: all",
                "threads', so they overlap); and the other system calls it spent the most in, ms",
                "(calls)."),
           "| file system | size | case | export ms | waiting ms | "
           "other system calls, ms (calls) |",
           "|---|---|---|---|---|---|"]
    for label, size_mib, cases in rows:
        for mode, (seconds, sums) in cases.items():
            waits = sum(total for name, (_, total) in sums.items() if name in WAITS)
            ranked = sorted(((name, v) for name, v in sums.items() if name not in WAITS),
                            key=lambda kv: -kv[1][1])[:top]
            calls = ", ".join(f"{name} {total * 1000:.0f} ({n})" for name, (n, total) in ranked)
            out.append(f"| {label} | {size_mib} MiB | {CASES[mode]} | {seconds * 1000:.0f} | "
                       f"{waits * 1000:.0f} | {calls} |")
    out.append("")
    return out
