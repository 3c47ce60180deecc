#include "orn-common/xvalue.h"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "grist/process.h"
#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/timer.h"
#include "orn-common/utf8.h"
#include "orn-common/yaml_value.h"

namespace orn {
namespace {

namespace rt = orn::rt;

enum class Directive { Include, IncludeText, Pipe, PipeText };

std::optional<Directive> directive_named(std::string_view name) {
  if (name == "include") return Directive::Include;
  if (name == "include-text") return Directive::IncludeText;
  if (name == "pipe") return Directive::Pipe;
  if (name == "pipe-text") return Directive::PipeText;
  return std::nullopt;
}

// The text without the Unicode white space (the White_Space property) at its end. `s` is UTF-8.
std::string_view trim_end(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t end = static_cast<int32_t>(s.size());
  while (end > 0) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(0, static_cast<size_t>(end));
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The base directory followed by the file name; a name that begins with '/' stands alone, and an
// empty one leaves the directory itself.
std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty() || name.starts_with('/')) return name;
  if (dir.ends_with('/')) return dir + name;
  return dir + '/' + name;
}

// The whole file, up to kXValueFileLimit bytes: one byte more fails, whatever the file claims to
// be (a device or a FIFO has no size to look at first).
Result<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::io(path, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(Error::io(path, err));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > kXValueFileLimit - out.size()) {
      ::close(fd);
      return fail(Error::invalid_data(path + ": file larger than " +
                                      std::to_string(kXValueFileLimit) + " bytes"));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The time left of the resolution as a limit for the next step.
Result<rt::Duration> step_limit(const XValueContext& ctx) {
  auto left = time_left(ctx.deadline);
  if (!left) return fail(left.error());
  return left->to_chrono();
}

// Runs `fn` on the blocking pool and waits at most `limit` for its result. When the wait gives up
// first, the work goes on to its end on the pool (a blocking call cannot be interrupted) and its
// result is dropped.
template <class T, class F>
asio::awaitable<Result<T>> blocking_within(rt::Duration limit, F fn) {
  auto channel = rt::OneShot<Result<T>>::open();
  auto job = [fn = std::move(fn), tx = std::move(channel.first)]() mutable { tx.send(fn()); };
  const auto ex = co_await asio::this_coro::executor;
  rt::spawn(ex, rt::blocking(std::move(job)));
  auto got = co_await rt::with_timeout(limit, channel.second.recv());
  if (!got) co_return fail(std::move(got.error()));
  if (!*got) co_return fail(Error::failed("the blocking pool dropped the work"));
  co_return std::move(**got);
}

asio::awaitable<Result<Value>> parse_yaml(std::string text) {
  auto job = [text = std::move(text)] { return value_from_yaml(text); };
  co_return co_await rt::blocking(std::move(job));
}

asio::awaitable<Result<Value>> read_include(Directive d, const std::string& name,
                                            const XValueContext& ctx) {
  std::string path = join_path(ctx.base_dir, name);
  auto limit = step_limit(ctx);
  if (!limit) co_return fail(limit.error());
  const bool text = d == Directive::IncludeText;
  auto job = [path, text]() -> Result<std::string> {
    auto contents = read_file(path);
    if (contents && text) {
      if (auto bad = check_utf8(*contents)) {
        return fail(Error(ErrorKind::IOError,
                          path + ": stream did not contain valid UTF-8: " + bad->display()));
      }
    }
    return contents;
  };
  auto contents = co_await blocking_within<std::string>(*limit, std::move(job));
  if (!contents) co_return fail(std::move(contents.error()));
  if (text) co_return Value::string(trim_end(*contents));
  co_return co_await parse_yaml(std::move(*contents));
}

asio::awaitable<Result<Value>> run_pipe(Directive d, const std::string& command,
                                        const XValueContext& ctx) {
  auto limit = step_limit(ctx);
  if (!limit) co_return fail(limit.error());
  grist::CommandOptions options;
  // The child enters the directory itself: the directory never becomes part of the shell line.
  if (!ctx.base_dir.empty()) options.working_dir = std::filesystem::path(ctx.base_dir);
  const auto now = rt::Clock::now();
  options.deadline =
      *limit < rt::Clock::time_point::max() - now ? now + *limit : rt::Clock::time_point::max();
  std::string program = "sh";
  std::vector<std::string> args{"-c", command};
  auto run =
      co_await grist::run_command(std::move(program), std::move(args), *limit, std::move(options));
  if (!run) {
    const ErrorKind k = run.error().kind;
    if (k == ErrorKind::IOError || k == ErrorKind::Timeout) co_return fail(std::move(run.error()));
    co_return fail(Error(ErrorKind::IOError, run.error().display()));
  }
  if (!run->code || *run->code != 0) {
    co_return fail(Error::failed("xvalue pipe command failed to execute: " + join_lines(run->err)));
  }
  std::string out = join_lines(run->out);
  if (d == Directive::PipeText) co_return Value::string(trim_end(out));
  co_return co_await parse_yaml(std::move(out));
}

// A directive or a string that is returned as it is; `text` begins with '^'.
asio::awaitable<Result<Value>> resolve_text(std::string_view text, const XValueContext& ctx) {
  const std::string_view rest = text.substr(1);
  const size_t blank = rest.find(' ');
  const auto d = directive_named(rest.substr(0, blank));
  if (!d) {
    if (rest.starts_with('^')) co_return Value::string(rest);
    co_return Value::string(text);
  }
  if (blank == std::string_view::npos) {
    if (*d == Directive::Include || *d == Directive::IncludeText) {
      co_return fail(Error::invalid_params("xvalue include: file name not specified"));
    }
    co_return fail(Error::invalid_params("xvalue pipe: command not specified"));
  }
  const std::string argument(rest.substr(blank + 1));
  if (*d == Directive::Include || *d == Directive::IncludeText) {
    co_return co_await read_include(*d, argument, ctx);
  }
  co_return co_await run_pipe(*d, argument, ctx);
}

bool is_directive(const Value& v) {
  const auto s = v.as_str();
  return s && s->starts_with('^');
}

// Replaces every directive inside `v` by its resolution; plain values cost no suspension.
asio::awaitable<Result<void>> resolve_in_place(Value& v, const XValueContext& ctx) {
  if (is_directive(v)) {
    auto r = co_await resolve_text(*v.as_str(), ctx);
    if (!r) co_return fail(std::move(r.error()));
    v = std::move(*r);
    co_return Result<void>();
  }
  std::vector<Value*> parts;
  if (v.is(Value::Kind::Seq)) {
    for (Value& e : v.items_mut()) parts.push_back(&e);
  } else if (v.is(Value::Kind::Map)) {
    v.for_each_entry_mut([&parts](const Value&, Value& e) { parts.push_back(&e); });
  }
  for (Value* p : parts) {
    if (!is_directive(*p) && !p->is(Value::Kind::Seq) && !p->is(Value::Kind::Map)) continue;
    auto r = co_await resolve_in_place(*p, ctx);
    if (!r) co_return r;
  }
  co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<Value>> xvalue_unpack(Value value, XValueContext ctx) {
  auto r = co_await resolve_in_place(value, ctx);
  if (!r) co_return fail(std::move(r.error()));
  co_return std::move(value);
}

asio::awaitable<Result<Value>> xvalue_unpack_string(std::string text, XValueContext ctx) {
  if (!text.starts_with('^')) co_return Value::string(text);
  co_return co_await resolve_text(text, ctx);
}

}  // namespace orn
