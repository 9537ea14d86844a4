// KLException: the named exception every failure of the system is raised as.
// The name is the kind ("IO", "Data", "Bug", ...), the reason a text, and the
// details a map of typed values; boolean details whose keys begin with "." are
// flags (".DataBad", ".IndexBad", ...). Setters write into the details and return
// the exception so they chain: throw KLException("IO", "read failed").setPOSIXErr(e);
// An exception is built and filled by one thread; its details are not locked.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"

namespace kavrell {

class WBPath;
class WBFileInfo;
class WBFileContent;

// A platform error value: domain, code and user information.
struct ErrorValue {
  std::string domain;
  int64_t code = 0;
  PlistDictionary userInfo;

  static constexpr const char* kPOSIXDomain = "NSPOSIXErrorDomain";
  static constexpr const char* kOSStatusDomain = "NSOSStatusErrorDomain";
  static constexpr const char* kURLDomain = "NSURLErrorDomain";
  // User-information keys.
  static constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
  static constexpr const char* kLocalizedFailureReasonKey = "NSLocalizedFailureReason";
  static constexpr const char* kFilePathKey = "NSFilePath";
  static constexpr const char* kHelpAnchorKey = "NSHelpAnchor";
  static constexpr const char* kURLErrorFailingURLStringKey = "NSErrorFailingURLStringKey";

  std::optional<std::string> localizedDescription() const;
  std::optional<std::string> localizedFailureReason() const;
};

class KLException : public std::exception {
 public:
  // Exception names (kinds).
  static constexpr const char* IO = "IO";
  static constexpr const char* Data = "Data";
  static constexpr const char* Bug = "Bug";
  static constexpr const char* Cancel = "Cancel";
  static constexpr const char* Info = "Info";
  static constexpr const char* Security = "Security";
  static constexpr const char* Process = "Process";
  static constexpr const char* IPC = "IPC";
  static constexpr const char* Syntax = "Syntax";
  static constexpr const char* Date = "Date";
  static constexpr const char* DiskFull = "DiskFull";
  static constexpr const char* Memory = "Memory";

  KLException(std::string name, std::string reason);
  ~KLException() override = default;
  KLException(const KLException&) = default;
  KLException& operator=(const KLException&) = default;

  static KLException exceptionWithName(std::string name, std::string reason) {
    return KLException(std::move(name), std::move(reason));
  }
  static KLException error(const ErrorValue* error, std::string name, std::string reason);
  // Name given, then setPOSIXErr with the current errno.
  static KLException errnoWithName(std::string name, std::string reason);
  // "IO" with the current errno.
  static KLException ioErrnoWithReason(std::string reason);
  static KLException ioOSErr(int32_t status, std::string reason, std::string api);

  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const PlistDictionary& details() const { return details_; }
  PlistDictionary& details() {
    whatText_.clear();
    return details_;
  }
  const char* what() const noexcept override;

  // Typed setters.
  KLException& setDetail(const PlistValue& value, const std::string& key);
  KLException& setHexDetail(uint64_t value, const std::string& key);
  KLException& setLongLongHexDetail(uint64_t value, const std::string& key);
  KLException& setDecimalDetail(long value, const std::string& key);
  KLException& setLongLongDetail(int64_t value, const std::string& key);
  KLException& setError(const ErrorValue* error);
  KLException& setPOSIXErr(int err);
  KLException& setPOSIXErr(int err, const std::string& api);
  KLException& setOSErr(int32_t status);
  KLException& setOSErr(int32_t status, const std::string& api);
  KLException& setSecurityErr(int32_t status);
  KLException& setSecurityErr(int32_t status, const std::string& api);
  KLException& setAPI(const std::string& api);
  KLException& setFile(const PlistValue& value);
  KLException& setFolder(const PlistValue& value);
  KLException& setObject(const PlistValue& value);
  KLException& setExpected(const PlistValue& value);
  KLException& setClass(const std::string& className);
  KLException& setCause(const KLException& cause);
  KLException& setStrPath(const std::string& path);
  KLException& setCPath(const char* path);
  KLException& setPathObject(const WBPath& path);          // defined with WBPath
  KLException& setFileInfo(const WBFileInfo& info);        // defined with WBFileInfo
  KLException& setContent(const WBFileContent* content, uint64_t position);  // defined with WBFileContent
  KLException& setPackageNumber(uint32_t number);
  KLException& setPackageType(int type);
  KLException& setFilePosition(uint64_t position);
  KLException& setLength(uint64_t length);
  KLException& setMessage(const std::string& method);
  KLException& setMessage(const std::string& method, const std::string& className);
  KLException& setVersion(uint32_t packedBuildVersion);
  KLException& setPreferredLogClass(int classification);
  KLException& setExplanation(const std::string& explanationKey);
  KLException& setSoft(bool soft);
  KLException& setFlag(const std::string& key);
  KLException& clearFlag(const std::string& key);

  bool hasFlag(const std::string& key) const;
  bool isSoft() const { return hasFlag(".SoftError"); }
  bool isHard() const { return !isSoft(); }

  // Classification and names.
  int preferredLogClass() const;
  static int preferredLogClassForName(const std::string& name);
  static int preferredLogClassForException(const std::exception& e);
  static const PlistDictionary& userInfoLogClassifications();
  // Classification of one detail key when logged: the map above, else 8 for keys that
  // begin with a full stop, else 7.
  static int logClassificationForDetailKey(const std::string& key);
  static std::string getNameForPackageType(int type);
  std::string description() const;

  // Where the exception was made (return addresses), for the logger's backtraces.
  const std::vector<void*>& returnAddresses() const { return *returnAddresses_; }
  // Shared by every copy of one exception, so it tells the same exception apart from
  // another while any copy lives (the logger's "last exception").
  std::shared_ptr<const void> identity() const { return returnAddresses_; }

  ErrorValue asError() const;
  // Raises, or in perilous mode logs the exception under "Ignored failures" and returns.
  void raiseOrPersist() const;

 private:
  std::string name_;
  std::string reason_;
  PlistDictionary details_;
  std::shared_ptr<std::vector<void*>> returnAddresses_;
  // what()'s text, made on first call after the last change (under a lock, as several
  // threads may ask an exception that travels between them).
  mutable std::string whatText_;
};

// Operations on every exception (also std::exception).
const KLException* asKLException(const std::exception& e);
const KLException* asSoftException(const std::exception& e);
// Keyed-archive data of the exception; "Bug" "cannot encode object" when a detail cannot be archived.
PlistData dataForException(const KLException& e);
KLException exceptionFromData(const PlistData& data);

// Detail values that hold an error value (".Error") or an exception ("Cause"): objects
// archived under the class names "NSError" and "KLException".
PlistValue plistValueForError(const ErrorValue& error);
const ErrorValue* errorValueFromPlist(const PlistValue& value);
PlistValue plistValueForException(const KLException& e);
const KLException* exceptionFromPlist(const PlistValue& value);

// Process-wide perilous mode: raiseOrPersist logs instead of raising.
void setPerilousExceptionsMode(bool on);
bool perilousExceptionsMode();

// Checked-cast assertion: raises the internal-inconsistency ("Bug") exception; never returns.
[[noreturn]] void KLThrowAssert(const char* method, const char* object, const char* file, int line,
                                const char* format, ...) __attribute__((format(printf, 5, 6)));

}  // namespace kavrell
