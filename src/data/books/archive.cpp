// Archive of strategy books: per task up to four CSV files in one directory
// per trade date under the caller's archive path.
#include <sys/stat.h>

#include <cstring>
#include <optional>

#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "common/py/pytext.hpp"
#include "data/books/books.hpp"
#include "data/books/csv_table.hpp"

namespace velkor::data::books {

namespace {

using namespace velkor::py;
using namespace nb::literals;

// A task's value as one file-name field: separators and NUL become "_", so
// the name cannot leave the date directory.
std::string name_field(nb::handle value) {
  // A value of ".." keeps its dots, but the prefix built from these fields always holds two "-",
  // so the file name never equals "..".
  std::string text = text_form(value);
  for (char& c : text)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  return text;
}

// PyOS_FSPath accepts str, bytes or any os.PathLike and raises TypeError for anything else; the
// result is then read as UTF-8 text.
std::string path_text(nb::handle path) {
  nb::object fs = checked(PyOS_FSPath(path.ptr()));
  return utf8(fs, "archive_path");
}

// os.path.join(base, name) for a relative name.
std::string join(const std::string& base, const std::string& name) {
  // An empty base gives the bare name, and a base that already ends in "/" gets no second one:
  // join("arch/", "d") and join("arch", "d") are both "arch/d".
  if (base.empty() || base.back() == '/') return base + name;
  return base + "/" + name;
}

// Any stat failure counts as absent, so a path that exists but cannot be examined goes on to
// mkdir, whose OSError is then raised.
bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// Makes one level only, so a missing parent makes mkdir fail; the mode 0777 is narrowed by the
// process umask.
void make_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) raise_os_error(path);
}

// A list or tuple of dicts goes to write_csv; the path is handed to pandas as str.
void write_table(nb::handle rows, const std::string& path) {
  if (is_dict_table(rows)) {
    write_csv(rows, path);
    return;
  }
  // Anything but a list of mappings is left to the data-frame facility.
  nb::module_::import_("pandas").attr("DataFrame")(rows).attr("to_csv")(to_str(path));
}

// One book to archive: the caller's flag that selects it, the method of self that reads it, the
// file-name suffix, and the start and failure log formats.
struct Block {
  nb::handle flag;
  const char* read;
  const char* suffix;
  const char* start;
  const char* failure;
};

// Reads the task list once, then for each task writes the selected books into the date directory,
// each book inside its own try so that one failed book does not stop the rest.
void archive_strategy_task(nb::handle self, nb::handle archive_path, nb::handle task_id, nb::handle trade_date,
                           nb::handle arch_order, nb::handle arch_trade, nb::handle arch_position,
                           nb::handle arch_capital, nb::handle state, nb::handle name, nb::handle account_no) {
  nb::object tasks = self.attr("get_strategy_tasks")("state"_a = state, "name"_a = name, "account_no"_a = account_no,
                                                     "task_id"_a = task_id);
  nb::object logger = self.attr("log");
  // Stays empty until the first task, so an empty task list reads no date and makes no directory.
  std::optional<std::string> day;
  // The order here is the order in which the files are written and logged: positions, trades,
  // orders, capital.
  const Block blocks[] = {
      {arch_position, "get_strategy_positions", "-positions.csv", "持仓归档 > 任务id: %s, 交易账号：%s, 归档路径: %s",
       "持仓归档失败 > 任务id %s，%s"},
      {arch_trade, "get_strategy_trades", "-trades.csv", "成交归档 > 任务id: %s, 交易账号：%s, 归档路径: %s",
       "成交归档失败: 任务id %s，%s"},
      {arch_order, "get_strategy_orders", "-orders.csv", "委托归档 > 任务id: %s, 交易账号：%s, 归档路径: %s",
       "委托归档失败 > 任务id %s，%s"},
      {arch_capital, "get_strategy_capital", "-capital.csv", "资金归档 > 任务id: %s, 交易账号：%s, 归档路径: %s",
       "资金归档失败 > 任务id %s，%s"},
  };
  for (nb::handle task : tasks) {
    nb::object task_name = get(task, "name");
    nb::object tid = get(task, "task_id");
    nb::object account = get(task, "account_no");
    // A None account becomes "", so its name field and its log field are empty.
    if (account.is_none()) account = nb::str("");
    // Fixed at the first task, the same for every later one.
    if (!day) day = trade_date.is_none() ? today_digits() : date_digits(trade_date);
    nb::str day_text = to_str(*day);

    // Recomputed for each task; after the first task has made the directories, exists() finds them
    // and mkdir is not called again.
    std::string root = path_text(archive_path);
    std::string directory = join(root, *day);
    std::string prefix = name_field(account) + "-" + name_field(task_name) + "-" + name_field(tid);
    // Root before the date directory, because make_directory makes only one level.
    if (!exists(root)) make_directory(root);
    if (!exists(directory)) make_directory(directory);
    nb::str directory_text = to_str(directory);

    for (const Block& block : blocks) {
      try {
        // The flag is tested inside the try, so an error raised by its truth value is logged as
        // that book's failure.
        if (!truth(block.flag)) continue;
        log(logger, INFO, block.start, tid, account, directory_text);
        nb::object book = self.attr(block.read)(tid, "trade_date"_a = day_text);
        // A None book writes no file and logs no failure.
        if (book.is_none()) continue;
        // The capital block is picked out by its suffix text; only its result is wrapped.
        if (std::strcmp(block.suffix, "-capital.csv") == 0) {
          nb::list one;  // the capital mapping is a table of one row
          one.append(book);
          book = one;
        }
        // For example, account A, name N and task 7 give A-N-7-positions.csv inside the date
        // directory.
        write_table(book, join(directory, prefix + block.suffix));
      } catch (nb::python_error& e) {
        // Only Exception subclasses are logged; KeyboardInterrupt, SystemExit and any other
        // BaseException propagate and end the whole archive run.
        if (!e.matches(PyExc_Exception)) throw;
        log(logger, ERROR, block.failure, tid, nb::str(e.value()));
      } catch (const nb::builtin_exception& e) {
        log(logger, ERROR, block.failure, tid, nb::str(e.what()));
      }
    }
  }
}

}  // namespace

void add_archive(nb::dict ns) {
  // Defaults: trades and positions are on, orders and capital off, state is 0. The .none() marks
  // let every argument, self excepted, be passed as None.
  ns["archive_strategy_task"] = method(
      nb::cpp_function(archive_strategy_task, nb::arg("self"), nb::arg("archive_path").none(),
                       nb::arg("task_id").none() = nb::none(), nb::arg("trade_date").none() = nb::none(),
                       nb::arg("arch_order").none() = false, nb::arg("arch_trade").none() = true,
                       nb::arg("arch_position").none() = true, nb::arg("arch_capital").none() = false,
                       nb::arg("state").none() = 0, nb::arg("name").none() = nb::none(),
                       nb::arg("account_no").none() = nb::none(), nb::name("archive_strategy_task")),
      "Writes the books of the selected strategy tasks as CSV files, account-name-task id-<book>.csv in the\n"
      "directory archive_path/<trade date YYYYMMDD> (today when trade_date is None); the arch_* flags pick the books.\n"
      "\n"
      "Returns None; a failed book is logged and skipped; raises task-list read errors, an unreadable trade date\n"
      "and a directory that cannot be made.");
}

}  // namespace velkor::data::books
