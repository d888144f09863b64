#include "services/name_prior.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace brisquel {

namespace {

// Smoothing: a weight is counted as this much more, so that a character the
// table has never seen in a name is unlikely, not impossible.
constexpr double kSurnameSmoothing = 10;
constexpr double kGivenSmoothing = 30;
// A character the table has never seen in a name at all (媽, 會: characters
// of other scripts or of no names) counts as this weight alone.
constexpr double kUnseenSurname = 1;
constexpr double kUnseenGiven = 3;
// A traditional form (媽) in a list printed in simplified script: as good as
// never right, so that any character of names the pixels allow beside it
// (above NamePrior::kMinRatio) wins.
constexpr double kTraditionalForm = 0.01;
// Smoothing of the counts in text: a character the counts lack is as rare as
// one counted this often (about one in 100 000 characters of text), so that
// rare characters, traditional forms among them, gain no more than that.
constexpr double kTextSmoothing = 1000;

// A candidate other than the read character is weighed only when it is a
// CJK ideograph: names hold nothing else.
bool isIdeograph(const QString& c) {
  return c.size() == 1 && c[0].unicode() >= 0x4E00 && c[0].unicode() <= 0x9FFF;
}

}  // namespace

const NamePrior& NamePrior::instance() {
  static const NamePrior prior = [] {
    QFile file(QStringLiteral(":/brisquel/chinese_name_prior.txt"));
    if (!file.open(QIODevice::ReadOnly)) return NamePrior();
    return fromText(file.readAll());
  }();
  return prior;
}

NamePrior NamePrior::fromText(const QByteArray& text) {
  NamePrior prior;
  QList<QPair<double, QString>> surnames;
  for (const QByteArray& raw : text.split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() == 2 && parts[0] == QStringLiteral("T") && parts[1].size() == 1) {
      prior.traditional_.insert(parts[1]);
      continue;
    }
    if (parts.size() != 3) continue;
    bool ok = false;
    const double weight = parts[2].toDouble(&ok);
    if (!ok || weight <= 0 || !std::isfinite(weight)) continue;
    if (parts[0] == QStringLiteral("F") && parts[1].size() == 1) {
      prior.textCount_[parts[1]] += weight;
    } else if (parts[0] == QStringLiteral("S") && parts[1].size() <= 2) {
      if (!prior.surnameWeight_.contains(parts[1])) surnames.append({weight, parts[1]});
      prior.surnameWeight_[parts[1]] += weight;
    } else if (parts[0] == QStringLiteral("G") && parts[1].size() == 1) {
      prior.givenWeight_[parts[1]] += weight;
    }
  }
  std::stable_sort(surnames.begin(), surnames.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& s : surnames) prior.surnames_.append(s.second);
  double surnameTotal = 1, givenTotal = 1;
  for (const double w : prior.surnameWeight_) surnameTotal += w + kSurnameSmoothing;
  for (const double w : prior.givenWeight_) givenTotal += w + kGivenSmoothing;
  double textTotal = kTextSmoothing;
  for (const double n : prior.textCount_) textTotal += n + kTextSmoothing;
  prior.textTotal_ = std::log(textTotal);
  prior.surnameTotal_ = std::log(surnameTotal);
  prior.givenTotal_ = std::log(givenTotal);
  return prior;
}

double NamePrior::surnameScore(const QString& s) const {
  const auto w = surnameWeight_.constFind(s);
  if (w != surnameWeight_.cend()) return std::log(*w + kSurnameSmoothing) - surnameTotal_;
  return std::log(traditional_.contains(s) ? kTraditionalForm : kUnseenSurname) - surnameTotal_;
}

double NamePrior::givenScore(const QString& c) const {
  const auto w = givenWeight_.constFind(c);
  if (w != givenWeight_.cend()) return std::log(*w + kGivenSmoothing) - givenTotal_;
  return std::log(traditional_.contains(c) ? kTraditionalForm : kUnseenGiven) - givenTotal_;
}

double NamePrior::textRarity(const QString& c) const {
  if (textCount_.isEmpty()) return 0;
  return textTotal_ - std::log(textCount_.value(c) + kTextSmoothing);
}

QString NamePrior::decode(const QList<CharCandidates>& characters) const {
  QString read;
  for (const CharCandidates& c : characters) {
    if (c.candidates.isEmpty()) return QString();
    read += c.candidates.front().first;
  }
  const qsizetype n = characters.size();
  if (n < 2 || n > 4 || surnameWeight_.isEmpty()) return read;

  // The candidates worth weighing at each place: those not far below the
  // read one (ideographs), each with its log-probability and what it gains
  // back of the recognizer's lean towards common characters of text.
  QList<QList<QPair<QString, double>>> options;  // text, score
  for (const CharCandidates& c : characters) {
    const float top = std::max(c.candidates.front().second, 1e-6f);
    QList<QPair<QString, double>> here;
    for (const auto& [text, p] : c.candidates)
      if (here.isEmpty() || (p >= kMinRatio * top && p > 0 && isIdeograph(text)))
        here.append({text, std::log(std::max(double(p), 1e-6)) + kTextWeight * textRarity(text)});
    options.append(here);
  }
  // The best character for a place of the given name.
  auto bestGiven = [&](qsizetype i, double& score) {
    QString best;
    score = -1e300;
    for (const auto& [text, logP] : options[i]) {
      const double s = logP + kGivenWeight * givenScore(text);
      if (s > score) {
        score = s;
        best = text;
      }
    }
    return best;
  };

  QString bestName = read;
  double bestScore = -1e300;
  // A single surname.
  {
    QString name;
    double total = -1e300;
    for (const auto& [text, logP] : options[0]) {
      const double s = logP + kSurnameWeight * surnameScore(text);
      if (s > total) {
        total = s;
        name = text;
      }
    }
    for (qsizetype i = 1; i < n; ++i) {
      double s = 0;
      name += bestGiven(i, s);
      total += s;
    }
    bestName = name;
    bestScore = total;
  }
  // A double surname (欧阳, 司马…) over the first two places.
  if (n >= 3) {
    for (const auto& [a, logA] : options[0])
      for (const auto& [b, logB] : options[1]) {
        const QString surname = a + b;
        if (!surnameWeight_.contains(surname)) continue;
        QString name = surname;
        double total = logA + logB + kSurnameWeight * surnameScore(surname);
        for (qsizetype i = 2; i < n; ++i) {
          double s = 0;
          name += bestGiven(i, s);
          total += s;
        }
        if (total > bestScore) {
          bestScore = total;
          bestName = name;
        }
      }
  }
  return bestName;
}

}  // namespace brisquel
