"""Running the files on Dask distributed: a local cluster of single-threaded
worker processes, or an existing scheduler. Each file is one task; Dask
reschedules the tasks of a worker that dies."""
import logging
import os
import secrets
import sys

from distributed import Client, LocalCluster, as_completed, wait

from . import lockstep
from .results import FAILED


class EngineError(Exception):
    """The cluster could not be started or reached, or its workers cannot run the tasks."""


def local_cluster(workers, threads=lockstep.STREAMS_PER_WORKER):
    """One worker process per core on loopback. The library computes on the
    calling thread and starts no threads of its own; each worker runs several
    files at once, one thread each, whose hops go through the network
    together (batch/lockstep.py), so a worker uses about one core."""
    # The workers' own log lines (preloads, restarts) would garble the
    # progress bar; what matters reaches the results table. Errors too: at
    # the end of a run a worker's heartbeat can meet the closing scheduler
    # and log a traceback of that race, although every file is done.
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "critical")
    return LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                        host="127.0.0.1",
                        dashboard_address=None, silence_logs=logging.CRITICAL,
                        preload=["corvane.batch.local_worker"])


def _worker_check():
    # Runs on every worker: the package and the library must load there.
    import corvane
    from corvane.batch import audio  # noqa: F401
    return corvane.CONTRACT_VERSION


def connect(scheduler, workers, wait_seconds=60, threads=lockstep.STREAMS_PER_WORKER):
    """A client on a new local cluster (`threads` files at a time per
    worker), or on `scheduler` once it has a worker."""
    cluster = None
    try:
        if scheduler:
            client = Client(scheduler, timeout=wait_seconds)
            client.wait_for_workers(1, timeout=wait_seconds)
        else:
            cluster = local_cluster(workers, threads)
            client = Client(cluster)
    except (OSError, TimeoutError) as e:
        if cluster is not None:
            cluster.close()
        where = scheduler or "a local cluster"
        raise EngineError(f"cannot use {where}: {e}") from None
    except BaseException:  # interrupted while the workers start: none is left running
        if cluster is not None:
            cluster.close()
        raise
    try:
        versions = client.run(_worker_check)
    except Exception as e:  # noqa: BLE001 - report what the worker said
        close(client, cluster)
        raise EngineError(f"a worker cannot load corvane (install the package and the library on every "
                          f"worker): {type(e).__name__}: {e}") from None
    import corvane
    wrong = {w: v for w, v in versions.items() if v != corvane.CONTRACT_VERSION}
    if wrong:
        close(client, cluster)
        raise EngineError(f"workers with another corvane version: {wrong}")
    return client, cluster


def close(client, cluster):
    for thing in (client, cluster):
        if thing is not None:
            try:
                thing.close()
            except Exception:  # noqa: BLE001 - closing after a failure or an interrupt
                pass


def worker_failure_row(job, settings, error):
    """The row of a task that Dask gave up on (its workers kept dying)."""
    text = f"{type(error).__name__}: {error}"
    return dict(input=job.name, output=job.output_name, model=settings.model or "", status=FAILED,
                error=" ".join(text.split()), settings=settings.key())


# How long the files the local workers are on may take to stop after an
# interruption (they stop at their next second of audio); only a hung worker
# reaches it.
STOP_PATIENCE_SECONDS = 120


def _stop_worker():
    from corvane.batch import audio
    audio.STOP.set()


def run(client, jobs, settings, on_row, task=lockstep.enhance_file, local=False):
    """Submits one task(job, settings) per job and calls on_row(job, row) in
    completion order.

    Interrupted (KeyboardInterrupt), it cancels what has not started. On a
    `local` cluster it first stops the workers (Ctrl-C and a hang-up reach
    them anyway; kill reaches only this process) and then still reports the
    rows of the files they were on: a file finished in that moment has its
    output renamed into place, and its row must say so, or a rerun would
    take the output for a stray. The signal is raised again afterwards."""
    run_id = secrets.token_hex(6)  # tasks of runs sharing a scheduler never collide
    futures = client.map(task, jobs, settings=settings, pure=False,
                         key=[f"corvane-batch-{i}-{run_id}" for i in range(len(jobs))])
    job_of = {future.key: job for future, job in zip(futures, jobs)}
    delivered = set()

    def deliver(future, stopping=False):
        # Marked only once its row is through: one cut short by the signal is delivered again.
        if future.key in delivered:
            return
        job = job_of[future.key]
        if future.status == "finished":
            on_row(job, future.result())
        elif not (stopping and future.status == "cancelled"):
            try:
                error = future.exception()
            except Exception as e:  # noqa: BLE001 - a cancelled future raises instead
                error = e
            on_row(job, worker_failure_row(job, settings, error))
        delivered.add(future.key)
        future.release()

    try:
        for future in as_completed(futures):
            deliver(future)
    except KeyboardInterrupt:
        if local:
            _finish_what_runs(client, futures, lambda future: deliver(future, stopping=True))
        else:
            client.cancel(futures)
        raise
    except BaseException:
        client.cancel(futures)
        raise


# Scheduler states of a task that no worker has started.
_UNSTARTED = ("released", "waiting", "queued", "no-worker")


def _unstarted(keys, dask_scheduler=None):
    # Runs on the scheduler, in one go: its view cannot change half-way.
    tasks = dask_scheduler.tasks
    return [key for key in keys if key in tasks and tasks[key].state in _UNSTARTED]


def _finish_what_runs(client, futures, deliver):
    """Only the tasks no worker has started are cancelled. A task that has
    finished can still look unfinished here (the client hears of its result
    after the scheduler does): its output is in place, so it is waited for
    and its row delivered. The workers are stopped first, so a task that
    starts after the scheduler's answer is abandoned at once."""
    try:
        client.run(_stop_worker, on_error="ignore")
        unstarted = set(client.run_on_scheduler(_unstarted, [f.key for f in futures if not f.done()]))
        client.cancel([f for f in futures if f.key in unstarted])
        wait([f for f in futures if f.key not in unstarted], timeout=STOP_PATIENCE_SECONDS)
    except Exception:  # noqa: BLE001 - a worker that does not stop in time (or at all) is not waited for
        pass
    client.cancel([f for f in futures if not f.done()])
    for future in futures:
        if future.done():
            deliver(future)


def progress_bar(total, quiet, file=None):
    """A tqdm bar of files with the audio hours done, on a terminal only (`file`, default stderr)."""
    from tqdm import tqdm
    file = file or sys.stderr
    return tqdm(total=total, unit="file", file=file, disable=quiet or not file.isatty(), dynamic_ncols=True,
                bar_format="{l_bar}{bar}| {n_fmt}/{total_fmt} files [{elapsed}<{remaining}{postfix}]")
