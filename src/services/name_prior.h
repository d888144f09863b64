#pragma once
// What Chinese names look like, for reading names the recognizer is unsure
// of: surnames (single and double) and the characters of given names, each
// with how often it occurs. The table is services/data/chinese_name_prior.txt
// (compiled in; where it comes from is written at its top, and
// tools/names/make_name_prior.py writes it), how often characters occur in
// general text, and the characters that are
// traditional forms of others (媽 of 妈): a list printed in simplified
// script holds none, so where the recognizer is torn between such a form and
// a character of names, the name's character wins.
//
// decode() re-ranks the recognizer's candidates for each character of a name
// with these frequencies: a character wins over the one read first when the
// pixels allow both and names use it far more often than text does (涵 over
// 酒, 宇 over 字, 睿 over 容, 侯 over 候 as a surname). Characters the table
// does not know keep their chance: frequencies are smoothed, and the prior
// weighs less than a clear reading.
#include "services/text_recognizer.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace brisquel {

class NamePrior {
 public:
  // The compiled-in table.
  static const NamePrior& instance();
  // A table from the text of a prior file ("S <surname> <weight>",
  // "G <character> <weight>", "T <traditional form>", "F <character>
  // <count in text>", # comments).
  // Malformed lines are skipped.
  static NamePrior fromText(const QByteArray& text);

  // Surnames, most frequent first.
  const QStringList& surnames() const { return surnames_; }
  bool isSurname(const QString& s) const { return surnameWeight_.contains(s); }
  // A traditional form that no name of the table holds.
  bool isTraditionalForm(const QString& c) const { return traditional_.contains(c); }
  // Smoothed log-probabilities (natural logarithm): of a name starting with
  // this surname, and of a given name's character being this one. Both are
  // shares of their whole table, so that a double surname (one term for two
  // characters) and a single surname with a given character (two terms)
  // compare fairly.
  double surnameScore(const QString& s) const;
  double givenScore(const QString& c) const;
  // How rare a character is in general text: the negative logarithm of its
  // smoothed share (higher: rarer). The recognizer learnt from general text
  // and leans towards its common characters (容 over 睿, 路 over 璐, 候 over
  // 侯); a name's characters follow names, not text, so a candidate gains
  // back part of this lean.
  double textRarity(const QString& c) const;

  // The most likely name for a run of characters, each with its candidates
  // (most probable first; the first is the read character). Runs of other
  // than 2-4 characters, and characters without candidates, come back as
  // read.
  QString decode(const QList<CharCandidates>& characters) const;

  // How much the prior weighs against the pixels, and how far below the
  // read character's probability a candidate may lie and still be taken
  // (a ratio). The surname weighs more than the given name's characters: a
  // name in a list starts with a surname, and surnames are few and known,
  // while given names may use characters of any kind.
  static constexpr double kSurnameWeight = 1.0;
  static constexpr double kGivenWeight = 0.6;
  // How much of the recognizer's lean towards common characters of text a
  // candidate gains back: all of it (the pixels' probability divided by
  // the character's share of text, times its share of names).
  static constexpr double kTextWeight = 1.0;
  static constexpr double kMinRatio = 0.02;

 private:
  QHash<QString, double> surnameWeight_;
  QHash<QString, double> givenWeight_;
  // The logarithms of the tables' smoothed totals.
  double surnameTotal_ = 0;
  double givenTotal_ = 0;
  QHash<QString, double> textCount_;
  double textTotal_ = 0;
  QStringList surnames_;
  QSet<QString> traditional_;
};

}  // namespace brisquel
