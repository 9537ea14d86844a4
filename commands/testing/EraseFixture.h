// EraseTest: a round-trip fixture for the erase command: items named by their paths in
// the source folder, the erase itself, layers compared with kept copies of the source
// from which the erased items were taken away, and the verify that judges the archive.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "commands/DeleteItemCommand.h"
#include "commands/VerifyCommand.h"
#include "commands/testing/CommandRoundTrip.h"

namespace kavrell::testing {

class EraseTest : public CommandRoundTripTest {
 protected:
  // The identifier of the item at the path below the source ("" names the owner alone).
  std::shared_ptr<const FullyQualifiedIdentifier> item(const std::string& relative) const {
    if (relative.empty()) return FullyQualifiedIdentifier::makeWithIdentifierArray({PlistValue(std::string("*"))});
    return itemAtPath(at(relative));
  }
  // The identifier of the captured item at the absolute path.
  static std::shared_ptr<const FullyQualifiedIdentifier> itemAtPath(const std::string& path) {
    PlistArray parts;
    const std::string list = itemList(path);
    size_t start = 0;
    for (;;) {
      const size_t colon = list.find(':', start);
      parts.emplace_back(list.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    return FullyQualifiedIdentifier::makeWithIdentifierArray(parts);
  }

  static std::optional<KLException> erase(const std::string& archive,
                                          const std::vector<std::shared_ptr<const FullyQualifiedIdentifier>>& items) {
    auto command = DeleteItemCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
    for (const auto& identifier : items) command->addNodeIdentifiedBy(identifier);
    return runToEnd(command);
  }
  std::optional<KLException> erasePaths(const std::vector<std::string>& paths) {
    std::vector<std::shared_ptr<const FullyQualifiedIdentifier>> items;
    for (const auto& path : paths) items.push_back(item(path));
    return erase(archive(), items);
  }

  void write(const std::string& name, size_t size, uint32_t seed) {
    std::filesystem::create_directories(std::filesystem::path(at(name)).parent_path());
    SampleTree::writeFile(at(name), SampleTree::patternBytes(size, seed));
  }
  // Captures the source and keeps a copy of it as "state-<n>".
  void captureState(int n) {
    auto failure = capture();
    ASSERT_FALSE(failure) << failure->what();
    keepCopy(source(), "state-" + std::to_string(n));
  }
  // A copy of the kept state without the items, named "<state>-erased".
  std::string stateWithout(int n, const std::vector<std::string>& paths) {
    const std::string name = "state-" + std::to_string(n) + "-erased";
    keepCopy(place_.at("state-" + std::to_string(n)), name);
    for (const auto& path : paths) {
      // The folder that held the item keeps its time, as the archive's copy of it does.
      const std::filesystem::path erased = place_.at(name) + "/" + path;
      if (!std::filesystem::exists(erased)) continue;
      const auto time = std::filesystem::last_write_time(erased.parent_path());
      std::filesystem::remove_all(erased);
      std::filesystem::last_write_time(erased.parent_path(), time);
    }
    return place_.at(name);
  }
  // Layer k recalls as the k-th folder.
  void expectLayersRecallAs(const std::vector<std::string>& folders, const std::string& when) {
    ASSERT_EQ(layerFacts().size(), folders.size()) << when;
    for (size_t k = 0; k < folders.size(); ++k) {
      expectSameTree(folders[k], recallSource("recalled", layers(1, int64_t(k + 1))),
                     when + ": layer " + std::to_string(k + 1));
    }
  }
  // Verify passes and finds every folder's recorded size equal to what it holds.
  void expectVerifiesWithTrueSizes(const std::string& when) {
    auto verify = VerifyCommand::make();
    verify->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    const size_t from = log_.logger()->text().size();
    auto failure = runToEnd(verify);
    EXPECT_FALSE(failure) << when << ": " << failure->what();
    EXPECT_EQ(log_.logger()->text().find("Incorrect browser sizes", from), std::string::npos)
        << when << "\n" << log_.logger()->text().substr(from);
  }
};

}  // namespace kavrell::testing
