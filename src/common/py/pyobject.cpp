/*
 * Thin wrappers that turn CPython's null or negative error returns into raised Python exceptions.
 * The kept_* helpers fill a caller's static slot once through kept().
 */
#include "common/py/pyobject.hpp"

#include "common/py/pyerrors.hpp"

namespace velkor::py {

bool truth(nb::handle value) {
  // PyObject_IsTrue gives -1 on error and 0 or 1 otherwise; only the negative case raises.
  int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) raise_current();
  return truth != 0;
}

nb::object compare(nb::handle a, nb::handle b, int op) { return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

bool equals(nb::handle a, nb::handle b) { return truth(compare(a, b, Py_EQ)); }

bool equals(nb::handle value, const char* text) { return equals(value, nb::str(text)); }

PyObject* kept_import(PyObject*& slot, const char* module, const char* name) {
  return kept(slot, [&]() -> PyObject* {
    PyObject* found = PyImport_ImportModule(module);
    // A failed import passes null straight through, and a null name keeps the module itself.
    if (!found || !name) return found;
    PyObject* attribute = PyObject_GetAttrString(found, name);
    // Only the attribute is kept; the module reference is released as soon as the attribute is
    // read.
    Py_DECREF(found);
    return attribute;
  });
}

nb::handle kept_name(PyObject*& slot, const char* text) {
  if (!kept(slot, [&] { return PyUnicode_InternFromString(text); })) raise_current();
  return slot;
}

nb::object subtract(nb::handle a, nb::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }

nb::list list_of(std::initializer_list<nb::handle> items) {
  nb::list list;
  for (nb::handle item : items) list.append(item);
  return list;
}

}  // namespace velkor::py
