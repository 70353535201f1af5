#include "common/py/pyjson_fallback.hpp"

namespace velkor::py::json_detail {

namespace {

// The interpreter's recursion limit bounds the standard reader, but a caller
// may raise it far beyond what the native stack holds; this bound does not move.
constexpr int kMaxDepth = 10000;

bool starts_with(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

// The index of the bracket that opens level kMaxDepth + 1, outside strings,
// or -1. Sets *object when that bracket opens an object.
Py_ssize_t too_deep_at(PyObject* doc, bool* object) {
  const int kind = PyUnicode_KIND(doc);
  const void* data = PyUnicode_DATA(doc);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(doc);
  int depth = 0;
  bool in_string = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) {
        *object = c == '{';
        return i;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return -1;
}

// json.loads(bytes) decodes the bytes and hands the text to a default
// JSONDecoder (json.loads(str) would first refuse a BOM that the bytes'
// codec has already removed).
PyObject* standard_decode() {
  static PyObject* decode = nullptr;  // kept for the life of the process
  if (!decode) {
    PyObject* json = PyImport_ImportModule("json");
    if (!json) return nullptr;
    PyObject* decoder = PyObject_CallMethod(json, "JSONDecoder", nullptr);
    Py_DECREF(json);
    if (!decoder) return nullptr;
    decode = PyObject_GetAttrString(decoder, "decode");
    Py_DECREF(decoder);
  }
  return decode;
}

// Too deep for the native stack at `cut`. The standard reader, reading the
// text up to there, finds what it would have met first: its own recursion
// limit, or a syntax error before the cut. Otherwise RecursionError.
PyObject* too_deep(PyObject* decode, PyObject* doc, Py_ssize_t cut, bool object) {
  PyObject* prefix = PyUnicode_Substring(doc, 0, cut);
  if (!prefix) return nullptr;
  PyObject* value = PyObject_CallOneArg(decode, prefix);
  Py_DECREF(prefix);
  Py_XDECREF(value);
  if (!value) {
    if (PyErr_ExceptionMatches(PyExc_RecursionError)) return nullptr;
    PyObject *type, *error, *traceback;
    PyErr_Fetch(&type, &error, &traceback);
    PyErr_NormalizeException(&type, &error, &traceback);
    Py_ssize_t pos = cut;
    if (PyObject* at = error ? PyObject_GetAttrString(error, "pos") : nullptr) {
      pos = PyLong_AsSsize_t(at);
      Py_DECREF(at);
    }
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(error);
    Py_XDECREF(traceback);
    // Met before the deep part, so the whole text fails there too, without
    // going deeper; read it whole for the error as Python gives it.
    if (pos >= 0 && pos < cut) return PyObject_CallOneArg(decode, doc);
  }
  PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded while decoding a JSON %s from a unicode string",
               object ? "object" : "array");
  return nullptr;
}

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
  PyObject* decode = standard_decode();
  if (!decode) return nullptr;
  // What json.loads(bytes) does.
  PyObject* doc =
      PyUnicode_Decode(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), detect_encoding(bytes), "surrogatepass");
  if (!doc) return nullptr;
  bool object = false;
  Py_ssize_t cut = too_deep_at(doc, &object);
  PyObject* value = cut < 0 ? PyObject_CallOneArg(decode, doc) : too_deep(decode, doc, cut, object);
  Py_DECREF(doc);
  return value;
}

}  // namespace velkor::py::json_detail
