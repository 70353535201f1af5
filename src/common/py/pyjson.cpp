#include "common/py/pyjson.hpp"

#include <simdjson.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/py/pyerrors.hpp"
#include "common/py/pyjson_fallback.hpp"

namespace velkor::py {

namespace {

namespace dom = simdjson::dom;

// The fallback's bound: beyond it the native stack, not the interpreter's
// recursion limit, is what runs out.
using json_detail::kMaxDepth;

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
// A cache lives for one document, mostly a small one (a WebSocket frame), so
// its slots are neither cleared up front nor swept at the end: only those in
// use are known and released.
class StrCache {
 public:
  StrCache(size_t max_len, bool intern) : max_len_(max_len), intern_(intern) {}
  StrCache(const StrCache&) = delete;
  StrCache& operator=(const StrCache&) = delete;
  ~StrCache() {
    for (size_t k = 0; k < used_; ++k) Py_DECREF(slots_[filled_[k]].str);
  }

  // A new reference, or null with the Python error set.
  PyObject* get(std::string_view text) {
    if (text.size() > max_len_ || off_) return make(text);
    const uint64_t h = hash(text);
    size_t i = static_cast<size_t>(h) & (kSlots - 1);
    for (size_t probe = 0; probe < kProbes; ++probe, i = (i + 1) & (kSlots - 1)) {
      Slot& slot = slots_[i];
      if (!in_use_[i]) {
        if (used_ >= kSlots / 2) break;
        PyObject* str = make(text);
        if (!str) return nullptr;
        if (intern_) PyUnicode_InternInPlace(&str);
        slot = Slot{text.data(), text.size(), h, str};
        in_use_[i] = true;
        filled_[used_++] = static_cast<uint16_t>(i);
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
    const char* data;  // in the parser's string buffer, alive for the build
    size_t len;
    uint64_t hash;
    PyObject* str;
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

  std::array<Slot, kSlots> slots_;  // read only where in_use_
  std::bitset<kSlots> in_use_;
  std::array<uint16_t, kSlots / 2> filled_;  // the first used_ are the slots in use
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
  // The top-level value, with the arrays of objects under `member` built as
  // rows of `columns` (see json_loads_rows).
  PyObject* table(dom::element root, std::string_view member, const std::vector<std::string_view>& names,
                  const std::vector<PyObject*>& keys, bool& rows) {
    rows = false;
    if (root.type() != dom::element_type::OBJECT) return value(root);
    if (!enter(" while decoding a JSON object from a unicode string")) return nullptr;
    PyObject* dict = PyDict_New();
    if (dict) {
      dom::object object = root.get_object().value_unsafe();
      for (dom::key_value_pair field : object) {
        PyObject* key = keys_.get(field.key);
        if (!key) {
          Py_CLEAR(dict);
          break;
        }
        PyObject* item = nullptr;
        if (field.key == member) {
          rows = field.value.type() == dom::element_type::ARRAY && all_objects(field.value.get_array().value_unsafe());
          item = rows ? table_rows(field.value.get_array().value_unsafe(), names, keys) : value(field.value);
        } else {
          item = value(field.value);
        }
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

  static bool all_objects(dom::array a) {
    for (dom::element child : a)
      if (child.type() != dom::element_type::OBJECT) return false;
    return true;
  }

  // Index of `key` among `names`, trying the one after the previous match
  // first: the elements of a reply mostly list their keys in one order.
  static size_t column_of(std::string_view key, const std::vector<std::string_view>& names, size_t& hint) {
    const size_t n = names.size();
    for (size_t probe = 0; probe < n; ++probe) {
      size_t i = (hint + probe) % n;
      if (names[i] == key) {
        hint = i + 1;
        return i;
      }
    }
    return n;
  }

  PyObject* table_rows(dom::array a, const std::vector<std::string_view>& names, const std::vector<PyObject*>& keys) {
    if (!enter(" while decoding a JSON array from a unicode string")) return nullptr;
    PyObject* list = PyList_New(0);
    std::vector<PyObject*> slots(names.size(), nullptr);
    size_t hint = 0;
    for (dom::element child : a) {
      if (!list) break;
      bool ok = enter(" while decoding a JSON object from a unicode string");
      if (ok) {
        dom::object object = child.get_object().value_unsafe();
        for (dom::key_value_pair field : object) {
          size_t i = column_of(field.key, names, hint);
          if (i == names.size()) continue;
          PyObject* item = value(field.value);
          if (!item) {
            ok = false;
            break;
          }
          Py_XSETREF(slots[i], item);
        }
        leave();
      }
      // Sized for all columns up front: growing a dict twice per row costs
      // a fifth of the build.
      PyObject* row = ok ? _PyDict_NewPresized(static_cast<Py_ssize_t>(slots.size())) : nullptr;
      for (size_t i = 0; i < slots.size(); ++i) {
        if (row && PyDict_SetItem(row, keys[i], slots[i] ? slots[i] : Py_None) < 0) Py_CLEAR(row);
        Py_CLEAR(slots[i]);
      }
      if (!row || PyList_Append(list, row) < 0) Py_CLEAR(list);
      Py_XDECREF(row);
    }
    leave();
    return list;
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

nb::object loads_standard(nb::handle text) { return checked(json_detail::loads_standard(text.ptr())); }

}  // namespace

nb::object json_loads_rows(std::string_view text, std::string_view member, const std::vector<nb::str>& columns,
                           bool& rows) {
  rows = false;
  std::vector<std::string_view> names;
  std::vector<PyObject*> keys;
  for (const nb::str& column : columns) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(column.ptr(), &size);
    if (!data) throw nb::python_error();
    names.emplace_back(data, static_cast<size_t>(size));
    keys.push_back(column.ptr());
  }
  std::string_view body = text;
  if (std::strcmp(json_detail::detect_encoding(text), "utf-8") != 0 || body.empty() || thread_parser.busy) {
    // Rare: a BOM, another encoding, or a finalizer reading JSON meanwhile.
    return checked(loads(text));
  }
  if (!thread_parser.parser) thread_parser.parser = std::make_unique<dom::parser>();
  thread_parser.busy = true;
  PyObject* value = nullptr;
  dom::element root;
  if (!thread_parser.parser->parse(body.data(), body.size(), !padding_readable(body.data(), body.size())).get(root)) {
    Builder builder;
    value = builder.table(root, member, names, keys, rows);
  }
  thread_parser.busy = false;
  if (thread_parser.parser->capacity() > kKeepParserUpTo) thread_parser.parser.reset();
  if (value) return nb::steal(value);
  if (PyErr_Occurred()) throw nb::python_error();
  rows = false;
  return checked(json_detail::loads_general(text));
}

nb::object json_loads(std::string_view text) { return checked(loads(text)); }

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
      return loads_standard(text);
    }
    return json_loads(utf8);
  }
  if (PyBytes_Check(text.ptr()))
    return json_loads(std::string_view(PyBytes_AS_STRING(text.ptr()), PyBytes_GET_SIZE(text.ptr())));
  // bytearray and anything else: json.loads itself accepts or refuses it.
  return loads_standard(text);
}

std::string json_dumps(nb::handle value) {
  nb::object text = checked(json_detail::dumps_standard(value.ptr()));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);  // ASCII: the str's own buffer
  if (!data) throw nb::python_error();
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace velkor::py
