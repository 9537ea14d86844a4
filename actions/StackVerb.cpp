/*
 * Keeps the identifier and display name of one stack, hands them to an archive command, and stores
 * them in keyed form. The getters and setters each lock for one field and pass copies, so two
 * calls in a row may see a rename come between them. The derived verbs call the base for these
 * shared fields and then handle their own single field, in setup, encoding, decoding and
 * comparison alike. A rename notification replaces the display name alone and leaves the
 * identifier as it is.
 */
#include "actions/StackVerb.h"

#include <strings.h>

#include "actions/ActionTypedDecoding.h"
#include "commands/ArchiveCommandSettings.h"

namespace kavrell {

// The callback captures the bare this pointer, so the verb must stay at its address until the
// destructor removes the observer. A copied verb would carry the same observer number and remove
// the original's registration.
StackVerb::StackVerb() {
  observer_ = NotificationCenter::defaultCenter().addObserver(
      kStackNameDidChange, {}, [this](const Notification& notification) { stackNameDidChange(notification); });
}

StackVerb::~StackVerb() { NotificationCenter::defaultCenter().removeObserver(observer_); }

void StackVerb::stackNameDidChange(const Notification& notification) {
  const PlistValue stack = notification.userInfo.count("stack") ? notification.userInfo.at("stack") : PlistValue();
  const PlistValue name = notification.userInfo.count("name") ? notification.userInfo.at("name") : PlistValue();
  // A notification that lacks either value, or has one that is not a string, is ignored before the
  // lock is taken.
  if (!stack.isString() || !name.isString()) return;
  std::lock_guard guard(lock_);
  // The members are read directly because lock_ is not recursive: calling stackID() here would
  // lock it twice. A verb with "AB12" accepts a rename for "ab12"; a verb without an identifier
  // accepts none.
  if (stackID_ && strcasecmp(stackID_->c_str(), stack.string()->c_str()) == 0) stackDisplayName_ = *name.string();
}

std::optional<std::string> StackVerb::stackID() const {
  std::lock_guard guard(lock_);
  return stackID_;
}

// Leaves the display name untouched, so switching to another stack takes a call to
// setStackDisplayName as well.
void StackVerb::setStackID(std::optional<std::string> identifier) {
  std::lock_guard guard(lock_);
  stackID_ = std::move(identifier);
}

std::optional<std::string> StackVerb::stackDisplayName() const {
  std::lock_guard guard(lock_);
  return stackDisplayName_;
}

void StackVerb::setStackDisplayName(std::optional<std::string> name) {
  std::lock_guard guard(lock_);
  stackDisplayName_ = std::move(name);
}

std::string StackVerb::stackIDKey() const { return stackID().value_or(kNoStackKey); }

void StackVerb::setStackIDKey(const std::string& key) {
  setStackID(key == kNoStackKey ? std::nullopt : std::optional<std::string>(key));
}

std::string StackVerb::stackNameForDescription() const { return stackDisplayName().value_or("stack"); }

void StackVerb::setupCommand(ArchiveCommandSettings& command, URLResourceChaparone*) const {
  // One copy serves both the check and the command, so another thread clearing the identifier in
  // between cannot pass on an empty one.
  auto identifier = stackID();
  if (!identifier) return;
  command.setStack(identifier);
  command.setStackDisplayName(stackDisplayName());
}

void StackVerb::encodeWithCoder(KeyedArchiver& coder) const {
  // Held across both fields so that the stored identifier and name belong together. A missing
  // field is encoded as an empty value under its key.
  std::lock_guard guard(lock_);
  coder.encodeObject(stackID_ ? PlistValue(*stackID_) : PlistValue(), "stack");
  coder.encodeObject(stackDisplayName_ ? PlistValue(*stackDisplayName_) : PlistValue(), "stackName");
}

// The constructor has already registered the observer, so even during decoding the fields are
// written through the locking setters.
void StackVerb::decodeStackFields(KeyedUnarchiver& coder) {
  setStackID(actioncoding::decodeString(coder, "stack"));
  setStackDisplayName(actioncoding::decodeString(coder, "stackName"));
}

PlistObjectRef StackVerb::decode(KeyedUnarchiver& coder) {
  auto verb = std::make_shared<StackVerb>();
  verb->decodeStackFields(coder);
  return verb;
}

// The cast is unchecked, so other must already be known to be of the same class. Each getter
// releases its lock before the next one runs; the two verbs' locks are never held together, and
// comparing a verb with itself cannot deadlock.
bool StackVerb::sameFields(const ActionVerb& other) const {
  auto& stack = static_cast<const StackVerb&>(other);
  return stackID() == stack.stackID() && stackDisplayName() == stack.stackDisplayName();
}

// ---- Cascade ----

void CascadeVerb::setupCommand(ArchiveCommandSettings& command, URLResourceChaparone* chaparone) const {
  StackVerb::setupCommand(command, chaparone);
  // Set even when the base returned early for want of a stack.
  command.setPostVerify(postVerify_);
}

std::string CascadeVerb::displayDescription() const { return "Cascade to " + stackNameForDescription(); }

void CascadeVerb::encodeWithCoder(KeyedArchiver& coder) const {
  StackVerb::encodeWithCoder(coder);
  coder.encodeBool(postVerify_, "verify");
}

PlistObjectRef CascadeVerb::decode(KeyedUnarchiver& coder) {
  // The object has to be created as the derived kind first; the shared helper then fills in the
  // base fields.
  auto verb = std::make_shared<CascadeVerb>();
  verb->decodeStackFields(coder);
  verb->postVerify_ = actioncoding::decodeBool(coder, "verify");
  return verb;
}

bool CascadeVerb::sameFields(const ActionVerb& other) const {
  return StackVerb::sameFields(other) && postVerify_ == static_cast<const CascadeVerb&>(other).postVerify_;
}

// ---- Stack audit ----

void VerifyStackVerb::setupCommand(ArchiveCommandSettings& command, URLResourceChaparone* chaparone) const {
  StackVerb::setupCommand(command, chaparone);
  command.setVerificationLevel(verificationLevel_);
}

std::string VerifyStackVerb::displayDescription() const { return "Audit " + stackNameForDescription(); }

void VerifyStackVerb::encodeWithCoder(KeyedArchiver& coder) const {
  StackVerb::encodeWithCoder(coder);
  coder.encodeInt64(verificationLevel_, "lvl");
}

PlistObjectRef VerifyStackVerb::decode(KeyedUnarchiver& coder) {
  auto verb = std::make_shared<VerifyStackVerb>();
  verb->decodeStackFields(coder);
  // A document without a level audits at level 0, unlike a new verb.
  verb->verificationLevel_ = actioncoding::decodeInt32(coder, "lvl").value_or(0);
  return verb;
}

bool VerifyStackVerb::sameFields(const ActionVerb& other) const {
  return StackVerb::sameFields(other) &&
         verificationLevel_ == static_cast<const VerifyStackVerb&>(other).verificationLevel_;
}

}  // namespace kavrell
