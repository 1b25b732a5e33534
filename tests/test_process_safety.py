"""The profiled program is never taken down by the profiler: deep recursion and fork."""

import textwrap


def test_deep_recursion_raises_recursion_error_instead_of_overflowing(write_script, run_profiled):
    # With a frame-evaluation hook (KELVORINE_FRAMES=hook) every Python call recurses in C; a
    # recursion limit far above what the C stack holds must end in RecursionError, and the program
    # must carry on. (Read from frame chains, the interpreter recurses as it does plainly.)
    script = write_script(
        """
        import sys
        sys.setrecursionlimit(1_000_000)

        def rec(n):
            return 0 if n == 0 else 1 + rec(n - 1)

        def gen(n):
            if n == 0:
                yield 0
            else:
                yield from gen(n - 1)

        for attempt in (lambda: rec(300_000), lambda: list(gen(300_000))):
            try:
                attempt()
                print("completed")
            except RecursionError as error:
                print("RecursionError:", error)
        print(rec(5_000))
        """
    )
    result = run_profiled(["--multiple-jobs", str(script)], env={"KELVORINE_FRAMES": "hook"})
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[-1] == "5000"
    for line in lines[:2]:
        assert line in ("completed", "RecursionError: maximum recursion depth exceeded (C stack)")


def test_forked_children_run_untracked_and_unharmed(write_script, run_profiled):
    # A child forked while the state thread is busy must not inherit locks it could block on: it
    # runs with tracking off and gives the same results, and the parent keeps tracking.
    script = write_script(
        textwrap.dedent(
            """
            import ctypes, multiprocessing as mp, threading
            from kelvorine._library import library_path

            lib = ctypes.CDLL(library_path())

            def tracking_status():
                current, peak = ctypes.c_uint64(), ctypes.c_uint64()
                return lib.kelvorine_get_allocated_memory(ctypes.byref(current), ctypes.byref(peak))

            def work(i):
                blocks = [bytes(200_000) for _ in range(50)]
                return i * len(blocks), tracking_status()

            if __name__ == "__main__":
                mp.set_start_method("fork")
                keep = []
                for round in range(3):
                    keep.append([bytearray(1 << 20) for _ in range(8)])  # keeps the state thread busy
                    with mp.Pool(2) as pool:
                        print(pool.map(work, range(4)))
                print("parent", tracking_status())
            """
        )
    )
    result = run_profiled(["--multiple-jobs", str(script)])
    assert result.returncode == 0, result.stderr
    expected_children = "[(0, -1), (50, -1), (100, -1), (150, -1)]"
    assert result.stdout.splitlines() == [expected_children] * 3 + ["parent 0"]


def test_after_a_fatal_error_the_hook_goes_and_running_frames_unwind(write_script, run_profiled):
    # A second initialisation is a fatal internal error: profiling is switched off and the
    # default frame evaluation comes back. Frames entered under the hook still return normally,
    # and new calls are no longer tracked (two different callees now see the same stack).
    script = write_script(
        """
        import ctypes, time
        from kelvorine import api
        from kelvorine._library import library_path

        lib = ctypes.PyDLL(library_path())
        lib.kelvorine_get_callstack_fingerprint.restype = ctypes.c_uint64

        capi = ctypes.pythonapi
        capi.PyInterpreterState_Get.restype = ctypes.c_void_p
        capi._PyInterpreterState_GetEvalFrameFunc.argtypes = [ctypes.c_void_p]
        capi._PyInterpreterState_GetEvalFrameFunc.restype = ctypes.c_void_p
        DEFAULT_EVAL = ctypes.cast(capi._PyEval_EvalFrameDefault, ctypes.c_void_p).value

        def default_eval_back():
            interpreter = capi.PyInterpreterState_Get()
            return capi._PyInterpreterState_GetEvalFrameFunc(interpreter) == DEFAULT_EVAL

        def first():
            return lib.kelvorine_get_callstack_fingerprint()

        def second():
            return lib.kelvorine_get_callstack_fingerprint()

        def differ():
            return len({f() for f in (first, second)}) == 2

        def deep(n):
            if n:
                return deep(n - 1) + 1
            tracked = differ()
            try:
                setup = api._load_module("_kelvorine_setup")
                setup.kelvorine_initialize(setup.InitializationMode.ParentProcessMultipleJobs)
            except BaseException as error:
                print(type(error).__name__, isinstance(error, Exception))
            # The removal runs on its own thread, with the interpreter lock: wait until the
            # interpreter's frame evaluation is the default one again. The deadline only ends a hang.
            deadline = time.monotonic() + 30
            while not default_eval_back() and time.monotonic() < deadline:
                time.sleep(0.001)
            print("default evaluation back:", default_eval_back())
            untracked = not differ()
            return 100 * tracked + 10 * untracked

        print(deep(20))
        print(sum(i * i for i in range(10)))
        """
    )
    result = run_profiled(["--multiple-jobs", str(script)])
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "InternalError False",
        "default evaluation back: True",
        "130",
        "285",
    ]
