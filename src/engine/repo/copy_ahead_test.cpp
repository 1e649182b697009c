// Reading a connection's stream ahead so that a worker can write it: the bytes and the close
// value come through unchanged, and a stream longer than what is held is read on from where
// the held bytes end, on the reading thread.
#include "engine/repo/copy_ahead.h"

#include <gtest/gtest.h>

#include <thread>

namespace vantrel::engine::repo {
namespace {

// A stream of a connection: hands out its text in small pieces, cannot move to another
// thread, and answers a hash report when closed.
class ConnectionLike final : public File {
 public:
  explicit ConnectionLike(std::string text) : text_(std::move(text)) {}
  std::size_t read_into(char* buf, std::size_t n) override {
    const std::size_t k = std::min({n, text_.size() - at_, std::size_t{1000}});
    text_.copy(buf, k, at_);
    at_ += k;
    return k;
  }
  CloseValue close() override {
    ++closes;
    return CloseValue(Report("digest"));
  }
  int closes = 0;

 private:
  std::string text_;
  std::size_t at_ = 0;
};

std::string text_of(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += std::to_string(i) + " ";
  return s.substr(0, n);
}

TEST(ReadAhead, HoldsASmallStreamWholeAndAnotherThreadReadsIt) {
  for (std::size_t size : {0, 1, 999, 1000, 65536, 100000}) {
    SCOPED_TRACE(size);
    auto in = std::make_shared<ConnectionLike>(text_of(size));
    ReadAhead ahead(in, 100000);
    EXPECT_EQ(in->closes, 1) << "the input is closed once it was read to its end";
    ASSERT_TRUE(ahead.thread_movable());
    std::string got;
    CloseValue value;
    std::thread([&] {
      got = ahead.read_all();
      value = ahead.close();
    }).join();
    EXPECT_EQ(got, text_of(size));
    ASSERT_TRUE(value.report());
    EXPECT_EQ(value.report()->sha1_digest, "digest");
  }
}

TEST(ReadAhead, ALongerStreamIsReadOnFromWhereTheHeldBytesEnd) {
  auto in = std::make_shared<ConnectionLike>(text_of(300000));
  ReadAhead ahead(in, 100000);
  EXPECT_FALSE(ahead.thread_movable());
  EXPECT_EQ(in->closes, 0);
  EXPECT_EQ(ahead.read_all(), text_of(300000));
  CloseValue value = ahead.close();
  EXPECT_EQ(in->closes, 1);
  ASSERT_TRUE(value.report());
  EXPECT_EQ(value.report()->sha1_digest, "digest");
}

}  // namespace
}  // namespace vantrel::engine::repo
