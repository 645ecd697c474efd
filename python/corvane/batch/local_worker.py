"""Preloaded into the worker processes of the local cluster.

A terminal's Ctrl-C reaches every process of the foreground group, the
workers included, and so does the hang-up of a closed terminal (from the
shell and from the kernel). A worker then abandons the file it is on (its
temporary output is removed, nothing is renamed) and leaves the rest to the
client, which cancels the tasks, closes the cluster and removes whatever a
killed worker left half-written. A signal the run was started with ignored
(nohup) stays ignored here too.
"""
import signal
import threading

from corvane.batch import audio


def _stop(signum, frame):
    audio.STOP.set()


def dask_setup(worker):
    if threading.current_thread() is threading.main_thread():
        for number in (signal.SIGINT, signal.SIGHUP):
            if signal.getsignal(number) != signal.SIG_IGN:
                signal.signal(number, _stop)
