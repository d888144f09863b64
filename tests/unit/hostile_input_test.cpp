// Pictures and files made to hurt: headers declaring huge pictures, strips,
// empty and corrupt files, devices given as input, frames a camera should
// never deliver. Each is refused with its message, in bounded time and
// memory, and nothing else is lost.
#include "components/image_loading.h"
#include "pages/desktop_capture/camera_worker.h"
#include "photo/face_review.h"
#include "photo/photo_processor.h"
#include "photo/sheet_layout.h"
#include "services/picture_size.h"
#include "services/roster_sheet_service.h"

#include "scripted_camera.h"
#include "sheet_files.h"
#include "test_support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <string>

namespace brisquel {
namespace {

std::vector<uchar> encode(const cv::Mat& image, const std::string& ext) {
  std::vector<uchar> bytes;
  EXPECT_TRUE(cv::imencode(ext, image, bytes)) << ext;
  return bytes;
}

// Peak resident memory of this process so far, in MB.
double peakMb() {
  // Linux gives this peak in kB: "VmHWM:   204800 kB" returns 200 here. substr(6) drops the label,
  // and stod skips the blanks and stops before the unit. The peak does not fall when memory is
  // freed, so tests compare it before and after a step.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}

// High byte first, as JPEG stores numbers: 30000 is 0x7530 and is written as 0x75, 0x30.
void put16be(std::vector<uchar>& b, size_t at, int v) {
  b[at] = uchar(v >> 8);
  b[at + 1] = uchar(v);
}

// A JPEG of 8 x 8 whose frame header is rewritten to declare w x h: a few
// hundred bytes that a decoder would size a w x h buffer for.
std::vector<uchar> jpegDeclaring(int w, int h) {
  std::vector<uchar> b = encode(cv::Mat(8, 8, CV_8UC3, cv::Scalar(90, 120, 150)), ".jpg");
  // Walks the segments from just after the two-byte start marker. The bound keeps p + 8, the last
  // byte written below, inside the vector.
  for (size_t p = 2; p + 8 < b.size();) {
    const int marker = b[p + 1], length = b[p + 2] << 8 | b[p + 3];
    if (marker == 0xC0 || marker == 0xC2) {
      // After the marker and length comes one byte of sample precision, so the height is at p + 5
      // and the width at p + 7.
      put16be(b, p + 5, h);
      put16be(b, p + 7, w);
      break;
    }
    // A segment's length counts its own two bytes but not the two marker bytes, hence the extra 2.
    p += 2 + length;
  }
  return b;
}

// The width of a PNG sits at bytes 16 to 19 and the height at 20 to 23, after the 8-byte signature
// and the header chunk's length and type. Both are big-endian: 20000 becomes 00 00 4E 20. The
// chunk's checksum is not recomputed, so the tests need the size to be read without relying on it.
std::vector<uchar> pngDeclaring(int w, int h) {
  std::vector<uchar> b = encode(cv::Mat(8, 8, CV_8UC3, cv::Scalar(90, 120, 150)), ".png");
  for (int i = 0; i < 4; ++i) {
    b[16 + i] = uchar(uint32_t(w) >> (24 - 8 * i));
    b[20 + i] = uchar(uint32_t(h) >> (24 - 8 * i));
  }
  return b;
}

void write(const QString& path, const std::vector<uchar>& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
}

TEST(PictureSize, HeadersOfEveryKindTheStationReads) {
  // cv::Mat takes rows first and cv::Size width first. Unequal sides make a swap of the two
  // visible.
  const cv::Mat picture(37, 53, CV_8UC3, cv::Scalar(10, 200, 30));
  for (const char* ext : {".jpg", ".png", ".webp", ".bmp", ".tiff", ".ppm", ".pgm", ".pbm", ".pam"}) {
    cv::Mat shown = picture;
    if (std::string(ext) == ".pgm" || std::string(ext) == ".pbm") cv::cvtColor(picture, shown, cv::COLOR_BGR2GRAY);
    const std::optional<cv::Size> size = declaredPictureSize(encode(shown, ext));
    ASSERT_TRUE(size) << ext;
    EXPECT_EQ(*size, cv::Size(53, 37)) << ext;
  }
  std::vector<uchar> lossless;
  cv::imencode(".webp", picture, lossless, {cv::IMWRITE_WEBP_QUALITY, 101});
  EXPECT_EQ(declaredPictureSize(lossless), cv::Size(53, 37)) << "lossless WebP";
  EXPECT_EQ(declaredPictureSize(jpegDeclaring(30000, 30000)), cv::Size(30000, 30000));

  // Limits: 100 megapixels and 20000 a side, both inclusive.
  EXPECT_NO_THROW(checkPictureSize(jpegDeclaring(10000, 10000)));
  EXPECT_NO_THROW(checkPictureSize(pngDeclaring(20000, 5000)));
  // 10001 x 10000 breaks only the pixel limit, with 100,010,000; 20001 x 1 and 1 x 65000 break
  // only the side limit, as width and as height.
  for (const auto& bytes : {jpegDeclaring(10001, 10000), pngDeclaring(20001, 1), pngDeclaring(1, 65000),
                            jpegDeclaring(30000, 30000)}) {
    try {
      checkPictureSize(bytes);
      ADD_FAILURE() << "accepted";
    } catch (const PictureTooLarge& e) {
      EXPECT_STREQ(e.what(), "图片尺寸过大");
    }
  }
  // Not a picture, or a header cut short: the format error.
  const std::vector<uchar> junk{'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'};
  std::vector<uchar> cut = encode(picture, ".png");
  // Twenty bytes end right after the width, before the height.
  cut.resize(20);
  for (const auto& bytes : {junk, cut, std::vector<uchar>{0xFF, 0xD8, 0xFF}})
    EXPECT_THROW(checkPictureSize(bytes), FormatError);
}

TEST(PictureSize, EveryDecodeOfSuppliedPicturesChecksFirst) {
  QTemporaryDir dir;
  const QString bomb = dir.filePath("bomb.jpg");
  write(bomb, jpegDeclaring(30000, 30000));
  const double before = peakMb();
  QElapsedTimer clock;
  clock.start();

  // Photo preparation.
  const PhotoProcessor processor([](const cv::Mat& bgr, MattePass*) { return cv::Mat(bgr.size(), CV_8UC1); });
  try {
    processor.prepareStage(jpegDeclaring(30000, 30000), std::nullopt, {});
    ADD_FAILURE() << "prepared";
  } catch (const PictureTooLarge& e) {
    EXPECT_STREQ(e.what(), "图片尺寸过大");
  }
  // Thumbnails and the viewer: a broken picture.
  EXPECT_TRUE(readImageAtMostWide(bomb, 240).isNull());
  // The print sheet: a white slot.
  const cv::Mat sheet = cv::imdecode(
      [&] {
        const QByteArray b = composePage({bomb}, specCatalogue()[0], paperCatalogue()[0]);
        return std::vector<uchar>(b.begin(), b.end());
      }(),
      cv::IMREAD_GRAYSCALE);
  // Must use the same spec and paper as composePage above, or the slot rectangle would not match
  // the page.
  const SheetGrid g = sheetGrid(specCatalogue()[0], paperCatalogue()[0]);
  EXPECT_GT(cv::mean(sheet(cv::Rect(g.slot(0), cv::Size(g.photoWidth, g.photoHeight))))[0], 250);

  EXPECT_LT(clock.elapsed(), 3000);
  // A three-channel 30000 x 30000 buffer takes 2.7 billion bytes, about 2575 MB, so even one full
  // decode would go far beyond 150.
  EXPECT_LT(peakMb() - before, 150) << "no buffer sized for 30000 x 30000";
}

TEST(PrintSheet, SliversEmptyAndBrokenFilesLeaveWhiteSlots) {
  QTemporaryDir dir;
  const auto file = [&](const char* name) { return dir.filePath(name); };
  write(file("empty.jpg"), {});
  // Starts as a JPEG and stops inside its first segment, so it looks like a picture but cannot be
  // decoded.
  write(file("broken.jpg"), {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'});
  cv::Mat strip(1, 19000, CV_8UC3, cv::Scalar(0, 0, 0));
  write(file("strip.jpg"), encode(strip, ".png"));  // a PNG named .jpg, 1 : 19000
  // 2 wide and 400 high is 1 : 200 and must be left out, while the 1 : 50 picture below must be
  // drawn; the cut-off lies somewhere between.
  write(file("sliver.jpg"), encode(cv::Mat(400, 2, CV_8UC3, cv::Scalar(0, 0, 0)), ".jpg"));
  write(file("tall.jpg"), encode(cv::Mat(500, 10, CV_8UC3, cv::Scalar(0, 0, 0)), ".jpg"));  // 1 : 50
  const QStringList paths{file("empty.jpg"), file("broken.jpg"), file("strip.jpg"), file("sliver.jpg"),
                          file("tall.jpg")};
  const double before = peakMb();
  QElapsedTimer clock;
  clock.start();
  const QByteArray bytes = composePage(paths, specCatalogue()[0], paperCatalogue()[0]);
  EXPECT_LT(clock.elapsed(), 3000);
  EXPECT_LT(peakMb() - before, 150);
  const cv::Mat sheet = cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), cv::IMREAD_GRAYSCALE);
  const SheetGrid g = sheetGrid(specCatalogue()[0], paperCatalogue()[0]);
  for (int i = 0; i < 5; ++i) {
    // The decodable pictures are black, so a drawn one pulls the slot's grey mean towards 0 and an
    // untouched slot stays near 255. The bounds 250 and 30 leave room for small deviations.
    const double mean = cv::mean(sheet(cv::Rect(g.slot(i), cv::Size(g.photoWidth, g.photoHeight))))[0];
    if (i < 4)
      EXPECT_GT(mean, 250) << paths[i].toStdString() << ": white";
    else
      EXPECT_LT(mean, 30) << "1 : 50 still fills its slot";
    // Every slot keeps its cut guide.
    EXPECT_LT(sheet.at<uchar>(g.slot(i).y - 1, g.slot(i).x + g.photoWidth / 2), 235) << i;
  }
  // A strip within the limits is cropped before it is scaled.
  const cv::Mat wide(3, 19000, CV_8UC3, cv::Scalar(20, 40, 60));
  clock.restart();
  // Scaling the whole strip to 413 rows would make it about 2.6 million columns wide. Only about 3
  // x 295 / 413 = 2.1 source columns are needed, so cropping first keeps the work small.
  const cv::Mat cropped = coverCrop(wide, 295, 413);
  EXPECT_EQ(cropped.size(), cv::Size(295, 413));
  EXPECT_EQ(cropped.at<cv::Vec3b>(200, 100), cv::Vec3b(20, 40, 60));
  EXPECT_LT(clock.elapsed(), 500);
}

TEST(CameraThread, FramesThatCannotBeUsedAreReportedNotFatal) {
  // Shrunk in proportion to 640 wide, one row would become about 0.01 and round to nothing; the
  // height must stay at least 1.
  EXPECT_EQ(previewFrameOf(cv::Mat(1, 65000, CV_8UC3, cv::Scalar::all(9))).size(), cv::Size(640, 1));

  auto provider = std::make_shared<test::ScriptedProvider>(std::set<int>{0});
  // 0: reads that succeed with no picture, 1: strips, 2: good frames
  auto kind = std::make_shared<std::atomic<int>>(0);
  // The flag is shared and atomic because the test changes it while the worker is reading frames.
  // The sleep holds reads to about 200 a second at most.
  provider->reader = [kind](cv::Mat& frame) {
    QThread::msleep(5);
    if (*kind == 0) frame = cv::Mat();
    else if (*kind == 1) frame = cv::Mat(1, 65000, CV_8UC3, cv::Scalar::all(9));
    else frame = cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(9));
    return true;
  };
  CameraWorker worker(provider);
  QSignalSpy failed(&worker, &CameraWorker::startFailed);
  QSignalSpy ready(&worker, &CameraWorker::frameReady);
  worker.start();
  ASSERT_TRUE(test::waitUntil([&] { return failed.count() > 0; }));
  EXPECT_TRUE(failed[0][0].toString().startsWith(QStringLiteral("摄像头初始化失败：")));
  // At 5 ms a read, these 100 ms allow up to about 20 more empty frames, and the count must still
  // be 1.
  QTest::qWait(100);
  EXPECT_EQ(failed.count(), 1) << "reported once, not for every frame";
  *kind = 1;
  ASSERT_TRUE(test::waitUntil([&] { return ready.count() > 0; })) << "a strip makes a preview one row high";
  *kind = 2;
  auto grab = worker.grabFullFrame();
  ASSERT_TRUE(test::waitUntil([&] { return grab.isFinished(); }));
  EXPECT_EQ(grab.result().size(), cv::Size(64, 48)) << "the camera goes on";
  worker.stop();
}

TEST(CommandLineTools, HostileInputIsRefusedAtOnce) {
  QTemporaryDir dir;
  const QString bomb = dir.filePath("bomb.jpg");
  write(bomb, jpegDeclaring(30000, 30000));
  // The wait is longer than the allowed time, so a tool taking 12 seconds still finishes and is
  // reported as slow, with its output. Both streams are joined because a message may be on either.
  const auto run = [](const QString& tool, const QStringList& args) {
    QProcess p;
    QElapsedTimer clock;
    clock.start();
    p.start(QStringLiteral(BRISQUEL_BUILD_DIR "/bin/") + tool, args);
    EXPECT_TRUE(p.waitForFinished(20000));
    EXPECT_LT(clock.elapsed(), 10000) << tool.toStdString();
    return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardError() + p.readAllStandardOutput()));
  };
  // /dev/zero never ends, so a tool that tried to read it whole would not return. The --view cases
  // also pass the oversized picture but expect the option's name in the message, so the bad option
  // must be what is reported.
  const struct {
    const char* tool;
    QStringList args;
    const char* says;
  } cases[] = {
      {"brisquel-idphoto", {bomb, dir.filePath("a.jpg")}, "图片尺寸过大"},
      {"brisquel-idphoto", {"/dev/zero", dir.filePath("a.jpg")}, "不是普通文件"},
      {"brisquel-idphoto", {"--view", "0x600", bomb, dir.filePath("a.jpg")}, "--view"},
      {"brisquel-idphoto", {"--view", "800x99999", bomb, dir.filePath("a.jpg")}, "--view"},
      {"brisquel-roster-ocr", {bomb}, "图片尺寸过大"},
      {"brisquel-roster-ocr", {"/dev/zero"}, "不是普通文件"},
      {"brisquel-sheet", {dir.filePath("s.jpg"), "/dev/zero"}, "不是普通文件"},
  };
  for (const auto& c : cases) {
    const auto [code, output] = run(c.tool, c.args);
    EXPECT_NE(code, 0) << c.tool;
    EXPECT_TRUE(output.contains(QString::fromUtf8(c.says))) << c.tool << ": " << output.toStdString();
  }
  // The cases that name an output file share these two paths, so checking once after the loop
  // covers them.
  EXPECT_FALSE(QFile::exists(dir.filePath("a.jpg")));
  EXPECT_FALSE(QFile::exists(dir.filePath("s.jpg")));
}

// --- spreadsheets ---

// A workbook of one sheet whose parts are given as they are.
QString workbookOf(const QTemporaryDir& dir, const QString& name, const QByteArray& sheet,
                   const QByteArray& strings = QByteArray()) {
  // The sheet is found by a chain that must agree: rId1 in the workbook, rId1 in the
  // relationships, then worksheets/s.xml relative to xl/.
  QList<std::pair<QString, QByteArray>> parts = {
      {"xl/workbook.xml", R"(<workbook><sheets><sheet name="S" id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Target="worksheets/s.xml"/></Relationships>)"},
      {"xl/worksheets/s.xml", "<worksheet><sheetData>" + sheet + "</sheetData></worksheet>"}};
  if (!strings.isEmpty()) parts.append({"xl/sharedStrings.xml", strings});
  const QString file = dir.filePath(name);
  EXPECT_TRUE(test::writeZip(file, parts));
  return file;
}

QByteArray repeated(const QByteArray& piece, int times) {
  QByteArray out;
  out.reserve(piece.size() * times);
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Spreadsheets, HostileWorkbooksAreRefusedWithTheirReason) {
  QTemporaryDir dir;
  // t="s" makes the value 0 an index into the shared strings, so the cases that damage
  // sharedStrings.xml have a cell pointing there.
  const QByteArray cell = R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)";
  const QByteArray deep = repeated("<r>", 100000) + "x" + repeated("</r>", 100000);
  // Several cases stand one step past a limit: worksheet, sheetData and 63 nested elements make 65
  // levels against 64; XFE is column 16385, just after XFD; the element count is 5,000,001.
  // A200000 is a valid position but lies beyond 10000 rows, so it gets the row-count message, not
  // the damaged-file one.
  const struct {
    const char* label;
    QString file;
    const char* error;
  } cases[] = {
      {"text nested 100,000 deep", workbookOf(dir, "deep.xlsx", cell, "<sst><si><t>" + deep + "</t></si></sst>"),
       "读取表格失败：表格结构嵌套过深（超过 64 层），文件可能已损坏"},
      {"inline text nested deep",
       workbookOf(dir, "deep_inline.xlsx", R"(<row><c t="inlineStr"><is><t>)" + deep + "</t></is></c></row>"),
       "读取表格失败：表格结构嵌套过深（超过 64 层），文件可能已损坏"},
      {"65 levels", workbookOf(dir, "65.xlsx", repeated("<x>", 63) + repeated("</x>", 63)),
       "读取表格失败：表格结构嵌套过深（超过 64 层），文件可能已损坏"},
      {"cell A2147483647", workbookOf(dir, "ref.xlsx", R"(<row><c r="A2147483647"><v>1</v></c></row>)"),
       "读取表格失败：文件已损坏（单元格位置 A2147483647 无效）"},
      {"row 2147483647", workbookOf(dir, "row.xlsx", R"(<row r="2147483647"><c><v>1</v></c></row>)"),
       "读取表格失败：文件已损坏（行号 2147483647 无效）"},
      {"column beyond XFD", workbookOf(dir, "col.xlsx", R"(<row><c r="XFE1"><v>1</v></c></row>)"),
       "读取表格失败：文件已损坏（单元格位置 XFE1 无效）"},
      {"a value far below any list", workbookOf(dir, "far.xlsx", R"(<row><c r="A200000"><v>1</v></c></row>)"),
       "读取表格失败：表格行数过多（超过 10000 行），不像一份班级名单，请只保留名单后再导入"},
      {"5 million empty elements", workbookOf(dir, "elements.xlsx", "<row>" + repeated("<x/>", 5000001) + "</row>"),
       "读取表格失败：表格内容过大（元素过多）"},
      {"a document type", workbookOf(dir, "dtd.xlsx", cell, "<!DOCTYPE sst [<!ENTITY a \"aaaa\">]><sst><si><t>&a;</t></si></sst>"),
       "读取表格失败：文件已损坏（sharedStrings.xml 含有文档类型定义）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const SheetRosterResult r = RosterSheetService::readNow(c.file);
    EXPECT_EQ(r.error.value_or(QString()).toStdString(), c.error);
    EXPECT_TRUE(r.names.isEmpty());
  }
}

TEST(Spreadsheets, BiffRecordsRunningPastThemselvesNeverReachTheXlsReader) {
  using test::biffRecord;
  // Low byte first, as the format stores numbers: 40000 is 0x9C40 and becomes 40 9C.
  auto u16 = [](int v) { return QByteArray(1, char(v & 0xFF)) + QByteArray(1, char(v >> 8)); };
  auto u32 = [&](quint32 v) { return u16(int(v & 0xFFFF)) + u16(int(v >> 16)); };
  const QByteArray bof = biffRecord(0x0809, u16(0x0600) + u16(0x0005) + QByteArray(12, '\0'));
  const QByteArray sheetBof = biffRecord(0x0809, u16(0x0600) + u16(0x0010) + QByteArray(12, '\0'));
  const QByteArray eof = biffRecord(0x000A, {});
  // Lengths are passed explicitly because these literals contain zero bytes, at which a plain
  // conversion would stop.
  const QByteArray boundSheet = biffRecord(0x0085, u32(0) + QByteArray("\0\0", 2) + QByteArray("\x01\0S", 3));
  const QByteArray sst = biffRecord(0x00FC, u32(1) + u32(1) + u16(2) + QByteArray(1, '\0') + "AB");
  // A consistent start whose one shared string is "AB", so that an error in a case built on it
  // comes from the records added after.
  const QByteArray workbook = bof + boundSheet + sst + eof;
  // LABEL: row, column, XF, then 40,000 characters declared and 2 present.
  const QByteArray label = biffRecord(0x0204, u16(0) + u16(0) + u16(0) + u16(40000) + QByteArray(1, '\0') + "AB");
  // The streams claim more than they hold: a name of 255 characters with 1 present, a string of
  // 500 with 2, index 7 with one string stored. The last ends in a bare header, 04 02 FF 7F, which
  // is record 0x0204 claiming 32767 bytes.
  const struct {
    const char* label;
    QByteArray stream;
    const char* error;
  } cases[] = {
      {"LABEL longer than its record", workbook + sheetBof + label + eof, "读取表格失败：文件已损坏（记录 0x0204 的长度有误）"},
      {"BOUNDSHEET name longer than its record",
       bof + biffRecord(0x0085, u32(0) + QByteArray("\0\0", 2) + QByteArray("\xFF\0S", 3)) + eof,
       "读取表格失败：文件已损坏（记录 0x0085 的长度有误）"},
      {"SST string longer than its record", bof + biffRecord(0x00FC, u32(1) + u32(1) + u16(500) + QByteArray(1, '\0') + "AB") + eof,
       "读取表格失败：文件已损坏（共享字符串记录长度有误）"},
      {"SST counting more strings than it holds", bof + biffRecord(0x00FC, u32(9) + u32(9) + u16(1) + QByteArray(1, '\0') + "A") + eof,
       "读取表格失败：文件已损坏（共享字符串记录长度有误）"},
      {"LABELSST pointing past the strings",
       workbook + sheetBof + biffRecord(0x00FD, u16(0) + u16(0) + u16(0) + u32(7)) + eof,
       "读取表格失败：文件已损坏（记录 0x00fd 指向不存在的字符串）"},
      {"a record past the stream", bof + QByteArray("\x04\x02\xFF\x7F", 4), "读取表格失败：文件已损坏（记录超出数据流）"},
  };
  QTemporaryDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const QString file = dir.filePath("hostile.xls");
    ASSERT_TRUE(test::writeBytes(file, test::compoundFile(c.stream)));
    const SheetRosterResult r = RosterSheetService::readNow(file);
    EXPECT_EQ(r.error.value_or(QString()).toStdString(), c.error);
  }

  // The school's own file passes the check, and one byte changed in its
  // sheet name's length is caught.
  QFile real(QStringLiteral(BRISQUEL_TEST_DATA "/class_list.xls"));
  ASSERT_TRUE(real.open(QIODevice::ReadOnly));
  QByteArray bytes = real.readAll();
  EXPECT_NO_THROW(RosterSheetService::checkXlsRecords(bytes));
  // 0x0A is the length of class_list, 10 characters, followed by a zero byte. Including both in
  // the search finds the length byte itself, which then becomes 0xF0, or 240 characters.
  const qsizetype name = bytes.indexOf(QByteArray("\x0A\x00", 2) + "class_list");
  ASSERT_GT(name, 0);
  bytes[name] = char(0xF0);
  const QString patched = dir.filePath("patched.xls");
  ASSERT_TRUE(test::writeBytes(patched, bytes));
  EXPECT_EQ(RosterSheetService::readNow(patched).error.value_or(QString()).toStdString(),
            "读取表格失败：文件已损坏（记录 0x0085 的长度有误）");
}

TEST(Spreadsheets, CsvOfAMillionColumnsIsReadInOnePass) {
  // 学号 in every header cell once made finding the name column quadratic.
  QByteArray csv;
  for (int i = 0; i < 1000000; ++i) csv += "学号,";
  csv += "\n";
  for (int i = 0; i < 1000000; ++i) csv += "张三,";
  const SheetCells rows = RosterSheetService::parseCsv(RosterSheetService::decodeText(csv));
  // Two rows: the final newline must not add an empty third. ASSERT is needed because rows[0] is
  // read next.
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0].size(), RosterSheetService::kMaxColumns) << "columns beyond the limit are not kept";
  EXPECT_EQ(RosterSheetService::findNames(rows).error.value_or(QString()).toStdString(), "表格中没有找到姓名列");
}

}  // namespace
}  // namespace brisquel
