// Fuzzes the class codes: reading a code, its faults, the one way it is
// written, and finding the code in the recognised lines of a class list.
// The input is UTF-8 text; its first line is read as a code, all its lines
// as the recognised lines.
// libFuzzer options: -max_len=4096
#include "models/class_code.h"
#include "services/roster_ocr_service.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// What every code that reads must satisfy.
void checkCode(const QString& code) {
  using namespace brisquel;
  const auto read = readClassCode(code);
  const ClassCodeFault fault = classCodeFault(code);
  require(read.has_value() == (fault == ClassCodeFault::None));
  const auto canonical = canonicalClassCode(code);
  require(canonical.has_value() == read.has_value());
  if (!read) {
    require(!otherReading(code).has_value());
    return;
  }
  require(read->grade >= kMinGrade && read->grade <= kMaxGrade);
  require(read->number >= kMinClass && read->number <= kMaxClass);
  // One class, one code: written back and read again it is the same class.
  require(*canonical == classCodeOf(*read));
  require(readClassCode(*canonical) == read);
  require(canonicalClassCode(*canonical) == canonical);
  require(!className(*read).isEmpty());
  if (const auto other = otherReading(code)) {
    require(code.size() == 3);
    require(!(*other == *read));
    require(other->grade >= 10 && other->grade <= kMaxGrade);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brisquel;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  const QStringList lines = text.split(QLatin1Char('\n'));
  checkCode(lines.value(0));
  if (const auto grade = gradeOfWord(lines.value(0))) require(*grade >= kMinGrade && *grade <= kMaxGrade);

  // Every code written from a grade and class reads back as that class.
  if (size >= 2) {
    const SchoolClass c{int(data[0] % 14), int(data[1] % 101)};
    const QString written = classCodeOf(c);
    const bool inRange = c.grade >= kMinGrade && c.grade <= kMaxGrade && c.number >= kMinClass && c.number <= kMaxClass;
    require(written.isEmpty() != inRange);
    if (inRange) require(readClassCode(written) == c);
  }

  // The code found in a class list's lines is one the station writes.
  if (const auto found = RosterOcrService::extractClassCode(lines)) {
    const auto read = readClassCode(*found);
    require(read.has_value());
    require(classCodeOf(*read) == *found);
  }
  return 0;
}
