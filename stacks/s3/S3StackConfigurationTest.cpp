// The S3 stack kinds: defaults, the checks of every field, names and URLs, the file
// format (credentials blob, older keys, endpoint modes) and where the secret is kept.
#include "stacks/s3/S3StackConfiguration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "foundation/Archiving.h"
#include "foundation/testing/TestSupport.h"
#include "platform/KeyedArchiver.h"
#include "platform/testing/NoKeychain.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/DataCompression.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;

constexpr const char* kStack = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
constexpr const char* kIdent = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

class MemoryKeychain : public Keychain {
 public:
  KeychainLookup findGenericPassword(const std::string& service, const std::string& account) override {
    auto it = items.find(service + "/" + account);
    if (it == items.end()) return KeychainLookup(KeychainStatus::ItemNotFound, "item not found");
    return KeychainLookup::found(it->second);
  }
  KeychainResult addGenericPassword(const KeychainItemAttributes& attributes, const std::string& password) override {
    items[attributes.service + "/" + attributes.account] = password;
    return {};
  }
  KeychainResult modifyGenericPassword(const std::string& service, const std::string& account,
                                       const std::string& password) override {
    auto it = items.find(service + "/" + account);
    if (it == items.end()) return {KeychainStatus::ItemNotFound, "item not found"};
    it->second = password;
    return {};
  }
  std::map<std::string, std::string> items;
};

// Writes an archive whose root claims a configuration class and holds the given keys.
class ForgedS3Configuration : public PlistObject {
 public:
  ForgedS3Configuration(std::string className, PlistDictionary fields)
      : className_(std::move(className)), fields_(std::move(fields)) {}
  std::string className() const override { return className_; }
  std::string description() const override { return "forged"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeObject(std::string(kStack), StackConfiguration::kUUIDKey);
    for (const auto& [key, value] : fields_) coder.encodeObject(value, key);
  }

 private:
  std::string className_;
  PlistDictionary fields_;
};

class S3StackConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StackAWSConfiguration::registerKinds();
    Keychain::setDefaultKeychain(std::make_shared<testing::NoKeychain>());
  }
  void TearDown() override { Keychain::setDefaultKeychain(nullptr); }

  static std::shared_ptr<StackAWSConfiguration> definedAWS() {
    auto config = StackAWSConfiguration::makeWithDefaults();
    config->setUUID(kStack);
    config->setServiceKeyIdentifier(kIdent);
    config->setServiceAccessKey(kSecret);
    config->setBucketName("kavrell-test");
    config->setStackName("Office");
    return config;
  }

  std::string fileFor() const { return folder_.at(StackConfiguration::filenameForIdentifier(kStack)); }

  // Writes the configuration as a file and reads it back.
  template <class T>
  std::shared_ptr<T> roundTrip(const StackConfiguration& config) {
    config.writeToPath(WBPath::pathWithPath(fileFor()), false);
    return std::dynamic_pointer_cast<T>(StackConfiguration::readFromURL(fileFor(), 0));
  }

  std::shared_ptr<StackConfiguration> readForged(const std::string& className, PlistDictionary fields) {
    PlistObjectRef forged = std::make_shared<ForgedS3Configuration>(className, std::move(fields));
    PlistData data = dataForRootObject(PlistValue(forged), true);
    testing::writeFile(fileFor(), std::string(data.begin(), data.end()));
    return StackConfiguration::readFromURL(fileFor(), 0);
  }

  TemporaryFolder folder_;
  TemporaryFolder userData_;
  testing::ScopedEnvironment dataHome_{"XDG_DATA_HOME", userData_.path()};
};

TEST_F(S3StackConfigurationTest, DefaultsOfBothKinds) {
  auto aws = StackAWSConfiguration::makeWithDefaults();
  auto s3ish = StackS3ishConfiguration::makeWithDefaults();
  EXPECT_EQ(aws->region(), "us-west-2");
  EXPECT_EQ(s3ish->region(), "");
  for (const StackAWSConfiguration* config : {static_cast<StackAWSConfiguration*>(aws.get()),
                                              static_cast<StackAWSConfiguration*>(s3ish.get())}) {
    EXPECT_EQ(config->replacementThreshold(), 30u);
    EXPECT_TRUE(config->serviceKeyIdentifier().empty() && config->serviceAccessKey().empty());
    EXPECT_FALSE(config->defined());
    EXPECT_EQ(config->containerName(), "(undefined)");
    EXPECT_EQ(config->humanReadableDescription(), "Undefined");
  }
  EXPECT_EQ(aws->type(), 3);
  EXPECT_EQ(s3ish->type(), 4);
  EXPECT_EQ(aws->humanReadableType(), "AWS S3");
  EXPECT_EQ(s3ish->humanReadableType(), "S3-Compatible");
  s3ish->setServiceName("Wasabi Cloud");
  EXPECT_EQ(s3ish->humanReadableType(), "Wasabi Cloud");
  EXPECT_EQ(StackConfiguration::classNameForType(3), std::string(StackAWSConfiguration::kArchivedClassName));
}

TEST_F(S3StackConfigurationTest, EachFieldThatFailsIsNamed) {
  struct Case {
    const char* what;
    std::function<void(StackAWSConfiguration&)> change;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases{
      {"defined", [](StackAWSConfiguration&) {}, std::nullopt},
      {"key id of 15", [](auto& c) { c.setServiceKeyIdentifier(std::string(15, 'A')); }, "serviceKeyIdentifier"},
      {"key id of 16", [](auto& c) { c.setServiceKeyIdentifier(std::string(16, 'A')); }, std::nullopt},
      {"secret of 19", [](auto& c) { c.setServiceAccessKey(std::string(19, 's')); }, "serviceAccessKey"},
      {"secret of 20", [](auto& c) { c.setServiceAccessKey(std::string(20, 's')); }, std::nullopt},
      {"dotted region", [](auto& c) { c.setRegion("eu.central-1"); }, std::nullopt},
      {"region with one-letter label", [](auto& c) { c.setRegion("eu.c"); }, "region"},
      {"empty region", [](auto& c) { c.setRegion(""); }, "region"},
      {"bucket of 2", [](auto& c) { c.setBucketName("ab"); }, "bucketName"},
      {"bucket of 3", [](auto& c) { c.setBucketName("abc"); }, std::nullopt},
      {"bucket upper case", [](auto& c) { c.setBucketName("My-Bucket9"); }, std::nullopt},
      {"bucket of 63", [](auto& c) { c.setBucketName(std::string(63, 'b')); }, std::nullopt},
      {"bucket of 64", [](auto& c) { c.setBucketName(std::string(64, 'b')); }, "bucketName"},
      {"bucket leading hyphen", [](auto& c) { c.setBucketName("-abc"); }, "bucketName"},
      {"bucket trailing hyphen", [](auto& c) { c.setBucketName("abc-"); }, "bucketName"},
      {"bucket with dot", [](auto& c) { c.setBucketName("a.bc"); }, "bucketName"},
      {"stack name of 1", [](auto& c) { c.setStackName("O"); }, "stackName"},
      {"stack name with slash", [](auto& c) { c.setStackName("Off/ice"); }, "stackName"},
  };
  for (const Case& test : cases) {
    auto config = definedAWS();
    test.change(*config);
    EXPECT_EQ(config->definitionProblem(), test.problem) << test.what;
    EXPECT_EQ(config->defined(), !test.problem) << test.what;
  }
}

TEST_F(S3StackConfigurationTest, StackNameProblems) {
  struct Case {
    std::optional<std::string> name;
    StackNameProblem problem;
    std::string offending;
  };
  const std::vector<Case> cases{
      {std::nullopt, StackNameProblem::Missing, ""},
      {"O", StackNameProblem::Missing, ""},
      {"Of", StackNameProblem::None, ""},
      {std::string(31, 'n'), StackNameProblem::None, ""},
      {std::string(32, 'n'), StackNameProblem::TooLong, ""},
      {"Off/ice", StackNameProblem::ProhibitedCharacter, "/"},
      {"Off%ice", StackNameProblem::ProhibitedCharacter, "%"},
      {"Off\tice", StackNameProblem::ProhibitedCharacter, "\t"},
      {"Off\xe2\x80\xa8ice", StackNameProblem::ProhibitedCharacter, "\xe2\x80\xa8"},  // line separator
      {"Off\xef\xbf\xbfice", StackNameProblem::ProhibitedCharacter, "\xef\xbf\xbf"},  // non-character
      {"Off\xff", StackNameProblem::ProhibitedCharacter, "\xff"},                     // not UTF-8
      {" Office", StackNameProblem::EdgeSpace, ""},
      {"Office ", StackNameProblem::EdgeSpace, ""},
      {"My  Office", StackNameProblem::SuccessiveSpaces, ""},
      {"My Office", StackNameProblem::None, ""},
      {"Büro Zürich", StackNameProblem::None, ""},
  };
  for (const Case& test : cases) {
    std::string offending;
    EXPECT_EQ(StackAWSConfiguration::stackNameProblem(test.name, &offending), test.problem)
        << test.name.value_or("(none)");
    if (test.problem == StackNameProblem::ProhibitedCharacter) {
      EXPECT_EQ(offending, test.offending);
    }
  }
}

TEST_F(S3StackConfigurationTest, NamesAndURLs) {
  auto config = definedAWS();
  EXPECT_EQ(config->containerName(), "Office.klstack");
  EXPECT_EQ(config->humanReadableDescription(), "kavrell-test:Office");
  EXPECT_EQ(config->url(), "https://kavrell-test.s3-us-west-2.amazonaws.com/Office.klstack/");
  EXPECT_EQ(config->technicalDescription(), *config->url());
  config->setStackName("My Office");
  EXPECT_EQ(config->url(), "https://kavrell-test.s3-us-west-2.amazonaws.com/My%20Office.klstack/");
  config->setContainerName("Office");
  EXPECT_EQ(config->stackName(), "Office");
  config->setBucketName("bad bucket");
  EXPECT_EQ(config->url(), std::nullopt);
  EXPECT_EQ(config->technicalDescription(), "[ill-defined stack container]");
}

TEST_F(S3StackConfigurationTest, EndpointModesOfTheCompatibleKind) {
  auto config = StackS3ishConfiguration::makeWithDefaults();
  config->setServiceKeyIdentifier(kIdent);
  config->setServiceAccessKey(kSecret);
  config->setBucketName("kavrell-test");
  config->setStackName("Office");
  config->setRegion("eu-central-1");
  config->setEndpointDomain("wasabisys.com");
  EXPECT_EQ(config->endpoint(), "https://s3.eu-central-1.wasabisys.com/");
  EXPECT_TRUE(config->defined());
  EXPECT_EQ(config->url(), std::nullopt);  // no URL in domain mode
  config->setRegion("eu.central");
  EXPECT_EQ(config->endpoint(), std::nullopt);
  EXPECT_EQ(config->definitionProblem(), "endpoint");
  config->setRegion("eu-central-1");
  config->setEndpointDomain("w.com");
  EXPECT_EQ(config->endpoint(), std::nullopt);

  config->setEndpoint("http://127.0.0.1:4568");
  EXPECT_TRUE(config->endpointUsesURL());
  EXPECT_EQ(config->endpoint(), "http://127.0.0.1:4568/");
  EXPECT_EQ(config->url(), "http://127.0.0.1:4568/Office.klstack/");
  EXPECT_TRUE(config->defined());
  for (const char* bad : {"ftp://host/", "https:///path", "https://", "no url at all"}) {
    config->setEndpoint(std::string(bad));
    EXPECT_EQ(config->definitionProblem(), "endpoint") << bad;
  }
  config->setEndpoint(std::nullopt);
  EXPECT_TRUE(config->endpointUsesURL());
  EXPECT_EQ(config->endpoint(), std::nullopt);
}

TEST_F(S3StackConfigurationTest, FilesKeepEveryFieldAndTrimTheCredentials) {
  auto config = StackS3ishConfiguration::makeWithDefaults();
  config->setUUID(kStack);
  config->setServiceKeyIdentifier(std::string("  ") + kIdent + "\n");
  config->setServiceAccessKey(std::string(" ") + kSecret + " \t");
  config->setRegion("eu-central-1");
  config->setBucketName("kavrell-test");
  config->setStackName("My Office");
  config->setServiceName("Local");
  config->setEndpoint("http://127.0.0.1:9000");
  auto read = roundTrip<StackS3ishConfiguration>(*config);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->serviceKeyIdentifier(), kIdent);
  EXPECT_EQ(read->serviceAccessKey(), kSecret);
  EXPECT_EQ(read->region(), "eu-central-1");
  EXPECT_EQ(read->bucketName(), "kavrell-test");
  EXPECT_EQ(read->stackName(), "My Office");
  EXPECT_EQ(read->serviceName(), "Local");
  EXPECT_EQ(read->endpoint(), "http://127.0.0.1:9000/");
  EXPECT_EQ(read->replacementThreshold(), 30u);

  // The file holds the blob, not the older keys, and never the secret as plain text.
  const std::string bytes = testing::readFile(fileFor());
  EXPECT_NE(bytes.find(StackAWSConfiguration::kCredentialsKey), std::string::npos);
  EXPECT_EQ(bytes.find(kSecret), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(fileFor().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto copied = std::dynamic_pointer_cast<StackS3ishConfiguration>(read->copy());
  ASSERT_TRUE(copied);
  EXPECT_TRUE(copied->isEqual(*read));
  copied->setBucketName("other");
  EXPECT_FALSE(copied->isEqual(*read));
}

TEST_F(S3StackConfigurationTest, OlderAndDamagedFiles) {
  const std::string aws = StackAWSConfiguration::kArchivedClassName;
  const std::string s3ish = StackS3ishConfiguration::kArchivedClassName;
  auto older = std::dynamic_pointer_cast<StackAWSConfiguration>(
      readForged(aws, {{"ident", std::string(kIdent)}, {"key", std::string(kSecret)}, {"bucket", std::string("b-1")}}));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->serviceKeyIdentifier(), kIdent);
  EXPECT_EQ(older->serviceAccessKey(), kSecret);
  EXPECT_EQ(older->region(), "");  // a file without "region" has none

  auto none = std::dynamic_pointer_cast<StackAWSConfiguration>(readForged(aws, {{"region", int64_t(7)}}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->serviceKeyIdentifier().empty() && none->serviceAccessKey().empty());
  EXPECT_EQ(none->region(), "");  // not text: empty

  // A blob that is not zlib, or holds no TAB, falls back to the older keys.
  std::string noTab = "abc";
  PlistData utf16;
  for (char c : noTab) utf16.insert(utf16.end(), {0, uint8_t(c)});
  for (PlistData blob : {PlistData{1, 2, 3, 4, 5, 6, 7, 8, 9}, *compressed(utf16, 9)}) {
    auto fallback = std::dynamic_pointer_cast<StackAWSConfiguration>(
        readForged(aws, {{"credentials.v1", blob}, {"ident", std::string("old-ident")}}));
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->serviceKeyIdentifier(), "old-ident");
  }

  auto both = std::dynamic_pointer_cast<StackS3ishConfiguration>(
      readForged(s3ish, {{"endpoint", std::string("https://s3.example.com/")}, {"domain", std::string("ignored.com")}}));
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->endpointUsesURL());
  EXPECT_EQ(both->endpointDomain(), std::nullopt);
  EXPECT_EQ(both->endpoint(), "https://s3.example.com/");
}

TEST_F(S3StackConfigurationTest, SecretGoesToTheSecretServiceWhereOneAnswers) {
  auto keychain = std::make_shared<MemoryKeychain>();
  Keychain::setDefaultKeychain(keychain);
  auto config = definedAWS();
  config->writeToPath(WBPath::pathWithPath(fileFor()), false);
  EXPECT_EQ(keychain->items.size(), 1u);
  EXPECT_EQ(keychain->items.begin()->second, kSecret);

  // The file itself holds an empty secret: read without the Secret Service, it has none.
  Keychain::setDefaultKeychain(std::make_shared<testing::NoKeychain>());
  auto withoutService = std::dynamic_pointer_cast<StackAWSConfiguration>(StackConfiguration::readFromURL(fileFor(), 0));
  ASSERT_TRUE(withoutService);
  EXPECT_EQ(withoutService->serviceKeyIdentifier(), kIdent);
  EXPECT_EQ(withoutService->serviceAccessKey(), "");

  Keychain::setDefaultKeychain(keychain);
  auto withService = std::dynamic_pointer_cast<StackAWSConfiguration>(StackConfiguration::readFromURL(fileFor(), 0));
  ASSERT_TRUE(withService);
  EXPECT_EQ(withService->serviceAccessKey(), kSecret);

  // A configuration sent in a message (not a file) carries its secret.
  PlistData message = dataForRootObject(PlistValue(PlistObjectRef(config)), true);
  auto received = std::dynamic_pointer_cast<const StackAWSConfiguration>(
      *archivedObjectOfClasses(message, {StackAWSConfiguration::kArchivedClassName}).object());
  ASSERT_TRUE(received);
  EXPECT_EQ(received->serviceAccessKey(), kSecret);
}

TEST_F(S3StackConfigurationTest, TheSecretIsInNoDescription) {
  auto config = definedAWS();
  for (const std::string& text : {config->description(), config->displayName(), config->humanReadableDescription(),
                                  config->technicalDescription()}) {
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
}

// Where no Secret Service answers, the secret stays in the file (0600) and a Caution
// says so once per process, however many files are written; the secret is in no log
// line. The saves run in a fresh process (the Caution is once per process) with the
// system's Secret Service access and no session bus.
constexpr const char* kChildFolder = "KAVRELL_S3_SECRET_CHILD";
constexpr const char* kKeptInFile = "S3 stack secret kept in the stack configuration file";

TEST_F(S3StackConfigurationTest, WithoutSecretServiceTheSecretStaysInTheFileAndOneCautionIsLogged) {
  std::filesystem::create_directories(folder_.at("runtime"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", folder_.at("runtime").c_str(), 1);  // holds no bus either
    ::setenv(kChildFolder, folder_.path().c_str(), 1);
    ::execl("/proc/self/exe", "stacks_s3_tests", "--gtest_filter=S3StackSecretChild.DISABLED_TwoSaves",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(93);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  std::ifstream log(folder_.at("log.txt"));
  ASSERT_TRUE(log) << "the child wrote no log";
  int cautions = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find(kKeptInFile) != std::string::npos) ++cautions;
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
  EXPECT_EQ(cautions, 1);
  for (const char* name : {"first", "second"}) {
    const std::string path = folder_.at(name) + "/" + StackConfiguration::filenameForIdentifier(kStack);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
}

// The child of the test above: two saves, then every log line into the folder.
TEST(S3StackSecretChild, DISABLED_TwoSaves) {
  const char* folder = std::getenv(kChildFolder);
  if (!folder) GTEST_SKIP() << "run by WithoutSecretServiceTheSecretStaysInTheFileAndOneCautionIsLogged";
  StackAWSConfiguration::registerKinds();
  Keychain::setDefaultKeychain(nullptr);  // the system's: no session bus answers
  std::vector<std::string> lines;
  {
    testing::SharedCaptureLogr log;
    auto config = StackAWSConfiguration::makeWithDefaults();
    config->setUUID(kStack);
    config->setServiceKeyIdentifier(kIdent);
    config->setServiceAccessKey(kSecret);
    config->setBucketName("kavrell-test");
    config->setStackName("Office");
    for (const char* name : {"first", "second"}) {
      // A stack file is named after its stack.
      std::filesystem::create_directories(std::string(folder) + "/" + name);
      const std::string path = std::string(folder) + "/" + name + "/" + StackConfiguration::filenameForIdentifier(kStack);
      config->writeToPath(WBPath::pathWithPath(path), false);
      auto read = std::dynamic_pointer_cast<StackAWSConfiguration>(StackConfiguration::readFromURL(path, 0));
      ASSERT_TRUE(read);
      EXPECT_EQ(read->serviceAccessKey(), kSecret) << "the secret did not stay in " << name;
    }
    lines = log.logger()->flushed();
  }
  const std::string path = std::string(folder) + "/log.txt";
  {
    std::ofstream out(path + ".part");
    for (const auto& line : lines) out << line << (line.ends_with('\n') ? "" : "\n");
  }
  std::filesystem::rename(path + ".part", path);
}

}  // namespace
}  // namespace kavrell
