// A switchboard and the link to it, both in the test process: the switchboard keeps what
// each link registered (user, observers, endpoints) and relays posts to the matching
// observers of every link at once, on the posting thread. Tests restart it (every link
// is lost and its registrations with it), stop it, or let it take messages but never
// answer (a stopped process).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipc/SwitchboardLink.h"

namespace kavrell::testing {

// An endpoint that says who published it.
struct MarkedEndpoint : ComponentEndpoint {
  explicit MarkedEndpoint(std::string mark) : mark(std::move(mark)) {}
  std::string mark;
};

// One mutex guards all state. Handlers of the links are called with it released: stop, post and
// releaseWithheld first move or copy what they need, then call.
class FakeSwitchboard {
 public:
  // What one link has registered. The pointer is the link's identity: a link counts as live as
  // long as its session is in the switchboard's list, and the registrations go with it.
  struct Session {
    uint32_t user = 0;
    // Observer ID to notification name and source; without a source the observer hears the name
    // from every sender.
    std::map<std::string, std::pair<std::string, std::optional<std::string>>> observers;
    std::map<std::string, std::shared_ptr<ComponentEndpoint>> endpoints;
    std::function<void(const std::string&, const std::string&, const std::optional<std::string>&,
                       const PlistDictionary&)>
        forward;
    // Called by stop only; a link that detaches by itself is not told.
    std::function<void()> lost;
  };

  explicit FakeSwitchboard(std::string serviceName) : serviceName_(std::move(serviceName)) {}

  const std::string& serviceName() const { return serviceName_; }
  bool running() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return running_;
  }
  bool answering() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return answering_;
  }
  void setAnswering(bool answering) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    answering_ = answering;
  }

  // The process ends: every link is lost, every registration forgotten.
  void stop() {
    std::vector<std::shared_ptr<Session>> ended;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      running_ = false;
      // The sessions are off the list before the first lost call, so calls a handler still makes
      // over its old link are dropped.
      ended.swap(sessions_);
    }
    // Outside the lock, because lost takes the link's mutex, while a link making its connection
    // holds that mutex and then takes this one. Calling under the lock could deadlock the two.
    for (const auto& session : ended) {
      if (session->lost) session->lost();
    }
  }
  void start() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    running_ = true;
    // A started switchboard answers even if it was silent before. Replies withheld earlier stay
    // back until releaseWithheld.
    answering_ = true;
  }
  void restart() {
    // The lost handlers run while the switchboard is down: a link that reconnects from its handler
    // passes over this one and gets another candidate or none.
    stop();
    start();
  }
  // Restarted without the links noticing: they stay current but reach nobody.
  void restartUnnoticed() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // No lost call is made, so connected() stays true on the links while their calls are dropped
    // and their barriers never complete.
    sessions_.clear();
  }

  // session comes with its forward and lost calls set.
  void attach(const std::shared_ptr<Session>& session) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sessions_.push_back(session);
  }
  // Runs change on what the switchboard holds, if session is still attached.
  void ifAttached(const std::shared_ptr<Session>& session, const std::function<void(Session&)>& change) {
    // Test and change share one lock, so a stop cannot come between them. change must not post:
    // the observers would then run with the lock held. Callers note the outcome in a flag and post
    // afterwards.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (std::find(sessions_.begin(), sessions_.end(), session) != sessions_.end()) change(*session);
  }
  void detach(const std::shared_ptr<Session>& session) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::erase(sessions_, session);
  }
  bool attached(const std::shared_ptr<Session>& session) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return std::find(sessions_.begin(), sessions_.end(), session) != sessions_.end();
  }
  std::vector<std::shared_ptr<Session>> sessions() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The list is a copy, but the sessions in it are the ones in use.
    return sessions_;
  }

  // Relays to every matching observer, outside the lock (an observer may call back).
  void post(const std::string& name, const std::optional<std::string>& source, const PlistDictionary& userInfo) {
    std::vector<std::pair<std::shared_ptr<Session>, std::string>> targets;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      // Recorded even when nobody observes the name.
      posts_.push_back(name);
      for (const auto& session : sessions_) {
        for (const auto& [id, observed] : session->observers) {
          // An observer of "A" without a source gets each post of "A"; one of "A" from "x" gets
          // only those whose source is "x", and none that come without a source.
          if (observed.first == name && (!observed.second || observed.second == source)) targets.emplace_back(session, id);
        }
      }
    }
    // The targets hold their sessions, so one that detaches after the selection still gets this
    // post.
    for (const auto& [session, id] : targets) {
      if (session->forward) session->forward(id, name, source, userInfo);
    }
  }
  std::vector<std::string> posts() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return posts_;
  }

  std::shared_ptr<ComponentEndpoint> lookUp(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // When two links publish the same identifier, the one attached first is found.
    for (const auto& session : sessions_) {
      auto it = session->endpoints.find(name);
      if (it != session->endpoints.end()) return it->second;
    }
    return nullptr;
  }

  // Replies kept back while not answering.
  void withhold(std::function<void()> reply) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    withheld_.push_back(std::move(reply));
    withheldChanged_.notify_all();
  }
  void waitForWithheld(size_t count) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    // Waits without a limit. count is the number held back now, not the total so far, since a
    // release empties the list.
    withheldChanged_.wait(lock, [&] { return withheld_.size() >= count; });
  }
  // Lets the kept-back replies arrive late.
  void releaseWithheld() {
    std::vector<std::function<void()>> replies;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      // Swapped out first, so a reply that leads to a newly withheld one does not disturb the
      // loop; the new one waits for the next release. Replies are delivered even if their link has
      // been lost meanwhile.
      replies.swap(withheld_);
    }
    for (auto& reply : replies) reply();
  }

 private:
  const std::string serviceName_;
  mutable std::recursive_mutex mutex_;
  // The _any kind, because std::condition_variable works only with a std::mutex.
  std::condition_variable_any withheldChanged_;
  bool running_ = true;
  bool answering_ = true;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<std::string> posts_;
  std::vector<std::function<void()>> withheld_;
};

// The calls of one link, as the switchboard takes them; dropped once the link is gone.
class FakeSwitchboardCalls : public SwitchboardCalls {
 public:
  FakeSwitchboardCalls(std::shared_ptr<FakeSwitchboard> switchboard, std::shared_ptr<FakeSwitchboard::Session> session)
      : switchboard_(std::move(switchboard)), session_(std::move(session)) {}

  void barrierWithCompletion(const std::function<void()>& completion) override {
    // On a dead link the completion never runs, so a caller waiting for it needs a time limit of
    // its own.
    if (live()) answer(completion);
  }
  void publishEndpoint(const std::shared_ptr<ComponentEndpoint>& endpoint, const std::string& identifier) override {
    // Publishing no endpoint withdraws the name.
    if (!endpoint) return redactEndpointForIdentifier(identifier);
    bool stored = false;
    switchboard_->ifAttached(session_, [&](auto& session) {
      session.endpoints[identifier] = endpoint;
      stored = true;
    });
    // Posted after ifAttached has released the lock, and again each time an identifier is
    // published anew.
    if (stored) switchboard_->post("SwitchboardEndpointPublished", std::string("Switchboard"), {{"id", identifier}});
  }
  void redactEndpointForIdentifier(const std::string& identifier) override {
    bool removed = false;
    // Looks only at this link's own endpoints: a name that another link published stays, and
    // nothing is posted.
    switchboard_->ifAttached(session_, [&](auto& session) { removed = session.endpoints.erase(identifier) > 0; });
    if (removed) switchboard_->post("SwitchboardEndpointRedacted", std::string("Switchboard"), {{"id", identifier}});
  }
  void queryEndpointForIdentifier(const std::string& identifier, const EndpointReply& reply) override {
    if (!live()) return;
    // Looked up when asked, even if the answer is withheld: a late reply carries the endpoint as
    // it was then, or null for an unknown name.
    auto endpoint = switchboard_->lookUp(identifier);
    answer([reply, endpoint] { reply(endpoint); });
  }
  void postNotificationName(const std::string& name, const std::optional<std::string>& source,
                            const PlistDictionary& userInfo) override {
    // A post expects no answer, so it is relayed even while the switchboard is not answering.
    if (live()) switchboard_->post(name, source, userInfo);
  }
  void setUser(uint32_t user) override {
    switchboard_->ifAttached(session_, [&](auto& session) { session.user = user; });
  }
  void addProxyObserver(const std::string& observerID, const std::string& name,
                        const std::optional<std::string>& source) override {
    // Adding an ID again replaces its name and source.
    switchboard_->ifAttached(session_, [&](auto& session) { session.observers[observerID] = {name, source}; });
  }
  void removeObserver(const std::string& observerID) override {
    switchboard_->ifAttached(session_, [&](auto& session) { session.observers.erase(observerID); });
  }
  void removeAllObservers() override {
    switchboard_->ifAttached(session_, [&](auto& session) { session.observers.clear(); });
  }

 private:
  bool live() const { return switchboard_->attached(session_); }
  void answer(const std::function<void()>& reply) {
    if (switchboard_->answering()) {
      reply();
    } else {
      switchboard_->withhold(reply);
    }
  }

  std::shared_ptr<FakeSwitchboard> switchboard_;
  std::shared_ptr<FakeSwitchboard::Session> session_;
};

// Links to the first running candidate (the user's switchboard first, then the system's).
class FakeSwitchboardLink : public SwitchboardLink {
 public:
  explicit FakeSwitchboardLink(std::vector<std::shared_ptr<FakeSwitchboard>> candidates,
                               std::vector<std::string> folders = {})
      : candidates_(std::move(candidates)), folders_(std::move(folders)) {}
  // The session's lost call refers to this link, so the session has to leave the switchboard
  // before the link is gone.
  ~FakeSwitchboardLink() override { disconnect(); }

  void setHandlers(Handlers handlers) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A new object each time: a link already made goes on forwarding to the handlers it was wired
    // with, while newLink and lost use the latest. Handlers therefore belong in place before the
    // first proxy().
    handlers_ = std::make_shared<Handlers>(std::move(handlers));
  }

  std::shared_ptr<SwitchboardCalls> proxy() override {
    std::shared_ptr<FakeSwitchboardCalls> calls;
    std::shared_ptr<Handlers> handlers;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      // Not tested for life: after an unnoticed restart this still returns the old calls, which
      // reach nobody.
      if (calls_) return calls_;
      for (const auto& candidate : candidates_) {
        // A switchboard that does not answer fails the verification of a new link.
        if (!candidate->running() || !candidate->answering()) continue;
        session_ = std::make_shared<FakeSwitchboard::Session>();
        switchboard_ = candidate;
        calls = calls_ = std::make_shared<FakeSwitchboardCalls>(candidate, session_);
        handlers = handlers_;
        // Wired before it is attached, since from then on another thread may post to the session
        // or end it.
        wireSession();
        candidate->attach(session_);
        ++linksMade_;
        break;
      }
    }
    // Told once for each link made, outside the lock. The handler may call proxy() itself and gets
    // this same link.
    if (calls && handlers && handlers->newLink) handlers->newLink(*calls);
    return calls;
  }

  bool connected() const override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return calls_ != nullptr;
  }
  std::string serviceName() const override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return switchboard_ ? switchboard_->serviceName() : std::string();
  }
  // Chosen by the owner, so the lost handler is not called, unlike in loseLink.
  void disconnect() override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (switchboard_) switchboard_->detach(session_);
    forget();
  }
  std::vector<std::string> startNoticeFolders() const override { return folders_; }

  // The transport notices the peer is gone.
  void loseLink() {
    std::shared_ptr<Handlers> handlers;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (!calls_) return;
      switchboard_->detach(session_);
      forget();
      handlers = handlers_;
    }
    if (handlers && handlers->lost) handlers->lost();
  }
  int linksMade() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return linksMade_;
  }
  // What the current link registered in its switchboard.
  std::shared_ptr<FakeSwitchboard::Session> session() const {
    // Null without a link. A session fetched earlier stays readable after the link has gone.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return session_;
  }

 private:
  // Called with mutex_ held, after session_ is set.
  void wireSession() {
    std::shared_ptr<FakeSwitchboard::Session> session = session_;
    std::shared_ptr<Handlers> handlers = handlers_;
    session->forward = [handlers](const std::string& id, const std::string& name,
                                  const std::optional<std::string>& source, const PlistDictionary& info) {
      if (handlers && handlers->forwardToObserver) handlers->forwardToObserver(id, name, source, info);
    };
    // A strong pointer here would make the session own itself, and it would never be freed.
    std::weak_ptr<FakeSwitchboard::Session> weakSession = session;  // the session holds this call
    session->lost = [this, weakSession] {
      std::shared_ptr<Handlers> current;
      {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // The link may have dropped this session or made a new one meanwhile; a late loss of the
        // old one must not tear down its successor.
        if (session_ != weakSession.lock()) return;
        forget();
        current = handlers_;
      }
      if (current && current->lost) current->lost();
    };
  }
  // Needs mutex_ held. The three go together, so that connected(), serviceName() and session()
  // agree.
  void forget() {
    calls_.reset();
    session_.reset();
    switchboard_.reset();
  }

  const std::vector<std::shared_ptr<FakeSwitchboard>> candidates_;
  const std::vector<std::string> folders_;
  mutable std::recursive_mutex mutex_;
  // Empty rather than null, so a link used before setHandlers works and simply tells nobody.
  std::shared_ptr<Handlers> handlers_ = std::make_shared<Handlers>();
  std::shared_ptr<FakeSwitchboardCalls> calls_;
  std::shared_ptr<FakeSwitchboard::Session> session_;
  std::shared_ptr<FakeSwitchboard> switchboard_;
  int linksMade_ = 0;
};

}  // namespace kavrell::testing
