/*
 * Defines the Python type InitializationMode, whose three values exist only as the class
 * attributes ParentProcessSingleJob, ParentProcessMultipleJobs and ChildProcessPostFork. Each
 * attribute is a descriptor whose get builds a new mode object carrying its stored value, so
 * equality is by value and identity is not. initialization_mode_type readies both types on first
 * use and fills the class dict. initialization_mode_value turns a mode object back into the C++
 * enum.
 */
#include "lib/initialization_mode.hpp"

#include <cstddef>

namespace kelvorine {

namespace {

struct ModeObject {
  PyObject_HEAD
  int value;
};

// Each name's index is its value (0, 1, 2). mode_repr and the attribute setup both index this
// array by value, so values must stay in that range.
constexpr const char* MODE_NAMES[] = {"ParentProcessSingleJob", "ParentProcessMultipleJobs",
                                      "ChildProcessPostFork"};

PyObject* mode_repr(PyObject* self) {
  // The value is always 0 to 2, because instances come only from the three attributes.
  int v = reinterpret_cast<ModeObject*>(self)->value;
  return PyUnicode_FromFormat("InitializationMode.%s", MODE_NAMES[v]);
}

// Lets int(mode) give the value, for example 2 for ChildProcessPostFork.
PyObject* mode_int(PyObject* self) { return PyLong_FromLong(reinterpret_cast<ModeObject*>(self)->value); }

// == and != by value against another InitializationMode or an int; everything else is
// NotImplemented (so ordering comparisons raise TypeError).
PyObject* mode_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long mine = reinterpret_cast<ModeObject*>(self)->value;
  long theirs;
  if (Py_IS_TYPE(other, initialization_mode_type())) {
    theirs = reinterpret_cast<ModeObject*>(other)->value;
  } else if (PyLong_Check(other)) {
    int overflow = 0;
    theirs = PyLong_AsLongAndOverflow(other, &overflow);
    // An int too large for a long, such as 2**70, becomes -1, which no mode (0 to 2) equals, so ==
    // gives False and != gives True.
    if (overflow != 0) theirs = -1;  // cannot equal any mode
    else if (theirs == -1 && PyErr_Occurred()) return nullptr;
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  // For example, ChildProcessPostFork == 2 is True and ParentProcessSingleJob != 0 is False.
  bool equal = mine == theirs;
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

PyNumberMethods MODE_AS_NUMBER = [] {
  PyNumberMethods m{};
  m.nb_int = mode_int;
  return m;
}();

PyTypeObject MODE_TYPE = [] {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "_kelvorine_setup.InitializationMode";
  t.tp_basicsize = sizeof(ModeObject);
  // Instances come only from the class attributes.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
  t.tp_doc = "How kelvorine_initialize sets the process up.";
  t.tp_repr = mode_repr;
  t.tp_richcompare = mode_richcompare;
  t.tp_as_number = &MODE_AS_NUMBER;
  return t;
}();

// A class attribute that yields a fresh instance on every access.
struct ModeAttr {
  PyObject_HEAD
  int value;
};

PyObject* mode_attr_get(PyObject* self, PyObject*, PyObject*) {
  // Every attribute access allocates a new object, so two reads of the same attribute compare
  // equal but are not the same object.
  ModeObject* m = PyObject_New(ModeObject, &MODE_TYPE);
  if (m == nullptr) return nullptr;
  m->value = reinterpret_cast<ModeAttr*>(self)->value;
  return reinterpret_cast<PyObject*>(m);
}

PyTypeObject MODE_ATTR_TYPE = [] {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "_kelvorine_setup._InitializationModeAttribute";
  t.tp_basicsize = sizeof(ModeAttr);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
  t.tp_descr_get = mode_attr_get;
  return t;
}();

}  // namespace

PyTypeObject* initialization_mode_type() {
  // Later calls skip the setup. A failed setup leaves ready false, so the next call tries again.
  static bool ready = false;
  if (ready) return &MODE_TYPE;
  // The attribute type is readied first because objects of it are created below. Readying
  // MODE_TYPE creates the tp_dict that the loop fills.
  if (PyType_Ready(&MODE_ATTR_TYPE) < 0 || PyType_Ready(&MODE_TYPE) < 0) return nullptr;
  for (int v = 0; v < 3; ++v) {
    ModeAttr* attr = PyObject_New(ModeAttr, &MODE_ATTR_TYPE);
    if (attr == nullptr) return nullptr;
    attr->value = v;
    int rc = PyDict_SetItemString(MODE_TYPE.tp_dict, MODE_NAMES[v], reinterpret_cast<PyObject*>(attr));
    Py_DECREF(attr);
    if (rc < 0) return nullptr;
  }
  // Needed after writing tp_dict directly, so that cached attribute lookups see the new entries.
  PyType_Modified(&MODE_TYPE);
  ready = true;
  return &MODE_TYPE;
}

bool initialization_mode_value(PyObject* obj, InitializationMode* out) {
  // Only exact mode objects are accepted. An int or any other object returns false and leaves *out
  // unchanged.
  if (!Py_IS_TYPE(obj, &MODE_TYPE)) return false;
  *out = static_cast<InitializationMode>(reinterpret_cast<ModeObject*>(obj)->value);
  return true;
}

}  // namespace kelvorine
