/*
 * Looks up, stores and replaces passwords through libsecret's blocking calls, and hands out the
 * process-wide default keychain. Each of the three operations first asks sessionBusProblem whether
 * a bus is worth trying, then runs its libsecret calls under a CallDeadline, whose watcher thread
 * cancels them at the limit. A GError left by a failure goes to resultForError while that deadline
 * still exists, because the deadline alone knows whether the limit caused it. A password that was
 * found moves into a KeychainLookup, which wipes it on destruction. The installed default is the
 * one piece of changing state that calls share, and its mutex guards it.
 */
#include "platform/Keychain.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/Crypto.h"

namespace kavrell {

// ---- KeychainLookup ----

KeychainLookup KeychainLookup::found(std::string password) {
  KeychainLookup lookup(KeychainStatus::Success, {});
  lookup.password_ = std::move(password);
  return lookup;
}

KeychainLookup::~KeychainLookup() { Crypto::cleanse(password_); }

KeychainLookup::KeychainLookup(KeychainLookup&& other) noexcept
    : status_(other.status_), password_(std::move(other.password_)), message_(std::move(other.message_)) {
  Crypto::cleanse(other.password_);
}

KeychainLookup& KeychainLookup::operator=(KeychainLookup&& other) noexcept {
  // Without this check, moving an object onto itself would wipe the password it is meant to keep.
  if (this != &other) {
    // The old password is wiped before the assignment below, which may release or reuse its
    // buffer.
    Crypto::cleanse(password_);
    status_ = other.status_;
    password_ = std::move(other.password_);
    message_ = std::move(other.message_);
    Crypto::cleanse(other.password_);
  }
  return *this;
}

// ---- Keychain ----

namespace {

// Guards installedKeychain, both when it is created on first use and when it is replaced.
std::mutex defaultKeychainLock;
std::shared_ptr<Keychain> installedKeychain;

}  // namespace

std::shared_ptr<Keychain> Keychain::defaultKeychain() {
  std::lock_guard<std::mutex> lock(defaultKeychainLock);
  // Created on first use, and again on the first call after setDefaultKeychain(nullptr). The check
  // and the creation share one lock, so two threads asking at once get the same object. Callers
  // hold a shared_ptr, so a keychain they already have outlives its replacement.
  if (!installedKeychain) installedKeychain = std::make_shared<SecretServiceKeychain>();
  return installedKeychain;
}

void Keychain::setDefaultKeychain(std::shared_ptr<Keychain> keychain) {
  std::lock_guard<std::mutex> lock(defaultKeychainLock);
  installedKeychain = std::move(keychain);
}

std::string Keychain::statusText(KeychainStatus status) {
  switch (status) {
    case KeychainStatus::Success:
      return "success";
    case KeychainStatus::ItemNotFound:
      return "item not found";
    case KeychainStatus::InteractionNotAllowed:
      return "user interaction is not allowed";
    case KeychainStatus::InteractionRequired:
      return "the keychain is locked";
    case KeychainStatus::NotAvailable:
      return "no keychain available";
    case KeychainStatus::Failed:
      return "keychain failure";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "keychain failure";
}

// ---- SecretServiceKeychain ----

namespace {

// Items are found by service and account; description and comment are stored with
// them and kept when the password changes.
const SecretSchema* genericPasswordSchema() {
  // Static, because the returned pointer must stay valid after the function ends. With
  // SECRET_SCHEMA_NONE the schema's name takes part in matching too, so changing it would hide
  // items already stored. The entry with a null name ends the attribute list.
  static const SecretSchema schema = {
      "com.kavrell.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"description", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"comment", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// Cancels a libsecret call that runs longer than the limit (an unanswered D-Bus
// activation, a prompt nobody sees), so the caller never hangs.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    // Started in the body, when the mutex, condition and flags are already initialised, since the
    // thread uses them at once. The limit runs from here, not from the start of each libsecret
    // call.
    watcher_ = std::thread([this, limit] {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate copes with spurious wake-ups and with done_ being set before the wait
      // begins; a bare wait would miss that notification and sit out the whole limit.
      if (!condition_.wait_for(lock, limit, [this] { return done_; })) {
        // Set before the cancellation, so that a call which returns because of it finds expired()
        // true.
        expired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~CallDeadline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    condition_.notify_all();
    // The join comes before the unref because the watcher may still be cancelling through
    // cancellable_.
    watcher_.join();
    g_object_unref(cancellable_);
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return expired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable condition_;
  bool done_ = false;
  bool expired_ = false;
  std::thread watcher_;
};

// Frees a GError at the end of a scope.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
};

// The status that a libsecret failure stands for, with a message for the log.
KeychainResult resultForError(const GError* error, CallDeadline& deadline, std::chrono::milliseconds limit) {
  std::string text = error && error->message ? error->message : "unknown error";
  // Tested first: a call stopped by the deadline normally reports G_IO_ERROR_CANCELLED, which
  // would otherwise be taken for InteractionNotAllowed below. With a limit of 300 ms the message
  // ends in "within 300 ms".
  if (deadline.expired()) {
    return {KeychainStatus::NotAvailable,
            "the Secret Service did not answer within " + std::to_string(limit.count()) + " ms"};
  }
  // Other codes of this domain match none of the later tests and end as Failed.
  if (error && error->domain == SECRET_ERROR) {
    if (error->code == SECRET_ERROR_IS_LOCKED) return {KeychainStatus::InteractionRequired, text};
    if (error->code == SECRET_ERROR_NO_SUCH_OBJECT) return {KeychainStatus::ItemNotFound, text};
  }
  if (error && error->domain == G_DBUS_ERROR) {
    // No service answers on the bus, or the bus refuses us.
    return {KeychainStatus::NotAvailable, "no Secret Service on the session bus: " + text};
  }
  // A cancellation that the deadline did not cause. It must stand before the general G_IO_ERROR
  // test, which would turn it into NotAvailable.
  if (error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) {
    return {KeychainStatus::InteractionNotAllowed, text};
  }
  if (error && error->domain == G_IO_ERROR) {
    return {KeychainStatus::NotAvailable, "cannot reach the session bus: " + text};
  }
  return {KeychainStatus::Failed, text};
}

// False also when nothing exists at the path. stat follows links, so a link to a socket counts as
// one.
bool isSocket(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::string SecretServiceKeychain::sessionBusProblem() {
  // An address that is set decides alone, and XDG_RUNTIME_DIR is then not looked at. Only its
  // prefix is examined: "unix:path=/nonexistent" passes here and fails later, in the libsecret
  // call. An empty value counts as unset.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) {
    // Autolaunching would start a bus of our own (and may wait for an X display).
    if (std::string(address).rfind("autolaunch:", 0) == 0) return "the session bus address asks for autolaunching";
    if (std::string(address).rfind("disabled:", 0) == 0) return "the session bus is disabled";
    return {};
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && isSocket(std::string(runtime) + "/bus")) return {};
  return "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set and there is no bus in XDG_RUNTIME_DIR)";
}

KeychainLookup SecretServiceKeychain::findGenericPassword(const std::string& service, const std::string& account) {
  std::string problem = sessionBusProblem();
  if (!problem.empty()) return KeychainLookup(KeychainStatus::NotAvailable, problem);
  ErrorHolder error;
  gchar* password = nullptr;
  {
    CallDeadline deadline(timeLimit_);
    password = secret_password_lookup_nonpageable_sync(genericPasswordSchema(), deadline.cancellable(), &error.error,
                                                       "service", service.c_str(), "account", account.c_str(), nullptr);
    if (!password) {
      // Null without an error is how libsecret reports that nothing matched, so only a set error
      // goes to resultForError.
      if (!error.error) return KeychainLookup(KeychainStatus::ItemNotFound, "item not found");
      KeychainResult result = resultForError(error.error, deadline, timeLimit_);
      return KeychainLookup(result.status, result.message);
    }
  }
  std::string text(password);
  secret_password_free(password);  // wipes the secure buffer
  return KeychainLookup::found(std::move(text));
}

KeychainResult SecretServiceKeychain::addGenericPassword(const KeychainItemAttributes& attributes,
                                                         const std::string& password) {
  std::string problem = sessionBusProblem();
  if (!problem.empty()) return {KeychainStatus::NotAvailable, problem};
  ErrorHolder error;
  CallDeadline deadline(timeLimit_);
  // Label and attributes are separate: the label is what the user is shown, while the name and
  // value pairs are what searches match. The closing nullptr ends the variadic list and must stay
  // last.
  gboolean stored =
      secret_password_store_sync(genericPasswordSchema(), SECRET_COLLECTION_DEFAULT, attributes.label.c_str(),
                                 password.c_str(), deadline.cancellable(), &error.error, "service",
                                 attributes.service.c_str(), "account", attributes.account.c_str(), "description",
                                 attributes.description.c_str(), "comment", attributes.comment.c_str(), nullptr);
  if (!stored) return resultForError(error.error, deadline, timeLimit_);
  return {};
}

KeychainResult SecretServiceKeychain::modifyGenericPassword(const std::string& service, const std::string& account,
                                                            const std::string& password) {
  std::string problem = sessionBusProblem();
  if (!problem.empty()) return {KeychainStatus::NotAvailable, problem};
  ErrorHolder error;
  // One deadline covers both the search and the store: with a limit of 10 s, a search that took 8
  // s leaves 2 s for storing.
  CallDeadline deadline(timeLimit_);
  // Without SECRET_SEARCH_ALL at most one item comes back, so taking the head of the list is
  // enough. SECRET_SEARCH_UNLOCK asks for a locked item to be unlocked.
  GList* items =
      secret_password_search_sync(genericPasswordSchema(), SECRET_SEARCH_UNLOCK, deadline.cancellable(), &error.error,
                                  "service", service.c_str(), "account", account.c_str(), nullptr);
  if (!items) {
    if (!error.error) return {KeychainStatus::ItemNotFound, "item not found"};
    return resultForError(error.error, deadline, timeLimit_);
  }
  // Storing with the item's own attributes replaces its password in place.
  auto* item = SECRET_RETRIEVABLE(items->data);
  // The full attribute set is needed, description and comment included: libsecret replaces an item
  // whose attributes match, and storing with service and account alone could add a second item.
  // The table and the label are owned here and released after the store, as is the list with its
  // items.
  GHashTable* attributes = secret_retrievable_get_attributes(item);
  gchar* label = secret_retrievable_get_label(item);
  gboolean stored =
      secret_password_storev_sync(genericPasswordSchema(), attributes, SECRET_COLLECTION_DEFAULT, label ? label : "",
                                  password.c_str(), deadline.cancellable(), &error.error);
  g_free(label);
  g_hash_table_unref(attributes);
  g_list_free_full(items, g_object_unref);
  if (!stored) return resultForError(error.error, deadline, timeLimit_);
  return {};
}

}  // namespace kavrell
