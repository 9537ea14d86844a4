// What the client tests download with: a handler that gathers an object's head and bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "stacks/s3/S3Client.h"

namespace kavrell {

class S3Download : public S3GetHandler {
 public:
  void onHead(const S3ObjectHead& objectHead) override {
    head = objectHead;
    ++heads;
  }
  bool onData(std::span<const uint8_t> chunk) override {
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return true;
  }
  S3ObjectHead head;
  int heads = 0;
  std::vector<uint8_t> bytes;
};

}  // namespace kavrell
