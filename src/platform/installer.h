#pragma once
// Hands over to a downloaded installer: starts it and ends this process.
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>

namespace brisquel {

// Starts the program at `path` with exactly the arguments "/SILENT" and
// "/CLOSEAPPLICATIONS", as a detached child process without a shell and with
// this process's working folder and environment. Elsewhere than on Windows
// the file is first made executable by its owner. Completes once the process
// has started; throws std::runtime_error when it could not be started.
QCoro::Task<> launchInstaller(const QString& path);

// Ends the process at once with `exitCode` (after the installer has started).
void endProcess(int exitCode);

// Replaces what endProcess does, so that tests can watch the call instead of
// exiting; an empty function restores the real exit.
void setProcessEnder(std::function<void(int)> ender);

}  // namespace brisquel
