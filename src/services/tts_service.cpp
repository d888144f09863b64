#include "services/tts_service.h"

#include <QPointer>
#include <QPromise>
#include <QThread>
#if BRISQUEL_QT_SPEECH
#include <QTextToSpeech>
#include <QVoice>
#endif
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace brisquel {
namespace {

// How one engine call ended.
enum class Outcome { Done, Refused, Failed, TimedOut };

// Completion of one engine call, so that the caller can stop waiting for it.
class Completion : public QObject {
  Q_OBJECT
 public:
  bool fired = false;
  Outcome outcome = Outcome::Failed;
 signals:
  void done();
};

// Runs `call` to its end, whenever that is, and reports through `completion`.
QCoro::Task<> runAndSignal(std::function<QCoro::Task<bool>()> call, QPointer<Completion> completion) {
  Outcome outcome = Outcome::Failed;
  try {
    outcome = co_await call() ? Outcome::Done : Outcome::Refused;
  } catch (...) {
  }
  if (completion) {
    completion->fired = true;
    completion->outcome = outcome;
    emit completion->done();
  }
}

QCoro::Task<bool> succeeded(QCoro::Task<> task) {
  co_await task;
  co_return true;
}

// How `call` ended, or TimedOut when it has not ended within `limit`.
// A call that hangs keeps running detached; nothing waits for it any more.
QCoro::Task<Outcome> bounded(std::function<QCoro::Task<bool>()> call, std::chrono::milliseconds limit) {
  auto* completion = new Completion;
  QPointer<Completion> guard(completion);
  runAndSignal(std::move(call), guard);
  if (!completion->fired) co_await qCoro(completion, &Completion::done, limit);
  const Outcome outcome = completion->fired ? completion->outcome : Outcome::TimedOut;
  completion->deleteLater();
  co_return outcome;
}

#if BRISQUEL_QT_SPEECH
// Qt's speech engine on a thread of its own: a speech service that does not
// answer (a hung speech-dispatcher blocks its client library) must never
// freeze the station. The UI thread only posts requests to that thread.
class QtSpeechEngine final : public SpeechEngine {
 public:
  QtSpeechEngine() {
    thread_.setObjectName(QStringLiteral("speech"));
    thread_.start();
    home_ = new QObject;
    home_->moveToThread(&thread_);
#ifdef Q_OS_WIN
    const QString name = QStringLiteral("sapi");
#else
    const QString name = QStringLiteral("speechd");
#endif
    QMetaObject::invokeMethod(home_, [this, name] {
      // Always name the engine: the order of availableEngines() varies.
      if (QTextToSpeech::availableEngines().contains(name)) tts_ = new QTextToSpeech(name, home_);
    });
  }
  // The service lives as long as the process; its thread ends with it.
  ~QtSpeechEngine() override {
    QMetaObject::invokeMethod(home_, [home = home_] { delete home; });
    thread_.quit();
    thread_.wait(1000);
  }

  QCoro::Task<bool> setLanguage(const QString& bcp47) override {
    auto f = onSpeechThread<bool>([this, bcp47] {
      if (!usable()) return false;
      const QLocale wanted(bcp47);
      if (tts_->availableLocales().contains(wanted)) {
        tts_->setLocale(wanted);
        if (tts_->locale() == wanted && !tts_->availableVoices().isEmpty()) return true;
      }
      // speech-dispatcher lists its Mandarin voices under the "C" locale;
      // find them by name. espeak-ng's plain "cmn" voice reads Chinese as
      // letters, its Pinyin variant speaks Mandarin.
      const QStringList preferred = {QStringLiteral("Chinese (Mandarin, latin as Pinyin)"),
                                     QStringLiteral("cmn-latn-pinyin")};
      for (const QLocale& locale : tts_->availableLocales()) {
        tts_->setLocale(locale);
        for (const QVoice& voice : tts_->availableVoices())
          for (const QString& n : preferred)
            if (voice.name().compare(n, Qt::CaseInsensitive) == 0) {
              tts_->setVoice(voice);
              return true;
            }
      }
      return false;
    });
    co_return co_await f;
  }
  // Qt's rate and pitch run from -1 to 1 with 0 as normal.
  QCoro::Task<bool> setRate(double rate) override {
    auto f = onSpeechThread<bool>([this, rate] {
      if (!usable()) return false;
      tts_->setRate(std::clamp(rate - 1.0, -1.0, 1.0));
      return true;
    });
    co_return co_await f;
  }
  QCoro::Task<bool> setVolume(double volume) override {
    auto f = onSpeechThread<bool>([this, volume] {
      if (!usable()) return false;
      tts_->setVolume(std::clamp(volume, 0.0, 1.0));
      return true;
    });
    co_return co_await f;
  }
  QCoro::Task<bool> setPitch(double pitch) override {
    auto f = onSpeechThread<bool>([this, pitch] {
      if (!usable()) return false;
      tts_->setPitch(std::clamp(pitch - 1.0, -1.0, 1.0));
      return true;
    });
    co_return co_await f;
  }
  QCoro::Task<> stop() override {
    auto f = onSpeechThread<bool>([this] {
      if (!usable()) return false;
      tts_->stop();
      return true;
    });
    if (!co_await f) throw std::runtime_error("no speech engine");
  }
  // With await-completion on, completes when the utterance has ended: the
  // engine reports Speaking once it starts and Ready (or Error) at the end.
  QCoro::Task<> speak(const QString& text) override {
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    QFuture<bool> f = promise->future();
    const bool await = awaitCompletion_;
    QMetaObject::invokeMethod(home_, [this, promise, text, await] {
      if (!usable()) {
        finish(*promise, false);
        return;
      }
      tts_->say(text);
      if (!await) {
        finish(*promise, true);
        return;
      }
      auto started = std::make_shared<bool>(tts_->state() == QTextToSpeech::Speaking);
      auto connection = std::make_shared<QMetaObject::Connection>();
      *connection = QObject::connect(
          tts_, &QTextToSpeech::stateChanged, home_,
          [promise, started, connection](QTextToSpeech::State state) {
            if (state == QTextToSpeech::Speaking) *started = true;
            if (state == QTextToSpeech::Error || (state == QTextToSpeech::Ready && *started)) {
              QObject::disconnect(*connection);
              finish(*promise, state != QTextToSpeech::Error);
            }
          });
    });
    if (!co_await f) throw std::runtime_error("speech failed");
  }
  QCoro::Task<> setAwaitCompletion(bool on) override {
    awaitCompletion_ = on;
    co_return;
  }

 private:
  static void finish(QPromise<bool>& promise, bool value) {
    promise.addResult(value);
    promise.finish();
  }
  template <typename R>
  QFuture<R> onSpeechThread(std::function<R()> fn) {
    return callOnThreadOf<R>(home_, std::move(fn));
  }
  // Called on the speech thread only.
  bool usable() const { return tts_ && tts_->state() != QTextToSpeech::Error; }

  QThread thread_;
  QObject* home_ = nullptr;
  QTextToSpeech* tts_ = nullptr;  // created, used and deleted on the speech thread
  bool awaitCompletion_ = false;
};

#endif

}  // namespace

#if BRISQUEL_QT_SPEECH
std::unique_ptr<SpeechEngine> systemSpeechEngine() { return std::make_unique<QtSpeechEngine>(); }
#endif

TtsService& TtsService::instance() {
  static TtsService* service = new TtsService(systemSpeechEngine());
  return *service;
}

TtsService::TtsService(std::unique_ptr<SpeechEngine> engine, QObject* parent)
    : QObject(parent), engine_(std::move(engine)) {}

int TtsService::utteranceLimitMs(const QString& text) {
  return std::min(2000 + 300 * int(text.size()), 15000);
}

void TtsService::markUnavailable(const QString& reason) {
  if (!unavailableReason_.isEmpty()) return;
  unavailableReason_ = reason;
  emit unavailable(reason);
}

QCoro::Task<> TtsService::ensure() {
  if (configured_ || !available()) co_return;
  // An engine that does not answer within the limit counts as failing. (Each
  // call is kept in a variable: GCC 12 mishandles temporaries inside co_await.)
  SpeechEngine* e = engine_.get();
  const std::function<QCoro::Task<bool>()> steps[] = {
      [e] { return e->setLanguage(QStringLiteral("zh-CN")); },
      [e] { return e->setRate(0.95); },
      [e] { return e->setVolume(1.0); },
      [e] { return e->setPitch(1.0); },
  };
  for (const auto& step : steps) {
    auto answer = bounded(step, kSettingLimit);
    const Outcome outcome = co_await answer;
    if (outcome == Outcome::Done) continue;
    // A refused setting (no Mandarin voice) still leaves a working engine:
    // tried again before the next prompt. No answer at all is a dead service.
    if (outcome == Outcome::TimedOut) markUnavailable(QStringLiteral("语音服务没有响应"));
    if (outcome == Outcome::Failed) markUnavailable(QStringLiteral("没有可用的语音引擎"));
    co_return;
  }
  configured_ = true;
}

QCoro::Task<> TtsService::speak(QString text) {
  if (text.isEmpty() || !available()) co_return;
  QPointer<TtsService> self(this);
  co_await ensure();
  if (!self || !available()) co_return;
  SpeechEngine* e = engine_.get();
  // Every step is bounded; the first that fails or does not answer ends
  // speech for the station, so no later prompt waits for it.
  const std::function<QCoro::Task<bool>()> stop = [e] { return succeeded(e->stop()); };
  const std::function<QCoro::Task<bool>()> say = [e, text] { return succeeded(e->speak(text)); };
  const std::function<QCoro::Task<bool>()> awaitMode = [e] {
    return succeeded(e->setAwaitCompletion(true));
  };
  auto stopped = bounded(stop, kSettingLimit);
  Outcome outcome = co_await stopped;
  if (!self) co_return;
  if (outcome == Outcome::TimedOut) {
    markUnavailable(QStringLiteral("语音服务没有响应"));
    co_return;
  }
  if (outcome != Outcome::Done) {
    markUnavailable(QStringLiteral("没有可用的语音引擎"));
    co_return;
  }
  auto spoken = bounded(say, std::chrono::milliseconds(utteranceLimitMs(text)));
  outcome = co_await spoken;
  if (!self) co_return;
  if (outcome == Outcome::TimedOut) {
    markUnavailable(QStringLiteral("语音没有播放完（音频输出可能不可用）"));
    co_return;
  }
  if (outcome != Outcome::Done) {
    markUnavailable(QStringLiteral("语音无法播放（音频输出或语音引擎出错）"));
    co_return;
  }
  auto switched = bounded(awaitMode, kSettingLimit);
  co_await switched;
}

QCoro::Task<> TtsService::stop() {
  if (!available()) co_return;
  SpeechEngine* e = engine_.get();
  const std::function<QCoro::Task<bool>()> stop = [e] { return succeeded(e->stop()); };
  auto stopped = bounded(stop, kSettingLimit);
  co_await stopped;
}

}  // namespace brisquel

#include "tts_service.moc"
