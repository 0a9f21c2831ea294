"""CPU time of the processes a benchmark starts, read from /proc: which process and thread spent
how much, independent of how busy the rest of the machine is."""

import os
from pathlib import Path

TICKS = os.sysconf("SC_CLK_TCK")


def _stat_fields(path):
    text = Path(path).read_text()
    # The command name is in parentheses and may hold spaces; the fields after it are fixed.
    return text[text.rindex(")") + 2:].split()


def parent_of(pid):
    try:
        return int(_stat_fields(f"/proc/{pid}/stat")[1])
    except (OSError, ValueError, IndexError):
        return None


def command_of(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and parent_of(int(entry)) == pid:
            found.append(int(entry))
    return found


def descendants_of(pid):
    found = []
    queue = [pid]
    while queue:
        for child in children_of(queue.pop()):
            found.append(child)
            queue.append(child)
    return found


def cpu_seconds(pid, thread=None):
    """User plus system CPU time of one thread (`thread`) or of every thread of `pid`."""
    tasks = [thread] if thread is not None else [int(t) for t in os.listdir(f"/proc/{pid}/task")]
    total = 0
    for task in tasks:
        try:
            fields = _stat_fields(f"/proc/{pid}/task/{task}/stat")
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / TICKS


class CpuMeter:
    """The CPU time that the user-interface process (the one the driver started) and its web
    process spend between start() and stop(), main threads and whole processes. A navigation to
    another site may have moved the page to a new web process: the busiest one is the page's."""

    def __init__(self, driver_pid):
        children = children_of(driver_pid)
        if not children:
            raise RuntimeError("the driver started no process")
        self.ui = children[0]

    def _web_processes(self):
        return [pid for pid in descendants_of(self.ui) if command_of(pid).startswith("WebKitWebProces")]

    def _read(self):
        values = {"ui_main": cpu_seconds(self.ui, self.ui), "ui_all": cpu_seconds(self.ui)}
        for pid in self._web_processes():
            values[("web_main", pid)] = cpu_seconds(pid, pid)
            values[("web_all", pid)] = cpu_seconds(pid)
        return values

    def start(self):
        self._begin = self._read()

    def stop(self, per):
        """CPU microseconds per unit of work (`per` units) since start()."""
        end = self._read()
        spent = {key: end[key] - self._begin.get(key, 0.0) for key in end}
        result = {"ui_main_us": spent["ui_main"] * 1e6 / per, "ui_all_us": spent["ui_all"] * 1e6 / per}
        busiest = max((key[1] for key in spent if isinstance(key, tuple)),
                      key=lambda pid: spent[("web_main", pid)], default=None)
        if busiest is not None:
            result["web_main_us"] = spent[("web_main", busiest)] * 1e6 / per
            result["web_all_us"] = spent[("web_all", busiest)] * 1e6 / per
        return result
