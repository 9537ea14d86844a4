/*
 * Puts a time limit on a blocking name look-up by racing it against the caller's deadline. The
 * caller and a detached thread meet only in a shared PendingLookup: the thread fills in either
 * addresses or an exception and sets the finished flag, and resolve waits for that flag, then
 * turns the outcome into a list or an S3Error.
 */
#include "stacks/s3/HttpAddressResolver.h"

#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "stacks/s3/S3Error.h"

namespace kavrell {

namespace {

// What the look-up thread hands over; kept alive by whichever side finishes last.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::vector<ResolvedAddress>> addresses;
  std::exception_ptr failure;
  bool finished = false;
};

// Runs the look-up on a detached thread that hands its answer to `pending`.
void startLookup(const std::shared_ptr<PendingLookup>& pending, const std::string& host, uint16_t port,
                 const HttpAddressResolver::Lookup& run) {
  // Everything is captured by value, because the caller may have returned and destroyed its
  // arguments while the look-up still runs.
  std::thread([pending, host, port, run] {
    std::optional<std::vector<ResolvedAddress>> addresses;
    std::exception_ptr failure;
    try {
      addresses = run(host, port);
    } catch (...) {
      failure = std::current_exception();
    }
    // The mutex is taken only once the look-up is over. The caller's timed wait must lock it again
    // to return, so holding it during the look-up would defeat the deadline.
    std::lock_guard guard(pending->mutex);
    pending->addresses = std::move(addresses);
    pending->failure = failure;
    pending->finished = true;
    pending->done.notify_all();
  }).detach();
}

}  // namespace

std::vector<ResolvedAddress> HttpAddressResolver::systemLookup(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (status != 0) throw S3Error(S3Error::Kind::Connect, "cannot resolve " + host + ": " + gai_strerror(status));
  std::vector<ResolvedAddress> addresses;
  for (const addrinfo* each = found; each; each = each->ai_next) {
    // An address larger than sockaddr_storage would overrun the copy below, so it is passed over.
    if (each->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress address;
    std::memcpy(&address.address, each->ai_addr, each->ai_addrlen);
    address.length = each->ai_addrlen;
    address.family = each->ai_family;
    address.socketType = each->ai_socktype;
    address.protocol = each->ai_protocol;
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

std::vector<ResolvedAddress> HttpAddressResolver::resolve(const std::string& host, uint16_t port,
                                                          std::chrono::steady_clock::time_point deadline,
                                                          const Lookup& lookup) {
  const Lookup run = lookup ? lookup : Lookup(systemLookup);
  auto pending = std::make_shared<PendingLookup>();
  try {
    startLookup(pending, host, port, run);
  } catch (const std::system_error&) {
    return run(host, port);  // no thread to be had: look up here, without the bound
  }
  std::unique_lock lock(pending->mutex);
  // The predicate covers spurious wake-ups and an answer that came before the wait began.
  if (!pending->done.wait_until(lock, deadline, [&] { return pending->finished; })) {
    throw S3Error(S3Error::Kind::Connect, "cannot resolve " + host + ": no answer within the connect time-out");
  }
  // The failure is checked first, since after one the optional holds no list to look into.
  if (pending->failure) std::rethrow_exception(pending->failure);
  if (pending->addresses->empty()) throw S3Error(S3Error::Kind::Connect, "cannot resolve " + host + ": no address");
  return std::move(*pending->addresses);
}

}  // namespace kavrell
