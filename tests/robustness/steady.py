"""What repeated calls leave behind: tracked objects, Python memory and the native heap.

Each figure is taken after a warm-up and a full collection, over windows of many calls, so that a
leak of one object or a few bytes a call adds up far past the noise of the interpreter's caches.
"""

import ctypes
import gc
import sys
import tracemalloc


def _address_sanitizer():
    with open("/proc/self/maps", encoding="utf-8") as maps:
        return "libasan" in maps.read()


# Under the address sanitizer's allocator the traced figure grows with every call even for code
# that keeps nothing (uninstrumented modules included), so there only the other two figures count.
TRACED_BYTES_COUNT = not _address_sanitizer()


class _Heap(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


def _native_heap():
    """Bytes in use in the C heap, which C++ allocations and large Python buffers come from."""
    try:
        query = ctypes.CDLL(None).mallinfo2
    except AttributeError:
        return 0
    query.restype = _Heap
    heap = query()
    return heap.uordblks + heap.hblkhd


def _settle():
    # The interpreter's type attribute cache holds the last name looked up in each of its slots,
    # and each lookup by name from native code brings a new name object: the slots turn over
    # from call to call, so what a window seems to keep would depend on how far they turned.
    sys._clear_type_cache()
    gc.collect()


def _window(call, times):
    """What `times` calls leave: tracked objects, traced Python bytes, native heap bytes."""
    _settle()
    objects, heap = len(gc.get_objects()), _native_heap()
    tracemalloc.start()
    try:
        for _ in range(times):
            call()
        _settle()
        traced = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    return len(gc.get_objects()) - objects, traced, _native_heap() - heap


def growth_per_call(call, times=250, warm_up=30):
    """(tracked objects, traced bytes, heap bytes) that one more call leaves, on average.

    A window of `times` calls is compared with one of three times as many: what a call keeps
    until the next one replaces it, and caches that fill once, are the same in both and cancel.
    """
    for _ in range(warm_up):
        call()
    short = _window(call, times)
    long = _window(call, 3 * times)
    return tuple((b - a) / (2 * times) for a, b in zip(short, long, strict=True))
