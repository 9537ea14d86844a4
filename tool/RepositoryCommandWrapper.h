// RepositoryCommandWrapper: the wrapper of every verb that works on one archive. It takes
// the archive argument that follows the verb (".varnia" appended when the extension is
// missing; resolved with its symbolic links; it must exist), hands the archive to the
// command, and parses what every archive verb may be given: a layer selection
// (-r/--layers), the password (-p/--password, "-" reads it from standard input), an
// alternative key file (-k/--keyfile) and --break-lock. It also offers the parsers of
// item specifiers, tier counts and error-correction ratios its subclasses use.
//
// The parsers come in two forms: static ones that throw ToolArgumentError (the argument
// and the description of the fault), and wrapper methods that end the run through
// invalidArgument with the same texts. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tool/CommandWrapper.h"

namespace kavrell {

class FullyQualifiedIdentifier;
class LayerPicker;
class RepositoryCommandSettings;
class WBPath;

// An argument fault found by a parser: what invalidArgument shows.
struct ToolArgumentError : std::runtime_error {
  ToolArgumentError(std::optional<std::string> argument, const std::string& description)
      : std::runtime_error(description), argument(std::move(argument)) {}
  std::optional<std::string> argument;
};

class RepositoryCommandWrapper : public CommandWrapper {
 public:
  static constexpr size_t kPasswordMaxLength = 1024;
  // Reads key=value lists (ToolWrapper::parseDictionaryArgument in a wrapper).
  using DictionaryParser =
      std::function<std::map<std::string, std::string>(const std::string&, const std::vector<std::string>&)>;

  explicit RepositoryCommandWrapper(const ToolVerbProfile& profile);

  static const ToolOptionTable& argsDef();
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), CommandWrapper::optionTables());
  }

  // ---- What the verbs override ----
  virtual bool acceptsRollingLayerArgument() const { return false; }
  virtual bool acceptsLayersArgument() const { return acceptsRollingLayerArgument(); }
  bool takesOption(const std::string& longName) const override {
    return longName == "layers" ? acceptsLayersArgument() : CommandWrapper::takesOption(longName);
  }
  virtual bool acceptsOwnerItems() const { return false; }

  const std::shared_ptr<WBPath>& repositoryPath() const { return repositoryPath_; }
  const std::shared_ptr<LayerPicker>& layerPicker() const { return layerPicker_; }
  const std::optional<std::string>& layerOptionSynonym() const { return layerOptionSynonym_; }
  void setLayerOptionSynonym(std::optional<std::string> synonym) { layerOptionSynonym_ = std::move(synonym); }

  // ---- Arguments ----
  // ToolWrapper's step, then the archive argument.
  void parseRequiredArguments(int argc, char** argv) override;
  std::string snatchArchiveArgument(int argc, char** argv);
  // The verb's synopsis with the options after the archive, for an option typed before
  // it: "kavrell capture <archive> [options] <path> ...".
  static std::string archiveFirstSyntax(const ToolVerbProfile& profile);
  // Absolute path with ".varnia" (refuses other extensions).
  std::string archivePathFromArgument(const std::string& argument);

  // Option handlers.
  void layersOption(const std::string& text);
  void passwordOption(const std::string& text);
  void keyFileOption(const std::string& path);
  void breakLockOption();

  // The argument itself, or for "-" one line of standard input (at most maxLength - 2
  // bytes with its newline; the newline removed). A terminal is asked with a prompt on
  // standard error ("Password: ") and does not echo what is typed.
  std::string readArgumentOrStdIn(const std::string& argument, size_t maxLength, const std::string& name,
                                  const std::string& option);

  // Parsers that end the run with invalidArgument on a fault.
  std::shared_ptr<const FullyQualifiedIdentifier> parseItemArg(const std::string& text);
  uint64_t parseValue(const std::string& text, const std::string& tierName);
  // Configuration index 1 to 32 of the error-correction table.
  int64_t parseCorrectionRatioArgument(const std::string& text);

  // Sets the layer picker on the command, logs the archive, says when a password or key
  // file was given for an archive that is not encrypted, gives the maintenance verbs their
  // summary line ("Verified <archive> in 0.3 s"), then runs the command.
  void doIt() override;

  // How the summary line of a maintenance verb begins; none for the verbs whose command
  // publishes its own summary.
  static std::optional<std::string> summaryVerb(const std::string& verb);

  // ---- The parsers themselves (throw ToolArgumentError) ----
  // The picker of a layer expression (all, numbered, relative or rolling).
  static std::shared_ptr<LayerPicker> layerPickerFromExpression(const std::string& text, bool acceptsRolling,
                                                                const DictionaryParser& parseDictionary);
  // The absolute archive path of an archive argument.
  static std::string archivePath(const std::string& argument);
  static std::shared_ptr<const FullyQualifiedIdentifier> itemFromSpecifier(const std::string& text,
                                                                           bool acceptsOwnerItems);
  static uint64_t tierValue(const std::string& text, const std::string& tierName);
  static int64_t correctionRatioIndex(const std::string& text);
  // One line of the stream as readArgumentOrStdIn reads it.
  static std::string lineFromStream(std::FILE* stream, size_t maxLength, const std::string& name,
                                    const std::string& option);

 protected:
  // Ends the run through invalidArgument with the error's texts.
  [[noreturn]] void reportArgumentError(const ToolArgumentError& error);
  // One line typed at the terminal on standard input, after a prompt, without echo.
  static std::string lineTypedAtTerminal(size_t maxLength, const std::string& name, const std::string& option);
  // Whether a password or a key file was given.
  bool passwordGiven() const { return passwordGiven_; }
  bool keyFileGiven() const { return !keyFilePath_.empty(); }
  // The key file given (absolute), or empty.
  const std::string& keyFilePath() const { return keyFilePath_; }
  // Hands the command, as the archive command it is, to the block.
  void performOnRepositoryCommand(const std::function<void(RepositoryCommandSettings&)>& block);

 private:
  static std::shared_ptr<LayerPicker> rollingPicker(const std::string& cleaned,
                                                    const DictionaryParser& parseDictionary);

  std::shared_ptr<WBPath> repositoryPath_;
  std::shared_ptr<LayerPicker> layerPicker_;
  std::optional<std::string> layerOptionSynonym_;
  // What was given to open an encrypted archive (the run says so when it is not).
  bool passwordGiven_ = false;
  std::string keyFilePath_;
};

}  // namespace kavrell
