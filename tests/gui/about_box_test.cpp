// 关于 offscreen: version and build, the model files with their origin, the
// folders, and 检查更新 against a real HTTP server on 127.0.0.1; reached
// from the menu of the capture screen's title bar.
#include "components/about_box.h"
#include "components/app_title_bar.h"
#include "components/update_dialogs.h"
#include "services/update_service.h"
#include "loopback_http_server.h"
#include "test_support.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace brisquel {
namespace {

using test::LoopbackServer;

// Drives the about box as an operator would, over a shown parent widget, screen_. The fixture
// writes a temporary models folder with two model files and a PROVENANCE.txt, and open() hands the
// box those paths, an UpdateService and a folder opener that only records. Tests then read the
// box's texts and click its buttons; the update test scripts a loopback server's answers and waits
// for the box to react. The title bar test skips open() and goes through the station menu instead.
class AboutBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.isValid());
    models_ = temp_.path() + "/models";
    ASSERT_TRUE(QDir().mkpath(models_));
    // Presence is what counts here, not content: one face model and one fallback matting model,
    // with the list recognition files left out, so a single box shows a full, a reduced and a
    // missing task.
    for (const char* name : {"det_500m.onnx", "modnet_int8.onnx"}) {
      QFile file(models_ + "/" + name);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write("onnx");
    }
    QFile provenance(models_ + "/PROVENANCE.txt");
    ASSERT_TRUE(provenance.open(QIODevice::WriteOnly));
    provenance.write(
        "# Model files in this folder: name<TAB>SHA-256<TAB>what it is.\n"
        "det_500m.onnx\tabc123\treal (given through BRISQUEL_MODELS)\n"
        "modnet_int8.onnx\tdef456\tstand-in built from selfie_segmentation.onnx\n"
        "# rvm_mobilenetv3_fp32.onnx: absent (no real file given)\n");
    provenance.close();
    screen_.resize(1000, 640);
    screen_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen_));
  }

  // The service is passed by address, so the caller keeps it alive for as long as the box may use
  // it.
  AboutBox* open(UpdateService& service) {
    AboutBoxTools tools;
    tools.updates = &service;
    // Keeps the path instead of starting a file manager; returning true reports the folder as
    // opened.
    tools.openFolder = [this](const QString& folder) {
      opened_ << folder;
      return true;
    };
    tools.modelsFolder = models_;
    tools.photoFolder = temp_.path() + "/Pictures/Brisquel";
    tools.dataFolder = temp_.path() + "/data";
    return showAboutBox(&screen_, tools);
  }

  // Members are destroyed in reverse order, so screen_ and any child widgets still open go before
  // temp_ removes the folder.
  QTemporaryDir temp_;
  QString models_;
  QWidget screen_;
  QStringList opened_;
};

TEST_F(AboutBoxTest, VersionModelsAndFolders) {
  // 检查更新 is not clicked in this test, so nothing has to answer at this address.
  UpdateService service("http://127.0.0.1:9");
  AboutBox* box = open(service);
  ASSERT_TRUE(box->isVisible());
  EXPECT_EQ(box->windowTitle(), "关于");
  // The fixture does not inject a version, so these literals follow the program's own; a new
  // release has to change them here and the 1.37 in the update test.
  EXPECT_EQ(box->versionText(), "版本 1.37（构建 31）");
  // The operator reads what each model is, in words; the files behind 详细信息.
  EXPECT_EQ(box->modelsText(), "人脸检测：完整模型\n"
                               "人像抠图：简化模型（效果一般）\n"
                               "名单识别：未安装（无法识别名单照片，可从表格导入）");
  for (const char* developerWord : {"onnx", "SHA", "stand-in", "/"})
    EXPECT_FALSE(box->modelsText().contains(developerWord)) << developerWord;
  EXPECT_FALSE(box->detailsLabel()->isVisible());
  box->grab().save(test::artifactPath("about_box_operator.png"));
  QTest::mouseClick(box->detailsButton(), Qt::LeftButton);
  EXPECT_TRUE(box->detailsLabel()->isVisible());
  const QStringList lines = box->detailsText().split('\n');
  EXPECT_EQ(lines.value(0), "模型文件夹：" + QDir::toNativeSeparators(models_));
  EXPECT_EQ(lines.value(1), "det_500m.onnx · 人脸检测");
  EXPECT_EQ(lines.value(2), "    SHA-256 abc123");
  EXPECT_EQ(lines.value(3), "    real (given through BRISQUEL_MODELS)");
  EXPECT_EQ(lines.value(4), "rvm_mobilenetv3_fp32.onnx · 抠图（首选）：未安装");
  EXPECT_EQ(lines.value(5), "modnet_int8.onnx · 抠图（备用）");
  EXPECT_EQ(lines.value(7), "    stand-in built from selfie_segmentation.onnx");
  EXPECT_TRUE(box->detailsText().contains("ch_PP-OCRv4_det_infer.onnx · 名单识别：文字检测：未安装"));
  QTest::qWait(50);
  box->grab().save(test::artifactPath("about_box_details.png"));
  QTest::mouseClick(box->detailsButton(), Qt::LeftButton);
  EXPECT_FALSE(box->detailsLabel()->isVisible());

  // The button shows native separators, but the opener is expected to receive the path as it was
  // given, with forward slashes.
  EXPECT_EQ(box->photoFolderButton()->text(), QDir::toNativeSeparators(temp_.path() + "/Pictures/Brisquel"));
  QTest::mouseClick(box->photoFolderButton(), Qt::LeftButton);
  QTest::mouseClick(box->dataFolderButton(), Qt::LeftButton);
  EXPECT_EQ(opened_, (QStringList{temp_.path() + "/Pictures/Brisquel", temp_.path() + "/data"}));
  // The box holds the address of the local service, so it is closed before that goes out of scope.
  box->close();
}

// Which model does each task, said plainly, for the sets a station may have.
TEST(AboutBoxModels, EachTaskSaysFullReducedOrMissing) {
  // The use text is Chinese and must be decoded as UTF-8; Latin-1 is enough for the file names.
  // The two empty fields stay blank because the operator's lines do not need them.
  const auto file = [](const char* name, const char* use, bool present, bool standIn = false) {
    ModelFile f{QString::fromLatin1(name), QString::fromUtf8(use), present, {}, {}, standIn};
    return f;
  };
  // The names "a" and "b" are arbitrary: these files count towards 名单识别 through their use text.
  const QList<ModelFile> ocr = {file("a", "名单识别：文字检测", true), file("b", "名单识别：字表", true)};
  const QList<ModelFile> halfOcr = {file("a", "名单识别：文字检测", true), file("b", "名单识别：字表", false)};
  struct Case {
    QList<ModelFile> files;
    QStringList lines;
  };
  const Case cases[] = {
      {QList<ModelFile>{file("det_500m.onnx", "人脸检测", true), file("rvm_mobilenetv3_fp32.onnx", "抠图（首选）", true),
                        file("modnet_int8.onnx", "抠图（备用）", true, true)} +
           ocr,
       {"人脸检测：完整模型", "人像抠图：完整模型", "名单识别：完整模型"}},
      {QList<ModelFile>{file("det_500m.onnx", "人脸检测", true), file("rvm_mobilenetv3_fp32.onnx", "抠图（首选）", false),
                        file("modnet_int8.onnx", "抠图（备用）", true)} +
           halfOcr,
       {"人脸检测：完整模型", "人像抠图：完整模型", "名单识别：不完整（无法识别名单照片，可从表格导入）"}},
      {QList<ModelFile>{file("det_500m.onnx", "人脸检测", false), file("modnet_int8.onnx", "抠图（备用）", false)},
       {"人脸检测：未安装（无法自动拍照）", "人像抠图：未安装（无法抠图换底）",
        "名单识别：未安装（无法识别名单照片，可从表格导入）"}},
  };
  for (const Case& c : cases) EXPECT_EQ(operatorModelLines(c.files), c.lines);
}

// Three checks go through one box, each reply being set before the click that asks for it.
TEST_F(AboutBoxTest, CheckForUpdateSaysUpToDateOrFailedOrOpensTheOffer) {
  LoopbackServer server;
  UpdateService service(server.base());
  AboutBox* box = open(service);

  server.answer("/api/update/check", 200, "application/json", R"({"ok": true, "has_update": false, "latest": "1.37"})");
  QTest::mouseClick(box->checkButton(), Qt::LeftButton);
  EXPECT_FALSE(box->checkButton()->isEnabled());
  ASSERT_TRUE(test::waitUntil([&] { return !box->checking(); }, 10000));
  EXPECT_EQ(box->statusLabel()->text(), "当前已是最新版本 v1.37");
  // One click makes one request, and opening the box makes none of its own.
  ASSERT_EQ(server.paths.size(), 1);
  EXPECT_EQ(server.paths[0], "/api/update/check?slug=rendavix&version=1.37");
  box->grab().save(test::artifactPath("about_box.png"));

  server.answer("/api/update/check", 503, "text/plain", "busy");
  QTest::mouseClick(box->checkButton(), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return !box->checking(); }, 10000));
  EXPECT_EQ(box->statusLabel()->text(), "检查更新失败，请检查网络后重试");

  // A newer release: the box closes and the start-up offer opens over the screen.
  server.answer("/api/update/check", 200, "application/json",
                R"({"ok": true, "has_update": true, "latest": "1.38", "release_notes": "打印对话框", "package_sha256": "00"})");
  // The box is expected to delete itself on closing, which turns this pointer null; box must not
  // be used after that.
  QPointer<AboutBox> alive(box);
  QTest::mouseClick(box->checkButton(), Qt::LeftButton);
  // The offer hangs on screen_ and not on the box, so it survives the box closing.
  ASSERT_TRUE(test::waitUntil([&] { return currentUpdateDialog(&screen_) != nullptr; }, 10000));
  UpdateDialog* offer = currentUpdateDialog(&screen_);
  EXPECT_EQ(offer->kind(), UpdateDialog::Kind::Offer);
  EXPECT_EQ(offer->title(), "发现新版本 1.38");
  ASSERT_TRUE(test::waitUntil([&] { return !alive; }));
  screen_.grab().save(test::artifactPath("about_box_offer.png"));
  offer->answer(false);
}

TEST_F(AboutBoxTest, TheTitleBarMenuOpensTheAboutBox) {
  // A local with screen_ as parent: it is destroyed first and leaves the parent's child list, so
  // it is not deleted twice.
  AppTitleBar bar("Brisquel", nullptr, false, {stationMenuButton(&screen_)}, &screen_);
  bar.resize(1000, 56);
  bar.show();
  auto* menuButton = bar.findChild<QAbstractButton*>("stationMenu");
  ASSERT_NE(menuButton, nullptr);
  QTest::mouseClick(menuButton, Qt::LeftButton);
  QMenu* menu = nullptr;
  ASSERT_TRUE(test::waitUntil([&] {
    menu = menuButton->findChild<QMenu*>("stationMenuList");
    return menu && menu->isVisible();
  }));
  QStringList entries;
  for (QAction* action : menu->actions()) entries << action->text();
  // The order matters to the next step, which picks 关于 by its index 1.
  EXPECT_EQ(entries, (QStringList{"检查更新", "关于"}));
  // trigger() runs the action without a mouse click, so the menu stays open and is closed by hand.
  menu->actions()[1]->trigger();
  menu->close();
  AboutBox* box = nullptr;
  ASSERT_TRUE(test::waitUntil([&] {
    box = screen_.findChild<AboutBox*>("aboutBox");
    return box && box->isVisible();
  }));
  // The real assets of this build, as the operator sees them.
  EXPECT_TRUE(box->modelsText().startsWith("人脸检测：完整模型")) << box->modelsText().toStdString();
  EXPECT_TRUE(box->detailsText().contains("det_500m.onnx · 人脸检测")) << box->detailsText().toStdString();
  QTest::qWait(50);
  box->grab().save(test::artifactPath("about_box_real.png"));
  box->close();
}

}  // namespace
}  // namespace brisquel
