/*
 * Prints a file by building the command for the platform, awaiting the launcher that runs it, and
 * turning a bad outcome into an exception with a message for the operator. The launcher itself
 * doesn't throw for a failed start or a bad exit; it reports both in the outcome, and printFile
 * decides which of them count.
 */
#include "platform/printing.h"

#include <QProcess>
#include <qcoro/qcorosignal.h>

#include <memory>
#include <stdexcept>

namespace brisquel {

ProcessLauncher defaultProcessLauncher() {
  // The call is taken by value so that it lives in the coroutine's frame across the waits.
  return [](ProcessCall call) -> QCoro::Task<ProcessOutcome> {
    auto process = std::make_unique<QProcess>();
    process->setProgram(call.program);
    process->setArguments(call.arguments);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // Neither input nor output is piped; only stderr is collected, for the error text.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    ProcessOutcome outcome;
    process->start();
    // Starting ends in Running or, when the program cannot be started, in
    // NotRunning with FailedToStart; Running ends in NotRunning.
    while (process->state() != QProcess::NotRunning) {
      // The state is read before each wait, so a start that fails at once skips the loop instead
      // of waiting for a signal that has already been emitted.
      auto stateChange = qCoro(process.get(), &QProcess::stateChanged);
      co_await stateChange;
    }
    if (process->error() == QProcess::FailedToStart) {
      outcome.errorText = process->errorString();
      co_return outcome;
    }
    // A crash also sets an error on the process, but not FailedToStart, so it gets here and counts
    // as started.
    outcome.started = true;
    outcome.crashed = process->exitStatus() == QProcess::CrashExit;
    outcome.exitCode = process->exitCode();
    outcome.errorText = QString::fromLocal8Bit(process->readAllStandardError()).trimmed();
    co_return outcome;
  };
}

PrintForm nativePrintForm() {
#ifdef Q_OS_WIN
  return PrintForm::Windows;
#else
  return PrintForm::Cups;
#endif
}

ProcessCall printCommand(const QString& file, PrintForm form) {
  if (form == PrintForm::Windows) {
    // Inside a single-quoted PowerShell string every kind of single quote
    // (' and the typographic U+2018..U+201B) ends the string unless doubled.
    QString escaped;
    // For example, it's.jpg becomes it''s.jpg, which PowerShell reads back as it's.jpg.
    for (const QChar ch : file) {
      escaped.append(ch);
      if (ch == QLatin1Char('\'') || (ch.unicode() >= 0x2018 && ch.unicode() <= 0x201B)) escaped.append(ch);
    }
    return {QStringLiteral("powershell"),
            {QStringLiteral("-NoProfile"), QStringLiteral("-Command"),
             QStringLiteral("Start-Process -FilePath '") + escaped + QStringLiteral("' -Verb Print")}};
  }
  return {QStringLiteral("lp"), {file}};
}

QCoro::Task<> printFile(QString file, Printer printer) {
  const ProcessCall call = printCommand(file, printer.form);
  const ProcessOutcome outcome = co_await printer.launch(call);
  if (!outcome.started) {
    QString message = QStringLiteral("无法启动打印程序 %1").arg(call.program);
    if (printer.form == PrintForm::Cups)
      message = QStringLiteral("找不到打印命令 lp，请安装 CUPS 并设置默认打印机");
    if (!outcome.errorText.isEmpty()) message += QStringLiteral("（%1）").arg(outcome.errorText);
    throw std::runtime_error(message.toStdString());
  }
  if (printer.form == PrintForm::Windows) co_return;
  // The crash is tested first because an exit code means nothing after one.
  if (outcome.crashed || outcome.exitCode != 0) {
    QString message = outcome.crashed
                          ? QStringLiteral("打印命令 lp 异常退出")
                          : QStringLiteral("打印命令 lp 返回错误码 %1").arg(outcome.exitCode);
    if (!outcome.errorText.isEmpty()) message += QStringLiteral("：") + outcome.errorText;
    throw std::runtime_error(message.toStdString());
  }
}

}  // namespace brisquel
