#include "models/student.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace brisquel {

namespace {

using Json = nlohmann::json;

// The member `name` of `object`, or nullptr when it is missing or null.
const Json* member(const Json& object, const char* name) {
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
  if (value->is_number_unsigned()) {
    const auto u = value->get<uint64_t>();
    return u > static_cast<uint64_t>(max) ? 0 : static_cast<int64_t>(u);
  }
  if (value->is_number_integer()) {
    const auto i = value->get<int64_t>();
    return i > max || i < -max ? 0 : i;
  }
  if (value->is_number_float()) {
    const double d = std::trunc(value->get<double>());
    if (!std::isfinite(d) || d > double(max) || d < -double(max)) return 0;
    return static_cast<int64_t>(d);
  }
  wrongType("seq", "number");
}

std::optional<int> firstDigit(const QString& text) {
  for (const QChar c : text) {
    if (const auto d = digit(c)) return d;
  }
  return std::nullopt;
}

}  // namespace

QString Student::seqPadded() const {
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
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["seq"] = seq;
  json["classCode"] = classCode.toStdString();
  json["name"] = name.toStdString();
  if (photoLabel)
    json["photoLabel"] = photoLabel->toStdString();
  else
    json["photoLabel"] = nullptr;
  return json;
}

Student Student::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw std::runtime_error("roster entry is not an object");
  Student student;
  student.seq = seqMember(json);
  student.name = stringMember(json, "name");
  if (member(json, "classCode")) {
    student.classCode = stringMember(json, "classCode");
  } else {
    // Older files: free-text grade and class instead of a code.
    student.classCode = legacyCode(stringMember(json, "grade"), stringMember(json, "className"));
  }
  if (const Json* label = member(json, "photoLabel")) {
    if (!label->is_string()) wrongType("photoLabel", "string");
    student.photoLabel = QString::fromStdString(label->get_ref<const std::string&>());
  }
  return student;
}

std::optional<int> digit(QChar c) {
  const char16_t u = c.unicode();
  if (u >= u'1' && u <= u'9') return u - u'0';
  static constexpr char16_t kChinese[] = u"一二三四五六七八九";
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
  if (!g || !c) return {};
  return QString::number(*g) + QString::number(*c);
}

}  // namespace brisquel
