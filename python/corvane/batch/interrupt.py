"""How corvane-batch stops: Ctrl-C, kill and a closed terminal end a run the
same way, with 128 + the signal's number, and what could not be shown on a
terminal that has gone costs nothing else."""
import errno
import os
import signal

# The workers drop the file they are on, and what a killed worker left
# half-written is removed before the run exits.
INTERRUPTING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Interruptions:
    """While active, the first interrupting signal raises KeyboardInterrupt in
    the main thread and the signals are ignored from then on, so a second one
    (a terminal's shell and then the kernel both hang up the job) cannot cut
    the clean-up short. A signal the caller set to be ignored (nohup, a
    background job's Ctrl-C) stays ignored."""

    def __init__(self):
        self.received = None
        self._previous = {}

    def __enter__(self):
        for number in INTERRUPTING:
            current = signal.getsignal(number)
            if current != signal.SIG_IGN:
                self._previous[number] = current
                signal.signal(number, self._stop)
        return self

    def _stop(self, number, frame):
        self.hold()
        if self.received is None:
            self.received = number
            raise KeyboardInterrupt

    def hold(self):
        """Ignores the interrupting signals until the end (the clean-up runs undisturbed)."""
        for number in self._previous:
            signal.signal(number, signal.SIG_IGN)

    def __exit__(self, *exc):
        for number, handler in self._previous.items():
            # None: a handler set outside Python, which cannot be put back; the default is the nearest.
            signal.signal(number, signal.SIG_DFL if handler is None else handler)

    def status(self):
        """128 + the signal's number, as a shell reports a process the signal ended."""
        return 128 + (self.received or signal.SIGINT)


class Terminal:
    """A standard stream that outlives its terminal: once a closed terminal
    makes writing fail (EIO), the stream is pointed at /dev/null, so the run
    still cleans up and exits with its status instead of a traceback, and
    the interpreter's last flush has somewhere to go."""

    def __init__(self, stream):
        self._stream = stream

    def write(self, text):
        try:
            return self._stream.write(text)
        except OSError as e:
            self._silence(e)
            return len(text)

    def flush(self):
        try:
            self._stream.flush()
        except OSError as e:
            self._silence(e)

    def _silence(self, error):
        if error.errno not in (errno.EIO, errno.EPIPE):
            raise error
        null = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(null, self._stream.fileno())
        finally:
            os.close(null)
        try:
            self._stream.flush()  # what was held back goes nowhere now
        except OSError:
            pass

    def __getattr__(self, name):
        return getattr(self._stream, name)
