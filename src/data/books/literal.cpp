// Why a reader of its own rather than a walk over ast.parse(text, mode="eval"):
// the process table must be refused where it holds anything but literals
// (a stricter rule than ast.literal_eval, which takes operators such as 1+2j),
// and the interpreter's parser builds a node object per token first. On a
// 10 MB table ast.parse and the walk took 2 to 10 s and up to 1.8 GB, where
// the whole dashboard call with this reader, transfer included, took under 1 s.
#include "data/books/literal.hpp"

#include <string>

#include "common/py/pyerrors.hpp"
#include "common/py/pytext.hpp"

namespace velkor::data::books {

namespace {

using velkor::py::checked;
using velkor::py::raise;
using velkor::py::raise_current;

// The interpreter's parser gives up at this many nested brackets.
constexpr int kMaxDepth = 200;

// Reads one Python literal from UTF-8 text by recursive descent and builds the Python objects
// directly, without evaluating anything. parse_literal makes a Parser over the text. Its parse
// reads one value or a bare tuple, and value dispatches on the first character to the bracket
// readers, number, strings or the three names; the bracket readers call value back for each
// element. The parser's state is the text, the byte offset at_ that every reader advances, and
// nest_, the count of open brackets, which decides whether skip may cross line breaks. Each
// refusal made here goes through fail, which raises ValueError naming the current offset.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives the value of one hexadecimal digit, or -1 so callers can stop scanning or fail. number
// uses it to scan hexadecimal, octal and binary digits alike.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends cp as UTF-8 in one to four bytes, chosen by range. Surrogate code points such as 0xD800
// also get three bytes, which strings later decodes with surrogatepass. Example: 0xE9 is below
// 0x800, giving 0xC3 0xA9.
void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Each Parser reads one text once, and parse_literal makes a new one per call.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  nb::object parse() {
    // Null bytes are refused up front, so the '\0' that peek returns past the end can only mean
    // end of text.
    if (s_.find('\0') != std::string_view::npos)
      raise(PyExc_ValueError, "source code string cannot contain null bytes");
    // Blank lines and comments are allowed before the value, as they are after it.
    skip(true);
    nb::object result = value(0);
    skip();
    // Example: "1, 2" gives (1, 2) and "1," gives (1,). A comma followed by a line break or a
    // comment also ends the tuple.
    if (peek() == ',') {  // a bare tuple
      nb::list items;
      items.append(result);
      while (peek() == ',') {
        ++at_;
        skip();
        if (at_ == s_.size() || peek() == '\n' || peek() == '\r' || peek() == '#') break;
        items.append(value(0));
        skip();
      }
      result = nb::tuple(items);
    }
    skip(true);
    // Anything left over, such as a second value on a new line, is refused.
    if (at_ != s_.size()) fail();
    return result;
  }

 private:
  [[noreturn]] void fail() { raise(PyExc_ValueError, "malformed literal at offset " + std::to_string(at_)); }

  char peek(size_t ahead = 0) const { return at_ + ahead < s_.size() ? s_[at_ + ahead] : '\0'; }

  // Blanks, comments and line continuations between tokens; line breaks
  // only inside brackets, since outside they end the expression.
  void skip() { skip(nest_ > 0); }

  // With lines false, a line break stops the skip, which ends a top-level expression. A comment
  // runs up to its line break but not over it.
  void skip(bool lines) {
    while (at_ < s_.size()) {
      char c = s_[at_];
      if (c == ' ' || c == '\t' || c == '\f' || (lines && (c == '\n' || c == '\r'))) {
        ++at_;
      } else if (c == '#') {
        while (at_ < s_.size() && s_[at_] != '\n' && s_[at_] != '\r') ++at_;
      } else if (c == '\\' && (peek(1) == '\n' || peek(1) == '\r')) {
        at_ += 2;
      } else {
        break;
      }
    }
  }

  // Skips blanks, then consumes c only if it comes next. On false only blanks have been consumed,
  // so a caller can go on to try another character.
  bool expect(char c) {
    skip();
    if (peek() != c) return false;
    ++at_;
    return true;
  }

  // Example: "[[1]]" reads its brackets at depth 0 and 1. A bracket met at depth 200, the 201st
  // level, raises.
  nb::object value(int depth) {
    skip();
    char c = peek();
    if (c == '{' || c == '[' || c == '(') {
      if (depth >= kMaxDepth) raise(PyExc_ValueError, "literal nested too deeply");
      ++at_;
      // nest_ is raised before the bracket reader runs so that its skips cross line breaks. The
      // reader consumes the closing bracket itself.
      ++nest_;
      nb::object found = c == '{' ? braces(depth + 1) : c == '[' ? list(depth + 1) : parens(depth + 1);
      --nest_;
      return found;
    }
    // A sign is taken only right before a number, with blanks allowed between them, and the
    // interpreter applies it. So "- 5" gives -5 and "-x" fails.
    if (c == '+' || c == '-') {
      ++at_;
      skip();
      if (!is_digit(peek()) && !(peek() == '.' && is_digit(peek(1)))) fail();
      nb::object n = number();
      return checked(c == '-' ? PyNumber_Negative(n.ptr()) : PyNumber_Positive(n.ptr()));
    }
    if (is_digit(c) || (c == '.' && is_digit(peek(1)))) return number();
    // The string check must come before the name branch, else the prefix in b'x' would be read as
    // the name b and refused.
    if (c == '"' || c == '\'' || starts_string()) return strings();
    if (is_name_char(c)) {
      size_t start = at_;
      while (at_ < s_.size() && is_name_char(s_[at_])) ++at_;
      std::string_view name = s_.substr(start, at_ - start);
      if (name == "True") return nb::borrow(Py_True);
      if (name == "False") return nb::borrow(Py_False);
      if (name == "None") return nb::none();
      // Rewinding makes fail report the offset where the unknown name starts.
      at_ = start;
    }
    fail();
  }

  // Example: "[]" and "[1,]" are accepted; "[1 2]" fails because neither a comma nor ']' follows
  // the 1.
  nb::object list(int depth) {
    nb::list items;
    while (!expect(']')) {
      items.append(value(depth));
      if (!expect(',')) {
        if (!expect(']')) fail();
        break;
      }
    }
    return items;
  }

  nb::object parens(int depth) {
    // Example: "()" is the empty tuple, "(1)" is 1 and "(1,)" is a one-element tuple.
    if (expect(')')) return nb::tuple();
    nb::object first = value(depth);
    if (expect(')')) return first;  // a parenthesized value, not a tuple
    if (!expect(',')) fail();
    nb::list items;
    items.append(first);
    while (!expect(')')) {
      items.append(value(depth));
      if (!expect(',')) {
        if (!expect(')')) fail();
        break;
      }
    }
    return nb::tuple(items);
  }

  nb::object braces(int depth) {
    // The first value decides the kind: a ':' after it makes a dict, otherwise a set. "{}" is an
    // empty dict.
    if (expect('}')) return nb::dict();
    nb::object first = value(depth);
    if (expect(':')) {
      nb::dict items;
      nb::object key = first;
      while (true) {
        nb::object item = value(depth);
        // A repeated key keeps its last value; an unhashable key raises the interpreter's
        // TypeError.
        if (PyDict_SetItem(items.ptr(), key.ptr(), item.ptr()) < 0) raise_current();
        if (!expect(',')) {
          if (!expect('}')) fail();
          break;
        }
        if (expect('}')) break;
        key = value(depth);
        // Each later entry must be key ':' value, so "{1: 2, 3}" fails here.
        if (!expect(':')) fail();
      }
      return items;
    }
    nb::object members = checked(PySet_New(nullptr));
    nb::object member = first;
    while (true) {
      // Duplicate members collapse; an unhashable member raises TypeError.
      if (PySet_Add(members.ptr(), member.ptr()) < 0) raise_current();
      if (!expect(',')) {
        if (!expect('}')) fail();
        break;
      }
      if (expect('}')) break;
      member = value(depth);
    }
    return members;
  }

  // A number token: decimal, hexadecimal, octal or binary integers,
  // decimal floats and imaginary numbers, with "_" between digits. The
  // interpreter's own conversions check the digits and the size limits.
  nb::object number() {
    size_t start = at_;
    bool floating = false, imaginary = false;
    auto digits = [&] {
      while (at_ < s_.size() && (is_digit(s_[at_]) || s_[at_] == '_')) ++at_;
    };
    // After a 0x, 0o or 0b prefix any hex digits are scanned. PyLong_FromString with base 0 then
    // rejects digits wrong for the base, such as those in 0b12.
    if (peek() == '0' &&
        (peek(1) == 'x' || peek(1) == 'X' || peek(1) == 'o' || peek(1) == 'O' || peek(1) == 'b' || peek(1) == 'B')) {
      at_ += 2;
      while (at_ < s_.size() && (hex_value(s_[at_]) >= 0 || s_[at_] == '_')) ++at_;
    } else {
      digits();
      if (peek() == '.') {
        floating = true;
        ++at_;
        digits();
      }
      if (peek() == 'e' || peek() == 'E') {
        floating = true;
        ++at_;
        if (peek() == '+' || peek() == '-') ++at_;
        if (!is_digit(peek())) fail();
        digits();
      }
      if (peek() == 'j' || peek() == 'J') {
        imaginary = true;
        ++at_;
      }
    }
    // A number running straight into a letter or another dot, as in "12ab" or "1.2.3", is refused.
    if (at_ < s_.size() && (is_name_char(s_[at_]) || s_[at_] == '.')) fail();
    // The j is cut off so the rest converts as a float: "2.5j" gives complex(0, 2.5).
    std::string token(s_.substr(start, at_ - start - (imaginary ? 1 : 0)));
    // Base 0 lets PyLong_FromString read the prefix and the underscores itself.
    if (!floating && !imaginary) return checked(PyLong_FromString(token.c_str(), nullptr, 0));
    nb::str text(token.data(), token.size());
    nb::object real = checked(PyFloat_FromString(text.ptr()));
    if (!imaginary) return real;
    return checked(PyComplex_FromDoubles(0.0, PyFloat_AS_DOUBLE(real.ptr())));
  }

  // A prefix of letters (r, u, b, br, rb in any case) directly before a quote.
  bool starts_string() const {
    // At most two prefix letters are looked at; strings checks which combinations are allowed.
    size_t n = 0;
    while (n < 2 && at_ + n < s_.size() && std::string_view("rRuUbBfF").find(s_[at_ + n]) != std::string_view::npos)
      ++n;
    return n > 0 && (peek(n) == '"' || peek(n) == '\'');
  }

  // Adjacent string literals are one value; bytes and texts do not mix.
  nb::object strings() {
    std::string text;
    int kind = -1;  // 0 text, 1 bytes
    while (true) {
      // Blanks, and inside brackets line breaks, may separate the parts. Example: 'a' "b" gives
      // 'ab', while b'a' 'b' fails at the kind check.
      skip();
      if (!(peek() == '"' || peek() == '\'' || starts_string())) break;
      bool raw = false, bytes = false, unicode = false;
      while (peek() != '"' && peek() != '\'') {
        // OR with 0x20 lowers an ASCII letter, so prefixes match in any case.
        char p = static_cast<char>(s_[at_] | 0x20);
        if (p == 'f') fail();  // f-strings are expressions
        // Refused prefixes are a repeated r or b, and u together with r or b in either order.
        if ((p == 'r' && raw) || (p == 'b' && bytes) || (p == 'u' && (unicode || raw || bytes))) fail();
        if (p == 'r') raw = true;
        if (p == 'b') bytes = true;
        if (p == 'u') unicode = true;
        if (unicode && (raw || bytes)) fail();
        ++at_;
      }
      int this_kind = bytes ? 1 : 0;
      if (kind >= 0 && kind != this_kind) fail();
      kind = this_kind;
      body(text, raw, bytes);
    }
    if (kind == 1) return nb::bytes(text.data(), text.size());
    return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
  }

  void body(std::string& out, bool raw, bool bytes) {
    // at_ is on the opening quote, and three equal quotes open a triple-quoted body. Example: ''
    // is an empty single-quoted text, since its third character is not a quote.
    const char quote = s_[at_];
    const bool triple = peek(1) == quote && peek(2) == quote;
    at_ += triple ? 3 : 1;
    while (true) {
      if (at_ >= s_.size()) fail();
      char c = s_[at_];
      if (c == quote && (!triple || (peek(1) == quote && peek(2) == quote))) {
        at_ += triple ? 3 : 1;
        return;
      }
      // Only triple-quoted bodies may span lines. Text bytes are copied as they stand, so UTF-8
      // input passes through unchanged.
      if ((c == '\n' || c == '\r') && !triple) fail();
      // Bytes literals take ASCII characters only.
      if (bytes && static_cast<unsigned char>(c) >= 0x80) fail();
      if (c != '\\') {
        out.push_back(c);
        ++at_;
        continue;
      }
      // A backslash as the last character leaves the body unclosed.
      if (at_ + 1 >= s_.size()) fail();
      char e = s_[at_ + 1];
      if (raw) {  // the backslash stays; it only keeps a quote from ending the text
        out.push_back('\\');
        out.push_back(e);
        at_ += 2;
        continue;
      }
      // The backslash and the escape letter are both consumed before escape reads any further
      // digits.
      at_ += 2;
      escape(out, e, bytes);
    }
  }

  void escape(std::string& out, char e, bool bytes) {
    // A backslash before a line break joins the lines and adds nothing; \r\n counts as one break.
    if (e == '\n') return;
    if (e == '\r') {
      if (peek() == '\n') ++at_;
      return;
    }
    // The one-character escapes and what each stands for.
    constexpr std::string_view kNames = "\\'\"abfnrtv", kValues = "\\'\"\a\b\f\n\r\t\v";
    if (size_t simple = kNames.find(e); simple != std::string_view::npos) {
      out.push_back(kValues[simple]);
      return;
    }
    if (e >= '0' && e <= '7') {
      uint32_t v = static_cast<uint32_t>(e - '0');
      // Up to three octal digits are read: "\101" gives 65, 'A'. In bytes the value is cut to its
      // low byte.
      for (int i = 0; i < 2 && peek() >= '0' && peek() <= '7'; ++i) v = v * 8 + static_cast<uint32_t>(s_[at_++] - '0');
      put(out, bytes ? (v & 0xFF) : v, bytes);
      return;
    }
    int width = e == 'x' ? 2 : (!bytes && e == 'u') ? 4 : (!bytes && e == 'U') ? 8 : 0;
    if (width) {
      uint32_t v = 0;
      for (int i = 0; i < width; ++i) {
        int h = hex_value(peek());
        if (h < 0) fail();
        v = v * 16 + static_cast<uint32_t>(h);
        ++at_;
      }
      // Example: \U00110000 lies past the last code point and fails.
      if (v > 0x10FFFF) fail();
      put(out, v, bytes);
      return;
    }
    if (!bytes && e == 'N') {
      if (peek() != '{') fail();
      size_t close = s_.find('}', at_);
      if (close == std::string_view::npos) fail();
      std::string_view name = s_.substr(at_ + 1, close - at_ - 1);
      // The name between the braces is looked up by unicodedata. An unknown name (KeyError)
      // becomes a malformed-literal error at the '{', and other errors propagate.
      nb::object lookup = nb::module_::import_("unicodedata").attr("lookup");
      nb::object ch;
      try {
        ch = lookup(nb::str(name.data(), name.size()));
      } catch (nb::python_error& err) {
        if (!err.matches(PyExc_KeyError)) throw;
        fail();
      }
      out += velkor::py::utf8(ch);
      at_ = close + 1;
      return;
    }
    // An unknown escape such as \d keeps its backslash.
    out.push_back('\\');  // not an escape: both characters stay
    out.push_back(e);
  }

  // Bytes take v as one byte, which for \x and masked octal is at most 0xFF; texts get the code
  // point's UTF-8.
  static void put(std::string& out, uint32_t v, bool bytes) {
    if (bytes)
      out.push_back(static_cast<char>(v));
    else
      put_utf8(out, v);
  }

  std::string_view s_;
  // This is the byte offset of the next unread character, and each reader advances it past what it
  // consumed.
  size_t at_ = 0;
  int nest_ = 0;  // open brackets around the current token
};

}  // namespace

nb::object parse_literal(std::string_view text) { return Parser(text).parse(); }

}  // namespace velkor::data::books
