// Reading the password from the console.
#pragma once

#include <string>

#include "util/error.hpp"

namespace orvcli {

// Reads one line from standard input; the line ending ("\n", or "\r\n") is
// not part of the result. On a terminal, echo is off while the line is typed
// and the terminal's previous settings are restored afterwards, also when the
// user interrupts the read (SIGINT, SIGTERM, SIGHUP, SIGQUIT: settings are
// restored, then the signal takes its usual effect). Input that ends without
// a line break still yields the text read; end of input before any byte is
// an error with the text "EOF". Writes nothing: prompt and the line break
// after the read belong to the caller.
util::Result<std::string> readPassword();

// The password kept in the file at `path`: its first line, without the line
// ending. Refused, with a reason that names the file, when the file is not a
// regular file (at once: a FIFO is not waited on), cannot be read, is owned
// by a user other than the one running or root (the reason gives the chown),
// is readable or writable by group or others (the reason says which chmod
// fixes it), or has an empty first line.
util::Result<std::string> readPasswordFile(const std::string& path);

}  // namespace orvcli
