#pragma once
// One pupil on the roster, and how it reads from and writes to roster.json.
#include <QChar>
#include <QString>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace brisquel {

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
  // members in this order.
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

// The digit value of `c`: '1'..'9' and 一..九 give 1..9. Anything else,
// including '0', 十 and full-width digits, gives none.
std::optional<int> digit(QChar c);

// Class code from the free-text grade and class of older files: the first
// digit found anywhere in each text, grade first ("七年级" + "三班" -> "73",
// "高二" + "10班" -> "21"). Empty unless both texts contain a digit.
QString legacyCode(const QString& grade, const QString& className);

}  // namespace brisquel
