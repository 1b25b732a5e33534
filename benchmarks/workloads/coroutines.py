"""Coroutine-heavy asyncio: many small tasks passing items through queues, awaiting small coroutines.

Every await of a coroutine and every resumption of a task is a frame entry: under a frame hook
each goes through the C stack, read from the interpreter's frame chains it costs nothing.
"""

import asyncio
import os

from _timing import run_timed  # the workloads' own helper, next to this file

SCALE = float(os.environ.get("KELVORINE_BENCH_SCALE", "1"))


async def transform(value):
    await asyncio.sleep(0)
    return (value * 7 + 3) % 1009


async def stage(inbox, outbox):
    while True:
        value = await inbox.get()
        if value is None:
            await outbox.put(None)
            return
        await outbox.put(await transform(value))


async def sink(inbox):
    total = 0
    while (value := await inbox.get()) is not None:
        total += value
    return total


async def pipeline(items, stages):
    queues = [asyncio.Queue(maxsize=8) for _ in range(stages + 1)]
    workers = [asyncio.create_task(stage(queues[i], queues[i + 1])) for i in range(stages)]
    collector = asyncio.create_task(sink(queues[-1]))
    for value in range(items):
        await queues[0].put(value)
    await queues[0].put(None)
    await asyncio.gather(*workers)
    return await collector


async def fan_out(count):
    async def small(i):
        await asyncio.sleep(0)
        return await transform(i)

    return sum(await asyncio.gather(*(small(i) for i in range(count))))


async def run():
    rounds = max(1, int(150 * SCALE))
    results = []
    for _ in range(rounds):
        results.append(await pipeline(400, 4))
        results.append(await fan_out(300))
    return sum(results)


def main():
    print(asyncio.run(run()))


if __name__ == "__main__":
    run_timed(main)
