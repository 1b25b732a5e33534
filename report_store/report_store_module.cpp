// `kelvorine._kelvorine_report_store`: the report archive for `kelvorine unpack` and for tests, in
// a module of its own so that opening a report never loads the profiler's preloaded library. The
// same file holds the C entry points through which the profiler library archives and uploads a
// report (report_store_entry.h); it loads this module only then.
//
//   generate_key() -> str
//   pack(archive_path, key, [(name, bytes), ...])      writes a new archive (the file must not exist)
//   unpack(archive_path, key, destination) -> (files written, [skipped entry names])
//   encrypt(key, payload) -> bytes                      the chunks alone, without the magic
//   decrypt(key, chunks) -> bytes
//
// Failures raise ArchiveError with the whole chain of causes as its message.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <fcntl.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "archive/archiver_v1.hpp"
#include "archive/combo_key.hpp"
#include "archive/encryption.hpp"
#include "archive/file_io.hpp"
#include "archive/unpack.hpp"
#include "base/export.hpp"

namespace {

using namespace kelvorine;

// Set once at module creation; the interpreter keeps the module (and so this class) alive.
PyObject* ARCHIVE_ERROR = nullptr;

PyObject* raise(const Error& error) {
  PyErr_SetString(ARCHIVE_ERROR, error.chain().c_str());
  return nullptr;
}

// A path argument as bytes (str or os.PathLike, through the file system encoding).
std::string path_of(PyObject* bytes) { return std::string(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes)); }

std::span<const uint8_t> bytes_of(const Py_buffer& b) {
  return {static_cast<const uint8_t*>(b.buf), static_cast<size_t>(b.len)};
}

PyObject* to_bytes(const std::vector<uint8_t>& v) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size()));
}

PyObject* generate_key(PyObject*, PyObject*) {
  auto key = generate_combo_key();
  if (!key) return raise(key.error());
  return PyUnicode_FromStringAndSize(key.value().data(), static_cast<Py_ssize_t>(key.value().size()));
}

Status pack_files(const std::string& archive_path, std::string key,
                  const std::vector<std::pair<std::string, std::string>>& files) {
  // A new file only, owner-only until it is complete.
  int fd = ::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return os_error("cannot create " + archive_path);
  auto archiver = ArchiverV1::create(UniqueFd(fd), std::move(key));
  if (!archiver) return archiver.error();
  for (const auto& [name, contents] : files)
    if (Status s = archiver.value()->add_file(name, contents); !s) return s.error().context("cannot add " + name);
  return archiver.value()->finish();
}

PyObject* pack(PyObject*, PyObject* args) {
  PyObject* path = nullptr;
  const char* key = nullptr;
  Py_ssize_t key_length = 0;
  PyObject* entries = nullptr;
  if (!PyArg_ParseTuple(args, "O&s#O:pack", PyUnicode_FSConverter, &path, &key, &key_length, &entries))
    return nullptr;
  const std::string archive_path = path_of(path);
  Py_DECREF(path);
  std::vector<std::pair<std::string, std::string>> files;
  PyObject* sequence = PySequence_Fast(entries, "pack: files must be a sequence of (name, bytes) pairs");
  if (sequence == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
    const char* name = nullptr;
    Py_ssize_t name_length = 0;
    Py_buffer contents;
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(sequence, i), "s#y*:pack", &name, &name_length, &contents)) {
      Py_DECREF(sequence);
      return nullptr;
    }
    files.emplace_back(std::string(name, name_length),
                       std::string(static_cast<const char*>(contents.buf), static_cast<size_t>(contents.len)));
    PyBuffer_Release(&contents);
  }
  Py_DECREF(sequence);
  Status status = ok_status();
  std::string key_text(key, key_length);
  Py_BEGIN_ALLOW_THREADS;
  status = pack_files(archive_path, std::move(key_text), files);
  Py_END_ALLOW_THREADS;
  if (!status) return raise(status.error());
  Py_RETURN_NONE;
}

PyObject* unpack_archive(PyObject*, PyObject* args) {
  PyObject* path = nullptr;
  PyObject* destination = nullptr;
  const char* key = nullptr;
  Py_ssize_t key_length = 0;
  if (!PyArg_ParseTuple(args, "O&s#O&:unpack", PyUnicode_FSConverter, &path, &key, &key_length,
                        PyUnicode_FSConverter, &destination))
    return nullptr;
  const std::string archive_path = path_of(path);
  const std::string destination_path = path_of(destination);
  Py_DECREF(path);
  Py_DECREF(destination);
  const std::string key_text(key, key_length);
  Result<UnpackSummary> result = Error("not run");
  Py_BEGIN_ALLOW_THREADS;
  int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result = os_error("cannot open " + archive_path);
  } else {
    UniqueFd file(fd);
    result = unpack(key_text, file.get(), destination_path);
  }
  Py_END_ALLOW_THREADS;
  if (!result) return raise(result.error());
  PyObject* skipped = PyList_New(0);
  if (skipped == nullptr) return nullptr;
  for (const std::string& name : result.value().skipped) {
    PyObject* item = PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (item == nullptr || PyList_Append(skipped, item) != 0) {
      Py_XDECREF(item);
      Py_DECREF(skipped);
      return nullptr;
    }
    Py_DECREF(item);
  }
  return Py_BuildValue("(nN)", static_cast<Py_ssize_t>(result.value().files), skipped);
}

PyObject* encrypt(PyObject*, PyObject* args) {
  const char* key = nullptr;
  Py_ssize_t key_length = 0;
  Py_buffer payload;
  if (!PyArg_ParseTuple(args, "s#y*:encrypt", &key, &key_length, &payload)) return nullptr;
  VectorWriter out;
  Status status = encrypt_v1(std::string_view(key, key_length), bytes_of(payload), out);
  PyBuffer_Release(&payload);
  if (!status) return raise(status.error());
  return to_bytes(out.bytes());
}

PyObject* decrypt(PyObject*, PyObject* args) {
  const char* key = nullptr;
  Py_ssize_t key_length = 0;
  Py_buffer chunks;
  if (!PyArg_ParseTuple(args, "s#y*:decrypt", &key, &key_length, &chunks)) return nullptr;
  auto plaintext = decrypt_v1(std::string_view(key, key_length), bytes_of(chunks));
  PyBuffer_Release(&chunks);
  if (!plaintext) return raise(plaintext.error());
  return to_bytes(plaintext.value());
}

PyMethodDef METHODS[] = {
    {"generate_key", generate_key, METH_NOARGS, "generate_key() -> a fresh report key text"},
    {"pack", pack, METH_VARARGS, "pack(archive_path, key, [(name, bytes), ...]): write a new archive"},
    {"unpack", unpack_archive, METH_VARARGS,
     "unpack(archive_path, key, destination) -> (files written, [skipped entry names])"},
    {"encrypt", encrypt, METH_VARARGS, "encrypt(key, payload) -> the encrypted chunks (no magic)"},
    {"decrypt", decrypt, METH_VARARGS, "decrypt(key, chunks) -> the payload"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef MODULE = {
    PyModuleDef_HEAD_INIT, "_kelvorine_report_store", "The encrypted report archive.", -1, METHODS,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" KELVORINE_EXPORT PyObject* PyInit__kelvorine_report_store() {
  PyObject* module = PyModule_Create(&MODULE);
  if (module == nullptr) return nullptr;
  ARCHIVE_ERROR = PyErr_NewExceptionWithDoc("kelvorine._kelvorine_report_store.ArchiveError",
                                            "A report archive could not be written or read.", nullptr, nullptr);
  if (ARCHIVE_ERROR == nullptr || PyModule_AddObjectRef(module, "ArchiveError", ARCHIVE_ERROR) != 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
