// URLResourceChaparone: keeps access open to a set of chosen items (archives, folders,
// files, named by URL or path) for as long as it lives; every access that was started
// is stopped exactly once (stopAccessing or destruction). This system grants no scoped
// access per item, so starting access to an item always succeeds and does nothing
// else; the object keeps the bookkeeping that its users rely on.
// Used by one thread at a time; held by value or unique_ptr.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kavrell {

class URLResourceChaparone {
 public:
  URLResourceChaparone() = default;
  explicit URLResourceChaparone(const std::string& url);
  explicit URLResourceChaparone(const std::vector<std::string>& urls);
  ~URLResourceChaparone();
  URLResourceChaparone(const URLResourceChaparone&) = delete;
  URLResourceChaparone& operator=(const URLResourceChaparone&) = delete;

  void addURL(const std::string& url);
  // Appends the URLs; when access has been started, starts access to them at once.
  void addURLs(const std::vector<std::string>& urls);
  // Starts access to every URL unless started already; answers activeAccess().
  bool startAccessing();
  void startAccessingURLsAtIndex(size_t index);
  void stopAccessing();
  bool activeAccess() const;

  std::vector<std::string> URLs() const { return urls_; }
  // The URLs with active access; none when no access is active.
  std::optional<std::vector<std::string>> activeURLs() const;

  bool operator==(const URLResourceChaparone& other) const { return urls_ == other.urls_; }
  size_t hash() const;

 private:
  std::vector<std::string> urls_;
  std::optional<std::set<size_t>> wardIndexes_;
};

// Scoped access to one item: on this system always granted, and stopping is a no-op.
bool startAccessingSecurityScopedResource(const std::string& url);
void stopAccessingSecurityScopedResource(const std::string& url);

}  // namespace kavrell
