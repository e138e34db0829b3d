"""How many test workers the machine holds, read from small copies of the kernel's files: the
memory that is available, a control group's memory limit and CPU quota, of either version."""

import importlib.util
import os
from pathlib import Path

import pytest

GB = 2**30
TOOL = Path(__file__).parents[1] / "tools" / "test_workers.py"
SPEC = importlib.util.spec_from_file_location("worker_count", TOOL)
tool = importlib.util.module_from_spec(SPEC)
SPEC.loader.exec_module(tool)

# /proc/self/cgroup of a machine with both versions mounted, the process in group "job" below
# "runs", and of one with the second version alone.
HYBRID = "4:memory:/runs/job\n1:cpu,cpuacct:/runs/job\n0::/runs/job\n"
UNIFIED = "0::/runs/job\n"


def meminfo(total, available=None):
    lines = [f"MemTotal:       {total * GB // 1024} kB", "MemFree:        1024 kB"]
    if available is not None:
        lines.append(f"MemAvailable:   {available * GB // 1024} kB")
    return "\n".join(lines) + "\n"


# Each case: the files below the machine's root, the cores of the affinity, and the workers.
CASES = {
    "available memory, not total": ({"proc/meminfo": meminfo(24, 12)}, 15, 3),
    "total memory where the kernel reckons no available": ({"proc/meminfo": meminfo(24)}, 15, 7),
    "cores where memory is plenty": ({"proc/meminfo": meminfo(512, 500)}, 15, 15),
    "at least one": ({"proc/meminfo": meminfo(4, 1)}, 15, 1),
    "a memory limit below what is available": (
        {
            "proc/meminfo": meminfo(64, 60),
            "proc/self/cgroup": UNIFIED,
            "sys/fs/cgroup/runs/job/memory.max": f"{12 * GB}\n",
            "sys/fs/cgroup/runs/job/memory.current": f"{1 * GB}\n",
        },
        15,
        3,
    ),
    "a parent group's limit binds": (
        {
            "proc/meminfo": meminfo(64, 60),
            "proc/self/cgroup": UNIFIED,
            "sys/fs/cgroup/runs/memory.max": f"{8 * GB}\n",
            "sys/fs/cgroup/runs/memory.current": "0\n",
            "sys/fs/cgroup/runs/job/memory.max": "max\n",
        },
        15,
        2,
    ),
    "no limit, and a quota of 4.5 cores": (
        {
            "proc/meminfo": meminfo(64, 60),
            "proc/self/cgroup": UNIFIED,
            "sys/fs/cgroup/runs/job/memory.max": "max\n",
            "sys/fs/cgroup/runs/job/cpu.max": "450000 100000\n",
        },
        15,
        4,
    ),
    "no quota": (
        {
            "proc/meminfo": meminfo(64, 60),
            "proc/self/cgroup": UNIFIED,
            "sys/fs/cgroup/runs/job/cpu.max": "max 100000\n",
        },
        15,
        15,
    ),
    "a container that mounts its group as the root": (
        {
            "proc/meminfo": meminfo(64, 60),
            "proc/self/cgroup": UNIFIED,
            "sys/fs/cgroup/memory.max": f"{14 * GB}\n",
            "sys/fs/cgroup/memory.current": f"{3 * GB}\n",
            "sys/fs/cgroup/cpu.max": "200000 100000\n",
        },
        15,
        2,
    ),
    "the first version's limit and quota": (
        {
            "proc/meminfo": meminfo(64, 60),
            "proc/self/cgroup": HYBRID,
            "sys/fs/cgroup/unified/cgroup.controllers": "\n",
            "sys/fs/cgroup/memory/runs/job/memory.limit_in_bytes": f"{20 * GB}\n",
            "sys/fs/cgroup/memory/runs/job/memory.usage_in_bytes": f"{3 * GB}\n",
            "sys/fs/cgroup/cpu/runs/job/cpu.cfs_quota_us": "600000\n",
            "sys/fs/cgroup/cpu/runs/job/cpu.cfs_period_us": "100000\n",
        },
        15,
        5,
    ),
    "the first version without a limit or a quota": (
        {
            "proc/meminfo": meminfo(64, 30),
            "proc/self/cgroup": HYBRID,
            "sys/fs/cgroup/memory/runs/job/memory.limit_in_bytes": "9223372036854771712\n",
            "sys/fs/cgroup/memory/runs/job/memory.usage_in_bytes": f"{3 * GB}\n",
            "sys/fs/cgroup/cpu/runs/job/cpu.cfs_quota_us": "-1\n",
            "sys/fs/cgroup/cpu/runs/job/cpu.cfs_period_us": "100000\n",
        },
        15,
        9,
    ),
}


@pytest.mark.parametrize("files, cores, expected", CASES.values(), ids=CASES.keys())
def test_workers_fit_the_memory_and_cores_that_are_free(tmp_path, files, cores, expected):
    for name, content in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(content)
    assert tool.workers(tmp_path, cores) == expected


def test_this_machine_answers_a_count():
    assert 1 <= tool.workers() <= len(os.sched_getaffinity(0))
