#include "services/tts_service.h"

#include <QPointer>
#include <QTextToSpeech>
#include <QVoice>
#include <qcoro/qcorosignal.h>

#include <algorithm>

namespace brisquel {
namespace {

class Completion : public QObject {
  Q_OBJECT
 public:
  bool fired = false;
 signals:
  void done();
};

QCoro::Task<> speakAndSignal(SpeechEngine* engine, QString text, QPointer<Completion> completion) {
  try {
    co_await engine->speak(text);
  } catch (...) {
  }
  if (completion) {
    completion->fired = true;
    emit completion->done();
  }
}

class QtSpeechEngine final : public SpeechEngine {
 public:
  QtSpeechEngine() {
#ifdef Q_OS_WIN
    const QString name = QStringLiteral("sapi");
#else
    const QString name = QStringLiteral("speechd");
#endif
    // Always name the engine: the order of availableEngines() varies.
    if (QTextToSpeech::availableEngines().contains(name)) tts_ = new QTextToSpeech(name);
  }
  ~QtSpeechEngine() override { delete tts_; }

  QCoro::Task<bool> setLanguage(const QString& bcp47) override {
    if (!usable()) co_return false;
    const QLocale wanted(bcp47);
    if (tts_->availableLocales().contains(wanted)) {
      tts_->setLocale(wanted);
      if (tts_->locale() == wanted && !tts_->availableVoices().isEmpty()) co_return true;
    }
    // speech-dispatcher lists its Mandarin voices under the "C" locale; find
    // them by name. espeak-ng's plain "cmn" voice reads Chinese as letters,
    // its Pinyin variant speaks Mandarin.
    const QStringList preferred = {QStringLiteral("Chinese (Mandarin, latin as Pinyin)"),
                                   QStringLiteral("cmn-latn-pinyin")};
    for (const QLocale& locale : tts_->availableLocales()) {
      tts_->setLocale(locale);
      for (const QVoice& voice : tts_->availableVoices()) {
        for (const QString& name : preferred) {
          if (voice.name().compare(name, Qt::CaseInsensitive) == 0) {
            tts_->setVoice(voice);
            co_return true;
          }
        }
      }
    }
    co_return false;
  }
  // Qt's rate and pitch run from -1 to 1 with 0 as normal.
  QCoro::Task<bool> setRate(double rate) override {
    if (!usable()) co_return false;
    tts_->setRate(std::clamp(rate - 1.0, -1.0, 1.0));
    co_return true;
  }
  QCoro::Task<bool> setVolume(double volume) override {
    if (!usable()) co_return false;
    tts_->setVolume(std::clamp(volume, 0.0, 1.0));
    co_return true;
  }
  QCoro::Task<bool> setPitch(double pitch) override {
    if (!usable()) co_return false;
    tts_->setPitch(std::clamp(pitch - 1.0, -1.0, 1.0));
    co_return true;
  }
  QCoro::Task<> stop() override {
    if (!usable()) throw std::runtime_error("no speech engine");
    tts_->stop();
    co_return;
  }
  QCoro::Task<> speak(const QString& text) override {
    if (!usable()) throw std::runtime_error("no speech engine");
    QPointer<QTextToSpeech> tts(tts_);
    tts_->say(text);
    if (!awaitCompletion_) co_return;
    // The engine reports Speaking once the utterance starts and Ready (or
    // Error) when it ends; the caller bounds the wait.
    bool started = tts_->state() == QTextToSpeech::Speaking;
    while (tts) {
      const auto state = co_await qCoro(tts.data(), &QTextToSpeech::stateChanged);
      if (state == QTextToSpeech::Speaking) started = true;
      if (state == QTextToSpeech::Error) co_return;
      if (state == QTextToSpeech::Ready && started) co_return;
    }
  }
  QCoro::Task<> setAwaitCompletion(bool on) override {
    awaitCompletion_ = on;
    co_return;
  }

 private:
  bool usable() const { return tts_ && tts_->state() != QTextToSpeech::Error; }
  QTextToSpeech* tts_ = nullptr;
  bool awaitCompletion_ = false;
};

}  // namespace

std::unique_ptr<SpeechEngine> systemSpeechEngine() { return std::make_unique<QtSpeechEngine>(); }

TtsService& TtsService::instance() {
  static TtsService* service = new TtsService(systemSpeechEngine());
  return *service;
}

TtsService::TtsService(std::unique_ptr<SpeechEngine> engine, QObject* parent)
    : QObject(parent), engine_(std::move(engine)) {}

int TtsService::utteranceLimitMs(const QString& text) {
  return std::min(2000 + 300 * int(text.size()), 15000);
}

QCoro::Task<> TtsService::ensure() {
  if (configured_) co_return;
  try {
    if (!co_await engine_->setLanguage(QStringLiteral("zh-CN"))) co_return;
    if (!co_await engine_->setRate(0.95)) co_return;
    if (!co_await engine_->setVolume(1.0)) co_return;
    if (!co_await engine_->setPitch(1.0)) co_return;
    configured_ = true;
  } catch (...) {
  }
}

QCoro::Task<> TtsService::speak(QString text) {
  if (text.isEmpty()) co_return;
  co_await ensure();
  try {
    co_await engine_->stop();
    auto* completion = new Completion;
    speakAndSignal(engine_.get(), text, QPointer<Completion>(completion));
    if (!completion->fired)
      co_await qCoro(completion, &Completion::done,
                     std::chrono::milliseconds(utteranceLimitMs(text)));
    completion->deleteLater();
    co_await engine_->setAwaitCompletion(true);
  } catch (...) {
  }
}

QCoro::Task<> TtsService::stop() {
  try {
    co_await engine_->stop();
  } catch (...) {
  }
}

}  // namespace brisquel

#include "tts_service.moc"
