// Every error value and error type the store reports.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tarvo::store {

inline const base::Error ErrNotFound = base::Error::sentinel("store: not found");
inline const base::Error ErrFinishedAlready = base::Error::sentinel("store: finished already");
inline const base::Error ErrUidTaken = base::Error::sentinel("store: that uid is another copy's");
inline const base::Error ErrBedsChanged = base::Error::sentinel("the beds have changed since: read them again");
inline const base::Error ErrFolderLoop =
    base::Error::sentinel("a folder cannot go into itself or into a folder inside it");

// A thing that is not there, named in the text ("no bed ab12..."); it counts as
// ErrNotFound for is(), and ErrNotFound does not count as it.
struct Missing {
  std::string text;
};
base::Error missing(std::string text);

// A save would remove a bed that is printing.
struct Printing {
  std::string Title;
};
base::Error printing(std::string title);

// A tag that is not acceptable; the text says why.
struct BadTag {
  std::string text;
};
base::Error badTag(std::string text);

// An error of the SQLite engine: its result code and its message as the text.
struct EngineError {
  int code = 0;          // primary result code (SQLITE_CONSTRAINT...)
  int extendedCode = 0;  // extended result code
  std::string message;
};

// Whether err is a full disk: the engine's, or a file's write.
bool diskFull(const base::Error& err);

}  // namespace tarvo::store
