/*
 * Decodes URL-safe base64 by reducing the argument to a run of bytes, mapping "-" and "_" to "+"
 * and "/" in a fresh bytes object, and passing that to binascii.a2b_base64. ASCII text is read in
 * place, bytes directly, and other bytes-like values through a memoryview copy.
 */
#include "common/py/pybase64.hpp"

#include <string_view>

#include "common/py/pyerrors.hpp"
#include "common/py/pyobject.hpp"

namespace velkor::py {

namespace {

PyObject* a2b_base64() {
  static PyObject* function = nullptr;
  return kept_import(function, "binascii", "a2b_base64");
}

}  // namespace

nb::bytes urlsafe_b64decode(nb::handle text) {
  PyObject* decode = a2b_base64();
  if (!decode) raise_current();
  // The argument as base64 takes it: the characters of ASCII text, the bytes
  // of a bytes-like value (memoryview(text).tobytes() for other kinds).
  nb::object copy;
  std::string_view data;
  // Being ASCII means one byte per character, so the character count is also the byte length.
  if (PyUnicode_Check(text.ptr())) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text.ptr()) < 0) raise_current();
#endif
    if (!PyUnicode_IS_ASCII(text.ptr()))
      raise(PyExc_ValueError, "string argument should contain only ASCII characters");
    data = std::string_view(static_cast<const char*>(PyUnicode_DATA(text.ptr())),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
  } else {
    if (!PyBytes_Check(text.ptr())) {
      nb::object view = nb::steal(PyMemoryView_FromObject(text.ptr()));
      if (!view.is_valid()) {
        // Only a TypeError is replaced with the message naming the class; other failures propagate
        // unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_current();
        PyErr_Clear();
        nb::object name = text.attr("__class__").attr("__name__");
        PyErr_Format(PyExc_TypeError, "argument should be a bytes-like object or ASCII string, not %R", name.ptr());
        raise_current();
      }
      copy = view.attr("tobytes")();
      // copy keeps the tobytes result alive while data points into it.
      text = copy;
    }
    data = std::string_view(PyBytes_AS_STRING(text.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(text.ptr())));
  }
  // The URL-safe alphabet's 62 and 63 become the standard one's.
  nb::object standard = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(data.size())));
  char* out = PyBytes_AS_STRING(standard.ptr());
  // For example, "a-_b=" becomes "a+/b="; every other byte, padding included, passes through for
  // a2b_base64 to judge.
  for (char c : data) *out++ = c == '-' ? '+' : c == '_' ? '/' : c;
  return nb::borrow<nb::bytes>(checked(PyObject_CallOneArg(decode, standard.ptr())));
}

}  // namespace velkor::py
