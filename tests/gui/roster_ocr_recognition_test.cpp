// Real recognition with the PP-OCRv4 models: photographed class lists made
// here (printed with CJK fonts, then warped, turned, blurred, noised, lit
// unevenly and JPEG-compressed) are read by the roster service, and names
// and class codes are measured against the goals: recall >= 97 %, precision
// >= 99 %, class code right on >= 9 of 10 lists. Also: pages lying sideways
// or upside down, EXIF orientation, the CTC decoding and the command-line
// tool. Painting the lists needs this program's QApplication.
#include "models/class_code.h"
#include "platform/image_picker.h"
#include "services/ppocr_recognizer.h"
#include "services/roster_ocr_service.h"

#include "class_list_image.h"
#include "task_runner.h"
#include "test_support.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace brisquel {
namespace {

using test::ClassListLayout;
using test::ClassListOptions;

std::string str(const QString& s) { return s.toStdString(); }

struct ListCase {
  ClassListLayout layout;
  int names;
  int columns;
  const char* heading;
  const char* code;
  const char* font;
  int width;
  double rotation, perspective, blur, noise, light;
  int quality;
  bool padded;  // two-character names printed as 王　芳
};

// Twelve lists: both layouts, four fonts (AR PL UKai for a brush hand),
// 1600-2000 pixels wide, turned up to 4°, and each with its own heading.
const ListCase kLists[] = {
    {ClassListLayout::Table, 30, 1, "七年级（3）班 学生名单", "73", "Noto Sans CJK SC", 1800, 2.5, 0.03, 1.0, 6, 0.30, 80, false},
    {ClassListLayout::NumberedColumns, 30, 3, "初二(1)班花名册", "81", "Noto Serif CJK SC", 1920, -3.0, 0.04, 1.2, 8, 0.35, 75, true},
    {ClassListLayout::Table, 40, 2, "八年级二班 学生名单", "82", "WenQuanYi Zen Hei", 2000, 1.5, 0.05, 0.8, 7, 0.40, 80, false},
    {ClassListLayout::NumberedColumns, 36, 4, "高一年级 7.3班 名单", "73", "AR PL UKai CN", 1700, -2.0, 0.03, 1.0, 6, 0.30, 85, false},
    {ClassListLayout::Table, 25, 1, "2023级7班 学生名单", "37", "AR PL UKai CN", 1600, 3.5, 0.04, 1.3, 8, 0.45, 70, true},
    {ClassListLayout::NumberedColumns, 42, 3, "九年级（5）班 名单", "95", "Noto Sans CJK SC", 1800, 4.0, 0.05, 1.5, 10, 0.40, 72, false},
    {ClassListLayout::Table, 32, 2, "九年级（2）班 学生花名册", "92", "Noto Serif CJK SC", 1900, -4.0, 0.03, 1.1, 6, 0.50, 78, false},
    {ClassListLayout::NumberedColumns, 28, 2, "七年级6班 拍照名单", "76", "WenQuanYi Zen Hei", 1600, 1.0, 0.06, 0.9, 9, 0.30, 82, true},
    {ClassListLayout::Table, 45, 2, "八年级（4）班学生名单", "84", "Noto Sans CJK SC", 2000, -1.5, 0.04, 1.4, 7, 0.35, 75, false},
    {ClassListLayout::NumberedColumns, 30, 3, "七年级（2）班 名单", "72", "AR PL UKai CN", 1920, 2.0, 0.05, 1.2, 8, 0.40, 80, false},
    {ClassListLayout::Table, 20, 1, "六年级一班", "61", "WenQuanYi Zen Hei", 1700, -3.0, 0.05, 1.6, 10, 0.45, 70, true},
    {ClassListLayout::NumberedColumns, 48, 4, "九年级3班 学生名单", "93", "Noto Serif CJK SC", 2000, 3.0, 0.04, 1.0, 6, 0.30, 85, false},
};

ClassListOptions optionsFor(const ListCase& c, unsigned seed) {
  ClassListOptions o;
  o.layout = c.layout;
  o.names = test::makeChineseNames(c.names, 100 + seed);
  o.columns = c.columns;
  o.heading = QString::fromUtf8(c.heading);
  o.fontFamily = QString::fromUtf8(c.font);
  o.width = c.width;
  o.rotationDegrees = c.rotation;
  o.perspective = c.perspective;
  o.blurSigma = c.blur;
  o.noiseSigma = c.noise;
  o.lightFalloff = c.light;
  o.jpegQuality = c.quality;
  o.padTwoCharacterNames = c.padded;
  o.seed = seed + 1;
  return o;
}

struct Tally {
  int expected = 0;  // names on the lists
  int found = 0;     // of them recognized
  int wrong = 0;     // names given that are on no list
  int codes = 0;     // lists whose class code came out right

  void add(const QStringList& truth, const OcrRosterResult& result, const QString& code,
           QStringList* missed = nullptr, QStringList* extra = nullptr) {
    const QSet<QString> names(truth.begin(), truth.end());
    expected += int(truth.size());
    for (const QString& n : result.names) {
      if (names.contains(n)) {
        ++found;
      } else {
        ++wrong;
        if (extra) extra->append(n);
      }
    }
    if (missed)
      for (const QString& n : truth)
        if (!result.names.contains(n)) missed->append(n);
    if (result.classCode == code) ++codes;
  }
  double recall() const { return expected ? double(found) / expected : 0; }
  double precision() const { return found + wrong ? double(found) / (found + wrong) : 0; }
};

// The recognized names that are on the list keep the list's order.
bool inListOrder(const QStringList& truth, const QStringList& names) {
  qsizetype next = 0;
  for (const QString& n : names) {
    const qsizetype at = truth.indexOf(n);
    if (at < 0) continue;
    if (at < next) return false;
    next = at + 1;
  }
  return true;
}

OcrRosterResult recognize(const QString& path) {
  return test::run(RosterOcrService::instance().recognize(path));
}

TEST(RosterOcrRecognition, PhotographedClassListsMeetTheRecognitionGoals) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  Tally total;
  std::printf("list  layout   names  found  wrong  code     elements\n");
  for (size_t i = 0; i < std::size(kLists); ++i) {
    const ListCase& c = kLists[i];
    const ClassListOptions options = optionsFor(c, unsigned(i));
    const QString path = dir.filePath(QStringLiteral("list%1.jpg").arg(i));
    ASSERT_TRUE(test::writeClassListPhoto(options, path));
    if (i == 0) {  // a look at what the lists are like, at half size
      cv::Mat sample;
      cv::resize(cv::imread(path.toStdString()), sample, {}, 0.5, 0.5, cv::INTER_AREA);
      cv::imwrite(test::artifactPath(QStringLiteral("roster_ocr_list0.png")).toStdString(), sample);
    }

    const OcrRosterResult result = recognize(path);
    SCOPED_TRACE("list " + std::to_string(i) + " " + c.heading);
    ASSERT_FALSE(result.error.has_value()) << str(*result.error);
    Tally one;
    QStringList missed, extra;
    one.add(options.names, result, QString::fromUtf8(c.code), &missed, &extra);
    total.add(options.names, result, QString::fromUtf8(c.code));
    std::printf("%4zu  %-7s  %5d  %5d  %5d  %-2s %-4s  %d%s%s%s%s\n", i,
                c.layout == ClassListLayout::Table ? "table" : "columns", one.expected, one.found,
                one.wrong, result.classCode ? str(*result.classCode).c_str() : "--",
                one.codes ? "ok" : "MISS", result.elementCount,
                missed.isEmpty() ? "" : "  missed: ", str(missed.join(' ')).c_str(),
                extra.isEmpty() ? "" : "  extra: ", str(extra.join(' ')).c_str());
    // One ruled table read top to bottom gives the list's order.
    if (c.layout == ClassListLayout::Table && c.columns == 1)
      EXPECT_TRUE(inListOrder(options.names, result.names))
          << str(result.names.join(' '));
  }
  std::printf("all   %d lists  recall %.2f %%  precision %.2f %%  class code %d of %zu\n",
              int(std::size(kLists)), 100 * total.recall(), 100 * total.precision(), total.codes,
              std::size(kLists));
  EXPECT_GE(total.recall(), 0.97);
  EXPECT_GE(total.precision(), 0.99);
  EXPECT_GE(10 * total.codes, 9 * int(std::size(kLists)));
}

// Lists that print their own numbers in every layout schools use, read by
// the real recognizer: the names must come back in the list's order (its
// numbers), even where some numbers are missing, one is skipped or two
// pupils share a name.
TEST(RosterOcrRecognition, NamesComeBackInTheListsOwnOrder) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Layout {
    const char* what;
    ClassListLayout layout;
    int count, columns;
    bool down;
    const char* format;
    int width;  // zero padding of the numbers
    std::function<void(ClassListOptions&)> change;
  };
  const auto none = [](ClassListOptions&) {};
  const Layout layouts[] = {
      {"one column", ClassListLayout::NumberedColumns, 24, 1, true, "%1. ", 0, none},
      {"two columns numbered down", ClassListLayout::NumberedColumns, 40, 2, true, "%1. ", 0, none},
      {"three columns numbered down, 01", ClassListLayout::NumberedColumns, 45, 3, true, "%1 ", 2, none},
      {"numbered across, （1）", ClassListLayout::NumberedColumns, 36, 3, false, "（%1）", 0, none},
      {"a table in two halves", ClassListLayout::Table, 44, 2, true, "%1. ", 0, none},
      {"numbers missing on some lines", ClassListLayout::NumberedColumns, 40, 2, true, "%1. ", 0,
       [](ClassListOptions& o) {
         for (int i = 0; i < o.names.size(); ++i) o.numbers.append(i % 9 == 4 ? 0 : i + 1);
       }},
      {"a skipped number", ClassListLayout::Table, 30, 2, true, "%1. ", 0,
       [](ClassListOptions& o) {
         for (int i = 0; i < o.names.size(); ++i) o.numbers.append(i < 12 ? i + 1 : i + 2);
       }},
      {"two pupils share a name", ClassListLayout::NumberedColumns, 40, 2, true, "%1. ", 0,
       [](ClassListOptions& o) { o.names[27] = o.names[6]; }},
  };
  const char* fonts[] = {"Noto Sans CJK SC", "WenQuanYi Zen Hei"};
  int total = 0, atRank = 0, found = 0, given = 0;
  std::printf("layout                               names  at rank  found  given\n");
  for (size_t i = 0; i < std::size(layouts); ++i) {
    for (size_t f = 0; f < std::size(fonts); ++f) {
      const Layout& l = layouts[i];
      ClassListOptions o;
      o.layout = l.layout;
      o.names = test::makeChineseNames(l.count, unsigned(300 + 10 * i + f));
      o.columns = l.columns;
      o.numberedDown = l.down;
      o.numberFormat = QString::fromUtf8(l.format);
      o.numberWidth = l.width;
      o.heading = QStringLiteral("八年级（4）班 学生名单");
      o.fontFamily = QString::fromUtf8(fonts[f]);
      o.width = 1800;
      o.rotationDegrees = f ? -2.0 : 1.5;
      o.perspective = 0.03;
      o.blurSigma = 0.9;
      o.noiseSigma = 6;
      o.lightFalloff = 0.3;
      o.jpegQuality = 80;
      o.seed = unsigned(7 + i * 3 + f);
      l.change(o);
      const QString path = dir.filePath(QStringLiteral("numbered%1_%2.jpg").arg(i).arg(f));
      ASSERT_TRUE(test::writeClassListPhoto(o, path));
      if (f == 0 && (i == 2 || i == 4)) {
        cv::Mat sample;
        cv::resize(cv::imread(path.toStdString()), sample, {}, 0.5, 0.5, cv::INTER_AREA);
        cv::imwrite(test::artifactPath(QStringLiteral("roster_ocr_numbered%1.png").arg(i)).toStdString(), sample);
      }
      const OcrRosterResult result = recognize(path);
      ASSERT_FALSE(result.error.has_value()) << str(*result.error);
      // At its rank: the i-th name given is the i-th on the list.
      int here = 0;
      for (qsizetype k = 0; k < o.names.size() && k < result.names.size(); ++k)
        if (result.names[k] == o.names[k]) ++here;
      QStringList pool = o.names;
      int right = 0;
      for (const QString& n : result.names)
        if (pool.removeOne(n)) ++right;
      total += int(o.names.size());
      atRank += here;
      found += right;
      given += int(result.names.size());
      std::printf("%-34s %2zu %5d  %7d  %5d  %5d\n", l.what, f, int(o.names.size()), here, right,
                  int(result.names.size()));
      EXPECT_GE(here, int(o.names.size()) - 1) << l.what << " / " << fonts[f] << ": "
                                              << str(result.names.join(' '));
    }
  }
  const double rank = double(atRank) / total, recall = double(found) / total,
               precision = given ? double(found) / given : 0;
  std::printf("all: at their list rank %.2f %%, recall %.2f %%, precision %.2f %%\n", 100 * rank,
              100 * recall, 100 * precision);
  EXPECT_GE(rank, 0.99);
  EXPECT_GE(recall, 0.99);
  EXPECT_GE(precision, 0.99);
}

// --- Class lists as schools print them from their spreadsheets ---

// Pupils' names: one of 120 common surnames drawn evenly (侯 and 曾 often;
// written out here, so that the lists stay the same when the recognizer's
// name table is weighed anew; 金 where an older table had 今) and given names from characters made up here,
// the ones small type is misread in (涵 嫣 宇 晨 昊) among them, so that the
// lists do not test the table against itself.
QStringList makeSchoolNames(int count, unsigned seed) {
  QStringList surnames = QStringLiteral(
                             "王 李 张 刘 陈 杨 周 黄 孙 吴 徐 赵 林 胡 朱 梁 郭 高 何 马 郑 罗 宋 唐 谢 叶 韩 任 潘 于 "
                             "冯 蒋 董 吕 邓 许 曹 曾 袁 汪 程 田 彭 钟 蔡 魏 沈 方 卢 余 杜 丁 苏 贾 姚 姜 陆 戴 傅 夏 "
                             "廖 萧 石 江 范 谭 邹 崔 薛 邱 康 史 侯 邵 熊 金 秦 雷 孟 庞 白 毛 郝 钱 段 俞 洪 汤 顾 贺 "
                             "龚 尹 万 龙 赖 章 孔 武 邢 颜 常 黎 倪 施 乔 樊 严 齐 陶 温 文 易 芦 闫 牛 安 尚 殷 翟 葛")
                             .split(QLatin1Char(' '));
  surnames.append({QStringLiteral("侯"), QStringLiteral("曾"), QStringLiteral("欧阳"), QStringLiteral("司马")});
  static const QString given = QStringLiteral(
      "涵嫣宇晨昊涵嫣宇晨昊子梓一依雨语欣心思诗若可佳嘉俊浩博文明轩泽睿锦奕沐辰宸逸煜航皓然"
      "铭杰凯鑫磊怡彤瑶萱琪妍悦婷雯静馨淇澜汐柔舒朵安乐晴蕊菲璐瑾颖楠桐");
  static const QString hard = QStringLiteral("涵嫣宇晨昊");
  std::mt19937 rng(seed);
  QStringList names;
  QSet<QString> seen;
  while (names.size() < count) {
    const unsigned pick = rng() % 10;
    QString name = pick == 0   ? QStringLiteral("侯")
                   : pick == 1 ? QStringLiteral("曾")
                               : surnames[int(rng() % surnames.size())];
    const int length = name.size() == 2 ? 1 + int(rng() % 2) : (rng() % 4 == 0 ? 1 : 2);
    for (int i = 0; i < length; ++i)
      name += rng() % 3 == 0 ? hard[int(rng() % hard.size())] : given[int(rng() % given.size())];
    const auto cleaned = RosterOcrService::cleanName(name);
    if (!cleaned || *cleaned != name || seen.contains(name)) continue;
    seen.insert(name);
    names.append(name);
  }
  return names;
}

enum class SchoolKind { Table, Halves, NoHeader, ThreeToARow };

struct SchoolList {
  SchoolKind kind;
  int names;
  const char* heading;
  const char* code;
  const char* nameHeader;  // 姓名, 名字 or 学生姓名
  const char* font;
  int width;
  double rotation;
  bool shadow;
};

// Twelve lists of 40-55 pupils in small type: one table (序号 | 学号 | 姓名 |
// 性别 | 备注), a table in two halves, a table without a header row and
// three pupils to a row with their 学号; grades 一年级 to 高三 with classes
// 10-15, four fonts, shadows across most of them.
const SchoolList kSchoolLists[] = {
    {SchoolKind::Table, 52, "2025级初一(12)班 学生信息表", "712", "姓名", "Noto Sans CJK SC", 2400, 1.5, true},
    {SchoolKind::Table, 48, "高一(12)班 学生名单", "1012", "学生姓名", "WenQuanYi Zen Hei", 2000, -2.0, true},
    {SchoolKind::Halves, 54, "2024级高二(10)班 学生信息表", "1110", "姓名", "Noto Serif CJK SC", 2400, 2.5, false},
    {SchoolKind::Table, 45, "高三(15)班 花名册", "1215", "名字", "AR PL UKai CN", 2000, -1.0, true},
    {SchoolKind::Halves, 50, "八年级(11)班 学生名单", "811", "姓名", "WenQuanYi Zen Hei", 2400, -2.5, true},
    {SchoolKind::ThreeToARow, 51, "初三(13)班学生名单", "913", "姓名", "Noto Sans CJK SC", 2000, 2.0, true},
    {SchoolKind::NoHeader, 44, "2025级一年级(10)班 学生名单", "110", "姓名", "Noto Serif CJK SC", 2000, 1.0, true},
    {SchoolKind::Table, 55, "高一年级（14）班 学生信息登记表", "1014", "姓名", "Noto Serif CJK SC", 2400, -1.5, true},
    {SchoolKind::Halves, 46, "五年级(12)班 学生信息表", "512", "姓名", "AR PL UKai CN", 2400, 1.5, false},
    {SchoolKind::ThreeToARow, 42, "2023级高三(11)班 名单", "1211", "姓名", "WenQuanYi Zen Hei", 2400, -2.0, true},
    {SchoolKind::NoHeader, 50, "初二(10)班 学生名单", "810", "姓名", "Noto Sans CJK SC", 2400, -1.0, false},
    {SchoolKind::Table, 40, "2025级高二(13)班 学生信息表", "1113", "姓名", "WenQuanYi Zen Hei", 1800, 3.0, true},
};

ClassListOptions schoolOptions(const SchoolList& c, unsigned seed) {
  ClassListOptions o;
  o.names = makeSchoolNames(c.names, 900 + seed);
  o.heading = QString::fromUtf8(c.heading);
  o.fontFamily = QString::fromUtf8(c.font);
  o.width = c.width;
  o.rotationDegrees = c.rotation;
  o.perspective = 0.03;
  o.blurSigma = 0.9;
  o.noiseSigma = 6;
  o.lightFalloff = 0.3;
  o.jpegQuality = 80;
  o.shadow = c.shadow;
  o.seed = seed + 1;
  // 学号: year, class and a running number with gaps (pupils who left).
  std::mt19937 rng(seed * 31u + 7u);
  int running = 0;
  static const QStringList notes = {QStringLiteral("走读"), QStringLiteral("住校"), QStringLiteral("转入"),
                                    QStringLiteral("请假"), QStringLiteral("借读"), QStringLiteral("寄宿")};
  for (int i = 0; i < o.names.size(); ++i) {
    running += rng() % 10 == 0 ? 2 : 1;
    o.studentNumbers.append(QStringLiteral("2025%1%2").arg(seed % 90 + 10).arg(running, 3, 10, QLatin1Char('0')));
    o.remarks.append(rng() % 3 == 0 ? notes[int(rng() % notes.size())] : QString());
  }
  const QString nameHeader = QString::fromUtf8(c.nameHeader);
  switch (c.kind) {
    case SchoolKind::Table:
    case SchoolKind::NoHeader:
    case SchoolKind::Halves:
      o.layout = ClassListLayout::Table;
      o.columns = c.kind == SchoolKind::Halves ? 2 : 1;
      o.tableHeader = c.kind != SchoolKind::NoHeader;
      o.tableColumns = {QStringLiteral("序号"), QStringLiteral("学号"), nameHeader, QStringLiteral("性别"),
                        QStringLiteral("备注")};
      o.columnShares = {0.12, 0.28, 0.25, 0.13, 0.22};
      break;
    case SchoolKind::ThreeToARow:
      o.layout = ClassListLayout::NumberedColumns;
      o.columns = 3;
      o.remarks.clear();
      break;
  }
  return o;
}

// Kinds of error, counted over the lists: names missed altogether; names
// read with a character wrong, with one lost or one too many (a wrong name
// given instead of a right one); words of other columns and other text
// given as pupils.
struct ErrorKinds {
  int missed = 0, misread = 0, lost = 0, added = 0, otherText = 0;
};

int editDistance(const QString& a, const QString& b) {
  std::vector<int> d(size_t(b.size()) + 1);
  for (qsizetype j = 0; j <= b.size(); ++j) d[size_t(j)] = int(j);
  for (qsizetype i = 1; i <= a.size(); ++i) {
    int diagonal = d[0];
    d[0] = int(i);
    for (qsizetype j = 1; j <= b.size(); ++j) {
      const int up = d[size_t(j)];
      d[size_t(j)] = std::min({d[size_t(j)] + 1, d[size_t(j) - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return d[size_t(b.size())];
}

// The share of the right names given that stand in the list's order (the
// longest run of them in ascending list position).
int inOrder(const QStringList& truth, const QStringList& names) {
  std::vector<qsizetype> positions;
  for (const QString& n : names)
    if (const qsizetype at = truth.indexOf(n); at >= 0) positions.push_back(at);
  std::vector<qsizetype> tails;
  for (const qsizetype p : positions) {
    auto it = std::lower_bound(tails.begin(), tails.end(), p);
    if (it == tails.end()) tails.push_back(p);
    else *it = p;
  }
  return int(tails.size());
}

TEST(RosterOcrRecognition, SchoolPrintedListsMeetTheRecognitionGoals) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // BRISQUEL_KEEP_TEST_LISTS: the photos and their names stay, to be read by
  // another build of brisquel-roster-ocr.
  const bool keep = qEnvironmentVariableIsSet("BRISQUEL_KEEP_TEST_LISTS");
  if (keep) {
    dir.setAutoRemove(false);
    std::printf("lists kept in %s\n", qPrintable(dir.path()));
  }
  Tally total;
  ErrorKinds kinds;
  int ordered = 0, numbersRight = 0, numbersExpected = 0;
  std::printf("list  kind      names  found  wrong  order  code        numbers\n");
  for (size_t i = 0; i < std::size(kSchoolLists); ++i) {
    const SchoolList& c = kSchoolLists[i];
    const ClassListOptions options = schoolOptions(c, unsigned(i));
    const QString path = dir.filePath(QStringLiteral("school%1.jpg").arg(i));
    ASSERT_TRUE(test::writeClassListPhoto(options, path));
    if (keep) {
      QFile truth(dir.filePath(QStringLiteral("school%1.txt").arg(i)));
      ASSERT_TRUE(truth.open(QIODevice::WriteOnly));
      truth.write((QString::fromUtf8(c.code) + QLatin1Char('\n') + options.names.join(QLatin1Char(' ')) +
                   QLatin1Char('\n') + options.studentNumbers.join(QLatin1Char(' ')) + QLatin1Char('\n'))
                      .toUtf8());
    }
    if (i == 0 || i == 2 || i == 5) {
      cv::Mat sample;
      cv::resize(cv::imread(path.toStdString()), sample, {}, 0.5, 0.5, cv::INTER_AREA);
      cv::imwrite(test::artifactPath(QStringLiteral("roster_ocr_school%1.png").arg(i)).toStdString(), sample);
    }
    const OcrRosterResult result = recognize(path);
    SCOPED_TRACE("school list " + std::to_string(i) + " " + c.heading);
    ASSERT_FALSE(result.error.has_value()) << str(*result.error);
    ASSERT_EQ(result.studentNumbers.size(), result.names.size());

    Tally one;
    QStringList missed, extra;
    one.add(options.names, result, QString::fromUtf8(c.code), &missed, &extra);
    total.add(options.names, result, QString::fromUtf8(c.code));
    const int order = inOrder(options.names, result.names);
    ordered += order;
    // Each wrong name is matched to the missed name nearest to it.
    QStringList unmatched = missed;
    QStringList notes;
    for (const QString& e : extra) {
      qsizetype best = -1;
      int distance = 3;
      for (qsizetype k = 0; k < unmatched.size(); ++k) {
        const int d = editDistance(e, unmatched[k]);
        if (d < distance && d <= std::max<qsizetype>(1, unmatched[k].size() / 2)) {
          distance = d;
          best = k;
        }
      }
      if (best < 0) {
        ++kinds.otherText;
        notes.append(QStringLiteral("+") + e);
        continue;
      }
      const QString& truth = unmatched[best];
      if (e.size() < truth.size()) ++kinds.lost;
      else if (e.size() > truth.size()) ++kinds.added;
      else ++kinds.misread;
      notes.append(truth + QStringLiteral("→") + e);
      unmatched.removeAt(best);
    }
    kinds.missed += int(unmatched.size());
    for (const QString& m : unmatched) notes.append(QStringLiteral("-") + m);
    // The 学号 stays with its pupil (tables with a 学号 column and lists
    // that print it before the name).
    int numbers = 0;
    for (qsizetype k = 0; k < result.names.size(); ++k) {
      const qsizetype at = options.names.indexOf(result.names[k]);
      if (at >= 0 && result.studentNumbers[k] == options.studentNumbers[at]) ++numbers;
    }
    numbersRight += numbers;
    numbersExpected += one.found;
    static const char* kindNames[] = {"table", "halves", "noheader", "3-a-row"};
    std::printf("%4zu  %-8s  %5d  %5d  %5d  %5d  %-4s %-4s  %5d  %s\n", i, kindNames[int(c.kind)],
                one.expected, one.found, one.wrong, order,
                result.classCode ? str(*result.classCode).c_str() : "--", one.codes ? "ok" : "MISS",
                numbers, str(notes.join(' ')).c_str());
  }
  const double order = total.found ? double(ordered) / total.found : 0;
  std::printf("all   %zu lists  recall %.2f %%  precision %.2f %%  order %.2f %%  class code %d of %zu"
              "  学号 with its pupil %d of %d\n",
              std::size(kSchoolLists), 100 * total.recall(), 100 * total.precision(), 100 * order,
              total.codes, std::size(kSchoolLists), numbersRight, numbersExpected);
  std::printf("errors: missed %d, a character misread %d, a character lost %d, a character added %d,"
              " other text as a pupil %d\n",
              kinds.missed, kinds.misread, kinds.lost, kinds.added, kinds.otherText);
  // The goals: recall >= 98 %, precision >= 99 % (reached: 99.5 % and
  // 99.7 %, two or three names of slack between machines; what is left is
  // the brush hand in a shadow: a name not found, one read without its
  // last character, 嫣 read as 娟).
  EXPECT_GE(total.recall(), 0.98);
  EXPECT_GE(total.precision(), 0.99);
  EXPECT_GE(order, 0.98);
  EXPECT_GE(10 * total.codes, 9 * int(std::size(kSchoolLists)));
  EXPECT_GE(numbersRight, numbersExpected * 95 / 100);
}

// A class list in small type photographed from further away by a phone
// camera of 17 megapixels: the picker hands the photo on as it was taken,
// and its names are read from the photo's own pixels. The same photo
// reduced to 1920 pixels wide, as pickers hand photos on elsewhere, loses
// names to the small type.
TEST(RosterOcrRecognition, SmallTypeIsReadFromThePhotoAsTaken) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ClassListOptions o = schoolOptions(kSchoolLists[7], 7);
  o.width = 3600;
  o.pageFill = 0.56;
  o.fontFamily = QStringLiteral("Noto Sans CJK SC");
  const QString path = dir.filePath(QStringLiteral("small_type.jpg"));
  ASSERT_TRUE(test::writeClassListPhoto(o, path));
  EXPECT_EQ(str(limitImagePixels(path)), str(path));

  const cv::Mat photo = cv::imread(path.toStdString());
  cv::Mat reduced;
  cv::resize(photo, reduced, cv::Size(1920, photo.rows * 1920 / photo.cols), 0, 0, cv::INTER_AREA);
  const QString reducedPath = dir.filePath(QStringLiteral("small_type_1920.jpg"));
  ASSERT_TRUE(cv::imwrite(reducedPath.toStdString(), reduced, {cv::IMWRITE_JPEG_QUALITY, 92}));
  cv::Mat sample;
  cv::resize(photo(cv::Rect(photo.cols / 3, photo.rows / 3, photo.cols / 3, photo.rows / 6)), sample, {}, 0.5, 0.5,
             cv::INTER_AREA);
  cv::imwrite(test::artifactPath(QStringLiteral("roster_ocr_small_type.png")).toStdString(), sample);

  Tally full, small;
  const OcrRosterResult asTaken = recognize(limitImagePixels(path));
  ASSERT_FALSE(asTaken.error.has_value()) << str(*asTaken.error);
  full.add(o.names, asTaken, QString::fromUtf8(kSchoolLists[7].code));
  const OcrRosterResult fromCopy = recognize(reducedPath);
  ASSERT_FALSE(fromCopy.error.has_value()) << str(*fromCopy.error);
  small.add(o.names, fromCopy, QString::fromUtf8(kSchoolLists[7].code));
  std::printf("small type: as taken %d of %d right, %d wrong; 1920-pixel copy %d right, %d wrong\n",
              full.found, full.expected, full.wrong, small.found, small.wrong);
  EXPECT_GE(full.recall(), 0.98) << str(asTaken.names.join(' '));
  EXPECT_GE(full.precision(), 0.98) << str(asTaken.names.join(' '));
  EXPECT_GT(full.found, small.found);
  EXPECT_EQ(full.codes, 1);
}

// Pictures above 40 megapixels come back as a scaled copy within the bound;
// smaller ones, whatever their width, as they are.
TEST(RosterOcrRecognition, ThePickerBoundsOnlyPicturesAboveFortyMegapixels) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Case {
    int width, height;
    bool copied;
  };
  for (const Case c : {Case{4000, 3000, false}, Case{2000, 9000, false}, Case{8000, 6000, true}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    cv::Mat picture(c.height, c.width, CV_8UC3, cv::Scalar(240, 240, 240));
    cv::putText(picture, "Brisquel", {c.width / 4, c.height / 2}, cv::FONT_HERSHEY_SIMPLEX, 8, {20, 20, 20}, 12);
    const QString path = dir.filePath(QStringLiteral("picture_%1.jpg").arg(c.width));
    ASSERT_TRUE(cv::imwrite(path.toStdString(), picture, {cv::IMWRITE_JPEG_QUALITY, 80}));
    const QString handed = limitImagePixels(path);
    EXPECT_EQ(handed != path, c.copied);
    const cv::Mat read = cv::imread(handed.toStdString());
    ASSERT_FALSE(read.empty());
    EXPECT_LE(double(read.cols) * read.rows, kPickedImageMaxPixels);
    EXPECT_NEAR(double(read.cols) / read.rows, double(c.width) / c.height, 0.01);
    if (c.copied) {
      EXPECT_GT(double(read.cols) * read.rows, 0.95 * kPickedImageMaxPixels);
      QFile::remove(handed);
    }
  }
}

TEST(RosterOcrRecognition, ReadsPagesLyingSidewaysOrUpsideDown) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const ClassListOptions options = optionsFor(kLists[3], 3);
  const cv::Mat photo = test::photographClassList(options);
  for (const int turn : {cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180}) {
    SCOPED_TRACE(turn == cv::ROTATE_180 ? "upside down" : "sideways");
    cv::Mat turned;
    cv::rotate(photo, turned, turn);
    const QString path = dir.filePath(QStringLiteral("turned%1.jpg").arg(turn));
    ASSERT_TRUE(cv::imwrite(path.toStdString(), turned, {cv::IMWRITE_JPEG_QUALITY, 85}));
    const OcrRosterResult result = recognize(path);
    Tally t;
    t.add(options.names, result, QString::fromUtf8(kLists[3].code));
    EXPECT_GE(t.recall(), 0.97) << str(result.names.join(' '));
    EXPECT_EQ(t.wrong, 0) << str(result.names.join(' '));
    EXPECT_EQ(t.codes, 1);
    EXPECT_TRUE(inListOrder(options.names, result.names)) << str(result.names.join(' '));
  }
}

// A JPEG whose pixels are stored turned a quarter to the left, with the EXIF
// orientation 6 ("turn right to show").
QByteArray withExifOrientation6(const std::vector<uchar>& jpeg) {
  // APP1 "Exif\0\0" + little-endian TIFF with one IFD0 entry 0x0112 = 6.
  const unsigned char app1[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,
                                'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,
                                0x01, 0x00, 0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00,
                                0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  QByteArray bytes(reinterpret_cast<const char*>(jpeg.data()), 2);  // SOI
  bytes.append(reinterpret_cast<const char*>(app1), sizeof app1);
  bytes.append(reinterpret_cast<const char*>(jpeg.data()) + 2, qsizetype(jpeg.size()) - 2);
  return bytes;
}

TEST(RosterOcrRecognition, HonoursTheExifOrientationOfPhonePhotos) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ClassListOptions options = optionsFor(kLists[0], 0);
  options.width = 1200;
  const cv::Mat photo = test::photographClassList(options);
  cv::Mat stored;
  cv::rotate(photo, stored, cv::ROTATE_90_COUNTERCLOCKWISE);
  std::vector<uchar> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", stored, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90}));
  const QString path = dir.filePath(QStringLiteral("phone.jpg"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(withExifOrientation6(jpeg));
  file.close();

  const cv::Mat upright = readImageUpright(path);
  EXPECT_EQ(upright.cols, photo.cols);
  EXPECT_EQ(upright.rows, photo.rows);
  cv::Mat difference;
  cv::absdiff(upright, photo, difference);
  EXPECT_LT(cv::mean(difference)[0], 8.0);  // the same picture, give or take the JPEG

  EXPECT_THROW(readImageUpright(dir.filePath(QStringLiteral("none.jpg"))), std::runtime_error);
}

TEST(RosterOcrRecognition, DecodesCtcAgainstTheKeysWithBlankFirstAndSpaceLast) {
  const std::vector<QString> table = ctcCharacterTable(QByteArray("张\n三\nA\n"));
  ASSERT_EQ(table.size(), 5u);
  EXPECT_EQ(str(table[0]), "");
  EXPECT_EQ(str(table[1]), "张");
  EXPECT_EQ(str(table[3]), "A");
  EXPECT_EQ(str(table[4]), " ");

  // Steps: 张 张 blank 张 三 三 space blank; probabilities over 5 classes.
  const int best[] = {1, 1, 0, 1, 2, 2, 4, 0};
  std::vector<float> probs;
  for (const int b : best)
    for (int k = 0; k < 5; ++k) probs.push_back(k == b ? 0.9f : 0.025f);
  const std::vector<CtcChar> chars = decodeCtcGreedy(probs.data(), 8, 5);
  ASSERT_EQ(chars.size(), 4u);
  QString text;
  for (const CtcChar& c : chars) text += table[size_t(c.index)];
  EXPECT_EQ(str(text), "张张三 ");
  EXPECT_EQ(chars[2].firstStep, 4);
  EXPECT_EQ(chars[2].lastStep, 5);
  EXPECT_FALSE(chars[2].faint);

  // A faint glyph: no character outweighs the blank, but together they do
  // (张 then a step of blank 0.4, 三 0.35, A 0.25); a blank of 0.6 is a gap.
  const float faint[] = {0.05f, 0.9f, 0.03f, 0.01f, 0.01f,  //
                         0.4f, 0.0f, 0.35f, 0.25f, 0.0f,    //
                         0.6f, 0.0f, 0.2f, 0.2f, 0.0f,      //
                         0.9f, 0.05f, 0.05f, 0.0f, 0.0f};
  const std::vector<CtcChar> read = decodeCtcGreedy(faint, 4, 5);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].index, 1);
  EXPECT_FALSE(read[0].faint);
  EXPECT_EQ(read[1].index, 2);
  EXPECT_EQ(read[1].firstStep, 1);
  EXPECT_EQ(read[1].lastStep, 1);
  EXPECT_TRUE(read[1].faint);
}

TEST(RosterOcrRecognition, TheCommandPrintsOneJsonLine) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ClassListOptions options = optionsFor(kLists[5], 5);
  options.names = test::makeChineseNames(12, 55);
  options.rotationDegrees = 1;
  options.blurSigma = 0.8;
  const QString image = dir.filePath(QStringLiteral("名单 照片.jpg"));
  ASSERT_TRUE(test::writeClassListPhoto(options, image));
  const QString tool = QStringLiteral(BRISQUEL_BUILD_DIR "/bin/brisquel-roster-ocr");

  QProcess run;
  run.start(tool, {image});
  ASSERT_TRUE(run.waitForFinished(60000));
  EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
  const QByteArray out = run.readAllStandardOutput();
  EXPECT_EQ(out.count('\n'), 1);
  const QJsonObject json = QJsonDocument::fromJson(out).object();
  EXPECT_EQ(json.keys().size(), 6);
  QStringList names;
  for (const QJsonValue& v : json.value("names").toArray()) names.append(v.toString());
  EXPECT_EQ(names, options.names);
  EXPECT_EQ(str(json.value("classCode").toString()), "95");
  EXPECT_TRUE(json.value("rawText").toString().contains(options.names[0]));
  EXPECT_GT(json.value("elementCount").toInt(), 12);
  EXPECT_TRUE(json.value("error").isNull());
  EXPECT_GT(json.value("ms").toInt(), 0);
  // The keys in their order.
  EXPECT_TRUE(out.startsWith("{\"names\":[")) << out.toStdString();
  const qsizetype a = out.indexOf("\"classCode\""), b = out.indexOf("\"rawText\""),
                  c = out.indexOf("\"elementCount\""), d = out.indexOf("\"error\""),
                  e = out.indexOf("\"ms\"");
  EXPECT_TRUE(a < b && b < c && c < d && d < e) << out.toStdString();

  QProcess missing;
  const QString gone = dir.filePath(QStringLiteral("gone.jpg"));
  missing.start(tool, {gone});
  ASSERT_TRUE(missing.waitForFinished(60000));
  EXPECT_EQ(missing.exitCode(), 1);
  const QJsonObject failed = QJsonDocument::fromJson(missing.readAllStandardOutput()).object();
  EXPECT_EQ(str(failed.value("error").toString()), "文件不存在: " + str(gone));
  EXPECT_TRUE(failed.value("classCode").isNull());
  EXPECT_EQ(failed.value("elementCount").toInt(), 0);
}

}  // namespace
}  // namespace brisquel
