/*
 * Builds, classifies, describes and archives the exception type that carries a failure as a name,
 * a reason and keyed details. The setters write into one details dictionary; keys that begin with
 * a dot stay out of description(), while the others are printed. description(), asError() and the
 * choice of log class read the dictionary back. Errors and exceptions become property list values
 * through two private wrapper classes, which are registered for decoding, so they can be nested as
 * details or archived. raisePlistFailure turns failures of the platform layer into the same type.
 */
#include "foundation/KLException.h"

#include <execinfo.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/Archiving.h"
#include "foundation/HumanReadableString.h"
#include "foundation/Logr.h"
#include "platform/KeyedArchiver.h"

namespace kavrell {

namespace {

// Deeper stacks keep only the innermost 64 frames.
constexpr int kMaxReturnAddresses = 64;

std::shared_ptr<std::vector<void*>> captureReturnAddresses() {
  void* frames[kMaxReturnAddresses];
  int count = backtrace(frames, kMaxReturnAddresses);
  // Skip this helper and the constructor that called it.
  int skip = count > 2 ? 2 : 0;
  return std::make_shared<std::vector<void*>>(frames + skip, frames + count);
}

std::string errnoText(int err) {
  char buffer[256];
  // GNU strerror_r answers a pointer that may or may not be the buffer.
  return strerror_r(err, buffer, sizeof buffer);
}

// The value is passed as unsigned long long, so the format must hold exactly one conversion of
// that size, such as %llx.
std::string formatHex(const char* format, uint64_t value) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, format, static_cast<unsigned long long>(value));
  return buffer;
}

bool holdsWhiteSpace(const std::string& text) {
  // Reading the bytes as unsigned char matters: std::isspace is undefined for the negative values
  // that bytes above 7F have as a signed char.
  for (unsigned char c : text)
    if (std::isspace(c)) return true;
  return false;
}

// The dictionary under key (empty when absent); anything else is a damaged archive.
PlistDictionary decodedDictionary(KeyedUnarchiver& coder, const std::string& key) {
  PlistValue value = coder.decodeObject(key);
  if (value.isNone()) return {};
  if (!value.dictionary()) raisePlistFailure(KLException::Data, "archived " + key + " is not a dictionary", {});
  return *value.dictionary();
}

// The error value as a detail: an object archived as "NSError".
class ErrorObject : public PlistObject {
 public:
  explicit ErrorObject(ErrorValue error) : error_(std::move(error)) {}
  const ErrorValue& error() const { return error_; }
  std::string className() const override { return "NSError"; }
  // Prints the domain and code, then the description and user info only where there are any.
  std::string description() const override {
    std::string text = "Error Domain=" + error_.domain + " Code=" + std::to_string(error_.code);
    if (auto d = error_.localizedDescription()) text += " \"" + *d + "\"";
    if (!error_.userInfo.empty()) text += " UserInfo=" + PlistValue(error_.userInfo).description();
    return text;
  }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeObject(error_.domain, "NSDomain");
    coder.encodeInt64(error_.code, "NSCode");
    coder.encodeObject(error_.userInfo, "NSUserInfo");
  }
  // Another class of object compares unequal, because the cast then gives null. The user info is
  // compared through PlistValue, as values rather than by identity.
  bool isEqual(const PlistObject& other) const override {
    auto o = dynamic_cast<const ErrorObject*>(&other);
    return o && o->error_.domain == error_.domain && o->error_.code == error_.code &&
           PlistValue(o->error_.userInfo) == PlistValue(error_.userInfo);
  }

  static PlistObjectRef decode(KeyedUnarchiver& coder) {
    ErrorValue error;
    PlistValue domain = coder.decodeObject("NSDomain", {KeyedArchiver::kStringClass});
    // raisePlistFailure throws, so the string read on the next line is there. A missing code or
    // user info is not checked here; an absent dictionary comes back empty.
    if (!domain.isString()) raisePlistFailure(KLException::Data, "archived error has no domain", {});
    error.domain = *domain.string();
    error.code = coder.decodeInt64("NSCode");
    error.userInfo = decodedDictionary(coder, "NSUserInfo");
    return std::make_shared<ErrorObject>(std::move(error));
  }

 private:
  ErrorValue error_;
};

// An exception as a detail (a "Cause"), archived as "KLException".
class ExceptionObject : public PlistObject {
 public:
  explicit ExceptionObject(KLException e) : exception_(std::move(e)) {}
  const KLException& exception() const { return exception_; }
  std::string className() const override { return "KLException"; }
  std::string description() const override { return exception_.description(); }
  // Only name, reason and details are archived. The return addresses are left out, so a decoded
  // exception holds those captured where it was decoded.
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeObject(exception_.name(), "NSName");
    coder.encodeObject(exception_.reason(), "NSReason");
    coder.encodeObject(exception_.details(), "NSUserInfo");
  }
  bool isEqual(const PlistObject& other) const override {
    auto o = dynamic_cast<const ExceptionObject*>(&other);
    return o && o->exception_.name() == exception_.name() && o->exception_.reason() == exception_.reason() &&
           PlistValue(o->exception_.details()) == PlistValue(exception_.details());
  }

  static PlistObjectRef decode(KeyedUnarchiver& coder) {
    PlistValue name = coder.decodeObject("NSName", {KeyedArchiver::kStringClass});
    PlistValue reason = coder.decodeObject("NSReason", {KeyedArchiver::kStringClass});
    // Only the name is required; the reason is read through stringValue() without a check of its
    // own.
    if (!name.isString()) raisePlistFailure(KLException::Data, "archived exception has no name", {});
    KLException e(*name.string(), reason.stringValue());
    e.details() = decodedDictionary(coder, "NSUserInfo");
    return std::make_shared<ExceptionObject>(std::move(e));
  }

 private:
  KLException exception_;
};

// Registered when this file is linked: every program that raises exceptions can
// decode them and their error values.
const bool registeredClasses = [] {
  registerArchivedClass("NSError", {"NSObject"}, ErrorObject::decode);
  registerArchivedClass("KLException", {"NSException", "NSObject"}, ExceptionObject::decode);
  return true;
}();

// Atomic because raiseOrPersist may read it on one thread while another switches the mode.
std::atomic<bool> perilousMode{false};

}  // namespace

// The platform layer's failures become KLExceptions wherever the foundation is linked.
void raisePlistFailure(const std::string& name, const std::string& reason, PlistDictionary details) {
  KLException e(name, reason);
  e.details() = std::move(details);
  throw e;
}

PlistValue plistValueForError(const ErrorValue& error) {
  return PlistValue(PlistObjectRef(std::make_shared<ErrorObject>(error)));
}

// Gives null for a value that holds no object or an object of another class. The pointer leads
// into the wrapped object, so it must not be used once that object is gone; copy the error to keep
// it longer.
const ErrorValue* errorValueFromPlist(const PlistValue& value) {
  auto object = value.object();
  if (!object || !*object) return nullptr;
  auto error = dynamic_cast<const ErrorObject*>(object->get());
  return error ? &error->error() : nullptr;
}

PlistValue plistValueForException(const KLException& e) {
  return PlistValue(PlistObjectRef(std::make_shared<ExceptionObject>(e)));
}

// As with errorValueFromPlist, the result is borrowed from the object inside the value.
const KLException* exceptionFromPlist(const PlistValue& value) {
  auto object = value.object();
  if (!object || !*object) return nullptr;
  auto holder = dynamic_cast<const ExceptionObject*>(object->get());
  return holder ? &holder->exception() : nullptr;
}

// ErrorValue

std::optional<std::string> ErrorValue::localizedDescription() const {
  // A text in the user info wins over the system's. Without one, only the POSIX domain has a
  // description, made from its code; other domains give nothing.
  if (auto text = userInfo.find(kLocalizedDescriptionKey); text != userInfo.end() && text->second.isString())
    return *text->second.string();
  if (domain == kPOSIXDomain) return errnoText(int(code));
  return std::nullopt;
}

std::optional<std::string> ErrorValue::localizedFailureReason() const {
  if (auto text = userInfo.find(kLocalizedFailureReasonKey); text != userInfo.end() && text->second.isString())
    return *text->second.string();
  return std::nullopt;
}

// Construction

KLException::KLException(std::string name, std::string reason)
    : name_(std::move(name)), reason_(std::move(reason)), returnAddresses_(captureReturnAddresses()) {}

// A null error is allowed and leaves an exception with just its name and reason.
KLException KLException::error(const ErrorValue* error, std::string name, std::string reason) {
  KLException e(std::move(name), std::move(reason));
  e.setError(error);
  return e;
}

KLException KLException::errnoWithName(std::string name, std::string reason) {
  // errno is read before the exception is built, since the allocations and the stack capture in
  // the constructor may change it.
  int err = errno;
  KLException e(std::move(name), std::move(reason));
  e.setPOSIXErr(err);
  return e;
}

KLException KLException::ioErrnoWithReason(std::string reason) {
  int err = errno;
  KLException e(IO, std::move(reason));
  e.setPOSIXErr(err);
  return e;
}

// The API name is set on its own first, so it is recorded even when the status is 0 and setOSErr
// adds nothing.
KLException KLException::ioOSErr(int32_t status, std::string reason, std::string api) {
  KLException e(IO, std::move(reason));
  e.setAPI(api);
  e.setOSErr(status);
  return e;
}

// The text is built on the first call and kept in the exception, because the caller receives a
// bare pointer that needs storage behind it. One lock shared by all exceptions guards that step.
// Nothing may leave a noexcept function, so a failure while building the text falls back to the
// plain reason.
const char* KLException::what() const noexcept {
  static std::mutex lock;
  try {
    std::lock_guard<std::mutex> guard(lock);
    if (whatText_.empty()) whatText_ = description();
    return whatText_.c_str();
  } catch (...) {
    return reason_.c_str();
  }
}

// Typed setters

KLException& KLException::setDetail(const PlistValue& value, const std::string& key) {
  // A none value is stored as the text "(nil)", so the key still shows that the detail was set. An
  // earlier value under the same key is replaced, and the setters return the exception so that
  // calls can be chained.
  details()[key] = value.isNone() ? PlistValue("(nil)") : value;
  return *this;
}

// Pads to four digits below 0x10000 and to eight from there on: 0x1F gives "0x001f" and 0x12345
// gives "0x00012345". Eight is a minimum width, so larger values are not cut.
KLException& KLException::setHexDetail(uint64_t value, const std::string& key) {
  return setDetail(formatHex(value < 0x10000 ? "0x%04llx" : "0x%08llx", value), key);
}

KLException& KLException::setLongLongHexDetail(uint64_t value, const std::string& key) {
  return setDetail(formatHex("0x%016llx", value), key);
}

KLException& KLException::setDecimalDetail(long value, const std::string& key) {
  return setDetail(PlistValue(int64_t(value)), key);
}

KLException& KLException::setLongLongDetail(int64_t value, const std::string& key) {
  return setDetail(PlistValue(value), key);
}

// Keeps the whole error under ".Error", where asError() finds it again, and also spreads it over
// readable details. The domain decides which: POSIX and OSStatus codes go through their own
// setters, and a URL error gives its failing address as "Path". "Description" and "Error" are
// added only when the error has such texts.
KLException& KLException::setError(const ErrorValue* error) {
  if (!error) return *this;
  details()[".Error"] = plistValueForError(*error);
  if (error->domain == ErrorValue::kPOSIXDomain) {
    setPOSIXErr(int(error->code));
  } else if (error->domain == ErrorValue::kOSStatusDomain) {
    setOSErr(int32_t(error->code));
  } else if (error->domain == ErrorValue::kURLDomain) {
    auto url = error->userInfo.find(ErrorValue::kURLErrorFailingURLStringKey);
    if (url != error->userInfo.end() && url->second.isString()) setStrPath(*url->second.string());
  }
  if (auto text = error->localizedDescription()) details()["Description"] = *text;
  if (auto text = error->localizedFailureReason()) details()["Error"] = *text;
  return *this;
}

KLException& KLException::setPOSIXErr(int err) {
  details()["POSIXErr"] = err;
  details()["ErrDescription"] = errnoText(err);
  return *this;
}

KLException& KLException::setPOSIXErr(int err, const std::string& api) { return setPOSIXErr(err).setAPI(api); }

// Linux keeps no symbolic names or comments for these status codes: the name is
// left out and the comment falls back to "Unknown".
KLException& KLException::setOSErr(int32_t status) {
  // A status of 0 stands for no error: nothing is recorded, and a status set earlier stays.
  if (status == 0) return *this;
  details()["OSErr"] = status;
  details()["ErrDescription"] = "Unknown";
  return *this;
}

KLException& KLException::setOSErr(int32_t status, const std::string& api) {
  // The test is repeated here so that a status of 0 leaves out the API name too; setPOSIXErr with
  // an API has no such test and records both for any number.
  if (status == 0) return *this;
  return setOSErr(status).setAPI(api);
}

// No security framework here: the status is kept, its message is left out.
KLException& KLException::setSecurityErr(int32_t status) {
  if (status == 0) return *this;
  details()["SecurityErr"] = status;
  return *this;
}

KLException& KLException::setSecurityErr(int32_t status, const std::string& api) {
  if (status == 0) return *this;
  return setSecurityErr(status).setAPI(api);
}

KLException& KLException::setAPI(const std::string& api) { return setDetail(api, "API"); }
KLException& KLException::setFile(const PlistValue& value) { return setDetail(value, "File"); }
KLException& KLException::setFolder(const PlistValue& value) { return setDetail(value, "Folder"); }
KLException& KLException::setObject(const PlistValue& value) { return setDetail(value, "Object"); }
KLException& KLException::setExpected(const PlistValue& value) { return setDetail(value, "Expected"); }
KLException& KLException::setClass(const std::string& className) { return setDetail(className, "Class"); }
KLException& KLException::setCause(const KLException& cause) { return setDetail(plistValueForException(cause), "Cause"); }
KLException& KLException::setStrPath(const std::string& path) { return setDetail(path, "Path"); }

// The path's raw bytes are kept as they are (names need not be valid UTF-8).
KLException& KLException::setCPath(const char* path) {
  // Null leaves the exception unchanged. strnlen stops after 1024 bytes, so a longer path is cut
  // there.
  if (!path) return *this;
  return setStrPath(std::string(path, strnlen(path, 1024)));
}

KLException& KLException::setPackageNumber(uint32_t number) { return setDetail(PlistValue(number), "PkgNumber"); }
KLException& KLException::setPackageType(int type) { return setDetail(getNameForPackageType(type), "PkgType"); }
KLException& KLException::setFilePosition(uint64_t position) { return setDetail(PlistValue(position), "Position"); }
KLException& KLException::setLength(uint64_t length) { return setDetail(PlistValue(length), "Length"); }
KLException& KLException::setMessage(const std::string& method) { return setDetail(method, "Message"); }

KLException& KLException::setMessage(const std::string& method, const std::string& className) {
  return setDetail("[" + className + " " + method + "]", "Message");
}

KLException& KLException::setVersion(uint32_t packedBuildVersion) {
  return setDetail(stringWithReadableBuildVersion(packedBuildVersion), "Version");
}

KLException& KLException::setPreferredLogClass(int classification) { return setDetail(classification, ".LogClass"); }
KLException& KLException::setExplanation(const std::string& explanationKey) { return setDetail(explanationKey, ".Explain"); }
// Turning softness off stores false under the key rather than removing it, so the detail remains
// in the dictionary.
KLException& KLException::setSoft(bool soft) { return soft ? setFlag(".SoftError") : clearFlag(".SoftError"); }

KLException& KLException::setFlag(const std::string& key) {
  details()[key] = true;
  return *this;
}

KLException& KLException::clearFlag(const std::string& key) {
  details()[key] = false;
  return *this;
}

// An absent key is not set, and a number counts by its boolean value. A detail of another kind,
// such as a text, counts as set merely by being there.
bool KLException::hasFlag(const std::string& key) const {
  auto it = details_.find(key);
  if (it == details_.end()) return false;
  if (it->second.isNumber()) return it->second.boolValue();
  return true;
}

// Classification and names

int KLException::preferredLogClass() const {
  // A numeric ".LogClass" detail, as setPreferredLogClass stores it, overrides the class that
  // follows from the name.
  auto it = details_.find(".LogClass");
  if (it != details_.end() && it->second.isNumber()) return int(it->second.intValue());
  return preferredLogClassForName(name_);
}

int KLException::preferredLogClassForName(const std::string& name) {
  if (name == Info) return 0;
  if (name == Cancel) return 3;
  if (name == Security) return 4;
  if (name == Bug) return 9;
  return 5;
}

// An exception of another type gets 5, the same class as a KLException whose name is not listed
// above.
int KLException::preferredLogClassForException(const std::exception& e) {
  auto kl = asKLException(e);
  return kl ? kl->preferredLogClass() : 5;
}

const PlistDictionary& KLException::userInfoLogClassifications() {
  static const PlistDictionary map = {
      {"POSIXErr", 6}, {"OSErr", 6},    {"OSErrName", 6}, {"Path", 6},     {"API", 9},
      {"Object", 9},   {"PkgType", 9},  {"PkgNumber", 9}, {"Class", 9},    {"Cause", 9},
  };
  return map;
}

int KLException::logClassificationForDetailKey(const std::string& key) {
  const auto& map = userInfoLogClassifications();
  if (auto it = map.find(key); it != map.end()) return int(it->second.intValue());
  // Keys outside the table fall into two groups: "File" gets 7, while a dotted key such as
  // ".Error" gets 8.
  return !key.empty() && key[0] == '.' ? 8 : 7;
}

std::string KLException::getNameForPackageType(int type) {
  switch (type) {
    case 0: return "Invalid";
    case 1: return "Data";
    case 2: return "List";
    case 3: return "File";
    case 4: return "Directory";
    case 6: return "Session";
    // Numbers without a name stay visible in the text: 5 gives "Unknown(5)".
    default: return "Unknown(" + std::to_string(type) + ")";
  }
}

// Gives text such as <Name> reason { Length=12, Path='/a b' }, with quotes only around values that
// hold white space. Dotted keys are skipped.
std::string KLException::description() const {
  std::string text = "<" + name_ + "> " + reason_;
  const char* separator = " { ";
  for (const auto& [key, value] : details_) {
    if (!key.empty() && key[0] == '.') continue;
    std::string valueText = value.description();
    text += separator + key + (holdsWhiteSpace(valueText) ? "='" + valueText + "'" : "=" + valueText);
    separator = ", ";
  }
  // The separator also tells whether a detail was printed: it becomes ", " after the first one. If
  // it is still " { ", no brace was opened and none is closed.
  if (separator[0] == ',') text += " }";
  return text;
}

// The code and domain come from the first source present: the error kept under ".Error", then
// "POSIXErr", then "OSErr", and last the exception's own name with code -1.
ErrorValue KLException::asError() const {
  ErrorValue result;
  // Set first as a default: the user info of a kept error is merged later and replaces this entry,
  // or the file path, when it has the same key.
  result.userInfo[ErrorValue::kLocalizedFailureReasonKey] = reason_;
  // "Path" is what the setters of this system fill; the other keys win when present.
  for (const char* key : {"Path", "kDetailsDirectory", "kDetailsPath", "kDetailsFilename"}) {
    auto it = details_.find(key);
    if (it != details_.end()) result.userInfo[ErrorValue::kFilePathKey] = it->second;
  }
  if (auto help = details_.find(".Help"); help != details_.end())
    result.userInfo[ErrorValue::kHelpAnchorKey] = help->second;

  auto errorDetail = details_.find(".Error");
  const ErrorValue* error = errorDetail != details_.end() ? errorValueFromPlist(errorDetail->second) : nullptr;
  auto posix = details_.find("POSIXErr");
  auto osErr = details_.find("OSErr");
  if (error) {
    for (const auto& [key, value] : error->userInfo) result.userInfo[key] = value;
    result.domain = error->domain;
    result.code = error->code;
  } else if (posix != details_.end()) {
    // No description is put in here, since ErrorValue::localizedDescription() derives one from the
    // code for this domain.
    result.domain = ErrorValue::kPOSIXDomain;
    result.code = posix->second.intValue();
  } else if (osErr != details_.end()) {
    result.domain = ErrorValue::kOSStatusDomain;
    result.code = osErr->second.intValue();
  } else {
    result.userInfo[ErrorValue::kLocalizedDescriptionKey] = name_ + " error: " + reason_;
    result.domain = name_;
    result.code = -1;
  }
  return result;
}

// Normally throws a copy of the exception. In perilous mode it logs the exception as a failure
// under an "Ignored failures" line and returns, so the code after a call must be able to go on.
void KLException::raiseOrPersist() const {
  if (!perilousExceptionsMode()) throw *this;
  LogLine line = Logr::logPlaceholder(kLogWarning, Logr::rootLogLine(), "Ignored failures", "ShePersisted");
  Logr::log(kLogFailure, line, *this);
}

// Operations on every exception

const KLException* asKLException(const std::exception& e) { return dynamic_cast<const KLException*>(&e); }

// Null means either another exception type or a KLException that is not soft. The result points
// into `e` and lasts only as long as it does.
const KLException* asSoftException(const std::exception& e) {
  auto kl = asKLException(e);
  return kl && kl->isSoft() ? kl : nullptr;
}

PlistData dataForException(const KLException& e) {
  // Through the common encoder, so that a failure carries the archiver's error value.
  return dataForRootObject(plistValueForException(e), false);
}

KLException exceptionFromData(const PlistData& data) {
  // `e` below points into the object that `root` holds, so the exception is returned as a copy
  // before `root` goes away.
  PlistValue root = KeyedUnarchiver::unarchivedValue(data, std::nullopt);
  auto e = exceptionFromPlist(root);
  if (!e) throw KLException(KLException::Data, "archive does not hold an exception").setLength(data.size());
  return *e;
}

// The switch holds for the whole process, not just for the calling thread.
void setPerilousExceptionsMode(bool on) { perilousMode.store(on); }
bool perilousExceptionsMode() { return perilousMode.load(); }

// Ends by throwing a Bug exception, so control does not return to the caller. A missing method or
// file is recorded as "(nil)", while a missing object is left out.
void KLThrowAssert(const char* method, const char* object, const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = nullptr;
  int length = vasprintf(&text, format, args);
  va_end(args);
  // If vasprintf fails, the unexpanded format serves as the reason, so the report still says which
  // check it was.
  std::string description = length >= 0 && text ? text : format;
  // Freed before the throw, which would otherwise skip it and leak the buffer; free accepts null.
  free(text);
  KLException e(KLException::Bug, description);
  e.setMessage(method ? method : "(nil)");
  if (object) e.setObject(object);
  e.setFile(file ? file : "(nil)").setDecimalDetail(line, "Line");
  throw e;
}

}  // namespace kavrell
