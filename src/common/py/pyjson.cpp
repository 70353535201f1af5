#include "common/py/pyjson.hpp"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/py/pyjson_fallback.hpp"

namespace velkor::py {

namespace {

namespace dom = simdjson::dom;

// Mirrors the bound in the fallback reader: beyond it the native stack, not
// the interpreter's recursion limit, is what runs out.
constexpr int kMaxDepth = 10000;

// ---------------------------------------------------------------------------
// Reading

// simdjson reads up to SIMDJSON_PADDING bytes past the end. Within the same
// page that is harmless, so the caller's buffer is used as is; only text
// ending near a page boundary is copied. Sanitizers see the over-read, so
// there everything is copied.
#if defined(__SANITIZE_ADDRESS__)
#define VELKOR_JSON_COPY_ALWAYS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELKOR_JSON_COPY_ALWAYS 1
#endif
#endif

bool padding_readable(const char* data, size_t len) {
#ifdef VELKOR_JSON_COPY_ALWAYS
  (void)data;
  (void)len;
  return false;
#else
  constexpr uintptr_t kPage = 4096;  // a divisor of every page size in use
  uintptr_t last = reinterpret_cast<uintptr_t>(data) + len - 1;
  return (last % kPage) + simdjson::SIMDJSON_PADDING < kPage;
#endif
}

// A parser keeps buffers sized for the largest text it has read. Fresh
// buffers cost a fifth of the time of a large reply in page faults, so one
// parser per thread is reused, unless it would pin the memory of a huge one.
constexpr size_t kKeepParserUpTo = 32 << 20;

struct ThreadParser {
  std::unique_ptr<dom::parser> parser;
  bool busy = false;  // a finalizer run during a build may read JSON again
};

thread_local ThreadParser thread_parser;

// Keys, and short values such as codes and states, repeat across the records
// of a reply: one str per distinct text saves an allocation and a UTF-8 decode
// each time it recurs. Interned keys also speed the caller's lookups with
// literal keys. When the texts turn out not to repeat, the cache steps aside.
class StrCache {
 public:
  StrCache(size_t max_len, bool intern) : max_len_(max_len), intern_(intern) {}
  StrCache(const StrCache&) = delete;
  StrCache& operator=(const StrCache&) = delete;
  ~StrCache() {
    for (Slot& slot : slots_) Py_XDECREF(slot.str);
  }

  // A new reference, or null with the Python error set.
  PyObject* get(std::string_view text) {
    if (text.size() > max_len_ || off_) return make(text);
    const uint64_t h = hash(text);
    size_t i = static_cast<size_t>(h) & (kSlots - 1);
    for (size_t probe = 0; probe < kProbes; ++probe, i = (i + 1) & (kSlots - 1)) {
      Slot& slot = slots_[i];
      if (!slot.str) {
        if (used_ >= kSlots / 2) break;
        PyObject* str = make(text);
        if (!str) return nullptr;
        if (intern_) PyUnicode_InternInPlace(&str);
        slot = Slot{text.data(), text.size(), h, str};
        ++used_;
        Py_INCREF(str);
        return str;
      }
      if (slot.hash == h && slot.len == text.size() && std::memcmp(slot.data, text.data(), text.size()) == 0) {
        ++hits_;
        Py_INCREF(slot.str);
        return slot.str;
      }
    }
    if (++misses_ > hits_ + kGiveUpAfter) off_ = true;
    return make(text);
  }

 private:
  static constexpr size_t kSlots = 1024;
  static constexpr size_t kProbes = 8;
  static constexpr size_t kGiveUpAfter = 4096;

  struct Slot {
    const char* data = nullptr;  // in the parser's string buffer, alive for the build
    size_t len = 0;
    uint64_t hash = 0;
    PyObject* str = nullptr;
  };

  static uint64_t mix(uint64_t h, uint64_t word) {
    h = (h ^ word) * 0xff51afd7ed558ccdull;
    return h ^ (h >> 32);
  }

  static uint64_t hash(std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return h;
  }

  static PyObject* make(std::string_view s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
  }

  std::array<Slot, kSlots> slots_{};
  const size_t max_len_;
  const bool intern_;
  size_t used_ = 0;
  size_t hits_ = 0;
  size_t misses_ = 0;
  bool off_ = false;
};

// Python objects from a document simdjson has validated. It takes only text
// that Python reads the same way, so values need no further checks.
class Builder {
 public:
  PyObject* value(dom::element e) {
    switch (e.type()) {
      case dom::element_type::OBJECT:
        return object(e.get_object().value_unsafe());
      case dom::element_type::ARRAY:
        return array(e.get_array().value_unsafe());
      case dom::element_type::STRING: {
        std::string_view s = e.get_string().value_unsafe();
        return values_.get(s);
      }
      case dom::element_type::INT64:
        return PyLong_FromLongLong(e.get_int64().value_unsafe());
      case dom::element_type::UINT64:
        return PyLong_FromUnsignedLongLong(e.get_uint64().value_unsafe());
      case dom::element_type::DOUBLE:
        return PyFloat_FromDouble(e.get_double().value_unsafe());
      case dom::element_type::BOOL:
        return PyBool_FromLong(e.get_bool().value_unsafe());
      case dom::element_type::NULL_VALUE:
        break;
    }
    Py_INCREF(Py_None);
    return Py_None;
  }

 private:
  // The standard scanner counts nesting against the recursion limit; so do
  // we, so the same documents fail.
  bool enter(const char* where) {
    if (depth_ >= kMaxDepth) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
      return false;
    }
    if (Py_EnterRecursiveCall(where)) return false;
    ++depth_;
    return true;
  }

  void leave() {
    --depth_;
    Py_LeaveRecursiveCall();
  }

  PyObject* array(dom::array a) {
    if (!enter(" while decoding a JSON array from a unicode string")) return nullptr;
    // The count saturates at 0xFFFFFF; past it the list grows as it goes.
    const size_t count = a.size();
    const bool exact = count < 0xFFFFFF;
    PyObject* list = PyList_New(exact ? static_cast<Py_ssize_t>(count) : 0);
    if (list) {
      Py_ssize_t i = 0;
      for (dom::element child : a) {
        PyObject* item = value(child);
        if (!item) {
          Py_CLEAR(list);
          break;
        }
        if (exact) {
          PyList_SET_ITEM(list, i++, item);
        } else {
          int rc = PyList_Append(list, item);
          Py_DECREF(item);
          if (rc < 0) {
            Py_CLEAR(list);
            break;
          }
        }
      }
    }
    leave();
    return list;
  }

  PyObject* object(dom::object o) {
    if (!enter(" while decoding a JSON object from a unicode string")) return nullptr;
    PyObject* dict = PyDict_New();
    if (dict) {
      for (dom::key_value_pair field : o) {
        PyObject* key = keys_.get(field.key);
        if (!key) {
          Py_CLEAR(dict);
          break;
        }
        PyObject* item = value(field.value);
        // A repeated key keeps its first position and takes the last value.
        int rc = item ? PyDict_SetItem(dict, key, item) : -1;
        Py_DECREF(key);
        Py_XDECREF(item);
        if (rc < 0) {
          Py_CLEAR(dict);
          break;
        }
      }
    }
    leave();
    return dict;
  }

  StrCache keys_{64, true};
  StrCache values_{24, false};
  int depth_ = 0;
};

// Null without an error set means simdjson declined the text.
PyObject* loads_fast(dom::parser& parser, std::string_view text) {
  dom::element root;
  if (parser.parse(text.data(), text.size(), !padding_readable(text.data(), text.size())).get(root)) {
    return nullptr;
  }
  Builder builder;
  return builder.value(root);
}

PyObject* loads(std::string_view text) {
  // json.loads(bytes) decodes by json.detect_encoding: UTF-8 text goes to
  // simdjson, without its BOM; anything else only the general reader takes.
  std::string_view body = text;
  const char* encoding = json_detail::detect_encoding(text);
  if (std::strcmp(encoding, "utf-8-sig") == 0) {
    body.remove_prefix(3);
  } else if (std::strcmp(encoding, "utf-8") != 0) {
    body = {};
  }
  if (!body.empty()) {
    PyObject* value = nullptr;
    if (thread_parser.busy) {
      dom::parser parser;
      value = loads_fast(parser, body);
    } else {
      if (!thread_parser.parser) thread_parser.parser = std::make_unique<dom::parser>();
      thread_parser.busy = true;
      value = loads_fast(*thread_parser.parser, body);
      thread_parser.busy = false;
      if (thread_parser.parser->capacity() > kKeepParserUpTo) thread_parser.parser.reset();
    }
    if (value || PyErr_Occurred()) return value;
  }
  return json_detail::loads_general(text);
}

// ---------------------------------------------------------------------------
// Writing

// json.dumps(value) with its defaults, i.e. what the C encoder of the json
// module writes: ensure_ascii, allow_nan, check_circular, ", " and ": ".
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  // False with the Python error set.
  bool value(PyObject* obj) {
    if (obj == Py_None) return append("null");
    if (obj == Py_True) return append("true");
    if (obj == Py_False) return append("false");
    if (PyUnicode_Check(obj)) return string(obj);
    if (PyLong_Check(obj)) return integer(obj);
    if (PyFloat_Check(obj)) return floating(PyFloat_AS_DOUBLE(obj));
    if (PyList_Check(obj) || PyTuple_Check(obj)) return nested(&Encoder::sequence, obj);
    if (PyDict_Check(obj)) return nested(&Encoder::mapping, obj);
    return unsupported(obj);
  }

 private:
  using Write = bool (Encoder::*)(PyObject*);

  bool append(std::string_view text) {
    out_.append(text);
    return true;
  }

  bool nested(Write write, PyObject* obj) {
    const char* where = " while encoding a JSON object";
    if (depth_ >= kMaxDepth) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
      return false;
    }
    if (Py_EnterRecursiveCall(where)) return false;
    ++depth_;
    bool ok = (this->*write)(obj);
    --depth_;
    Py_LeaveRecursiveCall();
    return ok;
  }

  template <typename Char>
  void escape(const Char* s, Py_ssize_t n) {
    static const char kHex[] = "0123456789abcdef";
    // Plain characters are ASCII whatever the string's width.
    auto flush = [&](Py_ssize_t from, Py_ssize_t to) {
      if (sizeof(Char) == 1) {
        out_.append(reinterpret_cast<const char*>(s + from), static_cast<size_t>(to - from));
      } else {
        for (Py_ssize_t j = from; j < to; ++j) out_.push_back(static_cast<char>(s[j]));
      }
    };
    Py_ssize_t run = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_UCS4 c = s[i];
      if (c >= ' ' && c <= '~' && c != '\\' && c != '"') continue;
      flush(run, i);
      run = i + 1;
      out_.push_back('\\');
      switch (c) {
        case '\\':
        case '"':
          out_.push_back(static_cast<char>(c));
          continue;
        case '\b':
          out_.push_back('b');
          continue;
        case '\f':
          out_.push_back('f');
          continue;
        case '\n':
          out_.push_back('n');
          continue;
        case '\r':
          out_.push_back('r');
          continue;
        case '\t':
          out_.push_back('t');
          continue;
      }
      Py_UCS4 unit = c;
      if (c >= 0x10000) {
        const Py_UCS4 high = 0xD800 + ((c - 0x10000) >> 10);
        const char head[] = {
            'u', kHex[(high >> 12) & 0xf], kHex[(high >> 8) & 0xf], kHex[(high >> 4) & 0xf], kHex[high & 0xf], '\\'};
        out_.append(head, sizeof head);
        unit = 0xDC00 + ((c - 0x10000) & 0x3FF);
      }
      const char tail[] = {'u', kHex[(unit >> 12) & 0xf], kHex[(unit >> 8) & 0xf], kHex[(unit >> 4) & 0xf],
                           kHex[unit & 0xf]};
      out_.append(tail, sizeof tail);
    }
    flush(run, n);
  }

  // Subclasses of str are written from their character data.
  bool string(PyObject* obj) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(obj) < 0) return false;
#endif
    const Py_ssize_t n = PyUnicode_GET_LENGTH(obj);
    const void* data = PyUnicode_DATA(obj);
    out_.push_back('"');
    switch (PyUnicode_KIND(obj)) {
      case PyUnicode_1BYTE_KIND:
        escape(static_cast<const Py_UCS1*>(data), n);
        break;
      case PyUnicode_2BYTE_KIND:
        escape(static_cast<const Py_UCS2*>(data), n);
        break;
      default:
        escape(static_cast<const Py_UCS4*>(data), n);
        break;
    }
    out_.push_back('"');
    return true;
  }

  // int.__repr__, whatever the subclass defines.
  bool integer(PyObject* obj) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (!overflow) {
      if (v == -1 && PyErr_Occurred()) return false;
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v);
      out_.append(buf, res.ptr);
      return true;
    }
    return append_repr(PyLong_Type.tp_repr(obj));
  }

  // float.__repr__, with the names json gives the non-finite values.
  bool floating(double d) {
    if (std::isnan(d)) return append("NaN");
    if (std::isinf(d)) return append(d > 0 ? "Infinity" : "-Infinity");
    char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) return false;
    out_.append(text);
    PyMem_Free(text);
    return true;
  }

  bool append_repr(PyObject* repr) {
    if (!repr) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(repr, &size);
    if (text) out_.append(text, static_cast<size_t>(size));
    Py_DECREF(repr);
    return text != nullptr;
  }

  // check_circular: a container met again while it is being written.
  bool mark(PyObject* container) {
    for (PyObject* open : open_) {
      if (open == container) {
        PyErr_SetString(PyExc_ValueError, "Circular reference detected");
        return false;
      }
    }
    open_.push_back(container);
    return true;
  }

  bool sequence(PyObject* obj) {
    // Exact lists and tuples are used as they are; subclasses are iterated.
    PyObject* seq = PySequence_Fast(obj, "_iterencode_list needs a sequence");
    if (!seq) return false;
    bool ok = true;
    if (PySequence_Fast_GET_SIZE(seq) == 0) {
      out_.append("[]");
    } else if ((ok = mark(obj))) {
      out_.push_back('[');
      for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(seq); ++i) {
        if (i) out_.append(", ");
        PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
        Py_INCREF(item);
        ok = value(item);
        Py_DECREF(item);
      }
      out_.push_back(']');
      open_.pop_back();
    }
    Py_DECREF(seq);
    return ok;
  }

  bool key(PyObject* k) {
    if (PyUnicode_Check(k)) return string(k);
    out_.push_back('"');
    bool ok;
    if (PyFloat_Check(k)) {
      ok = floating(PyFloat_AS_DOUBLE(k));
    } else if (k == Py_True || k == Py_False || k == Py_None) {
      ok = append(k == Py_True ? "true" : k == Py_False ? "false" : "null");
    } else if (PyLong_Check(k)) {
      ok = integer(k);
    } else {
      PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s", Py_TYPE(k)->tp_name);
      return false;
    }
    out_.push_back('"');
    return ok;
  }

  bool field(PyObject* k, PyObject* v, bool first) {
    if (!first) out_.append(", ");
    if (!key(k)) return false;
    out_.append(": ");
    return value(v);
  }

  bool mapping(PyObject* obj) {
    if (PyDict_GET_SIZE(obj) == 0) return append("{}");
    if (!mark(obj)) return false;
    out_.push_back('{');
    bool ok = true;
    if (PyDict_CheckExact(obj)) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      bool first = true;
      while (ok && PyDict_Next(obj, &pos, &k, &v)) {
        Py_INCREF(k);
        Py_INCREF(v);
        ok = field(k, v, first);
        Py_DECREF(k);
        Py_DECREF(v);
        first = false;
      }
    } else {
      // A subclass is written from its items(), as json does.
      PyObject* items = PyMapping_Items(obj);
      ok = items != nullptr;
      for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(items); ++i) {
        PyObject* item = PyList_GET_ITEM(items, i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
          PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
          ok = false;
        } else {
          ok = field(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1), i == 0);
        }
      }
      Py_XDECREF(items);
    }
    out_.push_back('}');
    open_.pop_back();
    return ok;
  }

  // JSONEncoder.default names the type by __class__, which proxies may fake.
  bool unsupported(PyObject* obj) {
    PyObject* cls = PyObject_GetAttrString(obj, "__class__");
    if (!cls) return false;
    PyObject* name = PyObject_GetAttrString(cls, "__name__");
    Py_DECREF(cls);
    if (!name) return false;
    PyErr_Format(PyExc_TypeError, "Object of type %S is not JSON serializable", name);
    Py_DECREF(name);
    return false;
  }

  std::string& out_;
  std::vector<PyObject*> open_;
  int depth_ = 0;
};

}  // namespace

nb::object json_loads(std::string_view text) {
  PyObject* value = loads(text);
  if (!value) throw nb::python_error();
  return nb::steal(value);
}

nb::object json_loads_value(nb::handle text) {
  if (PyUnicode_Check(text.ptr())) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    std::string_view utf8(data ? data : "", data ? static_cast<size_t>(size) : 0);
    // json_loads reads bytes. Text it would take for another encoding (a
    // leading BOM or NUL), or that has no UTF-8 form (lone surrogates), is
    // read by json.loads as the text it is.
    if (!data || std::strcmp(json_detail::detect_encoding(utf8), "utf-8") != 0) {
      PyErr_Clear();
      return nb::module_::import_("json").attr("loads")(text);
    }
    return json_loads(utf8);
  }
  if (PyBytes_Check(text.ptr()))
    return json_loads(std::string_view(PyBytes_AS_STRING(text.ptr()), PyBytes_GET_SIZE(text.ptr())));
  // bytearray and anything else: json.loads itself accepts or refuses it.
  return nb::module_::import_("json").attr("loads")(text);
}

std::string json_dumps(nb::handle value) {
  std::string out;
  Encoder encoder(out);
  if (!encoder.value(value.ptr())) throw nb::python_error();
  return out;
}

}  // namespace velkor::py
