/*
 * Keeps two lists for the whole process: reindexes asked for, each under its owner, and reindexes
 * started. A request waits until its owner calls startRequested(), which moves it out of the first
 * list and runs it as a command on another thread. The command's reply marks the run as ended,
 * with its failure if there was one, and waitForAll() polls for that mark, then hands out the
 * outcomes and empties the second list.
 */
#include "commands/ReindexAfterUpgrade.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "commands/ReindexCommand.h"
#include "commands/RepositoryCommand.h"
#include "foundation/Logr.h"
#include "ipc/CommandInNewThread.h"

namespace kavrell {

namespace {

struct Request {
  const void* owner = nullptr;
  RepositoryReference::Ref reference;
  std::optional<std::string> password;
};

// The reply writes ended and failure from the command's thread, so both are read and written under
// lock().
struct Started {
  std::string archive;
  std::shared_ptr<CommandInNewThread> connection;
  bool ended = false;
  std::optional<KLException> failure;
};

// One mutex guards both lists and the results in the started runs. It is not recursive, so start()
// must be called without it.
std::mutex& lock() {
  static std::mutex mutex;
  return mutex;
}
std::vector<Request>& requests() {
  static std::vector<Request> list;
  return list;
}
std::vector<std::shared_ptr<Started>>& started() {
  static std::vector<std::shared_ptr<Started>> list;
  return list;
}

void start(Request request) {
  auto run = std::make_shared<Started>();
  run->archive = request.reference ? request.reference->displayName().value_or(std::string()) : std::string();
  {
    std::lock_guard<std::mutex> guard(lock());
    // Listed before the command is set up, so that a KLException during set-up is also reported by
    // waitForAll().
    started().push_back(run);
  }
  try {
    run->connection = CommandInNewThread::make(ReindexCommand::kCommandName);
    run->connection->performOnCommand([&](CommandMessaging& messaging) {
      auto& command = dynamic_cast<RepositoryCommand&>(messaging);
      command.setRepositoryRef(request.reference);
      if (request.password) command.setPassword(request.password);
      command.runWithReply([run](const CommandMessaging::ExceptionData& data) {
        std::lock_guard<std::mutex> guard(lock());
        if (data) run->failure = exceptionFromData(*data);
        run->ended = true;
      });
    });
  } catch (const KLException& failure) {
    std::lock_guard<std::mutex> guard(lock());
    run->failure = failure;
    run->ended = true;
  }
  if (request.password) std::fill(request.password->begin(), request.password->end(), '\0');
}

}  // namespace

void ReindexAfterUpgrade::request(const void* owner, RepositoryReference::Ref reference,
                                  std::optional<std::string> password) {
  std::lock_guard<std::mutex> guard(lock());
  requests().push_back(Request{owner, std::move(reference), std::move(password)});
}

void ReindexAfterUpgrade::startRequested(const void* owner) {
  // The owner's requests are taken out under the lock and started after it is released.
  std::vector<Request> mine;
  {
    std::lock_guard<std::mutex> guard(lock());
    auto& all = requests();
    for (auto it = all.begin(); it != all.end();) {
      if (it->owner == owner) {
        mine.push_back(std::move(*it));
        it = all.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& request : mine) {
    Logr::log(kLogDetails, "Starting a reindex of the upgraded archive");
    start(std::move(request));
  }
}

bool ReindexAfterUpgrade::anyStarted() {
  std::lock_guard<std::mutex> guard(lock());
  return !started().empty();
}

std::vector<ReindexAfterUpgrade::Outcome> ReindexAfterUpgrade::waitForAll(const std::function<void()>& serve) {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock());
      bool all = true;
      // With nothing started this stays true, and the answer is an empty list at once.
      for (const auto& run : started()) all = all && run->ended;
      if (all) break;
    }
    // Called with the lock released, so that replies can come in meanwhile.
    if (serve) serve();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::lock_guard<std::mutex> guard(lock());
  std::vector<Outcome> outcomes;
  for (const auto& run : started()) outcomes.push_back(Outcome{run->archive, run->failure});
  started().clear();
  return outcomes;
}

}  // namespace kavrell
