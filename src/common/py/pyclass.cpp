#include "common/py/pyclass.hpp"

#include <nanobind/stl/string.h>
#include <structmember.h>

#include <string>

#include "common/py/pyerrors.hpp"
#include "common/py/pyobject.hpp"

namespace velkor::py {

namespace {

struct MethodObject {
  PyObject_HEAD PyObject* callable;
  PyObject* doc;
  PyObject* qualname;
  PyObject* module;     // set by make_class; until then the type's own
  PyObject* signature;  // built on first use of __signature__, never on a call
  vectorcallfunc vectorcall;
};

PyObject* method_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* m = reinterpret_cast<MethodObject*>(self);
  return PyObject_Vectorcall(m->callable, args, nargsf, kwnames);
}

PyObject* method_get(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, instance);
}

void method_dealloc(PyObject* self) {
  auto* m = reinterpret_cast<MethodObject*>(self);
  PyObject_GC_UnTrack(self);
  Py_CLEAR(m->callable);
  Py_CLEAR(m->doc);
  Py_CLEAR(m->qualname);
  Py_CLEAR(m->module);
  Py_CLEAR(m->signature);
  Py_TYPE(self)->tp_free(self);
}

int method_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* m = reinterpret_cast<MethodObject*>(self);
  Py_VISIT(m->callable);
  Py_VISIT(m->doc);
  Py_VISIT(m->qualname);
  Py_VISIT(m->module);
  Py_VISIT(m->signature);
  return 0;
}

PyObject* method_getattro(PyObject* self, PyObject* name) {
  // __module__ is the class's, as for a function defined in its body (the
  // type's own "velkor" would shadow it otherwise).
  auto* m = reinterpret_cast<MethodObject*>(self);
  if (m->module && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0) {
    Py_INCREF(m->module);
    return m->module;
  }
  // Everything but __doc__, __qualname__ and __signature__ (name, defaults)
  // comes from the callable.
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  return PyObject_GetAttr(m->callable, name);
}

// nanobind's catch-all parameter types: as noisy as no annotation, so none.
bool catch_all(const std::string& annotation) {
  return annotation == "object" || annotation == "object | None" || annotation == "Optional[object]" ||
         annotation == "typing.Optional[object]" || annotation == "typing.Any";
}

// An annotation text of a signature as the object it names where that is
// cheap and sure (None, a builtin type, a dotted name of a loaded or loadable
// module); anything else stays text, as under `from __future__ import annotations`.
nb::object resolve_annotation(nb::handle annotation, nb::handle empty) {
  if (!PyUnicode_Check(annotation.ptr())) return nb::borrow(annotation);
  std::string text = nb::cast<std::string>(annotation);
  if (catch_all(text)) return nb::borrow(empty);
  if (text == "None") return nb::none();
  nb::object builtins = nb::module_::import_("builtins");
  if (text.find('.') == std::string::npos) {
    if (nb::hasattr(builtins, text.c_str())) {
      nb::object found = builtins.attr(text.c_str());
      if (PyType_Check(found.ptr())) return found;
    }
    return nb::borrow(annotation);
  }
  size_t dot = text.rfind('.');
  PyObject* module = PyImport_ImportModule(text.substr(0, dot).c_str());
  if (module) {
    PyObject* found = PyObject_GetAttrString(module, text.substr(dot + 1).c_str());
    Py_DECREF(module);
    if (found) return nb::steal(found);
  }
  PyErr_Clear();
  return nb::borrow(annotation);
}

// The signature of a nanobind function. nanobind renders it as the header of
// a def, "def name(a: T, b: T = \0, *, **kw) -> R", with the default values
// aside (\N is the N-th); compiling that header as a def with the defaults
// bound lets the interpreter itself read the parameter kinds and defaults.
// Anything else (a C function with a __text_signature__) goes to inspect.
nb::object signature_of(nb::handle callable) {
  nb::object inspect = nb::module_::import_("inspect");
  if (!nb::hasattr(callable, "__nb_signature__")) return inspect.attr("signature")(callable);
  nb::object overload = callable.attr("__nb_signature__")[0];
  std::string rendered = nb::cast<std::string>(overload[0]);
  rendered = rendered.substr(rendered.rfind('\n') + 1);  // a custom signature may begin with decorators
  if (rendered.compare(0, 4, "def ") != 0) raise(PyExc_ValueError, "unexpected nanobind signature: " + rendered);
  std::string name = rendered.substr(4, rendered.find('(') - 4);
  std::string source = "from __future__ import annotations\n";
  for (size_t i = 0; i < rendered.size(); ++i) {
    if (rendered[i] == '\\' && i + 1 < rendered.size() && rendered[i + 1] >= '0' && rendered[i + 1] <= '9') {
      size_t end = i + 1;
      while (end < rendered.size() && rendered[end] >= '0' && rendered[end] <= '9') ++end;
      source += "__defaults__[" + rendered.substr(i + 1, end - i - 1) + "]";
      i = end - 1;
    } else {
      source += rendered[i];
    }
  }
  source += ": pass\n";
  nb::dict scope;
  scope["__defaults__"] = overload[2].is_none() ? nb::object(nb::tuple()) : nb::object(overload[2]);
  nb::module_::import_("builtins").attr("exec")(nb::str(source.c_str()), scope);
  nb::object signature = inspect.attr("signature")(scope[name.c_str()]);
  nb::object empty = inspect.attr("Parameter").attr("empty");
  nb::list parameters;
  for (nb::handle parameter : signature.attr("parameters").attr("values")()) {
    nb::object annotation = resolve_annotation(parameter.attr("annotation"), empty);
    parameters.append(parameter.attr("replace")(nb::arg("annotation") = annotation));
  }
  nb::object returns = resolve_annotation(signature.attr("return_annotation"), empty);
  return signature.attr("replace")(nb::arg("parameters") = parameters, nb::arg("return_annotation") = returns);
}

// __signature__ is what inspect.signature (and so help()) reads first: made
// once per descriptor, on first use.
PyObject* method_get_signature(PyObject* self, void*) {
  auto* m = reinterpret_cast<MethodObject*>(self);
  if (!m->signature) {
    try {
      nb::object signature = signature_of(m->callable);
      if (!m->signature) m->signature = signature.release().ptr();  // another thread may have been first
    } catch (nb::python_error& e) {
      e.restore();
      return nullptr;
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
      return nullptr;
    }
  }
  Py_INCREF(m->signature);
  return m->signature;
}

int method_set_signature(PyObject* self, PyObject* value, void*) {
  auto* m = reinterpret_cast<MethodObject*>(self);
  Py_XINCREF(value);
  Py_XSETREF(m->signature, value);  // deleting it makes the next read build it again
  return 0;
}

PyGetSetDef method_getset[] = {
    {"__signature__", method_get_signature, method_set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef method_members[] = {
    {"__doc__", T_OBJECT, offsetof(MethodObject, doc), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(MethodObject, qualname), 0, nullptr},
    {"__wrapped__", T_OBJECT, offsetof(MethodObject, callable), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot method_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(method_traverse)},
    {Py_tp_descr_get, reinterpret_cast<void*>(method_get)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getattro, reinterpret_cast<void*>(method_getattro)},
    {Py_tp_members, method_members},
    {Py_tp_getset, method_getset},
    {0, nullptr},
};

PyType_Spec method_spec = {
    "velkor.method", sizeof(MethodObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR, method_slots};

PyTypeObject* method_type() {
  static PyObject* type = nullptr;
  auto make = [] {
    PyObject* t = PyType_FromSpec(&method_spec);
    if (t) reinterpret_cast<PyTypeObject*>(t)->tp_vectorcall_offset = offsetof(MethodObject, vectorcall);
    return t;
  };
  if (!kept(type, make)) raise_current();
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

nb::object method(nb::object callable, const char* doc) {
  PyTypeObject* type = method_type();
  auto* m = PyObject_GC_New(MethodObject, type);
  if (!m) throw nb::python_error();
  m->doc = nullptr;
  m->qualname = nullptr;
  m->module = nullptr;
  m->signature = nullptr;
  m->vectorcall = method_call;
  m->callable = callable.release().ptr();
  if (doc) {
    m->doc = PyUnicode_FromString(doc);
    if (!m->doc) {
      Py_DECREF(reinterpret_cast<PyObject*>(m));
      throw nb::python_error();
    }
  } else {
    Py_INCREF(Py_None);
    m->doc = Py_None;
  }
  PyObject_GC_Track(reinterpret_cast<PyObject*>(m));
  return nb::steal(reinterpret_cast<PyObject*>(m));
}

nb::object make_class(const char* name, nb::handle bases, nb::dict ns, const char* module) {
  ns["__module__"] = module;
  if (!ns.contains("__qualname__")) ns["__qualname__"] = name;
  PyTypeObject* mtype = method_type();
  nb::str module_name(module);
  for (auto [key, value] : ns) {
    // A static method's descriptor sits inside its staticmethod object,
    // which took copies of the names when it was made (3.10 on).
    bool is_static = Py_TYPE(value.ptr()) == &PyStaticMethod_Type;
    nb::object found = is_static ? value.attr("__func__") : nb::borrow(value);
    if (Py_TYPE(found.ptr()) != mtype) continue;
    auto* m = reinterpret_cast<MethodObject*>(found.ptr());
    Py_XSETREF(m->qualname, PyUnicode_FromFormat("%s.%U", name, key.ptr()));
    Py_XSETREF(m->module, module_name.inc_ref().ptr());
    if (is_static) {
      nb::setattr(value, "__qualname__", nb::handle(m->qualname));
      nb::setattr(value, "__module__", module_name);
    }
  }
  nb::object type = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
  return type(name, bases, ns);
}

}  // namespace velkor::py
