// The entry of the engine's test binary: the engine's remote operations are registered
// first, as the engine's own entry does, so that this process and every copy of it started
// as the other side of a connection serve them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/main_run.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  vantrel::engine::register_engine_operations();
  return RUN_ALL_TESTS();
}
