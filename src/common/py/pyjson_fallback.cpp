#include "common/py/pyjson_fallback.hpp"

#include "common/py/pyobject.hpp"

namespace velkor::py::json_detail {

namespace {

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

// The bound method `name` of a default json.`coder`, kept for the process.
PyObject* coder_method(PyObject*& slot, const char* coder, const char* name) {
  return kept(slot, [&]() -> PyObject* {
    PyObject* json = PyImport_ImportModule("json");
    if (!json) return nullptr;
    PyObject* instance = PyObject_CallMethod(json, coder, nullptr);
    Py_DECREF(json);
    if (!instance) return nullptr;
    PyObject* method = PyObject_GetAttrString(instance, name);
    Py_DECREF(instance);
    return method;
  });
}

// json.loads(bytes) decodes the bytes and hands the text to a default
// JSONDecoder (json.loads(str) would first refuse a BOM that the bytes'
// codec has already removed).
PyObject* standard_decode() {
  static PyObject* decode = nullptr;
  return coder_method(decode, "JSONDecoder", "decode");
}

// json.dumps(value) with its default arguments is a default JSONEncoder's
// encode, which runs the C encoder.
PyObject* standard_encode() {
  static PyObject* encode = nullptr;
  return coder_method(encode, "JSONEncoder", "encode");
}

// Whether a traceback entry ran in the json package's own Python code.
bool in_json_package(PyTracebackObject* entry) {
  PyObject* globals = PyObject_GetAttrString(reinterpret_cast<PyObject*>(entry->tb_frame), "f_globals");
  PyObject* name = globals && PyDict_Check(globals) ? PyDict_GetItemString(globals, "__name__") : nullptr;
  Py_ssize_t size = 0;
  const char* text = name && PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
  const std::string_view module = text ? std::string_view(text, static_cast<size_t>(size)) : std::string_view();
  Py_XDECREF(globals);
  PyErr_Clear();
  return module == "json" || starts_with(module, "json.");
}

// The error set now loses the leading traceback entries of the json
// package's Python code (the wrapper around its C scanner and encoder), as if
// the C code had raised it; frames of a caller's code that the encoder ran
// stay. Formatting those library frames would cost a logged failure four
// times what the rest of its logging does.
void drop_json_frames() {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* error = PyErr_GetRaisedException();
  PyObject* traceback = PyException_GetTraceback(error);
#else
  PyObject *type, *error, *traceback;
  PyErr_Fetch(&type, &error, &traceback);
  PyErr_NormalizeException(&type, &error, &traceback);
#endif
  PyObject* rest = traceback;
  while (rest && in_json_package(reinterpret_cast<PyTracebackObject*>(rest)))
    rest = reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(rest)->tb_next);
  if (rest != traceback && error) PyException_SetTraceback(error, rest ? rest : Py_None);
#if PY_VERSION_HEX >= 0x030C0000
  Py_XDECREF(traceback);
  PyErr_SetRaisedException(error);
#else
  Py_XINCREF(rest);
  Py_XDECREF(traceback);
  PyErr_Restore(type, error, rest);
#endif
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

#if PY_VERSION_HEX < 0x030C0000
// Until 3.12 the C encoder's nesting counts against sys.getrecursionlimit()
// too, so while it runs this thread's budget is held to kMaxDepth levels past
// the calls that lead into it, as the reader's bound. From 3.12 on native
// recursion has a limit of its own.
class NestingBound {
 public:
  NestingBound() : thread_(PyThreadState_Get()) {
#if PY_VERSION_HEX >= 0x030B0000
    excess_ = thread_->recursion_remaining - kBudget;
    if (excess_ > 0) thread_->recursion_remaining -= excess_;
#else
    excess_ = Py_GetRecursionLimit() - thread_->recursion_depth - kBudget;
    if (excess_ > 0) thread_->recursion_depth += excess_;
#endif
  }
  NestingBound(const NestingBound&) = delete;
  NestingBound& operator=(const NestingBound&) = delete;
  ~NestingBound() {
    if (excess_ <= 0) return;
#if PY_VERSION_HEX >= 0x030B0000
    thread_->recursion_remaining += excess_;
#else
    thread_->recursion_depth -= excess_;
#endif
  }

 private:
  static constexpr int kBudget = kMaxDepth + 3;  // encode, iterencode and the encoder's call
  PyThreadState* thread_;
  int excess_ = 0;
};
#endif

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
  if (!value) drop_json_frames();
  return value;
}

PyObject* loads_standard(PyObject* text) {
  static PyObject* loads = nullptr;
  if (!kept_import(loads, "json", "loads")) return nullptr;
  PyObject* value = PyObject_CallOneArg(loads, text);
  if (!value) drop_json_frames();
  return value;
}

PyObject* dumps_standard(PyObject* value) {
  PyObject* encode = standard_encode();
  if (!encode) return nullptr;
#if PY_VERSION_HEX < 0x030C0000
  NestingBound bound;
#endif
  PyObject* text = PyObject_CallOneArg(encode, value);
  if (!text) drop_json_frames();
  return text;
}

}  // namespace velkor::py::json_detail
