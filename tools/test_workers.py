"""Prints how many pytest workers this machine holds now, at least one: one a core that the process
may use, and 3 GB each of the memory that is available for the worker's local Spark session (a JVM
of 2 GB of heap, which it fills before it collects its garbage) and the worker's models, beside
2 GB kept for the system.

What counts is what is free when the run starts, not what the machine has: the memory is what the
kernel reckons available (`MemAvailable`, which leaves out what other programs hold), less where
a control group's limit leaves less, and the cores are those of the process's affinity, fewer
where a control group's CPU quota allows fewer. A limit set on a parent group binds its children,
so every group from the process's own up to the root is read."""

import os
import sys
from pathlib import Path

GB = 2**30
A_WORKER = 3 * GB
KEPT = 2 * GB
# The first version of control groups writes "no limit" as 2**63 - 1 rounded down to a page.
NO_LIMIT = 2**62


def text(path):
    try:
        return path.read_text()
    except OSError:
        return ""


def group_folders(root):
    """(version, folder) for each control group of the process and each of its parents, the
    process's own first. In a container that mounts its own group as the root, the path that /proc
    names is not there, and the root alone is read."""
    hierarchy = root / "sys/fs/cgroup"
    unified = (
        hierarchy / "unified" if (hierarchy / "unified/cgroup.controllers").exists() else hierarchy
    )
    found = []
    for line in text(root / "proc/self/cgroup").splitlines():
        _, controllers, path = line.split(":", 2)
        if controllers == "":
            mounts = [(2, unified)]
        else:
            named = [name for name in controllers.split(",") if name in ("memory", "cpu")]
            mounts = [(1, hierarchy / name) for name in named]
        relative = Path(path.lstrip("/"))
        for version, mount in mounts:
            for parent in (relative, *relative.parents):
                if (mount / parent).is_dir() and (version, mount / parent) not in found:
                    found.append((version, mount / parent))
    return found


def machine_memory():
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError, AttributeError):
        return KEPT + A_WORKER


def free_memory(root):
    fields = {}
    for line in text(root / "proc/meminfo").splitlines():
        name, _, value = line.partition(":")
        fields[name] = int(value.split()[0]) * 1024
    free = fields.get("MemAvailable") or fields.get("MemTotal") or machine_memory()
    for version, folder in group_folders(root):
        names = ["memory.max", "memory.current"]
        if version == 1:
            names = ["memory.limit_in_bytes", "memory.usage_in_bytes"]
        limit, used = (text(folder / name).strip() for name in names)
        if limit and limit != "max" and int(limit) < NO_LIMIT:
            free = min(free, int(limit) - int(used or 0))
    return free


def usable_cores(root, cores):
    for version, folder in group_folders(root):
        if version == 2:
            quota = text(folder / "cpu.max").split()
        else:
            quota = [
                text(folder / name).strip() for name in ("cpu.cfs_quota_us", "cpu.cfs_period_us")
            ]
        if len(quota) == 2 and all(quota) and quota[0] not in ("max", "-1"):
            cores = min(cores, int(quota[0]) // int(quota[1]))
    return cores


def workers(root=Path("/"), cores=None):
    """How many workers the machine under `root` holds, with `cores` in the process's affinity."""
    if cores is None:
        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return max(1, min(usable_cores(root, cores or 1), (free_memory(root) - KEPT) // A_WORKER))


if __name__ == "__main__":
    sys.stdout.write(f"{workers()}\n")
