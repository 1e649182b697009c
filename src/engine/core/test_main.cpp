// The entry of each engine library's test binary: the library's remote operations (and
// those of the libraries below it) are registered first, as the engine's own entry does, so
// that this process and every copy of it started as the other side of a connection serve
// them. VANTREL_TEST_REGISTER names the library's registration function.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantrel::engine {
void VANTREL_TEST_REGISTER();
}

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  vantrel::engine::VANTREL_TEST_REGISTER();
  return RUN_ALL_TESTS();
}
