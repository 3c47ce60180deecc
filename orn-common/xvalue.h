// Extended configuration values: strings in a service's configuration that begin with '^' are
// directives, replaced before the service reads its configuration by the contents of a file or
// by the output of a shell command.
//
//   "^include <file>"        the file read as one YAML document
//   "^include-text <file>"   the file as text, trailing white space removed
//   "^pipe <command>"        the command's standard output read as one YAML document
//   "^pipe-text <command>"   the command's standard output as text, trailing white space removed
//   "^^..."                  the string without its first caret (a literal leading caret)
//
// The name ends at the first blank; everything after it is the argument. Any other string, also
// one with another name after the caret, stays as it is. What a directive produces is not
// resolved again.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <string>

#include "orn-common/error.h"
#include "orn-common/time_value.h"
#include "orn-common/value.h"

namespace orn {

// The most an include directive reads of a file; a larger file (or an endless one such as
// /dev/zero) fails with InvalidData naming it instead of filling memory.
inline constexpr size_t kXValueFileLimit = size_t{32} << 20;

// Where and for how long one resolution runs.
struct XValueContext {
  // Relative file names are read below this directory, and commands run in it.
  std::string base_dir;
  // Every file read and command of one resolution draws on this one budget; a step that finds it
  // spent fails with ErrorKind::Timeout (no message).
  Deadline deadline;
};

// Resolves every directive in `value`: Strings, the elements of Seqs and the values of Maps (keys
// stay as they are), depth first in order. Other variants, Option and Newtype included, are left
// as they are. The first error ends the resolution. Runs file reads and YAML parsing on the
// blocking pool and commands through the child-process runner.
//
// Errors: InvalidParameter "xvalue include: file name not specified" /
// "xvalue pipe: command not specified" for a directive without an argument; Timeout when the
// budget is spent before a step or while a file is read or a command's output is collected;
// IOError "<path>: <cause>" when a file cannot be read (include-text: also when it is not UTF-8),
// InvalidData "<path>: file larger than 33554432 bytes" past kXValueFileLimit, or the runner's
// error when the command cannot be run; FunctionFailed
// "xvalue pipe command failed to execute: <stderr lines>" when the command exits with a code
// other than 0, dies, or runs past the time left (its process tree is killed); InvalidData with
// the YAML reader's text for a file or output that is not valid YAML.
asio::awaitable<Result<Value>> xvalue_unpack(Value value, XValueContext ctx);

// Resolution of one string.
asio::awaitable<Result<Value>> xvalue_unpack_string(std::string text, XValueContext ctx);

}  // namespace orn
