// The print layout screen driven offscreen as the operator drives it, and
// the printing seam with its exact program lines.
#include "components/app_title_bar.h"
#include "components/notice.h"
#include "components/progress_dialog.h"
#include "pages/print_layout/photo_export_dialog.h"
#include "pages/print_layout/print_layout_page.h"
#include "pages/print_layout/print_layout_page_state.h"
#include "photo/sheet_layout.h"
#include "platform/folders.h"
#include "platform/printing.h"
#include "platform/sheet_printing.h"
#include "platform/window_manager.h"
#include "private_cups.h"
#include "small_disk.h"
#include "test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPrinter>
#include <QPrinterInfo>
#include <QProcess>
#include <QSpinBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QMap>

#include <memory>

namespace brisquel {
namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The order of the initialisers matters for restoring: whether the variable was set and its old
  // value are read here, before the body overwrites it. The name is kept as a bare pointer, so the
  // string passed in must outlive the object; the tests pass literals.
  ScopedEnv(const char* name, const QByteArray& value)
      : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
    qputenv(name, value);
  }
  // A variable that was not set before is removed again rather than left empty. Objects nested
  // over the same variable restore correctly only if they end in the reverse order of their
  // creation.
  ~ScopedEnv() {
    if (had_)
      qputenv(name_, old_);
    else
      qunsetenv(name_);
  }

 private:
  const char* name_;
  bool had_;
  QByteArray old_;
};

// A 413 x 531 identity-photo-like JPEG: plain background, a head and
// shoulders, the number in the corner.
void writePhoto(const QString& path, int i) {
  // OpenCV colours are in blue, green, red order, so the three backgrounds are near white, light
  // blue and red. The choice repeats every three photos: i = 0 and i = 3 share the white one.
  const cv::Scalar backgrounds[] = {{250, 250, 250}, {235, 190, 120}, {60, 60, 210}};
  cv::Mat image(531, 413, CV_8UC3, backgrounds[i % 3]);
  // The multiplication comes before the remainder, so for i = 5 the cloth is 40 + 185 % 160 = 65,
  // 60 + 265 % 150 = 175, 90 + 145 % 120 = 115. The largest values possible are 199, 209 and 209,
  // which stay inside an 8-bit channel.
  const cv::Scalar cloth(40 + 37 * i % 160, 60 + 53 * i % 150, 90 + 29 * i % 120);
  // The centre at y = 560 lies below the image's last row, 530, so just the upper part of the
  // ellipse is drawn: shoulders from y = 410 down to the edge.
  cv::ellipse(image, cv::Point(206, 560), cv::Size(190, 150), 0, 0, 360, cloth, cv::FILLED);
  cv::ellipse(image, cv::Point(206, 250), cv::Size(95, 125), 0, 0, 360, cv::Scalar(150, 185, 225),
              cv::FILLED);
  // Drawn after the face so that it covers it. Angles 180 to 360 give the upper half of the
  // ellipse, because y grows downwards: the hair spans y = 90 to 160.
  cv::ellipse(image, cv::Point(206, 160), cv::Size(100, 70), 0, 180, 360, cv::Scalar(30, 30, 35),
              cv::FILLED);
  cv::putText(image, std::to_string(i + 1), cv::Point(16, 50), cv::FONT_HERSHEY_SIMPLEX, 1.4,
              cv::Scalar(0, 0, 0), 3, cv::LINE_AA);
  // A failing ASSERT ends the helper it stands in, not the test that called it, and it needs a
  // function returning void. Helpers here that return a value use EXPECT instead.
  ASSERT_TRUE(cv::imwrite(path.toStdString(), image, {cv::IMWRITE_JPEG_QUALITY, 92}));
}

// Fixture for the screen tests. A test first puts photos into the folder, then calls open(), then
// taps and waits with settle(). State and widgets are read directly through `state_` and `page_`,
// which are valid only after open() and as long as the window lives.
class PrintLayoutScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    // The tests count on the photo folder following USERPROFILE, so it is redirected before
    // anything asks for that folder. No test then touches the real photos of whoever runs it.
    profile_ = std::make_unique<ScopedEnv>("USERPROFILE", QFile::encodeName(home_.path()));
  }

  void TearDown() override {
    // The window goes first, while the variable still points at the test's folder. Deleting it
    // takes the page along, which the layout made its child. A test that deletes the window itself
    // must set `window_` to null, or it would be deleted twice here.
    delete window_;
    profile_.reset();
  }

  // `count` saved photos in the photo folder, taken one second apart so that
  // the screen lists them as 1, 2, 3, … (newest first).
  void makePhotos(int count) {
    ASSERT_TRUE(QDir().mkpath(photoFolder()));
    const QDateTime first(QDate(2025, 3, 5), QTime(9, 0, 0));
    for (int i = 0; i < count; ++i) {
      // Name and time fall together as i grows: i = 0 is ..._999999.jpg at 09:00:00 and i = 2 is
      // ..._999997.jpg at 08:59:58, with the number 3 drawn on it. Tile index and i therefore
      // agree.
      const QString path = photoFolder() + pathSeparator() +
                           QString("证件照_20250305_%1.jpg").arg(999999 - i, 6, 10, QChar('0'));
      writePhoto(path, i);
      // The time is set after the picture is written, since writing would move it to the present.
      // setFileTime needs an open file, and ReadWrite opens it without emptying it, which
      // WriteOnly would do.
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::ReadWrite));
      ASSERT_TRUE(file.setFileTime(first.addSecs(-i), QFileDevice::FileModificationTime));
    }
  }

  // Builds a fresh window and page. The photos must already be in the folder, as the tests compare
  // the tiles with what was there beforehand. A second call overwrites the pointers without
  // deleting the old window, so the caller deletes that first. With `memory` empty the page gets
  // no choices from an earlier visit.
  void open(std::shared_ptr<PrintLayoutChoices> memory = {}) {
    window_ = new QWidget;
    window_->resize(1280, 720);
    windows_ = new WindowManager(window_, window_);
    auto* column = new QVBoxLayout(window_);
    column->setContentsMargins(0, 0, 0, 0);
    page_ = new PrintLayoutPage(windows_, window_, std::move(memory));
    column->addWidget(page_);
    window_->show();
    state_ = page_->state();
    // Set before any export can happen, so that folders the page wants to show are recorded in
    // `opened_` and no file manager starts on the test machine.
    state_->setFolderOpener([this](const QString& folder) { opened_ << folder; });
    ASSERT_TRUE(test::waitUntil([&] { return state_->loaded(); }));
    settle();
  }

  // Waits until the debounce has fired and the composition has ended.
  void settle() {
    // Both conditions are needed. After a tap the composition has not begun yet, so asking just
    // for "not busy" would succeed at once, before the debounce timer has fired. This must not be
    // used after leaving the page, where the busy flag can stay set.
    ASSERT_TRUE(test::waitUntil([&] { return !state_->debouncePending() && !state_->busy(); }, 10000));
    QApplication::processEvents();
  }

  // Sends a real mouse click to the middle of the tile, so selecting, deselecting and refusing run
  // through the widget's own handling. The selection changes during the click; the sheet follows
  // later, after the debounce, hence the settle() that follows in most tests.
  void tap(int index) {
    ASSERT_LT(index, page_->tiles().size());
    QTest::mouseClick(page_->tiles()[index], Qt::LeftButton);
  }

  // Gives an empty string when no notice is showing, so that a wait can poll it without checking
  // for null. An earlier notice may still be up: wait for the expected text, not merely for some
  // text.
  QString notice() {
    Notice* n = currentNotice(page_);
    return n ? n->text() : QString();
  }

  QTemporaryDir home_;
  std::unique_ptr<ScopedEnv> profile_;
  QWidget* window_ = nullptr;
  WindowManager* windows_ = nullptr;
  PrintLayoutPage* page_ = nullptr;
  PrintLayoutPageState* state_ = nullptr;
  QStringList opened_;
};

// With an empty photo folder the page shows its hint in place of the grid and keeps export and
// print disabled. The back button still has to work there.
TEST_F(PrintLayoutScreen, WithoutPhotosShowsTheEmptyViewAndGoesBack) {
  open();
  EXPECT_TRUE(page_->showsEmptyView());
  EXPECT_EQ(page_->titleBar()->title(), "排版 · 打印 · 导出");
  auto* title = page_->findChild<QLabel*>("emptyTitle");
  auto* hint = page_->findChild<QLabel*>("emptyHint");
  ASSERT_TRUE(title && hint);
  EXPECT_EQ(title->text(), "还没有可排版的照片");
  EXPECT_EQ(hint->text(), QStringLiteral("先在首页拍照，照片会保存在 图片%1Brisquel 文件夹\n然后回到这里选择规格排版打印").arg(pathSeparator()));
  EXPECT_FALSE(page_->exportButton()->isEnabled());
  EXPECT_FALSE(page_->printButton()->isEnabled());
  window_->grab().save(test::artifactPath("print_layout_empty.png"));

  // The spy must exist before the click, as it counts just the signals sent during its life.
  QSignalSpy finished(page_, &Page::finished);
  auto* back = page_->titleBar()->findChild<QAbstractButton*>("back");
  ASSERT_NE(back, nullptr);
  QTest::mouseClick(back, Qt::LeftButton);
  EXPECT_EQ(finished.count(), 1);
}

TEST(PhotoCaption, NamesThePupilAndClassOrTheTime) {
  const QString folder = "/photos/";
  // The keys are full paths, as is the first argument of photoCaption; a bare file name would not
  // match. An empty class in the record yields the name alone, as for 007_孙七.jpg.
  const QHash<QString, PupilOfPhoto> roster{{folder + "0001.jpg", {"赵六", "1102"}},
                                           {folder + "83_009_改名前.jpg", {"改名后", "83"}},
                                           {folder + "007_孙七.jpg", {"孙七", ""}}};
  // Read from the file name, the last digits of the class number give the class and those before
  // them the grade: 83 is grade 8 class 3, 712 is grade 7 class 12, 1012 is grade 10 class 12. A
  // name with no class before its number gives just the pupil. A time stamp gives month, day, hour
  // and minute, without leading zeros in the date and without seconds. Anything else falls back to
  // the name without its extension.
  const std::pair<const char*, const char*> cases[] = {
      {"83_012_张三.jpg", "张三 · 初二(3)班"},
      {"1012_001_李四.jpg", "李四 · 高一(12)班"},
      {"712_003_王五.jpg", "王五 · 初一(12)班"},
      {"012_张三.jpg", "张三"},
      {"205_001_钱八.jpg", "钱八"},  // 205 names no class
      {"证件照_20250305_090702.jpg", "3月5日 09:07"},
      {"证件照_20251231_235959.jpg", "12月31日 23:59"},
      {"holiday.jpeg", "holiday"},
      {"0001.jpg", "赵六 · 高二(2)班"},         // the roster's record first
      {"83_009_改名前.jpg", "改名后 · 初二(3)班"},
      {"007_孙七.jpg", "孙七"},
  };
  // The file name is added to the message so that a failing row of the table can be told from the
  // others; EXPECT lets the remaining rows run.
  for (const auto& [file, caption] : cases)
    EXPECT_EQ(photoCaption(folder + QString::fromUtf8(file), roster), QString::fromUtf8(caption)) << file;
}

// The screen opens again as it was left: the photos chosen with their
// copies, the size, the paper and the names switch; a photo gone from the
// folder drops out, a photo written again shows its new picture. Tiles say
// who is on a photo.
TEST_F(PrintLayoutScreen, ChoicesStayForTheNextVisit) {
  ASSERT_TRUE(QDir().mkpath(photoFolder()));
  const QStringList names{"83_001_张三.jpg", "83_002_李四.jpg", "1012_001_王五.jpg", "证件照_20250305_090702.jpg"};
  const QDateTime first(QDate(2025, 3, 5), QTime(9, 0, 0));
  for (int i = 0; i < names.size(); ++i) {
    const QString path = photoFolder() + pathSeparator() + names[i];
    // All four start with picture 0, the near-white background. The later rewrite with picture 2,
    // on red, is then plain to see in a thumbnail.
    writePhoto(path, 0);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(first.addSecs(-i), QFileDevice::FileModificationTime));
  }
  // The test holds the choices itself, so they outlive the first page and can be handed to the
  // second. Nothing else connects the two visits.
  auto memory = std::make_shared<PrintLayoutChoices>();
  open(memory);
  ASSERT_EQ(page_->tiles().size(), 4);
  QStringList captions;
  for (PhotoTile* tile : page_->tiles()) captions << tile->caption();
  EXPECT_EQ(captions, (QStringList{"张三 · 初二(3)班", "李四 · 初二(3)班", "王五 · 高一(12)班", "3月5日 09:07"}));
  EXPECT_EQ(page_->tiles()[0]->toolTip(), "83_001_张三.jpg") << "the file name stays at hand";

  tap(0);
  tap(1);
  tap(2);
  // Three photos chosen, the first one now twice: the total of 4 in the figures counts copies, not
  // tiles.
  QTest::mouseClick(page_->tiles()[0]->stepper()->plusButton(), Qt::LeftButton);
  page_->specChooser()->setCurrentIndex(1);
  page_->paperChooser()->setCurrentIndex(1);
  page_->namesBox()->setChecked(true);
  settle();
  const QString spec = page_->specChooser()->currentText(), paper = page_->paperChooser()->currentText();
  const QString figures = page_->figuresLabel()->text();
  EXPECT_TRUE(figures.endsWith("已选 4 张")) << figures.toStdString();
  // The thumbnail has a wait of its own, because settle() covers just the debounce and the
  // composition. Without it the pixel below could be read from a tile that has no picture yet.
  ASSERT_TRUE(test::waitUntil([&] { return page_->tiles()[0]->hasThumbnail(); }));
  const QColor before = page_->tiles()[0]->thumbnail().pixelColor(10, 10);
  window_->grab().save(test::artifactPath("print_layout_choices_first_visit.png"));
  // Leaves by the back button as the operator would, and only then destroys the window, so that
  // the second visit starts from what the first one left in `memory`.
  QTest::mouseClick(page_->titleBar()->findChild<QAbstractButton*>("back"), Qt::LeftButton);
  delete window_;
  window_ = nullptr;

  // Meanwhile 李四's photo went and 张三 was photographed again.
  ASSERT_TRUE(QFile::remove(photoFolder() + pathSeparator() + names[1]));
  // Rewriting also sets the file's time to now. The photo was the newest already, so it stays tile
  // 0; with 李四's file gone, 王五 moves up to tile 1 and the time-named photo to tile 2.
  writePhoto(photoFolder() + pathSeparator() + names[0], 2);

  open(memory);
  ASSERT_EQ(page_->tiles().size(), 3);
  EXPECT_EQ(state_->selected(), (QStringList{photoFolder() + pathSeparator() + names[0],
                                             photoFolder() + pathSeparator() + names[2]}));
  // The copy count came back with its photo, so the total is now 2 + 1 = 3: the lost photo took
  // its single copy with it.
  EXPECT_EQ(state_->copies(photoFolder() + pathSeparator() + names[0]), 2);
  EXPECT_TRUE(page_->tiles()[0]->selectedTile());
  EXPECT_EQ(page_->tiles()[0]->stepper()->copies(), 2);
  EXPECT_FALSE(page_->tiles()[2]->selectedTile());
  EXPECT_EQ(page_->specChooser()->currentText(), spec);
  EXPECT_EQ(page_->paperChooser()->currentText(), paper);
  EXPECT_TRUE(page_->namesBox()->isChecked());
  EXPECT_TRUE(page_->figuresLabel()->text().endsWith("已选 3 张")) << page_->figuresLabel()->text().toStdString();
  ASSERT_TRUE(state_->preview().has_value()) << "composed again from the files as they are now";
  // A photo with two copies appears twice in a row here: the list has one entry for each place
  // filled on the paper.
  EXPECT_EQ(state_->lastComposed(), (QStringList{photoFolder() + pathSeparator() + names[0],
                                                 photoFolder() + pathSeparator() + names[0],
                                                 photoFolder() + pathSeparator() + names[2]}));
  ASSERT_TRUE(test::waitUntil([&] { return page_->tiles()[0]->hasThumbnail(); }));
  const QColor after = page_->tiles()[0]->thumbnail().pixelColor(10, 10);
  // Near white is about 250 in red and blue, the red background 210 and 60. The two differences
  // add up to roughly 40 + 190 = 230, well over the limit of 100, which leaves room for JPEG and
  // scaling losses.
  EXPECT_GT(std::abs(after.red() - before.red()) + std::abs(after.blue() - before.blue()), 100)
      << "the new picture, not the old one";
  window_->grab().save(test::artifactPath("print_layout_choices_second_visit.png"));
}

TEST_F(PrintLayoutScreen, CapacityAndGridOrder) {
  makePhotos(12);
  open();
  ASSERT_FALSE(page_->showsEmptyView());
  ASSERT_EQ(page_->tiles().size(), 12);
  EXPECT_EQ(state_->files(), listLayoutPhotos(photoFolder()));
  // The newest photo comes first. Its name also sorts last, so an ascending order by name would
  // fail here.
  EXPECT_EQ(page_->tiles()[0]->fileName(), "证件照_20250305_999999.jpg");
  EXPECT_EQ(page_->specChooser()->currentText(), "1寸 25×35mm");
  EXPECT_EQ(page_->paperChooser()->currentText(), "6寸 152×102mm");
  EXPECT_EQ(page_->figuresLabel()->text(), "每页 5 列 × 2 行 = 10 张 · 已选 0 张");
  EXPECT_EQ(page_->previewBox()->text(), "勾选左侧照片后自动生成预览");

  // Third, first, second: the sheet holds them in grid order.
  tap(2);
  tap(0);
  tap(1);
  EXPECT_TRUE(page_->tiles()[2]->selectedTile());
  settle();
  const QStringList files = state_->files();
  // Two orders are kept apart: the selection remembers the order of the taps (2, 0, 1), while the
  // composition takes the same photos in grid order (0, 1, 2).
  EXPECT_EQ(state_->selected(), (QStringList{files[2], files[0], files[1]}));
  EXPECT_EQ(state_->lastComposed(), files.mid(0, 3));
  ASSERT_TRUE(state_->preview());
  // Compared byte for byte with a sheet composed directly, so photos, order, size and paper must
  // all agree. This relies on composePage giving the same bytes for the same input.
  EXPECT_EQ(*state_->preview(), composePage(files.mid(0, 3), specCatalogue()[0], paperCatalogue()[0]));
  EXPECT_EQ(page_->previewBox()->mode(), SheetPreviewBox::Mode::Sheet);
  EXPECT_TRUE(page_->exportButton()->isEnabled());

  // Ten fit on 6寸 paper; the eleventh is refused with a notice.
  for (int i = 3; i < 10; ++i) tap(i);
  tap(10);
  EXPECT_EQ(notice(), "当前一页最多排 10 张，先取消勾选再换");
  EXPECT_EQ(state_->selected().size(), 10);
  EXPECT_FALSE(page_->tiles()[10]->selectedTile());
  EXPECT_EQ(page_->figuresLabel()->text(), "每页 5 列 × 2 行 = 10 张 · 已选 10 张");
  settle();
}

TEST_F(PrintLayoutScreen, FromA4BackToSixInchKeepsTheSelectionAndOverflowsOntoASecondSheet) {
  makePhotos(24);
  open();
  page_->paperChooser()->setFocus();
  // The key goes through the combo box as an operator's would: Down moves to the next paper, A4,
  // and Up later returns to 6寸. The figures follow at once, without waiting for a composition.
  QTest::keyClick(page_->paperChooser(), Qt::Key_Down);
  EXPECT_EQ(state_->paper().shortName(), "A4");
  EXPECT_EQ(page_->figuresLabel()->text(), "每页 7 列 × 7 行 = 49 张 · 已选 0 张");
  // Every other photo, from the end, twenty in all.
  for (int i = 23; i >= 4; --i) tap(i);
  settle();
  const QStringList files = state_->files();
  ASSERT_TRUE(state_->preview());
  EXPECT_EQ(state_->lastComposed(), files.mid(4, 20));
  EXPECT_EQ(page_->figuresLabel()->text(), "每页 7 列 × 7 行 = 49 张 · 已选 20 张");
  // The Mat is a one-row view of the preview's bytes, not a copy, so the preview must stay
  // unchanged while it is decoded. The const_cast is there because the constructor takes a plain
  // pointer; imdecode only reads from it.
  const cv::Mat a4 = cv::imdecode(
      cv::Mat(1, int(state_->preview()->size()), CV_8UC1, const_cast<char*>(state_->preview()->data())),
      cv::IMREAD_COLOR);
  // A4 at 300 dots per inch: 210 / 25.4 × 300 = 2480.3 and 297 / 25.4 × 300 = 3507.9, rounded.
  // cv::Size is width, then height.
  EXPECT_EQ(a4.size(), cv::Size(2480, 3508));
  window_->grab().save(test::artifactPath("print_layout_a4.png"));
  // Five rows of tiles do not fit: the grid scrolls.
  auto* scroll = page_->findChild<QScrollArea*>("photoGridScroll");
  ASSERT_NE(scroll, nullptr);
  EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
  EXPECT_GE(page_->tiles().last()->geometry().bottom(), scroll->viewport()->height());

  QTest::keyClick(page_->paperChooser(), Qt::Key_Up);
  EXPECT_EQ(state_->paper().shortName(), "6寸");
  // Changing to a smaller paper is not held to the limit that refuses taps: twenty stay selected
  // at ten a page, so two pages are announced.
  EXPECT_EQ(page_->figuresLabel()->text(), "每页 5 列 × 2 行 = 10 张 · 已选 20 张 · 共 2 页");
  settle();
  EXPECT_EQ(state_->selected().size(), 20);
  // Nothing is dropped: the ten that do not fit go on a second sheet.
  EXPECT_EQ(state_->lastComposed(), files.mid(4, 20));
  ASSERT_EQ(state_->sheets().size(), 2);
  // The sheets split the grid order without a gap: entries 4 to 13 on the first, 14 to 23 on the
  // second.
  EXPECT_EQ(state_->sheets()[0], composePage(files.mid(4, 10), specCatalogue()[0], paperCatalogue()[0]));
  EXPECT_EQ(state_->sheets()[1], composePage(files.mid(14, 10), specCatalogue()[0], paperCatalogue()[0]));
  EXPECT_EQ(notice(), "第 1 页放不下 10 张，已排到第 2 页");
  ASSERT_TRUE(page_->sheetBar()->isVisible());
  EXPECT_EQ(page_->sheetLabel()->text(), "第 1/2 页");
  EXPECT_FALSE(page_->previousSheetButton()->isEnabled());
  window_->grab().save(test::artifactPath("print_layout_6inch.png"));
  QTest::mouseClick(page_->nextSheetButton(), Qt::LeftButton);
  EXPECT_EQ(state_->shownSheet(), 1);
  EXPECT_EQ(page_->sheetLabel()->text(), "第 2/2 页");
  EXPECT_FALSE(page_->nextSheetButton()->isEnabled());
  window_->grab().save(test::artifactPath("print_layout_6inch_page2.png"));

  // Exported as two files, one a sheet.
  QTest::mouseClick(page_->exportButton(), Qt::LeftButton);
  // Read right after the click with no wait, so the export has to finish within the click itself.
  // Sorting by name puts the file ending in _1 before the one ending in _2, which lets the loop
  // pair file i with sheet i.
  const QStringList sheets = QDir(photoFolder("排版")).entryList(QDir::Files, QDir::Name);
  ASSERT_EQ(sheets.size(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(QRegularExpression(QString("^1寸_6寸_\\d{8}_\\d{6}_%1\\.jpg$").arg(i + 1)).match(sheets[i]).hasMatch())
        << sheets[i].toStdString();
    QFile file(photoFolder("排版") + pathSeparator() + sheets[i]);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), state_->sheets()[i]);
  }
}

TEST_F(PrintLayoutScreen, DeselectingTheLastClearsThePreviewAndFailuresShowInRed) {
  makePhotos(3);
  open();
  tap(1);
  settle();
  ASSERT_TRUE(state_->preview());
  EXPECT_TRUE(page_->printButton()->isEnabled());
  // The second tap on the same tile deselects it. With nothing selected the preview is emptied,
  // the buttons are disabled and the box returns to its hint.
  tap(1);
  settle();
  EXPECT_FALSE(state_->preview());
  EXPECT_FALSE(page_->exportButton()->isEnabled());
  EXPECT_FALSE(page_->printButton()->isEnabled());
  EXPECT_EQ(page_->previewBox()->mode(), SheetPreviewBox::Mode::Hint);

  // A photo that vanished after listing: the sheet fails and says why.
  tap(0);
  settle();
  ASSERT_TRUE(state_->preview());
  const QString gone = state_->files()[2];
  // Removed after the listing, so the tile is still there and can be tapped; the loss shows up
  // only when the composition reads the file. A good sheet was composed just before, so that there
  // is an earlier preview to keep.
  ASSERT_TRUE(QFile::remove(gone));
  tap(2);
  settle();
  ASSERT_TRUE(state_->error());
  EXPECT_TRUE(state_->error()->startsWith("排版失败：无法读取照片 " + gone)) << state_->error()->toStdString();
  EXPECT_EQ(page_->previewBox()->mode(), SheetPreviewBox::Mode::Error);
  // The earlier sheet stays and the buttons act on it.
  EXPECT_TRUE(state_->preview());
  EXPECT_TRUE(page_->exportButton()->isEnabled());
}

TEST_F(PrintLayoutScreen, ABurstOfTapsComposesOnceAndTheLatestWins) {
  makePhotos(8);
  open();
  // Compared as a difference, so that the test does not depend on how many runs opening the screen
  // took.
  const int before = state_->composeRuns();
  for (int i = 0; i < 6; ++i) tap(i);
  // The seventh tap takes tile 3 out again, which leaves 0, 1, 2, 4 and 5. No run may have started
  // yet, as the taps all fall within the debounce time.
  tap(3);
  EXPECT_EQ(state_->composeRuns(), before);
  settle();
  EXPECT_EQ(state_->composeRuns(), before + 1);
  const QStringList files = state_->files();
  const QStringList last{files[0], files[1], files[2], files[4], files[5]};
  EXPECT_EQ(state_->lastComposed(), last);

  // Two runs overlap: the earlier one's result is dropped.
  state_->compose();
  EXPECT_TRUE(state_->busy());
  EXPECT_FALSE(page_->printButton()->isEnabled());
  tap(7);
  state_->compose();
  settle();
  EXPECT_FALSE(state_->busy());
  EXPECT_EQ(*state_->preview(),
            composePage(last + QStringList{files[7]}, specCatalogue()[0], paperCatalogue()[0]));
}

TEST_F(PrintLayoutScreen, LeavingCancelsTheTimerAndLateResultsChangeNothing) {
  makePhotos(4);
  open();
  tap(0);
  EXPECT_TRUE(state_->debouncePending());
  auto* back = page_->titleBar()->findChild<QAbstractButton*>("back");
  QTest::mouseClick(back, Qt::LeftButton);
  EXPECT_FALSE(state_->debouncePending());
  // Waits past the moment at which the timer would have fired. The count can be compared with 0
  // because nothing was selected before the tap, so no earlier run exists.
  QTest::qWait(PrintLayoutPageState::kDebounceMs + 150);
  EXPECT_EQ(state_->composeRuns(), 0);
  EXPECT_FALSE(state_->preview());
}

TEST_F(PrintLayoutScreen, LeavingWhileComposingDropsTheResult) {
  makePhotos(4);
  open();
  tap(0);
  // Here the composition has really begun before the page is left, unlike the test above, where
  // just the timer was pending.
  ASSERT_TRUE(test::waitUntil([&] { return state_->busy(); }));
  QTest::mouseClick(page_->titleBar()->findChild<QAbstractButton*>("back"), Qt::LeftButton);
  // Leaves time for the work in the background to end. Its result is dropped whole, the busy flag
  // included, which is why the flag is expected to be still set and why settle() cannot be used
  // here.
  QTest::qWait(600);
  EXPECT_FALSE(state_->preview());
  EXPECT_TRUE(state_->busy()) << "nothing changes after leaving";
}

TEST_F(PrintLayoutScreen, PrintHandsTheSheetToTheLauncher) {
#ifdef Q_OS_WIN
  GTEST_SKIP() << "checks the POSIX temporary folder (TMPDIR)";
#endif
  makePhotos(2);
  // The apostrophe in the folder's name ends up in the sheet's path and so in the PowerShell
  // command, where it has to be doubled. Qt replaces the XXXXXX with random characters.
  QTemporaryDir temp(QDir::tempPath() + "/o'brien-XXXXXX");
  ASSERT_TRUE(temp.isValid());
  // Set after the folder was made, and from then on QDir::tempPath() points into it. Declared
  // after `temp`, it is undone before the folder is removed.
  ScopedEnv tmpdir("TMPDIR", QFile::encodeName(temp.path()));
  open();
  QList<ProcessCall> calls;
  ProcessOutcome answer{true, 0, false, {}};
  // Stands in for the launcher: it records the call and starts nothing. The call is taken by value
  // because a coroutine's reference parameter could dangle once it suspends. `calls` and `answer`
  // are captured by reference, so changing `answer` later changes the next result.
  auto fake = [&](ProcessCall call) -> QCoro::Task<ProcessOutcome> {
    calls << call;
    co_return answer;
  };
  // No printer configured: the print dialog cannot be used.
  state_->setPrinterCheck([] { return false; });
  tap(0);
  settle();
  ASSERT_TRUE(state_->preview());

  // Windows: powershell with exactly three arguments, the apostrophe doubled.
  state_->setPrinter({PrintForm::Windows, fake});
  QTest::mouseClick(page_->printButton(), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return calls.size() == 1; }));
  const QRegularExpression sheetName("/Brisquel_排版_\\d{13}\\.jpg$");
  const QDir tempDir(temp.path());
  const QStringList written = tempDir.entryList({"Brisquel_排版_*.jpg"});
  ASSERT_EQ(written.size(), 1);
  const QString path = temp.path() + "/" + written[0];
  EXPECT_TRUE(sheetName.match(path).hasMatch()) << path.toStdString();
  QString escaped = path;
  escaped.replace("'", "''");
  EXPECT_TRUE(escaped.contains("o''brien"));
  EXPECT_EQ(calls[0].program, "powershell");
  EXPECT_EQ(calls[0].arguments,
            (QStringList{"-NoProfile", "-Command",
                         "Start-Process -FilePath '" + escaped + "' -Verb Print"}));
  QFile sheet(path);
  ASSERT_TRUE(sheet.open(QIODevice::ReadOnly));
  // The file handed over holds exactly the bytes of the preview; the sheet is not encoded again on
  // its way to the printer.
  EXPECT_EQ(sheet.readAll(), *state_->preview());
  EXPECT_EQ(notice(), "没有配置打印机，无法打开打印对话框：已交给系统默认的打印程序");

  // CUPS: lp with the file; a failing exit status is reported, not hidden.
  state_->setPrinter({PrintForm::Cups, fake});
  // The launcher did start, but the program ended with status 1 and this message. Both must show
  // up in the notice.
  answer = {true, 1, false, "lp: Error - no default destination available."};
  QTest::qWait(2);  // a new millisecond, a new file
  QTest::mouseClick(page_->printButton(), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return calls.size() == 2; }));
  EXPECT_EQ(calls[1].program, "lp");
  ASSERT_EQ(calls[1].arguments.size(), 1);
  EXPECT_TRUE(sheetName.match(calls[1].arguments[0]).hasMatch());
  EXPECT_TRUE(QFile::exists(calls[1].arguments[0]));
  ASSERT_TRUE(test::waitUntil([&] { return !notice().isEmpty(); }));
  // The notice of the first print may still be showing and would satisfy the wait above, so the
  // beginning of the new text is awaited before the whole is compared.
  ASSERT_TRUE(test::waitUntil([&] { return notice().startsWith("打印失败"); }));
  EXPECT_EQ(notice(), "打印失败：没有配置打印机，系统打印也未成功："
                      "打印命令 lp 返回错误码 1：lp: Error - no default destination available.");
  EXPECT_TRUE(state_->preview());
}

TEST_F(PrintLayoutScreen, ExportWritesIntoTheSheetFolderAndOpensIt) {
  makePhotos(5);
  open();
  page_->specChooser()->setFocus();
  QTest::keyClick(page_->specChooser(), Qt::Key_Down);
  // Two steps down from 1寸 reach the third size. Its page holds 4 × 1, so the fifth of the taps
  // below is refused and four stay selected.
  QTest::keyClick(page_->specChooser(), Qt::Key_Down);
  EXPECT_EQ(state_->spec().shortName(), "小2寸");
  EXPECT_EQ(page_->figuresLabel()->text(), "每页 4 列 × 1 行 = 4 张 · 已选 0 张");
  for (int i = 0; i < 5; ++i) tap(i);
  settle();
  EXPECT_EQ(state_->selected().size(), 4);
  const QString folder = photoFolder("排版");
  // The folder must not exist yet, so that its presence afterwards shows that the export made it.
  ASSERT_FALSE(QDir(folder).exists());

  QTest::mouseClick(page_->exportButton(), Qt::LeftButton);
  ASSERT_TRUE(QDir(folder).exists());
  const QStringList sheets = QDir(folder).entryList(QDir::Files);
  ASSERT_EQ(sheets.size(), 1);
  // A single sheet carries no page number after the time; the _1 and _2 endings appear when there
  // are several.
  EXPECT_TRUE(QRegularExpression("^小2寸_6寸_\\d{8}_\\d{6}\\.jpg$").match(sheets[0]).hasMatch())
      << sheets[0].toStdString();
  const QString path = folder + pathSeparator() + sheets[0];
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  EXPECT_EQ(bytes, *state_->preview());
  const cv::Mat image =
      cv::imdecode(cv::Mat(1, int(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data())), cv::IMREAD_COLOR);
  // 6寸 paper at 300 dots per inch: 152 / 25.4 × 300 = 1795.3 and 102 / 25.4 × 300 = 1204.7,
  // rounded to 1795 × 1205.
  EXPECT_EQ(image.size(), cv::Size(1795, 1205));
  EXPECT_EQ(opened_, QStringList{folder});
  EXPECT_EQ(notice(), "已导出：" + path);
  // The exported sheet is not offered as a photo.
  EXPECT_EQ(listLayoutPhotos(photoFolder()).size(), 5);
}

// A sheet that does not fit on the disk, exported or handed to printing: the
// screen says the disk is full and no sheet, empty or cut off, is left.
TEST_F(PrintLayoutScreen, SheetsThatDoNotFitOnTheDiskLeaveNothing) {
  test::SmallDisk disk(1024);
  if (!disk.available()) GTEST_SKIP() << disk.skipReason();
  // The reset must come first. Assigning straight away would build the new object while the old
  // one still held the variable, and the old one's destructor would then put back the value from
  // before the test, away from the small disk.
  profile_.reset();
  profile_ = std::make_unique<ScopedEnv>("USERPROFILE", QFile::encodeName(disk.path()));
  ASSERT_TRUE(QDir().mkpath(disk.filePath("tmp")));
  // The sheet for printing goes through the temporary folder, so that folder has to lie on the
  // small disk as well for its write to fail.
  ScopedEnv tmpdir("TMPDIR", QFile::encodeName(disk.filePath("tmp")));
  makePhotos(2);
  // Folders and photos are made while there is still room. With the sheet folder already there,
  // the export fails at writing the sheet and not at making the folder.
  ASSERT_TRUE(QDir().mkpath(photoFolder("排版")));
  open();
  int launched = 0;
  state_->setPrinterCheck([] { return false; });
  state_->setPrinter({PrintForm::Cups, [&](ProcessCall) -> QCoro::Task<ProcessOutcome> {
                        ++launched;
                        co_return ProcessOutcome{true, 0, false, {}};
                      }});
  tap(0);
  settle();
  ASSERT_TRUE(state_->preview());
  // Reads the whole disk into a map from name to bytes. Comparing two such maps finds a new file,
  // a missing one, an empty one and a changed one alike; a file that cannot be opened counts as
  // empty.
  const auto contents = [&] {
    QMap<QString, QByteArray> out;
    for (const QString& name : disk.files()) {
      QFile file(disk.filePath(name));
      out.insert(name, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    }
    return out;
  };
  const QMap<QString, QByteArray> before = contents();
  disk.fill(0);

  const struct {
    QPushButton* button;
    QString folder;
  } cases[] = {{page_->exportButton(), photoFolder("排版")}, {page_->printButton(), disk.filePath("tmp")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.toStdString());
    // The folder is part of the text and differs between the two cases, so the notice left by the
    // export cannot satisfy the wait for the print.
    const QString full = "磁盘空间不足，排版未保存：" + QDir::toNativeSeparators(c.folder);
    QTest::mouseClick(c.button, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return notice() == full; })) << notice().toStdString();
    EXPECT_TRUE(contents() == before) << disk.files().join(", ").toStdString();
  }
  // Neither follow-up may happen after a failed write: no print program for a sheet that was not
  // saved, no folder opened for a failed export.
  EXPECT_EQ(launched, 0);
  EXPECT_TRUE(opened_.isEmpty());
  // `disk` and `tmpdir` are locals and end before TearDown runs, so the window is deleted here,
  // while the files it works with still exist. The null keeps TearDown from deleting it again.
  delete window_;
  window_ = nullptr;
}

// --- copies, names under the photos, the print dialog ---

cv::Mat decodeSheet(const QByteArray& jpeg) {
  // The wrapped bytes are just read; the decoded picture has memory of its own, so `jpeg` may go
  // afterwards. Bytes that are no picture give an empty Mat.
  return cv::imdecode(cv::Mat(1, int(jpeg.size()), CV_8UC1, const_cast<char*>(jpeg.data())), cv::IMREAD_COLOR);
}

// Dark pixels (any channel below 150) in a block of the sheet.
int darkPixels(const cv::Mat& sheet, const cv::Rect& block) {
  cv::Mat grey;
  // What is compared with 150 is the weighted grey of the three channels. A strong red such as
  // (60, 60, 210) has a grey of about 105 and is counted. The block must lie wholly inside the
  // sheet, or OpenCV throws.
  cv::cvtColor(sheet(block), grey, cv::COLOR_BGR2GRAY);
  return cv::countNonZero(grey < 150);
}

TEST_F(PrintLayoutScreen, CopiesCountInTheSelectionAndNamesGoInTheGapBelow) {
  ASSERT_TRUE(QDir().mkpath(photoFolder()));
  const QStringList names{"712_003_王小明.jpg", "712_002_李四.jpg", "证件照_20250305_090702.jpg"};
  // No times are set here, so the order of the tiles is not fixed. The test looks each photo up by
  // a part of its name instead of counting on an index.
  for (int i = 0; i < names.size(); ++i) writePhoto(photoFolder() + pathSeparator() + names[i], i + 1);
  open();
  const QStringList files = state_->files();
  ASSERT_EQ(files.size(), 3);
  const QString wang = files.filter("王小明").value(0), li = files.filter("李四").value(0),
                free = files.filter("证件照").value(0);
  const int wangTile = int(files.indexOf(wang));
  // The roster knows 李四's photo by another name.
  state_->setRosterNames({{li, "李思思"}});

  tap(wangTile);
  PhotoTile* tile = page_->tiles()[wangTile];
  ASSERT_TRUE(tile->stepper()->isVisible());
  // One copy is the least the stepper allows; to get to none, the tile itself is tapped.
  EXPECT_FALSE(tile->stepper()->minusButton()->isEnabled());
  for (int i = 0; i < 3; ++i) QTest::mouseClick(tile->stepper()->plusButton(), Qt::LeftButton);
  EXPECT_TRUE(tile->selectedTile()) << "the stepper does not toggle the tile";
  EXPECT_EQ(state_->copies(wang), 4);
  EXPECT_EQ(tile->stepper()->copies(), 4);
  tap(int(files.indexOf(li)));
  tap(int(files.indexOf(free)));
  EXPECT_EQ(page_->figuresLabel()->text(), "每页 5 列 × 2 行 = 10 张 · 已选 6 张");
  settle();
  QStringList placed;
  // QStringList(n, f) is f repeated n times. This builds the expected places in grid order, 4 + 1
  // + 1 = 6 entries, whichever way the three tiles are sorted.
  for (const QString& f : files) placed << QStringList(state_->copies(f), f);
  EXPECT_EQ(state_->lastComposed(), placed);
  ASSERT_EQ(state_->sheets().size(), 1);
  const QByteArray plain = state_->sheets()[0];

  // The ten-photo limit counts copies: 8 + 1 + 1 fill the sheet, a ninth is refused.
  for (int i = 0; i < 5; ++i) QTest::mouseClick(tile->stepper()->plusButton(), Qt::LeftButton);
  EXPECT_EQ(state_->copies(wang), 8);
  EXPECT_EQ(notice(), "当前一页最多排 10 张，先取消勾选再换");
  EXPECT_EQ(page_->figuresLabel()->text(), "每页 5 列 × 2 行 = 10 张 · 已选 10 张");
  // Back to 4 copies, so that the sheet with names holds the same photos in the same places as
  // `plain` and the two can be compared pixel by pixel.
  QTest::mouseClick(tile->stepper()->minusButton(), Qt::LeftButton);
  QTest::mouseClick(tile->stepper()->minusButton(), Qt::LeftButton);
  QTest::mouseClick(tile->stepper()->minusButton(), Qt::LeftButton);
  QTest::mouseClick(tile->stepper()->minusButton(), Qt::LeftButton);
  EXPECT_EQ(state_->copies(wang), 4);

  // Names: off at start, then in the gap below each photo.
  EXPECT_FALSE(page_->namesBox()->isChecked());
  page_->namesBox()->click();
  EXPECT_TRUE(state_->names());
  settle();
  ASSERT_EQ(state_->sheets().size(), 1);
  const QByteArray named = state_->sheets()[0];
  QStringList captions;
  for (const QString& path : placed)
    captions << (path == wang ? "王小明" : path == li ? "李思思" : "证件照");
  // One caption for each place, in the order of `placed`, so a photo with four copies gives its
  // name four times. The roster's name wins over the file's; the photo named by its time gets 证件照.
  EXPECT_EQ(named, composePage(placed, specCatalogue()[0], paperCatalogue()[0], captions));
  const cv::Mat before = decodeSheet(plain), after = decodeSheet(named);
  const SheetGrid g = state_->grid();
  for (int i = 0; i < 6; ++i) {
    const cv::Point at = g.slot(i);
    const cv::Rect photo(at.x, at.y, g.photoWidth, g.photoHeight);
    // The band starts 2 pixels below the photo, which keeps the photo's own lower edge out of the
    // count. It must hold no dark pixel without names and more than 40 with them.
    const cv::Rect gap(at.x, at.y + g.photoHeight + 2, g.photoWidth, kCaptionBandPx);
    EXPECT_EQ(darkPixels(before, gap), 0) << i;
    EXPECT_GT(darkPixels(after, gap), 40) << "a name is printed below photo " << i;
    // Never over the photo: its pixels stay as they were (up to JPEG noise).
    cv::Mat diff;
    cv::absdiff(before(photo), after(photo), diff);
    // The mean is taken over the blue channel alone, index 0. The names are black, so they would
    // darken that channel as much as the others.
    EXPECT_LT(cv::mean(diff)[0], 1.0) << i;
  }
  // The grid is unchanged: the slots after the last photo stay white.
  const cv::Point empty = g.slot(6);
  // Six places are filled, 0 to 5, so slot 6 is the first free one. The block reaches 22 pixels
  // below it to take in the space where a name would stand.
  EXPECT_EQ(darkPixels(after, cv::Rect(empty.x, empty.y, g.photoWidth, g.photoHeight + 22)), 0);
  cv::imwrite(test::artifactPath("print_layout_names_sheet.png").toStdString(), after);
  window_->grab().save(test::artifactPath("print_layout_copies_names.png"));
}

// The PDF's page size in millimetres and its number of pages (pdfinfo).
struct PdfFacts {
  QSizeF pageMm;
  int pages = 0;
};

PdfFacts pdfFacts(const QString& pdf) {
  QProcess info;
  info.start("pdfinfo", {pdf});
  // EXPECT and not ASSERT, since the function returns a value. If pdfinfo fails, the captures are
  // empty and the figures come out as 0, so the caller's checks fail too.
  EXPECT_TRUE(info.waitForFinished(20000));
  const QString text = QString::fromUtf8(info.readAllStandardOutput());
  PdfFacts facts;
  const auto size = QRegularExpression(R"(Page size:\s+([\d.]+) x ([\d.]+) pts)").match(text);
  const auto pages = QRegularExpression(R"(Pages:\s+(\d+))").match(text);
  EXPECT_TRUE(size.hasMatch() && pages.hasMatch()) << text.toStdString();
  // A PDF point is 1/72 inch. A page 430.87 points wide gives 430.87 × 25.4 / 72 = 152 mm.
  facts.pageMm = QSizeF(size.captured(1).toDouble() * 25.4 / 72, size.captured(2).toDouble() * 25.4 / 72);
  facts.pages = pages.captured(1).toInt();
  // A page turned by the PDF (landscape kept as portrait + /Rotate) counts as turned.
  const auto rotation = QRegularExpression(R"(Page rot:\s+(\d+))").match(text);
  // Both 90 and 270 leave 90 when divided by 180, so either quarter turn swaps width and height; 0
  // and 180 leave the page as it is.
  if (rotation.hasMatch() && rotation.captured(1).toInt() % 180 == 90) facts.pageMm.transpose();
  return facts;
}

// The photo boxes on page `page` of the PDF rendered at 600 dpi (pdftoppm),
// in millimetres: every dark block bigger than a speck. `turned`: the page
// holds a landscape sheet turned onto portrait paper (as a printer feeds it);
// it is turned back first, so the boxes are in the sheet's own coordinates.
QList<QRectF> photoBoxesMm(const QString& pdf, int page, const QString& artifact, bool turned = false) {
  const int dpi = 600;
  const QString prefix = QFileInfo(pdf).absolutePath() + "/page";
  QProcess render;
  // The first and last page are the same, and -singlefile keeps pdftoppm from adding a page
  // number, so the picture is always found at prefix + ".png".
  render.start("pdftoppm", {"-r", QString::number(dpi), "-png", "-singlefile", "-f", QString::number(page), "-l",
                            QString::number(page), pdf, prefix});
  EXPECT_TRUE(render.waitForFinished(60000));
  EXPECT_EQ(render.exitCode(), 0) << render.readAllStandardError().toStdString();
  cv::Mat image = cv::imread((prefix + ".png").toStdString(), cv::IMREAD_GRAYSCALE);
  EXPECT_FALSE(image.empty());
  // Turned back before the boxes are measured, so that their left and top can be compared with the
  // sheet's grid. The artifact is copied from the file and so shows the page as rendered.
  if (turned && !image.empty()) cv::rotate(image, image, cv::ROTATE_90_CLOCKWISE);
  if (!artifact.isEmpty()) QFile::copy(prefix + ".png", test::artifactPath(artifact));
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(image < 160, labels, stats, centroids);
  QList<QRectF> boxes;
  const double mm = 25.4 / dpi;
  // Label 0 is the background, so the boxes start at 1. At 600 dpi a 25 × 35 mm photo covers about
  // 590 × 827 = 488,000 pixels, while the limit of 20,000 is about 36 mm²: letters and specks fall
  // out, photos stay.
  for (int i = 1; i < n; ++i) {
    if (stats.at<int>(i, cv::CC_STAT_AREA) < 20000) continue;
    boxes << QRectF(stats.at<int>(i, cv::CC_STAT_LEFT) * mm, stats.at<int>(i, cv::CC_STAT_TOP) * mm,
                    stats.at<int>(i, cv::CC_STAT_WIDTH) * mm, stats.at<int>(i, cv::CC_STAT_HEIGHT) * mm);
  }
  // The next call for a PDF in the same folder uses the same file name. Removing the picture keeps
  // a failed rendering from being measured on an older page.
  QFile::remove(prefix + ".png");
  return boxes;
}

TEST_F(PrintLayoutScreen, ThePrintDialogPrintsEverySheetAtItsPhysicalSize) {
  // Plain dark photos: each one is a solid box on the rendered page.
  ASSERT_TRUE(QDir().mkpath(photoFolder()));
  for (int i = 0; i < 12; ++i) {
    // Even the brightest, with blue at 145, has a grey of about 64. That is far below the limit of
    // 160 in photoBoxesMm, so each photo is found as one block.
    const cv::Mat solid(531, 413, CV_8UC3, cv::Scalar(90 + 5 * i, 60, 40));
    ASSERT_TRUE(cv::imwrite(QString(photoFolder() + pathSeparator() + "%1_学生.jpg").arg(100 + i).toStdString(), solid));
  }
  open();
  QTemporaryDir out;
  ASSERT_TRUE(out.isValid());
  QString pdf;
  std::optional<QPageLayout> offered;
  int offeredCopies = 0;
  // Empty for the first print, which leaves the printer as the page set it up; filled in later to
  // change the paper as a dialog could.
  std::function<void(QPrinter&)> choose;
  // The system's print dialog, answered as an operator would; the printer
  // is Qt's PDF printer.
  state_->setPrinterCheck([] { return true; });
  // The layout and the copies are recorded before the answer changes anything, so they show what
  // the page offered. `pdf` is read when the dialog is called, so it has to be set before each
  // click on print.
  state_->setPrintDialog([&](QPrinter& printer) -> QCoro::Task<bool> {
    offered = printer.pageLayout();
    offeredCopies = printer.copyCount();
    printer.setOutputFileName(pdf);
    if (choose) choose(printer);
    co_return true;
  });
  // Twelve on 6寸: ten on the first sheet, two on the second.
  page_->paperChooser()->setCurrentIndex(1);
  for (int i = 0; i < 12; ++i) tap(i);
  page_->paperChooser()->setCurrentIndex(0);
  settle();
  ASSERT_EQ(state_->sheets().size(), 2);

  pdf = out.path() + "/sheets.pdf";
  QTest::mouseClick(page_->printButton(), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(pdf).size() > 0; }));
  ASSERT_TRUE(offered);
  // Preset to the sheet's paper: 152 x 102 mm landscape, no margins, one copy.
  EXPECT_NEAR(offered->fullRect(QPageLayout::Millimeter).width(), 152, 0.01);
  EXPECT_NEAR(offered->fullRect(QPageLayout::Millimeter).height(), 102, 0.01);
  EXPECT_EQ(offered->orientation(), QPageLayout::Landscape);
  EXPECT_EQ(offered->margins(QPageLayout::Millimeter), QMarginsF(0, 0, 0, 0));
  EXPECT_EQ(offeredCopies, 1);
  const PdfFacts facts = pdfFacts(pdf);
  EXPECT_EQ(facts.pages, 2);
  EXPECT_NEAR(facts.pageMm.width(), 152, 0.1);
  EXPECT_NEAR(facts.pageMm.height(), 102, 0.1);
  EXPECT_FALSE(notice().startsWith("打印机无法印满")) << "nothing is cut from a page of the sheet's size";
  const SheetGrid g = state_->grid();
  for (int page = 1; page <= 2; ++page) {
    const QList<QRectF> boxes = photoBoxesMm(pdf, page, page == 1 ? "print_pdf_page1.png" : QString());
    ASSERT_EQ(boxes.size(), page == 1 ? 10 : 2) << page;
    for (int i = 0; i < boxes.size(); ++i) {
      // The tolerance of 0.3 mm is about 7 pixels at 600 dpi. A print fitted to the page instead
      // of kept at its true size would soon go beyond it.
      EXPECT_NEAR(boxes[i].width(), 25, 0.3) << page << "/" << i;
      EXPECT_NEAR(boxes[i].height(), 35, 0.3) << page << "/" << i;
    }
    // At the sheet's own place: the first box's corner is slot 0's.
    EXPECT_NEAR(boxes[0].left(), g.slot(0).x * 25.4 / 300, 0.3);
    EXPECT_NEAR(boxes[0].top(), g.slot(0).y * 25.4 / 300, 0.3);
  }

  // A printer whose paper the dialog leaves at another size (A6, as a
  // printer's default paper would be): the job still carries the sheet's
  // paper, so nothing is cut and nothing lands in a corner of a large page.
  pdf = out.path() + "/a6.pdf";
  // Runs inside the dialog, after the page has set its own paper. The PDF must still come out at
  // 152 × 102 mm, so the paper is put on the job again after the dialog has closed.
  choose = [](QPrinter& printer) { printer.setPageSize(QPageSize(QPageSize::A6)); };
  QTest::mouseClick(page_->printButton(), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(pdf).size() > 0; }));
  EXPECT_FALSE(notice().startsWith("打印机无法印满")) << notice().toStdString();
  const PdfFacts a6 = pdfFacts(pdf);
  EXPECT_NEAR(a6.pageMm.width(), 152, 0.1);
  EXPECT_NEAR(a6.pageMm.height(), 102, 0.1);
  const QList<QRectF> boxes = photoBoxesMm(pdf, 1, QString());
  ASSERT_EQ(boxes.size(), 10);
  for (const QRectF& box : boxes.mid(0, 4)) {
    EXPECT_NEAR(box.width(), 25, 0.3);
    EXPECT_NEAR(box.height(), 35, 0.3);
  }
}

// Through a real CUPS: a scheduler of the test's own with a cups-pdf queue.
// The queue offers A4 but no 4 × 6 in, and A4 is its default paper. The print
// dialog is answered as the real one leaves the printer (the queue chosen,
// its default paper, portrait); the station's print function then puts the
// sheet's paper on the job: a custom 102 × 152 mm for 6寸, the queue's own A4.
class PrintCups : public PrintLayoutScreen {};

TEST_F(PrintCups, SixInchAndA4SheetsComeOutOnTheirOwnPaper) {
  test::PrivateCups cups;
  if (!cups.available()) GTEST_SKIP() << cups.skipReason().toStdString();
  // Comes before the first question about printers, so that the list read below is that of the
  // test's own scheduler and contains its queue.
  cups.useInThisProcess();
  ASSERT_TRUE(QPrinterInfo::availablePrinterNames().contains(cups.queue()))
      << QPrinterInfo::availablePrinterNames().join(", ").toStdString();

  ASSERT_TRUE(QDir().mkpath(photoFolder()));
  for (int i = 0; i < 3; ++i) {
    const cv::Mat solid(531, 413, CV_8UC3, cv::Scalar(90 + 5 * i, 60, 40));
    ASSERT_TRUE(cv::imwrite(QString(photoFolder() + pathSeparator() + "%1_学生.jpg").arg(100 + i).toStdString(), solid));
  }
  open();
  QStringList dialogPaper;
  state_->setPrintDialog([&](QPrinter& printer) -> QCoro::Task<bool> {
    // The name is set first, because QPrinterInfo looks up the queue the printer now stands for;
    // its default paper is then what a dialog would leave behind.
    printer.setPrinterName(cups.queue());
    const QPrinterInfo chosen(printer);
    printer.setPageSize(chosen.defaultPageSize());
    printer.setPageOrientation(QPageLayout::Portrait);
    dialogPaper << printer.pageLayout().pageSize().key();
    co_return true;
  });
  for (int i = 0; i < 3; ++i) tap(i);
  settle();
  ASSERT_EQ(state_->sheets().size(), 1);

  struct Sheet {
    int paperIndex;
    QSizeF mm;  // the sheet as laid out
    const char* artifact;
  };
  // The indices are those of the paper list: 0 is 6寸, 1 is A4. The sizes are the sheet's own,
  // landscape for the first and portrait for the second.
  const Sheet sheets[] = {{0, {152, 102}, "print_cups_6inch.png"}, {1, {210, 297}, "print_cups_a4.png"}};
  int printed = 0;
  for (const Sheet& sheet : sheets) {
    SCOPED_TRACE(sheet.artifact);
    page_->paperChooser()->setCurrentIndex(sheet.paperIndex);
    // Without this wait the click could print the sheet composed for the previous paper.
    settle();
    const SheetGrid g = state_->grid();
    QTest::mouseClick(page_->printButton(), Qt::LeftButton);
    ++printed;
    // The queue keeps the earlier output, so the number expected grows by one with each print and
    // the newest PDF is the last in the list.
    const QStringList pdfs = cups.finishedPdfs(printed);
    ASSERT_EQ(pdfs.size(), printed) << cups.errorLog().toStdString();
    const QString pdf = pdfs.last();
    EXPECT_EQ(dialogPaper.value(printed - 1), "A4") << "the dialog left the queue's default paper";

    // The page is the sheet's paper, whichever way round the queue feeds it.
    const PdfFacts facts = pdfFacts(pdf);
    EXPECT_EQ(facts.pages, 1);
    // True when one is landscape and the other portrait. A 102 × 152 mm page for the 152 × 102 mm
    // sheet counts as turned; 210 × 297 for A4 does not. The page size is swapped and the picture
    // turned back accordingly.
    const bool turned = (facts.pageMm.width() > facts.pageMm.height()) != (sheet.mm.width() > sheet.mm.height());
    const QSizeF page = turned ? facts.pageMm.transposed() : facts.pageMm;
    EXPECT_NEAR(page.width(), sheet.mm.width(), 1.0);
    EXPECT_NEAR(page.height(), sheet.mm.height(), 1.0);

    // Every photo at its true size at its own place on the sheet.
    const QList<QRectF> boxes = photoBoxesMm(pdf, 1, sheet.artifact, turned);
    ASSERT_EQ(boxes.size(), 3);
    for (const QRectF& box : boxes) {
      EXPECT_NEAR(box.width(), 25, 0.3);
      EXPECT_NEAR(box.height(), 35, 0.3);
    }
    EXPECT_NEAR(boxes[0].left(), g.slot(0).x * 25.4 / 300, 0.5);
    EXPECT_NEAR(boxes[0].top(), g.slot(0).y * 25.4 / 300, 0.5);
  }
}

// The paper a printer offers for a sheet: its own named size within 1 mm in
// either orientation, else a custom size of the sheet.
TEST(SheetPrinting, ThePrintersOwnSizeWithinAMillimetreElseACustomOne) {
  // 4 × 6 in is 101.6 × 152.4 mm, within 0.4 mm of the sheet's 102 × 152 each way, so it is taken.
  // 10 × 15 cm is 2 mm off and must be passed over although it comes earlier in the list.
  // ExactMatch keeps Qt from replacing the given size by a similar standard one.
  const QPageSize fourBySix(QSizeF(4, 6), QPageSize::Inch, QStringLiteral("4x6"), QPageSize::ExactMatch);
  const QPageSize tenByFifteen(QSizeF(100, 150), QPageSize::Millimeter, QStringLiteral("10x15cm"),
                               QPageSize::ExactMatch);
  const QList<QPageSize> photoPrinter = {QPageSize(QPageSize::A4), tenByFifteen, fourBySix,
                                         QPageSize(QPageSize::Letter)};
  const QList<QPageSize> officePrinter = {QPageSize(QPageSize::A4), QPageSize(QPageSize::Letter),
                                          QPageSize(QPageSize::A5)};
  EXPECT_EQ(sheetPaperSize(photoPrinter, 152, 102).key(), fourBySix.key());
  EXPECT_EQ(sheetPaperSize(photoPrinter, 102, 152).key(), fourBySix.key());
  EXPECT_EQ(sheetPaperSize(photoPrinter, 210, 297).id(), QPageSize::A4);
  EXPECT_EQ(sheetPaperSize(officePrinter, 210, 297).id(), QPageSize::A4);
  // None of the three office papers is near the sheet, so a size of its own is made. It is written
  // portrait, 102 × 152, though the sheet was asked for as 152 × 102.
  const QPageSize custom = sheetPaperSize(officePrinter, 152, 102);
  EXPECT_EQ(custom.id(), QPageSize::Custom);
  EXPECT_EQ(custom.key(), "Custom.102x152mm") << "what CUPS gets as media";
  EXPECT_EQ(custom.size(QPageSize::Millimeter), QSizeF(102, 152));
  // With no list from the printer, a standard size is still recognised and does not become a
  // custom one.
  EXPECT_EQ(sheetPaperSize({}, 210, 297).id(), QPageSize::A4);
  const QPageLayout layout = sheetPageLayout(152, 102, photoPrinter);
  // The paper itself stays the portrait size the printer knows; the layout's orientation is what
  // makes the page landscape.
  EXPECT_EQ(layout.orientation(), QPageLayout::Landscape);
  EXPECT_EQ(layout.pageSize().key(), fourBySix.key());
}

TEST(SheetPrinting, CutByAPrinterThatCannotPrintToTheEdges) {
  const struct {
    QPageLayout printer;
    QSizeF sheet;
    QMarginsF cut;
    QString notice;
  } cases[] = {
      {sheetPageLayout(152, 102), {151.98, 102.02}, {0, 0, 0, 0.02}, ""},
      {QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, {}, QPageLayout::Millimeter, {3.2, 4, 3.2, 4.5}),
       {151.98, 102.02}, {3.2, 4, 0, 0}, "打印机无法印满整张相纸：左 3.2 mm、上 4.0 mm 将被裁掉（未缩放）"},
      {QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, {}, QPageLayout::Millimeter, {3, 3, 3, 5}),
       {209.97, 297.01}, {3, 3, 2.97, 5.01}, "打印机无法印满整张相纸：左 3.0 mm、上 3.0 mm、右 3.0 mm、下 5.0 mm 将被裁掉（未缩放）"},
  };
  for (const auto& c : cases) {
    const QMarginsF cut = sheetCutMm(c.printer, c.sheet);
    EXPECT_NEAR(cut.left(), c.cut.left(), 0.01);
    EXPECT_NEAR(cut.top(), c.cut.top(), 0.01);
    EXPECT_NEAR(cut.right(), c.cut.right(), 0.01);
    EXPECT_NEAR(cut.bottom(), c.cut.bottom(), 0.01);
    EXPECT_EQ(sheetCutNotice(cut), c.notice);
  }
  // A4 keeps its standard size; 6寸 is exactly 152 x 102 mm, landscape.
  EXPECT_EQ(sheetPageLayout(210, 297).pageSize().id(), QPageSize::A4);
  EXPECT_EQ(sheetPageLayout(152, 102).orientation(), QPageLayout::Landscape);
}

// --- 导出照片: copies for registers and card printers ---

QCoro::Task<std::optional<QString>> answerFolder(QString folder) { co_return folder; }

template <typename T>
T* shownDialog(QWidget* owner, const char* name) {
  for (T* d : owner->findChildren<T*>(QString::fromLatin1(name)))
    if (d->isVisible()) return d;
  return nullptr;
}

// Matches the whole text, so a button whose label merely contains it is not taken. Gives null when
// there is none; callers check that before clicking.
QPushButton* buttonNamed(QWidget* dialog, const QString& text) {
  for (QPushButton* b : dialog->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

class PhotoExportScreen : public PrintLayoutScreen {
 protected:
  void SetUp() override {
    PrintLayoutScreen::SetUp();
    ASSERT_TRUE(out_.isValid());
    folder_ = out_.path() + "/登记照";
  }

  void writeNamedPhoto(const QString& name, int i) {
    ASSERT_TRUE(QDir().mkpath(photoFolder()));
    writePhoto(photoFolder() + pathSeparator() + name, i);
  }

  // Opens the dialog, picks the folder and the options, and returns the
  // dialog before 导出 is pressed.
  PhotoExportDialog* fillDialog(int size, const QString& limit, ExportNaming naming) {
    page_->setFolderChooser([this](QWidget*) { return answerFolder(folder_); });
    QTest::mouseClick(page_->exportPhotosButton(), Qt::LeftButton);
    PhotoExportDialog* dialog = nullptr;
    EXPECT_TRUE(test::waitUntil([&] { return (dialog = shownDialog<PhotoExportDialog>(page_, "photoExportDialog")); }));
    if (!dialog) return nullptr;
    EXPECT_FALSE(dialog->exportButton()->isEnabled());  // no folder yet
    QTest::mouseClick(dialog->folderButton(), Qt::LeftButton);
    EXPECT_TRUE(test::waitUntil([&] { return dialog->exportButton()->isEnabled(); }));
    EXPECT_EQ(QDir::fromNativeSeparators(dialog->folderEdit()->text()), folder_);
    dialog->sizeChooser()->setCurrentIndex(size);
    dialog->limitEdit()->setText(limit);
    dialog->namingChooser()->setCurrentIndex(int(naming));
    return dialog;
  }

  void run(int size, const QString& limit, ExportNaming naming) {
    PhotoExportDialog* dialog = fillDialog(size, limit, naming);
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->exportButton(), Qt::LeftButton);
  }

  bool finished() { return !page_->exporting(); }

  QStringList written() const {
    QStringList names = QDir(folder_).entryList(QDir::Files, QDir::Name);
    return names;
  }

  QTemporaryDir out_;
  QString folder_;
};

TEST_F(PhotoExportScreen, WithoutASelectionEveryPhotoIsCopiedAtTheChosenSizeAndLimit) {
  makePhotos(3);
  open();
  PhotoExportDialog* dialog = fillDialog(1, "40", ExportNaming::Original);
  ASSERT_NE(dialog, nullptr);
  QStringList sizes;
  for (int i = 0; i < dialog->sizeChooser()->count(); ++i) sizes << dialog->sizeChooser()->itemText(i);
  EXPECT_EQ(sizes, QStringList({"413 × 531（原尺寸）", "358 × 441", "390 × 567", "295 × 413", "自定义"}));
  EXPECT_FALSE(dialog->widthBox()->isEnabled());
  EXPECT_EQ(dialog->widthBox()->value(), 358);
  EXPECT_EQ(dialog->heightBox()->value(), 441);
  QTest::qWait(50);
  dialog->grab().save(test::artifactPath("print_layout_export.png"));
  QTest::mouseClick(dialog->exportButton(), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return finished(); }, 20000));
  EXPECT_EQ(notice(), "已导出 3 张到 " + QDir::toNativeSeparators(folder_));
  ASSERT_EQ(written().size(), 3);
  for (const QString& name : written()) {
    EXPECT_TRUE(name.startsWith("证件照_20250305_")) << name.toStdString();
    EXPECT_LE(QFileInfo(folder_ + "/" + name).size(), 40 * 1024);
    EXPECT_EQ(cv::imread((folder_ + "/" + name).toStdString()).size(), cv::Size(358, 441));
  }
}

TEST_F(PhotoExportScreen, TheSelectionByNameWithDuplicatesAndACustomSize) {
  writeNamedPhoto("712_001_张三.jpg", 0);
  writeNamedPhoto("712_002_张三.jpg", 1);
  writeNamedPhoto("712_003_李四.jpg", 2);
  open();
  ASSERT_EQ(page_->tiles().size(), 3);
  for (int i = 0; i < 3; ++i)
    if (!page_->tiles()[i]->fileName().contains("李四")) tap(i);
  settle();
  PhotoExportDialog* dialog = fillDialog(4, "", ExportNaming::Name);
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->widthBox()->isEnabled());
  dialog->widthBox()->setValue(240);
  dialog->heightBox()->setValue(320);
  QTest::mouseClick(dialog->exportButton(), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return finished(); }, 20000));
  EXPECT_EQ(written(), QStringList({"张三 (2).jpg", "张三.jpg"}));
  EXPECT_EQ(cv::imread((folder_ + "/张三.jpg").toStdString()).size(), cv::Size(240, 320));
  EXPECT_EQ(notice(), "已导出 2 张到 " + QDir::toNativeSeparators(folder_));
}

TEST_F(PhotoExportScreen, APhotoThatCannotReachTheLimitIsNamed) {
  writeNamedPhoto("712_001_张三.jpg", 0);
  open();
  run(0, "1", ExportNaming::SeqName);
  ASSERT_TRUE(test::waitUntil([&] { return finished(); }, 20000));
  EXPECT_TRUE(written().isEmpty());
  EXPECT_EQ(notice(), "已导出 0 张到 " + QDir::toNativeSeparators(folder_) +
                          "；未导出：712_001_张三.jpg 即使最低质量也超过 1 KB");
}

TEST_F(PhotoExportScreen, ExistingFilesAreReplacedSkippedOrLeftAfterOneQuestion) {
  makePhotos(3);
  open();
  ASSERT_TRUE(QDir().mkpath(folder_));
  const QString taken = folder_ + "/" + QFileInfo(state_->files()[1]).fileName();
  const auto plant = [&] {
    QFile file(taken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("earlier");
  };
  const auto content = [&] {
    QFile file(taken);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  };
  plant();

  const auto question = [&]() -> RosterDialog* {
    RosterDialog* d = nullptr;
    EXPECT_TRUE(test::waitUntil([&] { return (d = shownDialog<RosterDialog>(page_, "exportOverwrite")); }));
    return d;
  };

  // 取消: nothing is written.
  run(0, "", ExportNaming::Original);
  RosterDialog* ask = question();
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->title(), "目标文件夹中已有 1 个同名文件");
  ASSERT_NE(buttonNamed(ask, "全部替换"), nullptr);
  QTest::mouseClick(buttonNamed(ask, "取消"), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return finished(); }));
  EXPECT_EQ(written().size(), 1);
  EXPECT_EQ(content(), "earlier");

  // 跳过: the others are written, the existing file stays.
  run(0, "", ExportNaming::Original);
  ask = question();
  ASSERT_NE(ask, nullptr);
  QTest::mouseClick(buttonNamed(ask, "跳过"), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return finished(); }, 20000));
  EXPECT_EQ(written().size(), 3);
  EXPECT_EQ(content(), "earlier");
  EXPECT_EQ(notice(), "已导出 2 张到 " + QDir::toNativeSeparators(folder_) + "，跳过 1 个同名文件");

  // 全部替换: all three are there now, and all are replaced.
  run(0, "", ExportNaming::Original);
  ask = question();
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->title(), "目标文件夹中已有 3 个同名文件");
  QTest::mouseClick(buttonNamed(ask, "全部替换"), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return finished(); }, 20000));
  EXPECT_EQ(notice(), "已导出 3 张到 " + QDir::toNativeSeparators(folder_));
  EXPECT_EQ(cv::imread(taken.toStdString()).size(), cv::Size(413, 531));
}

TEST_F(PhotoExportScreen, CancelStopsAfterThePhotoBeingWritten) {
  makePhotos(12);
  open();
  PhotoExportDialog* dialog = fillDialog(4, "", ExportNaming::Original);
  ASSERT_NE(dialog, nullptr);
  dialog->widthBox()->setValue(4000);
  dialog->heightBox()->setValue(4000);
  QTest::mouseClick(dialog->exportButton(), Qt::LeftButton);
  ProgressDialog* progress = nullptr;
  ASSERT_TRUE(test::waitUntil([&] { return (progress = shownDialog<ProgressDialog>(page_, "exportProgress")); }));
  EXPECT_TRUE(progress->text().startsWith("正在导出 "));
  QTest::mouseClick(progress->cancelButton(), Qt::LeftButton);
  EXPECT_EQ(progress->text(), "正在取消…");
  ASSERT_TRUE(test::waitUntil([&] { return finished(); }, 60000));
  const int n = int(written().size());
  EXPECT_LT(n, 12);
  EXPECT_EQ(notice(), QString("已导出 %1 张到 %2（已取消）").arg(n).arg(QDir::toNativeSeparators(folder_)));
}

// --- the printing seam on its own ---

TEST(Printing, CommandLinesOfBothForms) {
  EXPECT_EQ(printCommand("C:\\Users\\O'Neil\\AppData\\Local\\Temp\\Brisquel_排版_1.jpg", PrintForm::Windows),
            (ProcessCall{"powershell",
                         {"-NoProfile", "-Command",
                          "Start-Process -FilePath 'C:\\Users\\O''Neil\\AppData\\Local\\Temp\\"
                          "Brisquel_排版_1.jpg' -Verb Print"}}));
  EXPECT_EQ(printCommand("/tmp/a b's.jpg", PrintForm::Cups), (ProcessCall{"lp", {"/tmp/a b's.jpg"}}));
  // Typographic single quotes end a PowerShell string too: each is doubled.
  EXPECT_EQ(printCommand(QString::fromUtf8("C:\\a\u2018b\u2019c\u201Ad\u201Be'f.jpg"), PrintForm::Windows).arguments[2],
            QString::fromUtf8("Start-Process -FilePath 'C:\\a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be''f.jpg' -Verb Print"));
}

// Runs printFile to its end and returns the failure message (empty on success).
QString printOutcome(const QString& file, Printer printer) {
  QString failure;
  auto run = [&]() -> QCoro::Task<> {
    try {
      auto printing = printFile(file, printer);
      co_await printing;
    } catch (const std::exception& e) {
      failure = QString::fromUtf8(e.what());
    }
  };
  QCoro::waitFor(run());
  return failure;
}

TEST(Printing, TheRealLauncherRunsLpWithoutAShell) {
#ifdef Q_OS_WIN
  GTEST_SKIP() << "lp is the printing command of POSIX systems";
#endif
  QTemporaryDir bin;
  ASSERT_TRUE(bin.isValid());
  const QString file = bin.path() + "/sheet $(whoami) 'x'.jpg";
  const Printer cups{PrintForm::Cups, defaultProcessLauncher()};
  {
    // No lp anywhere on the path.
    ScopedEnv path("PATH", QFile::encodeName(bin.path()));
    const QString failure = printOutcome(file, cups);
    EXPECT_TRUE(failure.startsWith("找不到打印命令 lp")) << failure.toStdString();
  }
  // An lp that records its arguments, then one that fails.
  const QString log = bin.path() + "/args.txt";
  auto writeLp = [&](const QByteArray& body) {
    QFile lp(bin.path() + "/lp");
    ASSERT_TRUE(lp.open(QIODevice::WriteOnly | QIODevice::Truncate));
    lp.write("#!/bin/sh\n" + body);
    lp.close();
    lp.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  };
  writeLp("printf '%s\\n' \"$#\" \"$1\" > '" + QFile::encodeName(log) + "'\n");
  {
    ScopedEnv path("PATH", QFile::encodeName(bin.path()) + ":/usr/bin:/bin");
    EXPECT_EQ(printOutcome(file, cups), QString());
    QFile args(log);
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(args.readAll()), "1\n" + file + "\n");
    writeLp("echo 'lp: The printer or class does not exist.' >&2\nexit 3\n");
    EXPECT_EQ(printOutcome(file, cups),
              "打印命令 lp 返回错误码 3：lp: The printer or class does not exist.");
  }
}

}  // namespace
}  // namespace brisquel
