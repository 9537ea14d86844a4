#include "tool/ArchiveNotices.h"

#include <cstdio>
#include <string>

#include "repository/package/RepositoryPackage.h"

namespace kavrell {

void registerArchiveNotices() {
  RepositoryPackage::setNoticeHandler([](const std::string& text) { std::fprintf(stderr, "* %s\n", text.c_str()); });
}

}  // namespace kavrell
