// The identity of the running extension.
//
// Threading: any thread.
#pragma once

#include <string>

namespace bv {

class Bundle {
 public:
  virtual ~Bundle() = default;
  virtual std::string bundleIdentifier() const = 0;
};

class FixedBundle final : public Bundle {
 public:
  explicit FixedBundle(std::string identifier) : identifier_(std::move(identifier)) {}
  std::string bundleIdentifier() const override { return identifier_; }

 private:
  std::string identifier_;
};

}  // namespace bv
