// The web client and the latest-version check against the web stand-in on 127.0.0.1.
#include "client/core/corbisk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "client/core/latest_check.h"
#include "web_standin.h"

namespace vantrel::core {
namespace {

using ::testing::HasSubstr;
using testing::SilentServer;
using testing::WebStandIn;
using testing::WebStandInOptions;

constexpr const char* PASSWORD = "correct horse";

WebStandInOptions options(bool https = false) {
  WebStandInOptions o;
  o.https = https;
  o.password = PASSWORD;
  return o;
}

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before the variable is overwritten, because the pointer from getenv
    // may not survive the change.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset is removed again rather than left empty, as the two can mean
  // different things to a reader.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CorbiskTest, TheProbeFindsTheBaseFromTheServersRoot) {
  WebStandIn root(options());
  WebStandInOptions prefixed_options = options();
  // The probe asks for "/api/" at the bare root, so the prefix in the expected base can only come
  // from the address that answered after redirection.
  prefixed_options.prefix = "/sub/dir";
  WebStandIn prefixed(prefixed_options);

  EXPECT_EQ(Corbisk(root.url() + "/some/path?x=1", "alice", PASSWORD).base(), root.url() + "/");
  EXPECT_EQ(Corbisk(prefixed.url(), "alice", PASSWORD).base(), prefixed.url() + "/sub/dir/");
  // Credentials in the address are dropped, never sent.
  Corbisk web("http://mallory:pw@" + root.url().substr(7), "alice", PASSWORD);
  web.check();
  // The answer names the user of the constructor, not the one written into the address.
  EXPECT_EQ(web.get_current_user()["username"], "alice");
}

TEST(CorbiskTest, AddressesAndCredentialsAreRefusedBeforeAnyRequest) {
  WebStandIn web(options());
  const std::string host = web.url().substr(7);
  EXPECT_THROW(Corbisk(host, "alice", PASSWORD), HttpBadUrl);
  EXPECT_THROW(Corbisk("ftp://" + host, "alice", PASSWORD), HttpBadUrl);
  EXPECT_THROW(Corbisk("http://", "alice", PASSWORD), HttpBadUrl);
  EXPECT_THROW(Corbisk(web.url(), "", PASSWORD), std::invalid_argument);
  EXPECT_THROW(Corbisk(web.url(), "alice", ""), std::invalid_argument);
  // Must stay ahead of any successful construction in this test, since a probe would be recorded
  // too.
  EXPECT_TRUE(web.requests().empty());
  // The scheme is lowered, while the host keeps its case and the port is kept.
  EXPECT_EQ(Corbisk::root_of("HTTPS://Host.example:8443/a/b#c"), "https://Host.example:8443/");
}

TEST(CorbiskTest, ErrorStatusesCarryTheirTextAndTheLoginPageIsNoApi) {
  WebStandIn web(options());
  // Construction succeeds despite the wrong password because the probe sends no credentials; the
  // refusal appears in check().
  Corbisk wrong(web.url(), "alice", "wrong");
  try {
    wrong.check();
    // Records a failure and returns from the test without throwing, so the handler below cannot
    // hide it.
    FAIL() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(std::string(e.what()), "401 Client Error: Unauthorized for url: " + web.url() + "/api/");
  }
  WebStandInOptions login = options();
  // The probe follows the redirect to a page whose address does not end in "/api/", so this is
  // HttpUnreachable rather than a status error.
  login.login_redirect = true;
  WebStandIn login_page(login);
  EXPECT_THROW(Corbisk(login_page.url(), "alice", PASSWORD), HttpUnreachable);
}

TEST(CorbiskTest, AServerThatNeverAnswersEndsTheCallInTime) {
  SilentServer silent;
  // Short limits keep the wait well below a second; the version check further down is given none
  // and has to end by its own.
  http::Limits limits{std::chrono::milliseconds(300), std::chrono::milliseconds(600)};
  EXPECT_THROW(Corbisk("http://127.0.0.1:" + std::to_string(silent.port()), "alice", PASSWORD, limits),
               HttpUnreachable);
  LatestCheck check("http://127.0.0.1:" + std::to_string(silent.port()) + "/vantrel/latest_version", "1.0");
  EXPECT_THROW(check.is_latest(), LatestCheckFailed);
}

TEST(CorbiskTest, CertificatesAreVerifiedAgainstTheStoreTheEnvironmentNames) {
  WebStandIn web(options(true));
  {
    ScopedEnv no_file("SSL_CERT_FILE", "/nonexistent/none.pem");
    ScopedEnv no_dir("SSL_CERT_DIR", "/nonexistent");
    EXPECT_THROW(Corbisk(web.url(), "alice", PASSWORD), HttpUnreachable);
  }
  EXPECT_TRUE(web.requests().empty());  // the handshake failed: nothing was sent
  ScopedEnv ca("SSL_CERT_FILE", web.ca_file());
  Corbisk trusted(web.url(), "alice", PASSWORD);
  EXPECT_NO_THROW(trusted.check());
}

TEST(LatestCheckTest, ComparesTheAnnouncedVersion) {
  struct Case {
    const char* current;
    std::optional<std::string> announced;  // nullopt: the server answers 404
    std::optional<bool> latest;            // nullopt: LatestCheckFailed
    const char* error;
  };
  // The flag is true when the running version is at least the announced one. A release candidate
  // sorts before its release, so 4.3.0rc1 is outdated against 4.3.0, while 4.3.0.post1 sorts after
  // it. The epoch in "1!0.1" outranks any version without one, even 9.9. Blanks and line ends
  // around the announced text do not matter.
  const std::vector<Case> cases = {
      {"4.2.0", "4.3.0\n", false, ""},
      {"4.3.0", " 4.3.0\n", true, ""},
      {"4.3.1", "4.3.0", true, ""},
      {"4.3.0rc1", "4.3.0", false, ""},
      {"4.3.0.post1", "4.3.0", true, ""},
      {"1!0.1", "9.9", true, ""},
      {"4.3.0", "not a version", std::nullopt, "invalid latest_version: not a version"},
      {"bogus", "4.3.0", std::nullopt, "invalid current_version: bogus"},
      {"4.3.0", std::nullopt, std::nullopt, "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    WebStandInOptions o = options();
    o.latest_version = c.announced;
    WebStandIn web(o);
    LatestCheck check(web.url() + "/latest", c.current);  // a redirect to the version's address
    if (c.latest) {
      EXPECT_EQ(check.is_latest(), *c.latest);
    } else {
      try {
        check.is_latest();
        // Unlike FAIL, this does not leave the function, so the remaining cases still run.
        ADD_FAILURE() << "no error";
      } catch (const LatestCheckFailed& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.error));
      }
    }
  }
  // A development build never asks.
  WebStandIn web(options());
  EXPECT_TRUE(LatestCheck(web.url() + "/latest", "DEV").is_latest());
  EXPECT_TRUE(web.requests().empty());
}

}  // namespace
}  // namespace vantrel::core
