#pragma once
// Spoken prompts in Mandarin through the system's speech engine. Speech is a
// courtesy: nothing that goes wrong here ever reaches the caller.
#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

namespace brisquel {

// What the service needs from a speech engine. Any operation may fail by
// throwing or, for the settings, by answering false.
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  virtual QCoro::Task<bool> setLanguage(const QString& bcp47) = 0;
  // Rate, volume and pitch on the station's own scales: rate 1 is the
  // engine's normal speed, volume 0..1, pitch 1 is the normal pitch.
  virtual QCoro::Task<bool> setRate(double rate) = 0;
  virtual QCoro::Task<bool> setVolume(double volume) = 0;
  virtual QCoro::Task<bool> setPitch(double pitch) = 0;
  virtual QCoro::Task<> stop() = 0;
  // Completes at once, or when the utterance has finished once
  // setAwaitCompletion(true) was called.
  virtual QCoro::Task<> speak(const QString& text) = 0;
  virtual QCoro::Task<> setAwaitCompletion(bool on) = 0;
};

// Runs `fn` on the thread of `home`; its result arrives as a future. The
// system engines live on a thread of their own, and this is how they are used.
template <typename R>
QFuture<R> callOnThreadOf(QObject* home, std::function<R()> fn) {
  auto promise = std::make_shared<QPromise<R>>();
  promise->start();
  QFuture<R> future = promise->future();
  QMetaObject::invokeMethod(home, [promise, fn = std::move(fn)] {
    promise->addResult(fn());
    promise->finish();
  });
  return future;
}

// The system engine with a Mandarin (China) voice: Qt's text-to-speech, or SAPI
// on Windows when Qt comes without its speech module.
std::unique_ptr<SpeechEngine> systemSpeechEngine();

class TtsService : public QObject {
  Q_OBJECT
 public:
  static TtsService& instance();
  explicit TtsService(std::unique_ptr<SpeechEngine> engine, QObject* parent = nullptr);

  // Speaks `text`, cutting off whatever is being said. Completes when the
  // utterance has finished, or after a limit that grows with the text (about
  // 2 s + 0.3 s per character, at most 15 s) so a stuck engine cannot hold
  // up the caller; settings and stops are bounded the same way.
  // Speech that fails (no engine, an engine or service that does not answer,
  // an utterance that errs or never ends: no audio output) makes the service
  // unavailable at the first failure: unavailable() is emitted once with the
  // reason, and from then on speak completes at once without the engine.
  QCoro::Task<> speak(QString text);
  QCoro::Task<> stop();
  // Applies language, rate, volume and pitch until they succeed once. A
  // language the engine rejects is retried before the next prompt; a setting
  // that does not answer makes speech unavailable.
  QCoro::Task<> ensure();

  bool configured() const { return configured_; }
  bool available() const { return unavailableReason_.isEmpty(); }
  // Why speech is not available ("语音服务没有响应"); empty while it is.
  QString unavailableReason() const { return unavailableReason_; }

  static int utteranceLimitMs(const QString& text);
  // How long a setting or a stop may take before it counts as failed.
  static constexpr std::chrono::milliseconds kSettingLimit{3000};

 signals:
  // Speech has just turned out not to work; sent once.
  void unavailable(const QString& reason);

 private:
  void markUnavailable(const QString& reason);

  std::unique_ptr<SpeechEngine> engine_;
  bool configured_ = false;
  QString unavailableReason_;
};

}  // namespace brisquel
