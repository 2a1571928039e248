#pragma once
// The fixture of the contract every database behind the store keeps; each
// test program instantiates it for the databases it has.
#include <gtest/gtest.h>

#include "store/store_rig.h"

namespace tessel::testing {

class LineStoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  TempFolder folder_;
  DbAddress address_;
  std::unique_ptr<LineStore> store_;
};

}  // namespace tessel::testing
