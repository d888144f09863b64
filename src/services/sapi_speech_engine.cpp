// The system speech engine on Windows: SAPI's voice object, used on a
// thread of its own (with COM initialised there), so that a voice that does
// not answer never freezes the station.
#include "services/tts_service.h"

#include <QFuture>
#include <QLocale>
#include <QPromise>
#include <QThread>
#include <qcoro/qcorofuture.h>

#include <windows.h>
#include <initguid.h>
#include <sapi.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace brisquel {
namespace {

// The longest an utterance is waited for on the speech thread.
constexpr ULONG kUtteranceWaitMs = 15000;

class SapiSpeechEngine final : public SpeechEngine {
 public:
  SapiSpeechEngine() {
    thread_.setObjectName(QStringLiteral("speech"));
    thread_.start();
    home_ = new QObject;
    home_->moveToThread(&thread_);
    QMetaObject::invokeMethod(home_, [this] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      if (FAILED(CoCreateInstance(CLSID_SpVoice, nullptr, CLSCTX_ALL, IID_ISpVoice,
                                  reinterpret_cast<void**>(&voice_))))
        voice_ = nullptr;
    });
  }
  // The service lives as long as the process; its thread ends with it.
  ~SapiSpeechEngine() override {
    QMetaObject::invokeMethod(home_, [this] {
      if (voice_) voice_->Release();
      voice_ = nullptr;
      delete home_;
      CoUninitialize();
    });
    thread_.quit();
    thread_.wait(1000);
  }

  // A voice of the language: SAPI names languages by LCID in hexadecimal
  // (804 is Chinese, PRC).
  QCoro::Task<bool> setLanguage(const QString& bcp47) override {
    const QLocale locale(bcp47);
    const QString lcid = lcidOf(locale);
    auto f = onSpeechThread<bool>([this, lcid] {
      if (!voice_ || lcid.isEmpty()) return false;
      ISpObjectTokenCategory* category = nullptr;
      if (FAILED(CoCreateInstance(CLSID_SpObjectTokenCategory, nullptr, CLSCTX_ALL, IID_ISpObjectTokenCategory,
                                  reinterpret_cast<void**>(&category))))
        return false;
      bool found = false;
      IEnumSpObjectTokens* tokens = nullptr;
      const std::wstring filter = L"Language=" + lcid.toStdWString();
      if (SUCCEEDED(category->SetId(SPCAT_VOICES, FALSE)) &&
          SUCCEEDED(category->EnumTokens(filter.c_str(), nullptr, &tokens)) && tokens) {
        ISpObjectToken* token = nullptr;
        if (tokens->Next(1, &token, nullptr) == S_OK && token) {
          found = SUCCEEDED(voice_->SetVoice(token));
          token->Release();
        }
        tokens->Release();
      }
      category->Release();
      return found;
    });
    co_return co_await f;
  }
  // SAPI's rate runs from -10 to 10 with 0 as normal.
  QCoro::Task<bool> setRate(double rate) override {
    auto f = onSpeechThread<bool>([this, rate] {
      return voice_ && SUCCEEDED(voice_->SetRate(long(std::clamp(rate - 1.0, -1.0, 1.0) * 10)));
    });
    co_return co_await f;
  }
  QCoro::Task<bool> setVolume(double volume) override {
    auto f = onSpeechThread<bool>([this, volume] {
      return voice_ && SUCCEEDED(voice_->SetVolume(USHORT(std::clamp(volume, 0.0, 1.0) * 100)));
    });
    co_return co_await f;
  }
  // SAPI changes the pitch only through markup in the text: the voice's own
  // pitch is the normal one.
  QCoro::Task<bool> setPitch(double) override {
    auto f = onSpeechThread<bool>([this] { return voice_ != nullptr; });
    co_return co_await f;
  }
  QCoro::Task<> stop() override {
    auto f = onSpeechThread<bool>([this] {
      return voice_ && SUCCEEDED(voice_->Speak(nullptr, SPF_PURGEBEFORESPEAK, nullptr));
    });
    if (!co_await f) throw std::runtime_error("no speech engine");
  }
  QCoro::Task<> speak(const QString& text) override {
    auto f = onSpeechThread<bool>([this, text, await = awaitCompletion_] {
      if (!voice_) return false;
      const std::wstring wide = text.toStdWString();
      if (FAILED(voice_->Speak(wide.c_str(), SPF_ASYNC | SPF_PURGEBEFORESPEAK | SPF_IS_NOT_XML, nullptr)))
        return false;
      return !await || voice_->WaitUntilDone(kUtteranceWaitMs) == S_OK;
    });
    if (!co_await f) throw std::runtime_error("speech failed");
  }
  QCoro::Task<> setAwaitCompletion(bool on) override {
    awaitCompletion_ = on;
    co_return;
  }

 private:
  static QString lcidOf(const QLocale& locale) {
    const std::wstring name = locale.name().replace(QLatin1Char('_'), QLatin1Char('-')).toStdWString();
    const LCID lcid = LocaleNameToLCID(name.c_str(), 0);
    return lcid ? QString::number(LANGIDFROMLCID(lcid), 16) : QString();
  }
  template <typename R>
  QFuture<R> onSpeechThread(std::function<R()> fn) {
    return callOnThreadOf<R>(home_, std::move(fn));
  }

  QThread thread_;
  QObject* home_ = nullptr;
  ISpVoice* voice_ = nullptr;  // made, used and released on the speech thread
  bool awaitCompletion_ = false;
};

}  // namespace

std::unique_ptr<SpeechEngine> systemSpeechEngine() { return std::make_unique<SapiSpeechEngine>(); }

}  // namespace brisquel
