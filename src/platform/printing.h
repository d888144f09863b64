#pragma once
// Printing: hands a JPEG file to the system's default printing for its file
// type and waits until the request has been handed over.
//   Windows: powershell -NoProfile -Command "Start-Process -FilePath '<file>' -Verb Print"
//   elsewhere: lp <file> (CUPS)
// Programs are started directly with an argument list, never through a shell.
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>

namespace brisquel {

// One program start: the program and its arguments.
struct ProcessCall {
  QString program;
  QStringList arguments;
  bool operator==(const ProcessCall&) const = default;
};

// How a started program ended.
struct ProcessOutcome {
  bool started = false;  // false: the program could not be started (e.g. not installed)
  int exitCode = 0;      // exit status; meaningful only when started
  bool crashed = false;
  QString errorText;     // why it could not be started, or what it wrote to stderr
};

// Starts a program without a shell and completes when it has ended.
using ProcessLauncher = std::function<QCoro::Task<ProcessOutcome>(ProcessCall)>;

// The launcher used unless a test hands in its own (QProcess).
ProcessLauncher defaultProcessLauncher();

enum class PrintForm { Windows, Cups };

// The form of this build's platform.
PrintForm nativePrintForm();

// The program start that prints `file` in the given form. In the Windows
// form each ' of the path is doubled for the single-quoted PowerShell string.
ProcessCall printCommand(const QString& file, PrintForm form);

struct Printer {
  PrintForm form = nativePrintForm();
  ProcessLauncher launch = defaultProcessLauncher();
};

// Prints `file`; throws std::runtime_error with a readable message when the
// request could not be handed over. In the Windows form only a failure to
// start counts (PowerShell's exit status is not examined); in the CUPS form a
// missing `lp` or a non-zero exit status is a failure as well.
QCoro::Task<> printFile(QString file, Printer printer = {});

}  // namespace brisquel
