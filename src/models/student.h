#pragma once
// One pupil on the roster, and how it reads from and writes to roster.json.
#include <QChar>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace brisquel {

// The numbers a pupil may be known by besides the roster's own (see
// Student); empty texts when not known.
struct PupilNumbers {
  QString studentNumber;   // 学号
  QString registryNumber;  // 学籍号
  QString idCardNumber;    // 身份证号
  bool isEmpty() const { return studentNumber.isEmpty() && registryNumber.isEmpty() && idCardNumber.isEmpty(); }
  friend bool operator==(const PupilNumbers&, const PupilNumbers&) = default;
};

struct Student {
  // The largest sequence number a roster holds. Numbers above it in a file
  // are read as missing, so counting on from the largest never overflows.
  static constexpr int64_t kMaxSeq = 999'999'999;

  // Sequence number within the pupil's class (1, 2, 3, ...), at most
  // kMaxSeq. Each class code counts from 1; rosters from before kept their
  // numbers, which ran on across classes.
  int64_t seq = 0;
  // Never absent; empty only when a file entry had no name.
  QString name;
  // Grade-and-class code such as "71" or "712" (see class_code.h), or empty.
  QString classCode;
  // None until photographed, then the full path of the saved photo.
  std::optional<QString> photoLabel;
  // The numbers schools name photos by, empty when not known: 学号 (the
  // school's own), 学籍号 (the national pupil registry's) and the ID-card
  // number (身份证号, 18 characters, check digit checked on entry). The
  // ID-card number is personal data: lists show it masked (maskedIdCard),
  // it is never spoken and never logged.
  QString studentNumber;
  QString registryNumber;
  QString idCardNumber;
  // What the photo checks found in the saved photo that was kept
  // ("照片分辨率偏低"); empty when nothing, or not photographed.
  QStringList photoWarnings;

  // seq left-filled with '0' to at least three digits: 7 -> "007".
  QString seqPadded() const;
  // Identity used to find a record again: "<classCode>|<seq>", e.g. "71|12"
  // or "712|1". The number after the last "|" is the seq, so pupils of two
  // classes never share a key, whatever their numbers.
  QString key() const;
  // Base name of the photo file: "<classCode>_<seqPadded>_<name>", e.g.
  // "712_001_张三", so pupil 001 of one class never takes the file of pupil
  // 001 of another; "<seqPadded>_<name>" ("012_张三") without a class code.
  QString fileBaseName() const;

  // {"seq":…,"classCode":…,"name":…,"photoLabel":…|null}, always these four
  // members in this order, then "studentNumber", "registryNumber",
  // "idCardNumber" (strings) and "photoWarnings" (an array of strings), each
  // only when not empty, so a roster without them is written as before.
  nlohmann::ordered_json toJson() const;

  // Reads one roster entry. Unknown members are ignored; missing or null
  // members take their defaults. "seq" is truncated toward zero (2.7 -> 2);
  // a number beyond ±kMaxSeq reads as missing (0), like an absent one, and
  // the store numbers it afresh. Entries from older files carry "grade" and
  // "className" texts instead of "classCode"; those are turned into a code
  // with legacyCode(). Throws std::runtime_error when a member that is used
  // has the wrong JSON type.
  static Student fromJson(const nlohmann::json& json);
};

// Longest 学号 or 学籍号 kept; longer texts are refused on entry.
inline constexpr int kMaxPupilNumberLength = 40;

// What is wrong with an ID-card number (身份证号), or none when it is a
// well-formed one: 18 characters, 17 digits and a check digit (0-9 or X)
// that matches them, with a birth date that exists. A lower-case x is
// accepted (see normalizedIdCard).
std::optional<QString> idCardProblem(const QString& number);
// `number` with white space removed and x written X.
QString normalizedIdCard(const QString& number);
// The first 4 and last 4 characters with '*' between ("1101**********123X");
// shorter texts are starred all through. Empty stays empty.
QString maskedIdCard(const QString& number);
// What is wrong with a 学号 or 学籍号 (`what` names it in the message), or
// none: at most kMaxPupilNumberLength characters of letters, digits, '-'
// and '_'.
std::optional<QString> pupilNumberProblem(const QString& number, const QString& what);

// The digit value of `c`: '1'..'9' and 一..九 give 1..9. Anything else,
// including '0', 十 and full-width digits, gives none.
std::optional<int> digit(QChar c);

// Class code from the free-text grade and class of older files: the first
// digit found anywhere in each text, grade first ("七年级" + "三班" -> "73",
// "高二" + "10班" -> "21"). Empty unless both texts contain a digit.
QString legacyCode(const QString& grade, const QString& className);

}  // namespace brisquel
