/*
 * Turns an exchange of notifications into one blocking call. The request registers an observer for
 * the answer, posts the question, then sleeps until the handler fills a PendingAnswer or the time
 * limit runs out. Both sides share that object through a shared_ptr, and its mutex guards the flag
 * and the password.
 */
#include "repository/io/SwitchboardKeychainPasswordRequester.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "foundation/Logr.h"
#include "foundation/SwitchboardNotifications.h"
#include "platform/Crypto.h"

namespace kavrell {

namespace {

// The answer as the switchboard's thread hands it over to the waiting one.
struct PendingAnswer {
  std::mutex mutex;
  std::condition_variable arrived;
  bool answered = false;
  std::optional<std::string> password;

  // Wipes the held password once the last owner, the asking call or the observer's handler, lets
  // go.
  ~PendingAnswer() {
    if (password) Crypto::cleanse(password->data(), password->size());
  }
};

}  // namespace

std::optional<std::string> SwitchboardKeychainPasswordRequester::requestKeychainPassword(const std::string& account) {
  const std::optional<std::string> commandID = commandIdentifier_ ? commandIdentifier_() : std::nullopt;
  if (!commandID) {
    Logr::debugFormat("%s no running command to ask for", "requestKeychainPassword");
    return std::nullopt;
  }
  auto pending = std::make_shared<PendingAnswer>();
  auto switchboard = SwitchboardNotifications::shared();
  const std::string observer = kObserverPrefix + *commandID;
  // Registered before the request is posted, so a prompt answer finds its observer. Capturing
  // pending by value keeps the mutex and the flag alive for a handler that runs after the wait has
  // timed out.
  switchboard->addObserver(observer, kResponseNotice, *commandID, [pending](const PlistDictionary& info) {
    std::lock_guard guard(pending->mutex);
    // The first answer wins; a later one must not change a password the asker may already have
    // taken.
    if (pending->answered) return;
    pending->answered = true;
    // No user information (or no text) is the monitor's "no password".
    auto found = info.find("Account");
    if (found != info.end() && found->second.isString()) pending->password = *found->second.string();
    pending->arrived.notify_all();
  });
  switchboard->postNotification(kRequestNotice, kRequestSource,
                                PlistDictionary{{"Account", PlistValue(account)}, {"CommandID", PlistValue(*commandID)}});
  std::optional<std::string> password;
  {
    std::unique_lock guard(pending->mutex);
    // The predicate lets an answer that came before the wait count at once and sends spurious
    // wakeups back to sleep. On a timeout password stays empty, so the caller gets nullopt, just
    // as for an answer without text.
    if (!pending->arrived.wait_for(guard, answerLimit_, [&] { return pending->answered; }))
      Logr::debugFormat("%s no answer from the session for account %s", "requestKeychainPassword", account.c_str());
    password = pending->password;
  }
  switchboard->removeObserver(observer);
  return password;
}

}  // namespace kavrell
