#pragma once
// What the review screen holds and decides: the rows in order, the class
// code's checks and reading, splitting a pasted list, and the pupils a save
// hands to the roster.
#include "models/student.h"
#include "pages/roster/review_row.h"
#include "services/roster_service.h"

#include <QLineEdit>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace brisquel {

// `text` without the white space (as regular expressions see it, \s) at
// either end.
QString trimBlank(const QString& text);

class RosterReviewPageState {
 public:
  // Editor of the class code.
  QLineEdit* classCtrl = nullptr;
  // The name rows in numbering order.
  QList<ReviewRow*> rows;
  bool saving = false;

  // The text trimmed, then: "请填写年班级" when empty, "格式为年级加班号，如
  // 71、712、103" when it is not 2-4 digits starting with 1-9, "年级应为 1 到
  // 12，高一至高三为 10 到 12" or "班号应为 1 到 99" when the digits name no
  // grade or class (models/class_code.h tells how a code is read), none for a
  // valid code.
  static std::optional<QString> validateCode(const std::optional<QString>& text);
  // What a valid code stands for, shown under the class field: "对应：七年级
  // 12班", and for a code that a senior grade would write the same way
  // "对应：一年级12班（高二2班请填 1102）". Empty for anything else.
  static QString codeReading(const QString& text);
  // The names in a pasted text: split at line breaks, tabs, commas (, and
  // ，) and 、, each trimmed, blank ones left out.
  static QStringList splitNames(const QString& text);
  // Whether a pasted text is a list to split (holds one of those separators).
  static bool isNameList(const QString& text);
  // The class code the screen starts with.
  static QString startClassCode(const QString& classCode, const QString& lastClassCode);
  // The names the screen starts with: non-blank ones, unchanged; one empty
  // name when there are none.
  static QStringList startNames(const QStringList& initialNames);
  // `text` with every run of whitespace removed.
  static QString squeeze(const QString& text);
  // Where a row dragged from `from` to the gap before `to` ends up.
  static int moveTarget(int from, int to) { return from < to ? to - 1 : to; }

  // The squeezed, non-empty texts of the rows in order (repeats stay),
  // without the rows skipped as already in the class.
  QStringList names() const;
  // Rows with a name that are skipped as already in the class.
  int skippedCount() const;
  // The squeezed names of the roster's pupils of the class `code` names
  // (codes compared as the store keeps them: "1003" is "103"); none when
  // the code names no class.
  static QSet<QString> namesInClass(const QList<std::shared_ptr<const Student>>& roster, const QString& code);
  // The pupils of the rows with a name, in order, with their numbers.
  QList<RosterService::NewPupil> pupils() const;
  // What keeps the rows from being saved: a row with numbers but no name,
  // an ID-card number that is not one, a 学号 or 学籍号 that is too long or
  // holds other characters: "第 3 行：身份证号校验位不符，请核对". None when
  // the rows can be saved.
  std::optional<QString> numbersProblem() const;
};

}  // namespace brisquel
