"""Preloaded into the worker processes of the local cluster.

A terminal's Ctrl-C reaches every process of the foreground group, the
workers included. A worker then abandons the file it is on (its temporary
output is removed, nothing is renamed) and leaves the rest to the client,
which cancels the tasks, closes the cluster and removes whatever a killed
worker left half-written.
"""
import signal
import threading

from corvane.batch import audio


def _stop(signum, frame):
    audio.STOP.set()


def dask_setup(worker):
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, _stop)
