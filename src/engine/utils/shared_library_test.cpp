/*
 * Checks SharedLibrary on Linux against the real C library: a function fetched through the macro
 * can be called with its declared type, and a missing library or symbol throws a
 * SharedLibraryError whose text names what was asked for.
 */
#include "engine/utils/shared_library.h"

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantrel::engine::utils {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

#ifdef __linux__
TEST(SharedLibraryTest, FunctionsAreTypedByTheirDeclaration) {
  SharedLibrary libc("libc.so.6", "the C library");
  auto length = VANTREL_FUNCTION(libc, strlen);
  EXPECT_EQ(length("seven c"), 7u);
  EXPECT_EQ(libc.file_name(), "libc.so.6");
}

TEST(SharedLibraryTest, ErrorsNameTheLibraryAndTheFunction) {
  try {
    SharedLibrary missing("libvantrel-none.so.9", "the test's library");
    // FAIL() records the failure and returns from the test instead of throwing, so the catch below
    // cannot swallow it.
    FAIL() << "loaded a library that does not exist";
  } catch (const SharedLibraryError& e) {
    EXPECT_THAT(e.what(), AllOf(HasSubstr("cannot load the test's library (libvantrel-none.so.9)"),
                                HasSubstr("No such file")));
  }
  SharedLibrary libc("libc.so.6", "the C library");
  try {
    libc.symbol("vantrel_no_such_function");
    FAIL() << "found a function that does not exist";
  } catch (const SharedLibraryError& e) {
    EXPECT_THAT(e.what(), HasSubstr("the C library (libc.so.6) has no function vantrel_no_such_function"));
  }
}
#endif

}  // namespace
}  // namespace vantrel::engine::utils
