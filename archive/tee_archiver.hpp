// One report written into two sinks in one pass: each file goes to both, in the same order.
#pragma once

#include "archive/archiver.hpp"

namespace kelvorine {

class TeeArchiver final : public Archiver {
 public:
  // Both sinks must outlive the tee; the tee does not own them.
  TeeArchiver(Archiver& first, Archiver& second) : first_(first), second_(second) {}

  // Every file reaches both sinks, even when the first refuses it; the first failure is returned.
  Status add_file(std::string_view path, std::string_view contents) override;
  // Finishes both; the first failure is returned.
  Status finish() override;

 private:
  Archiver& first_;
  Archiver& second_;
};

}  // namespace kelvorine
