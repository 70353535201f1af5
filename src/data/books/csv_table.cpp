#include "data/books/csv_table.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <functional>
#include <vector>

#include "common/py/pyerrors.hpp"

namespace velkor::data::books {

namespace {

using velkor::py::checked;
using velkor::py::raise_current;

// What a column holds decides how its numbers are written: a column of
// numbers with a fraction or a gap is floating, one of whole numbers only is
// integral, anything else is written value by value.
struct ColumnKinds {
  Py_ssize_t present = 0;
  bool none = false, floating = false, integer = false, other = false;
  bool negative = false, above_int64 = false, out_of_range = false;

  void see(PyObject* v) {
    ++present;
    if (v == Py_None) {
      none = true;
    } else if (PyFloat_CheckExact(v)) {
      floating = true;
    } else if (PyLong_CheckExact(v)) {
      integer = true;
      int overflow = 0;
      long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
      if (overflow == 0) {
        negative |= n < 0;
      } else if (overflow > 0) {
        PyLong_AsUnsignedLongLong(v);
        if (PyErr_Occurred()) {
          PyErr_Clear();
          out_of_range = true;
        } else {
          above_int64 = true;
        }
      } else {
        out_of_range = true;
      }
    } else {
      other = true;  // text, booleans, nested values
    }
  }

  // A numeric column that does not fit one machine integer type stays as
  // values; one with a fraction or a gap becomes floating.
  bool as_float(Py_ssize_t rows) const {
    if (other || !(integer || floating)) return false;
    if (out_of_range || (negative && above_int64)) return false;
    return floating || none || present < rows;
  }
};

void append_int(std::string& out, long long n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// repr() of a finite or infinite double: the shortest digits that read back
// as the same value, in fixed notation for decimal exponents -4 to 15 and in
// exponent notation (at least two exponent digits) outside.
void append_float(std::string& out, double d) {
  if (std::isinf(d)) {
    out += d > 0 ? "inf" : "-inf";
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int n = 0;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exponent);
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= -4 || point > 16) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out.push_back('0');
    append_int(out, magnitude);
  } else if (point <= 0) {
    out += "0.";
    out.append(-point, '0');
    out.append(digits, n);
  } else if (point >= n) {
    out.append(digits, n);
    out.append(point - n, '0');
    out += ".0";
  } else {
    out.append(digits, point);
    out.push_back('.');
    out.append(digits + point, n - point);
  }
}

// A field as the csv module writes it with minimal quoting, except that a
// carriage return is quoted too: left bare it would end the record for
// most readers.
void append_text(std::string& out, const char* s, size_t n) {
  bool quote = false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c == ',' || c == '"' || c == '\n' || c == '\r') {
      quote = true;
      break;
    }
  }
  if (!quote) {
    out.append(s, n);
    return;
  }
  out.push_back('"');
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '"') out.push_back('"');
    out.push_back(s[i]);
  }
  out.push_back('"');
}

void append_str(std::string& out, PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) raise_current();
  append_text(out, data, static_cast<size_t>(size));
}

void append_value(std::string& out, PyObject* v, bool as_float) {
  if (v == nullptr || v == Py_None) return;
  if (PyFloat_CheckExact(v)) {
    double d = PyFloat_AS_DOUBLE(v);
    if (!std::isnan(d)) append_float(out, d);  // NaN is a gap
    return;
  }
  if (PyLong_CheckExact(v)) {
    if (as_float) {
      double d = PyLong_AsDouble(v);
      if (d == -1.0 && PyErr_Occurred()) raise_current();
      append_float(out, d);
      return;
    }
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow == 0) {
      append_int(out, n);
      return;
    }
  }
  if (PyUnicode_CheckExact(v)) {
    append_str(out, v);
    return;
  }
  if (v == Py_True || v == Py_False) {
    out += v == Py_True ? "True" : "False";
    return;
  }
  append_str(out, checked(PyObject_Str(v)).ptr());
}

// Rows and columns of a dict table. Rows usually list the same keys in the
// same order, so each row is first matched entry by entry against the
// columns and looked up by key only when that fails.
class Table {
 public:
  explicit Table(nb::handle rows) : rows_(checked(PySequence_Fast(rows.ptr(), "rows must be a sequence"))) {
    index_ = nb::dict();
    const Py_ssize_t n = count();
    for (Py_ssize_t r = 0; r < n; ++r) {
      PyObject* row = item(r);
      Py_ssize_t pos = 0, i = 0;
      PyObject *key, *value;
      while (PyDict_Next(row, &pos, &key, &value)) {
        size_t c =
            (static_cast<size_t>(i) < keys_.size() && keys_[i].ptr() == key) ? static_cast<size_t>(i) : column(key);
        kinds_[c].see(value);
        ++i;
      }
    }
  }

  Py_ssize_t count() const { return PySequence_Fast_GET_SIZE(rows_.ptr()); }

  std::string text() const {
    std::string out;
    write(out, nullptr);
    return out;
  }

  // Writes through `flush` whenever a good chunk is ready (null: keep all).
  void write(std::string& out, const std::function<void(std::string&)>* flush) const {
    const size_t ncols = keys_.size();
    if (ncols == 0) {
      out += "\"\"\n";  // one empty field alone must be quoted
    } else {
      for (const nb::object& key : keys_) {
        out.push_back(',');
        append_str(out, checked(PyObject_Str(key.ptr())).ptr());
      }
      out.push_back('\n');
    }
    std::vector<bool> floats(ncols);
    for (size_t c = 0; c < ncols; ++c) floats[c] = kinds_[c].as_float(count());
    std::vector<PyObject*> values(ncols);
    const Py_ssize_t n = count();
    for (Py_ssize_t r = 0; r < n; ++r) {
      PyObject* row = item(r);
      nb::object hold = nb::borrow(row);
      std::fill(values.begin(), values.end(), nullptr);
      bool matched = static_cast<size_t>(PyDict_GET_SIZE(row)) == ncols;
      Py_ssize_t pos = 0;
      PyObject *key, *value;
      for (size_t c = 0; matched && c < ncols; ++c) {
        matched = PyDict_Next(row, &pos, &key, &value) && key == keys_[c].ptr();
        values[c] = value;
      }
      if (!matched) {
        for (size_t c = 0; c < ncols; ++c) {
          values[c] = PyDict_GetItemWithError(row, keys_[c].ptr());
          if (!values[c] && PyErr_Occurred()) raise_current();
        }
      }
      // Owned while the row is written: str() of a value may run code.
      for (PyObject* v : values) Py_XINCREF(v);
      struct Release {
        std::vector<PyObject*>& values;
        ~Release() {
          for (PyObject* v : values) Py_XDECREF(v);
        }
      } release{values};
      append_int(out, r);
      for (size_t c = 0; c < ncols; ++c) {
        out.push_back(',');
        append_value(out, values[c], floats[c]);
      }
      out.push_back('\n');
      if (flush && out.size() >= (1u << 20)) (*flush)(out);
    }
  }

 private:
  PyObject* item(Py_ssize_t r) const { return PySequence_Fast_GET_ITEM(rows_.ptr(), r); }

  size_t column(PyObject* key) {
    PyObject* found = PyDict_GetItemWithError(index_.ptr(), key);
    if (found) return PyLong_AsSize_t(found);
    if (PyErr_Occurred()) raise_current();
    size_t c = keys_.size();
    if (PyDict_SetItem(index_.ptr(), key, nb::int_(c).ptr()) < 0) raise_current();
    keys_.push_back(nb::borrow(key));
    kinds_.emplace_back();
    return c;
  }

  nb::object rows_;
  nb::dict index_;
  std::vector<nb::object> keys_;
  std::vector<ColumnKinds> kinds_;
};

}  // namespace

void raise_os_error(const std::string& path) {
  nb::object name = checked(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
  raise_current();
}

bool is_dict_table(nb::handle rows) {
  if (!PyList_Check(rows.ptr()) && !PyTuple_Check(rows.ptr())) return false;
  nb::object fast = nb::steal(PySequence_Fast(rows.ptr(), ""));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i)
    if (!PyDict_Check(PySequence_Fast_GET_ITEM(fast.ptr(), i))) return false;
  return true;
}

std::string csv_text(nb::handle rows) { return Table(rows).text(); }

void write_csv(nb::handle rows, const std::string& path) {
  Table table(rows);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) raise_os_error(path);
  auto put = [&](const std::string& chunk) {
    size_t done = 0;
    while (done < chunk.size()) {
      ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        raise_os_error(path);
      }
      done += static_cast<size_t>(n);
    }
  };
  std::function<void(std::string&)> flush = [&](std::string& chunk) {
    put(chunk);
    chunk.clear();
  };
  std::string out;
  out.reserve(1u << 21);
  try {
    table.write(out, &flush);
    put(out);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) < 0) raise_os_error(path);
}

}  // namespace velkor::data::books
