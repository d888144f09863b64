#pragma once
// A speech engine that records what it is asked to do.
#include "services/tts_service.h"

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <functional>
#include <stdexcept>

namespace brisquel::test {

struct FakeSpeechEngine : SpeechEngine {
  QStringList* calls;
  bool rejectLanguage = false;
  bool throwOnSpeak = false;
  bool throwOnStop = false;    // no engine behind the service
  // Called as an utterance is asked for (before it plays), to look at the
  // station at that moment.
  std::function<void(const QString&)> onSpeak;
  int speakMs = 0;     // how long an awaited utterance lasts
  bool hangs = false;          // an awaited utterance never ends
  bool settingsHang = false;  // the language setting never answers (a wedged service)
  bool awaitCompletion = false;
  explicit FakeSpeechEngine(QStringList* log) : calls(log) {}

  QCoro::Task<bool> setLanguage(const QString& tag) override {
    calls->append("language " + tag);
    if (settingsHang) {
      QObject never;
      co_await qCoro(&never, &QObject::objectNameChanged);
    }
    co_return !rejectLanguage;
  }
  QCoro::Task<bool> setRate(double r) override {
    calls->append(QString("rate %1").arg(r));
    co_return true;
  }
  QCoro::Task<bool> setVolume(double v) override {
    calls->append(QString("volume %1").arg(v));
    co_return true;
  }
  QCoro::Task<bool> setPitch(double p) override {
    calls->append(QString("pitch %1").arg(p));
    co_return true;
  }
  QCoro::Task<> stop() override {
    calls->append("stop");
    if (throwOnStop) throw std::runtime_error("no speech engine");
    co_return;
  }
  QCoro::Task<> speak(const QString& text) override {
    calls->append("speak " + text);
    if (onSpeak) onSpeak(text);
    if (throwOnSpeak) throw std::runtime_error("engine gone");
    if (awaitCompletion && hangs) {
      QObject never;
      co_await qCoro(&never, &QObject::objectNameChanged);  // nobody renames it
    }
    if (awaitCompletion && speakMs > 0) {
      QTimer t;
      t.setSingleShot(true);
      t.start(speakMs);
      co_await t;
    }
  }
  QCoro::Task<> setAwaitCompletion(bool on) override {
    calls->append(QString("await %1").arg(on));
    awaitCompletion = on;
    co_return;
  }
};

// Only the texts spoken, in order.
inline QStringList spoken(const QStringList& calls) {
  QStringList out;
  for (const QString& c : calls)
    if (c.startsWith("speak ")) out << c.mid(6);
  return out;
}

}  // namespace brisquel::test
