"""The output folder of a command (``lumaret demo``, ``lumaret sweep``): it holds
the files of one run, all of them or none.

Each file is written under a temporary name in the folder (``.NAME.XXXX.part``)
and renamed into place only when every file of the run is complete; until then
the folder keeps the previous run's files as they were. A manifest (one per
command, ``.lumaret-demo-files``, ``.lumaret-sweep-files``) lists the files the
command wrote last, so that a run writing fewer files (``--no-chart``,
``--no-heatmap``) removes the earlier run's extra ones, and only those: a file of
the same name that the command did not write is left as it is and reported.
Nor is such a file ever replaced: a run that would write it stops, on entry
when the command names its files then and at the latest before any file is
put in place, with an :class:`OutputError` naming it.
"""

import os
import signal
import tempfile
import threading

__all__ = ["OutputError", "RunFolder"]


class OutputError(Exception):
    """The output folder cannot take the run's files; the message is one line."""


def _reason(e):
    return e.strerror or str(e)


def _umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


class _InterruptsHeld:
    """Holds Ctrl-C back while the files are renamed into place, then delivers it."""

    def __enter__(self):
        self.caught = False
        self.installed = False
        if (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGINT) is not signal.SIG_IGN):
            self.previous = signal.signal(signal.SIGINT, self._catch)
            self.installed = True
        return self

    def _catch(self, signum, frame):
        self.caught = True

    def __exit__(self, *exc):
        if self.installed:  # a handler not set from Python reads as None: the default then
            signal.signal(signal.SIGINT, signal.SIG_DFL if self.previous is None else self.previous)
        if self.caught and exc[0] is None:
            raise KeyboardInterrupt
        return False


class RunFolder:
    """RunFolder(path, manifest, names=()): the output folder of one run; ``manifest``
    names the file that lists what the command wrote, ``names`` the files the run
    means to write (a file of one of them that the command did not write stops the
    run on entry).

    Use as a context manager: :meth:`write` stages files, :meth:`commit` puts
    them in place; leaving the block without a commit (an error, Ctrl-C)
    removes every staged file. Creating the folder and a first staged file
    happens on entry, so that a folder that cannot be written is reported
    before the run. ``removed`` and ``foreign`` tell, after the commit, which
    earlier files were removed and which files of the command's names were
    left because the command had not written them.
    """

    def __init__(self, path, manifest, names=()):
        self.path = os.fspath(path)
        self.manifest = manifest
        self.names = tuple(names)  # the files the run means to write, checked on entry
        self.staged = {}
        self.created = []  # folders made for this run, innermost first
        self.committed = False
        self.removed = []
        self.foreign = []

    def __enter__(self):
        folder = os.path.abspath(self.path)
        while not os.path.lexists(folder):
            self.created.append(folder)
            folder = os.path.dirname(folder)
        try:
            os.makedirs(self.path, exist_ok=True)
            probe = self._temporary(self.manifest)
        except BaseException as e:
            self.discard()
            if isinstance(e, OSError):
                raise OutputError("%s: cannot create the output folder: %s"
                                  % (self.path, _reason(e))) from None
            raise
        os.unlink(probe)
        try:
            self._refuse_foreign(self.names, self._earlier())
        except OutputError:
            self.discard()
            raise
        return self

    def __exit__(self, *exc):
        if not self.committed:
            self.discard()
        return False

    def _temporary(self, name):
        try:
            fd, tmp = tempfile.mkstemp(prefix="." + name + ".", suffix=".part", dir=self.path)
        except OSError as e:
            raise OutputError("%s: cannot write in the output folder: %s"
                              % (self.path, _reason(e))) from None
        try:  # the mode a plain open() would give, not the private one of a temporary file
            os.fchmod(fd, 0o666 & ~_umask())
        finally:
            os.close(fd)
        return tmp

    def target(self, name):
        return os.path.join(self.path, name)

    def write(self, name, fill, binary=False):
        """Stage file ``name``: ``fill(f)`` writes it to an open file ``f`` (text,
        UTF-8 with ``\\n`` lines, unless ``binary``)."""
        tmp = self._temporary(name)
        self.staged[name] = tmp
        try:
            if binary:
                with open(tmp, "wb") as f:
                    fill(f)
            else:
                with open(tmp, "w", encoding="utf-8", newline="") as f:
                    fill(f)
        except OSError as e:
            raise OutputError("%s: cannot write: %s" % (self.target(name), _reason(e))) from None

    def discard(self):
        """Remove every staged file, and the folders made for this run."""
        for tmp in self.staged.values():
            try:
                os.unlink(tmp)
            except FileNotFoundError:
                pass
        self.staged.clear()
        for folder in self.created:
            try:
                os.rmdir(folder)
            except OSError:
                break
        self.created = []

    def _refuse_foreign(self, names, earlier):
        """A file of one of ``names`` that the command's earlier run did not write is the
        user's: it is never replaced."""
        for name in names:
            target = self.target(name)
            if name not in earlier and os.path.lexists(target) and not os.path.isdir(target):
                raise OutputError("%s: a file of that name is in the output folder and is not "
                                  "from an earlier run (%s does not list it); move it away or "
                                  "choose another output folder" % (target, self.manifest))

    def _earlier(self):
        try:
            with open(self.target(self.manifest), encoding="utf-8") as f:
                return [line.strip() for line in f if line.strip()]
        except (OSError, UnicodeDecodeError):
            return []

    def commit(self, known=()):
        """Rename the staged files into place, record them in the manifest, and
        remove the files of the earlier run that this run did not write.
        ``known``: the names the command may write; only those are ever removed,
        and those in the folder that this run did not write and could not
        remove are reported in ``foreign``."""
        names = list(self.staged)
        for name in names + [self.manifest]:  # found now, before any file is replaced
            if os.path.isdir(self.target(name)):
                raise OutputError("%s: cannot put the file in place: a folder of that name is "
                                  "in the way" % self.target(name))
        earlier = self._earlier()
        self._refuse_foreign(names, earlier)
        manifest = self._temporary(self.manifest)
        self.staged[self.manifest] = manifest
        try:
            with open(manifest, "w", encoding="utf-8") as f:
                f.write("".join(name + "\n" for name in names))
        except OSError as e:
            raise OutputError("%s: cannot write: %s" % (self.target(self.manifest), _reason(e))) \
                from None
        with _InterruptsHeld():
            try:
                for name, tmp in self.staged.items():
                    os.replace(tmp, self.target(name))
            except OSError as e:
                raise OutputError("%s: cannot put the file in place: %s"
                                  % (self.target(name), _reason(e))) from None
            self.staged.clear()
            self.committed = True
            for name in earlier:
                if name in names or name not in known:
                    continue  # only the command's own names, as listed by its earlier run
                try:
                    os.unlink(self.target(name))
                    self.removed.append(name)
                except FileNotFoundError:
                    pass
                except OSError:
                    pass  # reported as a file left in the folder below
        self.foreign = [name for name in known if name not in names
                        and os.path.exists(self.target(name))]
        return names
