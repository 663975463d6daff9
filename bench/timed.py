#!/usr/bin/env python3
"""Times one run of a command for the benchmarks.

  timed.py REPORT COMMAND [ARGS...]   runs COMMAND under /usr/bin/time -v and
                                      writes "<wall s> <peak RSS KiB> <CPU s>"
                                      to REPORT; the exit status is COMMAND's
  timed.py --calibrate                prints "<CPU s> <wall s>": what
                                      /usr/bin/time itself adds to a run

The command keeps this process's stdin, stdout and stderr. /usr/bin/time
rounds wall and CPU time to 10 ms, coarse next to runs of 0.1 s, so those
two are measured here: wall time on a monotonic clock, CPU time (user +
system, to the microsecond) from the kernel's accounting of time's process,
which includes the command it waited for. What time adds to both (its own
start, about 5 ms of CPU on a small virtual machine) is taken off with the
figures of --calibrate passed in TIMED_OVERHEAD. The peak RSS is time's own
report: a child of this interpreter would count the interpreter's size.
"""
import os
import statistics
import sys
import time


def spawn_and_wait(argv: list[str]) -> tuple[int, float, float]:
    """Runs argv; returns its wait status, CPU seconds and wall seconds."""
    started = time.monotonic_ns()
    # posix_spawn does not copy this interpreter's memory map, which a fork
    # would charge to the child's CPU time.
    pid = os.posix_spawn(argv[0], argv, os.environ)
    _, status, usage = os.wait4(pid, 0)
    wall = (time.monotonic_ns() - started) / 1e9
    return status, usage.ru_utime + usage.ru_stime, wall


def calibrate() -> None:
    """The median difference between `true` under time and `true` alone."""
    cpu, wall = [], []
    for _ in range(9):
        _, timed_cpu, timed_wall = spawn_and_wait(["/usr/bin/time", "-o", "/dev/null", "/bin/true"])
        _, bare_cpu, bare_wall = spawn_and_wait(["/bin/true"])
        cpu.append(timed_cpu - bare_cpu)
        wall.append(timed_wall - bare_wall)
    print(f"{max(statistics.median(cpu), 0):.4f} {max(statistics.median(wall), 0):.4f}")


def peak_rss(time_report: str) -> str:
    with open(time_report, encoding="ascii") as report:
        for line in report:
            name, _, value = line.strip().partition(": ")
            if name == "Maximum resident set size (kbytes)":
                return value
    return "0"


def main() -> int:
    if sys.argv[1:] == ["--calibrate"]:
        calibrate()
        return 0
    report, command = sys.argv[1], sys.argv[2:]
    overhead_cpu, overhead_wall = (float(f) for f in os.environ.get("TIMED_OVERHEAD", "0 0").split())
    time_report = report + ".time"
    status, cpu, wall = spawn_and_wait(["/usr/bin/time", "-v", "-o", time_report] + command)
    cpu, wall = max(cpu - overhead_cpu, 0), max(wall - overhead_wall, 0)
    with open(report, "w", encoding="ascii") as out:
        out.write(f"{wall:.4f} {peak_rss(time_report)} {cpu:.4f}\n")
    if os.WIFEXITED(status):
        return os.WEXITSTATUS(status)
    return 128 + os.WTERMSIG(status)


if __name__ == "__main__":
    sys.exit(main())
