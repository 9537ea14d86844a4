// Problem logs by path: problems met in a tree walk are filed under a tree of log
// lines that mirrors the folder path, one root line per kind of problem log. Folder
// lines get their text when the walk is done, and a chain of folders holding a single
// subfolder and nothing else is written as one line with the joined path.
//   RootPathLogDefinition  how a root is made (key, message, classification, separator)
//   PathLogLine            any line below a root; itself a pinned copy of its own
//                          identifier, so a record logged in it takes that identifier
//   RootPathLogLine        the shared root of one kind, registered by key for the
//                          life of the process
//
// A path object is anything the root's delegate understands (the catalog processors
// pass themselves); without a delegate it must be a list of texts (PathLogKeys).
//
// Threads: a tree of lines is used from the thread of its walk; the registry of roots
// is locked and may be used from any thread.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/LogLineIdent.h"

namespace kavrell {

using PathLogKeys = std::vector<std::string>;

// Turns a path object into the keys and the texts of its lines.
class PathLogTransforming {
 public:
  virtual ~PathLogTransforming() = default;
  virtual std::optional<PathLogKeys> pathLogKeyTransformation(const std::any& path) = 0;
  virtual std::optional<PathLogKeys> pathLogMessageTransformation(const std::any& path) = 0;
};

class RootPathLogDefinition {
 public:
  explicit RootPathLogDefinition(std::string key) : key_(std::move(key)) {}

  const std::string& key() const { return key_; }
  int32_t classification() const { return classification_; }
  void setClassification(int32_t classification) { classification_ = classification; }
  const std::string& message() const { return message_; }
  void setMessage(const std::string& message) { message_ = message; }
  const std::optional<std::string>& pathSeperator() const { return pathSeperator_; }
  void setPathSeperator(const std::optional<std::string>& separator) { pathSeperator_ = separator; }
  std::shared_ptr<PathLogTransforming> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<PathLogTransforming>& delegate) { delegate_ = delegate; }

 private:
  int32_t classification_ = 0;
  std::string key_;
  std::string message_ = "Issues";
  std::optional<std::string> pathSeperator_;
  std::weak_ptr<PathLogTransforming> delegate_;
};

class RootPathLogLine;

class PathLogLine : public LogLinePin {
 public:
  using Ref = std::shared_ptr<PathLogLine>;
  // A line that is the next child of the parent identifier.
  static Ref make(const LogLine& parent);

  // The sub-line of that key, made on first use.
  Ref childLineForKey(const std::string& key);
  // More than one sub-line, or something other than sub-lines was logged in this line.
  bool branch() const;
  bool leaf() const { return subLines_.empty(); }
  std::string messageComponent() const { return message_ ? *message_ : key_; }
  // Writes what can be written now (see the .cpp).
  virtual void finished();
  void finishWithParentPath(const std::optional<std::string>& parentPath);

  const LogLine& logLine() const { return logLine_; }
  std::shared_ptr<RootPathLogLine> root() const { return root_.lock(); }
  void setRoot(const std::shared_ptr<RootPathLogLine>& root) { root_ = root; }
  const std::string& key() const { return key_; }
  void setKey(const std::string& key) { key_ = key; }
  const std::optional<std::string>& message() const { return message_; }
  void setMessage(const std::optional<std::string>& message) { message_ = message; }

  // Use make(); public for std::make_shared.
  explicit PathLogLine(LogLine own);

 protected:
  std::map<std::string, Ref> subLines_;
  LogLine logLine_;
  std::weak_ptr<RootPathLogLine> root_;
  std::string key_;
  std::optional<std::string> message_;
};

class RootPathLogLine : public PathLogLine {
 public:
  using Ref = std::shared_ptr<RootPathLogLine>;
  // The registered root of the definition's key; made (and its message logged in the
  // parent line) on first use.
  static Ref logPathRootWithDefinition(const RootPathLogDefinition& definition, const LogLine& parent);
  static Ref make(const LogLine& identifier);
  // Forgets every registered root (tests that read what a first problem writes).
  static void forgetRoots();

  PathLogLine::Ref lineForPath(const std::any& path);
  PathLogKeys keyTransformation(const std::any& path);
  PathLogKeys messageTransformation(const std::any& path);
  void finished() override;

  std::shared_ptr<PathLogTransforming> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<PathLogTransforming>& delegate) { delegate_ = delegate; }
  const std::string& pathSeperator() const { return pathSeperator_; }
  void setPathSeperator(const std::string& separator) { pathSeperator_ = separator; }

  using PathLogLine::PathLogLine;

 private:
  std::weak_ptr<PathLogTransforming> delegate_;
  std::string pathSeperator_ = "/";
};

}  // namespace kavrell
