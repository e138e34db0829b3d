"""Prints how many pytest workers this machine holds, at least one: one a core, and 3 GB of memory
each for the worker's local Spark session (a JVM of 2 GB of heap, which it fills before it collects
its garbage) and the worker's models, beside 2 GB kept for the system."""

import os

GB = 2**30
A_WORKER = 3 * GB
KEPT = 2 * GB

cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
try:
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
except (ValueError, OSError, AttributeError):
    memory = KEPT + A_WORKER
print(max(1, min(cores or 1, int((memory - KEPT) // A_WORKER))))
