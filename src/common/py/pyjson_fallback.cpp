#include "common/py/pyjson_fallback.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace velkor::py::json_detail {

namespace {

// Py_EnterRecursiveCall follows sys.getrecursionlimit(), which a caller may
// raise far beyond what the native stack holds.
constexpr int kMaxDepth = 10000;

PyObject* new_ref(PyObject* o) {
  Py_INCREF(o);
  return o;
}

PyObject* decode_error_type() {
  static PyObject* type = nullptr;  // kept for the life of the process
  if (!type) {
    PyObject* json = PyImport_ImportModule("json");
    if (!json) return nullptr;
    type = PyObject_GetAttrString(json, "JSONDecodeError");
    Py_DECREF(json);
  }
  return type;
}

bool is_ws(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

int hex_value(Py_UCS4 c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// A mirror of the C scanner in CPython's _json module; positions are code
// point indexes into the decoded text, as JSONDecodeError reports them.
template <typename Char>
class Scanner {
 public:
  Scanner(PyObject* doc, const Char* s, Py_ssize_t n) : doc_(doc), s_(s), n_(n) {}
  ~Scanner() { Py_XDECREF(memo_); }

  PyObject* decode() {
    memo_ = PyDict_New();
    if (!memo_) return nullptr;
    Py_ssize_t end = 0;
    PyObject* value = scan(skip_ws(0), &end);
    if (!value) return nullptr;
    end = skip_ws(end);
    if (end != n_) {
      Py_DECREF(value);
      return fail("Extra data", end);
    }
    return value;
  }

 private:
  using Parse = PyObject* (Scanner::*)(Py_ssize_t, Py_ssize_t*);

  Py_ssize_t skip_ws(Py_ssize_t i) const {
    while (i < n_ && is_ws(s_[i])) ++i;
    return i;
  }

  PyObject* fail(const char* msg, Py_ssize_t pos) {
    PyObject* type = decode_error_type();
    if (!type) return nullptr;
    PyObject* exc = PyObject_CallFunction(type, "sOn", msg, doc_, pos);
    if (exc) {
      PyErr_SetObject(type, exc);
      Py_DECREF(exc);
    }
    return nullptr;
  }

  // The whole word must fit in the text, as the C scanner demands.
  bool word_at(Py_ssize_t idx, const char* word) const {
    Py_ssize_t len = static_cast<Py_ssize_t>(std::strlen(word));
    if (idx + len > n_) return false;
    for (Py_ssize_t i = 0; i < len; ++i) {
      if (s_[idx + i] != static_cast<Char>(word[i])) return false;
    }
    return true;
  }

  PyObject* scan(Py_ssize_t idx, Py_ssize_t* next) {
    if (idx >= n_) return fail("Expecting value", idx);
    switch (s_[idx]) {
      case '"':
        return string(idx + 1, next);
      case '{':
        return nested(&Scanner::object, " while decoding a JSON object from a unicode string", idx + 1, next);
      case '[':
        return nested(&Scanner::array, " while decoding a JSON array from a unicode string", idx + 1, next);
      case 'n':
        if (word_at(idx, "null")) return constant(new_ref(Py_None), idx + 4, next);
        break;
      case 't':
        if (word_at(idx, "true")) return constant(new_ref(Py_True), idx + 4, next);
        break;
      case 'f':
        if (word_at(idx, "false")) return constant(new_ref(Py_False), idx + 5, next);
        break;
      case 'N':
        if (word_at(idx, "NaN")) {
          return constant(PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN()), idx + 3, next);
        }
        break;
      case 'I':
        if (word_at(idx, "Infinity")) {
          return constant(PyFloat_FromDouble(std::numeric_limits<double>::infinity()), idx + 8, next);
        }
        break;
      case '-':
        if (word_at(idx, "-Infinity")) {
          return constant(PyFloat_FromDouble(-std::numeric_limits<double>::infinity()), idx + 9, next);
        }
        break;
    }
    return number(idx, next);
  }

  static PyObject* constant(PyObject* value, Py_ssize_t end, Py_ssize_t* next) {
    *next = end;
    return value;
  }

  PyObject* nested(Parse parse, const char* where, Py_ssize_t idx, Py_ssize_t* next) {
    if (depth_ >= kMaxDepth) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
      return nullptr;
    }
    if (Py_EnterRecursiveCall(where)) return nullptr;
    ++depth_;
    PyObject* value = (this->*parse)(idx, next);
    --depth_;
    Py_LeaveRecursiveCall();
    return value;
  }

  PyObject* number(Py_ssize_t start, Py_ssize_t* next) {
    Py_ssize_t idx = start;
    if (s_[idx] == '-' && ++idx >= n_) return fail("Expecting value", start);
    if (s_[idx] >= '1' && s_[idx] <= '9') {
      ++idx;
      while (idx < n_ && is_digit(s_[idx])) ++idx;
    } else if (s_[idx] == '0') {
      ++idx;
    } else {
      return fail("Expecting value", start);
    }
    bool is_float = false;
    if (idx + 1 < n_ && s_[idx] == '.' && is_digit(s_[idx + 1])) {
      is_float = true;
      idx += 2;
      while (idx < n_ && is_digit(s_[idx])) ++idx;
    }
    if (idx + 1 < n_ && (s_[idx] == 'e' || s_[idx] == 'E')) {
      Py_ssize_t e_start = idx++;
      if (idx + 1 < n_ && (s_[idx] == '-' || s_[idx] == '+')) ++idx;
      while (idx < n_ && is_digit(s_[idx])) ++idx;
      if (is_digit(s_[idx - 1])) {
        is_float = true;
      } else {
        idx = e_start;  // "1e" is the number 1 followed by other text
      }
    }
    *next = idx;
    token_.assign(s_ + start, s_ + idx);
    if (!is_float) return PyLong_FromString(token_.c_str(), nullptr, 10);
    // Overflow gives +-inf, as float() of the token does.
    double d = PyOS_string_to_double(token_.c_str(), nullptr, nullptr);
    if (d == -1.0 && PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(d);
  }

  // end is the index just past the opening quote.
  PyObject* string(Py_ssize_t end, Py_ssize_t* next) {
    const Py_ssize_t begin = end - 1;
    bool escaped = false;
    chars_.clear();
    for (;;) {
      Py_ssize_t pos = end;
      for (; pos < n_; ++pos) {
        Char c = s_[pos];
        if (c == '"' || c == '\\') break;
        if (c <= 0x1f) return fail("Invalid control character at", pos);
      }
      if (pos >= n_) return fail("Unterminated string starting at", begin);
      if (!escaped && s_[pos] == '"') {
        *next = pos + 1;
        return PyUnicode_Substring(doc_, end, pos);
      }
      chars_.insert(chars_.end(), s_ + end, s_ + pos);
      if (s_[pos] == '"') {
        *next = pos + 1;
        break;
      }
      escaped = true;
      Py_ssize_t esc = pos + 1;
      if (esc == n_) return fail("Unterminated string starting at", begin);
      Py_UCS4 c = s_[esc];
      if (c != 'u') {
        switch (c) {
          case '"':
          case '\\':
          case '/':
            break;
          case 'b':
            c = '\b';
            break;
          case 'f':
            c = '\f';
            break;
          case 'n':
            c = '\n';
            break;
          case 'r':
            c = '\r';
            break;
          case 't':
            c = '\t';
            break;
          default:
            return fail("Invalid \\escape", pos);
        }
        end = esc + 1;
      } else {
        const Py_ssize_t hex = esc + 1;
        end = hex + 4;
#if PY_VERSION_HEX >= 0x030E0000
        const bool short_escape = end > n_;
#else
        const bool short_escape = end >= n_;  // the closing quote must still follow
#endif
        if (short_escape || !hex4(hex, &c)) return fail("Invalid \\uXXXX escape", esc);
        Py_UCS4 low = 0;
        if (c >= 0xD800 && c <= 0xDBFF && end + 6 < n_ && s_[end] == '\\' && s_[end + 1] == 'u') {
          if (!hex4(end + 2, &low)) return fail("Invalid \\uXXXX escape", end + 1);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            c = 0x10000 + (((c - 0xD800) << 10) | (low - 0xDC00));
            end += 6;
          }
        }
      }
      chars_.push_back(c);
    }
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars_.data(), static_cast<Py_ssize_t>(chars_.size()));
  }

  bool hex4(Py_ssize_t at, Py_UCS4* out) const {
    Py_UCS4 c = 0;
    for (Py_ssize_t i = at; i < at + 4; ++i) {
      int v = hex_value(s_[i]);
      if (v < 0) return false;
      c = (c << 4) | static_cast<Py_UCS4>(v);
    }
    *out = c;
    return true;
  }

  PyObject* object(Py_ssize_t idx, Py_ssize_t* next) {
    PyObject* dict = PyDict_New();
    if (!dict) return nullptr;
    idx = skip_ws(idx);
    if (idx >= n_ || s_[idx] != '}') {
      for (;;) {
        if (idx >= n_ || s_[idx] != '"') {
          fail("Expecting property name enclosed in double quotes", idx);
          goto error;
        }
        PyObject* key = string(idx + 1, &idx);
        if (!key) goto error;
        // Repeated keys share one string, as in the standard scanner.
        PyObject* shared = PyDict_SetDefault(memo_, key, key);
        Py_XINCREF(shared);
        Py_DECREF(key);
        if (!shared) goto error;
        idx = skip_ws(idx);
        if (idx >= n_ || s_[idx] != ':') {
          Py_DECREF(shared);
          fail("Expecting ':' delimiter", idx);
          goto error;
        }
        PyObject* value = scan(skip_ws(idx + 1), &idx);
        if (!value) {
          Py_DECREF(shared);
          goto error;
        }
        int rc = PyDict_SetItem(dict, shared, value);
        Py_DECREF(shared);
        Py_DECREF(value);
        if (rc < 0) goto error;
        idx = skip_ws(idx);
        if (idx < n_ && s_[idx] == '}') break;
        if (idx >= n_ || s_[idx] != ',') {
          fail("Expecting ',' delimiter", idx);
          goto error;
        }
        const Py_ssize_t comma = idx;
        idx = skip_ws(idx + 1);
#if PY_VERSION_HEX >= 0x030D0000
        if (idx < n_ && s_[idx] == '}') {
          fail("Illegal trailing comma before end of object", comma);
          goto error;
        }
#else
        (void)comma;
#endif
      }
    }
    *next = idx + 1;
    return dict;
  error:
    Py_DECREF(dict);
    return nullptr;
  }

  PyObject* array(Py_ssize_t idx, Py_ssize_t* next) {
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    idx = skip_ws(idx);
    if (idx >= n_ || s_[idx] != ']') {
      for (;;) {
        PyObject* value = scan(idx, &idx);
        if (!value) goto error;
        int rc = PyList_Append(list, value);
        Py_DECREF(value);
        if (rc < 0) goto error;
        idx = skip_ws(idx);
        if (idx < n_ && s_[idx] == ']') break;
        if (idx >= n_ || s_[idx] != ',') {
          fail("Expecting ',' delimiter", idx);
          goto error;
        }
        const Py_ssize_t comma = idx;
        idx = skip_ws(idx + 1);
#if PY_VERSION_HEX >= 0x030D0000
        if (idx < n_ && s_[idx] == ']') {
          fail("Illegal trailing comma before end of array", comma);
          goto error;
        }
#else
        (void)comma;
#endif
      }
    }
    *next = idx + 1;
    return list;
  error:
    Py_DECREF(list);
    return nullptr;
  }

  PyObject* doc_;
  const Char* s_;
  Py_ssize_t n_;
  PyObject* memo_ = nullptr;
  int depth_ = 0;
  std::vector<Py_UCS4> chars_;
  std::string token_;
};

template <typename Char>
PyObject* scan_text(PyObject* doc) {
  Scanner<Char> scanner(doc, static_cast<const Char*>(PyUnicode_DATA(doc)), PyUnicode_GET_LENGTH(doc));
  return scanner.decode();
}

bool starts_with(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

}  // namespace

const char* detect_encoding(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts_with(b, "\x00\x00\xFE\xFF"sv) || starts_with(b, "\xFF\xFE\x00\x00"sv)) return "utf-32";
  if (starts_with(b, "\xFE\xFF"sv) || starts_with(b, "\xFF\xFE"sv)) return "utf-16";
  if (starts_with(b, "\xEF\xBB\xBF"sv)) return "utf-8-sig";
  if (b.size() >= 4) {
    if (b[0] == 0) return b[1] ? "utf-16-be" : "utf-32-be";
    if (b[1] == 0) return b[2] || b[3] ? "utf-16-le" : "utf-32-le";
  } else if (b.size() == 2) {
    if (b[0] == 0) return "utf-16-be";
    if (b[1] == 0) return "utf-16-le";
  }
  return "utf-8";
}

PyObject* loads_general(std::string_view bytes) {
  PyObject* doc =
      PyUnicode_Decode(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), detect_encoding(bytes), "surrogatepass");
  if (!doc) return nullptr;
  PyObject* value = nullptr;
  switch (PyUnicode_KIND(doc)) {
    case PyUnicode_1BYTE_KIND:
      value = scan_text<Py_UCS1>(doc);
      break;
    case PyUnicode_2BYTE_KIND:
      value = scan_text<Py_UCS2>(doc);
      break;
    default:
      value = scan_text<Py_UCS4>(doc);
      break;
  }
  Py_DECREF(doc);
  return value;
}

}  // namespace velkor::py::json_detail
