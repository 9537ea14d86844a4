/*
 * Holds the settings of stacks kept in S3 or an S3-compatible service, checks them and converts
 * them to and from keyed archives. Validation is layered: definitionProblem() asks the virtual
 * serviceProblem() before it looks at the stack name, and the subclass adds its endpoint check
 * there. Encoding joins key identifier and secret into one compressed UTF-16 blob, with plain keys
 * as the fallback; decodeCredentials() goes the same way back. The file-local text helpers report
 * malformed input as none, so that callers can refuse it or fall back. registerKinds() has to run
 * before configuration files of these kinds are read.
 */
#include "stacks/s3/S3StackConfiguration.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "foundation/Archiving.h"
#include "foundation/KLException.h"
#include "platform/KeyedArchiver.h"
#include "repository/io/DataCompression.h"
#include "stacks/s3/S3StackSecret.h"

namespace kavrell {
namespace {

constexpr char kCredentialSeparator = '\t';
constexpr int kCredentialsCompressionLevel = 9;

// Independent of the locale, unlike std::isspace. Non-ASCII spaces such as U+00A0 do not count and
// survive trimmed().
bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && isAsciiSpace(text[begin])) ++begin;
  while (end > begin && isAsciiSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The code points of UTF-8 text; none for malformed text.
std::optional<std::u32string> codePoints(const std::string& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = uint8_t(text[i]);
    // The lead byte tells how many bytes follow: below 0x80 none, 110xxxxx one, 1110xxxx two,
    // 11110xxx three. A stray continuation byte, or 0xF8 and above, gives -1.
    int extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0) return std::nullopt;
    // The mask 0x3F >> extra keeps the lead byte's payload bits. For E2 82 AC, `extra` is 2 and
    // the mask 0x0F, so `c` goes from 0x2 to 0x82 to 0x20AC.
    char32_t c = extra == 0 ? lead : char32_t(lead & (0x3F >> extra));
    for (int k = 1; k <= extra; ++k) {
      if (i + size_t(k) >= text.size()) return std::nullopt;
      const auto next = uint8_t(text[i + size_t(k)]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    const char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (C0 80 would decode to 0, below the smallest two-byte value 0x80),
    // values past the end of Unicode, and surrogates. utf16BigEndian() relies on this: a surrogate
    // let through would be written as half a pair.
    if (c < smallest[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += size_t(extra) + 1;
  }
  return out;
}

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
  return out;
}

std::optional<PlistData> utf16BigEndian(const std::string& text) {
  std::optional<std::u32string> points = codePoints(text);
  if (!points) return std::nullopt;
  PlistData out;
  auto unit = [&](uint32_t u) {
    out.push_back(uint8_t(u >> 8));
    out.push_back(uint8_t(u & 0xFF));
  };
  for (char32_t c : *points) {
    if (c < 0x10000) {
      unit(uint32_t(c));
    } else {
      // Example: U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower
      // ten, 0x200, give DE00.
      unit(0xD800 + ((uint32_t(c) - 0x10000) >> 10));
      unit(0xDC00 + ((uint32_t(c) - 0x10000) & 0x3FF));
    }
  }
  return out;
}

// Strict inverse of utf16BigEndian(): an odd length, a lone low surrogate or a high one without
// its partner makes the whole text none, never a partial result.
std::optional<std::string> textFromUTF16BigEndian(const PlistData& bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    char32_t c = char32_t(bytes[i] << 8 | bytes[i + 1]);
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return std::nullopt;
      const char32_t low = char32_t(bytes[i + 2] << 8 | bytes[i + 3]);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    out += utf8(c);
  }
  return out;
}

bool isProhibitedInStackName(char32_t c) {
  static const std::u32string kPunctuation = U"./\\[]{}<>?%^`~#|";
  if (kPunctuation.find(c) != std::u32string::npos) return true;
  // Decided before the white-space test below, which would otherwise refuse the plain space. Tab,
  // U+00A0 and other Unicode white space stay prohibited.
  if (c == U' ') return false;
  const bool nonCharacter = (c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF);
  const int8_t category = u_charType(UChar32(c));
  const bool lineBreak = c == 0x85 || c == 0x2028 || c == 0x2029 || (c >= 0x0A && c <= 0x0D);
  return nonCharacter || category == U_UNASSIGNED || category == U_CONTROL_CHAR || u_isUWhiteSpace(UChar32(c)) ||
         lineBreak;
}

// The text under key; a missing key or a value of another kind gives none (a file
// written by another version stays readable).
std::optional<std::string> textForKey(KeyedUnarchiver& coder, const std::string& key) {
  try {
    return decodeStringObjectForKey(coder, key);
  } catch (const KLException&) {
    return std::nullopt;
  }
}

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A URL text that a URL parser accepts: printable ASCII, no spaces.
bool isParsableURLText(const std::string& text) {
  for (char c : text) {
    if (uint8_t(c) <= 0x20 || uint8_t(c) >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      return false;
    }
  }
  return !text.empty();
}

}  // namespace

// ---- Amazon S3 kind ----

std::shared_ptr<StackAWSConfiguration> StackAWSConfiguration::makeWithDefaults(PlistObjectRef repositoryReference) {
  auto config = std::make_shared<StackAWSConfiguration>(
      Private{}, *StackConfiguration::makeWithDefaults(std::move(repositoryReference)));
  config->setReplacementThreshold(30);
  return config;
}

StackConfiguration::Ref StackAWSConfiguration::copy() const {
  auto copied = std::make_shared<StackAWSConfiguration>(*this);
  copied->forgetSaves();
  return copied;
}

std::string StackAWSConfiguration::containerName() const {
  if (stackName_.empty()) return kUndefinedContainerName;
  return stackName_ + ".klstack";
}

std::string StackAWSConfiguration::humanReadableDescription() const {
  if (stackName_.empty() || bucketName_.empty()) return "Undefined";
  return bucketName_ + ":" + stackName_;
}

std::optional<std::string> StackAWSConfiguration::url() const {
  const std::string text = "https://" + bucketName_ + ".s3-" + region_ + "." + kServiceDomain + "/" +
                           percentEncodedPath(containerName() + "/");
  // Bucket and region go in unencoded, so a character in them that a URL cannot carry ends here as
  // none; only the container name is percent-encoded.
  if (!isParsableURLText(text)) return std::nullopt;
  return text;
}

// The fields are checked in a fixed order and the first failing one is named. The lengths of
// identifier and secret count code points, and malformed UTF-8 counts as empty. A bucket name
// needs 3 characters, although the label rule alone would take 2.
std::optional<std::string> StackAWSConfiguration::serviceProblem() const {
  if (codePoints(serviceKeyIdentifier_).value_or(U"").size() < 16) return std::string("serviceKeyIdentifier");
  if (codePoints(serviceAccessKey_).value_or(U"").size() < 20) return std::string("serviceAccessKey");
  if (!obeysDottedNameRule(region_)) return std::string("region");
  if (bucketName_.size() < 3 || !obeysLabelRule(bucketName_)) return std::string("bucketName");
  return std::nullopt;
}

std::optional<std::string> StackAWSConfiguration::definitionProblem() const {
  if (std::optional<std::string> problem = serviceProblem()) return problem;
  if (stackNameProblem(stackName_) != StackNameProblem::None) return std::string("stackName");
  return std::nullopt;
}

bool StackAWSConfiguration::obeysLabelRule(const std::string& text) {
  if (text.size() < 2 || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  for (char c : text) {
    if (!isAsciiAlnum(c) && c != '-') return false;
  }
  return true;
}

bool StackAWSConfiguration::obeysDottedNameRule(const std::optional<std::string>& text) {
  if (!text) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = text->find('.', start);
    // An empty part fails the label rule's minimum length, so "a1..b2", a leading dot and a
    // trailing dot are all refused. For "example.com", `start` is 0, then 8.
    if (!obeysLabelRule(text->substr(start, dot == std::string::npos ? std::string::npos : dot - start))) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// The first hit wins: length, then prohibited characters, then spaces. Lengths are in code points,
// so 31 precomposed é fit although they take 62 bytes in UTF-8.
StackNameProblem StackAWSConfiguration::stackNameProblem(const std::optional<std::string>& name,
                                                         std::string* offending) {
  if (!name) return StackNameProblem::Missing;
  std::optional<std::u32string> points = codePoints(*name);
  if (!points) {
    // Malformed text cannot name a stack; its first byte outside ASCII is the offence.
    const size_t bad = std::find_if(name->begin(), name->end(), [](char c) { return uint8_t(c) >= 0x80; }) - name->begin();
    if (offending) *offending = name->substr(bad, 1);
    return name->size() < 2 ? StackNameProblem::Missing : StackNameProblem::ProhibitedCharacter;
  }
  if (points->size() < 2) return StackNameProblem::Missing;
  if (points->size() > 31) return StackNameProblem::TooLong;
  for (char32_t c : *points) {
    if (isProhibitedInStackName(c)) {
      if (offending) *offending = utf8(c);
      return StackNameProblem::ProhibitedCharacter;
    }
  }
  if (points->front() == U' ') return StackNameProblem::EdgeSpace;
  // Runs between the two edge tests, so "  ab" gives EdgeSpace but "ab  " gives SuccessiveSpaces.
  for (size_t i = 1; i < points->size(); ++i) {
    if ((*points)[i] == U' ' && (*points)[i - 1] == U' ') return StackNameProblem::SuccessiveSpaces;
  }
  if (points->back() == U' ') return StackNameProblem::EdgeSpace;
  return StackNameProblem::None;
}

// Works byte by byte, so é (C3 A9) becomes %C3%A9 and a space %20. The percent sign is not kept,
// so text already encoded would be encoded again: %20 becomes %2520.
std::string StackAWSConfiguration::percentEncodedPath(const std::string& text) {
  static const std::string kKept = "-._~!$&'()*+,;=:@/";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (isAsciiAlnum(c) || kKept.find(c) != std::string::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[uint8_t(c) >> 4]);
      out.push_back(kHex[uint8_t(c) & 0xF]);
    }
  }
  return out;
}

// ---- Coding ----

std::string StackAWSConfiguration::secretForFile() const {
  // A message to the engine carries the secret; a file does so only where no Secret
  // Service keeps it.
  if (!encodingForFile() || serviceAccessKey_.empty()) return serviceAccessKey_;
  // Encoding for a file thus has an effect outside the archive: the trimmed secret is handed over
  // here. The empty string is returned only when keep() reports success; otherwise the secret goes
  // into the file.
  if (S3StackSecret::keep(UUID(), trimmed(serviceAccessKey_))) return std::string();
  return serviceAccessKey_;
}

void StackAWSConfiguration::encodeWithCoder(KeyedArchiver& coder) const {
  StackConfiguration::encodeWithCoder(coder);
  coder.encodeObject(region_, kRegionKey);
  coder.encodeObject(bucketName_, kBucketKey);
  coder.encodeObject(stackName_, kStackNameKey);
  // Fetched once, since the call may store the secret. The fallback below uses the same result, so
  // a stored secret is left out there too.
  const std::string secret = secretForFile();
  std::optional<PlistData> blob;
  if (std::optional<PlistData> text = utf16BigEndian(trimmed(serviceKeyIdentifier_) + kCredentialSeparator +
                                                     trimmed(secret))) {
    blob = compressed(*text, kCredentialsCompressionLevel);
  }
  // Either the blob or the plain pair is written, never both. The plain keys serve when the text
  // is malformed UTF-8 or compression yields nothing, and they hold the identifier untrimmed.
  if (blob) {
    coder.encodeObject(*blob, kCredentialsKey);
  } else {
    coder.encodeObject(serviceKeyIdentifier_, kIdentKey);
    coder.encodeObject(secret, kKeyKey);
  }
}

void StackAWSConfiguration::decodeCredentials(KeyedUnarchiver& coder) {
  std::optional<std::string> text;
  std::optional<PlistData> stored;
  try {
    stored = decodeDataObjectForKey(coder, kCredentialsKey);
  } catch (const KLException&) {
    // Not data: as good as none.
  }
  // Each failure on this path leaves `text` empty: no blob, failed decompression, bad UTF-16 or no
  // separator. The plain keys are then read instead.
  if (stored) {
    std::optional<PlistData> plain = uncompressed(*stored);
    if (plain) text = textFromUTF16BigEndian(*plain);
    // A blob without the separator is as good as none.
    if (text && text->find(kCredentialSeparator) == std::string::npos) text.reset();
  }
  if (text) {
    const size_t tab = text->find(kCredentialSeparator);
    serviceKeyIdentifier_ = text->substr(0, tab);
    // The secret ends at a second TAB if there is one. With | standing for the TAB, "id|secret|x"
    // has `tab` 2 and `next` 9, giving the six characters "secret".
    const size_t next = text->find(kCredentialSeparator, tab + 1);
    serviceAccessKey_ = text->substr(tab + 1, next == std::string::npos ? std::string::npos : next - tab - 1);
  } else {
    serviceKeyIdentifier_ = textForKey(coder, kIdentKey).value_or("");
    serviceAccessKey_ = textForKey(coder, kKeyKey).value_or("");
  }
  if (serviceAccessKey_.empty() && !serviceKeyIdentifier_.empty()) {
    serviceAccessKey_ = S3StackSecret::find(UUID()).value_or("");
  }
}

void StackAWSConfiguration::decodeAWS(KeyedUnarchiver& coder) {
  // The base comes first: decodeCredentials() may look the secret up by UUID(), which the base
  // holds.
  decodeBase(coder);
  // A missing region becomes empty, not the default one, so the stack counts as undefined rather
  // than silently pointing at us-west-2.
  region_ = textForKey(coder, kRegionKey).value_or("");
  bucketName_ = textForKey(coder, kBucketKey).value_or("");
  stackName_ = textForKey(coder, kStackNameKey).value_or("");
  decodeCredentials(coder);
}

PlistObjectRef StackAWSConfiguration::decode(KeyedUnarchiver& coder) {
  auto config = std::make_shared<StackAWSConfiguration>(Private{});
  config->decodeAWS(coder);
  return config;
}

bool StackAWSConfiguration::sameAWSFields(const StackAWSConfiguration& other) const {
  return serviceKeyIdentifier_ == other.serviceKeyIdentifier_ && serviceAccessKey_ == other.serviceAccessKey_ &&
         region_ == other.region_ && bucketName_ == other.bucketName_ && stackName_ == other.stackName_;
}

bool StackAWSConfiguration::isEqual(const PlistObject& other) const {
  auto config = dynamic_cast<const StackAWSConfiguration*>(&other);
  return config && StackConfiguration::isEqual(other) && sameAWSFields(*config);
}

void StackAWSConfiguration::registerKinds() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerForKeyedCoding();
    registerConfigurationClass(kArchivedClassName, decode);
    registerConfigurationClass(StackS3ishConfiguration::kArchivedClassName, StackS3ishConfiguration::decode);
  });
}

// ---- S3-compatible kind ----

std::shared_ptr<StackS3ishConfiguration> StackS3ishConfiguration::makeWithDefaults(
    PlistObjectRef repositoryReference) {
  // The constructor used here, unlike the one decode() uses, clears the region, so a new stack
  // stays undefined until one is set.
  auto config = std::make_shared<StackS3ishConfiguration>(
      Private{}, *StackConfiguration::makeWithDefaults(std::move(repositoryReference)));
  config->setReplacementThreshold(30);
  return config;
}

StackConfiguration::Ref StackS3ishConfiguration::copy() const {
  auto copied = std::make_shared<StackS3ishConfiguration>(*this);
  copied->forgetSaves();
  return copied;
}

std::optional<std::string> StackS3ishConfiguration::endpoint() const {
  if (endpointUsesURL_) return endpointURL_;
  // The region must be a single label here, though the base's serviceProblem() accepts dotted
  // ones: "eu.west" passes there and is then reported as "endpoint" in domain mode.
  if (!obeysLabelRule(region()) || !obeysDottedNameRule(endpointDomain_)) return std::nullopt;
  return "https://s3." + region() + "." + *endpointDomain_ + "/";
}

void StackS3ishConfiguration::setEndpoint(const std::optional<std::string>& url) {
  endpointUsesURL_ = true;
  endpointURL_ = url;
  // back() needs a non-empty string, hence the first test. Empty text becomes "/", which
  // isServiceURL() refuses for lack of a scheme.
  if (endpointURL_ && (endpointURL_->empty() || endpointURL_->back() != '/')) endpointURL_->push_back('/');
}

std::string StackS3ishConfiguration::humanReadableType() const {
  return serviceName_ && !serviceName_->empty() ? *serviceName_ : "S3-Compatible";
}

std::optional<std::string> StackS3ishConfiguration::url() const {
  if (!endpointURL_) return std::nullopt;
  const std::string text = *endpointURL_ + percentEncodedPath(containerName() + "/");
  if (!isParsableURLText(text)) return std::nullopt;
  return text;
}

bool StackS3ishConfiguration::isServiceURL(const std::string& text) {
  if (!isParsableURLText(text)) return false;
  const size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string::npos) return false;
  std::string scheme = text.substr(0, schemeEnd);
  for (char& c : scheme) c = char(std::tolower(uint8_t(c)));
  if (scheme != "http" && scheme != "https") return false;
  std::string authority = text.substr(schemeEnd + 3, text.find_first_of("/?#", schemeEnd + 3) - schemeEnd - 3);
  // User information is cut at the last @: "user@host:443" becomes "host:443", and the port test
  // below then sees "host".
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  // An IPv6 host contains colons, so it is judged by its brackets: "[::1]:9000" has the closing
  // one at 4 and passes, "[]" has it at 1 and fails. npos is also greater than 1, hence the second
  // test.
  if (!authority.empty() && authority.front() == '[') return authority.find(']') > 1 && authority.find(']') != std::string::npos;
  return !authority.substr(0, authority.find(':')).empty();
}

std::optional<std::string> StackS3ishConfiguration::serviceProblem() const {
  // The base's checks run first, so a valid region is required in URL mode as well.
  if (std::optional<std::string> problem = StackAWSConfiguration::serviceProblem()) return problem;
  std::optional<std::string> location = endpoint();
  if (!location || !isServiceURL(*location)) return std::string("endpoint");
  return std::nullopt;
}

void StackS3ishConfiguration::encodeWithCoder(KeyedArchiver& coder) const {
  StackAWSConfiguration::encodeWithCoder(coder);
  coder.encodeObject(serviceName_ ? PlistValue(*serviceName_) : PlistValue(), kServiceKey);
  // Just the key of the current mode is written, because decode() recognises URL mode by text
  // under kEndpointKey. The other mode's field is not saved.
  if (endpointUsesURL_) {
    coder.encodeObject(endpointURL_ ? PlistValue(*endpointURL_) : PlistValue(), kEndpointKey);
  } else {
    coder.encodeObject(endpointDomain_ ? PlistValue(*endpointDomain_) : PlistValue(), kDomainKey);
  }
}

PlistObjectRef StackS3ishConfiguration::decode(KeyedUnarchiver& coder) {
  auto config = std::make_shared<StackS3ishConfiguration>(Private{});
  config->decodeAWS(coder);
  config->serviceName_ = textForKey(coder, kServiceKey);
  if (std::optional<std::string> url = textForKey(coder, kEndpointKey)) {
    config->endpointUsesURL_ = true;
    config->endpointURL_ = url;
  } else {
    config->endpointDomain_ = textForKey(coder, kDomainKey);
  }
  return config;
}

bool StackS3ishConfiguration::isEqual(const PlistObject& other) const {
  auto config = dynamic_cast<const StackS3ishConfiguration*>(&other);
  // The fields of both modes count, so a leftover domain in URL mode makes two configurations
  // unequal.
  return config && StackAWSConfiguration::isEqual(other) && serviceName_ == config->serviceName_ &&
         endpointUsesURL_ == config->endpointUsesURL_ && endpointDomain_ == config->endpointDomain_ &&
         endpointURL_ == config->endpointURL_;
}

}  // namespace kavrell
