"""Many log files through quarvel-replay's own code, on local processes or a dask cluster.

    results = quarvel.process_files(paths, "results/", rate=200.0, robust=True)
    results = quarvel.process_files(paths, "results/", client=Client("tcp://scheduler:8786"))

Each log is run exactly as `quarvel-replay --output-dir` runs it (the same C++ code, options
and bytes): its output is written to a temporary file beside OUTPUT_DIR/NAME.csv and renamed to
that name only when the whole log has run. docs/study.md has the details.
"""

from __future__ import annotations

import os
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass

from . import _core

__all__ = ["FileResult", "process_files"]


@dataclass(frozen=True)
class FileResult:
    """What became of one log: where its output is, how many rows ran and how long it took.

    error is None when the output was written, else quarvel-replay's message (the log's name,
    its line and column when a line was at fault), and line that line (None when no line was).
    skipped: the output was there already (resume=True) and the log was not run again.
    """

    path: str
    output: str
    rows: int | None
    seconds: float
    error: str | None = None
    line: int | None = None
    skipped: bool = False

    @property
    def ok(self) -> bool:
        return self.error is None


def _number(value, name):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number, got {value!r}")
    return repr(float(value))


def _setting(value):
    return ("true" if value else "false") if isinstance(value, bool) else _number(value, "robust_settings")


def replay_arguments(rate=None, robust=False, **options):
    """quarvel-replay's arguments for quarvel.process's keywords (and the tool's other options
    as keywords: columns=, time=, time_unit=, gyro_unit=, max_gap=, delimiter=,
    output_columns=, euler=); ValueError or TypeError for what it cannot take."""
    args = []
    period = options.pop("period", None)
    if rate is not None and period is not None:
        raise ValueError("give rate or period, not both")
    if period is not None:
        rate = 1.0 / float(period)
    if rate is not None:
        args += ["--rate", _number(rate, "rate")]
    if "beta" in options:
        args += ["--beta", _number(options.pop("beta"), "beta")]
    init = options.pop("init", "identity")
    if isinstance(init, str) and init == "aligned":
        args.append("--init")
    elif not (isinstance(init, str) and init == "identity"):
        raise ValueError(f"init for files must be 'identity' or 'aligned', got {init!r}")
    if options.pop("dt", None) is not None:
        raise ValueError("dt does not apply to files: their periods come from rate or their time column")
    settings = options.pop("robust_settings", None)
    if robust:
        args.append("--robust")
    if settings is not None:
        if not robust:
            raise ValueError("robust_settings needs robust=True")
        if not isinstance(settings, dict):
            raise TypeError(f"robust_settings must be a dict of setting names, got {settings!r}")
        for name, value in settings.items():
            args += ["--robust-setting", f"{name}={_setting(value)}"]
    for name, value in options.items():
        if name in ("output_dir", "jobs", "help"):
            raise ValueError(f"{name} is not an option of a log's run")
        flag = "--" + name.replace("_", "-")
        if value is True:
            args.append(flag)
        elif value is not False and value is not None:
            args += [flag, value if isinstance(value, str) else _number(value, name)]
    _core._replay_check(args)
    return args


def _run_one(args, path, output):
    """One log, run where this is called (a local process or a dask worker)."""
    try:
        status, rows, line, _column, message, seconds = _core._replay_file(args, path, output)
    except Exception as e:  # noqa: BLE001 - a record, never an exception, for one log
        return FileResult(path, output, None, 0.0, f"{type(e).__name__}: {e}")
    error = message.strip() if status != 0 else None
    return FileResult(path, output, rows, seconds, error, line if status != 0 and line > 0 else None)


def _client_of(client):
    from distributed import Client  # only when asked for: dask is optional

    if isinstance(client, Client):
        return client, False
    if isinstance(client, str) or hasattr(client, "scheduler_address"):
        return Client(client), True  # a scheduler address, or a cluster such as LocalCluster
    raise TypeError(f"client must be a distributed.Client, a cluster or a scheduler address, got {client!r}")


def process_files(paths, output_dir, *, client=None, rate=None, robust=False, resume=False, jobs=None,
                  **options):
    """Run each log file as quarvel-replay would and write OUTPUT_DIR/NAME.csv for each.

    paths: the logs (NAME is each file's name without its extension; two logs with the same
    NAME are refused). client: a distributed.Client, a cluster (LocalCluster) or a scheduler
    address ("tcp://host:8786"); without one, local processes (jobs of them, default the
    machine's cores). rate, robust and options are quarvel.process's keywords (rate, period,
    beta, init "identity" or "aligned") and the tool's file options as keywords (columns,
    time, time_unit, gyro_unit, max_gap, delimiter, output_columns, euler);
    robust_settings={name: value} sets the robust layer's settings by their names. Bad options
    or names raise before any log runs. resume=True leaves logs whose output is already there
    (outputs appear only once complete). Returns one FileResult per path, in order; a log
    that fails is reported in its record and does not stop the others.
    """
    paths = [os.fspath(p) for p in ([paths] if isinstance(paths, (str, os.PathLike)) else paths)]
    output_dir = os.fspath(output_dir)
    args = replay_arguments(rate=rate, robust=robust, **options)
    outputs = _core._plan_outputs(paths, output_dir)
    os.makedirs(output_dir, exist_ok=True)
    results = [None] * len(paths)
    todo = []
    for i, (path, output) in enumerate(zip(paths, outputs)):
        if resume and os.path.isfile(output):
            results[i] = FileResult(path, output, None, 0.0, skipped=True)
        else:
            todo.append(i)
    if todo and client is not None:
        dask_client, own = _client_of(client)
        try:
            futures = dask_client.map(_run_one, [args] * len(todo), [paths[i] for i in todo],
                                      [outputs[i] for i in todo], pure=False)
            for i, future in zip(todo, futures):
                try:
                    results[i] = future.result()
                except Exception as e:  # noqa: BLE001 - a worker lost with its task: reported
                    results[i] = FileResult(paths[i], outputs[i], None, 0.0, f"dask: {type(e).__name__}: {e}")
        finally:
            if own:
                dask_client.close()
    elif todo:
        workers = min(len(todo), jobs or os.cpu_count() or 1)
        with ProcessPoolExecutor(max_workers=workers) as pool:
            done = pool.map(_run_one, [args] * len(todo), [paths[i] for i in todo], [outputs[i] for i in todo])
            for i, r in zip(todo, done):
                results[i] = r
    return results
