// Invisible characters in pupils' names: what goes, what stays, and the
// roster store that never keeps them.
#include "models/clean_name.h"
#include "services/roster_service.h"

#include "task_runner.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace brisquel {
namespace {

// Checks the cleaning of names first on single strings, then through the roster store, which must
// apply the same cleaning to what it is given. Strings are compared as UTF-16 units in hex,
// because a failure over an invisible character would otherwise print two texts that look alike.
std::string hex(const QString& s) {
  std::string out;
  for (QChar c : s) out += QString::asprintf("%04X ", c.unicode()).toStdString();
  return out;
}

// The joiner U+200D is the one character here whose fate depends on its neighbours: it stays
// between two Devanagari letters, but goes at the edges, beside a digit, between Chinese
// characters and between emoji.
TEST(CleanName, RemovesWhatCannotBeSeenAndKeepsTheRest) {
  const struct {
    const char* label;
    // Built with an explicit length where the text holds a NUL, which would otherwise end it
    // early.
    QString in;
    QString out;
  } cases[] = {
      {"plain", u"张三"_qs, u"张三"_qs},
      {"NUL", QString::fromUtf16(u"张\0三", 3), u"张三"_qs},
      {"controls", u"\u0001张\u001F三\u007F\u0085"_qs, u"张三"_qs},
      {"right-to-left override", u"\u202E张三\u202C"_qs, u"张三"_qs},
      {"embeddings", u"\u202A\u202B\u202D李四"_qs, u"李四"_qs},
      {"isolates", u"\u2066\u2067\u2068王五\u2069"_qs, u"王五"_qs},
      {"marks", u"\u200E\u200F\u061C赵六"_qs, u"赵六"_qs},
      {"zero width", u"欧\u200B阳\u200C娜\u2060娜\uFEFF"_qs, u"欧阳娜娜"_qs},
      {"soft hyphen and invisible operators", u"An\u00ADna\u2062"_qs, u"Anna"_qs},
      {"joiner at the edges", u"\u200D张三\u200D"_qs, u"张三"_qs},
      {"joiner between a letter and a digit", u"A\u200D1"_qs, u"A1"_qs},
      {"joiner between Chinese characters", u"王\u200D五"_qs, u"王五"_qs},
      {"joiner between two letters", u"\u0915\u094D\u200D\u0937"_qs, u"\u0915\u094D\u200D\u0937"_qs},
      {"joiner in an emoji sequence", u"\U0001F468\u200D\U0001F469"_qs, u"\U0001F468\U0001F469"_qs},
      {"a lone surrogate", QString::fromUtf16(u"张\xD800三", 3), u"张三"_qs},
      {"a pair kept", u"\U00020000三"_qs, u"\U00020000三"_qs},
      {"white space stays", u" 张 三 "_qs, u" 张 三 "_qs},
      {"middle dot stays", u"买买提·艾力"_qs, u"买买提·艾力"_qs},
      {"nothing left", u"\u200B\u202E"_qs, QString()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(hex(cleanName(c.in)), hex(c.out));
  }
  // Rows count from 1, so the second and fourth names give 2 and 4.
  EXPECT_EQ(namesNeedingCleaning({u"张三"_qs, u"\u202E李四"_qs, u"王五"_qs, QString::fromUtf16(u"赵\0六", 3)}), (QList<int>{2, 4}));
  EXPECT_EQ(rowList({3}).toStdString(), "第 3 行");
  // Past five rows the list is cut and the total given instead.
  EXPECT_EQ(rowList({1, 2, 3, 4, 5, 6, 7}).toStdString(), "第 1、2、3、4、5 等 7 行");
}

TEST(CleanName, TheStoreKeepsNoInvisibleCharacters) {
  // Declared before the store so that it outlives it: the folder is deleted on destruction.
  QTemporaryDir folder;
  const QString path = folder.path();
  RosterService store([path] { return path; });
  test::run(store.load());
  // Four names go in, but the third is empty once cleaned and is not counted.
  const int added = test::run(store.addNames(
      u"71"_qs, {u"\u202E张三"_qs, QString::fromUtf16(u"李\0四", 3), u"\u200B\u2066"_qs, u"王\u200D五"_qs}));
  EXPECT_EQ(added, 3) << "a name of nothing but invisible characters is no name";
  QStringList names;
  for (const auto& s : store.students()) names.append(s->name);
  EXPECT_EQ(names, (QStringList{u"张三"_qs, u"李四"_qs, u"王五"_qs}));
}

}  // namespace
}  // namespace brisquel
