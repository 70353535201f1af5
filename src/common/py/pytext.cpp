/*
 * Converts between Python str objects and UTF-8 std::string, raising the Python error rather than
 * returning null.
 */
#include "common/py/pytext.hpp"

#include "common/py/pyerrors.hpp"

namespace velkor::py {

std::string utf8(nb::handle value, const char* what) {
  if (!PyUnicode_Check(value.ptr()))
    raise(PyExc_TypeError, std::string(what) + " must be str, not " + Py_TYPE(value.ptr())->tp_name);
  Py_ssize_t size = 0;
  // A str that cannot be encoded, such as one with a lone surrogate, makes this return null.
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!data) raise_current();
  return std::string(data, static_cast<size_t>(size));
}

std::string text_form(nb::handle value) { return utf8(nb::str(value)); }

nb::object concat(std::initializer_list<nb::handle> parts) {
  if (parts.size() == 0) return nb::str("");
  nb::object text = nb::borrow(*parts.begin());
  // A non-str part makes PyUnicode_Concat raise TypeError. With one part the loop never runs, so
  // that object comes back unchecked.
  for (auto part = parts.begin() + 1; part != parts.end(); ++part)
    text = checked(PyUnicode_Concat(text.ptr(), part->ptr()));
  return text;
}

}  // namespace velkor::py
