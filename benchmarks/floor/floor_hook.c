/* The "floor": a frame-evaluation hook that does nothing but hand the frame to the default
 * evaluator. Installing any hook makes CPython 3.11 route every call through it and stop inlining
 * Python-to-Python calls, so a program run under this hook pays the price of the hook design and
 * nothing else. The profiler's overhead above this floor is our own code. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "the floor hook is written for CPython 3.11"
#endif

/* The frame stays opaque: the hook never looks inside it, so the internal frame layout (and the
 * Py_BUILD_CORE headers that describe it) are not needed here. */
static PyObject *floor_eval_frame(PyThreadState *tstate, struct _PyInterpreterFrame *frame,
                                  int throw_flag) {
    return _PyEval_EvalFrameDefault(tstate, frame, throw_flag);
}

static PyObject *floor_install(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Get(), floor_eval_frame);
    Py_RETURN_NONE;
}

static PyObject *floor_uninstall(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Get(), _PyEval_EvalFrameDefault);
    Py_RETURN_NONE;
}

static PyObject *floor_installed(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    return PyBool_FromLong(_PyInterpreterState_GetEvalFrameFunc(PyInterpreterState_Get()) ==
                           floor_eval_frame);
}

static PyMethodDef floor_methods[] = {
    {"install", floor_install, METH_NOARGS, "Install the do-nothing frame-evaluation hook."},
    {"uninstall", floor_uninstall, METH_NOARGS, "Put back the default frame evaluation."},
    {"installed", floor_installed, METH_NOARGS, "Whether the do-nothing hook is the current one."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "_bench_floor",
    "A frame-evaluation hook that only calls the default evaluator (benchmark baseline).", -1,
    floor_methods,
};

PyMODINIT_FUNC PyInit__bench_floor(void) { return PyModule_Create(&floor_module); }
