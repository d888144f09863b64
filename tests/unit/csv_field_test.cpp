// CSV fields as the batch's report.csv and the class reports write them.
#include "models/csv_field.h"

#include <gtest/gtest.h>

namespace brisquel {
namespace {

TEST(CsvField, QuotesWhatWouldSplitAFieldAndKeepsFormulasAsText) {
  const struct {
    const char* text;
    const char* field;
  } cases[] = {
      {"张三.jpg", "张三.jpg"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", "'+1"},
      {"-2.jpg", "'-2.jpg"},
      {"@sum", "'@sum"},
      {"a=b", "a=b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(csvField(QString::fromUtf8(c.text)).toStdString(), std::string(c.field)) << c.text;
}

}  // namespace
}  // namespace brisquel
