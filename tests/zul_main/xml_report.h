#ifndef ZUL_TESTS_ZUL_MAIN_XML_REPORT_H
#define ZUL_TESTS_ZUL_MAIN_XML_REPORT_H

// Reading JUnit reports back with a real XML parser, xmllint (ZUL_XMLLINT,
// set by the build; tools/install-deps installs it).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"

inline bool haveXmllint() { return executable(ZUL_XMLLINT); }

// The value of an XPath expression over the file, as xmllint prints it.
inline std::string xpath(const std::string& file, const std::string& expression) {
  Child lint({ZUL_XMLLINT, "--xpath", expression, file}, true);
  const int status = lint.finish();
  EXPECT_EQ(status, 0) << expression << " in\n" << fileText(file);
  // xmllint ends what it prints with a line end of its own.
  std::string value = lint.output();
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

struct XpathCase {
  const char* expression;
  std::string value;
};

// The file is well-formed XML and each expression has its value.
inline void expectReport(const std::string& file, const std::vector<XpathCase>& cases) {
  Child lint({ZUL_XMLLINT, "--noout", file}, true);
  EXPECT_EQ(lint.finish(), 0) << fileText(file);
  for (const XpathCase& c : cases) EXPECT_EQ(xpath(file, c.expression), c.value) << c.expression;
}

#endif  // ZUL_TESTS_ZUL_MAIN_XML_REPORT_H
