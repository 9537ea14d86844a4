// Root's setup through the authorization program, with a stand-in for pkexec that records
// its arguments and environment and ends with a chosen status.
#include "platform/AdminAuthorization.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/PlistValue.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

class AdminAuthorizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(setup_, "#!/bin/sh\nexit 0\n");
    ::chmod(setup_.c_str(), 0755);
  }
  // The stand-in writes its arguments, one a line, then its environment, and exits with
  // status after printing text to its error output.
  std::string standIn(int status, const std::string& text = "") {
    const std::string path = folder_.at("pkexec");
    // The first redirection truncates the record, so each run starts a new one. The environment
    // program is named by its full path because the child gets no PATH. The text sits in single
    // quotes, so it must not contain one.
    testing::writeFile(path, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + record_ +
                                 "'\necho --- >> '" + record_ + "'\n/usr/bin/env >> '" + record_ + "'\necho '" +
                                 text + "' >&2\nexit " + std::to_string(status) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The failure's name and reason, or "" when the run succeeded.
  std::string failureOf(const AdminAuthorization& authorization, PlistDictionary* details = nullptr) {
    // Only PlistError is turned into text; another exception fails the test. The details are
    // filled in only when the run fails.
    try {
      authorization.runSetupForUser(1234);
    } catch (const PlistError& e) {
      if (details) *details = e.details();
      return e.name() + ": " + e.reason();
    }
    return "";
  }

  // Declared first because the two paths below are built from it.
  testing::TemporaryFolder folder_;
  std::string setup_ = folder_.at("kavrell-setup");
  std::string record_ = folder_.at("record");
  // Puts a variable into the test's own environment, so its absence from the record shows that the
  // child did not inherit it.
  testing::ScopedEnvironment leak_{"KAVRELL_SECRET_PROBE", std::string("leaked")};
};

TEST_F(AdminAuthorizationTest, RunsTheSetupForTheUserWithNoEnvironment) {
  EXPECT_EQ(failureOf(AdminAuthorization(standIn(0), setup_)), "");
  const std::string record = testing::readFile(record_);
  // The part before the dashes holds the arguments, one a line, starting with the setup's path.
  EXPECT_EQ(record.substr(0, record.find("---")), setup_ + "\n--users\n1234\n");
  EXPECT_EQ(record.find("KAVRELL_SECRET_PROBE"), std::string::npos) << record;
  // The leading newline ties the match to the start of a line, so a variable whose name merely
  // ends in HOME does not count.
  EXPECT_EQ(record.find("\nHOME="), std::string::npos) << record;
}

TEST_F(AdminAuthorizationTest, FailuresSayWhatWentWrong) {
  // 126 and 127 are read as the authorizer's own answers, while another status such as 1 is put
  // down to the setup.
  const struct {
    int status;
    const char* failure;
  } cases[] = {
      {126, "Security: administrator authorization was dismissed"},
      {127, "Security: administrator authorization failed: not authorized, or no authentication agent is running"},
      {1, "Process: kavrell-setup failed"},
  };
  for (const auto& c : cases) {
    PlistDictionary details;
    EXPECT_EQ(failureOf(AdminAuthorization(standIn(c.status, "what happened"), setup_), &details), c.failure);
    EXPECT_EQ(details["Output"].stringValue(), "what happened\n") << c.status;
    EXPECT_EQ(details["Path"].stringValue(), setup_) << c.status;
  }
}

TEST_F(AdminAuthorizationTest, AMissingAuthorizerOrSetupRunsNothing) {
  // An empty path and a path with no file behind it must give the same failure.
  EXPECT_EQ(failureOf(AdminAuthorization("", setup_)),
            "Security: administrator authorization is unavailable: pkexec is not installed");
  EXPECT_EQ(failureOf(AdminAuthorization(folder_.at("no-pkexec"), setup_)),
            "Security: administrator authorization is unavailable: pkexec is not installed");
  EXPECT_EQ(failureOf(AdminAuthorization(standIn(0), folder_.at("no-setup"))), "Security: kavrell-setup is not installed");
  // The last case had a working authorizer, so a missing record shows that the setup was checked
  // before the authorizer was started.
  EXPECT_FALSE(std::filesystem::exists(record_));
}

TEST_F(AdminAuthorizationTest, TheDefaultsAreTheSystemsPkexecAndTheInstalledSetup) {
  // The expected setup path starts with the second argument alone; the temporary folder does not
  // appear in it.
  const InstalledLayout layout(folder_.path(), "/opt/k");
  const AdminAuthorization authorization(layout);
  EXPECT_EQ(authorization.setupPath(), "/opt/k/sbin/kavrell-setup");
  EXPECT_EQ(authorization.authorizerPath(), AdminAuthorization::findAuthorizer().value_or(""));
  // The machine running the test may have no pkexec, so its path is examined only when one is
  // found. It must be absolute and end in the program's name.
  if (auto pkexec = AdminAuthorization::findAuthorizer()) {
    EXPECT_EQ(pkexec->front(), '/');
    EXPECT_EQ(pkexec->substr(pkexec->rfind('/')), "/pkexec");
  }
}

}  // namespace
}  // namespace kavrell
