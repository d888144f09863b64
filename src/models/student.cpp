/*
 * Converts a pupil's record to and from JSON, builds the texts that identify it, and checks the
 * numbers typed in for it. When reading, fromJson goes through the member helpers, which turn a
 * missing or null value into a default and throw on a wrong type. Entries without a class code
 * fall back to legacyCode, which relies on digit. The number checks return a message for the first
 * problem found, or nothing when the number passes.
 */
#include "models/student.h"

#include <QDate>

#include <cmath>
#include <stdexcept>
#include <string>

namespace brisquel {

namespace {

using Json = nlohmann::json;

// The member `name` of `object`, or nullptr when it is missing or null.
const Json* member(const Json& object, const char* name) {
  // The returned pointer refers into `object`, so it must not outlive it.
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] void wrongType(const char* name, const char* expected) {
  throw std::runtime_error(std::string("roster entry: \"") + name + "\" is not a " + expected);
}

// A string member; `fallback` when missing or null, throws on another type.
QString stringMember(const Json& object, const char* name, const QString& fallback = {}) {
  const Json* value = member(object, name);
  if (!value) return fallback;
  if (!value->is_string()) wrongType(name, "string");
  return QString::fromStdString(value->get_ref<const std::string&>());
}

// A number truncated toward zero; 0 (missing) when it lies beyond
// ±Student::kMaxSeq, so no caller ever counts past the int64_t range.
int64_t seqMember(const Json& object) {
  const Json* value = member(object, "seq");
  if (!value) return 0;
  constexpr int64_t max = Student::kMaxSeq;
  // The unsigned case must come first: is_number_integer is also true for unsigned values, and
  // reading one above the int64_t range as signed would wrap.
  if (value->is_number_unsigned()) {
    const auto u = value->get<uint64_t>();
    return u > static_cast<uint64_t>(max) ? 0 : static_cast<int64_t>(u);
  }
  if (value->is_number_integer()) {
    const auto i = value->get<int64_t>();
    return i > max || i < -max ? 0 : i;
  }
  if (value->is_number_float()) {
    // Truncating before the range check lets 999999999.9 through as 999999999. Infinities, NaN and
    // oversized values are turned away before the cast, which would be undefined for them.
    const double d = std::trunc(value->get<double>());
    if (!std::isfinite(d) || d > double(max) || d < -double(max)) return 0;
    return static_cast<int64_t>(d);
  }
  // wrongType never returns, so no value is needed after it.
  wrongType("seq", "number");
}

std::optional<int> firstDigit(const QString& text) {
  // Characters that digit rejects, zero among them, are passed over, so "0三" gives 3.
  for (const QChar c : text) {
    if (const auto d = digit(c)) return d;
  }
  return std::nullopt;
}

}  // namespace

QString Student::seqPadded() const {
  // Three is a minimum width: 1234 stays "1234".
  return QStringLiteral("%1").arg(seq, 3, 10, QLatin1Char('0'));
}

QString Student::key() const {
  return classCode + QLatin1Char('|') + QString::number(seq);
}

QString Student::fileBaseName() const {
  const QString numbered = seqPadded() + QLatin1Char('_') + name;
  return classCode.isEmpty() ? numbered : classCode + QLatin1Char('_') + numbered;
}

nlohmann::ordered_json Student::toJson() const {
  // ordered_json keeps members in the order they are inserted, so the order of the statements
  // below is the order in the file.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["seq"] = seq;
  json["classCode"] = classCode.toStdString();
  json["name"] = name.toStdString();
  // A null label reads back through member() as no label, so the absent state survives a round
  // trip.
  if (photoLabel)
    json["photoLabel"] = photoLabel->toStdString();
  else
    json["photoLabel"] = nullptr;
  // Written only when known: older stations read such a file as before.
  if (!studentNumber.isEmpty()) json["studentNumber"] = studentNumber.toStdString();
  if (!registryNumber.isEmpty()) json["registryNumber"] = registryNumber.toStdString();
  if (!idCardNumber.isEmpty()) json["idCardNumber"] = idCardNumber.toStdString();
  if (!photoWarnings.isEmpty()) {
    nlohmann::ordered_json warnings = nlohmann::ordered_json::array();
    for (const QString& w : photoWarnings) warnings.push_back(w.toStdString());
    json["photoWarnings"] = std::move(warnings);
  }
  return json;
}

Student Student::fromJson(const nlohmann::json& json) {
  // Without this check a non-object would pass as a pupil with default values, because find() on
  // it simply reports nothing found.
  if (!json.is_object()) throw std::runtime_error("roster entry is not an object");
  Student student;
  student.seq = seqMember(json);
  student.name = stringMember(json, "name");
  // Only a missing or null code leads to the older members; an empty string counts as present and
  // stays empty.
  if (member(json, "classCode")) {
    student.classCode = stringMember(json, "classCode");
  } else {
    // Older files: free-text grade and class instead of a code.
    student.classCode = legacyCode(stringMember(json, "grade"), stringMember(json, "className"));
  }
  // Read without stringMember so that a missing label stays nullopt instead of becoming an empty
  // text.
  if (const Json* label = member(json, "photoLabel")) {
    if (!label->is_string()) wrongType("photoLabel", "string");
    student.photoLabel = QString::fromStdString(label->get_ref<const std::string&>());
  }
  student.studentNumber = stringMember(json, "studentNumber");
  student.registryNumber = stringMember(json, "registryNumber");
  student.idCardNumber = stringMember(json, "idCardNumber");
  if (const Json* warnings = member(json, "photoWarnings")) {
    if (!warnings->is_array()) wrongType("photoWarnings", "array");
    for (const Json& w : *warnings) {
      if (!w.is_string()) wrongType("photoWarnings", "array of strings");
      student.photoWarnings.append(QString::fromStdString(w.get_ref<const std::string&>()));
    }
  }
  return student;
}

QString normalizedIdCard(const QString& number) {
  QString out;
  out.reserve(number.size());
  for (const QChar c : number) {
    if (c.isSpace()) continue;
    out.append(c == QLatin1Char('x') ? QLatin1Char('X') : c);
  }
  return out;
}

std::optional<QString> idCardProblem(const QString& number) {
  const QString n = normalizedIdCard(number);
  // The length is checked first because everything below indexes up to n[17].
  if (n.size() != 18) return QStringLiteral("身份证号应为 18 位（现为 %1 位）").arg(n.size());
  // Compared with '0' to '9' directly, since QChar::isDigit also accepts digits of other scripts,
  // which would spoil the subtraction of u'0' in the sum.
  for (int i = 0; i < 17; ++i)
    if (n[i] < QLatin1Char('0') || n[i] > QLatin1Char('9'))
      return QStringLiteral("身份证号前 17 位应为数字");
  const QChar last = n[17];
  if (!(last.isDigit() && last.unicode() < 128) && last != QLatin1Char('X'))
    return QStringLiteral("身份证号最后一位应为数字或 X");
  // Birth date: yyyyMMdd from the 7th character.
  const QDate born = QDate::fromString(n.mid(6, 8), QStringLiteral("yyyyMMdd"));
  // QDate rejects days that do not exist, such as 20230229.
  if (!born.isValid() || born.year() < 1900) return QStringLiteral("身份证号中的出生日期无效");
  // GB 11643: weights 2^(17-i) mod 11, the sum mod 11 picks the check digit.
  static constexpr int kWeights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  static constexpr char kCheck[] = "10X98765432";
  int sum = 0;
  for (int i = 0; i < 17; ++i) sum += (n[i].unicode() - u'0') * kWeights[i];
  // The remainder is the index into kCheck: a sum of 167 leaves 2, which picks 'X'.
  // normalizedIdCard has already made a typed x upper-case, so a plain comparison is enough.
  if (last != QLatin1Char(kCheck[sum % 11])) return QStringLiteral("身份证号校验位不符，请核对");
  return std::nullopt;
}

QString maskedIdCard(const QString& number) {
  // With eight characters or fewer, the first four and last four together would show the whole
  // text. An 18-character number gets ten stars in the middle.
  if (number.size() <= 8) return QString(number.size(), QLatin1Char('*'));
  return number.left(4) + QString(number.size() - 8, QLatin1Char('*')) + number.right(4);
}

std::optional<QString> pupilNumberProblem(const QString& number, const QString& what) {
  // An empty number passes both this test and the loop, so it is not reported as a problem.
  if (number.size() > kMaxPupilNumberLength)
    return QStringLiteral("%1过长（最多 %2 个字符）").arg(what).arg(kMaxPupilNumberLength);
  for (const QChar c : number) {
    const bool ok = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                    (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || c == QLatin1Char('-') || c == QLatin1Char('_');
    if (!ok) return QStringLiteral("%1只能包含字母、数字、- 和 _").arg(what);
  }
  return std::nullopt;
}

std::optional<int> digit(QChar c) {
  const char16_t u = c.unicode();
  if (u >= u'1' && u <= u'9') return u - u'0';
  static constexpr char16_t kChinese[] = u"一二三四五六七八九";
  // The index gives the value: 三 is at index 2 and yields 3. The loop stops at nine so that the
  // array's terminating zero is not compared.
  for (int i = 0; i < 9; ++i) {
    if (kChinese[i] == u) return i + 1;
  }
  return std::nullopt;
}

QString legacyCode(const QString& grade, const QString& className) {
  // Junior-middle grades (初一..初三) come out as 1..3 here: their digit is
  // found like any other, so they are not mapped to 7..9.
  const auto g = firstDigit(grade);
  const auto c = firstDigit(className);
  // One digit alone would give a one-character code that does not tell grade from class, so both
  // are required.
  if (!g || !c) return {};
  return QString::number(*g) + QString::number(*c);
}

}  // namespace brisquel
