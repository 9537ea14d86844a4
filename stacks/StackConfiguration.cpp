#include "stacks/StackConfiguration.h"

#include <mutex>
#include <set>

#include "foundation/Archiving.h"
#include "foundation/KLException.h"
#include "foundation/WBFileContent.h"
#include "platform/KeyedArchiver.h"
#include "platform/NotificationCenter.h"
#include "stacks/StackFiles.h"

namespace kavrell {
namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

KLException notAnIdentifier(const std::string& identifier) {
  KLException e(KLException::Bug, "stack identifier is not a UUID");
  e.setDetail(identifier, "Identifier");
  return e;
}

}  // namespace

// ---- File names ----

std::string StackConfiguration::canonicalIdentifier(const std::string& identifier) {
  std::string lower = identifier;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return lower;
}

std::string StackConfiguration::filenameForIdentifier(const std::string& identifier) {
  return canonicalIdentifier(identifier) + kFileExtension;
}

std::string StackConfiguration::stateFilenameForIdentifier(const std::string& identifier) {
  return canonicalIdentifier(identifier) + kStateFileSuffix;
}

bool StackConfiguration::isValidIdentifier(const std::string& identifier) {
  static constexpr size_t kDashes[] = {8, 13, 18, 23};
  if (identifier.size() != 36) return false;
  for (size_t i = 0; i < identifier.size(); ++i) {
    bool dash = i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3];
    if (dash ? identifier[i] != '-' : !isHexDigit(identifier[i])) return false;
  }
  return true;
}

std::optional<std::string> StackConfiguration::identifierFromFilename(const std::string& filename) {
  // The whole name must be the identifier and the extension: an identifier taken from
  // a file name makes other paths, so nothing else may reach it.
  if (!endsWith(filename, kFileExtension)) return std::nullopt;
  std::string identifier = filename.substr(0, filename.size() - std::string(kFileExtension).size());
  if (!isValidIdentifier(identifier)) return std::nullopt;
  return identifier;
}

// ---- Making and fields ----

StackConfiguration::StackConfiguration(Private, std::string uuid, std::optional<std::string> upstream)
    : uuid_(std::move(uuid)), upstreamStackID_(std::move(upstream)) {}

StackConfiguration::Ref StackConfiguration::make(const std::string& uuid) {
  if (!isValidIdentifier(uuid)) throw notAnIdentifier(uuid);
  return std::make_shared<StackConfiguration>(Private{}, uuid, std::nullopt);
}

void StackConfiguration::setUpstreamStackID(const std::optional<std::string>& identifier) {
  if (identifier && !isValidIdentifier(*identifier)) throw notAnIdentifier(*identifier);
  upstreamStackID_ = identifier;
}

bool StackConfiguration::isDownstreamOf(const StackConfiguration& upstream) const {
  return upstreamStackID_ && canonicalIdentifier(*upstreamStackID_) == canonicalIdentifier(upstream.UUID());
}

bool StackConfiguration::linkUpstream(const Ref& upstream) {
  // Damaged files may name each other in a circle; a linked circle would never be
  // freed and would make every walk up a chain endless.
  std::set<const StackConfiguration*> seen;
  for (const StackConfiguration* link = upstream.get(); link; link = link->upstreamConfig_.get()) {
    if (link == this || !seen.insert(link).second) return false;
  }
  upstreamConfig_ = upstream;
  return true;
}

std::string StackConfiguration::description() const {
  std::string text = std::string(kArchivedClassName) + "(" + uuid_;
  if (upstreamStackID_) text += " upstream " + *upstreamStackID_;
  return text + ")";
}

// ---- Keyed coding ----

void StackConfiguration::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeObject(uuid_, kUUIDKey);
  if (upstreamStackID_) coder.encodeObject(*upstreamStackID_, kUpstreamStackIDKey);
}

bool StackConfiguration::isEqual(const PlistObject& other) const {
  auto config = dynamic_cast<const StackConfiguration*>(&other);
  return config && config->uuid_ == uuid_ && config->upstreamStackID_ == upstreamStackID_;
}

PlistObjectRef StackConfiguration::decode(KeyedUnarchiver& coder) {
  std::optional<std::string> uuid = decodeStringObjectForKey(coder, kUUIDKey);
  if (!uuid) throw KLException(KLException::Data, "stack configuration without UUID");
  return std::make_shared<StackConfiguration>(Private{}, *uuid, decodeStringObjectForKey(coder, kUpstreamStackIDKey));
}

void StackConfiguration::registerForKeyedCoding() {
  static std::once_flag once;
  std::call_once(once, [] { ::kavrell::registerArchivedClass(kArchivedClassName, {"NSObject"}, decode); });
}

// ---- Reading ----

StackConfiguration::Ref StackConfiguration::readFile(const WBPathRef& path) {
  std::optional<std::string> named = identifierFromFilename(path->name());
  if (!named || !path->exists()) return nullptr;
  registerForKeyedCoding();
  PlistValue root;
  try {
    root = archivedObjectOfClass(WBFileContent::contentOfPathObject(path)->readWhole(), kArchivedClassName);
  } catch (const KLException&) {
    return nullptr;  // an unreadable configuration is no configuration
  }
  const PlistObjectRef* object = root.object();
  auto decoded = object ? std::dynamic_pointer_cast<const StackConfiguration>(*object) : nullptr;
  if (!decoded || !isValidIdentifier(decoded->uuid_)) return nullptr;
  if (canonicalIdentifier(decoded->uuid_) != canonicalIdentifier(*named)) return nullptr;
  if (decoded->upstreamStackID_ && !isValidIdentifier(*decoded->upstreamStackID_)) return nullptr;
  auto config = std::make_shared<StackConfiguration>(*decoded);
  config->fileInRepository_ = path;
  return config;
}

StackConfiguration::Ref StackConfiguration::readFromURL(const WBPathRef& path, int upstreamCutoff) {
  if (!path) return nullptr;
  Ref config = readFile(path);
  if (!config || upstreamCutoff <= 0 || !config->upstreamStackID_) return config;
  WBPathRef upstreamPath = path->parent()->pathOfChild(filenameForIdentifier(*config->upstreamStackID_));
  if (Ref upstream = readFromURL(upstreamPath, upstreamCutoff - 1)) config->linkUpstream(upstream);
  return config;
}

StackConfiguration::Ref StackConfiguration::readFromURL(const std::string& urlOrPath, int upstreamCutoff) {
  WBPathRef path = urlOrPath.rfind("file:", 0) == 0 ? WBPath::pathWithURL(urlOrPath) : WBPath::pathWithPath(urlOrPath);
  return readFromURL(path, upstreamCutoff);
}

// ---- Writing ----

void StackConfiguration::save() const {
  if (!fileInRepository_) {
    KLException e(KLException::Bug, "stack configuration has no file");
    e.setDetail(uuid_, "Identifier");
    throw e;
  }
  registerForKeyedCoding();
  PlistObjectRef self = std::make_shared<StackConfiguration>(*this);
  PlistData data = dataForRootObject(PlistValue(self), true);
  replaceStackFile(fileInRepository_, [&](const WBFileContentRef& file) {
    for (size_t done = 0; done < data.size();) {
      size_t written = file->writeAtPosition(done, data.data() + done, data.size() - done);
      if (written == 0) throw KLException(KLException::IO, "problem writing file").setStrPath(file->path());
      done += written;
    }
  });
}

void StackConfiguration::postDidChange() const {
  NotificationCenter::defaultCenter().post(kDidChangeNotification, static_cast<const void*>(this),
                                           PlistDictionary{{kUUIDKey, uuid_}});
}

}  // namespace kavrell
