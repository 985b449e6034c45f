// What the window program says before and about Qt: whether there is a
// display to open the window on at all, and where Qt's own messages go.
#pragma once

#include <functional>
#include <string>

namespace zv {

// Looked at before QApplication is built, which aborts the process when no
// platform can be opened: the line to print when the platform Qt will choose
// needs a display and the environment names none ("" when one is named, or
// the platform needs none, as offscreen does). `getenv` is the process's.
std::string missingDisplay(const std::function<const char*(const char*)>& getenv);

// From here on Qt's messages go to the launcher's log, not to stderr: they
// wait in memory until logTo() names the log. A fatal message while start-up
// lasts (the platform could not be opened after all: a display that does not
// answer) ends the process with one plain line on stderr and status 1.
void routeQtMessages();
void logQtMessagesTo(std::function<void(const std::string&)> log);
// QApplication exists: a later fatal message is Qt's own again (logged, on
// stderr and an abort).
void qtStarted();

}  // namespace zv
