// ClientHoist: the client's description of the privileged hoist. The client puts the
// hoist in place through root's setup program, run with the administrator's
// authorization ("kavrell-setup --users <uid>"), never through the engine's privileged
// install command (so the installer updates it itself, not with the privileged rest).
// Removing it first asks a root engine, through the hoist, to remove it; when that
// fails or leaves the hoist in place it runs the setup's removal with the
// administrator's authorization. The removal answers whether the hoist is gone, with
// a Warning when it is not. One thread drives an object, as for every component.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

#include "desktop/app/model/ComponentEnvironment.h"
#include "ipc/InstallKLHoist.h"

namespace kavrell {

class ClientHoist : public InstallKLHoist {
 public:
  static constexpr const char* kNotRemovedMessage = "Could not remove com.kavrell.hoist service";

  // programFolder: the folder of the engine the hoist's copy is compared with.
  ClientHoist(std::string programFolder, ComponentEnvironment environment, uid_t member);

  // The build the running hoist reports, asked through the hoist's connection unless a
  // test gives the answer.
  uint32_t runningHoistBuild() override;
  void setRunningBuildQuery(std::function<uint32_t()> query) { buildQuery_ = std::move(query); }

  // The setup replaces an older hoist in place: an outdated hoist is installed over,
  // not removed first (one authorization, not two).
  bool update() override;

  // The setup's arguments for this member: installing, or removing with remove.
  std::vector<std::string> setupArguments(bool remove) const;

 protected:
  bool performInstall() override;
  bool performRemove() override;

 private:
  bool removeWithAuthorization();

  ComponentEnvironment environment_;
  uid_t member_;
  std::function<uint32_t()> buildQuery_;
};

// The hoist never goes with the privileged install command: the client updates it.
bool requiresPrivilegedUpdate(InstallComponent& component);

}  // namespace kavrell
