// Financial factors: one statement file per security, downloaded in parallel
// by a small pool of workers and joined into one frame indexed by security
// and date.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/core/http.hpp"
#include "common/core/url.hpp"
#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyinterrupt.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "common/py/pythread.hpp"
#include "data/client/session.hpp"
#include "data/data_module.hpp"

namespace velkor::data {

namespace {

using namespace velkor::py;
using namespace nb::literals;

constexpr size_t kMaxWorkers = 3;
// The limit of get_factor's whole wait, in milliseconds: 60 s; test builds
// can shorten it (set_factor_wait_limit).
std::atomic<long long> wait_limit_ms{60000};

nb::object pandas() { return nb::module_::import_("pandas"); }

// One path segment: percent-encoded, so that a "/", "?" or "#" in a value
// from the caller or the data service cannot change which file is read.
std::string path_segment(const std::string& text) {
  if (text == "." || text == "..") raise(PyExc_ValueError, "invalid path segment: " + text);
  return url::quote(text);
}

// The file of one security: named with the GIL (prepare), downloaded without
// it (download), turned into a frame with it again (finish). Its Python
// objects are only touched, and must only be destroyed, with the GIL held.
class FactorLoad {
 public:
  FactorLoad(nb::handle self, nb::handle code, nb::handle factor, nb::handle table, nb::handle start, nb::handle end)
      : self_(nb::borrow(self)),
        code_(nb::borrow(code)),
        factor_(nb::borrow(factor)),
        table_(nb::borrow(table)),
        start_(nb::borrow(start)),
        end_(nb::borrow(end)) {}

  // True when there is a file to download; otherwise the result is None
  // (an unknown security, or a failure that has been logged).
  bool prepare() {
    bool fetch = false;
    guard([&] {
      symbol_ = self_.attr("get_security_symbol")(code_);
      date_column_ = equals(table_, "bak_basic") ? "index" : "end_date";
      if (symbol_.is_none()) return;
      std::string base = text_form(self_.attr("_get_data_url")());
      url_ = url::requote(base + "/nas/" + path_segment(text_form(table_)) + "/" +
                          path_segment(text_form(symbol_) + ".csv"));
      fetch = true;
    });
    return fetch;
  }

  // No Python: runs without the GIL. When interrupted says so, gives up
  // (the caller raises the interrupt).
  void download(const std::function<bool()>& interrupted = {}) {
    try {
      reply_ = HttpClient::instance().perform(HttpRequest{"GET", url_, {}, std::nullopt}, interrupted);
    } catch (const Interrupted&) {
    } catch (const TransportError& e) {
      transport_error_ = e.what();
    } catch (const std::exception& e) {
      other_error_ = e.what();
    }
  }

  // The security's frame, or None after a logged failure.
  nb::object finish() {
    nb::object result = nb::none();
    guard([&] {
      if (transport_error_) raise(PyExc_ConnectionError, *transport_error_);
      if (other_error_) raise(PyExc_RuntimeError, *other_error_);
      check_http_status(url_, reply_.status);
      result = frame();
    });
    return result;
  }

 private:
  // Runs f; an ordinary error (not an interrupt or exit request) gives the
  // failure line, anything else goes on to the caller.
  template <class F>
  void guard(F&& f) {
    nb::object error;
    try {
      f();
      return;
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      error = nb::str(e.value());
    } catch (const std::exception& e) {
      error = nb::str(e.what());
    }
    log(self_.attr("log"), ERROR, "加载因子数据失败,%s,factor:%s,security:%s", error, nb::str(factor_), nb::str(code_));
  }

  nb::object frame() {
    nb::object pd = pandas();
    nb::object buffer = nb::module_::import_("io").attr("BytesIO")(nb::bytes(reply_.body.data(), reply_.body.size()));
    nb::str date_column(date_column_.c_str());
    // The first of the two columns in file order becomes the index and comes
    // back as a column: both keep the file's order, rows get default labels.
    nb::object frame = pd.attr("read_csv")(buffer, "usecols"_a = list_of({date_column, factor_}), "index_col"_a = 0)
                           .attr("reset_index")();
    nb::dict rename;
    rename[date_column] = "date";
    frame = frame.attr("rename")("columns"_a = rename);
    frame = frame.attr("drop_duplicates")("subset"_a = list_of({nb::str("date")}), "keep"_a = "first");
    frame["order_book_id"] = symbol_;

    if (start_.is_none() && end_.is_none()) return frame.attr("head")(1);  // the newest row
    if (!start_.is_none()) frame = frame[compare(frame["date"], start_, Py_GE)];
    if (!end_.is_none()) frame = frame[compare(frame["date"], end_, Py_LE)];
    return frame;
  }

  nb::object self_, code_, factor_, table_, start_, end_;
  nb::object symbol_;
  std::string date_column_;
  std::string url_;
  HttpResponse reply_;
  std::optional<std::string> transport_error_;
  std::optional<std::string> other_error_;
};

nb::object load_factor_info(nb::handle self, nb::handle security_code, nb::handle factor, nb::handle table,
                            nb::handle start_date, nb::handle end_date) {
  FactorLoad load(self, security_code, factor, table, start_date, end_date);
  if (!load.prepare()) return nb::none();
  interruptible([&](const std::function<bool()>& interrupted) { load.download(interrupted); });
  return load.finish();
}

// A completed load as the caller takes it: strong references or null.
struct Completion {
  PyObject* frame;
  PyObject* error;  // an exception that is no ordinary error
};

// The loads of one get_factor call. The caller and up to three workers share
// it; whoever releases it last holds the GIL (the caller, or a worker's
// thread target being freed), since it may own Python objects.
struct Pool {
  std::mutex mutex;
  std::condition_variable work;      // loads queued, or no more to come
  std::condition_variable finished;  // a load completed
  std::deque<std::unique_ptr<FactorLoad>> queue;
  std::deque<Completion> done;  // completion order
  size_t submitted = 0;
  size_t completed = 0;
  size_t workers = 0;
  bool closed = false;     // no more loads will be queued
  bool abandoned = false;  // the caller is gone: results are dropped

  ~Pool() {
    for (const Completion& c : done) {
      Py_XDECREF(c.frame);
      Py_XDECREF(c.error);
    }
  }

  void close(bool abandon) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
      abandoned = abandoned || abandon;
    }
    work.notify_all();
  }
};

// With the GIL: hands a result to the caller, or drops it once the caller
// has gone.
void deliver(Pool& pool, nb::object frame, nb::object error) {
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    ++pool.completed;
    if (!pool.abandoned) pool.done.push_back(Completion{frame.release().ptr(), error.release().ptr()});
  }
  pool.finished.notify_all();
}

// Runs step (with the GIL held); an exception that the load lets out is kept
// in `error` for the caller, as a new reference.
template <class Step>
void keep_error(PyObject*& error, Step&& step) {
  try {
    step();
  } catch (nb::python_error& e) {
    error = nb::borrow(e.value()).release().ptr();
  } catch (const std::exception& e) {
    error = PyObject_CallFunction(PyExc_RuntimeError, "s", e.what());
  }
}

// The body of a worker thread, which runs without the GIL. Nothing on its
// own stack owns a Python object: if the interpreter ends the thread at exit,
// the unwinding must release nothing without the GIL, and once Python is gone
// the load is left as it is.
void work(Pool& pool) {
  for (;;) {
    FactorLoad* load;
    {
      std::unique_lock<std::mutex> lock(pool.mutex);
      pool.work.wait(lock, [&] { return !pool.queue.empty() || pool.closed; });
      if (pool.queue.empty()) return;
      load = pool.queue.front().release();
      pool.queue.pop_front();
    }
    bool fetch = false;
    PyObject* error = nullptr;
    if (!with_gil([&] { keep_error(error, [&] { fetch = load->prepare(); }); })) return;
    if (fetch && !error) load->download();
    bool ran = with_gil([&] {
      nb::object frame = nb::none();
      if (fetch && !error) keep_error(error, [&] { frame = load->finish(); });
      delete load;
      deliver(pool, std::move(frame), nb::steal(error));
    });
    if (!ran) return;
  }
}

void submit(const std::shared_ptr<Pool>& pool, std::unique_ptr<FactorLoad> load) {
  bool start;
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->queue.push_back(std::move(load));
    ++pool->submitted;
    // Like a thread pool: a new worker while fewer than three run and loads wait.
    start = pool->workers < kMaxWorkers && pool->workers < pool->submitted - pool->completed;
    if (start) ++pool->workers;
  }
  pool->work.notify_one();
  if (start) start_thread("get_factor_worker", true, [pool] { work(*pool); });
}

// Waits for every load, taking results in completion order, for at most 60
// seconds in all. Ctrl-C on the main thread ends the wait.
nb::list collect(Pool& pool) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_limit_ms.load());
  // Kept across the waits, so that a steady stream of results does not
  // put off the check.
  auto next_check = Clock::now() + kInterruptCheck;
  nb::list frames;
  for (;;) {
    std::deque<Completion> taken;
    bool all_done = false;
    size_t unfinished = 0;
    size_t total = 0;
    interruptible([&](const std::function<bool()>& interrupted) {
      std::unique_lock<std::mutex> lock(pool.mutex);
      auto ready = [&] { return !pool.done.empty() || pool.completed == pool.submitted; };
      for (;;) {
        pool.finished.wait_until(lock, interrupted ? std::min(deadline, next_check) : deadline, ready);
        if (interrupted && Clock::now() >= next_check) {
          // Not under the lock: the check takes the GIL, which a worker
          // holds while it waits for the lock to deliver.
          lock.unlock();
          bool stop = interrupted();
          lock.lock();
          if (stop) return;  // the results stay with the pool, which frees them
          next_check = Clock::now() + kInterruptCheck;
        }
        if (ready() || Clock::now() >= deadline) break;
      }
      taken.swap(pool.done);
      all_done = pool.completed == pool.submitted;
      if (!all_done && Clock::now() >= deadline) {
        pool.abandoned = true;  // late results are dropped by the workers
        unfinished = pool.submitted - pool.completed;
        total = pool.submitted;
      }
    });
    std::deque<std::pair<nb::object, nb::object>> results;
    for (const Completion& c : taken) results.emplace_back(nb::steal(c.frame), nb::steal(c.error));
    for (auto& [frame, error] : results) {
      if (error.is_valid()) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        raise_current();
      }
      if (!frame.is_none()) frames.append(frame);
    }
    if (total) {
      nb::object timeout = nb::module_::import_("concurrent.futures").attr("TimeoutError");
      std::string message = std::to_string(unfinished) + " (of " + std::to_string(total) + ") loads unfinished";
      PyErr_SetString(timeout.ptr(), message.c_str());
      raise_current();
    }
    if (all_done) return frames;
  }
}

// A date in any form the date parser reads, as the integer 20220101.
nb::object day_number(nb::handle value) { return checked(PyNumber_Long(py::to_str(eight_digits(value)).ptr())); }

nb::object get_factor(nb::handle self, nb::handle security_codes, nb::handle factor, nb::handle start_date,
                      nb::handle end_date) {
  self.attr("assert_param")();
  nb::dict factors = finance_factor_dict();
  if (!factors.contains(factor)) {
    log(self.attr("log"), INFO, "因子[%s]不存在!", nb::str(factor));
    return nb::none();
  }
  nb::object start = start_date.is_none() ? nb::none() : day_number(start_date);
  nb::object end = end_date.is_none() ? nb::none() : day_number(end_date);
  nb::object table = factors[factor];
  nb::object codes =
      PyUnicode_Check(security_codes.ptr()) ? security_codes.attr("split")(",") : nb::borrow(security_codes);

  auto pool = std::make_shared<Pool>();
  // However the call ends, idle workers leave and late results are dropped.
  struct Leave {
    Pool& pool;
    ~Leave() { pool.close(true); }
  } leave{*pool};

  nb::object iterator = checked(PyObject_GetIter(codes.ptr()));
  while (PyObject* item = PyIter_Next(iterator.ptr())) {
    nb::object code = nb::steal(item);
    submit(pool, std::make_unique<FactorLoad>(self, code, factor, table, start, end));
  }
  if (PyErr_Occurred()) raise_current();
  pool->close(false);

  nb::list frames = collect(*pool);
  if (frames.size() == 0) return nb::none();
  return pandas().attr("concat")(frames).attr("set_index")(list_of({nb::str("order_book_id"), nb::str("date")}));
}

}  // namespace

void add_factors(nb::dict ns) {
  ns["get_factor"] = method(
      nb::cpp_function(get_factor, nb::arg("self"), nb::arg("security_codes").none(), nb::arg("factor").none(),
                       nb::arg("start_date") = nb::none(), nb::arg("end_date") = nb::none(), nb::name("get_factor")),
      doc({"获取财务因子", "默认返回证券的最新一条数据，通过start_date、end_date获取更多数据",
           ":param security_codes: 证券代码，字符串（多个逗号分隔）或者集合", ":param factor: 因子名称",
           ":param start_date: 开始日期 示例 20220101", ":param end_date: 结束日期 示例 20220101"})
          .c_str());
  ns["_load_factor_info"] =
      method(nb::cpp_function(load_factor_info, nb::arg("self"), nb::arg("security_code").none(),
                              nb::arg("factor").none(), nb::arg("table").none(), nb::arg("start_date") = nb::none(),
                              nb::arg("end_date") = nb::none(), nb::name("_load_factor_info")));
}

#ifdef VELKOR_TEST_HOOKS
double set_factor_wait_limit(double seconds) {
  if (!(seconds > 0 && seconds <= 3600)) raise(PyExc_ValueError, "the limit must be in (0, 3600] seconds");
  return static_cast<double>(wait_limit_ms.exchange(std::llround(seconds * 1000))) / 1000;
}
#endif

}  // namespace velkor::data
