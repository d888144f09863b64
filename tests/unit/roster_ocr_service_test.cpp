// The roster logic on a recognizer's answer: rows, names, repeats, headings,
// the fallback over line texts, class codes, and failures. A scripted
// recognizer stands in for the engine.
#include "services/roster_ocr_service.h"

#include "services/name_prior.h"

#include "task_runner.h"

#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <functional>
#include <map>
#include <vector>

namespace brisquel {
namespace {

std::string str(const QString& s) { return s.toStdString(); }
std::string str(const std::optional<QString>& s) { return s ? s->toStdString() : "<none>"; }

std::vector<std::string> strs(const QStringList& list) {
  std::vector<std::string> out;
  for (const QString& s : list) out.push_back(s.toStdString());
  return out;
}

// An element centred at (cx, cy), `h` high and 40 wide.
TextElement element(const QString& text, double cx, double cy, double h = 20) {
  return {text, {cx - 20, cy - h / 2, cx + 20, cy + h / 2}};
}

// A line holding `elements`; its text is theirs joined with spaces unless given.
TextLine line(QList<TextElement> elements, std::optional<QString> text = std::nullopt) {
  TextLine l;
  QStringList texts;
  for (const TextElement& e : elements) texts.append(e.text);
  l.text = text ? *text : texts.join(QLatin1Char(' '));
  l.elements = std::move(elements);
  return l;
}

// One block per line, in the given order.
RecognizedText answer(const QList<TextLine>& lines) {
  RecognizedText t;
  for (const TextLine& l : lines) t.blocks.append(TextBlock{{l}});
  return t;
}

// What the service did with its recognizers.
struct Script {
  std::mutex mutex;
  RecognizedText text;
  std::optional<std::string> failure;  // processImage throws this
  bool unavailable = false;            // the factory throws
  std::vector<std::string> events;     // "create", "process <path>", "close"
  Qt::HANDLE thread = nullptr;         // where processImage ran

  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
};

class ScriptedRecognizer : public TextRecognizer {
 public:
  explicit ScriptedRecognizer(std::shared_ptr<Script> script) : script_(std::move(script)) {
    script_->add("create");
  }
  QString engineName() const override { return QStringLiteral("Scripted"); }
  RecognizedText processImage(const QString& path) override {
    script_->add("process " + path.toStdString());
    script_->thread = QThread::currentThreadId();
    if (script_->failure) throw std::runtime_error(*script_->failure);
    return script_->text;
  }
  void close() override { script_->add("close"); }

 private:
  std::shared_ptr<Script> script_;
};

class RosterOcrServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    image_ = dir_.filePath(QStringLiteral("名单.jpg"));
    QFile file(image_);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not looked at by the scripted recognizer");
  }

  RosterOcrService service() {
    auto script = script_;
    return RosterOcrService(
        [script]() -> std::unique_ptr<TextRecognizer> {
          if (script->unavailable) throw std::runtime_error("识别模型未安装");
          return std::make_unique<ScriptedRecognizer>(script);
        },
        QStringLiteral("Scripted"));
  }

  OcrRosterResult recognize(const RecognizedText& text) {
    script_->text = text;
    return service().recognizeNow(image_);
  }

  QTemporaryDir dir_;
  QString image_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

// --- names from elements ---

struct NamesCase {
  const char* what;
  QList<TextLine> lines;
  std::vector<std::string> names;
};

TEST_F(RosterOcrServiceTest, ReadsNamesRowByRowLeftToRight) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const NamesCase cases[] = {
      {"rows within the tolerance, each read left to right (height 20: tolerance 12 -> 16)",
       {line({element("张三", 200, 100)}), line({element("李四", 100, 108)}),
        line({element("王五", 100, 160)})},
       {"李四", "张三", "王五"}},
      {"a row keeps the centre of the element that opened it",
       {line({element("甲乙", 50, 100)}), line({element("丙丁", 100, 115)}),
        line({element("戊己", 0, 130)})},
       {"甲乙", "丙丁", "戊己"}},
      {"the typical height is the upper middle value (100 of 10, 10, 100, 100): tolerance 60",
       {line({element("张三", 200, 100, 100)}), line({element("李四", 100, 150, 100)}),
        line({element("王五", 0, 400, 10)}), line({element("赵六", 10, 420, 10)})},
       {"李四", "张三", "王五", "赵六"}},
      {"two pupils of the same name both stay",
       {line({element("张三", 0, 100), element("李四", 200, 100)}),
        line({element("王五", 0, 200), element("张三", 200, 200)})},
       {"张三", "李四", "王五", "张三"}},
      {"headings, numbering and single characters",
       {line({element("姓名", 0, 50), element("班主任：李老师", 200, 50)}),
        line({element("1、张三", 0, 100), element("男", 200, 100)}),
        line({element("哈哈", 0, 150), element("哈哈哈", 200, 150)}),
        line({element("王", 0, 200)})},
       {"张三", "哈哈"}},
      {"an element without a number for its position is a row of its own, after the others",
       {line({element("王五", nan, nan)}), line({element("张三", 0, 100)})},
       {"张三", "王五"}},
      {"single characters: the line text is searched instead, its run not split",
       {line({element("张", 0, 100), element("三", 30, 100), element("李", 60, 100),
              element("四", 90, 100)},
             QStringLiteral("张三李四"))},
       {"张三李四"}},
      {"the fallback takes every run of every line, each through the name rules",
       {line({element("王", 0, 100)}, QStringLiteral("1.王小明 2.李四")),
        line({element("名", 0, 200)}, QStringLiteral("姓名 周一 赵六赵六王七")),
        line({element("李", 0, 300)}, QStringLiteral("李四"))},
       {"王小明", "李四", "赵六赵六王七"}},
  };
  for (const NamesCase& c : cases) {
    SCOPED_TRACE(c.what);
    const OcrRosterResult result = recognize(answer(c.lines));
    EXPECT_EQ(strs(result.names), c.names);
    EXPECT_FALSE(result.error.has_value()) << str(result.error);
  }
}

// A page of `count` names in `columns` columns, 45 px apart down and 500
// across. `down`: numbered down each column, else across each row. `cell`:
// the number a separate element before the name (a 序号 column), else
// printed in front ("3. 名三"). `number(i)` is the number printed for name i
// (0: none); names are 名一, 名二, … so the order can be read back.
QList<TextLine> numberedPage(int count, int columns, bool down, bool cell,
                             const std::function<int(int)>& number) {
  const QString digits = QStringLiteral("一二三四五六七八九十");
  const auto nameOf = [&](int i) { return QStringLiteral("名") + digits[i % 10] + digits[i / 10 % 10]; };
  const int rows = (count + columns - 1) / columns;
  std::map<int, QList<TextElement>> byRow;
  for (int i = 0; i < count; ++i) {
    const int r = down ? i % rows : i / columns, c = down ? i / rows : i % columns;
    const double x = 100 + 500 * c, y = 100 + 45 * r;
    const int n = number(i);
    if (cell) {
      if (n > 0) byRow[r].append(element(QString::number(n), x, y));
      byRow[r].append(element(nameOf(i), x + 80, y));
    } else {
      byRow[r].append(element((n > 0 ? QString::number(n) + QStringLiteral(". ") : QString()) + nameOf(i), x, y));
    }
  }
  QList<TextLine> lines{line({element(QStringLiteral("八年级（4）班学生名单"), 600, 30, 30)})};
  for (const auto& [r, elements] : byRow) lines.append(line(elements));
  return lines;
}

std::vector<std::string> namesInOrder(std::initializer_list<int> order) {
  const QString digits = QStringLiteral("一二三四五六七八九十");
  std::vector<std::string> out;
  for (int i : order) out.push_back(str(QStringLiteral("名") + digits[i % 10] + digits[i / 10 % 10]));
  return out;
}

// The list's own numbering decides the order, whatever the layout; where
// numbers are missing or repeated, the reading order that the numbers run
// along; no name is ever dropped.
TEST_F(RosterOcrServiceTest, NamesComeInTheListsOwnOrder) {
  const auto plain = [](int i) { return i + 1; };
  const struct {
    const char* what;
    QList<TextLine> page;
    std::vector<std::string> names;
    bool byNumbers;
  } cases[] = {
      {"one column", numberedPage(5, 1, true, false, plain), namesInOrder({0, 1, 2, 3, 4}), true},
      {"two columns numbered down", numberedPage(6, 2, true, false, plain), namesInOrder({0, 1, 2, 3, 4, 5}), true},
      {"three columns numbered down, number cells", numberedPage(7, 3, true, true, plain),
       namesInOrder({0, 1, 2, 3, 4, 5, 6}), true},
      {"numbered across", numberedPage(6, 3, false, false, plain), namesInOrder({0, 1, 2, 3, 4, 5}), true},
      {"a table in two halves side by side", numberedPage(6, 2, true, true, plain),
       namesInOrder({0, 1, 2, 3, 4, 5}), true},
      {"a skipped number", numberedPage(4, 2, true, false, [](int i) { return i < 2 ? i + 1 : i + 2; }),
       namesInOrder({0, 1, 2, 3}), true},
      {"student numbers", numberedPage(4, 2, true, true, [](int i) { return 2024070100 + i; }),
       namesInOrder({0, 1, 2, 3}), true},
      {"a number missing, columns numbered down", numberedPage(6, 2, true, false, [](int i) { return i == 4 ? 0 : i + 1; }),
       namesInOrder({0, 1, 2, 3, 4, 5}), false},
      {"a number read twice keeps both names", numberedPage(6, 2, true, true, [](int i) { return i == 4 ? 4 : i + 1; }),
       namesInOrder({0, 1, 2, 3, 4, 5}), false},
      {"a number missing, numbered across", numberedPage(6, 3, false, false, [](int i) { return i == 1 ? 0 : i + 1; }),
       namesInOrder({0, 1, 2, 3, 4, 5}), false},
      {"no numbers: row by row", numberedPage(6, 2, true, false, [](int) { return 0; }),
       namesInOrder({0, 3, 1, 4, 2, 5}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const OcrRosterResult result = recognize(answer(c.page));
    EXPECT_EQ(strs(result.names), c.names);
    ASSERT_EQ(result.numbers.size(), result.names.size());
    EXPECT_EQ(!result.numbers.first().isEmpty(), c.byNumbers);
  }
  // The numbers used are reported as printed.
  const OcrRosterResult skipped =
      recognize(answer(numberedPage(4, 2, true, false, [](int i) { return i < 2 ? i + 1 : i + 2; })));
  EXPECT_EQ(strs(skipped.numbers), (std::vector<std::string>{"1", "2", "4", "5"}));
}

// --- tables ---

// A printed table: `header` (empty: none) over `rows`, each cell one element
// 20 high; column k is centred at 100 + 150 k, `halves` tables side by side
// (the second 800 to the right), rows 30 apart under a heading.
QList<TextLine> tablePage(const QStringList& header, const QList<QStringList>& rows, int halves = 1) {
  QList<TextLine> lines{line({element(QStringLiteral("2025级初一(12)班 学生信息表"), 500, 20, 30)})};
  const int perHalf = int((rows.size() + halves - 1) / halves);
  auto put = [&](QList<TextElement>& row, int half, int column, const QString& text) {
    if (!text.isEmpty()) row.append(element(text, 100 + 800 * half + 150 * column, 0));
  };
  auto lineAt = [](QList<TextElement> row, double y) {
    for (TextElement& e : row) {
      e.box.top = y - 10;
      e.box.bottom = y + 10;
    }
    return line(row);
  };
  if (!header.isEmpty()) {
    QList<TextElement> row;
    for (int h = 0; h < halves; ++h)
      for (int k = 0; k < header.size(); ++k) put(row, h, k, header[k]);
    lines.append(lineAt(row, 70));
  }
  for (int r = 0; r < perHalf; ++r) {
    QList<TextElement> row;
    for (int h = 0; h < halves; ++h) {
      const int i = h * perHalf + r;
      if (i >= rows.size()) continue;
      for (int k = 0; k < rows[i].size(); ++k) put(row, h, k, rows[i][k]);
    }
    lines.append(lineAt(row, 100 + 30 * r));
  }
  return lines;
}

QList<QStringList> schoolRows() {
  return {
      {"1", "2025071001", "张子涵", "女", "走读"}, {"2", "2025071002", "李宇", "男", ""},
      {"3", "2025071004", "王晨昊", "男", "住校"}, {"4", "2025071005", "侯嫣然", "女", "转入"},
      {"5", "2025071006", "曾思远", "男", "走读"}, {"6", "2025071007", "赵一诺", "女", ""},
  };
}

// Under a header, names come from the 姓名 column only; 序号 gives the
// order and 学号 stays with its pupil; the notes never become pupils.
TEST_F(RosterOcrServiceTest, ReadsTablesByTheirColumns) {
  const QStringList header = {"序号", "学号", "姓名", "性别", "备注"};
  const std::vector<std::string> all = {"张子涵", "李宇", "王晨昊", "侯嫣然", "曾思远", "赵一诺"};
  const std::vector<std::string> ids = {"2025071001", "2025071002", "2025071004",
                                        "2025071005", "2025071006", "2025071007"};
  const struct {
    const char* what;
    QList<TextLine> page;
  } cases[] = {
      {"one table", tablePage(header, schoolRows())},
      {"two halves side by side, read down the first half first", tablePage(header, schoolRows(), 2)},
      {"学生姓名 names the column", tablePage({"序号", "学号", "学生姓名", "性别", "备注"}, schoolRows())},
      {"no header: the column that looks most like names", tablePage({}, schoolRows())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const OcrRosterResult result = recognize(answer(c.page));
    EXPECT_EQ(strs(result.names), all);
    EXPECT_EQ(strs(result.studentNumbers), ids);
    EXPECT_EQ(str(result.classCode), "712");
  }

  // Without 序号 a table is read down its name columns, left to right.
  QList<QStringList> noSeq;
  for (QStringList row : schoolRows()) noSeq.append(row.mid(1));
  const OcrRosterResult halves = recognize(answer(tablePage({"学号", "姓名", "性别", "备注"}, noSeq, 2)));
  EXPECT_EQ(strs(halves.names), all);
  // Without a header, a column of repeating words that look like names (a
  // 职务 column) is no column of names; a half-filled column of names stays.
  QList<QStringList> duties = schoolRows();
  for (int i = 0; i < duties.size(); ++i)
    duties[i][4] = i % 2 ? QString() : i % 4 ? QStringLiteral("团员") : QStringLiteral("班长");
  EXPECT_EQ(strs(recognize(answer(tablePage({}, duties))).names), all);
  QList<QStringList> five = schoolRows().mid(0, 5);
  for (QStringList& row : five) row[4].clear();
  EXPECT_EQ(strs(recognize(answer(tablePage({}, five, 2))).names),
            (std::vector<std::string>{"张子涵", "李宇", "王晨昊", "侯嫣然", "曾思远"}));
  // A 性别 cell read onto the name beside it comes off again; a name that
  // ends in 男 within its own cell keeps it.
  QList<TextLine> stuck = tablePage(header, schoolRows());
  for (TextLine* row : {&stuck[4], &stuck[7]}) {
    const bool joined = row == &stuck[4];
    TextElement& name = row->elements[2];
    if (joined) {
      // 王晨昊 and 男 as one element, from the name's cell into the 性别 cell.
      name.text += row->elements[3].text;
      name.box.left += 35;
      name.box.right = row->elements[3].box.right;
      row->elements.removeAt(3);
    } else {
      name.text = QStringLiteral("赵一男");
    }
  }
  EXPECT_EQ(strs(recognize(answer(stuck)).names),
            (std::vector<std::string>{"张子涵", "李宇", "王晨昊", "侯嫣然", "曾思远", "赵一男"}));
  // A name of the heading or a word beside the table is no pupil.
  QList<TextLine> page = tablePage(header, schoolRows());
  page.insert(1, line({element(QStringLiteral("周明"), 100, 45)}));
  page.append(line({element(QStringLiteral("走读"), 700, 120)}));
  EXPECT_EQ(strs(recognize(answer(page)).names), all);
}

// Candidates for each character of `text`: the read one at `p`, then the
// given alternatives.
TextElement candidatesElement(const QString& text, double cx, double cy,
                              const std::map<int, QList<QPair<QString, float>>>& alternatives) {
  TextElement e = element(text, cx, cy);
  for (qsizetype i = 0; i < text.size(); ++i) {
    CharCandidates c;
    c.candidates.append({text.mid(i, 1), 0.9f});
    if (const auto a = alternatives.find(int(i)); a != alternatives.end()) {
      c.candidates.front().second = a->second.front().second;
      c.candidates.append(a->second.mid(1));
    }
    e.characters.append(c);
  }
  return e;
}

// A character the pixels allow is taken over the read one when names use
// it far more; a clear reading stays.
TEST_F(RosterOcrServiceTest, DecodesNamesWithWhatNamesLookLike) {
  const struct {
    const char* what;
    const char* text;
    std::map<int, QList<QPair<QString, float>>> alternatives;
    const char* name;
  } cases[] = {
      {"涵 over 酒", "张子酒", {{2, {{"酒", 0.55f}, {"涵", 0.35f}}}}, "张子涵"},
      {"宇 over 字", "李字", {{1, {{"字", 0.6f}, {"宇", 0.3f}}}}, "李宇"},
      {"晨昊 over 展吴", "王展吴", {{1, {{"展", 0.5f}, {"晨", 0.4f}}}, {2, {{"吴", 0.5f}, {"昊", 0.4f}}}}, "王晨昊"},
      {"侯 over 候 as a surname", "候明", {{0, {{"候", 0.5f}, {"侯", 0.4f}}}}, "侯明"},
      {"曾 over 會", "會思远", {{0, {{"會", 0.6f}, {"曾", 0.3f}}}}, "曾思远"},
      {"a clear reading stays", "张子酒", {{2, {{"酒", 0.97f}, {"涵", 0.01f}}}}, "张子酒"},
      {"吴 stays a surname", "吴明", {{0, {{"吴", 0.6f}, {"昊", 0.3f}}}}, "吴明"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QString text = QString::fromUtf8(c.text);
    const OcrRosterResult result = recognize(answer({line({candidatesElement(text, 100, 100, c.alternatives)})}));
    EXPECT_EQ(strs(result.names), std::vector<std::string>{c.name});
  }
  // Candidates that do not fit the text are not used.
  TextElement odd = candidatesElement(QStringLiteral("张子酒"), 100, 100, {{2, {{"酒", 0.5f}, {"涵", 0.4f}}}});
  odd.characters.removeLast();
  EXPECT_EQ(strs(recognize(answer({line({odd})})).names), std::vector<std::string>{"张子酒"});
}

TEST(NamePrior, ReadsItsTable) {
  const NamePrior prior = NamePrior::fromText(
      "# comment\nS 王 100\nS 欧阳 5\nG 涵 50\nG 酒 1\nS 坏\nG 长长 3\nX 李 4\nS 李 -1\n");
  EXPECT_EQ(strs(prior.surnames()), (std::vector<std::string>{"王", "欧阳"}));
  EXPECT_TRUE(prior.isSurname(QStringLiteral("欧阳")));
  EXPECT_FALSE(prior.isSurname(QStringLiteral("李")));
  EXPECT_GT(prior.givenScore(QStringLiteral("涵")), prior.givenScore(QStringLiteral("酒")));
  EXPECT_GT(prior.givenScore(QStringLiteral("酒")), prior.givenScore(QStringLiteral("長")));
  EXPECT_EQ(prior.textRarity(QStringLiteral("酒")), 0.0);  // no counts: no lean to undo
  const NamePrior counted = NamePrior::fromText("S 王 100\nF 容 50000\nF 睿 1000\nF 坏\n");
  EXPECT_GT(counted.textRarity(QStringLiteral("睿")), counted.textRarity(QStringLiteral("容")));
  EXPECT_GT(counted.textRarity(QStringLiteral("璐")), counted.textRarity(QStringLiteral("睿")));
  // The compiled-in table knows the common surnames, single and double.
  const NamePrior& table = NamePrior::instance();
  EXPECT_GT(table.surnames().size(), 300);
  for (const char* s : {"王", "李", "张", "侯", "曾", "欧阳", "司马", "诸葛"})
    EXPECT_TRUE(table.isSurname(QString::fromUtf8(s))) << s;
  EXPECT_GT(table.givenScore(QStringLiteral("涵")), table.givenScore(QStringLiteral("酒")));
  EXPECT_GT(table.surnameScore(QStringLiteral("侯")), table.surnameScore(QStringLiteral("候")));
  // Traditional forms are known as such (媽, 會), never the characters of
  // names (乾 is one), and weigh less than a character no name holds.
  EXPECT_TRUE(table.isTraditionalForm(QStringLiteral("媽")));
  EXPECT_TRUE(table.isTraditionalForm(QStringLiteral("會")));
  EXPECT_FALSE(table.isTraditionalForm(QStringLiteral("妈")));
  EXPECT_FALSE(table.isTraditionalForm(QStringLiteral("嫣")));
  EXPECT_FALSE(table.isTraditionalForm(QStringLiteral("乾")));
  EXPECT_LT(table.givenScore(QStringLiteral("媽")), table.givenScore(QStringLiteral("妈")));
  // Forms of address after a surname (王妈妈) make no given names.
  EXPECT_LT(table.givenScore(QStringLiteral("妈")), table.givenScore(QStringLiteral("嫣")));
}

TEST(NamePrior, ATraditionalFormLosesToACharacterOfNamesThePixelsAllow) {
  const NamePrior prior = NamePrior::fromText("S 曾 100\nG 嫣 4\nG 澜 40\nT 媽\n");
  const auto read = [](std::initializer_list<std::pair<const char*, float>> list) {
    CharCandidates c;
    for (const auto& [text, p] : list) c.candidates.append({QString::fromUtf8(text), p});
    return c;
  };
  // 媽 read far more surely than 嫣, which names hold but rarely.
  EXPECT_EQ(str(prior.decode({read({{"曾", 0.99f}}), read({{"媽", 0.94f}, {"嫣", 0.03f}}), read({{"澜", 0.99f}})})),
            "曾嫣澜");
  // Below the least share of the read one's probability, the pixels decide.
  EXPECT_EQ(str(prior.decode({read({{"曾", 0.99f}}), read({{"媽", 0.99f}, {"嫣", 0.01f}}), read({{"澜", 0.99f}})})),
            "曾媽澜");
}

// A double surname is one surname over two characters: it weighs against a
// single surname and a given character together, and wins where the pixels
// allow it (申屠 over 申居); a surname of the table's far tail (候, 那) loses
// to a common one the pixels allow (侯, 邢).
TEST(NamePrior, WeighsSurnamesByHowManyPeopleHoldThem) {
  const NamePrior& table = NamePrior::instance();
  const auto read = [](std::initializer_list<std::pair<const char*, float>> list) {
    CharCandidates c;
    for (const auto& [text, p] : list) c.candidates.append({QString::fromUtf8(text), p});
    return c;
  };
  const struct {
    const char* what;
    QList<CharCandidates> characters;
    const char* name;
  } cases[] = {
      {"申屠 over 申居", {read({{"申", 0.96f}}), read({{"居", 0.59f}, {"屠", 0.38f}}), read({{"倩", 0.93f}})}, "申屠倩"},
      {"令狐 over 冷狐", {read({{"冷", 0.6f}, {"令", 0.35f}}), read({{"狐", 0.97f}}), read({{"明", 0.99f}})}, "令狐明"},
      {"夏侯 over 夏候", {read({{"夏", 0.97f}}), read({{"候", 0.62f}, {"侯", 0.27f}}), read({{"志", 0.99f}}), read({{"国", 0.94f}})},
       "夏侯志国"},
      {"侯 over 候", {read({{"候", 0.87f}, {"侯", 0.12f}}), read({{"昊", 0.9f}})}, "侯昊"},
      {"邢 over 那", {read({{"那", 0.82f}, {"邢", 0.13f}}), read({{"心", 0.99f}}), read({{"俊", 0.95f}})}, "邢心俊"},
      {"a single surname stays", {read({{"申", 0.98f}}), read({{"明", 0.95f}, {"屠", 0.03f}})}, "申明"},
      {"a clear 候 stays", {read({{"候", 0.99f}, {"侯", 0.01f}}), read({{"昊", 0.9f}})}, "候昊"},
      // Characters common in text, which the recognizer leans to, lose to
      // characters of names the pixels allow.
      {"睿 over 容", {read({{"武", 1.0f}}), read({{"鑫", 1.0f}}), read({{"容", 0.68f}, {"睿", 0.28f}})}, "武鑫睿"},
      {"璐 over 路", {read({{"康", 0.99f}}), read({{"路", 0.6f}, {"璐", 0.19f}})}, "康璐"},
      {"聂 over 我", {read({{"我", 0.5f}, {"聂", 0.06f}}), read({{"明", 0.99f}}), read({{"辉", 0.98f}})}, "聂明辉"},
      // A traditional form, rare in text as it is, stays below a character
      // of names.
      {"嫣 over 媽", {read({{"傅", 0.7f}}), read({{"媽", 0.83f}, {"嫣", 0.08f}}), read({{"佳", 0.96f}})}, "傅嫣佳"},
      {"a clear 容 stays", {read({{"武", 1.0f}}), read({{"鑫", 1.0f}}), read({{"容", 0.985f}, {"睿", 0.015f}})}, "武鑫容"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(str(table.decode(c.characters)), c.name);
  }
  EXPECT_GT(table.surnameScore(QStringLiteral("侯")) - table.surnameScore(QStringLiteral("候")), 2.5);
  EXPECT_GT(table.textRarity(QStringLiteral("睿")), table.textRarity(QStringLiteral("容")) + 2);
  EXPECT_GT(table.surnameScore(QStringLiteral("金")), table.surnameScore(QStringLiteral("今")));
  EXPECT_LT(table.surnameScore(QStringLiteral("王")), 0.0);
}

TEST_F(RosterOcrServiceTest, ReportsLinesAndEveryElement) {
  RecognizedText text;
  text.blocks.append(TextBlock{{line({element("七年级（3）班", 100, 20, 30)}),
                                line({element("1", 0, 100), element("张三", 100, 100)})}});
  text.blocks.append(TextBlock{{line({element("", 0, 150), element("李四", 100, 150)})}});
  const OcrRosterResult result = recognize(text);
  EXPECT_EQ(strs(result.names), (std::vector<std::string>{"张三", "李四"}));
  EXPECT_EQ(str(result.classCode), "73");
  EXPECT_EQ(str(result.rawText), "七年级（3）班\n1 张三\n 李四");
  EXPECT_EQ(result.elementCount, 5);  // the empty one counts
  EXPECT_FALSE(result.error.has_value());
}

TEST_F(RosterOcrServiceTest, AnImageWithoutTextIsNoFailure) {
  const OcrRosterResult result = recognize({});
  EXPECT_TRUE(result.names.isEmpty());
  EXPECT_FALSE(result.classCode.has_value());
  EXPECT_EQ(str(result.rawText), "");
  EXPECT_EQ(result.elementCount, 0);
  EXPECT_FALSE(result.error.has_value());
}

// --- cleanName ---

TEST(RosterOcrCleanName, KeepsTheFirstRunOfTwoToSixCharacters) {
  const struct {
    const char* text;
    std::optional<std::string> name;
  } cases[] = {
      {"张三", "张三"},
      {"  1、张三  ", "张三"},
      {"１２．李四", "李四"},          // full-width digits and point
      {"(3) 王五", "王五"},
      {"十一：赵六", "赵六"},
      {"\u3000\t7. 孙七\n", "孙七"},   // ideographic space and tab trimmed
      {"一王五", "王五"},              // a leading numeral is numbering
      {"百里守约", "里守约"},
      {"王小明 1", "王小明"},
      {"王小明(男)", "王小明"},
      {"12.王小明男", "王小明男"},
      {"A张三", "张三"},
      {"张·三", "张·三"},
      {"阿卜杜拉•买买提", "阿卜杜拉•买"},  // only the first 6
      {"欧阳娜娜娜娜娜", "欧阳娜娜娜娜"},
      {"\U00020000张三", "张三"},        // a character outside the BMP ends no run
      {"哈哈", "哈哈"},
      {"哈哈哈", std::nullopt},
      {"娜娜娜娜娜娜娜", std::nullopt},  // the first 6 are one character
      {"王", std::nullopt},
      {"张 三", std::nullopt},
      {"姓名", std::nullopt},
      {"班主任：李老师", std::nullopt},
      {"学生名单", std::nullopt},
      {"七年级（3）班", std::nullopt},  // 年级 is a heading word
      // Grades, terms and dates are heading; but a heading word only starts a
      // name of three or four characters, and one-character words only ever
      // match whole tokens.
      {"初二(1)班花名册", std::nullopt},
      {"初二", std::nullopt},
      {"高一", std::nullopt},
      {"2024年秋季学期", std::nullopt},
      {"2024 秋季", std::nullopt},
      {"9月1日", std::nullopt},
      {"2023级7班", std::nullopt},
      {"北京市第一中学", std::nullopt},  // the school's name, longer than a run
      {"实验小学", std::nullopt},
      {"周一娜", "周一娜"},
      {"高一鸣", "高一鸣"},
      {"班小雨", "班小雨"},
      {"李月", "李月"},
      {"王年华", "王年华"},
      {"三年级", std::nullopt},
      {"01 周一娜", "周一娜"},
      {"1.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<QString> name = RosterOcrService::cleanName(QString::fromUtf8(c.text));
    EXPECT_EQ(name ? std::optional<std::string>(str(*name)) : std::nullopt, c.name);
  }
}

TEST(RosterOcrCleanName, RunsAreFoundLeftToRightWithoutOverlap) {
  EXPECT_EQ(strs(RosterOcrService::cjkRuns(QStringLiteral("张三李四王五赵六 甲A乙丙"))),
            (std::vector<std::string>{"张三李四王五", "赵六", "乙丙"}));
  EXPECT_EQ(strs(RosterOcrService::cjkRuns(QStringLiteral("张三李四王五赵"))),
            (std::vector<std::string>{"张三李四王五"}));
  EXPECT_TRUE(RosterOcrService::cjkRuns(QStringLiteral("1 2 3")).isEmpty());
}

TEST(RosterOcrCleanName, HeadingWordsIncludeGradesTermsAndDates) {
  const QStringList& words = RosterOcrService::headerWords();
  EXPECT_EQ(str(words.first()), "姓名");
  EXPECT_EQ(str(words[29]), "班主任");
  for (const char* w : {"初一", "初二", "初三", "高一", "高二", "高三", "七年级", "八年级", "九年级", "班",
                        "学期", "学年", "名单", "花名册", "年", "月"})
    EXPECT_TRUE(words.contains(QString::fromUtf8(w))) << w;
  EXPECT_EQ(QSet<QString>(words.begin(), words.end()).size(), words.size()) << "no word twice";
}

// --- extractClassCode ---

TEST(RosterOcrClassCode, FindsTheGradeAndClassOfTheFirstLineThatNamesThem) {
  const struct {
    std::vector<const char*> lines;
    std::optional<std::string> code;
  } cases[] = {
      {{"七年级（3）班"}, "73"},
      {{"初二(1)班"}, "81"},
      {{"初一 3班"}, "73"},
      {{"八年级二班"}, "82"},
      {{"高一年级 7.3班"}, "73"},
      {{"2023级7班"}, "37"},
      {{"7-3"}, std::nullopt},
      {{"十班"}, std::nullopt},
      {{"初三（二）班 学生名单"}, "92"},
      {{"初三 学生名单"}, std::nullopt},     // 初三 alone names no class
      {{"九年级 5 班"}, "95"},               // white space is dropped first
      {{"7—3 年级"}, "73"},                  // rule 3 with the dash
      {{"年级 7、4"}, "74"},
      {{"7.30班"}, "730"},                    // classes run to 99
      {{"7.305班"}, std::nullopt},
      {{"７年级３班"}, std::nullopt},          // full-width digits do not count
      {{"七年级（0）班"}, std::nullopt},
      {{"学生名单", "", "九年级（5）班", "七年级（3）班"}, "95"},
      {{}, std::nullopt},
      // Grade words, and classes of two digits.
      {{"初二(1)班"}, "81"},
      {{"高一(12)班"}, "1012"},
      {{"七年级（4）班"}, "74"},
      {{"八年级12班"}, "812"},
      {{"高二（2）班"}, "1102"},
      {{"高三12班 名单"}, "1212"},
      {{"高一年级（3）班"}, "103"},
      {{"高中二年级 5班"}, "1105"},
      {{"初中一年级(10)班"}, "710"},
      {{"2024届 高三（9）班"}, "1209"},
      {{"高2(3)班"}, "1103"},
      {{"一年级12班"}, "112"},
      {{"六年级十二班"}, "612"},
      {{"三年级二十班"}, "320"},
      {{"五年级（九十九）班"}, "599"},
      {{"初一 十班"}, "710"},
      {{"十一年级3班"}, std::nullopt},         // 十一年级 names no grade
      {{"高12班"}, std::nullopt},
      {{"七年级 学生名单 高一3班"}, "103"},  // the next grade word is tried
      // Numbers.
      {{"712班"}, "712"},
      {{"（1012）班"}, "1012"},
      {{"112班"}, "112"},                     // the code rule: 一年级12班
      {{"1003班"}, "103"},
      {{"7.12班"}, "712"},
      {{"12年级3班"}, "1203"},
      {{"10-3班"}, "103"},
      {{"七年3班"}, "73"},
      {{"学号20230712班级"}, std::nullopt},  // a code must be a whole number
      {{"年级 12.12"}, "1212"},
      {{"130班"}, "130"},                     // 一年级30班
      {{"100班"}, std::nullopt},
  };
  for (const auto& c : cases) {
    QStringList lines;
    for (const char* l : c.lines) lines.append(QString::fromUtf8(l));
    SCOPED_TRACE(str(lines.join(QStringLiteral(" | "))));
    const std::optional<QString> code = RosterOcrService::extractClassCode(lines);
    EXPECT_EQ(code ? std::optional<std::string>(str(*code)) : std::nullopt, c.code);
  }
}

// --- failures and the recognizer's life ---

TEST_F(RosterOcrServiceTest, AMissingFileIsReportedAndTheRecognizerClosed) {
  const QString missing = dir_.filePath(QStringLiteral("没有这张.jpg"));
  const OcrRosterResult result = service().recognizeNow(missing);
  EXPECT_EQ(str(result.error), "文件不存在: " + str(missing));
  EXPECT_TRUE(result.names.isEmpty());
  EXPECT_FALSE(result.classCode.has_value());
  EXPECT_EQ(str(result.rawText), "");
  EXPECT_EQ(result.elementCount, 0);
  EXPECT_EQ(script_->events, (std::vector<std::string>{"create", "close"}));
}

TEST_F(RosterOcrServiceTest, ARecognizerFailureComesBackWithItsTrace) {
  script_->failure = "无法读取该图片，请换一张";
  const OcrRosterResult result = service().recognizeNow(image_);
  ASSERT_TRUE(result.error.has_value());
  const QStringList parts = result.error->split(QLatin1Char('\n'));
  ASSERT_GE(parts.size(), 2);
  EXPECT_EQ(str(parts[0]), "无法读取该图片，请换一张");
  EXPECT_TRUE(parts[1].contains(QStringLiteral("RosterOcrService::recognize"))) << str(parts[1]);
  EXPECT_TRUE(result.names.isEmpty());
  EXPECT_FALSE(result.classCode.has_value());
  EXPECT_EQ(str(result.rawText), "");
  EXPECT_EQ(result.elementCount, 0);
  EXPECT_EQ(script_->events,
            (std::vector<std::string>{"create", "process " + str(image_), "close"}));
}

TEST_F(RosterOcrServiceTest, AnUnavailableRecognizerIsAFailureToo) {
  script_->unavailable = true;
  const OcrRosterResult result = service().recognizeNow(image_);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_TRUE(result.error->startsWith(QStringLiteral("识别模型未安装\n"))) << str(result.error);
  EXPECT_EQ(result.elementCount, 0);
  EXPECT_TRUE(script_->events.empty());
}

TEST_F(RosterOcrServiceTest, RecognizesOffTheCallingThreadAndClosesTheRecognizer) {
  script_->text = answer({line({element("张三", 0, 100)})});
  RosterOcrService ocr = service();
  const OcrRosterResult result = test::run(ocr.recognize(image_));
  EXPECT_EQ(strs(result.names), (std::vector<std::string>{"张三"}));
  EXPECT_NE(script_->thread, QThread::currentThreadId());
  EXPECT_EQ(script_->events,
            (std::vector<std::string>{"create", "process " + str(image_), "close"}));

  const QString missing = dir_.filePath(QStringLiteral("gone.jpg"));
  EXPECT_EQ(str(test::run(ocr.recognize(missing)).error), "文件不存在: " + str(missing));
}

// The warm-up runs on the service's worker, once, waiting while the station
// is busy; a recognition started meanwhile waits for it and comes after it.
TEST_F(RosterOcrServiceTest, ARecognitionDuringTheWarmUpWaitsForIt) {
  script_->text = answer({line({element("张三", 0, 100)})});
  auto script = script_;
  std::atomic<int> busyAnswers{3};
  std::atomic<int> steps{0};
  std::atomic<Qt::HANDLE> warmThread{nullptr};
  RosterOcrService ocr(
      [script]() -> std::unique_ptr<TextRecognizer> { return std::make_unique<ScriptedRecognizer>(script); },
      QStringLiteral("Scripted"), [script, &steps, &warmThread](const std::function<void()>& beforeStep) {
        beforeStep();
        ++steps;
        warmThread = QThread::currentThreadId();
        QThread::msleep(150);  // loading
        beforeStep();
        script->add("warm");
      });
  QFuture<void> warming = ocr.warmUp([&busyAnswers] { return busyAnswers-- > 0; });
  ocr.warmUp();  // a second call starts nothing
  const OcrRosterResult result = test::run(ocr.recognize(image_));
  EXPECT_TRUE(warming.isFinished());
  EXPECT_EQ(steps, 1);
  EXPECT_LT(busyAnswers, 0) << "the warm-up waited while the station was busy";
  EXPECT_EQ(strs(result.names), (std::vector<std::string>{"张三"}));
  EXPECT_NE(warmThread.load(), QThread::currentThreadId());
  EXPECT_EQ(script_->thread, warmThread.load()) << "the same worker reads the page";
  EXPECT_EQ(script_->events,
            (std::vector<std::string>{"warm", "create", "process " + str(image_), "close"}));
  ocr.warmUp().waitForFinished();
  EXPECT_EQ(steps, 1) << "once per service";
}

// A warm-up still waiting for the station ends when stopped, before its
// next step; none starts afterwards.
TEST_F(RosterOcrServiceTest, AStoppedWarmUpEndsBeforeItsNextStep) {
  std::atomic<int> steps{0};
  RosterOcrService ocr(
      [] { return std::unique_ptr<TextRecognizer>(); }, QStringLiteral("Scripted"),
      [&steps](const std::function<void()>& beforeStep) {
        beforeStep();
        ++steps;
      });
  const QFuture<void> warming = ocr.warmUp([] { return true; });  // always busy
  QThread::msleep(250);
  ocr.stopWarmUp();
  EXPECT_TRUE(warming.isFinished());
  ocr.warmUp().waitForFinished();
  EXPECT_EQ(steps, 0);
}

TEST(RosterOcrEngine, IsPpOcrV4) {
  EXPECT_EQ(str(RosterOcrService::instance().engineName()), "PP-OCRv4");
}

}  // namespace
}  // namespace brisquel
