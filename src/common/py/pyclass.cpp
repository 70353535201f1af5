#include "common/py/pyclass.hpp"

#include <structmember.h>

namespace velkor::py {

namespace {

struct MethodObject {
  PyObject_HEAD PyObject* callable;
  PyObject* doc;
  PyObject* qualname;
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
  Py_TYPE(self)->tp_free(self);
}

int method_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* m = reinterpret_cast<MethodObject*>(self);
  Py_VISIT(m->callable);
  Py_VISIT(m->doc);
  Py_VISIT(m->qualname);
  return 0;
}

PyObject* method_getattro(PyObject* self, PyObject* name) {
  // Everything but __doc__ (name, qualname, signature) comes from the callable.
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  return PyObject_GetAttr(reinterpret_cast<MethodObject*>(self)->callable, name);
}

PyMemberDef method_members[] = {
    {"__doc__", T_OBJECT, offsetof(MethodObject, doc), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(MethodObject, qualname), 0, nullptr},
    {"__wrapped__", T_OBJECT, offsetof(MethodObject, callable), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* method_type() {
  static PyTypeObject* type = [] {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(method_traverse)},
        {Py_tp_descr_get, reinterpret_cast<void*>(method_get)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_getattro, reinterpret_cast<void*>(method_getattro)},
        {Py_tp_members, method_members},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "velkor.method", sizeof(MethodObject), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR, slots};
    auto* t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!t) throw nb::python_error();
    t->tp_vectorcall_offset = offsetof(MethodObject, vectorcall);
    return t;
  }();
  return type;
}

}  // namespace

nb::object method(nb::object callable, const char* doc) {
  PyTypeObject* type = method_type();
  auto* m = PyObject_GC_New(MethodObject, type);
  if (!m) throw nb::python_error();
  m->doc = nullptr;
  m->qualname = nullptr;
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
  for (auto [key, value] : ns) {
    if (Py_TYPE(value.ptr()) != mtype) continue;
    auto* m = reinterpret_cast<MethodObject*>(value.ptr());
    Py_XSETREF(m->qualname, PyUnicode_FromFormat("%s.%U", name, key.ptr()));
  }
  nb::object type = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
  return type(name, bases, ns);
}

}  // namespace velkor::py
