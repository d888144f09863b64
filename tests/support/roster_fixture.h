#pragma once
// What the roster screen tests share: typing as the operator types, a
// scripted recognizer and image picker, and the station's window with a
// screen stack over a real roster store in a temporary folder.
#include "main/navigator.h"
#include "main/vostrinel_app.h"
#include "pages/roster/roster_tools.h"
#include "platform/image_picker.h"
#include "platform/window_manager.h"
#include "services/roster_ocr_service.h"
#include "services/roster_service.h"

#include "task_runner.h"
#include "test_support.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace brisquel::test {

inline std::string str(const QString& s) { return s.toStdString(); }

// Types `text` as the operator would: ASCII on the keyboard, anything else
// committed by the input method.
inline void typeInto(QWidget* widget, const QString& text) {
  for (QChar c : text) {
    if (c.unicode() < 0x80 && c.unicode() >= 0x20) {
      QTest::keyClicks(widget, QString(c));
    } else {
      QInputMethodEvent commit;
      commit.setCommitString(QString(c));
      QApplication::sendEvent(widget, &commit);
    }
  }
}

// What the scripted recognizer and picker answer, and what they were asked.
struct Script {
  QList<OcrRosterResult> results;
  QStringList recognized;
  bool hold = false;  // recognition waits while set
  QString throwText;  // recognition throws this when set
  QList<std::optional<QString>> picks;
  QList<ImageSource> asked;
};

inline QCoro::Task<OcrRosterResult> recognizeScripted(std::shared_ptr<Script> script, QString path) {
  script->recognized.append(path);
  while (script->hold) {
    auto nap = QCoro::sleepFor(std::chrono::milliseconds(5));
    co_await nap;
  }
  if (!script->throwText.isEmpty()) throw std::runtime_error(script->throwText.toStdString());
  if (script->results.isEmpty()) throw std::runtime_error("no scripted result");
  co_return script->results.takeFirst();
}

inline QCoro::Task<std::optional<QString>> pickScripted(std::shared_ptr<Script> script, ImageSource source) {
  script->asked.append(source);
  co_return script->picks.isEmpty() ? std::nullopt : script->picks.takeFirst();
}

inline OcrRosterResult ocr(QStringList names, std::optional<QString> code, QString raw, int count,
                           std::optional<QString> error = std::nullopt) {
  OcrRosterResult r;
  r.names = std::move(names);
  r.classCode = std::move(code);
  r.rawText = std::move(raw);
  r.elementCount = count;
  r.error = std::move(error);
  return r;
}

inline QCoro::Task<> pushInto(Navigator* navigator, Page* page, std::shared_ptr<std::optional<QVariant>> out) {
  auto pushing = navigator->push(page);
  *out = co_await pushing;
}

template <typename T>
T* visibleDialog(QWidget* owner, const char* name) {
  for (T* d : owner->findChildren<T*>(QString::fromLatin1(name)))
    if (d->isVisible()) return d;
  return nullptr;
}

inline QPushButton* buttonWithText(QWidget* dialog, const QString& text) {
  for (QPushButton* b : dialog->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// The station's window with a screen stack whose home is an empty screen,
// over a roster store in a temporary folder; the screens under test get the
// scripted recognizer and picker.
class RosterScreenFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    VostrinelApp::applyTheme();
    ASSERT_TRUE(dir_.isValid());
    *folder_ = dir_.path();
    auto folder = folder_;
    store_ = std::make_unique<RosterService>([folder] { return *folder; });
    run(store_->load());
    window_ = std::make_unique<QWidget>();
    window_->resize(1000, 720);
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    navigator_ = new Navigator(window_.get());
    layout->addWidget(navigator_);
    navigator_->setHome(new QWidget);
    windows_ = new WindowManager(window_.get(), window_.get());
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }

  void TearDown() override {
    window_.reset();
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  RosterTools tools() {
    RosterTools t;
    t.roster = store_.get();
    t.engineName = QStringLiteral("PP-OCRv4");
    t.windows = windows_;
    auto script = script_;
    t.recognize = [script](QString path) { return recognizeScripted(script, std::move(path)); };
    t.pickImage = [script](ImageSource source) { return pickScripted(script, source); };
    return t;
  }

  // Pushes `page` on the stack; its result lands in result_ once it closes.
  void push(Page* page) {
    result_ = std::make_shared<std::optional<QVariant>>();
    pushInto(navigator_, page, result_);
    EXPECT_TRUE(waitUntil([&] { return page->isVisible(); }));
  }

  bool closed() const { return result_ && result_->has_value(); }
  QStringList storedNames() const {
    QStringList names;
    for (const auto& s : store_->students()) names.append(s->seqPadded() + " " + s->name + " " + s->classCode);
    return names;
  }

  QTemporaryDir dir_;
  std::shared_ptr<QString> folder_ = std::make_shared<QString>();
  std::unique_ptr<RosterService> store_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::unique_ptr<QWidget> window_;
  Navigator* navigator_ = nullptr;
  WindowManager* windows_ = nullptr;
  std::shared_ptr<std::optional<QVariant>> result_;
};

}  // namespace brisquel::test
