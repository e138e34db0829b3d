"""Timing a call, alone or taking turns with its baseline."""

import time


def best_of(runs, work):
    """The shortest time of the call; its answer is dropped after the clock stops, as a caller
    keeps what it asked for."""
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        answer = work()
        times.append(time.perf_counter() - start)
        del answer
    return min(times)


def fastest_in_turns(runs, *works):
    """The shortest time of each call, the calls taking turns so that a busy spell of the machine
    hits them alike."""
    best = [float("inf")] * len(works)
    for _ in range(runs):
        for position, work in enumerate(works):
            best[position] = min(best[position], best_of(1, work))
    return best
