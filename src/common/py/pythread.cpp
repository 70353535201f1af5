/*
 * Starts threading.Thread objects whose target is a C function bound to a capsule that owns the
 * heap-held std::function. run_body releases the GIL around the body and turns exceptions back
 * into Python errors after taking it back. An atexit hook clears the flag that with_gil and
 * without_gil check.
 */
#include "common/py/pythread.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "common/py/pyerrors.hpp"

namespace velkor::py {

namespace {

std::atomic<bool> alive{true};

constexpr const char* kCapsule = "velkor.thread_body";

void free_body(PyObject* capsule) {
  // The capsule is the body's only owner, so the body is freed when the target function lets go of
  // the capsule.
  delete static_cast<std::function<void()>*>(PyCapsule_GetPointer(capsule, kCapsule));
}

PyObject* run_body(PyObject* capsule, PyObject*) {
  auto* body = static_cast<std::function<void()>*>(PyCapsule_GetPointer(capsule, kCapsule));
  // A capsule with another name gives null with the error set, which ends the thread with that
  // error.
  if (!body) return nullptr;
  PyThreadState* state = PyEval_SaveThread();
  try {
    (*body)();
  } catch (nb::python_error& e) {
    PyEval_RestoreThread(state);
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    // Never out of the thread (that would end the process): the thread ends
    // with a RuntimeError that threading.excepthook reports.
    PyEval_RestoreThread(state);
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  PyEval_RestoreThread(state);
  Py_RETURN_NONE;
}

PyMethodDef run_def = {"_velkor_thread_body", run_body, METH_NOARGS, nullptr};

PyObject* mark_gone(PyObject*, PyObject*) {
  alive.store(false);
  Py_RETURN_NONE;
}

PyMethodDef gone_def = {"_velkor_python_gone", mark_gone, METH_NOARGS, nullptr};

}  // namespace

void register_exit_hook() {
  // Once per process: every deliverable shares the interpreter's atexit list,
  // and a second registration is harmless.
  static bool done = false;
  if (done) return;
  // done is set only after registration succeeds, so a failed registration raises and the next
  // call tries again.
  nb::module_::import_("atexit").attr("register")(checked(PyCFunction_New(&gone_def, nullptr)));
  done = true;
}

void park_forever() {
  // Sleeps in one-hour steps forever and never takes the GIL back.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool python_alive() { return alive.load(std::memory_order_acquire); }

nb::object start_thread(const char* name, bool daemon, std::function<void()> body) {
  register_exit_hook();
  auto* owned = new std::function<void()>(std::move(body));
  nb::object capsule = nb::steal(PyCapsule_New(owned, kCapsule, free_body));
  // The capsule was never made, so nothing owns the body yet and it is deleted here.
  if (!capsule.is_valid()) {
    delete owned;
    throw nb::python_error();
  }
  nb::object target = checked(PyCFunction_New(&run_def, capsule.ptr()));
  nb::object threading = nb::module_::import_("threading");
  nb::object thread =
      threading.attr("Thread")(nb::arg("target") = target, nb::arg("name") = name, nb::arg("daemon") = daemon);
  thread.attr("start")();
  return thread;
}

}  // namespace velkor::py
