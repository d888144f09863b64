/*
 * Exercises the speech service against a fake engine that writes each call into a list and can be
 * told to reject, throw or hang. A prompt passes through settings, stop and speak in that order,
 * and the tests read the list to see how far it got. Engine failures stay inside the service and
 * surface as available() turning false, a reason text and one signal. The timing tests wait in
 * real time, so their bounds are wide.
 */
#include "services/tts_service.h"

#include "fake_speech.h"

#include <QTimer>
#include <gtest/gtest.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <functional>
#include <memory>

namespace brisquel {
namespace {

using FakeEngine = test::FakeSpeechEngine;

TEST(TtsService, SettingsOnceThenStopBeforeEverySpeak) {
  QStringList calls;
  // The engine writes to calls through this pointer, so the list is declared before the service
  // and outlives it.
  TtsService tts(std::make_unique<FakeEngine>(&calls));
  QCoro::waitFor(tts.speak("请拍摄 张三"));
  QCoro::waitFor(tts.speak("张三拍摄完成"));
  // The four settings appear once for two prompts; sending them again would add entries and fail
  // the comparison.
  const QStringList expected = {"language zh-CN", "rate 0.95", "volume 1", "pitch 1",
                                "stop",           "speak 请拍摄 张三", "await 1",
                                "stop",           "speak 张三拍摄完成", "await 1"};
  EXPECT_EQ(calls, expected);
  EXPECT_TRUE(tts.configured());
}

TEST(TtsService, EmptyTextSendsNothing) {
  QStringList calls;
  TtsService tts(std::make_unique<FakeEngine>(&calls));
  QCoro::waitFor(tts.speak(""));
  EXPECT_TRUE(calls.isEmpty());
}

// A rejected language leaves the service unconfigured, so the second prompt sends the setting
// again. Both prompts are still spoken.
TEST(TtsService, RejectedLanguageIsRetriedAndSpeakingStillAttempted) {
  QStringList calls;
  auto engine = std::make_unique<FakeEngine>(&calls);
  engine->rejectLanguage = true;
  TtsService tts(std::move(engine));
  QCoro::waitFor(tts.speak("一"));
  QCoro::waitFor(tts.speak("二"));
  EXPECT_EQ(calls.count("language zh-CN"), 2);
  EXPECT_TRUE(calls.contains("speak 一"));
  EXPECT_TRUE(calls.contains("speak 二"));
  EXPECT_FALSE(tts.configured());
  EXPECT_TRUE(tts.available()) << "a rejected language is no failed speech";
}

TEST(TtsService, EngineFailuresNeverReachTheCaller) {
  QStringList calls;
  auto engine = std::make_unique<FakeEngine>(&calls);
  engine->throwOnSpeak = true;
  TtsService tts(std::move(engine));
  EXPECT_NO_THROW(QCoro::waitFor(tts.speak("张三拍摄完成")));
  // The engine has already failed by now, and stop() must stay quiet in that state too.
  EXPECT_NO_THROW(QCoro::waitFor(tts.stop()));
}

TEST(TtsService, AwaitedUtteranceCompletesWhenItEnds) {
  QStringList calls;
  auto engine = std::make_unique<FakeEngine>(&calls);
  engine->speakMs = 150;
  TtsService tts(std::move(engine));
  QCoro::waitFor(tts.speak("一"));  // the first utterance is answered at once
  const auto start = std::chrono::steady_clock::now();
  QCoro::waitFor(tts.speak("二"));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start).count();
  // The engine ends the utterance after 150 ms; the lower bound leaves room for a timer that fires
  // slightly early.
  EXPECT_GE(ms, 140);
  EXPECT_LT(ms, 1500);
}

TEST(TtsService, StuckUtteranceIsBounded) {
  // The limit is 2000 ms plus 300 ms for each character, six here, and is capped: 100 characters
  // would give 32000 ms but get 15000.
  EXPECT_EQ(TtsService::utteranceLimitMs("张三拍摄完成"), 2000 + 6 * 300);
  EXPECT_EQ(TtsService::utteranceLimitMs(QString(100, QChar(u'字'))), 15000);
  QStringList calls;
  auto engine = std::make_unique<FakeEngine>(&calls);
  engine->hangs = true;
  TtsService tts(std::move(engine));
  QCoro::waitFor(tts.speak("一"));
  const auto start = std::chrono::steady_clock::now();
  QCoro::waitFor(tts.speak("二"));  // stuck engine: the limit (2.3 s) ends the wait
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 2000);  // a coarse timer may fire up to 5 % early
  EXPECT_LT(ms, 4000);
  EXPECT_FALSE(tts.available()) << "an utterance that never ends means speech cannot play";
}

TEST(TtsService, AServiceThatNeverAnswersCannotHoldUpThePrompt) {
  QStringList calls;
  auto engine = std::make_unique<FakeEngine>(&calls);
  engine->settingsHang = true;
  TtsService tts(std::move(engine));
  const auto start = std::chrono::steady_clock::now();
  QCoro::waitFor(tts.speak("张三拍摄完成"));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start).count();
  // The lower bound shows that the service did wait for an answer to its settings, the upper one
  // that the wait ends by itself.
  EXPECT_GE(ms, 2500);
  EXPECT_LT(ms, 6000);
  EXPECT_FALSE(tts.configured());
  EXPECT_FALSE(calls.contains("speak 张三拍摄完成")) << "a service that does not answer is not asked to speak";
  EXPECT_EQ(tts.unavailableReason(), "语音服务没有响应");
}

// Speech that cannot play is found out at its first failure, said once, and
// from then on no prompt reaches the engine (nor waits for it).
TEST(TtsService, FailingSpeechIsDetectedOnceAndThenSkipped) {
  // breakIt sets up the fault, and reason is the exact text that the signal must carry for it.
  struct Case {
    const char* what;
    std::function<void(FakeEngine&)> breakIt;
    QString reason;
  };
  const Case cases[] = {
      {"the engine errs", [](FakeEngine& e) { e.throwOnSpeak = true; },
       "语音无法播放（音频输出或语音引擎出错）"},
      {"no engine", [](FakeEngine& e) { e.throwOnStop = true; }, "没有可用的语音引擎"},
      {"no audio: an utterance never ends", [](FakeEngine& e) { e.hangs = true; },
       "语音没有播放完（音频输出可能不可用）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QStringList calls;
    auto engine = std::make_unique<FakeEngine>(&calls);
    // The fault is set before the move, because afterwards the service owns the engine.
    c.breakIt(*engine);
    TtsService tts(std::move(engine));
    QStringList told;
    QObject::connect(&tts, &TtsService::unavailable, [&](const QString& reason) { told << reason; });
    EXPECT_TRUE(tts.available());
    QCoro::waitFor(tts.speak("一"));  // the first utterance is answered at once
    // The hanging engine fails only at this second prompt, while the throwing ones already failed
    // at the first. The outcome must be the same for both: one reason, told once.
    QCoro::waitFor(tts.speak("二"));
    EXPECT_FALSE(tts.available());
    EXPECT_EQ(told, QStringList{c.reason});
    // A copy of the list, so that calls made by the next prompt or by stop() show up as a
    // difference.
    const QStringList before = calls;
    QCoro::waitFor(tts.speak("三"));
    QCoro::waitFor(tts.stop());
    EXPECT_EQ(calls, before) << "nothing more is sent to a failed engine";
    EXPECT_EQ(told.size(), 1) << "said once";
  }
}

}  // namespace
}  // namespace brisquel
